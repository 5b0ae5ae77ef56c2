// The app image check on its own, over images that end where a hostile or damaged dump
// makes them end: what it reports and that it never reads past the range it is given.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app_image.h"
#include "byte_source.h"
#include "crc32.h"
#include "dump_builder.h"

namespace {

using bytes = std::vector<std::uint8_t>;

struct image_case {
  std::string name;
  std::function<bytes()> make;  // the image, laid at 0x100 of a 0x2000-byte range
  flashimg::app_image_status status;
  std::string problem;
};

void PrintTo(const image_case& c, std::ostream* os) { *os << c.name; }

class ImageCheck : public testing::TestWithParam<image_case> {};

constexpr std::uint64_t at = 0x100;
constexpr std::uint64_t limit = 0x2100;

// The range ends at limit. The dump either goes on past it with bytes that are no part of it,
// or ends there too, where a read past the range would pass the end of the bytes: the check
// reports the same either way and throws for neither.
TEST_P(ImageCheck, ReportsWhatFailed) {
  for (const std::size_t dump_size : {std::size_t{0x3000}, std::size_t{limit}}) {
    SCOPED_TRACE(dump_size);
    bytes d(dump_size, 0x00);
    const bytes img = GetParam().make();
    std::copy_n(img.begin(), std::min<std::size_t>(img.size(), d.size() - at), d.begin() + at);
    const flashimg::memory_source dump(d, "dump.bin");
    flashimg::read_budget budget{1 << 20};
    flashimg::app_image_check check;
    EXPECT_NO_THROW(check = flashimg::check_app_image(flashimg::reader(dump, at, limit), budget));
    EXPECT_EQ(check.status, GetParam().status);
    EXPECT_EQ(check.problem, GetParam().problem);
  }
}

dump_builder::image small_app() { return dump_builder::app(0x0000, 0x100, "small"); }

bytes with_length(std::uint32_t length) {
  bytes b = dump_builder::encode(small_app());
  b[24 + 4] = static_cast<std::uint8_t>(length);
  b[24 + 5] = static_cast<std::uint8_t>(length >> 8);
  b[24 + 6] = static_cast<std::uint8_t>(length >> 16);
  b[24 + 7] = static_cast<std::uint8_t>(length >> 24);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageCheck,
    testing::Values(
        image_case{"valid", [] { return dump_builder::encode(small_app()); }, flashimg::app_image_status::valid, ""},
        image_case{"valid_without_sha256",
                   [] {
                     dump_builder::image img = small_app();
                     img.hash = false;
                     return dump_builder::encode(img);
                   },
                   flashimg::app_image_status::valid, ""},
        image_case{"no_segments", [] { return dump_builder::encode(dump_builder::image{}); },
                   flashimg::app_image_status::valid, ""},
        image_case{"blank", [] { return bytes(0x2000, 0xFF); }, flashimg::app_image_status::blank, "is blank"},
        image_case{"seventeen_segments",
                   [] {
                     bytes b = dump_builder::encode(small_app());
                     b[1] = 17;
                     return b;
                   },
                   flashimg::app_image_status::bad_header,
                   "is not an app image (its header gives 17 segments, more than 16)"},
        image_case{"length_not_a_multiple_of_4", [] { return with_length(0x142); }, flashimg::app_image_status::bad_segment,
                   "has a bad segment (segment 0 at 0x118 gives a length of 0x142)"},
        image_case{"length_of_16_mib", [] { return with_length(0x1000000); }, flashimg::app_image_status::bad_segment,
                   "has a bad segment (segment 0 at 0x118 gives a length of 0x1000000)"},
        image_case{"length_past_the_range", [] { return with_length(0x2000); }, flashimg::app_image_status::truncated,
                   "is truncated (segment 0 ends at 0x2120, past its end at 0x2100)"},
        image_case{"segment_header_past_the_range",
                   [] {
                     dump_builder::image img = small_app();
                     img.segments[0].second.resize(0x2100 - at - 24 - 8 - 4);
                     return dump_builder::encode(img);
                   },
                   flashimg::app_image_status::truncated,
                   "is truncated (segment 1's header at 0x20fc is past its end at 0x2100)"},
        image_case{"checksum_past_the_range",
                   [] {
                     dump_builder::image img = small_app();
                     img.segments[1].second.resize(0x2100 - at - 24 - 8 - 0x140 - 8);
                     return dump_builder::encode(img);
                   },
                   flashimg::app_image_status::truncated,
                   "is truncated (its checksum byte at 0x210f is past its end at 0x2100)"},
        image_case{"sha256_past_the_range",
                   [] {
                     dump_builder::image img = small_app();
                     img.segments[1].second.resize(0x2100 - at - 24 - 8 - 0x140 - 8 - 16);
                     return dump_builder::encode(img);
                   },
                   flashimg::app_image_status::truncated,
                   "is truncated (its SHA-256 at 0x2100 is past its end at 0x2100)"}),
    [](const auto& info) { return info.param.name; });

// A header cut by the end of the range is no image; erased bytes there are a blank one.
TEST(AppImage, HeaderCutByTheEndOfTheRange) {
  bytes d(0x1000, 0xFF);
  d[0x800] = 0xE9;
  const flashimg::memory_source dump(d, "dump.bin");
  flashimg::read_budget budget{1 << 20};
  EXPECT_EQ(flashimg::check_app_image(flashimg::reader(dump, 0x800, 0x810), budget).problem,
            "is truncated (there is no room for its header)");
  EXPECT_EQ(flashimg::check_app_image(flashimg::reader(dump, 0x900, 0x910), budget).status, flashimg::app_image_status::blank);
  EXPECT_EQ(flashimg::check_app_image(flashimg::reader(dump, 0x1000, 0x2000), budget).status, flashimg::app_image_status::truncated);
}

// Many entries pointing at one image cannot make a run read it more than its budget allows.
TEST(AppImage, ReadingStopsWhenTheBudgetIsSpent) {
  bytes d(0x1000, 0xFF);
  const bytes img = dump_builder::encode(small_app());
  std::copy(img.begin(), img.end(), d.begin());
  const flashimg::memory_source dump(d, "dump.bin");
  flashimg::read_budget budget{0x500};
  EXPECT_EQ(flashimg::check_app_image(flashimg::reader(dump, 0, 0x1000), budget).status, flashimg::app_image_status::valid);
  EXPECT_EQ(flashimg::check_app_image(flashimg::reader(dump, 0, 0x1000), budget).status, flashimg::app_image_status::valid);
  EXPECT_EQ(flashimg::check_app_image(flashimg::reader(dump, 0, 0x1000), budget).status, flashimg::app_image_status::unchecked);
}

// The values zlib gives (python3: zlib.crc32(data, start)), since the dump builder's
// otadata and signature blocks use the same function as the checks.
TEST(Crc32, MatchesZlib) {
  const std::uint8_t seq[] = {1, 0, 0, 0};
  EXPECT_EQ(flashimg::crc32(0xFFFFFFFF, seq), 0x4743989Au);
  const std::string check = "123456789";
  EXPECT_EQ(flashimg::crc32(0, std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
}

}  // namespace
