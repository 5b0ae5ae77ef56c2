// What a dump's NVS carries, end to end: --nvs lists every item as the app would read it,
// -v says what the clone carries, damaged and encrypted NVS warns, and --erase makes a
// clone without a partition. The NVS pages are built in code from the format's facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/byte_source.h"
#include "base/error.h"
#include "base/file_io.h"
#include "formats/nvs_storage.h"
#include "cli_fixture.h"
#include "json_check.h"
#include "nvs_builder.h"

namespace {

using namespace cli;
using dump_builder::entry;
using bytes = std::vector<std::uint8_t>;
using nvs_builder::page;

constexpr std::uint8_t wifi = 1, storage = 2, phy = 3;

// The builder's board with two apps of 0x8000 bytes, its flash size bytes, its NVS partition
// (0x9000, four pages) holding nvs; erased otadata (seq 0xFFFFFFFF) boots the factory app.
const std::vector<entry> layout = {
    {"nvs", 1, 2, 0x9000, 0x4000},      {"otadata", 1, 0, 0xd000, 0x2000},
    {"phy_init", 1, 1, 0xf000, 0x1000}, {"factory", 0, 0, 0x10000, 0x8000},
    {"ota_0", 0, 0x10, 0x20000, 0x8000},
};

bytes board(const bytes& nvs, std::size_t size = 0x28000, std::uint32_t seq = 0xFFFFFFFF) {
  dump_builder::board b;
  b.layout = layout;
  b.size = size;
  b.e0 = {seq};
  bytes d = dump_builder::build(b);
  bytes part = nvs;
  part.resize(0x4000, 0xFF);
  dump_builder::put(d, 0x9000, part);
  return d;
}

bytes counting(std::size_t n, std::uint8_t from = 0) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

// An erased item's entries in the image: flash only clears bits, so its bytes go to zeros
// under the erased states (Page::load and PageManager::load read no entry so marked). Entry i
// of a page lies after its 32-byte header and 32-byte bitmap.
void clear_entries(bytes& image, std::size_t page, std::size_t first, std::size_t count) {
  std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(page + 64 + 32 * first), 32 * count, std::uint8_t{0});
}

// The namespaces of every test partition, in its first page.
page with_namespaces(std::uint32_t seq, std::uint32_t state = nvs_builder::full) {
  page p(seq, state);
  p.name_space("nvs.net80211", wifi);
  p.name_space("storage", storage);
  p.name_space("phy", phy);
  return p;
}

// Two pages, stored out of order: the one with sequence number 7 comes first on flash, yet
// is read after sequence number 3. Every type; a string and a version-1 blob over several
// entries; a version-2 blob whose chunks lie in both pages; a key erased, one overwritten.
bytes realistic_nvs() {
  page older = with_namespaces(3);
  bytes ssid = {7, 0, 0, 0, 'H', 'o', 'm', 'e', 'N', 'e', 't'};
  ssid.resize(36, 0);
  bytes pswd = {'h', 'u', 'n', 't', 'e', 'r', '2', '2'};
  pswd.resize(65, 0);
  older.blob(wifi, "sta.ssid", ssid);
  older.blob(wifi, "sta.pswd", pswd);
  older.string(wifi, "ap.passwd", "apsecret");
  older.integer(storage, 0x01, "u8", 255);
  older.integer(storage, 0x11, "i8", 0x80);
  older.integer(storage, 0x02, "u16", 65535);
  older.integer(storage, 0x12, "i16", 0x8000);
  older.integer(storage, 0x04, "u32", 4294967295u);
  older.integer(storage, 0x14, "i32", 0xFFFFFFFE);
  older.integer(storage, 0x08, "u64", 0xFFFFFFFFFFFFFFFFull);
  older.integer(storage, 0x18, "i64", 0x8000000000000000ull);
  older.string(storage, "greeting", "it's a long string of forty-two chars..");
  older.blob(storage, "cert", counting(70));
  older.erase(older.integer(storage, 0x01, "mode", 1));  // nvs_set_u8 erases the old one once the new is written
  older.erase(older.integer(storage, 0x04, "counter", 9));
  older.chunk(storage, "big", 0, counting(100));
  page newer(7);
  newer.chunk(storage, "big", 1, counting(50, 100));
  newer.blob_index(storage, "big", 150, 2);
  newer.integer(storage, 0x01, "mode", 2);
  newer.blob(phy, "cal_mac", {0x24, 0x0a, 0xc4, 0x12, 0x34, 0x56});
  return nvs_builder::partition({newer, older}, 0x4000);
}

const std::string realistic_listing =
    "nvs\tnvs.net80211\tsta.ssid\tblob\t36:07000000486f6d654e65740000000000\n"
    "nvs\tnvs.net80211\tsta.pswd\tblob\t<secret: 65 bytes>\n"
    "nvs\tnvs.net80211\tap.passwd\tstring\t<secret: 8 bytes>\n"
    "nvs\tstorage\tu8\tu8\t255\n"
    "nvs\tstorage\ti8\ti8\t-128\n"
    "nvs\tstorage\tu16\tu16\t65535\n"
    "nvs\tstorage\ti16\ti16\t-32768\n"
    "nvs\tstorage\tu32\tu32\t4294967295\n"
    "nvs\tstorage\ti32\ti32\t-2\n"
    "nvs\tstorage\tu64\tu64\t18446744073709551615\n"
    "nvs\tstorage\ti64\ti64\t-9223372036854775808\n"
    "nvs\tstorage\tgreeting\tstring\t'it'\"'\"'s a long string of forty-two chars..'\n"
    "nvs\tstorage\tcert\tblob\t<secret: 70 bytes>\n"
    "nvs\tstorage\tbig\tblob\t150:000102030405060708090a0b0c0d0e0f\n"
    "nvs\tstorage\tmode\tu8\t2\n"
    "nvs\tphy\tcal_mac\tblob\t6:240ac4123456\n";

