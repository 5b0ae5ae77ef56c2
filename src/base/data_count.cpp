#include "base/data_count.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <span>
#include <vector>

#include "base/background.h"
#include "base/cpu_features.h"

namespace flashimg {

namespace {

// A part smaller than this is not worth a thread: starting one costs about what counting a
// few hundred KiB does, and on a busy machine the thread may wait for a processor. A dump's
// small partitions and gaps are counted on the run's own thread.
constexpr std::uint64_t part_min = 2 << 20;
// Enough threads to read a page-cached dump faster than cat copies it (docs/performance.md);
// more only contend for the memory bus and for the processors of a busy machine.
constexpr std::size_t max_threads = 4;

// The compiler's vectors, so that no processor is asked for an instruction it may not have:
// sixteen bytes compared at once (SSE2 on any x86-64, NEON on ARM, words elsewhere), and on
// x86-64 processors with AVX2 thirty-two. A vector wider than the processor's is no help:
// the compiler splits its compares into one for each byte.
using lanes16 = std::uint8_t __attribute__((vector_size(16)));
using lanes32 = std::uint8_t __attribute__((vector_size(32)));

// How many of bytes are 0xFF. Each of four sums counts in its lanes, up to 255 times before
// they are added up: a compare and a subtraction for every vector of bytes. The sums are
// named, not an array, so that they stay in registers.
template <class Lanes>
[[gnu::always_inline]] inline std::uint64_t erased_in(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t lane_count = sizeof(Lanes), stride = 4 * lane_count, most = 255;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  std::uint64_t erased = 0;
  while (left >= stride) {
    const std::size_t steps = std::min(left / stride, most);
    Lanes s0{}, s1{}, s2{}, s3{}, v0, v1, v2, v3;
    for (std::size_t s = 0; s < steps; ++s, p += stride) {
      std::memcpy(&v0, p, lane_count);
      std::memcpy(&v1, p + lane_count, lane_count);
      std::memcpy(&v2, p + 2 * lane_count, lane_count);
      std::memcpy(&v3, p + 3 * lane_count, lane_count);
      // A match is all ones, -1.
      s0 -= (Lanes)(v0 == 0xFF);
      s1 -= (Lanes)(v1 == 0xFF);
      s2 -= (Lanes)(v2 == 0xFF);
      s3 -= (Lanes)(v3 == 0xFF);
    }
    for (std::size_t i = 0; i < lane_count; ++i) {
      erased += std::uint64_t{s0[i]} + std::uint64_t{s1[i]} + std::uint64_t{s2[i]} + std::uint64_t{s3[i]};
    }
    left -= steps * stride;
  }
  for (; left > 0; --left, ++p) erased += *p == 0xFF;
  return erased;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t erased_with_avx2(std::span<const std::uint8_t> bytes) {
  return erased_in<lanes32>(bytes);
}
#endif

std::uint64_t erased_in(std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  static const bool avx2 = cpu_has_avx2();
  if (avx2) return erased_with_avx2(bytes);
#endif
  return erased_in<lanes16>(bytes);
}

constexpr std::uint64_t erased_word = ~std::uint64_t{0};

// Where the first byte other than 0xFF is in bytes, which hold one.
std::size_t first_data(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (std::uint64_t w; i + sizeof w <= bytes.size(); i += sizeof w) {
    std::memcpy(&w, bytes.data() + i, sizeof w);
    if (w != erased_word) break;
  }
  while (bytes[i] == 0xFF) ++i;
  return i;
}

// Just past the last byte other than 0xFF in bytes, which hold one.
std::size_t data_end(std::span<const std::uint8_t> bytes) {
  std::size_t i = bytes.size();
  for (std::uint64_t w; i >= sizeof w; i -= sizeof w) {
    std::memcpy(&w, bytes.data() + i - sizeof w, sizeof w);
    if (w != erased_word) break;
  }
  while (bytes[i - 1] == 0xFF) --i;
  return i;
}

// [begin, end) of source, which holds it, on the calling thread.
data_extent find_in_part(const byte_source& source, std::uint64_t begin, std::uint64_t end) {
  data_extent found;
  std::uint64_t at = begin;
  source.scan(begin, end - begin, [&](std::span<const std::uint8_t> piece) {
    const std::uint64_t data = piece.size() - erased_in(piece);
    if (data != 0) {
      if (found.bytes == 0) found.first = at + first_data(piece);
      found.end = at + data_end(piece);
      found.bytes += data;
    }
    at += piece.size();
  });
  return found;
}

// Adds the extent of the part that follows to found's.
void add(data_extent& found, const data_extent& next) {
  if (next.bytes == 0) return;
  if (found.bytes == 0) found.first = next.first;
  found.end = next.end;
  found.bytes += next.bytes;
}

}  // namespace

data_extent find_data(const reader& range, std::uint64_t begin, std::uint64_t end) {
  begin = std::max(begin, range.begin());
  end = std::min(end, range.end());
  if (begin >= end) return {};
  const byte_source& source = range.source();
  const std::uint64_t length = end - begin;
  // A short range (an NVS page, a table) is counted without a look at the processors.
  const std::uint64_t parts = length / part_min;
  if (parts < 2) return find_in_part(source, begin, end);
  const std::size_t threads = static_cast<std::size_t>(std::min<std::uint64_t>({max_threads, usable_processors(), parts}));
  if (threads == 1) return find_in_part(source, begin, end);
  // Parts of whole scan pieces, so that each part is read in pieces as long as one thread's.
  constexpr std::uint64_t piece = byte_source::scan_piece;
  const std::uint64_t part = ((length + threads - 1) / threads + piece - 1) / piece * piece;
  std::vector<std::future<data_extent>> others;
  for (std::uint64_t from = begin + part; from < end; from += part) {
    const std::uint64_t to = std::min(end, from + part);
    others.push_back(in_background([&source, from, to] { return find_in_part(source, from, to); }));
  }
  // Where a part fails, the futures still wait for the other parts' threads as the failure
  // leaves.
  data_extent found = find_in_part(source, begin, std::min(end, begin + part));
  for (std::future<data_extent>& other : others) add(found, other.get());
  return found;
}

}  // namespace flashimg
