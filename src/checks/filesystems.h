// The filesystems a clone carries: every data partition read by the LittleFS, SPIFFS and FAT
// readers in turn, whatever its subtype says (Arduino and PlatformIO keep LittleFS in spiffs
// partitions), and what each holds and what is damaged as its own mount would take it. Only
// -v, --json, --files and --extract read them: a plain run has no use for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "checks/dump_survey.h"
#include "formats/filesystem.h"
#include "formats/partition_table.h"
#include "image/image_plan.h"

namespace flashimg {

// A filesystem found in a partition, or in a bare image given alone.
struct partition_filesystem {
  std::optional<std::size_t> part;  // the partition's index in the table; nullopt for a bare image
  std::string label;                // the partition's, or the bare image's name without its extension
  std::uint64_t offset = 0;         // where the partition lies (0 for a bare image)
  std::uint64_t size = 0;
  bool cut = false;                 // the dump ends inside the partition
  filesystem fs;
};

// The readers tried on range: LittleFS and FAT, whose first blocks name them (FAT first
// where the subtype is ESP-IDF's fat, 0x81), then SPIFFS, which only its structure tells;
// nullopt where none reads it.
std::optional<filesystem> read_filesystem(const reader& range, std::uint8_t subtype);

// Every data partition of parts that holds a filesystem, in table order, but those the
// image erases (plan.erases): the clone carries nothing of them. Each partition is read
// through a map of it where the dump gives one, else through the dump itself.
std::vector<partition_filesystem> find_filesystems(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                                                   const image_plan& plan);

// The whole input as one filesystem partition labelled label: a littlefs.bin, spiffs.bin or
// fatfs image as a build makes it; nullopt where no reader takes it.
std::optional<partition_filesystem> read_bare_filesystem(const byte_source& input, const std::string& label);

// "LittleFS 2.0", "SPIFFS", "FAT16": the format as people name it.
std::string format_title(const filesystem& fs);
// "the LittleFS 2.0 filesystem in partition 'storage' at 0x310000", "the SPIFFS image".
std::string filesystem_named(const partition_filesystem& p);

// What a filesystem's own mount would refuse, repair or drop is a warning (fs.damaged) that
// names the first problem; -v says what each holds and lists every problem. A partition the
// dump cuts is left to the cut's own warning and failure: its reader names the cut, which is
// the dump's, not the board's. parts lets -v name the data partitions whose subtype says
// filesystem but that hold none.
void report_filesystems(const std::vector<partition_filesystem>& found, const std::vector<esp_partition_info_t>& parts,
                        dump_report& r);

}  // namespace flashimg
