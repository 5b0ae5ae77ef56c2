#include "cli/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/quoting.h"
#include "formats/chips.h"
#include "outputs/outputs.h"

namespace flashimg {

namespace {

// One past the last 32-bit flash address. The shift is done on a 64-bit 1, since 1 << 32 would
// overflow a 32-bit int.
constexpr std::uint64_t flash_address_end = std::uint64_t{1} << 32;

// Long options with no short form.
enum long_only : int {
  opt_table_offset = 256,
  opt_port,
  opt_baud,
  opt_flash_mode,
  opt_flash_freq,
  opt_flash_size,
  opt_esptool,
  opt_keep_rf,
  opt_erase,
  opt_show_secrets,
  opt_forget_secrets,
  opt_nvs_erase,
  opt_nvs_set,
  opt_json,
  opt_strict,
  opt_flash_key,
  opt_flash_crypt_config,
  opt_decrypt,
  opt_encrypt_for,
  opt_target_crypt_config,
  opt_output_row = 512,  // the outputs' options: this and a row's index
};

// The options of every output; each output's own is its row's.
const option fixed_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},
    {"output", required_argument, nullptr, 'o'},
    {"partition-table-offset", required_argument, nullptr, opt_table_offset},
    {"port", required_argument, nullptr, opt_port},
    {"baud", required_argument, nullptr, opt_baud},
    {"flash-mode", required_argument, nullptr, opt_flash_mode},
    {"flash-freq", required_argument, nullptr, opt_flash_freq},
    {"flash-size", required_argument, nullptr, opt_flash_size},
    {"esptool", required_argument, nullptr, opt_esptool},
    {"keep-rf", no_argument, nullptr, opt_keep_rf},
    {"erase", required_argument, nullptr, opt_erase},
    {"forget-secrets", no_argument, nullptr, opt_forget_secrets},
    {"nvs-erase", required_argument, nullptr, opt_nvs_erase},
    {"nvs-set", required_argument, nullptr, opt_nvs_set},
    {"show-secrets", no_argument, nullptr, opt_show_secrets},
    {"json", no_argument, nullptr, opt_json},
    {"strict", no_argument, nullptr, opt_strict},
    {"flash-key", required_argument, nullptr, opt_flash_key},
    {"flash-crypt-config", required_argument, nullptr, opt_flash_crypt_config},
    {"decrypt", no_argument, nullptr, opt_decrypt},
    {"encrypt-for", required_argument, nullptr, opt_encrypt_for},
    {"target-crypt-config", required_argument, nullptr, opt_target_crypt_config},
};

// getopt_long's table: every output's options, then each row's, then the end.
std::vector<option> long_options() {
  std::vector<option> options(std::begin(fixed_options), std::end(fixed_options));
  const std::span<const output_row> rows = output_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (*rows[i].option == '\0') continue;
    options.push_back({rows[i].option + 2, rows[i].value_name != nullptr ? required_argument : no_argument, nullptr,
                       opt_output_row + static_cast<int>(i)});
  }
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

// The leading '-' makes getopt_long hand over each dump in place (code 1), whatever
// POSIXLY_CORRECT says; the ':' makes it report a missing value apart from an unknown option.
constexpr char short_options[] = "-:hVvo:";

// The column where --help's text of each option starts.
constexpr std::size_t help_column = 27;

// substr cuts its count to the text's length, so a text shorter than the prefix compares unequal
// instead of reading past its end. An empty prefix matches everything.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The option as the user wrote it, without its value: "--port" for "--port=x" or "--po".
std::string written(const char* arg) {
  // Without an '=', find gives npos and substr then keeps the whole argument.
  const std::string text = arg != nullptr ? arg : "";
  return text.substr(0, text.find('='));
}

// Why getopt_long did not take a long option: no option or several begin with it.
std::string long_option_problem(const std::vector<option>& long_options, const std::string& name) {
  int matches = 0;
  for (const option* o = long_options.data(); o->name != nullptr; ++o) {
    if (starts_with(o->name, name)) ++matches;
  }
  return matches > 1 ? "ambiguous option" : "unknown option";
}

// "-o" for a short option, "--port" for a long one.
std::string option_name(const std::vector<option>& long_options, int code) {
  if (code < 256) return std::string("-") + static_cast<char>(code);
  for (const option* o = long_options.data(); o->name != nullptr; ++o) {
    if (o->val == code) return std::string("--") + o->name;
  }
  return "an option";
}

