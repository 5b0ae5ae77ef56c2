// Copying the image: the dump's prefix with the RF range erased, by every copy method, on
// the test folder's filesystem and on XFS and btrfs, where the image shares the dump's blocks;
// and a split's files, ranges of the image, with the SHA-256 of each.
#include "image/image_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "mounts.h"
#include "parts.h"
#include "test_dir.h"

namespace {

using flashimg::copy_method;

// More than one chunk's and one mapping window's worth, ending inside a block.
constexpr std::uint64_t dump_size = (5 << 20) + 0x123;

// One image to write, given by where it ends and which range is erased. The test turns it into
// partitions and lets plan_image work out the end, which comes to data_end only while offset +
// size of rf is no larger. Filling the expected bytes needs the same bound, or it would run past
// the vector.
struct write_case {
  const char* name;
  std::uint64_t data_end;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> rf;  // offset, size
};

void PrintTo(const write_case& c, std::ostream* os) { *os << c.name; }

// With 4 KiB blocks, rf_not_block_aligned covers 0x1800 to 0x3100 and so starts and ends inside a
// block, while rf_at_the_dump_end covers 0x4ff000 to 0x500123, from a block edge to the dump's
// partial last block.
const write_case write_cases[] = {
    {"no_rf", dump_size - 12345, std::nullopt},
    {"rf_across_chunks", 3 << 20, std::pair(0x1000u, 0x200000u)},
    {"rf_not_block_aligned", dump_size, std::pair(0x1800u, 0x1900u)},
    {"rf_first", 0x10000, std::pair(0u, 0x1000u)},
    {"rf_last", 0x10000, std::pair(0xf000u, 0x1000u)},
    {"rf_at_the_dump_end", dump_size, std::pair(static_cast<std::uint32_t>(dump_size - 0x1123), 0x1123u)},
    {"rf_empty", 0x10000, std::pair(0x8000u, 0u)},
    {"empty_image", 0, std::nullopt},
};

const copy_method methods[] = {copy_method::fastest, copy_method::kernel, copy_method::spliced,
                               copy_method::mapped, copy_method::buffered};

// The result becomes part of a test name, where GoogleTest accepts only letters, digits and
// underscores and wants no duplicates, so a new method needs a case of its own here.
std::string method_name(copy_method m) {
  switch (m) {
    case copy_method::fastest: return "fastest";
    case copy_method::kernel: return "kernel";
    case copy_method::spliced: return "spliced";
    case copy_method::mapped: return "mapped";
    case copy_method::buffered: return "buffered";
  }
  return "unknown";
}

// Where the files are: the test folder ("here"), or a loop-mounted XFS or btrfs.
class OnFilesystem : public TestDir {
 protected:
  // GTEST_SKIP returns from this function only, but as the call comes from SetUp, GoogleTest then
  // leaves out the test body and still runs TearDown.
  void mount(const std::string& type) {
    dir_ = root_;
    if (type == "here") return;
    mount_.emplace(type, root_ / "fs.img", root_ / "mnt", std::uintmax_t{320} << 20);
    if (!mount_->mounted()) GTEST_SKIP() << mount_->why();
    dir_ = root_ / "mnt";
  }
  void TearDown() override {
    // The filesystem's file and its mount point both lie under root_, so the mount has to go
    // before the base class tears down.
    mount_.reset();
    TestDir::TearDown();
  }
  std::filesystem::path dir_;
  std::optional<mounts::scoped_mount> mount_;
};

// Eight bytes a step: a byte at a time, unoptimized and under the sanitizers, making them was
// most of each case's time.
std::vector<std::uint8_t> noise_bytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // Xorshift never leaves a state of zero, so the lowest bit is forced on. Seeds 6 and 7 therefore
  // give the same bytes; the seeds used here, 3, 7 and 99, are odd and stay distinct.
  std::uint64_t state = seed | 1;
  for (std::size_t at = 0; at < size; at += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The last step may be short: dump_size leaves 3 bytes over after whole groups of eight.
    std::memcpy(bytes.data() + at, &state, std::min<std::size_t>(8, size - at));
  }
  return bytes;
}

// Other bytes written over the file where it lies, as a new read_flash over the dump writes them.
void rewrite_in_place(const std::filesystem::path& path, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> other = noise_bytes(size, 99);
  ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  ASSERT_EQ(fsync(fd), 0);
  ASSERT_EQ(close(fd), 0);
}

