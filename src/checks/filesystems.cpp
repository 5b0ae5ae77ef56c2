#include "checks/filesystems.h"

#include <algorithm>
#include <array>
#include <memory>

#include "base/bytes.h"
#include "base/quoting.h"
#include "checks/dump_rules.h"

namespace flashimg {

namespace {

// ESP-IDF's subtypes for the three formats.
constexpr std::uint8_t subtype_fat = 0x81;
constexpr std::uint8_t subtype_spiffs = 0x82;
constexpr std::uint8_t subtype_littlefs = 0x83;

using fs_reader = std::optional<filesystem> (*)(const reader&);

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::optional<filesystem> read_filesystem(const reader& range, std::uint8_t subtype) {
  std::array<fs_reader, 3> order = {read_littlefs, read_fat, read_spiffs};
  const fs_reader hinted = subtype == subtype_fat        ? read_fat
                           : subtype == subtype_spiffs   ? read_spiffs
                           : subtype == subtype_littlefs ? read_littlefs
                                                         : nullptr;
  if (hinted != nullptr) {
    std::stable_partition(order.begin(), order.end(), [&](fs_reader r) { return r == hinted; });
  }
  for (const fs_reader r : order) {
    if (std::optional<filesystem> fs = r(range)) return fs;
  }
  return std::nullopt;
}

std::vector<partition_filesystem> find_filesystems(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                                                   const image_plan& plan) {
  std::vector<partition_filesystem> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const esp_partition_info_t& e = parts[i];
    if (e.type != type_data || e.pos.size == 0 || plan.erases(i) || e.pos.offset >= dump.size()) continue;
    const std::uint64_t begin = e.pos.offset;
    const std::uint64_t end = begin + e.pos.size;
    const std::uint64_t held = std::min(end, dump.size()) - begin;
    // The readers look at a few blocks of most partitions, and at every block of a SPIFFS
    // one: through a map, each costs a copy, not a system call.
    const std::unique_ptr<byte_source> map = dump.mapped(begin, held);
    const byte_source& source = map ? *map : dump;
    std::optional<filesystem> fs = read_filesystem(reader(source, begin, end), e.subtype);
    if (!fs) continue;
    found.push_back({i, label_text(e), begin, e.pos.size, end > dump.size(), std::move(*fs)});
  }
  return found;
}

std::optional<partition_filesystem> read_bare_filesystem(const byte_source& input, const std::string& label) {
  if (input.size() == 0) return std::nullopt;
  const std::unique_ptr<byte_source> map = input.mapped(0, input.size());
  const byte_source& source = map ? *map : input;
  std::optional<filesystem> fs = read_filesystem(reader(source), 0xFF);
  if (!fs) return std::nullopt;
  return partition_filesystem{std::nullopt, label, 0, input.size(), false, std::move(*fs)};
}

std::string format_title(const filesystem& fs) {
  if (fs.format == "littlefs") return fs.version.empty() ? "LittleFS" : "LittleFS " + fs.version;
  if (fs.format == "spiffs") return "SPIFFS";
  if (fs.format == "fat") return fs.version.empty() ? "FAT" : fs.version;
  return fs.format;
}

std::string filesystem_named(const partition_filesystem& p) {
  const std::string what = "the " + format_title(p.fs) + " filesystem";
  if (!p.part) return what + " of the image";
  return what + " in partition '" + printable(p.label) + "' at " + hex_0x(p.offset);
}

void report_filesystems(const std::vector<partition_filesystem>& found, const std::vector<esp_partition_info_t>& parts,
                        dump_report& r) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const esp_partition_info_t& e = parts[i];
    const bool says_filesystem = e.type == type_data && (e.subtype == subtype_fat || e.subtype == subtype_spiffs ||
                                                         e.subtype == subtype_littlefs);
    if (!says_filesystem) continue;
    if (std::any_of(found.begin(), found.end(), [&](const partition_filesystem& p) { return p.part == i; })) continue;
    r.detail(named(e) + " holds no LittleFS, SPIFFS or FAT filesystem, though its subtype " + hex_0x(e.subtype) +
             " names one");
  }
  for (const partition_filesystem& p : found) {
    std::size_t files = 0, folders = 0;
    for (const fs_node& n : p.fs.nodes) ++(n.directory ? folders : files);
    std::string geometry;
    for (const auto& [key, value] : p.fs.geometry) geometry += (geometry.empty() ? "" : ", ") + key + " " + std::to_string(value);
    const std::string head = format_title(p.fs) + " filesystem " +
                             (p.part ? "in partition '" + printable(p.label) + "' at " + hex_0x(p.offset) : "of the image");
    r.detail(head + ": " + counted(files, "file", "files") + " and " + counted(folders, "folder", "folders") + ", " +
             std::to_string(p.fs.bytes_used) + " bytes used and " + std::to_string(p.fs.bytes_free) + " free (" +
             geometry + ")");
    for (const fs_problem& problem : p.fs.problems) r.detail(head + ": " + problem.code + ": " + problem.text);
    if (p.fs.problems.empty() || p.cut) continue;
    const std::size_t more = p.fs.problems.size() - 1;
    r.warn("fs.damaged", filesystem_named(p) + " is damaged: " + p.fs.problems.front().text +
                             "; the firmware's mount refuses, repairs or drops what is damaged, so files may be lost" +
                             (more == 0 ? "" : " (-v lists " + counted(more, "more problem", "more problems") + ")"));
  }
}

}  // namespace flashimg
