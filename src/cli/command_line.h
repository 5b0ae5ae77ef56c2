// The command line: the options a run takes, the dumps it names, and its usage and help texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "outputs/run_options.h"

namespace flashimg {

struct command_line {
  enum class action { convert, help, version };
  action what = action::convert;
  run_options options;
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
