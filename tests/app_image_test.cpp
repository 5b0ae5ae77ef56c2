// The app image check on its own, over images that end where a hostile or damaged dump
// makes them end: what it reports and that it never reads past the range it is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/app_image.h"
#include "bootloader/load_rules.h"
#include "base/byte_source.h"
#include "base/crc32.h"
#include "base/file_io.h"
#include "checks/app_checks.h"
#include "checks/dump_survey.h"
#include "formats/partition_table.h"
#include "image/image_plan.h"
#include "dump_builder.h"
#include "test_dir.h"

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

// ESP-IDF's load checks of an app (esp_image_format.c), on images described as the format
// check leaves them: the chip's row decides, with the ranges and page sizes of its soc.h.
struct load_case {
  std::string name;
  std::uint16_t chip;
  std::vector<flashimg::app_image_segment> segments;  // load address, flash offset, length
  std::optional<std::uint8_t> page;                   // the app description's mmu_page_size, if it has one
  std::uint64_t partition_size;
  std::string problem;
};

void PrintTo(const load_case& c, std::ostream* os) { *os << c.name; }

class LoadRule : public testing::TestWithParam<load_case> {};

// A bootloader that makes every refusal these cases show: ESP-IDF's master after June 2026,
// as its next release will be.
const std::optional<flashimg::idf_version> newest = flashimg::idf_version{6, 1, 0};

TEST_P(LoadRule, RefusesWhatTheBootloaderRefuses) {
  flashimg::app_image_check app;
  app.status = flashimg::app_image_status::valid;
  app.header.chip_id = GetParam().chip;
  app.header.flash_size_freq = 0x20;  // built for 4 MB: a 64 KiB page where the description gives none
  app.segments = GetParam().segments;
  if (GetParam().page) {
    app.desc = flashimg::app_desc{};
    app.desc->mmu_page_size = *GetParam().page;
  }
  EXPECT_EQ(flashimg::app_load_problem(app, GetParam().partition_size, newest).text, GetParam().problem);
  flashimg::apply_load_rules(app, GetParam().partition_size, newest);
  EXPECT_EQ(app.status, GetParam().problem.empty() ? flashimg::app_image_status::valid : flashimg::app_image_status::refused);
}

