// Inputs that are not whole-flash dumps of an ESP32, named for what they are: an ESP8266
// dump, a merged image, an app image, and dumps cut short, which fail.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dump_cases.h"

namespace {

using namespace cli;
using namespace dump_cases;

// dump_builder::app's image: header, two segments, checksum at 0x26f, then the SHA-256.
constexpr std::size_t app_length = 0x290;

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

INSTANTIATE_TEST_SUITE_P(
    Input, DumpCase,
    testing::Values(
        // An ESP8266 bootloader at 0x0 has no extended header and no chip id.
        dump_case{"esp8266_dump_with_an_esp_idf_table",
                  edited(with_storage(), [](bytes& d) {
                    std::fill_n(d.begin(), 0x8000, 0xFF);
                    dump_builder::put(d, 0x0, esp8266_image({{0x40100000, dump_builder::noise_bytes(0x400, 1)},
                                                             {0x3FFE8000, dump_builder::noise_bytes(0x40, 2)}}));
                    dump_builder::put(d, factory_at, esp8266_image({{0x40201010, dump_builder::noise_bytes(0x800, 3)}}));
                  }),
                  {"this is an ESP8266 dump (its bootloader at 0x0 is in the ESP8266 image format, which has no chip "
                   "id), and flashimg's boot checks do not cover the ESP8266, whatever its table holds"}, {}},
        dump_case{"esp8266_image_with_a_bad_checksum_is_not_one",
                  edited(with_storage(), [](bytes& d) {
                    std::fill_n(d.begin(), 0x8000, 0xFF);
                    bytes image = esp8266_image({{0x40100000, dump_builder::noise_bytes(0x400, 1)}});
                    image.back() ^= 1;
                    dump_builder::put(d, 0x0, image);
                  }),
                  {no_bootloader}, {}}),
    [](const auto& info) { return info.param.name; });

// Inputs that do not hold every partition fail with status 2 and leave no image; what they
// are, when known, is said before the failure.
struct short_case {
  std::string name;
  std::function<made()> make;
  std::vector<std::string> warnings;
  std::string failure;  // the failure line's reason
};

void PrintTo(const short_case& c, std::ostream* os) { *os << c.name; }

class ShortInput : public Cli, public testing::WithParamInterface<short_case> {};

TEST_P(ShortInput, FailsSayingWhatItIs) {
  const bytes d = GetParam().make().dump;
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
        // A merged image is no dump: it fails for what it is, before anything is listed.
        short_case{"merged_image",
                   edited(with_storage(), [](bytes& d) { d.resize(factory_at + app_length); }),
                   {},
                   merged_warning},
        short_case{"merged_image_padded_to_a_sector",
                   edited(with_storage(), [](bytes& d) { d.resize(factory_at + 0x1000); }),
                   {},
                   merged_warning},
        short_case{"dump_cut_inside_an_app",
                   edited(with_storage(), [](bytes& d) { d.resize(factory_at + 0x100); }),
                   {},
                   cut_at_0x40000 + "0x10100: the dump is cut short; read the whole flash with esptool.py read_flash 0 "
                                    "0x100000 flash.bin"},
        short_case{"dump_cut_past_its_apps",
                   edited(with_storage(), [](bytes& d) { d.resize(0x30000); }),
                   {},
                   cut_at_0x40000 + "0x30000: the dump is cut short; read the whole flash with esptool.py read_flash 0 "
                                    "0x100000 flash.bin"},
        // The flash to read is the table's end rounded up to a flash size.
        short_case{"dump_of_a_4_mb_table_cut_at_1_mb",
                   with(with_storage(), [](board& b) {
                     b.size = 0x100000;
                     b.layout.push_back({"spiffs", 1, 0x82, 0x40000, 0x2d0000});
                   }),
                   {},
                   "partition 6 'spiffs' ends at 0x310000, past the end of the dump at 0x100000: the dump is cut "
                   "short; read the whole flash with esptool.py read_flash 0 0x400000 flash.bin"}),
    [](const auto& info) { return info.param.name; });

