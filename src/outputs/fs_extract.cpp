#include "outputs/fs_extract.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <span>

#include "base/background.h"
#include "base/bytes.h"
#include "base/digest.h"
#include "base/file_io.h"
#include "base/quoting.h"
#include "formats/secrets.h"
#include "image/image_file.h"
#include "image/image_plan.h"
#include "outputs/dump_split.h"
#include "outputs/fs_listing.h"
#include "outputs/json_report.h"

namespace flashimg {

namespace {

constexpr const char* list_name = "flashimg.sha256";
constexpr std::string_view list_heading =
    "# flashimg --extract: the files of this extract; a later extract replaces or removes only these, as they are here";
// The folders the extract holds, as comment lines of the list, which sha256sum -c skips.
constexpr std::string_view folder_prefix = "# folder ";
// An earlier extract's file is hashed a piece at a time.
constexpr std::size_t hash_chunk = 1 << 20;
// What Linux's filesystems take: a name of 255 bytes, a path of 4095.
constexpr std::size_t name_max = 255;
constexpr std::size_t path_max = 4095;
// A list is a line a file; one far longer is no extract's.
constexpr off_t longest_list = 64 << 20;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::string in_dir(const std::string& dir, const std::string& rel) {
  return dir.ends_with('/') ? dir + rel : dir + "/" + rel;
}

std::string digest_text(const sha256_sum& d) { return hex_bytes(d); }

// A path of the list as sha256sum writes it: a name that holds a backslash or a newline is
// escaped, and its line starts with a backslash.
std::string list_line(const std::string& digest, const std::string& rel) {
  if (rel.find_first_of("\\\n") == std::string::npos) return digest + "  " + rel + "\n";
  std::string escaped;
  for (const char c : rel) escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
  return "\\" + digest + "  " + escaped + "\n";
}

// A path an earlier list names, where it is one of the extract's own: relative, with no
// empty, "." or ".." component, so that nothing outside the folder is ever taken for it.
bool plain_relative(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.back() == '/') return false;
  for (std::size_t at = 0; at <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    const std::string part = rel.substr(at, end - at);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
    at = end + 1;
  }
  return true;
}

// Opens the folder rel under dir_fd without following a symbolic link anywhere on the way;
// -1 (errno set) where a component is missing, a link or no folder.
int open_folder_under(int dir_fd, const std::string& rel) {
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  for (std::size_t at = 0; fd >= 0 && at < rel.size();) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    const std::string part = rel.substr(at, end - at);
    const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
    at = end + 1;
  }
  return fd;
}

