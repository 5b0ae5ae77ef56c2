#include "checks/app_checks.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "base/background.h"
#include "base/bytes.h"
#include "base/error.h"
#include "checks/app_threads.h"

namespace flashimg {

namespace {

// Segment bytes the app images of a dump may read together; real images total far less.
constexpr std::uint64_t image_read_budget = 64 * 1024 * 1024;
// App images hashed at once: a dump has a few, and more threads would only contend.
constexpr unsigned max_app_workers = 4;
// How long the run's thread waits awake for the app images' threads: about what a large app's
// hash takes.
constexpr auto awake_wait = std::chrono::milliseconds(2);

}  // namespace

app_threads::app_threads(const byte_source& dump, const std::vector<esp_partition_info_t>& parts, const image_plan&)
    : dump_(dump), parts_(parts), budget_{image_read_budget}, apps_(parts.size()) {
  // Partitions whose first byte is an image's magic go first: those are the ones worth a
  // thread. The rest (erased slots, mostly) take no time.
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (!is_app(parts_[i])) continue;
    const reader in(dump_);
    const std::uint64_t at = parts_[i].pos.offset;
    const bool image = in.holds(at, 1) && in.u8(at) == app_image_magic;
    (image ? todo_ : rest).push_back(i);
  }
  const std::size_t images = images_ = todo_.size();
  todo_.insert(todo_.end(), rest.begin(), rest.end());
  if (images == 0) return;
  maps_ = std::make_unique<image_map[]>(images);
  const std::size_t threads = std::min<std::size_t>({images, max_app_workers, usable_processors()});
  for (std::size_t t = 0; t < threads; ++t) {
    working_.fetch_add(1);
    std::thread worker = background_thread([this] {
      std::vector<std::unique_ptr<byte_source>> held;
      work_or_fail(held);
      if (working_.fetch_sub(1) == 1) working_.notify_all();
      // Unmapped once the run has what it waits for: an unmap in a run of several threads
      // interrupts the others' processors, and that took longer than the hash's last piece.
      held.clear();
    });
    if (!worker.joinable()) {
      working_.fetch_sub(1);
      break;
    }
    workers_.push_back(std::move(worker));
  }
}

app_threads::~app_threads() {
  for (std::thread& w : workers_) w.join();
}

void app_threads::work(std::vector<std::unique_ptr<byte_source>>& held) {
  for (std::size_t k; (k = next_.fetch_add(1)) < todo_.size();) {
    const esp_partition_info_t& e = parts_[todo_[k]];
    const std::uint64_t end = std::min(std::uint64_t{e.pos.offset} + e.pos.size, dump_.size());
    // Read where it lies: copying the image out of the page cache first took a third of the
    // time its hash does.
    std::unique_ptr<byte_source> map =
        k < images_ && e.pos.offset < end ? dump_.mapped(e.pos.offset, end - e.pos.offset) : nullptr;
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
    app_image_check& app = apps_[todo_[k]].emplace(
        check_app_image(reader(source, e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size), budget_));
    // A dump cut short inside the partition cuts the image too, where it runs that far: the
    // dump does not say what the board holds there, so the image is not judged.
    if (std::uint64_t{e.pos.offset} + e.pos.size > dump_.size() && app.status == app_image_status::truncated) {
      app.status = app_image_status::unchecked;
      app.problem = e.pos.offset >= dump_.size() ? "lies past the end of the dump at " + hex_0x(dump_.size())
                                                 : "runs past the end of the dump at " + hex_0x(dump_.size());
    }
  }
}

// The run's thread has nothing left to do but wait while the threads hash: it maps in each
// image from 40% of the way on meanwhile (its thread is about a third of the way through by
// then), so that its thread takes no page fault there; that made a two-app run 2% to 5%
// shorter. The images' extents come from their segment headers, read from the dump, not
// through the maps.
void app_threads::read_ahead() {
  if (read_ahead_ || !maps_) return;
  read_ahead_ = true;
  for (std::size_t k = 0; k < images_; ++k) {
    const esp_partition_info_t& e = parts_[todo_[k]];
    std::optional<std::uint64_t> segments_end;
    try {
      segments_end = app_image_segments_end(reader(dump_, e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size));
    } catch (const error&) {
      // The image's own check says what cannot be read.
    }
    if (!segments_end) continue;
    const std::lock_guard lock(maps_[k].m);
    if (maps_[k].done || !maps_[k].map) continue;
    const std::uint64_t from = e.pos.offset + (*segments_end - e.pos.offset) * 2 / 5;
    maps_[k].map->read_ahead(from, *segments_end - from);
  }
}

void app_threads::fail(std::exception_ptr e) {
  const std::lock_guard lock(failed_mutex_);
  if (!failed_) failed_ = std::move(e);
  next_ = todo_.size();
}

void app_threads::work_or_fail(std::vector<std::unique_ptr<byte_source>>& held) {
  try {
    held.reserve(images_);
    work(held);
  } catch (...) {
    fail(std::current_exception());
  }
}

void app_threads::help() {
  std::vector<std::unique_ptr<byte_source>> held;
  work_or_fail(held);
}

std::vector<std::optional<app_image_check>> app_threads::take() {
  // Every thread's work is waited for before a failure is thrown: they all read the dump.
  help();
  read_ahead();
  // The run has nothing else to do until the last image is checked: that end is awaited awake
  // for a while, yielding the processor to any thread that wants it, since a thread woken
  // from sleep took about 0.1 ms more to go on; then asleep.
  const auto awake_until = std::chrono::steady_clock::now() + awake_wait;
  while (working_.load() != 0 && std::chrono::steady_clock::now() < awake_until) std::this_thread::yield();
  for (std::size_t n; (n = working_.load()) != 0;) working_.wait(n);
  if (failed_) std::rethrow_exception(failed_);
  return std::move(apps_);
}

app_checks::app_checks(const byte_source& dump, const std::vector<esp_partition_info_t>& parts,
                       const image_plan& plan)
    : threads_(std::make_unique<app_threads>(dump, parts, plan)) {}

app_checks::~app_checks() = default;

void app_checks::help() { threads_->help(); }

std::vector<std::optional<app_image_check>> app_checks::take() { return threads_->take(); }

}  // namespace flashimg
