#include <algorithm>

#include "checks/dump_checks.h"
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

nvs_app nvs_app_of(const byte_source& dump, const partition_data_t& partition_data, std::uint64_t table_offset,
                   const image_plan& plan) {
  dump_survey s = survey_dump(dump, partition_data, table_offset, plan);
  apply_signature_rules(s);
  return nvs_app_of(s, decide_boot(s));
}

void report_nvs(const dump_survey& s, const boot_verdict& v, dump_report& r) {
  const nvs_app app = nvs_app_of(s, v);
  // The image's bytes: what --forget-secrets, --nvs-erase and --nvs-set change is what the
  // clone carries.
  const patched_source image(s.dump, s.plan.patches);
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    const esp_partition_info_t& e = s.parts[i];
    if (!is_data(e, subtype_nvs) || e.pos.size == 0) continue;
    // What the image erases the clone does not carry, whatever it held. A partition a dump
    // cut short cuts is the cut's warning's, and --nvs reads it as far as it goes.
    if (s.plan.erases(i) || std::uint64_t{e.pos.offset} + e.pos.size > s.dump.size()) continue;
    const nvs_findings f = survey_nvs(image, e.pos.offset, e.pos.size, {}, app);
    for (warning& w : nvs_warnings(named(e), f)) r.warn(std::move(w));
    for (std::string& d : nvs_details(named(e), f)) r.detail(std::move(d));
  }
}

}  // namespace flashimg
