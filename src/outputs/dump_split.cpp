#include "outputs/dump_split.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "base/bytes.h"
#include "base/file_io.h"
#include "base/quoting.h"
#include "checks/dump_rules.h"
#include "formats/app_image.h"
#include "formats/chips.h"
#include "image/image_copy.h"
#include "image/image_plan.h"
#include "outputs/json_report.h"
#include "outputs/nvs_output.h"
#include "outputs/split_list.h"

namespace flashimg {

namespace {

// The buffer that reads the image where the split looks for data: small enough to come from
// the heap, not from a mapping of its own whose every page costs a fault at its first touch
// (a 1 MiB one cost about what all of a 16 MiB split's reflinks do).
constexpr std::size_t copy_chunk = 1 << 16;

std::string file_stem(const esp_partition_info_t& e, std::size_t index) {
  const std::string stem = label_file_stem(label_text(e));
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

constexpr const char* args_name = "flash_args";
constexpr const char* list_name = split_list_name;

// An argument file or a list is a few lines; one far longer is no split's.
constexpr off_t longest_text = 1 << 16;

// The text of a regular file at name in dir_fd, where it is one of a split's size; nullopt
// for anything else.
std::optional<std::string> small_file(int dir_fd, const std::string& name, const std::string& path) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && (errno == ENOENT || errno == ELOOP || errno == ENXIO)) return std::nullopt;
  if (fd < 0) throw system_error(path, errno);
  unique_fd in(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw system_error(path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size > longest_text) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  text.resize(read_up_to(fd, text.data(), text.size(), 0, path));
  return text;
}

std::string summary_line(std::uint64_t offset, const std::string& text) {
  char at[24];
  std::snprintf(at, sizeof at, "%-10s", hex_0x(offset).c_str());
  return std::string(at) + text + "\n";
}

std::string in_dir(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::string label_file_stem(const std::string& label) {
  std::string stem;
  for (const char c : label) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    stem += keep ? c : '_';
  }
  if (!stem.empty() && stem.front() == '.') stem.front() = '_';
  return stem;
}

dump_split::dump_split(const dump_file& dump, const std::string& dir, const std::vector<esp_partition_info_t>& parts,
                       const image_plan& plan, const flash_layout& layout, const esptool_settings& settings,
                       const run_files& files, const std::vector<std::pair<std::size_t, std::string>>& csvs,
                       bool secrets, const split_source& from)
    : dump_(dump), view_(from.view), encrypted_on_write_(from.encrypted_on_write),
      part_role_(from.in_the_clear ? image_file::role::secret : image_file::role::part), patches_(plan.patches),
      dir_(dir), dated_from_(split_time_now()) {
  // The members' destructors take back what a failure here leaves: the files, then the folder.
  open_dir();
  const std::vector<part_file> parts_files = lay_out(parts, plan, layout);
  // Named as the partition's file is (nvs.bin, nvs.csv), whether or not it has one.
  std::set<std::string> taken = {names_of(region_kind::bootloader).file, names_of(region_kind::table).file};
  std::vector<std::pair<std::string, const std::string*>> csv_files;
  for (const auto& [index, text] : csvs) {
    const std::string name = unique_name(file_stem(parts[index], index), taken);
    csv_files.emplace_back(name.substr(0, name.size() - std::string_view(".bin").size()) + ".csv", &text);
  }
  // Every name is vetted before the first byte is written: a split that cannot be had
  // fails as a whole, naming the file in its way.
  std::vector<std::string> paths;
  for (const part_file& f : parts_files) paths.push_back(path_of(f.name, files));
  for (const auto& [name, text] : csv_files) texts_.push_back(path_of(name, files));
  const std::string args_path = path_of(args_name, files);
  const std::string list_path = path_of(list_name, files);

  write_parts(parts_files, layout.erased, paths);
  for (std::size_t k = 0; k < csv_files.size(); ++k) {
    write_text(texts_[k], *csv_files[k].second, secrets ? image_file::role::secret : image_file::role::part);
  }

  // esptool.py sets the flash mode, frequency and size in the header of an image it writes
  // at the chip's bootloader offset, and only there. The image's line writes at 0, so it
  // leaves the header of a bootloader at 0x1000 or 0x2000 as it is; the split's line must
  // too. A bootloader at 0 gets the same settings from both.
  settings_ = settings;
  if (layout.boot_found && layout.boot.begin != 0) settings_.flash_mode = settings_.flash_freq = settings_.flash_size = "keep";

  // As an ESP-IDF build folder's flash_args: the write_flash options on the first line, then
  // each file's address and name, with no newline after the last. The names are the
  // folder's own, as esptool.py opens them from where it runs: inside the folder, as
  // ESP-IDF's build/flash_args is used. Only what merge_bin takes too: no --erase-all (the
  // printed line has it), and keep for the flash size where the line detects it, which
  // merge_bin cannot.
  std::string args = "--flash_mode " + settings_.flash_mode + " --flash_freq " + settings_.flash_freq +
                     " --flash_size " + (settings_.flash_size == "detect" ? std::string("keep") : settings_.flash_size);
  // Where the target encrypts some files as they are written, they come last, after
  // --encrypt-files (all of them with --encrypt), as in ESP-IDF's encrypted_flash_args.
  const std::vector<flash_file> plain = plain_files();
  if (plain.empty() && !encrypted_.empty()) args += " --encrypt";
  for (const flash_file& f : plain) args += "\n" + hex_0x(f.offset) + " " + base_of(f.path);
  if (!plain.empty() && !encrypted_.empty()) args += "\n--encrypt-files";
  for (const flash_file& f : encrypted_) args += "\n" + hex_0x(f.offset) + " " + base_of(f.path);
  write_text(args_path, args, image_file::role::part);

  const std::string list = split_list_text(listed_);
  auto list_file = std::make_unique<image_file>(list_path, image_file::naming::unnamed_where_allowed, image_file::role::part);
  write_all(list_file->fd(), list.data(), list.size(), 0, list_path);
  group_.add(std::move(list_file));

  // What the earlier split has and this one does not write goes at commit.
  std::set<std::string> now;
  for (const listed_file& f : listed_) now.insert(f.name);
  now.insert(list_name);
  for (const std::string& name : earlier_) {
    if (now.count(name) > 0) continue;
    const std::string old = in_dir(dir_, name);
    files.vet_image(old, dump_);
    group_.drop(old);
  }
}

std::vector<flash_file> dump_split::plain_files() const {
  std::vector<flash_file> plain;
  for (const flash_file& f : written_) {
    if (std::none_of(encrypted_.begin(), encrypted_.end(), [&](const flash_file& e) { return e.path == f.path; })) plain.push_back(f);
  }
  return plain;
}

std::string dump_split::line() const { return write_flash_command(plain_files(), encrypted_, settings_, erase_all_); }
std::vector<std::string> dump_split::arguments() const {
  return write_flash_arguments(plain_files(), encrypted_, settings_, erase_all_);
}

namespace {

// What esptool.py erases around a file: whole 4 KiB sectors.
std::uint64_t sector_floor(std::uint64_t at) { return at & ~std::uint64_t{sector_size - 1}; }
std::uint64_t sector_ceil(std::uint64_t at) { return sector_floor(at + sector_size - 1); }

// A range of the image that may get a file, and what the summary says of it.
struct piece {
  std::uint64_t begin, end;  // its own bytes: whether it holds data is told from these alone
  std::string name;      // the file's name, or the stem of a gap's
  std::string what;      // who is in it, for a failure: "the partition nvs", "the bootloader"
  bool skip_erased;      // no file where it is all 0xFF
  bool gap = false;
  std::string label = {};  // a partition's, as the summary shows it
  std::uint64_t from = 0, to = 0;  // its file: whole sectors
};

std::string range_text(std::uint64_t begin, std::uint64_t end) { return hex_0x(begin) + "-" + hex_0x(end); }

// Fails where two files share a flash sector: esptool.py erases whole sectors around each
// file it writes, and refuses a line where two would take in the same one. files: in
// address order.
void refuse_shared_sectors(const std::vector<piece>& files, const std::string& dump) {
  for (std::size_t k = 1; k < files.size(); ++k) {
    const piece& a = files[k - 1];
    const piece& b = files[k];
    if (b.from >= a.to) continue;
    const std::string both = a.what + " (" + range_text(a.begin, a.end) + ") and " + b.what + " (" +
                             range_text(b.begin, b.end) + ")";
    if (b.begin < a.end) {
      throw error(dump, both + " overlap, and esptool.py refuses a line that writes a flash sector twice");
    }
    throw error(dump, both + " share the flash sector at " + hex_0x(b.from) +
                          ", and esptool.py refuses a line that writes a flash sector twice");
  }
}

}  // namespace

bool dump_split::holds_data(std::uint64_t begin, std::uint64_t end, const std::vector<blank_range>& blank) {
  // A stretch that holds data mostly shows it in its first sector: that is read first, then
  // ever longer pieces, so that a partition of data costs a sector's read, not a buffer's.
  std::uint64_t piece = sector_size;
  for (std::uint64_t at = begin; at < end; piece = std::min<std::uint64_t>(piece * 2, buffer_.size())) {
    const std::size_t n = static_cast<std::size_t>(std::min(end - at, piece));
    const std::span<std::uint8_t> chunk(buffer_.data(), n);
    read_image(view_.bytes != nullptr ? *view_.bytes : dump_, at, chunk, blank, patches_);
    if (std::any_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b != 0xFF; })) return true;
    at += n;
  }
  return false;
}

