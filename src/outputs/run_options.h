// What the command line asks of each dump: which output, and the options the outputs read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/nvs_write.h"
#include "formats/partition_table.h"
#include "image/encrypted_image.h"
#include "image/esptool_command.h"

namespace flashimg {

// What a run makes of each dump: a row of outputs/outputs.cpp.
struct output_row;

// --nvs-erase NAMESPACE[:KEY].
struct nvs_erase_request {
  std::string name_space;
  std::optional<std::string> key;  // every key of the namespace where absent
};

struct run_options {
  const output_row* output = nullptr;                   // the row an option chose; nullptr: the image's
  bool output_with = false;                             // the row's with_option too (--split with --nvs-csv)
  bool verbose = false;                                 // --verbose, -v
  bool json = false;                                    // --json: one document on out for the run
  bool strict = false;                                  // --strict: exit 3 on a warning that fails it
  std::uint64_t table_offset = default_table_offset;    // --partition-table-offset
  bool table_offset_given = false;                      // the user said a table is there
  std::optional<std::string> output_path;               // --output, -o
  std::string split_dir;                                // --split
  std::string extract_dir;                              // --extract
  esptool_settings esptool;                             // --port, --baud, --flash-*, --esptool
  bool keep_rf = false;                                 // --keep-rf
  std::vector<std::string> erase_labels;                // --erase, in the order given
  bool show_secrets = false;                            // --show-secrets
  bool forget_secrets = false;                          // --forget-secrets
  std::vector<nvs_erase_request> nvs_erase;             // --nvs-erase, in the order given
  std::vector<nvs_setting> nvs_set;                     // --nvs-set, in the order given
  std::optional<std::string> flash_key;                 // --flash-key: the dump's flash encryption key
  std::optional<unsigned> flash_crypt_config;           // --flash-crypt-config: the ESP32's eFuse
  image_cipher cipher = image_cipher::as_dumped;        // --decrypt, --encrypt-for
  std::string target_key;                               // --encrypt-for: the target board's key
  std::optional<unsigned> target_crypt_config;          // --target-crypt-config: the target ESP32's eFuse
  std::vector<std::string> dumps;                       // in the order given
};

}  // namespace flashimg
