// The rules a run follows where the bootloader, esptool.py or the firmware would treat the
// image otherwise than the dump suggests: tables the bootloader refuses, the flash size as
// esptool.py writes it, flash encryption, signed apps and anti-rollback, the RF partition's
// PHY init data, and inputs that are not whole-flash dumps. End-to-end runs of the binary on
// dumps built here; each case names the ESP-IDF function whose rule it follows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace cli;
using dump_builder::entry;
using bytes = std::vector<std::uint8_t>;

using dump_builder::board;

// The builder's board with storage in place of ota_1, clean as it is built: a bootloader
// where the chip has it, the table at 0x8000, erased otadata (the factory app boots), a
// factory app and ota_0, data in nvs.
board base() {
  board b;
  b.layout[5] = {"storage", 1, 0x82, 0x30000, 0x10000};
  return b;
}

constexpr std::size_t factory_at = 0x10000;
// dump_builder::app's image: header, two segments, checksum at 0x26f, then the SHA-256.
constexpr std::size_t app_length = 0x290;

board s3() {
  board b = base();
  b.chip = 0x0009;
  b.bootloader_at = 0x0;
  return b;
}

template <typename F>
std::function<bytes()> with(board b, F change) {
  return [b, change]() mutable {
    change(b);
    return dump_builder::build(b);
  };
}

template <typename F>
std::function<bytes()> edited(board b, F change) {
  return [b, change]() {
    bytes d = dump_builder::build(b);
    change(d);
    return d;
  };
}

// The table's 3072 bytes with entry index replaced by the 32 bytes given.
void put_entry(bytes& d, std::size_t index, const bytes& entry_bytes) { dump_builder::put(d, 0x8000 + index * 32, entry_bytes); }

bytes entry_of(std::uint16_t magic, std::uint8_t type, std::uint8_t subtype) {
  bytes e(32, 0xFF);
  e[0] = static_cast<std::uint8_t>(magic);
  e[1] = static_cast<std::uint8_t>(magic >> 8);
  e[2] = type;
  e[3] = subtype;
  return e;
}

// PHY init data as ESP-IDF writes it: the magic, 128 bytes of settings, the magic again.
bytes phy_init_data() {
  const bytes magic = {'P', 'H', 'Y', 'I', 'N', 'I', 'T', 0};
  bytes out = magic;
  const bytes settings = dump_builder::noise_bytes(128, 0x9111);
  out.insert(out.end(), settings.begin(), settings.end());
  out.insert(out.end(), magic.begin(), magic.end());
  return out;
}

// An ESP8266 image: an 8-byte header, each segment with its load address and length, zero
// padding and the checksum byte.
bytes esp8266_image(const std::vector<std::pair<std::uint32_t, bytes>>& segments) {
  bytes out = {0xE9, static_cast<std::uint8_t>(segments.size()), 0x02, 0x20};
  dump_builder::put_le(out, 0x40100004, 4);
  std::uint8_t checksum = 0xEF;
  for (const auto& [load, data] : segments) {
    dump_builder::put_le(out, load, 4);
    dump_builder::put_le(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    for (const std::uint8_t b : data) checksum ^= b;
  }
  while (out.size() % 16 != 15) out.push_back(0);
  out.push_back(checksum);
  return out;
}

// A bootloader with text in its data segment, as its log messages are.
std::function<bytes()> bootloader_saying(const std::string& text) {
  return edited(base(), [text](bytes& d) {
    dump_builder::image img = dump_builder::bootloader_of(base());
    std::copy(text.begin(), text.end(), img.segments[0].second.begin() + 0x40);
    dump_builder::put(d, 0x1000, dump_builder::encode(img));
  });
}

struct blank {
  std::size_t offset;
  std::size_t size;
};

struct rule_case {
  std::string name;
  std::function<bytes()> make;
  std::vector<std::string> args;      // before the dump
  std::vector<std::string> warnings;  // exactly these, in this order
  std::size_t image_end = 0x40000;    // the image: the dump's first bytes, with these erased
  std::vector<blank> erased = {{0xf000, 0x1000}};
};

void PrintTo(const rule_case& c, std::ostream* os) { *os << c.name; }

class Rule : public Cli, public testing::WithParamInterface<rule_case> {};

// Every finding is a warning line before the write_flash line: the image and the status are
// those of any run, and a dump the rules accept prints nothing on standard error.
TEST_P(Rule, WarnsAndWritesTheImage) {
  const bytes d = GetParam().make();
  write_bytes(dir_ / "flash.bin", d);
  std::vector<std::string> args = GetParam().args;
  args.push_back("flash.bin");
  const result r = run(args);
  std::string err;
  for (const std::string& w : GetParam().warnings) err += "flashimg: flash.bin: warning: " + w + "\n";
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, 0);
  bytes image(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(GetParam().image_end));
  for (const blank& b : GetParam().erased) std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(b.offset), b.size, 0xFF);
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image);
  EXPECT_TRUE(read_bytes(dir_ / "flash.bin") == d);
}

