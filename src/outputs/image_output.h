// The default output: the listing, the checks, the image file and its write_flash line.
#pragma once

#include <string>

#include "outputs/dump_context.h"

namespace flashimg {

// Where the dump's image goes: beside it, or where --output says.
std::string image_path(const dump_context& ctx);

// Fails where the image's name cannot be had, or would replace a dump or an image of the run.
void vet_image_path(dump_context& ctx);

// The calling sequence: read the table, list it, plan the image, create the image file,
// share or copy its bytes (the checks run beside a copy, in line beside a reflink), report
// the checks, place the image, print the line, commit.
void write_image(dump_context& ctx);

}  // namespace flashimg
