// The chip table's own consistency, as flashrom's selfcheck holds its chip list to it, and its
// frequency names against esptool's own tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "formats/chips.h"
#include "image/esptool_command.h"

namespace {

using flashimg::address_range;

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
    EXPECT_TRUE(c.phy_init_data_size == 128 || c.phy_init_data_size == 256);
    // Every row names its frequency codes, each name once, each code a nibble, and every name
    // that shares a code after the first only where esptool writes one code for two names.
    EXPECT_TRUE(c.knows_freqs());
    std::set<std::string> freq_names;
    for (const flashimg::flash_freq& f : c.freqs) {
      if (f.name == nullptr) continue;
      EXPECT_TRUE(freq_names.insert(f.name).second) << f.name;
      EXPECT_LE(f.code, 0xF);
      EXPECT_EQ(c.freq_code(f.name), f.code);
    }
  }
  EXPECT_EQ(flashimg::bootloader_offsets_text(), "0x0, 0x1000 or 0x2000");
}

// esptool's FLASH_FREQUENCY of each target (esptool/targets/*.py, v5.3.1; a target without one
// inherits its parent's: the S2, S3, C3 and P4 the ESP32's, the H21 the H2's, the S31 the
// C5's), as --flash_freq names and header codes, and the names of some codes as esptool reads
// them back.
using freq_table = std::map<std::string, std::uint8_t>;
const std::map<std::string, std::pair<freq_table, std::map<std::uint8_t, std::string>>>& esptool_freqs() {
  using table = freq_table;
  static const table esp32 = {{"80m", 0xF}, {"40m", 0x0}, {"26m", 0x1}, {"20m", 0x2}};
  static const table c5 = {{"80m", 0xF}, {"40m", 0x0}, {"20m", 0x2}};
  static const table h2 = {{"48m", 0xF}, {"24m", 0x0}, {"16m", 0x1}, {"12m", 0x2}};
  static const std::map<std::string, std::pair<table, std::map<std::uint8_t, std::string>>> esptool = {
      {"ESP32", {esp32, {{0xF, "80m"}, {0x0, "40m"}}}},
      {"ESP32-S2", {esp32, {{0xF, "80m"}}}},
      {"ESP32-S3", {esp32, {{0xF, "80m"}}}},
      {"ESP32-C3", {esp32, {{0xF, "80m"}}}},
      {"ESP32-C2", {{{"60m", 0xF}, {"30m", 0x0}, {"20m", 0x1}, {"15m", 0x2}}, {{0xF, "60m"}}}},
      {"ESP32-C6", {{{"80m", 0x0}, {"40m", 0x0}, {"20m", 0x2}}, {{0x0, "80m"}, {0x2, "20m"}}}},
      {"ESP32-H2", {h2, {{0xF, "48m"}}}},
      {"ESP32-P4", {esp32, {{0xF, "80m"}}}},
      {"ESP32-C61", {c5, {{0xF, "80m"}}}},
      {"ESP32-C5", {c5, {{0xF, "80m"}, {0x0, "40m"}}}},
      {"ESP32-H21", {h2, {{0xF, "48m"}}}},
      {"ESP32-H4", {h2, {{0xF, "48m"}}}},
      {"ESP32-S31", {c5, {{0xF, "80m"}}}},
  };
  return esptool;
}

// Each code reads back as esptool's first name for it: the C6 writes 0x0 for both 80m and 40m.
TEST(ChipTable, FrequencyNamesAreEsptools) {
  using table = freq_table;
  const auto& esptool = esptool_freqs();
  ASSERT_EQ(esptool.size(), flashimg::chips().size());
  for (const flashimg::chip& c : flashimg::chips()) {
    SCOPED_TRACE(c.name);
    const auto& [names, reads] = esptool.at(c.name);
    table row;
    for (const flashimg::flash_freq& f : c.freqs) {
      if (f.name != nullptr) row[f.name] = f.code;
    }
    EXPECT_EQ(row, names);
    for (const auto& [code, name] : reads) EXPECT_EQ(c.freq_name(code), name);
    // A code esptool has no name for: the header's nibble as it is.
    EXPECT_EQ(c.freq_name(0x7), std::nullopt);
  }
}

