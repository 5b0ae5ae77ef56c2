// The esptool.py write_flash line that writes an image, as the user's board needs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flashimg {

struct esptool_settings {
  std::string command = "./esptool.py";  // split at spaces: "python -m esptool" is three words
  std::string port = "/dev/ttyUSB0";
  std::string baud = "921600";
  std::string flash_mode = "dio";
  std::string flash_freq = "80m";
  bool flash_freq_given = false;  // --flash-freq: the user's choice, never mended
  std::string flash_size = "detect";
};

// esptool.py's own values for --flash_mode, --flash_freq and --flash_size.
bool is_esptool_flash_mode(const std::string& value);
bool is_esptool_flash_freq(const std::string& value);
bool is_esptool_flash_size(const std::string& value);

// The line that writes the image at flash address 0, with its newline. Every word from the
// user or the dump is quoted where a shell would split or expand it, and an image name that
// begins with '-' is given as ./-name, so that esptool does not take it for an option.
std::string write_flash_command(const std::string& image_name, const esptool_settings& settings = {});

// One file of a multi-file write_flash line and the flash address it goes to.
struct flash_file {
  std::uint64_t offset = 0;
  std::string path;
};

// The line that writes each file at its address, in the order given, with the same quoting
// and settings as the single image's line; with erase_all, esptool.py erases the whole flash
// first (--erase-all).
std::string write_flash_command(const std::vector<flash_file>& files, const esptool_settings& settings = {},
                                bool erase_all = false);

// The same, where the target encrypts some files as esptool.py writes them (a board whose
// flash encryption is on, in development mode): encrypted after the others, with
// --encrypt-files, or all of them with --encrypt where there are no others, as ESP-IDF's
// encrypted_flash_args gives them (esptool_py_flash_target).
std::string write_flash_command(const std::vector<flash_file>& files, const std::vector<flash_file>& encrypted,
                                const esptool_settings& settings, bool erase_all);

// The same command as the words a program runs, unquoted: the line is these words, each
// quoted for a shell.
std::vector<std::string> write_flash_arguments(const std::vector<flash_file>& files,
                                               const esptool_settings& settings = {}, bool erase_all = false);
std::vector<std::string> write_flash_arguments(const std::string& image_name, const esptool_settings& settings = {});
std::vector<std::string> write_flash_arguments(const std::vector<flash_file>& files, const std::vector<flash_file>& encrypted,
                                               const esptool_settings& settings, bool erase_all);

}  // namespace flashimg
