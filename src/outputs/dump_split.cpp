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

std::string line(std::uint64_t offset, const std::string& text) {
  char at[24];
  std::snprintf(at, sizeof at, "%-10s", offset_hex(offset).c_str());
  return std::string(at) + text + "\n";
}

}  // namespace

dump_split::dump_split(const dump_file& dump, const std::string& dir, const std::vector<esp_partition_info_t>& parts,
                       const image_plan& plan, const flash_layout& layout, const esptool_settings& settings,
                       const run_files& files)
    : dump_(dump), dir_(dir) {
  // The members' destructors take back what a failure here leaves: the files, then the folder.
  open_dir(files);
  write_parts(parts, plan, layout, files);
  write_flash_args(settings, files);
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

void dump_split::open_dir(const run_files& files) {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    if (errno != ENOENT) throw system_error(dir_, errno);
    made_ = std::make_unique<new_folder>(dir_);
    dir_word_ = folder_word(dir_);
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw error(dir_, "not a folder");
  dir_word_ = folder_word(dir_);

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
  earlier_.insert(args_name);
}

std::string dump_split::path_of(const std::string& name, const run_files& files) const {
  const std::string path = dir_.ends_with('/') ? dir_ + name : dir_ + "/" + name;
  check_image_name(path);
  files.check_image(path, dump_);
  // Only a file of the earlier split is replaced: anything else at the name is the user's.
  struct stat st {};
  if (!earlier_.empty() && earlier_.count(name) == 0 && ::lstat(path.c_str(), &st) == 0) {
    throw error(path, "not a file of the earlier split (flash_args does not name it): flashimg does not replace it");
  }
  return path;
}

void dump_split::write_flash_args(const esptool_settings& settings, const run_files& files) {
  // As an ESP-IDF build folder's flash_args: the write_flash options on the first line,
  // then each file's address and path, with no newline after the last. The paths are from
  // the folder's parent, where the printed line is run too.
  std::string text = "--flash_mode " + settings.flash_mode + " --flash_freq " + settings.flash_freq +
                     " --flash_size " + settings.flash_size;
  for (const flash_file& f : written_) {
    const std::string name = f.path.substr(f.path.rfind('/') + 1);
    text += "\n" + offset_hex(f.offset) + " " + args_word(dir_word_ + "/" + name);
  }
  const std::string path = path_of(args_name, files);
  image_file& file = group_.add(path);
  write_all(file.fd(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0, path);

  // What the earlier split has and this one does not write goes at commit.
  for (const std::string& name : earlier_) {
    const bool written = name == args_name || std::any_of(written_.begin(), written_.end(), [&](const flash_file& f) {
                           return f.path.substr(f.path.rfind('/') + 1) == name;
                         });
    if (written) continue;
    const std::string old = dir_.ends_with('/') ? dir_ + name : dir_ + "/" + name;
    struct stat st {};
    if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.check_image(old, dump_);
    group_.drop(old);
  }
}

bool dump_split::write_part(std::uint64_t begin, std::uint64_t end, const std::string& name, bool skip_erased,
                            const run_files& files) {
  const std::string path = path_of(name, files);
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
  group_.add(std::move(file));
  return true;
}

void dump_split::place() { group_.place(); }

void dump_split::commit(run_files& files) {
  group_.commit();
  if (made_) made_->keep();
  for (const flash_file& f : written_) files.add_image(f.path, dump_.path);
  files.add_image(dir_.ends_with('/') ? dir_ + args_name : dir_ + "/" + args_name, dump_.path);
}

void write_split(dump_context& ctx) {
  ctx.require_whole();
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
  dump_split split(ctx.dump, dir, ctx.parts(), ctx.plan(), ctx.layout(), ctx.options.esptool, ctx.files);
  split.place();
  print(ctx.out, split.summary() + "\n" + write_flash_command(split.files(), ctx.options.esptool));
  flush(ctx.out);
  split.commit(ctx.files);
  if (parent) parent->keep();
}

}  // namespace flashimg
