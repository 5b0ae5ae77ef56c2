// What flashimg finds in a whole dump before the user flashes it, and the promises every
// case of the checks is held to (the rule groups' files bring their cases to DumpCase):
// clean dumps of each chip, and check_dump's own report where the binary cannot show it
// (the details for --verbose).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "dump_cases.h"
#include "checks/dump_checks.h"
#include "image/image_plan.h"
#include "formats/partition_table.h"

namespace {

using namespace cli;
using namespace dump_cases;

// Every finding is a warning line: the listing, the command line, the image and the exit
// status are those of any run, and a clean dump prints nothing at all on stderr. With -v
// the warnings are the same and the rest is details, among them the line that says which
// app boots.
TEST_P(DumpCase, WarnsAndChangesNothingElse) {
  const dump_case& c = GetParam();
  const made m = c.make();
  write_bytes(dir_ / "flash.bin", m.dump);
  std::vector<std::string> args = c.args;
  args.push_back("flash.bin");
  const result r = run(args);
  std::string err;
  for (const std::string& w : c.warnings) err += "flashimg: flash.bin: warning: " + w + "\n";
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, listing_of(m.table) + "\n" + c.command);
  const bool keep_rf = std::find(args.begin(), args.end(), "--keep-rf") != args.end();
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == (c.image ? image_from(m.dump, *c.image) : image_from(m, keep_rf)));
  EXPECT_TRUE(read_bytes(dir_ / "flash.bin") == m.dump);

  args.insert(args.begin(), "-v");
  const result verbose = run(args);
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.out, r.out);
  std::vector<std::string> warnings;
  std::string boots;
  const std::string prefix = "flashimg: flash.bin: ";
  for (std::size_t at = 0, end; (end = verbose.err.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = verbose.err.substr(at, end - at);
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::string text = line.substr(prefix.size());
    if (text.starts_with("warning: ")) warnings.push_back(text.substr(9));
    if (text.starts_with("boots ")) boots = text;
  }
  EXPECT_EQ(warnings, c.warnings);
  if (c.boots) {
    EXPECT_EQ(boots, *c.boots);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, DumpCase,
    testing::Values(
        dump_case{"clean_esp32_bootloader_at_0x1000", as_built(ota_1_blank()), {}},
        dump_case{"clean_esp32_s2_bootloader_at_0x1000", as_built(chip(0x0002, 0x1000)), {}},
        dump_case{"clean_esp32_s3_bootloader_at_0x0", as_built(chip(0x0009, 0x0)), {}},
        dump_case{"clean_esp32_c3_bootloader_at_0x0", as_built(chip(0x0005, 0x0)), {}},
        dump_case{"clean_esp32_c6_bootloader_at_0x0_where_80m_has_code_0",
                  with(chip(0x000D, 0x0), [](board& b) { b.size_freq = 0x20; }),
                  {}},
        dump_case{"clean_esp32_p4_bootloader_at_0x2000", as_built(chip(0x0012, 0x2000)), {}},
        dump_case{"clean_esp32_c5_bootloader_at_0x2000", as_built(chip(0x0017, 0x2000)), {}},
        dump_case{"labels_are_printed_as_one_line",
                  edited([] { board b = ota_1_blank(); b.layout[3].label = "fac\ntory\\"; return b; }(),
                         [](bytes& d) { std::fill_n(d.begin() + factory_at, 0x10000, 0xFF); }),
                  {"the app the bootloader selects, partition 'fac\\x0atory\\x5c' at 0x10000, is blank" + to_ota_0}}),
    [](const auto& info) { return info.param.name; });

// With --verbose the driver prints the details: what was found, also when all is well.
TEST(DumpDetails, SayWhatWasFoundOnACleanDump) {
  board b = ota_1_blank();
  b.e0 = {1};
  const bytes d = dump_builder::build(b);
  const flashimg::memory_source dump(d, "flash.bin");
  const flashimg::partition_data_t table = flashimg::read_partition_table(dump);
  const flashimg::dump_report report =
      flashimg::check_dump(dump, table, 0x8000, flashimg::plan_image(flashimg::partitions(table)));
  EXPECT_EQ(report.warnings, std::vector<flashimg::warning>());
  const std::string zeros(64, '0');  // the builder's app description leaves the ELF SHA-256 zero
  EXPECT_EQ(report.details,
            (std::vector<std::string>{
                "chip ESP32, bootloader at 0x1000: dio 80m, 4 MB, valid, chip revision v0.0 and later, ESP-IDF version not "
                "found (the boot checks take any bootloader from v3.3 on)",
                "otadata at 0xd000: entry 0 seq 1 (undefined), entry 1 erased",
                "boots app partition 'ota_0' at 0x20000: project 'ota_0', version '1.0.0', built Dec 20 2026 "
                "12:00:00, ESP-IDF v5.1.2",
                "app partition 'factory' at 0x10000: valid; chip revision v0.0 and later; ELF SHA-256 " + zeros,
                "app partition 'ota_0' at 0x20000: valid; chip revision v0.0 and later; ELF SHA-256 " + zeros,
                "app partition 'ota_1' at 0x30000: is blank",
                "NVS partition 'nvs' at 0x9000: not NVS-formatted (no page has an NVS header): ESP-IDF takes its "
                "pages for free ones, so the app starts with it empty",
                "image of 0x40000 bytes, partition 'phy_init' at 0xf000 erased",
            }));
}

// The warning lines of a run's standard error, in order.
std::vector<std::string> warning_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = err.substr(at, end - at);
    if (line.find(": warning: ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A dump worth two warnings: the factory app that boots fails its checksum (ota_0 boots
// instead), and the bootloader is erased, so that nothing boots.
bytes troubled_dump() {
  bytes d = dump_builder::build(with_storage());
  d[factory_at + 0x26f] ^= 1;
  std::fill(d.begin() + 0x1000, d.begin() + 0x8000, 0xFF);
  return d;
}

// Every output runs the image run's checks and gives its warnings, whatever it prints.
TEST_F(Cli, EveryOutputGivesTheImageRunsWarnings) {
  write_bytes(dir_ / "flash.bin", troubled_dump());
  const result image = run({"flash.bin"});
  EXPECT_EQ(image.status, 0);
  const std::vector<std::string> warnings = warning_lines(image.err);
  ASSERT_EQ(warnings.size(), 2u) << image.err;
  EXPECT_NE(warnings[1].find("there is no bootloader at 0x0, 0x1000 or 0x2000"), std::string::npos) << warnings[1];
  for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
           {"--csv"}, {"--map"}, {"--nvs"}, {"--split", "parts"}}) {
    std::vector<std::string> args = mode;
    args.push_back("flash.bin");
    const result r = run(args);
    EXPECT_EQ(r.status, 0) << mode[0] << r.err;
    EXPECT_EQ(warning_lines(r.err), warnings) << mode[0];
  }
}

// --strict: a warning that the image will not boot, or that esptool.py refuses the line (a
// frequency the chip lacks, an image past the --flash_size given), makes the run exit 3
// once everything else is done as without it: the same output, the same image.
struct strict_case {
  std::string name;
  std::function<made()> make;
  std::vector<std::string> args;  // before the dump
  int status;                     // with --strict; 0 without
};

void PrintTo(const strict_case& c, std::ostream* os) { *os << c.name; }

class Strict : public Cli, public testing::WithParamInterface<strict_case> {};

TEST_P(Strict, ExitsThreeAfterDoingEverythingElse) {
  const strict_case& c = GetParam();
  const made m = c.make();
  write_bytes(dir_ / "flash.bin", m.dump);
  std::vector<std::string> args = c.args;
  args.push_back("flash.bin");
  const result plain = run(args);
  EXPECT_EQ(plain.status, 0) << plain.err;
  const bytes image = read_bytes(dir_ / "flash.img");
  fs::remove(dir_ / "flash.img");
  args.insert(args.begin(), "--strict");
  const result strict = run(args);
  EXPECT_EQ(strict.status, c.status) << strict.err;
  EXPECT_EQ(strict.out, plain.out);
  EXPECT_EQ(strict.err, plain.err);
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Strict,
    testing::Values(
        strict_case{"clean", as_built(with_storage()), {}, 0},
        strict_case{"bootloader_erased", [] { return made{troubled_dump(), {}}; }, {}, 3},
        strict_case{"table_checksum_mismatch", edited(with_storage(), [](bytes& d) { d[0x8000 + 6 * 32 + 16] ^= 1; }),
                    {}, 3},
        // A risk is no failure: the app that boots fails, and ota_0 boots instead.
        strict_case{"selected_app_falls_back", edited(with_storage(), [](bytes& d) { d[factory_at + 0x26f] ^= 1; }), {}, 0},
        strict_case{"esp32_c2_with_80m_given", as_built(chip(0x000C, 0x0)), {"--flash-freq", "80m"}, 3},
        strict_case{"esp32_c2_by_default", as_built(chip(0x000C, 0x0)), {}, 0},
        strict_case{"image_past_the_flash_size_given",
                    with(with_storage(), [](board& b) {
                      b.size = 0x110000;
                      b.layout.push_back({"big", 1, 0x82, 0x40000, 0xd0000});
                    }),
                    {"--flash-size", "1MB"}, 3}),
    [](const auto& info) { return info.param.name; });

// --strict in every output, and beside a failure, which outweighs it.
TEST_F(Cli, StrictFailsEveryOutputAndAFailureOutweighsIt) {
  write_bytes(dir_ / "flash.bin", troubled_dump());
  for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
           {"--csv"}, {"--map"}, {"--nvs"}, {"--split", "parts"}}) {
    std::vector<std::string> args = mode;
    args.insert(args.begin(), "--strict");
    args.push_back("flash.bin");
    EXPECT_EQ(run(args).status, 3) << mode[0];
  }
  write_bytes(dir_ / "short.bin", bytes(0x1000, 0xFF));
  EXPECT_EQ(run({"--strict", "flash.bin", "short.bin"}).status, 2);
  EXPECT_EQ(run({"--strict", "--csv", "short.bin", "flash.bin"}).status, 2);
}

}  // namespace
