// End-to-end runs of the flashimg binary: standard output, standard error, exit status,
// the image and every file left in the folder.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/quoting.h"
#include "cli_fixture.h"
#include "mounts.h"

namespace {

using namespace cli;
namespace fs = std::filesystem;
using dump_builder::entry;

// Runs the real binary in a work folder made for the test and compares the standard output,
// standard error, exit status and folder contents with expected values. A test builds a dump in
// memory, writes it to dir_, calls run() and checks the result, and the expected image is computed
// from the same dump by image_of. The parameterised suites pair one test body with a table of
// cases, whose functions lay out the folder or alter the dump before the run. Status 0 stands for
// success, 1 for a command line that names no dump or is wrong, and 2 for a run that failed.
const std::string usage =
    "Usage:\n\tflashimg filename\n\nExample:\n"
    "\t./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 read_flash 0 0x1000000 flash.bin\n"
    "\tflashimg flash.bin\n\n";

// Naming no dump is not reported as an error message: the usage text goes to standard output and
// standard error stays empty, yet the status is 1, so a script still notices. A wrong option, by
// contrast, is reported on standard error (see usage_error).
TEST_F(Cli, WithoutArgumentPrintsUsageAndExits1) {
  const result r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, usage);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(files().empty());
}

// The sample dump: its layout as make_sample_dump writes it.
const std::string sample_listing =
    "partition 0:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x02\n"
    "\t[pos.offset=0x00009000, pos.size=0x00004000]\n\tlabel='nvs             '\n\tflags=0000000000\n\n"
    "partition 1:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0000\n"
    "\t[pos.offset=0x0000d000, pos.size=0x00002000]\n\tlabel='otadata         '\n\tflags=0000000000\n\n"
    "partition 2:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x01\n"
    "\t[pos.offset=0x0000f000, pos.size=0x00001000]\n\tlabel='phy_init        '\n\tflags=0000000000\n\n"
    "partition 3:\n\tmagic=0x50aa\n\ttype=0000\n\tsubtype=0x10\n"
    "\t[pos.offset=0x00010000, pos.size=0x00180000]\n\tlabel='ota_0           '\n\tflags=0000000000\n\n"
    "partition 4:\n\tmagic=0x50aa\n\ttype=0000\n\tsubtype=0x11\n"
    "\t[pos.offset=0x00190000, pos.size=0x00180000]\n\tlabel='ota_1           '\n\tflags=0000000000\n\n"
    "partition 5:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x82\n"
    "\t[pos.offset=0x00310000, pos.size=0x000f0000]\n\tlabel='storage         '\n\tflags=0000000000\n\n";

// The last partition, storage, ends at 0x310000 + 0xf0000 = 0x400000, which is the size of the
// dump. The image is therefore the whole dump, with phy_init's 0x1000 bytes at 0xf000 set to 0xFF.
TEST_F(Cli, SampleDumpListsItsPartitionsAndWritesTheImage) {
  make_sample_dump(dir_ / "flash.bin");
  const std::vector<std::uint8_t> dump = read_bytes(dir_ / "flash.bin");
  // An assertion that ends the test, because image_of below copies the first 0x400000 bytes
  // through iterators and would read past the vector if the generator wrote a shorter dump.
  ASSERT_EQ(dump.size(), 0x400000u);

  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, sample_listing + "\n" + write_flash("flash.img"));
  EXPECT_EQ(r.err, "");
  // The exact set of names also shows that no temporary or backup file outlives the run.
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img"}));
  // Compared inside EXPECT_TRUE, so that a mismatch is reported as false instead of printing the
  // elements of two 4 MiB vectors.
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(dump, 0x400000, 0xf000, 0x1000));
  EXPECT_TRUE(read_bytes(dir_ / "flash.bin") == dump);

  // The same run with the options spelled out: --verbose adds what the checks found, on stderr.
  const result again = run({"--verbose", "--partition-table-offset", "0x8000", "--", "flash.bin"});
  EXPECT_EQ(again.status, 0);
  // Standard output must be byte for byte that of the first run: 0x8000 is the offset used when
  // none is given, "--" merely ends the options, and --verbose may write to standard error alone.
  EXPECT_EQ(again.out, r.out);
  // The whole text is compared, so the order of the checks is part of what is tested. The boot
  // choice follows from otadata: entry 0 has sequence number 1 and entry 1 is erased, and with two
  // OTA partitions (1 - 1) % 2 = 0 selects ota_0.
  EXPECT_EQ(again.err,
            "flashimg: flash.bin: chip ESP32, bootloader at 0x1000: dio 40m, 4 MB, valid, chip revision v0.0 and later, "
            "ESP-IDF version not found (the boot checks take any bootloader from v3.3 on)\n"
            "flashimg: flash.bin: otadata at 0xd000: entry 0 seq 1 (undefined), entry 1 erased\n"
            "flashimg: flash.bin: boots app partition 'ota_0' at 0x10000: project 'sample_ota_0', "
            "version '1.0.0', built Dec 20 2026 12:00:00, ESP-IDF v5.1.2\n"
            "flashimg: flash.bin: app partition 'ota_0' at 0x10000: valid; chip revision v0.0 and later; ELF SHA-256 " +
                std::string(64, '0') + "\n"
            "flashimg: flash.bin: app partition 'ota_1' at 0x190000: is blank\n"
            "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: not NVS-formatted (no page has an NVS header): "
            "ESP-IDF takes its pages for free ones, so the app starts with it empty\n"
            "flashimg: flash.bin: image of 0x400000 bytes, partition 'phy_init' at 0xf000 erased\n"
            // The storage partition's bytes are noise: no filesystem reader takes them.
            "flashimg: flash.bin: partition 'storage' at 0x310000 holds no LittleFS, SPIFFS or FAT filesystem, though "
            "its subtype 0x82 names one\n");
}

// The app is the first entry but ends highest, at 0x10000 + 0x8000 = 0x18000, so the end of the
// image has to be the greatest partition end and not that of the last entry. The dump's remaining
// bytes up to 0x40000 are dropped.
TEST_F(Cli, ImageEndsAtTheLastPartitionEndWithOnlyTheLastRfPartitionErased) {
  const std::vector<entry> layout = {{"app", 0, 0x10, 0x10000, 0x8000},
                                     {"phy_a", 1, 1, 0x9000, 0x1000},
                                     {"nvs", 1, 2, 0xa000, 0x2000},
                                     {"phy_b", 1, 1, 0xc000, 0x800}};
  const auto dump = dump_builder::dump(0x40000, dump_builder::table(layout), layout);
  write_bytes(dir_ / "flash.bin", dump);
  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 0);
  // The firmware reads the first RF partition (esp_partition_find_first), so the erase is worth a word.
  EXPECT_EQ(r.err, "flashimg: flash.bin: warning: the table has 2 RF data partitions: the image erases the last, "
                   "partition 'phy_b' at 0xc000, but the firmware reads the first, partition 'phy_a' at 0x9000, which "
                   "the image keeps as the dump has it\n");
  // phy_b is 0x800 bytes long, half a flash sector, and the erase covers just those bytes. phy_a
  // at 0x9000 has to come through as the dump holds it.
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(dump, 0x18000, 0xc000, 0x800));
}

// A table has room for 96 entries of 32 bytes, 3072 or 0xc00 bytes, so one at 0x8000 ends at
// 0x8c00. A reader that looks for an end marker without also counting entries would run on into
// whatever follows.
TEST_F(Cli, BytesAfterThe96EntriesAreNotATableEntry) {
  // 96 entries with no end marker; what follows them would reach past the dump.
  std::vector<entry> layout(96, entry{"p", 1, 0x82, 0x9000, 0x100});
  auto dump = dump_builder::dump(0x10000, dump_builder::table(layout, dump_builder::ending::erased), layout);
  // This entry would end at 0x9000 + 0x1000000 = 0x1009000, far past the 0x10000 bytes of the
  // dump. If it were taken for entry 96, the run would fail instead of quietly passing.
  const auto beyond = dump_builder::encode({"x", 1, 0x82, 0x9000, 0x1000000});
  std::copy(beyond.begin(), beyond.end(), dump.begin() + 0x8c00);
  write_bytes(dir_ / "flash.bin", dump);
  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 0);
  // Entries are numbered from 0, so the 96th is printed as partition 95. The newline in front
  // makes the match start at the beginning of a line.
  EXPECT_NE(r.out.find("\npartition 95:\n"), std::string::npos);
  EXPECT_EQ(r.out.find("partition 96:"), std::string::npos);
  // All 96 entries describe the same range, 0x9000 + 0x100 = 0x9100, which is thus where the image
  // ends.
  EXPECT_EQ(read_bytes(dir_ / "flash.img").size(), 0x9100u);
}

