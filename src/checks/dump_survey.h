// What the checks of a dump read from it, once: the table, the image's plan, the bootloader,
// every app image and otadata. Each check then judges the survey; none reads the dump again
// but for a few small areas.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bootloader/bootloader_version.h"
#include "formats/app_image.h"
#include "formats/signature_sector.h"
#include "image/esptool_command.h"
#include "base/byte_source.h"
#include "base/warning.h"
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

// The app partitions' images, checked side by side from the moment they are started: a
// thread for each partition that starts with an image's magic (up to a few), so that two
// apps take the time of one and the caller is free meanwhile. The caller's thread takes what
// no thread has started yet once it has nothing else to do. Each byte of an image is read
// once, by the thread that hashes it.
class app_checks {
 public:
  // Starts checking every app partition of parts in dump (both must outlive this), as far as
  // the dump holds it: an image that a dump cut short cuts too is left unchecked, saying so
  // (the plan's image is the one the checks are for).
  app_checks(const byte_source& dump, const std::vector<esp_partition_info_t>& parts, const image_plan& plan);
  app_checks(const app_checks&) = delete;
  app_checks& operator=(const app_checks&) = delete;
  ~app_checks();  // waits for the threads

  // Checks, in the caller's thread, the images no thread has started yet.
  void help();
  // Per partition: the check of each app one, once all are done, before the bootloader's
  // load rules (survey_dump applies them). Once only: a failed read of the dump is thrown here.
  std::vector<std::optional<app_image_check>> take();

 private:
  // Checks images until none is left; the maps they were read through go to held, whose
  // room for them all is reserved.
  void work(std::vector<std::unique_ptr<byte_source>>& held);
  // The same, with room reserved in held and a failure kept for take() rather than thrown.
  void work_or_fail(std::vector<std::unique_ptr<byte_source>>& held);
  void fail(std::exception_ptr e);
  // Brings in the latter part of each image a thread is reading through a map, once.
  void read_ahead();

  // An image's map while its thread reads it, which the run's thread may read ahead in.
  struct image_map {
    std::mutex m;
    std::unique_ptr<byte_source> map;
    bool done = false;  // its thread is done with it
  };

  const byte_source& dump_;
  const std::vector<esp_partition_info_t>& parts_;
  std::vector<std::size_t> todo_;  // partitions, those that hold an image first
  std::size_t images_ = 0;          // how many of them do
  std::unique_ptr<image_map[]> maps_;  // one for each of those
  bool read_ahead_ = false;
  std::atomic<std::size_t> next_ = 0;
  read_budget budget_;
  std::vector<std::optional<app_image_check>> apps_;
  std::vector<std::thread> workers_;
  // Threads whose work is not done: take() waits for this, not for the threads' end.
  std::atomic<std::size_t> working_ = 0;
  std::mutex failed_mutex_;
  std::exception_ptr failed_;  // the first failure, of a thread or of help()
};

// Reads what the checks need; the app images are those apps checks (started on the same
// dump and partitions). A dump that does not hold every partition is read as far as it
// goes. What a signature-checking bootloader refuses is marked after, by
// apply_signature_rules (dump_rules.h), which reads the survey.
dump_survey survey_dump(const byte_source& dump, const partition_data_t& partition_data,
                        std::uint64_t table_offset, const image_plan& plan, app_checks& apps);
// The same, with the apps checked meanwhile.
dump_survey survey_dump(const byte_source& dump, const partition_data_t& partition_data,
                        std::uint64_t table_offset, const image_plan& plan);

// Where the bootloader the survey found, the table, the partitions and the gaps lie.
flash_layout layout_of(const dump_survey& s);

// "partition 'ota_0' at 0x10000", the label printable.
std::string named(const esp_partition_info_t& e);

}  // namespace flashimg
