#include "checks/dump_checks.h"

#include "checks/app_checks.h"
#include "checks/dump_rules.h"
#include "base/data_count.h"

namespace flashimg {

namespace {

// --verbose: how long the image is and what it holds erased.
void describe_image(const dump_survey& s, dump_report& r) {
  std::string erased;
  for (const std::size_t i : s.plan.erased) erased += (erased.empty() ? "" : ", ") + named(s.parts[i]);
  r.detail("image of " + hex_0x(s.plan.data_end) + " bytes, " + (erased.empty() ? "nothing" : erased) + " erased");
}

}  // namespace

dump_report check_dump(const byte_source& dump, const partition_data_t& partition_data, std::uint64_t table_offset,
                       const image_plan& plan, const esptool_settings& esptool) {
  const std::vector<esp_partition_info_t> parts = partitions(partition_data);
  app_checks apps(dump, parts, plan);
  return check_dump(dump, partition_data, table_offset, plan, esptool, apps);
}

dump_report check_dump(const byte_source& dump, const partition_data_t& partition_data, std::uint64_t table_offset,
                       const image_plan& plan, const esptool_settings& esptool, app_checks& apps) {
  return find_in_dump(dump, partition_data, table_offset, plan, esptool, apps).report;
}

namespace {
void judge(dump_findings& found, const esptool_settings& esptool);

void add_filesystems(dump_findings& found) {
  const dump_survey& s = *found.survey;
  found.filesystems = find_filesystems(s.dump, s.parts, s.plan);
  report_filesystems(found.filesystems, s.parts, found.report);
}

// Whether otadata, where the table has one, is in the dump: a dump cut short before it
// does not say which app the bootloader starts from.
bool otadata_read(const dump_survey& s) {
  if (!s.otadata) return true;
  const esp_partition_info_t& e = s.parts[s.otadata->part];
  constexpr std::uint64_t entries = 2 * sector_size;
  return e.pos.size < entries || e.pos.offset + entries <= s.dump.size();
}
}  // namespace

dump_findings find_in_dump(const byte_source& dump, const partition_data_t& partition_data, std::uint64_t table_offset,
                           const image_plan& plan, const esptool_settings& esptool, app_checks& apps,
                           bool filesystems) {
  dump_findings found;
  apply_signature_rules(found.survey.emplace(survey_dump(dump, partition_data, table_offset, plan, apps)));
  judge(found, esptool);
  if (filesystems) add_filesystems(found);
  return found;
}

dump_report check_dump(const dump_survey& s, const esptool_settings& esptool) {
  return find_in_survey(s, esptool).report;
}

dump_findings find_in_survey(const dump_survey& s, const esptool_settings& esptool, bool filesystems) {
  dump_findings found;
  found.survey.emplace(s);
  judge(found, esptool);
  if (filesystems) add_filesystems(found);
  return found;
}

namespace {

// The checks of what found.survey holds, into found's report and verdict.
void judge(dump_findings& found, const esptool_settings& esptool) {
  const dump_survey& s = *found.survey;
  const byte_source& dump = s.dump;
  const partition_data_t& partition_data = s.partition_data;
  const image_plan& plan = s.plan;
  dump_report& r = found.report;
  r.line = esptool;
  describe_encryption(s, r);
  // An input that is no whole-flash dump is named for what it is; the boot checks, made for
  // a dump, would only mislead about it.
  const std::optional<warning> not_a_dump = name_the_input(s);
  if (not_a_dump) r.warn(*not_a_dump);
  const std::vector<warning> table = table_warnings(partition_data, !not_a_dump);
  const bool cut = plan.data_end > dump.size();
  if (not_a_dump) {
    r.warnings.insert(r.warnings.end(), table.begin(), table.end());
    find_table_elsewhere(s, r);
    if (!cut) report_erased_ranges(s, r);
    return;
  }
  // A dump cut short is checked as far as it goes, and what lies past its end is named. Where
  // otadata lies there, which app boots is not known: the rest is still checked.
  describe_bootloader(s, r);
  if (!otadata_read(s)) {
    r.warnings.insert(r.warnings.end(), table.begin(), table.end());
    report_cut_dump(s, nullptr, r);
    report_table_end(s, r);
    report_default_table_missing(s, r);
    report_bootloader(s, r);
    r.line = line_settings(s, esptool, r);
    find_table_elsewhere(s, r);
    report_flash_size(s, r.line, r);
    return;
  }
  boot_verdict& verdict = found.verdict.emplace(decide_boot(s));
  describe_boot(s, verdict, r);
  const std::size_t boot_line = r.details.size() - 1;
  // The app that boots comes first: it decides whether the image boots at all.
  if (verdict.warning) r.warn(*verdict.warning);
  if (cut) report_cut_dump(s, &verdict, r);
  r.warnings.insert(r.warnings.end(), table.begin(), table.end());
  report_table_end(s, r);
  report_default_table_missing(s, r);
  report_bootloader(s, r);
  report_other_apps(s, verdict, r);
  report_security(s, verdict, r);
  r.line = line_settings(s, esptool, r);
  report_write_flash_command(s, r.line, r);
  find_table_elsewhere(s, r);
  report_flash_size(s, r.line, r);
  report_erased_ranges(s, r);
  report_erased_partitions(s, verdict, r);
  report_nvs(s, verdict, r);
  report_secret_partitions(s, r);
  describe_image(s, r);
  describe_boot_stopped(verdict, boot_line, r);
  return;
}

}  // namespace

std::optional<std::string> describe_dropped_data(const byte_source& dump, const image_plan& plan) {
  const data_extent dropped = find_data(reader(dump), plan.data_end, dump.size());
  if (dropped.bytes == 0) return std::nullopt;
  return "the image leaves out " + std::to_string(dropped.bytes) + (dropped.bytes == 1 ? " byte" : " bytes") +
         " of data (not 0xFF) past its end at " + hex_0x(plan.data_end) + ", from " + hex_0x(dropped.first) +
         " up to " + hex_0x(dropped.end);
}

}  // namespace flashimg