// What esptool.py takes before it knows the chip (the union of its targets' names) and the
// chips whose line cannot say the default 80m, as the code, --help, the manual page and the
// completion give them. Those chips are the ones whose bootloader is at 0x0, where esptool.py
// rewrites the header (_update_image_flash_params), and whose FLASH_FREQUENCY lacks 80m.
std::string text_of(const char* path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> chips_named(const std::string& text) {
  std::set<std::string> names;
  const std::regex chip_name(R"(ESP32(-[A-Z0-9]+)?)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), chip_name); it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

TEST(ChipTable, FrequencyNamesAndRefusalsEverywhereAreTheRows) {
  std::vector<std::string> names;
  for (const auto& [chip, tables] : esptool_freqs()) {
    for (const auto& [name, code] : tables.first) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return std::stoi(a) > std::stoi(b); });
  const std::set<std::string> no_80m = {"ESP32-C2", "ESP32-H2", "ESP32-H21"};

  EXPECT_EQ(flashimg::flash_freq_names(), names);
  const std::vector<std::string> refusing = flashimg::chips_refusing_freq("80m");
  EXPECT_EQ(std::set<std::string>(refusing.begin(), refusing.end()), no_80m);
  for (const std::string& name : names) EXPECT_TRUE(flashimg::is_esptool_flash_freq(name)) << name;
  EXPECT_TRUE(flashimg::is_esptool_flash_freq("keep"));
  for (const char* name : {"", "80", "80M", "100m", "detect"}) EXPECT_FALSE(flashimg::is_esptool_flash_freq(name)) << name;

  std::string listed = "keep";
  for (const std::string& name : names) listed += " " + name;
  // The completion offers them in that order.
  const std::string completion = text_of(BASH_COMPLETION);
  EXPECT_NE(completion.find("compgen -W '" + listed + "'"), std::string::npos) << "the completion's --flash-freq";

  // The manual page lists them in its --flash-freq entry, and every sentence of it that says
  // which chips take no 80m names those.
  std::string manual = std::regex_replace(text_of(MANUAL_PAGE), std::regex(R"(\\-)"), "-");
  const std::size_t entry = manual.find(".BI --flash-freq= FREQ\n");
  ASSERT_NE(entry, std::string::npos);
  std::string manual_names;
  std::istringstream lines(manual.substr(entry));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line != "(default") {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(\.BR? (\S+)( ,)?)"))) manual_names += (manual_names.empty() ? "" : " ") + m[1].str();
  }
  EXPECT_EQ(manual_names, listed);
  // Sentences end at a full stop or where a paragraph, a heading or an example begins.
  manual = std::regex_replace(manual, std::regex(R"(\n\.(PP|TP|IP|SH|SS|nf|fi|RS|RE)\b[^\n]*)"), ". ");
  std::replace(manual.begin(), manual.end(), '\n', ' ');
  std::size_t sentences = 0;
  for (std::size_t at = 0; at < manual.size();) {
    const std::size_t end = std::min(manual.find(". ", at), manual.size());
    const std::string sentence = manual.substr(at, end - at);
    at = end + 2;
    if (sentence.find("80m") == std::string::npos || chips_named(sentence).empty()) continue;
    ++sentences;
    EXPECT_EQ(chips_named(sentence), no_80m) << sentence;
  }
  EXPECT_GE(sentences, 3u);

  // --help's --flash-freq entry.
  const std::string help = flashimg::help_text("flashimg");
  const std::size_t from = help.find("--flash-freq=FREQ");
  ASSERT_NE(from, std::string::npos);
  const std::string help_entry =
      std::regex_replace(help.substr(from, help.find("\n      --", from) - from), std::regex(R"(\s+)"), " ");
  EXPECT_NE(help_entry.find("which take no 80m)"), std::string::npos) << help_entry;
  EXPECT_EQ(chips_named(help_entry), no_80m) << help_entry;
}

}  // namespace
