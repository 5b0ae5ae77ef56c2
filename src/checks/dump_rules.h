// The rules the checks of a dump apply to its survey, one group per file, each adding what
// it finds to the report. check_dump (dump_checks.cpp) runs them in the order their findings
// are printed.
#pragma once

#include <optional>
#include <string>

#include "checks/dump_survey.h"
#include "formats/nvs_report.h"
#include "image/esptool_command.h"

namespace flashimg {

// boot_rules.cpp: the bootloader, which app boots, and the other apps, as ESP-IDF's
// bootloader_utility.c chooses (otadata, rollback, fallback) and esp_image_format.c refuses.
struct boot_verdict {
  std::optional<std::size_t> boot;    // the app partition that boots
  std::optional<std::size_t> failed;  // the app the bootloader tries first where it fails, named by warning
  std::optional<std::size_t> stuck;   // the app it jumps into and never returns from (no segments), named too
  std::optional<flashimg::warning> warning;  // why the image may not boot what the source board ran
  std::optional<std::size_t> first;          // the app the bootloader tries first
  std::optional<std::size_t> rolled_back;    // the app a pending-verify otadata entry selected
  std::string none_because;                  // where no app boots: why, for -v
  std::optional<std::size_t> otadata_entry;  // the otadata entry that selects where the bootloader starts
  // How it came to boot, or not: "otadata", "default" (no otadata entry selects: the factory
  // app, else ota_0), "fallback", "rollback", "ota-slot-missing", "no-app-partition",
  // "otadata-too-small", "no-app-tried", "none-passes". A word of the --json document.
  std::string reason;
  // Where boot names an app: the code of the will-not-boot warning that stops the boot before
  // it (the bootloader, the table, the flash size), or nullopt.
  std::optional<std::string> stopped_at;
};
void describe_bootloader(const dump_survey& s, dump_report& r);
// What is wrong with app i as the image holds it ("is truncated ...", with its code), or
// nullopt when it is fine or was not checked.
std::optional<warning> app_problem(const dump_survey& s, std::size_t i);
// An otadata entry's state as -v names it: "new", "pending verify", "valid", ...
std::string ota_state_name(std::uint32_t state);
// Which app boots, and why another does not; describe_boot says it for -v.
boot_verdict decide_boot(const dump_survey& s);
void describe_boot(const dump_survey& s, const boot_verdict& v, dump_report& r);
// Where a will-not-boot warning stops the boot before any app (the bootloader, the table, the
// flash size), sets v.stopped_at, and -v's line at boot_line no longer says the chosen app
// boots: it says nothing does, and which app the bootloader would have chosen past that.
void describe_boot_stopped(boot_verdict& v, std::size_t boot_line, dump_report& r);
void report_bootloader(const dump_survey& s, dump_report& r);
void report_other_apps(const dump_survey& s, const boot_verdict& v, dump_report& r);

// security_rules.cpp: what burns the target's eFuses or is bound to the source board's keys:
// secure boot, flash encryption, signed apps, anti-rollback; and what the image of a dump
// read with its key holds and boots on.
void report_security(const dump_survey& s, const boot_verdict& v, dump_report& r);
// -v: how a dump read with its key was decrypted: the chip, the scheme, the key, what the chip
// reads through its decryption, and the NVS partitions read with the nvs_keys partition's keys.
void describe_encryption(const dump_survey& s, dump_report& r);
// Where the secure boot v2 signature block after app i lies, if one does.
std::optional<std::uint64_t> app_signature_at(const dump_survey& s, std::size_t i);
// A bootloader built with secure boot v2, as its own signature sector shows: the scheme it
// checks apps with, its keys' digests and how many blocks it reads. nullopt for a bootloader
// not signed, or whose blocks do not match its bytes.
struct verifying_bootloader {
  signature_scheme scheme = signature_scheme::rsa;
  std::vector<sha256_sum> keys;
  std::size_t slots = 0;
  const chip* c = nullptr;
};
std::optional<verifying_bootloader> verifying_keys(const dump_survey& s);
// Reads each app's signature sector where the bootloader checks signatures, and marks refused
// the apps it refuses for them (survey_dump runs it after the load rules).
void apply_signature_rules(dump_survey& s);

// flash_rules.cpp: the line's settings for the chip, what the printed command does to the
// bootloader's header, and the flash size.
// The settings the line is written with: the default --flash_freq 80m, where esptool.py
// refuses it for the bootloader's chip, becomes keep, with a warning that says so.
esptool_settings line_settings(const dump_survey& s, const esptool_settings& esptool, dump_report& r);
void report_write_flash_command(const dump_survey& s, const esptool_settings& esptool, dump_report& r);
void report_flash_size(const dump_survey& s, const esptool_settings& esptool, dump_report& r);
// The smallest flash size, a power of two from 1 MiB, that holds [0, end).
std::uint64_t flash_size_holding(std::uint64_t end);

// table_rules.cpp: a table at another offset, and entries after the listed ones that make the
// bootloader refuse the table.
void find_table_elsewhere(const dump_survey& s, dump_report& r);
// Where find_checked_tables found tables: "a partition table with a matching checksum is at
// 0x10000", or "partition tables with a matching checksum are at 0x30000 and 0xf0000".
std::string checked_tables_text(const std::vector<std::uint64_t>& found);
// How to read one of them: "with --partition-table-offset 0x30000 or 0xf0000", "without
// --partition-table-offset" where the one found is where flashimg looks by default.
std::string table_offset_advice(const std::vector<std::uint64_t>& found);
void report_table_end(const dump_survey& s, dump_report& r);
// A table read at another offset than 0x8000, with none at 0x8000.
void report_default_table_missing(const dump_survey& s, dump_report& r);

// erase_rules.cpp: what the image's erased ranges cover, the RF partition's PHY init data and
// a second RF partition, and an empty image.
void report_erased_ranges(const dump_survey& s, dump_report& r);
// The partitions the image erases (-v), and what erasing otadata or the app that boots changes.
void report_erased_partitions(const dump_survey& s, const boot_verdict& v, dump_report& r);

// secret_rules.cpp: whether the core dump partition holds a crash's RAM (-v), and the
// partitions --forget-secrets erases whole.
void report_secret_partitions(const dump_survey& s, dump_report& r);

// nvs_rules.cpp: what each NVS partition the image keeps carries, and its damage.
void report_nvs(const dump_survey& s, const boot_verdict& v, dump_report& r);
nvs_app nvs_app_of(const dump_survey& s, const boot_verdict& v);
// What the image's NVS partition part carries, as app reads it: the survey's reading where
// it was read the same way, else read now.
nvs_findings nvs_findings_of(const dump_survey& s, std::size_t part, const nvs_app& app);
// The app the bootloader most likely starts, known before the images are checked: the one
// otadata's newer valid entry selects, else factory, else the first OTA app. A guess that
// decide_boot, which judges the images too, may prove wrong.
nvs_app expected_nvs_app(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                         const std::optional<otadata_info>& otadata);
// The NVS partitions the image keeps, and the dump holds whole, read as app reads them.
std::vector<nvs_reading> read_nvs_beside(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                                         const image_plan& plan, const nvs_app& app);
// Those partitions' size in pages.
std::uint64_t nvs_pages_kept(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                             const image_plan& plan);

// input_rules.cpp: an input that is no whole-flash dump of an ESP32 (an app image, a merged
// image, an ESP8266 dump), named for what it is; nullopt for a dump. The boot checks are
// made for a dump and would only mislead about the others.
std::optional<warning> name_the_input(const dump_survey& s);
// The two of them that no output can make anything of, and that fail every output: an app
// image at 0 (with its description, of a chip this tool knows), and a merged image (the
// table's, ending where its last app image ends, short of the table's end).
std::optional<warning> name_app_image(const byte_source& dump);
std::optional<warning> name_merged_image(const dump_survey& s);
// A dump cut short, checked as far as it goes: what the checks could not read past its end
// (otadata, where v is null, app images, NVS partitions), named; nothing where all they
// read is there.
void report_cut_dump(const dump_survey& s, const boot_verdict* v, dump_report& r);

}  // namespace flashimg
