// The split's line on a used board: laid over flash that holds a former firmware's bytes,
// what the split's write_flash line (and its flash_args) leaves equals what the image's line
// leaves, within the image's length. esptool.py's write_flash is played here as its code
// (esptool/cmds.py: write_flash, _update_image_flash_params) does it, and an argument file
// as its expand_file_arguments (esptool/__init__.py) reads one: each line split as Python's
// shlex.split splits it, each path opened from where esptool.py runs:
// - --erase-all erases the whole flash first;
// - each file is padded with 0xFF to a multiple of 4 bytes, and the sectors it touches are
//   erased (from its address rounded down to 4 KiB to its end rounded up) before it is
//   written;
// - a file written at the chip's bootloader offset (ESP32: 0x1000, ESP32-S3: 0) that starts
//   with the image magic 0xE9 gets the line's --flash_mode in byte 2 and its --flash_size
//   and --flash_freq in byte 3, each unless "keep" (all three "keep": the header is left as
//   it is); where the header says a SHA-256 is appended (byte 23), the digest is made again
//   over the image up to it, as esptool 5 does;
// - two files in one sector are refused ("Detected overlap at address").
// merge_bin (esptool/cmds.py: merge_bin, raw format) writes the files at their addresses
// into one file from 0, 0xFF between them, each header mended as write_flash mends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/digest.h"
#include "cli_fixture.h"
#include "real_build_dump.h"