std::pair<std::string, std::string> parent_and_base(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The SHA-256 of the regular file rel under dir_fd, reached without following a link;
// nullopt where it is not one.
std::optional<std::string> file_digest(int dir_fd, const std::string& rel, const std::string& path) {
  const auto [parent, base] = parent_and_base(rel);
  const int folder = open_folder_under(dir_fd, parent);
  if (folder < 0) return std::nullopt;
  const unique_fd folder_fd(folder);
  const int fd = ::openat(folder, base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == ENOTDIR)) return std::nullopt;
  if (fd < 0) throw system_error(path, errno);
  const unique_fd in(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw system_error(path, errno);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  sha256_stream hash;
  std::vector<std::uint8_t> buffer(hash_chunk);
  for (std::uint64_t at = 0;;) {
    const std::size_t n = read_up_to(fd, buffer.data(), buffer.size(), at, path);
    if (n == 0) break;
    hash.update(std::span(buffer).first(n));
    at += n;
  }
  return digest_text(hash.digest());
}

// Writes spans at offset, IOV_MAX at a time, retrying short writes; returns the bytes written.
std::uint64_t write_spans(int fd, std::vector<iovec>& spans, std::uint64_t offset, const std::string& path) {
  std::uint64_t total = 0;
  for (std::size_t first = 0; first < spans.size();) {
    const int count = static_cast<int>(std::min<std::size_t>(spans.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, spans.data() + first, count, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(path, errno);
    }
    if (n == 0) throw system_error(path, EIO);
    total += static_cast<std::uint64_t>(n);
    // What a short write left: the spans not written, the first one's rest.
    for (std::size_t left = static_cast<std::size_t>(n); left > 0 && first < spans.size();) {
      if (left >= spans[first].iov_len) {
        left -= spans[first].iov_len;
        ++first;
      } else {
        spans[first].iov_base = static_cast<std::uint8_t*>(spans[first].iov_base) + left;
        spans[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return total;
}

// A name of the filesystem as a file name here, and what had to change for it ("" where
// nothing did).
std::pair<std::string, std::string> safe_name(const std::string& name) {
  std::string out;
  std::string why;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool control = u < 0x20 || u == 0x7F;
    if (control) why = "holds control bytes";
    out += control ? '_' : c;
  }
  if (out == "." || out == "..") {
    out = "_" + out;
    why = "would name a folder above its own";
  }
  if (out.size() > name_max) {
    // Cut at a character's first byte, keeping a short extension.
    std::string ext;
    const std::size_t dot = out.rfind('.');
    if (dot != std::string::npos && dot > 0 && out.size() - dot <= 16) ext = out.substr(dot);
    std::size_t keep = name_max - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out = out.substr(0, keep) + ext;
    why = "is longer than the 255 bytes a file name can be";
  }
  return {out, why};
}

// name under parent, or name-2, name-3 ... (before its extension) where another takes it,
// compared without case.
std::string unique_child(const std::string& parent, const std::string& name, std::set<std::string>& taken, bool& clashed) {
  const auto rel_of = [&](const std::string& n) { return parent.empty() ? n : parent + "/" + n; };
  std::string candidate = name;
  clashed = false;
  for (int n = 2; taken.count(lower(rel_of(candidate))) > 0; ++n) {
    clashed = true;
    const std::size_t dot = name.rfind('.');
    const bool ext = dot != std::string::npos && dot > 0;
    const std::string suffix = "-" + std::to_string(n) + (ext ? name.substr(dot) : "");
    std::string stem = ext ? name.substr(0, dot) : name;
    if (stem.size() + suffix.size() > name_max) stem.resize(name_max - suffix.size());
    candidate = stem + suffix;
  }
  taken.insert(lower(rel_of(candidate)));
  return rel_of(candidate);
}

// One file to write: where its bytes are and where it goes under the folder.
struct planned_file {
  const partition_filesystem* fs;
  const fs_node* node;
  std::string rel;
};

// The tree the extract writes under its folder, with what it had to rename or leave out.
struct planned_tree {
  std::vector<std::string> folders;  // parents before their children
  std::vector<planned_file> files;
  std::vector<warning> said;
  // Per filesystem: its folder, and how many files and folders it gets.
  struct written {
    std::string rel;
    std::size_t files = 0;
    std::size_t folders = 0;
  };
  std::vector<written> per_fs;
};

std::string node_kind(const fs_node& n) { return n.directory ? "folder" : "file"; }

planned_tree plan_tree(const std::vector<partition_filesystem>& found, const std::string& dir) {
  planned_tree t;
  std::set<std::string> taken = {lower(list_name)};
  for (const partition_filesystem& p : found) {
    std::string stem = label_file_stem(p.label);
    if (stem.empty()) stem = p.part ? "partition-" + std::to_string(*p.part) : "image";
    bool clashed = false;
    const std::string top = unique_child("", stem, taken, clashed);
    t.folders.push_back(top);
    planned_tree::written& w = t.per_fs.emplace_back();
    w.rel = top;
    // Each folder of the filesystem (its components as stored, joined by '/') and where it goes.
    std::map<std::string, std::string> folder_of = {{"", top}};
    const auto said = [&](const fs_node& n, const std::string& what) {
      t.said.push_back({"extract.renamed", filesystem_named(p) + " holds the " + node_kind(n) + " " + shell_quote(n.path) +
                                               ", whose name " + what});
    };
    for (const fs_node& n : p.fs.nodes) {
      std::vector<std::string> parts;
      for (std::size_t at = 0; at <= n.path.size();) {
        const std::size_t end = std::min(n.path.find('/', at), n.path.size());
        if (end > at) parts.push_back(n.path.substr(at, end - at));
        at = end + 1;
      }
      if (parts.empty()) {
        if (!n.directory) {
          t.said.push_back({"extract.left-out", filesystem_named(p) + " holds a file named " + shell_quote(n.path) +
                                                    ", which names no file: it is not extracted"});
        }
        continue;
      }
      // The folders on the way, made where no node of their own came first (SPIFFS has none).
      std::string key;
      std::string parent = top;
      const std::size_t folders = n.directory ? parts.size() : parts.size() - 1;
      for (std::size_t k = 0; k < folders; ++k) {
        key += (k == 0 ? "" : "/") + parts[k];
        if (const auto known = folder_of.find(key); known != folder_of.end()) {
          parent = known->second;
          continue;
        }
        const auto [name, why] = safe_name(parts[k]);
        const std::string rel = unique_child(parent, name, taken, clashed);
        if (!why.empty() || clashed) {
          said(n, (why.empty() ? "another name takes already" : why) + std::string(": its folder is extracted as ") +
                      shown(in_dir(dir, rel)));
        }
        folder_of[key] = rel;
        t.folders.push_back(rel);
        ++w.folders;
        parent = rel;
      }
      if (n.directory) continue;
      const auto [name, why] = safe_name(parts.back());
      const std::string rel = unique_child(parent, name, taken, clashed);
      const std::string path = in_dir(dir, rel);
      if (path.size() > path_max) {
        t.said.push_back({"extract.left-out", filesystem_named(p) + " holds the file " + shell_quote(n.path) +
                                                  ", whose path under " + shown(dir) +
                                                  " would be longer than the 4095 bytes a path can be: it is not extracted"});
        continue;
      }
      std::uint64_t readable = 0;
      for (const fs_extent& e : n.extents) readable += e.length;
      if (readable < n.size) {
        t.said.push_back({"extract.left-out", filesystem_named(p) + " holds the file " + shell_quote(n.path) + " of " +
                                                  std::to_string(n.size) + " bytes, of which only " + std::to_string(readable) +
                                                  " can be read (the filesystem is damaged there): it is not extracted"});
        continue;
      }
      if (!why.empty() || clashed) {
        said(n, (why.empty() ? "another name takes already" : why) + std::string(": it is extracted as ") + shown(path));
      }
      t.files.push_back({&p, &n, rel});
      ++w.files;
    }
  }
  return t;
}

// What an earlier extract in the folder left: its files as they are now, and its folders.
struct earlier_extract {
  std::set<std::string> unchanged;  // listed, and as the list gives them
  std::set<std::string> changed;    // listed, and changed since: the user's now
  std::vector<std::string> folders;
};

// The list's "<sha256>  <path>" lines (and sha256sum's escaped form) and "# folder" lines.
void read_list(const std::string& text, int dir_fd, const std::string& dir, earlier_extract& e) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with(folder_prefix)) {
      std::string rel = line.substr(folder_prefix.size());
      if (plain_relative(rel)) e.folders.push_back(std::move(rel));
      continue;
    }
    const bool escaped = line.starts_with('\\');
    if (escaped) line.erase(0, 1);
    if (line.size() < 67 || line[64] != ' ' || line[65] != ' ') continue;
    const std::string digest = line.substr(0, 64);
    if (digest.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    std::string rel;
    for (std::size_t k = 66; k < line.size(); ++k) {
      if (escaped && line[k] == '\\' && k + 1 < line.size()) {
        rel += line[k + 1] == 'n' ? '\n' : line[k + 1];
        ++k;
      } else {
        rel += line[k];
      }
    }
    if (!plain_relative(rel) || rel == list_name) continue;
    const std::optional<std::string> now = file_digest(dir_fd, rel, in_dir(dir, rel));
    if (!now) continue;
    (*now == digest ? e.unchanged : e.changed).insert(rel);
  }
}

// Folders made for the extract, removed again the last made first while not kept.
class made_folders {
 public:
  made_folders() = default;
  made_folders(const made_folders&) = delete;
  made_folders& operator=(const made_folders&) = delete;
  ~made_folders() {
    while (!folders_.empty()) folders_.pop_back();
  }
  void make(const std::string& path) { folders_.push_back(std::make_unique<new_folder>(path)); }
  void keep() {
    for (const auto& f : folders_) f->keep();
  }

 private:
  std::vector<std::unique_ptr<new_folder>> folders_;
};

// Room for the descriptors an extract holds until its files are placed (two for each file
// written, one for each folder made and each earlier file dropped): the soft limit is raised
// as far as the hard one allows.
void make_room_for(std::size_t descriptors, std::size_t files, const std::string& dir) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t needed = static_cast<rlim_t>(descriptors) + 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    throw error(dir, std::to_string(files) + " files to extract need " + std::to_string(needed) +
                         " open files until they are placed, and the hard limit of this run is " +
                         std::to_string(limit.rlim_max) + " (ulimit -Hn)");
  }
}

// Hands a file's bytes in order, where the source holds them (a map of the partition), each
// piece of the source's scan closed by done(). The extents are scanned a stretch of flash at a
// time: a LittleFS block's data follows its pointers, a SPIFFS page's its header, so a file
// written in one go lies in extents a few bytes apart, and one scan takes many.
void each_span(const reader& in, const fs_node& n, const std::function<void(std::span<const std::uint8_t>)>& each,
               const std::function<void()>& done = [] {}) {
  constexpr std::uint64_t max_gap = 256;
  constexpr std::uint64_t max_stretch = 1 << 20;
  const std::vector<fs_extent>& x = n.extents;
  for (std::size_t k = 0; k < x.size();) {
    const std::uint64_t begin = x[k].offset;
    std::uint64_t end = begin + x[k].length;
    std::size_t j = k + 1;
    while (j < x.size() && x[j].offset >= end && x[j].offset - end <= max_gap &&
           x[j].offset + x[j].length - begin <= max_stretch) {
      end = x[j].offset + x[j].length;
      ++j;
    }
    // Each piece of the scan gives what of extents k..j-1 it holds.
    std::uint64_t at = begin;
    std::size_t m = k;
    in.scan(begin, end - begin, [&](std::span<const std::uint8_t> piece) {
      const std::uint64_t piece_end = at + piece.size();
      for (; m < j && x[m].offset < piece_end; ++m) {
        const std::uint64_t from = std::max(x[m].offset, at);
        const std::uint64_t to = std::min(x[m].offset + x[m].length, piece_end);
        if (from < to) each(piece.subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)));
        if (x[m].offset + x[m].length > piece_end) break;  // the rest of it is in the next piece
      }
      done();
      at = piece_end;
    });
    k = j;
  }
}

