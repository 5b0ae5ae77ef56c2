// Files as a run uses them: an owned descriptor, the opened dump, checked reads and writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/byte_source.h"
#include "base/error.h"

namespace flashimg {

// Owns one file descriptor; closes it on destruction unless it was closed explicitly.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();

  int get() const { return fd_; }
  int release();
  // Closes now; returns 0 or the errno of the failed close.
  int close();

 private:
  int fd_ = -1;
};

// The flash dump, opened for reading. Only regular files are dumps.
struct dump_file final : byte_source {
  std::string path;  // as given
  unique_fd fd;
  std::uint64_t length = 0;
  dev_t dev = 0;
  ino_t ino = 0;

  std::uint64_t size() const override { return length; }
  const std::string& name() const override { return path; }
  // Throws error, naming the dump, where it cannot be read or has become shorter.
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  // Mapped from the page cache: an app image's hash reads it there instead of a copy.
  std::unique_ptr<byte_source> mapped(std::uint64_t offset, std::uint64_t length) const override;
};

dump_file open_dump(const std::string& name);

// Reads length bytes at offset, fewer only where the file ends first; returns the count.
// Retries short reads and EINTR; any other failure is thrown as an error naming name.
std::size_t read_up_to(int fd, void* buf, std::size_t length, std::uint64_t offset,
                       const std::string& name);

// Writes all length bytes at offset, retrying short writes; failures are thrown.
void write_all(int fd, const void* buf, std::size_t length, std::uint64_t offset,
               const std::string& name);

// Writes all length bytes where the descriptor stands, for a FIFO or a device that takes no
// offset; failures are thrown.
void write_in_order(int fd, const void* buf, std::size_t length, const std::string& name);

// What a file of this mode is, for a message: "a FIFO", "a socket", "a character device",
// "a block device", "a symbolic link", "a folder", "a regular file".
std::string file_kind(mode_t mode);

// Writes text to out; a failed write is thrown as an error of "standard output".
void print(std::FILE* out, const std::string& text);

// Whether path names a folder (following symbolic links); false where it cannot be looked up.
bool is_directory(const std::string& path);

// Whether the folder holds nothing but "." and ".."; a failed listing is thrown as an error
// of folder.
bool folder_is_empty(const std::string& folder);

// Flushes out and checks that nothing written to it was lost.
void flush(std::FILE* out);

}  // namespace flashimg
