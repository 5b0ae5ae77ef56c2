#include "outputs/dump_split.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "formats/app_image.h"
#include "base/bytes.h"
#include "formats/chips.h"
#include "image/image_plan.h"
#include "base/quoting.h"

namespace flashimg {

namespace {

constexpr std::size_t copy_chunk = 1 << 20;

// A label as a file name: letters, digits, '.', '_' and '-' kept, anything else as '_', no
// leading '.', so that no label names a hidden file, a folder or a path.
std::string file_stem(const esp_partition_info_t& e, std::size_t index) {
  std::string stem;
  for (const char c : label_text(e)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    stem += keep ? c : '_';
  }
  if (!stem.empty() && stem.front() == '.') stem.front() = '_';
  return stem.empty() ? "partition-" + std::to_string(index) : stem;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// stem.bin, or stem-2.bin and so on where a name is taken; compared without case, as a FAT
// stick would.
std::string unique_name(const std::string& stem, std::set<std::string>& taken) {
  std::string name = stem + ".bin";
  for (int n = 2; taken.count(lower(name)) > 0; ++n) name = stem + "-" + std::to_string(n) + ".bin";
  taken.insert(lower(name));
  return name;
}

std::string line(std::uint64_t offset, const std::string& text) {
  char at[24];
  std::snprintf(at, sizeof at, "%-10s", offset_hex(offset).c_str());
  return std::string(at) + text + "\n";
}

}  // namespace

dump_split::dump_split(const dump_file& dump, const std::string& dir, const std::vector<esp_partition_info_t>& parts,
                       const image_plan& plan, const flash_layout& layout, const run_files& files)
    : dump_(dump), dir_(dir) {
  open_dir();
  try {
    write_parts(parts, plan, layout, files);
  } catch (...) {
    // A constructor that throws runs no destructor: what it wrote goes here.
    discard();
    throw;
  }
}

void dump_split::write_parts(const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
                             const flash_layout& layout, const run_files& files) {
  const dump_file& dump = dump_;
  buffer_.resize(copy_chunk);
  std::set<std::string> taken = {"bootloader.bin", "partition-table.bin"};

  // The bootloader's file runs from its chip's offset (0 where none is found) to the table or
  // the first partition after it; flash before it that holds data becomes a gap's file.
  const flash_region boot{layout.boot.begin, std::min(layout.boot.end, dump.length)};
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  if (boot.begin < boot.end) {
    if (write_part(boot.begin, boot.end, "bootloader.bin", !layout.boot_found, files)) {
      lines.emplace_back(boot.begin, "bootloader.bin");
    } else {
      lines.emplace_back(boot.begin, "no bootloader: erased, no file");
    }
  }
  write_part(layout.table.begin, std::min(layout.table.end, dump.length), "partition-table.bin", false, files);
  lines.emplace_back(layout.table.begin, "partition-table.bin");

  for (const std::size_t i : layout.by_address) {
    const esp_partition_info_t& e = parts[i];
    const std::uint64_t begin = e.pos.offset;
    const std::uint64_t end = begin + e.pos.size;
    const std::string label = printable(label_text(e));
    if (plan.erases(i)) {
      lines.emplace_back(begin, label + (i == plan.rf_part ? ": not written, the RF data of the board the dump came "
                                                             "from (--keep-rf writes it)"
                                                           : ": not written, erased in the image (--erase)"));
      continue;
    }
    if (begin == end) {
      lines.emplace_back(begin, label + ": not written, empty");
      continue;
    }
    const std::string name = unique_name(file_stem(e, i), taken);
    if (write_part(begin, end, name, true, files)) {
      lines.emplace_back(begin, name);
    } else {
      taken.erase(lower(name));
      lines.emplace_back(begin, label + ": not written, erased (all 0xFF)");
    }
  }

  // What lies outside every partition but inside the image is in the image too: where it
  // holds data, it gets a file so that nothing of the image is lost. Where no bootloader was
  // found, the stretch before the table went to bootloader.bin already.
  for (const flash_region& gap : layout.gaps) {
    if (!layout.boot_found && gap.begin >= layout.boot.begin && gap.end <= layout.boot.end) continue;
    const std::uint64_t end = std::min(gap.end, plan.data_end);
    if (gap.begin >= end) continue;
    const std::string name = unique_name("gap-" + offset_hex(gap.begin), taken);
    if (write_part(gap.begin, end, name, true, files)) {
      lines.emplace_back(gap.begin, name + " (outside every partition)");
    } else {
      taken.erase(lower(name));
    }
  }

  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [offset, text] : lines) summary_ += line(offset, text);
  std::stable_sort(written_.begin(), written_.end(),
                   [](const flash_file& a, const flash_file& b) { return a.offset < b.offset; });
  buffer_ = {};
}

void dump_split::open_dir() {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw error(dir_, "not a folder");
    return;
  }
  if (errno != ENOENT) throw system_error(dir_, errno);
  if (::mkdir(dir_.c_str(), 0777) != 0) throw system_error(dir_, "cannot create the folder", errno);
  made_dir_ = true;
}

bool dump_split::write_part(std::uint64_t begin, std::uint64_t end, const std::string& name, bool skip_erased,
                            const run_files& files) {
  const std::string path = dir_.ends_with('/') ? dir_ + name : dir_ + "/" + name;
  check_image_name(path);
  files.check_image(path, dump_);
  auto file = std::make_unique<image_file>(path);
  bool data = false;
  for (std::uint64_t at = begin; at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer_.size()));
    const std::span<std::uint8_t> chunk(buffer_.data(), n);
    dump_.read(at, chunk);
    data = data || std::any_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b != 0xFF; });
    write_all(file->fd(), chunk.data(), n, at - begin, path);
    at += n;
  }
  if (skip_erased && !data) return false;
  written_.push_back({begin, path});
  pending_.push_back(std::move(file));
  return true;
}

void dump_split::place() {
  for (const std::unique_ptr<image_file>& file : pending_) file->place();
}

void dump_split::commit(run_files& files) {
  for (const std::unique_ptr<image_file>& file : pending_) file->commit();
  committed_ = true;
  for (const flash_file& f : written_) files.add_image(f.path, dump_.path);
}

void dump_split::discard() {
  pending_.clear();
  if (!committed_ && made_dir_) ::rmdir(dir_.c_str());
}

dump_split::~dump_split() { discard(); }

void write_split(dump_context& ctx) {
  ctx.require_whole();
  dump_split split(ctx.dump, ctx.options.split_dir, ctx.parts(), ctx.plan(), ctx.layout(), ctx.files);
  split.place();
  print(ctx.out, split.summary() + "\n" + write_flash_command(split.files(), ctx.options.esptool));
  flush(ctx.out);
  split.commit(ctx.files);
}

}  // namespace flashimg
