#include <array>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "formats/chips.h"
#include "checks/dump_rules.h"
#include "base/quoting.h"

namespace flashimg {

namespace {

// What the input's own images may read; one app image is far less.
constexpr std::uint64_t input_read_budget = 16 * 1024 * 1024;
// The first segment's data, where an app's description starts.
constexpr std::uint64_t first_segment_data = app_image_header_size + 8;

// ESP8266 images have an 8-byte header and the segments right after it; a bootloader's
// segments are loaded into the chip's RAM, and the irom range maps flash.
constexpr std::size_t esp8266_header_size = 8;
constexpr std::array<address_range, 3> esp8266_ranges = {{
    {0x3FFE8000, 0x40000000},  // DRAM
    {0x40100000, 0x40110000},  // IRAM
    {0x40200000, 0x40300000},  // irom, mapped from flash
}};
// As long as the irom range, the widest of the three, so a longer segment could fit in none of
// them. Checking it first also limits how much is read for one segment.
constexpr std::uint32_t esp8266_max_segment = 0x100000;

// The caller must have checked that app.desc is set.
std::string app_described(const app_image_check& app) {
  return "project '" + printable(app.desc->project_name) + "', version '" + printable(app.desc->version) + "', " +
         chip_name(app.header.chip_id);
}

}  // namespace

std::optional<warning> name_app_image(const byte_source& dump) {
  // Left uninitialised until the read below fills it; the holds check before that read turns away
  // inputs shorter than this.
  std::array<std::uint8_t, first_segment_data + 4> head;
  const reader in(dump);
  if (!in.holds(0, head.size())) return std::nullopt;
  in.read(0, head);
  // These cheap tests on the first bytes spare other inputs the full image check.
  if (head[0] != app_image_magic || le32(head, first_segment_data) != app_desc_magic ||
      find_chip(le16(head, 12)) == nullptr) {
    return std::nullopt;
  }
  read_budget budget{input_read_budget};
  const app_image_check app = check_app_image(in, budget);
  if (app.status != app_image_status::valid || !app.desc) return std::nullopt;
  return warning{"input.app-image", "this is an app image (" + app_described(app) +
         "), not a whole-flash dump: esptool.py writes it at its app partition's offset (0x10000 in most "
         "tables), not at 0, and flashimg makes no bootable image of it"};
}

namespace {

// An ESP8266 image at 0: its segments where an ESP8266 loads them, and its checksum.
bool esp8266_image(const dump_survey& s) {
  const reader in(s.dump);
  // A segment header or length that leads past the end of the dump throws past_end, which here
  // just means that this is no ESP8266 image.
  try {
    if (in.u8(0) != app_image_magic) return false;
    const unsigned count = in.u8(1);
    if (count == 0 || count > max_segments) return false;
    std::uint64_t at = esp8266_header_size;
    std::uint8_t checksum = 0xEF;
    for (unsigned i = 0; i < count; ++i) {
      const std::uint32_t load = in.le32(at);
      const std::uint32_t length = in.le32(at + 4);
      if (length % 4 != 0 || length > esp8266_max_segment) return false;
      bool placed = false;
      // The sum is taken in 64 bits, so a load address near the top of the 32-bit range cannot
      // wrap round into a valid one.
      for (const address_range& range : esp8266_ranges) placed = placed || range.holds(load, std::uint64_t{load} + length);
      if (!placed) return false;
      for (const std::uint8_t b : in.read_bytes(at + 8, length)) checksum ^= b;
      at += 8 + length;
    }
    // The checksum is the last byte of the 16-byte block that at falls in: segments ending at
    // 0x1234 have it at 0x123F, and so do segments ending at 0x1230.
    return in.u8(at | 0xF) == checksum;
  } catch (const past_end&) {
    return false;
  }
}

}  // namespace

std::optional<warning> name_merged_image(const dump_survey& s) {
  const std::uint64_t size = s.dump.size();
  // A file that reaches the end of the table's data is not cut short, so it is no merged image.
  if (s.plan.data_end <= size || s.parts.empty() || s.parts.front().magic != magic_partition) return std::nullopt;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    // Takes the app with the highest offset among those starting inside the file, whatever their
    // order in the table; app slots past its end do not count.
    if (is_app(s.parts[i]) && s.parts[i].pos.offset < size && (!last || s.parts[i].pos.offset > s.parts[*last].pos.offset)) {
      last = i;
    }
  }
  if (!last) return std::nullopt;
  const esp_partition_info_t& e = s.parts[*last];
  read_budget budget{input_read_budget};
  const app_image_check app =
      check_app_image(reader(s.dump, e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size), budget);
  if (app.status != app_image_status::valid) return std::nullopt;
  const std::uint64_t app_end = e.pos.offset + app.length;
  // The file may end right at the app's end or be padded up to the next sector boundary: with 4
  // KiB sectors, an app ending at 0x4A123 allows sizes from 0x4A123 to 0x4B000.
  if (size < app_end || size > (app_end + sector_size - 1) / sector_size * sector_size) return std::nullopt;
  return warning{"input.merged-image", "this is a merged image (a build's bootloader, table and apps in one file, ending where the app in " +
         named(e) + " ends, short of the table's end at " + hex(s.plan.data_end) +
         "), not a whole-flash dump: esptool.py writes it as it is, at 0, and flashimg does not turn it into an image"};
}

void report_cut_dump(const dump_survey& s, const boot_verdict* v, dump_report& r) {
  const std::uint64_t size = s.dump.size();
  const auto crosses = [&](const esp_partition_info_t& e) { return std::uint64_t{e.pos.offset} + e.pos.size > size; };
  std::vector<std::string> unread;
  if (!v && s.otadata) unread.push_back("the otadata " + named(s.parts[s.otadata->part]));
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    const esp_partition_info_t& e = s.parts[i];
    if (!crosses(e)) continue;
    if (i < s.apps.size() && s.apps[i] && s.apps[i]->status == app_image_status::unchecked) {
      unread.push_back("the app in " + named(e) + (v && v->boot == i ? " (the one the bootloader would boot)" : ""));
    } else if (is_data(e, subtype_nvs) && e.pos.size > 0) {
      unread.push_back("the NVS " + named(e));
    }
  }
  if (unread.empty()) return;
  std::string list;
  for (std::size_t k = 0; k < unread.size(); ++k) {
    list += (k == 0 ? "" : k + 1 == unread.size() ? " and " : ", ") + unread[k];
  }
  r.warn("input.cut-short", "the dump ends at " + hex_0x(size) + ", short of its partitions' end at " +
                                hex_0x(s.plan.data_end) + ": the checks could not read " + list + ", past its end" +
                                (v ? "" : ", so which app boots is not known") +
                                "; read the whole flash with esptool.py read_flash 0 " +
                                hex_0x(flash_size_holding(s.plan.data_end)) + " " +
                                shell_quote(s.dump.name().starts_with('-') ? "./" + s.dump.name() : s.dump.name()));
}

std::optional<warning> name_the_input(const dump_survey& s) {
  if (std::optional<warning> app = name_app_image(s.dump)) return app;
  if (esp8266_image(s)) {
    return warning{"input.esp8266", "this is an ESP8266 dump (its bootloader at 0x0 is in the ESP8266 image format, which has no chip "
           "id), and flashimg's boot checks do not cover the ESP8266, whatever its table holds"};
  }
  return name_merged_image(s);
}

}  // namespace flashimg
