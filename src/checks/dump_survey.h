// What the checks of a dump read from it, once: the table, the image's plan, the bootloader,
// every app image and otadata. Each check then judges the survey; none reads the dump again
// but for a few small areas.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/bootloader_version.h"
#include "formats/app_image.h"
#include "formats/nvs_report.h"
#include "formats/signature_sector.h"
#include "image/esptool_command.h"
#include "base/byte_source.h"
#include "base/warning.h"
#include "image/encrypted_image.h"
#include "image/flash_layout.h"
#include "image/image_plan.h"
#include "formats/partition_table.h"

namespace flashimg {

struct dump_report {
  std::vector<warning> warnings;     // in the order to print them
  std::vector<std::string> details;  // --verbose: what was found, a few lines, even when all is well
  esptool_settings line;             // what the write_flash line is written with, mended for the chip

  void warn(warning_kind kind, std::string text) { warnings.push_back({kind, std::move(text)}); }
  void warn(warning w) { warnings.push_back(std::move(w)); }
  void detail(std::string text) { details.push_back(std::move(text)); }
};

struct bootloader_info {
  std::uint64_t offset = 0;
  app_image_check image;
  bool signed_v2 = false;  // a secure boot v2 signature block follows it
  std::optional<signature_sector> signature;  // where one does: its sector
  bootloader_version version;  // the ESP-IDF it was built with, as it says
  // The version as it gives it, and as a release where it names one (version's).
  const std::optional<std::string>& idf_ver_text() const { return version.text; }
  const std::optional<idf_version>& idf_ver() const { return version.version; }
};

// One of otadata's two entries.
struct ota_entry {
  std::uint32_t seq = 0xFFFFFFFF;
  std::uint32_t state = 0xFFFFFFFF;
  bool crc_ok = false;
  bool valid = false;  // a sequence number with its CRC, in a state the bootloader takes
};

struct otadata_info {
  std::size_t part = 0;  // its index in the table
  std::optional<ota_entry> entries[2];  // nullopt where the partition does not hold one
};

// An NVS partition read while the app images were checked, as the app expected to boot
// reads it (which app that is, only the images' checks tell).
struct nvs_reading {
  std::size_t part = 0;  // its index in the table
  nvs_app app;
  std::vector<byte_patch> patches;  // the plan's edits it was read with
  nvs_findings findings;
};

// A flash-encrypted dump read with its key (--flash-key): how it was read, and what its image
// holds, for the checks to tell.
struct survey_encryption {
  const decrypted_dump* dump = nullptr;  // what the survey reads (dump_survey::dump is its readable())
  std::string key_file;                  // as given
  std::optional<image_cipher> image;     // nullopt for an output that writes no image
  std::optional<flash_cipher> target;    // --encrypt-for: the target board's cipher
  std::string target_key_file;
  bool encrypted_on_write = false;       // --split --decrypt: its line has esptool.py encrypt what the chip decrypts
};

struct dump_survey {
  const byte_source& dump;
  const partition_data_t& partition_data;
  std::uint64_t table_offset = 0;
  std::vector<esp_partition_info_t> parts;
  image_plan plan;
  std::optional<bootloader_info> bootloader;
  std::vector<std::optional<app_image_check>> apps;  // per partition: the check of each app one
  std::optional<otadata_info> otadata;
  // Per partition, where the bootloader checks signatures (apply_signature_rules): the app's
  // signature sector, and why the bootloader refuses the app for it, with its code.
  std::vector<std::optional<signature_sector>> app_signatures;
  std::vector<std::optional<warning>> signature_refusals;
  // The image run's survey only: its NVS partitions, read beside the app images by
  // app_checks (nvs_findings_of takes them where the app that boots reads them the same way).
  std::vector<nvs_reading> nvs;
  std::optional<survey_encryption> encryption;  // where the dump was read with its key

  // The bytes at offset when the dump holds them all.
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Whether the first bytes of [offset, offset + size) hold anything but erased flash.
  bool holds_data(std::uint64_t offset, std::uint64_t size) const;
  // The last partition that matches, as the bootloader takes it when the table has two.
  template <class Match>
  std::optional<std::size_t> find_last(Match match) const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (match(parts[i])) found = i;
    }
    return found;
  }
};

// otadata's two entries, where the table has one (the last, as the bootloader takes it).
std::optional<otadata_info> read_otadata(const byte_source& dump, const std::vector<esp_partition_info_t>& parts);

// What the survey takes the app images' checks from: app_checks (checks/app_checks.h), started
// on the same dump and partitions before the survey and working meanwhile.
class app_results {
 public:
  // Per partition: the check of each app one, once all are done, before the bootloader's load
  // rules; then the NVS partitions read beside the images.
  virtual std::vector<std::optional<app_image_check>> take() = 0;
  virtual std::vector<nvs_reading> take_nvs() = 0;

 protected:
  ~app_results() = default;
};

// Reads what the checks need; the app images are those apps checks, and so are the NVS
// partitions where it read them. A dump that does not hold every partition is read as far as
// it goes. What a signature-checking bootloader refuses is marked after, by
// apply_signature_rules (dump_rules.h), which reads the survey. (app_checks.h has the survey
// that checks the apps itself.)
dump_survey survey_dump(const byte_source& dump, const partition_data_t& partition_data,
                        std::uint64_t table_offset, const image_plan& plan, app_results& apps);

// Where the bootloader the survey found, the table, the partitions and the gaps lie.
flash_layout layout_of(const dump_survey& s);

// "partition 'ota_0' at 0x10000", the label printable.
std::string named(const esp_partition_info_t& e);

}  // namespace flashimg