constexpr std::uint64_t mib = 0x100000;

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadRule,
    testing::Values(
        // verify_load_addresses: inside one of the chip's RAM ranges, up to its last byte.
        load_case{"s3_dram_from_its_first_byte", 0x0009, {{0x3C000020, 0x10020, 0x140}, {0x3FC88000, 0x10168, 0x100}}, 0, mib, ""},
        load_case{"s3_segment_starting_below_dram", 0x0009, {{0x3C000020, 0x10020, 0x140}, {0x3FC87FFC, 0x10168, 8}}, 0, mib,
                  "has segment 1 loaded at 0x3fc87ffc-0x3fc88004, outside the ESP32-S3's RAM (a bad load address range)"},
        load_case{"c3_iram_to_its_last_byte", 0x0005, {{0x3C000020, 0x10020, 0x140}, {0x403DFF00, 0x10168, 0x100}}, 0, mib, ""},
        load_case{"c3_iram_one_word_past", 0x0005, {{0x3C000020, 0x10020, 0x140}, {0x403DFF00, 0x10168, 0x104}}, 0, mib,
                  "has segment 1 loaded at 0x403dff00-0x403e0004, outside the ESP32-C3's RAM (a bad load address range)"},
        load_case{"h2_rtc_memory", 0x0010, {{0x42000020, 0x10020, 0x140}, {0x50000000, 0x10168, 0x1000}}, 0, mib, ""},
        load_case{"empty_segment_loads_nothing", 0x0000, {{0x3F400020, 0x10020, 0x140}, {0x0, 0x10168, 0}}, 0, mib, ""},
        // The first segment and the app description.
        load_case{"c2_requires_the_app_description", 0x000C, {{0x3C000020, 0x10020, 0x140}}, std::nullopt, mib,
                  "has no app description (magic 0xabcd5432 at the start of its first segment), which the ESP32-C2 "
                  "bootloader requires"},
        load_case{"esp32_does_not", 0x0000, {{0x3F400020, 0x10020, 0x140}}, std::nullopt, mib, ""},
        load_case{"first_segment_of_252_bytes", 0x0000, {{0x3F400020, 0x10020, 0xFC}}, std::nullopt, mib,
                  "has a first segment of 0xfc bytes, too short for the 256-byte app description the bootloader reads "
                  "there"},
        // verify_segment_header: the page the description gives; 64 KiB without one or for a
        // byte that is no page size.
        load_case{"c6_page_of_16_kib", 0x000D, {{0x42000020, 0x14020, 0x140}}, 14, mib, ""},
        load_case{"c6_page_of_64_kib", 0x000D, {{0x42000020, 0x14020, 0x140}}, 0, mib,
                  "has segment 0 mapped at 0x42000020 from flash offset 0x14020, which differ modulo its 0x10000-byte "
                  "MMU page"},
        load_case{"c6_page_byte_that_is_no_size", 0x000D, {{0x42000020, 0x14020, 0x140}}, 40, mib,
                  "has segment 0 mapped at 0x42000020 from flash offset 0x14020, which differ modulo its 0x10000-byte "
                  "MMU page"},
        // The P4's external RAM lies outside its IROM and DROM, and is mapped from flash too.
        load_case{"p4_external_ram_is_mapped", 0x0012, {{0x40000020, 0x10020, 0x140}, {0x48000020, 0x10168, 0x100}}, 0, mib,
                  "has segment 1 mapped at 0x48000020 from flash offset 0x10168, which differ modulo its 0x10000-byte "
                  "MMU page"},
        // image_load: 16 MiB on the chips that map no more.
        load_case{"h2_partition_of_16_mib", 0x0010, {{0x42000020, 0x10020, 0x140}}, 0, 16 * mib, ""},
        load_case{"h2_partition_past_16_mib", 0x0010, {{0x42000020, 0x10020, 0x140}}, 0, 16 * mib + 0x1000,
                  "is in a partition of 0x1001000 bytes, larger than the 16 MiB the ESP32-H2 bootloader loads an app "
                  "from"},
        load_case{"p4_partition_past_16_mib", 0x0012, {{0x40000020, 0x10020, 0x140}}, 0, 32 * mib, ""},
        load_case{"chip_not_known_here", 0x7777, {{0x0, 0x10020, 0x10}}, std::nullopt, 32 * mib, ""}),
    [](const auto& info) { return info.param.name; });

// esp_bootloader_desc_t: magic byte 0x50, the ESP-IDF version at 8 and the build time at 40;
// bytes that start with 0x50 but hold no NUL-ended version are no description.
TEST(BootloaderDesc, DecodesTheVersionOfARealOne) {
  bytes desc(80, 0);
  desc[0] = 0x50;
  const std::string idf = "v5.2.1", built = "Dec 20 2026 12:00:00";
  std::copy(idf.begin(), idf.end(), desc.begin() + 8);
  std::copy(built.begin(), built.end(), desc.begin() + 40);
  const auto decoded = flashimg::decode_bootloader_desc(desc);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->idf_ver, idf);
  EXPECT_EQ(decoded->date_time, built);
  bytes noise = dump_builder::noise_bytes(80, 0x50);
  std::replace(noise.begin(), noise.end(), std::uint8_t{0}, std::uint8_t{1});
  noise[0] = 0x50;
  EXPECT_FALSE(flashimg::decode_bootloader_desc(noise));
  EXPECT_FALSE(flashimg::decode_bootloader_desc(std::span(desc).first(79)));
}

