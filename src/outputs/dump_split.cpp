#include "outputs/dump_split.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "checks/dump_rules.h"
#include "formats/app_image.h"
#include "base/bytes.h"
#include "formats/chips.h"
#include "image/image_plan.h"
#include "outputs/nvs_output.h"
#include "base/quoting.h"
#include "outputs/json_report.h"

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

constexpr const char* args_name = "flash_args";

// A word as Python's shlex.split, which reads esptool's argument files, takes it back.
std::string args_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/' || c == '+' || c == ',' || c == '@' || c == ':' || c == '=';
  });
  if (plain) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return quoted + "'";
}

// The words of one line as shlex.split (POSIX mode) reads them: quotes and backslashes
// taken off; nullopt where a quote is left open.
std::optional<std::vector<std::string>> args_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return std::nullopt;
      word += line.substr(i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        word += line[i];
      }
      if (i == line.size()) return std::nullopt;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The files an earlier split's flash_args names in its folder, as this split writes it:
// options on its first line, then an address and <folder>/<name> on each; nullopt for any
// other file, an ESP-IDF build folder's own among them.
std::optional<std::set<std::string>> earlier_files(const std::string& text, const std::string& folder) {
  std::set<std::string> names;
  std::size_t at = 0;
  for (std::size_t line_no = 0; at < text.size(); ++line_no) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::optional<std::vector<std::string>> words = args_words(text.substr(at, end - at));
    at = end + 1;
    if (!words) return std::nullopt;
    if (line_no == 0) {
      if (words->empty() || (*words)[0] != "--flash_mode") return std::nullopt;
      continue;
    }
    if (words->empty()) continue;
    if (words->size() != 2 || !(*words)[0].starts_with("0x")) return std::nullopt;
    const std::string& path = (*words)[1];
    const std::string prefix = folder + "/";
    if (!path.starts_with(prefix)) return std::nullopt;
    const std::string name = path.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    names.insert(name);
  }
  return names;
}

// The folder's last component; for ".", ".." or "/", that of the folder it names.
std::string folder_word(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.ends_with('/')) d.pop_back();
  const std::size_t slash = d.rfind('/');
  std::string last = slash == std::string::npos ? d : d.substr(slash + 1);
  if (!last.empty() && last != "." && last != "..") return last;
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) throw system_error(dir, errno);
  std::string full = real;
  ::free(real);
  return full.substr(full.rfind('/') + 1);
}

std::string summary_line(std::uint64_t offset, const std::string& text) {
  char at[24];
  std::snprintf(at, sizeof at, "%-10s", hex_0x(offset).c_str());
  return std::string(at) + text + "\n";
}

}  // namespace

dump_split::dump_split(const dump_file& dump, const std::string& dir, const std::vector<esp_partition_info_t>& parts,
                       const image_plan& plan, const flash_layout& layout, const esptool_settings& settings,
                       const run_files& files, const std::vector<std::pair<std::size_t, std::string>>& csvs)
    : dump_(dump), patches_(plan.patches), dir_(dir) {
  // The members' destructors take back what a failure here leaves: the files, then the folder.
  open_dir(files);
  write_parts(parts, plan, layout, files);
  // Named as the partition's file is (nvs.bin, nvs.csv), whether or not it has one.
  std::set<std::string> taken = {"bootloader.bin", "partition-table.bin"};
  for (const auto& [index, text] : csvs) {
    std::string name = unique_name(file_stem(parts[index], index), taken);
    name = name.substr(0, name.size() - std::string_view(".bin").size()) + ".csv";
    const std::string path = path_of(name, files);
    image_file& file = group_.add(path);
    write_all(file.fd(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0, path);
    texts_.push_back(path);
  }
  // esptool.py sets the flash mode, frequency and size in the header of an image it writes
  // at the chip's bootloader offset, and only there. The image's line writes at 0, so it
  // leaves the header of a bootloader at 0x1000 or 0x2000 as it is; the split's line must
  // too. A bootloader at 0 gets the same settings from both.
  settings_ = settings;
  if (layout.boot_found && layout.boot.begin != 0) settings_.flash_mode = settings_.flash_freq = settings_.flash_size = "keep";
  write_flash_args(files);
}

std::string dump_split::line() const { return write_flash_command(written_, settings_, erase_all_); }
std::vector<std::string> dump_split::arguments() const { return write_flash_arguments(written_, settings_, erase_all_); }

namespace {

// What esptool.py erases around a file: whole 4 KiB sectors.
std::uint64_t sector_floor(std::uint64_t at) { return at & ~std::uint64_t{sector_size - 1}; }
std::uint64_t sector_ceil(std::uint64_t at) { return sector_floor(at + sector_size - 1); }

// One file of the split before it is written: a range of the image and what the summary
// says of it.
struct piece {
  std::uint64_t begin, end;
  std::string name;      // the file's name, or the stem of a gap's
  std::string what;      // who is in it, for a failure: "the partition nvs", "the bootloader"
  bool skip_erased;      // no file where it is all 0xFF
  bool gap = false;
  std::string label = {};  // a partition's, as the summary shows it
};

std::string range_text(std::uint64_t begin, std::uint64_t end) { return hex_0x(begin) + "-" + hex_0x(end); }

}  // namespace

bool dump_split::holds_data(std::uint64_t begin, std::uint64_t end, const std::vector<blank_range>& blank) {
  for (std::uint64_t at = begin; at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer_.size()));
    const std::span<std::uint8_t> chunk(buffer_.data(), n);
    read_image(at, chunk, blank);
    if (std::any_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b != 0xFF; })) return true;
    at += n;
  }
  return false;
}

