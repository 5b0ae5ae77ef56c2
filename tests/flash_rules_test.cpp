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
