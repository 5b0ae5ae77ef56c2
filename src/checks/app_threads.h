// What the threads of app_checks share, and the work they do: private to the checks, whose
// callers see app_checks alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/byte_source.h"
#include "checks/dump_survey.h"
#include "formats/app_image.h"
#include "formats/partition_table.h"
#include "image/image_plan.h"

namespace flashimg {

class app_threads {
 public:
  app_threads(const byte_source& dump, const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
              bool read_nvs);
  app_threads(const app_threads&) = delete;
  app_threads& operator=(const app_threads&) = delete;
  ~app_threads();  // waits for what the threads have started

  void help();
  std::vector<std::optional<app_image_check>> take();
  std::vector<nvs_reading> take_nvs() { return std::move(nvs_); }

 private:
  // What the threads share with the run beyond this object's life: a thread may start after
  // the run is done with it (the threads are not waited for), and then finds nothing left.
  struct queue {
    std::size_t size = 0;    // of todo_
    std::size_t images = 0;  // of them, those that hold an image
    std::atomic<std::size_t> next = 0;    // the next of todo_ to start
    std::atomic<std::size_t> unfinished;  // of todo_, those not done: what take() waits for
  };

  // Does tasks until none is left to start; the maps they were read through go to held,
  // whose room for them all is reserved. A failure (a read of the dump) is kept for take(),
  // and the tasks not started after it are only counted off. Nothing of self is touched once
  // the last task it started is counted off.
  static void work(app_threads* self, queue& q, std::vector<std::unique_ptr<byte_source>>& held);
  void run(std::size_t k, std::vector<std::unique_ptr<byte_source>>& held);
  void check_image(std::size_t k, std::vector<std::unique_ptr<byte_source>>& held);
  // Brings in the latter part of each image a thread is reading through a map, once.
  void read_ahead();

  // An image's map while its thread reads it, which the run's thread may read ahead in.
  struct image_map {
    std::mutex m;
    std::unique_ptr<byte_source> map;
    bool done = false;  // its thread is done with it
  };

  // What the threads do, the longest first: an app partition's check (an image's, or a
  // partition without one, which takes no time), or the NVS partitions' reading.
  struct task {
    enum class kind { image, nvs, other } what;
    std::size_t part = 0;
    std::uint64_t end = 0;   // an image's: where its segments end, 0 where unknown
    std::uint64_t cost = 0;  // about how long it takes, in bytes of hashing
  };

  const byte_source& dump_;
  const std::vector<esp_partition_info_t>& parts_;
  // As the checks started: the NVS task reads it while the run may change its own (an NVS
  // edit's patches, which the survey then reads again).
  const image_plan plan_;
  std::vector<task> todo_;
  std::unique_ptr<image_map[]> maps_;  // one for each of todo_
  bool read_ahead_ = false;
  std::shared_ptr<queue> queue_;
  std::atomic<bool> failed_ = false;
  read_budget budget_;
  std::vector<std::optional<app_image_check>> apps_;
  std::vector<nvs_reading> nvs_;
  // The maps of the images the run's own thread checked, kept when it is done with
  // everything else (unmaps interrupt the threads' processors).
  std::vector<std::unique_ptr<byte_source>> held_;
  std::mutex failure_mutex_;
  std::exception_ptr failure_;  // the first failure, of a thread or of help()
};

}  // namespace flashimg