class WriteImage : public OnFilesystem,
                   public testing::WithParamInterface<std::tuple<std::string, copy_method, write_case>> {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    mount(std::get<0>(GetParam()));
  }
};

TEST_P(WriteImage, WritesTheDumpPrefixWithRfDataErasedThatLaterDumpWritesLeaveAlone) {
  const auto& [type, method, c] = GetParam();
  const std::vector<std::uint8_t> bytes = noise_bytes(dump_size, 7);
  write_bytes(dir_ / "dump", bytes);
  std::vector<flashimg::esp_partition_info_t> parts = {part(1, 2, 0, static_cast<std::uint32_t>(c.data_end))};
  if (c.rf) parts.push_back(part(1, 1, c.rf->first, c.rf->second));
  const flashimg::image_plan plan = flashimg::plan_image(parts);
  std::vector<std::uint8_t> expected(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.data_end));
  if (c.rf) std::fill_n(expected.begin() + c.rf->first, c.rf->second, 0xFF);

  {
    const flashimg::dump_file dump = flashimg::open_dump((dir_ / "dump").string());
    const int out = open((dir_ / "image").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    flashimg::write_image(dump, out, "image", plan, parts, method);
    ASSERT_EQ(close(out), 0);
  }
  EXPECT_TRUE(read_bytes(dir_ / "image") == expected);
  if (type != "here" && method == copy_method::fastest && c.data_end >= (1 << 20)) {
    EXPECT_TRUE(mounts::shares_extents(dir_ / "image")) << "no block of the image is shared with the dump";
  }

  // The dump rewritten in place, as a new read_flash over it would: the image stays as it was.
  ASSERT_NO_FATAL_FAILURE(rewrite_in_place(dir_ / "dump", dump_size));
  EXPECT_TRUE(read_bytes(dir_ / "image") == expected);
}

// Three places, five methods and eight cases make 120 tests, with names such as
// xfs_spliced_rf_last.
INSTANTIATE_TEST_SUITE_P(Cases, WriteImage,
                         testing::Combine(testing::Values("here", "xfs", "btrfs"), testing::ValuesIn(methods),
                                          testing::ValuesIn(write_cases)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + method_name(std::get<1>(info.param)) + "_" +
                                  std::get<2>(info.param).name;
                         });

// A split's file: the image's bytes [begin, end) from the file's offset 0.
struct range_case {
  const char* name;
  std::uint64_t begin, end;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> rf;  // offset, size
  bool patched;  // an NVS edit across the range's start and one inside it
  bool shares;   // where blocks are 4 KiB and shared
};

void PrintTo(const range_case& c, std::ostream* os) { *os << c.name; }

const range_case range_cases[] = {
    {"block_aligned", 0x10000, 0x290000, std::nullopt, false, true},
    // 0x800 into a block: a reflink would put the dump's block at another place in the file's.
    {"inside_a_block", 0x1800, 0x21800, std::nullopt, false, false},
    {"rf_inside", 0x10000, 0x90000, std::pair(0x20000u, 0x1000u), false, true},
    {"rf_across_its_start", 0x10000, 0x40000, std::pair(0xf000u, 0x2000u), false, true},
    {"patched", 0x10000, 0x40000, std::nullopt, true, true},
    {"to_the_dump_end", 0x290000, dump_size, std::nullopt, false, true},
};

class WriteRange : public OnFilesystem,
                   public testing::WithParamInterface<std::tuple<std::string, copy_method, range_case>> {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    mount(std::get<0>(GetParam()));
  }
};

