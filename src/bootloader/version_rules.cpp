/*
 * Holds the fixed table of bootloader rules and answers, for a chip and a version, whether a rule
 * applies and how to word it. A query finds the rule's row by its enum value, picks the chip's own
 * release list or else the row's, and lets idf_since::in weigh the version against that list. The
 * text functions go through the same lookup, so what they report matches what bootloader_has
 * decides. Everything they share is constexpr, so no call has to come before another.
 */
#include "bootloader/version_rules.h"

#include <algorithm>
#include <array>
#include <vector>

namespace flashimg {

namespace {

// releases_of compares these with the id its caller passes, which load_rules.cpp takes from
// chips(). An id that differs from the one there would match no exception, and the chip would
// silently get the row's releases.
constexpr std::uint16_t esp32 = 0x0000, esp32s2 = 0x0002, esp32s3 = 0x0009, esp32c2 = 0x000C, esp32c6 = 0x000D,
                        esp32h2 = 0x0010, esp32p4 = 0x0012, esp32c61 = 0x0014, esp32c5 = 0x0017, esp32h21 = 0x0019,
                        esp32h4 = 0x001C, esp32s31 = 0x0020;

constexpr idf_since v3_0 = {{{{3, 0, 0}}}};
constexpr idf_since v3_1 = {{{{3, 1, 0}}}};
// The newest single-release list that idf_since::in still answers yes for when the version is
// unknown; from v3.3.1 on, as with v5_4 below, the answer is maybe.
constexpr idf_since v3_3 = {{{{3, 3, 0}}}};
constexpr idf_since v5_4 = {{{{5, 4, 0}}}};

// "fixed image cannot exceed 16MB issue", on three branches, for the chips with
// SOC_SPI_MEM_SUPPORT_CACHE_32BIT_ADDR_MAP.
constexpr idf_since past_16mib = {{{{5, 3, 4}, {5, 4, 2}, {5, 5, 0}}}};
// A chip left out here gets the row's since_never, so bootloader_has says no for it at every
// version, and also when the version is unknown.
constexpr std::array<chip_releases, 6> maps_past_16mib = {{{esp32s3, past_16mib}, {esp32p4, past_16mib},
                                                            {esp32c61, past_16mib}, {esp32c5, past_16mib},
                                                            {esp32h4, past_16mib}, {esp32s31, past_16mib}}};

// verify_segment_header reads the app description under SOC_MMU_PAGE_SIZE_CONFIGURABLE only.
constexpr std::array<chip_releases, 7> configurable_page = {{{esp32c2, v5_4}, {esp32c6, v5_4}, {esp32h2, v5_4},
                                                             {esp32c61, v5_4}, {esp32h21, v5_4}, {esp32h4, v5_4},
                                                             {esp32s31, v5_4}}};

// "fix(esp_image_format): verify length of segment #0 for app description", on master only.
constexpr idf_since master_june_2026 = {{{{6, 1, 0}}}};

// "feat(bootloader): support to check efuse block revision", on four branches; the ESP32
// has no block revision to check.
constexpr idf_since efuse_block_revision = {{{{5, 1, 7}, {5, 2, 3}, {5, 3, 2}, {5, 4, 0}}}};
// The reverse of the lists above: the row names the releases, and the exception takes the rule
// away from one chip.
constexpr std::array<chip_releases, 1> efuse_but_esp32 = {{{esp32, since_never}}};

// update_flash_config's cases for 32, 64 and 128 MB ("Make bootloader flash size accurate",
// on three branches; earlier on some chips: "add support for Flash 32MB..128MB (S2, S3)", the
// P4's "support 32bit address", the C5's "Add 32M flash support").
constexpr idf_since sizes_fixed = {{{{5, 4, 4}, {5, 5, 2}, {6, 0, 0}}}};
// Without a v5.4 entry, v5.4.4 is older than the newest first and answers no, where sizes_fixed
// answers yes.
constexpr idf_since sizes_fixed_v5_5 = {{{{5, 5, 2}, {6, 0, 0}}}};  // chips new in v5.5
// v4.4.1 answers no and v4.4.2 yes by their branch; v4.3.5 has no branch entry and is older than
// v5.0, so no.
constexpr idf_since sizes_s2_s3 = {{{{4, 4, 2}, {5, 0, 0}}}};
constexpr idf_since sizes_p4 = {{{{5, 3, 2}, {5, 4, 0}}}};
// Starts at v5.5.0, not v5.5.2 as in sizes_fixed, which is why the 32 MB code has its own list for
// this chip.
constexpr idf_since size_32mb_c5 = {{{{5, 4, 4}, {5, 5, 0}}}};
constexpr std::array<chip_releases, 7> size_32mb = {{{esp32s2, sizes_s2_s3}, {esp32s3, sizes_s2_s3},
                                                     {esp32p4, sizes_p4}, {esp32c5, size_32mb_c5},
                                                     {esp32h21, sizes_fixed_v5_5}, {esp32h4, sizes_fixed_v5_5},
                                                     {esp32s31, since_always}}};
// The ESP32-C5 is absent here, so the row's sizes_fixed holds for it: its v5.5.1 bootloader reads
// code 5 but not codes 6 and 7.
constexpr std::array<chip_releases, 6> sizes_64mb = {{{esp32s2, sizes_s2_s3}, {esp32s3, sizes_s2_s3},
                                                      {esp32p4, sizes_p4}, {esp32h21, sizes_fixed_v5_5},
                                                      {esp32h4, sizes_fixed_v5_5}, {esp32s31, since_always}}};

// In the order -v names them.
constexpr std::array<version_rule_row, 12> table = {{
    {version_rule::fallback, "fallback", v3_0, {}, nullptr, false,
     "no fallback from the app it picks to the others", "", "bootloader_utility_load_boot_image"},
    {version_rule::no_ota_app_guard, "otadata-without-ota-app", v3_1, {}, nullptr, false,
     "a valid otadata entry with no OTA app stops it", "", "bootloader_utility_get_selected_boot_partition"},
    {version_rule::otadata_state, "otadata-state", v3_3, {}, nullptr, false,
     "otadata entries taken in any state", "", "bootloader_common_ota_select_valid"},
    {version_rule::load_addresses, "load-addresses", {{{{3, 3, 6}, {4, 1, 0}}}}, {}, nullptr, true,
     "no check of the RAM an app loads into", "an app segment loaded outside the chip's RAM", "verify_load_addresses"},
    {version_rule::maps_past_16mib, "partition-over-16mib", since_never, maps_past_16mib, nullptr, false,
     "app partitions over 16 MiB refused", "", "image_load"},
    {version_rule::app_description, "app-description", since_never, configurable_page, nullptr, true,
     "no app description required", "an app without its description", "verify_segment_header"},
    {version_rule::mmu_page_from_description, "mmu-page-from-description", since_never, configurable_page, nullptr,
     false, "the MMU page of the app's flash size, whatever its description gives", "", "verify_segment_header"},
    {version_rule::first_segment_length, "first-segment-length", master_june_2026, {},
     "ESP-IDF's master since June 2026", true, "no check of the first segment's length",
     "an app whose first segment is under 256 bytes", "verify_segment_header"},
    {version_rule::efuse_block_revision, "efuse-block-revision", efuse_block_revision, efuse_but_esp32, nullptr, true,
     "no check of an app's eFuse block revision",
     "an app whose eFuse block revision range (read from its first segment, description or not) leaves out the "
     "chip's",
     "bootloader_common_check_efuse_blk_validity"},
    {version_rule::signature_sector_fits, "signature-sector-fits", {{{{4, 4, 3}, {5, 0, 0}}}}, {}, nullptr, true,
     "a signed app's signature sector read wherever it lies",
     "a signed app whose signature sector runs past its partition", "process_appended_hash_and_sig"},
    {version_rule::reads_32mb_code, "32mb-size-code", sizes_fixed, size_32mb, nullptr, false,
     "a flash size of 32 MB taken for 2 MB", "", "update_flash_config"},
    {version_rule::reads_64mb_codes, "64mb-size-codes", sizes_fixed, sizes_64mb, nullptr, false,
     "flash sizes of 64 and 128 MB taken for 2 MB", "", "update_flash_config"},
}};

// Runs at compile time. A new rule needs its row at the index of its enum value and the array's
// size raised with it; a row left out at the end is zero-filled, reads as fallback and fails the
// comparison.
constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (static_cast<std::size_t>(table[i].rule) != i) return false;
  }
  return true;
}
static_assert(in_enum_order(), "row_of finds a rule's row at its enum's value");