std::vector<dump_split::part_file> dump_split::lay_out(const std::vector<esp_partition_info_t>& parts,
                                                       const image_plan& plan, const flash_layout& layout) {
  const dump_file& dump = dump_;
  buffer_.resize(copy_chunk);
  std::set<std::string> taken = {names_of(region_kind::bootloader).file, names_of(region_kind::table).file};
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  std::vector<std::pair<std::uint64_t, std::string>> absorbed;  // after the file they are in
  std::vector<piece> pieces;
  pieces.reserve(layout.regions().size() + 1);
  const region_names& boot_names = names_of(region_kind::bootloader);
  const region_names& table_names = names_of(region_kind::table);
  const region_names& gap_names = names_of(region_kind::gap);

  // The bootloader's file runs from its chip's offset (0 where none is found) to the table or
  // the first partition after it; flash before it that holds data becomes a gap's file.
  pieces.push_back({layout.boot.begin, layout.boot.end, boot_names.file, boot_names.message, !layout.boot_found});
  pieces.push_back({layout.table.begin, layout.table.end, table_names.file, table_names.message, false});
  piece& boot = pieces[0];
  piece& table = pieces[1];

  // The partitions, then the gaps, which get what the partitions' files leave.
  for (const layout_region& region : layout.regions()) {
    if (region.kind != region_kind::partition) continue;
    const std::size_t i = region.part;
    const esp_partition_info_t& e = parts[i];
    const std::uint64_t begin = region.begin;
    const std::uint64_t end = region.end;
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
    // ESP-IDF's entries for the bootloader and for the table itself describe what their
    // files hold already: one file each, whatever entries cover it.
    piece* own = e.type == type_table ? &table : e.type == type_bootloader && begin == boot.begin ? &boot : nullptr;
    const bool covers = own != nullptr && ((begin < own->end && end > own->begin) ||
                                           (own->begin == own->end && begin == own->begin));
    if (covers) {
      own->begin = std::min(own->begin, begin);
      own->end = std::max(own->end, end);
      own->skip_erased = false;
      absorbed.emplace_back(begin, label + ": in " + own->name);
      continue;
    }
    const std::string name = unique_name(file_stem(e, i), taken);
    pieces.push_back({begin, end, name, std::string(region.names().message) + " " + label, true, false, label});
  }

  // esptool.py erases whole sectors around each file, so a file takes in the rest of its
  // first and last sectors; whether it gets one at all is told from its own bytes, not from
  // what a neighbour has in those sectors.
  std::vector<piece> files_to_write;
  for (piece& p : pieces) {
    if (p.begin >= p.end) continue;
    if (p.skip_erased && !holds_data(p.begin, p.end, layout.erased)) {
      if (&p == &boot) lines.emplace_back(p.begin, "no bootloader: erased, no file");
      else lines.emplace_back(p.begin, p.label + ": not written, erased (all 0xFF)");
      continue;
    }
    p.from = sector_floor(p.begin);
    p.to = std::min(sector_ceil(p.end), dump.length);
    files_to_write.push_back(p);
  }
  const auto by_address = [](const piece& a, const piece& b) { return a.from < b.from; };
  std::stable_sort(files_to_write.begin(), files_to_write.end(), by_address);
  refuse_shared_sectors(files_to_write, dump.path);

  // What lies outside every partition but inside the image is in the image too: where it
  // holds data, it gets a file so that nothing of the image is lost. Where a gap begins or
  // ends inside a sector that a partition's file takes in, that file holds the gap's bytes
  // there already (each file holds the image's bytes of its sectors): the gap's file has
  // only the sectors no other file takes, so it never shares one. Where no bootloader was
  // found, the stretch before the table went to bootloader.bin already.
  const std::vector<piece> others = files_to_write;
  const auto file_at = [&](std::uint64_t at) -> const piece* {
    for (const piece& f : others) {
      if (f.from <= at && at < f.to) return &f;
    }
    return nullptr;
  };
  for (const layout_region& gap : layout.regions()) {
    if (gap.kind != region_kind::gap) continue;
    if (!layout.boot_found && gap.begin >= layout.boot.begin && gap.end <= layout.boot.end) continue;
    const std::uint64_t end = std::min(gap.end, plan.data_end);
    if (gap.begin >= end) continue;
    std::uint64_t from = sector_floor(gap.begin);
    std::uint64_t to = std::min(sector_ceil(end), dump.length);
    for (const piece* f; from < to && (f = file_at(from)) != nullptr;) from = f->to;
    for (const piece* f; from < to && (f = file_at(to - 1)) != nullptr;) to = f->from;
    // The gap's bytes in another file's sectors, said where they hold data.
    const std::uint64_t own_begin = std::clamp(from, gap.begin, end);
    const std::uint64_t own_end = std::max(std::clamp(to, gap.begin, end), own_begin);
    for (const auto& [b, e] : {std::pair{gap.begin, own_begin}, std::pair{own_end, end}}) {
      if (b >= e || !holds_data(b, e, layout.erased)) continue;
      lines.emplace_back(b, "data outside every partition: in " + file_at(b)->name);
    }
    if (own_begin >= own_end || !holds_data(own_begin, own_end, layout.erased)) continue;
    piece p{own_begin, own_end, gap_names.file + hex_0x(own_begin), std::string(gap_names.message) + " " + hex_0x(own_begin),
            true, true};
    p.from = from;
    p.to = to;
    files_to_write.push_back(p);
  }
  std::stable_sort(files_to_write.begin(), files_to_write.end(), by_address);
  refuse_shared_sectors(files_to_write, dump.path);

  // Where a stretch of the image is in no file, the line erases the flash first, so that it
  // holds 0xFF there as the image does and not what the board held.
  std::uint64_t covered = 0;
  for (const piece& p : files_to_write) {
    if (p.from > covered) erase_all_ = true;
    covered = std::max(covered, p.to);
  }
  if (covered < plan.data_end) erase_all_ = true;

  std::vector<part_file> out;
  for (const piece& p : files_to_write) {
    const std::string name = p.gap ? unique_name(p.name, taken) : p.name;
    // esptool.py encrypts a file whole, or not at all.
    std::uint64_t inside = 0;
    for (const auto& [begin, end] : encrypted_on_write_) {
      if (begin < p.to && end > p.from) inside += std::min(end, p.to) - std::max(begin, p.from);
    }
    if (inside != 0 && inside != p.to - p.from) {
      throw error(dump.path, p.what + " (" + range_text(p.from, p.to) +
                                 ") is read through the flash decryption in part only, and esptool.py encrypts a file "
                                 "as it writes it whole or not at all");
    }
    out.push_back({p.from, p.to, name, p.what, inside != 0});
    lines.emplace_back(p.from, (p.gap ? name + " (outside every partition)" : name) +
                                   (inside != 0 ? " (encrypted as written)" : ""));
  }

  lines.insert(lines.end(), absorbed.begin(), absorbed.end());
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [offset, text] : lines) summary_ += summary_line(offset, text);
  buffer_ = {};
  return out;
}

