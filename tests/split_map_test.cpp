// --split DIR and --map, end to end: the files a split leaves and the line that writes them
// back, what a failed split leaves (nothing), and the map's rows and columns.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli_fixture.h"
#include "json_check.h"
#include "nvs_builder.h"

namespace {

using namespace cli;
using dump_builder::entry;
namespace fs = std::filesystem;

// An ESP32's bootloader is at 0x1000, where the image's line (at 0) leaves its header alone,
// and the image is 0xFF where no file of the split goes (below 0x1000, at least).
const std::string head =
    "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode keep --flash_freq keep "
    "--flash_size keep --erase-all";

// The files at their offsets over erased flash of the given length.
std::vector<std::uint8_t> laid_out(const fs::path& dir, const std::vector<std::pair<std::size_t, std::string>>& files,
                                   std::size_t length) {
  std::vector<std::uint8_t> flash(length, 0xFF);
  for (const auto& [offset, name] : files) {
    const std::vector<std::uint8_t> bytes = read_bytes(dir / name);
    EXPECT_LE(offset + bytes.size(), length) << name;
    std::copy_n(bytes.begin(), std::min(bytes.size(), length - offset), flash.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return flash;
}

TEST_F(Cli, SplitWritesEachPartAndTheLineThatWritesThemBack) {
  make_sample_dump(dir_ / "flash.bin");
  const std::vector<std::uint8_t> dump = read_bytes(dir_ / "flash.bin");
  const result r = run({"--split", "parts", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "0x1000    bootloader.bin\n"
            "0x8000    partition-table.bin\n"
            "0x9000    nvs.bin\n"
            "0xd000    otadata.bin\n"
            "0xf000    phy_init: not written, the RF data of the board the dump came from (--keep-rf writes it)\n"
            "0x10000   ota_0.bin\n"
            "0x190000  ota_1: not written, erased (all 0xFF)\n"
            "0x310000  storage.bin\n"
            "\n" + head +
                " 0x1000 parts/bootloader.bin 0x8000 parts/partition-table.bin 0x9000 parts/nvs.bin 0xd000 "
                "parts/otadata.bin 0x10000 parts/ota_0.bin 0x310000 parts/storage.bin\n");
  const std::vector<std::pair<std::size_t, std::string>> written = {
      {0x1000, "bootloader.bin"}, {0x8000, "partition-table.bin"}, {0x9000, "nvs.bin"},
      {0xd000, "otadata.bin"},    {0x10000, "ota_0.bin"},           {0x310000, "storage.bin"}};
  std::set<std::string> names = {"flash.bin", "parts", "parts/flash_args", "parts/flashimg-split.list"};
  for (const auto& [offset, name] : written) names.insert("parts/" + name);
  EXPECT_EQ(files(), names);
  // Each file is its range of the dump; laid out again they make the image.
  EXPECT_EQ(read_bytes(dir_ / "parts/nvs.bin").size(), 0x4000u);
  EXPECT_EQ(read_bytes(dir_ / "parts/bootloader.bin").size(), 0x7000u);
  EXPECT_TRUE(laid_out(dir_ / "parts", written, 0x400000) == image_of(dump, 0x400000, 0xf000, 0x1000));
  EXPECT_TRUE(read_bytes(dir_ / "flash.bin") == dump);
}

TEST_F(Cli, SplitKeepsRfOnlyWhenAskedAndNamesFilesSafely) {
  // Labels that are no file name as they stand, two that differ only in case, one that
  // takes the bootloader's name, and data between two partitions.
  const std::vector<entry> layout = {{"a/b", 1, 2, 0x9000, 0x1000},        {"NVS", 1, 2, 0xa000, 0x1000},
                                     {"nvs", 1, 2, 0xb000, 0x1000},        {"bootloader", 1, 0x82, 0xc000, 0x1000},
                                     {"..", 1, 0x82, 0xd000, 0x1000},      {"phy", 1, 1, 0xe000, 0x1000},
                                     {"", 1, 0x82, 0x10000, 0x1000}};
  std::vector<std::uint8_t> dump = dump_builder::dump(0x11000, dump_builder::table(layout), layout);
  dump[0xf800] = 0x00;  // in the gap 0xf000-0x10000
  write_bytes(dir_ / "flash.bin", dump);
  const result r = run({"--split", "out/", "--keep-rf", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "0x1000    bootloader.bin\n"
            "0x8000    partition-table.bin\n"
            "0x9000    a_b.bin\n"
            "0xa000    NVS.bin\n"
            "0xb000    nvs-2.bin\n"
            "0xc000    bootloader-2.bin\n"
            "0xd000    _..bin\n"
            "0xe000    phy.bin\n"
            "0xf000    gap-0xf000.bin (outside every partition)\n"
            "0x10000   partition-6.bin\n"
            "\n" + head +
                " 0x1000 out/bootloader.bin 0x8000 out/partition-table.bin 0x9000 out/a_b.bin 0xa000 out/NVS.bin "
                "0xb000 out/nvs-2.bin 0xc000 out/bootloader-2.bin 0xd000 out/_..bin 0xe000 out/phy.bin 0xf000 "
                "out/gap-0xf000.bin 0x10000 out/partition-6.bin\n");
  EXPECT_TRUE(laid_out(dir_ / "out",
                       {{0x1000, "bootloader.bin"}, {0x8000, "partition-table.bin"}, {0x9000, "a_b.bin"},
                        {0xa000, "NVS.bin"}, {0xb000, "nvs-2.bin"}, {0xc000, "bootloader-2.bin"}, {0xd000, "_..bin"},
                        {0xe000, "phy.bin"}, {0xf000, "gap-0xf000.bin"}, {0x10000, "partition-6.bin"}},
                       0x11000) == dump);
}

// An earlier split's list that names the dump, as the split wrote it, does not make it the
// split's to replace.
TEST_F(Cli, SplitNeverReplacesADumpOfTheRun) {
  const std::vector<std::uint8_t> dump = small_dump();
  write_earlier_split(dir_ / "parts", {{"flash_args", "--flash_mode dio --flash_freq 80m --flash_size keep\n0x9000 nvs.bin"},
                                       {"nvs.bin", std::string(dump.begin(), dump.end())}});
  const result r = run({"--split", "parts", "parts/nvs.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flashimg: parts/nvs.bin: the image parts/nvs.bin would replace the dump itself; rename the dump first\n");
  EXPECT_EQ(files(), (std::set<std::string>{"parts", "parts/flash_args", "parts/flashimg-split.list", "parts/nvs.bin"}));
  EXPECT_TRUE(read_bytes(dir_ / "parts/nvs.bin") == small_dump());
}

// A split that fails leaves no file of its own, keeps the files that were there, and
// prints no line.
struct split_failure {
  const char* name;
  std::function<void(const fs::path&)> prepare;  // given the work folder
  std::string dir;
  rlim_t file_size_limit;
  const char* error;
  bool unprivileged = false;  // as nobody, whom the folder's permissions bind even when the tests run as root
};
void PrintTo(const split_failure& c, std::ostream* os) { *os << c.name; }

class SplitFailure : public Cli, public testing::WithParamInterface<split_failure> {};

TEST_P(SplitFailure, LeavesNoPartialFileAndPrintsNoLine) {
  const split_failure& c = GetParam();
  make_sample_dump(dir_ / "flash.bin");
  c.prepare(dir_);
  const std::set<std::string> before = files();
  std::vector<std::uint8_t> old_nvs;
  if (fs::exists(dir_ / "parts/nvs.bin")) old_nvs = read_bytes(dir_ / "parts/nvs.bin");
  const result r = run({"--split", c.dir, "flash.bin"}, {.file_size_limit = c.file_size_limit, .unprivileged = c.unprivileged});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.error);
  fs::permissions(dir_ / "parts", fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(files(), before);
  if (!old_nvs.empty()) {
    EXPECT_TRUE(read_bytes(dir_ / "parts/nvs.bin") == old_nvs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitFailure,
    testing::Values(
        split_failure{"folder not writable",
                      [](const fs::path& d) {
                        fs::create_directory(d / "parts");
                        fs::permissions(d / "parts", fs::perms::owner_read | fs::perms::owner_exec |
                                                        fs::perms::group_read | fs::perms::others_read |
                                                        fs::perms::group_exec | fs::perms::others_exec);
                      },
                      "parts", RLIM_INFINITY,
                      "flashimg: parts/bootloader.bin: cannot create the file: Permission denied\n", true},
        // A file-size limit fails the first file past it, as a full disk would.
        split_failure{"file too large, old files kept",
                      [](const fs::path& d) {
                        write_earlier_split(d / "parts", {{"nvs.bin", std::string(10, 0x42)},
                                                          {"flash_args", "--flash_mode dio --flash_freq 80m "
                                                                         "--flash_size keep\n0x9000 nvs.bin"}});
                      },
                      "parts", 0x100000, "flashimg: parts/ota_0.bin: File too large\n"},
        split_failure{"folder made and removed again",
                      [](const fs::path& d) { fs::create_directory(d / "parts"); }, "parts/new", 0x100000,
                      "flashimg: parts/new/ota_0.bin: File too large\n"},
        split_failure{"a file where the folder would be",
                      [](const fs::path& d) {
                        fs::create_directory(d / "parts");
                        write_bytes(d / "parts/file", {1});
                      },
                      "parts/file", RLIM_INFINITY, "flashimg: parts/file: not a folder\n"},
        // Two partitions that hold data over the same flash: esptool.py would refuse the line.
        split_failure{"overlapping partitions",
                      [](const fs::path& d) {
                        fs::create_directory(d / "parts");
                        const std::vector<entry> layout = {{"nvs", 1, 2, 0x9000, 0x4000},
                                                           {"factory", 0, 0, 0x10000, 0x10000},
                                                           {"storage", 1, 0x82, 0x18000, 0x10000}};
                        write_bytes(d / "flash.bin", dump_builder::dump(0x30000, dump_builder::table(layout), layout));
                      },
                      "parts", RLIM_INFINITY,
                      "flashimg: flash.bin: the partition factory (0x10000-0x20000) and the partition storage "
                      "(0x18000-0x28000) overlap, and esptool.py refuses a line that writes a flash sector twice\n"},
        // Two partitions with files, one ending and the other beginning inside one sector, neither
        // over the other's bytes: each file would take in the whole sector.
        split_failure{"two partitions in one sector",
                      [](const fs::path& d) {
                        fs::create_directory(d / "parts");
                        const std::vector<entry> layout = {{"nvs", 1, 2, 0x9000, 0x3800},
                                                           {"config", 1, 0x82, 0xc800, 0x800},
                                                           {"factory", 0, 0, 0x10000, 0x10000}};
                        write_bytes(d / "flash.bin", dump_builder::dump(0x20000, dump_builder::table(layout), layout));
                      },
                      "parts", RLIM_INFINITY,
                      "flashimg: flash.bin: the partition nvs (0x9000-0xc800) and the partition config (0xc800-0xd000) "
                      "share the flash sector at 0xc000, and esptool.py refuses a line that writes a flash sector "
                      "twice\n"},
        split_failure{"no parent folder", [](const fs::path& d) { fs::create_directory(d / "parts"); }, "parts/a/b",
                      RLIM_INFINITY, "flashimg: parts/a/b: cannot create the folder: No such file or directory\n"}),
    [](const testing::TestParamInfo<split_failure>& p) {
      std::string name = p.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The sample's flash_args, as an ESP-IDF build folder's: the write_flash options (those
// merge_bin takes too: no --erase-all), then an address and a file's name in the folder on
// each line, no newline after the last.
std::string sample_flash_args() {
  return "--flash_mode keep --flash_freq keep --flash_size keep\n"
         "0x1000 bootloader.bin\n"
         "0x8000 partition-table.bin\n"
         "0x9000 nvs.bin\n"
         "0xd000 otadata.bin\n"
         "0x10000 ota_0.bin\n"
         "0x310000 storage.bin";
}
const std::vector<std::string> sample_parts = {"bootloader.bin", "partition-table.bin", "nvs.bin",
                                               "otadata.bin",    "ota_0.bin",           "storage.bin"};

// What a folder holds before a split into it, and what the split does with it.
struct split_folder {
  const char* name;
  std::vector<std::pair<std::string, std::string>> earlier;  // an earlier split's files, in its list
  std::map<std::string, std::string> mine;                   // the user's, written after it: their text
  int status;
  const char* error;               // "" where the split is made
  std::set<std::string> kept;      // names the split leaves as they were
  const char* fifo = "";           // a FIFO the user made in the folder
};
void PrintTo(const split_folder& c, std::ostream* os) { *os << c.name; }

class SplitFolder : public Cli, public testing::WithParamInterface<split_folder> {};

TEST_P(SplitFolder, ReplacesOnlyWhatTheEarlierSplitWrote) {
  const split_folder& c = GetParam();
  make_sample_dump(dir_ / "flash.bin");
  if (std::string(c.name) != "new folder") fs::create_directory(dir_ / "parts");
  if (!c.earlier.empty()) write_earlier_split(dir_ / "parts", c.earlier);
  for (const auto& [name, text] : c.mine) write_text(dir_ / "parts" / name, text);
  if (*c.fifo != '\0') {
    ASSERT_EQ(mkfifo((dir_ / "parts" / c.fifo).c_str(), 0644), 0);
  }
  std::map<std::string, std::string> texts;
  for (const std::string& name : c.kept) {
    if (name != c.fifo) texts[name] = read_text(dir_ / "parts" / name);
  }
  const std::set<std::string> before = files();
  const result r = run({"--split", "parts", "flash.bin"});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.error);
  if (c.status != 0) {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files(), before);
  } else {
    std::set<std::string> expected = {"flash.bin", "parts", "parts/flash_args", "parts/flashimg-split.list"};
    for (const std::string& name : sample_parts) expected.insert("parts/" + name);
    for (const std::string& name : c.kept) expected.insert("parts/" + name);
    EXPECT_EQ(files(), expected);
    EXPECT_EQ(read_text(dir_ / "parts/flash_args"), sample_flash_args());
    EXPECT_EQ(read_bytes(dir_ / "parts/nvs.bin").size(), 0x4000u);
  }
  for (const auto& [name, text] : texts) EXPECT_EQ(read_text(dir_ / "parts" / name), text) << name;
  if (*c.fifo != '\0') {
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir_ / "parts" / c.fifo)));
  }
}

const std::string earlier_args = "--flash_mode dio --flash_freq 40m --flash_size 4MB\n0x9000 nvs.bin\n0x190000 ota_1.bin";
const std::vector<std::pair<std::string, std::string>> earlier_split = {
    {"flash_args", earlier_args}, {"nvs.bin", "old"}, {"ota_1.bin", "old"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitFolder,
    testing::Values(
        split_folder{"new folder", {}, {}, 0, "", {}},
        split_folder{"empty folder", {}, {}, 0, "", {}},
        // The earlier split's nvs.bin is replaced, its ota_1.bin (blank now) removed; the
        // user's notes beside it stay.
        split_folder{"earlier split", earlier_split, {{"notes.txt", "mine"}}, 0, "", {"notes.txt"}},
        // flashimg --split parts d.bin; flashimg --csv d.bin > parts/partition-table.csv, and an
        // NVS CSV edited by hand: what the earlier split did not write, or not as it is now,
        // stays; what it wrote and this one does not (its nvs.csv) would go.
        split_folder{"the user's files beside an earlier split",
                     {{"flash_args", earlier_args}, {"nvs.bin", "old"}, {"nvs.csv", "written by the split"}},
                     {{"partition-table.csv", "nvs,data,nvs,0x9000,16K,"}, {"factory.csv", "mine"},
                      {"bootloader.csv", "mine"}, {"nvs.csv", "edited by hand"}},
                     0,
                     "",
                     {"partition-table.csv", "factory.csv", "bootloader.csv", "nvs.csv"}},
        split_folder{"a file the earlier split did not write",
                     {{"flash_args", "--flash_mode dio --flash_freq 40m --flash_size 4MB\n0x1000 bootloader.bin"},
                      {"bootloader.bin", "old"}},
                     {{"nvs.bin", "mine"}},
                     2,
                     "flashimg: parts/nvs.bin: not a file of the earlier split (flashimg-split.list does not list it): "
                     "flashimg does not replace it\n",
                     {"nvs.bin"}},
        split_folder{"a file changed since the earlier split wrote it",
                     earlier_split,
                     {{"nvs.bin", "edited"}},
                     2,
                     "flashimg: parts/nvs.bin: changed since the earlier split wrote it: flashimg does not replace it "
                     "(move it away first)\n",
                     {"nvs.bin"}},
        split_folder{"a FIFO where the split writes a file",
                     earlier_split,
                     {},
                     2,
                     "flashimg: parts/ota_0.bin: is a FIFO, not a file of the earlier split: flashimg does not replace "
                     "it\n",
                     {"ota_0.bin"},
                     "ota_0.bin"},
        split_folder{"a folder of other files",
                     {},
                     {{"nvs.bin", "mine"}},
                     2,
                     "flashimg: parts: not empty, and no earlier split (no flashimg-split.list): give a new or an empty "
                     "folder\n",
                     {"nvs.bin"}},
        // An ESP-IDF build folder has a flash_args of its own, and no list of a split.
        split_folder{"a build folder",
                     {},
                     {{"flash_args", "--flash_mode dio --flash_freq 40m --flash_size 2MB\n0x1000 "
                                     "bootloader/bootloader.bin\n0x10000 hello_world.bin"},
                      {"hello_world.bin", "app"}},
                     2,
                     "flashimg: parts: not empty, and no earlier split (no flashimg-split.list): give a new or an empty "
                     "folder\n",
                     {"flash_args", "hello_world.bin"}},
        split_folder{"a list that is not a split's",
                     {},
                     {{"flashimg-split.list", "0000  nvs.bin\n"}, {"nvs.bin", "mine"}},
                     2,
                     "flashimg: parts/flashimg-split.list: not the list of an earlier split of flashimg: give a new or an "
                     "empty folder\n",
                     {"flashimg-split.list", "nvs.bin"}},
        // A list of SHA-256s, as work before this list wrote: the folder has no split's list.
        split_folder{"a folder with a list of SHA-256s",
                     {},
                     {{"flashimg.sha256",
                       "# flashimg --split: the files of this split; a later split replaces or removes only these, as "
                       "they are here\n"
                       "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08  nvs.bin\n"},
                      {"nvs.bin", "test"}},
                     2,
                     "flashimg: parts: not empty, and no earlier split (no flashimg-split.list): give a new or an empty "
                     "folder\n",
                     {"flashimg.sha256", "nvs.bin"}}),
    [](const testing::TestParamInfo<split_folder>& p) {
      std::string name = p.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// A re-split whose flash_args would say what the earlier split's says, byte for byte, leaves
// that file as it is (the same file, the same time, listed so); one that says something else
// is replaced. Either way the folder then holds the sample's flash_args, and a third split
// knows it as the split's own.
struct earlier_args_case {
  const char* name;
  std::string text;  // the earlier split's flash_args
  mode_t mode;       // and its permission bits
  bool kept;
};
void PrintTo(const earlier_args_case& c, std::ostream* os) { *os << c.name; }

class ResplitFlashArgs : public Cli, public testing::WithParamInterface<earlier_args_case> {};

TEST_P(ResplitFlashArgs, StaysWhereItSaysTheSame) {
  const earlier_args_case& c = GetParam();
  make_sample_dump(dir_ / "flash.bin");
  write_earlier_split(dir_ / "parts", {{"flash_args", c.text}, {"nvs.bin", "old"}});
  ASSERT_EQ(chmod((dir_ / "parts/flash_args").c_str(), c.mode), 0);
  struct stat before {};
  ASSERT_EQ(stat((dir_ / "parts/flash_args").c_str(), &before), 0);
  const std::string listed_before = split_list_line(dir_ / "parts/flash_args");

  const result r = run({"--split", "parts", "flash.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(dir_ / "parts/flash_args"), sample_flash_args());
  struct stat after {};
  ASSERT_EQ(stat((dir_ / "parts/flash_args").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, c.mode);  // a file that replaces one keeps its bits too
  EXPECT_EQ(after.st_ino == before.st_ino, c.kept);
  EXPECT_EQ(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec, c.kept);
  // The list gives the file as it is, whichever it is.
  const std::string list = read_text(dir_ / "parts/flashimg-split.list");
  EXPECT_NE(list.find(split_list_line(dir_ / "parts/flash_args")), std::string::npos) << list;
  EXPECT_EQ(list.find(listed_before) != std::string::npos, c.kept) << list;
  EXPECT_EQ(read_bytes(dir_ / "parts/nvs.bin").size(), 0x4000u);

  const result again = run({"--split", "parts", "flash.bin"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(read_text(dir_ / "parts/flash_args"), sample_flash_args());
}

INSTANTIATE_TEST_SUITE_P(Cases, ResplitFlashArgs,
                         testing::Values(earlier_args_case{"the same text", sample_flash_args(), 0644, true},
                                         earlier_args_case{"the same text, 0640", sample_flash_args(), 0640, true},
                                         earlier_args_case{"another split's", earlier_args, 0644, false},
                                         earlier_args_case{"the same text and a newline", sample_flash_args() + "\n",
                                                           0644, false}),
                         [](const testing::TestParamInfo<earlier_args_case>& p) {
                           std::string name = p.param.name;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Standard output closed before the line is out (flashimg --split parts flash.bin | true):
// the run ends as it would have without the split, whether the closed pipe's signal ends it
// or, ignored, fails the write.
TEST_F(Cli, SplitWhoseLineCannotBePrintedLeavesTheFolderAsItWas) {
  make_sample_dump(dir_ / "flash.bin");
  for (const bool earlier : {false, true}) {
    for (const bool ignored : {false, true}) {
      SCOPED_TRACE(std::string(earlier ? "over an earlier split" : "into a new folder") +
                   (ignored ? ", SIGPIPE ignored" : ""));
      fs::remove_all(dir_ / "parts");
      if (earlier) write_earlier_split(dir_ / "parts", earlier_split);
      const std::set<std::string> before = files();
      const result r = run({"--split", "parts", "flash.bin"},
                           {.stdout_to = options::stream::closed_pipe, .sigpipe_ignored = ignored});
      if (ignored) {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "flashimg: standard output: Broken pipe\n");
      } else {
        EXPECT_EQ(r.status, 128 + SIGPIPE);
        EXPECT_EQ(r.err, "");
      }
      EXPECT_EQ(files(), before);
      if (earlier) {
        EXPECT_EQ(read_text(dir_ / "parts/flash_args"), earlier_args);
        EXPECT_EQ(read_text(dir_ / "parts/nvs.bin"), "old");
        EXPECT_EQ(read_text(dir_ / "parts/ota_1.bin"), "old");
      }
    }
  }
}

// A partition that ends inside a flash sector: nvs is 0x3800 long, and the gap after it runs
// from 0xc800 to factory at 0x10000. esptool.py erases whole sectors around each file
// (write_flash; and AddrFilenamePairAction refuses two files in one sector), so nvs.bin takes
// in the rest of its last sector, the gap's bytes there with it, as the image holds them. The
// gap gets a file only for the sectors no partition's file takes, and only where its own
// bytes there hold data; a partition gets one only where its own bytes do.
struct sector_case {
  const char* name;
  std::vector<std::tuple<std::size_t, std::size_t, std::uint8_t>> fills;  // at, length, byte
  std::string lines;  // the summary's, between the table's and factory's
  std::vector<std::tuple<std::size_t, std::string, std::size_t>> files;  // offset, name, size, before factory's
  std::string map;    // the map's rows from nvs's to factory's
};
void PrintTo(const sector_case& c, std::ostream* os) { *os << c.name; }

class SplitOfAPartitionEndingInASector : public Cli, public testing::WithParamInterface<sector_case> {};

TEST_P(SplitOfAPartitionEndingInASector, WritesEverySectorOnce) {
  const sector_case& c = GetParam();
  const std::vector<entry> layout = {{"nvs", 1, 2, 0x9000, 0x3800}, {"factory", 0, 0, 0x10000, 0x10000}};
  std::vector<std::uint8_t> dump = dump_builder::dump(0x20000, dump_builder::table(layout), layout);
  for (const auto& [at, length, byte] : c.fills) std::fill_n(dump.begin() + static_cast<std::ptrdiff_t>(at), length, byte);
  write_bytes(dir_ / "flash.bin", dump);

  std::vector<std::tuple<std::size_t, std::string, std::size_t>> files = {{0x1000, "bootloader.bin", 0x7000},
                                                                          {0x8000, "partition-table.bin", 0x1000}};
  files.insert(files.end(), c.files.begin(), c.files.end());
  files.emplace_back(0x10000, "factory.bin", 0x10000);
  std::string line = head;
  std::vector<std::pair<std::size_t, std::string>> laid;
  for (const auto& [offset, name, size] : files) {
    char at[16];
    std::snprintf(at, sizeof at, "0x%zx", offset);
    line += std::string(" ") + at + " parts/" + name;
    laid.emplace_back(offset, name);
  }
  const result r = run({"--split", "parts", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "0x1000    bootloader.bin\n0x8000    partition-table.bin\n" + c.lines + "0x10000   factory.bin\n\n" + line + "\n");
  for (const auto& [offset, name, size] : files) EXPECT_EQ(fs::file_size(dir_ / "parts" / name), size) << name;
  EXPECT_TRUE(laid_out(dir_ / "parts", laid, 0x20000) == image_of(dump, 0x20000));

  // --map shows nvs and the gap as they are, and so does --json's map.
  const result map = run({"--map", "flash.bin"});
  EXPECT_EQ(map.status, 0) << map.err;
  const std::size_t from = map.out.find("0x9000 ");
  EXPECT_EQ(map.out.substr(from, map.out.find("0x10000 ") - from), c.map);
  const result json = run({"--json", "--map", "flash.bin"});
  EXPECT_EQ(json.status, 0) << json.err;
  write_text(root_ / "doc.json", json.out);
  CHECK_JSON(d, root_ / "doc.json");
  EXPECT_EQ(d.at.at("dumps.0.map.regions.3.label"), json_check::q("nvs"));
  EXPECT_EQ(d.at.at("dumps.0.map.regions.3.end_hex"), json_check::q("0xc800"));
  EXPECT_EQ(d.at.at("dumps.0.map.regions.4.kind"), json_check::q("gap"));
  EXPECT_EQ(d.at.at("dumps.0.map.regions.4.begin_hex"), json_check::q("0xc800"));
  EXPECT_EQ(d.at.at("dumps.0.map.regions.4.end_hex"), json_check::q("0x10000"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitOfAPartitionEndingInASector,
    testing::Values(
        sector_case{"the gap erased", {}, "0x9000    nvs.bin\n", {{0x9000, "nvs.bin", 0x4000}}, "0x9000   14K nvs        data/nvs    [########]  99%\n" "0xc800   14K (gap)      -           [........]   0%\n"},
        sector_case{"the gap holding data in nvs's last sector",
                    {{0xc900, 0x100, 0x00}},
                    "0x9000    nvs.bin\n0xc800    data outside every partition: in nvs.bin\n",
                    {{0x9000, "nvs.bin", 0x4000}},
                    "0x9000   14K nvs        data/nvs    [########]  99%\n" "0xc800   14K (gap)      -           [#.......]   1%\n"},
        sector_case{"the gap holding data there and past it",
                    {{0xc900, 0x100, 0x00}, {0xe100, 1, 0x00}},
                    "0x9000    nvs.bin\n0xc800    data outside every partition: in nvs.bin\n"
                    "0xd000    gap-0xd000.bin (outside every partition)\n",
                    {{0x9000, "nvs.bin", 0x4000}, {0xd000, "gap-0xd000.bin", 0x3000}},
                    "0x9000   14K nvs        data/nvs    [########]  99%\n" "0xc800   14K (gap)      -           [#.......]   1%\n"},
        // nvs gets no file, so the gap's takes in nvs's last sector, 0xFF in the image.
        sector_case{"nvs erased and the gap holding data in its last sector",
                    {{0x9000, 0x3800, 0xFF}, {0xc900, 0x100, 0x00}},
                    "0x9000    nvs: not written, erased (all 0xFF)\n0xc000    gap-0xc800.bin (outside every partition)\n",
                    {{0xc000, "gap-0xc800.bin", 0x4000}},
                    "0x9000   14K nvs        data/nvs    [........]   0%\n" "0xc800   14K (gap)      -           [#.......]   1%\n"}),
    [](const testing::TestParamInfo<sector_case>& p) {
      std::string name = p.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Several dumps: each split in a folder of its own, named as the dump's image would be, its
// flash_args naming the files in it.
TEST_F(Cli, SplitOfSeveralDumpsGivesEachAFolder) {
  make_sample_dump(dir_ / "board1.bin");
  make_sample_dump(dir_ / "board2.bin");
  const result r = run({"--split", "out", "board1.bin", "board2.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> expected = {"board1.bin", "board2.bin", "out", "out/board1", "out/board2",
                                    "out/board1/flash_args", "out/board2/flash_args", "out/board1/flashimg-split.list",
                                    "out/board2/flashimg-split.list"};
  for (const std::string& name : sample_parts) {
    expected.insert("out/board1/" + name);
    expected.insert("out/board2/" + name);
  }
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(read_text(dir_ / "out/board2/flash_args"), sample_flash_args());
  EXPECT_NE(r.out.find(" 0x9000 out/board2/nvs.bin "), std::string::npos) << r.out;
  // Run again, each folder is an earlier split and is replaced.
  const result again = run({"--split", "out", "board1.bin", "board2.bin"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(files(), expected);
}

const std::string sample_map =
    "offset    size label      type        data            note\n"
    "0x0         4K (gap)      -           [........]   0%\n"
    "0x1000     28K bootloader -           [#####...]  53% ESP32, valid\n"
    "0x8000      4K table      -           [#.......]   5% 6 partitions, MD5 ok\n"
    "0x9000     16K nvs        data/nvs    [########]  99%\n"
    "0xd000      8K otadata    data/ota    [#.......]   1%\n"
    "0xf000      4K phy_init   data/phy    [########]  99% erased in the image\n"
    "0x10000  1536K ota_0      app/ota_0   [#######.]  87% boots: sample_ota_0 1.0.0\n"
    "0x190000 1536K ota_1      app/ota_1   [........]   0%\n"
    "0x310000  960K storage    data/spiffs [########]  99%\n";

// An app whose description's texts are empty: the map's note and -v's line leave the empty
// ones out, rather than show them as gaps ("boots:  ", "built  ,").
TEST_F(Cli, AnEmptyDescriptionShowsNoGaps) {
  dump_builder::board b;
  dump_builder::image app = dump_builder::app(b.chip, 0x100, "", "");
  std::fill_n(app.segments[0].second.begin() + 80, 32, 0);  // esp_app_desc_t's time and date
  b.images["factory"] = dump_builder::encode(app);
  write_bytes(dir_ / "flash.bin", dump_builder::build(b));
  const result map = run({"--map", "flash.bin"});
  EXPECT_EQ(map.status, 0) << map.err;
  EXPECT_NE(map.out.find("app/factory [") , std::string::npos) << map.out;
  const std::string row = map.out.substr(map.out.find("0x10000 "), map.out.find('\n', map.out.find("0x10000 ")) - map.out.find("0x10000 "));
  EXPECT_TRUE(row.ends_with("% boots")) << row;
  const result verbose = run({"-v", "--csv", "flash.bin"});
  EXPECT_NE(verbose.err.find("boots app partition 'factory' at 0x10000: project '', version '', ESP-IDF v5.1.2\n"),
            std::string::npos)
      << verbose.err;
}

TEST_F(Cli, MapOfTheSample) {
  make_sample_dump(dir_ / "flash.bin");
  const result r = run({"--map", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, sample_map);
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));
}

// The data column counts every byte other than 0xFF of its row and none of its neighbours':
// at least 1% for a single byte, 100% only for a row of nothing else. The rows begin and end
// at any byte, one is a byte long, and the three long ones (over 16 MiB) are counted a part
// at a time.
TEST_F(Cli, MapCountsTheDataOfEachRowToTheByte) {
  constexpr std::size_t mib = 1 << 20;
  const std::vector<entry> layout = {{"one", 1, 0x40, 0x10000, 1},
                                     {"erased", 1, 0x40, 0x11000, 0x1001},
                                     {"full", 1, 0x40, 0x13000, 0x1003},
                                     {"big", 1, 0x40, 0x20000, 16 * mib + 3},
                                     {"blank", 1, 0x40, 0x1100000, 16 * mib + 1},
                                     {"last", 1, 0x40, 0x2101000, 16 * mib + 5}};
  std::vector<std::uint8_t> dump(0x3102000, 0xFF);
  dump_builder::put(dump, 0x8000, dump_builder::table(layout));
  const auto fill = [&](std::size_t at, std::size_t length, std::uint8_t value) {
    std::fill_n(dump.begin() + static_cast<std::ptrdiff_t>(at), length, value);
  };
  fill(0x10000, 1, 0x00);                // one: all of its byte
  fill(0x10001, 1, 0xFE);                // the gap after it: its first byte,
  fill(0x10fff, 1, 0x7F);                // and its last, next to erased's first
  fill(0x12001, 1, 0x00);                // the gap after erased: its first byte
  fill(0x13000, 0x1003, 0x00);           // full: every byte, up to the erased gap after it
  fill(0x20000, 16 * mib + 3, 0x5A);     // big: every byte,
  fill(0x10fffff, 1, 0x00);              // blank's neighbours: the last byte of the gap
  fill(0x2100001, 1, 0x00);              // before it, and the first of the gap after it
  fill(0x2101000 + 16 * mib + 4, 1, 0);  // last: its last byte only
  write_bytes(dir_ / "flash.bin", dump);
  const result r = run({"--map", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "offset         size label  type      data            note\n"
            "0x0             32K (gap)  -         [........]   0%\n"
            "0x8000           4K table  -         [#.......]   5% 6 partitions, MD5 ok\n"
            "0x9000          28K (gap)  -         [........]   0%\n"
            "0x10000         0x1 one    data/0x40 [########] 100%\n"
            "0x10001       0xfff (gap)  -         [#.......]   1%\n"
            "0x11000      0x1001 erased data/0x40 [........]   0%\n"
            "0x12001       0xfff (gap)  -         [#.......]   1%\n"
            "0x13000      0x1003 full   data/0x40 [########] 100%\n"
            "0x14003      0xbffd (gap)  -         [........]   0%\n"
            "0x20000   0x1000003 big    data/0x40 [########] 100%\n"
            "0x1020003   0xdfffd (gap)  -         [#.......]   1%\n"
            "0x1100000 0x1000001 blank  data/0x40 [........]   0%\n"
            "0x2100001     0xfff (gap)  -         [#.......]   1%\n"
            "0x2101000 0x1000005 last   data/0x40 [#.......]   1%\n"
            "0x3101005     0xffb (gap)  -         [........]   0% not in the image\n");
}

// The map's rows stay within 80 columns and keep their columns, whatever the labels,
// types and offsets.
struct layout_case {
  const char* name;
  std::vector<entry> layout;
  std::size_t dump_size;
};
void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class MapLayout : public Cli, public testing::WithParamInterface<layout_case> {};

TEST_P(MapLayout, FitsEightyColumns) {
  const layout_case& c = GetParam();
  write_bytes(dir_ / "flash.bin", dump_builder::dump(c.dump_size, dump_builder::table(c.layout), c.layout));
  const result r = run({"--map", "flash.bin"}, {.unprivileged = true});
  std::istringstream lines(r.out);
  std::size_t rows = 0;
  std::size_t bar_column = std::string::npos;
  for (std::string line; std::getline(lines, line); ++rows) {
    EXPECT_LE(line.size(), 80u) << line;
    if (rows == 0) continue;
    const std::size_t bar = line.find('[');
    if (bar_column == std::string::npos) bar_column = bar;
    EXPECT_EQ(bar, bar_column) << line;
    EXPECT_EQ(line.find(']'), bar + 9) << line;
  }
  // The header, the bootloader, the table, each partition, and at least the gap before 0x1000.
  EXPECT_GE(rows, c.layout.size() + 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MapLayout,
    testing::Values(
        layout_case{"long labels and unnamed types",
                    {{"abcdefghijklmnop", 0x40, 0xfe, 0x9000, 0x1234},
                     {"qrstuvwxyzabcdef", 1, 0x04, 0xb000, 0x1000},
                     {"factory_app_long", 0, 0x00, 0x10000, 0x10000}},
                    0x20000},
        layout_case{"past the end of the dump", {{"nvs", 1, 2, 0x9000, 0x4000}, {"far", 1, 0x82, 0xfffff000, 0x1000}},
                    0x10000},
        layout_case{"overlapping partitions", {{"a", 1, 2, 0x9000, 0x4000}, {"b", 1, 1, 0xa000, 0x1000}}, 0x10000}),
    [](const testing::TestParamInfo<layout_case>& p) {
      std::string name = p.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// A partition's type and subtype in one form: ESP-IDF's names (gen_esp32part.py's TYPES and
// SUBTYPES) where it has them, else two-digit hex numbers, zero included.
TEST_F(Cli, MapNamesTypesAsEspIdfDoes) {
  const std::vector<entry> layout = {{"tee_0", 0, 0x30, 0x10000, 0x10000}, {"tee_ota", 1, 0x90, 0x20000, 0x2000},
                                     {"custom", 0x40, 0x08, 0x22000, 0x1000}, {"zero", 0x2a, 0x00, 0x23000, 0x1000},
                                     {"odd", 1, 0x99, 0x24000, 0x1000},       {"rec", 2, 2, 0x25000, 0x7000}};
  write_bytes(dir_ / "flash.bin", dump_builder::dump(0x40000, dump_builder::table(layout), layout));
  const result r = run({"--map", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0) << r.err;
  // The label is a row's third column and the type its fourth.
  std::map<std::string, std::string> types;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string offset, size, label, type;
    words >> offset >> size >> label >> type;
    types[label] = type;
  }
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"label", "type"},
                                                       {"(gap)", "-"},
                                                       {"bootloader", "-"},
                                                       {"table", "-"},
                                                       {"tee_0", "app/tee_0"},
                                                       {"tee_ota", "data/tee_ota"},
                                                       {"custom", "0x40/0x08"},
                                                       {"zero", "0x2a/0x00"},
                                                       {"odd", "data/0x99"},
                                                       {"rec", "bootloader/recovery"}}));
}

// The map names what an NVS partition holds: its namespaces, or that it is encrypted.
TEST_F(Cli, MapNamesTheNamespacesOfNvs) {
  nvs_builder::page page(0);
  page.name_space("nvs.net80211", 1);
  page.name_space("app", 2);
  page.integer(2, 0x01, "mode", 1);
  const std::vector<entry> layout = {{"nvs", 1, 2, 0x9000, 0x4000}, {"phy_init", 1, 1, 0xd000, 0x1000}};
  auto dump = dump_builder::dump(0x10000, dump_builder::table(layout), layout);
  dump_builder::put(dump, 0x9000, nvs_builder::partition({page}, 0x4000));
  write_bytes(dir_ / "flash.bin", dump);
  const result r = run({"--map", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("NVS: nvs.net80211 app\n"), std::string::npos) << r.out;
}

// --erase takes a partition out of the image, so out of the split too, and the map says so.
TEST_F(Cli, EraseLeavesThePartitionOutOfTheSplitAndTheMapSaysSo) {
  make_sample_dump(dir_ / "flash.bin");
  const result split = run({"--split", "parts", "--erase", "nvs", "flash.bin"});
  EXPECT_EQ(split.status, 0);
  EXPECT_NE(split.out.find("0x9000    nvs: not written, erased in the image (--erase)\n"), std::string::npos) << split.out;
  EXPECT_EQ(split.out.find("parts/nvs.bin"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "parts" / "nvs.bin"));
  const result map = run({"--map", "--erase=nvs", "flash.bin"});
  EXPECT_EQ(map.status, 0);
  EXPECT_NE(map.out.find("0x9000     16K nvs        data/nvs    [########]  99% erased in the image\n"), std::string::npos)
      << map.out;
}

TEST_F(Cli, MapOnATerminalHasBlockBarsAndColoursUnlessNoColor) {
  make_sample_dump(dir_ / "flash.bin");
  unsetenv("NO_COLOR");
  setenv("TERM", "xterm", 1);
  const result coloured =
      run({"--map", "flash.bin"}, {.stdout_to = options::stream::terminal, .locale = "C.UTF-8", .unprivileged = true});
  EXPECT_EQ(coloured.status, 0);
  EXPECT_NE(coloured.out.find("\033[32m\u2588\u2588\u2588\u2588\u2588\u2588\u2588\033[0m\033[2m\u00b7\033[0m"),
            std::string::npos)
      << coloured.out;
  setenv("NO_COLOR", "1", 1);
  const result plain =
      run({"--map", "flash.bin"}, {.stdout_to = options::stream::terminal, .locale = "C.UTF-8", .unprivileged = true});
  EXPECT_EQ(plain.out.find('\033'), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("[\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u00b7]  87% boots: sample_ota_0 1.0.0"),
            std::string::npos)
      << plain.out;
  const result ascii = run({"--map", "flash.bin"}, {.stdout_to = options::stream::terminal, .unprivileged = true});
  EXPECT_EQ(ascii.out, sample_map);
  unsetenv("NO_COLOR");
}

}  // namespace
