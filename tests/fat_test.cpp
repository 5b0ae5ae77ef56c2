// FAT partitions read as ESP-IDF's FatFs mounts them: the images of tests/data/filesystems
// (fat.tar.xz, see fat-images.md) against the listings two other readers recorded, alone and
// laid inside whole dumps; the cases the set lacks made from their facts (a wear-levelling map
// rotated as WL_Flash::updateWL moves the dummy, an MBR in front, FAT32); damaged images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/bytes.h"
#include "base/crc32.h"
#include "base/digest.h"
#include "dump_builder.h"
#include "formats/filesystem.h"
#include "formats/partition_table.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace flashimg;

const std::vector<std::string> images = {
    "fat_raw_4096_sfn",      "fat_raw_512_fat16_lfn", "fat_raw_512_fat16_mtools_utf8", "fat_wl_4096_deleted_files",
    "fat_wl_4096_lfn",       "fat_wl_512_perf",       "fat_wl_512_safe",
};

std::vector<std::uint8_t> image_bytes(const std::string& name) {
  return read_bytes(fs::path(FAT_IMAGES_DIR) / (name + ".bin"));
}

// A recorded listing: its d and f lines (mtools' where the readers disagree: it honours the
// case flags and long names as FatFs does) and the facts of its header.
struct recorded {
  std::vector<std::string> lines;
  std::map<std::string, std::string> facts;  // "type" -> "FAT12", "move_count" -> "0", ...
};

recorded listing(const std::string& name) {
  recorded r;
  std::istringstream in(read_text(fs::path(FAT_IMAGES_DIR) / (name + ".lst")));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) {
      // "# fat volume ... type=FAT12(clusters=121,bpb_fstype='FAT') bytes_per_sector=4096 ..."
      std::replace_if(line.begin(), line.end(), [](char c) { return c == '(' || c == ')' || c == ','; }, ' ');
      std::istringstream words(line);
      for (std::string w; words >> w;) {
        const std::size_t eq = w.find('=');
        if (eq != std::string::npos) r.facts[w.substr(0, eq)] = w.substr(eq + 1);
      }
    } else if (line.starts_with("d\t") || line.starts_with("f\t")) {
      r.lines.push_back(line);
    }
  }
  return r;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_bytes(sha256(bytes)); }