// getopt_long reports an absent value itself, but "--port=" reaches the switch with an empty one,
// which is refused here. The hint must read on from "needs", as in "needs a folder".
std::string value_of(const std::string& option, const char* value, const char* hint) {
  const std::string text = value != nullptr ? value : "";
  if (text.empty()) throw usage_error(option, std::string("needs ") + hint);
  return text;
}

// The output a row's option chooses. Two outputs cannot be had at once, but for a row's
// with_option, which goes with it before or after (--split with --nvs-csv).
void choose_output(run_options& options, const output_row& row) {
  const output_row* chosen = options.output;
  if (chosen == nullptr || chosen == &row) {
    options.output = &row;
  } else if (std::string_view(chosen->with_option) == row.option) {
    options.output_with = true;
  } else if (std::string_view(row.with_option) == chosen->option) {
    options.output = &row;
    options.output_with = true;
  } else {
    throw usage_error(row.option, std::string("cannot be given with ") + chosen->option);
  }
}

// The options only some outputs take, each with its group, in the order a command line
// that gives several of them is refused in.
struct grouped_option {
  int code;
  const char* name;  // as messages and --help name it
  option_group group;
  // --help's text for an option that only outputs other than the image take, told after the
  // last of them with their names; the others' are told with the image's options.
  const char* help = nullptr;
};
constexpr grouped_option grouped_options[] = {
    {opt_forget_secrets, "--forget-secrets", takes_nvs_edits},
    {opt_nvs_erase, "--nvs-erase", takes_nvs_edits},
    {opt_nvs_set, "--nvs-set", takes_nvs_edits},
    {opt_show_secrets, "--show-secrets", takes_nvs_values, "show Wi-Fi passwords and other secrets"},
    {'o', "--output", takes_image_path},
    {opt_keep_rf, "--keep-rf", takes_image_ranges},
    {opt_erase, "--erase", takes_image_ranges},
    {opt_port, "--port", takes_line},
    {opt_baud, "--baud", takes_line},
    {opt_flash_mode, "--flash-mode", takes_line},
    {opt_flash_freq, "--flash-freq", takes_line},
    {opt_flash_size, "--flash-size", takes_line},
    {opt_esptool, "--esptool", takes_line},
    {opt_decrypt, "--decrypt", takes_image_cipher},
    {opt_encrypt_for, "--encrypt-for", takes_image_cipher},
    {opt_target_crypt_config, "--target-crypt-config", takes_image_cipher},
};

// The options of the rows that take a group of options, in the rows' order.
std::vector<std::string> rows_taking(option_group group) {
  std::vector<std::string> names;
  for (const output_row& row : output_rows()) {
    if ((row.takes & group) != 0 && *row.option != '\0') names.push_back(row.option);
  }
  return names;
}

// An option the chosen output would ignore is a usage error: a run that dropped it silently
// would let the user believe the output followed it. Which output takes what is its row's.
void refuse_options_that_do_nothing(const run_options& o, const std::set<int>& given) {
  const unsigned taken = groups_taken(o);
  const std::string chosen = output_for(o).option;
  for (const grouped_option& g : grouped_options) {
    if (given.count(g.code) == 0 || (taken & g.group) != 0) continue;
    switch (g.group) {
      case takes_nvs_edits:
        throw usage_error(g.name, "changes the image, which " + chosen + " does not write");
      case takes_nvs_values:
        throw usage_error(g.name, "does nothing without " + word_list(rows_taking(g.group), " or ") +
                                      ", the outputs that print NVS values");
      case takes_line:
        throw usage_error(g.name, "does nothing with " + chosen + ", which prints no write_flash line");
      case takes_image_path:
      case takes_image_ranges:
      case takes_image_cipher:
        throw usage_error(g.name, "does nothing with " + chosen + ", which writes no image");
    }
  }
}