// One way for a run to fail. The name becomes part of the test's name, so it may hold letters,
// digits and underscores only. The fields with defaults come last, so that a case which needs
// neither can leave them out.
struct failure_case {
  const char* name;
  std::function<void(const fs::path& dir)> make;  // lays out the work folder
  std::string arg;
  // The complete standard error, not a fragment: where warnings come before the failure, they
  // belong in it too.
  std::string err;
  bool listed = false;  // the listing is printed before this failure is found
  std::vector<std::string> options = {};  // given before the dump
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

// Joins the fixture, with its work folder and run(), to a parameter, which is what TEST_P needs.
// The other parameterised suites below are built the same way.
class Failure : public Cli, public testing::WithParamInterface<failure_case> {};

// Every failure: one line on stderr, status 2, no command line, the folder as it was.
TEST_P(Failure, ReportsOneLineAndLeavesEverythingAsItWas) {
  // The folder is laid out before its names are recorded, so that the comparison after the run
  // covers the files the case made as well as any the run might have added.
  GetParam().make(dir_);
  const std::set<std::string> before = files();
  std::vector<std::uint8_t> dump;
  // Bytes are kept for regular files alone. A missing dump has none, a folder cannot be read as
  // one, and opening a fifo that has no writer would block the test. For the empty path, dir_ / ""
  // is the work folder itself, which this condition skips too.
  if (fs::is_regular_file(dir_ / GetParam().arg)) dump = read_bytes(dir_ / GetParam().arg);

  std::vector<std::string> args = GetParam().options;
  // The dump goes after the options, so that a case can give "--" and then a name such as -x.bin,
  // which would otherwise be read as an option.
  args.push_back(GetParam().arg);
  // Root passes over permission bits, so under a root test run the unreadable dump would open
  // without an error. The option has no effect when the tests already run as another user.
  const result r = run(args, {.unprivileged = true});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.out.find("write_flash"), std::string::npos);
  // Standard output must be empty when the failure comes before the listing, and must hold
  // something when the case says that the listing was already printed.
  EXPECT_EQ(r.out.empty(), !GetParam().listed);
  EXPECT_EQ(files(), before);
  if (!dump.empty()) {
    // The unreadable case took away all permissions, so the owner's read bit is put back before
    // the test reads the file. perm_options::add leaves the other bits as they are.
    fs::permissions(dir_ / GetParam().arg, fs::perms::owner_read, fs::perm_options::add);
    EXPECT_TRUE(read_bytes(dir_ / GetParam().arg) == dump);
  }
}

// Writes a dump whose table and contents come from the same layout. Cases use it where the dump
// itself is well formed and the failure comes from its size, its name, its permissions or where a
// partition ends.
void write_dump(const fs::path& path, std::size_t size, const std::vector<entry>& layout) {
  write_bytes(path, dump_builder::dump(size, dump_builder::table(layout), layout));
}

