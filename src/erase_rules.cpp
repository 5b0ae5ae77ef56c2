/*
 * Warns about what the erased parts of an image destroy. check_erased_ranges works on flash
 * addresses: it looks for anything the RF data's 0xFF fill overlaps, and for a plan that leaves
 * the image empty. check_erased_partitions works on the plan's list of erased partitions and on
 * the boot verdict, and tells when the target would boot something else than the dump does. Both
 * read the survey and only add to the report.
 */
#include <algorithm>

#include "bytes.h"
#include "dump_rules.h"

namespace flashimg {

void check_erased_ranges(const dump_survey& s, dump_report& r) {
  if (s.plan.rf_part && !s.plan.rf_kept && s.parts[*s.plan.rf_part].pos.size != 0) {
    const std::size_t rf_at = *s.plan.rf_part;
    const esp_partition_info_t& rf = s.parts[rf_at];
    const std::uint64_t begin = rf.pos.offset;
    const std::uint64_t end = begin + rf.pos.size;
    // Ranges are half-open, so neighbours do not overlap: 0x9000-0xf000 and 0xf000-0x10000 share
    // no byte, since 0xf000 < 0xf000 is false.
    const auto overlaps = [&](std::uint64_t b, std::uint64_t e) { return begin < e && b < end; };
    const std::string what = "the RF data " + named(rf) + " overlaps ";
    const std::string erases = ": its 0xFF fill erases ";
    if (s.bootloader) {
      // Only a valid image has a length to rely on; for any other the bootloader is taken to reach
      // up to the partition table.
      const std::uint64_t bl_end = s.bootloader->image.status == app_image_status::valid
                                       ? s.bootloader->offset + s.bootloader->image.length
                                       : s.table_offset;
      if (overlaps(s.bootloader->offset, bl_end)) {
        r.warn(what + "the bootloader" + erases + "it in the image, so the image will not boot");
      }
    }
    if (overlaps(s.table_offset, s.table_offset + table_size)) {
      r.warn(what + "the partition table" + erases + "it in the image, so the image will not boot");
    }
    for (std::size_t i = 0; i < s.parts.size(); ++i) {
      const esp_partition_info_t& e = s.parts[i];
      if (e.pos.size == 0 || i == rf_at) continue;
      // The offset is widened before the size is added, so that a partition near the top of the
      // 32-bit addresses does not wrap to a low end.
      if (overlaps(e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size)) {
        r.warn(what + named(e) + erases + "part of it in the image");
      }
    }
  }
  if (s.plan.data_end == 0 && !s.parts.empty()) {
    r.warn("the table lists " + std::to_string(s.parts.size()) + (s.parts.size() == 1 ? " partition" : " partitions") +
           ", but none ends past 0x0: the image will be empty");
  }
}

void check_erased_partitions(const dump_survey& s, const boot_verdict& v, dump_report& r) {
  if (s.plan.erased.empty()) return;
  // plan.erased holds indexes into s.parts, not offsets.
  const auto erased = [&s](std::size_t i) {
    return std::find(s.plan.erased.begin(), s.plan.erased.end(), i) != s.plan.erased.end();
  };
  std::string listed;
  for (const std::size_t i : s.plan.erased) listed += (listed.empty() ? "" : ", ") + named(s.parts[i]);
  r.detail("the image erases " + listed);
  if (v.boot && erased(*v.boot)) {
    r.warn("the image erases the app that boots, " + named(s.parts[*v.boot]) +
           ": the target's bootloader finds no app there and boots another valid one if it finds any");
  }
  // With otadata erased the bootloader boots the factory app, else ota_0.
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    if (!is_data(s.parts[i], subtype_otadata) || !erased(i)) continue;
    auto fallback = s.find_last([](const esp_partition_info_t& e) { return is_app(e) && e.subtype == subtype_factory; });
    if (!fallback) fallback = s.find_last([](const esp_partition_info_t& e) { return is_app(e) && e.subtype == subtype_ota_0; });
    // Both are optional indexes. If they are equal, erasing otadata does not change which app
    // boots; two empty ones also compare equal, and no app booted before either.
    if (fallback == v.boot) continue;
    r.warn("the image erases the otadata " + named(s.parts[i]) + ": the target then boots " +
           (fallback ? (erased(*fallback) ? "no app (" + named(s.parts[*fallback]) + " is erased too)"
                                          : "the app in " + named(s.parts[*fallback]))
                     : "no app (the table has no factory or ota_0 app)") +
           (v.boot ? ", not the one in " + named(s.parts[*v.boot]) : std::string()));
  }
}

}  // namespace flashimg