const std::string refused = ": the bootloader will refuse this table, so the image will not boot";

INSTANTIATE_TEST_SUITE_P(
    Cases, Rule,
    testing::Values(
        // esp_partition_table_verify: on past the checksum entry to an end entry.
        rule_case{"zero_padding_after_the_checksum_entry",
                  edited(base(), [](bytes& d) { put_entry(d, 7, bytes(32, 0x00)); }),
                  {},
                  {"entry 7, after the checksum entry, is neither a partition nor the end of the table (its magic "
                   "is 0x0000)" + refused}},
        rule_case{"second_checksum_entry",
                  edited(base(), [](bytes& d) {
                    std::copy_n(d.begin() + 0x8000 + 6 * 32, 32, d.begin() + 0x8000 + 8 * 32);
                    put_entry(d, 7, entry_of(0x50AA, 1, 0x82));
                  }),
                  {},
                  {"entry 8 is a second checksum entry" + refused}},
        rule_case{"end_entry_of_another_type",
                  edited(base(), [](bytes& d) { put_entry(d, 7, entry_of(0xFFFF, 0x00, 0xFF)); }),
                  {},
                  {"entry 7 ends the table with type 0x0 and subtype 0xff, not 0xff" + refused}},
        rule_case{"end_entry_of_another_subtype_without_a_checksum",
                  edited([] { board b = base(); b.table_end = dump_builder::ending::erased; return b; }(),
                         [](bytes& d) { put_entry(d, 6, entry_of(0xFFFF, 0xFF, 0x01)); }),
                  {},
                  {"entry 6 ends the table with type 0xff and subtype 0x1, not 0xff" + refused}},
        rule_case{"96_partitions_and_no_end",
                  with(base(), [](board& b) {
                    b.layout.resize(96, entry{"s", 1, 0x82, 0x30000, 0x100});
                    b.table_end = dump_builder::ending::erased;
                  }),
                  {},
                  {"the table's 96 entries are all partitions, with no end entry after them" + refused}},
        // A partition after the checksum entry is one the bootloader takes; it refuses nothing.
        rule_case{"partition_after_the_checksum_entry",
                  edited(base(), [](bytes& d) { put_entry(d, 7, dump_builder::encode(entry{"late", 1, 0x82, 0x30000, 0x1000})); }),
                  {},
                  {}},

        // bootloader_init's update_flash_config: a size code it does not know configures 2 MB.
        rule_case{"size_code_9_and_a_table_past_2_mb",
                  with(base(), [](board& b) {
                    b.size_freq = 0x9F;
                    b.size = 0x210000;
                    b.layout.push_back({"big", 1, 0x82, 0x40000, 0x1d0000});
                  }),
                  {},
                  {"the bootloader's header gives flash size code 0x9, which ESP-IDF's bootloader takes for 2 MB, and "
                   "the last partition ends at 0x210000, past it" + refused},
                  0x210000},
        rule_case{"size_code_9_and_a_table_inside_2_mb", with(base(), [](board& b) { b.size_freq = 0x9F; }), {}, {}},
        // esptool.py write_flash --flash_size detect writes the target's size into a header at 0.
        rule_case{"esp32_s3_header_of_1_mb_rewritten_by_detect",
                  with(s3(), [](board& b) {
                    b.size_freq = 0x0F;
                    b.size = 0x110000;
                    b.layout.push_back({"big", 1, 0x82, 0x40000, 0xd0000});
                  }),
                  {},
                  {},
                  0x110000},
        rule_case{"esp32_s3_header_of_1_mb_kept",
                  with(s3(), [](board& b) {
                    b.size_freq = 0x0F;
                    b.size = 0x110000;
                    b.layout.push_back({"big", 1, 0x82, 0x40000, 0xd0000});
                  }),
                  {"--flash-size", "keep"},
                  {"the last partition ends at 0x110000, past the 1 MB flash size in the bootloader's header" +
                   refused},
                  0x110000},
        rule_case{"esp32_header_of_1_mb_stays_whatever_the_command",
                  with(base(), [](board& b) {
                    b.size_freq = 0x0F;
                    b.size = 0x110000;
                    b.layout.push_back({"big", 1, 0x82, 0x40000, 0xd0000});
                  }),
                  {"--flash-size", "detect"},
                  {"the last partition ends at 0x110000, past the 1 MB flash size in the bootloader's header" +
                   refused},
                  0x110000},
        rule_case{"given_flash_size_smaller_than_the_image",
                  with(s3(), [](board& b) {
                    b.size = 0x110000;
                    b.layout.push_back({"big", 1, 0x82, 0x40000, 0xd0000});
                  }),
                  {"--flash-size", "1MB"},
                  {"the image ends at 0x110000, past the printed command's --flash_size 1MB: esptool.py will refuse "
                   "to write it"},
                  0x110000},
        rule_case{"esp32_s3_table_past_16_mb",
                  with(s3(), [](board& b) {
                    b.size_freq = 0x4F;
                    b.size = 0x1010000;
                    b.layout.push_back({"big", 1, 0x82, 0x40000, 0x1010000 - 0x40000});
                  }),
                  {},
                  {"the last partition ends at 0x1010000, past 16 MB: the image boots only on a board with a flash of "
                   "32 MB or more, which few boards have"},
                  0x1010000},

        // esptool.py rewrites the mode and frequency of a header at 0 unless told to keep them.
        rule_case{"esp32_s3_at_qio_40m_kept",
                  with(s3(), [](board& b) { b.flash_mode = 0; b.size_freq = 0x20; }),
                  {"--flash-mode", "keep", "--flash-freq", "keep"},
                  {}},
        rule_case{"esp32_s3_at_qio_40m_given_as_it_is",
                  with(s3(), [](board& b) { b.flash_mode = 0; b.size_freq = 0x20; }),
                  {"--flash-mode", "qio", "--flash-freq", "40m"},
                  {}},
        rule_case{"esp32_s3_at_qio_40m_with_only_the_frequency_kept",
                  with(s3(), [](board& b) { b.flash_mode = 0; b.size_freq = 0x20; }),
                  {"--flash-freq", "keep"},
                  {"the printed command makes esptool.py rewrite the ESP32-S3 bootloader's header from qio 40m to dio "
                   "40m, which this board's flash may not run: run flashimg with --flash-mode keep to keep the dump's "
                   "settings"}},
        rule_case{"esp32_c2_with_a_frequency_it_takes",
                  with(base(), [](board& b) { b.chip = 0x000C; b.bootloader_at = 0x0; }),
                  {"--flash-freq", "60m"},
                  {}},
        rule_case{"esp32_c2_with_a_frequency_it_does_not_take",
                  with(base(), [](board& b) { b.chip = 0x000C; b.bootloader_at = 0x0; }),
                  {"--flash-freq", "40m", "--flash-mode", "qio"},
                  {"esptool.py does not accept the printed command's --flash_freq 40m for the ESP32-C2: run flashimg "
                   "with --flash-mode keep --flash-freq keep to write the image with its bootloader's own settings"}},

        // bootloader_utility_load_boot_image: a bootloader built with flash encryption encrypts
        // the flash on its first boot (esp_flash_encrypt_contents, esp_flash_encrypt_enable).
        rule_case{"bootloader_built_with_flash_encryption",
                  bootloader_saying("Enabling of Flash encryption failed (%d)"),
                  {},
                  {"the bootloader is built with flash encryption (its messages say so): on a blank board's first "
                   "boot it encrypts the flash and burns eFuses, for good, and on a board whose flash encryption is "
                   "already on the image will not boot"}},
        rule_case{"bootloader_that_encrypts_the_contents",
                  bootloader_saying("Encryption flash contents failed (%d)"),
                  {},
                  {"the bootloader is built with flash encryption (its messages say so): on a blank board's first "
                   "boot it encrypts the flash and burns eFuses, for good, and on a board whose flash encryption is "
                   "already on the image will not boot"}},
        // process_appended_hash_and_sig: the signature sector at the next 4 KiB must fit.
        rule_case{"signed_app_whose_signature_fits",
                  edited(base(), [](bytes& d) { dump_builder::put(d, factory_at + 0x1000, dump_builder::signature_block()); }),
                  {},
                  {}},
        rule_case{"signed_app_whose_signature_sector_runs_past_its_partition",
                  [] {
                    board b = base();
                    b.layout[3].size = 0x1800;
                    bytes d = dump_builder::build(b);
                    dump_builder::put(d, factory_at + 0x1000, dump_builder::signature_block(3));
                    return d;
                  },
                  {},
                  {"app partition 'factory' at 0x10000 has its signature block at 0x11000, and its 4 KiB sector runs "
                   "past the partition's end at 0x11800: a bootloader that checks signatures refuses that app"}},
        // update_anti_rollback: the secure version of the app that boots goes into eFuses.
        rule_case{"app_that_boots_with_a_secure_version",
                  edited(base(), [](bytes& d) {
                    dump_builder::image app = dump_builder::app(0x0000, 0x100, "factory");
                    app.segments[0].second[4] = 2;
                    dump_builder::put(d, factory_at, dump_builder::encode(app));
                  }),
                  {},
                  {"the app that boots, partition 'factory' at 0x10000, has secure version 2: a bootloader with "
                   "anti-rollback burns it into the target's eFuses on the app's first valid boot, after which no app "
                   "of a lower secure version boots on that board"}},
        rule_case{"app_that_does_not_boot_with_a_secure_version",
                  edited(base(), [](bytes& d) {
                    dump_builder::image app = dump_builder::app(0x0000, 0x100, "ota_0");
                    app.segments[0].second[4] = 2;
                    dump_builder::put(d, 0x20000, dump_builder::encode(app));
                  }),
                  {},
                  {}},

        // esp_phy_load_init_data: firmware that reads its PHY settings from the partition.
        rule_case{"phy_init_data_erased",
                  edited(base(), [](bytes& d) { dump_builder::put(d, 0xf000, phy_init_data()); }),
                  {},
                  {"the RF data partition 'phy_init' at 0xf000 holds PHY init data, not the board's RF calibration "
                   "(which ESP-IDF keeps in NVS and redoes on another chip): firmware built to take its PHY settings "
                   "from this partition aborts when it starts Wi-Fi or Bluetooth and finds it erased, unless it was "
                   "built to restore the defaults; run flashimg with --keep-rf to write it as it is"}},
        rule_case{"phy_init_data_kept",
                  edited(base(), [](bytes& d) { dump_builder::put(d, 0xf000, phy_init_data()); }),
                  {"--keep-rf"},
                  {},
                  0x40000,
                  {}},
        rule_case{"phy_init_magic_without_its_end_is_no_phy_init_data",
                  edited(base(), [](bytes& d) {
                    bytes data = phy_init_data();
                    data.back() = 1;
                    dump_builder::put(d, 0xf000, data);
                  }),
                  {},
                  {}},
        // esp_partition_find_first: the firmware reads the first RF partition.
        rule_case{"two_rf_partitions_kept",
                  with(base(), [](board& b) {
                    b.layout.push_back({"phy_b", 1, 1, 0x40000, 0x1000});
                    b.size = 0x41000;
                  }),
                  {"--keep-rf"},
                  {},
                  0x41000,
                  {}},
        rule_case{"two_rf_partitions_the_first_with_phy_init_data",
                  [] {
                    board b = base();
                    b.layout.push_back({"phy_b", 1, 1, 0x40000, 0x1000});
                    b.size = 0x41000;
                    bytes d = dump_builder::build(b);
                    dump_builder::put(d, 0xf000, phy_init_data());
                    return d;
                  },
                  {},
                  {"the table has 2 RF data partitions: the image erases the last, partition 'phy_b' at 0x40000, but "
                   "the firmware reads the first, partition 'phy_init' at 0xf000, which the image keeps as the dump "
                   "has it"},
                  0x41000,
                  {{0x40000, 0x1000}}},

        // An ESP8266 bootloader at 0x0 has no extended header and no chip id.
        rule_case{"esp8266_dump_with_an_esp_idf_table",
                  edited(base(), [](bytes& d) {
                    std::fill_n(d.begin(), 0x8000, 0xFF);
                    dump_builder::put(d, 0x0, esp8266_image({{0x40100000, dump_builder::noise_bytes(0x400, 1)},
                                                             {0x3FFE8000, dump_builder::noise_bytes(0x40, 2)}}));
                    dump_builder::put(d, factory_at, esp8266_image({{0x40201010, dump_builder::noise_bytes(0x800, 3)}}));
                  }),
                  {},
                  {"this is an ESP8266 dump (its bootloader at 0x0 is in the ESP8266 image format, which has no chip "
                   "id), and flashimg's boot checks do not cover the ESP8266, whatever its table holds"}},
        rule_case{"esp8266_image_with_a_bad_checksum_is_not_one",
                  edited(base(), [](bytes& d) {
                    std::fill_n(d.begin(), 0x8000, 0xFF);
                    bytes image = esp8266_image({{0x40100000, dump_builder::noise_bytes(0x400, 1)}});
                    image.back() ^= 1;
                    dump_builder::put(d, 0x0, image);
                  }),
                  {},
                  {"there is no bootloader at 0x0, 0x1000 or 0x2000: this is not a whole-flash dump (but a merged or "
                   "app-only image) or its flash is encrypted, so the image will not boot"}}),
    [](const auto& info) { return info.param.name; });