void dump_split::open_dir() {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    if (errno != ENOENT) throw system_error(dir_, errno);
    made_ = std::make_unique<new_folder>(dir_);
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw error(dir_, "not a folder");

  // What is in the folder: nothing, or an earlier split and what the user keeps beside it.
  if (folder_is_empty(dir_)) return;

  const int dir_fd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) throw system_error(dir_, errno);
  const unique_fd folder(dir_fd);
  const std::string list_path = in_dir(dir_, list_name);
  struct stat list_st {};
  if (::fstatat(dir_fd, list_name, &list_st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw system_error(list_path, errno);
    throw error(dir_, std::string("not empty, and no earlier split (no ") + list_name +
                          "): give a new or an empty folder");
  }
  const std::optional<std::string> text = small_file(dir_fd, list_name, list_path);
  const std::optional<std::vector<listed_file>> listed = text ? read_split_list(*text) : std::nullopt;
  if (!listed) throw error(list_path, "not the list of an earlier split of flashimg: give a new or an empty folder");
  // Each file listed is the earlier split's only as long as its size and time are those the
  // list gives; one changed since is the user's now (split_list.h says why that is enough).
  for (const listed_file& f : *listed) {
    const std::optional<file_stamp> stamp = stamp_of(dir_fd, f.name, in_dir(dir_, f.name));
    if (!stamp) continue;  // gone, or no longer a regular file: whatever is there is the user's
    if (*stamp == f.stamp) {
      earlier_.insert(f.name);
    } else {
      changed_.insert(f.name);
    }
  }
  earlier_.insert(list_name);
}

