#include "image/image_parts.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "base/background.h"
#include "image/image_copy.h"

namespace flashimg {

namespace {

// Hashes in threads at once: more would only contend for the page cache with the copies.
constexpr std::size_t max_hash_workers = 4;
// A hash shorter than this takes less time than a thread's start: the writing thread takes it.
constexpr std::uint64_t worth_a_thread = 256 << 10;
// How much of the dump a comparison maps at once (what it has read counts against the run's
// memory only that long), and how much of a file it reads at once.
constexpr std::uint64_t file_window = 2 << 20;
constexpr std::size_t file_piece = 256 << 10;

// The SHA-256 of a whole file, read a piece at a time; nullopt where its size changes meanwhile.
std::optional<sha256_sum> file_sha256(const hashed_file& f) {
  sha256_stream hash;
  std::vector<std::uint8_t> buffer(file_piece);
  for (std::uint64_t at = 0; at < f.size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(f.size - at, buffer.size()));
    if (read_up_to(f.fd, buffer.data(), n, at, f.name) != n) return std::nullopt;
    hash.update(std::span(buffer).first(n));
    at += n;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != f.size) return std::nullopt;
  return hash.digest();
}

// A stretch of a file's bytes on its device: at offset (from the stretch asked for), length
// bytes from physical on.
struct block_run {
  std::uint64_t offset, physical, length;
  bool operator==(const block_run&) const = default;
};

// Where [from, from + length) of fd lies on its device, in runs as long as they go, by
// FIEMAP (once the file's pages are written back, with write_back); nullopt where any of it
// is not plainly on the device (a hole, a block not placed yet, one compressed, whose address
// stands for other bytes too, or inline), or is not shared with another file, or where the
// filesystem has no FIEMAP (tmpfs).
std::optional<std::vector<block_run>> shared_blocks_of(int fd, std::uint64_t from, std::uint64_t length, bool write_back) {
  constexpr std::uint32_t plain = FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_MERGED;
  constexpr std::uint32_t batch = 64;
  std::vector<std::uint8_t> buffer(sizeof(fiemap) + batch * sizeof(fiemap_extent));
  std::vector<block_run> runs;
  std::uint64_t covered = 0;  // from from on
  std::uint32_t flags = write_back ? FIEMAP_FLAG_SYNC : 0;
  while (covered < length) {
    auto* map = new (buffer.data()) fiemap{};
    map->fm_start = from + covered;
    map->fm_length = length - covered;
    map->fm_flags = flags;
    map->fm_extent_count = batch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return std::nullopt;
    flags = 0;  // written back by the first call
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      if ((e.fe_flags & ~plain) != 0 || (e.fe_flags & FIEMAP_EXTENT_SHARED) == 0) return std::nullopt;
      const std::uint64_t begin = std::max<std::uint64_t>(e.fe_logical, from + covered);
      const std::uint64_t end = std::min<std::uint64_t>(e.fe_logical + e.fe_length, from + length);
      if (begin >= end) continue;
      if (begin != from + covered) return std::nullopt;  // a hole before it
      const block_run run{begin - from, e.fe_physical + (begin - e.fe_logical), end - begin};
      if (!runs.empty() && runs.back().offset + runs.back().length == run.offset &&
          runs.back().physical + runs.back().length == run.physical) {
        runs.back().length += run.length;
      } else {
        runs.push_back(run);
      }
      covered = end - from;
    }
    if (map->fm_extents[map->fm_mapped_extents - 1].fe_flags & FIEMAP_EXTENT_LAST) break;
  }
  if (covered < length) return std::nullopt;
  return runs;
}

// Whether the file holds the dump's bytes [begin, begin + size) in the very blocks the dump
// holds them in: a reflink of them, neither written since.
bool holds_dump_blocks(const hashed_file& f, const dump_file& dump, std::uint64_t begin) {
  // A file that shares no block holds none of the dump's: known without writing back what
  // either has in the page cache (all of a dump that esptool.py just wrote, on ext4).
  if (f.size == 0 || !shared_blocks_of(f.fd, 0, f.size, false)) return false;
  const std::optional<std::vector<block_run>> file = shared_blocks_of(f.fd, 0, f.size, true);
  if (!file) return false;
  const std::optional<std::vector<block_run>> dumped = shared_blocks_of(dump.fd.get(), begin, f.size, true);
  return dumped && *file == *dumped;
}

