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

#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"

namespace flashimg {

// Where an image goes, decided by what its name holds now. A regular file (or nothing) is
// replaced in one step; a symbolic link is followed, as cp follows it, so the image replaces
// the file it names and the link stays; a FIFO or a character device (/dev/null) is written
// through, as cp writes into one. Fails, naming what is there, for a socket, a block device
// and a dangling link.
struct image_target {
  bool through = false;  // written through the name, not placed
  std::string path;      // where the image is placed: the name, or the file its link names
};
image_target image_target_of(const std::string& image_name);

class image_file {
 public:
  enum class naming {
    unnamed_where_allowed,  // O_TMPFILE, else a named file
    named,                  // a named file, as a filesystem without O_TMPFILE leaves (for tests)
  };
  // What the file is, for its messages and its permissions.
  enum class role {
    image,   // "cannot create the image"
    part,    // a split's file: "cannot create the file"
    secret,  // a split's file that holds secrets in the clear: created 0600, whatever was there
    secret_image,  // an image that holds secrets in the clear (decrypted): 0600, whatever was there
  };

  // Creates the file in the image's folder: unnamed (O_TMPFILE) where the filesystem allows,
  // so that nothing is left of it whatever ends the run, even SIGKILL; else under a hidden
  // temporary name that SIGINT, SIGTERM, SIGHUP and SIGPIPE remove before the run dies of
  // them. A new image gets mode 0666 less the umask; one that replaces an image gets that
  // image's permission bits, owner and group (as far as the run may set them).
  // Only a regular file at the name is ever replaced: place() fails, naming it, where
  // anything else is there (a FIFO, a device, a link).
  explicit image_file(const std::string& image_name) : image_file(image_name, naming::unnamed_where_allowed) {}
  image_file(const std::string& image_name, naming how, role what = role::image);
  image_file(const image_file&) = delete;
  image_file& operator=(const image_file&) = delete;
  // Before place(): removes the file. After place() without commit(): puts back the image
  // that was there (or removes the new one where there was none).
  ~image_file();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return image_name_; }

  // Puts the file at the image's name, keeping an image that was there aside. Fails, naming
  // what failed ("cannot replace the image: Is a directory"), where the name cannot take it.
  // The fatal signals are held from here until commit() or the roll-back. Once only: a
  // second call is this program's bug, refused with a logic_error, which the run reports as
  // an internal error.
  void place();

  // After place(): starts writing the blocks of an image that replaced one now, not at
  // commit(); a copied image's writes would hold the old one's removal up.
  void start_writeback();

  // The file's blocks are another file's, shared (a reflink): a crash cannot leave it empty,
  // whatever the kernel has written of the little that is its own (an image's RF page), so
  // its writeback is left to the kernel, as cat leaves a copy's. Its start took a tenth of
  // a run that replaces an image (docs/performance.md).
  void shares_its_blocks() { shared_ = true; }

  // Before the file's bytes are copied into it: gives back what the page cache holds of the
  // file it replaces, where that is large, so that the copy's writes find free memory
  // instead of waiting for the kernel to reclaim some (cat's truncation of the file it writes
  // over frees them first too). A file that shares its blocks writes next to nothing, and
  // the drop would only start the writeback of the old file's own pages.
  void make_room();

  // After place(): removes the image it replaced now, before commit(), which then starts the
  // new one's writeback only (a group removes every old file before any writeback starts).
  // A roll-back then leaves the new file at the name.
  void drop_replaced();

  // Drops the old image and starts writing the new one's blocks, where that has not started.
  // Once, after place(): otherwise a logic_error, as for place().
  void commit();

 private:
  enum class placed { no, linked_new, exchanged, renamed_with_backup, renamed };

  bool create_unnamed(mode_t mode);
  void create_named(mode_t mode);
  std::string link_temporary();
  // Fails, naming what the name holds, unless it is a regular file.
  void refuse_unless_regular(mode_t mode) const;
  void give_name();
  void replace_old();
  void roll_back() noexcept;
  void discard();

  std::string image_name_;
  std::string noun_;      // "image" or "file", as its messages name it
  std::string dir_;       // the image's folder, "." for none
  std::string base_;      // the image's last path component
  unique_fd dir_fd_;
  unique_fd fd_;
  std::string temp_name_;  // the named file's name in dir_, "" while it has none
  int removal_slot_ = -1;  // where a fatal signal finds temp_name_ to remove it
  bool unnamed_ = false;
  bool replaces_ = false;  // an image was there when the file was made
  bool room_due_ = false;  // the old image is large: make_room() gives its pages back
  std::string backup_name_;  // the old image's hidden name where it could not be swapped
  placed placed_ = placed::no;
  bool committed_ = false;
  bool writing_ = false;  // the writeback has been started
  bool shared_ = false;   // its blocks are shared: its writeback left to the kernel
  bool signals_held_ = false;
  sigset_t old_mask_{};
};

// Several files put in place as one, as a split's are: after commit() every file is at its
// name and every file given to drop() is gone; before it, an error or a fatal signal the run
// can catch leaves the folders as they were. Calling sequence:
//
//   image_group group;
//   write into group.add(name).fd(), for each file;
//   group.drop(old_name);    // a file of an earlier run that the new set does not hold
//   group.place();           // every file at its name, the dropped ones aside
//   print the line;
//   group.commit();          // or let group go out of scope: everything comes back
//
// The fatal signals are held from place() until commit() or the roll-back is done, so that
// a signal (a closed pipe's SIGPIPE among them) acts on a whole set or on none of it.
class image_group {
 public:
  image_group() = default;
  image_group(const image_group&) = delete;
  image_group& operator=(const image_group&) = delete;
  // Rolls back what place() did, the last step first, and only then lets a held signal act.
  ~image_group();

  image_file& add(const std::string& name, image_file::naming how = image_file::naming::unnamed_where_allowed,
                  image_file::role what = image_file::role::part);
  void add(std::unique_ptr<image_file> file) { files_.push_back(std::move(file)); }
  // A regular file the group removes at commit; it is kept aside under a hidden name from
  // place() until then.
  void drop(const std::string& name);

  void place();
  void commit();

 private:
  struct dropped {
    std::string name;
    unique_fd dir_fd;
    std::string base;
    std::string hidden;  // "" until place() has moved it aside
  };
  void roll_back() noexcept;

  std::vector<std::unique_ptr<image_file>> files_;
  std::vector<dropped> dropped_;
  bool committed_ = false;
  bool signals_held_ = false;
  sigset_t old_mask_{};
};

// A folder made for the files of a run: removed again while it is empty unless kept, also
// when a fatal signal the run can catch ends it.
class new_folder {
 public:
  // Makes path (its parent must be there); fails as "cannot create the folder".
  explicit new_folder(const std::string& path);
  new_folder(const new_folder&) = delete;
  new_folder& operator=(const new_folder&) = delete;
  ~new_folder();

  void keep();

 private:
  unique_fd parent_fd_;
  std::string base_;
  int removal_slot_ = -1;
};

// A test's way to stop a run between two steps of placing files: called, where set, with
// the step's name ("place parts/nvs.bin") before each. Never set in a real run.
extern void (*placement_step)(const std::string& step);

}  // namespace flashimg
