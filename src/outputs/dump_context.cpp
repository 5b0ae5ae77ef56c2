#include "outputs/dump_context.h"

#include <unistd.h>

#include <algorithm>

#include "base/background.h"
#include "base/bytes.h"
#include "base/quoting.h"
#include "checks/app_checks.h"
#include "checks/dump_checks.h"
#include "checks/dump_rules.h"
#include "formats/secrets.h"
#include "outputs/json_report.h"
#include "outputs/outputs.h"

namespace flashimg {

namespace {

// The largest flash esptool.py knows a size for.
constexpr std::uint64_t largest_flash = 128 * 1024 * 1024;

// A first entry that is no partition is no table either: esp_partition_table_verify refuses
// a table with an entry of foreign magic, and what lies there is encrypted flash, another
// file's bytes or a table built for another offset.
partition_data_t read_table(const dump_file& dump, const run_options& options) {
  const partition_data_t partition_data = read_partition_table(dump, options.table_offset);
  const std::uint16_t magic = le16(partition_data);
  if (table_end(partition_data) != 0 && magic == magic_partition) return partition_data;
  std::string reason = "there is no partition table at " + hex(options.table_offset) + " (its first entry " +
                       (magic == magic_erased     ? std::string("is erased")
                        : magic == magic_checksum ? std::string("is the checksum entry")
                                                  : "has magic " + hex(magic) + ", not 0x50aa") +
                       ")";
  if (const std::vector<std::uint64_t> found = find_checked_tables(dump, options.table_offset); !found.empty()) {
    reason += "; " + checked_tables_text(found) + ": run flashimg " + table_offset_advice(found);
  } else if (magic != magic_erased && magic != magic_checksum && !options.table_offset_given) {
    reason += "; this is likely encrypted flash, not a whole-flash dump";
  }
  throw error(dump.path, reason);
}

// The partitions --erase names, by index: every partition with each label. A label the
// table lacks is a usage error for this dump, which names the labels there are.
std::vector<std::size_t> erase_indices(const std::vector<esp_partition_info_t>& parts, const run_options& options,
                                       const std::string& filename) {
  std::vector<std::size_t> indices;
  for (const std::string& label : options.erase_labels) {
    bool found = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (label_text(parts[i]) != label) continue;
      found = true;
      if (std::find(indices.begin(), indices.end(), i) == indices.end()) indices.push_back(i);
    }
    if (found) continue;
    std::string labels;
    for (const esp_partition_info_t& e : parts) labels += (labels.empty() ? "" : ", ") + shell_quote(label_text(e));
    throw usage_error("--erase", shell_quote(label) + ": no partition of " + shown(filename) + " has this label (" +
                                     (labels.empty() ? "its table lists none" : "its labels: " + labels) + ")");
  }
  return indices;
}

}  // namespace

std::string shown(const std::string& file) {
  return file == "standard output" ? file : shell_quote(file);
}

void report(std::FILE* err, const std::string& file, const std::string& what) {
  std::fprintf(err, "flashimg: %s: %s\n", shown(file).c_str(), what.c_str());
  std::fflush(err);
}

dump_context::dump_context(const dump_file& dump, const run_options& options, run_files& files, std::FILE* out,
                           std::FILE* err)
    : dump(dump), options(options), files(files), out(out), err(err) {}

dump_context::~dump_context() {
  if (checking_.valid()) checking_.wait();
}

void dump_context::require_flash_dump() {
  if (const std::optional<warning> app = name_app_image(dump)) throw error(dump.path, app->text);
  if (output_for(options).reads_filesystems) {
    try {
      table();
    } catch (const error& no_table) {
      // Named as a split names each dump's folder: flash.bin's is flash.
      const std::string image = image_name(dump.path);
      const std::string base = image.substr(image.rfind('/') + 1);
      bare_ = read_bare_filesystem(dump, base.substr(0, base.size() - std::string_view(".img").size()));
      if (!bare_) {
        throw error(no_table.file(), std::string(no_table.what()) + "; nor is it a LittleFS, SPIFFS or FAT image");
      }
      return;
    }
  }
  // Only a dump that ends short of its table can be a merged image; its survey is the table's.
  if (plan().data_end <= dump.length) return;
  if (const std::optional<warning> merged = name_merged_image(survey())) throw error(dump.path, merged->text);
}

void dump_context::warn(const warning& w) {
  report(err, dump.path, "warning: " + w.text);
  if (json) json->at("warnings").push(json_warning(w));
  strict_failed_ = strict_failed_ || fails_strict(w.kind);
}

esptool_settings dump_context::tell(const dump_report& found) {
  for (const warning& w : found.warnings) {
    // Where the output fails for the cut, its failure says so, with the read_flash to run.
    if (failed_for_the_cut_ && w.kind.code() == "input.cut-short") continue;
    warn(w);
  }
  if (options.verbose) {
    for (const std::string& d : found.details) detail(d);
    // Only -v reads the rest of the dump, which may be most of it.
    if (const std::optional<std::string> dropped = describe_dropped_data(dump, plan())) detail(*dropped);
  }
  return found.line;
}

