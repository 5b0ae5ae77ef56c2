// Writes fuzz_flashimg's seed of a dump whose data partitions hold a small LittleFS (under the
// subtype spiffs, as Arduino lays it), a SPIFFS and a FAT image from the tests' own
// (tests/data/filesystems, unpacked by CMake), so that the whole run's fuzzing starts inside
// the filesystem detection and the readers that -v, --json, --files and --extract run.
//
// usage: make_fs_seed LITTLEFS.bin SPIFFS.bin FAT.bin OUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dump_builder.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t sectors(std::size_t size) { return static_cast<std::uint32_t>((size + 0xFFF) & ~std::size_t{0xFFF}); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: make_fs_seed LITTLEFS.bin SPIFFS.bin FAT.bin OUT\n");
    return 1;
  }
  const bytes images[3] = {read_file(argv[1]), read_file(argv[2]), read_file(argv[3])};
  for (int i = 0; i < 3; ++i) {
    if (images[i].empty()) {
      std::fprintf(stderr, "make_fs_seed: %s: cannot read it\n", argv[1 + i]);
      return 1;
    }
  }
  dump_builder::board b;
  const std::uint32_t lfs_at = 0x20000;
  const std::uint32_t spiffs_at = lfs_at + sectors(images[0].size());
  const std::uint32_t fat_at = spiffs_at + sectors(images[1].size());
  b.layout = {{"nvs", 1, 2, 0x9000, 0x6000},
              {"phy_init", 1, 1, 0xf000, 0x1000},
              {"factory", 0, 0, 0x10000, 0x10000},
              {"littlefs", 1, 0x82, lfs_at, sectors(images[0].size())},
              {"spiffs", 1, 0x82, spiffs_at, sectors(images[1].size())},
              {"ffat", 1, 0x81, fat_at, sectors(images[2].size())}};
  b.size = fat_at + sectors(images[2].size());
  bytes dump = dump_builder::build(b);
  dump_builder::put(dump, lfs_at, images[0]);
  dump_builder::put(dump, spiffs_at, images[1]);
  dump_builder::put(dump, fat_at, images[2]);
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_fs_seed: %s: cannot write it\n", argv[4]);
    return 1;
  }
  return 0;
}
