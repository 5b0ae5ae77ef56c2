#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

void write_all(int fd, const void* buf, std::size_t length, std::uint64_t offset,
               const std::string& name) {
  const auto* p = static_cast<const unsigned char*>(buf);
  while (length > 0) {
    ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(name, errno);
    }
    // A regular file never accepts zero bytes of a non-empty write but when it is full.
    if (n == 0) throw system_error(name, ENOSPC);
    p += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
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

}  // namespace flashimg
