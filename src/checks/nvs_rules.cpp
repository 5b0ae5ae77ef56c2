#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "checks/dump_rules.h"
#include "formats/nvs_report.h"

namespace flashimg {

// The NVS code is part of the app, so the app that boots decides how the partition is read.
nvs_app nvs_app_of(const dump_survey& s, const boot_verdict& v) {
  nvs_app a;
  if (!v.boot || *v.boot >= s.apps.size() || !s.apps[*v.boot] || !s.apps[*v.boot]->desc) return a;
  a.code = nvs::code_for(s.apps[*v.boot]->desc->idf_ver);
  if (!a.code.version.empty()) a.from = named(s.parts[*v.boot]);
  return a;
}

namespace {

// What the image carries of the NVS partitions: not what it erases, whatever that held, nor a
// partition a dump cut short cuts (the cut's warning's; --nvs reads it as far as it goes).
bool kept_whole(const byte_source& dump, const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
                std::size_t i) {
  const esp_partition_info_t& e = parts[i];
  return is_data(e, subtype_nvs) && e.pos.size != 0 && !plan.erases(i) &&
         std::uint64_t{e.pos.offset} + e.pos.size <= dump.size();
}

bool same_code(const nvs::nvs_code& a, const nvs::nvs_code& b) {
  return a.version == b.version && a.blob_checks == b.blob_checks && a.header_checks == b.header_checks &&
         a.floats == b.floats && a.blob_chunks == b.blob_chunks && a.blob_sized_by_index == b.blob_sized_by_index &&
         a.blob_compare_by_crc == b.blob_compare_by_crc;
}

bool same_patches(const std::vector<byte_patch>& a, const std::vector<byte_patch>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const byte_patch& x, const byte_patch& y) { return x.offset == y.offset && x.bytes == y.bytes; });
}

// The image's bytes: what --forget-secrets, --nvs-erase and --nvs-set change is what the
// clone carries.
nvs_findings read_nvs(const byte_source& dump, const esp_partition_info_t& e, const image_plan& plan,
                      const nvs_app& app) {
  const patched_source image(dump, plan.patches);
  return survey_nvs(image, e.pos.offset, e.pos.size, {}, app);
}

// The survey's reading of part where it was read as app reads it.
const nvs_reading* reading_of(const dump_survey& s, std::size_t part, const nvs_app& app) {
  for (const nvs_reading& read : s.nvs) {
    if (read.part == part && same_code(read.app.code, app.code) && same_patches(read.patches, s.plan.patches)) {
      return &read;
    }
  }
  return nullptr;
}

}  // namespace

nvs_findings nvs_findings_of(const dump_survey& s, std::size_t part, const nvs_app& app) {
  const nvs_reading* read = reading_of(s, part, app);
  if (!read) return read_nvs(s.dump, s.parts[part], s.plan, app);
  nvs_findings f = read->findings;
  f.app = app;
  return f;
}

nvs_app expected_nvs_app(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                         const std::optional<otadata_info>& otadata) {
  std::optional<std::size_t> factory, first_ota;
  std::vector<std::optional<std::size_t>> ota(subtype_ota_15 - subtype_ota_0 + 1);
  std::size_t ota_count = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const esp_partition_info_t& e = parts[i];
    if (is_app(e) && e.subtype == subtype_factory) factory = i;
    if (!is_ota_app(e)) continue;
    ota[e.subtype - subtype_ota_0] = i;
    ++ota_count;
    if (!first_ota) first_ota = i;
  }
  std::optional<std::size_t> app = factory ? factory : first_ota;
  if (otadata && ota_count > 0) {
    // bootloader_utility_get_selected_boot_partition: the newer valid entry's sequence
    // number, modulo the count of OTA apps.
    std::optional<std::uint32_t> seq;
    for (const std::optional<ota_entry>& entry : otadata->entries) {
      if (entry && entry->valid && (!seq || entry->seq > *seq)) seq = entry->seq;
    }
    if (seq && *seq != 0) {
      const std::optional<std::size_t> slot = ota[(*seq - 1) % ota_count];
      if (slot) app = slot;
    }
  }
  nvs_app a;
  if (!app) return a;
  // The description opens the image's first segment.
  std::array<std::uint8_t, app_desc_size> desc;
  const reader in(dump);
  const std::uint64_t at = std::uint64_t{parts[*app].pos.offset} + app_image_header_size + 8;
  if (!in.holds(at, desc.size())) return a;
  in.read(at, desc);
  const std::optional<app_desc> d = decode_app_desc(desc);
  if (!d) return a;
  a.code = nvs::code_for(d->idf_ver);
  if (!a.code.version.empty()) a.from = named(parts[*app]);
  return a;
}

std::vector<nvs_reading> read_nvs_beside(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                                         const image_plan& plan, const nvs_app& app) {
  std::vector<nvs_reading> read;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (kept_whole(dump, parts, plan, i)) read.push_back({i, app, plan.patches, read_nvs(dump, parts[i], plan, app)});
  }
  return read;
}

std::uint64_t nvs_pages_kept(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                             const image_plan& plan) {
  std::uint64_t pages = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (kept_whole(dump, parts, plan, i)) pages += parts[i].pos.size / nvs::page_size;
  }
  return pages;
}

void report_nvs(const dump_survey& s, const boot_verdict& v, dump_report& r) {
  const nvs_app app = nvs_app_of(s, v);
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    if (!kept_whole(s.dump, s.parts, s.plan, i)) continue;
    // Told from the survey's reading itself where it was read for this very app.
    const nvs_reading* read = reading_of(s, i, app);
    std::optional<nvs_findings> own;
    const nvs_findings& f = read && read->app.from == app.from ? read->findings : own.emplace(nvs_findings_of(s, i, app));
    for (warning& w : nvs_warnings(named(s.parts[i]), f)) r.warn(std::move(w));
    for (std::string& d : nvs_details(named(s.parts[i]), f)) r.detail(std::move(d));
  }
}

}  // namespace flashimg
