#include "outputs/nvs_output.h"

#include "base/bytes.h"
#include "checks/dump_checks.h"
#include "checks/dump_survey.h"
#include "formats/nvs_report.h"

namespace flashimg {

void list_nvs(dump_context& ctx) {
  bool any = false;
  const nvs_app app = nvs_app_of(ctx.dump, ctx.table(), ctx.options.table_offset, ctx.plan());
  for (const esp_partition_info_t& e : ctx.parts()) {
    if (!is_data(e, subtype_nvs) || e.pos.size == 0) continue;
    any = true;
    const std::string label = label_text(e);
    const nvs_findings f = survey_nvs(ctx.dump, e.pos.offset, e.pos.size, [&](const nvs::item& it) {
      print(ctx.out, nvs_line(label, it, ctx.options.show_secrets) + "\n");
    }, app);
    for (const warning& w : nvs_warnings(named(e), f)) ctx.warn(w);
    if (ctx.options.verbose) {
      for (const std::string& d : nvs_details(named(e), f)) ctx.detail(d);
    }
    if (f.contents.cut) {
      throw error(ctx.dump.path, "NVS " + named(e) + " ends at " + hex(std::uint64_t{e.pos.offset} + e.pos.size) +
                                     ", past the end of the dump at " + hex(ctx.dump.length));
    }
  }
  if (!any && ctx.options.verbose) ctx.detail("the table has no NVS partition");
}

}  // namespace flashimg
