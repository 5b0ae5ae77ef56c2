// The app partitions' images, checked side by side from the moment they are started: a
// thread for each partition that starts with an image's magic (up to a few), so that two
// apps take the time of one and the caller is free meanwhile. The caller's thread takes what
// no thread has started yet once it has nothing else to do. Each byte of an image is read
// once, by the thread that hashes it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/byte_source.h"
#include "checks/dump_survey.h"
#include "formats/app_image.h"
#include "formats/partition_table.h"
#include "image/image_plan.h"

namespace flashimg {

class app_threads;

class app_checks final : public app_results {
 public:
  // Starts checking every app partition of parts in dump (both must outlive this), as far as
  // the dump holds it: an image that a dump cut short cuts too is left unchecked, saying so
  // (the plan's image is the one the checks are for). With read_nvs, the NVS partitions the
  // plan's image keeps are read beside them, with the plan's edits as they are now, as the
  // app expected to boot reads them (expected_nvs_app), for the checks that judge them.
  app_checks(const byte_source& dump, const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
             bool read_nvs = true);
  app_checks(const app_checks&) = delete;
  app_checks& operator=(const app_checks&) = delete;
  ~app_checks();  // waits for the threads

  // Checks, in the caller's thread, the images no thread has started yet.
  void help();
  // Per partition: the check of each app one, once all are done, before the bootloader's
  // load rules (survey_dump applies them). Once only: a failed read of the dump is thrown here.
  std::vector<std::optional<app_image_check>> take() override;
  // After take(): the NVS partitions read beside the images, none without read_nvs.
  std::vector<nvs_reading> take_nvs() override;

 private:
  // The threads and what they share, the checks' own (checks/app_threads.h): no caller
  // sees a lock.
  std::unique_ptr<app_threads> threads_;
};

// survey_dump (dump_survey.h) with the apps checked meanwhile, and the NVS partitions left to
// the checks that judge them.
dump_survey survey_dump(const byte_source& dump, const partition_data_t& partition_data,
                        std::uint64_t table_offset, const image_plan& plan);

}  // namespace flashimg