std::string dump_split::path_of(const std::string& name, const run_files& files) const {
  const std::string path = in_dir(dir_, name);
  // One look at the name, the folder being known: a path too long fails as creating it would.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENAMETOOLONG) throw system_error(path, ENAMETOOLONG);
    return path;
  }
  if (S_ISLNK(st.st_mode)) {
    files.vet_image(path, dump_);  // where it leads
  } else {
    files.vet_image(path, st.st_dev, st.st_ino, dump_);
  }
  // Only a file of the earlier split, as it wrote it, is replaced: anything else at the name
  // is the user's.
  if (earlier_.count(name) > 0) return path;
  if (!S_ISREG(st.st_mode)) {
    throw error(path, "is " + file_kind(st.st_mode) + ", not a file of the earlier split: flashimg does not replace it");
  }
  if (changed_.count(name) > 0) {
    throw error(path, "changed since the earlier split wrote it: flashimg does not replace it (move it away first)");
  }
  throw error(path, std::string("not a file of the earlier split (") + list_name +
                        " does not list it): flashimg does not replace it");
}

void dump_split::write_text(const std::string& path, const std::string& text, image_file::role what) {
  image_file& file = group_.add(path, image_file::naming::unnamed_where_allowed, what);
  write_all(file.fd(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0, path);
  list_file(file);
}

void dump_split::list_file(const image_file& file) {
  struct stat st {};
  listed_.push_back({base_of(file.name()), date_split_file(file.fd(), listed_.size(), dated_from_, file.name(), &st)});
  ids_.emplace_back(st.st_dev, st.st_ino);
}

void dump_split::write_parts(const std::vector<part_file>& parts, const std::vector<blank_range>& blank,
                             const std::vector<std::string>& paths) {
  // The view's bytes where it reads otherwise than the dump; the dump's own elsewhere.
  const image_view* view = view_.bytes != nullptr && view_.bytes != &dump_ && !view_.ranges.empty() ? &view_ : nullptr;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    auto file = std::make_unique<image_file>(paths[k], image_file::naming::unnamed_where_allowed, part_role_);
    image_writer writer(dump_, file->fd(), paths[k], parts[k].begin, parts[k].end, blank, patches_,
                        copy_method::fastest, view);
    const bool shared = writer.share();
    if (!shared) {
      file->make_room();
      writer.copy();
    }
    writer.finish();
    if (shared) file->shares_its_blocks();
    list_file(*file);
    written_.push_back({parts[k].begin, paths[k]});
    if (parts[k].encrypted) encrypted_.push_back({parts[k].begin, paths[k]});
    group_.add(std::move(file));
  }
}

