// Espressif's own hello_world builds (tests/data/real-builds), laid out as the whole-flash dumps
// a user reads back from a board that boots them: the verdict must be true on each.
#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli_fixture.h"
#include "real_build_dump.h"
#include "dump_builder.h"
#include "json_check.h"
#include "base/byte_source.h"
#include "bootloader/bootloader_version.h"

namespace {

using namespace cli;
namespace fs = std::filesystem;

using real_builds::app_at;
using real_builds::dump_size;
using real_builds::real_dump;
using real_builds::table_at;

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

// The ESP-IDF version the bootloader was built with, as -v and --json give it, is the build's
// own: the app's esp_app_desc_t gives it (idf_ver, 32 bytes at 112 of the description, which
// starts the first segment's data at 0x20), and the table above says which it is.
TEST_P(RealBuild, BootloaderVersionIsTheBuilds) {
  const real_build& b = GetParam();
  if (b.chip.empty()) return;  // an ESP8266 dump, which the boot checks leave alone
  const std::vector<std::uint8_t> app = read_bytes(fs::path(REAL_BUILDS_DIR) / b.folder / "hello_world.bin");
  ASSERT_GT(app.size(), 0x20u + 144);
  const auto field = std::span(app).subspan(0x20 + 112, 32);
  EXPECT_EQ(std::string(field.begin(), std::find(field.begin(), field.end(), std::uint8_t{0})), b.idf);

  write_bytes(dir_ / "flash.bin", real_dump(b.folder, b.bootloader_at));
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(lines_with(r.err, ", ESP-IDF " + b.idf + " (the boot checks follow its rules)").size(), 1u) << r.err;
  EXPECT_EQ(lines_with(r.err, "not found").size(), 0u) << r.err;
  const result j = run({"--json", "flash.bin"});
  write_text(root_ / "doc.json", j.out);
  CHECK_JSON(d, root_ / "doc.json");
  EXPECT_EQ(d.at.at("dumps.0.bootloader.idf_version"), json_check::q(b.idf));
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

// An image's length up to its checksum byte, which ends the segments' data padded to 16
// bytes; the SHA-256 that header byte 23 appends follows it.
std::size_t image_length(const std::vector<std::uint8_t>& image) {
  return (segment_header_at(image, image[1]) | 15) + 1;
}

// Seals an image again after a change, as elf2image and esptool.py do: the checksum byte (0xEF
// and every segment data byte, XORed) and, where byte 23 asks for it, the SHA-256 of all that,
// nettle's own, not the tool's.
void reseal(std::vector<std::uint8_t>& image) {
  std::uint8_t checksum = 0xEF;
  for (std::size_t i = 0; i < image[1]; ++i) {
    const std::size_t at = segment_header_at(image, i);
    for (std::size_t k = at + 8; k < segment_header_at(image, i + 1); ++k) checksum ^= image[k];
  }
  const std::size_t length = image_length(image);
  image[length - 1] = checksum;
  if (image[23] == 0) return;
  ASSERT_GE(image.size(), length + SHA256_DIGEST_SIZE);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, length, image.data());
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, image.data() + length);
}

// The same image with its segments in another order, as an esptool older than v4.6 lays out a
// bootloader whose DRAM lies above its IRAM (the C6's): the same bytes, so the same length and
// checksum, and a SHA-256 of the new order.
std::vector<std::uint8_t> in_segment_order(const std::vector<std::uint8_t>& image, const std::vector<std::size_t>& order) {
  std::vector<std::uint8_t> out(image.begin(), image.begin() + 24);
  for (const std::size_t n : order) {
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(segment_header_at(image, n)),
               image.begin() + static_cast<std::ptrdiff_t>(segment_header_at(image, n + 1)));
  }
  out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(segment_header_at(image, image[1])), image.end());
  reseal(out);
  return out;
}

// A bootloader whose esp_bootloader_desc_t at the start of segment n gives another ESP-IDF
// version: its idf_ver field, 32 bytes at 8, the text and NULs after it.
void set_desc_version(std::vector<std::uint8_t>& bootloader, std::size_t n, const std::string& version) {
  const std::size_t field = segment_header_at(bootloader, n) + 8 + 8;
  ASSERT_EQ(bootloader[field - 8], 0x50);  // the description's magic byte
  ASSERT_LT(version.size(), 32u);
  std::fill_n(bootloader.begin() + static_cast<std::ptrdiff_t>(field), 32, 0);
  std::copy(version.begin(), version.end(), bootloader.begin() + static_cast<std::ptrdiff_t>(field));
  reseal(bootloader);
}

// A bootloader that reads as another ESP-IDF version: its version text (in its banner's
// text, or in its esp_bootloader_desc_t from v5.2) given another of the same length.
void relabel(std::vector<std::uint8_t>& bootloader, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  auto at = std::search(bootloader.begin(), bootloader.end(), from.begin(), from.end());
  ASSERT_NE(at, bootloader.end()) << from;
  for (; at != bootloader.end(); at = std::search(at, bootloader.end(), from.begin(), from.end())) {
    at = std::copy(to.begin(), to.end(), at);
  }
  reseal(bootloader);
}

// The bootloader with the NUL-ended text from replaced by another no longer, NULs after it.
void relabel_text(std::vector<std::uint8_t>& bootloader, const std::string& from, const std::string& to) {
  ASSERT_LE(to.size(), from.size());
  const std::string whole = '\0' + from + '\0';
  const auto at = std::search(bootloader.begin(), bootloader.end(), whole.begin(), whole.end());
  ASSERT_NE(at, bootloader.end()) << from;
  std::fill_n(at + 1, from.size(), 0);
  std::copy(to.begin(), to.end(), at + 1);
  reseal(bootloader);
}

std::string hex_of(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%zx", value);
  return text;
}

// What the bootloader says of its version, read from the bytes of a bootloader image as the
// survey reads them.
flashimg::bootloader_version version_of(const std::vector<std::uint8_t>& bootloader) {
  const flashimg::memory_source source(bootloader, "bootloader.bin");
  flashimg::read_budget budget{bootloader.size()};
  const flashimg::app_image_check image = flashimg::check_app_image(flashimg::reader(source), budget);
  EXPECT_EQ(image.status, flashimg::app_image_status::valid) << image.problem;
  return flashimg::read_bootloader_version(image, 0, bootloader);
}