TEST_F(Cli, NvsListsEveryItemAsTheAppReadsIt) {
  const bytes d = board(realistic_nvs());
  write_bytes(dir_ / "flash.bin", d);
  const result r = run({"--nvs", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, realistic_listing);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));  // no image

  const result shown = run({"--nvs", "--show-secrets", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(shown.status, 0);
  std::string with_secrets = realistic_listing;
  const auto swap = [&with_secrets](const std::string& from, const std::string& to) {
    with_secrets.replace(with_secrets.find(from), from.size(), to);
  };
  // Whole: the password blob's 65 bytes, the text it holds, the certificate's 70 bytes.
  swap("<secret: 65 bytes>", "65:68756e7465723232" + std::string(2 * 57, '0') + " (text hunter22)");
  swap("<secret: 8 bytes>", "apsecret");
  swap("<secret: 70 bytes>",
       "70:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233"
       "3435363738393a3b3c3d3e3f404142434445");
  EXPECT_EQ(shown.out, with_secrets);
}

// The image run stays silent on a clean NVS; -v says what the clone carries.
TEST_F(Cli, VerboseSaysWhatTheCloneCarries) {
  write_bytes(dir_ / "flash.bin", board(realistic_nvs()));
  const result quiet = run({"flash.bin"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("flashimg: flash.bin: NVS partition 'nvs' at 0x9000: 2 pages of 4 in use (version 2); "
                       "namespaces: nvs.net80211 (3 keys), storage (12 keys), phy (1 key)\n"
                       "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: the clone carries the Wi-Fi station "
                       "'HomeNet' with its password, the RF calibration made on MAC 24:0a:c4:12:34:56, 3 credentials "
                       "(nvs.net80211 sta.pswd, nvs.net80211 ap.passwd, storage cert), 12 keys of app namespace "
                       "storage\n"),
            std::string::npos)
      << r.err;
}

struct nvs_case {
  std::string name;
  std::function<bytes()> make;  // the NVS partition
  std::string warning;          // "" for none
  std::string listing;          // what --nvs still lists
};

void PrintTo(const nvs_case& c, std::ostream* os) { *os << c.name; }

class NvsCheck : public Cli, public testing::WithParamInterface<nvs_case> {};

// A finding is one warning line, in the image run and in --nvs alike; the image is the
// same as ever, and --nvs lists what the app still reads.
TEST_P(NvsCheck, WarnsAndListsWhatStands) {
  const bytes d = board(GetParam().make());
  write_bytes(dir_ / "flash.bin", d);
  const std::string err = GetParam().warning.empty() ? "" : "flashimg: flash.bin: warning: " + GetParam().warning + "\n";
  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, err);
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(d, 0x28000, 0xf000, 0x1000));
  const result listed = run({"--nvs", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.err, err);
  EXPECT_EQ(listed.out, GetParam().listing);
}

const std::string lost = ": the app drops them at start-up, so settings may be lost";

INSTANTIATE_TEST_SUITE_P(
    Cases, NvsCheck,
    testing::Values(
        nvs_case{"random_bytes", [] { return dump_builder::noise_bytes(0x4000, 9); }, "", ""},
        nvs_case{"erased", [] { return bytes(0x4000, 0xFF); }, "", ""},
        nvs_case{"bad_entry_crc",
                 [] {
                   page p = with_namespaces(0);
                   p.integer(storage, 0x01, "kept", 1);
                   p.break_crc(p.integer(storage, 0x01, "broken", 2));
                   return p.data();
                 },
                 "NVS partition 'nvs' at 0x9000 has 1 entry whose CRC fails" + lost,
                 "nvs\tstorage\tkept\tu8\t1\n"},
        nvs_case{"page_marked_corrupt",
                 [] {
                   page good = with_namespaces(0);
                   good.integer(storage, 0x01, "kept", 1);
                   page bad(1, nvs_builder::corrupt);
                   bad.integer(storage, 0x01, "gone", 2);
                   return nvs_builder::partition({good, bad}, 0x4000);
                 },
                 "NVS partition 'nvs' at 0x9000 has 1 page marked corrupt" + lost, "nvs\tstorage\tkept\tu8\t1\n"},
        nvs_case{"page_neither_erased_nor_nvs",
                 [] {
                   page good = with_namespaces(0);
                   bytes b = nvs_builder::partition({good}, 0x4000);
                   const bytes junk = dump_builder::noise_bytes(0x1000, 3);
                   std::copy(junk.begin(), junk.end(), b.begin() + 0x1000);
                   return b;
                 },
                 "NVS partition 'nvs' at 0x9000 has 1 page that is neither erased nor an NVS page" + lost, ""},
        nvs_case{"encrypted_entries",
                 [] {
                   // Headers and bitmaps plain, every entry's bytes scrambled.
                   page p = with_namespaces(0);
                   p.string(storage, "s", "secret text over two entries....");
                   const bytes scrambled = dump_builder::noise_bytes(32 * p.next(), 4);
                   std::copy(scrambled.begin(), scrambled.end(), p.entry(0));
                   return p.data();
                 },
                 "NVS partition 'nvs' at 0x9000 is encrypted (its page headers check out, none of its 6 written "
                 "entries does): its keys are in the nvs_keys partition and the source board's eFuses, so the "
                 "target reads nothing of it",
                 ""},
        nvs_case{"string_data_crc_fails",
                 [] {
                   page p = with_namespaces(0);
                   p.entry(p.string(storage, "s", "hello") + 1)[0] = 'j';
                   return p.data();
                 },
                 "NVS partition 'nvs' at 0x9000 has 1 value whose data fails its CRC or misses chunks" + lost, ""},
        nvs_case{"blob_missing_a_chunk",
                 [] {
                   page p = with_namespaces(0);
                   p.chunk(storage, "big", 0, counting(40));
                   p.blob_index(storage, "big", 80, 2);
                   return p.data();
                 },
                 "NVS partition 'nvs' at 0x9000 has 1 value whose data fails its CRC or misses chunks" + lost, ""},
        nvs_case{"hostile_span",
                 [] {
                   page p = with_namespaces(0);
                   // Past the page's 126 entries: the board's app (ESP-IDF 5.1.2) trusts the span, and
                   // Page::mLoadEntryTable's mEntryTable.get() past the table fails the load.
                   p.set(p.string(storage, "s", "hello"), 2, 200);
                   p.integer(storage, 0x01, "after", 5);
                   return p.data();
                 },
                 "NVS partition 'nvs' at 0x9000 makes the app's nvs_flash_init fail with ESP_FAIL (entry 3 of the "
                 "page at 0x9000 has a span of 200, past the page's end): the usual app then erases the whole "
                 "partition (nvs_flash_erase), so the clone starts with none of its settings",
                 ""},
        nvs_case{"hostile_sizes",
                 [] {
                   page p = with_namespaces(0);
                   const std::size_t s = p.string(storage, "s", "hello");
                   p.set(s, 24, 0xFF);  // a size of 0xffff in a span of two entries
                   p.set(s, 25, 0xFF);
                   p.blob_index(storage, "huge", 0xFFFFFFFF, 255, 0);  // chunks past 0xfe, never there
                   return p.data();
                 },
                 "NVS partition 'nvs' at 0x9000 has 2 values whose data fails its CRC or misses chunks" + lost,
                 ""}),
    [](const testing::TestParamInfo<nvs_case>& info) { return info.param.name; });

// A dump that ends inside its NVS partition: --nvs lists the whole pages there are, then
// fails the dump; before that, the checks say what the cut leaves unread.
TEST_F(Cli, NvsCutByTheDumpsEndListsWhatIsThereAndFails) {
  page first = with_namespaces(0);
  first.integer(storage, 0x01, "kept", 1);
  page second(1);
  second.integer(storage, 0x01, "cut", 2);
  const bytes d = board(nvs_builder::partition({first, second}, 0x4000), 0xa800);
  write_bytes(dir_ / "flash.bin", d);
  const result r = run({"--nvs", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "nvs\tstorage\tkept\tu8\t1\n");
  EXPECT_EQ(r.err, "flashimg: flash.bin: warning: the dump ends at 0xa800, short of its partitions' end at 0x28000: the "
                   "checks could not read the otadata partition 'otadata' at 0xd000, the NVS partition 'nvs' at 0x9000, "
                   "the app in partition 'factory' at 0x10000 and the app in partition 'ota_0' at 0x20000, past its end, "
                   "so which app boots is not known; read the whole flash with esptool.py read_flash 0 0x100000 "
                   "flash.bin\n"
                   "flashimg: flash.bin: NVS partition 'nvs' at 0x9000 ends at 0xd000, past the end of the dump at "
                   "0xa800\n");
}

// The NVS read where the dump's file lies (a map of it): the same items as from the bytes in
// memory; and a file cut short under the map, inside a page in use, fails the read as any
// read of a file that got shorter, not with findings of the zeros read past the cut.
TEST_F(Cli, NvsReadInTheFileIsTheBytesAndACutUnderItFails) {
  page first = with_namespaces(0);
  first.integer(storage, 0x01, "kept", 1);
  page second(1);
  second.integer(storage, 0x01, "cut", 2);
  const bytes d = board(nvs_builder::partition({first, second}, 0x4000));
  const auto listed = [](const flashimg::byte_source& source) {
    std::vector<std::string> keys;
    flashimg::nvs::read(source, 0x9000, 0x4000, [&](const flashimg::nvs::item& it) { keys.push_back(it.key); });
    return keys;
  };
  const std::vector<std::string> expected = {"kept", "cut"};
  EXPECT_EQ(listed(flashimg::memory_source(d, "flash.bin")), expected);
  const std::string path = (dir_ / "flash.bin").string();
  for (const std::uint64_t cut : {std::uint64_t{0}, std::uint64_t{0xa800}, std::uint64_t{0xa000}}) {
    SCOPED_TRACE(cut);
    write_bytes(dir_ / "flash.bin", d);
    const flashimg::dump_file dump = flashimg::open_dump(path);
    if (cut != 0) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    }
    try {
      EXPECT_EQ(listed(dump), expected);
      EXPECT_EQ(cut, 0u) << "no error";
    } catch (const flashimg::error& e) {
      EXPECT_NE(cut, 0u);
      EXPECT_EQ(e.file(), path);
      EXPECT_STREQ(e.what(), "the dump got shorter while it was read");
    }
  }
}

struct erase_case {
  std::string name;
  std::vector<std::string> args;
  std::uint32_t seq;                              // otadata's entry 0: 1 boots ota_0, erased the factory app
  std::vector<std::pair<std::size_t, std::size_t>> erased;  // what the image holds as 0xFF
  std::string err;
};

void PrintTo(const erase_case& c, std::ostream* os) { *os << c.name; }

class Erase : public Cli, public testing::WithParamInterface<erase_case> {};

TEST_P(Erase, ErasesTheNamedPartitions) {
  const erase_case& c = GetParam();
  const bytes d = board(realistic_nvs(), 0x28000, c.seq);
  write_bytes(dir_ / "flash.bin", d);
  std::vector<std::string> args = c.args;
  args.push_back("flash.bin");
  const result r = run(args);
  if (c.args.front() == "-v") {
    // Among the details; an erased NVS partition is not described, the clone carries none of it.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("NVS partition"), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(r.status, 0);
  bytes image = d;
  for (const auto& [at, size] : c.erased) std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at), size, 0xFF);
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image);
}


