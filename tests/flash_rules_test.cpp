// The flash settings as esptool.py writes them and the bootloader takes them: the flash size
// in the bootloader's header against the table, and the mode and frequency the printed
// command rewrites a header at 0x0 to. End-to-end runs of the binary on dumps built here;
// each case names the ESP-IDF or esptool.py function whose rule it follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_cases.h"

namespace {

using namespace cli;
using namespace dump_cases;

// A flash of 0x110000 bytes, its last partition ending there, past 1 MB.
void table_past_1_mb(board& b) {
  b.size = 0x110000;
  b.layout.push_back({"big", 1, 0x82, 0x40000, 0xd0000});
}

// The same with a bootloader header that gives 1 MB.
void header_of_1_mb(board& b) {
  b.size_freq = 0x0F;
  table_past_1_mb(b);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, DumpCase,
    testing::Values(
        // bootloader_init's update_flash_config: a size code it does not know configures 2 MB.
        dump_case{"size_code_9_and_a_table_past_2_mb",
                  with(with_storage(), [](board& b) {
                    b.size_freq = 0x9F;
                    b.size = 0x210000;
                    b.layout.push_back({"big", 1, 0x82, 0x40000, 0x1d0000});
                  }),
                  {"the bootloader's header gives flash size code 0x9, which ESP-IDF's bootloader takes for 2 MB, and "
                   "the last partition ends at 0x210000, past it" + refused},
                  {}, {}, image_shape{0x210000, {{0xf000, 0x1000}}}},
        dump_case{"size_code_9_and_a_table_inside_2_mb",
                  with(with_storage(), [](board& b) { b.size_freq = 0x9F; }),
                  {}, {}},

        // esptool.py write_flash --flash_size detect writes the target's size into a header at 0.
        dump_case{"esp32_s3_header_of_1_mb_rewritten_by_detect",
                  with(s3_with_storage(), header_of_1_mb),
                  {}, {}, {}, image_shape{0x110000, {{0xf000, 0x1000}}}},
        dump_case{"esp32_s3_header_of_1_mb_kept",
                  with(s3_with_storage(), header_of_1_mb),
                  {"the last partition ends at 0x110000, past the 1 MB flash size in the bootloader's header" +
                   refused},
                  {"--flash-size", "keep"},
                  {},
                  image_shape{0x110000, {{0xf000, 0x1000}}},
                  write_flash_with("dio", "80m", "keep")},
        dump_case{"esp32_header_of_1_mb_stays_whatever_the_command",
                  with(with_storage(), header_of_1_mb),
                  {"the last partition ends at 0x110000, past the 1 MB flash size in the bootloader's header" +
                   refused},
                  {"--flash-size", "detect"},
                  {},
                  image_shape{0x110000, {{0xf000, 0x1000}}},
                  write_flash_with("dio", "80m", "detect")},
        dump_case{"header_flash_size_smaller_than_the_table",
                  with(ota_1_blank(), [](board& b) {
                    b.size_freq = 0x0F;  // 1 MB
                    b.size = 0x110000;
                    b.layout.push_back({"storage", 1, 0x82, 0x40000, 0xd0000});
                  }),
                  {"the last partition ends at 0x110000, past the 1 MB flash size in the bootloader's header: "
                   "the bootloader will refuse this table, so the image will not boot"}},
        dump_case{"given_flash_size_smaller_than_the_image",
                  with(s3_with_storage(), table_past_1_mb),
                  {"the image ends at 0x110000, past the printed command's --flash_size 1MB: esptool.py will refuse "
                   "to write it"},
                  {"--flash-size", "1MB"},
                  {},
                  image_shape{0x110000, {{0xf000, 0x1000}}},
                  write_flash_with("dio", "80m", "1MB")},
        dump_case{"esp32_s3_table_past_16_mb",
                  with(s3_with_storage(), [](board& b) {
                    b.size_freq = 0x4F;
                    b.size = 0x1010000;
                    b.layout.push_back({"big", 1, 0x82, 0x40000, 0x1010000 - 0x40000});
                  }),
                  {"the last partition ends at 0x1010000, past 16 MB: the image boots only on a board with a flash of "
                   "32 MB or more, which few boards have"}, {}, {}, image_shape{0x1010000, {{0xf000, 0x1000}}}},

        // esptool.py rewrites the mode and frequency of a header at 0 unless told to keep them.
        dump_case{"esp32_s3_at_qio_40m_kept",
                  with(s3_with_storage(), [](board& b) { b.flash_mode = 0; b.size_freq = 0x20; }),
                  {},
                  {"--flash-mode", "keep", "--flash-freq", "keep"},
                  {},
                  {},
                  write_flash_with("keep", "keep", "detect")},
        dump_case{"esp32_s3_at_qio_40m_given_as_it_is",
                  with(s3_with_storage(), [](board& b) { b.flash_mode = 0; b.size_freq = 0x20; }),
                  {},
                  {"--flash-mode", "qio", "--flash-freq", "40m"}, {}, {}, write_flash_with("qio", "40m", "detect")},
        dump_case{"esp32_s3_at_qio_40m_with_only_the_frequency_kept",
                  with(s3_with_storage(), [](board& b) { b.flash_mode = 0; b.size_freq = 0x20; }),
                  {"the printed command makes esptool.py rewrite the ESP32-S3 bootloader's header from qio 40m to dio "
                   "40m, which this board's flash may not run: run flashimg with --flash-mode keep to keep the dump's "
                   "settings"}, {"--flash-freq", "keep"}, {}, {}, write_flash_with("dio", "keep", "detect")},
        dump_case{"esp32_s3_bootloader_at_qio_40m",
                  with(chip(0x0009, 0x0), [](board& b) {
                    b.flash_mode = 0;
                    b.size_freq = 0x20;
                  }),
                  {"the printed command makes esptool.py rewrite the ESP32-S3 bootloader's header from qio 40m "
                   "to dio 80m, which this board's flash may not run: run flashimg with --flash-mode keep "
                   "--flash-freq keep to keep the dump's settings"}},
        dump_case{"esp32_bootloader_at_qio_40m_is_not_rewritten",
                  with(ota_1_blank(), [](board& b) {
                    b.flash_mode = 0;
                    b.size_freq = 0x20;
                  }),
                  {}},
        dump_case{"esp32_c2_with_a_frequency_it_takes",
                  with(with_storage(), [](board& b) { b.chip = 0x000C; b.bootloader_at = 0x0; }),
                  {}, {"--flash-freq", "60m"}, {}, {}, write_flash_with("dio", "60m", "detect")},
        dump_case{"esp32_c2_with_a_frequency_it_does_not_take",
                  with(with_storage(), [](board& b) { b.chip = 0x000C; b.bootloader_at = 0x0; }),
                  {"esptool.py does not accept the printed command's --flash_freq 40m for the ESP32-C2: run flashimg "
                   "with --flash-mode keep --flash-freq keep to write the image with its bootloader's own settings"},
                  {"--flash-freq", "40m", "--flash-mode", "qio"}, {}, {}, write_flash_with("qio", "40m", "detect")},
        // esptool.py parses --flash_freq where it rewrites the bootloader's header at the chip's
        // offset (_update_image_flash_params) and refuses one missing from the chip's
        // FLASH_FREQUENCY (parse_flash_freq_arg): the ESP32-C2 takes 60m, 30m, 20m and 15m, the
        // ESP32-H2 and H21 48m, 24m, 16m and 12m. There the default line writes keep and says so;
        // a frequency given stays as given, with a warning.
        dump_case{"esp32_c2_by_default",
                  with(chip(0x000C, 0x0), [](board& b) { b.size_freq = 0x1F; }),
                  {"esptool.py does not accept the default --flash_freq 80m for the ESP32-C2, so the printed command "
                   "writes --flash_freq keep, which leaves the bootloader's 60m as it is"},
                  {}, {}, {}, write_flash_with("dio", "keep", "detect")},
        dump_case{"esp32_h2_by_default",
                  with(chip(0x0010, 0x0), [](board& b) { b.size_freq = 0x1F; }),
                  {"esptool.py does not accept the default --flash_freq 80m for the ESP32-H2, so the printed command "
                   "writes --flash_freq keep, which leaves the bootloader's 48m as it is"},
                  {}, {}, {}, write_flash_with("dio", "keep", "detect")},
        dump_case{"esp32_h21_by_default",
                  with(chip(0x0019, 0x0), [](board& b) { b.size_freq = 0x10; }),
                  {"esptool.py does not accept the default --flash_freq 80m for the ESP32-H21, so the printed command "
                   "writes --flash_freq keep, which leaves the bootloader's 24m as it is"},
                  {}, {}, {}, write_flash_with("dio", "keep", "detect")},
        dump_case{"esp32_c2_by_default_at_qio",
                  with(chip(0x000C, 0x0), [](board& b) { b.flash_mode = 0; b.size_freq = 0x1F; }),
                  {"esptool.py does not accept the default --flash_freq 80m for the ESP32-C2, so the printed command "
                   "writes --flash_freq keep, which leaves the bootloader's 60m as it is",
                   "the printed command makes esptool.py rewrite the ESP32-C2 bootloader's header from qio 60m to dio "
                   "60m, which this board's flash may not run: run flashimg with --flash-mode keep to keep the dump's "
                   "settings"},
                  {}, {}, {}, write_flash_with("dio", "keep", "detect")},
        dump_case{"esp32_c2_with_80m_given",
                  with(chip(0x000C, 0x0), [](board& b) { b.size_freq = 0x1F; }),
                  {"esptool.py does not accept the printed command's --flash_freq 80m for the ESP32-C2: run "
                   "flashimg with --flash-freq keep to write the image with its bootloader's own settings"},
                  {"--flash-freq", "80m"}, {}, {}, write_flash_with("dio", "80m", "detect")},
        dump_case{"esp32_s3_by_default", with(chip(0x0009, 0x0), [](board& b) { b.size_freq = 0x1F; }), {}},
        dump_case{"esp32_c6_by_default", with(chip(0x000D, 0x0), [](board& b) { b.size_freq = 0x10; }), {}}),
    [](const auto& info) { return info.param.name; });

// A board of the chip with its bootloader at offset, built by ESP-IDF version, its header
// giving the size code (high nibble of byte 3) at 80m, and a partition up to 0x210000, past 2 MB.
std::function<made()> sized(std::uint16_t chip, std::uint64_t at, std::uint8_t code, const std::string& version) {
  return with(with_storage(), [=](board& b) {
    b.chip = chip;
    b.bootloader_at = at;
    b.size_freq = static_cast<std::uint8_t>(code << 4 | 0xF);
    b.bootloader_idf_ver = version;
    b.size = 0x210000;
    b.layout.push_back({"big", 1, 0x82, 0x40000, 0x1d0000});
  });
}

// What the bootloader of chip, of ESP-IDF version, makes of a header's size of megabytes.
std::string read_as_2mb(const std::string& source, const std::string& bootloader, const std::string& since) {
  return source + ", which this " + bootloader + " takes for 2 MB (it reads " + since +
         " on), and the last partition ends at 0x210000, past 2 MB" + refused;
}

INSTANTIATE_TEST_SUITE_P(
    FlashSizeCodes, DumpCase,
    testing::Values(
        // update_flash_config (bootloader_flash_config_esp32.c) reads codes 5 to 7 (32, 64 and
        // 128 MB) from v5.4.4, v5.5.2 and v6.0; before, its default sets 2 MB, and
        // esp_partition_table_verify refuses a partition past the chip size.
        dump_case{"esp32_32_mb_under_v5_4_3",
                  sized(0x0000, 0x1000, 5, "v5.4.3"),
                  {read_as_2mb("the bootloader's header gives a flash size of 32 MB",
                               "ESP32 bootloader (ESP-IDF v5.4.3)", "32 MB from ESP-IDF v5.4.4, v5.5.2 and v6.0")}},
        dump_case{"esp32_32_mb_under_v5_4_4", sized(0x0000, 0x1000, 5, "v5.4.4"), {}},
        dump_case{"esp32_128_mb_under_v5_5_1",
                  sized(0x0000, 0x1000, 7, "v5.5.1"),
                  {read_as_2mb("the bootloader's header gives a flash size of 128 MB",
                               "ESP32 bootloader (ESP-IDF v5.5.1)", "128 MB from ESP-IDF v5.4.4, v5.5.2 and v6.0")}},
        dump_case{"esp32_128_mb_under_v5_5_2", sized(0x0000, 0x1000, 7, "v5.5.2"), {}},
        // Within 2 MB the size read makes no difference.
        dump_case{"esp32_32_mb_and_a_table_inside_2_mb",
                  with(with_storage(), [](board& b) { b.size_freq = 0x5F; b.bootloader_idf_ver = "v4.4.8"; }), {}},
        // Where the version cannot be read, some bootloaders refuse the table.
        dump_case{"esp32_32_mb_version_unknown",
                  sized(0x0000, 0x1000, 5, ""),
                  {"the bootloader's header gives a flash size of 32 MB, which ESP32 bootloaders older than ESP-IDF "
                   "v5.4.4, v5.5.2 and v6.0 take for 2 MB, and the last partition ends at 0x210000, past 2 MB: such "
                   "a bootloader refuses this table, and this bootloader's ESP-IDF version cannot be read, so the "
                   "image may not boot"}},
        // The C5's update_flash_config read 32 MB from v5.5 ("Add 32M flash support on esp32c5"),
        // 64 and 128 MB only from v5.4.4, v5.5.2 and v6.0.
        dump_case{"esp32_c5_32_mb_under_v5_5", sized(0x0017, 0x2000, 5, "v5.5"), {}},
        dump_case{"esp32_c5_32_mb_under_v5_4_3",
                  sized(0x0017, 0x2000, 5, "v5.4.3"),
                  {read_as_2mb("the bootloader's header gives a flash size of 32 MB",
                               "ESP32-C5 bootloader (ESP-IDF v5.4.3)", "32 MB from ESP-IDF v5.4.4 and v5.5")}},
        dump_case{"esp32_c5_64_mb_under_v5_5_1",
                  sized(0x0017, 0x2000, 6, "v5.5.1"),
                  {read_as_2mb("the bootloader's header gives a flash size of 64 MB",
                               "ESP32-C5 bootloader (ESP-IDF v5.5.1)", "64 MB from ESP-IDF v5.4.4, v5.5.2 and v6.0")}},
        dump_case{"esp32_c5_64_mb_under_v5_5_2", sized(0x0017, 0x2000, 6, "v5.5.2"), {}},
        // The P4's from v5.3.2 and v5.4 (with its 32-bit address support).
        dump_case{"esp32_p4_32_mb_under_v5_3_1",
                  sized(0x0012, 0x2000, 5, "v5.3.1"),
                  {read_as_2mb("the bootloader's header gives a flash size of 32 MB",
                               "ESP32-P4 bootloader (ESP-IDF v5.3.1)", "32 MB from ESP-IDF v5.3.2 and v5.4")}},
        dump_case{"esp32_p4_32_mb_under_v5_3_2", sized(0x0012, 0x2000, 5, "v5.3.2"), {}},
        // The S3's from v4.4.2 and v5.0 ("add support for Flash 32MB..128MB (S2, S3)"); its
        // header at 0x0 is kept only with --flash-size keep.
        dump_case{"esp32_s3_32_mb_kept_under_v4_4_1",
                  sized(0x0009, 0x0, 5, "v4.4.1"),
                  {read_as_2mb("the bootloader's header gives a flash size of 32 MB",
                               "ESP32-S3 bootloader (ESP-IDF v4.4.1)", "32 MB from ESP-IDF v4.4.2 and v5.0")},
                  {"--flash-size", "keep"}, {}, {}, write_flash_with("dio", "80m", "keep")},
        dump_case{"esp32_s3_32_mb_kept_under_v4_4_2",
                  sized(0x0009, 0x0, 5, "v4.4.2"), {},
                  {"--flash-size", "keep"}, {}, {}, write_flash_with("dio", "80m", "keep")},
        // esptool.py writes a --flash_size given into a header at 0x0 (_update_image_flash_params).
        dump_case{"esp32_c3_given_32mb_under_v5_4_3",
                  sized(0x0005, 0x0, 2, "v5.4.3"),
                  {read_as_2mb("esptool.py writes the printed command's --flash_size 32MB into the bootloader's "
                               "header",
                               "ESP32-C3 bootloader (ESP-IDF v5.4.3)", "32 MB from ESP-IDF v5.4.4, v5.5.2 and v6.0")},
                  {"--flash-size", "32MB"}, {}, {}, write_flash_with("dio", "80m", "32MB")},
        dump_case{"esp32_c3_given_32mb_under_v6_0",
                  sized(0x0005, 0x0, 2, "v6.0"), {},
                  {"--flash-size", "32MB"}, {}, {}, write_flash_with("dio", "80m", "32MB")},
        // With detect, a table past 16 MB needs a flash of 32 MB or more, whose size esptool.py
        // writes into the header.
        dump_case{"esp32_c3_table_past_16_mb_under_v5_3",
                  with(with_storage(), [](board& b) {
                    b.chip = 0x0005;
                    b.bootloader_at = 0x0;
                    b.bootloader_idf_ver = "v5.3";
                    b.size = 0x1010000;
                    b.layout.push_back({"big", 1, 0x82, 0x40000, 0x1010000 - 0x40000});
                  }),
                  {"esptool.py writes the target's flash size into the bootloader's header, 32 MB or more for a "
                   "flash that holds this image, which this ESP32-C3 bootloader (ESP-IDF v5.3) takes for 2 MB (it "
                   "reads 32 MB from ESP-IDF v5.4.4, v5.5.2 and v6.0 on), and the last partition ends at 0x1010000, "
                   "past 2 MB" + refused}}),
    [](const auto& info) { return info.param.name; });

// -v says what the rules found where nothing is wrong: the flash a target needs where
// esptool.py writes its size, and a signed app.
TEST_F(Cli, DetailsOfTheRules) {
  board b = s3_with_storage();
  table_past_1_mb(b);
  bytes d = dump_builder::build(b);
  dump_builder::put(d, factory_at + 0x1000, dump_builder::signature_block());
  write_bytes(dir_ / "flash.bin", d);
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("flashimg: flash.bin: the target needs a flash of at least 2 MB: esptool.py writes the size "
                       "it detects into the bootloader's header\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("flashimg: flash.bin: app partition 'factory' at 0x10000: signed (secure boot v2 signature "
                       "block at 0x11000)\n"),
            std::string::npos)
      << r.err;
}

}  // namespace

