// What ESP-IDF's bootloader refuses when it loads an app that check_app_image found valid
// (esp_image_format.c: image_load, verify_segment_header, verify_load_addresses,
// process_segment_data), as a bootloader of a given ESP-IDF version does: the load rules of
// version_rules.h applied to an app.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bootloader/idf_version.h"
#include "formats/app_image.h"
#include "formats/chips.h"

namespace flashimg {

// What a load rule finds in an app partition of partition_size bytes (nullopt version: the
// bootloader's is not known). Judged by the chip the app's header names; nothing for a chip not
// known here.
struct load_problem {
  std::string text;                   // "" when nothing
  follows refused = follows::no;      // maybe: some bootloaders or chips refuse it, the dump does not tell
  std::string which;                  // for maybe: "bootloaders from ESP-IDF v5.4 on refuse it"
  caveat_untold untold = caveat_untold::bootloader_version;  // for maybe: what would tell
  bool ends_boot = false;             // the bootloader loads it, jumps to it and tries nothing after it
};
load_problem app_load_problem(const app_image_check& app, std::uint64_t partition_size,
                              const std::optional<idf_version>& bootloader);

// The MMU page on which the bootloader of the app's chip maps its segments from flash.
std::uint64_t mmu_page(const app_image_check& app, const chip& c, const std::optional<idf_version>& bootloader);

// The checked app marked refused where its bootloader refuses it, or given a caveat where
// only some do.
void apply_load_rules(app_image_check& app, std::uint64_t partition_size, const std::optional<idf_version>& bootloader);

// The highest eFuse block revision a chip can hold: two bits of major, three of minor
// (EFUSE_BLK_VERSION_MAJOR and _MINOR on every chip that has them), v3.7.
inline constexpr std::uint16_t highest_efuse_block_revision = 307;

}  // namespace flashimg
