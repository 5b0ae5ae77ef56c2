#include <algorithm>
#include <string>

#include "checks/dump_rules.h"
#include "formats/core_dump.h"
#include "formats/secrets.h"

namespace flashimg {

// A core dump is the source board's RAM at a crash: -v says whether the partition holds one
// (esp_core_dump_partition_and_size_get's reading of its length word) and what becomes of
// it; a partition --forget-secrets erases whole is named with what it held.
void report_secret_partitions(const dump_survey& s, dump_report& r) {
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    const esp_partition_info_t& e = s.parts[i];
    const bool forgotten = std::find(s.plan.forgotten.begin(), s.plan.forgotten.end(), i) != s.plan.forgotten.end();
    const char* by = forgotten ? " (--forget-secrets)" : "";
    if (is_data(e, subtype_coredump)) {
      const core_dump_info dump = read_core_dump(s.dump, e.pos.offset, e.pos.size);
      std::string text = "core dump " + named(e) + ": ";
      if (dump.what == core_dump_info::state::blank) {
        text += "blank, it holds no core dump";
      } else if (dump.what == core_dump_info::state::none) {
        text += "holds no core dump the firmware takes (its length word is " + hex_0x(dump.length) + ")";
      } else {
        text += "holds a core dump of " + std::to_string(dump.length) + " bytes (version " + hex_0x(dump.version) + ", " +
                core_dump_format(dump.version) + "): the source board's RAM at its last crash, credentials and all";
        text += s.plan.erases(i) ? std::string("; the image erases it") + by : "; --forget-secrets erases it";
      }
      r.detail(std::move(text));
      continue;
    }
    if (!forgotten) continue;
    if (const secret_partition* p = find_secret_partition(e)) {
      r.detail("the image erases " + named(e) + ", which holds " + p->holds + by);
    }
  }
}

}  // namespace flashimg
