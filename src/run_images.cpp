#include "run_images.h"

#include <sys/stat.h>

#include "file_io.h"
#include "image_extract.h"

namespace flashimg {

void written_images::check(const std::string& image, const std::string& dump) const {
  struct stat st {};
  if (images_.empty() || ::stat(image.c_str(), &st) != 0) return;
  for (const written& w : images_) {
    if (w.dev == st.st_dev && w.ino == st.st_ino) {
      throw error(dump, "the image " + shell_quote(image) + " was already written from " +
                            shell_quote(w.dump) + " in this run; rename one of the dumps");
    }
  }
}

void written_images::add(const std::string& image, const std::string& dump) {
  // A run that cannot see the image it just wrote has nothing to compare later ones with.
  struct stat st {};
  if (::stat(image.c_str(), &st) == 0) images_.push_back({st.st_dev, st.st_ino, dump});
}

}  // namespace flashimg