TEST_P(WriteRange, WritesTheImagesBytesThereAndTheirSha256ThatLaterDumpWritesLeaveAlone) {
  const auto& [type, method, c] = GetParam();
  const std::vector<std::uint8_t> bytes = noise_bytes(dump_size, 11);
  write_bytes(dir_ / "dump", bytes);
  std::vector<flashimg::blank_range> blank;
  if (c.rf) blank.push_back({c.rf->first, c.rf->first + c.rf->second});
  std::vector<flashimg::byte_patch> patches;
  if (c.patched) {
    patches.push_back({c.begin - 0x10, std::vector<std::uint8_t>(0x20, 0xA5)});
    patches.push_back({c.begin + 0x1234, {1, 2, 3}});
  }
  std::vector<std::uint8_t> expected(bytes.begin() + static_cast<std::ptrdiff_t>(c.begin),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(c.end));
  if (c.rf) {
    const std::uint64_t from = std::max<std::uint64_t>(c.rf->first, c.begin);
    const std::uint64_t to = std::min<std::uint64_t>(c.rf->first + c.rf->second, c.end);
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(from - c.begin),
              expected.begin() + static_cast<std::ptrdiff_t>(to - c.begin), 0xFF);
  }
  if (c.patched) {
    std::fill_n(expected.begin(), 0x10, 0xA5);
    std::copy_n(patches[1].bytes.begin(), 3, expected.begin() + 0x1234);
  }

  {
    const flashimg::dump_file dump = flashimg::open_dump((dir_ / "dump").string());
    const int out = open((dir_ / "part").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    flashimg::image_writer writer(dump, out, "part", c.begin, c.end, blank, patches, method);
    if (!writer.share()) writer.copy();
    writer.finish();
    ASSERT_EQ(close(out), 0);
  }
  EXPECT_TRUE(read_bytes(dir_ / "part") == expected);
  if (type != "here" && method == copy_method::fastest) {
    EXPECT_EQ(mounts::shares_extents(dir_ / "part"), c.shares);
  }

  ASSERT_NO_FATAL_FAILURE(rewrite_in_place(dir_ / "dump", dump_size));
  EXPECT_TRUE(read_bytes(dir_ / "part") == expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteRange,
                         testing::Combine(testing::Values("here", "xfs", "btrfs"), testing::ValuesIn(methods),
                                          testing::ValuesIn(range_cases)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + method_name(std::get<1>(info.param)) + "_" +
                                  std::get<2>(info.param).name;
                         });

class ShrinkingDump : public OnFilesystem, public testing::WithParamInterface<std::tuple<std::string, copy_method>> {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    mount(std::get<0>(GetParam()));
  }
};

// The dump is opened at 0x23000 bytes and cut to 1000 before the copy starts, while the plan still
// ends at 0x23000. Each method has to notice the missing bytes itself and throw, not leave a short
// or zero-filled image behind as a success.
TEST_P(ShrinkingDump, IsReportedNotCopied) {
  write_bytes(dir_ / "dump", noise_bytes(0x23000, 3));
  const flashimg::dump_file dump = flashimg::open_dump((dir_ / "dump").string());
  std::filesystem::resize_file(dir_ / "dump", 1000);  // cut short after it was opened
  const std::vector<flashimg::esp_partition_info_t> parts = {part(1, 2, 0, 0x23000), part(1, 1, 0x1000, 0x1000)};
  const flashimg::image_plan plan = flashimg::plan_image(parts);
  const int out = open((dir_ / "image").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  try {
    flashimg::write_image(dump, out, "image", plan, parts, std::get<1>(GetParam()));
    ADD_FAILURE() << "no error";
  } catch (const flashimg::error& e) {
    // The error has to name the dump, the file that shrank, and not the output label that
    // write_image was also given.
    EXPECT_EQ(e.file(), (dir_ / "dump").string());
    EXPECT_STREQ(e.what(), "shrank while being copied");
  }
  close(out);
}

INSTANTIATE_TEST_SUITE_P(Methods, ShrinkingDump,
                         testing::Combine(testing::Values("here", "xfs", "btrfs"), testing::ValuesIn(methods)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + method_name(std::get<1>(info.param));
                         });

// A dump cut after a split opened it fails the file whose range it no longer holds, naming
// the dump, however that file is written.
class DumpCutUnderASplit : public OnFilesystem, public testing::WithParamInterface<std::tuple<std::string, copy_method>> {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    mount(std::get<0>(GetParam()));
  }
};

TEST_P(DumpCutUnderASplit, FailsTheSplit) {
  write_bytes(dir_ / "dump", noise_bytes(0x423000, 3));
  const flashimg::dump_file dump = flashimg::open_dump((dir_ / "dump").string());
  std::filesystem::resize_file(dir_ / "dump", 0x1000);
  const int out = open((dir_ / "part").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  try {
    flashimg::image_writer writer(dump, out, "part", 0x10000, 0x423000, {}, {}, std::get<1>(GetParam()));
    if (!writer.share()) writer.copy();
    writer.finish();
    ADD_FAILURE() << "no error";
  } catch (const flashimg::error& e) {
    EXPECT_EQ(e.file(), (dir_ / "dump").string());
    EXPECT_STREQ(e.what(), "shrank while being copied");
  }
  close(out);
}

INSTANTIATE_TEST_SUITE_P(Methods, DumpCutUnderASplit,
                         testing::Combine(testing::Values("here", "xfs", "btrfs"), testing::ValuesIn(methods)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + method_name(std::get<1>(info.param));
                         });

}  // namespace
