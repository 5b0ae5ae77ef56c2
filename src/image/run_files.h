// The files of one run: every dump it names and every image it has written, by device and
// inode, so that no image of the run replaces a dump of the run or an earlier image.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/file_io.h"

namespace flashimg {

class run_files {
 public:
  // Knows each dump that can be found, before any is handled.
  explicit run_files(const std::vector<std::string>& dumps);

  // Fails when dump was named earlier in the run.
  void vet_dump(const dump_file& dump, std::size_t index) const;

  // Fails, naming the file concerned, when image is a dump of the run or an image an
  // earlier dump of the run wrote.
  void vet_image(const std::string& image, const dump_file& dump) const;
  // The same, for the file at image whose device and inode the caller has looked up.
  void vet_image(const std::string& image, dev_t dev, ino_t ino, const dump_file& dump) const;

  // Records the image just put in place for dump.
  void add_image(const std::string& image, const std::string& dump);
  // The same, for the image whose device and inode the caller knows.
  void add_image(dev_t dev, ino_t ino, const std::string& dump);

 private:
  struct file {
    dev_t dev;
    ino_t ino;
    std::string name;   // the dump as named
    std::size_t index;  // its place on the command line
  };
  std::vector<file> dumps_;
  std::vector<file> images_;  // name: the dump it was written from
};

}  // namespace flashimg