// The sizes and names sit right at their limits. A table at 0x8000 needs 32768 + 3072 = 35840
// bytes, so 35839 is one too few. A name of 253 characters becomes 257 with .img, over the 255
// that common Linux filesystems allow.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    testing::Values(
        failure_case{"missing", [](const fs::path&) {}, "missing.bin",
                     "flashimg: missing.bin: No such file or directory\n"},
        failure_case{"missing_with_a_space", [](const fs::path&) {}, "no such.bin",
                     "flashimg: 'no such.bin': No such file or directory\n"},
        failure_case{"missing_with_a_newline", [](const fs::path&) {}, "no\nsuch.bin",
                     "flashimg: 'no'$'\\n''such.bin': No such file or directory\n"},
        failure_case{"missing_with_a_leading_dash", [](const fs::path&) {}, "-x.bin",
                     "flashimg: -x.bin: No such file or directory\n", false, {"--"}},
        failure_case{"empty_path", [](const fs::path&) {}, "", "flashimg: '': No such file or directory\n"},
        failure_case{"directory", [](const fs::path& d) { fs::create_directory(d / "d.bin"); }, "d.bin",
                     "flashimg: d.bin: Is a directory\n"},
        failure_case{"fifo", [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "f.bin").c_str(), 0644), 0); },
                     "f.bin", "flashimg: f.bin: not a regular file\n"},
        failure_case{"unreadable",
                     [](const fs::path& d) {
                       // The contents are those of a usable dump, so that the permissions are the
                       // one thing left to fail on.
                       write_dump(d / "u.bin", 0x10000, small_layout);
                       fs::permissions(d / "u.bin", fs::perms::none);
                     },
                     "u.bin", "flashimg: u.bin: Permission denied\n"},
        failure_case{"one_byte_too_short",
                     [](const fs::path& d) { write_dump(d / "s.bin", 0x8000 + 3071, {}); }, "s.bin",
                     "flashimg: s.bin: too short to hold a partition table at 0x8000 (35839 bytes)\n"},
        failure_case{"too_short_for_the_table_at_the_given_offset",
                     [](const fs::path& d) { write_dump(d / "s.bin", 0x10000, small_layout); }, "s.bin",
                     "flashimg: s.bin: too short to hold a partition table at 0x10000 (65536 bytes)\n", false,
                     {"--partition-table-offset=0x10000"}},
        failure_case{"table_offset_far_past_the_end",
                     [](const fs::path& d) { write_dump(d / "s.bin", 0x10000, small_layout); }, "s.bin",
                     "flashimg: s.bin: too short to hold a partition table at 0xfffff000 (65536 bytes)\n", false,
                     {"--partition-table-offset", "0xfffff000"}},
        failure_case{"image_name_too_long_for_its_folder",
                     [](const fs::path& d) { write_dump(d / std::string(253, 'n'), 0x10000, small_layout); },
                     std::string(253, 'n'), "flashimg: " + std::string(253, 'n') + ".img: File name too long\n"},
        failure_case{"empty_table_erased",
                     [](const fs::path& d) { write_bytes(d / "e.bin", std::vector<std::uint8_t>(0x8000 + 3072, 0xFF)); },
                     "e.bin", "flashimg: e.bin: there is no partition table at 0x8000 (its first entry is erased)\n"},
        failure_case{"empty_table_of_a_checksum_entry_alone",
                     [](const fs::path& d) { write_bytes(d / "e.bin", dump_builder::dump(0x10000, dump_builder::table({}), {})); },
                     "e.bin", "flashimg: e.bin: there is no partition table at 0x8000 (its first entry is the checksum entry)\n"},
        failure_case{"empty_table_with_a_table_elsewhere",
                     [](const fs::path& d) {
                       // The partition starts at 0x11000, just past the 0x1000 sector of the table
                       // at 0x10000, so this table would be usable if the user gave its offset.
                       const std::vector<entry> layout = {{"nvs", 1, 2, 0x11000, 0x4000}};
                       // The 3072 bytes of 0xFF take the place of the table at 0x8000, which makes
                       // its first entry erased. The real table is put in by the next step.
                       auto dump = dump_builder::dump(0x20000, std::vector<std::uint8_t>(3072, 0xFF), layout);
                       dump_builder::put(dump, 0x10000, dump_builder::table(layout));
                       write_bytes(d / "e.bin", dump);
                     },
                     "e.bin",
                     "flashimg: e.bin: there is no partition table at 0x8000 (its first entry is erased); a partition "
                     "table with a matching checksum is at 0x10000: run flashimg with --partition-table-offset 0x10000\n"},
        // ESP-AT keeps tables of its own (at_customize) further in: the whole dump is searched.
        failure_case{"empty_table_with_tables_further_in",
                     [](const fs::path& d) {
                       const std::vector<entry> customize = {{"mfg_nvs", 1, 2, 0x31000, 0x1c000}};
                       const std::vector<entry> more = {{"fatfs", 1, 0x81, 0x70000, 0x80000}};
                       // The layout is empty because the tables written below describe partitions
                       // of their own. The dump is 0x100000 bytes long, so that the second table,
                       // at 0xf0000, lies near its end and is found only by a search that goes
                       // that far.
                       auto dump = dump_builder::dump(0x100000, std::vector<std::uint8_t>(3072, 0xFF), {});
                       dump_builder::put(dump, 0x30000, dump_builder::table(customize));
                       dump_builder::put(dump, 0xf0000, dump_builder::table(more));
                       write_bytes(d / "e.bin", dump);
                     },
                     "e.bin",
                     "flashimg: e.bin: there is no partition table at 0x8000 (its first entry is erased); partition "
                     "tables with a matching checksum are at 0x30000 and 0xf0000: run flashimg with "
                     "--partition-table-offset 0x30000 or 0xf0000\n"},
        // Nearest to where the table was looked for first, at most three; a table whose checksum
        // fails (0x70000, the nearest) is none.
        failure_case{"given_offset_with_tables_on_both_sides",
                     [](const fs::path& d) {
                       // The dump's own table stays in place at 0x8000. That is why the expected
                       // message also offers a run without --partition-table-offset: the default
                       // offset would work.
                       auto dump = dump_builder::dump(0x210000, dump_builder::table(small_layout), small_layout);
                       // The magic is stored little-endian, so the bytes 0x34, 0x12 are reported
                       // as 0x1234.
                       dump_builder::put(dump, 0x80000, {0x34, 0x12});
                       auto broken = dump_builder::table(small_layout);
                       // Three entries of 32 bytes take 0x60 bytes and the digest starts 16 bytes
                       // into the checksum entry after them, so 0x70 is its first byte. Flipping
                       // one bit there leaves all entries readable while the checksum fails.
                       broken[0x70] ^= 1;
                       dump_builder::put(dump, 0x70000, broken);
                       // Distances from the given 0x80000 are 0x50000 for the table at 0x30000,
                       // 0x70000 for 0xf0000, 0x78000 for 0x8000 and 0x180000 for 0x200000. The
                       // message lists the first three in that order, and the last one falls
                       // outside the limit of three.
                       for (const std::size_t at : {0x30000, 0xf0000, 0x200000}) {
                         dump_builder::put(dump, at, dump_builder::table({{"nvs", 1, 2, 0x9000, 0x4000}}));
                       }
                       write_bytes(d / "g.bin", dump);
                     },
                     "g.bin",
                     "flashimg: g.bin: there is no partition table at 0x80000 (its first entry has magic 0x1234, not "
                     "0x50aa); partition tables with a matching checksum are at 0x30000, 0xf0000 and 0x8000: run "
                     "flashimg without --partition-table-offset or with --partition-table-offset 0x30000 or 0xf0000\n",
                     false, {"--partition-table-offset=0x80000"}},
        failure_case{"given_offset_where_there_is_no_table",
                     [](const fs::path& d) {
                       auto dump = dump_builder::dump(0x20000, dump_builder::table(small_layout), small_layout);
                       // 0x10000 is where the factory partition starts, so the bytes overwritten
                       // here are app data and the table at 0x8000 still matches its checksum. It
                       // is the one table left to suggest, and it needs no option.
                       dump_builder::put(dump, 0x10000, {0x34, 0x12});
                       write_bytes(d / "g.bin", dump);
                     },
                     "g.bin",
                     "flashimg: g.bin: there is no partition table at 0x10000 (its first entry has magic 0x1234, not "
                     "0x50aa); a partition table with a matching checksum is at 0x8000: run flashimg without "
                     "--partition-table-offset\n",
                     false, {"--partition-table-offset=0x10000"}},
        failure_case{"partition_past_the_end",
                     [](const fs::path& d) {
                       // The app ends at 0x10000 + 0x10000 = 0x20000, twice the length of the
                       // dump. The command in the message asks for a whole flash size that covers
                       // the end: 0x100000 here, and 0x200000 in the later case whose partition
                       // ends at 0x10f000.
                       write_dump(d / "p.bin", 0x10000, {{"nvs", 1, 2, 0x9000, 0x4000}, {"app", 0, 0, 0x10000, 0x10000}});
                     },
                     "p.bin", "flashimg: p.bin: partition 1 'app' ends at 0x20000, past the end of the dump at 0x10000: the dump is "
                     "cut short; read the whole flash with esptool.py read_flash 0 0x100000 p.bin\n",
                     true},
        failure_case{"partition_ending_past_4_GiB",
                     [](const fs::path& d) {
                       // 0xfffff000 + 0x2000 = 0x100001000 does not fit in 32 bits. A 32-bit sum
                       // would wrap to 0x1000 and look as if it lay inside the dump, so the
                       // expected text shows that the end is worked out in a wider type.
                       write_dump(d / "w.bin", 0x10000, {{"nvs", 1, 2, 0x9000, 0x4000}, {"far", 1, 0x82, 0xfffff000, 0x2000}});
                     },
                     // The checks of what the dump holds come first, as for every dump.
                     "w.bin", "flashimg: w.bin: warning: the table has no app partition, so nothing can boot from the image\n"
                     "flashimg: w.bin: warning: the last partition ends at 0x100001000, past the 1 MB flash size in the "
                     "bootloader's header: the bootloader will refuse this table, so the image will not boot\n"
                     "flashimg: w.bin: partition 1 'far' ends at 0x100001000, past the end of the dump at 0x10000, and no "
                     "flash is that large: the table is likely corrupt\n",
                     true},
        failure_case{"rf_partition_larger_than_the_dump",
                     [](const fs::path& d) { write_dump(d / "r.bin", 0x10000, {{"phy_init", 1, 1, 0xf000, 0x100000}}); },
                     "r.bin", "flashimg: r.bin: warning: the table has no app partition, so nothing can boot from the image\n"
                     "flashimg: r.bin: warning: the last partition ends at 0x10f000, past the 1 MB flash size in the "
                     "bootloader's header: the bootloader will refuse this table, so the image will not boot\n"
                     "flashimg: r.bin: partition 0 'phy_init' ends at 0x10f000, past the end of the dump at 0x10000: the "
                     "dump is cut short; read the whole flash with esptool.py read_flash 0 0x200000 r.bin\n",
                     true},
        failure_case{"dump_named_like_its_image",
                     [](const fs::path& d) { write_dump(d / "flash.img", 0x10000, small_layout); }, "flash.img",
                     "flashimg: flash.img: the image flash.img would replace the dump itself; rename the dump first\n",
                     false},
        failure_case{"image_name_is_a_symbolic_link_to_the_dump",
                     [](const fs::path& d) {
                       write_dump(d / "board.dump", 0x10000, small_layout);
                       // The image of board.bin would be named board.img, and both names lead to
                       // board.dump. Comparing names would miss this, so the check has to compare
                       // the files that the names resolve to. The link targets are relative to the
                       // folder that holds the links.
                       fs::create_symlink("board.dump", d / "board.img");
                       fs::create_symlink("board.dump", d / "board.bin");
                     },
                     "board.bin",
                     "flashimg: board.bin: the image board.img would replace the dump itself; rename the dump first\n",
                     false},
        failure_case{"image_name_is_a_hard_link_to_the_dump",
                     [](const fs::path& d) {
                       write_dump(d / "hl.bin", 0x10000, small_layout);
                       // A hard link has no target to resolve: hl.bin and hl.img are two equal
                       // names of one file, which can be told from its device and inode numbers
                       // but not from its path.
                       fs::create_hard_link(d / "hl.bin", d / "hl.img");
                     },
                     "hl.bin", "flashimg: hl.bin: the image hl.img would replace the dump itself; rename the dump first\n",
                     false}),
    [](const auto& info) { return info.param.name; });

// A dump cut where no check expects it (here before its NVS partition, which --nvs-set must
// read) fails as any failure does, never by a signal: one line, status 2, no file.
TEST_F(Cli, AReadPastTheCutDumpIsOneLineNotASignal) {
  // The sample is generated under another name and removed once read, so that cut.bin is the only
  // file in the folder when the runs start.
  make_sample_dump(dir_ / "full.bin");
  std::vector<std::uint8_t> dump = read_bytes(dir_ / "full.bin");
  fs::remove(dir_ / "full.bin");
  dump.resize(0x8c00);  // the table's 3072 bytes, and nothing of nvs at 0x9000
  write_bytes(dir_ / "cut.bin", dump);
  // The same edit is tried with the plain output and with --json, since the failure must come out
  // as one line on standard error in either mode.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--nvs-set", "a:b=u8:1", "cut.bin"},
                                               std::vector<std::string>{"--json", "--nvs-set", "a:b=u8:1", "cut.bin"}}) {
    const result r = run(args);
    // run() reports a death by signal as 128 plus the signal's number, so an abort or a bus error
    // would show up here as a status other than 2.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("flashimg: cut.bin: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The C++ runtime prints a line with "terminate" when an exception is not caught. Looking for
    // the word tells a reported failure from an escaped exception.
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    EXPECT_EQ(files(), std::set<std::string>{"cut.bin"});
  }
}

