// Espressif's own hello_world builds (tests/data/real-builds), laid out as the whole-flash dumps
// a user reads back from a board that boots them: the verdict must be true on each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli_fixture.h"
#include "json_check.h"

namespace {

using namespace cli;
namespace fs = std::filesystem;

constexpr std::size_t dump_size = 4 << 20;
constexpr std::size_t table_at = 0x8000, app_at = 0x10000;

// The build's three files where esptool.py write_flash puts them, over erased flash.
std::vector<std::uint8_t> real_dump(const std::string& folder, std::size_t bootloader_at) {
  std::vector<std::uint8_t> dump(dump_size, 0xFF);
  const fs::path dir = fs::path(REAL_BUILDS_DIR) / folder;
  for (const auto& [file, at] : {std::pair{"bootloader.bin", bootloader_at}, std::pair{"partition-table.bin", table_at},
                                 std::pair{"hello_world.bin", app_at}}) {
    const std::vector<std::uint8_t> bytes = read_bytes(dir / file);
    EXPECT_FALSE(bytes.empty()) << dir / file;
    EXPECT_LE(at + bytes.size(), dump.size());
    std::copy(bytes.begin(), bytes.end(), dump.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return dump;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

struct real_build {
  const char* folder;
  std::size_t bootloader_at;  // where the chip's boot ROM reads it
  std::string chip;           // "" for the ESP8266, whose images name none
  std::string project, version, idf;  // from the app's description
  std::vector<std::string> true_warnings;  // a part of each warning the build must get, and no other
  std::size_t factory_end = 0x110000;      // the table's last partition ends here
};

void PrintTo(const real_build& b, std::ostream* os) { *os << b.folder; }

const std::string no_80m = "does not accept the default --flash_freq 80m for the ";

class RealBuild : public Cli, public testing::WithParamInterface<real_build> {};

TEST_P(RealBuild, BootsItsFactoryAppWithOnlyTheTrueWarnings) {
  const real_build& b = GetParam();
  const std::vector<std::uint8_t> dump = real_dump(b.folder, b.bootloader_at);
  write_bytes(dir_ / "flash.bin", dump);
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;

  const std::vector<std::string> warnings = lines_with(r.err, ": warning: ");
  EXPECT_EQ(warnings.size(), b.true_warnings.size()) << r.err;
  for (const std::string& w : b.true_warnings) EXPECT_EQ(lines_with(r.err, w).size(), 1u) << w << "\n" << r.err;
  // Where esptool.py refuses the default 80m, the line keeps the bootloader's frequency.
  const bool kept = !b.true_warnings.empty() && b.true_warnings[0].starts_with(no_80m);
  EXPECT_NE(r.out.find(kept ? " --flash_freq keep " : " --flash_freq 80m "), std::string::npos) << r.out;

  // The image ends with the factory app's partition, phy_init erased.
  EXPECT_EQ(read_bytes(dir_ / "flash.img"), image_of(dump, b.factory_end, 0xf000, 0x1000));
  if (b.chip.empty()) return;
  EXPECT_EQ(lines_with(r.err, "flash.bin: chip " + b.chip + ", bootloader at " +
                                  (b.bootloader_at == 0 ? std::string("0x0") : "0x1000") + ": ").size(),
            1u)
      << r.err;
  const std::vector<std::string> boots =
      lines_with(r.err, "flash.bin: boots app partition 'factory' at 0x10000: project '" + b.project + "', version '" +
                            b.version + "', built ");
  ASSERT_EQ(boots.size(), 1u) << r.err;
  EXPECT_TRUE(boots[0].ends_with(", ESP-IDF " + b.idf)) << boots[0];
}

// --json on the same dump: a document that validates, with the text's warnings and line, the
// chip and the app's description, and the factory app as the one that boots.
TEST_P(RealBuild, JsonHoldsWhatTheTextSays) {
  const real_build& b = GetParam();
  write_bytes(dir_ / "flash.bin", real_dump(b.folder, b.bootloader_at));
  const result text = run({"flash.bin"});
  ASSERT_EQ(text.status, 0) << text.err;
  const result r = run({"--json", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, text.err);
  write_text(root_ / "doc.json", r.out);
  CHECK_JSON(d, root_ / "doc.json");
  const std::string line = text.out.substr(text.out.rfind('\n', text.out.size() - 2) + 1);
  EXPECT_EQ(d.at.at("dumps.0.command.line"), flashimg::json::quoted(line.substr(0, line.size() - 1)));
  const std::vector<std::string> warnings = lines_with(text.err, ": warning: ");
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    const std::string message = warnings[i].substr(warnings[i].find(": warning: ") + 11);
    EXPECT_EQ(d.at.at("dumps.0.warnings." + std::to_string(i) + ".message"), flashimg::json::quoted(message));
    // A true warning on a build that boots never says it will not boot.
    EXPECT_NE(d.at.at("dumps.0.warnings." + std::to_string(i) + ".severity"), json_check::q("will-not-boot"));
  }
  EXPECT_EQ(d.at.count("dumps.0.warnings." + std::to_string(warnings.size()) + ".code"), 0u);
  if (b.chip.empty()) return;
  EXPECT_EQ(d.at.at("dumps.0.chip"), json_check::q(b.chip));
  EXPECT_EQ(d.at.at("dumps.0.boot.label"), json_check::q("factory"));
  EXPECT_EQ(d.at.at("dumps.0.boot.reason"), json_check::q("default"));
  EXPECT_EQ(d.at.at("dumps.0.apps.0.label"), json_check::q("factory"));
  EXPECT_EQ(d.at.at("dumps.0.apps.0.status"), json_check::q("valid"));
  EXPECT_EQ(d.at.at("dumps.0.apps.0.project"), json_check::q(b.project));
  EXPECT_EQ(d.at.at("dumps.0.apps.0.version"), json_check::q(b.version));
  EXPECT_EQ(d.at.at("dumps.0.apps.0.idf_version"), json_check::q(b.idf));
}

INSTANTIATE_TEST_SUITE_P(
    Espressif, RealBuild,
    testing::Values(
        real_build{"esp32-v4.2-dev", 0x1000, "ESP32", "hello-world", "v4.2-dev-1537-g4091d44cda", "v4.2-dev-1537-g4091d44cda", {}},
        real_build{"esp32-v5.1", 0x1000, "ESP32", "hello_world", "1", "v5.1-dirty", {}},
        real_build{"esp32-s2-v4.2-dev", 0x1000, "ESP32-S2", "hello-world", "v4.2-dev-1700-g078180999c-dirty",
                   "v4.2-dev-1700-g078180999c-dirty", {}},
        real_build{"esp32-s2-v5.1", 0x1000, "ESP32-S2", "hello_world", "1", "v5.1-dirty", {}},
        real_build{"esp32-s3-v5.1", 0, "ESP32-S3", "hello_world", "1", "v5.1-dirty", {}},
        real_build{"esp32-c2-v5.1", 0, "ESP32-C2", "hello_world", "1", "v5.1-dirty", {no_80m + "ESP32-C2"}},
        real_build{"esp32-c3-v5.1", 0, "ESP32-C3", "hello_world", "1", "v5.1-dirty", {}},
        real_build{"esp32-c6-v5.2-dev", 0, "ESP32-C6", "hello_world", "1", "v5.2-dev-1799-g4b9f601ac3", {}},
        real_build{"esp32-h2-v5.1", 0, "ESP32-H2", "hello_world", "1", "v5.1-dirty", {no_80m + "ESP32-H2"}},
        real_build{"esp32-h2-v5.1-dev", 0, "ESP32-H2", "hello_world", "qa-test-v5.1-20230320-58-g1489c",
                   "v5.1-dev-4182-g1489cb4215", {no_80m + "ESP32-H2"}},
        real_build{"esp8266-rtos-sdk", 0, "", "", "", "", {"this is an ESP8266 dump"}, 0x100000}),
    [](const auto& info) {
      std::string name = info.param.folder;
      std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

}  // namespace