// "ESP32-S3" after another chip's name: "S3"; the ESP32 stays the ESP32.
std::string short_chip_name(const chip& c, bool first) {
  const std::string name = c.name;
  // Plain "ESP32" lacks the hyphen, so it is kept whole wherever it stands in the list.
  if (first || !name.starts_with("ESP32-")) return name;
  return name.substr(6);
}

// A list of chip names as docs/boot-checks.md writes them: "the ESP32-S3, P4 and C61".
std::string chip_list(const std::vector<const chip*>& list) {
  std::string text = "the ";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // With three names, the second is preceded by ", " and the third by " and "; with two, only "
    // and " is used.
    if (i > 0) text += i + 1 == list.size() ? " and " : ", ";
    text += short_chip_name(*list[i], i == 0);
  }
  return text;
}

// "v5.3.4, v5.4.2 and v5.5", "every release", "never".
std::string bare_releases(const version_rule_row& row, const idf_since& s) {
  // The order matters: a chip that never takes the rule must say so even in a row with unreleased
  // set, whose text would otherwise win over the list.
  if (s.never()) return "never";
  if (s == since_always) return "every release";
  if (row.unreleased != nullptr) return row.unreleased;
  // Drops the prefix that idf_since::name puts first, so the two literals must stay the same.
  return s.name().substr(std::string_view("ESP-IDF ").size());
}

}  // namespace

std::span<const version_rule_row> version_rules() { return table; }

