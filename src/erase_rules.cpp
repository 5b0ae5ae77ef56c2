#include "bytes.h"
#include "dump_rules.h"

namespace flashimg {

void check_erased_ranges(const dump_survey& s, dump_report& r) {
  if (s.plan.rf_part && !s.plan.rf_kept && s.parts[*s.plan.rf_part].pos.size != 0) {
    const std::size_t rf_at = *s.plan.rf_part;
    const esp_partition_info_t& rf = s.parts[rf_at];
    const std::uint64_t begin = rf.pos.offset;
    const std::uint64_t end = begin + rf.pos.size;
    const auto overlaps = [&](std::uint64_t b, std::uint64_t e) { return begin < e && b < end; };
    const std::string what = "the RF data " + named(rf) + " overlaps ";
    const std::string erases = ": its 0xFF fill erases ";
    if (s.bootloader) {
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

}  // namespace flashimg
