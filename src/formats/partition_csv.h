// The partition table as the partitions.csv that ESP-IDF's build reads, in the form its
// table tool writes one, for a table that the CSV rebuilds byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/partition_table.h"

namespace flashimg {

struct partition_csv {
  std::string text;           // the two '#' header lines, then one line per partition
  bool has_checksum = true;   // false: ESP-IDF rebuilds the table only with its MD5 entry off
  bool places_entries = false;  // the table has bootloader or partition table entries (type 2 or 3)
  // The options ESP-IDF's gen_esp32part.py needs to rebuild the table from the CSV, such as
  // "--primary-bootloader-offset 0x1000"; "" where it needs none.
  std::string tool_options;
  // What ESP-IDF's build refuses in the table, one rule broken each ("partition nvs at 0x9100
  // is not aligned to 0x1000, as a data partition must be"): the build runs gen_esp32part.py
  // with its checks (PartitionTable.verify), which --no-verify turns off.
  std::vector<std::string> build_refusals;
};

// The CSV of the table read at table_offset. Fails, naming file, where ESP-IDF's table tool
// would rebuild other bytes from any CSV: a label that a CSV field cannot carry, a flag bit
// it has no name for, an entry that is not a partition, a checksum entry that does not
// match, bytes after the end of the table, partitions that overlap or are out of order, or
// bootloader and partition table entries that the tool would place or size otherwise.
partition_csv table_csv(const partition_data_t& partition_data, std::uint64_t table_offset, const std::string& file);

// "nvs", "ota_3", "tee_0", "recovery": ESP-IDF's name for a subtype of its type; "" where
// it has none.
std::string subtype_name(std::uint8_t type, std::uint8_t subtype);

// "app", "data", "bootloader" or "partition_table"; "" for other types.
std::string type_name(std::uint8_t type);

}  // namespace flashimg
