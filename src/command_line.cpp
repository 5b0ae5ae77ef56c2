/*
 * Turns the program's arguments into a command_line and builds the usage, help and version texts.
 * parse_command_line walks the arguments once from left to right, filling run_options as it goes
 * and handing an offset's text to parse_table_offset. Nothing is printed here: help and version
 * come back as an action for the caller to carry out, and bad input leaves as a usage_error with
 * the argument and the reason.
 */
#include "command_line.h"

#include <charconv>
#include <string_view>
#include <system_error>

#include "image_extract.h"

namespace flashimg {

namespace {

constexpr std::string_view offset_option = "--partition-table-offset";
constexpr std::uint64_t sector_size = 0x1000;
constexpr std::uint64_t flash_address_end = std::uint64_t{1} << 32;

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr cuts its count to what text holds, so a text shorter than the prefix compares unequal
  // instead of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::uint64_t parse_table_offset(const std::string& text) {
  const bool hex = starts_with(text, "0x") || starts_with(text, "0X");
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, hex ? 16 : 10);
  const std::string shown = shell_quote(text);
  // from_chars takes no sign, space or prefix of its own, so only digits reach here.
  if (first == last || end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    // "0x" alone ends up here because nothing follows the prefix, and "12k" because the parse
    // stops at the k.
    throw usage_error(std::string(offset_option), shown + ": not a number (give hex like 0x10000, or decimal)");
  }
  // On overflow from_chars leaves value at 0, so this test has to come before the one for 0.
  // Subtracting table_size from the end, instead of adding it to value, keeps the comparison from
  // wrapping for values near 2^64.
  if (ec == std::errc::result_out_of_range || value > flash_address_end - table_size) {
    throw usage_error(std::string(offset_option),
                      shown + ": the partition table would end past the 4 GiB of flash addresses");
  }
  if (value == 0) throw usage_error(std::string(offset_option), shown + ": the offset must be above 0");
  if (value % sector_size != 0) {
    throw usage_error(std::string(offset_option), shown + ": not a multiple of 0x1000");
  }
  return value;
}

command_line parse_command_line(int argc, const char* const* argv) {
  command_line cl;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    // This test comes first so that after "--" even "-h" is taken as a dump. An empty argument
    // does not start with "-" and counts as a dump too.
    if (options_ended || arg == "-" || !starts_with(arg, "-")) {
      cl.options.dumps.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help" || arg == "-h") {
      cl.what = command_line::action::help;
      return cl;
    } else if (arg == "--version" || arg == "-V") {
      cl.what = command_line::action::version;
      return cl;
    } else if (arg == "--verbose" || arg == "-v") {
      cl.options.verbose = true;
    } else if (arg == offset_option) {
      // The next argument is the value even if it looks like an option: "--partition-table-offset
      // --help" fails as not a number.
      if (i + 1 >= argc || argv[i + 1] == nullptr) throw usage_error(arg, "needs an offset (like 0x10000)");
      cl.options.table_offset = parse_table_offset(argv[++i]);
    } else if (starts_with(arg, std::string(offset_option) + "=")) {
      // An empty value after the "=" is refused by parse_table_offset. When the option is
      // repeated, the last offset wins.
      cl.options.table_offset = parse_table_offset(arg.substr(offset_option.size() + 1));
    } else {
      throw usage_error(arg, "unknown option");
    }
  }
  return cl;
}

std::string usage_text(const std::string& program) {
  return "Usage:\n"
         "\t" + program + " filename\n"
         "\n"
         "Example:\n"
         "\t./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 read_flash 0 0x1000000 flash.bin\n"
         "\t" + program + " flash.bin\n"
         "\n";
}

std::string help_text(const std::string& program) {
  return usage_text(program) +
         "Options:\n"
         "\t-h, --help                       print this text and exit\n"
         "\t-V, --version                    print the version and exit\n"
         "\t-v, --verbose                    say on standard error what the checks of each dump found\n"
         "\t--partition-table-offset OFFSET  read the partition table at OFFSET (hex like 0x10000,\n"
         "\t                                 or decimal; a multiple of 0x1000) instead of 0x8000\n"
         "\t--                               end the options: every later argument is a dump\n";
}

std::string version_text() { return "flashimg " FLASHIMG_VERSION "\n"; }

}  // namespace flashimg
