#include "image_extract.h"

#include "bytes.h"
#include "image_copy.h"
#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <string_view>
#include <vector>

namespace flashimg {

namespace {

constexpr char image_ext[] = ".img";

}  // namespace

image_plan plan_image(const std::vector<esp_partition_info_t>& parts) {
  image_plan plan;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const esp_partition_info_t& e = parts[i];
    if (e.type == 1 && e.subtype == 1) plan.rf_part = e;
    const std::uint64_t part_end = std::uint64_t{e.pos.offset} + e.pos.size;
    if (part_end > plan.data_end) {
      plan.data_end = part_end;
      plan.last_part = i;
    }
  }
  return plan;
}

std::string image_name(const std::string& filename) {
  // Only the last component can hold the extension, and a '.' that begins it does not.
  const std::size_t slash = filename.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = filename.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > start;
  return (has_ext ? filename.substr(0, dot) : filename) + image_ext;
}

std::string shell_quote(const std::string& text) {
  const bool safe = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  });
  if (safe) return text;
  // Printable bytes go in single quotes; a run of other bytes, which would break the line
  // or reach a terminal raw, goes in $'...' as C escapes, as GNU ls quotes names.
  std::string quoted = "'";
  bool in_quotes = true;
  bool in_escapes = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E) {
      if (in_escapes) quoted += '\'';
      if (!in_quotes) quoted += '\'';
      in_escapes = false;
      in_quotes = true;
      quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, ch);
      continue;
    }
    if (in_quotes) quoted += '\'';
    if (!in_escapes) quoted += "$'";
    in_quotes = false;
    in_escapes = true;
    static constexpr char named[] = "abtnvfr";  // the escapes of bytes 7 to 13
    if (c >= 7 && c <= 13) {
      quoted += '\\';
      quoted += named[c - 7];
    } else {
      const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7)), '\0'};
      quoted += octal;
    }
  }
  return quoted + "'";
}

void check_image_name(const std::string& image_name) {
  // Looking the name up finds it as creating it would: the kernel refuses a path longer than
  // PATH_MAX, and the folder's filesystem a name longer than it holds. (pathconf would say
  // the same through statfs, which costs a third of a run on XFS.)
  struct stat st {};
  if (::lstat(image_name.c_str(), &st) != 0 && errno == ENAMETOOLONG) {
    throw system_error(image_name, ENAMETOOLONG);
  }
}

std::string write_flash_command(const std::string& image_name) {
  return "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode dio "
         "--flash_freq 80m --flash_size detect 0 " +
         shell_quote(image_name.starts_with('-') ? "./" + image_name : image_name) + "\n";
}

void extract_partitions(const dump_file& dump, const std::vector<esp_partition_info_t>& parts,
                        std::FILE* out, const extract_steps& steps) {
  const image_plan plan = plan_image(parts);
  if (plan.data_end > dump.size) {
    throw error(dump.name, "partition " + std::to_string(plan.last_part) + " ends at " +
                               hex(plan.data_end) + ", past the end of the dump at " +
                               hex(dump.size));
  }
  const std::string name = image_name(dump.name);
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && st.st_dev == dump.dev && st.st_ino == dump.ino) {
    throw error(dump.name, "the image " + shell_quote(name) +
                               " would replace the dump itself; rename the dump first");
  }

  // The line names an image only once its every byte is written, and an image whose line
  // was lost is never put in place.
  image_file image(name);
  write_image(dump, image.fd(), plan, name, copy_method::fastest, steps.beside_copy);
  if (steps.before_line) steps.before_line();
  std::string line = "\n";
  line += write_flash_command(name);
  print(out, line);
  flush(out);
  image.commit();
}

}  // namespace flashimg
