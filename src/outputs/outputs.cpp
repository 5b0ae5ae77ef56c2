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

constexpr unsigned image_options = takes_image_path | takes_image_ranges | takes_nvs_edits | takes_line;

constexpr std::array rows{
    output_row{output_kind::image, "", image_options, "", 0, vet_image_path, write_image},
    // The NVS listings take the edits too: they list what the image's NVS would hold.
    output_row{output_kind::nvs, "--nvs", takes_nvs_values | takes_nvs_edits, "", 0, nullptr, list_nvs},
    output_row{output_kind::nvs_csv, "--nvs-csv", takes_nvs_values | takes_nvs_edits, "", 0, nullptr, write_nvs_csv},
    output_row{output_kind::csv, "--csv", 0, "", 0, nullptr, write_csv},
    // The split holds what the image holds, and its line is the image's.
    output_row{output_kind::split, "--split", takes_image_ranges | takes_nvs_edits | takes_line, "--nvs-csv",
               takes_nvs_values, nullptr, write_split},
    // The map shows what the image erases.
    output_row{output_kind::map, "--map", takes_image_ranges, "", 0, nullptr, write_map},
};

}  // namespace

const output_row& output_for(output_kind kind) {
  for (const output_row& row : rows) {
    if (row.kind == kind) return row;
  }
  // Every kind has its row; a kind without one is this program's bug.
  throw std::logic_error("no output row for this output");
}

std::span<const output_row> output_rows() { return rows; }

unsigned groups_taken(const run_options& options) {
  const output_row& row = output_for(options.output);
  return row.takes | (options.output == output_kind::split && options.split_nvs_csv ? row.takes_with : 0);
}

}  // namespace flashimg
