// The outputs a run can make of a dump, one row each, as cbfstool keeps its commands in a
// table. The driver opens the dump, asks the row to vet what it will write, prints the dump's
// header line where there are several, and runs the row. The command line refuses the
// options a row does not take, and --help, the manual page and the completion say which
// those are from the rows.
//
// Adding an output: a value of output_kind (outputs/run_options.h) and the option that
// chooses it (cli/command_line.cpp, with the help, the manual and the completion), a module
// of outputs/ whose one entry point takes the dump_context, and its row in outputs.cpp.
#pragma once

#include <span>

#include "outputs/dump_context.h"
#include "outputs/run_options.h"

namespace flashimg {

// The options that only some outputs follow, by what they change; every output takes the
// others (-v, --json, --strict, --partition-table-offset).
enum option_group : unsigned {
  takes_image_path = 1u << 0,    // -o: where the image goes
  takes_image_ranges = 1u << 1,  // --keep-rf, --erase: what the image holds erased
  takes_nvs_edits = 1u << 2,     // --forget-secrets, --nvs-erase, --nvs-set: the image's NVS
  takes_line = 1u << 3,          // --port, --baud, --flash-*, --esptool: the write_flash line
  takes_nvs_values = 1u << 4,    // --show-secrets: NVS values printed or written
};
inline constexpr option_group option_groups[] = {takes_image_path, takes_image_ranges, takes_nvs_edits, takes_line,
                                                 takes_nvs_values};

struct output_row {
  output_kind kind;
  const char* option;  // the option that chooses it ("--csv"); "" for the image, which none does
  unsigned takes;      // the option groups it follows
  // With the option of another row: --split with --nvs-csv writes NVS values too.
  const char* with_option = "";
  unsigned takes_with = 0;
  // Fails where a file the output would write cannot be had, before anything of the dump is
  // printed; nullptr where the output writes no file of its own, or finds out as it goes.
  void (*vet)(dump_context&) = nullptr;
  // Makes the output: reads the dump through the context, writes to its streams and files.
  void (*make)(dump_context&) = nullptr;
  // Takes a filesystem image given alone (no table, bytes a filesystem reader takes whole)
  // as one partition, as well as a dump.
  bool reads_filesystem_images = false;
};

const output_row& output_for(output_kind kind);
std::span<const output_row> output_rows();

// The option groups the run's output follows, with what its other options add.
unsigned groups_taken(const run_options& options);

}  // namespace flashimg
