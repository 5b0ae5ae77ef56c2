// The rules of ESP-IDF's second-stage bootloader that not every release has, one row each:
// the releases that took it (per chip where they differ), what older bootloaders do, what it
// refuses, and the ESP-IDF function it follows. The checks ask this table which rules a dump's
// bootloader has; -v's list of them and docs/boot-checks.md's table of them are made from its rows.
// A new rule is a row here, its predicate where the checks apply it, and its test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bootloader/idf_version.h"
#include "formats/chips.h"

namespace flashimg {

enum class version_rule : std::size_t {
  fallback,                // bootloader_utility_load_boot_image tries the other apps
  no_ota_app_guard,        // a valid otadata entry and no OTA app boot the factory app
  otadata_state,           // an otadata entry's state is read
  load_addresses,          // verify_load_addresses
  maps_past_16mib,         // image_load takes an app partition over 16 MiB
  app_description,         // verify_segment_header requires the description's magic
  mmu_page_from_description,  // verify_segment_header maps on the description's page
  first_segment_length,    // verify_segment_header: a first segment of 256 bytes or more
  efuse_block_revision,    // process_segment_data reads segment 0's eFuse block revisions
  signature_sector_fits,   // process_appended_hash_and_sig: a signed app's sector in its partition
  reads_32mb_code,         // update_flash_config reads size code 5
  reads_64mb_codes,        // update_flash_config reads size codes 6 and 7
};

// A chip whose releases differ from the row's.
struct chip_releases {
  std::uint16_t chip = 0;
  idf_since releases;
};

struct version_rule_row {
  version_rule rule;
  const char* id;                          // "load-addresses": docs/boot-checks.md's name for it
  idf_since releases;                      // on every chip but those in chips
  std::span<const chip_releases> chips;    // the chips whose releases differ
  const char* unreleased;                  // where no release has it yet, the builds that do; else nullptr
  // Whether it refuses what older bootloaders take (they lack a check); otherwise older
  // bootloaders do something else, and the later way is the usual one.
  bool refusal;
  const char* before;    // what a bootloader before the releases does: "no check of the RAM an app loads into"
  const char* refuses;   // for a refusal, what it refuses: "an app without its description"; else ""
  const char* function;  // the ESP-IDF function it follows
};

std::span<const version_rule_row> version_rules();
const version_rule_row& row_of(version_rule r);

// The releases that took the rule on the chip with that id.
const idf_since& releases_of(version_rule r, std::uint16_t chip_id);
// Whether a bootloader of that chip and version (nullopt: not read) has the rule.
follows bootloader_has(version_rule r, std::uint16_t chip_id, const std::optional<idf_version>& v);
// "ESP-IDF v5.4", "ESP-IDF v5.3.4, v5.4.2 and v5.5", or for a rule in no release yet the
// builds that have it ("ESP-IDF's master since June 2026").
std::string releases_name(version_rule r, std::uint16_t chip_id);
// "bootloaders from ESP-IDF v5.4 on", "bootloaders built from ESP-IDF's master since June 2026".
std::string bootloaders_with(version_rule r, std::uint16_t chip_id);

// The releases whose bootloader reads a header's flash size code (high nibble of byte 3) as
// the size it names on the chip: every one for codes up to 4 (16 MB), none for codes past 7.
idf_since reads_size_code(std::uint16_t chip_id, unsigned code);

// -v: the rules of a bootloader's version that not every release of its chip has, as the
// checks apply them: the older ways it keeps, the later refusals it makes, and the rules its
// version does not tell; "none" where it has only what every release has.
std::string version_rules_text(std::uint16_t chip_id, const std::optional<idf_version>& v);
// The row's state for a bootloader, as -v names it: "no check of the RAM an app loads into
// (changed in ESP-IDF v3.3.6 and v4.1)", "an app without its description refused (from ESP-IDF
// v5.4)", "maybe ..."; "" where the rule is not worth naming for it (every release of the chip
// has the same, or it has the later way of a rule that refuses nothing).
std::string version_rule_state(const version_rule_row& row, std::uint16_t chip_id, const std::optional<idf_version>& v);
// docs/boot-checks.md's column of a row's releases: "v5.4 on the ESP32-C2, C6, H2, C61, H21, H4 and
// S31; never on the others".
std::string releases_by_chip(const version_rule_row& row);

}  // namespace flashimg
