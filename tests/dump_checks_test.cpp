// What flashimg finds in a whole dump before the user flashes it: end-to-end runs over dumps
// built to show one finding each, and check_dump's own report where the binary cannot show
// it (the details for --verbose, a table read at another offset).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "cli_fixture.h"
#include "checks/dump_checks.h"
#include "image/image_plan.h"
#include "formats/partition_table.h"

namespace {

using namespace cli;
using dump_builder::entry;
using bytes = std::vector<std::uint8_t>;

using dump_builder::board;

// The builder's board with ota_1 left blank: a bootloader where the chip has it, the table
// at 0x8000, otadata, a factory app and ota_0 of the same chip. Clean as it is built.
board base() {
  board b;
  b.images["ota_1"] = {};
  return b;
}

constexpr std::size_t factory_at = 0x10000;
constexpr std::size_t ota_0_at = 0x20000;

// The offset of the first data byte of segment index in the image at offset.
std::size_t segment_data(const bytes& d, std::size_t image, unsigned index) {
  std::size_t at = image + 24;
  for (unsigned i = 0; i < index; ++i) at += 8 + (d[at + 4] | d[at + 5] << 8 | d[at + 6] << 16);
  return at + 8;
}

// A dump and the table it holds at 0x8000, as the test built them: what the listing and the
// image must show is taken from these entries, not from the library's reading of the bytes.
struct made {
  bytes dump;
  std::vector<entry> table;
};

made of(const board& b) { return {dump_builder::build(b), b.layout}; }

struct check_case {
  std::string name;
  std::function<made()> make;
  std::vector<std::string> warnings;  // exactly these, in this order
};

void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

class DumpCheck : public Cli, public testing::WithParamInterface<check_case> {};

// One block per entry as the README shows the listing: printf's %#06x, %#04x and %#010x, the
// label's bytes up to its first NUL padded to 16, an empty line after each.
std::string listing_of(const std::vector<entry>& table) {
  std::string out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const entry& e = table[i];
    const std::string label = e.label.substr(0, std::min(e.label.find('\0'), std::size_t{16}));
    char block[256];
    std::snprintf(block, sizeof block,
                  "partition %zu:\n\tmagic=%#06x\n\ttype=%#04x\n\tsubtype=%#04x\n"
                  "\t[pos.offset=%#010x, pos.size=%#010x]\n\tlabel='%-16s'\n\tflags=%#010x\n\n",
                  i, unsigned{e.magic}, unsigned{e.type}, unsigned{e.subtype}, unsigned{e.offset}, unsigned{e.size},
                  label.c_str(), unsigned{e.flags});
    out += block;
  }
  return out;
}

// The dump up to the largest end of an entry, the last RF data entry's range 0xFF.
bytes image_from(const made& m) {
  std::uint64_t end = 0;
  const entry* rf = nullptr;
  for (const entry& e : m.table) {
    end = std::max(end, std::uint64_t{e.offset} + e.size);
    if (e.type == 1 && e.subtype == 1) rf = &e;
  }
  return image_of(m.dump, end, rf ? rf->offset : 0, rf ? rf->size : 0);
}

// Every finding is a warning line: the listing, the command line, the image and the exit
// status are those of any run, and a clean dump prints nothing at all on stderr.
TEST_P(DumpCheck, WarnsAndChangesNothingElse) {
  const made m = GetParam().make();
  write_bytes(dir_ / "flash.bin", m.dump);
  const result r = run({"flash.bin"});
  std::string err;
  for (const std::string& w : GetParam().warnings) err += "flashimg: flash.bin: warning: " + w + "\n";
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, listing_of(m.table) + "\n" + write_flash("flash.img"));
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_from(m));
  EXPECT_TRUE(read_bytes(dir_ / "flash.bin") == m.dump);
}

template <typename F>
std::function<made()> with(board b, F change) {
  return [b, change]() mutable {
    change(b);
    return of(b);
  };
}

