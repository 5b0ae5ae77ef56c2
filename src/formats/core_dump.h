// ESP-IDF's core dump in flash (components/espcoredump): what a crash left in the
// data/coredump partition. The partition starts with the dump's length in bytes, then its
// version (the chip's id, the format, its revision); a length of 0xFFFFFFFF is a blank
// partition, one below 4 or past the partition's end none the firmware takes
// (esp_core_dump_partition_and_size_get).
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_source.h"

namespace flashimg {

inline constexpr std::uint8_t subtype_coredump = 0x03;

struct core_dump_info {
  enum class state { blank, dump, none } what = state::none;
  std::uint32_t length = 0;   // the first word
  std::uint32_t version = 0;  // the second, where what is dump
};

// The partition [offset, offset + size) of dump; none where the dump does not hold its
// first 8 bytes.
core_dump_info read_core_dump(const byte_source& dump, std::uint64_t offset, std::uint64_t size);

// A version word as people read it: "ELF with CRC32, ESP32-S3", "binary, ESP32".
std::string core_dump_format(std::uint32_t version);

}  // namespace flashimg
