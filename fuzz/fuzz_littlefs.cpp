// libFuzzer target: the LittleFS reader on arbitrary bytes in memory, as one partition, and
// what it promises whatever they hold: it never throws, its files' extents lie in the
// partition in path order, a file it cannot read whole is named by a problem, its blocks in
// use and free add up to the superblock's count, and every problem is one printable line.
// Most mutations of a metadata block only fail its CRC, so each input is also read with the
// CRC of every commit set right: then the fuzzer's bytes reach the tags behind it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/bytes.h"
#include "base/crc32.h"
#include "base/quoting.h"
#include "formats/filesystem.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_littlefs: broken promise: %s\n", what);
    std::abort();
  }
}

std::uint32_t be32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Each block's commits, as littlefs scans them, with the CRC each CRC tag should hold.
void set_crcs(std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 28) return;
  const std::uint32_t block_size = flashimg::le32(bytes, 24);  // block 0's superblock, where it has one
  if (block_size < 128 || block_size > bytes.size()) return;
  for (std::size_t block = 0; block + block_size <= bytes.size(); block += block_size) {
    std::uint8_t* b = bytes.data() + block;
    std::uint32_t crc = flashimg::crc32(0, std::span(b, 4));
    std::uint32_t ptag = 0xFFFFFFFF;
    for (std::size_t off = 4; off + 4 <= block_size;) {
      const std::uint32_t tag = be32(b + off) ^ ptag;
      const std::size_t dsize = 4 + ((tag & 0x3FF) == 0x3FF ? 0 : (tag & 0x3FF));
      if ((tag & 0x80000000) != 0 || off + dsize > block_size) break;
      crc = flashimg::crc32(crc, std::span(b + off, 4));
      ptag = tag;
      if (((tag >> 20) & 0x780) == 0x500) {
        if (off + 8 > block_size) break;
        const std::uint32_t want = ~crc;
        for (int i = 0; i < 4; ++i) b[off + 4 + i] = static_cast<std::uint8_t>(want >> (8 * i));
        ptag ^= ((tag >> 20) & 1U) << 31;
        crc = 0;
      } else {
        crc = flashimg::crc32(crc, std::span(b + off + 4, dsize - 4));
      }
      off += dsize;
    }
  }
}

void check_read(std::span<const std::uint8_t> data) {
  const flashimg::memory_source source(data, "littlefs.bin");
  const flashimg::reader partition(source);
  std::optional<flashimg::filesystem> fs;
  try {
    fs = flashimg::read_littlefs(partition);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_littlefs: %s\n", e.what());
    check(false, "the reader throws nothing for what the bytes hold");
  } catch (const flashimg::past_end&) {
    check(false, "no read passes the end of the bytes");
  }
  if (!fs) return;
  check(fs->format == "littlefs", "the format is littlefs");
  check(fs->geometry.size() >= 2 && fs->geometry[0].first == "block_size" && fs->geometry[1].first == "block_count",
        "the geometry starts with the block size and count");
  const std::uint64_t total = fs->geometry[0].second * fs->geometry[1].second;
  check(fs->bytes_used + fs->bytes_free == total || (fs->bytes_free == 0 && fs->bytes_used > total),
        "the blocks in use and free are the superblock's");
  for (const flashimg::fs_problem& p : fs->problems) {
    check(p.code.starts_with("littlefs.") && !p.text.empty(), "a problem has a code and a text");
    for (std::size_t at = 0; at < p.text.size();) {
      const std::size_t n = flashimg::printable_at(p.text, at);
      check(n > 0, "a problem is one printable line");
      at += n;
    }
  }
  for (std::size_t i = 0; i < fs->nodes.size(); ++i) {
    const flashimg::fs_node& n = fs->nodes[i];
    check(i == 0 || fs->nodes[i - 1].path <= n.path, "the nodes are in path order");
    check(n.path.starts_with("/"), "a path starts at the root");
    std::uint64_t sum = 0;
    for (const flashimg::fs_extent& e : n.extents) {
      check(partition.holds(e.offset, e.length) && e.length > 0, "an extent lies in the partition");
      sum += e.length;
    }
    check(!n.directory || (n.size == 0 && n.extents.empty()), "a folder has no bytes");
    check(sum <= n.size, "a file's extents hold no more than its size");
    if (sum < n.size) {
      const std::string named = flashimg::printable(n.path) + ": ";
      check(std::any_of(fs->problems.begin(), fs->problems.end(), [&](const flashimg::fs_problem& p) { return p.text.starts_with(named); }),
            "a file that cannot be read whole is named by a problem");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_read(std::span(data, size));
  std::vector<std::uint8_t> fixed(data, data + size);
  set_crcs(fixed);
  check_read(fixed);
  return 0;
}