// The options of an encrypted dump that need another: the key, or the target's.
void refuse_encryption_options_alone(const run_options& o, const std::set<int>& given) {
  const bool key = o.flash_key.has_value();
  if (given.count(opt_flash_crypt_config) > 0 && !key) {
    throw usage_error("--flash-crypt-config", "does nothing without --flash-key, the dump's flash encryption key");
  }
  if (given.count(opt_decrypt) > 0 && given.count(opt_encrypt_for) > 0) {
    throw usage_error("--encrypt-for", "cannot be given with --decrypt: the image is either decrypted or encrypted for the target");
  }
  for (const auto& [code, name] : {std::pair{opt_decrypt, "--decrypt"}, std::pair{opt_encrypt_for, "--encrypt-for"}}) {
    if (given.count(code) > 0 && !key) {
      throw usage_error(name, "needs --flash-key, the key the dump is encrypted with");
    }
  }
  if (given.count(opt_target_crypt_config) > 0 && o.cipher != image_cipher::reencrypted) {
    throw usage_error("--target-crypt-config", "does nothing without --encrypt-for, the target board's key");
  }
  // esptool.py rewrites a bootloader's header only where it reads as an image, which
  // ciphertext does not (_update_image_flash_params checks the image first).
  if (key && o.cipher != image_cipher::decrypted) {
    for (const auto& [code, name] : {std::pair{opt_flash_mode, "--flash-mode"}, std::pair{opt_flash_freq, "--flash-freq"},
                                     std::pair{opt_flash_size, "--flash-size"}}) {
      if (given.count(code) > 0) {
        throw usage_error(name, std::string("does nothing with an encrypted image: esptool.py leaves the header of an "
                                            "encrypted bootloader as it is (--decrypt writes a plain one)"));
      }
    }
  }
}

// --flash-crypt-config's and --target-crypt-config's value: the 4 bits of the ESP32's
// FLASH_CRYPT_CONFIG eFuse, hex with 0x or decimal.
unsigned parse_crypt_config(const std::string& option, const std::string& text) {
  const bool hex = starts_with(text, "0x") || starts_with(text, "0X");
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, hex ? 16 : 10);
  if (first == last || end != last || ec != std::errc() || value > 0xF) {
    throw usage_error(option, shell_quote(text) + ": not a FLASH_CRYPT_CONFIG (0 to 15, or 0x0 to 0xf)");
  }
  return value;
}

// Help text made from the rows, from the column options' help starts at to the 82nd, broken
// between words; the lines after the first indented to that column.
std::string wrapped(const std::string& text) {
  constexpr std::size_t width = 82;
  std::string out, line;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && help_column + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(help_column, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

// A long option as --help lists it, up to where its text starts: on the next line where the
// option leaves it no room.
std::string option_column(const std::string& option) {
  const std::string entry = "      " + option;
  return entry + (entry.size() < help_column ? std::string(help_column - entry.size(), ' ') : "\n" + std::string(help_column, ' '));
}

// An option and its text, each line of the text from the help column.
std::string help_entry(const std::string& option, const std::string& help) {
  std::string entry = option_column(option);
  for (const char c : help) entry += c == '\n' ? "\n" + std::string(help_column, ' ') : std::string(1, c);
  return entry + "\n";
}

// --help's outputs other than the image, from their rows, each followed by the options that
// only those outputs take once the last output that takes one is told.
std::string outputs_help_text() {
  std::string text;
  const std::span<const output_row> rows = output_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const output_row& row = rows[i];
    if (row.writes_image) continue;
    text += help_entry(std::string(row.option) + (row.value_name != nullptr ? std::string("=") + row.value_name : ""), row.help);
    for (const grouped_option& g : grouped_options) {
      if (g.help == nullptr || (row.takes & g.group) == 0) continue;
      const bool later = std::any_of(rows.begin() + static_cast<std::ptrdiff_t>(i) + 1, rows.end(),
                                     [&](const output_row& r) { return (r.takes & g.group) != 0; });
      if (!later) text += option_column(g.name) + wrapped("with " + word_list(rows_taking(g.group), " or ") + ", " + g.help);
    }
  }
  return text;
}

// --help's table of the options only some outputs take, from the outputs' rows.
std::string option_groups_text() {
  std::string text = "Only some outputs take these options; the others refuse them:\n";
  for (const option_group group : option_groups) {
    std::string options;
    for (const grouped_option& g : grouped_options) {
      if (g.group != group) continue;
      options += (options.empty() ? "" : ", ") + std::string(g.code == 'o' ? "-o, " : "") + g.name;
    }
    std::string outputs;
    for (const output_row& row : output_rows()) {
      std::string name;
      if ((row.takes & group) != 0) name = *row.option == '\0' ? "the image" : row.option;
      else if ((row.takes_with & group) != 0) name = std::string(row.option) + " with " + row.with_option;
      if (!name.empty()) outputs += (outputs.empty() ? "" : ", ") + name;
    }
    text += "  " + options;
    text += options.size() + 2 < help_column ? std::string(help_column - options.size() - 2, ' ')
                                             : "\n" + std::string(help_column, ' ');
    text += outputs + "\n";
  }
  return text;
}

// --json's help, after its first line: every output but the image puts its data in the document.
std::string json_help() {
  std::vector<std::string> outputs;
  for (const output_row& row : output_rows()) {
    if (!row.writes_image) outputs.push_back(row.option);
  }
  return wrapped("place of the listing and the line (with " + word_list(outputs, " and ") + ", that output's data in it)");
}

// --flash-freq's help: the chips whose esptool.py lacks the default frequency are the rows'.
std::string flash_freq_help() {
  const std::string fallback = esptool_settings{}.flash_freq;
  return wrapped("like 40m, 80m or keep (default " + fallback + "; keep for an " +
                 word_list(chips_refusing_freq(fallback), " or ") + ", which take no " + fallback + ")");
}
}  // namespace