// A plain create asks for 0666 and the umask clears bits from it: 022 leaves 0644, 077 leaves 0600
// and 0 leaves 0666. An image first created with a private mode and then renamed would fail unless
// its mode were set to match.
TEST_F(Cli, NewImageGetsThePermissionsOfAPlainCreate) {
  write_bytes(dir_ / "flash.bin", small_dump());
  for (const auto& [mask, mode] : std::vector<std::pair<mode_t, fs::perms>>{
           {022, fs::perms(0644)}, {077, fs::perms(0600)}, {0, fs::perms(0666)}}) {
    // Removed before each run, so that the mode seen is that of a newly created image and not one
    // carried over from the previous pass.
    fs::remove(dir_ / "flash.img");
    ASSERT_EQ(run({"flash.bin"}, {.umask = mask}).status, 0);
    EXPECT_EQ(fs::status(dir_ / "flash.img").permissions(), mode) << mask;
  }
}

TEST_F(Cli, ReplacesAnExistingImage) {
  const auto dump = small_dump();
  write_bytes(dir_ / "flash.bin", dump);
  // The old image is much shorter than the new one and has other contents, so the comparison below
  // can hold only if the file was fully replaced.
  write_bytes(dir_ / "flash.img", std::vector<std::uint8_t>(100, 'x'));
  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img"}));
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(dump, 0x20000, 0xd000, 0x1000));
}

// A failure while the image is written keeps the old image and leaves no other file.
class WriteFailure : public Cli {
 protected:
  // The base SetUp has to run first, because it creates dir_. The old image is 5000 bytes of 'o',
  // which no conversion of the sample dump could give, so any write to it would be noticed.
  void SetUp() override {
    Cli::SetUp();
    make_sample_dump(dir_ / "flash.bin");
    old_image_ = std::vector<std::uint8_t>(5000, 'o');
    write_bytes(dir_ / "flash.img", old_image_);
  }
  // What the failed writes in this suite have in common. Each test brings about its own failure
  // and passes the exact error line here, and the command line must be missing so that nobody
  // flashes an image that was not written.
  void expect_failed(const result& r, const std::string& err) {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out.find("write_flash"), std::string::npos);
    EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img"}));
    EXPECT_TRUE(read_bytes(dir_ / "flash.img") == old_image_);
  }
  std::vector<std::uint8_t> old_image_;
};

// The limit of 0x10000 bytes is far below the 4 MiB image. Linux answers a write past the limit
// with SIGXFSZ, which kills by default, so to exit with 2 and this message the program must not be
// ended by that signal. The limit also holds for the captured output, which is small enough to
// fit.
TEST_F(WriteFailure, FileSizeLimitPrintsNoCommandLine) {
  const result r = run({"flash.bin"}, {.file_size_limit = 0x10000});
  expect_failed(r, "flashimg: flash.img: File too large\n");
  // The listing is complete although the image failed, which fixes the order of the output: first
  // the listing, then the image, and the write_flash line only after that.
  EXPECT_EQ(r.out, sample_listing);
}

TEST_F(WriteFailure, FolderNotWritable) {
  // The old image itself could still be written to, but a folder with mode 0555 allows no new file
  // in it. The failure is therefore expected when the image is created, as the message says.
  fs::permissions(dir_, fs::perms(0555));
  const result r = run({"flash.bin"}, {.unprivileged = true});
  // Restored right after the run and before any check, so that the folder can be cleaned up
  // whatever the checks find.
  fs::permissions(dir_, fs::perms(0755));
  expect_failed(r, "flashimg: flash.img: cannot create the image: Permission denied\n");
}

// A file cannot be renamed over a folder, so this run gets as far as replacing the image and fails
// there. The listing is already out by then, and the new file has to be removed again, since
// files() would show it.
TEST_F(Cli, ImageNameTakenByAFolderFailsWithoutAStrayFile) {
  write_bytes(dir_ / "flash.bin", small_dump());
  fs::create_directory(dir_ / "flash.img");
  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flashimg: flash.img: cannot replace the image: Is a directory\n");
  EXPECT_EQ(r.out, small_listing);
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img"}));
}

TEST_F(Cli, FailedStandardOutputFailsTheRunBeforeTheImage) {
  write_bytes(dir_ / "flash.bin", small_dump());
  // Writing to /dev/full fails with "No space left on device". Standard output may be buffered, so
  // the error can surface as late as a flush, and the missing flash.img shows that the program
  // finds it before it writes the image.
  const result r = run({"flash.bin"}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flashimg: standard output: No space left on device\n");
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));
  // With a working output this command line exits with 1. The failed write takes precedence and
  // turns that into 2.
  EXPECT_EQ(run({}, {.stdout_path = "/dev/full"}).status, 2);  // the usage text too
}

// The folder name has a dot and the dump's name has none. A search for the extension over the
// whole path would find ".d/flash" and name the image dumps.img, so the extension must be looked
// for in the last part of the path alone.
TEST_F(Cli, ImageIsWrittenBesideTheDump) {
  fs::create_directory(dir_ / "dumps.d");
  write_bytes(dir_ / "dumps.d" / "flash", small_dump());
  const result r = run({"dumps.d/flash"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, small_listing + "\n" + write_flash("dumps.d/flash.img"));
  EXPECT_EQ(files(), (std::set<std::string>{"dumps.d", "dumps.d/flash", "dumps.d/flash.img"}));
}

TEST_F(Cli, PrintedCommandQuotesNamesAShellWouldSplitOrAnOptionParserWouldTake) {
  // Each pair is a dump name and the image name as the command shows it. A space or $ needs single
  // quotes, a quote inside is written as '"'"', and control characters become $'...' pieces. A
  // leading dash gets ./ in front, since quotes would not stop esptool.py from reading it as an
  // option.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my dump.bin", "'my dump.img'"}, {"it's.bin", "'it'\"'\"'s.img'"}, {"$(id).bin", "'$(id).img'"},
      {"new\nline.bin", "'new'$'\\n''line.img'"}, {"\x1b[2J.bin", "''$'\\033''[2J.img'"},
      {"-x.bin", "./-x.img"}, {"-my x.bin", "'./-my x.img'"}};
  for (const auto& [dump, shown] : cases) {
    write_bytes(dir_ / dump, small_dump());
    // The four characters cut off are ".bin", with which the names in the list above end.
    const std::string image = dump.substr(0, dump.size() - 4) + ".img";
    const result r = run({"--", dump});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, small_listing + "\n" + write_flash(shown));
    // The file on disk carries the raw name. Quotes, escapes and the ./ belong to the printed
    // command alone.
    EXPECT_TRUE(fs::is_regular_file(dir_ / image)) << image;
  }
}

// One change to a good dump and what it does to the output. The change edits the bytes in memory
// before the dump is written, and the warning is given without the prefix that the test puts in
// front.
struct warning_case {
  const char* name;
  std::function<void(std::vector<std::uint8_t>& dump)> change;
  std::string listing;
  std::string warning;  // "" for none
};

void PrintTo(const warning_case& c, std::ostream* os) { *os << c.name; }

class Warning : public Cli, public testing::WithParamInterface<warning_case> {};

// A warning is one more line on stderr; the listing, the command line and the image are
// what they are without it.
TEST_P(Warning, AddsOneLineAndChangesNothingElse) {
  std::vector<std::uint8_t> dump = small_dump();
  // The dump is changed before it is written and then also serves as the source of the expected
  // image, so the altered table bytes are expected in the image as they are.
  GetParam().change(dump);
  write_bytes(dir_ / "flash.bin", dump);
  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, GetParam().warning.empty() ? "" : "flashimg: flash.bin: warning: " + GetParam().warning + "\n");
  EXPECT_EQ(r.out, GetParam().listing + "\n" + write_flash("flash.img"));
  const bool empty = GetParam().listing.empty();
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(dump, empty ? 0 : 0x20000, 0xd000, empty ? 0 : 0x1000));
}

const std::string bad_checksum =
    "the partition table's MD5 checksum does not match: the bootloader will refuse this table, "
    "so the image will not boot (the dump is likely corrupt or its table was edited)";

