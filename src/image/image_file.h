// Putting the image in place, as a lock file is: a new file beside the image, written,
// then placed at the image's name while an old image is kept aside, then committed (the old
// image dropped) once the write_flash line is out, or rolled back (the old image put back)
// when it could not be printed. Calling sequence:
//
//   image_file file(name);   // nothing at the name changes yet
//   write into file.fd();
//   file.place();            // the new image at its name; a failure here keeps the old one
//   print the line;
//   file.commit();           // or let file go out of scope: the old image comes back
//
// A failed or interrupted run therefore leaves no partial image and keeps an old one.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "base/file_io.h"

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
  // Before place(): removes the file. After place() without commit(): puts back the image
  // that was there (or removes the new one where there was none).
  ~image_file();

  int fd() const { return fd_.get(); }

  // Puts the file at the image's name, keeping an image that was there aside. Fails, naming
  // what failed ("cannot replace the image: Is a directory"), where the name cannot take it.
  // The fatal signals are held from here until commit() or the roll-back.
  void place();

  // Drops the old image and starts writing the new one's blocks.
  void commit();

 private:
  enum class placed { no, linked_new, exchanged, renamed_with_backup, renamed };

  bool create_unnamed(mode_t mode);
  void create_named(mode_t mode);
  std::string link_temporary();
  void give_name();
  void replace_old();
  void roll_back() noexcept;
  void discard();

  std::string image_name_;
  std::string dir_;       // the image's folder, "." for none
  std::string base_;      // the image's last path component
  unique_fd dir_fd_;
  unique_fd fd_;
  std::string temp_name_;  // the named file's name in dir_, "" while it has none
  int removal_slot_ = -1;  // where a fatal signal finds temp_name_ to remove it
  bool unnamed_ = false;
  bool replaces_ = false;  // an image was there when the file was made
  std::string backup_name_;  // the old image's hidden name where it could not be swapped
  placed placed_ = placed::no;
  bool committed_ = false;
  bool signals_held_ = false;
  sigset_t old_mask_{};
};

}  // namespace flashimg