// Inputs that do not hold every partition fail with status 2 and leave no image; what they
// are, when known, is said before the failure.
struct short_case {
  std::string name;
  std::function<bytes()> make;
  std::vector<std::string> warnings;
  std::string failure;  // the failure line's reason
};

void PrintTo(const short_case& c, std::ostream* os) { *os << c.name; }

class ShortInput : public Cli, public testing::WithParamInterface<short_case> {};

TEST_P(ShortInput, FailsSayingWhatItIs) {
  const bytes d = GetParam().make();
  write_bytes(dir_ / "flash.bin", d);
  const result r = run({"flash.bin"}, {.unprivileged = true});
  std::string err;
  for (const std::string& w : GetParam().warnings) err += "flashimg: flash.bin: warning: " + w + "\n";
  EXPECT_EQ(r.err, err + "flashimg: flash.bin: " + GetParam().failure + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find("write_flash"), std::string::npos);
  EXPECT_EQ(files(), std::set<std::string>{"flash.bin"});
}

const std::string merged_warning =
    "this is a merged image (a build's bootloader, table and apps in one file, ending where the app in partition "
    "'factory' at 0x10000 ends, short of the table's end at 0x40000), not a whole-flash dump: esptool.py writes it "
    "as it is, at 0, and flashimg does not turn it into an image";
