// read_littlefs on real LittleFS images and on images made in the test: every file and its
// bytes as the recorded listings give them (littlefs's own library read those), the images
// found inside a whole dump under the subtype Arduino gives them (spiffs), and damaged
// images named as littlefs's mount would take them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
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
#include "lfs_builder.h"

namespace {

using namespace flashimg;
using bytes = std::vector<std::uint8_t>;
using namespace lfs_builder;

bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A listing as tests/data/filesystems/littlefs.md describes it: a header of the geometry the
// library found, then "d<TAB>/path" and "f<TAB>/path<TAB>size<TAB>sha256" lines.
struct listing {
  std::map<std::string, std::string> header;
  std::vector<std::string> lines;
};

listing listing_of(const std::string& path) {
  listing l;
  std::istringstream in(std::string(std::istreambuf_iterator<char>(std::ifstream(path).rdbuf()), {}));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# littlefs ")) {
      std::istringstream fields(line.substr(11));
      for (std::string f; fields >> f;) l.header[f.substr(0, f.find('='))] = f.substr(f.find('=') + 1);
    } else if (!line.starts_with("#") && !line.empty()) {
      l.lines.push_back(line);
    }
  }
  return l;
}

// The listing read_littlefs gives, in the same form: each file's SHA-256 over its extents'
// bytes in the source.
std::vector<std::string> lines_of(const filesystem& fs, const byte_source& source) {
  std::vector<std::string> out;
  for (const fs_node& n : fs.nodes) {
    if (n.directory) {
      out.push_back("d\t" + n.path);
      continue;
    }
    sha256_stream sha;
    for (const fs_extent& e : n.extents) {
      bytes piece(static_cast<std::size_t>(e.length));
      source.read(e.offset, piece);
      sha.update(piece);
    }
    out.push_back("f\t" + n.path + "\t" + std::to_string(n.size) + "\t" + hex_bytes(sha.digest()));
  }
  return out;
}

std::vector<std::string> codes_of(const filesystem& fs) {
  std::vector<std::string> out;
  for (const fs_problem& p : fs.problems) out.push_back(p.code);
  return out;
}

std::string image_path(const std::string& name) { return std::string(LITTLEFS_IMAGES_DIR) + "/" + name; }

std::uint64_t geometry(const filesystem& fs, const std::string& key) {
  for (const auto& [k, v] : fs.geometry) {
    if (k == key) return v;
  }
  ADD_FAILURE() << "no " << key;
  return 0;
}

// Every LittleFS image of tests/data/filesystems/littlefs.tar.xz.
const char* const images[] = {
    // Real, from public repositories: PlatformIO and Arduino builds, ESP8266 and ESP32.
    "Hujim0__SmartLights_with_ESP__pio_nodemcuv2_littlefs__892f6760",
    "alexandremendoncaalvaro__soccer-scoreboard-diy__pio_d1_mini_littlefs__420504e9",
    "joltwallet__esp_littlefs__test_testfs__a4a50657",  // ESP-IDF's component: disk version 2.1
    "rancilio-pid__clevercoffee-flasher__firmware_littlefs__d52b4561",
    "vtoxi__waterlevel-esp32__pio_esp32dev_littlefs__54986062",
    // Made with the littlefs library.
    "lfs_esp8266_8192",    // a name of exactly name_max bytes
    "lfs_nested_4096",     // 4-deep folders, inline files, a 300 KiB CTZ file, an empty file and folder
    "lfs_rewritten_4096",  // written twice, one file rewritten 40 times, renames: compacted pairs
    "lfs_small_in_big",    // 64 blocks in a 128-block partition
};

class RealImage : public testing::TestWithParam<const char*> {};

