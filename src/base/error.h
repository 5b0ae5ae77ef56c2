// How a run fails: the file concerned and one line of reason.
#pragma once

#include <stdexcept>
#include <string>

namespace flashimg {

// The driver prints it as "flashimg: <file>: <reason>" and the dump fails with status 2.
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

// A command line that names an unknown option or gives an option a bad value, or an option
// value that only a dump's table shows to be wrong (an --erase label it lacks): the argument
// concerned and why. The driver prints it, then a pointer to --help, and exits 1.
class usage_error : public std::runtime_error {
 public:
  usage_error(std::string argument, const std::string& reason)
      : std::runtime_error(reason), argument_(std::move(argument)) {}
  const std::string& argument() const { return argument_; }

 private:
  std::string argument_;
};

// An error for a failed system call, with the strerror text of err.
error system_error(const std::string& file, int err);
error system_error(const std::string& file, const std::string& what, int err);

}  // namespace flashimg
