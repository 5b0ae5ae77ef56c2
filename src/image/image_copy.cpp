#include "image/image_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <vector>

#include "base/background.h"

namespace flashimg {

namespace {

constexpr std::uint8_t blank_byte = 0xFF;

// The buffered copy's chunk and the RF fill's buffer.
constexpr std::size_t chunk_size = 1 << 20;
// How much of the dump is mapped at once: the peak memory stays near this whatever the
// dump's size.
constexpr std::uint64_t window_size = 4 << 20;
// copy_file_range moves at most about 2 GiB a call; ask for less so each call is bounded.
constexpr std::uint64_t kernel_copy_step = 1 << 30;
// The pipe that splice copies through: fastest at 1 MiB (see docs/performance.md), the largest size an
// unprivileged run may give a pipe by default.
constexpr std::size_t pipe_size = 1 << 20;

error shrank(const dump_file& dump) { return error(dump.path, "shrank while being copied"); }

// The errors by which a filesystem, a kernel or a descriptor refuses a way of copying, so
// that another way is tried; any other error is the copy's own failure.
bool refused(int err) {
  return err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == ENOTTY ||
         err == EBADF || err == EPERM || err == ETXTBSY || err == EISDIR;
}

}  // namespace

// Copies ranges of the dump into the file, in increasing order: the dump's offset base at the
// file's 0 (an image's base is 0, a split's file's the offset it starts at).
class image_writer::copier {
 public:
  copier(const dump_file& dump, int out, const std::string& out_name, std::uint64_t base, copy_method method)
      : dump_(dump), out_(out), out_name_(out_name), base_(base) {
    struct stat st {};
    if (::fstat(out, &st) != 0) throw system_error(out_name, errno);
    // A block that a reflink shares: the image's block size, a power of two.
    if (st.st_blksize > 0 && (st.st_blksize & (st.st_blksize - 1)) == 0) {
      block_ = static_cast<std::uint64_t>(st.st_blksize);
    }
    may_clone_ = method == copy_method::fastest;
    may_kernel_copy_ = method == copy_method::kernel;
    may_splice_ = method == copy_method::fastest || method == copy_method::spliced;
    may_map_ = method != copy_method::buffered;
    const long page = ::sysconf(_SC_PAGESIZE);
    page_ = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  }

  // Copies dump bytes [from, to).
  void copy(std::uint64_t from, std::uint64_t to) {
    if (from < to) copy_data(from, to);
  }

  // Shares the dump's bytes [base, to) with the file in one reflink (one call is cheaper than
  // a reflink on either side of the RF range, and the RF range need not fall on the blocks a
  // reflink shares); false, with nothing written, where it cannot. A reflink shares whole
  // blocks at the same place in a block of both files, so base must fall on one; it may end
  // inside one at the dump's end. A tail short of a block is copied.
  bool share_all(std::uint64_t to) {
    if (!may_clone_ || base_ % block_ != 0) return false;
    const std::uint64_t end = to == dump_.length ? to : to - (to - base_) % block_;
    if (end == base_ || !clone(base_, end)) return false;
    copy_data(end, to);
    return true;
  }

  // Writes the bytes of a patch that lie in [from, to) over what was copied.
  void write_patch(const byte_patch& p, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t begin = std::max(p.offset, from);
    const std::uint64_t end = std::min({p.offset + p.bytes.size(), to, dump_.length});
    if (begin >= end) return;
    write_all(out_, p.bytes.data() + (begin - p.offset), static_cast<std::size_t>(end - begin), begin - base_, out_name_);
  }

