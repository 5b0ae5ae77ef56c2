// Bytes without a format: little-endian fields, ranges checked in 64 bits, and offsets and
// values as messages show them.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace flashimg {

// Bytes to write over a dump's at offset, in the image made of it.
struct byte_patch {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// Whether [offset, offset + length) lies inside [0, end); the sum is never formed, so no
// offset or length can wrap it.
constexpr bool in_range(std::uint64_t offset, std::uint64_t length, std::uint64_t end) {
  return offset <= end && length <= end - offset;
}

namespace detail {
inline void require_field(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  // A field past its record is the decoder's bug, never the dump's: it must fail loudly.
  if (!in_range(at, width, bytes.size())) throw std::out_of_range("field past the end of its record");
}
}  // namespace detail

inline std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  detail::require_field(bytes, at, 2);
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  detail::require_field(bytes, at, 4);
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

inline std::uint64_t le64(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  return le32(bytes, at) | (std::uint64_t{le32(bytes, at + 4)} << 32);
}

// Bytes as lower-case hex digits, two a byte, with between (such as ":") between them.
inline std::string hex_bytes(std::span<const std::uint8_t> bytes, const char* between = "") {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += between;
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

// "0x8000", and "0" for zero, as printf's %#x writes them.
inline std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#" PRIx64, value);
  return text;
}

// "0x8000", and "0x0" for zero: an offset in a line of details.
inline std::string hex_0x(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

}  // namespace flashimg
