// libFuzzer target: the FAT reader on arbitrary bytes in memory, as a partition at the start
// of them and again as one 4 KiB on, and what it promises whatever they hold: it throws
// nothing, its files' extents lie in the partition and sum to their sizes (or to less, with a
// problem said), its paths are in order, unique, under folders it lists, and its problems are
// one printable line each.
//
// Build with -DFLASHIMG_FUZZ=ON and clang; seeds come from make_fat_seeds (small images cut
// from the test images, under the wear-levelling layer, rotated, and a FAT32 volume).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <span>
#include <string>

#include "base/byte_source.h"
#include "formats/filesystem.h"

namespace {

using namespace flashimg;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_fat: broken promise: %s\n", what);
    std::abort();
  }
}

std::uint64_t geometry(const filesystem& f, const std::string& key) {
  for (const auto& [k, v] : f.geometry) {
    if (k == key) return v;
  }
  return 0;
}

void check_filesystem(const filesystem& f, const reader& partition) {
  check(f.format == "fat", "the format is fat");
  std::set<std::string> folders = {""};
  const std::string* last = nullptr;
  for (const fs_node& n : f.nodes) {
    check(n.path.size() >= 2 && n.path[0] == '/' && n.path.back() != '/', "a path is /name...");
    check(n.path.find("//") == std::string::npos && n.path.find("/./") == std::string::npos &&
              n.path.find("/../") == std::string::npos && !n.path.ends_with("/.") && !n.path.ends_with("/.."),
          "no component of a path is empty, . or ..");
    check(last == nullptr || *last < n.path, "the paths are in order and unique");
    last = &n.path;
    check(folders.contains(n.path.substr(0, n.path.rfind('/'))), "a node's folder is listed before it");
    if (n.directory) {
      folders.insert(n.path);
      check(n.size == 0 && n.extents.empty(), "a folder has no size and no bytes");
      continue;
    }
    std::uint64_t sum = 0;
    for (const fs_extent& e : n.extents) {
      check(e.length > 0 && partition.holds(e.offset, e.length), "an extent lies in the partition");
      sum += e.length;
    }
    check(sum == n.size || (sum < n.size && !f.problems.empty()), "a file's extents sum to its size, or less where a problem says so");
  }
  for (const fs_problem& p : f.problems) {
    check(p.code.starts_with("fat."), "a problem's code is fat's");
    check(!p.text.empty(), "a problem says what is wrong");
    for (const char c : p.text) check(c >= 0x20 && c <= 0x7E, "a problem is one printable line");
  }
  const std::uint64_t cluster_bytes = geometry(f, "bytes_per_sector") * geometry(f, "sectors_per_cluster");
  check(f.bytes_used + f.bytes_free <= geometry(f, "clusters") * cluster_bytes, "used and free fit the clusters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const memory_source source(std::span<const std::uint8_t>(data, size), "fat.bin");
  for (const std::uint64_t begin : {std::uint64_t{0}, std::uint64_t{0x1000}}) {
    if (begin > size) continue;
    const reader partition(source, begin, size);
    try {
      if (const std::optional<filesystem> f = read_fat(partition)) check_filesystem(*f, partition);
    } catch (const past_end& p) {
      std::fprintf(stderr, "fuzz_fat: a read of %#llx bytes at %#llx passed the end at %#llx\n",
                   static_cast<unsigned long long>(p.length), static_cast<unsigned long long>(p.offset),
                   static_cast<unsigned long long>(p.end));
      check(false, "no read passes the end of the partition");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fuzz_fat: %s\n", e.what());
      check(false, "the reader throws nothing for what the bytes hold");
    }
  }
  return 0;
}
