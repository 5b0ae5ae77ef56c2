// Copying the image: the dump's prefix with the RF range erased, by every copy method.
#include "image_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dump_builder.h"
#include "parts.h"
#include "test_dir.h"

namespace {

struct write_case {
  const char* name;
  std::uint64_t data_end;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> rf;  // offset, size
};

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
      return std::string(std::get<0>(info.param) == flashimg::copy_method::mapped ? "mapped_" : "buffered_") +
             std::get<1>(info.param).name;
    });

class ShrinkingDump : public TestDir, public testing::WithParamInterface<flashimg::copy_method> {};

TEST_P(ShrinkingDump, IsReportedNotCopied) {
  write_bytes(root_ / "dump", std::vector<std::uint8_t>(0x3000, 'x'));
  const flashimg::dump_file dump = flashimg::open_dump((root_ / "dump").string());
  std::filesystem::resize_file(root_ / "dump", 1000);  // cut short after it was opened
  flashimg::image_plan plan;
  plan.data_end = 0x3000;
  const int out = open((root_ / "image").c_str(), O_WRONLY | O_CREAT, 0644);
  try {
    flashimg::write_image(dump, out, plan, "image", GetParam());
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
