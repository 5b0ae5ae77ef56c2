// Putting the image in place: a new file beside the image that becomes the image only by
// commit(), so that a failed or interrupted run leaves no partial image and keeps an old one.
#pragma once

#include <sys/types.h>

#include <string>

#include "file_io.h"

namespace flashimg {

class image_file {
 public:
  enum class naming {
    unnamed_where_allowed,  // O_TMPFILE, else a named file
    named,                  // a named file, as a filesystem without O_TMPFILE leaves (for tests)
  };

  // Creates the file in the image's folder: unnamed (O_TMPFILE) where the filesystem allows,
  // so that nothing is left of it whatever ends the run, even SIGKILL; else under a hidden
  // temporary name that SIGINT, SIGTERM, SIGHUP and SIGPIPE remove before the run dies of
  // them. A new image gets mode 0666 less the umask; one that replaces an image gets that
  // image's permission bits, owner and group (as far as the run may set them).
  explicit image_file(const std::string& image_name) : image_file(image_name, naming::unnamed_where_allowed) {}
  image_file(const std::string& image_name, naming how);
  image_file(const image_file&) = delete;
  image_file& operator=(const image_file&) = delete;
  // Removes the file unless it was committed.
  ~image_file();

  int fd() const { return fd_.get(); }

  // Closes the file and puts it in place under the image's name.
  void commit();

 private:
  bool create_unnamed(mode_t mode);
  void create_named(mode_t mode);
  std::string link_temporary();
  bool swap_in();
  void discard();

  std::string image_name_;
  std::string dir_;       // the image's folder, "." for none
  std::string base_;      // the image's last path component
  unique_fd dir_fd_;
  unique_fd fd_;
  std::string temp_name_;  // the named file's name in dir_, "" while it has none
  bool unnamed_ = false;
  bool replaces_ = false;  // an image was there when the file was made
  bool committed_ = false;
};

}  // namespace flashimg