void dump_split::place() { group_.place(); }

void dump_split::commit(run_files& files) {
  group_.commit();
  if (made_) made_->keep();
  // Placing keeps a file's inode: each is known as it was dated.
  for (const auto& [dev, ino] : ids_) files.add_image(dev, ino, dump_.path);
  files.add_image(in_dir(dir_, list_name), dump_.path);
}

void write_split(dump_context& ctx) {
  // A dump cut short fails as the image run fails on it: after the checks of what it holds.
  try {
    ctx.require_whole();
  } catch (const error&) {
    ctx.report_checks_before_failure();
    throw;
  }
  // The split holds what the image holds, the NVS edits too, and the checks say what it
  // carries.
  if (ctx.options.cipher == image_cipher::decrypted) ctx.encrypt_on_write();
  ctx.use_edits(nvs_edited_plan(ctx));
  const image_plan& plan = ctx.plan();
  const esptool_settings line = ctx.report_checks();
  // Several dumps' splits go each to a folder of its own, named as its image would be.
  std::string dir = ctx.options.split_dir;
  std::unique_ptr<new_folder> parent;
  if (ctx.options.dumps.size() > 1) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) parent = std::make_unique<new_folder>(dir);
    const std::string image = image_name(ctx.dump.path);
    const std::string base = image.substr(image.rfind('/') + 1);
    dir += (dir.ends_with('/') ? "" : "/") + base.substr(0, base.size() - std::string_view(".img").size());
  }
  // The split's line is written with the settings the checks mended for the chip, as the
  // image's is.
  std::vector<std::pair<std::size_t, std::string>> csvs;
  if (ctx.options.output_with) csvs = nvs_csv_texts(ctx, plan);
  // An encrypted dump's files hold what its image holds; a decrypted one's are for a board
  // that encrypts what the chip reads through its decryption as esptool.py writes it.
  split_source from;
  if (const image_bytes* bytes = ctx.image_source()) {
    from.view = bytes->view();
    if (bytes->how() == image_cipher::decrypted) {
      from.in_the_clear = true;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
      for (const encrypted_region& r : ctx.decryption()->plain().regions()) {
        if (r.begin < r.end) ranges.emplace_back(r.begin, r.end);
      }
      std::sort(ranges.begin(), ranges.end());
      for (const auto& [begin, end] : ranges) {
        if (!from.encrypted_on_write.empty() && begin <= from.encrypted_on_write.back().second) {
          from.encrypted_on_write.back().second = std::max(from.encrypted_on_write.back().second, end);
        } else {
          from.encrypted_on_write.emplace_back(begin, end);
        }
      }
    }
  }
  dump_split split(ctx.dump, dir, ctx.parts(), ctx.written_plan(), ctx.layout(), line, ctx.files, csvs,
                   ctx.options.show_secrets, from);
  split.place();
  if (ctx.json) {
    // The document is printed when the run ends: the files are in place before it.
    const std::string line = split.line();
    ctx.json->set("split", json_split(dir, split.files(), split.encrypted_files()));
    ctx.json->set("command", json_command(split.arguments(), line.substr(0, line.size() - 1)));
  } else {
    print(ctx.out, split.summary() + "\n" + split.line());
    flush(ctx.out);
  }
  split.commit(ctx.files);
  if (parent) parent->keep();
}

}  // namespace flashimg