// Inputs no output can make anything of fail every output the same way, before anything is
// printed or made: one line on standard error, status 2. An app image (what lies at 0x8000
// is its code, and nothing calls it encrypted), a merged image, an erased table, and the
// dump of a board with flash encryption on, whose every byte reads as noise.
struct input_case {
  std::string name;
  std::function<bytes()> make;
  std::function<std::string(const bytes&)> failure;  // the line's reason
};

void PrintTo(const input_case& c, std::ostream* os) { *os << c.name; }

class NoDump : public Cli, public testing::WithParamInterface<input_case> {};

TEST_P(NoDump, FailsEveryOutputTheSameWayBeforeAnyRow) {
  const bytes d = GetParam().make();
  write_bytes(dir_ / "in.bin", d);
  const std::string line = "flashimg: in.bin: " + GetParam().failure(d) + "\n";
  for (const std::vector<std::string>& mode :
       std::vector<std::vector<std::string>>{{}, {"--csv"}, {"--map"}, {"--nvs"}, {"--split", "parts"}, {"-v"}}) {
    std::vector<std::string> args = mode;
    args.push_back("in.bin");
    const result r = run(args, {.unprivileged = true});
    const std::string shown = mode.empty() ? "the image" : mode[0];
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, line) << shown;
    EXPECT_EQ(files(), std::set<std::string>{"in.bin"}) << shown;
  }
  EXPECT_TRUE(read_bytes(dir_ / "in.bin") == d);
}

std::string magic_of(const bytes& d) {
  char text[8];
  std::snprintf(text, sizeof text, "%#x", static_cast<unsigned>(d[0x8000] | d[0x8001] << 8));
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoDump,
    testing::Values(
        input_case{"esp32_app_image",
                   [] { return dump_builder::encode(dump_builder::app(0x0000, 0x10000, "blink", "2.1")); },
                   [](const bytes&) {
                     return std::string("this is an app image (project 'blink', version '2.1', ESP32), not a "
                                        "whole-flash dump: esptool.py writes it at its app partition's offset (0x10000 "
                                        "in most tables), not at 0, and flashimg makes no bootable image of it");
                   }},
        input_case{"esp32_s3_app_image",
                   [] { return dump_builder::encode(dump_builder::app(0x0009, 0x10000, "blink", "2.1")); },
                   [](const bytes&) {
                     return std::string("this is an app image (project 'blink', version '2.1', ESP32-S3), not a "
                                        "whole-flash dump: esptool.py writes it at its app partition's offset (0x10000 "
                                        "in most tables), not at 0, and flashimg makes no bootable image of it");
                   }},
        input_case{"merged_image",
                   [] {
                     bytes d = dump_builder::build(with_storage());
                     d.resize(factory_at + app_length);
                     return d;
                   },
                   [](const bytes&) {
                     return "this is a merged image (a build's bootloader, table and apps in one file, ending where "
                            "the app in partition 'factory' at 0x10000 ends, short of the table's end at 0x40000), "
                            "not a whole-flash dump: esptool.py writes it as it is, at 0, and flashimg does not turn "
                            "it into an image";
                   }},
        input_case{"erased_table",
                   [] { return bytes(0x20000, 0xFF); },
                   [](const bytes&) { return std::string("there is no partition table at 0x8000 (its first entry is erased)"); }},
        input_case{"encrypted_flash",
                   [] { return dump_builder::noise_bytes(0x40000, 7); },
                   [](const bytes& d) {
                     // Without its key, an encrypted dump goes back whole, to its own board.
                     return "there is no partition table at 0x8000 (its first entry has magic " + magic_of(d) +
                            ", not 0x50aa); this is likely encrypted flash: flashimg reads it with its key "
                            "(--flash-key FILE); without it, the dump restores only to the board it came from, whole: "
                            "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode keep "
                            "--flash_freq keep --flash_size keep 0 in.bin";
                   }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
