// Where everything of a dump lies, in address order: the bootloader, the table's sector, the
// partitions, the stretches between them, and what the image holds erased. The map and the
// split show the same layout, each its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "formats/partition_table.h"
#include "image/image_plan.h"

namespace flashimg {

struct flash_region {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct flash_layout {
  // Before the table: from the bootloader (or 0 where none was found) to the table or the
  // first partition that begins between them.
  flash_region boot;
  bool boot_found = false;  // a bootloader for its chip begins at boot.begin
  flash_region table;       // the table's sector
  std::vector<std::size_t> by_address;  // partition indices, by offset, table order among equals
  // Stretches that neither a found bootloader, the table nor a partition covers, from 0 to the
  // end of the dump, in address order.
  std::vector<flash_region> gaps;
  std::vector<blank_range> erased;  // what the image holds as 0xFF, merged, in address order
};

// The layout of a dump of dump_size bytes whose table at table_offset lists parts, whose
// image is planned as plan, and whose bootloader begins at bootloader_at where one was found.
flash_layout lay_out(const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
                     std::uint64_t table_offset, std::optional<std::uint64_t> bootloader_at,
                     std::uint64_t dump_size);

}  // namespace flashimg
