// Builds NVS pages from the format's facts, for the tests and the fuzz seeds: a 32-byte
// header (state, sequence number, version, CRC-32 of bytes 4-27), a bitmap of two bits per
// entry (11 empty, 10 written, 00 erased), then 126 entries of 32 bytes (namespace, type,
// span, chunk index, CRC-32 of bytes 0-3 and 8-31, a 16-byte key, 8 data bytes). Strings
// and blobs fill the entries after their own; every CRC-32 is zlib's.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crc32.h"

namespace nvs_builder {

using bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t active = 0xFFFFFFFE;
inline constexpr std::uint32_t full = 0xFFFFFFFC;
inline constexpr std::uint32_t freeing = 0xFFFFFFF8;
inline constexpr std::uint32_t corrupt = 0xFFFFFFF0;

inline void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t crc(const std::uint8_t* at, std::size_t n) {
  return flashimg::crc32(0xFFFFFFFF, std::span<const std::uint8_t>(at, n));
}

class page {
 public:
  explicit page(std::uint32_t seq, std::uint32_t state = active, std::uint8_t version = 0xFE)
      : bytes_(4096, 0xFF) {
    put32(&bytes_[0], state);
    put32(&bytes_[4], seq);
    bytes_[8] = version;
    seal_header();
  }

  // One entry and the entries its payload fills; returns the index of the first.
  std::size_t add(std::uint8_t ns, std::uint8_t type, const std::string& key, std::array<std::uint8_t, 8> data,
                  const bytes& payload = {}, std::uint8_t chunk = 0xFF) {
    const std::size_t at = next_;
    const std::size_t span = 1 + (payload.size() + 31) / 32;
    std::uint8_t* e = entry(at);
    e[0] = ns;
    e[1] = type;
    e[2] = static_cast<std::uint8_t>(span);
    e[3] = chunk;
    std::fill_n(e + 8, 16, 0);
    std::copy_n(key.begin(), std::min<std::size_t>(key.size(), 16), e + 8);
    std::copy(data.begin(), data.end(), e + 24);
    std::copy(payload.begin(), payload.end(), entry(at + 1));
    for (std::size_t i = at; i < at + span; ++i) set_state(i, 0b10);
    seal(at);
    next_ = at + span;
    return at;
  }

  std::size_t integer(std::uint8_t ns, std::uint8_t type, const std::string& key, std::uint64_t bits) {
    std::array<std::uint8_t, 8> data;
    data.fill(0xFF);  // ESP-IDF leaves the bytes past the value's width erased
    for (unsigned i = 0; i < (type & 0x0Fu); ++i) data[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return add(ns, type, key, data);
  }
  std::size_t name_space(const std::string& name, std::uint8_t index) { return integer(0, 0x01, name, index); }
  // A string, its NUL included in its size; a version-1 blob; a chunk of a version-2 blob.
  std::size_t string(std::uint8_t ns, const std::string& key, const std::string& text) {
    bytes payload(text.begin(), text.end());
    payload.push_back(0);
    return variable(ns, 0x21, key, payload);
  }
  std::size_t blob(std::uint8_t ns, const std::string& key, const bytes& value) { return variable(ns, 0x41, key, value); }
  std::size_t chunk(std::uint8_t ns, const std::string& key, std::uint8_t index, const bytes& value) {
    return variable(ns, 0x42, key, value, index);
  }
  std::size_t blob_index(std::uint8_t ns, const std::string& key, std::uint32_t size, std::uint8_t count,
                         std::uint8_t start = 0) {
    std::array<std::uint8_t, 8> data;
    data.fill(0xFF);
    put32(&data[0], size);
    data[4] = count;
    data[5] = start;
    return add(ns, 0x48, key, data);
  }

  void erase(std::size_t index) { set_state(index, 0b00); }
  void break_crc(std::size_t index) { entry(index)[4] ^= 0x01; }
  // A byte of an entry changed and its CRC made to match, as a hostile dump would.
  void set(std::size_t index, std::size_t byte, std::uint8_t value) {
    entry(index)[byte] = value;
    seal(index);
  }
  std::uint8_t* entry(std::size_t index) { return &bytes_[64 + 32 * index]; }
  void set_state(std::size_t index, std::uint8_t state) {
    std::uint8_t& b = bytes_[32 + index / 4];
    const int shift = static_cast<int>(index % 4) * 2;
    b = static_cast<std::uint8_t>((b & ~(0b11 << shift)) | (state << shift));
  }
  void seal(std::size_t index) {
    std::uint8_t* e = entry(index);
    put32(e + 4, flashimg::crc32(crc(e, 4), std::span<const std::uint8_t>(e + 8, 24)));
  }
  void seal_header() { put32(&bytes_[28], crc(&bytes_[4], 24)); }
  std::size_t next() const { return next_; }
  const bytes& data() const { return bytes_; }

 private:
  std::size_t variable(std::uint8_t ns, std::uint8_t type, const std::string& key, const bytes& payload,
                       std::uint8_t chunk = 0xFF) {
    std::array<std::uint8_t, 8> data;
    data.fill(0xFF);
    data[0] = static_cast<std::uint8_t>(payload.size());
    data[1] = static_cast<std::uint8_t>(payload.size() >> 8);
    put32(&data[4], crc(payload.data(), payload.size()));
    return add(ns, type, key, data, payload, chunk);
  }

  bytes bytes_;
  std::size_t next_ = 0;
};

// Pages one after another, then erased pages up to size.
inline bytes partition(const std::vector<page>& pages, std::size_t size) {
  // Copied into bytes already there: g++ 12 at -O3 takes a growing insert of one page for an
  // overflow (-Wstringop-overflow).
  std::size_t total = 0;
  for (const page& p : pages) total += p.data().size();
  bytes out(std::max(total, size), 0xFF);
  std::size_t at = 0;
  for (const page& p : pages) {
    std::copy(p.data().begin(), p.data().end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += p.data().size();
  }
  return out;
}

}  // namespace nvs_builder