// Whether a file's bytes hold a PEM private key, a marker across two extents included.
bool holds_key(const reader& in, const fs_node& n) {
  constexpr std::size_t overlap = private_key_marker_size - 1;
  bool found = false;
  std::vector<std::uint8_t> seam;
  each_span(in, n, [&](std::span<const std::uint8_t> piece) {
    if (found) return;
    seam.insert(seam.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(piece.size(), overlap)));
    found = holds_private_key(seam) || holds_private_key(piece);
    if (piece.size() >= overlap) seam.assign(piece.end() - static_cast<std::ptrdiff_t>(overlap), piece.end());
    if (seam.size() > overlap) seam.erase(seam.begin(), seam.end() - static_cast<std::ptrdiff_t>(overlap));
  });
  return found;
}

// The files' SHA-256s for the list, made beside the writing in a few threads of their own (the
// hash costs as much as the copy), each taking the next file not taken.
class file_hashes {
 public:
  file_hashes(const std::vector<planned_file>& files, const std::vector<std::unique_ptr<reader>>& readers)
      : files_(files), readers_(readers), sums_(files.size()) {
    const std::size_t threads = std::min<std::size_t>({files.size(), max_threads, usable_processors()});
    for (std::size_t t = 0; t < threads; ++t) running_.push_back(in_background([this] { work(); }));
  }
  file_hashes(const file_hashes&) = delete;
  file_hashes& operator=(const file_hashes&) = delete;
  ~file_hashes() {
    for (std::future<void>& r : running_) {
      if (r.valid()) r.wait();
    }
  }
  // Every file's, once all are done; a failed read of the dump is thrown here.
  const std::vector<std::string>& sums() {
    work();
    for (std::future<void>& r : running_) r.get();
    running_.clear();
    return sums_;
  }

