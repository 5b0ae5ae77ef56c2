#include "checks/app_checks.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "base/background.h"
#include "base/bytes.h"
#include "base/error.h"
#include "checks/app_threads.h"
#include "checks/dump_rules.h"

namespace flashimg {

namespace {

// Segment bytes the app images of a dump may read together; real images total far less.
constexpr std::uint64_t image_read_budget = 64 * 1024 * 1024;
// App images hashed at once: a dump has a few, and more threads would only contend.
constexpr unsigned max_app_workers = 4;
// A task shorter than this, in bytes of hashing, gets no thread of its own: it is done after
// a longer one, by that one's thread or by the run's. Starting a thread costs the run about
// what hashing 64 KiB does, and the thread may then wait for a processor
// (docs/performance.md).
constexpr std::uint64_t thread_work = 512 * 1024;
// What reading a page of NVS costs, in bytes of hashing: its entries' CRCs, its keys looked
// up as the app's start-up does, each item matched against the secrets' rules.
constexpr std::uint64_t nvs_page_cost = 48 * 1024;
// The longest image mapped in ahead of its thread: a 1.5 MiB app's latter 60% is 0.9 MiB.
// A longer one's hash takes long enough that its faults are a small share of it, and the
// pages it would bring in, whole large folios of the page cache, count as the run's memory.
constexpr std::uint64_t read_ahead_longest = 2 << 20;
// How long the run's thread waits awake for the app images' threads: about what a large app's
// hash takes.
constexpr auto awake_wait = std::chrono::milliseconds(2);

// The maps the images were read through, once their checks are done: unmapped when the next
// dump's checks start, and the last dump's by the kernel as the run ends. An unmap once the
// threads have run interrupts every processor they ran on, whose flush the run's end makes
// anyway: on a virtual machine, a processor woken from its sleep, 0.02-0.03 ms of a run.
// What they keep resident is their last window at most (mapped_dump's scan). A few only: each
// holds one of the places the SIGBUS handler knows maps by (file_map), which the rest of the
// run's reads may want; the others are unmapped at once. Never fails: what cannot be kept is
// unmapped.
class spent_maps {
 public:
  static void keep(std::vector<std::unique_ptr<byte_source>>& maps) noexcept {
    if (maps.empty()) return;
    try {
      const std::lock_guard lock(m_);
      std::vector<std::unique_ptr<byte_source>>& kept = held();
      kept.reserve(most_kept);
      for (std::unique_ptr<byte_source>& map : maps) {
        if (kept.size() < most_kept) kept.push_back(std::move(map));
      }
    } catch (...) {
    }
    maps.clear();
  }
  static void release() {
    std::vector<std::unique_ptr<byte_source>> old;
    {
      const std::lock_guard lock(m_);
      old.swap(held());
    }
  }

