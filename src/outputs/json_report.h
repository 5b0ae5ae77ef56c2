// The pieces of the --json document: one object per dump, with every key there from the start
// (null or empty until an output fills it), so that scripts and the schema
// (docs/flashimg.schema.json) see one shape wherever a dump failed. --nvs, --csv, --split and
// --map each add a key of their own: "nvs_items", "csv", "split", "map"; --nvs-csv "nvs_csv".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "checks/dump_checks.h"
#include "checks/filesystems.h"
#include "formats/nvs.h"
#include "formats/nvs_report.h"
#include "formats/partition_table.h"
#include "image/encrypted_image.h"
#include "image/esptool_command.h"
#include "image/flash_layout.h"
#include "image/image_plan.h"

namespace flashimg {

// The document's version: a change that could break a script that reads it raises it.
inline constexpr unsigned json_schema_version = 1;

// The run's document, without its dumps and exit status yet.
json::value json_run();
// A dump's object, all keys null or empty but its path.
json::value json_dump(const std::string& path);

// Sets key to text, and key_bytes to its bytes in hex where text is not valid UTF-8 (the
// string then holds U+FFFD in their place).
void set_text(json::value& object, const std::string& key, const std::string& text);
// Sets key to n and key_hex to "0x..." for people.
void set_hex(json::value& object, const std::string& key, std::uint64_t n);

// --flash-key: how the dump was read, what was decrypted, and the NVS read through its keys.
json::value json_encryption(const decrypted_dump& d, const std::string& key_file);
json::value json_warning(const warning& w);
json::value json_table(const std::vector<esp_partition_info_t>& parts, std::uint64_t table_offset,
                       const partition_data_t& partition_data);
json::value json_image(const std::string& path, const image_plan& plan, const std::vector<esp_partition_info_t>& parts);
json::value json_command(const std::vector<std::string>& arguments, const std::string& line);
// The chip, the bootloader, the apps, otadata and the boot's verdict, into the dump's object.
void set_checks(json::value& dump, const dump_survey& s, const std::optional<boot_verdict>& verdict);
// What each NVS partition that the image keeps carries.
json::value json_nvs_summary(const dump_survey& s, const nvs_app& app);
// One item of --nvs: a secret's value is null unless show_secrets.
json::value json_nvs_item(const std::string& label, const nvs::item& it, bool show_secrets);
// What -v says of each filesystem found: where, its format and geometry, its counts and
// space, its problems.
json::value json_filesystems(const std::vector<partition_filesystem>& found);
// --files: every file of them, in --files' order.
json::value json_files(const std::vector<partition_filesystem>& found);
// --split: the folder and its files, and which of them esptool.py encrypts as it writes them.
json::value json_split(const std::string& dir, const std::vector<flash_file>& files,
                       const std::vector<flash_file>& encrypted = {});
// --map: every region in address order.
json::value json_map(const flash_layout& layout, const std::vector<esp_partition_info_t>& parts);

}  // namespace flashimg
