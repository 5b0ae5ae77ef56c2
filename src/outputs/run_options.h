// What the command line asks of each dump: which output, and the options the outputs read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/nvs_write.h"
#include "formats/partition_table.h"
#include "image/esptool_command.h"

namespace flashimg {

// What a run makes of each dump.
enum class output_kind {
  image,  // the listing, the checks, the image and its write_flash line
  nvs,    // --nvs: every NVS entry
  nvs_csv,  // --nvs-csv: each NVS partition as the NVS generator's CSV
  csv,    // --csv: the table as ESP-IDF's partition CSV
  split,  // --split DIR: each part of the dump in a file of its own
  map,    // --map: a flash map for people
  files,    // --files: every file of the filesystem partitions
  extract,  // --extract DIR: those files written into DIR
};

// --nvs-erase NAMESPACE[:KEY].
struct nvs_erase_request {
  std::string name_space;
  std::optional<std::string> key;  // every key of the namespace where absent
};

struct run_options {
  output_kind output = output_kind::image;
  bool verbose = false;                                 // --verbose, -v
  bool json = false;                                    // --json: one document on out for the run
  bool strict = false;                                  // --strict: exit 3 on a warning that fails it
  std::uint64_t table_offset = default_table_offset;    // --partition-table-offset
  bool table_offset_given = false;                      // the user said a table is there
  std::optional<std::string> output_path;               // --output, -o
  std::string split_dir;                                // --split
  bool split_nvs_csv = false;                           // --nvs-csv with --split: the CSVs in the split
  std::string extract_dir;                              // --extract
  esptool_settings esptool;                             // --port, --baud, --flash-*, --esptool
  bool keep_rf = false;                                 // --keep-rf
  std::vector<std::string> erase_labels;                // --erase, in the order given
  bool show_secrets = false;                            // --show-secrets
  bool forget_secrets = false;                          // --forget-secrets
  std::vector<nvs_erase_request> nvs_erase;             // --nvs-erase, in the order given
  std::vector<nvs_setting> nvs_set;                     // --nvs-set, in the order given
  std::vector<std::string> dumps;                       // in the order given

  // Whether the checks read the filesystems of the data partitions: for what -v and --json
  // say of them, and for the outputs made of their files. A plain run does not.
  bool reads_filesystems() const {
    return verbose || json || output == output_kind::files || output == output_kind::extract;
  }
};

}  // namespace flashimg
