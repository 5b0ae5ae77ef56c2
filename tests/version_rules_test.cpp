// The bootloader's rules by version: the version texts real bootloaders carry, a rule's
// releases on each branch, the rule table's own consistency, and docs/boot-checks.md's
// table of the rules held to it.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bootloader/idf_version.h"
#include "bootloader/version_rules.h"
#include "formats/chips.h"

namespace {

using flashimg::follows;
using flashimg::idf_version;
using flashimg::version_rule;

// The versions as bootloaders carry them: real builds' banners and descriptions (git describe
// with and without "-dirty"; an Arduino core 2.x bootloader's "v4.4.2-378-g9269a536ac"), and
// the version.txt texts that PlatformIO's ESP-IDF ("5.3.0") and Tasmota's ("5.3.1.241024",
// its date stamp after the release) write verbatim (__build_get_idf_git_revision).
struct version_case {
  std::string text;
  bool valid;
  idf_version version;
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
                    version_case{"v4.4.2-378-g9269a536ac", true, {4, 4, 2, false}, "v4.4.2"},
                    version_case{"v5.3.2-282-gcfea4f7c98-dirty", true, {5, 3, 2, false}, "v5.3.2"},
                    version_case{"v5.3-rc1", true, {5, 3, 0, false}, "v5.3"},
                    version_case{"5.3.0", true, {5, 3, 0, false}, "v5.3"},
                    version_case{"5.1", true, {5, 1, 0, false}, "v5.1"},
                    version_case{"5.3.1.241024", true, {5, 3, 1, false}, "v5.3.1"},
                    version_case{"5.3.2.250210", true, {5, 3, 2, false}, "v5.3.2"},
                    version_case{"5.4.1-dirty", true, {5, 4, 1, false}, "v5.4.1"},
                    version_case{"v5", false, {}, ""}, version_case{"5", false, {}, ""},
                    version_case{"v0.9", false, {}, ""}, version_case{"v5.x", false, {}, ""},
                    // Other texts of a bootloader that begin with numbers.
                    version_case{"26.7MHz", false, {}, ""}, version_case{"5.3.1.2410x", false, {}, ""},
                    version_case{"5.3 ", false, {}, ""}));

// A rule from its first release on each branch: the 16 MiB fix came in v5.3.4, v5.4.2 and
// v5.5. A dev version is master on its way to a branch: master took the fix on the way to
// v5.5 (v5.4.0 lacks it), so a v5.4-dev lacks it too, and a v5.5-dev may have it.
struct since_case {
  std::optional<idf_version> bootloader;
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
    testing::Values(since_case{idf_version{5, 3, 3}, follows::no}, since_case{idf_version{5, 3, 4}, follows::yes},
                    since_case{idf_version{5, 4, 1}, follows::no}, since_case{idf_version{5, 4, 2}, follows::yes},
                    since_case{idf_version{5, 2, 9}, follows::no}, since_case{idf_version{6, 0, 0}, follows::yes},
                    since_case{idf_version{5, 4, 0, true}, follows::no},
                    since_case{idf_version{5, 5, 0, true}, follows::maybe},
                    since_case{idf_version{5, 6, 0, true}, follows::yes},
                    since_case{idf_version{5, 2, 0, true}, follows::no}, since_case{std::nullopt, follows::maybe}));

