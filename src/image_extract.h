// The re-flashable image: its extent, the RF data partition, its name beside the dump,
// the esptool.py line that writes it, and the steps that write it beside the dump.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "file_io.h"
#include "partition_table.h"

namespace flashimg {

struct image_plan {
  std::uint64_t data_end = 0;       // image length: the largest partition end, 0 when none
  std::size_t last_part = 0;        // index of a partition that ends at data_end
  std::optional<esp_partition_info_t> rf_part;  // the last entry of type 1, subtype 1
};

// Partition ends are summed in 64 bits, so an end past 4 GiB is seen as such.
image_plan plan_image(const std::vector<esp_partition_info_t>& parts);

// The dump's path with its extension, if its last component has one, replaced by ".img".
std::string image_name(const std::string& filename);

// text as a POSIX shell reads it back: unchanged when it holds only safe characters,
// otherwise in single quotes.
std::string shell_quote(const std::string& text);

// The esptool.py line that writes the image at flash address 0, with its newline.
std::string write_flash_command(const std::string& image_name);

// Prints the empty line and the write_flash line, then writes the image beside the dump.
// Everything that can be checked first (the extent, the image not being the dump) is
// checked before anything is printed or written.
void extract_partitions(const dump_file& dump, const std::vector<esp_partition_info_t>& parts,
                        std::FILE* out);

}  // namespace flashimg
