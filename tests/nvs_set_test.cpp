// --nvs-set, end to end: the image's NVS holds the new value as nvs_set_* writes it (the new
// item in the active page, or in the next page taken as the firmware takes it, then the old
// item erased), read back with --nvs; what the firmware would not write fails before
// anything is written. The NVS pages are built in code from the format's facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "json_check.h"
#include "nvs_builder.h"

namespace {

using namespace cli;
using dump_builder::entry;
using bytes = std::vector<std::uint8_t>;
using nvs_builder::page;

constexpr std::uint8_t wifi = 1, storage = 2, phy = 3;

// The builder's board: NVS at 0x9000 (four pages), otadata erased, so the factory app boots;
// both apps built with idf_ver, whose nvs_flash code writes the partition.
bytes board(const bytes& nvs, const std::string& idf_ver = "v5.4", std::uint32_t nvs_size = 0x4000) {
  dump_builder::board b;
  b.layout = {
      {"nvs", 1, 2, 0x9000, nvs_size},      {"otadata", 1, 0, 0xd000, 0x2000},
      {"phy_init", 1, 1, 0xf000, 0x1000}, {"factory", 0, 0, 0x10000, 0x8000},
      {"ota_0", 0, 0x10, 0x20000, 0x8000},
  };
  b.size = 0x28000;
  b.e0 = {0xFFFFFFFF};
  bytes d = dump_builder::build(b);
  bytes part = nvs;
  part.resize(nvs_size, 0xFF);
  dump_builder::put(d, 0x9000, part);
  dump_builder::image app = dump_builder::app_built_with(idf_ver);
  dump_builder::put(d, 0x10000, dump_builder::encode(app));
  dump_builder::put(d, 0x20000, dump_builder::encode(app));
  return d;
}

// Page 0x9000, sequence number 0: the namespaces nvs.net80211 (1), storage (2), phy (3) in
// entries 0-2, the string api_token "abc" (entries 3-4), the u8 keep = 7 (entry 5); three
// erased pages follow.
bytes token_page(std::uint32_t state) {
  page p(0, state);
  p.name_space("nvs.net80211", wifi);
  p.name_space("storage", storage);
  p.name_space("phy", phy);
  p.string(storage, "api_token", "abc");
  p.integer(storage, 0x01, "keep", 7);
  return nvs_builder::partition({p}, 0x4000);
}

const bytes plain_image(const bytes& d) { return image_of(d, 0x28000, 0xf000, 0x1000); }

class SetCli : public Cli {
 protected:
  // What the NVS of file holds, as --nvs --show-secrets lists it.
  std::string listing(const std::string& file) { return run({"--nvs", "--show-secrets", file}, {.unprivileged = true}).out; }
};

// The u8 keep set to 9 where the page holding it is full: nvs_set_u8 (Storage::writeItem)
// marks nothing (the page is full already), takes the first free page, 0xa000, as the new
// active page with the next sequence number (1), writes the item as its entry 0, then erases
// the old entry 5 of 0x9000. Every byte from the format's facts; the CRCs are zlib's CRC-32
// (ESP-IDF's crc32_le from 0xFFFFFFFF) of the header's bytes 4-27 and of the entry's bytes
// 0-3 and 8-31, worked out apart from this tool.
TEST_F(SetCli, NvsSetWritesTheEntryAsNvsSetWritesIt) {
  const bytes d = board(token_page(nvs_builder::full));
  write_bytes(dir_ / "flash.bin", d);
  const result r = run({"-v", "--nvs-set", "storage:keep=u8:9", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("flashimg: flash.bin: NVS partition 'nvs' at 0x9000: the image sets storage keep (as nvs_set_* "
                       "writes them)\n"),
            std::string::npos)
      << r.err;
  bytes expected = plain_image(d);
  ASSERT_EQ(expected[0x9021], 0xFA);  // entries 4-7: written, written, empty, empty
  expected[0x9021] = 0xF2;            // entry 5 erased
  const bytes header = {0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0xFE};  // active, sequence 1, version 2
  std::copy(header.begin(), header.end(), expected.begin() + 0xa000);
  const bytes header_crc = {0xA3, 0x48, 0x9F, 0x38};
  std::copy(header_crc.begin(), header_crc.end(), expected.begin() + 0xa01c);
  expected[0xa020] = 0xFE;  // entry 0 written
  const bytes item = {0x02, 0x01, 0x01, 0xFF, 0xFB, 0xFA, 0x8E, 0xFB, 'k', 'e', 'e', 'p', 0, 0, 0, 0,
                      0,    0,    0,    0,    0,    0,    0,    0,    9,   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::copy(item.begin(), item.end(), expected.begin() + 0xa040);
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == expected);
  EXPECT_EQ(listing("flash.img"), "nvs\tstorage\tapi_token\tstring\tabc\nnvs\tstorage\tkeep\tu8\t9\n");

  // The split's NVS file holds the image's bytes.
  EXPECT_EQ(run({"--nvs-set", "storage:keep=u8:9", "--split", "parts", "flash.bin"}).status, 0);
  EXPECT_TRUE(read_bytes(dir_ / "parts" / "nvs.bin") == bytes(expected.begin() + 0x9000, expected.begin() + 0xd000));
}

struct set_case {
  std::string name;
  std::vector<std::string> args;
  std::string listing;  // what the image's NVS holds, as --nvs --show-secrets lists it
};

void PrintTo(const set_case& c, std::ostream* os) { *os << c.name; }

class NvsSet : public SetCli, public testing::WithParamInterface<set_case> {};

// In the active page: each value read back as given, every other item as it was, and flash
// only cleared where the dump had bytes written (the new entries go where the page was erased).
TEST_P(NvsSet, ReadsBackTheNewValue) {
  const set_case& c = GetParam();
  const bytes d = board(token_page(nvs_builder::active));
  write_bytes(dir_ / "flash.bin", d);
  std::vector<std::string> args = c.args;
  args.push_back("flash.bin");
  const result r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listing("flash.img"), c.listing);
  const bytes plain = plain_image(d);
  const bytes edited = read_bytes(dir_ / "flash.img");
  ASSERT_EQ(edited.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i < 0x9000 || i >= 0xa000) {
      ASSERT_EQ(edited[i], plain[i]) << "at " << i;  // the one page written
    }
    ASSERT_EQ(edited[i] & ~plain[i] & 0xFF, 0) << "a bit set at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvsSet,
    testing::Values(
        set_case{"u8", {"--nvs-set", "storage:keep=u8:255"}, "nvs\tstorage\tapi_token\tstring\tabc\nnvs\tstorage\tkeep\tu8\t255\n"},
        set_case{"string",
                 {"--nvs-set=storage:api_token=string:a much longer token, of three entries"},
                 "nvs\tstorage\tkeep\tu8\t7\nnvs\tstorage\tapi_token\tstring\t'a much longer token, of three entries'\n"},
        set_case{"new_key_every_integer",
                 {"--nvs-set=storage:a=i8:-128", "--nvs-set=storage:b=u16:0xFFFF", "--nvs-set=storage:c=i16:-2",
                  "--nvs-set=storage:d=u32:4294967295", "--nvs-set=storage:e=i32:-2147483648",
                  "--nvs-set=storage:f=u64:18446744073709551615", "--nvs-set=storage:g=i64:-9223372036854775808"},
                 "nvs\tstorage\tapi_token\tstring\tabc\nnvs\tstorage\tkeep\tu8\t7\nnvs\tstorage\ta\ti8\t-128\n"
                 "nvs\tstorage\tb\tu16\t65535\nnvs\tstorage\tc\ti16\t-2\nnvs\tstorage\td\tu32\t4294967295\n"
                 "nvs\tstorage\te\ti32\t-2147483648\nnvs\tstorage\tf\tu64\t18446744073709551615\n"
                 "nvs\tstorage\tg\ti64\t-9223372036854775808\n"},
        set_case{"new_namespace",
                 {"--nvs-set", "device:name=string:kitchen"},
                 "nvs\tstorage\tapi_token\tstring\tabc\nnvs\tstorage\tkeep\tu8\t7\nnvs\tdevice\tname\tstring\tkitchen\n"},
        set_case{"blobs",
                 {"--nvs-set", "phy:cal_mac=hex2bin:240ac4123456", "--nvs-set", "phy:serial=base64:c2VyaWFsLTE="},
                 "nvs\tstorage\tapi_token\tstring\tabc\nnvs\tstorage\tkeep\tu8\t7\n"
                 "nvs\tphy\tcal_mac\tblob\t6:240ac4123456\nnvs\tphy\tserial\tblob\t8:73657269616c2d31\n"},
        set_case{"after_an_erase",
                 {"--nvs-erase", "storage:keep", "--nvs-set", "storage:keep=string:now text"},
                 "nvs\tstorage\tapi_token\tstring\tabc\nnvs\tstorage\tkeep\tstring\t'now text'\n"},
        set_case{"set_twice",
                 {"--nvs-set", "storage:keep=u8:1", "--nvs-set", "storage:keep=u8:2"},
                 "nvs\tstorage\tapi_token\tstring\tabc\nnvs\tstorage\tkeep\tu8\t2\n"}),
    [](const testing::TestParamInfo<set_case>& info) { return info.param.name; });

// A version-2 blob of 5000 bytes (a certificate, which --show-secrets lists whole) where the page is full (Storage::writeMultiPageBlob): a
// first chunk of the 4000 bytes a fresh page holds after its entry (page 0xa000, sequence 1,
// entries 0-125, then marked full: state 0xFFFFFFFC), the remaining 1000 in page 0xb000
// (sequence 2), then the index (size 5000, 2 chunks from 0) after them.
TEST_F(SetCli, NvsSetWritesALargeBlobInChunksOverPages) {
  const bytes d = board(token_page(nvs_builder::full));
  write_bytes(dir_ / "flash.bin", d);
  std::string hex;
  bytes value(5000);
  for (std::size_t i = 0; i < value.size(); ++i) {
    value[i] = static_cast<std::uint8_t>(i * 7);
    static const char digits[] = "0123456789abcdef";
    hex += digits[value[i] >> 4];
    hex += digits[value[i] & 15];
  }
  const result r = run({"--nvs-set", "storage:device_cert=hex2bin:" + hex, "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing("flash.img"),
            "nvs\tstorage\tapi_token\tstring\tabc\nnvs\tstorage\tkeep\tu8\t7\nnvs\tstorage\tdevice_cert\tblob\t5000:" + hex + "\n");
  const bytes edited = read_bytes(dir_ / "flash.img");
  const auto at = [&](std::size_t offset) { return bytes(edited.begin() + offset, edited.begin() + offset + 4); };
  EXPECT_EQ(at(0xa000), (bytes{0xFC, 0xFF, 0xFF, 0xFF}));  // full
  EXPECT_EQ(at(0xa004), (bytes{1, 0, 0, 0}));
  EXPECT_EQ(at(0xb000), (bytes{0xFE, 0xFF, 0xFF, 0xFF}));  // active
  EXPECT_EQ(at(0xb004), (bytes{2, 0, 0, 0}));
  // 0xa040: the first chunk's entry: namespace 2, type 0x42, span 126, chunk 0, size 4000.
  EXPECT_EQ(bytes(edited.begin() + 0xa040, edited.begin() + 0xa044), (bytes{2, 0x42, 126, 0}));
  EXPECT_EQ(bytes(edited.begin() + 0xa058, edited.begin() + 0xa05a), (bytes{0xA0, 0x0F}));
  // 0xb040: the second chunk (chunk 1, span 1 + 32 entries for 1000 bytes), then 33 entries on
  // at 0xb460 the index: type 0x48, span 1, chunk 0xFF; 5000 bytes, 2 chunks, from 0.
  EXPECT_EQ(bytes(edited.begin() + 0xb040, edited.begin() + 0xb044), (bytes{2, 0x42, 33, 1}));
  EXPECT_EQ(bytes(edited.begin() + 0xb460, edited.begin() + 0xb464), (bytes{2, 0x48, 1, 0xFF}));
  EXPECT_EQ(bytes(edited.begin() + 0xb478, edited.begin() + 0xb480), (bytes{0x88, 0x13, 0, 0, 2, 0, 0xFF, 0xFF}));
}

// Where the firmware writes which format: an app before ESP-IDF 3.2 writes a blob as one
// version-1 entry (type 0x41) with its data after it; a later one rewrites a version-2 blob
// with its chunks numbered from the other half (Storage::writeItem toggles the index's chunk
// start between 0 and 128), and erases the old index and chunk. The active page's next free
// entry is 6, at 0x9100; entry i lies at 0x9040 + 32 i.
TEST_F(SetCli, NvsSetWritesTheBlobFormatOfTheAppsCode) {
  write_bytes(dir_ / "old.bin", board(token_page(nvs_builder::active), "v3.1.7"));
  ASSERT_EQ(run({"--nvs-set", "phy:cal=hex2bin:0102030405", "-o", "old.img", "old.bin"}).status, 0);
  bytes edited = read_bytes(dir_ / "old.img");
  EXPECT_EQ(bytes(edited.begin() + 0x9100, edited.begin() + 0x9104), (bytes{phy, 0x41, 2, 0xFF}));
  EXPECT_EQ(bytes(edited.begin() + 0x9118, edited.begin() + 0x911a), (bytes{5, 0}));  // its size
  EXPECT_EQ(bytes(edited.begin() + 0x9120, edited.begin() + 0x9126), (bytes{1, 2, 3, 4, 5, 0xFF}));
  EXPECT_EQ(listing("old.img"), "nvs\tstorage\tapi_token\tstring\tabc\nnvs\tstorage\tkeep\tu8\t7\nnvs\tphy\tcal\tblob\t5:0102030405\n");

  page p(0, nvs_builder::active);
  p.name_space("storage", storage);
  p.chunk(storage, "big", 0, {9, 9, 9});  // entries 1-2
  p.blob_index(storage, "big", 3, 1);     // entry 3
  write_bytes(dir_ / "new.bin", board(nvs_builder::partition({p}, 0x4000), "v5.4"));
  ASSERT_EQ(run({"--nvs-set", "storage:big=base64:AQID", "-o", "new.img", "new.bin"}).status, 0);
  edited = read_bytes(dir_ / "new.img");
  EXPECT_EQ(bytes(edited.begin() + 0x90c0, edited.begin() + 0x90c4), (bytes{storage, 0x42, 2, 0x80}));  // entry 4
  EXPECT_EQ(bytes(edited.begin() + 0x9100, edited.begin() + 0x9104), (bytes{storage, 0x48, 1, 0xFF}));  // entry 6
  EXPECT_EQ(bytes(edited.begin() + 0x9118, edited.begin() + 0x9120), (bytes{3, 0, 0, 0, 1, 0x80, 0xFF, 0xFF}));
  // The bitmap: entries 0-3 were 10 10 10 10 (0xAA); 1-3 now erased (0x02); 4-6 written (0xEA).
  EXPECT_EQ(edited[0x9020], 0x02);
  EXPECT_EQ(edited[0x9021], 0xEA);
  EXPECT_EQ(listing("new.img"), "nvs\tstorage\tbig\tblob\t3:010203\n");
}

// An erased partition: PageManager::load makes its first page the active one, sequence
// number 0, and nvs_open's namespace entry (index 1, the lowest free) comes before the value.
TEST_F(SetCli, NvsSetOnAnErasedPartition) {
  write_bytes(dir_ / "flash.bin", board(bytes(0x4000, 0xFF)));
  const result r = run({"--nvs-set", "storage:name=string:hall", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  const bytes edited = read_bytes(dir_ / "flash.img");
  EXPECT_EQ(bytes(edited.begin() + 0x9000, edited.begin() + 0x9009),
            (bytes{0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFE}));
  const bytes ns_entry = {0, 0x01, 1, 0xFF};
  EXPECT_EQ(bytes(edited.begin() + 0x9040, edited.begin() + 0x9044), ns_entry);
  EXPECT_EQ(bytes(edited.begin() + 0x9048, edited.begin() + 0x9051), (bytes{'s', 't', 'o', 'r', 'a', 'g', 'e', 0, 0}));
  EXPECT_EQ(edited[0x9058], 1);
  EXPECT_EQ(bytes(edited.begin() + 0x9060, edited.begin() + 0x9064), (bytes{1, 0x21, 2, 0xFF}));
  EXPECT_EQ(edited[0x9020], 0xEA);  // entries 0-2 written
  EXPECT_EQ(listing("flash.img"), "nvs\tstorage\tname\tstring\thall\n");
}

// A value already held is not written (Page::cmpItem): the image is the plain one.
TEST_F(SetCli, NvsSetOfTheValueHeldChangesNothing) {
  const bytes d = board(token_page(nvs_builder::active));
  write_bytes(dir_ / "flash.bin", d);
  const result r = run({"-v", "--nvs-set", "storage:keep=u8:7", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("NVS partition 'nvs' at 0x9000: storage keep already holds the value given (nvs_set_* writes "
                       "nothing then)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == plain_image(d));
}

struct refusal_case {
  std::string name;
  std::function<bytes()> nvs;
  std::vector<std::string> args;
  int status;
  std::string err;
  std::uint32_t nvs_size = 0x4000;
  std::string idf_ver = "v5.4";
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class NvsSetRefused : public SetCli, public testing::WithParamInterface<refusal_case> {};

// What the firmware would not write, or not without first garbage-collecting a page, fails
// before anything is written: one line, no image.
TEST_P(NvsSetRefused, FailsBeforeWriting) {
  const refusal_case& c = GetParam();
  write_bytes(dir_ / "flash.bin", board(c.nvs(), c.idf_ver, c.nvs_size));
  std::vector<std::string> args = c.args;
  args.push_back("flash.bin");
  const result r = run(args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));
}

// Headers that check out over entries none of which does: how NVS encryption looks.
bytes encrypted() {
  page p(0, nvs_builder::active);
  p.name_space("storage", storage);
  p.integer(storage, 0x01, "keep", 7);
  p.break_crc(0);
  p.break_crc(1);
  return nvs_builder::partition({p}, 0x4000);
}

bytes token_full() { return token_page(nvs_builder::full); }

// Where the active page's next entry (Page::load: the first whose state is empty, past any
// half written: entry 6 here, whose bytes are not 0xFF, is passed) has the state 01, which
// no write can turn into written (10): flash only clears bits, so the value would read as
// erased.
bytes next_entry_illegal() {
  page p(0, nvs_builder::active);
  p.name_space("storage", storage);
  p.integer(storage, 0x01, "keep", 7);
  p.entry(2)[0] = storage;
  p.set_state(3, 0b01);
  return nvs_builder::partition({p}, 0x4000);
}

// An u8 in namespace 0 (not a namespace entry: its type is i8) whose span of 10 covers
// entries 2-10: code before ESP-IDF's header checks (v4.4.7) steps over them when it reads the
// namespace table (Storage::init), so a namespace entry written at entry 2 would not be found.
bytes span_hides_entries() {
  page p(0, nvs_builder::active);
  p.name_space("storage", storage);
  p.set(p.integer(0, 0x11, "odd", 1), 2, 10);
  return nvs_builder::partition({p}, 0x4000);
}

bytes erased_page() { return bytes(0x1000, 0xFF); }

const std::string try_help = "Try 'flashimg --help' for more information.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, NvsSetRefused,
    testing::Values(
        refusal_case{"next_entry_not_empty", next_entry_illegal, {"--nvs-set", "storage:keep=u8:8"}, 2,
                     "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: --nvs-set storage:keep: entry 3 of the page "
                     "at 0x9000, where the firmware writes next, is not erased, so the value would not read back\n"},
        // A partition of one erased page: PageManager::load takes it for the active page, but
        // once it holds an item no free page is left and start-up fails.
        refusal_case{"one_page", erased_page, {"--nvs-set", "storage:keep=u8:8"}, 2,
                     "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: --nvs-set storage:keep: no room: it would "
                     "be left without the free page its start-up needs\n",
                     0x1000},
        refusal_case{"span_hides_the_entry", span_hides_entries, {"--nvs-set", "device:name=u8:1"}, 2,
                     "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: --nvs-set device:name: it is damaged where "
                     "the firmware writes: the value would not read back as written\n",
                     0x4000, "v4.4.7"},
        refusal_case{"encrypted", encrypted, {"--nvs-set", "storage:keep=u8:8"}, 2,
                     "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: --nvs-set storage:keep: it is encrypted: "
                     "the entries are written with the source board's NVS keys\n"},
        refusal_case{"another_type", token_full, {"--nvs-set", "storage:keep=u16:8"}, 2,
                     "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: --nvs-set storage:keep: key keep holds a "
                     "u8, not a u16 (erase it first with --nvs-erase storage:keep)\n"},
        refusal_case{"out_of_range", token_full, {"--nvs-set", "storage:keep=u8:256"}, 1,
                     "flashimg: --nvs-set: storage:keep=u8:256: 256 is out of range for u8 (0 to 255)\n" + try_help},
        refusal_case{"negative_unsigned", token_full, {"--nvs-set", "storage:keep=u32:-1"}, 1,
                     "flashimg: --nvs-set: storage:keep=u32:-1: -1 is out of range for u32 (0 to 4294967295)\n" + try_help},
        refusal_case{"i8_below", token_full, {"--nvs-set", "storage:keep=i8:-129"}, 1,
                     "flashimg: --nvs-set: storage:keep=i8:-129: -129 is out of range for i8 (-128 to 127)\n" + try_help},
        refusal_case{"no_type", token_full, {"--nvs-set", "storage:keep=7"}, 1,
                     "flashimg: --nvs-set: storage:keep=7: needs NAMESPACE:KEY=TYPE:VALUE (like "
                     "storage:name=string:kitchen)\n" + try_help},
        refusal_case{"unknown_type", token_full, {"--nvs-set", "storage:keep=float:1.5"}, 1,
                     "flashimg: --nvs-set: storage:keep=float:1.5: 'float' is not a type (u8, i8, u16, i16, u32, i32, "
                     "u64, i64, string, hex2bin, base64)\n" + try_help},
        refusal_case{"key_too_long", token_full, {"--nvs-set", "storage:a_key_of_16_bytes=u8:1"}, 1,
                     "flashimg: --nvs-set: storage:a_key_of_16_bytes=u8:1: a key is at most 15 bytes\n" + try_help},
        refusal_case{"odd_hex", token_full, {"--nvs-set", "storage:b=hex2bin:abc"}, 1,
                     "flashimg: --nvs-set: storage:b=hex2bin:abc: 'abc' is not an even count of hex digits\n" + try_help},
        refusal_case{"not_the_image", token_full, {"--csv", "--nvs-set", "storage:keep=u8:1"}, 1,
                     "flashimg: --nvs-set: changes the image, which --csv does not write\n" + try_help}),
    [](const testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

// A board whose NVS partition at 0x9000 holds nvs (six pages), built with idf_ver, for the
// partitions ESP-IDF's own nvs_flash wrote (tests/data/nvs).
bytes board_of_six_pages(const bytes& nvs, const std::string& idf_ver = "v5.5.1") {
  dump_builder::board b;
  b.layout = {{"nvs", 1, 2, 0x9000, 0x6000}, {"phy_init", 1, 1, 0xf000, 0x1000}, {"factory", 0, 0, 0x10000, 0x8000}};
  b.size = 0x18000;
  b.e0 = {0xFFFFFFFF};
  bytes d = dump_builder::build(b);
  dump_builder::put(d, 0x9000, nvs);
  dump_builder::image app = dump_builder::app_built_with(idf_ver);
  dump_builder::put(d, 0x10000, dump_builder::encode(app));
  return d;
}

bytes written_by_esp_idf(const std::string& name) { return read_bytes(std::filesystem::path(NVS_PARTITIONS_DIR) / name); }

// The lines of a listing, sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A board of ESP-IDF v5.5.1 with five of its six NVS pages in use, written by ESP-IDF's own
// nvs_flash (tests/data/nvs): a string of 401 bytes with its NUL (14 entries) does not fit
// the 10 entries left in the active page 0xe000, so nvs_set_str (Storage::writeItem) marks
// it full, and PageManager::requestNewPage, with one page free, collects one first: page
// 0xa000, whose 92 erased entries are the most, is marked freeing, its 34 written entries
// are copied into the free page 0xb000 (sequence number 6) by Page::copyItems, and it is
// erased; the string follows them. The image's NVS is, byte for byte, what ESP-IDF v5.5.1's
// nvs_flash left when it made this very call (used-5-of-6-pages-note-set.bin), and lists
// every other item as the dump did.
TEST_F(SetCli, NvsSetOnAUsedBoardCollectsAPageAsTheFirmwareDoes) {
  std::string note;
  for (int i = 0; i < 80; ++i) note += "note ";
  const bytes d = board_of_six_pages(written_by_esp_idf("used-5-of-6-pages.bin"));
  write_bytes(dir_ / "flash.bin", d);
  const result r = run({"-v", "--nvs-set", "storage:note=string:" + note, "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("flashimg: flash.bin: NVS partition 'nvs' at 0x9000: the image sets storage note (as nvs_set_* "
                       "writes them)\n"),
            std::string::npos)
      << r.err;
  const bytes image = read_bytes(dir_ / "flash.img");
  ASSERT_EQ(image.size(), 0x18000u);
  EXPECT_TRUE(bytes(image.begin() + 0x9000, image.begin() + 0xf000) ==
              written_by_esp_idf("used-5-of-6-pages-note-set.bin"));
  std::vector<std::string> expected = sorted_lines(listing("flash.bin"));
  expected.push_back("nvs\tstorage\tnote\tstring\t'" + note + "'");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_lines(listing("flash.img")), expected);
}

// Four pages: a (0x9000, sequence 0, full) holds the namespace and keep = 7 after 100 erased
// entries; b and c (0xa000, 0xb000) are full of live entries, c the active page with no
// entry left; 0xc000 is free. Setting keep needs a new page with one free: page a, with 124
// entries not in use, is collected (PageManager::requestNewPage), its namespace entry and
// keep = 7 copied into 0xc000 (sequence 3) as entries 0 and 1 (Page::copyItems), a erased;
// keep = 8 is written as entry 2, and then the old keep erased where the collection moved
// it (Storage::writeItem finds it again): entry 1 of 0xc000.
TEST_F(SetCli, NvsSetErasesTheOldValueWhereTheCollectionMovedIt) {
  page a(0, nvs_builder::full);
  a.name_space("storage", storage);
  for (int i = 0; i < 100; ++i) a.erase(a.integer(storage, 0x01, "old" + std::to_string(i), 1));
  a.integer(storage, 0x01, "keep", 7);
  page b(1, nvs_builder::full), c(2, nvs_builder::active);
  for (int i = 0; i < 126; ++i) {
    b.integer(storage, 0x04, "b" + std::to_string(i), 1);
    c.integer(storage, 0x04, "c" + std::to_string(i), 2);
  }
  write_bytes(dir_ / "flash.bin", board(nvs_builder::partition({a, b, c}, 0x4000)));
  const result r = run({"--nvs-set", "storage:keep=u8:8", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  page moved(3, nvs_builder::active);
  moved.name_space("storage", storage);
  moved.erase(moved.integer(storage, 0x01, "keep", 7));
  moved.integer(storage, 0x01, "keep", 8);
  const bytes image = read_bytes(dir_ / "flash.img");
  EXPECT_TRUE(std::all_of(image.begin() + 0x9000, image.begin() + 0xa000, [](std::uint8_t x) { return x == 0xFF; }));
  EXPECT_TRUE(bytes(image.begin() + 0xa000, image.begin() + 0xb000) == b.data());
  EXPECT_EQ(bytes(image.begin() + 0xb000, image.begin() + 0xb004), (bytes{0xFC, 0xFF, 0xFF, 0xFF}));  // full
  EXPECT_TRUE(bytes(image.begin() + 0xb004, image.begin() + 0xc000) == bytes(c.data().begin() + 4, c.data().end()));
  EXPECT_TRUE(bytes(image.begin() + 0xc000, image.begin() + 0xd000) == moved.data());
  const std::string out = listing("flash.img");
  EXPECT_NE(out.find("nvs\tstorage\tkeep\tu8\t8\n"), std::string::npos);
  EXPECT_EQ(out.find("\tkeep\tu8\t7"), std::string::npos);
  EXPECT_EQ(sorted_lines(out).size(), 253u);  // b0-b125, c0-c125, keep
}

// Where every entry of every page in use holds a live item (tests/data/nvs/full.bin, written
// by ESP-IDF v5.5.1), PageManager::requestNewPage finds nothing to collect: the firmware's
// own nvs_set_* fails with ESP_ERR_NVS_NOT_ENOUGH_SPACE, and so does --nvs-set, whatever
// the value, before anything is written.
TEST_F(SetCli, NvsSetHasNoRoomOnlyWhereTheFirmwareHasNone) {
  write_bytes(dir_ / "flash.bin", board_of_six_pages(written_by_esp_idf("full.bin")));
  for (const std::string set : {"storage:k3=u32:9", "storage:boot_count=u32:51", "storage:new=u8:1", "phy:x=hex2bin:00"}) {
    const result r = run({"--nvs-set", set, "flash.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: --nvs-set " + set.substr(0, set.find('=')) +
                         ": no room: every entry of every page in use holds a live item, so no garbage collection frees "
                         "one; the firmware's own nvs_set_* fails too (ESP_ERR_NVS_NOT_ENOUGH_SPACE)\n");
    EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));
  }
}

// nvs_set_* runs after the app's start-up, whose erasures come first: here the blob cfg's
// rewrite was cut before its index, so start-up erases the old chunk (the last item's
// duplicate check, Page::mLoadEntryTable), then the index whose chunks no longer add up
// (Storage::eraseMismatchedBlobIndexes) and the new chunk (Storage::eraseOrphanDataBlobs);
// the value goes after them. Entries 0-2 are the namespaces, 3-4 the old chunk, 5 the index,
// 6-7 the new chunk, 8 the value: the bitmap (two bits an entry from bit 0, 10 written, 00
// erased) reads 0x2A, 0x00, 0xFE.
TEST_F(SetCli, NvsSetWritesAfterWhatStartUpErases) {
  page p(0, nvs_builder::active);
  p.name_space("nvs.net80211", wifi);
  p.name_space("storage", storage);
  p.name_space("phy", phy);
  p.chunk(storage, "cfg", 0, bytes(10, 1));
  p.blob_index(storage, "cfg", 10, 1, 0);
  p.chunk(storage, "cfg", 0x80, bytes(12, 2));
  write_bytes(dir_ / "flash.bin", board(nvs_builder::partition({p}, 0x4000)));
  const result r = run({"--nvs-set", "storage:keep=u8:1", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  const bytes image = read_bytes(dir_ / "flash.img");
  EXPECT_EQ(bytes(image.begin() + 0x9020, image.begin() + 0x9023), (bytes{0x2A, 0x00, 0xFE}));
  EXPECT_EQ(bytes(image.begin() + 0x9140, image.begin() + 0x9144), (bytes{storage, 0x01, 1, 0xFF}));  // entry 8
  EXPECT_EQ(listing("flash.img"), "nvs\tstorage\tkeep\tu8\t1\n");
}

// A page a power loss left freeing (0x9000) beside an active page (0xa000): start-up
// (PageManager::load) erases the active page, copies the freeing page's written entries (the
// namespace, kept = 1, after = 4; not the erased gone) into the first free page, 0xb000, with
// the next sequence number (2), and erases the freeing page; nvs_set_u8 then writes kept = 9
// as entry 3 of 0xb000 and erases entry 1.
TEST_F(SetCli, NvsSetAfterStartUpRecoversAPageLeftFreeing) {
  page a(0, nvs_builder::freeing);
  a.name_space("storage", storage);
  a.integer(storage, 0x01, "kept", 1);
  a.erase(a.integer(storage, 0x01, "gone", 3));
  a.integer(storage, 0x01, "after", 4);
  page b(1, nvs_builder::active);
  b.integer(storage, 0x01, "lost", 2);
  write_bytes(dir_ / "flash.bin", board(nvs_builder::partition({a, b}, 0x4000)));
  const result r = run({"--nvs-set", "storage:kept=u8:9", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  page copy(2, nvs_builder::active);
  copy.name_space("storage", storage);
  copy.erase(copy.integer(storage, 0x01, "kept", 1));
  copy.integer(storage, 0x01, "after", 4);
  copy.integer(storage, 0x01, "kept", 9);
  const bytes image = read_bytes(dir_ / "flash.img");
  const auto erased = [&](std::size_t at) {
    return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + 0x1000),
                       [](std::uint8_t x) { return x == 0xFF; });
  };
  EXPECT_TRUE(erased(0x9000));
  EXPECT_TRUE(erased(0xa000));
  EXPECT_TRUE(bytes(image.begin() + 0xb000, image.begin() + 0xc000) == copy.data());
  EXPECT_TRUE(erased(0xc000));
  EXPECT_EQ(listing("flash.img"), "nvs\tstorage\tafter\tu8\t4\nnvs\tstorage\tkept\tu8\t9\n");
}

// Two namespace entries naming index 2 (Storage::createOrOpenNamespace matches by name, so
// an app opens it under either): a value set under one name is the value under both.
TEST_F(SetCli, NvsSetIntoAnIndexOfTwoNames) {
  page p(0, nvs_builder::active);
  p.name_space("storage", storage);
  p.name_space("alias", storage);
  p.integer(storage, 0x01, "keep", 7);
  write_bytes(dir_ / "flash.bin", board(nvs_builder::partition({p}, 0x4000)));
  const result r = run({"--nvs-set", "alias:keep=u8:9", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing("flash.img"), "nvs\tstorage\tkeep\tu8\t9\nnvs\talias\tkeep\tu8\t9\n");
}

struct cut_case {
  std::string name;
  std::vector<std::string> args;
  std::size_t dump_end;  // where the dump is cut: 0x8c00 holds the table but not the NVS at 0x9000
};

void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

class NvsEditOfACutDump : public SetCli, public testing::WithParamInterface<cut_case> {};

// A dump that ends before its NVS partition or inside it makes no image, whatever is asked of
// its NVS: the cut-short error of every cut dump (the table's last partition, ota_0, ends at
// 0x28000, and the smallest flash esptool.py reads is 1 MiB), status 2, and with --json the
// document with that error.
TEST_P(NvsEditOfACutDump, IsTheCutShortError) {
  const cut_case& c = GetParam();
  bytes d = board(token_page(nvs_builder::active));
  d.resize(c.dump_end);
  write_bytes(dir_ / "flash.bin", d);
  char end[16];
  std::snprintf(end, sizeof end, "0x%zx", c.dump_end);
  const std::string cut = "partition 4 'ota_0' ends at 0x28000, past the end of the dump at " + std::string(end) +
                          ": the dump is cut short; read the whole flash with esptool.py read_flash 0 0x100000 flash.bin";
  std::vector<std::string> args = c.args;
  args.push_back("flash.bin");
  const result r = run(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flashimg: flash.bin: " + cut + "\n");
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));

  args.insert(args.begin(), "--json");
  const result j = run(args, {.stdout_path = (dir_ / "out.json").string()});
  EXPECT_EQ(j.status, 2);
  CHECK_JSON(doc, dir_ / "out.json");
  EXPECT_EQ(doc.at.at("exit_status"), "2");
  EXPECT_EQ(doc.at.at("dumps.0.error.message"), json_check::q(cut));
  EXPECT_EQ(doc.at.at("dumps.0.table.entries.0.label"), json_check::q("nvs"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvsEditOfACutDump,
    testing::Values(cut_case{"set_past_the_end", {"--nvs-set", "storage:keep=u8:8"}, 0x8c00},
                    cut_case{"set_cut_inside", {"--nvs-set", "storage:keep=u8:8"}, 0xa800},
                    cut_case{"set_on_a_page_boundary", {"--nvs-set", "storage:keep=u8:8"}, 0xa000},
                    cut_case{"erase_past_the_end", {"--nvs-erase", "storage"}, 0x8c00},
                    cut_case{"forget_cut_inside", {"--forget-secrets"}, 0x9800}),
    [](const testing::TestParamInfo<cut_case>& info) { return info.param.name; });

// Nothing of an encrypted NVS can be read without the source board's NVS keys, so an edit
// that has to find what it erases fails rather than pass for done; erasing the whole
// partition is the way to a clone without its secrets.
TEST_F(SetCli, AnEditOfAnEncryptedNvsIsAnError) {
  const bytes d = board(encrypted());
  write_bytes(dir_ / "flash.bin", d);
  const std::string why = ": it is encrypted (NVS encryption): its entries read only with the source board's NVS keys, "
                          "so nothing of it can be found to erase (--erase nvs erases the whole partition)\n";
  for (const auto& [args, what] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--forget-secrets"}, "--forget-secrets"},
           {{"--nvs-erase", "storage:keep"}, "--nvs-erase storage:keep"},
           {{"--nvs-erase", "storage"}, "--nvs-erase storage"}}) {
    std::vector<std::string> a = args;
    a.push_back("flash.bin");
    const result r = run(a);
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: " + what + why);
    EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));
  }
  const result erased = run({"--forget-secrets", "--erase", "nvs", "flash.bin"});
  EXPECT_EQ(erased.status, 0) << erased.err;
  const bytes image = read_bytes(dir_ / "flash.img");
  EXPECT_TRUE(std::all_of(image.begin() + 0x9000, image.begin() + 0xd000, [](std::uint8_t b) { return b == 0xFF; }));
}

// A partition made by ESP-IDF's own generator, then set: the values read back, the
// generator's other items as its CSV gave them.
TEST_F(SetCli, NvsSetOnAPartitionTheGeneratorMade) {
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ESP-IDF's NVS generator needs python3 and its cryptography module (python3-cryptography)";
  }
  write_text(dir_ / "values.csv", std::string("key,type,encoding,value\n"
                                               "storage,namespace,,\n"
                                               "boots,data,u32,17\n"
                                               "name,data,string,kitchen light\n"
                                               "blob,data,hex2bin,00112233445566778899\n"
                                               "other,namespace,,\n"
                                               "mode,data,i8,-3\n"));
  const std::string command = "cd '" + dir_.string() + "' && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH='" +
                              NVS_GENERATOR_DIR +
                              "' python3 -m esp_idf_nvs_partition_gen generate values.csv gen.bin 0x4000 >gen.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  write_bytes(dir_ / "flash.bin", board(read_bytes(dir_ / "gen.bin")));
  std::filesystem::remove(dir_ / "gen.bin");
  const result r = run({"--nvs-set", "storage:name=string:hall", "--nvs-set", "storage:blob=base64:AAEC",
                        "--nvs-set", "other:id=u64:0x1122334455667788", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listing("flash.img"),
            "nvs\tstorage\tboots\tu32\t17\n"
            "nvs\tother\tmode\ti8\t-3\n"
            "nvs\tstorage\tname\tstring\thall\n"
            "nvs\tstorage\tblob\tblob\t3:000102\n"
            "nvs\tother\tid\tu64\t1234605616436508552\n");
}

}  // namespace