INSTANTIATE_TEST_SUITE_P(
    Cases, Erase,
    testing::Values(
        erase_case{"nvs_and_rf", {"-v", "--erase", "nvs"}, 0xFFFFFFFF, {{0x9000, 0x4000}, {0xf000, 0x1000}},
                   "flashimg: flash.bin: image of 0x28000 bytes, partition 'nvs' at 0x9000, partition 'phy_init' at "
                   "0xf000 erased\n"},
        erase_case{"the_rf_partition_itself", {"--erase", "phy_init"}, 0xFFFFFFFF, {{0xf000, 0x1000}}, ""},
        erase_case{"several_labels_with_rf_kept", {"--erase", "nvs", "--keep-rf", "--erase=ota_0"}, 0xFFFFFFFF,
                   {{0x9000, 0x4000}, {0x20000, 0x8000}}, ""},
        erase_case{"otadata_changes_the_app_that_boots", {"--erase", "otadata"}, 1,
                   {{0xd000, 0x2000}, {0xf000, 0x1000}},
                   "flashimg: flash.bin: warning: the image erases the otadata partition 'otadata' at 0xd000: the "
                   "target then boots the app in partition 'factory' at 0x10000, not the one in partition 'ota_0' "
                   "at 0x20000\n"},
        erase_case{"otadata_that_selects_nothing", {"--erase", "otadata"}, 0xFFFFFFFF,
                   {{0xd000, 0x2000}, {0xf000, 0x1000}}, ""},
        erase_case{"the_app_that_boots", {"--erase", "factory"}, 0xFFFFFFFF, {{0xf000, 0x1000}, {0x10000, 0x8000}},
                   "flashimg: flash.bin: warning: the app the bootloader selects, partition 'factory' at 0x10000, is "
                   "erased in the image from 0x10000, where the image holds the partition 'factory' at 0x10000 as "
                   "0xFF: the bootloader falls back to partition 'ota_0' at 0x20000, so the image boots that app "
                   "instead\n"}),
    [](const testing::TestParamInfo<erase_case>& info) { return info.param.name; });

// A label the table lacks is the command line's fault: status 1, the labels there are, no
// listing and no image; the run's other dumps are still handled.
TEST_F(Cli, EraseOfALabelNotInTheTableIsAUsageError) {
  write_bytes(dir_ / "flash.bin", board(realistic_nvs()));
  write_bytes(dir_ / "other.bin", board(realistic_nvs()));
  const result r = run({"--erase", "nvs_keys", "flash.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flashimg: --erase: nvs_keys: no partition of flash.bin has this label (its labels: nvs, "
                   "otadata, phy_init, factory, ota_0)\nTry 'flashimg --help' for more information.\n");
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "other.bin"}));

  // In a run of two dumps where only one table has the label, the other's image is made.
  bytes no_nvs = board(realistic_nvs());
  std::vector<entry> renamed = layout;
  renamed[0].label = "settings";
  dump_builder::put(no_nvs, 0x8000, dump_builder::table(renamed));
  write_bytes(dir_ / "other.bin", no_nvs);
  const result two = run({"--erase", "nvs", "other.bin", "flash.bin"});
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("flashimg: --erase: nvs: no partition of other.bin has this label (its labels: settings,"),
            std::string::npos);
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img", "other.bin"}));
}

}  // namespace

