/*
 * Works out from a surveyed flash dump which app the bootloader would start, and reports what
 * would keep the bootloader or an app from booting. The partition list and the app checks share
 * one index, which is also how the chosen app is named. The choice has to be made first, because
 * its verdict tells the check of the remaining apps which one to leave out. A problem with the
 * chosen app travels back in the verdict, while the other checks warn in the report directly.
 */
#include <algorithm>

#include "bytes.h"
#include "chips.h"
#include "dump_rules.h"
#include "quoting.h"

namespace flashimg {

namespace {

std::string describe(const std::optional<ota_entry>& e) {
  if (!e) return "missing";
  // Erased flash reads as all ones, so this sequence number means that nothing was written, and
  // the state is not worth showing.
  if (e->seq == 0xFFFFFFFF) return "erased";
  return "seq " + std::to_string(e->seq) + " state " + hex(e->state) + (e->valid ? " valid" : " invalid");
}

// Subtype numbers are reused between partition types, so the type has to match as well.
bool app_with(const esp_partition_info_t& e, std::uint8_t subtype) {
  return e.type == type_app && e.subtype == subtype;
}

// What is wrong with app i, or "" when it is fine (or could not be checked).
std::string app_problem(const dump_survey& s, std::size_t i) {
  // The check is dereferenced untested: callers must pass the index of a partition that has one.
  const app_image_check& app = *s.apps[i];
  // The chip is compared only for a valid image; a damaged one reports its own problem instead.
  // Without a bootloader there is nothing to compare with.
  if (app.status == app_image_status::valid && s.bootloader &&
      app.header.chip_id != s.bootloader->image.header.chip_id) {
    return "is built for " + chip_name(app.header.chip_id) + ", but the bootloader is for " +
           chip_name(s.bootloader->image.header.chip_id);
  }
  if (app.status == app_image_status::valid || app.status == app_image_status::unchecked) return "";
  return app.problem;
}

}  // namespace

void describe_bootloader(const dump_survey& s, dump_report& r) {
  if (!s.bootloader) {
    r.detail("no bootloader at 0x0, 0x1000 or 0x2000");
    return;
  }
  const bootloader_info& b = *s.bootloader;
  const app_image_header& h = b.image.header;
  // A size of 0 stands for a size code that is not known; otherwise the shift turns bytes into
  // megabytes, 4194304 into 4.
  const std::uint64_t size = header_flash_size(h);
  r.detail("chip " + chip_name(h.chip_id) + ", bootloader at " + hex(b.offset) + ": " + flash_mode_name(h.flash_mode) +
           " " + flash_freq_name(h.chip_id, h.flash_size_freq) + ", " +
           (size ? std::to_string(size >> 20) + " MB" : "unknown size") + ", " +
           (b.image.status == app_image_status::valid ? "valid" : b.image.problem) +
           (b.signed_v2 ? ", signed (secure boot v2)" : ""));
}

// Follows otadata where it has a valid entry and the table has OTA apps, otherwise falls back to
// the factory app and then to ota_0. An empty boot in the result means that no app was found.
boot_verdict choose_boot_app(const dump_survey& s, dump_report& r) {
  boot_verdict v;
  const std::size_t ota_count = static_cast<std::size_t>(std::count_if(s.parts.begin(), s.parts.end(), is_ota_app));
  std::optional<ota_entry> chosen;
  if (s.otadata) {
    const std::optional<ota_entry>& a = s.otadata->entries[0];
    const std::optional<ota_entry>& b = s.otadata->entries[1];
    if (a && a->valid) chosen = a;
    // The higher sequence number wins among valid entries; on a tie entry 0 stays chosen.
    if (b && b->valid && (!chosen || b->seq > chosen->seq)) chosen = b;
    r.detail("otadata at " + hex(s.parts[s.otadata->part].pos.offset) + ": entry 0 " + describe(a) + ", entry 1 " +
             describe(b));
  }
  if (chosen && ota_count > 0) {
    // Sequence numbers count from 1 and go round the OTA apps: with two of them, 4 gives slot 1
    // and 5 gives slot 0. The ota_count test above also keeps the modulo from dividing by zero.
    const std::uint32_t slot = static_cast<std::uint32_t>((chosen->seq - 1u) % ota_count);
    const auto subtype = static_cast<std::uint8_t>(subtype_ota_0 + slot);
    v.boot = s.find_last([subtype](const esp_partition_info_t& e) { return app_with(e, subtype); });
    // The slot comes from the number of OTA apps, not from their subtypes. With only ota_0 and
    // ota_2 in the table, sequence 2 gives slot 1, which is not there; no other app is tried then.
    if (!v.boot) {
      v.warning = "otadata selects OTA slot " + std::to_string(slot) + ", but the table has no app partition of subtype " +
                  hex(subtype) + ": the image may not boot the app the source board ran";
      return v;
    }
  } else {
    v.boot = s.find_last([](const esp_partition_info_t& e) { return app_with(e, subtype_factory); });
    if (!v.boot) v.boot = s.find_last([](const esp_partition_info_t& e) { return app_with(e, subtype_ota_0); });
  }
  if (!v.boot) {
    r.detail("no app partition boots: the table has no factory or ota_0 app");
    return v;
  }
  const esp_partition_info_t& p = s.parts[*v.boot];
  const app_image_check& app = *s.apps[*v.boot];
  // The problem texts start with a verb, so that they read on after the app's name.
  if (const std::string problem = app_problem(s, *v.boot); !problem.empty()) {
    v.warning = "the app that boots, " + named(p) + ", " + problem + ": the image will not boot that app";
  }
  std::string line = "boots app " + named(p);
  if (app.status == app_image_status::unchecked) line += " (not checked: other images used the reading budget)";
  if (app.desc) {
    // These strings come from the dump and may hold any bytes, so each is escaped to stay on one
    // line.
    line += ": project '" + printable(app.desc->project_name) + "', version '" + printable(app.desc->version) +
            "', built " + printable(app.desc->date) + " " + printable(app.desc->time) + ", ESP-IDF " +
            printable(app.desc->idf_ver);
  }
  r.detail(line);
  return v;
}

void check_bootloader(const dump_survey& s, dump_report& r) {
  if (!s.bootloader) {
    r.warn("there is no bootloader at 0x0, 0x1000 or 0x2000: this is not a whole-flash dump (but a "
           "merged or app-only image) or its flash is encrypted, so the image will not boot");
    return;
  }
  const bootloader_info& b = *s.bootloader;
  // An unchecked bootloader gets no warning, since nothing is known to be wrong with it.
  if (b.image.status != app_image_status::valid && b.image.status != app_image_status::unchecked) {
    r.warn("the " + chip_name(b.image.header.chip_id) + " bootloader at " + hex(b.offset) + " " + b.image.problem +
           ": the image will not boot");
  }
}

void check_other_apps(const dump_survey& s, const boot_verdict& v, dump_report& r) {
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    // Partitions without an app check are passed over. An empty v.boot equals no index, so when
    // nothing boots every checked app is reported here.
    if (!s.apps[i] || i == v.boot) continue;
    const app_image_check& app = *s.apps[i];
    const std::string problem = app_problem(s, i);
    // A blank app partition is listed in the details below but is not warned about.
    if (!problem.empty() && app.status != app_image_status::blank) {
      r.warn("app " + named(s.parts[i]) + " " + problem + ": that app will not boot from the image");
    }
    // A valid image for the wrong chip shows the mismatch rather than "valid"; an unchecked one
    // has an empty problem here and shows the text its check left.
    r.detail("app " + named(s.parts[i]) + ": " +
             (app.status == app_image_status::valid && problem.empty() ? "valid"
              : problem.empty()                                        ? app.problem
                                                                       : problem));
  }
}

}  // namespace flashimg