void dump_split::read_image(std::uint64_t at, std::span<std::uint8_t> chunk, const std::vector<blank_range>& blank) {
  reader(dump_).read(at, chunk);
  const std::uint64_t end = at + chunk.size();
  for (const blank_range& r : blank) {
    const std::uint64_t from = std::max(r.begin, at);
    const std::uint64_t to = std::min(r.end, end);
    if (from < to) std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(from - at), chunk.begin() + static_cast<std::ptrdiff_t>(to - at), 0xFF);
  }
  for (const byte_patch& p : patches_) {
    for (std::size_t k = 0; k < p.bytes.size(); ++k) {
      if (p.offset + k >= at && p.offset + k < end) chunk[static_cast<std::size_t>(p.offset + k - at)] = p.bytes[k];
    }
  }
}

void dump_split::write_parts(const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
                             const flash_layout& layout, const run_files& files) {
  const dump_file& dump = dump_;
  buffer_.resize(copy_chunk);
  std::set<std::string> taken = {"bootloader.bin", "partition-table.bin"};
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  std::vector<std::pair<std::uint64_t, std::string>> absorbed;  // after the file they are in
  std::vector<piece> pieces;
  pieces.reserve(parts.size() + layout.gaps.size() + 2);

  // The bootloader's file runs from its chip's offset (0 where none is found) to the table or
  // the first partition after it; flash before it that holds data becomes a gap's file.
  pieces.push_back({layout.boot.begin, layout.boot.end, "bootloader.bin", "the bootloader", !layout.boot_found});
  pieces.push_back({layout.table.begin, layout.table.end, "partition-table.bin", "the table", false});
  piece& boot = pieces[0];
  piece& table = pieces[1];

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
    pieces.push_back({begin, end, name, "the partition " + label, true, false, label});
  }

  // What lies outside every partition but inside the image is in the image too: where it
  // holds data, it gets a file so that nothing of the image is lost. Where no bootloader was
  // found, the stretch before the table went to bootloader.bin already.
  for (const flash_region& gap : layout.gaps) {
    if (!layout.boot_found && gap.begin >= layout.boot.begin && gap.end <= layout.boot.end) continue;
    const std::uint64_t end = std::min(gap.end, plan.data_end);
    if (gap.begin >= end) continue;
    pieces.push_back({gap.begin, end, "gap-" + hex_0x(gap.begin), "the data at " + hex_0x(gap.begin), true, true});
  }

  // esptool.py erases whole sectors around each file, so a file takes in the rest of its
  // first and last sectors, and no two files may share one (it refuses such a line).
  std::vector<piece> files_to_write;
  for (piece& p : pieces) {
    if (p.begin >= p.end) continue;
    p.begin = sector_floor(p.begin);
    p.end = std::min(sector_ceil(p.end), dump.length);
    if (p.skip_erased && !holds_data(p.begin, p.end, layout.erased)) {
      if (&p == &boot) lines.emplace_back(p.begin, "no bootloader: erased, no file");
      else if (!p.gap) lines.emplace_back(p.begin, p.label + ": not written, erased (all 0xFF)");
      continue;
    }
    files_to_write.push_back(p);
  }
  std::stable_sort(files_to_write.begin(), files_to_write.end(),
                   [](const piece& a, const piece& b) { return a.begin < b.begin; });
  for (std::size_t k = 1; k < files_to_write.size(); ++k) {
    const piece& a = files_to_write[k - 1];
    const piece& b = files_to_write[k];
    if (b.begin < a.end) {
      throw error(dump.path, a.what + " (" + range_text(a.begin, a.end) + ") and " + b.what + " (" +
                                 range_text(b.begin, b.end) +
                                 ") overlap, and esptool.py refuses a line that writes a flash sector twice");
    }
  }

  // Where a stretch of the image is in no file, the line erases the flash first, so that it
  // holds 0xFF there as the image does and not what the board held.
  std::uint64_t covered = 0;
  for (const piece& p : files_to_write) {
    if (p.begin > covered) erase_all_ = true;
    covered = std::max(covered, p.end);
  }
  if (covered < plan.data_end) erase_all_ = true;

  for (const piece& p : files_to_write) {
    const std::string name = p.gap ? unique_name(p.name, taken) : p.name;
    write_part(p.begin, p.end, name, layout.erased, files);
    lines.emplace_back(p.begin, p.gap ? name + " (outside every partition)" : name);
  }

  lines.insert(lines.end(), absorbed.begin(), absorbed.end());
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [offset, text] : lines) summary_ += summary_line(offset, text);
  buffer_ = {};
}

