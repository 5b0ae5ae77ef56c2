// The image's extent, its RF data partition, its name, the printed command and the copy.
#include "image_extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include <string>
#include <vector>

#include "dump_builder.h"
#include "test_dir.h"

namespace {

// Checks the steps from a partition table to a flashable image: planning its extent, naming it,
// quoting the name for a shell, printing the flashing command and copying the bytes. Planning
// tests get their entries from this helper, which encodes the fields and decodes the 32 bytes
// again, so they have passed through the on-flash form. The copy tests skip planning and fill in
// the plan by hand, so a planning error cannot show up there. They write a real dump file, copy it
// through a descriptor and compare the result with bytes worked out in memory.
flashimg::esp_partition_info_t part(std::uint8_t type, std::uint8_t subtype, std::uint32_t offset,
                                    std::uint32_t size) {
  const auto bytes = dump_builder::encode({"p", type, subtype, offset, size});
  return flashimg::decode_entry(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// The third and fourth entries both end at 0x210000 (0x200000 + 0x10000 and 0x110000 + 0x100000).
// last_part is 2, so on a tie the earlier entry in the table is kept.
TEST(PlanImage, EndsAtTheLargestPartitionEndInAnyOrder) {
  const auto plan = flashimg::plan_image(
      {part(0, 0x10, 0x10000, 0x100000), part(1, 2, 0x9000, 0x6000), part(1, 0x82, 0x200000, 0x10000),
       part(0, 0x11, 0x110000, 0x100000)});
  EXPECT_EQ(plan.data_end, 0x210000u);
  EXPECT_EQ(plan.last_part, 2u);
  EXPECT_FALSE(plan.rf_part.has_value());
}

TEST(PlanImage, EmptyTableHasNoExtent) {
  const auto plan = flashimg::plan_image({});
  EXPECT_EQ(plan.data_end, 0u);
  EXPECT_FALSE(plan.rf_part.has_value());
}

// 0xFFFFF000 + 0x2000 is 0x100001000. In 32 bits the sum would wrap to 0x1000, below the first
// entry's end of 0xf000, and the wrong partition would be taken as last.
TEST(PlanImage, EndsPast4GiBDoNotWrapAround) {
  const auto plan = flashimg::plan_image({part(1, 2, 0x9000, 0x6000), part(1, 2, 0xFFFFF000, 0x2000)});
  EXPECT_EQ(plan.data_end, 0x100001000u);
  EXPECT_EQ(plan.last_part, 1u);
}

// Last means last in the table, not highest in flash: the entry at 0x10000 wins over the empty one
// at 0x20000 before it. That empty one still sets data_end, as the winner ends at 0x13000.
TEST(PlanImage, LastRfDataPartitionWinsAndCountsTowardTheEnd) {
  const auto plan = flashimg::plan_image(
      {part(1, 1, 0xf000, 0x1000), part(1, 2, 0x9000, 0x6000), part(1, 1, 0x20000, 0x0),
       part(1, 1, 0x10000, 0x3000)});
  ASSERT_TRUE(plan.rf_part.has_value());
  EXPECT_EQ(plan.rf_part->pos.offset, 0x10000u);
  EXPECT_EQ(plan.data_end, 0x20000u);  // an empty partition still has an end
}

// A dot counts only after the last slash and not as the first character of the name, so
// dumps.d/flash and .hidden get the extension added. A name ending in .img comes back unchanged,
// so the result can equal the dump's own name.
TEST(ImageName, ReplacesTheExtensionOfTheLastComponentOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"flash.bin", "flash.img"},
      {"dumps/flash.bin", "dumps/flash.img"},
      {"a.b.bin", "a.b.img"},
      {"flash.dump.bin", "flash.dump.img"},
      {"flash.", "flash.img"},
      {"flash", "flash.img"},
      {"dumps.d/flash", "dumps.d/flash.img"},
      {"../flash", "../flash.img"},
      {"./flash", "./flash.img"},
      {".hidden", ".hidden.img"},
      {"dumps/.hidden", "dumps/.hidden.img"},
      {"/abs/path.d/x.bin", "/abs/path.d/x.img"},
      {"flash.img", "flash.img"},
  };
  for (const auto& [dump, image] : cases) EXPECT_EQ(flashimg::image_name(dump), image) << dump;
}

// Nothing can be escaped inside single quotes, so a quote in the name closes them, appears in
// double quotes and opens them again: it's.img becomes 'it', "'" and 's.img' joined into one word.
TEST(ShellQuote, LeavesSafeNamesAndQuotesTheRestAsAShellReadsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"flash.img", "flash.img"},
      {"dumps/board-1_v2.0+@%=:,.img", "dumps/board-1_v2.0+@%=:,.img"},
      {"my dump.img", "'my dump.img'"},
      {"it's.img", "'it'\"'\"'s.img'"},
      {"$(reboot).img", "'$(reboot).img'"},
      {"a\nb.img", "'a\nb.img'"},
      {"", "''"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(flashimg::shell_quote(text), quoted) << text;
}

// The whole line is compared, with its closing newline. The 0 before the file name is the flash
// address, which fits an image that starts with the dump's first byte.
TEST(WriteFlashCommand, NamesTheImageAtAddressZero) {
  EXPECT_EQ(flashimg::write_flash_command("dumps/flash.img"),
            "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode dio "
            "--flash_freq 80m --flash_size detect 0 dumps/flash.img\n");
}

struct write_case {
  const char* name;
  std::uint64_t data_end;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> rf;  // offset, size
};

// GoogleTest finds this by argument type and prints the case's name in place of its raw bytes.
void PrintTo(const write_case& c, std::ostream* os) { *os << c.name; }

class WriteImage : public TestDir,
                   public testing::WithParamInterface<std::tuple<flashimg::copy_method, write_case>> {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    dump_ = std::vector<std::uint8_t>(3 << 20);  // more than one chunk's worth
    dump_builder::noise noise(7);
    for (auto& b : dump_) b = noise.next();
    write_bytes(root_ / "dump", dump_);
  }
  std::vector<std::uint8_t> dump_;
};