  // Writes size bytes of 0xFF at the dump's offset.
  void fill_blank(std::uint64_t offset, std::uint64_t size) {
    const std::vector<std::uint8_t> blanks(static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk_size)), blank_byte);
    while (size > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, blanks.size()));
      write_all(out_, blanks.data(), n, offset - base_, out_name_);
      offset += n;
      size -= n;
    }
  }

 private:
  // Shares [from, to) of the dump with the image (FICLONERANGE): either file gets a block of
  // its own where it is written, so the image never changes with the dump. False where the
  // filesystem, the kernel or a descriptor refuses.
  bool clone(std::uint64_t from, std::uint64_t to) {
    file_clone_range range{};
    range.src_fd = dump_.fd.get();
    range.src_offset = from;
    range.src_length = to - from;
    range.dest_offset = from - base_;
    if (::ioctl(out_, FICLONERANGE, &range) == 0) return true;
    const int err = errno;
    if (!refused(err) && err != EINTR) throw system_error(out_name_, err);
    may_clone_ = false;  // the next range would be refused as well
    return false;
  }

  // Copies [from, to) without sharing blocks, the fastest way the method and the descriptors allow.
  void copy_data(std::uint64_t from, std::uint64_t to) {
    if (may_kernel_copy_) from = kernel_copy(from, to);
    if (from < to && may_splice_) from = spliced_copy(from, to);
    if (from < to && may_map_) from = mapped_copy(from, to);
    if (from < to) buffered_copy(from, to);
  }

  // copy_file_range: the kernel copies from the dump's page cache to the image's, without a
  // mapping or a buffer of ours. Returns where it stopped: to, or the offset it was refused at.
  std::uint64_t kernel_copy(std::uint64_t from, std::uint64_t to) {
    while (from < to) {
      loff_t in = static_cast<loff_t>(from);
      loff_t out = static_cast<loff_t>(from - base_);
      const std::size_t n = static_cast<std::size_t>(std::min(to - from, kernel_copy_step));
      const ssize_t copied = ::copy_file_range(dump_.fd.get(), &in, out_, &out, n, 0);
      if (copied < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (!refused(err)) throw system_error(out_name_, err);
        may_kernel_copy_ = false;
        return from;
      }
      if (copied == 0) throw shrank(dump_);
      from += static_cast<std::uint64_t>(copied);
    }
    return from;
  }

  // splice through a pipe: the dump's page cache goes into the pipe by reference and is
  // copied once, into the image's, in pipe-sized writes (large writes are what make this
  // faster than copy_file_range, whose pipe holds 64 KiB). Returns where it stopped.
  std::uint64_t spliced_copy(std::uint64_t from, std::uint64_t to) {
    if (pipe_in_.get() < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        may_splice_ = false;
        return from;
      }
      pipe_out_ = unique_fd(fds[0]);
      pipe_in_ = unique_fd(fds[1]);
      // Past the unprivileged limit (fs.pipe-max-size, 1 MiB by default) the pipe keeps its size.
      (void)::fcntl(pipe_in_.get(), F_SETPIPE_SZ, static_cast<int>(pipe_size));
    }
    while (from < to) {
      loff_t in = static_cast<loff_t>(from);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, pipe_size));
      const ssize_t got = ::splice(dump_.fd.get(), &in, pipe_in_.get(), nullptr, want, 0);
      if (got < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (!refused(err)) throw system_error(dump_.path, err);
        may_splice_ = false;
        return from;
      }
      if (got == 0) throw shrank(dump_);
      drain_pipe(static_cast<std::size_t>(got), from);
      from += static_cast<std::uint64_t>(got);
    }
    return from;
  }

  // Writes the n bytes in the pipe where the dump's offset goes in the file.
  void drain_pipe(std::size_t n, std::uint64_t offset) {
    offset -= base_;
    while (n > 0) {
      loff_t out = static_cast<loff_t>(offset);
      const ssize_t put = ::splice(pipe_out_.get(), nullptr, out_, &out, n, 0);
      if (put < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (!refused(err)) throw system_error(out_name_, err);
        // The image refuses splice: what the pipe holds is read out and written.
        may_splice_ = false;
        std::vector<std::uint8_t> buffer(n);
        for (std::size_t got = 0; got < n;) {
          const ssize_t r = ::read(pipe_out_.get(), buffer.data() + got, n - got);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) throw system_error(out_name_, r < 0 ? errno : EIO);
          got += static_cast<std::size_t>(r);
        }
        write_all(out_, buffer.data(), n, offset, out_name_);
        return;
      }
      if (put == 0) throw system_error(out_name_, ENOSPC);
      n -= static_cast<std::size_t>(put);
      offset += static_cast<std::uint64_t>(put);
    }
  }

  // Writes from a private read-only mapping of the dump, a window at a time. The mapping is
  // only ever read by the kernel (in write), so pages past a shrunken dump's end fail the
  // write with EFAULT instead of raising SIGBUS. Returns where it stopped.
  std::uint64_t mapped_copy(std::uint64_t from, std::uint64_t to) {
    while (from < to) {
      const std::uint64_t map_start = from - from % page_;
      const std::uint64_t map_end = std::min(to, map_start + window_size);
      const std::size_t length = static_cast<std::size_t>(map_end - map_start);
      void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, dump_.fd.get(),
                       static_cast<off_t>(map_start));
      if (p == MAP_FAILED) {
        may_map_ = false;
        return from;
      }
      const auto* bytes = static_cast<const std::uint8_t*>(p);
      try {
        write_all(out_, bytes + (from - map_start), static_cast<std::size_t>(map_end - from), from - base_, out_name_);
      } catch (const error& e) {
        ::munmap(p, length);
        if (e.code() == EFAULT) throw shrank(dump_);
        throw;
      }
      ::munmap(p, length);
      from = map_end;
    }
    return from;
  }

  void buffered_copy(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, chunk_size)));
    while (from < to) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, buffer.size()));
      if (read_up_to(dump_.fd.get(), buffer.data(), n, from, dump_.path) != n) throw shrank(dump_);
      write_all(out_, buffer.data(), n, from - base_, out_name_);
      from += n;
    }
  }

  const dump_file& dump_;
  int out_;
  std::string out_name_;  // its own: a caller may give a temporary
  std::uint64_t base_;
  std::uint64_t block_ = 4096;
  std::uint64_t page_ = 4096;
  bool may_clone_ = false;
  bool may_kernel_copy_ = false;
  bool may_splice_ = false;
  unique_fd pipe_out_;  // the pipe that splice copies through, made on first use
  unique_fd pipe_in_;
  bool may_map_ = false;
};