// esp_bootloader_desc_t at the start of whichever segment holds it: the C6 build's first, and
// its last where the segments are in the order of an esptool before v4.6; there a version
// text of two numbers without "v" still reads, which no banner text would be taken for.
TEST(RealBootloaderVersion, IsReadFromTheSegmentThatHoldsTheDescription) {
  const std::vector<std::uint8_t> built = read_bytes(fs::path(REAL_BUILDS_DIR) / "esp32-c6-v5.2-dev" / "bootloader.bin");
  const flashimg::bootloader_version first = version_of(built);
  ASSERT_TRUE(first.desc);
  EXPECT_EQ(first.desc_segment, 0u);
  EXPECT_EQ(first.text, "v5.2-dev-1799-g4b9f601ac3");
  EXPECT_EQ(first.desc->date_time, "Jul 21 2023 13:12:17");

  std::vector<std::uint8_t> platformio = built;
  set_desc_version(platformio, 0, "5.3");
  const flashimg::bootloader_version last = version_of(in_segment_order(platformio, {1, 2, 0}));
  ASSERT_TRUE(last.desc);
  EXPECT_EQ(last.desc_segment, 2u);
  EXPECT_EQ(last.text, "5.3");
  EXPECT_EQ(last.version, (flashimg::idf_version{5, 3, 0, false}));
}

// Before v5.2 the version is the banner's text, which lies among the bootloader's other
// strings: in the builds here after "40MHz", "26.7MHz" and "1MB"; a text that reads as a
// version only from its first numbers is none.
TEST(RealBootloaderVersion, IsTheBannersTextAmongTheOthers) {
  std::vector<std::uint8_t> c3 = read_bytes(fs::path(REAL_BUILDS_DIR) / "esp32-c3-v5.1" / "bootloader.bin");
  EXPECT_EQ(version_of(c3).text, "v5.1-dirty");
  EXPECT_FALSE(version_of(c3).desc);
  for (const auto& [banner, read] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"4.4.7", "4.4.7"}, {"4.4.7-rc1", "4.4.7-rc1"}, {"5.3.1.2410", "5.3.1.2410"}, {"v4.4-rc1", "v4.4-rc1"},
           {"4.4-rc1", std::nullopt}, {"4.4.7MB", std::nullopt}}) {
    SCOPED_TRACE(banner);
    std::vector<std::uint8_t> b = c3;
    relabel_text(b, "v5.1-dirty", banner);
    EXPECT_EQ(version_of(b).text, read);
  }
}

using dump_builder::entry;

// Every build's table, ESP-IDF's default one (partitions_singleapp.csv).
const std::vector<entry> single_app = {
    {"nvs", 1, 0x02, 0x9000, 0x6000}, {"phy_init", 1, 0x01, 0xf000, 0x1000}, {"factory", 0, 0x00, 0x10000, 0x100000}};

// gen_esp32part.py writes each entry, then one of 0xEBEB with the MD5 of the entries, then
// 0xFF: the builder's table of the same partitions is each build's partition-table.bin.
TEST(RealBuildTable, IsTheBuildersTableOfItsPartitions) {
  for (const char* folder : {"esp32-v4.2-dev", "esp32-v5.1", "esp32-s2-v4.2-dev", "esp32-s2-v5.1", "esp32-s3-v5.1",
                             "esp32-c2-v5.1", "esp32-c3-v5.1", "esp32-c6-v5.2-dev", "esp32-h2-v5.1",
                             "esp32-h2-v5.1-dev"}) {
    EXPECT_EQ(read_bytes(fs::path(REAL_BUILDS_DIR) / folder / "partition-table.bin"), dump_builder::table(single_app))
        << folder;
  }
}

// ESP-IDF's "factory app, two OTA definitions" table (partitions_two_ota.csv).
const std::vector<entry> two_ota = {
    {"nvs", 1, 0x02, 0x9000, 0x4000},         {"otadata", 1, 0x00, 0xd000, 0x2000},
    {"phy_init", 1, 0x01, 0xf000, 0x1000},    {"factory", 0, 0x00, 0x10000, 0x100000},
    {"ota_0", 0, 0x10, 0x110000, 0x100000},   {"ota_1", 0, 0x11, 0x210000, 0x100000}};
constexpr std::size_t ota_0_at = 0x110000, ota_1_at = 0x210000;

// A real build as a case lays it out: the bootloader where the chip's ROM reads it, the app at
// 0x10000, the table of partitions at table_at (with its MD5 entry, so that a changed table
// is one the bootloader takes), then more bytes at their offsets and a last edit of the dump.
struct real_layout {
  std::vector<std::uint8_t> bootloader, app;
  std::vector<entry> partitions = single_app;
  std::size_t table_at = 0x8000;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> more;
  std::function<void(std::vector<std::uint8_t>&)> edit;
  std::size_t size = dump_size;
  std::vector<std::string> options;

  // The two-OTA table with the build's app in each slot, and otadata of the two entries.
  void with_ota(dump_builder::ota_entry e0, dump_builder::ota_entry e1 = {}) {
    partitions = two_ota;
    more.push_back({ota_0_at, app});
    more.push_back({ota_1_at, app});
    more.push_back({0xd000, dump_builder::otadata(e0, e1)});
  }
};

// A real build changed at one rule's edge. The app's header byte 23 is cleared where its bytes
// change, so that the appended SHA-256 is no longer checked; the segments' checksum covers
// only their data.
struct edge_case {
  const char* name;
  const char* folder;
  std::function<void(real_layout&)> change;
  std::vector<std::string> warnings;  // exactly these, each given by a part of it
  // The start of -v's line that says what boots: where the bootloader stops before it chooses
  // an app (its own checksum, the table), that no app boots and at which warning.
  std::string boots;
  std::vector<std::string> details = {};  // parts of other -v lines
};

void PrintTo(const edge_case& c, std::ostream* os) { *os << c.name; }

class RealBuildEdge : public Cli, public testing::WithParamInterface<edge_case> {};