// A file's bytes as its extents give them.
std::vector<std::uint8_t> bytes_of(const fs_node& n, std::span<const std::uint8_t> flash) {
  std::vector<std::uint8_t> out;
  for (const fs_extent& e : n.extents) {
    EXPECT_LE(e.offset + e.length, flash.size()) << n.path;
    if (e.offset + e.length > flash.size()) return {};
    out.insert(out.end(), flash.begin() + static_cast<std::ptrdiff_t>(e.offset),
               flash.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
  }
  return out;
}

// The listing's lines for what read_fat found, each file hashed from its extents (which sum
// to its size, or to less where a problem says it cannot be read whole).
std::vector<std::string> lines_of(const filesystem& f, std::span<const std::uint8_t> flash) {
  std::vector<std::string> lines;
  for (const fs_node& n : f.nodes) {
    if (n.directory) {
      lines.push_back("d\t" + n.path);
      continue;
    }
    const std::vector<std::uint8_t> bytes = bytes_of(n, flash);
    EXPECT_LE(bytes.size(), n.size) << n.path;
    EXPECT_TRUE(bytes.size() == n.size || !f.problems.empty()) << n.path << ": the extents sum to the size";
    lines.push_back("f\t" + n.path + "\t" + std::to_string(n.size) + "\t" + sha256_hex(bytes));
  }
  return lines;
}

std::vector<std::string> codes_of(const filesystem& f) {
  std::vector<std::string> codes;
  for (const fs_problem& p : f.problems) codes.push_back(p.code);
  return codes;
}

std::optional<std::uint64_t> geometry(const filesystem& f, const std::string& key) {
  for (const auto& [k, v] : f.geometry) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string problems_text(const filesystem& f) {
  std::string text;
  for (const fs_problem& p : f.problems) text += p.code + ": " + p.text + "\n";
  return text;
}

std::optional<filesystem> read(std::span<const std::uint8_t> bytes) {
  const memory_source source(bytes, "fat.bin");
  return read_fat(reader(source));
}

class FatImage : public testing::TestWithParam<std::string> {};

TEST_P(FatImage, ListsTheRecordedFilesWithTheirBytes) {
  const std::vector<std::uint8_t> bytes = image_bytes(GetParam());
  const recorded r = listing(GetParam());
  const std::optional<filesystem> f = read(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->format, "fat");
  EXPECT_EQ(f->version, r.facts.at("type"));
  EXPECT_EQ(lines_of(*f, bytes), r.lines);
  EXPECT_EQ(f->problems.size(), 0u) << problems_text(*f);  // clean images say nothing
  EXPECT_EQ(geometry(*f, "bytes_per_sector"), std::stoull(r.facts.at("bytes_per_sector")));
  EXPECT_EQ(geometry(*f, "total_sectors"), std::stoull(r.facts.at("total_sectors")));
  EXPECT_EQ(geometry(*f, "clusters"), std::stoull(r.facts.at("clusters")));
  if (r.facts.at("wl") == "none") {
    EXPECT_EQ(geometry(*f, "wl_size"), std::nullopt);
  } else {
    EXPECT_EQ(geometry(*f, "wl_size"), std::stoull(r.facts.at("fat_bytes")));
    EXPECT_EQ(geometry(*f, "wl_dummy_page"), std::stoull(r.facts.at("dummy_pos")));
    EXPECT_EQ(geometry(*f, "wl_move_count"), std::stoull(r.facts.at("move_count")));
    // Safe mode's volume is the layer's space less its two sectors (volume_bytes < plain_bytes).
    EXPECT_EQ(geometry(*f, "wl_safe_mode"), r.facts.at("volume_bytes") != r.facts.at("plain_bytes") ? 1u : 0u);
  }
}

// Inside a whole dump, at a partition's offset: the extents are the dump's addresses, and the
// volume is found by its bytes under another subtype too (Arduino and PlatformIO put files in
// partitions of subtype spiffs); no other partition reads as FAT.
TEST_P(FatImage, IsFoundByContentInAWholeDump) {
  const std::vector<std::uint8_t> bytes = image_bytes(GetParam());
  const recorded r = listing(GetParam());
  const auto size = static_cast<std::uint32_t>(bytes.size());
  const std::uint32_t second = 0x110000 + ((size + 0xFFFF) & ~0xFFFFu);
  dump_builder::board b;
  b.size = 8 << 20;
  b.layout = {{"nvs", 1, 0x02, 0x9000, 0x6000},
              {"phy_init", 1, 0x01, 0xf000, 0x1000},
              {"factory", 0, 0x00, 0x10000, 0x100000},
              {"storage", 1, 0x81, 0x110000, size},
              {"files", 1, 0x82, second, size}};
  std::vector<std::uint8_t> dump = dump_builder::build(b);
  dump_builder::put(dump, 0x110000, bytes);
  dump_builder::put(dump, second, bytes);

  const memory_source source(dump, "flash.bin");
  std::size_t found = 0;
  for (const esp_partition_info_t& p : partitions(read_partition_table(source))) {
    const std::optional<filesystem> f = read_fat(reader(source, p.pos.offset, std::uint64_t{p.pos.offset} + p.pos.size));
    if (p.type != 1 || (p.subtype != 0x81 && p.subtype != 0x82)) {
      EXPECT_FALSE(f) << p.pos.offset;
      continue;
    }
    ASSERT_TRUE(f) << p.pos.offset;
    ++found;
    EXPECT_EQ(lines_of(*f, dump), r.lines) << p.pos.offset;
    EXPECT_EQ(f->problems.size(), 0u) << problems_text(*f);
    for (const fs_node& n : f->nodes) {
      for (const fs_extent& e : n.extents) {
        EXPECT_TRUE(e.offset >= p.pos.offset && e.offset + e.length <= std::uint64_t{p.pos.offset} + p.pos.size) << n.path;
      }
    }
  }
  EXPECT_EQ(found, 2u);
}

INSTANTIATE_TEST_SUITE_P(Recorded, FatImage, testing::ValuesIn(images));

// The wear-levelling layer of a 1 MiB partition (WL_Flash::config): two state copies of
// 8192 bytes and a config sector at the end, 4096-byte pages.
constexpr std::uint32_t page = 4096;

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get32(const std::vector<std::uint8_t>& in, std::size_t at) { return le32(in, at); }

// wl_state_t as the layer writes it after erasing the copy: dummy position, max_pos,
// move_count, erase count, max erase count, block size, version, device id, 28 reserved
// bytes and the CRC of the 60 before it (crc32_le from all ones).
void write_state(std::vector<std::uint8_t>& flash, std::size_t at, std::uint32_t state_size, std::uint32_t max_pos,
                 std::uint32_t move_count, std::uint32_t device_id) {
  std::fill_n(flash.begin() + static_cast<std::ptrdiff_t>(at), state_size, 0xFF);
  const std::uint32_t words[] = {0, max_pos, move_count, 0, 16, page, 2, device_id};
  for (std::size_t i = 0; i < 8; ++i) put32(flash, at + 4 * i, words[i]);
  std::fill_n(flash.begin() + static_cast<std::ptrdiff_t>(at + 32), 28, 0);
  put32(flash, at + 60, crc32(0xFFFFFFFF, std::span(flash).subspan(at, 60)));
}

// WL_Flash::updateWL, as the firmware runs it every wl_update_rate erases: the page after the
// dummy is copied into it, the dummy's position record is written in both copies, and the
// dummy moves on; past the last page it starts again from page 0, move_count grows by one, and
// both copies are written afresh.
struct levelled_flash {
  std::vector<std::uint8_t>& flash;
  std::size_t state_at[2];
  std::uint32_t state_size, max_pos, pos, move_count, device_id;

  void move_dummy() {
    const std::uint32_t from = pos + 1 >= max_pos ? 0 : pos + 1;
    std::copy_n(flash.begin() + std::ptrdiff_t{from} * page, page, flash.begin() + std::ptrdiff_t{pos} * page);
    for (const std::size_t at : state_at) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> word(4);
        put32(word, 0, device_id + pos * 4 + i);
        put32(flash, at + 64 + pos * 16 + 4 * i, crc32(0xFFFFFFFF, word));
      }
    }
    if (++pos < max_pos) return;
    pos = 0;
    if (++move_count >= max_pos - 1) move_count = 0;
    for (const std::size_t at : state_at) write_state(flash, at, state_size, max_pos, move_count, device_id);
  }
};

