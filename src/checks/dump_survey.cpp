#include "checks/dump_survey.h"

#include <algorithm>

#include "bootloader/load_rules.h"
#include "base/bytes.h"
#include "formats/chips.h"
#include "base/crc32.h"
#include "base/error.h"
#include "base/quoting.h"

namespace flashimg {

namespace {

constexpr std::size_t data_probe_size = 0x1000;  // how much of a partition shows it holds data

std::optional<bootloader_info> survey_bootloader(const dump_survey& s) {
  // The bootloader lies before the table, which bounds what its check reads: that much of
  // the dump is read at once, and the bootloader checked in memory (one read of the file
  // where its header, segments, description and banner took a dozen).
  const std::uint64_t limit = std::min(s.table_offset, s.dump.size());
  std::vector<std::uint8_t> before(static_cast<std::size_t>(limit));
  reader(s.dump).read(0, before);
  const memory_source head(before, s.dump.name());
  const std::optional<std::uint64_t> offset = find_bootloader(head, limit);
  if (!offset) return std::nullopt;
  // The apps' budget is theirs alone, so that how far they got never decides whether it is
  // checked.
  read_budget budget{limit};
  bootloader_info b{*offset, check_app_image(reader(head, *offset, limit), budget), false, {}, {}};
  b.image.header = decode_app_image_header(reader(head, *offset, limit).read_array<app_image_header_size>(*offset));
  // Its description and its banner's version lie among its segments, all before the table.
  const std::uint64_t length =
      b.image.status == app_image_status::valid ? b.image.length : std::min<std::uint64_t>(limit - *offset, 0x10000);
  b.version = read_bootloader_version(b.image, *offset, std::span(before).subspan(static_cast<std::size_t>(*offset),
                                                                                   static_cast<std::size_t>(length)));
  return b;
}

std::optional<ota_entry> read_ota_entry(const byte_source& dump, const esp_partition_info_t& otadata, std::uint64_t at) {
  std::array<std::uint8_t, 32> bytes;
  const reader in(dump);
  if (!in_range(at, bytes.size(), otadata.pos.size) || !in.holds(otadata.pos.offset + at, bytes.size())) {
    return std::nullopt;
  }
  in.read(otadata.pos.offset + at, bytes);
  ota_entry e;
  e.seq = le32(bytes);
  e.state = le32(bytes, 24);
  e.crc_ok = le32(bytes, 28) == crc32(0xFFFFFFFF, std::span(bytes).first(4));
  e.valid = e.seq != 0xFFFFFFFF && e.state != 3 && e.state != 4 && e.crc_ok;
  return e;
}

}  // namespace

std::optional<otadata_info> read_otadata(const byte_source& dump, const std::vector<esp_partition_info_t>& parts) {
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_data(parts[i], subtype_otadata)) at = i;
  }
  if (!at) return std::nullopt;
  otadata_info o;
  o.part = *at;
  o.entries[0] = read_ota_entry(dump, parts[*at], 0);
  o.entries[1] = read_ota_entry(dump, parts[*at], sector_size);
  return o;
}

bool dump_survey::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  const reader in(dump);
  if (!in.holds(offset, out.size())) return false;
  in.read(offset, out);
  return true;
}

bool dump_survey::holds_data(std::uint64_t offset, std::uint64_t size) const {
  const std::uint64_t end = std::min(offset + std::min<std::uint64_t>(size, data_probe_size), dump.size());
  if (offset >= end) return false;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - offset));
  if (!read_at(offset, bytes)) return false;
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0xFF; });
}

dump_survey survey_dump(const byte_source& dump, const partition_data_t& partition_data, std::uint64_t table_offset,
                        const image_plan& plan, app_results& apps) {
  dump_survey s{dump, partition_data, table_offset, partitions(partition_data), plan, {}, {}, {}, {}, {}, {}, {}};
  // A dump cut short is read as far as it goes: what lies past its end is not judged.
  // What is read here is small, and read while the apps' threads hash; an image no thread
  // has started by then is checked here rather than waited for (take): a thread may be slow
  // to start on a busy machine.
  s.bootloader = survey_bootloader(s);
  if (s.bootloader && s.bootloader->image.status == app_image_status::valid) {
    s.bootloader->signed_v2 =
        signature_block_at(dump, s.bootloader->offset + signature_block_offset(s.bootloader->image.length));
    if (s.bootloader->signed_v2) {
      s.bootloader->signature = read_signature_sector(dump, s.bootloader->offset, s.bootloader->image.length);
    }
  }
  s.otadata = read_otadata(dump, s.parts);
  s.apps = apps.take();
  s.nvs = apps.take_nvs();
  // What the bootloader refuses depends on its version, known only now; the images' reading,
  // which takes the time, did not wait for it.
  const std::optional<idf_version> version = s.bootloader ? s.bootloader->idf_ver() : std::nullopt;
  for (std::size_t i = 0; i < s.apps.size() && i < s.parts.size(); ++i) {
    if (s.apps[i]) apply_load_rules(*s.apps[i], s.parts[i].pos.size, version);
  }
  return s;
}

flash_layout layout_of(const dump_survey& s) {
  const std::optional<std::uint64_t> boot = s.bootloader ? std::optional(s.bootloader->offset) : std::nullopt;
  return lay_out(s.parts, s.plan, s.table_offset, boot, s.dump.size());
}

std::string named(const esp_partition_info_t& e) {
  return "partition '" + printable(label_text(e)) + "' at " + hex_0x(e.pos.offset);
}

}  // namespace flashimg
