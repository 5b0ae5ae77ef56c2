// Files as a run uses them: the failure type, an owned descriptor, and the opened dump.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace flashimg {

// Why a run fails: the file concerned and one line of reason. The driver prints it as
// "flashimg: <file>: <reason>" and exits with status 2.
class error : public std::runtime_error {
 public:
  error(std::string file, const std::string& reason, int code = 0)
      : std::runtime_error(reason), file_(std::move(file)), code_(code) {}
  const std::string& file() const { return file_; }
  int code() const { return code_; }  // the errno of a failed system call, else 0

 private:
  std::string file_;
  int code_;
};

// An error for a failed system call, with the strerror text of err.
error system_error(const std::string& file, int err);
error system_error(const std::string& file, const std::string& what, int err);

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
struct dump_file {
  std::string name;  // the path as given
  unique_fd fd;
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

dump_file open_dump(const std::string& name);

// Reads length bytes at offset, fewer only where the file ends first; returns the count.
// Retries short reads and EINTR; any other failure is thrown as an error naming name.
std::size_t read_exact(int fd, void* buf, std::size_t length, std::uint64_t offset,
                       const std::string& name);

// Writes all length bytes at offset, retrying short writes; failures are thrown.
void write_all(int fd, const void* buf, std::size_t length, std::uint64_t offset,
               const std::string& name);

// Writes text to out; a failed write is thrown as an error of "standard output".
void print(std::FILE* out, const std::string& text);

// Flushes out and checks that nothing written to it was lost.
void flush(std::FILE* out);

}  // namespace flashimg
