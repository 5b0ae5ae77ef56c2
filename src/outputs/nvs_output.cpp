#include "outputs/nvs_output.h"

#include <functional>
#include <optional>

#include "base/bytes.h"
#include "checks/dump_checks.h"
#include "checks/dump_survey.h"
#include "formats/nvs_csv.h"
#include "formats/nvs_report.h"
#include "outputs/json_report.h"

namespace flashimg {

namespace {

// Each NVS partition read as the app that boots reads it, each item handed to each; the
// warnings (and -v's details) said; a partition the dump cuts fails the dump after its items.
void each_nvs(dump_context& ctx, const std::function<void(const esp_partition_info_t&, const nvs::item*)>& each) {
  bool any = false;
  const nvs_app app = nvs_app_of(ctx.dump, ctx.table(), ctx.options.table_offset, ctx.plan());
  for (const esp_partition_info_t& e : ctx.parts()) {
    if (!is_data(e, subtype_nvs) || e.pos.size == 0) continue;
    any = true;
    const nvs_findings f = survey_nvs(ctx.dump, e.pos.offset, e.pos.size, [&](const nvs::item& it) { each(e, &it); }, app);
    each(e, nullptr);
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

}  // namespace

void list_nvs(dump_context& ctx) {
  if (ctx.json) ctx.json->set("nvs_items", json::value::array());
  each_nvs(ctx, [&](const esp_partition_info_t& e, const nvs::item* it) {
    if (!it) return;
    if (ctx.json) {
      ctx.json->at("nvs_items").push(json_nvs_item(label_text(e), *it, ctx.options.show_secrets));
    } else {
      print(ctx.out, nvs_line(label_text(e), *it, ctx.options.show_secrets) + "\n");
    }
  });
}

void write_nvs_csv(dump_context& ctx) {
  if (ctx.json) ctx.json->set("nvs_csv", json::value::array());
  std::optional<nvs_csv> csv;
  each_nvs(ctx, [&](const esp_partition_info_t& e, const nvs::item* it) {
    if (!csv) csv.emplace(label_text(e), ctx.options.show_secrets);
    if (it) {
      csv->add(*it);
    } else {
      // The partition's last item was handed over: its CSV is whole.
      if (ctx.json) {
        json::value part = json::value::object();
        set_text(part, "label", label_text(e));
        part.set("csv", csv->text());
        ctx.json->at("nvs_csv").push(std::move(part));
      } else {
        print(ctx.out, csv->text());
      }
      csv.reset();
    }
  });
}

}  // namespace flashimg