 private:
  // Never destroyed, so that the run's end leaves them to the kernel.
  static std::vector<std::unique_ptr<byte_source>>& held() {
    static auto* maps = new std::vector<std::unique_ptr<byte_source>>;
    return *maps;
  }
  static constexpr std::size_t most_kept = 4;
  static inline std::mutex m_;
};

// A pause between two looks at what another processor is about to write.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

app_threads::app_threads(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                         const image_plan& plan, bool read_nvs)
    : dump_(dump), parts_(parts), plan_(plan), budget_{image_read_budget}, apps_(parts.size()) {
  spent_maps::release();
  // Partitions whose first byte is an image's magic are worth a thread, and so is the NVS's
  // reading; the rest (erased slots, mostly) take no time. An image's length is its segments'
  // end, from their headers.
  std::vector<task> rest;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (!is_app(parts_[i])) continue;
    const esp_partition_info_t& e = parts_[i];
    const reader in(dump_, e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size);
    const std::uint64_t at = e.pos.offset;
    if (!in.holds(at, 1) || in.u8(at) != app_image_magic) {
      rest.push_back({task::kind::other, i});
      continue;
    }
    std::optional<std::uint64_t> end;
    try {
      end = app_image_segments_end(in);
    } catch (const error&) {
      // The image's own check says what cannot be read.
    }
    todo_.push_back({task::kind::image, i, end.value_or(0), end ? *end - at : 0});
  }
  if (read_nvs) {
    if (const std::uint64_t pages = nvs_pages_kept(dump_, parts_, plan_)) {
      todo_.push_back({task::kind::nvs, 0, 0, pages * nvs_page_cost});
    }
  }
  std::stable_sort(todo_.begin(), todo_.end(), [](const task& a, const task& b) { return a.cost > b.cost; });
  const std::size_t worth = todo_.size();
  todo_.insert(todo_.end(), rest.begin(), rest.end());
  queue_ = std::make_shared<queue>();
  queue_->size = todo_.size();
  queue_->images = worth;
  queue_->unfinished = todo_.size();
  if (worth == 0) return;
  maps_ = std::make_unique<image_map[]>(worth);
  // A thread for each task long enough to be worth one, and for the shorter ones together as
  // many as their length is worth, one at least where there is an image to hash; the run's
  // own thread is one processor of those it may use, and takes what none has started once it
  // is free. The NVS alone is left to it: beside a share it has nothing else to do, and a
  // thread costs a run that takes a millisecond 5% (docs/performance.md).
  std::size_t long_tasks = 0;
  std::uint64_t short_cost = 0;
  bool image = false;
  for (std::size_t k = 0; k < worth; ++k) {
    image = image || todo_[k].what == task::kind::image;
    if (todo_[k].cost >= thread_work) {
      ++long_tasks;
    } else {
      short_cost += todo_[k].cost;
    }
  }
  if (!image) return;
  const std::size_t wanted = std::max<std::size_t>(long_tasks + static_cast<std::size_t>(short_cost / thread_work), 1);
  const std::size_t threads = std::min<std::size_t>({wanted, worth, max_app_workers, usable_processors() - 1});
  for (std::size_t t = 0; t < threads; ++t) {
    std::thread worker = background_thread([self = this, q = queue_] {
      std::vector<std::unique_ptr<byte_source>> held;
      work(self, *q, held);
      // Kept past the run's wait: an unmap in a run of several threads interrupts the others'
      // processors, and that took longer than the hash's last piece.
      spent_maps::keep(held);
    });
    if (!worker.joinable()) break;
    // Not waited for: its end (its maps given back, its stack) comes well after its work's,
    // and one that a busy machine has not started yet may start later still.
    worker.detach();
  }
}

app_threads::~app_threads() {
  // What no thread has started is left undone; what one has is waited for, since it reads
  // the dump and this object.
  queue& q = *queue_;
  for (std::size_t k; (k = q.next.fetch_add(1)) < q.size;) q.unfinished.fetch_sub(1);
  for (std::size_t n; (n = q.unfinished.load()) != 0;) q.unfinished.wait(n);
  spent_maps::keep(held_);
}

void app_threads::run(std::size_t k, std::vector<std::unique_ptr<byte_source>>& held) {
  const task& t = todo_[k];
  if (t.what != task::kind::nvs) return check_image(k, held);
  nvs_ = read_nvs_beside(dump_, parts_, plan_, expected_nvs_app(dump_, parts_, read_otadata(dump_, parts_)));
}

void app_threads::check_image(std::size_t k, std::vector<std::unique_ptr<byte_source>>& held) {
  const esp_partition_info_t& e = parts_[todo_[k].part];
  const bool image = todo_[k].what == task::kind::image;
  const std::uint64_t end = std::min(std::uint64_t{e.pos.offset} + e.pos.size, dump_.size());
  // Read where it lies: copying the image out of the page cache first took a third of the
  // time its hash does.
  std::unique_ptr<byte_source> map =
      image && e.pos.offset < end ? dump_.mapped(e.pos.offset, end - e.pos.offset) : nullptr;
  const byte_source& source = map ? *map : dump_;
  // The map is lent to the run's thread while it is read, and taken back however the
  // check ends; held has room for it.
  struct lent {
    image_map* slot;
    std::vector<std::unique_ptr<byte_source>>& held;
    ~lent() {
      if (slot == nullptr) return;
      const std::lock_guard lock(slot->m);
      slot->done = true;
      if (slot->map) held.push_back(std::move(slot->map));
    }
  } lend{map ? &maps_[k] : nullptr, held};
  if (map) {
    const std::lock_guard lock(maps_[k].m);
    maps_[k].map = std::move(map);
  }
  app_image_check& app = apps_[todo_[k].part].emplace(
      check_app_image(reader(source, e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size), budget_));
  // A dump cut short inside the partition cuts the image too, where it runs that far: the
  // dump does not say what the board holds there, so the image is not judged.
  if (std::uint64_t{e.pos.offset} + e.pos.size > dump_.size() && app.status == app_image_status::truncated) {
    app.status = app_image_status::unchecked;
    app.problem = e.pos.offset >= dump_.size() ? "lies past the end of the dump at " + hex_0x(dump_.size())
                                               : "runs past the end of the dump at " + hex_0x(dump_.size());
  }
}

void app_threads::work(app_threads* self, queue& q, std::vector<std::unique_ptr<byte_source>>& held) {
  try {
    held.reserve(held.size() + q.images);
  } catch (...) {
    // Nothing was started here: the others, or take(), do it all.
    return;
  }
  for (std::size_t k; (k = q.next.fetch_add(1)) < q.size;) {
    if (!self->failed_.load()) {
      try {
        self->run(k, held);
      } catch (...) {
        const std::lock_guard lock(self->failure_mutex_);
        if (!self->failure_) self->failure_ = std::current_exception();
        self->failed_ = true;
      }
    }
    if (q.unfinished.fetch_sub(1) == 1) q.unfinished.notify_all();
  }
}

// The run's thread has nothing left to do but wait while the threads hash: it maps in each
// image from 40% of the way on meanwhile (its thread is about a third of the way through by
// then), so that its thread takes no page fault there; that made a two-app run 2% to 5%
// shorter. The images' extents come from their segment headers, read before the threads
// started.
void app_threads::read_ahead() {
  if (read_ahead_ || !maps_) return;
  read_ahead_ = true;
  for (std::size_t k = 0; k < queue_->images; ++k) {
    const task& t = todo_[k];
    if (t.what != task::kind::image || t.end == 0 || t.cost > read_ahead_longest) continue;
    const std::lock_guard lock(maps_[k].m);
    if (maps_[k].done || !maps_[k].map) continue;
    const std::uint64_t offset = parts_[t.part].pos.offset;
    const std::uint64_t from = offset + (t.end - offset) * 2 / 5;
    maps_[k].map->read_ahead(from, t.end - from);
  }
}

void app_threads::help() { work(this, *queue_, held_); }

std::vector<std::optional<app_image_check>> app_threads::take() {
  // Every partition a thread has started is waited for before a failure is thrown: they all
  // read the dump. One that no thread has started is checked here.
  help();
  read_ahead();
  // The run has nothing else to do until the last image is checked, by threads that run
  // elsewhere: that end is awaited awake for a while, since a thread woken from sleep took
  // about 0.1 ms more to go on; then asleep.
  const auto awake_until = std::chrono::steady_clock::now() + awake_wait;
  std::atomic<std::size_t>& unfinished = queue_->unfinished;
  for (unsigned n = 0; unfinished.load() != 0; ++n) {
    spin_pause();
    if (n % 64 == 0 && std::chrono::steady_clock::now() >= awake_until) break;
  }
  for (std::size_t n; (n = unfinished.load()) != 0;) unfinished.wait(n);
  if (failure_) std::rethrow_exception(failure_);
  return std::move(apps_);
}

app_checks::app_checks(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                       const image_plan& plan, bool read_nvs)
    : threads_(std::make_unique<app_threads>(dump, parts, plan, read_nvs)) {}

app_checks::~app_checks() = default;

void app_checks::help() { threads_->help(); }

std::vector<std::optional<app_image_check>> app_checks::take() { return threads_->take(); }

std::vector<nvs_reading> app_checks::take_nvs() { return threads_->take_nvs(); }

dump_survey survey_dump(const byte_source& dump, const partition_data_t& partition_data,
                        std::uint64_t table_offset, const image_plan& plan) {
  const std::vector<esp_partition_info_t> parts = partitions(partition_data);
  app_checks apps(dump, parts, plan, false);
  return survey_dump(dump, partition_data, table_offset, plan, apps);
}

}  // namespace flashimg