TEST_P(RealBuildEdge, GetsTheVerdictOfItsOwnBootloader) {
  const edge_case& c = GetParam();
  const fs::path dir = fs::path(REAL_BUILDS_DIR) / c.folder;
  real_layout l;
  l.app = read_bytes(dir / "hello_world.bin");
  l.bootloader = read_bytes(dir / "bootloader.bin");
  ASSERT_GT(l.app.size(), 0x1000u);
  c.change(l);
  std::vector<std::uint8_t> dump(l.size, 0xFF);
  const std::size_t bootloader_at = std::string(c.folder).starts_with("esp32-v") || std::string(c.folder).starts_with("esp32-s2")
                                        ? 0x1000
                                        : 0;
  dump_builder::put(dump, bootloader_at, l.bootloader);
  dump_builder::put(dump, l.table_at, dump_builder::table(l.partitions));
  dump_builder::put(dump, app_at, l.app);
  for (const auto& [at, bytes] : l.more) dump_builder::put(dump, at, bytes);
  if (l.edit) l.edit(dump);
  write_bytes(dir_ / "flash.bin", dump);
  std::vector<std::string> args = l.options;
  args.insert(args.end(), {"-v", "flash.bin"});
  const result r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> warnings = lines_with(r.err, ": warning: ");
  EXPECT_EQ(warnings.size(), c.warnings.size()) << r.err;
  for (const std::string& w : c.warnings) EXPECT_EQ(lines_with(r.err, w).size(), 1u) << w << "\n" << r.err;
  if (!c.boots.empty()) {
    EXPECT_EQ(lines_with(r.err, "flash.bin: " + c.boots).size(), 1u) << r.err;
  }
  for (const std::string& d : c.details) EXPECT_EQ(lines_with(r.err, d).size(), 1u) << d << "\n" << r.err;

  // The map says what -v says: the app that boots, what stops the boot before the app the
  // bootloader would choose, or no app booting.
  std::vector<std::string> map_args = l.options;
  map_args.insert(map_args.end(), {"--map", "flash.bin"});
  const result m = run(map_args);
  EXPECT_EQ(m.status, 0) << m.err;
  if (c.boots.starts_with("boots no app: the boot stops at the warning ")) {
    // The code, cut where the row would pass 80 columns, is the warning's above it.
    EXPECT_EQ(lines_with(m.out, " stopped at ").size(), 1u) << m.out;
    EXPECT_EQ(lines_with(m.out, " boots").size(), 0u) << m.out;
  } else if (c.boots.starts_with("boots app ")) {
    EXPECT_EQ(lines_with(m.out, " boots").size(), 1u) << m.out;
  } else if (c.boots.starts_with("boots no app")) {
    EXPECT_EQ(lines_with(m.out, " boots").size(), 0u) << m.out;
  }
}

void unhashed(std::vector<std::uint8_t>& app) { app[23] = 0; }

void set_le32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

const std::string c3_padding_at_0x10000000 =
    "the app the bootloader selects, partition 'factory' at 0x10000, has segment 3 loaded at 0x10000000-0x100063a0, "
    "outside the ESP32-C3's RAM (a bad load address range): no other app passes the bootloader's checks, so the "
    "image will not boot";

const std::string selected = "the app the bootloader selects, ";
const std::string factory = "partition 'factory' at 0x10000", ota_0 = "partition 'ota_0' at 0x110000",
                  ota_1 = "partition 'ota_1' at 0x210000";
const std::string none_boots = ": no other app passes the bootloader's checks, so the image will not boot";
std::string falls_back_to(const std::string& partition) {
  return ": the bootloader falls back to " + partition + ", so the image boots that app instead";
}
std::string boots(const std::string& partition) { return "boots app " + partition + ": project 'hello_world'"; }
std::string stopped_at(const std::string& code) { return "boots no app: the boot stops at the warning " + code + "; "; }
const std::string refused = ": the bootloader will refuse this table, so the image will not boot";

// The table's 32-byte entry n, the partitions' entries first.
std::size_t table_entry(std::size_t n) { return 0x8000 + 32 * n; }

// The C3 build's app whose checksum is stored at that offset of the dump, flipped in one bit
// of its first segment's data.
struct flipped_app {
  std::vector<std::uint8_t> bytes;
  std::string stored, given;  // the checksum byte, and what the changed segments give
};
flipped_app flip_one_bit(std::vector<std::uint8_t> app) {
  unhashed(app);
  const std::uint8_t stored = app[image_length(app) - 1];
  app[segment_header_at(app, 0) + 8 + 0x100] ^= 0x10;
  return {app, hex_of(stored), hex_of(stored ^ 0x10u)};
}

const std::vector<std::uint8_t> c3_app = read_bytes(fs::path(REAL_BUILDS_DIR) / "esp32-c3-v5.1" / "hello_world.bin");

const std::vector<std::uint8_t> esp32_bootloader = read_bytes(fs::path(REAL_BUILDS_DIR) / "esp32-v5.1" / "bootloader.bin");

// The C3 app's first segment that ends past a partition ending at end, laid out at 0x10000.
std::string segment_ending_past(std::size_t end) {
  for (std::size_t i = 0; i < c3_app[1]; ++i) {
    const std::size_t segment_end = app_at + segment_header_at(c3_app, i + 1);
    if (segment_end > end) return "segment " + std::to_string(i) + " ends at " + hex_of(segment_end);
  }
  return "";
}

std::string past_16_mb(const std::string& chip) {
  return selected + factory + ", is in a partition of 0x1100000 bytes, larger than the 16 MiB the " + chip +
         " bootloader loads an app from" + none_boots;
}
const std::string few_boards = "the last partition ends at 0x1110000, past 16 MB: the image boots only on a board with a "
                               "flash of 32 MB or more, which few boards have";
void factory_over_16_mib(real_layout& l) {
  l.partitions[2].size = 0x1100000;
  l.size = 0x1200000;
}

using dump_builder::state_aborted, dump_builder::state_invalid, dump_builder::state_new,
    dump_builder::state_pending_verify, dump_builder::state_valid;

