// CRC-32 as zlib computes it (the polynomial of Ethernet and PNG), for otadata entries and
// the secure boot signature block.
#pragma once

#include <cstdint>
#include <span>

namespace flashimg {

// Continues a CRC-32 of earlier bytes (0 to start) over bytes, as zlib's crc32(crc, ...).
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace flashimg
