#include "outputs/nvs_output.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "checks/dump_checks.h"
#include "checks/dump_survey.h"
#include "base/error.h"
#include "base/quoting.h"
#include "formats/nvs_csv.h"
#include "formats/nvs_edit.h"
#include "formats/nvs_report.h"
#include "formats/nvs_write.h"
#include "outputs/json_report.h"

namespace flashimg {

namespace {

// Each NVS partition the image holds read as the app that boots reads it (--forget-secrets',
// --nvs-erase's and --nvs-set's edits made), each item handed to each; the warnings (and
// -v's details) said; a partition the dump cuts fails the dump after its items.
void each_nvs(dump_context& ctx, const std::function<void(const esp_partition_info_t&, const nvs::item*)>& each) {
  const run_options& o = ctx.options;
  if (o.forget_secrets || !o.nvs_erase.empty() || !o.nvs_set.empty()) ctx.use_edits(nvs_edited_plan(ctx));
  ctx.report_checks();
  const patched_source image(ctx.source(), ctx.plan().patches);
  bool any = false;
  const nvs_app& app = ctx.nvs_code();
  for (std::size_t i = 0; i < ctx.parts().size(); ++i) {
    const esp_partition_info_t& e = ctx.parts()[i];
    if (!is_data(e, subtype_nvs) || e.pos.size == 0) continue;
    // An edit that erases a partition whole leaves nothing of it to list.
    const std::vector<std::size_t>& forgotten = ctx.plan().forgotten;
    if (std::find(forgotten.begin(), forgotten.end(), i) != forgotten.end()) continue;
    any = true;
    const nvs_findings f = survey_nvs(image, e.pos.offset, e.pos.size, [&](const nvs::item& it) { each(e, &it); }, app);
    each(e, nullptr);
    // The checks tell each NVS partition's warnings and details, but not of one the dump cuts.
    if (std::uint64_t{e.pos.offset} + e.pos.size <= ctx.dump.size()) continue;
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

// The NVS partitions each --nvs-set writes into: those whose namespace table names its
// namespace, else the one nvs_open opens by default (labelled nvs), or the only one there is.
std::vector<std::vector<const nvs_setting*>> nvs_set_targets(dump_context& ctx, const std::vector<std::size_t>& kept,
                                                             const nvs::nvs_code& code) {
  std::vector<std::vector<const nvs_setting*>> out(kept.size());
  if (ctx.options.nvs_set.empty()) return out;
  const std::vector<esp_partition_info_t>& parts = ctx.parts();
  std::vector<std::vector<std::string>> spaces(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const nvs::contents c = nvs::read(ctx.source(), parts[kept[k]].pos.offset, parts[kept[k]].pos.size, [](const nvs::item&) {}, code);
    for (const auto& n : c.namespaces) spaces[k].push_back(n.first);
  }
  for (const nvs_setting& s : ctx.options.nvs_set) {
    bool placed = false;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (std::find(spaces[k].begin(), spaces[k].end(), s.name_space) != spaces[k].end()) {
        out[k].push_back(&s);
        placed = true;
      }
    }
    for (std::size_t k = 0; k < kept.size() && !placed; ++k) {
      if (label_text(parts[kept[k]]) == "nvs" || kept.size() == 1) {
        out[k].push_back(&s);
        placed = true;
      }
    }
    if (!placed) {
      throw usage_error("--nvs-set", shell_quote(s.target()) + ": " +
                                         (kept.empty() ? "the image of " + shown(ctx.dump.path) + " keeps no NVS partition"
                                                       : "no NVS partition of " + shown(ctx.dump.path) +
                                                             " has namespace " + shell_quote(s.name_space) +
                                                             ", and none is labelled nvs"));
    }
  }
  return out;
}

}  // namespace

void list_nvs(dump_context& ctx) {
  // Set before any reading, so a dump without NVS partitions still gives an empty array.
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
    // Created on the partition's first call, be it an item or the closing null, so an empty
    // partition gets its CSV as well. The reset below makes the next partition start afresh with
    // its own label.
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

std::vector<std::pair<std::size_t, std::string>> nvs_csv_texts(dump_context& ctx, const image_plan& plan) {
  std::vector<std::pair<std::size_t, std::string>> out;
  const nvs_app& app = ctx.nvs_code();
  const std::vector<esp_partition_info_t>& parts = ctx.parts();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const esp_partition_info_t& e = parts[i];
    if (!is_data(e, subtype_nvs) || e.pos.size == 0 || plan.erases(i)) continue;
    // The split's file holds the image's bytes, so its CSV reads them, edits and all.
    const std::uint64_t begin = e.pos.offset;
    const std::uint64_t end = begin + e.pos.size;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(e.pos.size));
    reader(ctx.source(), begin, end).read(begin, bytes);
    for (const byte_patch& p : plan.patches) {
      for (std::size_t k = 0; k < p.bytes.size(); ++k) {
        if (p.offset + k >= begin && p.offset + k < end) bytes[static_cast<std::size_t>(p.offset + k - begin)] = p.bytes[k];
      }
    }
    const memory_source image(bytes, ctx.dump.name());
    nvs_csv csv(label_text(e), ctx.options.show_secrets);
    survey_nvs(image, 0, bytes.size(), [&](const nvs::item& it) { csv.add(it); }, app);
    out.emplace_back(i, csv.text());
  }
  return out;
}

image_plan nvs_edited_plan(dump_context& ctx) {
  image_plan plan = ctx.plan();
  const run_options& o = ctx.options;
  if (!o.forget_secrets && o.nvs_erase.empty() && o.nvs_set.empty()) return plan;
  // A dump cut short makes no image: its edits are not tried, and the image fails with the
  // cut, the checks and the --json document told as for any cut dump.
  if (plan.data_end > ctx.dump.length) return plan;
  const nvs_app& app = ctx.nvs_code();
  const std::vector<esp_partition_info_t>& parts = ctx.parts();
  std::vector<std::size_t> kept;  // the NVS partitions the image holds
  std::vector<std::size_t> encrypted;  // of them, those whose entries none reads without the board's keys
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_data(parts[i], subtype_nvs) || parts[i].pos.size == 0 || plan.erases(i)) continue;
    kept.push_back(i);
    if (nvs::read(ctx.source(), parts[i].pos.offset, parts[i].pos.size, [](const nvs::item&) {}, app.code).encrypted()) {
      encrypted.push_back(i);
    }
  }
  // An edit that cannot read what it edits must not pass for done.
  const auto cannot_read = [&](std::size_t i, const std::string& what) {
    return error(ctx.dump.path, "NVS " + named(parts[i]) + ": " + what +
                                    ": it is encrypted (NVS encryption): its entries read only with the source board's "
                                    "NVS keys, so nothing of it can be found to erase (--erase " +
                                    shell_quote(label_text(parts[i])) + " erases the whole partition)");
  };
  if (o.forget_secrets && !encrypted.empty()) throw cannot_read(encrypted.front(), "--forget-secrets");
  const auto picks = [&](const nvs_erase_request& r, const nvs::item& it) {
    return !it.name_space.empty() && it.name_space == r.name_space && (!r.key || *r.key == it.key);
  };
  // Every request must find something before anything is erased.
  std::vector<std::string> spaces;
  for (const nvs_erase_request& r : o.nvs_erase) {
    bool found = false;
    std::vector<std::string> keys;
    for (const std::size_t i : kept) {
      nvs::read(ctx.source(), parts[i].pos.offset, parts[i].pos.size, [&](const nvs::item& it) {
        found = found || picks(r, it);
        if (it.name_space == r.name_space) keys.push_back(it.key);
        if (!it.name_space.empty() && std::find(spaces.begin(), spaces.end(), it.name_space) == spaces.end()) {
          spaces.push_back(it.name_space);
        }
      }, app.code);
    }
    if (found) continue;
    const std::string asked = shell_quote(r.name_space + (r.key ? ":" + *r.key : ""));
    if (!encrypted.empty()) throw cannot_read(encrypted.front(), "--nvs-erase " + asked);
    std::string names;
    for (const std::string& k : r.key && !keys.empty() ? keys : spaces) names += (names.empty() ? "" : ", ") + shell_quote(k);
    if (r.key && !keys.empty()) {
      throw usage_error("--nvs-erase", asked + ": namespace " + shell_quote(r.name_space) + " of " + shown(ctx.dump.path) +
                                           " has no such key (its keys: " + names + ")");
    }
    throw usage_error("--nvs-erase", asked + ": no NVS partition of " + shown(ctx.dump.path) + " has namespace " +
                                         shell_quote(r.name_space) + " (its namespaces: " + (names.empty() ? "none" : names) + ")");
  }
  const std::vector<std::vector<const nvs_setting*>> sets = nvs_set_targets(ctx, kept, app.code);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::size_t i = kept[k];
    const esp_partition_info_t& e = parts[i];
    const nvs_erasure erasure = erase_nvs_items(ctx.source(), e.pos.offset, e.pos.size, app.code, [&](const nvs::item& it) {
      if (o.forget_secrets && is_secret(it)) return true;
      return std::any_of(o.nvs_erase.begin(), o.nvs_erase.end(), [&](const nvs_erase_request& r) { return picks(r, it); });
    });
    if (o.verbose && !erasure.erased.empty()) {
      std::string list;
      for (const std::string& key : erasure.erased) list += (list.empty() ? "" : ", ") + printable(key);
      ctx.detail("NVS " + named(e) + ": the image erases " + list + " (as nvs_erase_key erases them)");
    }
    if (sets[k].empty()) {
      plan.patches.insert(plan.patches.end(), erasure.patches.begin(), erasure.patches.end());
      continue;
    }
    // The settings are written over the erasures, as an app that erases then sets would.
    const std::uint64_t held = ctx.dump.size() > e.pos.offset ? std::min<std::uint64_t>(ctx.dump.size() - e.pos.offset, e.pos.size) : 0;
    std::vector<std::uint8_t> part(static_cast<std::size_t>(held / nvs::page_size * nvs::page_size));
    reader(ctx.source(), e.pos.offset, e.pos.offset + part.size()).read(e.pos.offset, part);
    const std::vector<std::uint8_t> dumped = part;
    for (const byte_patch& p : erasure.patches) {
      for (std::size_t b = 0; b < p.bytes.size(); ++b) part[static_cast<std::size_t>(p.offset + b - e.pos.offset)] = p.bytes[b];
    }
    std::string written, unchanged;
    for (const nvs_setting* s : sets[k]) {
      try {
        std::string& list = set_nvs_item(part, e.pos.offset, ctx.dump.name(), app.code, *s) == nvs_set_outcome::written ? written : unchanged;
        if (!list.empty()) list += ", ";
        list += printable(s->name_space);
        list += ' ';
        list += printable(s->key);
      } catch (const nvs_write_refused& why) {
        throw error(ctx.dump.path, "NVS " + named(e) + ": --nvs-set " + shell_quote(s->target()) + ": " + why.what());
      }
    }
    if (o.verbose && !written.empty()) ctx.detail("NVS " + named(e) + ": the image sets " + written + " (as nvs_set_* writes them)");
    if (o.verbose && !unchanged.empty()) {
      const bool one = unchanged.find(", ") == std::string::npos;
      ctx.detail("NVS " + named(e) + ": " + unchanged + (one ? " already holds the value given" : " already hold the values given") +
                 " (nvs_set_* writes nothing then)");
    }
    // One patch per run of changed bytes.
    for (std::size_t b = 0; b < part.size();) {
      if (part[b] == dumped[b]) {
        ++b;
        continue;
      }
      byte_patch run{e.pos.offset + b, {}};
      for (; b < part.size() && part[b] != dumped[b]; ++b) run.bytes.push_back(part[b]);
      plan.patches.push_back(std::move(run));
    }
  }
  std::sort(plan.patches.begin(), plan.patches.end(),
            [](const byte_patch& a, const byte_patch& b) { return a.offset < b.offset; });
  return plan;
}

}  // namespace flashimg
