#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/file_map.h"

namespace flashimg {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

unique_fd::~unique_fd() { close(); }

int unique_fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int unique_fd::close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

dump_file open_dump(const std::string& name) {
  dump_file dump;
  dump.path = name;
  // O_NONBLOCK keeps a FIFO from blocking the open; a regular file ignores it.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw system_error(name, errno);
  dump.fd = unique_fd(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) throw system_error(name, errno);
  if (S_ISDIR(st.st_mode)) throw system_error(name, EISDIR);
  if (!S_ISREG(st.st_mode)) throw error(name, "not a regular file");
  dump.length = static_cast<std::uint64_t>(st.st_size);
  dump.dev = st.st_dev;
  dump.ino = st.st_ino;
  return dump;
}

std::size_t read_up_to(int fd, void* buf, std::size_t length, std::uint64_t offset,
                       const std::string& name) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(name, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void dump_file::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (read_up_to(fd.get(), out.data(), out.size(), offset, path) != out.size()) {
    throw error(path, "the dump got shorter while it was read");
  }
}

namespace {

// How much a scan through a map reads before it gives back what it has read: the map's
// pages count as the run's memory while they are mapped (docs/performance.md's "peak
// memory"), and a fault in a large folio of the page cache maps up to 2 MiB of it at once.
constexpr std::size_t resident_window = 1 << 20;
// From what length a read of a mapped range is made by pread.
constexpr std::size_t long_read = 16 << 10;

// A range of the dump read through a map of it, the rest through the dump's descriptor. A
// read past a cut that zeros stood in for is thrown as the descriptor's reads are. Scans
// are the reads of one thread at a time.
class mapped_dump final : public byte_source {
 public:
  mapped_dump(const dump_file& dump, std::uint64_t offset, file_map map)
      : dump_(dump), offset_(offset), map_(std::move(map)) {}

  std::uint64_t size() const override { return dump_.size(); }
  const std::string& name() const override { return dump_.path; }

  // A long read is a copy that the caller keeps: pread makes it without mapping the pages
  // into the run, so that a reader walking a partition a window at a time (the filesystems')
  // holds no more of the dump than its windows, and it costs one call where the map's
  // faults cost one for each few pages.
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (!inside(offset, out.size()) || out.size() >= long_read) return dump_.read(offset, out);
    const auto bytes = map_.bytes().subspan(static_cast<std::size_t>(offset - offset_), out.size());
    std::copy(bytes.begin(), bytes.end(), out.begin());
    check_whole(offset + out.size());
  }

  // The map's bytes, kept by a reader that holds its pages in use (the NVS's): they count as
  // the run's memory as a copy of them would, but cost no copy and no fresh memory.
  std::span<const std::uint8_t> held(std::uint64_t offset, std::uint64_t length) const override {
    if (!inside(offset, length)) return {};
    return map_.bytes().subspan(static_cast<std::size_t>(offset - offset_), static_cast<std::size_t>(length));
  }
  void confirm_held() const override { check_whole(offset_ + map_.bytes().size()); }
  void release(std::uint64_t offset, std::uint64_t length) const override {
    if (!inside(offset, length)) return;
    const std::size_t from = static_cast<std::size_t>(offset - offset_);
    map_.drop(from, from + static_cast<std::size_t>(length));
  }

  void read_ahead(std::uint64_t offset, std::uint64_t length) const override {
    if (offset < offset_) return;
    const std::uint64_t from = offset - offset_;
    const std::uint64_t size = map_.bytes().size();
    if (from >= size) return;
    map_.populate(static_cast<std::size_t>(from), static_cast<std::size_t>(std::min(size, from + length)));
  }

  // What a scan has read goes back to the page cache a window at a time: an image is read
  // once, and the run's memory stays bounded whatever its length.
  void scan(std::uint64_t offset, std::uint64_t length, const piece_fn& each) const override {
    if (!inside(offset, length)) return dump_.scan(offset, length, each);
    const std::span<const std::uint8_t> bytes = map_.bytes();
    std::size_t at = static_cast<std::size_t>(offset - offset_);
    scan_in_place(bytes.subspan(at, static_cast<std::size_t>(length)), [&](std::span<const std::uint8_t> piece) {
      each(piece);
      if (map_.cut()) throw shorter();
      at += piece.size();
      if (at >= kept_from_ + resident_window) {
        map_.drop(kept_from_, at);
        kept_from_ = at;
      }
    });
    check_whole(offset + length);
  }

 private:
  bool inside(std::uint64_t offset, std::uint64_t length) const {
    return offset >= offset_ && in_range(offset - offset_, length, map_.bytes().size());
  }
  error shorter() const { return error(dump_.path, "the dump got shorter while it was read"); }
  // Past a cut, the map reads zeros: from the next page on, after a SIGBUS the map notes;
  // to the end of the page the file now ends in, unnoted. A read still shows that the file
  // no longer reaches end.
  void check_whole(std::uint64_t end) const {
    if (map_.cut()) throw shorter();
    // Told by the map where it can: a stat of the file for each header an image's check
    // reads took a tenth of the check of a small app.
    if (const std::optional<bool> held = map_.holds_up_to(static_cast<std::size_t>(end - offset_))) {
      if (!*held) throw shorter();
      return;
    }
    struct stat st {};
    if (::fstat(dump_.fd.get(), &st) != 0) throw system_error(dump_.path, errno);
    if (static_cast<std::uint64_t>(st.st_size) < end) throw shorter();
  }

  const dump_file& dump_;
  std::uint64_t offset_;
  file_map map_;
  mutable std::size_t kept_from_ = 0;  // where the map's pages a scan left may start
};

}  // namespace

std::unique_ptr<byte_source> dump_file::mapped(std::uint64_t offset, std::uint64_t length) const {
  if (!in_range(offset, length, this->length)) return nullptr;
  std::optional<file_map> map = file_map::of(fd.get(), offset, length);
  if (!map) return nullptr;
  return std::make_unique<mapped_dump>(*this, offset, std::move(*map));
}

namespace {

// Hands each part of buf that is still to be written to write_some (a write or a pwrite of
// the part at its offset into buf) until all of it is written.
template <class F>
void write_whole(const void* buf, std::size_t length, const std::string& name, F write_some) {
  const auto* p = static_cast<const unsigned char*>(buf);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = write_some(p + done, length - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(name, errno);
    }
    // A regular file never accepts zero bytes of a non-empty write but when it is full.
    if (n == 0) throw system_error(name, ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_all(int fd, const void* buf, std::size_t length, std::uint64_t offset,
               const std::string& name) {
  write_whole(buf, length, name, [&](const unsigned char* p, std::size_t n, std::size_t done) {
    return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
  });
}

void write_in_order(int fd, const void* buf, std::size_t length, const std::string& name) {
  write_whole(buf, length, name, [&](const unsigned char* p, std::size_t n, std::size_t) { return ::write(fd, p, n); });
}

std::string file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  return "a regular file";
}

void print(std::FILE* out, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    throw system_error("standard output", errno);
  }
}

void flush(std::FILE* out) {
  errno = 0;
  if (std::fflush(out) != 0 || std::ferror(out)) {
    throw system_error("standard output", errno != 0 ? errno : EIO);
  }
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool folder_is_empty(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) throw system_error(folder, errno);
  bool empty = true;
  errno = 0;
  for (const dirent* e; empty && (e = ::readdir(listing)) != nullptr; errno = 0) {
    empty = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
  }
  const int list_err = errno;
  ::closedir(listing);
  if (list_err != 0) throw system_error(folder, list_err);
  return empty;
}

}  // namespace flashimg