template <typename F>
std::function<made()> edited(board b, F change) {
  return [b, change]() {
    made m = of(b);
    change(m.dump);
    return m;
  };
}

std::function<made()> as_built(board b) {
  return [b] { return of(b); };
}

board chip(std::uint16_t id, std::uint64_t at) {
  board b = base();
  b.chip = id;
  b.bootloader_at = at;
  return b;
}

// bootloader_utility_load_boot_image: when the app it selects fails, the board fixture's ota_0 loads.
const std::string to_ota_0 = ": the bootloader falls back to partition 'ota_0' at 0x20000, so the image boots that app instead";

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpCheck,
    testing::Values(
        check_case{"clean_esp32_bootloader_at_0x1000", as_built(base()), {}},
        check_case{"clean_esp32_s2_bootloader_at_0x1000", as_built(chip(0x0002, 0x1000)), {}},
        check_case{"clean_esp32_s3_bootloader_at_0x0", as_built(chip(0x0009, 0x0)), {}},
        check_case{"clean_esp32_c3_bootloader_at_0x0", as_built(chip(0x0005, 0x0)), {}},
        check_case{"clean_esp32_c6_bootloader_at_0x0_where_80m_has_code_0",
                   with(chip(0x000D, 0x0), [](board& b) { b.size_freq = 0x20; }), {}},
        check_case{"clean_esp32_p4_bootloader_at_0x2000", as_built(chip(0x0012, 0x2000)), {}},
        check_case{"clean_esp32_c5_bootloader_at_0x2000", as_built(chip(0x0017, 0x2000)), {}},
        check_case{"no_bootloader",
                   edited(base(), [](bytes& d) { std::fill_n(d.begin(), 0x8000, 0xFF); }),
                   {"there is no bootloader at 0x0, 0x1000 or 0x2000: this is not a whole-flash dump (but a "
                    "merged or app-only image) or its flash is encrypted, so the image will not boot"}},
        check_case{"bootloader_of_a_chip_that_sits_elsewhere",
                   // An ESP32-S3 bootloader at 0x1000 is not where that chip looks for one.
                   as_built(chip(0x0009, 0x1000)),
                   {"there is no bootloader at 0x0, 0x1000 or 0x2000: this is not a whole-flash dump (but a "
                    "merged or app-only image) or its flash is encrypted, so the image will not boot"}},
        check_case{"flipped_byte_in_the_app_that_boots",
                   edited(base(), [](bytes& d) { d[segment_data(d, factory_at, 1) + 5] ^= 0x10; }),
                   {"the app the bootloader selects, partition 'factory' at 0x10000, has a bad checksum (0xbb at 0x1026f, "
                    "the segments give 0xab)" + to_ota_0}},
        check_case{"two_flipped_bits_keep_the_checksum_but_not_the_sha256",
                   edited(base(), [](bytes& d) {
                     d[segment_data(d, factory_at, 1) + 5] ^= 0x10;
                     d[segment_data(d, factory_at, 1) + 9] ^= 0x10;
                   }),
                   {"the app the bootloader selects, partition 'factory' at 0x10000, has a SHA-256 that does not match "
                    "its contents (stored at 0x10270)" + to_ota_0}},
        check_case{"flipped_byte_in_the_bootloader",
                   edited(base(), [](bytes& d) { d[segment_data(d, 0x1000, 0) + 3] ^= 1; }),
                   {"the ESP32 bootloader at 0x1000 has a bad checksum (0x1f at 0x4c3f, the segments give "
                    "0x1e): the image will not boot"}},
        check_case{"flipped_byte_in_an_app_that_does_not_boot",
                   edited(base(), [](bytes& d) { d[segment_data(d, ota_0_at, 0) + 300] ^= 1; }),
                   {"app partition 'ota_0' at 0x20000 has a bad checksum (0xda at 0x2026f, the segments give "
                    "0xdb): that app will not boot from the image"}},
        check_case{"truncated_app",
                   [] {
                     board b = base();
                     b.layout[3].size = 0x1000;  // factory: the app's code ends past it
                     b.layout.push_back({"storage", 1, 0x82, 0x11000, 0xf000});
                     made m = of(b);
                     dump_builder::put(m.dump, factory_at, dump_builder::encode(dump_builder::app(0, 0x2000, "big")));
                     return m;
                   },
                   {"the app the bootloader selects, partition 'factory' at 0x10000, is truncated (segment 1 ends at "
                    "0x12168, past its end at 0x11000)" + to_ota_0}},
        check_case{"app_built_for_another_chip",
                   edited(base(), [](bytes& d) {
                     dump_builder::put(d, factory_at, dump_builder::encode(dump_builder::app(0x0009)));
                   }),
                   {"the app the bootloader selects, partition 'factory' at 0x10000, is built for ESP32-S3, but the "
                    "bootloader is for ESP32" + to_ota_0}},
        check_case{"the_app_that_boots_is_blank",
                   edited(base(), [](bytes& d) { std::fill_n(d.begin() + factory_at, 0x10000, 0xFF); }),
                   {"the app the bootloader selects, partition 'factory' at 0x10000, is blank" + to_ota_0}},
        check_case{"noise_where_the_app_should_be",
                   edited(base(), [](bytes& d) {
                     dump_builder::put(d, factory_at, dump_builder::noise_bytes(0x10000, 3));
                     d[factory_at] = 0x5A;
                   }),
                   {"the app the bootloader selects, partition 'factory' at 0x10000, is not an app image (its first byte "
                    "is 0x5a, not 0xe9)" + to_ota_0}},
        check_case{"otadata_selects_ota_0", with(base(), [](board& b) { b.e0 = {1}; }), {}},
        check_case{"otadata_selects_ota_1_which_is_blank", with(base(), [](board& b) { b.e1 = {2}; }),
                   {"the app the bootloader selects, partition 'ota_1' at 0x30000, is blank" + to_ota_0}},
        check_case{"otadata_larger_sequence_number_wins", with(base(), [](board& b) { b.e0 = {4}; b.e1 = {3}; }),
                   {"the app the bootloader selects, partition 'ota_1' at 0x30000, is blank" + to_ota_0}},
        check_case{"otadata_sequence_wraps_to_ota_0", with(base(), [](board& b) { b.e0 = {1}; b.e1 = {3}; }), {}},
        check_case{"otadata_selects_a_slot_the_table_lacks",
                   with(base(), [](board& b) {
                     b.e0 = {2};
                     b.layout.pop_back();  // ota_1
                     b.layout.push_back({"ota_2", 0, 0x12, 0x30000, 0x10000});
                   }),
                   {"otadata selects OTA slot 1, but the table has no app partition of subtype 0x11: the "
                    "bootloader boots partition 'ota_0' at 0x20000 instead"}},
        check_case{"otadata_entry_with_a_bad_crc_is_ignored",
                   edited([] { board b = base(); b.e1 = {2}; return b; }(), [](bytes& d) { d[0xd000 + 0x1000 + 28] ^= 1; }),
                   {}},
        check_case{"otadata_entry_marked_invalid_is_ignored",
                   edited(base(), [](bytes& d) { dump_builder::put(d, 0xd000, dump_builder::otadata({2, dump_builder::state_invalid}, {})); }),
                   {}},
        check_case{"signed_bootloader",
                   edited(base(), [](bytes& d) {
                     const std::size_t length = dump_builder::encode(dump_builder::bootloader_of(base())).size();
                     dump_builder::put(d, 0x1000 + (length + 0xFFF) / 0x1000 * 0x1000, dump_builder::signature_block(3));
                   }),
                   {"the bootloader is signed (a secure boot v2 signature block follows it): on a blank board "
                    "it may enable secure boot and burn eFuses for good, and on a board with another key it "
                    "will not boot"}},
        check_case{"signature_block_with_a_bad_crc_is_not_one",
                   edited(base(), [](bytes& d) {
                     const std::size_t length = dump_builder::encode(dump_builder::bootloader_of(base())).size();
                     bytes block = dump_builder::signature_block();
                     block[1196] ^= 1;
                     dump_builder::put(d, 0x1000 + (length + 0xFFF) / 0x1000 * 0x1000, block);
                   }),
                   {}},
        check_case{"secure_boot_v1_digest_before_an_esp32_bootloader",
                   edited(base(), [](bytes& d) { dump_builder::put(d, 0x0, dump_builder::noise_bytes(64, 9)); }),
                   {"flash 0x0-0xfff before the ESP32 bootloader is not erased: it likely holds a secure boot v1 "
                    "digest, so on a blank board the bootloader makes a new key, burns eFuses, rewrites the digest "
                    "and turns secure boot on for good, and on a board whose secure boot is already on it will not "
                    "boot"}},
        // A readable table was not encrypted, and is_partition_encrypted honours the flag only
        // with flash encryption on: the flag binds nothing.
        check_case{"encrypted_partition_with_data_in_plaintext_flash",
                   with(base(), [](board& b) { b.layout[0].flags = 1; }), {}},
        check_case{"encrypted_partition_still_erased",
                   with(base(), [](board& b) { b.layout.push_back({"spare", 1, 0x81, 0x40000 - 0x1000, 0x1000, 1}); }),
                   {}},
        check_case{"nvs_keys_with_keys_in_plaintext_flash",
                   [] {
                     board b = base();
                     b.layout.push_back({"nvs_keys", 1, 4, 0x3f000, 0x1000});
                     made m = of(b);
                     dump_builder::put(m.dump, 0x3f000, dump_builder::noise_bytes(64, 4));
                     return m;
                   },
                   {}},
        check_case{"table_at_0x10000_with_garbage_at_0x8000",
                   [] {
                     board b = base();
                     for (entry& e : b.layout) e.offset += 0x10000;
                     b.size = 0x50000;
                     made m = of(b);
                     dump_builder::put(m.dump, 0x10000, dump_builder::table(b.layout));
                     // At 0x8000, one entry of foreign magic that lists nothing, then erased flash.
                     m.table = {{"", 0x5A, 0x00, 0, 0, 0, 0x9C3E}};
                     dump_builder::put(m.dump, 0x8000, dump_builder::table(m.table, dump_builder::ending::erased));
                     return m;
                   },
                   {"the table has no app partition, so nothing can boot from the image",
                    "entry 0 has magic 0x9c3e, not 0x50aa: this is likely encrypted flash, not a whole-flash "
                    "dump, or a table built for another offset than 0x8000",
                    "a partition table with a matching checksum is at 0x10000, not at 0x8000: run flashimg "
                    "with --partition-table-offset 0x10000 to read that one",
                    "the table lists 1 partition, but none ends past 0x0: the image will be empty"}},
        // bootloader_utility_load_boot_image: with no app partition there is nothing to load.
        check_case{"no_app_partition", with(base(), [](board& b) { b.layout.resize(3); }),
                   {"the table has no app partition, so nothing can boot from the image"}},
        check_case{"header_flash_size_smaller_than_the_table",
                   with(base(), [](board& b) {
                     b.size_freq = 0x0F;  // 1 MB
                     b.size = 0x110000;
                     b.layout.push_back({"storage", 1, 0x82, 0x40000, 0xd0000});
                   }),
                   {"the last partition ends at 0x110000, past the 1 MB flash size in the bootloader's header: "
                    "the bootloader will refuse this table, so the image will not boot"}},
        check_case{"esp32_c2_bootloader_where_80m_is_no_frequency",
                   as_built(chip(0x000C, 0x0)),
                   {"esptool.py does not accept the printed command's --flash_freq 80m for the ESP32-C2: run "
                    "flashimg with --flash-freq keep to write the image with its bootloader's own settings"}},
        check_case{"esp32_h2_bootloader_where_80m_is_no_frequency",
                   as_built(chip(0x0010, 0x0)),
                   {"esptool.py does not accept the printed command's --flash_freq 80m for the ESP32-H2: run "
                    "flashimg with --flash-freq keep to write the image with its bootloader's own settings"}},
        check_case{"esp32_s3_bootloader_at_qio_40m",
                   with(chip(0x0009, 0x0), [](board& b) {
                     b.flash_mode = 0;
                     b.size_freq = 0x20;
                   }),
                   {"the printed command makes esptool.py rewrite the ESP32-S3 bootloader's header from qio 40m "
                    "to dio 80m, which this board's flash may not run: run flashimg with --flash-mode keep "
                    "--flash-freq keep to keep the dump's settings"}},
        check_case{"esp32_bootloader_at_qio_40m_is_not_rewritten",
                   with(base(), [](board& b) {
                     b.flash_mode = 0;
                     b.size_freq = 0x20;
                   }),
                   {}},
        check_case{"rf_partition_over_the_bootloader",
                   with(base(), [](board& b) { b.layout[2] = {"phy_init", 1, 1, 0x2000, 0x1000}; }),
                   {"the RF data partition 'phy_init' at 0x2000 overlaps the bootloader: its 0xFF fill erases "
                    "it in the image, so the image will not boot"}},
        check_case{"rf_partition_over_another_partition",
                   with(base(), [](board& b) { b.layout[2] = {"phy_init", 1, 1, 0xc000, 0x1000}; }),
                   {"the RF data partition 'phy_init' at 0xc000 overlaps partition 'nvs' at 0x9000: its 0xFF "
                    "fill erases part of it in the image"}},
        check_case{"labels_are_printed_as_one_line",
                   edited([] { board b = base(); b.layout[3].label = "fac\ntory\\"; return b; }(),
                          [](bytes& d) { std::fill_n(d.begin() + factory_at, 0x10000, 0xFF); }),
                   {"the app the bootloader selects, partition 'fac\\x0atory\\x5c' at 0x10000, is blank" + to_ota_0}}),
    [](const auto& info) { return info.param.name; });

