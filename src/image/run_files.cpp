/*
 * Refuses a dump named twice in a run, and an image that would land on a dump or on an image
 * written earlier. Files are compared by device and inode, so two spellings or hard links of one
 * file match. The constructor records the dumps; vet_image knows of earlier images only through
 * add_image.
 */
#include "image/run_files.h"

#include <sys/stat.h>

#include "base/quoting.h"

namespace flashimg {

run_files::run_files(const std::vector<std::string>& dumps) {
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    struct stat st {};
    // A dump that stat fails on is left out, but the others keep their position in dumps as index.
    if (::stat(dumps[i].c_str(), &st) == 0) dumps_.push_back({st.st_dev, st.st_ino, dumps[i], i});
  }
}

void run_files::vet_dump(const dump_file& dump, std::size_t index) const {
  for (const file& d : dumps_) {
    // Only earlier positions count: a file named at 0 and 2 passes at 0 and fails at 2.
    if (d.index < index && d.dev == dump.dev && d.ino == dump.ino) {
      throw error(dump.path, shell_quote(dump.path) + " is named twice; its image is written once");
    }
  }
}

void run_files::vet_image(const std::string& image, const dump_file& dump) const {
  struct stat st {};
  if (::stat(image.c_str(), &st) == 0) vet_image(image, st.st_dev, st.st_ino, dump);
}

void run_files::vet_image(const std::string& image, dev_t dev, ino_t ino, const dump_file& dump) const {
  // Comes before the loop, which would report this same dump less exactly.
  if (dev == dump.dev && ino == dump.ino) {
    throw error(dump.path, "the image " + shell_quote(image) + " would replace the dump itself; rename the dump first");
  }
  for (const file& d : dumps_) {
    if (d.dev == dev && d.ino == ino) {
      throw error(dump.path, "the image " + shell_quote(image) + " would replace " + shell_quote(d.name) +
                                 ", a dump of this run; rename one of them");
    }
  }
  for (const file& w : images_) {
    if (w.dev == dev && w.ino == ino) {
      throw error(dump.path, "the image " + shell_quote(image) + " was already written from " + shell_quote(w.name) +
                                 " in this run; rename one of the dumps");
    }
  }
}

void run_files::add_image(const std::string& image, const std::string& dump) {
  // A run that cannot see the image it just wrote has nothing to compare later ones with.
  struct stat st {};
  if (::stat(image.c_str(), &st) == 0) add_image(st.st_dev, st.st_ino, dump);
}

void run_files::add_image(dev_t dev, ino_t ino, const std::string& dump) {
  // The name kept is the dump's, which vet_image quotes.
  images_.push_back({dev, ino, dump, images_.size()});
}

}  // namespace flashimg
