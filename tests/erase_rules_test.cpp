// What the image's 0xFF fill of the RF data partition covers: another partition or the
// bootloader under it, PHY init data that firmware may read from it, and a second RF
// partition. End-to-end runs of the binary on dumps built here; each case names the
// ESP-IDF function whose rule it follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_cases.h"

namespace {

using namespace cli;
using namespace dump_cases;

// PHY init data as ESP-IDF writes it: the magic, 128 bytes of settings, the magic again.
bytes phy_init_data() {
  // The closing 0 is part of the magic, so it takes 8 bytes and the whole block 8 + 128 + 8 = 144.
  // Put at 0xf000, it ends at 0xf090, well inside a partition of 0x1000 bytes.
  const bytes magic = {'P', 'H', 'Y', 'I', 'N', 'I', 'T', 0};
  bytes out = magic;
  const bytes settings = dump_builder::noise_bytes(128, 0x9111);
  out.insert(out.end(), settings.begin(), settings.end());
  out.insert(out.end(), magic.begin(), magic.end());
  return out;
}

// A case names itself, makes its dump and lists the warnings expected; the run's arguments and the
// image's shape follow where they matter. The with helper changes the board before its dump is
// built, while edited changes the bytes of a finished dump. An image_shape gives the image's size
// and the ranges erased in it, so an empty list means that nothing is filled with 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Erase, DumpCase,
    testing::Values(
        dump_case{"rf_partition_over_the_bootloader",
                  with(ota_1_blank(), [](board& b) { b.layout[2] = {"phy_init", 1, 1, 0x2000, 0x1000}; }),
                  {"the RF data partition 'phy_init' at 0x2000 overlaps the bootloader: its 0xFF fill erases "
                   "it in the image, so the image will not boot"}},
        dump_case{"rf_partition_over_another_partition",
                  with(ota_1_blank(), [](board& b) { b.layout[2] = {"phy_init", 1, 1, 0xc000, 0x1000}; }),
                  {"the RF data partition 'phy_init' at 0xc000 overlaps partition 'nvs' at 0x9000: its 0xFF "
                   "fill erases part of it in the image"}},

        // esp_phy_load_init_data: firmware that reads its PHY settings from the partition.
        dump_case{"phy_init_data_erased",
                  edited(with_storage(), [](bytes& d) { dump_builder::put(d, 0xf000, phy_init_data()); }),
                  {"the RF data partition 'phy_init' at 0xf000 holds PHY init data, not the board's RF calibration "
                   "(which ESP-IDF keeps in NVS and redoes on another chip): firmware built to take its PHY settings "
                   "from this partition aborts when it starts Wi-Fi or Bluetooth and finds it erased, unless it was "
                   "built to restore the defaults; run flashimg with --keep-rf to write it as it is"}, {}},
        dump_case{"phy_init_data_kept",
                  edited(with_storage(), [](bytes& d) { dump_builder::put(d, 0xf000, phy_init_data()); }),
                  {}, {"--keep-rf"}, {}, image_shape{0x40000, {}}},
        dump_case{"phy_init_magic_without_its_end_is_no_phy_init_data",
                  edited(with_storage(), [](bytes& d) {
                    bytes data = phy_init_data();
                    // This is the last byte of the closing magic, at offset 143. The opening magic
                    // still matches, so a check that looked only at the start would warn here and
                    // fail the case.
                    data.back() = 1;
                    dump_builder::put(d, 0xf000, data);
                  }),
                  {}, {}},

        // esp_partition_find_first: the firmware reads the first RF partition.
        dump_case{"two_rf_partitions_kept",
                  with(with_storage(), [](board& b) {
                    // Type 1 with subtype 1 makes this a second RF data partition. Appending it
                    // leaves phy_init ahead of it in the table, and that order decides which one
                    // counts as the first.
                    b.layout.push_back({"phy_b", 1, 1, 0x40000, 0x1000});
                    // The flash has to reach the new partition's end: 0x40000 + 0x1000 = 0x41000.
                    b.size = 0x41000;
                  }),
                  {}, {"--keep-rf"}, {}, image_shape{0x41000, {}}},
        dump_case{"two_rf_partitions_the_first_with_phy_init_data",
                  [] {
                    // This case changes both the table and the bytes. The layout and size must be
                    // set before the dump is built from them, and the PHY data written after.
                    board b = with_storage();
                    b.layout.push_back({"phy_b", 1, 1, 0x40000, 0x1000});
                    b.size = 0x41000;
                    made m = of(b);
                    // The data goes into the first partition while the erase falls on the last, at
                    // 0x40000. The data therefore survives, and the warning about the two
                    // partitions is the only one expected.
                    dump_builder::put(m.dump, 0xf000, phy_init_data());
                    return m;
                  },
                  {"the table has 2 RF data partitions: the image erases the last, partition 'phy_b' at 0x40000, but "
                   "the firmware reads the first, partition 'phy_init' at 0xf000, which the image keeps as the dump "
                   "has it"}, {}, {}, image_shape{0x41000, {{0x40000, 0x1000}}}}),
    [](const auto& info) { return info.param.name; });

// esp_phy_init_data_t holds 256 bytes of settings on the ESP32-C5, 128 on the others.
bytes phy_init_data_of(std::size_t settings) {
  // The settings' length alone moves the closing magic: it starts at offset 136 after 128 bytes
  // and at 264 after 256.
  const bytes magic = {'P', 'H', 'Y', 'I', 'N', 'I', 'T', 0};
  bytes out = magic;
  const bytes data = dump_builder::noise_bytes(settings, 0x9112);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), magic.begin(), magic.end());
  return out;
}

board c5() {
  // What is not set here keeps the board's defaults, among them the phy_init partition at 0xf000
  // that the cases below write to.
  board b;
  b.chip = 0x0017;
  b.bootloader_at = 0x2000;
  return b;
}

// Each length is tried on a chip that uses the other one, as well as 256 bytes on the C5 itself. A
// block of the wrong length has both magics, but the closing one is not where that chip's
// structure ends, so it must pass without a warning.
INSTANTIATE_TEST_SUITE_P(
    PhyInitSize, DumpCase,
    testing::Values(
        dump_case{"c5_phy_init_data_of_256_bytes",
                  edited(c5(), [](bytes& d) { dump_builder::put(d, 0xf000, phy_init_data_of(256)); }),
                  {"the RF data partition 'phy_init' at 0xf000 holds PHY init data, not the board's RF calibration "
                   "(which ESP-IDF keeps in NVS and redoes on another chip): firmware built to take its PHY settings "
                   "from this partition aborts when it starts Wi-Fi or Bluetooth and finds it erased, unless it was "
                   "built to restore the defaults; run flashimg with --keep-rf to write it as it is"}, {}},
        dump_case{"c5_128_bytes_are_no_phy_init_data",
                  edited(c5(), [](bytes& d) { dump_builder::put(d, 0xf000, phy_init_data_of(128)); }), {}, {}},
        dump_case{"esp32_256_bytes_are_no_phy_init_data",
                  edited(board(), [](bytes& d) { dump_builder::put(d, 0xf000, phy_init_data_of(256)); }), {}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