void dump_split::open_dir(const run_files& files) {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    if (errno != ENOENT) throw system_error(dir_, errno);
    dir_word_ = folder_word(dir_);
    vet_args_word();
    made_ = std::make_unique<new_folder>(dir_);
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw error(dir_, "not a folder");
  dir_word_ = folder_word(dir_);
  vet_args_word();

  // What is in the folder: nothing, or an earlier split and what the user keeps beside it.
  bool empty = true;
  DIR* listing = ::opendir(dir_.c_str());
  if (listing == nullptr) throw system_error(dir_, errno);
  errno = 0;
  for (const dirent* e; (e = ::readdir(listing)) != nullptr; errno = 0) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") empty = false;
  }
  const int list_err = errno;
  ::closedir(listing);
  if (list_err != 0) throw system_error(dir_, list_err);
  if (empty) return;

  const std::string args_path = path_of(args_name, files);
  const int fd = ::open(args_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && (errno == ENOENT || errno == ELOOP)) {
    throw error(dir_, "not empty, and no earlier split (no flash_args): give a new or an empty folder");
  }
  if (fd < 0) throw system_error(args_path, errno);
  unique_fd args(fd);
  struct stat args_st {};
  if (::fstat(fd, &args_st) != 0) throw system_error(args_path, errno);
  // An argument file is a few lines; one far longer is no split's.
  constexpr off_t longest_args = 1 << 16;
  std::string text;
  if (S_ISREG(args_st.st_mode) && args_st.st_size <= longest_args) {
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw system_error(args_path, errno);
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  const std::optional<std::set<std::string>> names =
      S_ISREG(args_st.st_mode) && args_st.st_size <= longest_args ? earlier_files(text, dir_word_) : std::nullopt;
  if (!names) {
    throw error(args_path, "not the flash_args of a split into " + shell_quote(dir_word_) +
                               ": give a new or an empty folder");
  }
  earlier_ = *names;
  for (const std::string& name : *names) {
    if (name.ends_with(".bin")) earlier_.insert(name.substr(0, name.size() - 4) + ".csv");
  }
  earlier_.insert(args_name);
}

void dump_split::vet_args_word() const {
  // esptool.py reads an argument file a line at a time, so no path in it can hold a line break.
  if (dir_word_.find_first_of("\n\r") != std::string::npos) {
    throw error(dir_, "a folder whose name holds a line break cannot be named in flash_args");
  }
}