namespace {

struct secret_case {
  std::string key;
  std::uint8_t ns;
  bool secret;
};

void PrintTo(const secret_case& c, std::ostream* os) { *os << c.key; }

class Secrets : public Cli, public testing::WithParamInterface<secret_case> {};

// Every credential is masked: in nvs.net80211 the Wi-Fi library's passwords, PMKs and
// keys; in any namespace a key with a secret word of its own. --show-secrets shows it.
TEST_P(Secrets, MasksEveryCredential) {
  const secret_case& c = GetParam();
  page p = with_namespaces(0);
  p.string(c.ns, c.key, "value123");
  write_bytes(dir_ / "flash.bin", board(p.data()));
  const std::string ns = c.ns == wifi ? "nvs.net80211" : "storage";
  const result r = run({"--nvs", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "nvs\t" + ns + "\t" + c.key + "\tstring\t" + (c.secret ? "<secret: 8 bytes>" : "value123") + "\n");
  const result shown = run({"--nvs", "--show-secrets", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(shown.out, "nvs\t" + ns + "\t" + c.key + "\tstring\tvalue123\n");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Secrets,
    testing::Values(secret_case{"sta.pswd", wifi, true}, secret_case{"ap.passwd", wifi, true},
                    secret_case{"sta.pmk", wifi, true}, secret_case{"ap.pmk", wifi, true},
                    secret_case{"mesh.psk", wifi, true}, secret_case{"sta.ssid", wifi, false},
                    secret_case{"api_token", storage, true}, secret_case{"wifi_pass", storage, true},
                    secret_case{"apiKey", storage, true}, secret_case{"client-cert", storage, true},
                    secret_case{"priv", storage, true}, secret_case{"mqtt_password", storage, true},
                    secret_case{"keyboard_map", storage, false}, secret_case{"passive", storage, false},
                    secret_case{"device_name", storage, false}),
    [](const testing::TestParamInfo<secret_case>& info) {
      std::string name;
      for (const char ch : info.param.key) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name + (info.param.ns == wifi ? "_wifi" : "_app");
    });

// A blank board's Wi-Fi keys are there, all 0xFF or all 0x00: -v counts no station and no
// credential for them.
TEST_F(Cli, VerboseCountsOnlyCredentialsThatAreSet) {
  page p = with_namespaces(0);
  p.blob(wifi, "sta.ssid", bytes(36, 0xFF));
  p.blob(wifi, "sta.pswd", bytes(65, 0xFF));
  p.blob(wifi, "sta.pmk", bytes(32, 0x00));
  p.string(storage, "api_token", "");
  p.string(storage, "wifi_pass", "set");
  write_bytes(dir_ / "flash.bin", board(p.data()));
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("flashimg: flash.bin: NVS partition 'nvs' at 0x9000: the clone carries 1 credential (storage "
                       "wifi_pass), 2 keys of app namespace storage\n"),
            std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// The board's apps, built with idf_ver: the NVS code that reads the partition is theirs.
bytes board_built_with(const bytes& nvs, const std::string& idf_ver) {
  bytes d = board(nvs);
  dump_builder::image app = dump_builder::app_built_with(idf_ver);
  dump_builder::put(d, 0x10000, dump_builder::encode(app));
  dump_builder::put(d, 0x20000, dump_builder::encode(app));
  return d;
}

struct masked_case {
  std::string name;
  std::string type;  // as the listing names it
  std::size_t size;  // the value's bytes: an integer's or float's width, a string's or blob's length
};

void PrintTo(const masked_case& c, std::ostream* os) { *os << c.name; }

class MaskedSize : public Cli, public testing::WithParamInterface<masked_case> {};

// A secret left out says how large it is, in the listing and in the CSV alike: an integer's
// or a float's value lies in its entry, as wide as its type (ItemType's low nibble), a
// string's or a blob's in the entries after it.
TEST_P(MaskedSize, ListingAndCsvSayTheValuesSize) {
  const masked_case& c = GetParam();
  page p = with_namespaces(0);
  if (c.type == "string") {
    p.string(storage, "api_token", std::string(c.size, 'x'));
  } else if (c.type == "blob") {
    p.blob(storage, "api_token", bytes(c.size, 0x5A));
  } else {
    const std::uint8_t code = c.type == "u8" ? 0x01 : c.type == "i16" ? 0x12 : c.type == "u32" ? 0x04 : c.type == "i64" ? 0x18 : 0x24;
    p.integer(storage, code, "api_token", 0x1234);
  }
  // Float entries are read from ESP-IDF 6.1 on.
  write_bytes(dir_ / "flash.bin", board_built_with(p.data(), "v6.1"));
  const std::string bytes_text = std::to_string(c.size) + (c.size == 1 ? " byte" : " bytes");
  const result listing = run({"--nvs", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out, "nvs\tstorage\tapi_token\t" + c.type + "\t<secret: " + bytes_text + ">\n");
  const result csv = run({"--nvs-csv", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(csv.out.find("\n# storage api_token: a secret of " + bytes_text + ", left out\n"), std::string::npos) << csv.out;
}

INSTANTIATE_TEST_SUITE_P(
    Types, MaskedSize,
    testing::Values(masked_case{"u8", "u8", 1}, masked_case{"i16", "i16", 2}, masked_case{"u32", "u32", 4},
                    masked_case{"i64", "i64", 8}, masked_case{"float", "float", 4}, masked_case{"string", "string", 3},
                    masked_case{"blob", "blob", 65}),
    [](const testing::TestParamInfo<masked_case>& info) { return info.param.name; });

// A full page holding the namespaces, then what add writes; three erased pages follow.
bytes one_page(const std::function<void(page&)>& add, std::uint32_t state = nvs_builder::full) {
  page p = with_namespaces(0, state);
  add(p);
  return nvs_builder::partition({p}, 0x4000);
}

struct firmware_case {
  std::string name;
  std::string idf_ver;
  std::function<bytes()> make;
  std::string warning;  // "" for none
  std::string listing;
};

void PrintTo(const firmware_case& c, std::ostream* os) { *os << c.name; }

class Firmware : public Cli, public testing::WithParamInterface<firmware_case> {};

// What the app reads is what its own nvs_flash code makes of the partition at start-up.
TEST_P(Firmware, ListsWhatTheAppsOwnNvsCodeReads) {
  const firmware_case& c = GetParam();
  write_bytes(dir_ / "flash.bin", board_built_with(c.make(), c.idf_ver));
  const result r = run({"--nvs", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, c.warning.empty() ? "" : "flashimg: flash.bin: warning: " + c.warning + "\n");
  EXPECT_EQ(r.out, c.listing);
}

const std::string erase_all =
    ": the usual app then erases the whole partition (nvs_flash_erase), so the clone starts with none of its settings";

// An integer whose span is 3, then three more: Item::checkHeaderConsistency (5.0.8, 5.1.6,
// 5.2.4, 5.3.2, 5.4 on) drops it alone; before, Page::mLoadEntryTable skips over the next two.
bytes integer_span_3() {
  return one_page([](page& p) {
    p.set(p.integer(storage, 0x01, "a", 1), 2, 3);
    p.integer(storage, 0x01, "b", 2);
    p.integer(storage, 0x01, "c", 3);
    p.integer(storage, 0x01, "d", 4);
  });
}

// A string of 3 bytes (one data entry) whose span says 3 entries, then an integer.
bytes string_span_too_large() {
  return one_page([](page& p) {
    p.set(p.string(storage, "s", "hi"), 2, 3);
    p.integer(storage, 0x01, "after", 5);
  });
}

// An active page: a version-2 blob of one chunk, then the first chunk of its rewrite (the
// other version's chunk 0x80), cut before its index.
bytes blob_rewrite_cut() {
  page p = with_namespaces(0, nvs_builder::active);
  p.chunk(storage, "cfg", 0, counting(10));
  p.blob_index(storage, "cfg", 10, 1, 0);
  p.chunk(storage, "cfg", 0x80, counting(12, 50));
  return nvs_builder::partition({p}, 0x4000);
}

// A version-2 blob of 3 bytes in a full page, then a version-1 blob of the key, 5 bytes, in
// the active page after it.
bytes blob_in_both_formats() {
  page a = with_namespaces(0);
  a.chunk(storage, "big", 0, {1, 2, 3});
  a.blob_index(storage, "big", 3, 1);
  page b(1, nvs_builder::active);
  b.blob(storage, "big", {9, 9, 9, 9, 9});
  b.integer(storage, 0x01, "after", 4);
  return nvs_builder::partition({a, b}, 0x4000);
}

// The copy of name the app finds first (its page has the lowest sequence number) fails its
// data CRC; an older copy stands in the next full page; the active page holds another key.
bytes first_copy_fails_its_crc() {
  page a = with_namespaces(0);
  const std::size_t bad = a.string(storage, "name", "bad copy");
  a.entry(bad + 1)[0] ^= 0x01;
  page b(1);
  b.string(storage, "name", "good copy");
  page c(2, nvs_builder::active);
  c.integer(storage, 0x01, "other", 3);
  return nvs_builder::partition({a, b, c}, 0x4000);
}

const std::string first_read_fails =
    "NVS partition 'nvs' at 0x9000 holds storage name whose copy the app reads first fails its data CRC: the app's "
    "first read of it gets nothing (ESP_ERR_NVS_NOT_FOUND, and that copy is erased), a later one an older copy\n"
    "flashimg: flash.bin: warning: NVS partition 'nvs' at 0x9000 has 1 value whose data fails its CRC or misses chunks" +
    lost;

INSTANTIATE_TEST_SUITE_P(
    Cases, Firmware,
    testing::Values(
        // Storage::getItemDataSize asks for a BLOB first, and Storage::readMultiPageBlob asserts
        // that size is the index's: ESP_FAIL, until c23c21f3 (and its backports) asked for the
        // BLOB_IDX first.
        firmware_case{"blob_in_both_formats_v5_5_1", "v5.5.1", blob_in_both_formats,
                      "NVS partition 'nvs' at 0x9000 holds the blob storage big in both formats, a version-1 blob of "
                      "another size after the version-2 one: the app's ESP-IDF v5.5.1 sizes it by the version-1 blob "
                      "and fails its nvs_get_blob (ESP_FAIL), so it reads no value for it (5.1.7, 5.2.7, 5.3.5, 5.4.4, "
                      "5.5.2 and 6.0 read the version-2 one)",
                      "nvs\tstorage\tafter\tu8\t4\n"},
        firmware_case{"blob_in_both_formats_v4_4", "v4.4.8", blob_in_both_formats,
                      "NVS partition 'nvs' at 0x9000 holds the blob storage big in both formats, a version-1 blob of "
                      "another size after the version-2 one: the app's ESP-IDF v4.4.8 sizes it by the version-1 blob "
                      "and fails its nvs_get_blob (ESP_FAIL), so it reads no value for it (5.1.7, 5.2.7, 5.3.5, 5.4.4, "
                      "5.5.2 and 6.0 read the version-2 one)",
                      "nvs\tstorage\tafter\tu8\t4\n"},
        firmware_case{"blob_in_both_formats_v5_5_2", "v5.5.2", blob_in_both_formats, "",
                      "nvs\tstorage\tbig\tblob\t3:010203\nnvs\tstorage\tafter\tu8\t4\n"},
        firmware_case{"blob_in_both_formats_v5_1_7", "v5.1.7", blob_in_both_formats, "",
                      "nvs\tstorage\tbig\tblob\t3:010203\nnvs\tstorage\tafter\tu8\t4\n"},
        // Storage::createOrOpenNamespace matches by name: two entries giving one index open it
        // under either name.
        firmware_case{"two_names_for_one_index", "v5.4",
                      [] {
                        return one_page([](page& p) {
                          p.name_space("other", storage);
                          p.integer(storage, 0x01, "k", 1);
                        });
                      },
                      "", "nvs\tstorage\tk\tu8\t1\nnvs\tother\tk\tu8\t1\n"},
        // Storage::init takes every u8 entry of index 0 for a namespace, whatever index it
        // gives: a name for index 0 opens the namespace entries themselves, one for 0xFF the
        // items of 0xFF.
        firmware_case{"namespaces_of_index_0_and_0xff", "v5.1.6",
                      [] {
                        return one_page([](page& p) {
                          p.name_space("zero", 0);
                          p.name_space("top", 0xFF);
                          p.integer(0xFF, 0x01, "k", 6);
                        });
                      },
                      "",
                      "nvs\tzero\tnvs.net80211\tu8\t1\nnvs\tzero\tstorage\tu8\t2\nnvs\tzero\tphy\tu8\t3\n"
                      "nvs\tzero\tzero\tu8\t0\nnvs\tzero\ttop\tu8\t255\nnvs\ttop\tk\tu8\t6\n"},
        // No nvs_get_float or nvs_get_double before 6.1 (nvs_api.cpp); without the header
        // checks start-up leaves the entries, and no read finds them.
        firmware_case{"float_and_double_v4_4", "v4.4.7",
                      [] {
                        return one_page([](page& p) {
                          p.integer(storage, 0x24, "f", 0x3FC00000);
                          p.integer(storage, 0x28, "d", 0xC004000000000000ull);
                          p.integer(storage, 0x01, "k", 1);
                        });
                      },
                      "NVS partition 'nvs' at 0x9000 holds 2 float or double entries, which the app's ESP-IDF v4.4.7 "
                      "does not know: it cannot read them",
                      "nvs\tstorage\tk\tu8\t1\n"},
        // Page::readItem erases a copy whose data CRC fails and says ESP_ERR_NVS_NOT_FOUND: the
        // first read gets nothing (Storage::readItem does not look further).
        firmware_case{"first_copy_fails_its_crc", "v5.4", first_copy_fails_its_crc, first_read_fails,
                      "nvs\tstorage\tother\tu8\t3\n"},
        firmware_case{"integer_span_3_checked", "v5.4", integer_span_3,
                      "NVS partition 'nvs' at 0x9000 has 1 entry whose type, span or size start-up refuses" + lost,
                      "nvs\tstorage\tb\tu8\t2\nnvs\tstorage\tc\tu8\t3\nnvs\tstorage\td\tu8\t4\n"},
        firmware_case{"integer_span_3_v4_4", "v4.4.7", integer_span_3,
                      "NVS partition 'nvs' at 0x9000 has 2 entries that an integer's span hides" + lost,
                      "nvs\tstorage\ta\tu8\t1\nnvs\tstorage\td\tu8\t4\n"},
        firmware_case{"integer_span_0_v4_4", "v4.4.7",
                      [] { return one_page([](page& p) { p.set(p.integer(storage, 0x01, "a", 1), 2, 0); }); },
                      "NVS partition 'nvs' at 0x9000 makes the app's nvs_flash_init fail with an assertion (abort) "
                      "(entry 3 of the page at 0x9000 has a span of 0)" + erase_all,
                      ""},
        firmware_case{"string_span_too_large_checked", "v5.1.6", string_span_too_large,
                      "NVS partition 'nvs' at 0x9000 has 1 entry whose CRC fails and 1 entry whose type, span or size "
                      "start-up refuses" + lost,
                      "nvs\tstorage\tafter\tu8\t5\n"},
        firmware_case{"string_span_too_large_v5_1_5", "v5.1.5", string_span_too_large, "",
                      "nvs\tstorage\ts\tstring\thi\n"},
        // Page::findItem returns the first copy; PageManager::load erases an older copy only
        // of the last page's last item.
        firmware_case{"duplicate_in_a_full_page", "v5.4",
                      [] {
                        return one_page([](page& p) {
                          p.integer(storage, 0x01, "k", 1);
                          p.integer(storage, 0x01, "k", 2);
                          p.integer(storage, 0x01, "last", 3);
                        });
                      },
                      "", "nvs\tstorage\tk\tu8\t1\nnvs\tstorage\tlast\tu8\t3\n"},
        // In the active page the hash list's duplicate check ignores the type.
        firmware_case{"duplicate_of_another_type_in_the_active_page", "v5.4",
                      [] {
                        return one_page(
                            [](page& p) {
                              p.integer(storage, 0x01, "k", 1);
                              p.integer(storage, 0x02, "k", 2);
                              p.integer(storage, 0x01, "last", 3);
                            },
                            nvs_builder::active);
                      },
                      "", "nvs\tstorage\tk\tu16\t2\nnvs\tstorage\tlast\tu8\t3\n"},
        // The last item's duplicate check finds the old chunk by key alone
        // (Page::mLoadEntryTable), then Storage::eraseMismatchedBlobIndexes drops the index
        // and Storage::eraseOrphanDataBlobs the new chunk.
        firmware_case{"blob_rewrite_cut_checked", "v5.4", blob_rewrite_cut,
                      "NVS partition 'nvs' at 0x9000 holds the blob cfg whose chunks do not add up to its index (a "
                      "rewrite cut short): start-up erases it, so the app reads no value for it",
                      ""},
        firmware_case{"blob_rewrite_cut_v4_4", "v4.4.7", blob_rewrite_cut, "",
                      "nvs\tstorage\tcfg\tblob\t10:00010203040506070809\n"},
        // Storage::createOrOpenNamespace opens the first entry of a name.
        firmware_case{"namespace_named_twice", "v5.4",
                      [] {
                        return one_page([](page& p) {
                          p.integer(storage, 0x01, "first", 1);
                          p.name_space("storage", 4);
                          p.integer(4, 0x01, "second", 2);
                        });
                      },
                      "", "nvs\tstorage\tfirst\tu8\t1\nnvs\t#4\tsecond\tu8\t2\n"},
        firmware_case{"key_with_bytes_after_its_nul", "v5.4",
                      [] {
                        return one_page([](page& p) {
                          p.set(p.integer(storage, 0x01, "k", 1), 10, 'x');
                          p.integer(storage, 0x01, "ok", 2);
                        });
                      },
                      "", "nvs\tstorage\tok\tu8\t2\n"},
        // Page::load: a version below 0xFE is ESP_ERR_NVS_NEW_VERSION_FOUND.
        firmware_case{"newer_page_version", "v5.4",
                      [] {
                        page p(0, nvs_builder::full, 0xFD);
                        p.name_space("storage", storage);
                        return nvs_builder::partition({p}, 0x4000);
                      },
                      "NVS partition 'nvs' at 0x9000 makes the app's nvs_flash_init fail with "
                      "ESP_ERR_NVS_NEW_VERSION_FOUND (the page at 0x9000 has NVS version 0xfd, newer than the app's "
                      "code reads)" + erase_all,
                      ""},
        // PageManager::load needs one free page.
        firmware_case{"no_free_page", "v5.4",
                      [] {
                        page a = with_namespaces(0), b(1), c(2), d(3, nvs_builder::active);
                        a.integer(storage, 0x01, "k", 1);
                        return nvs_builder::partition({a, b, c, d}, 0x4000);
                      },
                      "NVS partition 'nvs' at 0x9000 makes the app's nvs_flash_init fail with "
                      "ESP_ERR_NVS_NO_FREE_PAGES (no page of it is free)" + erase_all,
                      ""},
        // A page left freeing: PageManager::load erases the active page and copies it anew.
        firmware_case{"page_left_freeing", "v5.4",
                      [] {
                        page a = with_namespaces(0, nvs_builder::freeing), b(1, nvs_builder::active);
                        a.integer(storage, 0x01, "kept", 1);
                        b.integer(storage, 0x01, "lost", 2);
                        return nvs_builder::partition({a, b}, 0x4000);
                      },
                      "NVS partition 'nvs' at 0x9000 has a page left freeing by a cut write: start-up copies it anew "
                      "over the active page, so the items of the active page are lost",
                      "nvs\tstorage\tkept\tu8\t1\n"},
        // PageManager::load copies a page left freeing into the only free page and erases it
        // onto the free list, so a free page remains and start-up goes on.
        firmware_case{"page_left_freeing_one_page_free", "v5.4",
                      [] {
                        page a = with_namespaces(0, nvs_builder::freeing), b(1, nvs_builder::full), c(2, nvs_builder::full);
                        a.integer(storage, 0x01, "kept", 1);
                        b.integer(storage, 0x01, "other", 2);
                        return nvs_builder::partition({a, b, c}, 0x4000);
                      },
                      "", "nvs\tstorage\tother\tu8\t2\nnvs\tstorage\tkept\tu8\t1\n"},
        // nvs_get_float and nvs_get_double came after 6.0; earlier code erases the entries.
        firmware_case{"float_and_double_newest", "v6.1-dev",
                      [] {
                        return one_page([](page& p) {
                          p.integer(storage, 0x24, "f", 0x3FC00000);             // 1.5
                          p.integer(storage, 0x28, "d", 0xC004000000000000ull);  // -2.5
                        });
                      },
                      "", "nvs\tstorage\tf\tfloat\t1.5\nnvs\tstorage\td\tdouble\t-2.5\n"},
        firmware_case{"float_on_5_4", "v5.4",
                      [] { return one_page([](page& p) { p.integer(storage, 0x24, "f", 0x3FC00000); }); },
                      "NVS partition 'nvs' at 0x9000 holds 1 float or double entry, which the app's ESP-IDF v5.4 does "
                      "not know: its start-up erases them",
                      ""}),
    [](const testing::TestParamInfo<firmware_case>& info) { return info.param.name; });

// Page::load: pages whose headers check out with a version the code cannot read are NVS
// pages, only newer ones: -v says so, not that the partition is not NVS-formatted.
TEST_F(Cli, VerboseSaysAPageOfANewerVersionIsNotForTheApp) {
  page p(0, nvs_builder::full, 0xFD);
  p.name_space("storage", storage);
  write_bytes(dir_ / "flash.bin", board_built_with(nvs_builder::partition({p}, 0x4000), "v5.4"));
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("flashimg: flash.bin: NVS partition 'nvs' at 0x9000: 1 page of an NVS version newer than the "
                       "app's ESP-IDF reads: its nvs_flash_init fails (ESP_ERR_NVS_NEW_VERSION_FOUND)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("not NVS-formatted"), std::string::npos) << r.err;
}

// -v says whose code was followed, and names the keys no app can read.
TEST_F(Cli, VerboseSaysWhichNvsCodeReadsThePartition) {
  write_bytes(dir_ / "flash.bin",
              board_built_with(one_page([](page& p) { p.set(p.integer(storage, 0x01, "k", 1), 10, 'x'); }), "v4.4.7"));
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("flashimg: flash.bin: NVS partition 'nvs' at 0x9000: 1 key that no app can read (bytes after "
                       "the key's NUL, which the lookup's hash covers): storage k\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("flashimg: flash.bin: NVS partition 'nvs' at 0x9000: read as ESP-IDF v4.4.7's nvs_flash reads "
                       "it (the app in partition 'factory' at 0x10000), which checks each entry's CRC only\n"),
            std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// A partition of every kind of item the generator writes, and of those it cannot; storage
// comes back after nvs.net80211.
bytes every_kind_of_item() {
  page p = with_namespaces(0);
  p.string(storage, "text", "a, \"quoted\" text");
  p.string(storage, "utf8", "gr\xc3\xbc\xc3\x9f");
  p.string(storage, "empty", "");
  p.integer(storage, 0x18, "neg", 0xFFFFFFFFFFFFFF85ull);  // -123
  p.blob(storage, "v1blob", counting(40));
  p.integer(wifi, 0x01, "sta.authmode", 3);
  p.string(wifi, "sta.pswd", "hunter22");
  p.integer(storage, 0x24, "ratio", 0x3FC00000);  // 1.5, which the generator cannot write
  p.integer(9, 0x01, "orphan", 7);              // namespace 9 has no name
  p.string(storage, "ctrl", "line\nbreak\tand \x1b[1mbold\x1b[0m\n");
  p.integer(storage, 0x02, "#hashed", 9);
  p.string(storage, "cr", "a\rb");
  p.string(storage, "hash_line", "a\n#b");
  p.string(storage, "latin1", "gr\xfc\xdf");
  return nvs_builder::partition({p}, 0x4000);
}

// --nvs-csv writes the generator's CSV: each namespace once, its items under it (the
// generator puts every data row into the namespace it created last), each integer in its
// own encoding, strings as text (quoted where they hold a comma, a quote or a line break,
// or start with '#'), blobs as hex2bin; what the generator cannot write back is a comment
// line (a carriage return reads back as a line feed; a line of a quoted field that starts
// with '#' is dropped; the file is read as UTF-8), and so is a secret unless --show-secrets.
TEST_F(Cli, NvsCsvIsTheGeneratorsCsv) {
  write_bytes(dir_ / "flash.bin", board_built_with(every_kind_of_item(), "v6.1-dev"));
  const result r = run({"--nvs-csv", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "# partition nvs (1 secret left out: --show-secrets writes them)\n"
            "key,type,encoding,value\n"
            "storage,namespace,,\n"
            "text,data,string,\"a, \"\"quoted\"\" text\"\n"
            "utf8,data,string,gr\xc3\xbc\xc3\x9f\n"
            "empty,data,string,\n"
            "neg,data,i64,-123\n"
            "v1blob,data,hex2bin,000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627\n"
            "# storage ratio: a float (bits 0x3fc00000), which the generator cannot write\n"
            "ctrl,data,string,\"line\nbreak\tand \x1b[1mbold\x1b[0m\n\"\n"
            "\"#hashed\",data,u16,9\n"
            "# storage cr: a string the generator cannot read back from a CSV (a carriage return, bytes that are not "
            "UTF-8, or a line that starts with '#'): 610d62\n"
            "# storage hash_line: a string the generator cannot read back from a CSV (a carriage return, bytes that "
            "are not UTF-8, or a line that starts with '#'): 610a2362\n"
            "# storage latin1: a string the generator cannot read back from a CSV (a carriage return, bytes that are "
            "not UTF-8, or a line that starts with '#'): 6772fcdf\n"
            "nvs.net80211,namespace,,\n"
            "sta.authmode,data,u8,3\n"
            "# nvs.net80211 sta.pswd: a secret of 8 bytes, left out\n"
            "# orphan: in namespace #9, which the namespace table does not name, so no app opens it\n");
  const result shown = run({"--nvs-csv", "--show-secrets", "flash.bin"}, {.unprivileged = true});
  EXPECT_NE(shown.out.find("# partition nvs\n"), std::string::npos);
  EXPECT_NE(shown.out.find("sta.authmode,data,u8,3\nsta.pswd,data,string,hunter22\n"), std::string::npos) << shown.out;
}

// A board whose NVS partition at 0x9000 holds nvs (as large as nvs is), its factory app at
// 0x10000 built with idf_ver.
bytes board_with_nvs(const bytes& nvs, const std::string& idf_ver) {
  dump_builder::board b;
  b.layout = {{"nvs", 1, 2, 0x9000, static_cast<std::uint32_t>(nvs.size())},
              {"phy_init", 1, 1, 0xf000, 0x1000},
              {"factory", 0, 0, 0x10000, 0x8000}};
  b.size = 0x18000;
  bytes d = dump_builder::build(b);
  dump_builder::put(d, 0x9000, nvs);
  dump_builder::image app = dump_builder::app_built_with(idf_ver);
  dump_builder::put(d, 0x10000, dump_builder::encode(app));
  return d;
}

// A partition ESP-IDF's own nvs_flash wrote (tests/data/nvs).
bytes written_by_esp_idf(const std::string& name) {
  return read_bytes(std::filesystem::path(NVS_PARTITIONS_DIR) / name);
}

struct round_trip_case {
  std::string name;
  std::function<bytes()> nvs;
  std::string idf_ver;                // of the app that reads the partitions
  std::vector<std::string> left_out;  // keys the CSV writes as comments
};

void PrintTo(const round_trip_case& c, std::ostream* os) { *os << c.name; }

class NvsRoundTrip : public Cli, public testing::WithParamInterface<round_trip_case> {
 protected:
  // Every item of --json --nvs --show-secrets on a board holding nvs, as "namespace key type
  // value" (the value whole, as JSON has it), sorted; nullopt where the document cannot be checked.
  std::optional<std::vector<std::string>> items(const bytes& nvs, const std::string& name) {
    write_bytes(dir_ / name, board_with_nvs(nvs, GetParam().idf_ver));
    const result r = run({"--json", "--nvs", "--show-secrets", name}, {.stdout_path = (dir_ / "items.json").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const json_check::document doc = json_check::check(dir_ / "items.json");
    if (doc.status == 77) return std::nullopt;
    EXPECT_EQ(doc.status, 0) << doc.problem;
    std::vector<std::string> out;
    for (std::size_t i = 0;; ++i) {
      const std::string at = "dumps.0.nvs_items." + std::to_string(i) + ".";
      if (!doc.at.contains(at + "key")) break;
      out.push_back(doc.at.at(at + "namespace") + " " + doc.at.at(at + "key") + " " + doc.at.at(at + "type") + " " +
                    doc.at.at(at + "value"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// ESP-IDF's own generator makes, from the CSV, a partition of the same size whose items read
// back as the dump's did, item by item: namespace, key, type and the whole value (but what the
// CSV leaves out, and the Wi-Fi library's caches, which the generator writes blank).
TEST_P(NvsRoundTrip, TheGeneratorRebuildsTheItems) {
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ESP-IDF's NVS generator needs python3 and its cryptography module (python3-cryptography)";
  }
  const round_trip_case& c = GetParam();
  const bytes nvs = c.nvs();
  write_bytes(dir_ / "flash.bin", board_with_nvs(nvs, c.idf_ver));
  const result csv = run({"--nvs-csv", "--show-secrets", "flash.bin"}, {.unprivileged = true});
  ASSERT_EQ(csv.status, 0) << csv.err;
  write_bytes(dir_ / "values.csv", bytes(csv.out.begin(), csv.out.end()));
  char size[16];
  std::snprintf(size, sizeof size, "0x%zx", nvs.size());
  const std::string command = "cd '" + dir_.string() + "' && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH='" +
                              NVS_GENERATOR_DIR + "' python3 -m esp_idf_nvs_partition_gen generate values.csv gen.bin " +
                              size + " >gen.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << read_text(dir_ / "gen.log");
  std::optional<std::vector<std::string>> before = items(nvs, "a.bin");
  const std::optional<std::vector<std::string>> after = items(read_bytes(dir_ / "gen.bin"), "b.bin");
  if (!before || !after) GTEST_SKIP() << "checking the --json document needs python3 and its jsonschema module";
  const auto is = [](const std::string& line, const std::string& ns, const std::string& key) {
    return line.starts_with(json_check::q(ns) + " " + json_check::q(key) + " ");
  };
  std::erase_if(*before, [&](const std::string& line) {
    return std::any_of(c.left_out.begin(), c.left_out.end(), [&](const std::string& key) {
      return line.find(" " + json_check::q(key) + " ") != std::string::npos;
    });
  });
  // With sta.ssid or sta.pswd the generator writes the Wi-Fi library's caches blank, in place
  // of those the CSV leaves out: sta.apinfo of 140 bytes 0xFF, sta.pmk of 32 zeros, sta.apsw
  // of 2 zeros.
  if (std::any_of(before->begin(), before->end(), [&](const std::string& line) {
        return is(line, "nvs.net80211", "sta.ssid") || is(line, "nvs.net80211", "sta.pswd");
      })) {
    std::erase_if(*before, [&](const std::string& line) {
      return is(line, "nvs.net80211", "sta.apinfo") || is(line, "nvs.net80211", "sta.pmk") ||
             is(line, "nvs.net80211", "sta.apsw");
    });
    const std::string wifi_blob = json_check::q("nvs.net80211") + " ";
    before->push_back(wifi_blob + json_check::q("sta.apinfo") + " \"blob\" " + json_check::q(std::string(280, 'f')));
    before->push_back(wifi_blob + json_check::q("sta.apsw") + " \"blob\" " + json_check::q("0000"));
    before->push_back(wifi_blob + json_check::q("sta.pmk") + " \"blob\" " + json_check::q(std::string(64, '0')));
    std::sort(before->begin(), before->end());
  }
  ASSERT_FALSE(before->empty());
  EXPECT_EQ(*after, *before) << csv.out;
}

INSTANTIATE_TEST_SUITE_P(
    Partitions, NvsRoundTrip,
    testing::Values(round_trip_case{"realistic", realistic_nvs, "v6.1-dev", {}},
                    round_trip_case{"every_kind_of_item", every_kind_of_item, "v6.1-dev",
                                    {"ratio", "orphan", "cr", "hash_line", "latin1"}},
                    round_trip_case{"integer_span_3", integer_span_3, "v6.1-dev", {}},
                    round_trip_case{"string_span_too_large", string_span_too_large, "v6.1-dev", {}},
                    round_trip_case{"esp_idf_wear_200_boots", [] { return written_by_esp_idf("wear-200-boots.bin"); },
                                    "v5.5.1", {}},
                    round_trip_case{"esp_idf_used_5_of_6_pages",
                                    [] { return written_by_esp_idf("used-5-of-6-pages.bin"); }, "v5.5.1", {}},
                    round_trip_case{"esp_idf_full", [] { return written_by_esp_idf("full.bin"); }, "v5.5.1", {}}),
    [](const testing::TestParamInfo<round_trip_case>& info) { return info.param.name; });

}  // namespace

namespace {

// One full page at 0x9000: the namespaces (entries 0-2), the string api_token of 4 bytes
// with its NUL (entries 3-4), the u8 keep (entry 5). Its bitmap, two bits an entry from bit
// 0 (10 written, 11 empty, 00 erased): 0xAA at 0x9020 (entries 0-3), 0xFA at 0x9021.
bytes token_page() {
  return one_page([](page& p) {
    p.string(storage, "api_token", "abc");
    p.integer(storage, 0x01, "keep", 7);
  });
}

struct edit_case {
  std::string name;
  std::vector<std::string> args;
  std::uint8_t at_0x9020, at_0x9021;  // the bitmap's first bytes in the image
  std::size_t first, count;           // the entries erased, cleared to zeros
  std::string listing;                // what the image's NVS holds
};

void PrintTo(const edit_case& c, std::ostream* os) { *os << c.name; }

class NvsEdit : public Cli, public testing::WithParamInterface<edit_case> {};

// The image's NVS edited as nvs_erase_key edits flash (Page::eraseEntryAndSpan): the states
// of the item's entries set to erased in the bitmap, the entries' bytes cleared to zeros,
// every other byte the dump's.
TEST_P(NvsEdit, ErasesAsNvsEraseKeyDoes) {
  const edit_case& c = GetParam();
  const bytes d = board_built_with(token_page(), "v5.4");
  write_bytes(dir_ / "flash.bin", d);
  std::vector<std::string> args = c.args;
  args.push_back("flash.bin");
  const result r = run(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  bytes expected = image_of(d, 0x28000, 0xf000, 0x1000);
  ASSERT_EQ(expected[0x9020], 0xAA);
  ASSERT_EQ(expected[0x9021], 0xFA);
  expected[0x9020] = c.at_0x9020;
  expected[0x9021] = c.at_0x9021;
  clear_entries(expected, 0x9000, c.first, c.count);
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == expected);
  const result listed = run({"--nvs", "--show-secrets", "flash.img"}, {.unprivileged = true});
  EXPECT_EQ(listed.out, c.listing);

  // The split holds what the image holds.
  std::vector<std::string> split_args = c.args;
  split_args.insert(split_args.end(), {"--split", "parts", "flash.bin"});
  const result split = run(split_args);
  EXPECT_EQ(split.status, 0) << split.err;
  const bytes nvs_file = read_bytes(dir_ / "parts" / "nvs.bin");
  EXPECT_TRUE(nvs_file == bytes(expected.begin() + 0x9000, expected.begin() + 0xd000));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvsEdit,
    testing::Values(edit_case{"forget_secrets", {"--forget-secrets"}, 0x2A, 0xF8, 3, 2, "nvs\tstorage\tkeep\tu8\t7\n"},
                    edit_case{"one_key", {"--nvs-erase", "storage:keep"}, 0xAA, 0xF2, 5, 1,
                              "nvs\tstorage\tapi_token\tstring\tabc\n"},
                    edit_case{"a_namespace", {"--nvs-erase=storage"}, 0x2A, 0xF0, 3, 3, ""},
                    edit_case{"both", {"--nvs-erase=storage:keep", "--forget-secrets"}, 0x2A, 0xF0, 3, 3, ""}),
    [](const testing::TestParamInfo<edit_case>& info) { return info.param.name; });

struct split_csv_case {
  std::string name;
  std::vector<std::string> args;
  std::string csv;  // what parts/nvs.csv holds
};

void PrintTo(const split_csv_case& c, std::ostream* os) { *os << c.name; }

class SplitCsv : public Cli, public testing::WithParamInterface<split_csv_case> {};

// With --split, --nvs-csv writes each NVS partition's CSV into the split as the partition's
// name with .csv, read from the split's own bytes (edits made); flash_args does not name it,
// standard output holds the split's summary and line, and a later split into the folder
// replaces the CSV, or removes it without --nvs-csv.
TEST_P(SplitCsv, WritesTheCsvBesideThePartitionsFile) {
  const split_csv_case& c = GetParam();
  write_bytes(dir_ / "flash.bin", board_built_with(token_page(), "v5.4"));
  std::vector<std::string> args = c.args;
  args.push_back("flash.bin");
  for (int pass = 0; pass < 2; ++pass) {
    const result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("key,type,encoding,value"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("esptool.py"), std::string::npos) << r.out;
    EXPECT_EQ(read_text(dir_ / "parts" / "nvs.csv"), c.csv);
    EXPECT_EQ(read_text(dir_ / "parts" / "flash_args").find(".csv"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "parts" / "nvs.bin"));
  }
  EXPECT_EQ(run({"--split", "parts", "flash.bin"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "parts" / "nvs.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCsv,
    testing::Values(split_csv_case{"masked", {"--nvs-csv", "--split", "parts"},
                                   "# partition nvs (1 secret left out: --show-secrets writes them)\n"
                                   "key,type,encoding,value\n"
                                   "storage,namespace,,\n"
                                   "# storage api_token: a secret of 3 bytes, left out\n"
                                   "keep,data,u8,7\n"},
                    split_csv_case{"shown", {"--split=parts", "--nvs-csv", "--show-secrets"},
                                   "# partition nvs\n"
                                   "key,type,encoding,value\n"
                                   "storage,namespace,,\n"
                                   "api_token,data,string,abc\n"
                                   "keep,data,u8,7\n"},
                    split_csv_case{"edited", {"--nvs-csv", "--split", "parts", "--show-secrets", "--nvs-erase",
                                              "storage:api_token"},
                                   "# partition nvs\n"
                                   "key,type,encoding,value\n"
                                   "storage,namespace,,\n"
                                   "keep,data,u8,7\n"}),
    [](const testing::TestParamInfo<split_csv_case>& info) { return info.param.name; });

// PageManager::load takes the last item of the last page for a new value a power loss left
// with its old copy, and erases that key in the first earlier page that holds it. Page 0x9000
// (sequence 0) holds the string keep ("home", entries 3-4); page 0xa000 (sequence 1, the
// last) a damaged copy of keep (its data fails its CRC: the app reads 0x9000's, entries 0-1),
// then api_token (entries 2-3). Erasing api_token alone would leave the damaged keep last,
// and the firmware's next start-up would erase the keep it reads: the damaged copy, which no
// app reads, is erased with it (0xa020: 0xAA, all four entries written, to 0x00); api_token's
// entries are cleared, the damaged keep's kept, as no key the clone forgets.
TEST_F(Cli, NvsEraseKeepsAKeyWhoseStaleCopyItWouldLeaveLast) {
  page first = with_namespaces(0);
  first.string(storage, "keep", "home");
  page last(1, nvs_builder::full);
  last.string(storage, "keep", "home");
  last.entry(1)[0] = 'x';
  last.string(storage, "api_token", "abc");
  const bytes d = board_built_with(nvs_builder::partition({first, last}, 0x4000), "v5.4");
  write_bytes(dir_ / "flash.bin", d);
  const std::string keep = "nvs\tstorage\tkeep\tstring\thome\n";
  EXPECT_EQ(run({"--nvs", "--show-secrets", "flash.bin"}, {.unprivileged = true}).out,
            keep + "nvs\tstorage\tapi_token\tstring\tabc\n");

  const result r = run({"--nvs-erase", "storage:api_token", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  bytes expected = image_of(d, 0x28000, 0xf000, 0x1000);
  ASSERT_EQ(expected[0xa020], 0xAA);
  expected[0xa020] = 0x00;
  clear_entries(expected, 0xa000, 2, 2);
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == expected);
  EXPECT_EQ(run({"--nvs", "--show-secrets", "flash.img"}, {.unprivileged = true}).out, keep);
}

// PageManager::load erases, in the first earlier page that holds it, the key of the last
// page's last item; where that item was last before the edit, it stays. Page 0x9000
// (sequence 0) holds the u8 mode 1 (entry 3) and the u8 counter (entry 4), 0xa000 (1) mode
// 2, 0xb000 (2, the last) mode 3: start-up erases 0x9000's mode and the app reads 0xa000's
// (Storage::findItem, the first page in order). Erasing counter clears its two bits alone
// (0x9021: 0xFE to 0xFC) and clears its bytes; erasing the last page's mode too would have let start-up leave
// 0x9000's, and the app read mode 1.
TEST_F(Cli, NvsEraseLeavesTheLastItemStartUpAlreadyTook) {
  for (const std::string idf_ver : {"v4.4.7", "v5.4"}) {
    SCOPED_TRACE(idf_ver);
    page first = with_namespaces(0);
    first.integer(storage, 0x01, "mode", 1);
    first.integer(storage, 0x01, "counter", 9);
    page newer(1, nvs_builder::full);
    newer.integer(storage, 0x01, "mode", 2);
    page last(2, nvs_builder::full);
    last.integer(storage, 0x01, "mode", 3);
    const bytes d = board_built_with(nvs_builder::partition({first, newer, last}, 0x4000), idf_ver);
    write_bytes(dir_ / "flash.bin", d);
    const std::string mode = "nvs\tstorage\tmode\tu8\t2\n";
    EXPECT_EQ(run({"--nvs", "flash.bin"}, {.unprivileged = true}).out, "nvs\tstorage\tcounter\tu8\t9\n" + mode);

    const result r = run({"--nvs-erase", "storage:counter", "flash.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    bytes expected = image_of(d, 0x28000, 0xf000, 0x1000);
    ASSERT_EQ(expected[0x9021], 0xFE);
    expected[0x9021] = 0xFC;
    clear_entries(expected, 0x9000, 4, 1);
    EXPECT_TRUE(read_bytes(dir_ / "flash.img") == expected);
    EXPECT_EQ(run({"--nvs", "flash.img"}, {.unprivileged = true}).out, mode);
  }
}

// The last item PageManager::load takes may be a namespace entry: it then erases the
// namespace's entry in the first earlier page, and nvs_open (Storage::createOrOpenNamespace,
// the first entry of a name) opens the index the last page names. Page 0x9000 (sequence 0)
// names storage index 2 (entry 1) and holds the u8 keep in it (entry 3); page 0xa000
// (sequence 1, the last) names storage index 5 (entry 0), then holds the string api_token
// in index 2 (entries 1-2). Erasing api_token alone would leave the second storage entry
// last, and the app would open index 5, where keep is not: that entry, which no nvs_open
// reaches, is erased with it (0xa020: 0xEA, entries 0-2 written, to 0xC0).
TEST_F(Cli, NvsEraseKeepsTheNamespaceTheAppOpens) {
  page first = with_namespaces(0);
  first.integer(storage, 0x01, "keep", 7);
  page last(1, nvs_builder::full);
  last.name_space("storage", 5);
  last.string(storage, "api_token", "abc");
  const bytes d = board_built_with(nvs_builder::partition({first, last}, 0x4000), "v5.4");
  write_bytes(dir_ / "flash.bin", d);
  const std::string keep = "nvs\tstorage\tkeep\tu8\t7\n";
  EXPECT_EQ(run({"--nvs", "--show-secrets", "flash.bin"}, {.unprivileged = true}).out,
            keep + "nvs\tstorage\tapi_token\tstring\tabc\n");

  const result r = run({"--nvs-erase", "storage:api_token", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  bytes expected = image_of(d, 0x28000, 0xf000, 0x1000);
  ASSERT_EQ(expected[0xa020], 0xEA);
  expected[0xa020] = 0xC0;
  clear_entries(expected, 0xa000, 1, 2);
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == expected);
  EXPECT_EQ(run({"--nvs", "--show-secrets", "flash.img"}, {.unprivileged = true}).out, keep);
}

// On a board's whole NVS: every credential goes, its entries cleared to zeros; every other
// item and every other byte outside the bitmaps stays; -v names what was erased. The older
// page, second on flash (0xa000), holds sta.pswd in entries 6-9, ap.passwd in 10-11 and cert
// in 23-26.
TEST_F(Cli, ForgetSecretsKeepsEverythingElse) {
  const bytes d = board_built_with(realistic_nvs(), "v5.4");
  write_bytes(dir_ / "flash.bin", d);
  const result r = run({"-v", "--forget-secrets", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("flashimg: flash.bin: NVS partition 'nvs' at 0x9000: the image erases nvs.net80211 sta.pswd, "
                       "nvs.net80211 ap.passwd, storage cert (as nvs_erase_key erases them)\n"),
            std::string::npos)
      << r.err;
  const bytes plain = image_of(d, 0x28000, 0xf000, 0x1000);
  bytes cleared = plain;
  clear_entries(cleared, 0xa000, 6, 6);
  clear_entries(cleared, 0xa000, 23, 4);
  const bytes edited = read_bytes(dir_ / "flash.img");
  ASSERT_EQ(edited.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const bool bitmap = i >= 0x9000 && i < 0xd000 && i % 0x1000 >= 32 && i % 0x1000 < 64;
    if (!bitmap) {
      ASSERT_EQ(edited[i], cleared[i]) << "at " << i;
    }
    ASSERT_EQ(edited[i] & ~plain[i] & 0xFF, 0) << "a bit set at " << i;  // flash clears bits only
  }
  std::string rest;
  std::size_t at = 0;
  while (at < realistic_listing.size()) {
    const std::size_t end = realistic_listing.find('\n', at) + 1;
    const std::string line = realistic_listing.substr(at, end - at);
    if (line.find("<secret") == std::string::npos) rest += line;
    at = end;
  }
  const result listed = run({"--nvs", "flash.img"}, {.unprivileged = true});
  EXPECT_EQ(listed.out, rest);
}

// A namespace or key that is not there is the command line's fault: status 1, naming what is
// there, no image.
TEST_F(Cli, NvsEraseOfWhatIsNotThereIsAUsageError) {
  write_bytes(dir_ / "flash.bin", board_built_with(token_page(), "v5.4"));
  const result key = run({"--nvs-erase", "storage:nope", "flash.bin"});
  EXPECT_EQ(key.status, 1);
  EXPECT_EQ(key.out, "");
  EXPECT_EQ(key.err, "flashimg: --nvs-erase: storage:nope: namespace storage of flash.bin has no such key (its keys: "
                     "api_token, keep)\nTry 'flashimg --help' for more information.\n");
  const result space = run({"--nvs-erase", "wifi", "flash.bin"});
  EXPECT_EQ(space.status, 1);
  EXPECT_EQ(space.err, "flashimg: --nvs-erase: wifi: no NVS partition of flash.bin has namespace wifi (its namespaces: "
                       "storage)\nTry 'flashimg --help' for more information.\n");
  const result other = run({"--forget-secrets", "--map", "flash.bin"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "flashimg: --forget-secrets: changes the image, which --map does not write\nTry 'flashimg "
                       "--help' for more information.\n");
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));
}

}  // namespace
