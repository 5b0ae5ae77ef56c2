// Which app the image boots, as ESP-IDF's bootloader decides it: the bootloader it starts
// from, otadata and rollback, the fallback order, what stops it before any app, and the app
// images it refuses to load. End-to-end runs of the binary on dumps built to show one rule
// each; every case names the ESP-IDF function whose rule it follows.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "bootloader/version_rules.h"
#include "dump_cases.h"
#include "base/digest.h"

namespace {

using namespace cli;
using namespace dump_cases;
using dump_builder::state_aborted, dump_builder::state_invalid, dump_builder::state_new, dump_builder::state_pending_verify,
    dump_builder::state_valid;

bytes not_an_image() {
  bytes b = dump_builder::noise_bytes(0x1000, 3);
  b[0] = 0x5A;
  return b;
}

// An app of the given segments (load address, length), without an app description.
bytes app_of(std::uint16_t chip, const std::vector<std::pair<std::uint32_t, std::size_t>>& segments) {
  dump_builder::image img;
  img.chip_id = chip;
  std::uint64_t seed = 0xC0DE;
  for (const auto& [load, length] : segments) img.segments.push_back({load, dump_builder::noise_bytes(length, ++seed)});
  return dump_builder::encode(img);
}

// The builder's app, laid out for a partition on a page boundary, with its description's
// mmu_page_size byte (0xB4) set.
bytes app_with_page(std::uint16_t chip, std::uint8_t log2_page) {
  dump_builder::image img = dump_builder::app(chip, 0x100, "paged");
  img.segments[0].second[0xB4] = log2_page;
  return dump_builder::encode(img);
}

// The builder's board of an ESP32-C6: its bootloader at 0x0, 4 MB at 80m (frequency code 0).
board c6() {
  board b;
  b.chip = 0x000D;
  b.bootloader_at = 0x0;
  b.size_freq = 0x20;
  return b;
}

// The C6 board with its factory app at 0x12000, which lies on an 8 KiB page but not on a
// 64 KiB one, its description's page given as a power of two.
board c6_paged(std::uint8_t log2_page) {
  board b = c6();
  b.layout[3] = {"factory", 0, 0x00, 0x12000, 0xe000};
  b.images["factory"] = app_with_page(0x000D, log2_page);
  return b;
}

// The builder's app with header byte 23 set to 2, and with its SHA-256 after it or not.
bytes hash_byte_2(bool with_digest) {
  dump_builder::image img = dump_builder::app(0x0000, 0x100, "factory");
  img.hash = false;
  bytes b = dump_builder::encode(img);
  b[23] = 2;
  if (with_digest) {
    const flashimg::sha256_sum digest = flashimg::sha256(b);
    b.insert(b.end(), digest.begin(), digest.end());
  }
  return b;
}

// The offset of the first data byte of segment index in the image at offset.
std::size_t segment_data(const bytes& d, std::size_t image, unsigned index) {
  std::size_t at = image + 24;
  for (unsigned i = 0; i < index; ++i) at += 8 + (d[at + 4] | d[at + 5] << 8 | d[at + 6] << 16);
  return at + 8;
}

std::string runs(const std::string& label, const std::string& at) {
  return "boots app partition '" + label + "' at " + at;
}
std::string desc(const std::string& project) {
  return ": project '" + project + "', version '1.0.0', built Dec 20 2026 12:00:00, ESP-IDF v5.1.2";
}
const std::string factory = "partition 'factory' at 0x10000";
const std::string ota_0 = "partition 'ota_0' at 0x20000";
const std::string ota_1 = "partition 'ota_1' at 0x30000";
// Eight app partitions of 64 KiB from 0x10000, each holding its image: more images than the
// threads that hash them side by side, so that each check must still land on its own
// partition. The factory app boots (otadata is erased).
board eight_apps() {
  board b;
  b.layout.resize(3);
  b.layout.push_back({"factory", 0, 0x00, 0x10000, 0x10000});
  for (std::uint8_t k = 0; k < 7; ++k) {
    b.layout.push_back({"ota_" + std::to_string(k), 0, static_cast<std::uint8_t>(0x10 + k),
                        0x20000 + 0x10000u * k, 0x10000});
  }
  b.size = 0x90000;
  return b;
}

// The eight apps, the header of the image at each offset giving that many segments (byte 1).
std::function<made()> eight_apps_with_segments(std::vector<std::pair<std::size_t, std::uint8_t>> changes) {
  return edited(eight_apps(), [changes](bytes& d) {
    for (const auto& [offset, segments] : changes) d[offset + 1] = segments;
  });
}

std::string too_many_segments(const std::string& label, const std::string& at, int segments) {
  return "app partition '" + label + "' at " + at + " is not an app image (its header gives " +
         std::to_string(segments) + " segments, more than 16): that app will not boot from the image";
}

const std::string pending = ", but its entry is pending verify (an OTA update that its app never confirmed): the "
                            "bootloader rolls it back and boots ";

INSTANTIATE_TEST_SUITE_P(
    Boot, DumpCase,
    testing::Values(
        // bootloader_utility_get_selected_boot_partition: a bootloader built with app rollback
        // turns a pending-verify entry into aborted, and the other entry selects.
        dump_case{"pending_update_rolls_back_to_the_previous_slot",
                  with([](board& b) { b.e0 = {1, state_valid}; b.e1 = {2, state_pending_verify}; }),
                  {"otadata selects " + ota_1 + pending + ota_0 + " instead"},
                  {}, runs("ota_0", "0x20000") + " (after rolling back " + ota_1 + ")" + desc("ota_0")},

        // ... and with no other valid entry, the factory app.
        dump_case{"first_pending_update_rolls_back_to_the_factory_app",
                  with([](board& b) { b.e0 = {1, state_pending_verify}; }),
                  {"otadata selects " + ota_0 + pending + factory + " instead"},
                  {}, runs("factory", "0x10000") + " (after rolling back " + ota_0 + ")" + desc("factory")},

        // A pending entry that the newer one outranks changes nothing.
        dump_case{"pending_entry_outranked_by_a_newer_one",
                  with([](board& b) { b.e0 = {1, state_pending_verify}; b.e1 = {2, state_valid}; }),
                  {}, {}, runs("ota_1", "0x30000") + desc("ota_1")},
        dump_case{"new_entry_boots_its_slot",
                  with([](board& b) { b.e0 = {1, state_new}; }),
                  {}, {}, runs("ota_0", "0x20000") + desc("ota_0")},

        // bootloader_common_ota_select_invalid: aborted is invalid.
        dump_case{"aborted_entry_is_passed_over",
                  with([](board& b) { b.e0 = {1, state_valid}; b.e1 = {2, state_aborted}; }),
                  {}, {}, runs("ota_0", "0x20000") + desc("ota_0")},

        // bootloader_utility_load_boot_image: down from the selected slot to the factory app...
        dump_case{"selected_slot_fails_and_the_slot_below_boots",
                  with([](board& b) { b.e1 = {2, state_valid}; b.images["ota_1"] = {}; }),
                  {"the app the bootloader selects, " + ota_1 + ", is blank" + to_ota_0},
                  {}, runs("ota_0", "0x20000") + " (after " + ota_1 + " fails)" + desc("ota_0")},
        dump_case{"slots_below_fail_too_and_the_factory_app_boots",
                  with([](board& b) {
                    b.e1 = {2, state_valid};
                    b.images["ota_1"] = {};
                    b.images["ota_0"] = not_an_image();
                  }),
                  {"the app the bootloader selects, " + ota_1 + ", is blank: the bootloader falls back to " +
                       factory + ", so the image boots that app instead",
                   "app " + ota_0 + " is not an app image (its first byte is 0x5a, not 0xe9): that app will not "
                   "boot from the image"},
                  {}, runs("factory", "0x10000") + " (after " + ota_1 + " fails)" + desc("factory")},

        // ... then up through the OTA slots...
        dump_case{"factory_app_fails_and_the_slots_are_tried_upwards",
                  with([](board& b) { b.images["factory"] = {}; b.images["ota_0"] = {}; }),
                  {"the app the bootloader selects, " + factory + ", is blank: the bootloader falls back to " +
                       ota_1 + ", so the image boots that app instead"},
                  {}, runs("ota_1", "0x30000") + " (after " + factory + " fails)" + desc("ota_1")},

        // ... then the test app, as the last resort.
        dump_case{"test_app_as_the_last_resort",
                  with([](board& b) {
                    b.layout.resize(4);
                    b.layout.push_back({"test", 0, 0x20, 0x20000, 0x10000});
                    b.images["factory"] = {};
                  }),
                  {"the app the bootloader selects, " + factory +
                   ", is blank: the bootloader falls back to partition 'test' at 0x20000, so the image boots "
                   "that app instead"}, {}, runs("test", "0x20000") + " (after " + factory + " fails)" + desc("test")},
        dump_case{"no_app_loads",
                  with([](board& b) {
                    b.images["factory"] = {};
                    b.images["ota_0"] = {};
                    b.images["ota_1"] = {};
                  }),
                  {"the app the bootloader selects, " + factory + ", is blank" + none_boots},
                  {}, "boots no app: none of those the bootloader tries passes its checks"},

        // bootloader_common_read_otadata: fewer than two sectors, and the bootloader resets.
        dump_case{"otadata_smaller_than_its_two_entries",
                  with([](board& b) { b.layout[1].size = 0x1000; }),
                  {"the otadata partition 'otadata' at 0xd000 is 0x1000 bytes, smaller than the 0x2000 its two "
                   "entries take: the bootloader refuses it and resets in a loop, so the image will not boot"},
                  {}, "boots no app: otadata is smaller than 0x2000 bytes"},

        // bootloader_utility_load_boot_image tries the slots only up to the count of OTA apps.
        dump_case{"only_ota_1_with_blank_otadata",
                  with([](board& b) { b.layout = {b.layout[0], b.layout[1], b.layout[2], {"ota_1", 0, 0x11, 0x10000, 0x10000}}; }),
                  {"the bootloader finds no app to try: without an otadata entry that selects one it tries the "
                   "factory app and the OTA slots from ota_0 up to the table's count of OTA apps, and the table's "
                   "apps are none of these, so the image will not boot"},
                  {}, "boots no app: the bootloader tries none of the table's apps"},
        dump_case{"ota_1_and_ota_2_with_blank_otadata_boot_ota_1",
                  with([](board& b) {
                    b.layout = {b.layout[0], b.layout[1], b.layout[2], {"ota_1", 0, 0x11, 0x10000, 0x10000},
                                {"ota_2", 0, 0x12, 0x20000, 0x10000}};
                  }),
                  {}, {}, runs("ota_1", "0x10000") + desc("ota_1")},

        // esp_image_format.c: the first segment holds the app description.
        dump_case{"first_segment_too_short_for_the_app_description",
                  // Refused only by bootloaders built from ESP-IDF's master since June 2026.
                  with([](board& b) { b.images["factory"] = app_of(0x0000, {{0x3F400020, 0x80}, {0x400D00A8, 0x100}}); }),
                  {"the app the bootloader selects, " + factory + ", has a first segment of 0x80 bytes, too short "
                   "for the 256-byte app description the bootloader reads there: bootloaders built from ESP-IDF's "
                   "master since June 2026 refuse it, and this bootloader's ESP-IDF version cannot be read, so the "
                   "image may not boot"},
                  {}, runs("factory", "0x10000")},
        dump_case{"esp32_c6_app_without_its_description",
                  with(c6(), [](board& b) {
                    b.images["factory"] = app_of(0x000D, {{0x42000020, 0x140}, {0x42000168, 0x100}});
                    b.bootloader_idf_ver = "v5.4.1";  // verify_segment_header requires it from v5.4
                  }),
                  {"the app the bootloader selects, " + factory + ", has no app description (magic 0xabcd5432 at "
                   "the start of its first segment), which the ESP32-C6 bootloader requires" + to_ota_0},
                  {}, runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")},
        dump_case{"esp32_app_without_a_description_boots",
                  with([](board& b) { b.images["factory"] = app_of(0x0000, {{0x3F400020, 0x140}, {0x400D0168, 0x100}}); }),
                  {}, {}, runs("factory", "0x10000")},

        // verify_segment_header: a mapped segment's flash offset and address agree in the MMU page.
        dump_case{"mapped_segment_off_its_page",
                  with([](board& b) { b.images["factory"] = app_of(0x0000, {{0x3F400020, 0x140}, {0x400D0020, 0x100}}); }),
                  {"the app the bootloader selects, " + factory + ", has segment 1 mapped at 0x400d0020 from flash "
                   "offset 0x10168, which differ modulo its 0x10000-byte MMU page" + to_ota_0},
                  {}, runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")},

        // At 0x12000 the app lies on an 8 KiB page, not on a 64 KiB one.
        dump_case{"page_of_8_kib_from_the_app_description",
                  as_built(c6_paged(13)),
                  {},
                  {},
                  "boots app partition 'factory' at 0x12000: project 'paged', version '1.0.0', built Dec 20 "
                      "2026 12:00:00, ESP-IDF v5.1.2"},
        dump_case{"page_of_64_kib_where_the_description_gives_none",
                  as_built(c6_paged(0)),
                  {"the app the bootloader selects, partition 'factory' at 0x12000, has segment 0 mapped at "
                   "0x42000020 from flash offset 0x12020, which differ modulo its 0x10000-byte MMU page" + to_ota_0},
                  {}, runs("ota_0", "0x20000") + " (after partition 'factory' at 0x12000 fails)" + desc("ota_0")},

        // verify_load_addresses: a loaded segment lies inside one of the chip's RAM ranges
        // (ESP32 IRAM ends at 0x400aa000).
        dump_case{"segment_loaded_past_the_end_of_iram",
                  with([](board& b) {
                    b.images["factory"] = app_of(0x0000, {{0x3F400020, 0x140}, {0x400D0168, 0x100}, {0x400A9F00, 0x200}});
                    b.bootloader_idf_ver = "v4.4.5";  // verify_load_addresses: v3.3.6 and v4.1 on
                  }),
                  {"the app the bootloader selects, " + factory + ", has segment 2 loaded at 0x400a9f00-0x400aa100, "
                   "outside the ESP32's RAM (a bad load address range)" + to_ota_0},
                  {}, runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")},
        dump_case{"segments_loaded_up_to_the_end_of_iram_and_into_rtc_slow_memory",
                  with([](board& b) {
                    b.images["factory"] = app_of(0x0000, {{0x3F400020, 0x140}, {0x400D0168, 0x100},
                                                          {0x400A9F00, 0x100}, {0x50000000, 0x2000}});
                  }),
                  {}, {}, runs("factory", "0x10000")},

        // process_checksum / process_appended_hash_and_sig: any non-zero byte 23 appends the digest.
        dump_case{"hash_byte_2_with_its_digest",
                  with([](board& b) { b.images["factory"] = hash_byte_2(true); }),
                  {}, {}, runs("factory", "0x10000") + desc("factory")},
        dump_case{"hash_byte_2_without_a_digest",
                  with([](board& b) { b.images["factory"] = hash_byte_2(false); }),
                  {"the app the bootloader selects, " + factory + ", has a SHA-256 that does not match its contents "
                   "(stored at 0x10270)" + to_ota_0},
                  {}, runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")},

        // image_load: an app partition over 16 MiB, on chips that map no more.
        dump_case{"esp32_app_partition_over_16_mib",
                  with([](board& b) {
                    b.size_freq = 0x5F;  // 32 MB
                    b.layout.resize(3);
                    b.layout.push_back({"factory", 0, 0x00, 0x10000, 0x1100000});
                    b.size = 0x1200000;
                    b.bootloader_idf_ver = "v5.5.2";  // update_flash_config reads 32 MB on the ESP32 from v5.5.2
                  }),
                  {"the app the bootloader selects, " + factory + ", is in a partition of 0x1100000 bytes, larger "
                   "than the 16 MiB the ESP32 bootloader loads an app from" + none_boots},
                  {}, "boots no app: none of those the bootloader tries passes its checks"},
        dump_case{"esp32_s3_app_partition_over_16_mib",
                  with([](board& b) {
                    b.chip = 0x0009;
                    b.bootloader_at = 0x0;
                    b.size_freq = 0x5F;
                    b.layout.resize(3);
                    b.layout.push_back({"factory", 0, 0x00, 0x10000, 0x1100000});
                    b.size = 0x1200000;
                    b.bootloader_idf_ver = "v5.5.1";  // image_load maps past 16 MiB on the S3 from v5.5
                  }),
                  {"the last partition ends at 0x1110000, past 16 MB: the image boots only on a board with a "
                   "flash of 32 MB or more, which few boards have"}, {}, runs("factory", "0x10000") + desc("factory")},

        // The image's RF range, written as 0xFF, over the selected app's first bytes.
        dump_case{"rf_partition_over_the_selected_app",
                  with([](board& b) {
                    b.layout[2] = {"phy_init", 1, 1, 0x30000, 0x1000};
                    b.e1 = {2, state_valid};
                  }),
                  {"the app the bootloader selects, " + ota_1 + ", is erased in the image from 0x30000, where the "
                   "image holds the RF data partition 'phy_init' at 0x30000 as 0xFF" + to_ota_0,
                   "the RF data partition 'phy_init' at 0x30000 overlaps " + ota_1 +
                       ": its 0xFF fill erases part of it in the image"},
                  {}, runs("ota_0", "0x20000") + " (after " + ota_1 + " fails)" + desc("ota_0")},
        dump_case{"rf_partition_over_the_selected_app_kept",
                  with([](board& b) {
                    b.layout[2] = {"phy_init", 1, 1, 0x30000, 0x1000};
                    b.e1 = {2, state_valid};
                  }),
                  {}, {"--keep-rf"}, runs("ota_1", "0x30000") + desc("ota_1")},
        dump_case{"no_bootloader",
                  edited(ota_1_blank(), [](bytes& d) { std::fill_n(d.begin(), 0x8000, 0xFF); }),
                  {no_bootloader}},
        dump_case{"bootloader_of_a_chip_that_sits_elsewhere",
                  // An ESP32-S3 bootloader at 0x1000 is not where that chip looks for one.
                  as_built(chip(0x0009, 0x1000)),
                  {no_bootloader}},
        dump_case{"flipped_byte_in_the_app_that_boots",
                  edited(ota_1_blank(), [](bytes& d) { d[segment_data(d, factory_at, 1) + 5] ^= 0x10; }),
                  {"the app the bootloader selects, partition 'factory' at 0x10000, has a bad checksum (0xbb at 0x1026f, "
                   "the segments give 0xab)" + to_ota_0}},
        dump_case{"two_flipped_bits_keep_the_checksum_but_not_the_sha256",
                  edited(ota_1_blank(), [](bytes& d) {
                    d[segment_data(d, factory_at, 1) + 5] ^= 0x10;
                    d[segment_data(d, factory_at, 1) + 9] ^= 0x10;
                  }),
                  {"the app the bootloader selects, partition 'factory' at 0x10000, has a SHA-256 that does not match "
                   "its contents (stored at 0x10270)" + to_ota_0}},
        dump_case{"flipped_byte_in_the_bootloader",
                  edited(ota_1_blank(), [](bytes& d) { d[segment_data(d, 0x1000, 0) + 3] ^= 1; }),
                  {"the ESP32 bootloader at 0x1000 has a bad checksum (0x1f at 0x4c3f, the segments give "
                   "0x1e): the image will not boot"}},
        dump_case{"flipped_byte_in_an_app_that_does_not_boot",
                  edited(ota_1_blank(), [](bytes& d) { d[segment_data(d, ota_0_at, 0) + 300] ^= 1; }),
                  {"app partition 'ota_0' at 0x20000 has a bad checksum (0xda at 0x2026f, the segments give "
                   "0xdb): that app will not boot from the image"}},
        // verify_image_header: more than ESP_IMAGE_MAX_SEGMENTS (16) segments, in
        // images checked side by side, each reported for its own partition.
        dump_case{"eight_apps_clean", as_built(eight_apps()), {}, {}, runs("factory", "0x10000") + desc("factory")},
        dump_case{"eight_apps_the_last_broken", eight_apps_with_segments({{0x80000, 17}}),
                  {too_many_segments("ota_6", "0x80000", 17)}, {}, runs("factory", "0x10000") + desc("factory")},
        dump_case{"eight_apps_every_other_broken",
                  eight_apps_with_segments({{0x20000, 17}, {0x40000, 18}, {0x60000, 19}}),
                  {too_many_segments("ota_0", "0x20000", 17), too_many_segments("ota_2", "0x40000", 18),
                   too_many_segments("ota_4", "0x60000", 19)},
                  {}, runs("factory", "0x10000") + desc("factory")},
        dump_case{"truncated_app",
                  [] {
                    board b = ota_1_blank();
                    b.layout[3].size = 0x1000;  // factory: the app's code ends past it
                    b.layout.push_back({"storage", 1, 0x82, 0x11000, 0xf000});
                    made m = of(b);
                    dump_builder::put(m.dump, factory_at, dump_builder::encode(dump_builder::app(0, 0x2000, "big")));
                    return m;
                  },
                  {"the app the bootloader selects, partition 'factory' at 0x10000, is truncated (segment 1 ends at "
                   "0x12168, past its end at 0x11000)" + to_ota_0}},
        dump_case{"app_built_for_another_chip",
                  edited(ota_1_blank(), [](bytes& d) {
                    dump_builder::put(d, factory_at, dump_builder::encode(dump_builder::app(0x0009)));
                  }),
                  {"the app the bootloader selects, partition 'factory' at 0x10000, is built for ESP32-S3, but the "
                   "bootloader is for ESP32" + to_ota_0}},
        dump_case{"the_app_that_boots_is_blank",
                  edited(ota_1_blank(), [](bytes& d) { std::fill_n(d.begin() + factory_at, 0x10000, 0xFF); }),
                  {"the app the bootloader selects, partition 'factory' at 0x10000, is blank" + to_ota_0}},
        dump_case{"noise_where_the_app_should_be",
                  edited(ota_1_blank(), [](bytes& d) {
                    dump_builder::put(d, factory_at, dump_builder::noise_bytes(0x10000, 3));
                    d[factory_at] = 0x5A;
                  }),
                  {"the app the bootloader selects, partition 'factory' at 0x10000, is not an app image (its first byte "
                   "is 0x5a, not 0xe9)" + to_ota_0}},
        dump_case{"otadata_selects_ota_0", with(ota_1_blank(), [](board& b) { b.e0 = {1}; }), {}},
        dump_case{"otadata_selects_ota_1_which_is_blank",
                  with(ota_1_blank(), [](board& b) { b.e1 = {2}; }),
                  {"the app the bootloader selects, partition 'ota_1' at 0x30000, is blank" + to_ota_0}},
        dump_case{"otadata_larger_sequence_number_wins",
                  with(ota_1_blank(), [](board& b) { b.e0 = {4}; b.e1 = {3}; }),
                  {"the app the bootloader selects, partition 'ota_1' at 0x30000, is blank" + to_ota_0}},
        dump_case{"otadata_sequence_wraps_to_ota_0",
                  with(ota_1_blank(), [](board& b) { b.e0 = {1}; b.e1 = {3}; }),
                  {}},
        dump_case{"otadata_selects_a_slot_the_table_lacks",
                  with(ota_1_blank(), [](board& b) {
                    b.e0 = {2};
                    b.layout.pop_back();  // ota_1
                    b.layout.push_back({"ota_2", 0, 0x12, 0x30000, 0x10000});
                  }),
                  {"otadata selects OTA slot 1, but the table has no app partition of subtype 0x11: the "
                   "bootloader boots partition 'ota_0' at 0x20000 instead"}},
        dump_case{"otadata_entry_with_a_bad_crc_is_ignored",
                  edited([] { board b = ota_1_blank(); b.e1 = {2}; return b; }(), [](bytes& d) { d[0xd000 + 0x1000 + 28] ^= 1; }),
                  {}},
        dump_case{"otadata_entry_marked_invalid_is_ignored",
                  edited(ota_1_blank(), [](bytes& d) { dump_builder::put(d, 0xd000, dump_builder::otadata({2, dump_builder::state_invalid}, {})); }),
                  {}},

        // bootloader_utility_load_boot_image: with no app partition there is nothing to load.
        dump_case{"no_app_partition",
                  with(ota_1_blank(), [](board& b) { b.layout.resize(3); }),
                  {"the table has no app partition, so nothing can boot from the image"}}),
    [](const auto& info) { return info.param.name; });

// What -v says besides the verdict: the bootloader's and each app's chip revision limits,
// the bootloader's ESP-IDF version, each app's ELF SHA-256 and eFuse block revisions, each
// otadata entry's state by name, offsets as 0x0, and the image's length and erased partition.
TEST_F(Cli, VerboseDetailsOfTheBootloaderAppsAndImage) {
  board b;
  b.chip = 0x0009;  // ESP32-S3, bootloader at 0x0
  b.bootloader_at = 0x0;
  b.e0 = {3, state_valid};
  b.e1 = {4, state_pending_verify};
  bytes d = dump_builder::build(b);
  // The bootloader: chip revision v0.0 to v0.99 (bytes 15-18), of which -v gives the minimum only, as
  // bootloader_common_check_chip_validity checks no maximum for a bootloader; and its esp_bootloader_desc_t.
  dump_builder::image boot = dump_builder::bootloader(0x0009, 2, 0x2F);
  boot.segments[0].second[0] = 0x50;
  std::fill_n(boot.segments[0].second.begin() + 8, 32, 0);
  const std::string idf = "v5.3.1";
  std::copy(idf.begin(), idf.end(), boot.segments[0].second.begin() + 8);
  bytes boot_bytes = dump_builder::encode(boot);
  boot_bytes[17] = 99;  // max 0.99; min stays 0
  const flashimg::sha256_sum boot_digest = flashimg::sha256(std::span(boot_bytes).first(boot_bytes.size() - 32));
  std::copy(boot_digest.begin(), boot_digest.end(), boot_bytes.end() - 32);
  dump_builder::put(d, 0x0, boot_bytes);
  // ota_0: chip revision v3.1 to v3.99, an ELF SHA-256 of 0x11 bytes, eFuse blocks v0.1 to v1.2.
  dump_builder::image app = dump_builder::app(0x0009, 0x100, "ota_0");
  std::fill_n(app.segments[0].second.begin() + 0x90, 32, 0x11);
  app.segments[0].second[0xB0] = 1;
  app.segments[0].second[0xB2] = 102;
  bytes app_bytes = dump_builder::encode(app);
  app_bytes[15] = 301 & 0xFF;
  app_bytes[16] = 301 >> 8;
  app_bytes[17] = 399 & 0xFF;
  app_bytes[18] = 399 >> 8;
  const flashimg::sha256_sum app_digest = flashimg::sha256(std::span(app_bytes).first(app_bytes.size() - 32));
  std::copy(app_digest.begin(), app_digest.end(), app_bytes.end() - 32);
  dump_builder::put(d, 0x20000, app_bytes);
  write_bytes(dir_ / "flash.bin", d);

  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  const std::string p = "flashimg: flash.bin: ";
  const std::string zeros(64, '0');
  EXPECT_EQ(r.err,
            p + "warning: otadata selects " + ota_1 + pending + ota_0 + " instead\n" +
            p + "chip ESP32-S3, bootloader at 0x0: dio 80m, 4 MB, valid, chip revision v0.0 and later, ESP-IDF v5.3.1 (the boot checks follow its rules)\n" +
            // image_load maps more than 16 MiB on the S3 only from v5.3.4, v5.4.2 and v5.5.
            p + "rules of this bootloader's ESP-IDF version that not every release has: an app segment loaded "
                "outside the chip's RAM refused (from ESP-IDF v3.3.6 and v4.1); app partitions over 16 MiB refused "
                "(changed in ESP-IDF v5.3.4, v5.4.2 and v5.5); no check of the first segment's length (changed in "
                "ESP-IDF's master since June 2026); no check of an app's eFuse block revision (changed in ESP-IDF "
                "v5.1.7, v5.2.3, v5.3.2 and v5.4); a signed app whose signature sector runs past its partition "
                "refused (from ESP-IDF v4.4.3 and v5.0)\n" +
            p + "otadata at 0xd000: entry 0 seq 3 (valid), entry 1 seq 4 (pending verify: rolled back to aborted)\n" +
            p + "boots app " + ota_0 + " (after rolling back " + ota_1 + ")" + desc("ota_0") + "\n" +
            p + "app " + factory + ": valid; chip revision v0.0 and later; ELF SHA-256 " + zeros + "\n" +
            p + "app " + ota_0 + ": valid; chip revision v3.1 to v3.99; ELF SHA-256 " + std::string(32, '1') +
                std::string(32, '1') + "; eFuse block revision v0.1 to v1.2\n" +
            p + "app " + ota_1 + ": valid; chip revision v0.0 and later; ELF SHA-256 " + zeros + "\n" +
            p + "the target needs a flash of at least 1 MB: esptool.py writes the size it detects into the "
                "bootloader's header\n" +
            p + "NVS partition 'nvs' at 0x9000: not NVS-formatted (no page has an NVS header): ESP-IDF takes its "
                "pages for free ones, so the app starts with it empty\n" +
            p + "image of 0x40000 bytes, partition 'phy_init' at 0xf000 erased\n");
}

// The builder's bootloader for b, encoded: where its SHA-256 lies follows from its length.
std::size_t bootloader_length(const board& b) { return dump_builder::encode(dump_builder::bootloader_of(b)).size(); }

std::string hex_of(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%#zx", value);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    BootLater, DumpCase,
    testing::Values(
        // esp_image_load: with no segment nothing is loaded, and the jump to the entry point
        // runs into nothing; the bootloader does not try another app after that.
        dump_case{"app_without_segments",
                  with([](board& b) { b.images["factory"] = app_of(0x0000, {}); }),
                  {"the app the bootloader selects, " + factory + ", has no segments: the bootloader loads nothing "
                   "of it and jumps to its entry point, and tries no other app, so the image will not boot"},
                  {}, "boots no app: " + factory + " has no segments: the bootloader loads nothing of it and jumps to its entry point"},
        // ... nor after one it falls back to: the search ends there, short of the factory app.
        dump_case{"fallback_to_an_app_without_segments",
                  with([](board& b) {
                    b.e1 = {2, state_valid};
                    b.images["ota_1"] = {};
                    b.images["ota_0"] = app_of(0x0000, {});
                  }),
                  {"the app the bootloader selects, " + ota_1 + ", is blank: the bootloader falls back to " + ota_0 +
                   ", which has no segments: the bootloader loads nothing of it and jumps to its entry point, and "
                   "tries no other app, so the image will not boot"},
                  {}, "boots no app: " + ota_0 + " has no segments: the bootloader loads nothing of it and jumps to its entry point"},
        // The second stage never checks its own SHA-256, nor does the ESP32's ROM.
        dump_case{"esp32_bootloader_sha256_changed",
                  edited(board(), [](bytes& d) { d[0x1000 + bootloader_length(board()) - 1] ^= 0x01; }),
                  {"the ESP32 bootloader at 0x1000 has a SHA-256 that does not match its contents (stored at " +
                   hex_of(0x1000 + bootloader_length(board()) - 32) +
                   "): its bytes changed since it was built, but the boot ROM boots it as it is"},
                  {}, runs("factory", "0x10000") + desc("factory")},
        // A bootloader whose banner gives ESP-IDF v5.3.1: verify_segment_header does not check
        // the C6 app's description until v5.4 (none of v5.3 to v5.3.4 does).
        dump_case{"esp32_c6_app_without_its_description_under_v5_3",
                  with([](board& b) {
                    b.chip = 0x000D;
                    b.bootloader_at = 0x0;
                    b.size_freq = 0x20;
                    b.images["factory"] = app_of(0x000D, {{0x42000020, 0x140}, {0x42000168, 0x100}});
                    b.bootloader_idf_ver = "v5.3.1";
                  }),
                  {}, {}, runs("factory", "0x10000")},
        // From v5.3.2 process_segment_data reads segment 0's eFuse block revision range
        // (bootloader_common_check_efuse_blk_validity) without the magic: the noise at 0xb0
        // asks for a block revision no chip has (bytes 0x66 0x77 0x96 0xd9: v305.66 to v557.2).
        dump_case{"esp32_c6_app_without_its_description_under_v5_3_2",
                  with(c6(), [](board& b) {
                    b.images["factory"] = app_of(0x000D, {{0x42000020, 0x140}, {0x42000168, 0x100}});
                    b.bootloader_idf_ver = "v5.3.2";
                  }),
                  {"the app the bootloader selects, " + factory + ", has no app description (magic 0xabcd5432 at "
                   "the start of its first segment), but the bootloader reads the description's eFuse block revision "
                   "range there all the same: bytes 0xb0-0xb3 give v305.66 to v557.2, and no chip's block revision "
                   "is above v3.7" + to_ota_0},
                  {}, runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")}),
    [](const auto& info) { return info.param.name; });

// The builder's board with its bootloader's banner giving version, changed.
template <typename F>
std::function<made()> under(const std::string& version, F change) {
  return with([version, change](board& b) {
    b.bootloader_idf_ver = version;
    change(b);
  });
}

// The builder's table without otadata and the factory app: nvs, phy_init, ota_0 and ota_1.
void only_ota_apps(board& b) { b.layout = {b.layout[0], b.layout[2], b.layout[4], b.layout[5]}; }

// The builder's table without OTA apps, its otadata entry 0 (seq 1) valid.
void otadata_without_ota_apps(board& b) {
  b.layout.resize(4);
  b.e0 = {1, state_valid};
}

const std::string no_fallback_v2_1_1 = ": this bootloader (ESP-IDF v2.1.1) tries no other app (the fallback to the "
                                       "others came in ESP-IDF v3.0), so the image will not boot";

INSTANTIATE_TEST_SUITE_P(
    OldBootloaders, DumpCase,
    testing::Values(
        // bootloader_main (bootloader_start.c) up to v2.1.1 loads the one app it picks in
        // unpack_load_app, and returns when that fails; load_boot_image's fallback came in v3.0.
        dump_case{"v2_1_1_does_not_fall_back_from_a_failing_factory_app",
                  under("v2.1.1", [](board& b) { b.images["factory"] = not_an_image(); }),
                  {"the app the bootloader selects, " + factory + ", is not an app image (its first byte is 0x5a, "
                   "not 0xe9)" + no_fallback_v2_1_1},
                  {}, "boots no app: none of those the bootloader tries passes its checks"},
        dump_case{"v3_0_falls_back_from_a_failing_factory_app",
                  under("v3.0", [](board& b) { b.images["factory"] = not_an_image(); }),
                  {"the app the bootloader selects, " + factory + ", is not an app image (its first byte is 0x5a, "
                   "not 0xe9)" + to_ota_0},
                  {}, runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")},
        // Up to v2.1.1 a valid entry's slot is all it loads: the slot below is not tried.
        dump_case{"v2_1_1_does_not_fall_back_from_the_slot_otadata_selects",
                  under("v2.1.1", [](board& b) { b.e0 = {2, state_valid}; b.images["ota_1"] = {}; }),
                  {"the app the bootloader selects, " + ota_1 + ", is blank" + no_fallback_v2_1_1},
                  {}, "boots no app: none of those the bootloader tries passes its checks"},
        // bootloader_main up to v2.1.1, without otadata: the factory app, else the test app,
        // else "nothing to load"; from v3.0 get_selected_boot_partition starts from the factory
        // index and load_boot_image goes on to ota_0.
        dump_case{"v2_1_1_without_otadata_or_factory_app_loads_nothing",
                  under("v2.1.1", only_ota_apps),
                  {"the bootloader finds no app to try: this bootloader (ESP-IDF v2.1.1) boots the one app it "
                   "picks, and without otadata it boots the factory app, else the test app, which the table does "
                   "not hold, so the image will not boot"},
                  {}, "boots no app: the bootloader tries none of the table's apps"},
        dump_case{"v3_0_without_otadata_or_factory_app_boots_ota_0",
                  under("v3.0", only_ota_apps), {}, {}, runs("ota_0", "0x20000") + desc("ota_0")},
        // get_selected_boot_partition up to v3.0.9 takes a valid entry's slot as
        // "ota_seq % bs->app_count" with no OTA app counted, and nothing before it checks the
        // count; v3.1's bootloader_utility_get_selected_boot_partition boots the factory app.
        dump_case{"v3_0_9_divides_by_a_count_of_no_ota_apps",
                  under("v3.0.9", otadata_without_ota_apps),
                  {"a valid otadata entry selects an OTA slot, but the table has no OTA app partition: this "
                   "bootloader (ESP-IDF v3.0.9) takes the slot as the entry's sequence number modulo the count of "
                   "OTA apps, 0, and stops on the division by zero (from ESP-IDF v3.1 it boots the factory app), "
                   "so the image will not boot"},
                  {}, "boots no app: a valid otadata entry selects an OTA slot, and the table has no OTA app"},
        dump_case{"v3_1_boots_the_factory_app_without_ota_apps",
                  under("v3.1", otadata_without_ota_apps), {}, {}, runs("factory", "0x10000") + desc("factory")},
        // Where the version cannot be read, every bootloader from v3.3 on decides.
        dump_case{"version_unknown_boots_the_factory_app_without_ota_apps",
                  with(otadata_without_ota_apps), {}, {}, runs("factory", "0x10000") + desc("factory")}),
    [](const auto& info) { return info.param.name; });

// -v names a bootloader header's frequency code as esptool does for the chip (its target's
// FLASH_FREQUENCY): the builder's boards write 0xf, 80m on most chips, 60m on the C2 and 48m
// on the H2 family; the C6's table has no 0xf (its 80m writes 0x0), so the code stays a code.
TEST_F(Cli, VerboseNamesEveryChipsFrequencyCode) {
  const std::vector<std::tuple<std::uint16_t, std::uint64_t, std::string>> cases = {
      {0x0000, 0x1000, "chip ESP32, bootloader at 0x1000: dio 80m, 4 MB"},
      {0x0002, 0x1000, "chip ESP32-S2, bootloader at 0x1000: dio 80m, 4 MB"},
      {0x0005, 0x0, "chip ESP32-C3, bootloader at 0x0: dio 80m, 4 MB"},
      {0x0009, 0x0, "chip ESP32-S3, bootloader at 0x0: dio 80m, 4 MB"},
      {0x000C, 0x0, "chip ESP32-C2, bootloader at 0x0: dio 60m, 4 MB"},
      {0x000D, 0x0, "chip ESP32-C6, bootloader at 0x0: dio frequency code 0xf, 4 MB"},
      {0x0010, 0x0, "chip ESP32-H2, bootloader at 0x0: dio 48m, 4 MB"},
      {0x0012, 0x2000, "chip ESP32-P4, bootloader at 0x2000: dio 80m, 4 MB"},
      {0x0014, 0x0, "chip ESP32-C61, bootloader at 0x0: dio 80m, 4 MB"},
      {0x0017, 0x2000, "chip ESP32-C5, bootloader at 0x2000: dio 80m, 4 MB"},
      {0x0019, 0x0, "chip ESP32-H21, bootloader at 0x0: dio 48m, 4 MB"},
      {0x001C, 0x2000, "chip ESP32-H4, bootloader at 0x2000: dio 48m, 4 MB"},
      {0x0020, 0x2000, "chip ESP32-S31, bootloader at 0x2000: dio 80m, 4 MB"},
  };
  for (const auto& [id, at, line] : cases) {
    write_bytes(dir_ / "flash.bin", dump_builder::build(chip(id, at)));
    const result r = run({"-v", "flash.bin"});
    EXPECT_NE(r.err.find("flashimg: flash.bin: " + line + ", "), std::string::npos) << line << "\n" << r.err;
  }
}

}  // namespace

// bootloader_utility_get_selected_boot_partition picks ota_0 through a valid otadata entry, and
// bootloader_utility_load_boot_image boots it on the first try: ota_1, whose first byte is
// 0x33 (an older image partly overwritten, as in a public dump), is never read, so -v names it
// and no warning does. An entry the bootloader could abort (new, with app rollback) keeps the
// warning: the fallback could then reach ota_1.
TEST_F(Cli, UnusedSlotOfOtherBytesIsWarnedOnlyWhereTheBootloaderCouldTryIt) {
  const std::string other_bytes = "app partition 'ota_1' at 0x30000 is not an app image (its first byte is 0x33, not 0xe9)";
  struct slot_case {
    const char* name;
    dump_builder::ota_entry e0;
    std::vector<std::string> warnings;
  };
  const std::vector<slot_case> cases = {
      {"valid_entry", {1, state_valid}, {}},
      {"entry_without_a_state", {1}, {}},
      {"new_entry", {1, state_new}, {other_bytes + ": that app will not boot from the image"}},
  };
  for (const slot_case& c : cases) {
    board b;
    b.e0 = c.e0;
    bytes d = dump_builder::build(b);
    d[0x30000] = 0x33;
    write_bytes(dir_ / "flash.bin", d);
    const result r = run({"flash.bin"});
    std::string err;
    for (const std::string& w : c.warnings) err += "flashimg: flash.bin: warning: " + w + "\n";
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, err) << c.name;
    const result verbose = run({"-v", "flash.bin"});
    EXPECT_NE(verbose.err.find("flashimg: flash.bin: boots app partition 'ota_0' at 0x20000"), std::string::npos) << c.name;
    EXPECT_NE(verbose.err.find("flashimg: flash.bin: app partition 'ota_1' at 0x30000: is not an app image (its first byte is 0x33"),
              std::string::npos)
        << c.name << verbose.err;
  }
}

// bootloader_common_ota_select_valid up to v3.2.5 checks an entry's sequence number and CRC,
// not its state (bootloader_common_ota_select_invalid came in v3.3): an entry marked invalid,
// aborted or pending verify still selects its slot, and nothing is rolled back. Otadata's entry
// 0, seq 2, selects ota_1; the later bootloaders (and one whose version is not read) ignore it
// and boot the factory app.
TEST_F(Cli, OtadataStateIsReadFromEspIdfV33On) {
  struct state_case {
    const char* name;
    std::uint32_t state;
    const char* bootloader_idf_ver;
    const char* boots;
  };
  const std::vector<state_case> cases = {
      {"invalid_v3_2_5", state_invalid, "v3.2.5", "ota_1' at 0x30000"},
      {"aborted_v3_1", state_aborted, "v3.1", "ota_1' at 0x30000"},
      {"pending_verify_v3_2", state_pending_verify, "v3.2", "ota_1' at 0x30000"},
      {"invalid_v3_3", state_invalid, "v3.3", "factory' at 0x10000"},
      {"aborted_v4_4", state_aborted, "v4.4", "factory' at 0x10000"},
      {"invalid_version_unknown", state_invalid, "", "factory' at 0x10000"},
  };
  for (const state_case& c : cases) {
    board b;
    b.e0 = {2, c.state};
    b.bootloader_idf_ver = c.bootloader_idf_ver;
    write_bytes(dir_ / "flash.bin", dump_builder::build(b));
    const result r = run({"-v", "flash.bin"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_NE(r.err.find(std::string("flashimg: flash.bin: boots app partition '") + c.boots), std::string::npos)
        << c.name << r.err;
  }
}

// -v names the rules of the bootloader's version that not every release has, each in the
// words of its row of the rule table, with the releases that took it: bootloader_main
// without load_boot_image's fallback before v3.0, get_selected_boot_partition's division
// before v3.1, bootloader_common_ota_select_valid without the state before v3.3,
// verify_load_addresses from v3.3.6 and v4.1, image_load's 16 MiB (S3) until v5.3.4, v5.4.2
// and v5.5, verify_segment_header's description and page from v5.4 (C6) and its first
// segment's length on master since June 2026, bootloader_common_check_efuse_blk_validity
// from v5.1.7, v5.2.3, v5.3.2 and v5.4 (not the ESP32), process_appended_hash_and_sig's
// signature sector from v4.4.3 and v5.0, and update_flash_config's 32 MB and more from
// v5.4.4, v5.5.2 and v6.0 (the S3's from v4.4.2 and v5.0).
TEST_F(Cli, VerboseNamesTheRulesOfTheBootloadersVersion) {
  using flashimg::version_rule;
  const std::string rules = "flashimg: flash.bin: rules of this bootloader's ESP-IDF version that not every release has: ";
  const auto older = [](version_rule r, const std::string& when) {
    return std::string(flashimg::row_of(r).before) + " (changed in ESP-IDF " + when + ")";
  };
  const auto refused = [](version_rule r, const std::string& when) {
    return std::string(flashimg::row_of(r).refuses) + " refused (from ESP-IDF " + when + ")";
  };
  const std::string load = refused(version_rule::load_addresses, "v3.3.6 and v4.1");
  const std::string first_segment = std::string(flashimg::row_of(version_rule::first_segment_length).before) +
                                    " (changed in ESP-IDF's master since June 2026)";
  const std::string sizes = older(version_rule::reads_32mb_code, "v5.4.4, v5.5.2 and v6.0") + "; " +
                            older(version_rule::reads_64mb_codes, "v5.4.4, v5.5.2 and v6.0");
  const std::string old_signed = older(version_rule::signature_sector_fits, "v4.4.3 and v5.0");
  const std::string signed_fits = refused(version_rule::signature_sector_fits, "v4.4.3 and v5.0");
  struct rules_case {
    const char* name;
    std::uint16_t chip;
    const char* version;
    std::string named;
  };
  const std::vector<rules_case> cases = {
      {"esp32_v2_1_1", 0x0000, "v2.1.1",
       older(version_rule::fallback, "v3.0") + "; " + older(version_rule::no_ota_app_guard, "v3.1") + "; " +
           older(version_rule::otadata_state, "v3.3") + "; " + older(version_rule::load_addresses, "v3.3.6 and v4.1") +
           "; " + first_segment + "; " + old_signed + "; " + sizes},
      {"esp32_v3_0", 0x0000, "v3.0",
       older(version_rule::no_ota_app_guard, "v3.1") + "; " + older(version_rule::otadata_state, "v3.3") + "; " +
           older(version_rule::load_addresses, "v3.3.6 and v4.1") + "; " + first_segment + "; " + old_signed + "; " +
           sizes},
      {"esp32_v4_1", 0x0000, "v4.1", load + "; " + first_segment + "; " + old_signed + "; " + sizes},
      {"esp32_v6_0", 0x0000, "v6.0", load + "; " + first_segment + "; " + signed_fits},
      {"esp32_c6_v5_4_1", 0x000D, "v5.4.1",
       load + "; " + refused(version_rule::app_description, "v5.4") + "; " + first_segment + "; " +
           refused(version_rule::efuse_block_revision, "v5.1.7, v5.2.3, v5.3.2 and v5.4") + "; " + signed_fits + "; " +
           sizes},
      // The C6 build of tests/data/real-builds: a v5.2 dev build, before the v5.4 rules and
      // before master took the eFuse check (on the way to v5.4).
      {"esp32_c6_v5_2_dev", 0x000D, "v5.2-dev-1799-g4b9f601ac3",
       load + "; " + older(version_rule::app_description, "v5.4") + "; " +
           older(version_rule::mmu_page_from_description, "v5.4") + "; " + first_segment + "; " +
           older(version_rule::efuse_block_revision, "v5.1.7, v5.2.3, v5.3.2 and v5.4") + "; " + signed_fits + "; " +
           sizes},
      // On master on the way to v5.5, which took the 16 MiB fix: it may have it or not.
      {"esp32_s3_v5_5_dev", 0x0009, "v5.5-dev-123-gabcdef",
       load + "; maybe " + flashimg::row_of(version_rule::maps_past_16mib).before +
           " (changed in ESP-IDF v5.3.4, v5.4.2 and v5.5: its version does not tell); " + first_segment + "; " +
           refused(version_rule::efuse_block_revision, "v5.1.7, v5.2.3, v5.3.2 and v5.4") + "; " + signed_fits},
  };
  for (const rules_case& c : cases) {
    board b = chip(c.chip, c.chip == 0x0000 ? 0x1000 : 0x0);
    b.bootloader_idf_ver = c.version;
    write_bytes(dir_ / "flash.bin", dump_builder::build(b));
    const result r = run({"-v", "flash.bin"});
    EXPECT_NE(r.err.find(rules + c.named + "\n"), std::string::npos) << c.name << "\n" << r.err;
  }
}
