// Copying the image's bytes from the dump: the dump's first data_end bytes, with the RF
// data partition's range written as 0xFF.
#pragma once

#include <string>

#include "file_io.h"
#include "image_extract.h"

namespace flashimg {

enum class copy_method {
  mapped,    // from a private mapping of the dump; buffered where it cannot be mapped
  buffered,  // read into a buffer of our own, a chunk at a time
};

// Writes the image to out: the dump's first plan.data_end bytes, with those of the RF data
// partition as 0xFF. The dump must hold plan.data_end bytes.
void write_image(const dump_file& dump, int out, const image_plan& plan, const std::string& out_name,
                 copy_method method = copy_method::mapped);

}  // namespace flashimg