// The checksum entry follows three 32-byte entries, at 0x8000 + 3 * 32. Its digest starts at byte
// 16, so byte 20 lies inside it and flipping one bit there breaks the match. Filling all 32 bytes
// with 0xFF makes a table that simply ends without a checksum, which draws no warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, Warning,
    testing::Values(
        warning_case{"checksum_right", [](auto&) {}, small_listing, ""},
        warning_case{"checksum_wrong", [](auto& d) { d[0x8000 + 3 * 32 + 20] ^= 1; }, small_listing, bad_checksum},
        warning_case{"checksum_absent",
                     [](auto& d) { std::fill_n(d.begin() + 0x8000 + 3 * 32, 32, 0xFF); }, small_listing, ""},
        warning_case{"foreign_magic",
                     [](auto& d) {
                       // Entry 1 starts 32 bytes into the table and its first two bytes are the
                       // magic, low byte first, giving 0x1234. The entry is still listed, with its
                       // other fields unchanged.
                       d[0x8000 + 32] = 0x34;
                       d[0x8000 + 33] = 0x12;
                       // The checksum entry is erased as well, because the digest no longer fits
                       // the changed entry and a second warning would be printed beside the one
                       // this case is about.
                       std::fill_n(d.begin() + 0x8000 + 3 * 32, 32, 0xFF);
                     },
                     small_listing.substr(0, small_listing.find("partition 1:")) +
                         "partition 1:\n\tmagic=0x1234" +
                         small_listing.substr(small_listing.find("\n\ttype", small_listing.find("partition 1:"))),
                     "entry 1 has magic 0x1234, not 0x50aa: this is likely encrypted flash, not a whole-flash "
                     "dump, or a table built for another offset than 0x8000"}),
    [](const auto& info) { return info.param.name; });

// A command line with all that it should produce. The out text "help" is a marker and not a
// literal expectation: it tells the test to compare just the beginning of the help text.
struct options_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const options_case& c, std::ostream* os) { *os << c.name; }

class Options : public Cli, public testing::WithParamInterface<options_case> {};

// Options that end the run, and command lines that name no dump or are wrong: what is
// printed where, the status, and no file made.
TEST_P(Options, PrintWhatTheyShouldAndMakeNoFile) {
  // A usable dump lies in the folder for each case, so when no image appears the cause is the
  // command line and not a missing input.
  write_bytes(dir_ / "flash.bin", small_dump());
  const result r = run(GetParam().args);
  EXPECT_EQ(r.status, GetParam().status);
  if (GetParam().out == "help") {
    // The first 40 characters are the usage line of 35, its newline and the word "Turn". That is
    // enough to tell the help from the usage text without repeating the whole of it here.
    EXPECT_EQ(r.out.substr(0, 40), "Usage: flashimg [OPTION]... DUMP...\nTurn");
  } else {
    EXPECT_EQ(r.out, GetParam().out);
  }
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));
}

// A command line error is two lines on standard error: the reason, then the hint at --help. The
// cases that use it expect status 1 and nothing on standard output.
std::string usage_error(const std::string& line) {
  return "flashimg: " + line + "\nTry 'flashimg --help' for more information.\n";
}
// The version comes from a macro given by the build, so the expected text follows the build's
// version without a change here.
const std::string version = std::string("flashimg ") + FLASHIMG_VERSION + "\n";

// A value may itself start with a dash, so -4096 is read as the offset and refused as a number.
// 0x8800 leaves 0x800 over when divided by 0x1000. 99999999999999999999 exceeds 64 bits and must
// be reported as too large, neither wrapping to a small offset nor being called no number.
INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    testing::Values(
        options_case{"help", {"--help"}, 0, "help", ""},
        options_case{"help_short", {"-h"}, 0, "help", ""},
        options_case{"help_after_a_dump", {"flash.bin", "--help"}, 0, "help", ""},
        options_case{"version", {"--version"}, 0, version, ""},
        options_case{"version_short", {"-V"}, 0, version, ""},
        options_case{"no_dump_after_options", {"-v", "--partition-table-offset", "0x10000"}, 1, usage, ""},
        options_case{"no_dump_after_the_end_of_options", {"--"}, 1, usage, ""},
        options_case{"help_after_the_end_of_options_is_a_dump", {"--", "--help"}, 2, "",
                     "flashimg: --help: No such file or directory\n"},
        options_case{"dash_alone_is_a_dump", {"-"}, 2, "", "flashimg: -: No such file or directory\n"},
        options_case{"unknown_long", {"--bogus"}, 1, "", usage_error("--bogus: unknown option")},
        options_case{"unknown_short", {"-x"}, 1, "", usage_error("-x: unknown option")},
        options_case{"unknown_after_a_dump", {"flash.bin", "-q"}, 1, "", usage_error("-q: unknown option")},
        options_case{"unknown_with_a_newline", {"--a\nb"}, 1, "", usage_error("'--a'$'\\n''b': unknown option")},
        options_case{"flag_given_a_value", {"--verbose=1", "flash.bin"}, 1, "",
                     usage_error("--verbose: takes no value")},
        options_case{"offset_missing", {"flash.bin", "--partition-table-offset"}, 1, "",
                     usage_error("--partition-table-offset: needs a value")},
        options_case{"offset_not_a_number", {"--partition-table-offset", "8k", "flash.bin"}, 1, "",
                     usage_error("--partition-table-offset: 8k: not a number (give hex like 0x10000, or decimal)")},
        options_case{"offset_empty", {"--partition-table-offset=", "flash.bin"}, 1, "",
                     usage_error("--partition-table-offset: '': not a number (give hex like 0x10000, or decimal)")},
        options_case{"offset_bare_prefix", {"--partition-table-offset=0x", "flash.bin"}, 1, "",
                     usage_error("--partition-table-offset: 0x: not a number (give hex like 0x10000, or decimal)")},
        options_case{"offset_negative", {"--partition-table-offset", "-4096", "flash.bin"}, 1, "",
                     usage_error("--partition-table-offset: -4096: not a number (give hex like 0x10000, or decimal)")},
        options_case{"offset_unaligned", {"--partition-table-offset=0x8800", "flash.bin"}, 1, "",
                     usage_error("--partition-table-offset: 0x8800: not a multiple of 0x1000")},
        options_case{"offset_zero", {"--partition-table-offset=0", "flash.bin"}, 1, "",
                     usage_error("--partition-table-offset: 0: the offset must be above 0")},
        options_case{"offset_past_4_GiB", {"--partition-table-offset=0x100000000", "flash.bin"}, 1, "",
                     usage_error("--partition-table-offset: 0x100000000: the partition table would end past "
                                 "the 4 GiB of flash addresses")},
        options_case{"offset_beyond_64_bits", {"--partition-table-offset=99999999999999999999", "flash.bin"}, 1, "",
                     usage_error("--partition-table-offset: 99999999999999999999: the partition table would end "
                                 "past the 4 GiB of flash addresses")},
        // An option the chosen output would ignore: the user would believe it was followed.
        options_case{"show_secrets_without_nvs", {"--show-secrets", "flash.bin"}, 1, "",
                     usage_error("--show-secrets: does nothing without --nvs or --nvs-csv, the outputs that print NVS "
                                 "values")},
        options_case{"show_secrets_with_csv", {"--csv", "--show-secrets", "flash.bin"}, 1, "",
                     usage_error("--show-secrets: does nothing without --nvs or --nvs-csv, the outputs that print NVS "
                                 "values")},
        options_case{"output_with_nvs_csv", {"--nvs-csv", "-o", "x.img", "flash.bin"}, 1, "",
                     usage_error("--output: does nothing with --nvs-csv, which writes no image")},
        options_case{"erase_with_nvs_csv", {"--nvs-csv", "--erase=nvs", "flash.bin"}, 1, "",
                     usage_error("--erase: does nothing with --nvs-csv, which writes no image")},
        options_case{"output_with_csv", {"-o", "x.img", "--csv", "flash.bin"}, 1, "",
                     usage_error("--output: does nothing with --csv, which writes no image")},
        options_case{"output_with_map", {"--map", "--output=x.img", "flash.bin"}, 1, "",
                     usage_error("--output: does nothing with --map, which writes no image")},
        options_case{"output_with_nvs", {"--nvs", "-ox.img", "flash.bin"}, 1, "",
                     usage_error("--output: does nothing with --nvs, which writes no image")},
        options_case{"output_with_split", {"--split", "parts", "-o", "x.img", "flash.bin"}, 1, "",
                     usage_error("--output: does nothing with --split, which writes no image")},
        options_case{"keep_rf_with_csv", {"--csv", "--keep-rf", "flash.bin"}, 1, "",
                     usage_error("--keep-rf: does nothing with --csv, which writes no image")},
        options_case{"keep_rf_with_nvs", {"--keep-rf", "--nvs", "flash.bin"}, 1, "",
                     usage_error("--keep-rf: does nothing with --nvs, which writes no image")},
        options_case{"erase_with_csv", {"--erase", "nvs", "--csv", "flash.bin"}, 1, "",
                     usage_error("--erase: does nothing with --csv, which writes no image")},
        options_case{"erase_with_nvs", {"--nvs", "--erase=nvs", "flash.bin"}, 1, "",
                     usage_error("--erase: does nothing with --nvs, which writes no image")},
        // The write_flash line's options with the outputs that print no line.
        options_case{"port_with_csv", {"--csv", "--port", "/dev/ttyACM0", "flash.bin"}, 1, "",
                     usage_error("--port: does nothing with --csv, which prints no write_flash line")},
        options_case{"baud_with_nvs", {"--baud=460800", "--nvs", "flash.bin"}, 1, "",
                     usage_error("--baud: does nothing with --nvs, which prints no write_flash line")},
        options_case{"esptool_with_map", {"--map", "--esptool", "esptool.py", "flash.bin"}, 1, "",
                     usage_error("--esptool: does nothing with --map, which prints no write_flash line")},
        options_case{"flash_size_with_nvs_csv", {"--nvs-csv", "--flash-size", "4MB", "flash.bin"}, 1, "",
                     usage_error("--flash-size: does nothing with --nvs-csv, which prints no write_flash line")},
        options_case{"show_secrets_with_split_alone", {"--split", "parts", "--show-secrets", "flash.bin"}, 1, "",
                     usage_error("--show-secrets: does nothing without --nvs or --nvs-csv, the outputs that print NVS "
                                 "values")}),
    [](const auto& info) { return info.param.name; });