 private:
  static constexpr std::size_t max_threads = 3;
  void work() {
    for (std::size_t k; (k = next_.fetch_add(1)) < files_.size();) {
      sha256_stream hash;
      each_span(*readers_[k], *files_[k].node, [&](std::span<const std::uint8_t> piece) { hash.update(piece); });
      sums_[k] = digest_text(hash.digest());
    }
  }
  const std::vector<planned_file>& files_;
  const std::vector<std::unique_ptr<reader>>& readers_;
  std::vector<std::string> sums_;
  std::atomic<std::size_t> next_ = 0;
  std::vector<std::future<void>> running_;
};

class extraction {
 public:
  extraction(dump_context& ctx, const std::string& dir, const planned_tree& tree);
  void place() { group_.place(); }
  void commit();
  const std::vector<std::pair<const planned_file*, bool>>& written() const { return written_; }

 private:
  void open_dir();
  // The path of rel, after checking that the extract may write a file there.
  std::string vet_file(const std::string& rel) const;
  void vet_folders();
  void write_file(const planned_file& f, const reader& in);

  dump_context& ctx_;
  std::string dir_;
  const planned_tree& tree_;
  std::unique_ptr<new_folder> made_dir_;
  unique_fd dir_fd_;
  earlier_extract earlier_;
  std::vector<std::string> to_make_;  // the tree's folders that are not there yet
  made_folders folders_;
  image_group group_;
  std::vector<std::pair<std::string, std::string>> sums_;  // each file's path under the folder and SHA-256
  std::vector<std::pair<const planned_file*, bool>> written_;  // each file and whether it holds a secret
};

