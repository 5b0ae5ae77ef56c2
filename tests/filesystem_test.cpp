// End-to-end runs on filesystems made for the test (as root): loop-mounted ext4, XFS and btrfs,
// where the image and a split's files share the dump's blocks, and tmpfs; a full filesystem
// and a file-size limit fail the run and keep the old image.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "mounts.h"

namespace {

namespace fs = std::filesystem;
using namespace cli;

const std::vector<std::uint8_t> old_image(5000, 'o');

// The work folder on a filesystem of its own.
class MountedCli : public Cli {
 protected:
  // type: "ext4", "xfs", "btrfs", "tmpfs", or "xfs_64k" (XFS of 64 KiB blocks, more than a
  // flash sector, where Linux takes blocks larger than its pages).
  void mount(const std::string& type, std::uintmax_t size) {
    if (type == "tmpfs") {
      mount_.emplace(dir_, size);
    } else if (type == "xfs_64k") {
      mount_.emplace("xfs", root_ / "fs.img", dir_, size, "-b size=65536");
    } else {
      mount_.emplace(type, root_ / "fs.img", dir_, size);
    }
    if (!mount_->mounted()) GTEST_SKIP() << mount_->why();
    // mkfs.ext4's own folder is none of the run's files.
    std::error_code ignored;
    fs::remove(dir_ / "lost+found", ignored);
  }
  void TearDown() override {
    mount_.reset();
    Cli::TearDown();
  }
  std::optional<mounts::scoped_mount> mount_;
};

class OnFilesystem : public MountedCli, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    MountedCli::SetUp();
    mount(GetParam(), std::uintmax_t{320} << 20);
  }
  bool reflinks() const { return GetParam() == "xfs" || GetParam() == "btrfs"; }
};

TEST_P(OnFilesystem, WritesTheExactImageThatLaterDumpWritesLeaveAlone) {
  make_sample_dump(dir_ / "flash.bin");
  const std::vector<std::uint8_t> dump = read_bytes(dir_ / "flash.bin");
  const std::vector<std::uint8_t> expected = image_of(dump, 0x400000, 0xf000, 0x1000);
  write_bytes(dir_ / "flash.img", old_image);
  fs::permissions(dir_ / "flash.img", fs::perms(0600));

  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img"}));
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == expected);
  EXPECT_EQ(fs::status(dir_ / "flash.img").permissions(), fs::perms(0600));
  if (reflinks()) {
    EXPECT_TRUE(mounts::shares_extents(dir_ / "flash.img")) << "no block shared with the dump";
  }

  // A new read_flash over the same dump file: the image keeps its own bytes.
  const int fd = open((dir_ / "flash.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> other(dump.size(), 0x3C);
  ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  ASSERT_EQ(fsync(fd), 0);
  ASSERT_EQ(close(fd), 0);
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == expected);
}

TEST_P(OnFilesystem, FileSizeLimitKeepsTheOldImage) {
  make_sample_dump(dir_ / "flash.bin");
  write_bytes(dir_ / "flash.img", old_image);
  const result r = run({"flash.bin"}, {.file_size_limit = 0x10000});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flashimg: flash.img: File too large\n");
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img"}));
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == old_image);
}

// A split over an earlier one, its line lost to a closed pipe and then printed: the folder
// holds the earlier split, then the whole new one, whatever the filesystem's renames offer.
TEST_P(OnFilesystem, SplitReplacesAnEarlierSplitWholeOrNotAtAll) {
  make_sample_dump(dir_ / "flash.bin");
  const std::string old(old_image.begin(), old_image.end());
  write_earlier_split(dir_ / "parts", {{"flash_args", "--flash_mode dio --flash_freq 40m --flash_size 4MB\n0x9000 nvs.bin\n"
                                                      "0x190000 ota_1.bin"},
                                       {"nvs.bin", old},
                                       {"ota_1.bin", old}});
  const std::set<std::string> before = files();
  const result lost = run({"--split", "parts", "flash.bin"}, {.stdout_to = options::stream::closed_pipe});
  EXPECT_EQ(lost.status, 128 + SIGPIPE);
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(read_bytes(dir_ / "parts/nvs.bin") == old_image);

  const result r = run({"--split", "parts", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "parts", "parts/flash_args", "parts/flashimg-split.list", "parts/bootloader.bin",
                                            "parts/partition-table.bin", "parts/nvs.bin", "parts/otadata.bin",
                                            "parts/ota_0.bin", "parts/storage.bin"}));
  const std::vector<std::uint8_t> dump = read_bytes(dir_ / "flash.bin");
  EXPECT_TRUE(read_bytes(dir_ / "parts/nvs.bin") == std::vector<std::uint8_t>(dump.begin() + 0x9000, dump.begin() + 0xd000));
}

