// CRC-32 as zlib computes it (the polynomial of Ethernet and PNG), for otadata entries and
// the secure boot signature block.
#pragma once

#include <array>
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

// The tables crc32_short sums: a byte's share of the CRC with k bytes after it is
// crc32_shares[k][byte], and the CRC the complement of its bytes' shares XORed, so that two
// CRCs over the same bytes at other distances can share the work (an NVS entry's own and its
// key's hash).
extern const std::array<std::array<std::uint32_t, 256>, crc32_short_max> crc32_shares;
inline std::uint32_t crc32_share(std::uint8_t byte, std::size_t after) { return crc32_shares[after][byte]; }
// A sum of shares as it is with zeros more bytes after them (4 to crc32_short_max - 1).
inline std::uint32_t crc32_shifted(std::uint32_t sum, std::size_t zeros) {
  return crc32_shares[zeros - 1][sum & 0xFF] ^ crc32_shares[zeros - 2][(sum >> 8) & 0xFF] ^
         crc32_shares[zeros - 3][(sum >> 16) & 0xFF] ^ crc32_shares[zeros - 4][sum >> 24];
}

}  // namespace flashimg
