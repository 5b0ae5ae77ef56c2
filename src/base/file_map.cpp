#include "base/file_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace flashimg {

namespace {

// The maps the SIGBUS handler knows of: one for each thread that hashes an app image at a
// time, and the handler may not allocate, so a few fixed places are enough.
struct slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};  // 0: no map in it
  std::atomic<bool> cut{false};
};
std::array<slot, 8> slots;
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the SIGBUS handler may only touch lock-free atomics");

std::uintptr_t page_size = 4096;
struct sigaction previous {};

// A fault inside a map of ours is a file cut short under it: zeros are mapped over the rest
// of the map and the access goes on. Any other fault is handed on as if this handler were
// not there.
void on_sigbus(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (slot& s : slots) {
    const std::uintptr_t begin = s.begin.load(), end = s.end.load();
    if (end == 0 || at < begin || at >= end) continue;
    const std::uintptr_t page = at & ~(page_size - 1);
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0) != MAP_FAILED) {
      s.cut.store(true);
      errno = saved_errno;
      return;
    }
    break;
  }
  errno = saved_errno;
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) return previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    return previous.sa_handler(signal);
  }
  // The default action: the fault comes again on return, and kills the run as it would have.
  ::signal(SIGBUS, SIG_DFL);
}

bool install_handler() {
  const long size = ::sysconf(_SC_PAGESIZE);
  if (size > 0) page_size = static_cast<std::uintptr_t>(size);
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  return ::sigaction(SIGBUS, &action, &previous) == 0;
}

}  // namespace

std::optional<file_map> file_map::of(int fd, std::uint64_t offset, std::uint64_t length) {
  static const bool handled = install_handler();
  const std::uint64_t skip = offset % page_size;
  if (!handled || length == 0 || length > SIZE_MAX - skip) return std::nullopt;
  std::size_t free = no_slot;
  for (std::size_t i = 0; i < slots.size() && free == no_slot; ++i) {
    bool expected = false;
    if (slots[i].taken.compare_exchange_strong(expected, true)) free = i;
  }
  if (free == no_slot) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(skip + length);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset - skip));
  if (p == MAP_FAILED) {
    slots[free].taken.store(false);
    return std::nullopt;
  }
  slot& s = slots[free];
  s.cut.store(false);
  s.begin.store(reinterpret_cast<std::uintptr_t>(p));
  s.end.store(reinterpret_cast<std::uintptr_t>(p) + size);
  return file_map(free, static_cast<std::size_t>(skip));
}

file_map::file_map(file_map&& other) noexcept : slot_(other.slot_), skip_(other.skip_) { other.slot_ = no_slot; }

file_map& file_map::operator=(file_map&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    skip_ = other.skip_;
    other.slot_ = no_slot;
  }
  return *this;
}

file_map::~file_map() { release(); }

void file_map::release() {
  if (slot_ == no_slot) return;
  slot& s = slots[slot_];
  const std::uintptr_t begin = s.begin.load(), end = s.end.load();
  s.end.store(0);
  s.begin.store(0);
  ::munmap(reinterpret_cast<void*>(begin), end - begin);
  s.taken.store(false);
  slot_ = no_slot;
}

std::span<const std::uint8_t> file_map::bytes() const {
  if (slot_ == no_slot) return {};
  const slot& s = slots[slot_];
  const std::uintptr_t begin = s.begin.load();
  return {reinterpret_cast<const std::uint8_t*>(begin + skip_), static_cast<std::size_t>(s.end.load() - begin - skip_)};
}

bool file_map::cut() const { return slot_ != no_slot && slots[slot_].cut.load(); }

std::optional<bool> file_map::holds_up_to(std::size_t to) const {
  if (slot_ == no_slot) return std::nullopt;
  const slot& s = slots[slot_];
  const std::uintptr_t begin = s.begin.load(), end = s.end.load();
  const std::uintptr_t at = begin + skip_ + to;
  // A file cut at or before next reads as zeros from its end to the end of its last page,
  // with no fault to tell: only a page wholly past its end faults.
  const std::uintptr_t next = (at + page_size - 1) & ~(page_size - 1);
  if (at < begin || next >= end) return std::nullopt;
  static_cast<void>(*reinterpret_cast<const volatile std::uint8_t*>(next));
  return !cut();
}

void file_map::populate(std::size_t from, std::size_t to) const {
#ifdef MADV_POPULATE_READ
  const std::span<const std::uint8_t> b = bytes();
  to = std::min(to, b.size());
  if (slot_ == no_slot || from >= to) return;
  // madvise takes whole pages: from the page that holds from.
  const auto first = reinterpret_cast<std::uintptr_t>(b.data() + from) & ~(page_size - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(b.data() + to);
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_READ);
#else
  (void)from;
  (void)to;
#endif
}

void file_map::drop(std::size_t from, std::size_t to) const {
  const std::span<const std::uint8_t> b = bytes();
  to = std::min(to, b.size());
  if (slot_ == no_slot || from >= to) return;
  // Only pages wholly inside: the first from the page after from's, unless from starts one.
  const auto start = reinterpret_cast<std::uintptr_t>(b.data() + from);
  const std::uintptr_t first = (start + page_size - 1) & ~(page_size - 1);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(b.data() + to) & ~(page_size - 1);
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace flashimg