INSTANTIATE_TEST_SUITE_P(
    Espressif, RealBuildEdge,
    testing::Values(
        // verify_segment_header: the C6's page follows the flash size its app was built for.
        edge_case{"c6_built_for_4mb_maps_on_64_kib", "esp32-c6-v5.2-dev",
                  [](real_layout& l) { l.app[3] = (l.app[3] & 0x0F) | 0x20; unhashed(l.app); },
                  {"has segment 2 mapped at 0x42000020 from flash offset 0x18020, which differ modulo its 0x10000-byte "
                   "MMU page: no other app passes the bootloader's checks, so the image will not boot"},
                  "boots no app"},
        edge_case{"c6_built_for_1mb_maps_on_16_kib", "esp32-c6-v5.2-dev",
                  [](real_layout& l) { l.app[3] = l.app[3] & 0x0F; unhashed(l.app); }, {},
                  "boots app partition 'factory' at 0x10000: project 'hello_world'"},
        // should_load: the padding segment at 0 is not loaded; one word below 0x10000000 neither,
        // at 0x10000000 it is, and no RAM is there (verify_load_addresses, a v5.1 bootloader).
        edge_case{"c3_padding_below_0x10000000", "esp32-c3-v5.1",
                  [](real_layout& l) { set_le32(l.app, segment_header_at(l.app, 3), 0x0FFFFFFC); unhashed(l.app); }, {},
                  "boots app partition 'factory' at 0x10000: project 'hello_world'"},
        edge_case{"c3_padding_at_0x10000000", "esp32-c3-v5.1",
                  [](real_layout& l) { set_le32(l.app, segment_header_at(l.app, 3), 0x10000000); unhashed(l.app); },
                  {c3_padding_at_0x10000000}, "boots no app"},
        // verify_load_addresses came in v3.3.6 and v4.1: a bootloader that reads as v4.0 loads the
        // ESP32's padding segment at 0x10000000, where the v5.1 one refuses it.
        edge_case{"esp32_padding_at_0x10000000_under_v4_0", "esp32-v5.1",
                  [](real_layout& l) {
                    set_le32(l.app, segment_header_at(l.app, 3), 0x10000000);
                    unhashed(l.app);
                    relabel(l.bootloader, "v5.1-dirty", "v4.0-dirty");
                  },
                  {}, boots(factory)},
        edge_case{"esp32_padding_at_0x10000000_under_v5_1", "esp32-v5.1",
                  [](real_layout& l) { set_le32(l.app, segment_header_at(l.app, 3), 0x10000000); unhashed(l.app); },
                  {selected + factory + ", has segment 3 loaded at 0x10000000-0x10003078, outside the ESP32's RAM (a "
                   "bad load address range)" + none_boots},
                  "boots no app"},
        // verify_segment_header checks the description's magic from v5.4 on; this bootloader is
        // a v5.2 dev build. The magic's byte and a reserved byte of the description flip
        // together, keeping the segments' checksum.
        edge_case{"c6_description_magic_under_a_v5_2_bootloader", "esp32-c6-v5.2-dev",
                  [](real_layout& l) {
                    l.app[32] ^= 0x01;
                    l.app[32 + 0xC0] ^= 0x01;
                    unhashed(l.app);
                  },
                  {}, "boots app partition 'factory' at 0x10000"},
        // The C6 bootloader as an esptool before v4.6 lays it out: .dram0.bootdesc starts
        // dram_seg, above the IRAM, so the description starts the last segment.
        edge_case{"c6_bootloader_description_in_its_last_segment", "esp32-c6-v5.2-dev",
                  [](real_layout& l) { l.bootloader = in_segment_order(l.bootloader, {1, 2, 0}); }, {},
                  "boots app partition 'factory' at 0x10000",
                  {"ESP-IDF v5.2-dev-1799-g4b9f601ac3 (the boot checks follow its rules)",
                   "no app description required (changed in ESP-IDF v5.4)"}},
        // A build whose git describe failed (git_describe's "HEAD-HASH-NOTFOUND"): the text is
        // shown as the bootloader gives it, and the checks take it for any version.
        edge_case{"c6_bootloader_description_naming_no_release", "esp32-c6-v5.2-dev",
                  [](real_layout& l) { set_desc_version(l.bootloader, 0, "HEAD-HASH-NOTFOUND"); }, {},
                  "boots app partition 'factory' at 0x10000",
                  {"ESP-IDF HEAD-HASH-NOTFOUND, which names no release (the boot checks take any bootloader from "
                   "v3.3 on)"}},
        // A board laid out as PlatformIO's ESP-IDF 5.3.0 builds it: the bootloader's version
        // without "v" (version.txt) in a description that starts its last segment, and an app
        // whose first segment holds no description. v5.3's verify_segment_header does not ask
        // for one (none of v5.3 to v5.3.4 does), nor does v5.3.0 read the eFuse revisions.
        edge_case{"c6_platformio_5_3_0_bootloader_and_an_app_without_its_description", "esp32-c6-v5.2-dev",
                  [](real_layout& l) {
                    set_desc_version(l.bootloader, 0, "5.3.0");
                    l.bootloader = in_segment_order(l.bootloader, {1, 2, 0});
                    l.app[32] ^= 0x01;  // the description's magic, 0xabcd5432, no longer
                    reseal(l.app);
                  },
                  {}, "boots app partition 'factory' at 0x10000",
                  {"ESP-IDF 5.3.0 (the boot checks follow its rules)"}},
        // From v5.3.2 (Tasmota's "5.3.2.250210") process_segment_data reads the first
        // segment's words at 0xb0 as the eFuse block revision range whatever they hold
        // (bootloader_common_check_efuse_blk_validity): 0x0190 asks for v4.0, above the v3.7
        // of two bits of major and three of minor. v5.3.1 reads nothing there.
        edge_case{"c6_app_without_its_description_asking_efuse_v4_0_under_5_3_2", "esp32-c6-v5.2-dev",
                  [](real_layout& l) {
                    set_desc_version(l.bootloader, 0, "5.3.2.250210");
                    l.app[32] ^= 0x01;
                    l.app[32 + 0xB0] = 0x90;
                    l.app[32 + 0xB1] = 0x01;
                    reseal(l.app);
                  },
                  {selected + factory + ", has no app description (magic 0xabcd5432 at the start of its first "
                   "segment), but the bootloader reads the description's eFuse block revision range there all the "
                   "same: bytes 0xb0-0xb3 give v4.0 and later, and no chip's block revision is above v3.7" + none_boots},
                  "boots no app", {"ESP-IDF 5.3.2.250210 (the boot checks follow its rules)"}},
        edge_case{"c6_app_without_its_description_asking_efuse_v4_0_under_5_3_1", "esp32-c6-v5.2-dev",
                  [](real_layout& l) {
                    set_desc_version(l.bootloader, 0, "5.3.1.241024");
                    l.app[32] ^= 0x01;
                    l.app[32 + 0xB0] = 0x90;
                    l.app[32 + 0xB1] = 0x01;
                    reseal(l.app);
                  },
                  {}, "boots app partition 'factory' at 0x10000"},
        // A range a chip may hold: only a chip outside it refuses the app, and a dump does not
        // show the target's eFuses.
        edge_case{"c6_app_without_its_description_asking_efuse_v0_1_under_5_3_2", "esp32-c6-v5.2-dev",
                  [](real_layout& l) {
                    set_desc_version(l.bootloader, 0, "v5.3.2");
                    l.app[32] ^= 0x01;
                    l.app[32 + 0xB0] = 0x01;
                    reseal(l.app);
                  },
                  {selected + factory + ", has no app description (magic 0xabcd5432 at the start of its first "
                   "segment), but the bootloader reads the description's eFuse block revision range there all the "
                   "same: bytes 0xb0-0xb3 give v0.1 and later: bootloaders from ESP-IDF v5.1.7, v5.2.3, v5.3.2 and "
                   "v5.4 on refuse it on a chip outside that range, and the dump does not show the target's eFuses, "
                   "so the image may not boot"},
                  "boots app partition 'factory' at 0x10000"},
        // v5.4's verify_segment_header asks for the description first.
        edge_case{"c6_app_without_its_description_under_v5_4", "esp32-c6-v5.2-dev",
                  [](real_layout& l) {
                    set_desc_version(l.bootloader, 0, "v5.4-dirty");
                    l.app[32] ^= 0x01;
                    reseal(l.app);
                  },
                  {selected + factory + ", has no app description (magic 0xabcd5432 at the start of its first "
                   "segment), which the ESP32-C6 bootloader requires" + none_boots},
                  "boots no app"},
        // bootloader_common_check_chip_validity reads the chip id before any segment.
        edge_case{"c3_app_with_the_s3_chip_id", "esp32-c3-v5.1",
                  [](real_layout& l) { l.app[12] = 0x09; unhashed(l.app); },
                  {"the app the bootloader selects, partition 'factory' at 0x10000, is built for ESP32-S3, but the "
                   "bootloader is for ESP32-C3: no other app passes the bootloader's checks, so the image will not boot"},
                  "boots no app"},
        // The second stage never checks its own SHA-256; the C3's ROM says so and boots it.
        edge_case{"c3_bootloader_sha256_changed", "esp32-c3-v5.1", [](real_layout& l) { l.bootloader.back() ^= 0x01; },
                  {"the ESP32-C3 bootloader at 0x0 has a SHA-256 that does not match its contents (stored at 0x4980): "
                   "its bytes changed since it was built (the boot ROM prints \"SHA-256 comparison failed\" and boots "
                   "it anyway)"},
                  "boots app partition 'factory' at 0x10000: project 'hello_world'"},

        // image_load: up to v5.3.3 every chip refuses an app partition over 16 MiB; from v5.5 the
        // chips with SOC_SPI_MEM_SUPPORT_CACHE_32BIT_ADDR_MAP (the S3, not the C3) map it.
        edge_case{"s3_app_partition_over_16_mib_under_v5_1", "esp32-s3-v5.1", factory_over_16_mib,
                  {past_16_mb("ESP32-S3"), few_boards}, "boots no app"},
        edge_case{"s3_app_partition_over_16_mib_under_v5_5", "esp32-s3-v5.1",
                  [](real_layout& l) {
                    factory_over_16_mib(l);
                    relabel(l.bootloader, "v5.1-dirty", "v5.5-dirty");
                  },
                  {few_boards}, boots(factory)},
        edge_case{"c3_app_partition_over_16_mib_under_v5_5", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    factory_over_16_mib(l);
                    relabel(l.bootloader, "v5.1-dirty", "v5.5-dirty");
                  },
                  // update_flash_config on the C3 reads the 32 MB that detect writes only from v5.4.4,
                  // v5.5.2 and v6.0: v5.5 takes it for 2 MB and refuses the table.
                  {past_16_mb("ESP32-C3"),
                   "esptool.py writes the target's flash size into the bootloader's header, 32 MB or more for a "
                   "flash that holds this image, which this ESP32-C3 bootloader (ESP-IDF v5.5-dirty) takes for 2 MB "
                   "(it reads 32 MB from ESP-IDF v5.4.4, v5.5.2 and v6.0 on), and the last partition ends at "
                   "0x1110000, past 2 MB: the bootloader will refuse this table, so the image will not boot"},
                  "boots no app"},

        // bootloader_utility_load_partition_table reads the table at the offset the bootloader
        // was built with: read at 0x9000 with nothing at 0x8000, the build's bootloader (built
        // for 0x8000) may find none; with the build's own table left at 0x8000 it finds that one.
        edge_case{"c3_table_at_0x9000_and_none_at_0x8000", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.partitions[0] = {"nvs", 1, 0x02, 0xa000, 0x5000};
                    l.table_at = 0x9000;
                    l.options = {"--partition-table-offset", "0x9000"};
                  },
                  {"no partition table is at 0x8000: a bootloader built with the default CONFIG_PARTITION_TABLE_OFFSET "
                   "finds none there, so the image boots only if the dump's bootloader was built with "
                   "CONFIG_PARTITION_TABLE_OFFSET=0x9000"},
                  boots(factory)},
        edge_case{"c3_table_at_0x9000_and_the_builds_at_0x8000", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.partitions[0] = {"nvs", 1, 0x02, 0xa000, 0x5000};
                    l.table_at = 0x9000;
                    l.options = {"--partition-table-offset", "0x9000"};
                    l.more.push_back({0x8000, dump_builder::table(single_app)});
                  },
                  {}, boots(factory)},

        // bootloader_utility_get_selected_boot_partition: the valid entry with the larger
        // sequence number selects slot (seq - 1) % 2; bootloader_common_ota_select_valid and,
        // from v3.3 (these are v5.1), bootloader_common_ota_select_invalid read its state.
        edge_case{"ota_sequence_3_wraps_to_ota_0", "esp32-c3-v5.1",
                  [](real_layout& l) { l.with_ota({2, state_valid}, {3, state_valid}); }, {}, boots(ota_0)},
        edge_case{"ota_new_entry_boots_its_slot", "esp32-c3-v5.1",
                  [](real_layout& l) { l.with_ota({1, state_valid}, {2, state_new}); }, {}, boots(ota_1)},
        edge_case{"ota_pending_verify_entry_rolls_back", "esp32-c3-v5.1",
                  [](real_layout& l) { l.with_ota({1, state_valid}, {2, state_pending_verify}); },
                  {"otadata selects " + ota_1 + ", but its entry is pending verify (an OTA update that its app never "
                   "confirmed): the bootloader rolls it back and boots " + ota_0 + " instead"},
                  "boots app " + ota_0 + " (after rolling back " + ota_1 + "): project 'hello_world'"},
        edge_case{"ota_invalid_entry_is_passed_over", "esp32-c3-v5.1",
                  [](real_layout& l) { l.with_ota({1, state_valid}, {2, state_invalid}); }, {}, boots(ota_0)},
        edge_case{"ota_aborted_entry_is_passed_over", "esp32-c3-v5.1",
                  [](real_layout& l) { l.with_ota({1, state_valid}, {2, state_aborted}); }, {}, boots(ota_0)},
        // Before v3.3 bootloader_common_ota_select_valid checks the sequence number and CRC only.
        edge_case{"ota_invalid_entry_selects_under_v3_2", "esp32-v5.1",
                  [](real_layout& l) {
                    l.with_ota({1, state_valid}, {2, state_invalid});
                    l.bootloader[3] = static_cast<std::uint8_t>(0x20 | (l.bootloader[3] & 0x0F));  // 4 MB
                    relabel(l.bootloader, "v5.1-dirty", "v3.2-dirty");
                  },
                  {}, boots(ota_1)},
        // bootloader_main before v3.0 loads the one app it picks (unpack_load_app) and stops
        // where it fails; v3.0's load_boot_image falls back to the factory app below ota_0.
        edge_case{"ota_0_fails_under_v2_1_with_no_fallback", "esp32-v5.1",
                  [](real_layout& l) {
                    l.with_ota({1, state_valid});
                    l.more[0].second[0] = 0x33;
                    l.bootloader[3] = static_cast<std::uint8_t>(0x20 | (l.bootloader[3] & 0x0F));  // 4 MB
                    relabel(l.bootloader, "v5.1-dirty", "v2.1-dirty");
                  },
                  {selected + ota_0 + ", is not an app image (its first byte is 0x33, not 0xe9): this bootloader "
                   "(ESP-IDF v2.1-dirty) tries no other app (the fallback to the others came in ESP-IDF v3.0), so "
                   "the image will not boot"},
                  "boots no app"},
        edge_case{"ota_0_fails_under_v3_0_and_the_factory_app_boots", "esp32-v5.1",
                  [](real_layout& l) {
                    l.with_ota({1, state_valid});
                    l.more[0].second[0] = 0x33;
                    l.bootloader[3] = static_cast<std::uint8_t>(0x20 | (l.bootloader[3] & 0x0F));  // 4 MB
                    relabel(l.bootloader, "v5.1-dirty", "v3.0-dirty");
                  },
                  {selected + ota_0 + ", is not an app image (its first byte is 0x33, not 0xe9): the bootloader "
                   "falls back to " + factory + ", so the image boots that app instead"},
                  "boots app " + factory + " (after " + ota_0 + " fails): project 'hello_world'"},
        // get_selected_boot_partition up to v3.0.9 divides a valid entry's sequence number by
        // the count of OTA apps; v3.1's checks the count first and boots the factory app.
        edge_case{"otadata_without_ota_apps_under_v3_0", "esp32-v5.1",
                  [](real_layout& l) {
                    l.partitions = {two_ota[0], two_ota[1], two_ota[2], two_ota[3]};
                    l.more.push_back({0xd000, dump_builder::otadata({1, state_valid}, {})});
                    relabel(l.bootloader, "v5.1-dirty", "v3.0-dirty");
                  },
                  {"a valid otadata entry selects an OTA slot, but the table has no OTA app partition: this bootloader "
                   "(ESP-IDF v3.0-dirty) takes the slot as the entry's sequence number modulo the count of OTA apps, "
                   "0, and stops on the division by zero"},
                  "boots no app"},
        edge_case{"otadata_without_ota_apps_under_v3_1", "esp32-v5.1",
                  [](real_layout& l) {
                    l.partitions = {two_ota[0], two_ota[1], two_ota[2], two_ota[3]};
                    l.more.push_back({0xd000, dump_builder::otadata({1, state_valid}, {})});
                    relabel(l.bootloader, "v5.1-dirty", "v3.1-dirty");
                  },
                  {}, boots(factory)},
        // An unused slot of other bytes (a first byte 0x33): the bootloader reads no other slot
        // where a valid entry selects an app that loads, but may where a new entry is aborted.
        edge_case{"ota_1_of_other_bytes_unused", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.with_ota({1, state_valid});
                    l.more[1].second[0] = 0x33;
                  },
                  {}, boots(ota_0),
                  {"app " + ota_1 + ": is not an app image (its first byte is 0x33, not 0xe9)"}},
        edge_case{"ota_1_of_other_bytes_within_reach", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.with_ota({1, state_new});
                    l.more[1].second[0] = 0x33;
                  },
                  {"app " + ota_1 + " is not an app image (its first byte is 0x33, not 0xe9): that app will not boot "
                   "from the image"},
                  boots(ota_0)},

        // bootloader_utility_load_boot_image: the selected slot, those below it, the factory app,
        // the slots above, then the test app; process_checksum, verify_simple_hash and
        // verify_image_header refuse an app on the way.
        edge_case{"ota_1_with_a_bad_checksum_falls_back_to_ota_0", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.with_ota({1, state_valid}, {2, state_valid});
                    l.more[1].second = flip_one_bit(l.app).bytes;
                  },
                  {selected + ota_1 + ", has a bad checksum (" + flip_one_bit(c3_app).stored + " at " +
                   hex_of(ota_1_at + image_length(c3_app) - 1) + ", the segments give " + flip_one_bit(c3_app).given +
                   ")" + falls_back_to(ota_0)},
                  "boots app " + ota_0 + " (after " + ota_1 + " fails)"},
        edge_case{"factory_with_a_changed_sha256_falls_back_up_to_ota_0", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.with_ota({});
                    // The same bit of two bytes: the checksum holds, the SHA-256 does not.
                    l.app[segment_header_at(l.app, 0) + 8 + 0x100] ^= 0x10;
                    l.app[segment_header_at(l.app, 0) + 8 + 0x101] ^= 0x10;
                  },
                  {selected + factory + ", has a SHA-256 that does not match its contents (stored at " +
                   hex_of(app_at + image_length(c3_app)) + ")" + falls_back_to(ota_0)},
                  "boots app " + ota_0 + " (after " + factory + " fails)"},
        edge_case{"truncated_factory_falls_back_to_the_test_app", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.partitions[2].size = 0x10000;
                    l.partitions.push_back({"test", 0, 0x20, 0x110000, 0x100000});
                    l.more.push_back({0x110000, l.app});
                  },
                  {selected + factory + ", is truncated (" + segment_ending_past(0x20000) + ", past its end at 0x20000)" +
                   falls_back_to("partition 'test' at 0x110000")},
                  "boots app partition 'test' at 0x110000 (after " + factory + " fails)"},
        edge_case{"factory_of_17_segments", "esp32-c3-v5.1", [](real_layout& l) { l.app[1] = 17; },
                  {selected + factory + ", is not an app image (its header gives 17 segments, more than 16)" + none_boots},
                  "boots no app"},
        // esp_image_load passes an app without segments; bootloader_utility_load_boot_image
        // jumps into it and never comes back to try ota_0.
        edge_case{"factory_without_segments_before_a_valid_ota_0", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.with_ota({});
                    l.app[1] = 0;
                    l.app[31] = 0xEF;  // the checksum of no data, where the header's padding ends
                    unhashed(l.app);
                  },
                  {selected + factory + ", has no segments: the bootloader loads nothing of it and jumps to its entry "
                   "point, and tries no other app, so the image will not boot"},
                  "boots no app: " + factory + " has no segments"},

        // What stops the bootloader before any app: otadata it cannot read, a table whose apps it
        // never tries, a slot the table lacks, no app at all.
        edge_case{"otadata_of_one_sector", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.with_ota({1, state_valid});
                    l.partitions[1].size = 0x1000;
                  },
                  {"the otadata partition 'otadata' at 0xd000 is 0x1000 bytes, smaller than the 0x2000 its two entries "
                   "take: the bootloader refuses it and resets in a loop, so the image will not boot"},
                  "boots no app: otadata is smaller than 0x2000 bytes"},
        edge_case{"only_ota_1_with_blank_otadata", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.partitions = {two_ota[0], two_ota[1], two_ota[2], {"ota_1", 0, 0x11, 0x10000, 0x100000}};
                  },
                  {"the bootloader finds no app to try: without an otadata entry that selects one it tries the factory "
                   "app and the OTA slots from ota_0 up to the table's count of OTA apps, and the table's apps are none "
                   "of these, so the image will not boot"},
                  "boots no app: the bootloader tries none of the table's apps"},
        edge_case{"otadata_selects_a_slot_the_table_lacks", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.with_ota({2, state_valid});
                    l.partitions[5] = {"ota_2", 0, 0x12, 0x210000, 0x100000};
                  },
                  {"otadata selects OTA slot 1, but the table has no app partition of subtype 0x11: the bootloader boots " +
                   ota_0 + " instead"},
                  boots(ota_0)},
        edge_case{"table_without_an_app", "esp32-c3-v5.1", [](real_layout& l) { l.partitions.pop_back(); },
                  {"the table has no app partition, so nothing can boot from the image"}, "boots no app"},

        // The boot ROM checks the bootloader's checksum, and finds none where it is erased.
        edge_case{"esp32_bootloader_with_a_flipped_byte", "esp32-v5.1",
                  [](real_layout& l) { l.bootloader[segment_header_at(l.bootloader, 0) + 8 + 3] ^= 0x01; },
                  {"the ESP32 bootloader at 0x1000 has a bad checksum (" + hex_of(esp32_bootloader[image_length(esp32_bootloader) - 1]) +
                   " at " + hex_of(0x1000 + image_length(esp32_bootloader) - 1) + ", the segments give " +
                   hex_of(esp32_bootloader[image_length(esp32_bootloader) - 1] ^ 0x01u) + "): the image will not boot"},
                  stopped_at("bootloader.invalid")},
        edge_case{"c3_bootloader_erased", "esp32-c3-v5.1", [](real_layout& l) { l.bootloader.assign(0x8000, 0xFF); },
                  {"there is no bootloader at 0x0, 0x1000 or 0x2000: this is not a whole-flash dump (but a merged or "
                   "app-only image) or its flash is encrypted, so the image will not boot"},
                  stopped_at("bootloader.missing")},

        // esp_partition_table_verify reads on past the checksum entry to the end entry.
        edge_case{"table_md5_flipped", "esp32-c3-v5.1",
                  [](real_layout& l) { l.edit = [](auto& d) { d[table_entry(3) + 16] ^= 0x01; }; },
                  {"the partition table's MD5 checksum does not match" + refused + " (the dump is likely corrupt or its "
                   "table was edited)"},
                  stopped_at("table.checksum-mismatch")},
        edge_case{"table_zero_padding_after_the_checksum", "esp32-c3-v5.1",
                  [](real_layout& l) { l.edit = [](auto& d) { std::fill_n(d.begin() + table_entry(4), 32, 0x00); }; },
                  {"entry 4, after the checksum entry, is neither a partition nor the end of the table (its magic is "
                   "0x0000)" + refused},
                  stopped_at("table.bad-entry")},
        edge_case{"table_second_checksum_entry", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    l.edit = [](auto& d) { std::copy_n(d.begin() + table_entry(3), 32, d.begin() + table_entry(4)); };
                  },
                  {"entry 4 is a second checksum entry" + refused}, stopped_at("table.second-checksum")},
        edge_case{"table_end_entry_of_type_0", "esp32-c3-v5.1",
                  [](real_layout& l) { l.edit = [](auto& d) { d[table_entry(4) + 2] = 0x00; }; },
                  {"entry 4 ends the table with type 0x0 and subtype 0xff, not 0xff" + refused}, stopped_at("table.bad-end-entry")},

        // esp_partition_table_verify against the flash size update_flash_config took from the
        // header at 0x1000, which esptool.py leaves as it is when it writes the image at 0x0.
        edge_case{"esp32_table_past_its_2_mb_header", "esp32-v5.1",
                  [](real_layout& l) { l.partitions.push_back({"storage", 1, 0x82, 0x110000, 0x100000}); },
                  {"the last partition ends at 0x210000, past the 2 MB flash size in the bootloader's header" + refused},
                  stopped_at("flash.past-header-size")},
        // update_flash_config on the ESP32 reads a header's 32 MB only from v5.4.4, v5.5.2 and
        // v6.0: v5.1's takes it for 2 MB, and esp_partition_table_verify refuses the partition
        // past it.
        edge_case{"esp32_32_mb_header_under_v5_1", "esp32-v5.1",
                  [](real_layout& l) {
                    l.bootloader[3] = static_cast<std::uint8_t>(0x50 | (l.bootloader[3] & 0x0F));
                    reseal(l.bootloader);
                    l.partitions.push_back({"storage", 1, 0x82, 0x110000, 0x100000});
                  },
                  {"the bootloader's header gives a flash size of 32 MB, which this ESP32 bootloader (ESP-IDF "
                   "v5.1-dirty) takes for 2 MB (it reads 32 MB from ESP-IDF v5.4.4, v5.5.2 and v6.0 on), and the last "
                   "partition ends at 0x210000, past 2 MB" + refused},
                  stopped_at("flash.size-code-read-as-2mb")},
        edge_case{"esp32_32_mb_header_under_v6_0", "esp32-v5.1",
                  [](real_layout& l) {
                    l.bootloader[3] = static_cast<std::uint8_t>(0x50 | (l.bootloader[3] & 0x0F));
                    relabel(l.bootloader, "v5.1-dirty", "v6.0-dirty");
                    l.partitions.push_back({"storage", 1, 0x82, 0x110000, 0x100000});
                  },
                  {}, boots(factory)},
        edge_case{"s2_size_code_0xf_and_a_table_past_2_mb", "esp32-s2-v5.1",
                  [](real_layout& l) {
                    l.bootloader[3] = static_cast<std::uint8_t>(0xF0 | (l.bootloader[3] & 0x0F));
                    reseal(l.bootloader);
                    l.partitions.push_back({"storage", 1, 0x82, 0x110000, 0x100000});
                  },
                  {"the bootloader's header gives flash size code 0xf, which ESP-IDF's bootloader takes for 2 MB, and "
                   "the last partition ends at 0x210000, past it" + refused},
                  stopped_at("flash.size-code-unknown")},

        // The image writes the RF partition as 0xFF, whatever it lies over.
        edge_case{"phy_init_over_the_table", "esp32-c3-v5.1",
                  [](real_layout& l) { l.partitions[1].offset = 0x8000; },
                  {"the RF data partition 'phy_init' at 0x8000 overlaps the partition table: its 0xFF fill erases it in "
                   "the image, so the image will not boot"},
                  stopped_at("rf.erases-table")},
        edge_case{"phy_init_over_the_app", "esp32-c3-v5.1",
                  [](real_layout& l) { l.partitions[1].offset = 0x10000; },
                  {selected + factory + ", is erased in the image from 0x10000, where the image holds the RF data "
                   "partition 'phy_init' at 0x10000 as 0xFF" + none_boots,
                   "the RF data partition 'phy_init' at 0x10000 overlaps " + factory +
                       ": its 0xFF fill erases part of it in the image"},
                  "boots no app"}),
    [](const auto& info) { return std::string(info.param.name); });