extraction::extraction(dump_context& ctx, const std::string& dir, const planned_tree& tree)
    : ctx_(ctx), dir_(dir), tree_(tree) {
  open_dir();
  vet_folders();
  std::vector<std::string> paths;
  for (const planned_file& f : tree.files) paths.push_back(vet_file(f.rel));
  const std::string list_path = in_dir(dir_, list_name);
  vet_file(list_name);
  make_room_for(2 * (tree.files.size() + 1) + to_make_.size() + earlier_.unchanged.size(), tree.files.size(), dir_);

  for (const std::string& rel : to_make_) folders_.make(in_dir(dir_, rel));
  // Each filesystem's partition read through a map of it where the dump gives one.
  std::map<const partition_filesystem*, std::unique_ptr<byte_source>> maps;
  std::vector<std::unique_ptr<reader>> readers;
  const byte_source& dump = ctx.source();  // decrypted where read with its key
  for (const planned_file& f : tree.files) {
    const partition_filesystem& p = *f.fs;
    if (maps.count(&p) == 0) {
      maps[&p] = p.offset < dump.size() ? dump.mapped(p.offset, std::min(p.size, dump.size() - p.offset)) : nullptr;
    }
    const byte_source& source = maps[&p] ? *maps[&p] : dump;
    readers.push_back(std::make_unique<reader>(source, p.offset, p.offset + p.size));
  }
  file_hashes hashes(tree.files, readers);
  for (std::size_t k = 0; k < tree.files.size(); ++k) write_file(tree.files[k], *readers[k]);
  const std::vector<std::string>& sums = hashes.sums();
  for (std::size_t k = 0; k < tree.files.size(); ++k) sums_.emplace_back(tree.files[k].rel, sums[k]);

  std::string list = std::string(list_heading) + "\n";
  for (const std::string& rel : tree.folders) list += std::string(folder_prefix) + rel + "\n";
  for (const auto& [rel, digest] : sums_) list += list_line(digest, rel);
  image_file& list_file = group_.add(list_path, image_file::naming::unnamed_where_allowed, image_file::role::part);
  write_all(list_file.fd(), list.data(), list.size(), 0, list_path);

  // What the earlier extract has and this one does not write goes at commit.
  std::set<std::string> now;
  for (const auto& [rel, digest] : sums_) now.insert(rel);
  now.insert(list_name);
  for (const std::string& rel : earlier_.unchanged) {
    if (now.count(rel) > 0) continue;
    const std::string old = in_dir(dir_, rel);
    ctx.files.vet_image(old, ctx.dump);
    group_.drop(old);
  }
}