levelled_flash levelled(std::vector<std::uint8_t>& flash, std::uint32_t state_size) {
  const std::size_t config = flash.size() - page;
  levelled_flash l{flash, {config - 2 * state_size, config - state_size}, state_size, 0, 0, 0, 0};
  l.pos = get32(flash, l.state_at[0]);
  l.max_pos = get32(flash, l.state_at[0] + 4);
  l.move_count = get32(flash, l.state_at[0] + 8);
  l.device_id = get32(flash, l.state_at[0] + 28);
  return l;
}

struct rotation {
  const char* image;
  std::uint32_t moves;
  std::uint32_t dummy_page, move_count;  // where the moves leave the dummy
};

class RotatedMap : public testing::TestWithParam<rotation> {};

// An image read back from a device that has written for a while: its pages rotated by two
// walks of the dummy and 37 pages of a third, which fatfsgen's fresh images never show.
TEST_P(RotatedMap, ReadsThePagesWhereTheDummyLeftThem) {
  const rotation& c = GetParam();
  std::vector<std::uint8_t> bytes = image_bytes(c.image);
  const recorded r = listing(c.image);
  levelled_flash l = levelled(bytes, static_cast<std::uint32_t>(std::stoul(r.facts.at("state_size"))));
  ASSERT_EQ(l.max_pos, std::stoul(r.facts.at("max_pos")));
  for (std::uint32_t i = 0; i < c.moves; ++i) l.move_dummy();
  ASSERT_EQ(l.pos, c.dummy_page);
  ASSERT_EQ(l.move_count, c.move_count);

  const std::optional<filesystem> f = read(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(lines_of(*f, bytes), r.lines);
  EXPECT_EQ(f->problems.size(), 0u) << problems_text(*f);
  EXPECT_EQ(geometry(*f, "wl_dummy_page"), c.dummy_page);
  EXPECT_EQ(geometry(*f, "wl_move_count"), c.move_count);
}

INSTANTIATE_TEST_SUITE_P(Moves, RotatedMap,
                         testing::Values(rotation{"fat_wl_4096_lfn", 2 * 251 + 37, 37, 2},
                                         rotation{"fat_wl_512_safe", 251 + 250, 250, 1},
                                         rotation{"fat_wl_512_perf", 3, 3, 0}),
                         [](const auto& info) { return std::string(info.param.image); });

struct mbr_case {
  const char* image;
  std::uint32_t unit;  // the disk's sector, which the MBR counts in
  std::uint32_t lba;
};

class BehindAnMbr : public testing::TestWithParam<mbr_case> {};

// A device formatted by a PC over USB: an MBR in the layer's first sector, its partition 1
// the volume 64 KiB on. The partition is 1 MiB + 64 KiB, whose layer's space (WL_Flash::config:
// state copies of 8192 bytes at 0x10b000 and 0x10d000, the config at 0x10f000, 266 pages
// after the dummy) holds the 1024000-byte volume exactly after the 64 KiB.
TEST_P(BehindAnMbr, FindsTheVolumeOfTheFirstFatPartition) {
  const mbr_case& c = GetParam();
  const std::vector<std::uint8_t> original = image_bytes(c.image);
  const recorded r = listing(c.image);
  std::vector<std::uint8_t> bytes(0x110000, 0xFF);
  const std::size_t volume_at = std::size_t{c.lba} * c.unit;
  ASSERT_EQ(volume_at, 0x10000u);
  // A fresh layer: the dummy at page 0, so each byte of the space one page on.
  std::copy_n(original.begin() + page, 1024000, bytes.begin() + page + volume_at);
  std::vector<std::uint8_t> mbr(512, 0);
  mbr[0] = 0x33;  // xor ax, ax: boot code, not a jump
  mbr[1] = 0xC0;
  mbr[446 + 4] = 0x01;  // FAT12
  put32(mbr, 446 + 8, c.lba);
  put32(mbr, 446 + 12, 1024000 / c.unit);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  std::copy(mbr.begin(), mbr.end(), bytes.begin() + page);
  for (const std::size_t at : {0x10b000u, 0x10d000u}) write_state(bytes, at, 8192, 267, 0, 0x5eed);

  const std::optional<filesystem> f = read(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(lines_of(*f, bytes), r.lines);
  EXPECT_EQ(f->problems.size(), 0u) << problems_text(*f);
  EXPECT_EQ(geometry(*f, "mbr_partition"), 1u);
  EXPECT_EQ(geometry(*f, "volume_offset"), 0x10000u);
}

INSTANTIATE_TEST_SUITE_P(Units, BehindAnMbr,
                         testing::Values(mbr_case{"fat_wl_512_perf", 512, 128}, mbr_case{"fat_wl_4096_lfn", 4096, 16}),
                         [](const auto& info) { return "sectors_of_" + std::to_string(info.param.unit); });

// Safe mode's WL_Ext_Safe::erase_sector_fit cut by a power loss while it rewrote FAT sector 7
// of the space's 4096-byte sector 1 (the root folder, sector 13, is its sector 5): the other
// seven copied to the dump sector (the space's last) and the transaction state written (the
// one before it: WL_EXT_SAFE_OK, sector 1, from 7, 1 sector), then sector 1 erased. The next
// mount's WL_Ext_Safe::recover puts the seven back, so the root is read from the dump sector.
TEST(SafeMode, ReadsTheSectorsACutWriteLeftInTheDumpSector) {
  std::vector<std::uint8_t> bytes = image_bytes("fat_wl_512_safe");
  const recorded r = listing("fat_wl_512_safe");
  // A fresh layer: byte v of the space at v + 4096; the space is 1024000 bytes.
  const std::size_t sector = page + 1 * page, dump = page + 1024000 - page, state = page + 1024000 - 2 * page;
  std::fill_n(bytes.begin() + dump, page, 0xFF);
  for (std::size_t i = 0; i < 7; ++i) std::copy_n(bytes.begin() + sector + 512 * i, 512, bytes.begin() + dump + 512 * i);
  std::fill_n(bytes.begin() + state, page, 0xFF);
  put32(bytes, state, 0x12345678);
  put32(bytes, state + 4, 1);
  put32(bytes, state + 8, 7);
  put32(bytes, state + 12, 1);
  std::fill_n(bytes.begin() + sector, page, 0xFF);

  const std::optional<filesystem> f = read(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(codes_of(*f), std::vector<std::string>{"fat.wl-pending-write"}) << problems_text(*f);
  EXPECT_EQ(lines_of(*f, bytes), r.lines);
}

// Facts of fat_raw_512_fat16_lfn: 512-byte sectors, the first FAT at 0x200 (two bytes an
// entry), the root folder at 0x6600, cluster c at 0xa600 + (c - 2) * 512. The root holds
// mixedcase.txt (cluster 2, 16 bytes, entry at 0x6620), upper.txt (cluster 3, 10 bytes, entry
// at 0x6640) and the long name of "a long file name with spaces.text" (entries at 0x6660 to
// 0x66a0 before its 8.3 entry "A LONG~1TEX"); /sub/another long directory name/file.dat
// takes clusters 9 to 18, /sub/big300k.bin 19 to 618, and /sub/deeper (entry at 0xb0e0) is
// cluster 619; /sub is cluster 7.
constexpr const char* fat16 = "fat_raw_512_fat16_lfn";
std::size_t cluster_at(std::uint32_t c) { return 0xa600 + std::size_t{c - 2} * 512; }
void set_fat16(std::vector<std::uint8_t>& b, std::uint32_t c, std::uint16_t value) {
  b[0x200 + 2 * c] = static_cast<std::uint8_t>(value);
  b[0x200 + 2 * c + 1] = static_cast<std::uint8_t>(value >> 8);
}
void set_cluster(std::vector<std::uint8_t>& b, std::size_t entry, std::uint16_t c) {
  b[entry + 26] = static_cast<std::uint8_t>(c);
  b[entry + 27] = static_cast<std::uint8_t>(c >> 8);
}

// How a case's listing differs from the recorded one: paths no longer listed, and lines that
// replace the recorded line of their path or are new.
struct differences {
  std::vector<std::string> gone;
  std::vector<std::string> lines;
};

struct damage {
  const char* name;
  const char* image;
  std::function<void(std::vector<std::uint8_t>&)> change;
  std::vector<std::string> codes;  // the problems named, in their order
  std::function<differences(const std::vector<std::uint8_t>&)> listed;
};

// A file of size bytes whose first `read` lie contiguously from at in the image.
std::string file_line(const std::string& path, std::size_t size, const std::vector<std::uint8_t>& b, std::size_t at,
                      std::size_t read) {
  return "f\t" + path + "\t" + std::to_string(size) + "\t" + sha256_hex(std::span(b).subspan(at, read));
}

std::string path_of(const std::string& line) { return line.substr(2, line.find('\t', 2) - 2); }

const std::vector<std::string> under_deeper = {"/sub/deeper/deepest", "/sub/deeper/deepest/level4",
                                               "/sub/deeper/deepest/level4/leaf.txt", "/sub/deeper/empty_in_dir.txt"};
const std::string file_dat = "/sub/another long directory name/file.dat";

const std::vector<damage> damages = {
    {"a chain that comes back on itself is read up to the cycle", fat16,
     [](auto& b) { set_fat16(b, 28, 21); },  // big300k.bin's tenth cluster back to its third
     {"fat.chain-cycle"},
     [](const auto& b) { return differences{{}, {file_line("/sub/big300k.bin", 307200, b, cluster_at(19), 5120)}}; }},
    {"a chain that ends early is read as far as it goes", fat16,
     [](auto& b) { set_fat16(b, 13, 0xFFFF); },  // file.dat ends after five of its ten clusters
     {"fat.chain-short"}, [](const auto& b) { return differences{{}, {file_line(file_dat, 5000, b, cluster_at(9), 2560)}}; }},
    {"a chain that points out of the volume ends there", fat16,
     [](auto& b) { set_fat16(b, 20, 0xFFF0); },  // past the 6063 entries, short of the end marks
     {"fat.cluster-out-of-range"},
     [](const auto& b) { return differences{{}, {file_line("/sub/big300k.bin", 307200, b, cluster_at(19), 1024)}}; }},
    {"a chain longer than its file is named, the file whole", fat16,
     [](auto& b) {
       set_fat16(b, 2, 5000);  // mixedcase.txt's 16 bytes take a second cluster
       set_fat16(b, 5000, 0xFFFF);
     },
     {"fat.chain-long"}, [](const auto&) { return differences{}; }},
    {"crossed chains are named, both files read", fat16,
     [](auto& b) { set_cluster(b, 0x6640, 2); },  // upper.txt starts in mixedcase.txt's cluster
     {"fat.crossed-chains"}, [](const auto& b) { return differences{{}, {file_line("/upper.txt", 10, b, cluster_at(2), 10)}}; }},
    {"a folder that is its own parent is read once", fat16,
     [](auto& b) { set_cluster(b, 0xb0e0, 7); },  // /sub/deeper is /sub's cluster
     {"fat.dir-cycle"}, [](const auto&) { return differences{under_deeper, {}}; }},
    {"a cut image gives what it holds", fat16,
     [](auto& b) { b.resize(cluster_at(119)); },  // big300k.bin's first 100 clusters, no /sub/deeper
     {"fat.cut", "fat.cut", "fat.cut"},
     [](const auto& b) { return differences{under_deeper, {file_line("/sub/big300k.bin", 307200, b, cluster_at(19), 51200)}}; }},
    {"a boot sector whose FAT cannot hold its clusters mounts nothing", fat16,
     [](auto& b) { b[22] = 1, b[23] = 0; },  // one sector a FAT for 6063 entries
     {"fat.bad-boot-sector"}, [](const auto&) { return differences{}; }},
    // dir_read: a long name whose checksum is not its 8.3 entry's is dropped, and
    // get_fileinfo skips the 8.3 name's spaces.
    {"a long name whose checksum fails leaves the 8.3 name", fat16, [](auto& b) { b[0x66a0 + 13] ^= 1; }, {},
     [](const auto&) {
       return differences{{"/a long file name with spaces.text"},
                          {"f\t/ALONG~1.TEX\t16\t591ed17d419f836002d63d5b018ab69230a127b3b6110b6fbff6caf7339456dc"}};
     }},
    // WL_Flash::init: a copy whose CRC fails is rewritten from the other; where copy 1 fails,
    // the dummy is taken to be on the last page, where this fresh image has none.
    {"state copy 2's CRC fails: copy 1 stands", "fat_wl_4096_lfn", [](auto& b) { b[0xfd000 + 60] ^= 1; },
     {"fat.wl-state-crc"}, [](const auto&) { return differences{}; }},
    {"state copy 1's CRC fails: copy 2 stands, its records place the dummy", "fat_wl_4096_lfn",
     [](auto& b) { b[0xfb000 + 60] ^= 1; }, {"fat.wl-state-crc", "fat.wl-map"},
     [](const auto&) { return differences{}; }},
    {"both state copies fail: the fresh map", "fat_wl_4096_lfn",
     [](auto& b) {
       b[0xfb000 + 60] ^= 1;
       b[0xfd000 + 60] ^= 1;
     },
     {"fat.wl-no-state"}, [](const auto&) { return differences{}; }},
};

class Damaged : public testing::TestWithParam<damage> {};

TEST_P(Damaged, IsReadAsFarAsACheckWouldAndNamed) {
  const damage& c = GetParam();
  std::vector<std::uint8_t> bytes = image_bytes(c.image);
  const recorded r = listing(c.image);
  c.change(bytes);
  const std::optional<filesystem> f = read(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(codes_of(*f), c.codes) << problems_text(*f);
  for (const fs_problem& p : f->problems) {
    EXPECT_TRUE(!p.text.empty() && p.text.find('\n') == std::string::npos) << p.text;
  }
  if (std::find(c.codes.begin(), c.codes.end(), "fat.bad-boot-sector") != c.codes.end()) {
    EXPECT_TRUE(f->nodes.empty());
    return;
  }
  const differences d = c.listed(bytes);
  std::set<std::string> replaced(d.gone.begin(), d.gone.end());
  for (const std::string& line : d.lines) replaced.insert(path_of(line));
  std::vector<std::string> expected = d.lines;
  for (const std::string& line : r.lines) {
    if (!replaced.contains(path_of(line))) expected.push_back(line);
  }
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) { return path_of(a) < path_of(b); });
  EXPECT_EQ(lines_of(*f, bytes), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Damaged, testing::ValuesIn(damages), [](const auto& info) {
  std::string name;
  for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// FAT32, which needs more than 65525 clusters (FatFs's MAX_FAT16): 512-byte sectors, a
// cluster each, 32 reserved sectors, two FATs of 548 sectors, 70100 clusters. The root is a
// chain (clusters 2 and 3), a file lies past cluster 65535 (its entry's high word counts), a
// label and deleted entries fill the root's first cluster.
TEST(Fat32, ReadsTheRootChainAndHighClusters) {
  constexpr std::uint32_t rsv = 32, fsize = 548, clusters = 70100, total = rsv + 2 * fsize + clusters;
  std::vector<std::uint8_t> v(std::size_t{total} * 512, 0);
  auto put16 = [&](std::size_t at, std::uint16_t x) { v[at] = static_cast<std::uint8_t>(x), v[at + 1] = static_cast<std::uint8_t>(x >> 8); };
  const std::uint8_t jump[] = {0xEB, 0x58, 0x90};
  std::copy(std::begin(jump), std::end(jump), v.begin());
  put16(11, 512);
  v[13] = 1;
  put16(14, rsv);
  v[16] = 2;
  v[21] = 0xF8;
  put32(v, 32, total);
  put32(v, 36, fsize);
  put32(v, 44, 2);  // the root's cluster
  put16(48, 1);     // FSInfo
  const char type[] = "FAT32   ";
  std::copy(type, type + 8, v.begin() + 82);
  put16(510, 0xAA55);
  auto set_fat = [&](std::uint32_t c, std::uint32_t value) {
    for (const std::uint32_t fat : {0u, 1u}) put32(v, (rsv + fat * fsize) * 512 + 4 * std::size_t{c}, value);
  };
  set_fat(0, 0x0FFFFFF8);
  set_fat(1, 0x0FFFFFFF);
  set_fat(2, 3), set_fat(3, 0x0FFFFFFF);         // the root
  set_fat(4, 0x0FFFFFFF);                        // /dir
  set_fat(5, 0x0FFFFFFF);                        // /dir/note.txt
  set_fat(70000, 70001), set_fat(70001, 0xFFFFFFFF);  // /BIG.BIN; the top four bits are not the entry's
  auto cluster = [&](std::uint32_t c) { return (std::size_t{rsv} + 2 * fsize + (c - 2)) * 512; };
  auto entry = [&](std::size_t at, const char* name83, std::uint8_t attr, std::uint32_t c, std::uint32_t size,
                   std::uint16_t date, std::uint16_t time, std::uint8_t lower = 0) {
    std::copy(name83, name83 + 11, v.begin() + static_cast<std::ptrdiff_t>(at));
    v[at + 11] = attr;
    v[at + 12] = lower;
    put16(at + 20, static_cast<std::uint16_t>(c >> 16));
    put16(at + 22, time);
    put16(at + 24, date);
    put16(at + 26, static_cast<std::uint16_t>(c));
    put32(v, at + 28, size);
  };
  entry(cluster(2), "FLASHIMG   ", 0x08, 0, 0, 0, 0);  // the volume label
  for (std::size_t i = 1; i < 16; ++i) entry(cluster(2) + 32 * i, "\xE5OLD    TXT", 0x20, 9, 1, 0, 0);
  // 2107-12-31 23:59:58, the last time FAT dates hold; and a date of month 0, no time at all
  entry(cluster(3), "BIG     BIN", 0x20, 70000, 1000, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29);
  entry(cluster(3) + 32, "DIR        ", 0x10, 4, 0, (47 << 9) | (1 << 5) | 3, (5 << 11) | (22 << 5) | 22);
  entry(cluster(4), ".          ", 0x10, 4, 0, 0, 0);
  entry(cluster(4) + 32, "..         ", 0x10, 0, 0, 0, 0);
  entry(cluster(4) + 64, "NOTE    TXT", 0x20, 5, 5, 0, 0, 0x18);
  const std::string note = "hello";
  std::copy(note.begin(), note.end(), v.begin() + static_cast<std::ptrdiff_t>(cluster(5)));
  for (std::size_t i = 0; i < 1000; ++i) v[cluster(70000) + i] = static_cast<std::uint8_t>(i * 7);

  const std::optional<filesystem> f = read(v);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->version, "FAT32");
  EXPECT_EQ(f->problems.size(), 0u) << problems_text(*f);
  ASSERT_EQ(f->nodes.size(), 3u);
  EXPECT_EQ(f->nodes[0].path, "/BIG.BIN");
  EXPECT_EQ(f->nodes[0].size, 1000u);
  EXPECT_EQ(f->nodes[0].mtime, 4354819198);  // date -u -d '2107-12-31 23:59:58' +%s
  std::vector<std::uint8_t> big(v.begin() + static_cast<std::ptrdiff_t>(cluster(70000)),
                                v.begin() + static_cast<std::ptrdiff_t>(cluster(70000) + 1000));
  EXPECT_EQ(bytes_of(f->nodes[0], v), big);
  EXPECT_EQ(f->nodes[1].path, "/DIR");  // no case flags: as stored
  EXPECT_TRUE(f->nodes[1].directory);
  EXPECT_EQ(f->nodes[1].mtime, 1798953764);  // 2027-01-03 05:22:44
  EXPECT_EQ(f->nodes[2].path, "/DIR/note.txt");  // 0x18: body and extension in lower case
  EXPECT_EQ(f->nodes[2].mtime, std::nullopt);
  EXPECT_EQ(bytes_of(f->nodes[2], v), std::vector<std::uint8_t>(note.begin(), note.end()));
  // Six clusters in chains (the root's two, /dir's, note.txt's, BIG.BIN's two) of the 70100.
  EXPECT_EQ(f->bytes_used, 6u * 512);
  EXPECT_EQ(f->bytes_free, (clusters - 6u) * 512);
}

// Modification times are local time as FAT stores it, counted as if it were UTC.
TEST(FatTimes, AreTheStoredLocalTimeAsSecondsSinceTheEpoch) {
  const std::vector<std::uint8_t> bytes = image_bytes("fat_raw_512_fat16_mtools_utf8");
  const std::optional<filesystem> f = read(bytes);
  ASSERT_TRUE(f);
  for (const fs_node& n : f->nodes) {
    // Written at 2027-01-03 05:22:44 (date 0x5e23, time 0x2ad6), the non-ASCII names by
    // mtools at 05:24:02 (time 0x2b01): date -u -d ... +%s.
    const bool later = n.path.starts_with("/Größe") || n.path.starts_with("/ñandú");
    EXPECT_EQ(n.mtime, later ? 1798953842 : 1798953764) << n.path;
  }
}

// What check_fs takes for a FAT boot sector, and what the mount then refuses: a signed one
// that does not add up is a damaged FAT; an unsigned one, or other bytes, are no FAT at all.
struct boot_case {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> sector;  // over 0xFF bytes
  std::optional<std::string> refusal;                      // nullopt: not FAT
};

void fat16_bpb(std::vector<std::uint8_t>& b) {
  const std::uint8_t bpb[] = {0xEB, 0x3C, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0', 0x00, 0x02, 1, 1, 0, 2,
                              0x00, 0x02, 0x00, 0x18, 0xF8, 25, 0};  // 512-byte sectors, 6144 of them
  std::copy(std::begin(bpb), std::end(bpb), b.begin());
  b[510] = 0x55;
  b[511] = 0xAA;
}

const std::vector<boot_case> boot_cases = {
    {"a FAT32 signature with no sector size", [](auto& b) {
       fat16_bpb(b);
       b[11] = 0, b[12] = 0;
       std::copy_n("FAT32   ", 8, b.begin() + 82);
     }, "its sector size 0 is no power of 2 from 512 to 4096"},
    {"root entries that do not fill a sector", [](auto& b) { fat16_bpb(b), b[17] = 0x01; },
     "513 root entries do not fill whole sectors"},
    {"more sectors before the data than the volume has", [](auto& b) { fat16_bpb(b), b[19] = 0x80, b[20] = 0, b[22] = 100; },
     "its 128 sectors do not hold the 233 before the data"},
    {"an unsigned boot sector that does not add up", [](auto& b) {
       fat16_bpb(b);
       b[17] = 0x01;
       b[510] = 0xFF, b[511] = 0xFF;
     }, std::nullopt},
    {"an app image", [](auto& b) {
       const std::uint8_t header[] = {0xE9, 0x06, 0x02, 0x20, 0x18, 0x08, 0x08, 0x40, 0xEE, 0, 0, 0};
       std::copy(std::begin(header), std::end(header), b.begin());
     }, std::nullopt},
    {"erased flash", [](auto&) {}, std::nullopt},
};

class BootSector : public testing::TestWithParam<boot_case> {};

TEST_P(BootSector, IsFatWhereFatFsWouldTakeIt) {
  std::vector<std::uint8_t> bytes(0x10000, 0xFF);
  GetParam().sector(bytes);
  const std::optional<filesystem> f = read(bytes);
  ASSERT_EQ(f.has_value(), GetParam().refusal.has_value());
  if (!f) return;
  ASSERT_EQ(codes_of(*f), std::vector<std::string>{"fat.bad-boot-sector"});
  EXPECT_TRUE(f->problems[0].text.ends_with(": " + *GetParam().refusal)) << f->problems[0].text;
  EXPECT_TRUE(f->nodes.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BootSector, testing::ValuesIn(boot_cases), [](const auto& info) {
  std::string name;
  for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace
