// read_spiffs on the SPIFFS images of tests/data/filesystems (two from real PlatformIO builds,
// five made with ESP-IDF's spiffsgen.py; spiffs.md there says where each comes from), each
// beside the listing pellepl/spiffs gave when built for the layout that mounts it: the files
// and their SHA-256, the geometry, and the figures SPIFFS_info gives. Then the same images
// inside a whole dump, and damaged copies, each named as SPIFFS_check would take it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/bytes.h"
#include "base/digest.h"
#include "dump_builder.h"
#include "formats/filesystem.h"
#include "formats/partition_table.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace flashimg;

const fs::path images_dir = SPIFFS_IMAGES_DIR;

struct listed_file {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const listed_file&) const = default;
};

void PrintTo(const listed_file& f, std::ostream* os) { *os << f.path << " " << f.size << " " << f.sha256; }

// A NAME.lst: "# spiffs key=value ..." with the layout that mounted the image and what
// SPIFFS_info said, then "f<TAB>path<TAB>size<TAB>sha256" a file.
struct listing {
  std::map<std::string, std::string> header;
  std::vector<listed_file> files;
  std::uint64_t number(const std::string& key) const { return std::stoull(header.at(key)); }
};

listing read_listing(const fs::path& path) {
  listing out;
  std::istringstream in(read_text(path));
  std::string line;
  std::getline(in, line);
  std::istringstream head(line);
  for (std::string word; head >> word;) {
    if (const auto eq = word.find('='); eq != std::string::npos) out.header[word.substr(0, eq)] = word.substr(eq + 1);
  }
  while (std::getline(in, line)) {
    if (!line.starts_with("f\t")) continue;
    std::istringstream fields(line.substr(2));
    listed_file f;
    std::string size;
    std::getline(fields, f.path, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, f.sha256, '\t');
    f.size = std::stoull(size);
    out.files.push_back(f);
  }
  return out;
}

std::vector<std::uint8_t> bytes_of(const byte_source& source, const fs_node& node) {
  std::vector<std::uint8_t> bytes;
  for (const fs_extent& e : node.extents) {
    const std::vector<std::uint8_t> piece = reader(source).read_bytes(e.offset, e.length);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  return bytes;
}

// Each file as a listing gives it: its path, the bytes read back and their SHA-256.
std::vector<listed_file> files_of(const byte_source& source, const filesystem& f) {
  std::vector<listed_file> files;
  for (const fs_node& node : f.nodes) {
    EXPECT_FALSE(node.directory) << node.path;
    const std::vector<std::uint8_t> bytes = bytes_of(source, node);
    files.push_back({node.path, bytes.size(), hex_bytes(sha256(bytes))});
  }
  return files;
}

std::vector<std::string> codes_of(const filesystem& f) {
  std::vector<std::string> codes;
  for (const fs_problem& p : f.problems) codes.push_back(p.code);
  return codes;
}

std::uint64_t geometry(const filesystem& f, const std::string& key) {
  for (const auto& [k, v] : f.geometry) {
    if (k == key) return v;
  }
  ADD_FAILURE() << "no " << key << " in the geometry";
  return 0;
}

// Every extent is the payload of one data page (the 251 bytes after its 5-byte header),
// inside the partition; a file's extents sum to its size, or less where a problem says its
// read stops.
void expect_extents_in_pages(const filesystem& f, const reader& partition) {
  for (const fs_node& node : f.nodes) {
    std::uint64_t sum = 0;
    for (const fs_extent& e : node.extents) {
      const std::uint64_t in_page = (e.offset - partition.begin()) % 256;
      EXPECT_TRUE(in_page >= 5 && in_page + e.length <= 256 && partition.holds(e.offset, e.length))
          << node.path << " at " << hex(e.offset);
      sum += e.length;
    }
    EXPECT_LE(sum, node.size) << node.path;
    if (f.problems.empty()) {
      EXPECT_EQ(sum, node.size) << node.path;
    }
  }
}

struct image_case {
  const char* label;
  const char* name;                // NAME.bin and NAME.lst
  std::vector<std::string> problems;  // as SPIFFS_check would take them, in order
};

void PrintTo(const image_case& c, std::ostream* os) { *os << c.label; }

class SpiffsImage : public testing::TestWithParam<image_case> {};

TEST_P(SpiffsImage, FilesGeometryAndUseAreTheListings) {
  const image_case& c = GetParam();
  const std::vector<std::uint8_t> image = read_bytes(images_dir / (std::string(c.name) + ".bin"));
  ASSERT_FALSE(image.empty());
  const listing expected = read_listing(images_dir / (std::string(c.name) + ".lst"));
  const memory_source source(image, "spiffs.bin");
  const reader partition(source);

  const std::optional<filesystem> f = read_spiffs(partition);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->format, "spiffs");
  EXPECT_EQ(files_of(source, *f), expected.files);
  EXPECT_EQ(codes_of(*f), c.problems);
  expect_extents_in_pages(*f, partition);

  EXPECT_EQ(geometry(*f, "page_size"), expected.number("page"));
  EXPECT_EQ(geometry(*f, "block_size"), expected.number("block"));
  EXPECT_EQ(geometry(*f, "block_count"), expected.number("blocks"));
  EXPECT_EQ(geometry(*f, "name_length"), expected.number("name_len"));
  EXPECT_EQ(geometry(*f, "meta_length"), expected.number("meta_len"));
  EXPECT_EQ(geometry(*f, "magic"), expected.number("magic"));
  EXPECT_EQ(geometry(*f, "magic_length"), expected.number("magic_len"));
  EXPECT_EQ(geometry(*f, "aligned_index_tables"), expected.header.at("layout").ends_with("_aligned") ? 1u : 0u);
  // SPIFFS_info: used is the pages in use, total the pages of all blocks but two spare.
  EXPECT_EQ(f->bytes_used, expected.number("used"));
  EXPECT_EQ(f->bytes_used + f->bytes_free, expected.number("total"));
}

const std::vector<image_case> images = {
    {"MyWattmeter_esp12e_mkspiffs", "Nimo11__MyWattmeter__pio_esp12e_spiffs__46e7085c", {}},
    {"Sattrack_esp01_mkspiffs", "iotmar__Sattrack__pio_esp_01_spiffs__e18c918e", {}},
    {"Esp8266LikeBlocks8192", "spiffs_8266_like_b8192", {}},
    {"IdfDefault", "spiffs_idf_default", {}},
    {"NameOf32BytesWithoutNul", "spiffs_name32_old_spiffsgen", {}},
    {"NoMagic", "spiffs_nomagic", {}},
    // spiffsgen pads a name by characters, so the 4 extra bytes of this one's UTF-8 push its
    // index table 2 entries on: entry 0 reads 0, the lookup page.
    {"Utf8NameShiftsTheIndex", "spiffs_utf8_name_spiffsgen_bug", {"spiffs.bad-reference", "spiffs.orphan-page"}},
};

INSTANTIATE_TEST_SUITE_P(Images, SpiffsImage, testing::ValuesIn(images),
                         [](const auto& info) { return std::string(info.param.label); });

// The known-bad image as its mount takes it: both files listed, the UTF-8 one of 24 bytes
// ("utf-8 name with a space\n" in page 2) with none of them read, since its index entry 0
// gives page 0.
TEST(SpiffsKnownBad, Utf8NameFileIsListedAndItsReadFailsOnTheLookupPage) {
  const std::vector<std::uint8_t> image = read_bytes(images_dir / "spiffs_utf8_name_spiffsgen_bug.bin");
  const memory_source source(image, "spiffs.bin");
  const std::optional<filesystem> f = read_spiffs(reader(source));
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->nodes.size(), 2u);
  EXPECT_EQ(f->nodes[1].path, "/\xc3\xbcn\xc3\xaf c\xc3\xb8" "d\xc3\xa9.txt");
  EXPECT_EQ(f->nodes[1].size, 24u);
  EXPECT_TRUE(f->nodes[1].extents.empty());
  ASSERT_FALSE(f->problems.empty());
  EXPECT_EQ(f->problems[0].text,
            "/\\xc3\\xbcn\\xc3\\xaf c\\xc3\\xb8" "d\\xc3\\xa9.txt (object 0x0001): data span 0 refers to page 0 (0x0), a "
            "lookup page: the mount reads 0 of its 24 bytes");
}

