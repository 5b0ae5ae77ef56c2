// Which app the image boots, as ESP-IDF's bootloader decides it: otadata and rollback, the
// fallback order, what stops it before any app, and the app images it refuses to load.
// End-to-end runs of the binary with --verbose on dumps built to show one rule each; every
// case names the ESP-IDF function whose rule it follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_fixture.h"
#include "base/digest.h"

namespace {

using namespace cli;
using dump_builder::entry;
using bytes = std::vector<std::uint8_t>;
// The builder's board: an ESP32 with a factory app and two OTA slots, each holding a valid
// app named after its partition, and blank otadata: the factory app boots.
using dump_builder::board;
using dump_builder::state_aborted, dump_builder::state_new, dump_builder::state_pending_verify,
    dump_builder::state_valid;

const std::string blank;  // an app partition left erased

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

struct verdict_case {
  std::string name;
  board dump;
  std::vector<std::string> warnings;  // exactly these, in this order
  std::string boots;                  // -v's line that says which app boots
  std::vector<std::string> options = {};
};

void PrintTo(const verdict_case& c, std::ostream* os) { *os << c.name; }

class BootVerdict : public Cli, public testing::WithParamInterface<verdict_case> {};

// The verdict is warnings and details only: the run succeeds and writes its image.
TEST_P(BootVerdict, FollowsTheBootloader) {
  write_bytes(dir_ / "flash.bin", dump_builder::build(GetParam().dump));
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {"-v", "flash.bin"});
  const result r = run(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(write_flash("flash.img")));
  std::vector<std::string> warnings;
  std::string boots;
  const std::string prefix = "flashimg: flash.bin: ";
  for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = r.err.substr(at, end - at);
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::string text = line.substr(prefix.size());
    if (text.starts_with("warning: ")) warnings.push_back(text.substr(9));
    if (text.starts_with("boots ")) boots = text;
  }
  EXPECT_EQ(warnings, GetParam().warnings);
  EXPECT_EQ(boots, GetParam().boots);
}

