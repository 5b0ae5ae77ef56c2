// The images one run has written, so that a later dump of the run cannot replace one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace flashimg {

class written_images {
 public:
  // Fails, naming both dumps, when image is the file (by device and inode) of an image an
  // earlier dump of this run wrote.
  void check(const std::string& image, const std::string& dump) const;

  // Records the image just put in place for dump.
  void add(const std::string& image, const std::string& dump);

 private:
  struct written {
    dev_t dev;
    ino_t ino;
    std::string dump;
  };
  std::vector<written> images_;
};

}  // namespace flashimg