const std::string cut_at_0x40000 =
    "partition 5 'storage' ends at 0x40000, past the end of the dump at ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortInput,
    testing::Values(
        // A build's merge_bin: bootloader, table and apps, ending with the last app.
        short_case{"merged_image",
                   edited(base(), [](bytes& d) { d.resize(factory_at + app_length); }),
                   {merged_warning},
                   cut_at_0x40000 + "0x10290: the dump is cut short; read the whole flash with esptool.py read_flash 0 "
                                    "0x100000 flash.bin"},
        short_case{"merged_image_padded_to_a_sector",
                   edited(base(), [](bytes& d) { d.resize(factory_at + 0x1000); }),
                   {merged_warning},
                   cut_at_0x40000 + "0x11000: the dump is cut short; read the whole flash with esptool.py read_flash 0 "
                                    "0x100000 flash.bin"},
        short_case{"dump_cut_inside_an_app",
                   edited(base(), [](bytes& d) { d.resize(factory_at + 0x100); }),
                   {},
                   cut_at_0x40000 + "0x10100: the dump is cut short; read the whole flash with esptool.py read_flash 0 "
                                    "0x100000 flash.bin"},
        short_case{"dump_cut_past_its_apps",
                   edited(base(), [](bytes& d) { d.resize(0x30000); }),
                   {},
                   cut_at_0x40000 + "0x30000: the dump is cut short; read the whole flash with esptool.py read_flash 0 "
                                    "0x100000 flash.bin"},
        // The flash to read is the table's end rounded up to a flash size.
        short_case{"dump_of_a_4_mb_table_cut_at_1_mb",
                   with(base(), [](board& b) {
                     b.size = 0x100000;
                     b.layout.push_back({"spiffs", 1, 0x82, 0x40000, 0x2d0000});
                   }),
                   {},
                   "partition 6 'spiffs' ends at 0x310000, past the end of the dump at 0x100000: the dump is cut "
                   "short; read the whole flash with esptool.py read_flash 0 0x400000 flash.bin"}),
    [](const auto& info) { return info.param.name; });