// update_flash_config before v5.4.4, v5.5.2 and v6.0 takes a header's 32 MB and more for 2 MB:
// with detect, esptool.py writes a target's own size, so -v says what a large flash does to a
// table past 2 MB; v6.0's bootloader reads the size.
TEST_F(Cli, DetectOnALargeFlashUnderAnOldBootloader) {
  const std::string needs = "flashimg: flash.bin: the target needs a flash of at least 4 MB: esptool.py writes the "
                            "size it detects into the bootloader's header";
  for (const auto& [version, tail] : {std::pair<std::string, std::string>{"v5.3", ", and on a flash of 32 MB or more this "
                                                                          "ESP32-C3 bootloader (ESP-IDF v5.3) takes "
                                                                          "that for 2 MB and refuses the table\n"},
                                      {"v6.0", "\n"}}) {
    board b = with_storage();
    b.chip = 0x0005;
    b.bootloader_at = 0x0;
    b.bootloader_idf_ver = version;
    b.size = 0x210000;
    b.layout.push_back({"big", 1, 0x82, 0x40000, 0x1d0000});
    write_bytes(dir_ / "flash.bin", dump_builder::build(b));
    const result r = run({"-v", "flash.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(needs + tail), std::string::npos) << version << "\n" << r.err;
  }
}
