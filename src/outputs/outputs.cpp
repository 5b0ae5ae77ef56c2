/*
 * Maps each output kind to the functions that vet and make it, so a caller picks a row once and
 * needs no switch of its own.
 */
#include "outputs/outputs.h"

#include <array>
#include <stdexcept>

#include "outputs/csv_output.h"
#include "outputs/dump_split.h"
#include "outputs/flash_map.h"
#include "outputs/image_output.h"
#include "outputs/nvs_output.h"

namespace flashimg {

namespace {

// Rows are found by kind, so their order is free. Only the image has a vetting step; callers must
// test vet for null.
constexpr std::array rows{
    output_row{output_kind::image, vet_image_path, write_image},
    output_row{output_kind::nvs, nullptr, list_nvs},
    output_row{output_kind::nvs_csv, nullptr, write_nvs_csv},
    output_row{output_kind::csv, nullptr, write_csv},
    output_row{output_kind::split, nullptr, write_split},
    output_row{output_kind::map, nullptr, write_map},
};

}  // namespace

// The reference is to a constant with static lifetime, so it may be kept.
const output_row& output_for(output_kind kind) {
  for (const output_row& row : rows) {
    if (row.kind == kind) return row;
  }
  // Every kind has its row; a kind without one is this program's bug.
  throw std::logic_error("no output row for this output");
}

}  // namespace flashimg