board with(void (*change)(board&)) {
  board b;
  change(b);
  return b;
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
const std::string pending = ", but its entry is pending verify (an OTA update that its app never confirmed): the "
                            "bootloader rolls it back and boots ";
const std::string to_ota_0 = ": the bootloader falls back to " + ota_0 + ", so the image boots that app instead";
const std::string none_boots = ": no other app passes the bootloader's checks, so the image will not boot";

INSTANTIATE_TEST_SUITE_P(
    Cases, BootVerdict,
    testing::Values(
        // bootloader_utility_get_selected_boot_partition: a bootloader built with app rollback
        // turns a pending-verify entry into aborted, and the other entry selects.
        verdict_case{"pending_update_rolls_back_to_the_previous_slot",
                     with([](board& b) { b.e0 = {1, state_valid}; b.e1 = {2, state_pending_verify}; }),
                     {"otadata selects " + ota_1 + pending + ota_0 + " instead"},
                     runs("ota_0", "0x20000") + " (after rolling back " + ota_1 + ")" + desc("ota_0")},
        // ... and with no other valid entry, the factory app.
        verdict_case{"first_pending_update_rolls_back_to_the_factory_app",
                     with([](board& b) { b.e0 = {1, state_pending_verify}; }),
                     {"otadata selects " + ota_0 + pending + factory + " instead"},
                     runs("factory", "0x10000") + " (after rolling back " + ota_0 + ")" + desc("factory")},
        // A pending entry that the newer one outranks changes nothing.
        verdict_case{"pending_entry_outranked_by_a_newer_one",
                     with([](board& b) { b.e0 = {1, state_pending_verify}; b.e1 = {2, state_valid}; }), {},
                     runs("ota_1", "0x30000") + desc("ota_1")},
        verdict_case{"new_entry_boots_its_slot", with([](board& b) { b.e0 = {1, state_new}; }), {},
                     runs("ota_0", "0x20000") + desc("ota_0")},
        // bootloader_common_ota_select_invalid: aborted is invalid.
        verdict_case{"aborted_entry_is_passed_over",
                     with([](board& b) { b.e0 = {1, state_valid}; b.e1 = {2, state_aborted}; }), {},
                     runs("ota_0", "0x20000") + desc("ota_0")},
        // bootloader_utility_load_boot_image: down from the selected slot to the factory app...
        verdict_case{"selected_slot_fails_and_the_slot_below_boots",
                     with([](board& b) { b.e1 = {2, state_valid}; b.images["ota_1"] = {}; }),
                     {"the app the bootloader selects, " + ota_1 + ", is blank" + to_ota_0},
                     runs("ota_0", "0x20000") + " (after " + ota_1 + " fails)" + desc("ota_0")},
        verdict_case{"slots_below_fail_too_and_the_factory_app_boots",
                     with([](board& b) {
                       b.e1 = {2, state_valid};
                       b.images["ota_1"] = {};
                       b.images["ota_0"] = not_an_image();
                     }),
                     {"the app the bootloader selects, " + ota_1 + ", is blank: the bootloader falls back to " +
                          factory + ", so the image boots that app instead",
                      "app " + ota_0 + " is not an app image (its first byte is 0x5a, not 0xe9): that app will not "
                      "boot from the image"},
                     runs("factory", "0x10000") + " (after " + ota_1 + " fails)" + desc("factory")},
        // ... then up through the OTA slots...
        verdict_case{"factory_app_fails_and_the_slots_are_tried_upwards",
                     with([](board& b) { b.images["factory"] = {}; b.images["ota_0"] = {}; }),
                     {"the app the bootloader selects, " + factory + ", is blank: the bootloader falls back to " +
                          ota_1 + ", so the image boots that app instead"},
                     runs("ota_1", "0x30000") + " (after " + factory + " fails)" + desc("ota_1")},
        // ... then the test app, as the last resort.
        verdict_case{"test_app_as_the_last_resort",
                     with([](board& b) {
                       b.layout.resize(4);
                       b.layout.push_back({"test", 0, 0x20, 0x20000, 0x10000});
                       b.images["factory"] = {};
                     }),
                     {"the app the bootloader selects, " + factory +
                      ", is blank: the bootloader falls back to partition 'test' at 0x20000, so the image boots "
                      "that app instead"},
                     runs("test", "0x20000") + " (after " + factory + " fails)" + desc("test")},
        verdict_case{"no_app_loads",
                     with([](board& b) {
                       b.images["factory"] = {};
                       b.images["ota_0"] = {};
                       b.images["ota_1"] = {};
                     }),
                     {"the app the bootloader selects, " + factory + ", is blank" + none_boots},
                     "boots no app: none of those the bootloader tries passes its checks"},
        // bootloader_common_read_otadata: fewer than two sectors, and the bootloader resets.
        verdict_case{"otadata_smaller_than_its_two_entries",
                     with([](board& b) { b.layout[1].size = 0x1000; }),
                     {"the otadata partition 'otadata' at 0xd000 is 0x1000 bytes, smaller than the 0x2000 its two "
                      "entries take: the bootloader refuses it and resets in a loop, so the image will not boot"},
                     "boots no app: otadata is smaller than 0x2000 bytes"},
        // bootloader_utility_load_boot_image tries the slots only up to the count of OTA apps.
        verdict_case{"only_ota_1_with_blank_otadata",
                     with([](board& b) { b.layout = {b.layout[0], b.layout[1], b.layout[2], {"ota_1", 0, 0x11, 0x10000, 0x10000}}; }),
                     {"the bootloader finds no app to try: without an otadata entry that selects one it tries the "
                      "factory app and the OTA slots from ota_0 up to the table's count of OTA apps, and the table's "
                      "apps are none of these, so the image will not boot"},
                     "boots no app: the bootloader tries none of the table's apps"},
        verdict_case{"ota_1_and_ota_2_with_blank_otadata_boot_ota_1",
                     with([](board& b) {
                       b.layout = {b.layout[0], b.layout[1], b.layout[2], {"ota_1", 0, 0x11, 0x10000, 0x10000},
                                   {"ota_2", 0, 0x12, 0x20000, 0x10000}};
                     }),
                     {}, runs("ota_1", "0x10000") + desc("ota_1")},
        // esp_image_format.c: the first segment holds the app description.
        verdict_case{"first_segment_too_short_for_the_app_description",
                     with([](board& b) { b.images["factory"] = app_of(0x0000, {{0x3F400020, 0x80}, {0x400D00B0, 0x100}}); }),
                     {"the app the bootloader selects, " + factory + ", has a first segment of 0x80 bytes, too short "
                      "for the 256-byte app description the bootloader reads there" + to_ota_0},
                     runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")},
        verdict_case{"esp32_c6_app_without_its_description",
                     with([](board& b) {
                       b.chip = 0x000D;
                       b.bootloader_at = 0x0;
                       b.size_freq = 0x20;  // 4 MB, 80m for the C6
                       b.images["factory"] = app_of(0x000D, {{0x42000020, 0x140}, {0x42000168, 0x100}});
                     }),
                     {"the app the bootloader selects, " + factory + ", has no app description (magic 0xabcd5432 at "
                      "the start of its first segment), which the ESP32-C6 bootloader requires" + to_ota_0},
                     runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")},
        verdict_case{"esp32_app_without_a_description_boots",
                     with([](board& b) { b.images["factory"] = app_of(0x0000, {{0x3F400020, 0x140}, {0x400D0168, 0x100}}); }),
                     {}, runs("factory", "0x10000")},
        // verify_segment_header: a mapped segment's flash offset and address agree in the MMU page.
        verdict_case{"mapped_segment_off_its_page",
                     with([](board& b) { b.images["factory"] = app_of(0x0000, {{0x3F400020, 0x140}, {0x400D0020, 0x100}}); }),
                     {"the app the bootloader selects, " + factory + ", has segment 1 mapped at 0x400d0020 from flash "
                      "offset 0x10168, which differ modulo its 0x10000-byte MMU page" + to_ota_0},
                     runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")},
        // At 0x12000 the app lies on an 8 KiB page, not on a 64 KiB one.
        verdict_case{"page_of_8_kib_from_the_app_description",
                     with([](board& b) {
                       b.chip = 0x000D;
                       b.bootloader_at = 0x0;
                       b.size_freq = 0x20;
                       b.layout[3] = {"factory", 0, 0x00, 0x12000, 0xe000};
                       b.images["factory"] = app_with_page(0x000D, 13);
                     }),
                     {}, "boots app partition 'factory' at 0x12000: project 'paged', version '1.0.0', built Dec 20 "
                         "2026 12:00:00, ESP-IDF v5.1.2"},
        verdict_case{"page_of_64_kib_where_the_description_gives_none",
                     with([](board& b) {
                       b.chip = 0x000D;
                       b.bootloader_at = 0x0;
                       b.size_freq = 0x20;
                       b.layout[3] = {"factory", 0, 0x00, 0x12000, 0xe000};
                       b.images["factory"] = app_with_page(0x000D, 0);
                     }),
                     {"the app the bootloader selects, partition 'factory' at 0x12000, has segment 0 mapped at "
                      "0x42000020 from flash offset 0x12020, which differ modulo its 0x10000-byte MMU page" + to_ota_0},
                     runs("ota_0", "0x20000") + " (after partition 'factory' at 0x12000 fails)" + desc("ota_0")},
        // verify_load_addresses: a loaded segment lies inside one of the chip's RAM ranges
        // (ESP32 IRAM ends at 0x400aa000).
        verdict_case{"segment_loaded_past_the_end_of_iram",
                     with([](board& b) {
                       b.images["factory"] = app_of(0x0000, {{0x3F400020, 0x140}, {0x400D0168, 0x100}, {0x400A9F00, 0x200}});
                     }),
                     {"the app the bootloader selects, " + factory + ", has segment 2 loaded at 0x400a9f00-0x400aa100, "
                      "outside the ESP32's RAM (a bad load address range)" + to_ota_0},
                     runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")},
        verdict_case{"segments_loaded_up_to_the_end_of_iram_and_into_rtc_slow_memory",
                     with([](board& b) {
                       b.images["factory"] = app_of(0x0000, {{0x3F400020, 0x140}, {0x400D0168, 0x100},
                                                             {0x400A9F00, 0x100}, {0x50000000, 0x2000}});
                     }),
                     {}, runs("factory", "0x10000")},
        // process_checksum / process_appended_hash_and_sig: any non-zero byte 23 appends the digest.
        verdict_case{"hash_byte_2_with_its_digest", with([](board& b) { b.images["factory"] = hash_byte_2(true); }), {},
                     runs("factory", "0x10000") + desc("factory")},
        verdict_case{"hash_byte_2_without_a_digest", with([](board& b) { b.images["factory"] = hash_byte_2(false); }),
                     {"the app the bootloader selects, " + factory + ", has a SHA-256 that does not match its contents "
                      "(stored at 0x10270)" + to_ota_0},
                     runs("ota_0", "0x20000") + " (after " + factory + " fails)" + desc("ota_0")},
        // image_load: an app partition over 16 MiB, on chips that map no more.
        verdict_case{"esp32_app_partition_over_16_mib",
                     with([](board& b) {
                       b.size_freq = 0x5F;  // 32 MB
                       b.layout.resize(3);
                       b.layout.push_back({"factory", 0, 0x00, 0x10000, 0x1100000});
                       b.size = 0x1200000;
                     }),
                     {"the app the bootloader selects, " + factory + ", is in a partition of 0x1100000 bytes, larger "
                      "than the 16 MiB the ESP32 bootloader loads an app from" + none_boots},
                     "boots no app: none of those the bootloader tries passes its checks"},
        verdict_case{"esp32_s3_app_partition_over_16_mib",
                     with([](board& b) {
                       b.chip = 0x0009;
                       b.bootloader_at = 0x0;
                       b.size_freq = 0x5F;
                       b.layout.resize(3);
                       b.layout.push_back({"factory", 0, 0x00, 0x10000, 0x1100000});
                       b.size = 0x1200000;
                     }),
                     {"the last partition ends at 0x1110000, past 16 MB: the image boots only on a board with a "
                      "flash of 32 MB or more, which few boards have"},
                     runs("factory", "0x10000") + desc("factory")},
        // The image's RF range, written as 0xFF, over the selected app's first bytes.
        verdict_case{"rf_partition_over_the_selected_app",
                     with([](board& b) {
                       b.layout[2] = {"phy_init", 1, 1, 0x30000, 0x1000};
                       b.e1 = {2, state_valid};
                     }),
                     {"the app the bootloader selects, " + ota_1 + ", is erased in the image from 0x30000, where the "
                      "image holds the RF data partition 'phy_init' at 0x30000 as 0xFF" + to_ota_0,
                      "the RF data partition 'phy_init' at 0x30000 overlaps " + ota_1 +
                          ": its 0xFF fill erases part of it in the image"},
                     runs("ota_0", "0x20000") + " (after " + ota_1 + " fails)" + desc("ota_0")},
        verdict_case{"rf_partition_over_the_selected_app_kept",
                     with([](board& b) {
                       b.layout[2] = {"phy_init", 1, 1, 0x30000, 0x1000};
                       b.e1 = {2, state_valid};
                     }),
                     {}, runs("ota_1", "0x30000") + desc("ota_1"), {"--keep-rf"}}),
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
  // The bootloader: chip revision v0.0 to v0.99 (bytes 15-18) and its esp_bootloader_desc_t.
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
            p + "chip ESP32-S3, bootloader at 0x0: dio 80m, 4 MB, valid, chip revision v0.0 to v0.99, ESP-IDF v5.3.1\n" +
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

}  // namespace