// Whether the file holds the dump's bytes [begin, begin + size), the dump's read where they
// lie (a window at a time): a comparison costs a fraction of a hash.
bool holds_dump_bytes(const hashed_file& f, const dump_file& dump, std::uint64_t begin) {
  std::vector<std::uint8_t> buffer(byte_source::scan_piece);
  bool same = true;
  for (std::uint64_t at = 0; at < f.size && same;) {
    const std::uint64_t n = std::min(f.size - at, file_window);
    const std::unique_ptr<byte_source> map = dump.mapped(begin + at, n);
    if (!map) return false;  // hashed instead
    std::uint64_t done = at;
    map->scan(begin + at, n, [&](std::span<const std::uint8_t> piece) {
      if (same) {
        same = read_up_to(f.fd, buffer.data(), piece.size(), done, f.name) == piece.size() &&
               std::equal(piece.begin(), piece.end(), buffer.begin());
      }
      done += piece.size();
    });
    at += n;
  }
  struct stat st {};
  return same && ::fstat(f.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == f.size;
}

// The hashes, handed out largest first to whichever thread asks next, once they are all in.
class hash_queue {
 public:
  void add(std::uint64_t size, std::function<void()> job) { jobs_.push_back({size, std::move(job)}); }

  // Orders the jobs and lets the threads that wait for them go.
  void seal() {
    std::stable_sort(jobs_.begin(), jobs_.end(), [](const job& a, const job& b) { return a.size > b.size; });
    // A thread takes only what is worth its start; the writing thread takes the rest.
    worth_a_thread_ = static_cast<std::size_t>(
        std::count_if(jobs_.begin(), jobs_.end(), [](const job& j) { return j.size >= worth_a_thread; }));
    sealed_.store(true);
    sealed_.notify_all();
  }

  // Runs jobs until none is left (a thread: none worth it); a failure ends the others' work
  // too and is kept for rethrow().
  void work(bool thread) noexcept {
    sealed_.wait(false);
    const std::size_t last = thread ? worth_a_thread_ : jobs_.size();
    for (std::size_t k = next_.load(); k < last;) {
      // A job past last is left for the writing thread to take.
      if (!next_.compare_exchange_weak(k, k + 1)) continue;
      try {
        jobs_[k].run();
      } catch (...) {
        fail(std::current_exception());
      }
      k = next_.load();
    }
  }

  // Ends the work no thread has started; e, where given, is thrown by rethrow().
  void fail(std::exception_ptr e) noexcept {
    {
      const std::lock_guard lock(failed_mutex_);
      if (!failed_) failed_ = std::move(e);
    }
    next_ = jobs_.size();
    sealed_.store(true);
    sealed_.notify_all();
  }

  void rethrow() {
    if (failed_) std::rethrow_exception(failed_);
  }

 private:
  struct job {
    std::uint64_t size;
    std::function<void()> run;
  };
  std::vector<job> jobs_;
  std::size_t worth_a_thread_ = 0;
  std::atomic<bool> sealed_ = false;
  std::atomic<std::size_t> next_ = 0;
  std::mutex failed_mutex_;
  std::exception_ptr failed_;
};

}  // namespace

