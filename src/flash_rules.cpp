/*
 * Compares the bootloader's header with what surrounds it: the flash settings of the printed
 * esptool.py command, and the end of the last partition. Both checks need a bootloader in the
 * survey and do nothing without one; each adds at most one warning to the report.
 */
#include "bytes.h"
#include "chips.h"
#include "dump_rules.h"

namespace flashimg {

// esptool.py rewrites a bootloader's mode and frequency where it writes at its offset,
// which for these chips is where the image starts.
void check_write_flash_command(const dump_survey& s, const esptool_settings&, dump_report& r) {
  if (!s.bootloader || s.bootloader->offset != 0) return;
  const app_image_header& h = s.bootloader->image.header;
  const chip* c = find_chip(h.chip_id);
  const std::string name = chip_name(h.chip_id);
  const std::string signature =
      s.bootloader->signed_v2 ? " (and a rewritten header breaks the bootloader's signature)" : "";
  const std::optional<std::uint8_t> code_80m = c != nullptr ? c->freq_code("80m") : std::nullopt;
  // A known chip with known frequencies but no code for 80m cannot take the command as printed. An
  // unknown chip falls through to the comparison below.
  if (c != nullptr && c->knows_freqs() && !code_80m) {
    r.warn("esptool.py does not accept the printed command's --flash_freq 80m for the " + name +
           ": use --flash_mode keep --flash_freq keep instead to write the image with its bootloader's "
           "own settings" + signature);
  } else if (h.flash_mode != mode_dio || (code_80m && (h.flash_size_freq & 0xF) != *code_80m)) {
    // The low four bits of flash_size_freq are the frequency. Without a code for 80m there is
    // nothing to compare them with, so then only a mode other than dio leads here.
    r.warn("the printed command makes esptool.py rewrite the " + name + " bootloader's header from " +
           flash_mode_name(h.flash_mode) + " " + flash_freq_name(h.chip_id, h.flash_size_freq) +
           " to dio 80m, which this board's flash may not run: add --flash_mode keep --flash_freq keep "
           "to keep the dump's settings" + signature);
  }
}

void check_flash_size(const dump_survey& s, dump_report& r) {
  if (!s.bootloader) return;
  const std::uint64_t size = header_flash_size(s.bootloader->image.header);
  // A size of 0 means the header's size code is unknown, which proves nothing. A last partition
  // that ends exactly at the flash size still fits.
  if (size != 0 && s.plan.data_end > size) {
    r.warn("the last partition ends at " + hex(s.plan.data_end) + ", past the " + std::to_string(size >> 20) +
           " MB flash size in the bootloader's header: the bootloader will refuse this table, so the "
           "image will not boot");
  }
}

}  // namespace flashimg