// Each row's own facts: an id of its own, an ESP-IDF function, what older bootloaders do and,
// for a refusal, what it refuses; chips that are in the chip table, each once, their releases
// ascending. The description's magic and page are read under SOC_MMU_PAGE_SIZE_CONFIGURABLE
// only, and the ESP32 has no eFuse block revision to check.
TEST(VersionRuleTable, EveryRowIsConsistent) {
  std::set<std::string> ids;
  for (const flashimg::version_rule_row& row : flashimg::version_rules()) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(&flashimg::row_of(row.rule), &row);
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_TRUE(std::regex_match(std::string(row.id), std::regex("[a-z0-9]+(-[a-z0-9]+)*")));
    EXPECT_TRUE(std::regex_match(std::string(row.function), std::regex("[a-z_0-9]+")));
    EXPECT_FALSE(std::string(row.before).empty());
    EXPECT_EQ(std::string(row.refuses).empty(), !row.refusal);
    std::set<std::uint16_t> chips;
    for (const flashimg::chip_releases& c : row.chips) {
      EXPECT_NE(flashimg::find_chip(c.chip), nullptr) << c.chip;
      EXPECT_TRUE(chips.insert(c.chip).second) << c.chip;
      EXPECT_NE(c.releases, row.releases) << c.chip;
    }
    for (const flashimg::chip& c : flashimg::chips()) {
      const flashimg::idf_since& s = flashimg::releases_of(row.rule, c.id);
      for (std::size_t i = 1; i < s.firsts.size() && s.firsts[i].major != 0; ++i) EXPECT_LT(s.firsts[i - 1], s.firsts[i]);
    }
  }
  for (const flashimg::chip& c : flashimg::chips()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!flashimg::releases_of(version_rule::app_description, c.id).never(), c.configurable_mmu_page);
    EXPECT_EQ(!flashimg::releases_of(version_rule::mmu_page_from_description, c.id).never(), c.configurable_mmu_page);
    EXPECT_EQ(flashimg::releases_of(version_rule::efuse_block_revision, c.id).never(), c.id == 0x0000);
  }
}

// docs/boot-checks.md's table of the rules is the table's rows, in
// their order: id, releases by chip, what older bootloaders do, what it refuses, the function.
TEST(VersionRuleTable, IsTheBootChecksTable) {
  std::ifstream in(BOOT_CHECKS_DOC);
  ASSERT_TRUE(in) << BOOT_CHECKS_DOC;
  std::vector<std::string> documented;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("| rule | ESP-IDF releases |")) inside = true;
    if (inside && !line.starts_with("|")) break;
    if (inside && line.starts_with("| `")) documented.push_back(line);
  }
  std::vector<std::string> rows;
  for (const flashimg::version_rule_row& row : flashimg::version_rules()) {
    rows.push_back("| `" + std::string(row.id) + "` | " + flashimg::releases_by_chip(row) + " | " + row.before + " | " +
                   (row.refusal ? row.refuses : "none") + " | `" + row.function + "` |");
  }
  EXPECT_EQ(documented, rows);
}

// A row's releases by chip, as docs/boot-checks.md gives them: one text where every chip took the rule
// together, else each group of chips, the row's own releases last for the others.
TEST(VersionRuleTable, ReleasesByChip) {
  EXPECT_EQ(flashimg::releases_by_chip(flashimg::row_of(version_rule::load_addresses)), "v3.3.6 and v4.1");
  EXPECT_EQ(flashimg::releases_by_chip(flashimg::row_of(version_rule::first_segment_length)),
            "ESP-IDF's master since June 2026");
  EXPECT_EQ(flashimg::releases_by_chip(flashimg::row_of(version_rule::maps_past_16mib)),
            "v5.3.4, v5.4.2 and v5.5 on the ESP32-S3, P4, C61, C5, H4 and S31; never on the others");
  EXPECT_EQ(flashimg::releases_by_chip(flashimg::row_of(version_rule::efuse_block_revision)),
            "never on the ESP32; v5.1.7, v5.2.3, v5.3.2 and v5.4 on the others");
  EXPECT_EQ(flashimg::releases_by_chip(flashimg::row_of(version_rule::reads_32mb_code)),
            "v4.4.2 and v5.0 on the ESP32-S2 and S3; v5.3.2 and v5.4 on the ESP32-P4; v5.4.4 and v5.5 on the ESP32-C5; "
            "v5.5.2 and v6.0 on the ESP32-H21 and H4; every release on the ESP32-S31; v5.4.4, v5.5.2 and v6.0 on the "
            "others");
}

}  // namespace
