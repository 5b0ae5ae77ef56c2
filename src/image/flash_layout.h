// Where everything of a dump lies, in address order: the bootloader, the table's sector, the
// partitions, the stretches between them, and what the image holds erased. The map, the
// split and --json's map show the same regions, each naming them its own way.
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

enum class region_kind { bootloader, table, partition, gap };

// What each output calls a kind of region, a row a kind, as ifdtool keeps its region_names[]:
// the map's label, the split's file, the kind in --json's map and who is in it in a message.
// A partition's map label and file are its label's (nullptr here), its message the word
// before its label; a gap's file and message are followed by its offset.
struct region_names {
  region_kind kind;
  const char* map;
  const char* file;
  const char* json;
  const char* message;
};
const region_names& names_of(region_kind kind);

struct layout_region {
  region_kind kind = region_kind::gap;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::size_t part = 0;  // a partition's index in the table
  const region_names& names() const { return names_of(kind); }
};

struct flash_layout {
  // Before the table: from the bootloader (or 0 where none was found) to the table or the
  // first partition that begins between them.
  flash_region boot;
  bool boot_found = false;  // a bootloader for its chip begins at boot.begin
  flash_region table;       // the table's sector
  // Stretches that neither a found bootloader, the table nor a partition covers, from 0 to the
  // end of the dump, in address order.
  std::vector<flash_region> gaps;
  std::vector<blank_range> erased;  // what the image holds as 0xFF, merged, in address order

  // Every region in address order: the bootloader where one was found, the table, each
  // partition and each gap; at one address in that order, partitions in the table's.
  const std::vector<layout_region>& regions() const { return regions_; }

 private:
  friend flash_layout lay_out(const std::vector<esp_partition_info_t>&, const image_plan&, std::uint64_t,
                              std::optional<std::uint64_t>, std::uint64_t);
  std::vector<layout_region> regions_;
};

// The layout of a dump of dump_size bytes whose table at table_offset lists parts, whose
// image is planned as plan, and whose bootloader begins at bootloader_at where one was found.
flash_layout lay_out(const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
                     std::uint64_t table_offset, std::optional<std::uint64_t> bootloader_at,
                     std::uint64_t dump_size);

}  // namespace flashimg