std::string dump_split::path_of(const std::string& name, const run_files& files) const {
  const std::string path = dir_.ends_with('/') ? dir_ + name : dir_ + "/" + name;
  vet_image_name(path);
  files.vet_image(path, dump_);
  // Only a file of the earlier split is replaced: anything else at the name is the user's.
  struct stat st {};
  if (!earlier_.empty() && earlier_.count(name) == 0 && ::lstat(path.c_str(), &st) == 0) {
    throw error(path, "not a file of the earlier split (flash_args does not name it): flashimg does not replace it");
  }
  return path;
}

void dump_split::write_flash_args(const run_files& files) {
  // As an ESP-IDF build folder's flash_args: the write_flash options on the first line,
  // then each file's address and path, with no newline after the last. The paths are from
  // the folder's parent, where the printed line is run too.
  std::string text = "--flash_mode " + settings_.flash_mode + " --flash_freq " + settings_.flash_freq +
                     " --flash_size " + settings_.flash_size + (erase_all_ ? " --erase-all" : "");
  for (const flash_file& f : written_) {
    const std::string name = f.path.substr(f.path.rfind('/') + 1);
    text += "\n" + hex_0x(f.offset) + " " + args_word(dir_word_ + "/" + name);
  }
  const std::string path = path_of(args_name, files);
  image_file& file = group_.add(path);
  write_all(file.fd(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0, path);

  // What the earlier split has and this one does not write goes at commit.
  for (const std::string& name : earlier_) {
    const bool written = name == args_name ||
                         std::any_of(written_.begin(), written_.end(), [&](const flash_file& f) {
                           return f.path.substr(f.path.rfind('/') + 1) == name;
                         }) ||
                         std::any_of(texts_.begin(), texts_.end(), [&](const std::string& p) {
                           return p.substr(p.rfind('/') + 1) == name;
                         });
    if (written) continue;
    const std::string old = dir_.ends_with('/') ? dir_ + name : dir_ + "/" + name;
    struct stat st {};
    if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.vet_image(old, dump_);
    group_.drop(old);
  }
}

void dump_split::write_part(std::uint64_t begin, std::uint64_t end, const std::string& name,
                            const std::vector<blank_range>& blank, const run_files& files) {
  const std::string path = path_of(name, files);
  auto file = std::make_unique<image_file>(path);
  for (std::uint64_t at = begin; at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer_.size()));
    const std::span<std::uint8_t> chunk(buffer_.data(), n);
    read_image(at, chunk, blank);
    write_all(file->fd(), chunk.data(), n, at - begin, path);
    at += n;
  }
  written_.push_back({begin, path});
  group_.add(std::move(file));
}

void dump_split::place() { group_.place(); }

void dump_split::commit(run_files& files) {
  group_.commit();
  if (made_) made_->keep();
  for (const flash_file& f : written_) files.add_image(f.path, dump_.path);
  for (const std::string& p : texts_) files.add_image(p, dump_.path);
  files.add_image(dir_.ends_with('/') ? dir_ + args_name : dir_ + "/" + args_name, dump_.path);
}

void write_split(dump_context& ctx) {
  ctx.require_whole();
  // The split holds what the image holds, the NVS edits too, and the checks say what it
  // carries.
  const image_plan plan = nvs_edited_plan(ctx);
  ctx.use_edits(plan);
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
  if (ctx.options.split_nvs_csv) csvs = nvs_csv_texts(ctx, plan);
  dump_split split(ctx.dump, dir, ctx.parts(), plan, ctx.layout(), line, ctx.files, csvs);
  split.place();
  if (ctx.json) {
    // The document is printed when the run ends: the files are in place before it.
    const std::string line = split.line();
    ctx.json->set("split", json_split(dir, split.files()));
    ctx.json->set("command", json_command(split.arguments(), line.substr(0, line.size() - 1)));
  } else {
    print(ctx.out, split.summary() + "\n" + split.line());
    flush(ctx.out);
  }
  split.commit(ctx.files);
  if (parent) parent->keep();
}

}  // namespace flashimg