esptool_settings dump_context::report_checks() {
  if (checks_reported_) return told_.value_or(options.esptool);
  checks_reported_ = true;
  dump_findings found = checking_.valid() ? checking_.get()
                                          : find_in_survey(survey(), options.esptool, reads_filesystems(options));
  if (json) {
    set_checks(*json, *found.survey, found.verdict);
    if (found.verdict) json->set("nvs", json_nvs_summary(*found.survey, nvs_app_of(*found.survey, *found.verdict)));
    json->set("filesystems", json_filesystems(found.filesystems));
  }
  verdict_ = found.verdict;
  filesystems_ = std::move(found.filesystems);
  told_ = tell(found.report);
  return *told_;
}

const std::vector<partition_filesystem>& dump_context::filesystems() {
  if (filesystems_) return *filesystems_;
  if (!bare_) {
    report_checks();
    return *filesystems_;
  }
  // An image alone has no table to check: only its filesystem is told of.
  filesystems_.emplace(1, *bare_);
  dump_report found;
  report_filesystems(*filesystems_, {}, found);
  for (const warning& w : found.warnings) warn(w);
  if (options.verbose) {
    for (const std::string& d : found.details) detail(d);
  }
  if (json) json->set("filesystems", json_filesystems(*filesystems_));
  return *filesystems_;
}

void dump_context::report_checks_before_failure() {
  try {
    report_checks();
  } catch (const std::exception&) {
    // The output's failure is the one to report.
  }
}

void dump_context::start_app_checks() {
  if (!apps_ && !survey_) apps_ = std::make_unique<app_checks>(dump, parts(), plan());
}

void dump_context::start_checks_beside() {
  if (checking_.valid() || checks_reported_) return;
  // What the thread reads of the context is read here first.
  table();
  plan();
  checking_ = in_background([this] { return find_in_survey(survey(), options.esptool, reads_filesystems(options)); });
}

const nvs_app& dump_context::nvs_code() {
  if (!nvs_code_) nvs_code_ = nvs_app_of(survey(), decide_boot(survey()));
  return *nvs_code_;
}

const partition_data_t& dump_context::table() {
  if (!table_) {
    table_ = read_table(dump, options);
    parts_ = partitions(*table_);
    if (json) json->set("table", json_table(parts_, options.table_offset, *table_));
  }
  return *table_;
}

const std::vector<esp_partition_info_t>& dump_context::parts() {
  table();
  return parts_;
}

const image_plan& dump_context::plan() {
  if (plan_) return *plan_;
  std::vector<std::size_t> erased = erase_indices(parts(), options, dump.path);
  // --forget-secrets erases whole what holds credentials or RAM whole: the core dump, a
  // stack's own storage.
  std::vector<std::size_t> forgotten;
  for (std::size_t i = 0; i < parts().size() && options.forget_secrets; ++i) {
    if (find_secret_partition(parts()[i]) != nullptr && std::find(erased.begin(), erased.end(), i) == erased.end()) {
      forgotten.push_back(i);
    }
  }
  erased.insert(erased.end(), forgotten.begin(), forgotten.end());
  plan_ = plan_image(parts(), options.keep_rf, erased);
  plan_->forgotten = std::move(forgotten);
  return *plan_;
}

void dump_context::use_edits(const image_plan& edited) {
  plan();
  plan_->patches = edited.patches;
  if (survey_) survey_->plan.patches = edited.patches;
}

const dump_survey& dump_context::survey() {
  if (survey_) return *survey_;
  if (apps_) {
    survey_.emplace(survey_dump(dump, table(), options.table_offset, plan(), *apps_));
  } else {
    survey_.emplace(survey_dump(dump, table(), options.table_offset, plan()));
  }
  apply_signature_rules(*survey_);
  return *survey_;
}

const flash_layout& dump_context::layout() {
  if (!layout_) layout_ = layout_of(survey());
  return *layout_;
}

void dump_context::require_whole() {
  const image_plan& p = plan();
  if (p.data_end <= dump.length) return;
  const std::string where = "partition " + std::to_string(p.last_part) + " '" +
                            printable(label_text(parts()[p.last_part])) + "' ends at " + hex(p.data_end) +
                            ", past the end of the dump at " + hex(dump.length);
  const std::uint64_t flash = flash_size_holding(p.data_end);
  failed_for_the_cut_ = true;
  if (flash > largest_flash) throw error(dump.path, where + ", and no flash is that large: the table is likely corrupt");
  throw error(dump.path, where + ": the dump is cut short; read the whole flash with esptool.py read_flash 0 " +
                             hex(flash) + " " + shell_quote(dump.path.starts_with('-') ? "./" + dump.path : dump.path));
}


label_bytes dump_context::labels() const {
  const int fd = ::fileno(out);
  return fd >= 0 && ::isatty(fd) == 1 ? label_bytes::printable : label_bytes::raw;
}

}  // namespace flashimg