// Looks for each spelling as a substring, so the layout of the help text may change freely. The
// entry for "--" has spaces on both sides, since the bare dashes would match the start of any long
// option.
TEST_F(Cli, HelpListsEveryOption) {
  const result r = run({"--help"});
  ASSERT_EQ(r.status, 0);
  for (const char* option : {"-h, --help", "-V, --version", "-v, --verbose", "-o, --output=PATH", "--partition-table-offset=OFFSET",
                             "--keep-rf", "--erase=LABEL", "--port=PORT", "--baud=N", "--flash-mode=MODE",
                             "--flash-freq=FREQ", "--flash-size=SIZE", "--esptool=COMMAND", "--nvs", "--show-secrets",
                             "--csv", "--split=DIR", "--map", "--strict", "  --  "}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

// These options end the run before a dump is looked at, so they need their own check that a failed
// write is noticed. The status is 2, where 0 would tell a script that the text was delivered.
TEST_F(Cli, HelpAndVersionOnAFullStandardOutputFail) {
  for (const char* option : {"--help", "--version"}) {
    const result r = run({option}, {.stdout_path = "/dev/full"});
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.err, "flashimg: standard output: No space left on device\n") << option;
  }
}

// A dump whose table is at 0x10000, with 0x8000 erased.
std::vector<std::uint8_t> dump_with_table_at_0x10000() {
  const std::vector<entry> layout = {
      {"nvs", 1, 2, 0x11000, 0x4000}, {"phy_init", 1, 1, 0x15000, 0x1000}, {"factory", 0, 0, 0x20000, 0x10000}};
  // The builder places the table it is given at 0x8000, so it gets 3072 bytes of 0xFF and the real
  // table is copied to 0x10000 afterwards. The first partition starts at 0x11000 to leave that
  // sector free.
  auto dump = dump_builder::dump(0x30000, std::vector<std::uint8_t>(3072, 0xFF), layout);
  const auto table = dump_builder::table(layout);
  std::copy(table.begin(), table.end(), dump.begin() + 0x10000);
  return dump;
}

TEST_F(Cli, PartitionTableOffsetReadsTheTableThere) {
  const auto dump = dump_with_table_at_0x10000();
  write_bytes(dir_ / "flash.bin", dump);
  const std::string listing =
      "partition 0:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x02\n"
      "\t[pos.offset=0x00011000, pos.size=0x00004000]\n\tlabel='nvs             '\n\tflags=0000000000\n\n"
      "partition 1:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x01\n"
      "\t[pos.offset=0x00015000, pos.size=0x00001000]\n\tlabel='phy_init        '\n\tflags=0000000000\n\n"
      "partition 2:\n\tmagic=0x50aa\n\ttype=0000\n\tsubtype=0000\n"
      "\t[pos.offset=0x00020000, pos.size=0x00010000]\n\tlabel='factory         '\n\tflags=0000000000\n\n";
  // Three spellings of one offset: hex as a separate argument, decimal 65536 after the dump and
  // joined by "=", and hex with a capital X followed by the end of the options. All of them must
  // give identical results.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--partition-table-offset", "0x10000", "flash.bin"},
                                                                {"flash.bin", "--partition-table-offset=65536"},
                                                                {"--partition-table-offset=0X10000", "--", "flash.bin"}}) {
    // Without this, an image left by the previous spelling could pass the comparison even if the
    // current run had written none.
    fs::remove(dir_ / "flash.img");
    const result r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, listing + "\n" + write_flash("flash.img")) << args[0];
    // The dump's 0x8000 is erased: a bootloader built for the default offset finds no table.
    EXPECT_EQ(r.err, "flashimg: flash.bin: warning: no partition table is at 0x8000: a bootloader built with the default "
                     "CONFIG_PARTITION_TABLE_OFFSET finds none there, so the image boots only if the dump's bootloader was "
                     "built with CONFIG_PARTITION_TABLE_OFFSET=0x10000\n") << args[0];
    EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(dump, 0x30000, 0x15000, 0x1000)) << args[0];
  }
}

// The output is that of two separate runs, each under a heading with the dump's name, with an
// empty line between the blocks. A single dump gets no heading, as the other tests show. Each
// image is compared with its own dump, so one dump's state must not carry over into the next.
TEST_F(Cli, SeveralDumpsAreEachConvertedAsAlone) {
  const auto a = dump_builder::dump(0x20000, dump_builder::table(small_layout), small_layout, 1);
  const auto b = dump_builder::dump(0x20000, dump_builder::table(small_layout), small_layout, 2);
  write_bytes(dir_ / "a.bin", a);
  write_bytes(dir_ / "b.bin", b);
  const result r = run({"a.bin", "b.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "==> a.bin <==\n" + small_listing + "\n" + write_flash("a.img") + "\n==> b.bin <==\n" +
                       small_listing + "\n" + write_flash("b.img"));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_bytes(dir_ / "a.img") == image_of(a, 0x20000, 0xd000, 0x1000));
  EXPECT_TRUE(read_bytes(dir_ / "b.img") == image_of(b, 0x20000, 0xd000, 0x1000));
}