void extraction::open_dir() {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    if (errno != ENOENT) throw system_error(dir_, errno);
    made_dir_ = std::make_unique<new_folder>(dir_);
  } else if (!S_ISDIR(st.st_mode)) {
    throw error(dir_, "not a folder");
  }
  const int fd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw system_error(dir_, errno);
  dir_fd_ = unique_fd(fd);
  if (made_dir_) return;

  if (folder_is_empty(dir_)) return;

  const std::string list_path = in_dir(dir_, list_name);
  const int list_fd = ::openat(dir_fd_.get(), list_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (list_fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENXIO) throw system_error(list_path, errno);
  if (list_fd < 0 && errno == ENOENT) {
    throw error(dir_, std::string("not empty, and no earlier extract (no ") + list_name + "): give a new or an empty folder");
  }
  std::string text;
  if (list_fd >= 0) {
    const unique_fd in(list_fd);
    struct stat list_st {};
    if (::fstat(list_fd, &list_st) != 0) throw system_error(list_path, errno);
    if (S_ISREG(list_st.st_mode) && list_st.st_size <= longest_list) {
      text.resize(static_cast<std::size_t>(list_st.st_size));
      text.resize(read_up_to(list_fd, text.data(), text.size(), 0, list_path));
    }
  }
  if (!text.starts_with(list_heading)) {
    throw error(list_path, "not the list of an earlier extract of flashimg: give a new or an empty folder");
  }
  read_list(text, dir_fd_.get(), dir_, earlier_);
  earlier_.unchanged.insert(list_name);
}

void extraction::vet_folders() {
  for (const std::string& rel : tree_.folders) {
    const std::string path = in_dir(dir_, rel);
    if (made_dir_ || std::find(to_make_.begin(), to_make_.end(), parent_and_base(rel).first) != to_make_.end()) {
      to_make_.push_back(rel);
      continue;
    }
    struct stat st {};
    const auto [parent, base] = parent_and_base(rel);
    const int folder = open_folder_under(dir_fd_.get(), parent);
    if (folder < 0) throw system_error(in_dir(dir_, parent), errno);
    const unique_fd folder_fd(folder);
    if (::fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) throw system_error(path, errno);
      to_make_.push_back(rel);
    } else if (!S_ISDIR(st.st_mode)) {
      throw error(path, "is " + file_kind(st.st_mode) + " where the extract needs a folder: flashimg does not replace it");
    }
  }
}

std::string extraction::vet_file(const std::string& rel) const {
  const std::string path = in_dir(dir_, rel);
  const auto [parent, base] = parent_and_base(rel);
  const bool new_parent = made_dir_ || std::find(to_make_.begin(), to_make_.end(), parent) != to_make_.end();
  if (new_parent) return path;
  ctx_.files.vet_image(path, ctx_.dump);
  if (earlier_.unchanged.count(rel) > 0) return path;
  const int folder = open_folder_under(dir_fd_.get(), parent);
  if (folder < 0) throw system_error(in_dir(dir_, parent), errno);
  const unique_fd folder_fd(folder);
  struct stat st {};
  if (::fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return path;
    throw system_error(path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    throw error(path, "is " + file_kind(st.st_mode) + ", not a file of the earlier extract: flashimg does not replace it");
  }
  if (earlier_.changed.count(rel) > 0) {
    throw error(path, "changed since the earlier extract wrote it: flashimg does not replace it (move it away first)");
  }
  throw error(path, std::string("not a file of the earlier extract (") + list_name + " does not list it): flashimg does not replace it");
}

void extraction::write_file(const planned_file& f, const reader& in) {
  const std::string path = in_dir(dir_, f.rel);
  // A name that says secret decides at once; else the bytes are looked through first, so
  // that the file is created with its mode, never readable by others for a moment.
  const bool secret = names_secret(f.node->path) || holds_key(in, *f.node);
  image_file& file = group_.add(path, image_file::naming::unnamed_where_allowed,
                                secret ? image_file::role::secret : image_file::role::part);
  // Written where the bytes lie, the extents of each piece in one system call.
  std::vector<iovec> spans;
  std::uint64_t at = 0;
  each_span(in, *f.node, [&](std::span<const std::uint8_t> piece) {
    spans.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  }, [&] {
    at += write_spans(file.fd(), spans, at, path);
    spans.clear();
  });
  if (f.node->mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*f.node->mtime), 0}};
    // A time the filesystem here cannot hold leaves the file's own: the bytes are what count.
    ::futimens(file.fd(), times);
  }
  written_.emplace_back(&f, secret);
}