// Each image in a partition of a whole dump, under ESP-IDF's spiffs subtype or another one
// (fat, littlefs, a custom one): found by its bytes alone, its files at their flash addresses;
// nothing else of the dump (NVS, PHY data, apps, noise under the spiffs subtype) is SPIFFS.
TEST(SpiffsInDump, EachImageIsFoundByContentAtItsPartition) {
  std::vector<dump_builder::entry> entries = {
      {"nvs", 1, 0x02, 0x9000, 0x6000},         {"phy_init", 1, 0x01, 0xf000, 0x1000},
      {"factory", 0, 0x00, 0x10000, 0x100000},  {"noise", 1, 0x82, 0x110000, 0x20000},
  };
  const std::uint8_t subtypes[] = {0x82, 0x81, 0x83, 0x40};
  std::uint32_t at = 0x130000;
  std::vector<std::vector<std::uint8_t>> bytes;
  for (std::size_t i = 0; i < images.size(); ++i) {
    bytes.push_back(read_bytes(images_dir / (std::string(images[i].name) + ".bin")));
    const std::uint32_t size = static_cast<std::uint32_t>(bytes.back().size());
    entries.push_back({"fs" + std::to_string(i), 1, subtypes[i % 4], at, size});
    at += (size + 0xFFF) & ~0xFFFu;
  }
  std::vector<std::uint8_t> dump = dump_builder::dump(0x400000, dump_builder::table(entries), entries);
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::copy(bytes[i].begin(), bytes[i].end(), dump.begin() + entries[4 + i].offset);
  }
  const memory_source source(dump, "flash.bin");
  const std::vector<esp_partition_info_t> parts = partitions(read_partition_table(source));
  ASSERT_EQ(parts.size(), entries.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    SCOPED_TRACE(entries[p].label);
    const reader partition(source, parts[p].pos.offset, std::uint64_t{parts[p].pos.offset} + parts[p].pos.size);
    const std::optional<filesystem> f = read_spiffs(partition);
    if (p < 4) {
      EXPECT_FALSE(f.has_value());
      continue;
    }
    ASSERT_TRUE(f.has_value());
    const listing expected = read_listing(images_dir / (std::string(images[p - 4].name) + ".lst"));
    EXPECT_EQ(files_of(source, *f), expected.files);
    EXPECT_EQ(codes_of(*f), images[p - 4].problems);
    expect_extents_in_pages(*f, partition);
  }
}

// Bytes that are not SPIFFS, though a partition of subtype spiffs may hold them.
TEST(SpiffsNotFound, OtherBytesAreNotSpiffs) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"erased", std::vector<std::uint8_t>(0x40000, 0xFF)},
      {"zeros", std::vector<std::uint8_t>(0x40000, 0x00)},
      {"noise", dump_builder::noise_bytes(0x40000, 3)},
      {"one block", std::vector<std::uint8_t>(0x1000, 0xFF)},
      {"empty", {}},
  };
  std::vector<std::uint8_t> app = read_bytes(fs::path(REAL_BUILDS_DIR) / "esp32-v5.1" / "hello_world.bin");
  ASSERT_FALSE(app.empty());
  app.resize(0x100000, 0xFF);
  cases.emplace_back("ESP32 app", app);
  // The other formats' images, where their archives lie beside this one.
  for (const auto& file : fs::recursive_directory_iterator(images_dir.parent_path())) {
    if (file.path().extension() != ".lst" || read_text(file.path()).starts_with("# spiffs")) continue;
    fs::path bin = file.path();
    cases.emplace_back(file.path().filename().string(), read_bytes(bin.replace_extension(".bin")));
  }
  for (const auto& [label, bytes] : cases) {
    const memory_source source(bytes, label);
    EXPECT_FALSE(read_spiffs(reader(source)).has_value()) << label;
  }
}

// A damaged copy of an image: what is changed, the problems it makes, in order, and what is
// left of each file: nullopt where its file is no longer listed.
struct damage_case {
  const char* label;
  const char* name;
  // The bytes the damage changes, as the undamaged image has them, and where.
  std::uint64_t at;
  std::vector<std::uint8_t> before;
  std::function<void(std::vector<std::uint8_t>&)> damage;
  std::vector<std::string> problems;
  std::map<std::string, std::optional<std::uint64_t>> left;  // path: bytes still read
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.label; }

class SpiffsDamaged : public testing::TestWithParam<damage_case> {};

TEST_P(SpiffsDamaged, IsNamedAsTheCheckWouldAndTheRestIsRead) {
  const damage_case& c = GetParam();
  std::vector<std::uint8_t> image = read_bytes(images_dir / (std::string(c.name) + ".bin"));
  ASSERT_TRUE(std::equal(c.before.begin(), c.before.end(), image.begin() + static_cast<std::ptrdiff_t>(c.at)))
      << "the image is not the one the damage is made for";
  const listing expected = read_listing(images_dir / (std::string(c.name) + ".lst"));
  std::map<std::string, std::vector<std::uint8_t>> whole;
  {
    const memory_source source(image, "spiffs.bin");
    const std::optional<filesystem> f = read_spiffs(reader(source));
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(files_of(source, *f), expected.files);
    for (const fs_node& node : f->nodes) whole[node.path] = bytes_of(source, node);
  }

  c.damage(image);
  const memory_source source(image, "spiffs.bin");
  const std::optional<filesystem> f = read_spiffs(reader(source));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(codes_of(*f), c.problems);
  for (const fs_problem& p : f->problems) {
    EXPECT_TRUE(!p.text.empty() && p.text.find('\n') == std::string::npos) << p.code;
  }
  expect_extents_in_pages(*f, reader(source));

  // Each file as the listing has it, but where the damage cut it short or took it away: what
  // is read of it is the start of its bytes.
  std::vector<listed_file> want;
  for (const listed_file& l : expected.files) {
    const auto changed = c.left.find(l.path);
    if (changed == c.left.end()) {
      want.push_back(l);
    } else if (changed->second) {
      const std::vector<std::uint8_t>& all = whole.at(l.path);
      ASSERT_LE(*changed->second, all.size());
      want.push_back({l.path, *changed->second,
                      hex_bytes(sha256(std::span(all.data(), static_cast<std::size_t>(*changed->second))))});
    }
  }
  EXPECT_EQ(files_of(source, *f), want);
  // A file cut short keeps the size its header gives.
  for (const fs_node& node : f->nodes) EXPECT_EQ(node.size, whole.at(node.path).size()) << node.path;
}