// The checks run in order: syntax, range, zero, alignment. "0x10000" is read in base 16 from its
// third character and gives 65536. "10000" is decimal and is refused, as it is not a multiple of
// 0x1000. A bare "0x" leaves no digits and counts as not a number.
std::uint64_t parse_table_offset(const std::string& text) {
  const std::string option = "--partition-table-offset";
  const bool hex = starts_with(text, "0x") || starts_with(text, "0X");
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, hex ? 16 : 10);
  const std::string shown = shell_quote(text);
  // from_chars takes no sign, space or prefix of its own, so only digits reach here.
  if (first == last || end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw usage_error(option, shown + ": not a number (give hex like 0x10000, or decimal)");
  }
  // On overflow from_chars leaves value at 0, so this test must come before the one for zero, or a
  // huge number would be reported as 0. Subtracting table_size from the limit, rather than adding
  // it to value, keeps a value near the top of 64 bits from wrapping round.
  if (ec == std::errc::result_out_of_range || value > flash_address_end - table_size) {
    throw usage_error(option, shown + ": the partition table would end past the 4 GiB of flash addresses");
  }
  if (value == 0) throw usage_error(option, shown + ": the offset must be above 0");
  if (value % sector_size != 0) throw usage_error(option, shown + ": not a multiple of 0x1000");
  return value;
}