// The missing dump stands between two good ones, to show that the run goes on and that a later
// success does not reset the status to 0. No heading is printed for missing.bin, so standard
// output holds only blocks for dumps that could be read.
TEST_F(Cli, SeveralDumpsGoOnAfterOneFailsAndExit2) {
  write_bytes(dir_ / "a.bin", small_dump());
  std::vector<std::uint8_t> warned = small_dump();
  // Byte 20 of the checksum entry that follows the three entries lies inside the digest. This dump
  // is converted with a warning, which does not count as a failure.
  warned[0x8000 + 3 * 32 + 20] ^= 1;
  write_bytes(dir_ / "w.bin", warned);
  const result r = run({"a.bin", "missing.bin", "w.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "==> a.bin <==\n" + small_listing + "\n" + write_flash("a.img") + "\n==> w.bin <==\n" +
                       small_listing + "\n" + write_flash("w.img"));
  EXPECT_EQ(r.err, "flashimg: missing.bin: No such file or directory\n"
                   "flashimg: w.bin: warning: the partition table's MD5 checksum does not match: the bootloader "
                   "will refuse this table, so the image will not boot (the dump is likely corrupt or its table "
                   "was edited)\n");
  EXPECT_EQ(files(), (std::set<std::string>{"a.bin", "a.img", "w.bin", "w.img"}));
}

// A dump that fails lets the run go on, but a failed standard output concerns all dumps alike. The
// message is expected once, so the run has to end there, without an image for either dump.
TEST_F(Cli, SeveralDumpsStopWhenStandardOutputFails) {
  write_bytes(dir_ / "a.bin", small_dump());
  write_bytes(dir_ / "b.bin", small_dump());
  const result r = run({"a.bin", "b.bin"}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flashimg: standard output: No space left on device\n");
  EXPECT_EQ(files(), (std::set<std::string>{"a.bin", "b.bin"}));
}

// A second dump that would end up on the image of the first. The cases name a.bin first, since the
// test expects a.img to be written from it.
struct collision_case {
  const char* name;
  std::function<void(const fs::path& dir)> make;  // after a.bin and a.dump are there
  std::vector<std::string> args;
  std::string err;
};

void PrintTo(const collision_case& c, std::ostream* os) { *os << c.name; }

class Collision : public Cli, public testing::WithParamInterface<collision_case> {};

// A later dump whose image is the file an earlier dump of the run wrote fails, and that
// image stays the earlier dump's.
TEST_P(Collision, LaterDumpFailsAndTheEarlierImageStays) {
  const auto a = dump_builder::dump(0x20000, dump_builder::table(small_layout), small_layout, 1);
  write_bytes(dir_ / "a.bin", a);
  write_bytes(dir_ / "a.dump", dump_builder::dump(0x20000, dump_builder::table(small_layout), small_layout, 2));
  GetParam().make(dir_);
  // Taken after the case has made its own files, so that the set expected afterwards is this one
  // and a.img, with nothing else added by the failing dump.
  const std::set<std::string> before = files();
  const result r = run(GetParam().args);
  EXPECT_EQ(r.status, 2);
  // Nothing of the second dump may appear here, not even its heading, which means the collision is
  // found before any of its output is printed.
  EXPECT_EQ(r.out, "==> a.bin <==\n" + small_listing + "\n" + write_flash("a.img"));
  EXPECT_EQ(r.err, GetParam().err);
  std::set<std::string> after = before;
  after.insert("a.img");
  EXPECT_EQ(files(), after);
  EXPECT_TRUE(read_bytes(dir_ / "a.img") == image_of(a, 0x20000, 0xd000, 0x1000));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Collision,
    testing::Values(
        collision_case{"same_image_name", [](const fs::path&) {}, {"a.bin", "a.dump"},
                       "flashimg: a.dump: the image a.img was already written from a.bin in this run; rename one "
                       "of the dumps\n"},
        collision_case{"same_dump_twice", [](const fs::path&) {}, {"a.bin", "a.bin"},
                       "flashimg: a.bin: a.bin is named twice; its image is written once\n"},
        collision_case{"same_image_through_another_path", [](const fs::path& d) { fs::create_directory(d / "sub"); },
                       {"a.bin", "sub/../a.dump"},
                       "flashimg: sub/../a.dump: the image sub/../a.img was already written from a.bin in this "
                       "run; rename one of the dumps\n"},
        collision_case{"image_name_is_a_link_to_the_earlier_image",
                       [](const fs::path& d) {
                         // When the run starts, this link points to nothing, because a.img does
                         // not exist until the first dump is converted. A comparison made once at
                         // the start would miss it, so the image has to be checked when its own
                         // turn comes.
                         fs::create_symlink("a.img", d / "b.img");
                         fs::copy_file(d / "a.dump", d / "b.bin");
                       },
                       {"a.bin", "b.bin"},
                       "flashimg: b.bin: the image b.img was already written from a.bin in this run; rename one "
                       "of the dumps\n"}),
    [](const auto& info) { return info.param.name; });

// A small tmpfs over the work folder, in a mount namespace of this test's own.
class SmallFilesystem : public Cli {
 protected:
  // The base SetUp creates the folder that the tmpfs is mounted on. private_tmpfs returns an empty
  // string on success and otherwise the reason, in which case the test is skipped, for instance
  // where the user may not mount.
  void SetUp() override {
    Cli::SetUp();
    if (const std::string why = mounts::private_tmpfs(dir_, "256k"); !why.empty()) GTEST_SKIP() << why;
    mounted_ = true;
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped the test, so the flag keeps it from unmounting
    // something that was never mounted. The unmount comes before the inherited TearDown, because a
    // folder that is still a mount point cannot be removed.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    Cli::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(SmallFilesystem, FullPrintsNoCommandLineAndKeepsTheOldImage) {
  // 160 KiB of partitions: the dump and the old image fit in 256 KiB, a new image does not.
  const std::vector<entry> layout = {{"nvs", 1, 2, 0x9000, 0x4000}, {"app", 0, 0, 0x10000, 0x18000}};
  // The dump takes 0x28000 bytes, 160 KiB, and the old image two 4 KiB pages, which leaves less
  // than 90 KiB of the 256. The new image needs 160 KiB, so it runs out of space part way while
  // the old one is still there.
  write_bytes(dir_ / "flash.bin", dump_builder::dump(0x28000, dump_builder::table(layout), layout));
  const std::vector<std::uint8_t> old_image(5000, 'o');
  write_bytes(dir_ / "flash.img", old_image);
  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flashimg: flash.img: No space left on device\n");
  EXPECT_EQ(r.out.find("write_flash"), std::string::npos);
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img"}));
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == old_image);
}

TEST_F(SmallFilesystem, ReadOnlyPrintsNoCommandLineAndKeepsTheOldImage) {
  write_bytes(dir_ / "flash.bin", small_dump());
  const std::vector<std::uint8_t> old_image(5000, 'o');
  write_bytes(dir_ / "flash.img", old_image);
  // Remounted read-only after the files are written, since a remount keeps the contents. It sets
  // the mount's flags anew, so nosuid and nodev are given again and not dropped.
  ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
      << std::strerror(errno);
  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 2);
  // Only the beginning of the line and the system's text for EROFS are checked, so the words
  // between them, which tell the step that failed, are left open.
  EXPECT_EQ(r.err.rfind("flashimg: flash.img: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(std::strerror(EROFS)), std::string::npos) << r.err;
  EXPECT_EQ(r.out, small_listing);
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img"}));
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == old_image);
}

// 251 characters and .img make 255, the longest name common Linux filesystems take. A temporary
// file named by adding something to the image's name would be too long, so the image must be
// written without needing a longer name.
TEST_F(Cli, NameOfTheLongestLengthItsFolderAllows) {
  const std::string base(251, 'n');
  write_bytes(dir_ / base, small_dump());
  const result r = run({base});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_regular_file(dir_ / (base + ".img")));
}

// A label with an escape sequence and bytes outside printable ASCII.
const std::vector<entry> escape_layout = {{"\x1b[2J\x7f\x1f~ ok\xff", 1, 2, 0x9000, 0x4000}};

TEST_F(Cli, LabelsReachATerminalAsPrintableBytesOnly) {
  write_bytes(dir_ / "flash.bin", dump_builder::dump(0x10000, dump_builder::table(escape_layout), escape_layout));
  const result r = run({"flash.bin"}, {.stdout_to = options::stream::terminal});
  EXPECT_EQ(r.status, 0);
  // The escape, 0x7f, 0x1f and 0xff each become one '?', while '~' (0x7e), the last printable
  // ASCII character, and the space stay. One mark for each byte keeps the field aligned: 11
  // characters and 5 spaces make 16.
  EXPECT_NE(r.out.find("\tlabel='?[2J??~ ok?     '\n"), std::string::npos) << r.out;
  // No escape byte at all may reach a terminal, wherever in the output it might come from, or a
  // label in a dump could move the cursor or clear the screen.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.find("\n\n./esptool.py")), "\n\n" + write_flash("flash.img"));
}

// A program that reads the output has to get the label exactly, so nothing is replaced here. Pipe
// and file are both tried, to show that it is the terminal that makes the difference and not
// whether the output can be seeked.
TEST_F(Cli, LabelsReachAPipeOrAFileAsTheirBytes) {
  write_bytes(dir_ / "flash.bin", dump_builder::dump(0x10000, dump_builder::table(escape_layout), escape_layout));
  const std::string block =
      "partition 0:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x02\n"
      "\t[pos.offset=0x00009000, pos.size=0x00004000]\n\tlabel='\x1b[2J\x7f\x1f~ ok\xff     '\n"
      "\tflags=0000000000\n\n";
  for (const options::stream to : {options::stream::pipe, options::stream::file}) {
    const result r = run({"flash.bin"}, {.stdout_to = to});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, block + "\n" + write_flash("flash.img"));
  }
}

// -v tells what the image drops: the data (bytes other than 0xFF) past its last partition's
// end, as a dump of a board that once ran a larger firmware holds it. The image and the
// line are the same with or without -v.
struct dropped_case {
  // Stretches of data to plant in a dump and what -v should report of them. The size has a default
  // because just one case needs a longer dump.
  const char* name;
  std::vector<std::pair<std::size_t, std::size_t>> data;  // offset, length of non-0xFF bytes
  std::string detail;                                      // "" where -v says nothing of it
  std::size_t size = 0x40000;                              // the dump's
};
void PrintTo(const dropped_case& c, std::ostream* os) { *os << c.name; }

class DroppedData : public Cli, public testing::WithParamInterface<dropped_case> {};

