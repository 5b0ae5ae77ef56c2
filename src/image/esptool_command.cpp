#include "image/esptool_command.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/bytes.h"
#include "base/quoting.h"
#include "formats/chips.h"

namespace flashimg {

namespace {

// The match is exact, case included: "4MB" is a flash size and "4mb" is not.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

constexpr std::array<std::string_view, 5> flash_modes = {"keep", "qio", "qout", "dio", "dout"};
constexpr std::array<std::string_view, 14> flash_sizes = {"keep", "detect", "256KB", "512KB", "1MB",  "2MB",
                                                          "2MB-c1", "4MB", "4MB-c1", "8MB", "16MB", "32MB",
                                                          "64MB", "128MB"};

// A word is plain when quoting leaves it unchanged.
bool shell_safe(const std::string& word) { return shell_quote(word) == word; }

// The command's words, each quoted on its own.
std::string command_words(const std::string& command) {
  // Quoting the whole command would make a shell look for one program called "python -m esptool".
  // Runs of spaces yield no empty words.
  std::string out;
  std::size_t at = 0;
  while (at < command.size()) {
    if (command[at] == ' ') {
      ++at;
      continue;
    }
    // After the last word find returns npos, the largest value, which min turns into the end of
    // the string.
    const std::size_t end = std::min(command.find(' ', at), command.size());
    if (!out.empty()) out += ' ';
    out += shell_quote(command.substr(at, end - at));
    at = end;
  }
  return out;
}

// Everything before the first address.
std::string command_head(const esptool_settings& s) {
  // The port in double quotes as the usage text shows it, where that means the same.
  const std::string port = shell_safe(s.port) ? "\"" + s.port + "\"" : shell_quote(s.port);
  // Mode, frequency and size go in unquoted, which suits the plain words of the lists above.
  return command_words(s.command) + " --port " + port + " --baud " + shell_quote(s.baud) +
         " write_flash -z --flash_mode " + s.flash_mode + " --flash_freq " + s.flash_freq + " --flash_size " +
         s.flash_size;
}

// A file name that esptool cannot take for an option.
std::string file_argument(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }
// The ./ goes on before quoting; quotes alone would not help, as the shell removes them and
// esptool would still see the '-'.
std::string file_word(const std::string& path) { return shell_quote(file_argument(path)); }

}  // namespace

bool is_esptool_flash_mode(const std::string& value) { return one_of(flash_modes, value); }
bool is_esptool_flash_freq(const std::string& value) {
  const std::vector<std::string> names = flash_freq_names();
  return value == "keep" || std::find(names.begin(), names.end(), value) != names.end();
}
bool is_esptool_flash_size(const std::string& value) { return one_of(flash_sizes, value); }

std::string write_flash_command(const std::string& image_name, const esptool_settings& s) {
  return command_head(s) + " 0 " + file_word(image_name) + "\n";
}

std::vector<std::string> write_flash_arguments(const std::vector<flash_file>& files, const esptool_settings& s,
                                               bool erase_all) {
  return write_flash_arguments(files, {}, s, erase_all);
}

std::vector<std::string> write_flash_arguments(const std::vector<flash_file>& files, const std::vector<flash_file>& encrypted,
                                               const esptool_settings& s, bool erase_all) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < s.command.size();) {
    if (s.command[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(s.command.find(' ', at), s.command.size());
    words.push_back(s.command.substr(at, end - at));
    at = end;
  }
  words.insert(words.end(), {"--port", s.port, "--baud", s.baud, "write_flash", "-z", "--flash_mode", s.flash_mode,
                             "--flash_freq", s.flash_freq, "--flash_size", s.flash_size});
  if (erase_all) words.emplace_back("--erase-all");
  if (files.empty() && !encrypted.empty()) words.emplace_back("--encrypt");
  for (const flash_file& f : files) {
    words.push_back(hex_0x(f.offset));
    words.push_back(file_argument(f.path));
  }
  // --encrypt-files takes every pair after it, so it comes last.
  if (!files.empty() && !encrypted.empty()) words.emplace_back("--encrypt-files");
  for (const flash_file& f : encrypted) {
    words.push_back(hex_0x(f.offset));
    words.push_back(file_argument(f.path));
  }
  return words;
}

std::vector<std::string> write_flash_arguments(const std::string& image_name, const esptool_settings& s) {
  // The empty list yields just the options; naming its type picks the overload that takes files.
  std::vector<std::string> words = write_flash_arguments(std::vector<flash_file>{}, s);
  words.insert(words.end(), {"0", file_argument(image_name)});
  return words;
}

std::string write_flash_command(const std::vector<flash_file>& files, const esptool_settings& s, bool erase_all) {
  return write_flash_command(files, {}, s, erase_all);
}

std::string write_flash_command(const std::vector<flash_file>& files, const std::vector<flash_file>& encrypted,
                                const esptool_settings& s, bool erase_all) {
  std::string line = command_head(s);
  if (erase_all) line += " --erase-all";
  if (files.empty() && !encrypted.empty()) line += " --encrypt";
  const auto add = [&](const flash_file& f) {
    line += ' ';
    line += hex_0x(f.offset);
    line += ' ';
    line += file_word(f.path);
  };
  for (const flash_file& f : files) add(f);
  if (!files.empty() && !encrypted.empty()) line += " --encrypt-files";
  for (const flash_file& f : encrypted) add(f);
  return line + "\n";
}

}  // namespace flashimg
