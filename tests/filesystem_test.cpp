// End-to-end runs on filesystems made for the test (as root): loop-mounted ext4, XFS and btrfs,
// where the image shares the dump's blocks, and tmpfs; a full filesystem and a file-size
// limit fail the run and keep the old image.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  void mount(const std::string& type, std::uintmax_t size) {
    if (type == "tmpfs") {
      mount_.emplace(dir_, size);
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
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "parts", "parts/flash_args", "parts/flashimg.sha256", "parts/bootloader.bin",
                                            "parts/partition-table.bin", "parts/nvs.bin", "parts/otadata.bin",
                                            "parts/ota_0.bin", "parts/storage.bin"}));
  const std::vector<std::uint8_t> dump = read_bytes(dir_ / "flash.bin");
  EXPECT_TRUE(read_bytes(dir_ / "parts/nvs.bin") == std::vector<std::uint8_t>(dump.begin() + 0x9000, dump.begin() + 0xd000));
}

INSTANTIATE_TEST_SUITE_P(Filesystems, OnFilesystem, testing::Values("ext4", "xfs", "btrfs", "tmpfs"),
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