command_line parse_command_line(int argc, const char* const* argv) {
  command_line cl;
  run_options& o = cl.options;
  // getopt_long permutes what it is given, so it gets a copy of the arguments.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i] != nullptr ? argv[i] : ""));
  args.push_back(nullptr);
  opterr = 0;
  optind = 0;  // glibc: start over, as a second run in one process must
  const std::vector<option> long_options = flashimg::long_options();
  const std::span<const output_row> rows = output_rows();
  std::set<int> given;  // the options' codes
  for (;;) {
    const int code = getopt_long(argc, args.data(), short_options, long_options.data(), nullptr);
    if (code == -1) break;
    const std::string value = optarg != nullptr ? optarg : "";
    given.insert(code);
    switch (code) {
      case 1:
        o.dumps.push_back(value);
        break;
      case 'h':
        cl.what = command_line::action::help;
        return cl;
      case 'V':
        cl.what = command_line::action::version;
        return cl;
      case 'v':
        o.verbose = true;
        break;
      case 'o':
        o.output_path = value_of("--output", optarg, "a path (an image's name, or a folder)");
        break;
      case opt_table_offset:
        o.table_offset = parse_table_offset(value);
        o.table_offset_given = true;
        break;
      case opt_port:
        o.esptool.port = value_of("--port", optarg, "a serial port (like /dev/ttyACM0)");
        break;
      case opt_baud: {
        unsigned long baud = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), baud);
        if (value.empty() || end != value.data() + value.size() || ec != std::errc() || baud == 0) {
          throw usage_error("--baud", shell_quote(value) + ": not a number of bits per second (like 460800)");
        }
        o.esptool.baud = value;
        break;
      }
      case opt_flash_mode:
        if (!is_esptool_flash_mode(value)) {
          throw usage_error("--flash-mode", shell_quote(value) + ": not a mode esptool.py takes (qio, qout, dio, dout or keep)");
        }
        o.esptool.flash_mode = value;
        break;
      case opt_flash_freq:
        if (!is_esptool_flash_freq(value)) {
          throw usage_error("--flash-freq", shell_quote(value) + ": not a frequency esptool.py takes (like 40m, 80m or keep)");
        }
        o.esptool.flash_freq = value;
        o.esptool.flash_freq_given = true;
        break;
      case opt_flash_size:
        if (!is_esptool_flash_size(value)) {
          throw usage_error("--flash-size", shell_quote(value) + ": not a size esptool.py takes (like 4MB, detect or keep)");
        }
        o.esptool.flash_size = value;
        break;
      case opt_esptool:
        if (value.find_first_not_of(' ') == std::string::npos) {
          throw usage_error("--esptool", "needs a command (like esptool.py, or python -m esptool)");
        }
        o.esptool.command = value;
        break;
      case opt_keep_rf:
        o.keep_rf = true;
        break;
      case opt_erase:
        o.erase_labels.push_back(value_of("--erase", optarg, "a partition's label (like nvs)"));
        break;
      case opt_show_secrets:
        o.show_secrets = true;
        break;
      case opt_forget_secrets:
        o.forget_secrets = true;
        break;
      case opt_nvs_erase: {
        const std::string value = value_of("--nvs-erase", optarg, "a namespace, or NAMESPACE:KEY (like storage:token)");
        const std::size_t colon = value.find(':');
        nvs_erase_request request{value.substr(0, colon), std::nullopt};
        if (colon != std::string::npos) request.key = value.substr(colon + 1);
        if (request.name_space.empty() || (request.key && request.key->empty())) {
          throw usage_error("--nvs-erase", shell_quote(value) + ": needs a namespace, or NAMESPACE:KEY (like storage:token)");
        }
        o.nvs_erase.push_back(request);
        break;
      }
      case opt_nvs_set: {
        const std::string value = value_of("--nvs-set", optarg, "NAMESPACE:KEY=TYPE:VALUE (like storage:name=string:kitchen)");
        try {
          o.nvs_set.push_back(parse_nvs_setting(value));
        } catch (const std::invalid_argument& e) {
          throw usage_error("--nvs-set", shell_quote(value) + ": " + e.what());
        }
        break;
      }
      case opt_json:
        o.json = true;
        break;
      case opt_strict:
        o.strict = true;
        break;
      case opt_flash_key:
        o.flash_key = value_of("--flash-key", optarg, "a key file (as espefuse.py burn_key takes it)");
        break;
      case opt_flash_crypt_config:
        o.flash_crypt_config = parse_crypt_config("--flash-crypt-config", value);
        break;
      case opt_decrypt:
        o.cipher = image_cipher::decrypted;
        break;
      case opt_encrypt_for:
        o.target_key = value_of("--encrypt-for", optarg, "the target board's key file (as espefuse.py burn_key takes it)");
        o.cipher = image_cipher::reencrypted;
        break;
      case opt_target_crypt_config:
        o.target_crypt_config = parse_crypt_config("--target-crypt-config", value);
        break;
      case ':':
        // A missing value: optopt is the option's code.
        throw usage_error(option_name(long_options, optopt), "needs a value");
      default: {
        if (code >= opt_output_row && static_cast<std::size_t>(code - opt_output_row) < rows.size()) {
          const output_row& row = rows[static_cast<std::size_t>(code - opt_output_row)];
          choose_output(o, row);
          if (row.value_to != nullptr) o.*row.value_to = value_of(row.option, optarg, row.value_needs);
          break;
        }
        // The argument getopt_long refused is the one before optind, unless it was a short
        // option inside a group such as -vx.
        const std::string arg = args[static_cast<std::size_t>(optind - 1)];
        if (arg.starts_with("--")) {
          const std::string name = written(arg.c_str());
          throw usage_error(name, arg.find('=') != std::string::npos && optopt != 0 ? "takes no value"
                                                                                   : long_option_problem(long_options, name.substr(2)));
        }
        throw usage_error(std::string("-") + static_cast<char>(optopt), "unknown option");
      }
    }
  }
  for (int i = optind; i < argc; ++i) o.dumps.push_back(args[static_cast<std::size_t>(i)]);
  refuse_options_that_do_nothing(o, given);
  refuse_encryption_options_alone(o, given);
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

std::string try_help_text() { return "Try 'flashimg --help' for more information.\n"; }