void put16(std::vector<std::uint8_t>& image, std::uint64_t at, std::uint16_t value) {
  image[at] = static_cast<std::uint8_t>(value);
  image[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Where the pages lie (the images' own bytes, checked by each case's before): in
// spiffs_idf_default (blocks of 16 pages, the lookup first, 103 entries in a header, 124 in
// an index page), /big.bin is object 3, its header page 4, its index of span 1 page 115, and
// data span 473 lies at page 513; /www/index.html is object 4, header page 861, data page 862;
// page 953 is free. In the Sattrack image (the same pages, 105 entries in a header),
// /links.html has data spans 0 and 1 at pages 2 and 3, /about.html spans 0-2 at pages 20-22.
const std::vector<damage_case> damages = {
    {"DataPageObjectIdFlipped", "spiffs_idf_default", 0x35e00, {0x04, 0x00, 0x00, 0x00, 0xfc},
     [](auto& image) { image[0x35e01] ^= 0x04; },
     {"spiffs.lookup-mismatch", "spiffs.page-mismatch"},
     {{"/www/index.html", 0}}},
    {"DataPageSpanChanged", "iotmar__Sattrack__pio_esp_01_spiffs__e18c918e", 0x1600, {0x02, 0x00, 0x02, 0x00, 0xfc},
     [](auto& image) { image[0x1602] = 0x06; },
     {"spiffs.page-mismatch", "spiffs.orphan-page"},
     {{"/about.html", 2 * 251}}},
    {"DataPageNeverFinished", "iotmar__Sattrack__pio_esp_01_spiffs__e18c918e", 0x300, {0x01, 0x00, 0x01, 0x00, 0xfc},
     [](auto& image) { image[0x304] = 0xfe; },
     {"spiffs.unfinished-page", "spiffs.page-mismatch"},
     {{"/links.html", 251}}},
    {"CutShort", "spiffs_idf_default", 0x20100, {0x03, 0x00, 0xd9, 0x01, 0xfc},
     [](auto& image) { image.resize(0x20000); },
     {"spiffs.cut", "spiffs.cut"},
     {{"/big.bin", 473 * 251}, {"/www/index.html", std::nullopt}, {"/www/img/logo.png", std::nullopt},
      {"/www/css/a.css", std::nullopt}}},
    {"IndexRefersToItself", "spiffs_idf_default", 0x7300, {0x03, 0x80, 0x01, 0x00, 0xf8, 0xff, 0xff, 0xff, 0x74, 0x00},
     [](auto& image) { put16(image, 0x7308, 115); },
     {"spiffs.page-mismatch", "spiffs.orphan-page"},
     {{"/big.bin", 103 * 251}}},
    {"SecondHeaderForOneObject", "spiffs_idf_default", 59 * 4096 + 16, {0xff, 0xff},
     [](auto& image) {
       std::copy_n(image.begin() + 0x35d00, 256, image.begin() + 953 * 256);
       put16(image, 59 * 4096 + 16, 0x8004);
     },
     {"spiffs.duplicate-index", "spiffs.duplicate-name", "spiffs.multiply-referenced"},
     {}},
    {"HeaderDeletedIndexLeft", "spiffs_idf_default", 0x400, {0x03, 0x80, 0x00, 0x00, 0xf8},
     [](auto& image) {
       image[0x404] &= 0x7f;
       put16(image, 6, 0x0000);
     },
     {"spiffs.orphan-index", "spiffs.orphan-page"},
     {{"/big.bin", std::nullopt}}},
    // ESP-IDF's magic with the length: 0x0429 ^ (96 - block), in each block's lookup.
    {"OneBlockWithoutMagic", "spiffs_idf_default", 5 * 4096 + 252, {0x72, 0x04},
     [](auto& image) { put16(image, 5 * 4096 + 252, 0xffff); },
     {"spiffs.block-without-magic"},
     {}},
    {"TwoBlocksWithoutMagic", "spiffs_idf_default", 5 * 4096 + 252, {0x72, 0x04},
     [](auto& image) {
       put16(image, 5 * 4096 + 252, 0xffff);
       put16(image, 7 * 4096 + 252, 0xffff);
     },
     {"spiffs.magic-missing"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Damage, SpiffsDamaged, testing::ValuesIn(damages),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