// An app image read as a dump: what lies at 0x8000 is its code, no table, and no bootloader
// is where a dump keeps one. It is named for what it is, and nothing calls it encrypted.
TEST_F(Cli, AppImageIsNamedForWhatItIs) {
  for (const std::uint16_t chip : {std::uint16_t{0x0000}, std::uint16_t{0x0009}}) {
    const bytes app = dump_builder::encode(dump_builder::app(chip, 0x10000, "blink", "2.1"));
    write_bytes(dir_ / "app.bin", app);
    const result r = run({"app.bin"});
    const std::string chip_name = chip == 0 ? "ESP32" : "ESP32-S3";
    EXPECT_EQ(r.err.find("flashimg: app.bin: warning: this is an app image (project 'blink', version '2.1', " +
                         chip_name + "), not a whole-flash dump: esptool.py writes it at its app partition's offset "
                         "(0x10000 in most tables), not at 0, and flashimg makes no bootable image of it\n"),
              0u)
        << r.err;
    EXPECT_EQ(r.err.find("encrypted"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no bootloader"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("bootloader at"), std::string::npos) << r.err;
    EXPECT_TRUE(read_bytes(dir_ / "app.bin") == app);
  }
}

// -v says what the rules found where nothing is wrong: the flash a target needs where
// esptool.py writes its size, and a signed app.
TEST_F(Cli, DetailsOfTheRules) {
  board b = s3();
  b.size = 0x110000;
  b.layout.push_back({"big", 1, 0x82, 0x40000, 0xd0000});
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