std::string help_text(const std::string& program) {
  return "Usage: " + program + " [OPTION]... DUMP...\n"
         "Turn each whole-flash dump of an ESP32 (esptool.py read_flash) into an image for\n"
         "esptool.py write_flash: list its partitions, check that the image will boot, write the\n"
         "dump up to its last partition with the RF data partition erased, and print the line\n"
         "that flashes it.\n"
         "\n"
         "Options:\n"
         "  -o, --output=PATH        write the image to PATH, or into the folder PATH\n"
         "      --partition-table-offset=OFFSET\n"
         "                           read the partition table at OFFSET (hex like 0x10000, or\n"
         "                           decimal; a multiple of 0x1000) instead of 0x8000\n"
         "      --keep-rf            write the RF data partition as the dump has it\n"
         "      --erase=LABEL        erase the partition LABEL in the image too (repeatable)\n"
         "      --forget-secrets     erase every credential in the image's NVS, as nvs_erase_key does\n"
         "      --nvs-erase=NAMESPACE[:KEY]\n"
         "                           erase a namespace's keys, or one key, in the image's NVS\n"
         "                           (repeatable)\n"
         "      --nvs-set=NAMESPACE:KEY=TYPE:VALUE\n"
         "                           set a key in the image's NVS as nvs_set_* writes it; TYPE\n"
         "                           u8, i8, u16, i16, u32, i32, u64, i64, string, hex2bin or\n"
         "                           base64 (repeatable)\n"
         "      --flash-key=FILE     read a flash-encrypted dump with its key, as espefuse.py\n"
         "                           burn_key takes it (32 bytes; 64 for XTS-AES-256; 24 for an\n"
         "                           ESP32 under 3/4 coding; 16 for an ESP32-C2)\n"
         "      --flash-crypt-config=N\n"
         "                           the ESP32's FLASH_CRYPT_CONFIG eFuse, 0 to 15 (default: 0xf,\n"
         "                           else whichever decrypts the bootloader)\n"
         "      --decrypt            with --flash-key, write the image decrypted: for a blank\n"
         "                           board, whose bootloader encrypts it on first boot\n"
         "      --encrypt-for=FILE   with --flash-key, write the image encrypted with the key of\n"
         "                           FILE, for the board that key is burned into\n"
         "      --target-crypt-config=N\n"
         "                           with --encrypt-for, the target ESP32's FLASH_CRYPT_CONFIG\n"
         "                           (default 0xf)\n"
         "  -v, --verbose            say on standard error what the checks of each dump found\n"
         "      --json               print one JSON document for the run on standard output in\n"
         "                           " + json_help() +
         "      --strict             exit 3 where a warning says the image will not boot or\n"
         "                           esptool.py will refuse the line\n"
         "\n"
         "The write_flash line:\n"
         "      --port=PORT          the board's serial port (default /dev/ttyUSB0)\n"
         "      --baud=N             the baud rate (default 921600)\n"
         "      --flash-mode=MODE    qio, qout, dio, dout or keep (default dio)\n"
         "      --flash-freq=FREQ    " + flash_freq_help() +
         "      --flash-size=SIZE    like 4MB, detect or keep (default detect)\n"
         "      --esptool=COMMAND    how to run esptool (default ./esptool.py; like esptool.py or\n"
         "                           python -m esptool)\n"
         "\n"
         "Instead of the image:\n" +
         outputs_help_text() +
         "\n" +
         option_groups_text() +
         "\n"
         "  -h, --help               print this text and exit\n"
         "  -V, --version            print the version and exit\n"
         "      --                   end the options: every later argument is a dump\n"
         "\n"
         "The image is written beside its dump, named after it with the extension .img\n"
         "(dumps/flash.bin gives dumps/flash.img), unless --output says where.\n"
         "\n"
         "Exit status:\n"
         "  0  every dump was handled\n"
         "  1  usage: no dump named, an unknown option or a bad value\n"
         "  2  a dump failed (the others were still handled)\n"
         "  3  with --strict: all was done, but a warning says an image will not boot or\n"
         "     esptool.py will refuse its line\n";
}

// FLASHIMG_VERSION must be a macro that expands to a string literal, because the three pieces are
// joined at compile time.
std::string version_text() { return "flashimg " FLASHIMG_VERSION "\n"; }

}  // namespace flashimg
