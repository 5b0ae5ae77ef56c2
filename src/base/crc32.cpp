#include "base/crc32.h"

#include <array>
#include <utility>

namespace flashimg {

namespace {

// Eight bytes at a time, each through a table of its own (the slicing of Intel's
// "slicing-by-8"): NVS checks a CRC for every entry it reads, and byte at a time the CRCs of
// a small NVS cost more than its pages' reading (docs/performance.md). Table k is a byte's
// share of the CRC with k bytes after it: crc32_short and the shares take one for every
// distance they meet.
using tables = std::array<std::array<std::uint32_t, 256>, crc32_short_max>;

constexpr tables make_tables() {
  tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

}  // namespace

constexpr tables crc32_shares = make_tables();

namespace {

constexpr const tables& table = crc32_shares;

// crc32_short's sum at a length known when compiled, each table's place a constant.
template <std::size_t... I>
std::uint32_t short_sum(const std::uint8_t* p, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  return ~(table[n - 1 - I][p[I]] ^ ...);
}

}  // namespace

std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  crc = ~crc;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    const std::uint32_t hi = std::uint32_t{p[4]} | std::uint32_t{p[5]} << 8 | std::uint32_t{p[6]} << 16 | std::uint32_t{p[7]} << 24;
    crc = table[7][lo & 0xFF] ^ table[6][(lo >> 8) & 0xFF] ^ table[5][(lo >> 16) & 0xFF] ^ table[4][lo >> 24] ^
          table[3][hi & 0xFF] ^ table[2][(hi >> 8) & 0xFF] ^ table[1][(hi >> 16) & 0xFF] ^ table[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) crc = table[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t crc32_short(std::span<const std::uint8_t> bytes) {
  // From 0xFFFFFFFF the register starts at 0, so the CRC is the XOR of each byte's share.
  // The lengths NVS asks for (an entry's 28 bytes, a hash's 18) with the tables' places
  // known; others in two sums, so that the XORs do not wait on one another either.
  if (bytes.size() == 28) return short_sum(bytes.data(), std::make_index_sequence<28>());
  if (bytes.size() == 18) return short_sum(bytes.data(), std::make_index_sequence<18>());
  if (bytes.size() > crc32_short_max) return crc32(0xFFFFFFFF, bytes);
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint32_t a = 0, b = 0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    a ^= table[n - 1 - i][p[i]];
    b ^= table[n - 2 - i][p[i + 1]];
  }
  if (i < n) a ^= table[0][p[i]];
  return ~(a ^ b);
}

}  // namespace flashimg