TEST_P(RealImage, ListsEveryFileWithItsBytesAndGeometryAsTheLibraryReadsThem) {
  const bytes image = file_bytes(image_path(GetParam()) + ".bin");
  const listing want = listing_of(image_path(GetParam()) + ".lst");
  const memory_source source(image, "littlefs.bin");
  const std::optional<filesystem> fs = read_littlefs(reader(source));
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->format, "littlefs");
  EXPECT_EQ(lines_of(*fs, source), want.lines);
  EXPECT_EQ(fs->version, want.header.at("disk_version"));
  const std::uint64_t block_size = std::stoull(want.header.at("block_size"));
  const std::uint64_t block_count = std::stoull(want.header.at("block_count"));
  EXPECT_EQ(geometry(*fs, "block_size"), block_size);
  EXPECT_EQ(geometry(*fs, "block_count"), block_count);
  EXPECT_EQ(geometry(*fs, "name_max"), std::stoull(want.header.at("name_max")));
  // lfs_fs_size's count of the blocks in use.
  const std::uint64_t used = std::stoull(want.header.at("used_blocks"));
  EXPECT_EQ(fs->bytes_used, used * block_size);
  EXPECT_EQ(fs->bytes_free, (block_count - used) * block_size);
  EXPECT_EQ(codes_of(*fs), std::vector<std::string>{});
  for (const fs_node& n : fs->nodes) {
    std::uint64_t sum = 0;
    for (const fs_extent& e : n.extents) sum += e.length;
    EXPECT_EQ(sum, n.size) << n.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, RealImage, testing::ValuesIn(images), [](const auto& info) {
  std::string name = info.param;
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

// Arduino and PlatformIO lay LittleFS into a partition of subtype spiffs: inside a whole
// dump, read through that partition's range, the image is found by its bytes, and its files'
// extents are flash addresses. The dump's other partitions are no LittleFS.
TEST_P(RealImage, IsFoundByContentInADumpUnderTheSubtypeSpiffs) {
  const bytes image = file_bytes(image_path(GetParam()) + ".bin");
  const listing want = listing_of(image_path(GetParam()) + ".lst");
  const std::uint32_t size = static_cast<std::uint32_t>((image.size() + 0xFFF) & ~std::size_t{0xFFF});
  dump_builder::board b;
  b.layout = {{"nvs", 1, 2, 0x9000, 0x5000},
              {"otadata", 1, 0, 0xe000, 0x2000},
              {"app0", 0, 0x10, 0x10000, 0x40000},
              {"spiffs", 1, 0x82, 0x50000, size},
              {"coredump", 1, 3, 0x50000 + size, 0x10000}};
  b.size = 0x60000 + size;
  bytes dump = dump_builder::build(b);
  dump_builder::put(dump, 0x50000, image);
  const memory_source source(dump, "flash.bin");
  for (const esp_partition_info_t& p : partitions(read_partition_table(source))) {
    const std::optional<filesystem> fs = read_littlefs(reader(source, p.pos.offset, p.pos.offset + p.pos.size));
    if (label_text(p) != "spiffs") {
      EXPECT_FALSE(fs) << label_text(p);
      continue;
    }
    ASSERT_TRUE(fs);
    EXPECT_EQ(lines_of(*fs, source), want.lines);
    for (const fs_node& n : fs->nodes) {
      for (const fs_extent& e : n.extents) EXPECT_TRUE(e.offset >= 0x50000 && e.offset + e.length <= 0x50000 + size) << n.path;
    }
  }
}


bytes counting(std::size_t n) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

std::string sha_of(const bytes& b) { return hex_bytes(sha256(b)); }

// The test filesystem: 16 blocks of 512 bytes. Root {0, 1}: /hello.txt inline, /big.bin in
// CTZ blocks 6..9 (1800 bytes: index 0 holds 512, 1 and 3 hold 508 after their pointer, 2
// holds 504 after two), the folder /d in pair {2, 3} holding /d/inner.txt; the tail list
// {0, 1} -> {2, 3}.
struct small_fs {
  static constexpr std::uint32_t block_size = 512, block_count = 16;
  lfs_image img{block_size, block_count};
  bytes big = counting(1800);
  bytes big_struct;
  small_fs() { big_struct = img.ctz({6, 7, 8, 9}, big); }
  lfs_image::commit root() const {
    lfs_image::commit c = img.superblock(block_count);
    c.insert(c.end(), {{create, 1, {}},
                       {reg, 1, lfs_image::text("big.bin")},
                       {ctz_struct, 1, big_struct},
                       {create, 2, {}},
                       {dir, 2, lfs_image::text("d")},
                       {dir_struct, 2, lfs_image::pair(2, 3)},
                       {create, 3, {}},
                       {reg, 3, lfs_image::text("hello.txt")},
                       {inline_struct, 3, lfs_image::text("hello, world\n")},
                       {soft_tail, 0x3FF, lfs_image::pair(2, 3)}});
    return c;
  }
  lfs_image::commit folder() const {
    return {{create, 0, {}}, {reg, 0, lfs_image::text("inner.txt")}, {inline_struct, 0, lfs_image::text("inside")}};
  }
  void write() {
    img.metadata(0, 1, {root()});
    img.metadata(2, 1, {folder()});
  }
};

const std::vector<std::string> small_fs_listing = {
    "f\t/big.bin\t1800\t" + sha_of(counting(1800)),
    "d\t/d",
    "f\t/d/inner.txt\t6\t" + sha_of(lfs_image::text("inside")),
    "f\t/hello.txt\t13\t" + sha_of(lfs_image::text("hello, world\n")),
};

struct built_case {
  const char* name;
  std::function<void(small_fs&)> make;  // writes the image, or a variant of it
  std::vector<std::string> lines;       // the listing read_littlefs gives
  std::vector<std::string> codes;       // the problems, in order
  std::uint64_t used_blocks;
};

const built_case built_cases[] = {
    {"sound", [](small_fs& f) { f.write(); }, small_fs_listing, {}, 8},
    // Later commits in one block: a delete takes /hello.txt away, a rename creates /renamed.txt
    // where the old name is deleted (lfs_rename: create, then delete the old id), and a newer
    // inline struct replaces /d/inner.txt's bytes.
    {"commits_delete_rename_and_rewrite",
     [](small_fs& f) {
       f.img.metadata(0, 1,
                      {f.root(),
                       {{del, 3, {}}},
                       {{create, 2, {}},  // before "d": the ids from 2 move up
                        {reg, 2, lfs_image::text("b_renamed.bin")},
                        {ctz_struct, 2, f.big_struct},
                        {del, 1, {}}}});
       f.img.metadata(2, 1, {f.folder(), {{inline_struct, 0, lfs_image::text("rewritten")}}});
     },
     {"f\t/b_renamed.bin\t1800\t" + sha_of(counting(1800)), "d\t/d",
      "f\t/d/inner.txt\t9\t" + sha_of(lfs_image::text("rewritten"))},
     {},
     8},
    // A commit whose CRC fails ends the block's log: the commits before it stand.
    {"torn_last_commit",
     [](small_fs& f) {
       f.img.metadata(2, 1, {f.folder(), {{inline_struct, 0, lfs_image::text("torn")}}});
       // The second commit's data: after the revision, the first commit (create, "inner.txt",
       // "inside", CRC tag and CRC) and the second's tag.
       f.img.at(2)[4 + 4 + (4 + 9) + (4 + 6) + 8 + 4] ^= 0x01;
       f.img.metadata(0, 1, {f.root()});
     },
     small_fs_listing,
     {},
     8},
    // A hard tail splits the root over two pairs: lfs_dir_read goes on in {4, 5}.
    {"split_folder",
     [](small_fs& f) {
       lfs_image::commit c = f.root();
       c.back() = {hard_tail, 0x3FF, lfs_image::pair(4, 5)};
       f.img.metadata(0, 1, {c});
       f.img.metadata(4, 1, {{{create, 0, {}}, {reg, 0, lfs_image::text("z.txt")}, {inline_struct, 0, lfs_image::text("z")},
                              {soft_tail, 0x3FF, lfs_image::pair(2, 3)}}});
       f.img.metadata(2, 1, {f.folder()});
     },
     [] {
       std::vector<std::string> l = small_fs_listing;
       l.push_back("f\t/z.txt\t1\t" + sha_of(lfs_image::text("z")));
       return l;
     }(),
     {},
     10},
    // A move into /d cut short by a power loss: /d holds the file, the root still names it,
    // and the global state says the root's id 3 is the old place (lfs_dir_getslice's
    // synthetic move hides it).
    {"pending_move",
     [](small_fs& f) {
       lfs_image::commit c = f.root();
       // The delta of a gstate of zeros: the move's tag (a delete of id 3), then the pair {0, 1}.
       bytes gstate;
       for (const std::uint32_t v : {(0x4FFu << 20) | (3u << 10), 0u, 1u}) dump_builder::put_le(gstate, v, 4);
       c.push_back({move_state, 0x3FF, gstate});
       f.img.metadata(0, 1, {c});
       lfs_image::commit folder = f.folder();
       folder.insert(folder.begin(), {{create, 0, {}}, {reg, 0, lfs_image::text("hello.txt")},
                                      {inline_struct, 0, lfs_image::text("hello, world\n")}});
       folder[3].id = folder[4].id = folder[5].id = 1;
       f.img.metadata(2, 1, {folder});
     },
     {"f\t/big.bin\t1800\t" + sha_of(counting(1800)), "d\t/d",
      "f\t/d/hello.txt\t13\t" + sha_of(lfs_image::text("hello, world\n")),
      "f\t/d/inner.txt\t6\t" + sha_of(lfs_image::text("inside"))},
     {"littlefs.pending-move"},
     8},
    // {2, 3}'s only copy fails its CRC: the mount fails on the tail list; the root's files stand.
    {"folder_pair_both_copies_bad",
     [](small_fs& f) {
       f.write();
       f.img.at(2)[10] ^= 0x40;
     },
     {"f\t/big.bin\t1800\t" + sha_of(counting(1800)), "d\t/d", "f\t/hello.txt\t13\t" + sha_of(lfs_image::text("hello, world\n"))},
     {"littlefs.pair-corrupt"},
     8},
    // The tail list comes back to {0, 1}: lfs_mount's cycle check.
    {"tail_cycle",
     [](small_fs& f) {
       lfs_image::commit folder = f.folder();
       folder.push_back({soft_tail, 0x3FF, lfs_image::pair(1, 0)});
       f.img.metadata(0, 1, {f.root()});
       f.img.metadata(2, 1, {folder});
     },
     small_fs_listing,
     {"littlefs.tail-cycle"},
     8},
    // /d's struct points at the root's own pair: the tree would go round for ever.
    {"folder_cycle",
     [](small_fs& f) {
       lfs_image::commit c = f.root();
       c[7].data = lfs_image::pair(0, 1);  // /d's dir struct
       f.img.metadata(0, 1, {c});
       f.img.metadata(2, 1, {f.folder()});
     },
     {"f\t/big.bin\t1800\t" + sha_of(counting(1800)), "d\t/d", "f\t/hello.txt\t13\t" + sha_of(lfs_image::text("hello, world\n"))},
     {"littlefs.dir-cycle"},
     8},
    // /big.bin's last block points back at itself where block 8 should be (lfs_ctz_traverse).
    {"ctz_cycle",
     [](small_fs& f) {
       f.write();
       std::uint8_t* b = f.img.at(9);  // index 3: pointers to indices 2 and 1
       b[0] = 9;
     },
     {"f\t/big.bin\t1800\t" + sha_of({}), "d\t/d", "f\t/d/inner.txt\t6\t" + sha_of(lfs_image::text("inside")),
      "f\t/hello.txt\t13\t" + sha_of(lfs_image::text("hello, world\n"))},
     {"littlefs.ctz-cycle"},
     5},
    // A pointer past the block count: lfs_bd_read fails the read with LFS_ERR_CORRUPT.
    {"ctz_pointer_out_of_range",
     [](small_fs& f) {
       f.write();
       f.img.at(8)[1] = 0x10;  // index 2's first pointer: 7 + 0x1000
     },
     {"f\t/big.bin\t1800\t" + sha_of({}), "d\t/d", "f\t/d/inner.txt\t6\t" + sha_of(lfs_image::text("inside")),
      "f\t/hello.txt\t13\t" + sha_of(lfs_image::text("hello, world\n"))},
     {"littlefs.ctz-out-of-range"},
     6},
};

class BuiltImage : public testing::TestWithParam<built_case> {};

TEST_P(BuiltImage, ReadsAsLittlefsMountAndReadTakeIt) {
  small_fs f;
  GetParam().make(f);
  const memory_source source(f.img.image(), "littlefs.bin");
  const std::optional<filesystem> fs = read_littlefs(reader(source));
  ASSERT_TRUE(fs);
  EXPECT_EQ(lines_of(*fs, source), GetParam().lines);
  EXPECT_EQ(codes_of(*fs), GetParam().codes);
  for (const fs_problem& p : fs->problems) {
    EXPECT_EQ(p.text.find('\n'), std::string::npos);
    EXPECT_FALSE(p.text.empty());
  }
  EXPECT_EQ(fs->bytes_used, GetParam().used_blocks * small_fs::block_size);
  EXPECT_EQ(fs->bytes_free, (small_fs::block_count - GetParam().used_blocks) * small_fs::block_size);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuiltImage, testing::ValuesIn(built_cases), [](const auto& info) { return info.param.name; });

// Damage done to real images, and how the mount takes it.
std::uint32_t revision(const bytes& image, std::size_t block, std::size_t block_size) {
  return le32(std::span(image).subspan(block * block_size, 4));
}

TEST(LittlefsDamage, AStaleCopyFailingItsCrcChangesNothing) {
  // lfs_dir_fetchmatch reads the copy of the higher revision first; the other is never read.
  const bytes clean = file_bytes(image_path("lfs_rewritten_4096") + ".bin");
  const listing want = listing_of(image_path("lfs_rewritten_4096") + ".lst");
  bytes image = clean;
  const std::size_t stale = static_cast<std::int32_t>(revision(image, 1, 4096) - revision(image, 0, 4096)) > 0 ? 0 : 1;
  for (std::size_t i = 4; i < 64; ++i) image[stale * 4096 + i] ^= 0x5A;
  const memory_source source(image, "littlefs.bin");
  const std::optional<filesystem> fs = read_littlefs(reader(source));
  ASSERT_TRUE(fs);
  EXPECT_EQ(lines_of(*fs, source), want.lines);
  EXPECT_EQ(codes_of(*fs), std::vector<std::string>{});
}

TEST(LittlefsDamage, TheNewerCopyFailingItsCrcLeavesTheOtherCopy) {
  const listing want = listing_of(image_path("rancilio-pid__clevercoffee-flasher__firmware_littlefs__d52b4561") + ".lst");
  bytes image = file_bytes(image_path("rancilio-pid__clevercoffee-flasher__firmware_littlefs__d52b4561") + ".bin");
  // Both blocks the current copy, then block 0 (tried first at equal revisions) broken in its
  // first commit: the superblock's version field.
  const std::size_t current = static_cast<std::int32_t>(revision(image, 1, 4096) - revision(image, 0, 4096)) > 0 ? 1 : 0;
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(current * 4096), 4096, image.begin() + static_cast<std::ptrdiff_t>((1 - current) * 4096));
  image[21] ^= 0x01;
  const memory_source source(image, "littlefs.bin");
  const std::optional<filesystem> fs = read_littlefs(reader(source));
  ASSERT_TRUE(fs);
  EXPECT_EQ(lines_of(*fs, source), want.lines);
  ASSERT_EQ(codes_of(*fs), std::vector<std::string>{"littlefs.newer-copy-bad"});
  EXPECT_EQ(fs->problems[0].text, "metadata pair {0x0, 0x1}: block 0x0 (revision " + std::to_string(revision(image, 1, 4096)) +
                                      ") holds no commit whose CRC checks; the mount reads block 0x1 (revision " +
                                      std::to_string(revision(image, 1, 4096)) + ")");
}

TEST(LittlefsDamage, BothCopiesOfTheSuperblockPairFailingFailTheMount) {
  bytes image = file_bytes(image_path("joltwallet__esp_littlefs__test_testfs__a4a50657") + ".bin");
  image[21] ^= 0x01;
  image[4096 + 21] ^= 0x01;
  const memory_source source(image, "littlefs.bin");
  const std::optional<filesystem> fs = read_littlefs(reader(source));
  ASSERT_TRUE(fs) << "still LittleFS by its superblock's bytes";
  EXPECT_EQ(fs->nodes.size(), 0u);
  ASSERT_EQ(codes_of(*fs), std::vector<std::string>{"littlefs.pair-corrupt"});
  EXPECT_EQ(fs->problems[0].text, "metadata pair {0x0, 0x1} at 0x0: neither block holds a commit whose CRC checks; "
                                  "littlefs's mount fails (corrupted dir pair)");
}

// A dump cut short inside the filesystem: the files wholly before the cut read as recorded,
// each other one is named, or the folder whose pair the cut took; the cut is said first, with
// the superblock's end and the bytes' end.
TEST(LittlefsDamage, ACutImageNamesTheCutAndEveryFileItTakes) {
  const std::string name = "alexandremendoncaalvaro__soccer-scoreboard-diy__pio_d1_mini_littlefs__420504e9";
  const bytes image = file_bytes(image_path(name) + ".bin");
  const listing want = listing_of(image_path(name) + ".lst");
  const memory_source source(image, "flash.bin");
  const std::uint64_t cut = 0xe0000;
  const std::optional<filesystem> fs = read_littlefs(reader(source, 0, cut));
  ASSERT_TRUE(fs);
  ASSERT_FALSE(fs->problems.empty());
  EXPECT_EQ(fs->problems[0].code, "littlefs.cut");
  EXPECT_EQ(fs->problems[0].text, "the superblock's 253 blocks of 8192 bytes end at 0x1fa000, past the end of the bytes at 0xe0000");
  const std::vector<std::string> got = lines_of(*fs, source);
  std::size_t whole = 0, named = 0;
  for (const std::string& line : want.lines) {
    if (line.starts_with("d\t")) continue;
    const std::string path = line.substr(2, line.find('\t', 2) - 2);
    if (std::find(got.begin(), got.end(), line) != got.end()) {
      ++whole;
      continue;
    }
    // The file, or a folder above it whose pair the cut took.
    ++named;
    EXPECT_TRUE(std::any_of(fs->problems.begin(), fs->problems.end(), [&](const fs_problem& p) {
      const std::string named_path = p.text.substr(0, p.text.find(": "));
      return p.code == "littlefs.cut" && (path == named_path || path.starts_with(named_path + "/"));
    })) << path;
  }
  EXPECT_GT(whole, 0u);
  EXPECT_GT(named, 0u);
}

// Bytes that only look like a superblock, or none at all, are no LittleFS.
TEST(LittlefsDetect, ErasedBytesNoiseAndAStrayMagicAreNotLittlefs) {
  const bytes erased(0x20000, 0xFF);
  const bytes noise = dump_builder::noise_bytes(0x20000, 3);
  bytes stray = erased;
  const std::string magic = "littlefs";
  std::copy(magic.begin(), magic.end(), stray.begin() + 8);
  std::copy(magic.begin(), magic.end(), stray.begin() + 0x1008);
  for (const bytes* b : std::initializer_list<const bytes*>{&erased, &noise, &stray}) {
    const memory_source source(*b, "p.bin");
    EXPECT_FALSE(read_littlefs(reader(source)));
  }
}

// The superblock found in block 1 alone, block 0 erased (a compaction cut short before its
// first commit): the block size comes from block 1's place.
TEST(LittlefsDetect, FindsTheSuperblockInBlockOne) {
  small_fs f;
  f.img.metadata(1, 2, {f.root()});
  f.img.metadata(2, 1, {f.folder()});
  const memory_source source(f.img.image(), "littlefs.bin");
  const std::optional<filesystem> fs = read_littlefs(reader(source));
  ASSERT_TRUE(fs);
  EXPECT_EQ(geometry(*fs, "block_size"), 512u);
  EXPECT_EQ(lines_of(*fs, source), small_fs_listing);
}

}  // namespace
