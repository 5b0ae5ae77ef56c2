#include <algorithm>

#include "checks/dump_rules.h"
#include "formats/nvs_report.h"

namespace flashimg {

void check_nvs(const dump_survey& s, dump_report& r) {
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    const esp_partition_info_t& e = s.parts[i];
    if (!is_data(e, subtype_nvs) || e.pos.size == 0) continue;
    // What the image erases the clone does not carry, whatever it held.
    if (s.plan.erases(i)) continue;
    const nvs_findings f = survey_nvs(s.dump, e.pos.offset, e.pos.size);
    for (warning& w : nvs_warnings(named(e), f)) r.warn(std::move(w));
    for (std::string& d : nvs_details(named(e), f)) r.detail(std::move(d));
  }
}

}  // namespace flashimg
