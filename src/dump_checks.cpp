#include "dump_checks.h"

#include "dump_rules.h"

namespace flashimg {

namespace {

// --verbose: how long the image is and what it holds erased.
void describe_image(const dump_survey& s, dump_report& r) {
  std::string erased;
  for (const std::size_t i : s.plan.erased) erased += (erased.empty() ? "" : ", ") + named(s.parts[i]);
  r.detail("image of " + offset_hex(s.plan.data_end) + " bytes, " + (erased.empty() ? "nothing" : erased) + " erased");
}

}  // namespace

dump_report check_dump(const byte_source& dump, const partition_data_t& partition_data, std::uint64_t table_offset,
                       const image_plan& plan, const esptool_settings& esptool) {
  const dump_survey s = survey_dump(dump, partition_data, table_offset, plan);
  dump_report r;
  const std::vector<std::string> table = table_warnings(partition_data);
  // A dump that does not hold every partition fails the run: all that helps then is the
  // table and where another one may be.
  if (plan.data_end > dump.size()) {
    r.warnings = table;
    find_table_elsewhere(s, r);
    return r;
  }
  describe_bootloader(s, r);
  const boot_verdict verdict = choose_boot_app(s, r);
  // The app that boots comes first: it decides whether the image boots at all.
  if (!verdict.warning.empty()) r.warn(verdict.warning);
  r.warnings.insert(r.warnings.end(), table.begin(), table.end());
  check_bootloader(s, r);
  check_other_apps(s, verdict, r);
  check_security(s, r);
  check_write_flash_command(s, esptool, r);
  find_table_elsewhere(s, r);
  check_flash_size(s, r);
  check_erased_ranges(s, r);
  describe_image(s, r);
  return r;
}

}  // namespace flashimg
