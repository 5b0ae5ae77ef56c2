// The command line: the options a run takes, the dumps it names, and its usage and help texts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "partition_table.h"

namespace flashimg {

// What a run does with its dumps.
struct run_options {
  bool verbose = false;                                 // --verbose, -v
  std::uint64_t table_offset = flashimg::table_offset;  // --partition-table-offset
  std::vector<std::string> dumps;                       // in the order given
};

struct command_line {
  enum class action { convert, help, version };
  action what = action::convert;
  run_options options;
};

// A command line that names an unknown option or gives an option a bad value: the
// argument concerned and why. The driver prints it, then the usage text, and exits 1.
class usage_error : public std::runtime_error {
 public:
  usage_error(std::string argument, const std::string& reason)
      : std::runtime_error(reason), argument_(std::move(argument)) {}
  const std::string& argument() const { return argument_; }

 private:
  std::string argument_;
};

// Reads the arguments after the program name. Options may come anywhere before "--",
// which ends them; "-" alone is a dump. --help and --version end the parsing where they
// stand, as the first unknown option or bad value does (by throwing usage_error).
command_line parse_command_line(int argc, const char* const* argv);

// The offset of --partition-table-offset: hex with 0x or decimal, a multiple of 0x1000,
// above 0, and low enough that the whole table has a 32-bit flash address.
std::uint64_t parse_table_offset(const std::string& text);

// The usage text printed without a dump and after a usage error.
std::string usage_text(const std::string& program);

// The usage text followed by the options.
std::string help_text(const std::string& program);

// "flashimg <version>" and a newline.
std::string version_text();

}  // namespace flashimg
