// The re-flashable image: its extent, the RF data partition, its name beside the dump,
// the esptool.py line that writes it, and the steps that write it beside the dump.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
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

// Fails, as "File name too long", when the image's name is longer than its folder allows
// for a name or longer than a path may be, so that a run finds it before writing anything.
void check_image_name(const std::string& image_name);

// text on one line as a POSIX shell reads it back: unchanged when it holds only safe
// characters, otherwise in single quotes, with any byte that is not printable ASCII as a
// $'\ooo' escape ('no'$'\n''such.bin'), as GNU ls quotes names for the shell.
std::string shell_quote(const std::string& text);

// The esptool.py line that writes the image at flash address 0, with its newline. An image
// name that begins with '-' is given as ./-name, so that esptool does not take it for an option.
std::string write_flash_command(const std::string& image_name);

// Writes the image beside the dump, then prints the empty line and the write_flash line,
// then puts the image in place: the line is printed only for an image that is complete,
// and an image whose line could not be printed is not kept. Everything that can be checked
// first (the extent, the image not being the dump) is checked before anything is printed
// or written.
struct extract_steps {
  std::function<void()> beside_copy;  // runs where the image's bytes are copied, before the copy
  std::function<void()> before_line;  // runs once the image is written, before its line
};
void extract_partitions(const dump_file& dump, const std::vector<esp_partition_info_t>& parts,
                        std::FILE* out, const extract_steps& steps = {});

}  // namespace flashimg
