// The checks of a whole dump that tell, before the user flashes, whether its image will
// boot on another board: the bootloader and the chip, the app images, which app boots, what
// is bound to the source board's keys, what the printed command changes, a table at another
// offset, the flash size, and what the image's erased ranges cover. Every finding is a
// warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_source.h"
#include "checks/dump_rules.h"
#include "checks/dump_survey.h"
#include "checks/filesystems.h"
#include "formats/nvs_report.h"
#include "image/esptool_command.h"
#include "image/image_plan.h"
#include "formats/partition_table.h"

namespace flashimg {

class app_checks;  // checks/app_checks.h: the app images, checked in threads of their own

// Checks the dump whose table (read at table_offset) is partition_data and whose image is
// planned as plan. Reads at most the bootloader, the app images and a few small areas, a
// bounded piece at a time. Never throws for what the dump holds; a failed read of the dump
// is thrown as an error.
dump_report check_dump(const byte_source& dump, const partition_data_t& partition_data, std::uint64_t table_offset,
                       const image_plan& plan, const esptool_settings& esptool = {});
// The same on what was surveyed already.
dump_report check_dump(const dump_survey& s, const esptool_settings& esptool = {});
// The same, with the app images those apps checks started (on the same dump and table).
dump_report check_dump(const byte_source& dump, const partition_data_t& partition_data, std::uint64_t table_offset,
                       const image_plan& plan, const esptool_settings& esptool, app_checks& apps);

// --verbose: what the image leaves out of the dump, the data (bytes other than 0xFF) past the
// end of its last partition; nullopt where there is none. Reads all of the dump past that end.
std::optional<std::string> describe_dropped_data(const byte_source& dump, const image_plan& plan);

// The same checks, and what they read and judged, for --json: the survey, and the verdict on
// its boot (nullopt where the boot was not judged: an input that is no whole-flash dump, or
// one cut short before its otadata). With filesystems, the filesystems of the data
// partitions too (checks/filesystems.h), their warnings and details after the others'.
struct dump_findings {
  dump_report report;
  std::optional<dump_survey> survey;
  std::optional<boot_verdict> verdict;
  std::vector<partition_filesystem> filesystems;
};
dump_findings find_in_dump(const byte_source& dump, const partition_data_t& partition_data, std::uint64_t table_offset,
                           const image_plan& plan, const esptool_settings& esptool, app_checks& apps,
                           bool filesystems = false);
dump_findings find_in_survey(const dump_survey& s, const esptool_settings& esptool = {}, bool filesystems = false);

}  // namespace flashimg