// Signs a build's image as espsecure.py sign_data does: 0xFF up to the next 4 KiB, then the
// signature sector over the padded image, a block for each key.
void signed_with(std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& keys) {
  image.resize((image.size() + 0xFFF) / 0x1000 * 0x1000, 0xFF);
  const std::vector<std::uint8_t> sector = dump_builder::signature_sector(image, keys);
  image.insert(image.end(), sector.begin(), sector.end());
}

const std::string signed_bootloader = "the bootloader is signed (a secure boot v2 signature block follows it)";

// No real build is signed: these sign them, as a build with CONFIG_SECURE_BOOT_V2_ENABLED
// does, and hold the verdict to esp_secure_boot_verify_sbv2_signature_block (an app with no
// valid block) and check_and_generate_secure_boot_keys (an app signed with another key than
// the bootloader's, refused on a blank chip).
INSTANTIATE_TEST_SUITE_P(
    SecureBootV2, RealBuildEdge,
    testing::Values(
        edge_case{"s3_bootloader_and_app_signed_with_one_key", "esp32-s3-v5.1",
                  [](real_layout& l) {
                    signed_with(l.bootloader, {1});
                    signed_with(l.app, {1});
                  },
                  {signed_bootloader}, "boots app partition 'factory' at 0x10000: project 'hello_world'"},
        edge_case{"s3_signed_bootloader_and_an_unsigned_app", "esp32-s3-v5.1",
                  [](real_layout& l) { signed_with(l.bootloader, {1}); },
                  {"the app the bootloader selects, partition 'factory' at 0x10000, has no secure boot v2 signature "
                   "block at 0x34000, the first sector boundary past it, and the bootloader is signed, so built to "
                   "check every app's signature: it refuses the app: no other app passes the bootloader's checks, so "
                   "the image will not boot",
                   signed_bootloader},
                  "boots no app"},
        edge_case{"s3_app_signed_with_another_key", "esp32-s3-v5.1",
                  [](real_layout& l) {
                    signed_with(l.bootloader, {1});
                    signed_with(l.app, {2});
                  },
                  {"is signed with none of the bootloader's keys: on a blank chip the bootloader burns its own keys' "
                   "digests into eFuses and refuses the app: no other app passes the bootloader's checks, so the image "
                   "will not boot on a blank chip (a board whose eFuses already hold the digest of the key of "
                   "partition 'factory' at 0x10000 may boot it)",
                   signed_bootloader},
                  "boots no app"},
        // The ESP32 builds' bootloaders end past 0x7000, so that their signature sector would
        // lie over the table: the C3's shows a bootloader of two keys.
        edge_case{"c3_app_signed_with_the_second_of_the_bootloaders_keys", "esp32-c3-v5.1",
                  [](real_layout& l) {
                    signed_with(l.bootloader, {1, 2});
                    signed_with(l.app, {2});
                  },
                  {signed_bootloader}, "boots app partition 'factory' at 0x10000: project 'hello_world'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
