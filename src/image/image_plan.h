// The image a dump makes: how long it is, which partitions it holds erased, and its name.
// The copy, the checks and the driver all read the one plan.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "formats/partition_table.h"

namespace flashimg {

// [begin, end) of the image, written as 0xFF.
struct blank_range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct image_plan {
  std::uint64_t data_end = 0;          // image length: the largest partition end, 0 when none
  std::size_t last_part = 0;           // index of a partition that ends at data_end
  std::optional<std::size_t> rf_part;  // index of the RF data partition: the last one in the table
  bool rf_kept = false;                // the RF partition is written as the dump has it
  std::vector<std::size_t> erased;     // indices of the partitions the image holds as 0xFF, in table order
  std::vector<std::size_t> forgotten;  // those of them erased for --forget-secrets only
  std::vector<byte_patch> patches;     // bytes the image holds in place of the dump's (NVS edits), in offset order

  // Whether the image holds partition i as 0xFF.
  bool erases(std::size_t i) const { return std::find(erased.begin(), erased.end(), i) != erased.end(); }
  // The erased partitions' bytes as ranges in address order, merged, within data_end.
  std::vector<blank_range> blank_ranges(const std::vector<esp_partition_info_t>& parts) const;
};

// Partition ends are summed in 64 bits, so an end past 4 GiB is seen as such. The RF data
// partition is erased unless keep_rf; so is every partition of also_erase (indices).
image_plan plan_image(const std::vector<esp_partition_info_t>& parts, bool keep_rf = false,
                      std::span<const std::size_t> also_erase = {});

// The dump's path with its extension, if its last component has one, replaced by ".img".
std::string image_name(const std::string& filename);

// Fails, as "File name too long", when the image's name is longer than its folder allows
// for a name or longer than a path may be, and when its folder is not there, so that a run
// finds it before printing or writing anything.
void vet_image_name(const std::string& image_name);

}  // namespace flashimg
