// A decoded partition entry, built from its fields as a table would hold them.
#pragma once

#include <cstdint>
#include <span>

#include "dump_builder.h"
#include "formats/partition_table.h"

inline flashimg::esp_partition_info_t part(std::uint8_t type, std::uint8_t subtype, std::uint32_t offset,
                                           std::uint32_t size) {
  const auto bytes = dump_builder::encode({"p", type, subtype, offset, size});
  return flashimg::decode_entry(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}