// The index is not checked at run time; it relies on in_enum_order and on r being a named
// enumerator.
const version_rule_row& row_of(version_rule r) { return table[static_cast<std::size_t>(r)]; }

// The reference points into the constexpr tables, so it stays valid for the whole run. An id
// without an entry of its own, even one no chip has, gets the row's releases.
const idf_since& releases_of(version_rule r, std::uint16_t chip_id) {
  const version_rule_row& row = row_of(r);
  const auto it = std::find_if(row.chips.begin(), row.chips.end(), [&](const chip_releases& c) { return c.chip == chip_id; });
  return it != row.chips.end() ? it->releases : row.releases;
}

// For app_description on the ESP32-C6, v5.3.2 gives no, v5.4 yes, and both v5.4-dev and an unknown
// version maybe.
follows bootloader_has(version_rule r, std::uint16_t chip_id, const std::optional<idf_version>& v) {
  return releases_of(r, chip_id).in(v);
}

std::string releases_name(version_rule r, std::uint16_t chip_id) {
  const version_rule_row& row = row_of(r);
  // The unreleased text replaces the version list whatever the chip, so a row's placeholder
  // release, such as v6.1 for first_segment_length, is never shown as a release.
  return row.unreleased != nullptr ? std::string(row.unreleased) : releases_of(r, chip_id).name();
}

std::string bootloaders_with(version_rule r, std::uint16_t chip_id) {
  if (row_of(r).unreleased != nullptr) return "bootloaders built from " + releases_name(r, chip_id);
  return "bootloaders from " + releases_name(r, chip_id) + " on";
}

idf_since reads_size_code(std::uint16_t chip_id, unsigned code) {
  if (code <= 4) return since_always;
  if (code == 5) return releases_of(version_rule::reads_32mb_code, chip_id);
  // Code 5 has returned by now, so this covers 6 and 7, which share one row.
  return code <= 7 ? releases_of(version_rule::reads_64mb_codes, chip_id) : since_never;
}

std::string version_rule_state(const version_rule_row& row, std::uint16_t chip_id, const std::optional<idf_version>& v) {
  const idf_since& s = releases_of(row.rule, chip_id);
  // A rule the chip never gets, or has in every release, does not depend on the version, so there
  // is nothing to tell.
  if (s.never() || s == since_always) return "";
  const std::string when = releases_name(row.rule, chip_id);
  switch (s.in(v)) {
    // For load_addresses, v4.0.2 lands here: branch 4.0 has no entry and it is older than v4.1.
    case follows::no: return std::string(row.before) + " (changed in " + when + ")";
    case follows::yes: return row.refusal ? std::string(row.refuses) + " refused (from " + when + ")" : "";
    case follows::maybe:
      // An uncertain refusal is worded by what might be refused, any other rule by the old
      // behaviour that might remain.
      return row.refusal ? "maybe " + std::string(row.refuses) + " refused (from " + when + ": its version does not tell)"
                         : "maybe " + std::string(row.before) + " (changed in " + when + ": its version does not tell)";
  }
  return "";
}

std::string version_rules_text(std::uint16_t chip_id, const std::optional<idf_version>& v) {
  std::string text = "rules of this bootloader's ESP-IDF version that not every release has: ";
  bool any = false;
  for (const version_rule_row& row : table) {
    const std::string state = version_rule_state(row, chip_id, v);
    // Skipped before the separator is added, so rules with nothing to tell leave no stray "; ".
    if (state.empty()) continue;
    if (any) text += "; ";
    text += state;
    any = true;
  }
  return any ? text : text + "none";
}

std::string releases_by_chip(const version_rule_row& row) {
  // The chips grouped by the releases they took it in, in the chip table's order; the group
  // of the row's own releases last, as "the others".
  std::vector<std::pair<idf_since, std::vector<const chip*>>> groups;
  for (const chip& c : chips()) {
    const idf_since& s = releases_of(row.rule, c.id);
    // Groups by the release list's value, not by which table it came from, so an exception equal
    // to the row's own releases joins "the others".
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == s; });
    // Inserting may reallocate the vector, so the iterator is taken anew from insert before it is
    // used.
    if (it == groups.end()) it = groups.insert(groups.end(), {s, {}});
    it->second.push_back(&c);
  }
  // All chips agree, so no chip is named.
  if (groups.size() == 1) return bare_releases(row, groups[0].first);
  std::string text;
  bool others = false;
  for (const auto& [s, list] : groups) {
    // Set aside here so that it can close the text, wherever its first chip stood in chips().
    if (s == row.releases) {
      others = true;
      continue;
    }
    if (!text.empty()) text += "; ";
    text += bare_releases(row, s) + " on " + chip_list(list);
  }
  // With two groups or more, at least one differs from the row's releases, so text is not empty
  // before the "; ". For efuse_block_revision this gives "never on the ESP32; v5.1.7, v5.2.3,
  // v5.3.2 and v5.4 on the others".
  return others ? text + "; " + bare_releases(row, row.releases) + " on the others" : text;
}

}  // namespace flashimg
