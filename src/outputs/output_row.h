// One output's row (outputs/outputs.cpp holds them all, outputs.h says how they are used):
// what the context a dump is read through needs to know of the output it is read for,
// without the table and the outputs it names.
#pragma once

#include <string>

#include "outputs/run_options.h"

namespace flashimg {

class dump_context;

// The options that only some outputs follow, by what they change; every output takes the
// others (-v, --json, --strict, --partition-table-offset, and --flash-key and
// --flash-crypt-config, by which every output reads an encrypted dump).
enum option_group : unsigned {
  takes_image_path = 1u << 0,    // -o: where the image goes
  takes_image_ranges = 1u << 1,  // --keep-rf, --erase: what the image holds erased
  takes_nvs_edits = 1u << 2,     // --forget-secrets, --nvs-erase, --nvs-set: the image's NVS
  takes_line = 1u << 3,          // --port, --baud, --flash-*, --esptool: the write_flash line
  takes_nvs_values = 1u << 4,    // --show-secrets: NVS values printed or written
  takes_image_cipher = 1u << 5,  // --decrypt, --encrypt-for, --target-crypt-config: what the image's encrypted parts hold
};
inline constexpr option_group option_groups[] = {takes_image_path, takes_image_ranges, takes_nvs_edits, takes_line,
                                                 takes_nvs_values, takes_image_cipher};

struct output_row {
  // The option that chooses it ("--csv"); "" for the image, which is made when none does.
  const char* option;
  // The option's value where it takes one: its name in --help ("DIR"), what a message says
  // it needs ("a folder") and where it goes.
  const char* value_name = nullptr;
  const char* value_needs = nullptr;
  std::string run_options::*value_to = nullptr;
  // --help's text for it, its lines after the first indented there.
  const char* help = "";
  // The image an output writes beside the dump or at -o; the other outputs print or write
  // something else ("Instead of the image" in --help and the manual page).
  bool writes_image = false;
  unsigned takes = 0;  // the option groups it follows
  // With the option of another row: --split with --nvs-csv writes NVS values too. Given in
  // either order, the two choose this row (run_options::output_with).
  const char* with_option = "";
  unsigned takes_with = 0;
  // Fails where a file the output would write cannot be had, before anything of the dump is
  // printed; nullptr where the output writes no file of its own, or finds out as it goes.
  void (*vet)(dump_context&) = nullptr;
  // Makes the output: reads the dump through the context, writes to its streams and files.
  void (*make)(dump_context&) = nullptr;
  // Made of the files of the filesystems (checks/filesystems.h), which the checks read then
  // as for -v and --json; and a filesystem image given alone (no table, bytes a filesystem
  // reader takes whole) is taken as one partition, as well as a dump.
  bool reads_filesystems = false;
};

// The option groups a run of row follows, with what its other options add.
inline unsigned groups_taken(const output_row& row, const run_options& options) {
  return row.takes | (options.output_with ? row.takes_with : 0);
}

// Whether the checks read the filesystems of the data partitions: for what -v and --json
// say of them, and for the outputs made of their files. A plain run does not.
inline bool reads_filesystems(const output_row& row, const run_options& options) {
  return options.verbose || options.json || row.reads_filesystems;
}

}  // namespace flashimg
