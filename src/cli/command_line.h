// The command line: the options a run takes, the dumps it names, and its usage and help texts.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/esptool_command.h"
#include "formats/partition_table.h"

namespace flashimg {

// What a run makes of each dump.
enum class output_kind {
  image,  // the listing, the checks, the image and its write_flash line
  nvs,    // --nvs: every NVS entry
  csv,    // --csv: the table as ESP-IDF's partition CSV
  split,  // --split DIR: each part of the dump in a file of its own
  map,    // --map: a flash map for people
};

struct run_options {
  output_kind output = output_kind::image;
  bool verbose = false;                                 // --verbose, -v
  std::uint64_t table_offset = flashimg::table_offset;  // --partition-table-offset
  bool table_offset_given = false;                      // the user said a table is there
  std::optional<std::string> output_path;               // --output, -o
  std::string split_dir;                                // --split
  esptool_settings esptool;                             // --port, --baud, --flash-*, --esptool
  bool keep_rf = false;                                 // --keep-rf
  std::vector<std::string> erase_labels;                // --erase, in the order given
  bool show_secrets = false;                            // --show-secrets
  std::vector<std::string> dumps;                       // in the order given
};

struct command_line {
  enum class action { convert, help, version };
  action what = action::convert;
  run_options options;
};

// A command line that names an unknown option or gives an option a bad value: the
// argument concerned and why. The driver prints it, then a pointer to --help, and exits 1.
class usage_error : public std::runtime_error {
 public:
  usage_error(std::string argument, const std::string& reason)
      : std::runtime_error(reason), argument_(std::move(argument)) {}
  const std::string& argument() const { return argument_; }

 private:
  std::string argument_;
};

// Reads the arguments after the program name with getopt_long: options may come anywhere
// before "--", which ends them; "-" alone is a dump; short options combine (-vV) and long
// ones may be cut to an unambiguous prefix (--verb). --help and --version end the parsing
// where they stand, as the first unknown option or bad value does (by throwing usage_error).
command_line parse_command_line(int argc, const char* const* argv);

// The offset of --partition-table-offset: hex with 0x or decimal, a multiple of 0x1000,
// above 0, and low enough that the whole table has a 32-bit flash address.
std::uint64_t parse_table_offset(const std::string& text);

// The usage text printed without a dump.
std::string usage_text(const std::string& program);

// --help: what the tool takes and does, its options and exit statuses.
std::string help_text(const std::string& program);

// The line after a usage error's own.
std::string try_help_text();

// "flashimg <version>" and a newline.
std::string version_text();

}  // namespace flashimg
