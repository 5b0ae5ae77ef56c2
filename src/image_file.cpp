/*
 * Writes an image under a random hidden name and renames it into place on commit(). A non-empty
 * path_ marks a file still to be removed, which the destructor does.
 */
#include "image_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace flashimg {

image_file::image_file(const std::string& image_name) : image_name_(image_name) {
  const std::size_t slash = image_name.rfind('/');
  // Keeps the trailing slash, so the temporary file shares the image's folder and the rename stays
  // within one directory.
  const std::string dir = slash == std::string::npos ? "" : image_name.substr(0, slash + 1);
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      throw system_error(image_name, "cannot name a temporary file", errno);
    }
    std::string path = dir + ".flashimg-";
    // The minus one leaves out the terminating NUL: 62 characters, so byte 62 wraps to 'A'.
    for (std::uint8_t r : random) path += alphabet[r % (sizeof alphabet - 1)];
    // Mode 0666 less the umask, as a plain create of the image would give it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = unique_fd(fd);
      path_ = std::move(path);
      return;
    }
    if (errno != EEXIST) throw system_error(image_name, "cannot create the image", errno);
  }
  throw system_error(image_name, "cannot create the image", EEXIST);
}

image_file::~image_file() {
  if (path_.empty()) return;
  fd_.close();
  ::unlink(path_.c_str());
}

void image_file::commit() {
  // Closing first lets a late write error stop the rename; path_ is still set then, so the
  // destructor removes the file.
  if (int err = fd_.close(); err != 0) throw system_error(image_name_, err);
  if (::rename(path_.c_str(), image_name_.c_str()) != 0) throw system_error(image_name_, errno);
  path_.clear();
}

}  // namespace flashimg