TEST_P(DroppedData, VerboseSaysWhatLiesPastTheImage) {
  std::vector<std::uint8_t> dump = small_dump();
  // small_dump is 0x20000 bytes, which is also where its image ends. Growing it with 0xFF adds
  // erased flash, so the stretches planted by the next step are the only data past the image.
  dump.resize(GetParam().size, 0xFF);
  for (const auto& [at, length] : GetParam().data) std::fill_n(dump.begin() + static_cast<std::ptrdiff_t>(at), length, 0x5A);
  write_bytes(dir_ / "flash.bin", dump);
  // The plain run gives the output to compare with, and its empty standard error shows that
  // dropping data is no warning: it is told on request only.
  const result quiet = run({"flash.bin"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, quiet.out);
  const std::string line = "flashimg: flash.bin: the image leaves out ";
  if (GetParam().detail.empty()) {
    EXPECT_EQ(r.err.find(line), std::string::npos) << r.err;
  } else {
    // The line must be the last one on standard error, so the other lines that -v prints may
    // change without touching these cases.
    EXPECT_TRUE(r.err.ends_with(line + GetParam().detail + "\n")) << r.err;
  }
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(dump, 0x20000, 0xd000, 0x1000));
}

// The range runs from the first data byte to just past the last, while the count leaves out the
// erased bytes between: 0x100 + 1 = 257 in the range 0x30000 to 0x40000. In the long case two
// bytes at 0xffffff straddle the 16 MiB mark, so a byte lost or counted twice between parts would
// change the total of 1 + 2 + 3 = 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedData,
    testing::Values(
        dropped_case{"erased_past_the_end", {}, ""},
        dropped_case{"an_old_filesystem_and_the_last_byte", {{0x30000, 0x100}, {0x3ffff, 1}},
                     "257 bytes of data (not 0xFF) past its end at 0x20000, from 0x30000 up to 0x40000"},
        dropped_case{"the_first_byte_past_the_end", {{0x20000, 1}},
                     "1 byte of data (not 0xFF) past its end at 0x20000, from 0x20000 up to 0x20001"},
        // 32 MiB past the image, counted a part at a time: data on either side of 16 MiB.
        dropped_case{"a_long_stretch_past_the_end",
                     {{0x20000, 1}, {0xffffff, 2}, {0x1fffffd, 3}},
                     "6 bytes of data (not 0xFF) past its end at 0x20000, from 0x20000 up to 0x2000000",
                     0x2000000}),
    [](const testing::TestParamInfo<dropped_case>& p) { return std::string(p.param.name); });

// The run's peak memory whatever its partitions' length: apps' images are hashed where they
// lie in the page cache, through maps whose pages go back once read, and a filesystem is
// looked for a window at a time, so that a run with apps that fill 16 MiB, or --json over a
// long erased data partition, reads them within the 16 MiB a small dump's run takes.
// Measured as bench/run.sh does (bench/peak_rss.cpp, ru_maxrss), on ESP32-S3 dumps of 32 MiB
// laid out as the bench's big-apps ones: the apps fill their partitions but for their last 4 KiB.
struct big_apps_case {
  // A layout, the partitions to fill with an app and any further options. Each label in apps must
  // name a partition of the layout, which the test asserts before it uses it.
  const char* name;
  std::vector<entry> layout;
  std::vector<std::string> apps;  // labels
  std::vector<std::string> options = {};
};

class BigApps : public Cli, public testing::WithParamInterface<big_apps_case> {};

TEST_P(BigApps, RunWithinSixteenMebibytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' shadow memory is most of the run's here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Clang reports the sanitizer through __has_feature, GCC through the macro tested above. The
  // inner #if stands on a line of its own because a preprocessor without __has_feature could not
  // parse the call in the same condition as the defined() test.
  GTEST_SKIP() << "the sanitizers' shadow memory is most of the run's here";
#endif
#endif
  dump_builder::board b;
  b.chip = 0x0009;
  b.bootloader_at = 0x0;
  b.size = 0x2000000;
  // The header byte holds the flash size code in its upper four bits and the frequency code in its
  // lower four. The size code is derived from b.size, so the header agrees with the length of the
  // dump.
  b.size_freq = static_cast<std::uint8_t>(dump_builder::size_code(b.size) << 4 | 0x0F);
  b.bootloader_idf_ver = "v5.5.2";
  b.layout = GetParam().layout;
  for (const std::string& label : GetParam().apps) {
    const auto part = std::find_if(b.layout.begin(), b.layout.end(), [&](const entry& e) { return e.label == label; });
    // Ends the test if a case names a label that its layout lacks, since the next line would
    // otherwise dereference the end iterator.
    ASSERT_NE(part, b.layout.end());
    b.images[label] = dump_builder::encode(dump_builder::app(0x0009, part->size - 0x1000, label));
  }
  const std::vector<std::uint8_t> dump = dump_builder::build(b);
  write_bytes(dir_ / "flash.bin", dump);
  // popen hands the command to a shell, so the paths are quoted in case they contain spaces or
  // quotes. The options are added as they stand and must therefore be plain words.
  std::string command = flashimg::shell_quote(PEAK_RSS) + " " + flashimg::shell_quote(FLASHIMG_BINARY);
  for (const std::string& option : GetParam().options) command += " " + option;
  command += " " + flashimg::shell_quote((dir_ / "flash.bin").string());
  std::FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  // pclose waits for the command and returns its status, so it is called whether or not a line was
  // read. The line is read first, and both results are checked together afterwards.
  const int status = pclose(p);
  ASSERT_TRUE(read && status == 0) << command << " failed (status " << status << ")";
  // strtol gives 0 for a line that does not start with a number, which the next step treats, like
  // a reported 0, as no measurement and skips the test instead of passing it.
  const long peak_kib = std::strtol(line, nullptr, 10);
  if (peak_kib <= 0) GTEST_SKIP() << "this kernel gives no peak memory (ru_maxrss " << line << ")";
  // 16 * 1024 = 16384 KiB is half the dump's 32 MiB, so a run that held the whole dump, or even
  // its 16 MiB of apps, in memory would go over.
  EXPECT_LE(peak_kib, 16 * 1024) << "KiB at the peak";
  // And the image is still the dump up to its last partition, the RF data erased.
  std::size_t end = 0;
  // The offset is widened to size_t before the size is added, so the sum is not formed in 32 bits.
  // For the two 8 MiB apps the greatest end is 0x810000 + 0x800000 = 0x1010000.
  for (const entry& e : b.layout) end = std::max<std::size_t>(end, std::size_t{e.offset} + e.size);
  // The RF range is written out as numbers, so each layout of this suite has to keep phy_init at
  // 0xf000 with 0x1000 bytes. Checking the image here makes sure that the low memory use was not
  // reached by leaving work out.
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(dump, end, 0xf000, 0x1000));
}

// The first two layouts hold 16 MiB of app space, once in two partitions and once in a single one,
// so memory that grew with either the total or the largest partition would show. The third has a
// small app and 0xef0000 bytes of erased data, which puts the load on the search for a filesystem.
INSTANTIATE_TEST_SUITE_P(
    Cases, BigApps,
    testing::Values(
        big_apps_case{"two_8_mib_apps_side_by_side",
                      {{"nvs", 1, 2, 0x9000, 0x4000},
                       {"otadata", 1, 0, 0xd000, 0x2000},
                       {"phy_init", 1, 1, 0xf000, 0x1000},
                       {"ota_0", 0, 0x10, 0x10000, 0x800000},
                       {"ota_1", 0, 0x11, 0x810000, 0x800000}},
                      {"ota_0", "ota_1"}},
        big_apps_case{"one_16_mib_app",
                      {{"nvs", 1, 2, 0x9000, 0x6000}, {"phy_init", 1, 1, 0xf000, 0x1000},
                       {"factory", 0, 0x00, 0x10000, 0x1000000}},
                      {"factory"}},
        // --json tells each data partition's filesystem: none, in 15 MiB of 0xFF, which the
        // SPIFFS reader learns only from every block's lookup page.
        big_apps_case{"json_over_an_erased_15_mib_spiffs",
                      {{"nvs", 1, 2, 0x9000, 0x6000}, {"phy_init", 1, 1, 0xf000, 0x1000},
                       {"factory", 0, 0x00, 0x10000, 0x100000}, {"storage", 1, 0x82, 0x110000, 0xef0000}},
                      {"factory"},
                      {"--json"}}),
    [](const testing::TestParamInfo<big_apps_case>& p) { return std::string(p.param.name); });

}  // namespace