TEST_P(WriteImage, WritesTheDumpPrefixWithRfDataErased) {
  const auto& [method, c] = GetParam();
  // The plan is built directly, so nothing ties rf to data_end: a case whose RF range ends past
  // data_end would make the fill below run off the expected vector.
  flashimg::image_plan plan;
  plan.data_end = c.data_end;
  if (c.rf) plan.rf_part = part(1, 1, c.rf->first, c.rf->second);
  std::vector<std::uint8_t> expected(dump_.begin(), dump_.begin() + c.data_end);
  if (c.rf) std::fill_n(expected.begin() + c.rf->first, c.rf->second, 0xFF);

  const flashimg::dump_file dump = flashimg::open_dump((root_ / "dump").string());
  const int out = open((root_ / "image").c_str(), O_WRONLY | O_CREAT, 0644);
  flashimg::write_image(dump, out, plan, "image", method);
  close(out);
  EXPECT_TRUE(read_bytes(root_ / "image") == expected);
}

// Two methods and six cases make 12 tests. rf_across_chunks erases 0x1000 to 0x201000 of a
// 0x300000 image, so plain data lies on both sides, while rf_last ends exactly where the image
// does.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteImage,
    testing::Combine(testing::Values(flashimg::copy_method::mapped, flashimg::copy_method::buffered),
                     testing::Values(write_case{"no_rf", (3 << 20) - 12345, std::nullopt},
                                     write_case{"rf_across_chunks", 3 << 20, std::pair(0x1000u, 0x200000u)},
                                     write_case{"rf_first", 0x10000, std::pair(0u, 0x1000u)},
                                     write_case{"rf_last", 0x10000, std::pair(0xf000u, 0x1000u)},
                                     write_case{"rf_empty", 0x10000, std::pair(0x8000u, 0u)},
                                     write_case{"empty_image", 0, std::nullopt})),
    [](const auto& info) {
      // Whatever is not mapped is labelled buffered, so a third method in the list would produce
      // duplicate names, which GoogleTest rejects.
      return std::string(std::get<0>(info.param) == flashimg::copy_method::mapped ? "mapped_" : "buffered_") +
             std::get<1>(info.param).name;
    });

class ShrinkingDump : public TestDir, public testing::WithParamInterface<flashimg::copy_method> {};

// After the cut to 1000 bytes, the rest of the first page of a mapping reads as zeros and touching
// a page wholly past the end raises SIGBUS. The mapped copy must turn this into the same error as
// the buffered one, without ending the test process.
TEST_P(ShrinkingDump, IsReportedNotCopied) {
  write_bytes(root_ / "dump", std::vector<std::uint8_t>(0x3000, 'x'));
  const flashimg::dump_file dump = flashimg::open_dump((root_ / "dump").string());
  std::filesystem::resize_file(root_ / "dump", 1000);  // cut short after it was opened
  flashimg::image_plan plan;
  plan.data_end = 0x3000;
  const int out = open((root_ / "image").c_str(), O_WRONLY | O_CREAT, 0644);
  try {
    flashimg::write_image(dump, out, plan, "image", GetParam());
    // Reached only when write_image returns normally, which would mean a truncated dump had passed
    // for a complete copy.
    ADD_FAILURE() << "no error";
  } catch (const flashimg::error& e) {
    EXPECT_EQ(e.file(), (root_ / "dump").string());
    EXPECT_STREQ(e.what(), "shrank while being copied");
  }
  close(out);
}

INSTANTIATE_TEST_SUITE_P(Methods, ShrinkingDump,
                         testing::Values(flashimg::copy_method::mapped, flashimg::copy_method::buffered),
                         [](const auto& info) {
                           return info.param == flashimg::copy_method::mapped ? "mapped" : "buffered";
                         });

}  // namespace