// With --verbose the driver prints the details: what was found, also when all is well.
TEST(DumpDetails, SayWhatWasFoundOnACleanDump) {
  board b = base();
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
                "chip ESP32, bootloader at 0x1000: dio 80m, 4 MB, valid, chip revision v0.0 and later",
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

// The table at another offset, as --partition-table-offset reads it: the same dump that
// warns without the option is clean with it, and its image is made from that table.
TEST_F(Cli, TableReadAtAnotherOffsetIsChecked) {
  board b = base();
  for (entry& e : b.layout) e.offset += 0x10000;
  b.size = 0x50000;
  bytes d = dump_builder::build(b);
  dump_builder::put(d, 0x10000, dump_builder::table(b.layout));
  dump_builder::put(d, 0x8000, dump_builder::noise_bytes(3072, 5));
  write_bytes(dir_ / "flash.bin", d);

  const result r = run({"--partition-table-offset", "0x10000", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, listing_of(b.layout) + "\n" + write_flash("flash.img"));
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(d, 0x50000, 0x1f000, 0x1000));

  const result verbose = run({"-v", "--partition-table-offset=65536", "flash.bin"});
  EXPECT_EQ(verbose.out, r.out);
  EXPECT_NE(verbose.err.find("flashimg: flash.bin: boots app partition 'factory' at 0x20000: project 'factory', "
                             "version '1.0.0', built Dec 20 2026 12:00:00, ESP-IDF v5.1.2\n"),
            std::string::npos);
  EXPECT_EQ(verbose.err.find("warning"), std::string::npos);

  const result without = run({"flash.bin"});
  EXPECT_NE(without.err.find("warning: a partition table with a matching checksum is at 0x10000, not at 0x8000: "
                             "run flashimg with --partition-table-offset 0x10000 to read that one\n"),
            std::string::npos);
}

}  // namespace
