// One dump as every output sees it: the dump, the run's options and files, the streams, and
// what the outputs share, read once: the table, its partitions and the image's plan.
#pragma once

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "checks/dump_checks.h"
#include "checks/dump_rules.h"
#include "checks/dump_survey.h"
#include "checks/filesystems.h"
#include "base/warning.h"
#include "formats/partition_table.h"
#include "image/encrypted_image.h"
#include "image/image_plan.h"
#include "image/run_files.h"
#include "outputs/run_options.h"

namespace flashimg {

// A name in a message: quoted where it holds a space, a newline or the like, so that the
// message stays one line and the name reads back as it was given.
std::string shown(const std::string& file);

// "flashimg: <file>: <what>" on err, flushed.
void report(std::FILE* err, const std::string& file, const std::string& what);

class app_checks;
struct output_row;

class dump_context {
 public:
  dump_context(const dump_file& dump, const run_options& options, const output_row& output, run_files& files,
               std::FILE* out, std::FILE* err);
  dump_context(const dump_context&) = delete;
  dump_context& operator=(const dump_context&) = delete;
  ~dump_context();  // waits for the checks' threads

  const dump_file& dump;
  const run_options& options;
  const output_row& output;  // the row of outputs/outputs.cpp the dump is read for
  run_files& files;
  std::FILE* out;
  std::FILE* err;
  // --json: the dump's object in the run's document (outputs/json_report.h), which the outputs
  // fill in place of what they print on out; nullptr without --json.
  json::value* json = nullptr;

  // The dump as every reader reads it: with --flash-key, as its board reads it through the
  // flash decryption (decrypted_dump::readable), the chip and the scheme found from the
  // bytes; else the dump. Found on first use: a key that decrypts no bootloader and no table
  // fails the dump, saying what it tried.
  const byte_source& source();
  // The dump decrypted; nullptr without --flash-key.
  const decrypted_dump* decryption();
  // What the image of a dump read with its key holds (--decrypt, --encrypt-for); nullptr
  // without --flash-key.
  const image_bytes* image_source();
  // The plan with its patches as the image holds them (image_bytes::patches): the plan's own
  // where the dump was not read with its key.
  image_plan written_plan();
  // The bytes the image is made of before the plan's erasures and patches: the dump, or what
  // image_source() gives.
  const byte_source& image_base();
  // --split --decrypt: its line has esptool.py encrypt what the chip reads through its
  // decryption as it writes it, which the checks tell. Before the checks start.
  void encrypt_on_write();
  // The settings the checks and the line start from: the options', with the bootloader's
  // flash settings kept where the output writes an encrypted image, whose header esptool.py
  // cannot rewrite.
  esptool_settings esptool() const;

  // The table at the options' offset, which must be there: a table whose first entry is the
  // end of the table, or one at an offset the user gave whose first entry is no partition,
  // is no table, and nothing is made of it. Read on first use.
  const partition_data_t& table();
  const std::vector<esp_partition_info_t>& parts();
  // The image the options make of the dump: its RF partition kept or erased, --erase's, and
  // with --forget-secrets the partitions that hold credentials whole (formats/secrets.h).
  // A label --erase names that the table lacks is a usage error. Planned on first use.
  const image_plan& plan();
  // The NVS edits of edited (nvs_edited_plan's) made part of the plan and of the survey's,
  // so that what the checks and the outputs read of NVS is the image's.
  void use_edits(const image_plan& edited);
  // What the checks read of the dump (as far as it goes where it is cut short), and from it
  // where the bootloader, the table, the partitions and the gaps lie. Surveyed on first use.
  const dump_survey& survey();
  // Starts hashing the app images in threads of their own, which the survey then takes, so
  // that they run beside what the output does next (the image's copy). Once the table is read.
  void start_app_checks();
  // Surveys (where not done yet) and checks the dump in a thread of its own, beside what the
  // output does next; report_checks() tells what it found. Nothing else of the context may be
  // asked for meanwhile but the dump, the options, the table, its partitions and the plan.
  void start_checks_beside();
  // The nvs_flash code that reads the dump's NVS partitions: that of the app that boots, as
  // the survey finds it.
  const nvs_app& nvs_code();
  const flash_layout& layout();
  // Fails where the dump does not hold its last partition, saying how to read the whole flash;
  // the checks told after that leave out the warning that says the same.
  void require_whole();

  // Fails where the input is no whole-flash dump that an output could make anything of: an
  // app image, a table that is not there (erased, or a first entry of foreign magic, as
  // encrypted flash has it) or a merged image. Every output asks before its first row. An
  // output whose row reads filesystem images takes an input without a table that one of the
  // filesystem readers reads whole (a littlefs.bin as a build makes it): bare() then holds it.
  void require_flash_dump();
  // The input read as one filesystem image, where require_flash_dump took it as one.
  const std::optional<partition_filesystem>& bare() const { return bare_; }
  // The filesystems the dump's data partitions hold (or the bare image's one), with the checks
  // run and told first: their warnings, and those of the filesystems. Read on first use.
  const std::vector<partition_filesystem>& filesystems();
  // The checks' warnings on err, and with --verbose their details and the data the image
  // leaves out; the settings the write_flash line is written with.
  esptool_settings tell(const dump_report& found);
  // The checks run on the survey (or taken from start_checks_beside's thread) and told, and
  // with --json set in the dump's object, the NVS summary among them. Once: a later call tells
  // nothing again, and returns the settings the first found (the options' where it failed).
  esptool_settings report_checks();
  // The same on the way out of the output's own failure, which the warnings come before: a
  // failure of the checks then gives way to the output's, the one reported.
  void report_checks_before_failure();
  // Which app boots, as the checks told found it: nullopt before report_checks(), or where
  // the dump is cut short or no flash dump.
  const std::optional<boot_verdict>& verdict() const { return verdict_; }
  // Whether a warning told says the image will not boot, that esptool.py refuses the line,
  // or that the flash is too small: what --strict fails.
  bool strict_failed() const { return strict_failed_; }

  // A line about this dump on err: a warning (its text after "warning: ") or a detail.
  void warn(const warning& w);
  void detail(const std::string& text) const { report(err, dump.path, text); }
  // How labels reach out: a terminal obeys escape sequences, so it gets printable bytes only.
  label_bytes labels() const;

 private:
  // Read by everything below, so the last to go.
  bool source_found_ = false;
  bool encrypt_on_write_ = false;
  std::unique_ptr<decrypted_dump> decrypted_;
  std::unique_ptr<image_bytes> image_bytes_;
  std::optional<partition_data_t> table_;
  std::vector<esp_partition_info_t> parts_;
  std::optional<image_plan> plan_;
  std::unique_ptr<app_checks> apps_;
  std::optional<dump_survey> survey_;
  std::optional<flash_layout> layout_;
  std::optional<nvs_app> nvs_code_;
  std::optional<boot_verdict> verdict_;
  std::optional<partition_filesystem> bare_;
  std::optional<std::vector<partition_filesystem>> filesystems_;
  bool strict_failed_ = false;
  bool failed_for_the_cut_ = false;
  bool checks_reported_ = false;
  std::optional<esptool_settings> told_;
  // The checks' thread, which reads the members above: the last member, so that it is waited
  // for before they go.
  std::future<dump_findings> checking_;
};

}  // namespace flashimg
