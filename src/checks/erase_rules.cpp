/*
 * Reports what the image's erased areas do to the clone. report_erased_ranges follows the RF
 * partition that the plan erases: first what it holds, then which of the bootloader, the table and
 * the other partitions its fill would hit. report_erased_partitions needs the boot verdict already
 * decided, and compares it with the app that boots once otadata is gone. Both read one survey and
 * its plan, change neither, and add warnings to the report.
 */
#include <algorithm>
#include <array>
#include <vector>

#include "base/bytes.h"
#include "checks/dump_rules.h"
#include "formats/chips.h"

namespace flashimg {

namespace {

// ESP-IDF's PHY init data: the magic, the settings (esp_phy_init_data_t: 128 bytes, 256 on
// the ESP32-C5), the magic again.
constexpr std::array<std::uint8_t, 8> phy_init_magic = {'P', 'H', 'Y', 'I', 'N', 'I', 'T', 0};

// With no bootloader or an unknown chip the settings count as 128 bytes, so 8 + 128 + 8 = 144
// bytes are read and the second magic is expected at offset 136. A partition too small for that,
// or one that cannot be read, counts as holding no PHY data.
bool holds_phy_init_data(const dump_survey& s, const esp_partition_info_t& rf) {
  const chip* c = s.bootloader ? find_chip(s.bootloader->image.header.chip_id) : nullptr;
  const std::size_t settings = c != nullptr ? c->phy_init_data_size : 128;
  std::vector<std::uint8_t> bytes(2 * phy_init_magic.size() + settings);
  if (rf.pos.size < bytes.size() || !s.read_at(rf.pos.offset, bytes)) return false;
  return std::equal(phy_init_magic.begin(), phy_init_magic.end(), bytes.begin()) &&
         std::equal(phy_init_magic.begin(), phy_init_magic.end(), bytes.end() - phy_init_magic.size());
}

// The image erases the last RF partition of the table, but the firmware reads the first
// (esp_partition_find_first); what erasing it does depends on what it holds.
void report_rf_contents(const dump_survey& s, dump_report& r) {
  // The caller must have checked that rf_part is set. Starting first at the same index keeps the
  // comparison below quiet if the loop matches nothing.
  const std::size_t erased = *s.plan.rf_part;
  std::size_t first = erased;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    if (!is_rf_data(s.parts[i])) continue;
    // Only the first match sets first, while count goes on for the message: with RF partitions at
    // indexes 1 and 4 and 4 erased, first is 1 and count is 2.
    if (count++ == 0) first = i;
  }
  if (first != erased) {
    r.warn("rf.several", "the table has " + std::to_string(count) + " RF data partitions: the image erases the last, " +
           named(s.parts[erased]) + ", but the firmware reads the first, " + named(s.parts[first]) +
           ", which the image keeps as the dump has it");
  } else if (holds_phy_init_data(s, s.parts[erased])) {
    r.warn("rf.phy-init-data", "the RF data " + named(s.parts[erased]) + " holds PHY init data, not the board's RF calibration "
           "(which ESP-IDF keeps in NVS and redoes on another chip): firmware built to take its PHY settings from "
           "this partition aborts when it starts Wi-Fi or Bluetooth and finds it erased, unless it was built to "
           "restore the defaults; run flashimg with --keep-rf to write it as it is");
  }
}

}  // namespace

void report_erased_ranges(const dump_survey& s, dump_report& r) {
  if (s.plan.rf_part && !s.plan.rf_kept) report_rf_contents(s, r);
  // An RF partition of size 0 has no bytes to fill, so it can overlap nothing.
  if (s.plan.rf_part && !s.plan.rf_kept && s.parts[*s.plan.rf_part].pos.size != 0) {
    const std::size_t rf_at = *s.plan.rf_part;
    const esp_partition_info_t& rf = s.parts[rf_at];
    const std::uint64_t begin = rf.pos.offset;
    const std::uint64_t end = begin + rf.pos.size;
    // Ranges are half-open, so neighbours do not overlap: RF data at 0xF000-0x10000 leaves a
    // partition starting at 0x10000 alone, as 0x10000 < 0x10000 is false.
    const auto overlaps = [&](std::uint64_t b, std::uint64_t e) { return begin < e && b < end; };
    const std::string what = "the RF data " + named(rf) + " overlaps ";
    const std::string erases = ": its 0xFF fill erases ";
    if (s.bootloader) {
      // Only a valid image gives a length to go by; otherwise everything from the bootloader's
      // offset up to the table counts as bootloader.
      const std::uint64_t bl_end = s.bootloader->image.status == app_image_status::valid
                                       ? s.bootloader->offset + s.bootloader->image.length
                                       : s.table_offset;
      if (overlaps(s.bootloader->offset, bl_end)) {
        r.warn("rf.erases-bootloader", what + "the bootloader" + erases + "it in the image, so the image will not boot");
      }
    }
    if (overlaps(s.table_offset, s.table_offset + table_size)) {
      r.warn("rf.erases-table", what + "the partition table" + erases + "it in the image, so the image will not boot");
    }
    for (std::size_t i = 0; i < s.parts.size(); ++i) {
      const esp_partition_info_t& e = s.parts[i];
      // The RF partition would overlap itself, and an empty partition lying inside it would pass
      // the overlap test although it has no bytes to lose.
      if (e.pos.size == 0 || i == rf_at) continue;
      if (overlaps(e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size)) {
        r.warn("rf.erases-partition", what + named(e) + erases + "part of it in the image");
      }
    }
  }
  // This stands outside the RF block, so it is reported whether or not RF data is erased.
  if (s.plan.data_end == 0 && !s.parts.empty()) {
    r.warn("image.empty", "the table lists " + std::to_string(s.parts.size()) + (s.parts.size() == 1 ? " partition" : " partitions") +
           ", but none ends past 0x0: the image will be empty");
  }
}

// The verdict must come from this same survey, since v.boot is an index into s.parts.
void report_erased_partitions(const dump_survey& s, const boot_verdict& v, dump_report& r) {
  if (s.plan.erased.empty()) return;
  // An erased app that would boot is the verdict's (it fails, and another boots); what the
  // verdict cannot see is otadata erased in the image.
  // With otadata erased the bootloader boots the factory app, else ota_0.
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    if (!is_data(s.parts[i], subtype_otadata) || !s.plan.erases(i)) continue;
    auto fallback = s.find_last([](const esp_partition_info_t& e) { return is_app(e) && e.subtype == subtype_factory; });
    if (!fallback) fallback = s.find_last([](const esp_partition_info_t& e) { return is_app(e) && e.subtype == subtype_ota_0; });
    // No warning where erasing otadata changes nothing: the verdict already picked the fallback,
    // or neither finds an app. With factory, ota_0 and ota_1 in the table and ota_1 in the
    // verdict, the fallback is factory and the warning follows.
    if (fallback == v.boot) continue;
    r.warn("erase.otadata", "the image erases the otadata " + named(s.parts[i]) + ": the target then boots " +
           (fallback ? (s.plan.erases(*fallback) ? "no app (" + named(s.parts[*fallback]) + " is erased too)"
                                          : "the app in " + named(s.parts[*fallback]))
                     : "no app (the table has no factory or ota_0 app)") +
           (v.boot ? ", not the one in " + named(s.parts[*v.boot]) : std::string()));
  }
}

}  // namespace flashimg
