// Copying the image's bytes from the dump: the dump's first data_end bytes, with the RF data
// partition's range written as 0xFF.
#pragma once

#include <functional>
#include <string>

#include "file_io.h"
#include "image_extract.h"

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

// Writes the image to out, an empty file: the dump's first plan.data_end bytes, with those
// of the RF data partition as 0xFF. The dump must hold plan.data_end bytes. Whatever the
// method, the image never changes when the dump is rewritten later. beside_copy runs just
// before the bytes are copied where they cannot be shared: work that can go on beside a
// copy of some milliseconds.
void write_image(const dump_file& dump, int out, const image_plan& plan, const std::string& out_name,
                 copy_method method = copy_method::fastest,
                 const std::function<void()>& beside_copy = {});

}  // namespace flashimg