INSTANTIATE_TEST_SUITE_P(Filesystems, OnFilesystem, testing::Values("ext4", "xfs", "btrfs", "tmpfs"),
                         [](const auto& info) { return info.param; });

// Partitions that begin or end inside a flash sector: the RF data (erased in the image)
// ends where config begins, inside config's first sector, and storage ends inside the dump's
// last sector, which ends the dump short of a whole one. Each file is its partition's whole
// sectors (the last only as far as the dump goes), as the image holds them.
const std::vector<entry> split_layout = {{"nvs", 1, 2, 0x9000, 0x5000},
                                         {"phy_init", 1, 1, 0xe000, 0x1100},
                                         {"config", 1, 0x82, 0xf100, 0xf00},
                                         {"factory", 0, 0, 0x10000, 0x280000},
                                         {"storage", 1, 0x82, 0x290000, 0x30100}};
constexpr std::size_t split_dump_size = 0x2c0123;
struct split_file {
  const char* name;
  std::size_t begin, end;
  std::size_t erased;  // bytes of RF data at its start, 0xFF in the image
  bool shares_4k, shares_64k;  // blocks shared with the dump where blocks are 4 KiB, 64 KiB
};
// config.bin's one block is written (its RF bytes) and so is its own.
const split_file split_files[] = {
    {"bootloader.bin", 0x1000, 0x8000, 0, true, false},      {"partition-table.bin", 0x8000, 0x9000, 0, true, false},
    {"nvs.bin", 0x9000, 0xe000, 0, true, false},             {"config.bin", 0xf000, 0x10000, 0x100, false, false},
    {"factory.bin", 0x10000, 0x290000, 0, true, true},       {"storage.bin", 0x290000, split_dump_size, 0, true, true}};

class SplitOnFilesystem : public MountedCli, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    MountedCli::SetUp();
    mount(GetParam(), std::uintmax_t{320} << 20);
  }
  // What a new read_flash over the same dump file does: its bytes rewritten in place.
  void rewrite_dump(const std::vector<std::uint8_t>& bytes) {
    const int fd = open((dir_ / "flash.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
  }
  // Each file of the split holds its range of dump, and the list names each file the split
  // wrote with its size and time, a time before the run that wrote it, which began after
  // since.
  void expect_split_of(const std::vector<std::uint8_t>& dump, const timespec& since) {
    std::string list = split_list_heading;
    for (const split_file& f : split_files) {
      std::vector<std::uint8_t> expected(dump.begin() + static_cast<std::ptrdiff_t>(f.begin),
                                         dump.begin() + static_cast<std::ptrdiff_t>(f.end));
      std::fill_n(expected.begin(), f.erased, 0xFF);
      EXPECT_TRUE(read_bytes(dir_ / "parts" / f.name) == expected) << f.name;
      list += split_list_line(dir_ / "parts" / f.name);
    }
    list += split_list_line(dir_ / "parts/flash_args");
    EXPECT_EQ(read_text(dir_ / "parts/flashimg-split.list"), list);
    for (const split_file& f : split_files) {
      struct stat st {};
      ASSERT_EQ(stat((dir_ / "parts" / f.name).c_str(), &st), 0);
      EXPECT_LT(st.st_mtim.tv_sec, since.tv_sec) << f.name;
    }
  }
  static timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }
};

