// CRC-32 as zlib computes it (the polynomial of Ethernet and PNG), for otadata entries and
// the secure boot signature block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace flashimg {

// Continues a CRC-32 of earlier bytes (0 to start) over bytes, as zlib's crc32(crc, ...).
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// crc32(0xFFFFFFFF, bytes) of at most crc32_short_max bytes, each byte through a table of its
// own distance from the end, so that none waits for the one before: NVS works out two such
// CRCs of every entry it reads (its own, and its key's hash).
inline constexpr std::size_t crc32_short_max = 32;
std::uint32_t crc32_short(std::span<const std::uint8_t> bytes);

}  // namespace flashimg
