// Putting the image in place: a new file beside the image that becomes the image only by
// commit(), so that a failed run leaves no partial image and keeps an old one.
#pragma once

#include <string>

#include "file_io.h"

namespace flashimg {

class image_file {
 public:
  // Creates the file in the image's folder, with mode 0666 less the umask.
  explicit image_file(const std::string& image_name);
  image_file(const image_file&) = delete;
  image_file& operator=(const image_file&) = delete;
  // Removes the file unless it was committed.
  ~image_file();

  int fd() const { return fd_.get(); }

  // Closes the file and puts it in place under the image's name.
  void commit();

 private:
  std::string image_name_;
  std::string path_;
  unique_fd fd_;
};

}  // namespace flashimg