TEST_P(SplitOnFilesystem, FilesAreTheDumpsRangesSharingItsBlocksWhereTheyCan) {
  const std::vector<std::uint8_t> dump =
      dump_builder::dump(split_dump_size, dump_builder::table(split_layout), split_layout, 5);
  write_bytes(dir_ / "flash.bin", dump);
  const timespec first = now();
  const result r = run({"--split", "parts", "flash.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> names = {"flash.bin", "parts", "parts/flash_args", "parts/flashimg-split.list"};
  for (const split_file& f : split_files) names.insert(std::string("parts/") + f.name);
  EXPECT_EQ(files(), names);
  expect_split_of(dump, first);
  // A reflink moves whole blocks to the same place in a block of the other file: a file
  // shares the dump's blocks where its offset in the dump falls on a block.
  const bool reflinks = GetParam() != "ext4" && GetParam() != "tmpfs";
  for (const split_file& f : split_files) {
    const bool shares = reflinks && (GetParam() == "xfs_64k" ? f.shares_64k : f.shares_4k);
    EXPECT_EQ(mounts::shares_extents(dir_ / "parts" / f.name), shares) << f.name;
  }

  // A new read_flash over the dump leaves the split as it was; a split over it then reads
  // the earlier files, no longer the dump's blocks, and replaces them.
  const std::vector<std::uint8_t> other =
      dump_builder::dump(split_dump_size, dump_builder::table(split_layout), split_layout, 6);
  rewrite_dump(other);
  expect_split_of(dump, first);
  const timespec second = now();
  const result again = run({"--split", "parts", "flash.bin"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(files(), names);
  expect_split_of(other, second);

  // A copy of the folder that keeps the files' times is as much the earlier split.
  ASSERT_EQ(std::system(("cp -a '" + (dir_ / "parts").string() + "' '" + (dir_ / "copy").string() + "'").c_str()), 0);
  const result copy = run({"--split", "copy", "flash.bin"});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(copy.err, "");
}

// What the user does to a file of the split right after the run, well within the second and
// most often within the clock tick of its writes, and what the file holds then.
struct after_split {
  const char* name;
  const char* file;
  std::function<void(const fs::path& parts)> change;
};

void write_at(const fs::path& file, std::size_t at, std::uint8_t byte) {
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
  ASSERT_EQ(close(fd), 0);  // not synced: the change may be in the page cache only
}

const after_split changes_after_a_split[] = {
    {"written in place", "factory.bin",
     [](const fs::path& d) {
       write_at(d / "factory.bin", 0x123456, static_cast<std::uint8_t>(~read_bytes(d / "factory.bin")[0x123456]));
     }},
    // Its bytes are as they were, but nothing tells that without reading them: a write is a change.
    {"the same byte written back", "nvs.bin",
     [](const fs::path& d) { write_at(d / "nvs.bin", 0x10, read_bytes(d / "nvs.bin")[0x10]); }},
    {"touched", "storage.bin", [](const fs::path& d) { ASSERT_EQ(utimensat(AT_FDCWD, (d / "storage.bin").c_str(), nullptr, 0), 0); }},
    // As an editor saves: a new file of the same size renamed over the old one.
    {"saved by an editor", "nvs.bin",
     [](const fs::path& d) {
       std::vector<std::uint8_t> bytes = read_bytes(d / "nvs.bin");
       bytes[0x20] ^= 0xFF;
       write_bytes(d / ".nvs.bin.swp", bytes);
       fs::rename(d / ".nvs.bin.swp", d / "nvs.bin");
     }},
    // Another file of the split, of the same size, copied over it with its time.
    {"another file copied over it with its time", "config.bin",
     [](const fs::path& d) {
       ASSERT_EQ(std::system(("cp -p '" + (d / "partition-table.bin").string() + "' '" + (d / "config.bin").string() + "'").c_str()), 0);
     }},
};

// A split over an earlier one of the same dump, whose files still share the dump's blocks
// where the filesystem reflinks, replaces them; once the user changes one, however soon
// after the run, that one is the user's.
TEST_P(SplitOnFilesystem, AnEarlierFileChangedRightAfterTheRunIsTheUsers) {
  const std::vector<std::uint8_t> dump =
      dump_builder::dump(split_dump_size, dump_builder::table(split_layout), split_layout, 5);
  write_bytes(dir_ / "flash.bin", dump);
  for (const after_split& c : changes_after_a_split) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "parts");
    ASSERT_EQ(run({"--split", "parts", "flash.bin"}).status, 0);
    const timespec since = now();
    const result again = run({"--split", "parts", "flash.bin"});
    ASSERT_EQ(again.status, 0) << again.err;
    expect_split_of(dump, since);

    c.change(dir_ / "parts");
    const std::vector<std::uint8_t> changed = read_bytes(dir_ / "parts" / c.file);
    const std::set<std::string> before = files();
    const result refused = run({"--split", "parts", "flash.bin"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, std::string("flashimg: parts/") + c.file +
                               ": changed since the earlier split wrote it: flashimg does not replace it (move it away "
                               "first)\n");
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(read_bytes(dir_ / "parts" / c.file) == changed);
  }
}

INSTANTIATE_TEST_SUITE_P(Filesystems, SplitOnFilesystem, testing::Values("ext4", "xfs", "btrfs", "tmpfs", "xfs_64k"),
                         [](const auto& info) { return info.param; });

using FullFilesystem = MountedCli;

// A tmpfs with room for the dump but not for its image as well.
TEST_F(FullFilesystem, NoSpaceFailsTheRunAndKeepsTheOldImage) {
  mount("tmpfs", 6 << 20);
  if (IsSkipped()) return;
  make_sample_dump(dir_ / "flash.bin");
  write_bytes(dir_ / "flash.img", old_image);
  const result r = run({"flash.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flashimg: flash.img: No space left on device\n");
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img"}));
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == old_image);
}

}  // namespace
