// Copying the image's bytes from the dump: the dump's first data_end bytes, with the RF data
// partition's range written as 0xFF.
#pragma once

#include <string>

#include "file_io.h"
#include "image_extract.h"

namespace flashimg {

enum class copy_method {
  fastest,   // shares the dump's blocks where the filesystem can (a reflink), else copies
             // the fastest way measured: in the kernel, or from a mapping where it refuses
  kernel,    // copy_file_range only (no reflink asked for); mapped where it is refused
  mapped,    // from a private mapping of the dump, a window at a time; buffered where it
             // cannot be mapped
  buffered,  // read into a buffer of our own, a chunk at a time
};

// Writes the image to out, an empty file: the dump's first plan.data_end bytes, with those
// of the RF data partition as 0xFF. The dump must hold plan.data_end bytes. Whatever the
// method, the image never changes when the dump is rewritten later.
void write_image(const dump_file& dump, int out, const image_plan& plan, const std::string& out_name,
                 copy_method method = copy_method::fastest);

}  // namespace flashimg
