// libFuzzer target: the SPIFFS reader on arbitrary bytes in memory, as one partition, whole and
// as the tail of a larger source (so that its addresses are not the bytes' own), and what it
// promises whatever they hold: it never throws; its files are in path order, once each; each
// extent is the payload of one data page inside the range, whose header (read here, not by the
// reader) gives the file's object id and the extent's span, live; the extents sum to the
// size, or less where a problem is told; and every problem is one printable line.
//
// Seeds: the SPIFFS images of tests/data/filesystems/spiffs.tar.xz (build-fuzz/fuzz/seeds-spiffs).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_source.h"
#include "formats/filesystem.h"

namespace {

using namespace flashimg;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_spiffs: broken promise: %s\n", what);
    std::abort();
  }
}

void check_filesystem(const filesystem& f, const reader& range) {
  check(f.format == "spiffs", "the format is spiffs");
  std::uint64_t block_size = 0, page_size = 0;
  for (const auto& [key, value] : f.geometry) {
    if (key == "block_size") block_size = value;
    if (key == "page_size") page_size = value;
  }
  check(page_size == 256 && (block_size == 4096 || block_size == 8192), "the geometry is one the builds use");
  check(f.bytes_used <= range.end() - range.begin(), "no more bytes in use than the range holds");
  for (std::size_t i = 0; i < f.nodes.size(); ++i) {
    const fs_node& n = f.nodes[i];
    check(!n.directory && n.path.starts_with('/'), "a file's path starts at the root");
    check(i == 0 || f.nodes[i - 1].path < n.path, "files are in path order, each once");
    std::uint64_t sum = 0;
    std::optional<std::uint16_t> id;
    for (std::size_t k = 0; k < n.extents.size(); ++k) {
      const fs_extent& e = n.extents[k];
      const std::uint64_t in_page = (e.offset - range.begin()) % 256;
      check(e.offset >= range.begin() + 5 && in_page == 5 && e.length > 0 && e.length <= 251 &&
                range.holds(e.offset, e.length),
            "an extent is one data page's payload, inside the range");
      check(k + 1 == n.extents.size() || e.length == 251, "only a file's last extent is short");
      std::uint8_t header[5];
      range.read(e.offset - 5, header);
      const std::uint16_t page_id = static_cast<std::uint16_t>(header[0] | (header[1] << 8));
      const std::uint16_t span = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
      check((header[4] & 0x87) == 0x84, "an extent's page is a written, finished, undeleted data page");
      check(span == k && (page_id & 0x8000) == 0 && (!id || *id == page_id), "an extent's page holds its span of the file");
      id = page_id;
      sum += e.length;
    }
    check(sum <= n.size && (sum == n.size || !f.problems.empty()), "a file's extents sum to its size, or less with a problem");
  }
  check(f.problems.size() <= 101, "problems are kept within bounds");
  for (const fs_problem& p : f.problems) {
    check(p.code.starts_with("spiffs.") && !p.text.empty(), "a problem has a code and a text");
    for (const char c : p.text) check(c >= 0x20 && c <= 0x7E, "a problem is one printable line");
  }
}

void read_in(const byte_source& source, std::uint64_t begin) {
  const reader range(source, begin, source.size());
  std::optional<filesystem> f;
  try {
    f = read_spiffs(range);
  } catch (const past_end& p) {
    std::fprintf(stderr, "fuzz_spiffs: a read of %#llx bytes at %#llx passed the end at %#llx\n",
                 static_cast<unsigned long long>(p.length), static_cast<unsigned long long>(p.offset),
                 static_cast<unsigned long long>(p.end));
    check(false, "no read passes the range");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_spiffs: %s\n", e.what());
    check(false, "the reader throws nothing for what the bytes hold");
  }
  if (f) check_filesystem(*f, range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const memory_source source(std::span<const std::uint8_t>(data, size), "spiffs.bin");
  read_in(source, 0);
  // The same bytes behind 0x1000 others, as a partition at 0x1000 of a dump.
  std::vector<std::uint8_t> dump(0x1000, 0xFF);
  dump.insert(dump.end(), data, data + size);
  const memory_source in_dump(dump, "flash.bin");
  read_in(in_dump, 0x1000);
  return 0;
}
