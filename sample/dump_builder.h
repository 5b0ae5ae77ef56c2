// Builds flash dumps with an ESP-IDF partition table at 0x8000, for the sample dump,
// the fuzz seeds and the tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "digest.h"

namespace dump_builder {

struct entry {
  std::string label;  // at most 16 bytes; shorter ones are padded with NUL
  std::uint8_t type = 0;
  std::uint8_t subtype = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::uint16_t magic = 0x50AA;
};

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::vector<std::uint8_t> encode(const entry& e) {
  std::vector<std::uint8_t> out;
  put_le(out, e.magic, 2);
  out.push_back(e.type);
  out.push_back(e.subtype);
  put_le(out, e.offset, 4);
  put_le(out, e.size, 4);
  std::string label = e.label.substr(0, 16);
  label.resize(16, '\0');
  out.insert(out.end(), label.begin(), label.end());
  put_le(out, e.flags, 4);
  return out;
}

enum class ending { checksum, erased };

// The 3072 table bytes: the entries, then (as real tables have it) the checksum entry,
// EB EB, 14 bytes FF and the MD5 of the entries; the rest is erased.
inline std::vector<std::uint8_t> table(const std::vector<entry>& entries,
                                       ending end = ending::checksum) {
  std::vector<std::uint8_t> out;
  for (const entry& e : entries) {
    std::vector<std::uint8_t> bytes = encode(e);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (end == ending::checksum) {
    const flashimg::md5_sum digest = flashimg::md5(out);
    out.push_back(0xEB);
    out.push_back(0xEB);
    out.insert(out.end(), 14, 0xFF);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(std::max<std::size_t>(out.size(), 3072), 0xFF);
  return out;
}

// Deterministic random-looking bytes (xorshift64), so every build makes the same dump.
class noise {
 public:
  explicit noise(std::uint64_t seed) : state_(seed | 1) {}
  std::uint8_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint8_t>(state_ >> 32);
  }

 private:
  std::uint64_t state_;
};

// A dump of size bytes: erased flash, random-looking bytes in every partition that fits,
// and as much of the table at 0x8000 as fits.
inline std::vector<std::uint8_t> dump(std::size_t size, const std::vector<std::uint8_t>& table_bytes,
                                      const std::vector<entry>& entries, std::uint64_t seed = 1) {
  std::vector<std::uint8_t> out(size, 0xFF);
  noise bytes(seed);
  for (const entry& e : entries) {
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{e.offset} + e.size, size);
    for (std::uint64_t i = e.offset; i < end; ++i) out[i] = bytes.next();
  }
  if (size > 0x8000) {
    std::copy_n(table_bytes.begin(), std::min(table_bytes.size(), size - 0x8000), out.begin() + 0x8000);
  }
  return out;
}

}  // namespace dump_builder
