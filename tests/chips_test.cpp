// The chip table's own consistency, as flashrom's selfcheck holds its chip list to it, and the
// ESP-IDF versions the boot rules are keyed on.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "formats/chips.h"

namespace {

using flashimg::address_range;
using flashimg::follows;

bool overlap(const address_range& a, const address_range& b) {
  return !a.empty() && !b.empty() && a.low < b.high && b.low < a.high;
}

TEST(ChipTable, EveryRowIsConsistent) {
  std::set<std::uint16_t> ids;
  std::set<std::string> names;
  const auto offsets = flashimg::bootloader_offsets();
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  for (const flashimg::chip& c : flashimg::chips()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ids.insert(c.id).second) << "id " << c.id << " twice";
    EXPECT_TRUE(names.insert(c.name).second);
    EXPECT_EQ(flashimg::find_chip(c.id), &c);
    EXPECT_NE(std::find(offsets.begin(), offsets.end(), c.bootloader_offset), offsets.end());
    const std::vector<address_range> mapped = {c.irom, c.drom, c.ext_ram};
    std::vector<address_range> loaded = {c.iram, c.dram, c.spm};
    loaded.insert(loaded.end(), c.rtc.begin(), c.rtc.end());
    EXPECT_FALSE(c.irom.empty());
    EXPECT_FALSE(c.iram.empty());
    for (const address_range& r : mapped) EXPECT_TRUE(r.low <= r.high);
    for (const address_range& r : loaded) {
      EXPECT_TRUE(r.low <= r.high);
      // should_load skips everything below 0x10000000, so no RAM the bootloader loads lies there.
      if (!r.empty()) {
        EXPECT_GE(r.low, 0x10000000u);
      }
      for (const address_range& m : mapped) EXPECT_FALSE(overlap(r, m)) << std::hex << r.low << " is mapped too";
    }
    // The RTC ranges are distinct from each other.
    for (std::size_t i = 0; i < c.rtc.size(); ++i) {
      for (std::size_t j = i + 1; j < c.rtc.size(); ++j) EXPECT_FALSE(overlap(c.rtc[i], c.rtc[j]));
    }
    // ESP-IDF checks the description's magic inside SOC_MMU_PAGE_SIZE_CONFIGURABLE only.
    EXPECT_EQ(!c.requires_app_desc.never(), c.configurable_mmu_page);
    EXPECT_TRUE(c.phy_init_data_size == 128 || c.phy_init_data_size == 256);
  }
  EXPECT_EQ(flashimg::bootloader_offsets_text(), "0x0, 0x1000 or 0x2000");
}

// The versions as bootloaders carry them: from real builds' banners and descriptions.
struct version_case {
  std::string text;
  bool valid;
  flashimg::idf_version version;
  std::string name;
};

class IdfVersion : public testing::TestWithParam<version_case> {};

TEST_P(IdfVersion, ReadsAsTheBootloaderGivesIt) {
  const auto v = flashimg::parse_idf_version(GetParam().text);
  ASSERT_EQ(v.has_value(), GetParam().valid);
  if (!v) return;
  EXPECT_EQ(*v, GetParam().version);
  EXPECT_EQ(flashimg::version_name(*v), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IdfVersion,
    testing::Values(version_case{"v5.1-dirty", true, {5, 1, 0, false}, "v5.1"},
                    version_case{"v4.2-dev-1537-g4091d44cda", true, {4, 2, 0, true}, "v4.2-dev"},
                    version_case{"v5.3.1", true, {5, 3, 1, false}, "v5.3.1"},
                    version_case{"v2.0-3", true, {2, 0, 0, false}, "v2.0"},
                    version_case{"v5", false, {}, ""}, version_case{"5.1", false, {}, ""},
                    version_case{"v0.9", false, {}, ""}, version_case{"v5.x", false, {}, ""}));

// A rule from its first release on each branch: the 16 MiB fix came in v5.3.4, v5.4.2 and v5.5.
struct since_case {
  std::optional<flashimg::idf_version> bootloader;
  follows past_16mib;
};

class Since : public testing::TestWithParam<since_case> {};

TEST_P(Since, HoldsFromTheFirstReleaseOfEachBranch) {
  constexpr flashimg::idf_since rule = {{{{5, 3, 4}, {5, 4, 2}, {5, 5, 0}}}};
  EXPECT_EQ(rule.in(GetParam().bootloader), GetParam().past_16mib);
  EXPECT_EQ(rule.name(), "ESP-IDF v5.3.4, v5.4.2 and v5.5");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, Since,
    testing::Values(since_case{flashimg::idf_version{5, 3, 3}, follows::no}, since_case{flashimg::idf_version{5, 3, 4}, follows::yes},
                    since_case{flashimg::idf_version{5, 4, 1}, follows::no}, since_case{flashimg::idf_version{5, 4, 2}, follows::yes},
                    since_case{flashimg::idf_version{5, 2, 9}, follows::no}, since_case{flashimg::idf_version{6, 0, 0}, follows::yes},
                    since_case{flashimg::idf_version{5, 4, 0, true}, follows::maybe},
                    since_case{flashimg::idf_version{5, 6, 0, true}, follows::yes},
                    since_case{flashimg::idf_version{5, 2, 0, true}, follows::no}, since_case{std::nullopt, follows::maybe}));

}  // namespace