void extraction::commit() {
  group_.commit();
  folders_.keep();
  if (made_dir_) made_dir_->keep();
  for (const auto& [rel, digest] : sums_) ctx_.files.add_image(in_dir(dir_, rel), ctx_.dump.path);
  ctx_.files.add_image(in_dir(dir_, list_name), ctx_.dump.path);
  // The earlier extract's folders that this one does not hold go where nothing is left in
  // them, the deepest first; one that holds a file of the user's stays.
  std::vector<std::string> gone;
  for (const std::string& rel : earlier_.folders) {
    if (std::find(tree_.folders.begin(), tree_.folders.end(), rel) == tree_.folders.end()) gone.push_back(rel);
  }
  std::sort(gone.begin(), gone.end(), [](const std::string& a, const std::string& b) { return a > b; });
  for (const std::string& rel : gone) {
    const auto [parent, base] = parent_and_base(rel);
    const int folder = open_folder_under(dir_fd_.get(), parent);
    if (folder < 0) continue;
    ::unlinkat(folder, base.c_str(), AT_REMOVEDIR);
    ::close(folder);
  }
}

}  // namespace

void extract_files(dump_context& ctx) {
  const std::vector<partition_filesystem>& found = ctx.filesystems();
  refuse_cut_filesystems(ctx, found);
  // Several dumps' extracts go each to a folder of its own, named as its image would be.
  std::string dir = ctx.options.extract_dir;
  std::unique_ptr<new_folder> parent;
  if (ctx.options.dumps.size() > 1) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT && !found.empty()) parent = std::make_unique<new_folder>(dir);
    const std::string image = image_name(ctx.dump.path);
    const std::string base = image.substr(image.rfind('/') + 1);
    dir = in_dir(dir, base.substr(0, base.size() - std::string_view(".img").size()));
  }
  if (found.empty()) {
    if (ctx.json) {
      json::value out = json::value::object();
      set_text(out, "folder", dir);
      out.set("files", json::value::array());
      ctx.json->set("extract", std::move(out));
    } else {
      print(ctx.out, "nothing extracted: no data partition holds a LittleFS, SPIFFS or FAT filesystem\n");
      flush(ctx.out);
    }
    return;
  }
  const planned_tree tree = plan_tree(found, dir);
  for (const warning& w : tree.said) ctx.warn(w);
  extraction x(ctx, dir, tree);
  x.place();
  if (ctx.json) {
    json::value out = json::value::object();
    set_text(out, "folder", dir);
    json::value files = json::value::array();
    for (const auto& [f, secret] : x.written()) {
      json::value file = json::value::object();
      file.set("partition", f->fs->part ? json::value(std::uint64_t{*f->fs->part}) : json::value());
      set_text(file, "label", f->fs->label);
      set_text(file, "path", f->node->path);
      set_text(file, "file", in_dir(dir, f->rel));
      file.set("size", f->node->size);
      file.set("secret", secret);
      files.push(std::move(file));
    }
    out.set("files", std::move(files));
    ctx.json->set("extract", std::move(out));
  } else {
    std::string text;
    for (std::size_t k = 0; k < found.size(); ++k) {
      const planned_tree::written& w = tree.per_fs[k];
      text += shown(in_dir(dir, w.rel)) + "/: " + std::to_string(w.files) + (w.files == 1 ? " file" : " files") + " and " +
              std::to_string(w.folders) + (w.folders == 1 ? " folder" : " folders") + " of " + filesystem_named(found[k]) + "\n";
    }
    print(ctx.out, text);
    flush(ctx.out);
  }
  x.commit();
  if (parent) parent->keep();
}

}  // namespace flashimg