image_writer::image_writer(const dump_file& dump, int out, const std::string& out_name, const image_plan& plan,
                           const std::vector<esp_partition_info_t>& parts, copy_method method, const image_view* view)
    : image_writer(dump, out, out_name, 0, plan.data_end, plan.blank_ranges(parts), plan.patches, method, view) {}

image_writer::image_writer(const dump_file& dump, int out, const std::string& out_name, std::uint64_t begin,
                           std::uint64_t end, std::vector<blank_range> blank, std::vector<byte_patch> patches,
                           copy_method method, const image_view* view)
    : dump_(dump), out_(out), out_name_(out_name), blanks_(std::move(blank)), patches_(std::move(patches)),
      begin_(begin), end_(end), copy_(std::make_unique<copier>(dump, out, out_name, begin, method)) {
  // Only what falls inside the range is written.
  const auto clip = [&](blank_range& r) {
    r.begin = std::max(r.begin, begin_);
    r.end = std::min(r.end, end_);
    return r.begin >= r.end;
  };
  std::erase_if(blanks_, clip);
  if (view != nullptr && view->bytes != nullptr && view->bytes != &dump) {
    view_ = *view;
    std::erase_if(view_.ranges, clip);
  }
}

image_writer::~image_writer() = default;

bool image_writer::share() {
  if (!copy_->share_all(end_)) return false;
  // The erased ranges and the view's are written over their shared blocks: the file gets
  // blocks of its own there.
  for (const blank_range& r : blanks_) copy_->fill_blank(r.begin, r.end - r.begin);
  for (const byte_patch& p : patches_) copy_->write_patch(p, begin_, end_);
  write_view();
  return true;
}

void image_writer::copy_dump(std::uint64_t from, std::uint64_t to) {
  for (const blank_range& r : blanks_) {
    if (r.end <= from || r.begin >= to) continue;
    const std::uint64_t lo = std::max(r.begin, from), hi = std::min(r.end, to);
    copy_->copy(from, lo);
    copy_->fill_blank(lo, hi - lo);
    from = hi;
  }
  copy_->copy(from, to);
}

