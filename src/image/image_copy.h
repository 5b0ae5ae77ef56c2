// Writing the image's bytes from the dump: its first data_end bytes, with the erased
// partitions' ranges as 0xFF and the plan's patches over them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "image/image_plan.h"

namespace flashimg {

enum class copy_method {
  fastest,   // shares the dump's blocks where the filesystem can (a reflink), else spliced,
             // the fastest copy measured where blocks cannot be shared
  kernel,    // copy_file_range: the kernel's own choice (a reflink on XFS and btrfs)
  spliced,   // splice through a 1 MiB pipe: the dump's page cache copied once, in the kernel
  mapped,    // from a private mapping of the dump, a window at a time
  buffered,  // read into a buffer of our own, a chunk at a time
};
// Each method falls back to the next that works where a filesystem, a kernel or a
// descriptor refuses it: kernel and spliced to mapped, mapped to buffered.

// Where an image's bytes are not all the dump's own: a view of the dump at the dump's offsets
// (a decrypted or re-encrypted one) that reads otherwise than the dump only in ranges, in
// address order and none overlapping. Those ranges are read from the view a chunk at a time
// through a buffer; the rest is the dump's, copied as any image's is.
struct image_view {
  const byte_source* bytes = nullptr;
  std::vector<blank_range> ranges;
};

// Writes one image, or a range of it, into out, an empty file. Calling sequence: share();
// where it returns false, copy(); then finish(). The dump must hold plan.data_end bytes.
// Whatever the method, the file never changes when the dump is rewritten later. Where bytes
// is given, the image's bytes are its, not the dump's own (a decrypted or re-encrypted view of
// the dump, at the dump's offsets): they are read a chunk at a time into a buffer, whatever
// the method, the erased ranges and the patches laid over them as over the dump's.
class image_writer {
 public:
  image_writer(const dump_file& dump, int out, const std::string& out_name, const image_plan& plan,
               const std::vector<esp_partition_info_t>& parts, copy_method method = copy_method::fastest,
               const image_view* view = nullptr);
  // The image's bytes [begin, end) into out from its offset 0, as a split's file holds them:
  // blank's ranges as 0xFF and the patches over them. The dump must hold end bytes. Blocks
  // are shared only where begin falls on a block of out's filesystem, since a reflink moves
  // whole blocks to the same place in a block of the other file.
  image_writer(const dump_file& dump, int out, const std::string& out_name, std::uint64_t begin, std::uint64_t end,
               std::vector<blank_range> blank, std::vector<byte_patch> patches,
               copy_method method = copy_method::fastest, const image_view* view = nullptr);
  ~image_writer();
  image_writer(const image_writer&) = delete;
  image_writer& operator=(const image_writer&) = delete;

  // Shares the dump's blocks with the image (a reflink) and writes the erased ranges over
  // them; false, with nothing written, where the filesystem or the method does not allow it.
  // It costs metadata only, so work that could go beside a copy is not worth a thread then.
  bool share();
  // Copies the bytes and writes the erased ranges.
  void copy();
  // Checks that the dump did not shrink under the copy.
  void finish();

 private:
  class copier;
  const dump_file& dump_;
  // The dump's bytes [from, to) with the erased ranges.
  void copy_dump(std::uint64_t from, std::uint64_t to);
  // The view's ranges, a piece at a time in a few threads: a view decrypts as it is read.
  void write_view();

  image_view view_;  // its ranges within [begin_, end_)
  int out_;
  std::string out_name_;  // its own: a caller may give a temporary
  std::vector<blank_range> blanks_;  // within [begin_, end_)
  std::vector<byte_patch> patches_;
  std::uint64_t begin_;
  std::uint64_t end_;
  std::unique_ptr<copier> copy_;
};

// The image's bytes [at, at + out.size()): the dump's, with blank's ranges as 0xFF and the
// patches over them. The range lies inside the dump.
void read_image(const byte_source& dump, std::uint64_t at, std::span<std::uint8_t> out,
                const std::vector<blank_range>& blank, const std::vector<byte_patch>& patches);

// Writes the image into out in order, a piece at a time, where it cannot be placed: a FIFO
// or a device (/dev/null), which takes no offset. bytes (the dump, or a view of it) must hold
// plan.data_end bytes.
void stream_image(const byte_source& bytes, int out, const std::string& out_name, const image_plan& plan,
                  const std::vector<esp_partition_info_t>& parts);

// The whole sequence, for callers that run nothing beside the copy.
void write_image(const dump_file& dump, int out, const std::string& out_name, const image_plan& plan,
                 const std::vector<esp_partition_info_t>& parts, copy_method method = copy_method::fastest);

}  // namespace flashimg