// The values zlib gives (python3: zlib.crc32(data, start)), since the dump builder's
// otadata and signature blocks use the same function as the checks.
TEST(Crc32, MatchesZlib) {
  const std::uint8_t seq[] = {1, 0, 0, 0};
  EXPECT_EQ(flashimg::crc32(0xFFFFFFFF, seq), 0x4743989Au);
  const std::string check = "123456789";
  EXPECT_EQ(flashimg::crc32(0, std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
  // Long enough for every way through it (eight bytes at a time, the bytes left), and the
  // same when continued from a part that ends inside eight bytes.
  std::vector<std::uint8_t> run(1000);
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_EQ(flashimg::crc32(0, run), 0x17BC2A46u);
  EXPECT_EQ(flashimg::crc32(flashimg::crc32(0, std::span(run).first(13)), std::span(run).subspan(13)), 0x17BC2A46u);
  EXPECT_EQ(flashimg::crc32(0xFFFFFFFF, run), 0xEE48C239u);
}

// should_load: a segment below 0x10000000 is neither mapped nor loaded, so nothing is checked
// about where it would go (elf2image pads with segments at 0x0, as every real ESP32, S2, S3 and
// C3 build here holds); verify_load_addresses: the P4 loads into its SPM as into its IRAM.
INSTANTIATE_TEST_SUITE_P(
    NotLoaded, LoadRule,
    testing::Values(
        load_case{"esp32_padding_at_0", 0x0000, {{0x3F400020, 0x10020, 0x140}, {0x0, 0x10168, 0x3078}}, 0, mib, ""},
        load_case{"s3_reserved_at_4", 0x0009, {{0x3C000020, 0x10020, 0x140}, {0x4, 0x10168, 0x100}}, 0, mib, ""},
        load_case{"last_word_below_0x10000000", 0x0005, {{0x3C000020, 0x10020, 0x140}, {0x0FFFFFFC, 0x10168, 8}}, 0, mib, ""},
        load_case{"at_0x10000000_is_loaded", 0x0005, {{0x3C000020, 0x10020, 0x140}, {0x10000000, 0x10168, 8}}, 0, mib,
                  "has segment 1 loaded at 0x10000000-0x10000008, outside the ESP32-C3's RAM (a bad load address range)"},
        load_case{"p4_spm_whole", 0x0012, {{0x40000020, 0x10020, 0x140}, {0x30100000, 0x10168, 0x2000}}, 0, mib, ""},
        load_case{"p4_spm_one_word_past", 0x0012, {{0x40000020, 0x10020, 0x140}, {0x30101F00, 0x10168, 0x104}}, 0, mib,
                  "has segment 1 loaded at 0x30101f00-0x30102004, outside the ESP32-P4's RAM (a bad load address range)"}),
    [](const auto& info) { return info.param.name; });

// verify_segment_header: the MMU page a mapped segment's flash offset and address agree on. On
// the chips with SOC_MMU_PAGE_SIZE_CONFIGURABLE it is the description's mmu_page_size where that
// is 13..18, else the page the project's flash size set (CONFIG_MMU_PAGE_SIZE: 1 MB 16 KiB, 2 MB
// 32 KiB, larger 64 KiB), which the app's header keeps; elsewhere always 64 KiB.
struct page_case {
  std::string name;
  std::uint16_t chip;
  std::uint8_t size_freq;  // header byte 3: the flash size in its high nibble
  std::uint8_t desc_page;  // the description's mmu_page_size
  std::uint64_t flash_offset;  // of a segment mapped at 0x42000020
  std::string problem;
};

void PrintTo(const page_case& c, std::ostream* os) { *os << c.name; }

class MmuPage : public testing::TestWithParam<page_case> {};

TEST_P(MmuPage, IsTheOneTheBootloaderMapsWith) {
  flashimg::app_image_check app;
  app.status = flashimg::app_image_status::valid;
  app.header.chip_id = GetParam().chip;
  app.header.flash_size_freq = GetParam().size_freq;
  app.desc = flashimg::app_desc{};
  app.desc->mmu_page_size = GetParam().desc_page;
  app.segments = {{0x42000020, GetParam().flash_offset, 0x140}};
  EXPECT_EQ(flashimg::app_load_problem(app, mib, newest).text, GetParam().problem);
}

const std::string at_0x18020 = "has segment 0 mapped at 0x42000020 from flash offset 0x18020, which differ modulo its ";

INSTANTIATE_TEST_SUITE_P(
    Cases, MmuPage,
    testing::Values(
        // The C6 build here: 2 MB, a description byte of 0, 0x42000020 from 0x18020.
        page_case{"c6_2mb_build", 0x000D, 0x10, 0, 0x18020, ""},
        page_case{"c6_4mb_build", 0x000D, 0x20, 0, 0x18020, at_0x18020 + "0x10000-byte MMU page"},
        page_case{"c6_1mb_build_16_kib", 0x000D, 0x00, 0, 0x14020, ""},
        page_case{"c6_2mb_build_not_16_kib", 0x000D, 0x10, 0, 0x14020,
                  "has segment 0 mapped at 0x42000020 from flash offset 0x14020, which differ modulo its 0x8000-byte MMU "
                  "page"},
        page_case{"h2_description_over_header", 0x0010, 0x20, 15, 0x18020, ""},
        page_case{"h2_8_kib_from_description", 0x0010, 0x20, 13, 0x12020, ""},
        page_case{"c2_byte_past_256_kib_is_no_page", 0x000C, 0x10, 19, 0x18020, ""},
        page_case{"c2_byte_past_256_kib_on_4mb", 0x000C, 0x20, 19, 0x18020, at_0x18020 + "0x10000-byte MMU page"},
        page_case{"c3_always_64_kib", 0x0005, 0x10, 15, 0x18020, at_0x18020 + "0x10000-byte MMU page"},
        page_case{"c5_always_64_kib", 0x0017, 0x00, 14, 0x14020,
                  "has segment 0 mapped at 0x42000020 from flash offset 0x14020, which differ modulo its 0x10000-byte "
                  "MMU page"}),
    [](const auto& info) { return info.param.name; });

// The refusals that came into ESP-IDF's bootloader in later releases, as a bootloader of each
// version makes them (nullopt: a version not read): image_load's 16 MiB
// (SOC_SPI_MEM_SUPPORT_CACHE_32BIT_ADDR_MAP, v5.3.4, v5.4.2, v5.5), verify_segment_header's
// description magic (v5.4, SOC_MMU_PAGE_SIZE_CONFIGURABLE chips) and first segment (master of
// June 2026), verify_load_addresses (v3.3.6, v4.1).
struct version_rule_case {
  std::string name;
  std::uint16_t chip;
  std::vector<flashimg::app_image_segment> segments;
  bool has_desc;
  std::uint64_t partition_size;
  std::optional<flashimg::idf_version> bootloader;
  flashimg::follows refused;
  std::string which;  // for maybe
};

void PrintTo(const version_rule_case& c, std::ostream* os) { *os << c.name; }

class VersionRule : public testing::TestWithParam<version_rule_case> {};

TEST_P(VersionRule, IsTheBootloadersOwn) {
  flashimg::app_image_check app;
  app.status = flashimg::app_image_status::valid;
  app.header.chip_id = GetParam().chip;
  app.header.flash_size_freq = 0x20;
  app.segments = GetParam().segments;
  if (GetParam().has_desc) app.desc = flashimg::app_desc{};
  const flashimg::load_problem p = flashimg::app_load_problem(app, GetParam().partition_size, GetParam().bootloader);
  EXPECT_EQ(p.refused, GetParam().refused) << p.text;
  EXPECT_EQ(p.which, GetParam().which);
  flashimg::apply_load_rules(app, GetParam().partition_size, GetParam().bootloader);
  EXPECT_EQ(app.status, GetParam().refused == flashimg::follows::yes ? flashimg::app_image_status::refused
                                                                     : flashimg::app_image_status::valid);
  EXPECT_EQ(app.caveat.empty(), GetParam().refused != flashimg::follows::maybe);
}

using flashimg::follows;
using flashimg::idf_version;
const std::vector<flashimg::app_image_segment> c6_app = {{0x42000020, 0x10020, 0x140}};
const std::vector<flashimg::app_image_segment> esp32_past_iram = {{0x3F400020, 0x10020, 0x140}, {0x400A9F00, 0x10168, 0x200}};
const std::vector<flashimg::app_image_segment> short_first = {{0x3F400020, 0x10020, 0x80}};

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionRule,
    testing::Values(
        version_rule_case{"c6_no_desc_v5_3", 0x000D, c6_app, false, mib, idf_version{5, 3, 2}, follows::no, ""},
        version_rule_case{"c6_no_desc_v5_4", 0x000D, c6_app, false, mib, idf_version{5, 4, 0}, follows::yes, ""},
        version_rule_case{"c6_no_desc_unknown", 0x000D, c6_app, false, mib, std::nullopt, follows::maybe,
                          "bootloaders from ESP-IDF v5.4 on refuse it"},
        version_rule_case{"c5_no_desc_never", 0x0017, {{0x42000020, 0x10020, 0x140}}, false, mib, idf_version{6, 0, 0},
                          follows::no, ""},
        version_rule_case{"p4_no_desc_never", 0x0012, {{0x40000020, 0x10020, 0x140}}, false, mib, idf_version{6, 0, 0},
                          follows::no, ""},
        version_rule_case{"s3_past_16mib_v5_4_1", 0x0009, {{0x42000020, 0x10020, 0x140}}, true, 32 * mib,
                          idf_version{5, 4, 1}, follows::yes, ""},
        version_rule_case{"s3_past_16mib_v5_4_2", 0x0009, {{0x42000020, 0x10020, 0x140}}, true, 32 * mib,
                          idf_version{5, 4, 2}, follows::no, ""},
        version_rule_case{"s3_past_16mib_unknown", 0x0009, {{0x42000020, 0x10020, 0x140}}, true, 32 * mib, std::nullopt,
                          follows::maybe, "bootloaders older than ESP-IDF v5.3.4, v5.4.2 and v5.5 refuse it"},
        version_rule_case{"h21_past_16mib_v6_0", 0x0019, {{0x42000020, 0x10020, 0x140}}, true, 32 * mib,
                          idf_version{6, 0, 0}, follows::yes, ""},
        version_rule_case{"esp32_bad_range_v4_0", 0x0000, esp32_past_iram, true, mib, idf_version{4, 0, 3}, follows::no, ""},
        version_rule_case{"esp32_bad_range_v3_3_6", 0x0000, esp32_past_iram, true, mib, idf_version{3, 3, 6}, follows::yes, ""},
        version_rule_case{"esp32_bad_range_v4_1", 0x0000, esp32_past_iram, true, mib, idf_version{4, 1, 0}, follows::yes, ""},
        version_rule_case{"short_first_segment_v6_0", 0x0000, short_first, false, mib, idf_version{6, 0, 2}, follows::no, ""},
        version_rule_case{"short_first_segment_master", 0x0000, short_first, false, mib, idf_version{6, 1, 0, true},
                          follows::maybe, "bootloaders built from ESP-IDF's master since June 2026 refuse it"},
        // esp_image_load with no segment: nothing loaded, a jump into nothing, on every version.
        version_rule_case{"no_segments", 0x0000, {}, false, mib, idf_version{4, 4, 0}, follows::yes, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace

// An image in the dump's file is read where it lies in the page cache, through a map of it.
// A dump cut short under the map would raise SIGBUS at the first page past its new end, and
// read zeros to the end of the page it now ends in: either way the check says the dump got
// shorter, as a read of the file does, and the run goes on to say so.
class ImageInTheFile : public TestDir {
 protected:
  static constexpr std::uint64_t app_at = 0x10000, app_end = 0x60000;
  void SetUp() override {
    TestDir::SetUp();
    write_dump();
  }
  void write_dump() const {
    bytes d(app_end, 0xFF);
    dump_builder::put(d, app_at, dump_builder::encode(dump_builder::app(0x0000, 0x30000, "big")));
    write_bytes(path(), d);
  }
  std::string path() const { return (root_ / "flash.bin").string(); }
};

TEST_F(ImageInTheFile, IsCheckedWhereItLies) {
  const flashimg::dump_file dump = flashimg::open_dump(path());
  const std::unique_ptr<flashimg::byte_source> mapped = dump.mapped(app_at, app_end - app_at);
  ASSERT_NE(mapped, nullptr);
  flashimg::read_budget budget{1 << 20};
  const flashimg::app_image_check check = flashimg::check_app_image(flashimg::reader(*mapped, app_at, app_end), budget);
  EXPECT_EQ(check.status, flashimg::app_image_status::valid) << check.problem;
}

TEST_F(ImageInTheFile, CutShortUnderItsMapIsAnErrorNotASignal) {
  // Where the file ends: within the image header's page, within the first segment's data on
  // a page boundary and off one, and inside the appended SHA-256's page.
  for (const std::uint64_t cut : {app_at + 0x10, app_at + 0x800, app_at + 0x3000, app_at + 0x20123, app_at + 0x30020}) {
    SCOPED_TRACE(cut);
    write_dump();
    const flashimg::dump_file dump = flashimg::open_dump(path());
    const std::unique_ptr<flashimg::byte_source> mapped = dump.mapped(app_at, app_end - app_at);
    ASSERT_NE(mapped, nullptr);
    ASSERT_EQ(truncate(path().c_str(), static_cast<off_t>(cut)), 0);
    flashimg::read_budget budget{1 << 20};
    try {
      flashimg::check_app_image(flashimg::reader(*mapped, app_at, app_end), budget);
      ADD_FAILURE() << "no error";
    } catch (const flashimg::error& e) {
      EXPECT_EQ(e.file(), path());
      EXPECT_STREQ(e.what(), "the dump got shorter while it was read");
    }
  }
}

// A long image's map gives back its pages a window at a time behind the hash: it is checked
// the same, and a cut past the windows already given back fails as one inside the first.
TEST_F(ImageInTheFile, LongImageReadInWindowsIsCheckedAndACutInItFails) {
  constexpr std::uint64_t long_end = app_at + 0x600000;
  const auto write_long = [&] {
    bytes d(long_end, 0xFF);
    dump_builder::put(d, app_at, dump_builder::encode(dump_builder::app(0x0000, 0x5F0000, "long")));
    write_bytes(path(), d);
  };
  for (const std::uint64_t cut : {std::uint64_t{0}, app_at + 0x480000, app_at + 0x480123, app_at + 0x5EF000}) {
    SCOPED_TRACE(cut);
    write_long();
    const flashimg::dump_file dump = flashimg::open_dump(path());
    const std::unique_ptr<flashimg::byte_source> mapped = dump.mapped(app_at, long_end - app_at);
    ASSERT_NE(mapped, nullptr);
    if (cut != 0) {
      ASSERT_EQ(truncate(path().c_str(), static_cast<off_t>(cut)), 0);
    }
    flashimg::read_budget budget{16 << 20};
    try {
      const flashimg::app_image_check check =
          flashimg::check_app_image(flashimg::reader(*mapped, app_at, long_end), budget);
      EXPECT_EQ(cut, 0u) << "no error";
      EXPECT_EQ(check.status, flashimg::app_image_status::valid) << check.problem;
    } catch (const flashimg::error& e) {
      EXPECT_NE(cut, 0u);
      EXPECT_STREQ(e.what(), "the dump got shorter while it was read");
    }
  }
}

// The same in the threads that check the apps beside the image's copy: the failure reaches
// the run's thread.
TEST_F(ImageInTheFile, CutShortUnderTheAppThreadsIsAnError) {
  bytes d(0x80000, 0xFF);
  dump_builder::put(d, 0x8000, dump_builder::table({{"ota_0", 0, 0x10, 0x10000, 0x38000}, {"ota_1", 0, 0x11, 0x48000, 0x38000}}));
  for (const std::uint64_t at : {0x10000, 0x48000}) {
    dump_builder::put(d, at, dump_builder::encode(dump_builder::app(0x0000, 0x30000, "big")));
  }
  write_bytes(path(), d);
  const flashimg::dump_file dump = flashimg::open_dump(path());
  const flashimg::partition_data_t table = flashimg::read_partition_table(dump);
  const std::vector<flashimg::esp_partition_info_t> parts = flashimg::partitions(table);
  const flashimg::image_plan plan = flashimg::plan_image(parts);
  ASSERT_EQ(truncate(path().c_str(), 0x50000), 0);
  flashimg::app_checks apps(dump, parts, plan);
  try {
    flashimg::survey_dump(dump, table, 0x8000, plan, apps);
    ADD_FAILURE() << "no error";
  } catch (const flashimg::error& e) {
    EXPECT_STREQ(e.what(), "the dump got shorter while it was read");
  }
}

// The extent the run's thread reads ahead to: the end of the last segment, from the header
// and the segment headers alone, or nothing where those make no image the range holds.
TEST(ImageSegmentsEnd, IsWhereTheLastSegmentEnds) {
  const dump_builder::image img = dump_builder::app(0x0000, 0x3000, "big");
  std::uint64_t end = at + flashimg::app_image_header_size;
  for (const auto& segment : img.segments) end += 8 + segment.second.size();
  const bytes encoded = dump_builder::encode(img);
  bytes d(0x10000, 0xFF);
  dump_builder::put(d, at, encoded);
  const flashimg::memory_source dump(d, "dump.bin");
  EXPECT_EQ(flashimg::app_image_segments_end(flashimg::reader(dump, at, d.size())), std::optional(end));
  // The range ends inside the last segment, or just before it ends.
  EXPECT_EQ(flashimg::app_image_segments_end(flashimg::reader(dump, at, end - 1)), std::nullopt);
  EXPECT_EQ(flashimg::app_image_segments_end(flashimg::reader(dump, at, end)), std::optional(end));
  bytes other = d;
  other[at] = 0xE8;  // no image's magic
  EXPECT_EQ(flashimg::app_image_segments_end(flashimg::reader(flashimg::memory_source(other, "dump.bin"), at, d.size())),
            std::nullopt);
  other = d;
  other[at + 1] = 17;  // more segments than an image has
  EXPECT_EQ(flashimg::app_image_segments_end(flashimg::reader(flashimg::memory_source(other, "dump.bin"), at, d.size())),
            std::nullopt);
}