namespace {

using namespace cli;
using dump_builder::entry;
namespace fs = std::filesystem;

constexpr std::size_t sector = 0x1000;
constexpr std::size_t board_flash = 0x400000;  // what --flash_size detect finds: 4 MB

// esptool's codes for the header's byte 2 and 3 (FLASH_MODES, FLASH_SIZES and the chips'
// FLASH_FREQUENCY, the same for the ESP32 and the ESP32-S3).
const std::map<std::string, std::uint8_t> mode_codes = {{"qio", 0}, {"qout", 1}, {"dio", 2}, {"dout", 3}};
const std::map<std::string, std::uint8_t> freq_codes = {{"80m", 0xF}, {"40m", 0x0}, {"26m", 0x1}, {"20m", 0x2}};
const std::map<std::string, std::uint8_t> size_codes = {{"1MB", 0x00}, {"2MB", 0x10}, {"4MB", 0x20},
                                                        {"8MB", 0x30}, {"16MB", 0x40}, {"detect", 0x20}};

struct write_flash {
  std::string mode = "keep", freq = "keep", size = "keep";
  bool erase_all = false;
  std::vector<std::pair<std::size_t, std::string>> files;  // address, path from the work folder
};

// The words after write_flash: the options, then address and file pairs.
write_flash parse(const std::vector<std::string>& words) {
  write_flash w;
  std::size_t i = 0;
  while (i < words.size() && words[i].starts_with("-")) {
    const std::string& o = words[i++];
    if (o == "--flash_mode") w.mode = words.at(i++);
    else if (o == "--flash_freq") w.freq = words.at(i++);
    else if (o == "--flash_size") w.size = words.at(i++);
    else if (o == "--erase-all") w.erase_all = true;
    else EXPECT_EQ(o, "-z") << "an option the test does not play";
  }
  for (; i + 1 < words.size(); i += 2) w.files.emplace_back(std::stoul(words[i], nullptr, 0), words[i + 1]);
  EXPECT_EQ(i, words.size()) << "an address without a file";
  return w;
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// shlex.split(line) in POSIX mode, as expand_file_arguments calls it: words parted by white
// space, quotes and backslashes taken off, no comments.
std::vector<std::string> shlex_split(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      EXPECT_NE(end, std::string::npos) << "an open quote: " << line;
      word += line.substr(i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        word += line[i];
      }
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// expand_file_arguments: "@file" replaced by the words of each of its lines (f.readlines()).
std::vector<std::string> expand_file_arguments(const fs::path& args_file) {
  std::istringstream in(read_text(args_file));
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    for (std::string& w : shlex_split(line)) words.push_back(std::move(w));
  }
  return words;
}

// The printed line's write_flash, from the output's last line.
write_flash line_of(const std::string& out) {
  std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  std::vector<std::string> words = words_of(last);
  const auto at = std::find(words.begin(), words.end(), "write_flash");
  EXPECT_NE(at, words.end()) << out;
  return parse(std::vector<std::string>(at + 1, words.end()));
}

void set_header(std::vector<std::uint8_t>& image, const write_flash& w) {
  if (image.size() < 24 || image[0] != 0xE9 || (w.mode == "keep" && w.freq == "keep" && w.size == "keep")) return;
  if (w.mode != "keep") image[2] = mode_codes.at(w.mode);
  if (w.freq != "keep") image[3] = static_cast<std::uint8_t>((image[3] & 0xF0) | freq_codes.at(w.freq));
  if (w.size != "keep") image[3] = static_cast<std::uint8_t>((image[3] & 0x0F) | size_codes.at(w.size));
  if (image[23] != 1) return;
  // The digest follows the segments, the padding and the checksum byte.
  std::size_t at = 24;
  for (std::size_t s = 0; s < image[1]; ++s) {
    const std::size_t length = image[at + 4] | image[at + 5] << 8 | image[at + 6] << 16 | std::size_t{image[at + 7]} << 24;
    at += 8 + length;
  }
  at = (at / 16) * 16 + 16;
  ASSERT_LE(at + 32, image.size());
  const flashimg::sha256_sum digest = flashimg::sha256(std::span<const std::uint8_t>(image.data(), at));
  std::copy(digest.begin(), digest.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

// The flash after the line, over flash that held before; the line's paths are opened from dir.
std::vector<std::uint8_t> after(const write_flash& w, std::vector<std::uint8_t> flash, const fs::path& dir,
                                std::size_t bootloader_offset) {
  if (w.erase_all) std::fill(flash.begin(), flash.end(), 0xFF);
  std::size_t end = 0;
  std::set<std::size_t> addresses;
  for (const auto& [address, path] : w.files) {
    EXPECT_TRUE(addresses.insert(address).second) << "address named twice: " << address;
    std::vector<std::uint8_t> bytes = read_bytes(dir / path);
    bytes.resize((bytes.size() + 3) / 4 * 4, 0xFF);
    if (address == bootloader_offset) set_header(bytes, w);
    EXPECT_GE(address & ~(sector - 1), end) << path << " shares a sector with the file before it";
    end = (address + bytes.size() + sector - 1) & ~(sector - 1);
    EXPECT_LE(end, flash.size()) << path;
    std::fill(flash.begin() + static_cast<std::ptrdiff_t>(address & ~(sector - 1)),
              flash.begin() + static_cast<std::ptrdiff_t>(std::min(end, flash.size())), 0xFF);
    std::copy_n(bytes.begin(), std::min(bytes.size(), flash.size() - address),
                flash.begin() + static_cast<std::ptrdiff_t>(address));
  }
  return flash;
}

struct used_board {
  const char* name;
  dump_builder::board board;
  std::vector<std::string> options;  // of both runs
  std::vector<std::pair<std::size_t, std::size_t>> noise = {{0xf000, 0x1000}};  // data put in the dump: the RF data
};
void PrintTo(const used_board& c, std::ostream* os) { *os << c.name; }

class SplitLine : public Cli, public testing::WithParamInterface<used_board> {};

TEST_P(SplitLine, WritesWhatTheImagesLineWrites) {
  const used_board& c = GetParam();
  std::vector<std::uint8_t> dump = dump_builder::build(c.board);
  for (const auto& [at, size] : c.noise) dump_builder::put(dump, at, dump_builder::noise_bytes(size, at));
  write_bytes(dir_ / "flash.bin", dump);
  std::vector<std::string> image_args = c.options;
  image_args.push_back("flash.bin");
  const result image = run(image_args);
  ASSERT_EQ(image.status, 0) << image.err;
  std::vector<std::string> split_args = {"--split", "parts"};
  split_args.insert(split_args.end(), c.options.begin(), c.options.end());
  split_args.push_back("flash.bin");
  const result split = run(split_args);
  ASSERT_EQ(split.status, 0) << split.err;

  const std::size_t length = fs::file_size(dir_ / "flash.img");
  const std::vector<std::uint8_t> used = dump_builder::noise_bytes(board_flash, 0x05ED);
  const write_flash image_line = line_of(image.out);
  const write_flash split_line = line_of(split.out);
  const std::vector<std::uint8_t> by_image = after(image_line, used, dir_, c.board.bootloader_at);
  const std::vector<std::uint8_t> by_split = after(split_line, used, dir_, c.board.bootloader_at);
  // From inside the folder, as ESP-IDF's build/flash_args is used: write_flash @flash_args,
  // with --erase-all where the printed line has it (flash_args leaves it out, as merge_bin
  // takes none), writes what the image's line writes; but where that line detects the flash
  // size, which flash_args gives as keep, since merge_bin cannot detect one.
  std::vector<std::string> args_words = expand_file_arguments(dir_ / "parts/flash_args");
  if (split_line.erase_all) args_words.insert(args_words.begin(), "--erase-all");
  const write_flash args_line = parse(args_words);
  EXPECT_FALSE(args_line.erase_all && !split_line.erase_all);
  EXPECT_NE(args_line.size, "detect");
  write_flash image_kept = image_line;
  if (image_kept.size == "detect") image_kept.size = "keep";
  const std::vector<std::uint8_t> by_image_kept = after(image_kept, used, dir_, c.board.bootloader_at);
  const std::vector<std::uint8_t> by_args = after(args_line, used, dir_ / "parts", c.board.bootloader_at);
  for (const auto& [flash, reference, what] : {std::tuple{&by_split, &by_image, "the line"},
                                               std::tuple{&by_args, &by_image_kept, "flash_args"}}) {
    std::size_t first = 0;
    while (first < length && (*flash)[first] == (*reference)[first]) ++first;
    EXPECT_EQ(first, length) << what << " differs from the image's at " << std::hex << first;
  }
}

dump_builder::board esp32_board() {
  dump_builder::board b;
  b.flash_mode = 0;     // qio: the line's dio would change it
  b.size_freq = 0x10;   // 2 MB, 40m: so would its 80m and the detected 4 MB
  b.images["ota_1"] = {};  // blank
  b.e0 = {1, 0xFFFFFFFF};
  return b;
}

dump_builder::board esp32s3_board() {
  dump_builder::board b = esp32_board();
  b.chip = 0x0009;
  b.bootloader_at = 0;
  return b;
}

// The RF data partition inside the factory app's range.
dump_builder::board rf_in_app() {
  dump_builder::board b = esp32_board();
  b.layout = {{"nvs", 1, 2, 0x9000, 0x4000}, {"factory", 0, 0x00, 0x10000, 0x20000}, {"phy_init", 1, 1, 0x20000, 0x1000}};
  return b;
}

// ESP-IDF 5.5's entries for the bootloader and the table, as its partitions_efuse_emul_2.csv
// has them.
dump_builder::board with_own_entries() {
  dump_builder::board b = esp32_board();
  b.layout = {{"bootloader", 2, 0, 0x1000, 0x7000}, {"partition_table", 3, 0, 0x8000, 0x1000},
              {"nvs", 1, 2, 0x9000, 0x4000},        {"otadata", 1, 0, 0xd000, 0x2000},
              {"phy_init", 1, 1, 0xf000, 0x1000},   {"factory", 0, 0x00, 0x10000, 0x10000},
              {"ota_0", 0, 0x10, 0x20000, 0x10000}, {"ota_1", 0, 0x11, 0x30000, 0x10000}};
  return b;
}

// An ESP32-C2, whose bootloader is at 0 and for which esptool.py takes no --flash_freq 80m:
// the image's line writes --flash_freq keep there, and so must the split's.
dump_builder::board esp32c2_board() {
  dump_builder::board b = esp32s3_board();
  b.chip = 0x000C;
  return b;
}

// The same on an ESP32-S3, whose bootloader and its entry begin at 0.
dump_builder::board esp32s3_with_own_entries() {
  dump_builder::board b = with_own_entries();
  b.chip = 0x0009;
  b.bootloader_at = 0;
  b.layout[0] = {"bootloader", 2, 0, 0x0, 0x8000};
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, SplitLine,
    testing::Values(used_board{"esp32", esp32_board(), {}},
                    used_board{"esp32_keep_rf_and_erase", esp32_board(), {"--keep-rf", "--erase", "nvs"}},
                    used_board{"esp32_qio_40m", esp32_board(), {"--flash-mode", "qio", "--flash-freq", "40m"}},
                    used_board{"esp32s3_bootloader_at_0", esp32s3_board(), {}},
                    used_board{"esp32s3_2mb", esp32s3_board(), {"--flash-size", "2MB"}},
                    used_board{"esp32c2", esp32c2_board(), {}},
                    used_board{"rf_partition_in_the_app", rf_in_app(), {}, {{0x20000, 0x1000}, {0x2f000, 0x1000}}},
                    used_board{"bootloader_and_table_entries", with_own_entries(), {}},
                    used_board{"esp32s3_bootloader_and_table_entries", esp32s3_with_own_entries(), {}}),
    [](const testing::TestParamInfo<used_board>& p) { return std::string(p.param.name); });

// The split names each file's address once, and the table's sector has one file whatever
// entries cover it.
TEST_F(Cli, SplitWritesTheTablesSectorOnceWhateverEntriesCoverIt) {
  write_bytes(dir_ / "flash.bin", dump_builder::build(with_own_entries()));
  const result r = run({"--split", "parts", "flash.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\n") + 1),
            "0x1000    bootloader.bin\n"
            "0x1000    bootloader: in bootloader.bin\n"
            "0x8000    partition-table.bin\n"
            "0x8000    partition_table: in partition-table.bin\n"
            "0x9000    nvs.bin\n"
            "0xd000    otadata.bin\n"
            "0xf000    phy_init: not written, the RF data of the board the dump came from (--keep-rf writes it)\n"
            "0x10000   factory.bin\n"
            "0x20000   ota_0.bin\n"
            "0x30000   ota_1: not written, erased (all 0xFF)\n");
  EXPECT_EQ(read_bytes(dir_ / "parts/partition-table.bin").size(), 0x1000u);
  EXPECT_EQ(read_bytes(dir_ / "parts/bootloader.bin").size(), 0x7000u);
}

}  // namespace

namespace {

// merge_bin's raw output, as esptool/cmds.py writes it: the files sorted by address, 0xFF up
// to each (from offset 0), the one at the chip's bootloader offset mended as write_flash
// mends it; nothing past the last file.
std::vector<std::uint8_t> merge_bin(const write_flash& w, const fs::path& dir, std::size_t bootloader_offset) {
  std::vector<std::pair<std::size_t, std::string>> files = w.files;
  std::sort(files.begin(), files.end());
  std::vector<std::uint8_t> out;
  for (const auto& [address, path] : files) {
    EXPECT_GE(address, out.size()) << path;
    out.resize(address, 0xFF);
    std::vector<std::uint8_t> bytes = read_bytes(dir / path);
    if (address == bootloader_offset) set_header(bytes, w);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

struct merged_build {
  const char* folder;
  std::size_t bootloader_at;
  const char* chip;  // esptool.py's --chip
};
void PrintTo(const merged_build& b, std::ostream* os) { *os << b.folder; }

class FlashArgs : public Cli, public testing::WithParamInterface<merged_build> {};

// ESP-IDF's merge-bin target runs esptool.py --chip <chip> merge_bin -o merged-binary.bin
// @flash_args in the build folder; in a split's folder that merges the split into the image:
// what the image's line leaves on an erased board (the flash size kept: merge_bin cannot
// detect one), up to the last file, and 0xFF past it.
std::vector<std::uint8_t> merged_by_model(const fs::path& dir, const merged_build& b, const std::string& image_out) {
  const write_flash args = parse(expand_file_arguments(dir / "parts/flash_args"));
  const std::vector<std::uint8_t> merged = merge_bin(args, dir / "parts", b.bootloader_at);
  write_flash kept = line_of(image_out);
  if (kept.size == "detect") kept.size = "keep";
  const std::vector<std::uint8_t> flashed =
      after(kept, std::vector<std::uint8_t>(real_builds::dump_size, 0xFF), dir, b.bootloader_at);
  const std::size_t length = fs::file_size(dir / "flash.img");
  EXPECT_LE(merged.size(), length);
  EXPECT_TRUE(std::equal(merged.begin(), merged.end(), flashed.begin()));
  EXPECT_TRUE(std::all_of(flashed.begin() + static_cast<std::ptrdiff_t>(std::min(merged.size(), length)),
                          flashed.begin() + static_cast<std::ptrdiff_t>(length), [](std::uint8_t v) { return v == 0xFF; }));
  return merged;
}

TEST_P(FlashArgs, MergeBinFromInsideTheFolderGivesTheImage) {
  const merged_build& b = GetParam();
  write_bytes(dir_ / "flash.bin", real_builds::real_dump(b.folder, b.bootloader_at));
  const result image = run({"flash.bin"});
  ASSERT_EQ(image.status, 0) << image.err;
  ASSERT_EQ(run({"--split", "parts", "flash.bin"}).status, 0);
  merged_by_model(dir_, b, image.out);
}

// The same with a real esptool.py, where FLASHIMG_TEST_ESPTOOL names one as a command (such
// as "python3 esptool-4.8.1/esptool.py"): its merge_bin gives the model's bytes, and its
// write_flash takes @flash_args, so that it goes on to open the port.
TEST_P(FlashArgs, RealEsptoolTakesThemAsTheModelDoes) {
  const char* esptool = std::getenv("FLASHIMG_TEST_ESPTOOL");
  if (esptool == nullptr || *esptool == '\0') GTEST_SKIP() << "FLASHIMG_TEST_ESPTOOL names no esptool.py to run";
  const merged_build& b = GetParam();
  write_bytes(dir_ / "flash.bin", real_builds::real_dump(b.folder, b.bootloader_at));
  const result image = run({"flash.bin"});
  ASSERT_EQ(image.status, 0) << image.err;
  ASSERT_EQ(run({"--split", "parts", "flash.bin"}).status, 0);
  const std::vector<std::uint8_t> merged = merged_by_model(dir_, b, image.out);
  const std::string in_parts = "cd '" + (dir_ / "parts").string() + "' && " + esptool + " --chip " + b.chip;
  const std::string merge = in_parts + " merge_bin -o ../merged.bin @flash_args >/dev/null";
  ASSERT_EQ(std::system(merge.c_str()), 0) << merge;
  EXPECT_TRUE(read_bytes(dir_ / "merged.bin") == merged);
  const std::string write = in_parts + " --port /nonexistent write_flash @flash_args >'" + (root_ / "esptool.out").string() + "' 2>&1";
  EXPECT_NE(std::system(write.c_str()), 0);
  const std::string said = read_text(root_ / "esptool.out");
  EXPECT_NE(said.find("Could not open /nonexistent"), std::string::npos) << said;
  EXPECT_EQ(said.find("error: argument"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(RealBuilds, FlashArgs,
                         testing::Values(merged_build{"esp32-v5.1", 0x1000, "esp32"},
                                         merged_build{"esp32-s3-v5.1", 0, "esp32s3"},
                                         merged_build{"esp32-c2-v5.1", 0, "esp32c2"}),
                         [](const testing::TestParamInfo<merged_build>& p) {
                           std::string name = p.param.folder;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
