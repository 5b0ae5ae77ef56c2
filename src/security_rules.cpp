/*
 * Adds warnings to the report for dump content tied to the source board's keys or likely to burn
 * eFuses; the survey itself is only read.
 */
#include "chips.h"
#include "dump_rules.h"

namespace flashimg {

void check_security(const dump_survey& s, dump_report& r) {
  if (s.bootloader && s.bootloader->signed_v2) {
    r.warn("the bootloader is signed (a secure boot v2 signature block follows it): on a blank board "
           "it may enable secure boot and burn eFuses for good, and on a board with another key it "
           "will not boot");
  }
  // Both the chip ID and the 0x1000 offset must match, because a bootloader at 0x0 would itself
  // fill the first sector.
  if (s.bootloader && s.bootloader->offset == 0x1000 && s.bootloader->image.header.chip_id == 0x0000 &&
      s.holds_data(0, sector_size)) {
    r.warn("flash 0x0-0xfff before the ESP32 bootloader is not erased: it likely holds a secure boot "
           "v1 digest bound to the source chip, so the image will not boot on another board");
  }
  for (const esp_partition_info_t& e : s.parts) {
    // The flag is tested first, so an nvs_keys entry that is also flagged encrypted gets this
    // warning alone, and an entry without data gets neither.
    if ((e.flags & flag_encrypted) != 0 && s.holds_data(e.pos.offset, e.pos.size)) {
      r.warn(named(e) + " is flagged encrypted and holds data: that data is bound to the source "
             "board's flash encryption key and will read as garbage on another board");
    } else if (is_data(e, subtype_nvs_keys) && s.holds_data(e.pos.offset, e.pos.size)) {
      r.warn("the nvs_keys " + named(e) + " holds keys bound to the source board's flash encryption "
             "key: encrypted NVS will not be readable on another board");
    }
  }
}

}  // namespace flashimg
