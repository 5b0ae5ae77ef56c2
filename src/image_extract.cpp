#include "image_extract.h"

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

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#" PRIx64, value);
  return text;
}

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
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string write_flash_command(const std::string& image_name) {
  return "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode dio "
         "--flash_freq 80m --flash_size detect 0 " +
         shell_quote(image_name) + "\n";
}

void extract_partitions(const dump_file& dump, const std::vector<esp_partition_info_t>& parts,
                        std::FILE* out) {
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

  print(out, "\n" + write_flash_command(name));
  flush(out);  // a run whose command line was lost writes no image

  image_file image(name);
  write_image(dump, image.fd(), plan, name);
  image.commit();
}

}  // namespace flashimg
