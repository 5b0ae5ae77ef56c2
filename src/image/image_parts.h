// A split's files written from the dump: each a range of the image in a file of its own,
// from the file's offset 0, its blocks shared with the dump's where the filesystem can, else
// copied, and the SHA-256 of each taken from the dump's bytes beside the copies.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/file_io.h"
#include "image/image_copy.h"
#include "image/image_plan.h"

namespace flashimg {

struct image_part {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  int out = -1;      // an empty file
  std::string name;  // as its errors name it
};

// A file hashed beside the parts (an earlier split's, to tell whether it is as written).
struct hashed_file {
  int fd = -1;  // a regular file, opened for reading
  std::uint64_t size = 0;
  std::string name;  // as its errors name it
  // The part about to replace it, if any. Where the file holds that part's bytes in the very
  // blocks the dump holds them in (a reflink an earlier split made, neither written since),
  // its SHA-256 is the part's, and it is not read.
  std::optional<std::size_t> part = std::nullopt;
};

struct part_digests {
  std::vector<sha256_sum> parts;                  // in the parts' order
  std::vector<std::optional<sha256_sum>> others;  // nullopt: the file changed size while it was read
};

// Writes a split's parts, each part the image's bytes [begin, end) (the dump's, with blank's
// ranges as 0xFF and the patches over them), and hashes each, and each of others, whole. The
// hashes run in a few threads, the largest first, while the caller's thread writes the
// parts; it hashes what is left once it has written them.
class part_writer {
 public:
  // Starts the threads, which wait for their work until write(). The dump is read from now on:
  // a write to it from here to the end of write() fails write().
  explicit part_writer(const dump_file& dump);
  part_writer(const part_writer&) = delete;
  part_writer& operator=(const part_writer&) = delete;
  ~part_writer();

  // Once only. Every part lies inside the dump. Fails, naming the dump, where it was cut or
  // written since this writer was made: the files and their digests would not agree. Where
  // view is given, the image's bytes in its ranges are the view's (image_copy.h).
  part_digests write(const std::vector<image_part>& parts, const std::vector<blank_range>& blank,
                     const std::vector<byte_patch>& patches, const std::vector<hashed_file>& others = {},
                     const image_view* view = nullptr);

 private:
  struct workers;
  const dump_file& dump_;
  timespec modified_{};  // the dump's modification time when the writer was made
  std::unique_ptr<workers> workers_;
};

}  // namespace flashimg