void image_writer::write_view() {
  // Pieces of a quarter MiB, a few threads taking the next one each: a thread decrypts the
  // ESP32's scheme at a fraction of a copy's speed (docs/flash-encryption.md).
  constexpr std::uint64_t piece_size = 1 << 18;
  std::vector<blank_range> pieces;
  for (const blank_range& r : view_.ranges) {
    for (std::uint64_t at = r.begin; at < r.end; at += piece_size) pieces.push_back({at, std::min(r.end, at + piece_size)});
  }
  if (pieces.empty()) return;
  constexpr std::size_t most_threads = 4;
  const std::size_t threads = std::min({usable_processors(), most_threads, pieces.size()});
  // The threads' buffers, made here and given back once they are done: a thread's own, given
  // back as it ended, was unmapped while the others ran, which interrupted them, and the run
  // waited for it.
  const auto buffers = std::make_unique_for_overwrite<std::uint8_t[]>(threads * piece_size);
  std::atomic<std::size_t> next{0}, next_buffer{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    // A buffer once a piece is taken: the run's thread takes a helper's work where that has
    // not started, and then finds no piece left.
    std::uint8_t* buffer = nullptr;
    try {
      for (std::size_t k; !failed && (k = next++) < pieces.size();) {
        if (buffer == nullptr) buffer = buffers.get() + next_buffer++ * piece_size;
        const std::span<std::uint8_t> piece(buffer, static_cast<std::size_t>(pieces[k].end - pieces[k].begin));
        read_image(*view_.bytes, pieces[k].begin, piece, blanks_, patches_);
        write_all(out_, piece.data(), piece.size(), pieces[k].begin - begin_, out_name_);
      }
    } catch (...) {
      failed = true;
      throw;
    }
  };
  std::vector<std::future<void>> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.push_back(in_background(work));
  std::exception_ptr first;
  try {
    work();
  } catch (...) {
    first = std::current_exception();
  }
  for (std::future<void>& h : helpers) {
    try {
      h.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void image_writer::copy() {
  std::uint64_t at = begin_;
  for (const blank_range& r : view_.ranges) {
    copy_dump(at, r.begin);
    at = r.end;
  }
  copy_dump(at, end_);
  for (const byte_patch& p : patches_) copy_->write_patch(p, begin_, end_);
  write_view();
}

void image_writer::finish() {
  // A dump shorter than the range fails a read or a kernel copy, but within the last mapped
  // page it reads as zeros instead of failing, and a reflink to its end shares what is left,
  // so its size is checked once more.
  struct stat st {};
  if (::fstat(dump_.fd.get(), &st) != 0) throw system_error(dump_.path, errno);
  if (static_cast<std::uint64_t>(st.st_size) < end_) throw shrank(dump_);
}

namespace {

// Puts blank's ranges as 0xFF and the patches over out, the image's bytes at at.
void overlay(std::uint64_t at, std::span<std::uint8_t> out, const std::vector<blank_range>& blank,
             const std::vector<byte_patch>& patches) {
  const std::uint64_t end = at + out.size();
  for (const blank_range& r : blank) {
    const std::uint64_t from = std::max(r.begin, at);
    const std::uint64_t to = std::min(r.end, end);
    if (from < to) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(from - at), out.begin() + static_cast<std::ptrdiff_t>(to - at),
                blank_byte);
    }
  }
  for (const byte_patch& p : patches) {
    for (std::size_t k = 0; k < p.bytes.size(); ++k) {
      if (p.offset + k >= at && p.offset + k < end) out[static_cast<std::size_t>(p.offset + k - at)] = p.bytes[k];
    }
  }
}

}  // namespace

void read_image(const byte_source& dump, std::uint64_t at, std::span<std::uint8_t> out,
                const std::vector<blank_range>& blank, const std::vector<byte_patch>& patches) {
  reader(dump).read(at, out);
  overlay(at, out, blank, patches);
}

void stream_image(const byte_source& dump, int out, const std::string& out_name, const image_plan& plan,
                  const std::vector<esp_partition_info_t>& parts) {
  const std::vector<blank_range> blank = plan.blank_ranges(parts);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(plan.data_end, chunk_size)));
  for (std::uint64_t at = 0; at < plan.data_end;) {
    const std::span<std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(plan.data_end - at, buffer.size())));
    read_image(dump, at, piece, blank, plan.patches);
    write_in_order(out, piece.data(), piece.size(), out_name);
    at += piece.size();
  }
}

void write_image(const dump_file& dump, int out, const std::string& out_name, const image_plan& plan,
                 const std::vector<esp_partition_info_t>& parts, copy_method method) {
  image_writer writer(dump, out, out_name, plan, parts, method);
  if (!writer.share()) writer.copy();
  writer.finish();
}

}  // namespace flashimg