struct part_writer::workers {
  hash_queue queue;
  std::vector<std::thread> threads;
  void join() {
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
};

part_writer::part_writer(const dump_file& dump) : dump_(dump), workers_(std::make_unique<workers>()) {
  // The dump's modification time before any of it is read: a write from now on sets it anew.
  struct stat st {};
  if (::fstat(dump.fd.get(), &st) != 0) throw system_error(dump.path, errno);
  modified_ = st.st_mtim;
  // Started before their work is known, they wait for it asleep: a new thread often starts
  // on the processor of the thread that made it, which then waits for a clock tick to go on,
  // where a thread woken from sleep goes to an idle processor (see docs/performance.md).
  const std::uint64_t worth = std::max<std::uint64_t>(dump.length / worth_a_thread, 1);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>({max_hash_workers, usable_processors(), worth}));
  for (std::size_t t = 0; t < count; ++t) {
    std::thread worker = background_thread([q = &workers_->queue] { q->work(true); });
    if (!worker.joinable()) break;  // the writing thread hashes what is left
    workers_->threads.push_back(std::move(worker));
  }
}

part_writer::~part_writer() {
  // Where write() was not called or failed: the threads go without work.
  workers_->queue.fail(nullptr);
  workers_->join();
}

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

part_digests part_writer::write(const std::vector<image_part>& parts, const std::vector<blank_range>& blank,
                                const std::vector<byte_patch>& patches, const std::vector<hashed_file>& others,
                                const image_view* view) {
  if (view != nullptr && (view->bytes == nullptr || view->bytes == &dump_ || view->ranges.empty())) view = nullptr;
  const dump_file& dump = dump_;
  part_digests digests;
  digests.parts.resize(parts.size());
  digests.others.resize(others.size());
  hash_queue& queue = workers_->queue;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const image_part& p = parts[k];
    queue.add(p.end - p.begin, [&, k] { digests.parts[k] = image_sha256(dump, parts[k].begin, parts[k].end, blank, patches, view); });
  }
  // A file that holds the bytes of the part that replaces it has the part's SHA-256. Where it
  // holds them in the dump's very blocks (after a split on XFS or btrfs, whose files' page
  // cache is empty), that is known without reading it; else its bytes are compared with the
  // dump's, and only where they differ is it hashed.
  std::vector<char> same_as_part(others.size(), 0);  // by others' index, written by one thread each
  for (std::size_t k = 0; k < others.size(); ++k) {
    const std::optional<std::size_t> part = others[k].part;
    const bool may_be_the_part = view == nullptr && part && parts[*part].end - parts[*part].begin == others[k].size &&
                                 as_dumped(parts[*part].begin, parts[*part].end, blank, patches);
    if (may_be_the_part && holds_dump_blocks(others[k], dump, parts[*part].begin)) {
      same_as_part[k] = 1;
      continue;
    }
    queue.add(others[k].size, [&, k, may_be_the_part] {
      if (may_be_the_part && holds_dump_bytes(others[k], dump, parts[*others[k].part].begin)) {
        same_as_part[k] = 1;
      } else {
        digests.others[k] = file_sha256(others[k]);
      }
    });
  }
  {
    // However the writes end, the threads are done with the digests before they go.
    struct joined {
      workers& w;
      ~joined() {
        w.queue.fail(nullptr);
        w.join();
      }
    } join_at_the_end{*workers_};
    queue.seal();
    for (const image_part& p : parts) {
      image_writer writer(dump, p.out, p.name, p.begin, p.end, blank, patches, copy_method::fastest, view);
      if (!writer.share()) writer.copy();
      writer.finish();
    }
    queue.work(false);
  }
  queue.rethrow();
  for (std::size_t k = 0; k < others.size(); ++k) {
    if (same_as_part[k]) digests.others[k] = digests.parts[*others[k].part];
  }

  // The copies and the hashes read the dump at different times: they agree only where no
  // write came in between. A write sets the dump's modification time anew (Linux 6.13 and
  // later make it differ from one read before it, even within the same clock tick).
  struct stat st {};
  if (::fstat(dump.fd.get(), &st) != 0) throw system_error(dump.path, errno);
  std::uint64_t end = 0;
  for (const image_part& p : parts) end = std::max(end, p.end);
  if (static_cast<std::uint64_t>(st.st_size) < end) throw error(dump.path, "shrank while being copied");
  if (!same_time(st.st_mtim, modified_)) throw error(dump.path, "changed while being copied");
  return digests;
}

}  // namespace flashimg
