// Writes fuzz_fat's seeds from the test images (tests/data/filesystems/fat.tar.xz, unpacked
// by CMake): small enough that the fuzzer's changes land in the boot sector, FATs, folders and
// the layer's state rather than in file data. Each raw image is cut to its first 64 KiB; each
// wear-levelled one is laid into a 96 KiB layer, fresh and with its pages rotated; and a FAT32
// volume (more than 65525 clusters) is cut short after its root.
//
// usage: make_fat_seeds IMAGES_DIR SEEDS_DIR
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/crc32.h"
#include "formats/wear_levelling.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_file(const fs::path& path, const bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  out.close();
  if (!out) std::fprintf(stderr, "make_fat_seeds: %s: cannot write\n", path.c_str());
  return static_cast<bool>(out);
}

void put32(bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put16(bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A layer of size bytes over the first pages of a fresh image's space (its pages from 0x1000),
// its dummy on page dummy after move_count walks: both state copies, the position records of
// the pages the dummy has left.
bytes levelled(const bytes& image, std::uint32_t size, std::uint32_t dummy, std::uint32_t move_count) {
  bytes out(size, 0xFF);
  const flashimg::memory_source source(out, "seed");
  const flashimg::wl_layout l = *flashimg::wl_layout_of(flashimg::reader(source));
  const flashimg::wl_map map{dummy, move_count};
  for (std::uint64_t at = 0; at < l.space_size; at += l.page_size) {
    const flashimg::wl_run run = flashimg::wl_locate(l, map, at);
    for (std::uint64_t i = 0; i < l.page_size && 0x1000 + at + i < image.size(); ++i) out[run.address + i] = image[0x1000 + at + i];
  }
  const std::uint32_t max_pos = 1 + l.space_size / l.page_size, device_id = 0x5eed;
  for (const std::uint64_t at : l.state_at) {
    const std::uint32_t words[] = {0, max_pos, move_count, 0, 16, l.page_size, 2, device_id};
    for (std::size_t i = 0; i < 8; ++i) put32(out, at + 4 * i, words[i]);
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at + 32), 28, 0);
    put32(out, at + 60, flashimg::crc32(0xFFFFFFFF, std::span(out).subspan(at, 60)));
    for (std::uint32_t n = 0; n < dummy; ++n) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        bytes word(4);
        put32(word, 0, device_id + n * 4 + i);
        put32(out, at + 64 + 16 * n + 4 * i, flashimg::crc32(0xFFFFFFFF, word));
      }
    }
  }
  return out;
}

// FAT32 of 512-byte sectors, a cluster each: 32 reserved sectors, two FATs of 548 sectors,
// 70100 clusters; the root at cluster 2 with a label, a file and a folder; cut after cluster 5.
bytes fat32() {
  constexpr std::uint32_t rsv = 32, fsize = 548, clusters = 70100;
  const std::size_t data = (rsv + 2 * fsize) * std::size_t{512};
  bytes v(data + 4 * 512, 0);
  v[0] = 0xEB, v[1] = 0x58, v[2] = 0x90;
  put16(v, 11, 512);
  v[13] = 1;
  put16(v, 14, rsv);
  v[16] = 2;
  v[21] = 0xF8;
  put32(v, 32, rsv + 2 * fsize + clusters);
  put32(v, 36, fsize);
  put32(v, 44, 2);
  const char type[] = "FAT32   ";
  std::copy(type, type + 8, v.begin() + 82);
  put16(v, 510, 0xAA55);
  const std::uint32_t fat[] = {0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF, 0, 0x0FFFFFFF};
  for (std::size_t i = 0; i < 6; ++i) put32(v, rsv * 512 + 4 * i, fat[i]);
  auto entry = [&](std::size_t at, const char* name, std::uint8_t attr, std::uint16_t cluster, std::uint32_t size) {
    std::copy(name, name + 11, v.begin() + static_cast<std::ptrdiff_t>(at));
    v[at + 11] = attr;
    put16(v, at + 26, cluster);
    put32(v, at + 28, size);
  };
  entry(data, "SEED       ", 0x08, 0, 0);
  entry(data + 32, "FILE    BIN", 0x20, 3, 500);
  entry(data + 64, "DIR        ", 0x10, 5, 0);
  entry(data + 3 * 512, ".          ", 0x10, 5, 0);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_fat_seeds IMAGES_DIR SEEDS_DIR\n");
    return 2;
  }
  const fs::path images = argv[1], seeds = argv[2];
  std::error_code ec;
  fs::create_directories(seeds, ec);
  bool ok = !ec;
  for (const char* name : {"fat_raw_4096_sfn", "fat_raw_512_fat16_lfn", "fat_raw_512_fat16_mtools_utf8"}) {
    bytes b = read_file(images / (std::string(name) + ".bin"));
    b.resize(std::min<std::size_t>(b.size(), 0x10000));
    ok = write_file(seeds / (std::string(name) + ".bin"), b) && ok;
  }
  for (const char* name : {"fat_wl_4096_deleted_files", "fat_wl_4096_lfn", "fat_wl_512_perf", "fat_wl_512_safe"}) {
    const bytes image = read_file(images / (std::string(name) + ".bin"));
    if (image.size() < 0x20000) {
      std::fprintf(stderr, "make_fat_seeds: %s: no image\n", name);
      return 1;
    }
    ok = write_file(seeds / (std::string(name) + ".bin"), levelled(image, 0x18000, 0, 0)) && ok;
    ok = write_file(seeds / (std::string(name) + "_rotated.bin"), levelled(image, 0x18000, 7, 3)) && ok;
  }
  ok = write_file(seeds / "fat32.bin", fat32()) && ok;
  return ok ? 0 : 1;
}
