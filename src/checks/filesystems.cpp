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

// A partition read a 64 KiB window at a time, the 8 used last kept: the readers make a
// read for each block they follow (a LittleFS file's CTZ list, every SPIFFS block's lookup
// page), and the dump's own reads each cost a system call.
class windowed_source final : public byte_source {
 public:
  windowed_source(const byte_source& source, std::uint64_t begin, std::uint64_t end)
      : source_(source), begin_(begin), end_(std::min(end, source.size())) {}
  std::uint64_t size() const override { return source_.size(); }
  const std::string& name() const override { return source_.name(); }

  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    const std::uint64_t start = offset & ~(window_size - 1);
    if (offset < begin_ || offset + out.size() > end_ || offset + out.size() > start + window_size) {
      return source_.read(offset, out);
    }
    ++clock_;
    window* w = std::find_if(windows_.begin(), windows_.end(), [&](const window& k) { return k.at == start && k.filled; });
    if (w == windows_.end()) {
      // The one used longest ago makes room: the metadata a reader comes back to stays.
      w = std::min_element(windows_.begin(), windows_.end(), [](const window& a, const window& b) { return a.used < b.used; });
      const std::uint64_t from = std::max(start, begin_);
      const std::uint64_t to = std::min(start + window_size, end_);
      w->bytes.resize(window_size);
      w->filled = false;
      source_.read(from, std::span(w->bytes).subspan(static_cast<std::size_t>(from - start), static_cast<std::size_t>(to - from)));
      w->at = start;
      w->filled = true;
    }
    w->used = clock_;
    std::copy_n(w->bytes.begin() + static_cast<std::ptrdiff_t>(offset - start), out.size(), out.begin());
  }

 private:
  static constexpr std::uint64_t window_size = 0x10000;
  struct window {
    std::uint64_t at = 0;
    bool filled = false;
    std::uint64_t used = 0;
    std::vector<std::uint8_t> bytes;
  };
  const byte_source& source_;
  std::uint64_t begin_, end_;
  mutable std::array<window, 8> windows_;
  mutable std::uint64_t clock_ = 0;
};

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::optional<filesystem> read_filesystem(const reader& range, std::uint8_t subtype) {
  // SPIFFS comes last whatever the subtype: only its structure tells it, and refusing bytes
  // that are no SPIFFS reads every block's lookup page, where the others refuse them at their
  // first block. Arduino's LittleFS in a spiffs partition costs that read otherwise.
  const std::array<fs_reader, 3> order =
      subtype == subtype_fat ? std::array<fs_reader, 3>{read_fat, read_littlefs, read_spiffs}
                             : std::array<fs_reader, 3>{read_littlefs, read_fat, read_spiffs};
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
    const std::unique_ptr<byte_source> map = dump.mapped(begin, held);
    const windowed_source source(map ? *map : dump, begin, end);
    std::optional<filesystem> fs = read_filesystem(reader(source, begin, end), e.subtype);
    if (!fs) continue;
    found.push_back({i, label_text(e), begin, e.pos.size, end > dump.size(), std::move(*fs)});
  }
  return found;
}

std::optional<partition_filesystem> read_bare_filesystem(const byte_source& input, const std::string& label) {
  if (input.size() == 0) return std::nullopt;
  const std::unique_ptr<byte_source> map = input.mapped(0, input.size());
  const windowed_source source(map ? *map : input, 0, input.size());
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
