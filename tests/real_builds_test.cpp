// Espressif's own hello_world builds (tests/data/real-builds), laid out as the whole-flash dumps
// a user reads back from a board that boots them: the verdict must be true on each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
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

// The offset in an app image of segment n's header, read as the format lays it out: the
// 24-byte header, then each segment's 8-byte header and its data.
std::size_t segment_header_at(const std::vector<std::uint8_t>& app, std::size_t n) {
  std::size_t at = 24;
  for (std::size_t i = 0; i < n; ++i) {
    at += 8 + (app[at + 4] | app[at + 5] << 8 | app[at + 6] << 16 | static_cast<std::size_t>(app[at + 7]) << 24);
  }
  return at;
}

// A real build changed at one rule's edge. The app's header byte 23 is cleared where its bytes
// change, so that the appended SHA-256 is no longer checked; the segments' checksum covers
// only their data.
struct edge_case {
  const char* name;
  const char* folder;
  std::function<void(std::vector<std::uint8_t>& app, std::vector<std::uint8_t>& bootloader)> change;
  std::vector<std::string> warnings;  // exactly these, each given by a part of it
  std::string boots;                  // the start of -v's line that says what boots
};

void PrintTo(const edge_case& c, std::ostream* os) { *os << c.name; }

class RealBuildEdge : public Cli, public testing::WithParamInterface<edge_case> {};

TEST_P(RealBuildEdge, GetsTheVerdictOfItsOwnBootloader) {
  const edge_case& c = GetParam();
  const fs::path dir = fs::path(REAL_BUILDS_DIR) / c.folder;
  std::vector<std::uint8_t> app = read_bytes(dir / "hello_world.bin");
  std::vector<std::uint8_t> bootloader = read_bytes(dir / "bootloader.bin");
  ASSERT_GT(app.size(), 0x1000u);
  c.change(app, bootloader);
  std::vector<std::uint8_t> dump(dump_size, 0xFF);
  const std::size_t bootloader_at = std::string(c.folder).starts_with("esp32-v") ? 0x1000 : 0;
  std::copy(bootloader.begin(), bootloader.end(), dump.begin() + static_cast<std::ptrdiff_t>(bootloader_at));
  const std::vector<std::uint8_t> table = read_bytes(dir / "partition-table.bin");
  std::copy(table.begin(), table.end(), dump.begin() + table_at);
  std::copy(app.begin(), app.end(), dump.begin() + app_at);
  write_bytes(dir_ / "flash.bin", dump);
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> warnings = lines_with(r.err, ": warning: ");
  EXPECT_EQ(warnings.size(), c.warnings.size()) << r.err;
  for (const std::string& w : c.warnings) EXPECT_EQ(lines_with(r.err, w).size(), 1u) << w << "\n" << r.err;
  EXPECT_EQ(lines_with(r.err, "flash.bin: " + c.boots).size(), 1u) << r.err;
}

void unhashed(std::vector<std::uint8_t>& app) { app[23] = 0; }

void set_le32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

const std::string c3_padding_at_0x10000000 =
    "the app the bootloader selects, partition 'factory' at 0x10000, has segment 3 loaded at 0x10000000-0x100063a0, "
    "outside the ESP32-C3's RAM (a bad load address range): no other app passes the bootloader's checks, so the "
    "image will not boot";

INSTANTIATE_TEST_SUITE_P(
    Espressif, RealBuildEdge,
    testing::Values(
        // verify_segment_header: the C6's page follows the flash size its app was built for.
        edge_case{"c6_built_for_4mb_maps_on_64_kib", "esp32-c6-v5.2-dev",
                  [](auto& app, auto&) { app[3] = (app[3] & 0x0F) | 0x20; unhashed(app); },
                  {"has segment 2 mapped at 0x42000020 from flash offset 0x18020, which differ modulo its 0x10000-byte "
                   "MMU page: no other app passes the bootloader's checks, so the image will not boot"},
                  "boots no app"},
        edge_case{"c6_built_for_1mb_maps_on_16_kib", "esp32-c6-v5.2-dev",
                  [](auto& app, auto&) { app[3] = app[3] & 0x0F; unhashed(app); }, {},
                  "boots app partition 'factory' at 0x10000: project 'hello_world'"},
        // should_load: the padding segment at 0 is not loaded; one word below 0x10000000 neither,
        // at 0x10000000 it is, and no RAM is there (verify_load_addresses, a v5.1 bootloader).
        edge_case{"c3_padding_below_0x10000000", "esp32-c3-v5.1",
                  [](auto& app, auto&) { set_le32(app, segment_header_at(app, 3), 0x0FFFFFFC); unhashed(app); }, {},
                  "boots app partition 'factory' at 0x10000: project 'hello_world'"},
        edge_case{"c3_padding_at_0x10000000", "esp32-c3-v5.1",
                  [](auto& app, auto&) { set_le32(app, segment_header_at(app, 3), 0x10000000); unhashed(app); },
                  {c3_padding_at_0x10000000}, "boots no app"},
        // verify_segment_header checks the description's magic from v5.4 on; this bootloader is
        // a v5.2 dev build. The magic's byte and a reserved byte of the description flip
        // together, keeping the segments' checksum.
        edge_case{"c6_description_magic_under_a_v5_2_bootloader", "esp32-c6-v5.2-dev",
                  [](auto& app, auto&) {
                    app[32] ^= 0x01;
                    app[32 + 0xC0] ^= 0x01;
                    unhashed(app);
                  },
                  {}, "boots app partition 'factory' at 0x10000"},
        // bootloader_common_check_chip_validity reads the chip id before any segment.
        edge_case{"c3_app_with_the_s3_chip_id", "esp32-c3-v5.1",
                  [](auto& app, auto&) { app[12] = 0x09; unhashed(app); },
                  {"the app the bootloader selects, partition 'factory' at 0x10000, is built for ESP32-S3, but the "
                   "bootloader is for ESP32-C3: no other app passes the bootloader's checks, so the image will not boot"},
                  "boots no app"},
        // The second stage never checks its own SHA-256; the C3's ROM says so and boots it.
        edge_case{"c3_bootloader_sha256_changed", "esp32-c3-v5.1", [](auto&, auto& boot) { boot.back() ^= 0x01; },
                  {"the ESP32-C3 bootloader at 0x0 has a SHA-256 that does not match its contents (stored at 0x4980): "
                   "its bytes changed since it was built (the boot ROM prints \"SHA-256 comparison failed\" and boots "
                   "it anyway)"},
                  "boots app partition 'factory' at 0x10000: project 'hello_world'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
