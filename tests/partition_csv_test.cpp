// --csv: the table as ESP-IDF's partitions.csv, read back here by the documented CSV rules
// (comment lines, six comma-separated fields, names or numbers, K and M sizes, ':'-joined
// flags) and rebuilt into table bytes, which must be the dump's exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "formats/partition_csv.h"

namespace {

using namespace cli;
using dump_builder::entry;
namespace fs = std::filesystem;

// Strips spaces and tabs from both ends and keeps those inside: " my nvs\t" has its first other
// character at 1 and its last at 6, so 6 characters are kept.
std::string trimmed(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  // A blank string has to leave here: substr called with npos as its start throws
  // std::out_of_range.
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Base 0 lets the prefix choose the radix, so "0x9000" reads as hex and "33" as decimal; a leading
// 0 alone would mean octal. Text with no digits at its start, the empty string included, makes
// stoull throw, which fails the running test. Digits followed by other characters, such as "12x",
// record a failure and still return 12.
std::uint64_t number(const std::string& text) {
  std::size_t used = 0;
  const std::uint64_t v = std::stoull(text, &used, 0);
  EXPECT_EQ(used, text.size()) << text;
  return v;
}

// Takes its argument by value because the unit letter is cut off before the rest is parsed.
// "1536K" becomes 1536 * 1024 = 0x180000, "0M" becomes 0, and "0x1234" has no unit and is read as
// bytes.
std::uint64_t size_value(std::string text) {
  std::uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) unit = 1024;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) unit = 1024 * 1024;
  if (unit != 1) text.pop_back();
  return number(text) * unit;
}

// gen_esp32part.py's TYPES and SUBTYPES.
std::uint8_t type_value(const std::string& text) {
  // A text that matches none of these names must be a number: "64" falls through to number() and
  // gives the custom type 0x40.
  const std::vector<std::pair<std::string, int>> types = {
      {"app", 0x00}, {"data", 0x01}, {"bootloader", 0x02}, {"partition_table", 0x03}};
  for (const auto& [name, value] : types) {
    if (name == text) return static_cast<std::uint8_t>(value);
  }
  return static_cast<std::uint8_t>(number(text));
}

// The type has to be known first, since one name can stand for different values: "ota" is 0x00
// under data but 0x01 under bootloader and partition_table.
std::uint8_t subtype_value(std::uint8_t type, const std::string& text) {
  using names = std::vector<std::pair<std::string, int>>;
  const names app = {{"factory", 0x00}, {"test", 0x20}, {"tee_0", 0x30}, {"tee_1", 0x31}};
  const names data = {
      {"ota", 0x00},       {"phy", 0x01},      {"nvs", 0x02}, {"coredump", 0x03}, {"nvs_keys", 0x04},
      {"efuse", 0x05},     {"undefined", 0x06}, {"esphttpd", 0x80}, {"fat", 0x81}, {"spiffs", 0x82},
      {"littlefs", 0x83}, {"tee_ota", 0x90}};
  const names bootloader = {{"primary", 0x00}, {"ota", 0x01}, {"recovery", 0x02}};
  const names table = {{"primary", 0x00}, {"ota", 0x01}};
  // The OTA app slots are computed, not listed: "ota_15" gives 0x10 + 15 = 0x1F. This has to come
  // before the fallback below, because number() would throw on such a name.
  if (type == 0 && text.starts_with("ota_")) return static_cast<std::uint8_t>(0x10 + number(text.substr(4)));
  // A type above 3 searches an empty list, so its subtype has to be written as a number, as in
  // "custom,64,5".
  for (const auto& [name, value] : type == 0 ? app : type == 1 ? data : type == 2 ? bootloader : type == 3 ? table : names{}) {
    if (name == text) return static_cast<std::uint8_t>(value);
  }
  // Subtypes without a name arrive here as decimal: "33" under app is 0x21, "153" under data is
  // 0x99.
  return static_cast<std::uint8_t>(number(text));
}

// The options of gen_esp32part.py that place bootloader and partition table entries.
struct tool_options {
  std::uint32_t offset = 0x8000;  // --offset: the table's
  // The two bootloader offsets matter to rebuild() only for entries of type 2, so cases without
  // such entries leave them at 0.
  std::uint32_t primary_bootloader = 0;
  std::uint32_t recovery_bootloader = 0;
};

// The table bytes a CSV describes: its entries, the checksum entry where asked, 0xFF after.
// As ESP-IDF's tool reads a CSV, every bootloader entry's size runs from the primary
// bootloader's offset to the table, the primary and recovery ones sit at their options'
// offsets, a partition table entry is 0x1000 long and the primary one is at the table.
std::vector<std::uint8_t> rebuild(const std::string& csv, dump_builder::ending end = dump_builder::ending::checksum,
                                  const tool_options& tool = {}) {
  // Entries are kept in the order of the CSV's lines and never sorted, so a CSV that lists them in
  // another order than the table fails the byte comparison.
  std::vector<entry> entries;
  std::istringstream lines(csv);
  for (std::string line; std::getline(lines, line);) {
    line = trimmed(line);
    // This skips the two header lines. It would also drop an entry whose label starts with '#',
    // which is why --csv has to refuse such a label.
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> f;
    // getline gives no field for the nothing that follows a last comma, so
    // "nvs,data,nvs,0x9000,16K," by itself would yield five fields and f[5] below would be out of
    // range. The added commas make it nine, the last four empty.
    std::stringstream fields(line + ",,,,");
    for (std::string field; std::getline(fields, field, ',');) f.push_back(trimmed(field));
    entry e;
    e.label = f[0];
    e.type = type_value(f[1]);
    // Uses e.type, so it has to stay after the line that sets it.
    e.subtype = subtype_value(e.type, f[2]);
    e.offset = static_cast<std::uint32_t>(number(f[3]));
    e.size = static_cast<std::uint32_t>(size_value(f[4]));
    // The size and, for the primary and recovery entries, the offset read from the CSV are
    // replaced here. With the table at 0x10000 and the primary bootloader at 0x1000 the size is
    // 0xf000, whatever the line says. A bootloader entry of subtype 1 keeps the offset its line
    // gives.
    if (e.type == 2) {
      e.size = tool.offset - tool.primary_bootloader;
      if (e.subtype == 0) e.offset = tool.primary_bootloader;
      if (e.subtype == 2) e.offset = tool.recovery_bootloader;
    }
    // Here too the CSV's size is ignored, and the offset as well for subtype 0; a partition table
    // entry of another subtype keeps its line's offset.
    if (e.type == 3) {
      e.size = 0x1000;
      if (e.subtype == 0) e.offset = tool.offset;
    }
    // An empty field makes no pass through the loop and leaves the flags as they were.
    // "encrypted:readonly" sets bits 1 and 2, giving 3. A name that is neither fails the test, but
    // the remaining flags and lines are still read.
    std::stringstream flags(f[5]);
    for (std::string flag; std::getline(flags, flag, ':');) {
      if (flag == "encrypted") e.flags |= 1;
      else if (flag == "readonly") e.flags |= 2;
      else ADD_FAILURE() << "unknown flag " << flag;
    }
    entries.push_back(e);
  }
  return dump_builder::table(entries, end);
}

// Makes a dump that is erased flash (0xFF) except for the table at the given offset, and that ends
// one 0x1000 sector after the table begins: 0x9000 bytes for a table at 0x8000. The table is taken
// by value so that padding it to its full 3072 bytes leaves the caller's copy as it was.
std::vector<std::uint8_t> dump_with_table(std::vector<std::uint8_t> table, std::uint64_t at = 0x8000) {
  table.resize(3072, 0xFF);
  std::vector<std::uint8_t> dump(at + 0x1000, 0xFF);
  std::copy(table.begin(), table.end(), dump.begin() + static_cast<std::ptrdiff_t>(at));
  return dump;
}

// Compared byte for byte at the front of the expected output, so a change to the header that --csv
// prints has to be made here too. rebuild() skips both lines as comments.
const std::string header = "# ESP-IDF Partition Table\n# Name, Type, SubType, Offset, Size, Flags\n";

// A dump of the table alone is a dump cut short with no bootloader, which the checks say
// (bootloader.missing, input.cut-short, and what else its table shows); the CSV's own
// warnings are those that name gen_esp32part.py.
std::string csv_warnings(const std::string& err) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // getline drops the line end, so it is put back: the expected warnings in the cases below each
    // end in a newline.
    if (line.find("gen_esp32part.py") != std::string::npos) kept += line + "\n";
  }
  return kept;
}

// Every real table in the repository turns into a CSV that rebuilds it byte for byte.
std::vector<std::string> real_tables() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(REAL_TABLES_DIR)) {
    if (e.path().extension() == ".bin") names.push_back(e.path().filename().string());
  }
  // A directory is iterated in no specified order; sorting gives the test cases the same order on
  // each run.
  std::sort(names.begin(), names.end());
  return names;
}

class RealTable : public Cli, public testing::WithParamInterface<std::string> {};

// Goes the full circle for one table: the file's bytes are put into a dump, --csv prints them as
// text, and rebuild() turns the text back into bytes to compare with the file's.
TEST_P(RealTable, CsvRebuildsTheTableExactly) {
  const std::vector<std::uint8_t> table = read_bytes(fs::path(REAL_TABLES_DIR) / GetParam());
  ASSERT_FALSE(table.empty());
  // The file may be shorter than a full table, while rebuild() gives all 3072 bytes, so the
  // comparison needs the file's bytes filled up with 0xFF.
  std::vector<std::uint8_t> padded = table;
  padded.resize(3072, 0xFF);
  write_bytes(dir_ / "flash.bin", dump_with_table(table));
  const result r = run({"--csv", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with(header)) << r.out;
  // Only a table without its checksum entry (one real table has none) is worth a warning.
  // Only a table without its checksum entry (one real table has none) or one that ESP-IDF's
  // build refuses is worth a warning of the CSV's.
  std::istringstream warnings(csv_warnings(r.err));
  // The table is assumed to have a checksum entry until the program's own warning says otherwise.
  // The warning is put to the proof by the comparison at the end: if it is missing or wrong, the
  // rebuilt table has a checksum entry too many or too few and differs from the file.
  auto end = dump_builder::ending::checksum;
  for (std::string line; std::getline(warnings, line);) {
    if (line.find("warning: the table has no MD5 checksum entry") != std::string::npos) {
      end = dump_builder::ending::erased;
    } else {
      EXPECT_NE(line.find("warning: ESP-IDF's build refuses the table this CSV gives"), std::string::npos) << line;
    }
  }
  // The comparison is reduced to a bool, so a failure prints the CSV and not two vectors of 3072
  // bytes.
  EXPECT_TRUE(rebuild(r.out, end) == padded) << r.out;
  // The CSV goes to standard output, so the input has to be the one file in the directory
  // afterwards.
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));
}

INSTANTIATE_TEST_SUITE_P(Repository, RealTable, testing::ValuesIn(real_tables()),
                         [](const testing::TestParamInfo<std::string>& p) {
                           // Cuts the four characters of ".bin", which real_tables() has made sure
                           // each name ends in.
                           std::string name = p.param.substr(0, p.param.size() - 4);
                           // GoogleTest accepts only letters, digits and underscores in a test's
                           // name. Names have to stay unique after the change: "a-b.bin" and
                           // "a_b.bin" would both become a_b and clash. The cast is needed because
                           // isalnum is undefined for negative char values.
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Here the whole of standard error must be empty, not only what csv_warnings() would keep: a
// complete dump with a sound table gives no warning of any kind. The app partitions are 0x180000
// long, which is 1.5 MiB, so they are written as 1536K and not in M.
TEST_F(Cli, CsvOfTheSampleIsItsLayout) {
  make_sample_dump(dir_ / "flash.bin");
  const result r = run({"--csv", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header +
                       "nvs,data,nvs,0x9000,16K,\n"
                       "otadata,data,ota,0xd000,8K,\n"
                       "phy_init,data,phy,0xf000,4K,\n"
                       "ota_0,app,ota_0,0x10000,1536K,\n"
                       "ota_1,app,ota_1,0x190000,1536K,\n"
                       "storage,data,spiffs,0x310000,960K,\n");
  const std::vector<std::uint8_t> dump = read_bytes(dir_ / "flash.bin");
  // 0x8000 to 0x8C00 is the table's 3072 bytes, the length that rebuild() returns.
  EXPECT_TRUE(rebuild(r.out) == std::vector<std::uint8_t>(dump.begin() + 0x8000, dump.begin() + 0x8C00));
}

// The dump holds only 0xFF at 0x8000, so the program finds these entries only if it follows the
// option. The first entry starts at 0x11000, right where the sector of a table at 0x10000 ends.
TEST_F(Cli, CsvReadsTheTableAtTheGivenOffset) {
  const std::vector<entry> layout = {{"nvs", 1, 2, 0x11000, 0x6000}, {"factory", 0, 0, 0x20000, 0x100000}};
  write_bytes(dir_ / "flash.bin", dump_with_table(dump_builder::table(layout), 0x10000));
  const result r = run({"--csv", "--partition-table-offset", "0x10000", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header + "nvs,data,nvs,0x11000,24K,\nfactory,app,factory,0x20000,1M,\n");
}

// ESP-IDF 5.5's bootloader and partition table entries: gen_esp32part.py places them from its
// options, so --csv names the options, and the CSV with them rebuilds the table. The expected
// CSVs are what gen_esp32part.py itself writes from these tables (partitions_efuse_emul_2.csv
// and partitions_efuse_emul_3.csv of ESP-IDF's partitions_ota example).
struct placed_case {
  // Serves both as the text GoogleTest prints for the case and, with other characters turned into
  // underscores, as the test's name, so it has to be unique within its suite.
  const char* name;
  std::vector<entry> layout;
  // Used twice: its offset decides where the dump holds the table, and all of it goes to
  // rebuild(), standing for the options that the warning tells the user to pass.
  tool_options tool;
  std::string csv;
  // Compared with what csv_warnings() keeps, not with the whole of standard error; empty where no
  // option needs naming.
  std::string err;
};
// GoogleTest finds this by the argument's type and calls it to show a parameter; without it the
// case would be printed as raw bytes.
void PrintTo(const placed_case& c, std::ostream* os) { *os << c.name; }

class CsvPlacedEntries : public Cli, public testing::WithParamInterface<placed_case> {};

TEST_P(CsvPlacedEntries, NamesTheOptionsThatRebuildTheTable) {
  const placed_case& c = GetParam();
  const std::vector<std::uint8_t> table = dump_builder::table(c.layout);
  write_bytes(dir_ / "flash.bin", dump_with_table(table, c.tool.offset));
  std::vector<std::string> args = {"--csv", "flash.bin"};
  // to_string writes the offset in decimal, 65536 for 0x10000, so this case also runs the option
  // with a decimal number, next to the hexadecimal one in the test above.
  if (c.tool.offset != 0x8000) args = {"--csv", "--partition-table-offset", std::to_string(c.tool.offset), "flash.bin"};
  const result r = run(args, {.unprivileged = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, header + c.csv);
  EXPECT_EQ(csv_warnings(r.err), c.err);
  // The CSV alone does not settle the bytes of bootloader and table entries, since rebuild() takes
  // their places from c.tool. A match therefore shows that the CSV together with the options gives
  // the table back.
  EXPECT_TRUE(rebuild(r.out, dump_builder::ending::checksum, c.tool) == table) << r.out;
}

// The functions below change entries by index: 0 is the bootloader, 1 the table's own entry, 2 to
// 7 the data partitions, 8 and 9 the apps. Adding or moving an entry means adjusting them. The
// bootloader's 0x7000 is the table's 0x8000 less its own offset 0x1000, the one size that
// rebuild() will give it.
const std::vector<entry> efuse_emul_2 = {
    {"PrimaryBTLDR", 2, 0, 0x1000, 0x7000},   {"PrimaryPrtTable", 3, 0, 0x8000, 0x1000},
    {"nvs", 1, 2, 0x9000, 0x6000},            {"nvs_key", 1, 4, 0xf000, 0x1000},
    {"storage", 1, 6, 0x10000, 0x1000, 1},    {"otadata", 1, 0, 0x11000, 0x2000},
    {"phy_init", 1, 1, 0x13000, 0x1000},      {"emul_efuse", 1, 5, 0x14000, 0x2000},
    {"ota_0", 0, 0x10, 0x20000, 0x1b0000},    {"ota_1", 0, 0x11, 0x1d0000, 0x1b0000}};
// One line for each entry of efuse_emul_2, in the same order. The bootloader's line has to stay
// first, because the recovery case cuts off everything up to the first newline and puts its own
// line there.
const std::string efuse_emul_2_csv =
    "PrimaryBTLDR,bootloader,primary,0x1000,28K,\n"
    "PrimaryPrtTable,partition_table,primary,0x8000,4K,\n"
    "nvs,data,nvs,0x9000,24K,\n"
    "nvs_key,data,nvs_keys,0xf000,4K,\n"
    "storage,data,undefined,0x10000,4K,encrypted\n"
    "otadata,data,ota,0x11000,8K,\n"
    "phy_init,data,phy,0x13000,4K,\n"
    "emul_efuse,data,efuse,0x14000,8K,\n"
    "ota_0,app,ota_0,0x20000,1728K,\n"
    "ota_1,app,ota_1,0x1d0000,1728K,\n";
// Ends in a space because each case appends its options and a newline. It names gen_esp32part.py,
// which is what makes csv_warnings() keep the line.
const std::string placed_note =
    "flashimg: flash.bin: warning: the table has entries that ESP-IDF's gen_esp32part.py places from its options, "
    "not from the CSV: it rebuilds the table from this CSV with ";

// An ESP32-C5's: the bootloader at 0x2000, a recovery bootloader at 0x3f0000.
std::vector<entry> efuse_emul_3() {
  // Moving the bootloader to 0x2000 shortens it to 0x8000 - 0x2000 = 0x6000, and the recovery
  // entry has to have that same size. It is appended last, so its CSV line comes last as well.
  std::vector<entry> layout = efuse_emul_2;
  layout[0] = {"PrimaryBTLDR", 2, 0, 0x2000, 0x6000};
  layout.push_back({"RecoveryBTLDR", 2, 2, 0x3f0000, 0x6000});
  return layout;
}

// The same table for a table at 0x10000, as gen_esp32part.py --offset 0x10000 lays it out.
std::vector<entry> efuse_emul_2_at_0x10000() {
  std::vector<entry> layout = efuse_emul_2;
  // The bootloader now reaches up to the table at its new place: 0x10000 - 0x1000 = 0xf000, which
  // the CSV shows as 60K.
  layout[0].size = 0xf000;
  layout[1].offset = 0x10000;
  // The data partitions are packed one after another from the end of the table's sector: nvs at
  // 0x11000, nvs_key at 0x17000, and so on until emul_efuse ends at 0x1e000. That is still below
  // ota_0 at 0x20000, so the two app entries keep their offsets.
  std::uint32_t at = 0x11000;
  for (std::size_t i = 2; i < 8; ++i) {
    layout[i].offset = at;
    at += layout[i].size;
  }
  return layout;
}

// The warning names just the options that differ from the tool's defaults, in the order --offset,
// primary, recovery, so the first two cases do not mention --offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvPlacedEntries,
    testing::Values(
        placed_case{"primary bootloader and table", efuse_emul_2, {.primary_bootloader = 0x1000}, efuse_emul_2_csv,
                    placed_note + "--primary-bootloader-offset 0x1000\n"},
        placed_case{"recovery bootloader", efuse_emul_3(),
                    {.primary_bootloader = 0x2000, .recovery_bootloader = 0x3f0000},
                    "PrimaryBTLDR,bootloader,primary,0x2000,24K,\n" + efuse_emul_2_csv.substr(efuse_emul_2_csv.find('\n') + 1) +
                        "RecoveryBTLDR,bootloader,recovery,0x3f0000,24K,\n",
                    placed_note + "--primary-bootloader-offset 0x2000 --recovery-bootloader-offset 0x3f0000\n"},
        placed_case{"table at 0x10000", efuse_emul_2_at_0x10000(), {.offset = 0x10000, .primary_bootloader = 0x1000},
                    "PrimaryBTLDR,bootloader,primary,0x1000,60K,\n"
                    "PrimaryPrtTable,partition_table,primary,0x10000,4K,\n"
                    "nvs,data,nvs,0x11000,24K,\n"
                    "nvs_key,data,nvs_keys,0x17000,4K,\n"
                    "storage,data,undefined,0x18000,4K,encrypted\n"
                    "otadata,data,ota,0x19000,8K,\n"
                    "phy_init,data,phy,0x1b000,4K,\n"
                    "emul_efuse,data,efuse,0x1c000,8K,\n"
                    "ota_0,app,ota_0,0x20000,1728K,\n"
                    "ota_1,app,ota_1,0x1d0000,1728K,\n",
                    placed_note + "--offset 0x10000 --primary-bootloader-offset 0x1000\n"},
        // The table's own entry alone is where the tool puts it by default: nothing to say.
        placed_case{"table's own entry alone",
                    {{"PrimaryPrtTable", 3, 0, 0x8000, 0x1000}, {"nvs", 1, 2, 0x9000, 0x6000}},
                    {},
                    "PrimaryPrtTable,partition_table,primary,0x8000,4K,\nnvs,data,nvs,0x9000,24K,\n",
                    ""}),
    [](const testing::TestParamInfo<placed_case>& p) {
      std::string name = p.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The line of one entry: names where ESP-IDF has them, numbers elsewhere, sizes in M or K
// where they divide evenly.
struct line_case {
  // Shown when a case fails; this suite has no name generator, so its tests are numbered and the
  // name appears only through PrintTo.
  const char* name;
  entry e;
  // The entry's line without its newline, which the test adds.
  const char* line;
};
void PrintTo(const line_case& c, std::ostream* os) { *os << c.name; }

// Needs neither a dump nor a run of the program, since the test calls table_csv() directly. An
// entry may thus lie anywhere in the 32-bit range, such as at 0xfffff000.
class CsvLine : public testing::TestWithParam<line_case> {};

TEST_P(CsvLine, FollowsTheDocumentedForm) {
  const line_case& c = GetParam();
  flashimg::partition_data_t table;
  const std::vector<std::uint8_t> bytes = dump_builder::table({c.e});
  std::copy(bytes.begin(), bytes.end(), table.begin());
  const flashimg::partition_csv csv = flashimg::table_csv(table, 0x8000, "flash.bin");
  EXPECT_EQ(csv.text, header + c.line + "\n");
  // Rebuilds with the default options, under which an entry of type 2 or 3 could be moved or
  // resized; cases with such entries belong in CsvPlacedEntries.
  EXPECT_TRUE(rebuild(csv.text) == bytes);
}

// Sizes go to the largest unit that divides them: 0x100000 is 1M, 0x180000 is 1536K, 0x1234 is not
// a multiple of 1024 and stays in hex, and 0 counts as a multiple of 1 MiB and gives 0M. Unnamed
// types and subtypes are written in decimal (0x40 as 64, 0x99 as 153), offsets in hex.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvLine,
    testing::Values(
        line_case{"factory", {"factory", 0, 0x00, 0x10000, 0x100000}, "factory,app,factory,0x10000,1M,"},
        line_case{"ota_15", {"ota_15", 0, 0x1F, 0x10000, 0x10000}, "ota_15,app,ota_15,0x10000,64K,"},
        line_case{"test", {"t", 0, 0x20, 0x10000, 0x10000}, "t,app,test,0x10000,64K,"},
        line_case{"app subtype without a name", {"x", 0, 0x21, 0x10000, 0x10000}, "x,app,33,0x10000,64K,"},
        line_case{"tee_0", {"tee_0", 0, 0x30, 0x10000, 0x40000}, "tee_0,app,tee_0,0x10000,256K,"},
        line_case{"tee_1", {"tee_1", 0, 0x31, 0x50000, 0x40000}, "tee_1,app,tee_1,0x50000,256K,"},
        line_case{"tee_ota", {"tee_otadata", 1, 0x90, 0x90000, 0x2000}, "tee_otadata,data,tee_ota,0x90000,8K,"},
        line_case{"coredump", {"coredump", 1, 0x03, 0x9000, 0x10000}, "coredump,data,coredump,0x9000,64K,"},
        line_case{"nvs_keys", {"nvs_key", 1, 0x04, 0x9000, 0x1000}, "nvs_key,data,nvs_keys,0x9000,4K,"},
        line_case{"efuse", {"efuse_em", 1, 0x05, 0x9000, 0x2000}, "efuse_em,data,efuse,0x9000,8K,"},
        line_case{"undefined", {"u", 1, 0x06, 0x9000, 0x1000}, "u,data,undefined,0x9000,4K,"},
        line_case{"esphttpd", {"www", 1, 0x80, 0x9000, 0x1000}, "www,data,esphttpd,0x9000,4K,"},
        line_case{"fat", {"ffat", 1, 0x81, 0x9000, 0x1000}, "ffat,data,fat,0x9000,4K,"},
        line_case{"littlefs", {"lfs", 1, 0x83, 0x9000, 0x1000}, "lfs,data,littlefs,0x9000,4K,"},
        line_case{"data subtype without a name", {"d", 1, 0x99, 0x9000, 0x1000}, "d,data,153,0x9000,4K,"},
        line_case{"custom type", {"custom", 0x40, 0x05, 0x9000, 0x1000}, "custom,64,5,0x9000,4K,"},
        line_case{"size in K, not M", {"n", 1, 2, 0x9000, 0x180000}, "n,data,nvs,0x9000,1536K,"},
        line_case{"size in neither", {"n", 1, 2, 0x9000, 0x1234}, "n,data,nvs,0x9000,0x1234,"},
        line_case{"size 0", {"n", 1, 2, 0x9000, 0}, "n,data,nvs,0x9000,0M,"},
        line_case{"offset past 4 GiB's end", {"far", 1, 0x82, 0xfffff000, 0x2000}, "far,data,spiffs,0xfffff000,8K,"},
        line_case{"encrypted", {"nvs", 1, 2, 0x9000, 0x1000, 1}, "nvs,data,nvs,0x9000,4K,encrypted"},
        line_case{"readonly", {"nvs", 1, 2, 0x9000, 0x1000, 2}, "nvs,data,nvs,0x9000,4K,readonly"},
        line_case{"both flags", {"nvs", 1, 2, 0x9000, 0x1000, 3}, "nvs,data,nvs,0x9000,4K,encrypted:readonly"},
        line_case{"16-byte label", {"abcdefghijklmnop", 1, 2, 0x9000, 0x1000}, "abcdefghijklmnop,data,nvs,0x9000,4K,"},
        line_case{"label with inner space and UTF-8", {"my n\xc3\xa9vs", 1, 2, 0x9000, 0x1000},
                  "my n\xc3\xa9vs,data,nvs,0x9000,4K,"},
        line_case{"empty label", {"", 1, 2, 0x9000, 0x1000}, ",data,nvs,0x9000,4K,"}));

// A table that no CSV rebuilds fails with a reason and prints nothing.
struct refusal_case {
  const char* name;
  // Bytes and not entries, because some cases spoil a finished table in ways a list of entries
  // cannot express.
  std::vector<std::uint8_t> table;
  // Only the part after the fixed "cannot write the table as a CSV: ", without the newline.
  const char* reason;
};
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

// Takes a std::string so that a label can hold a NUL: the case with "nvs\0x" passes the length 5,
// as a plain literal would end after "nvs". The rest of the entry is valid, which leaves the label
// as the one reason to refuse.
std::vector<std::uint8_t> with_label(const std::string& label) {
  return dump_builder::table({{label, 1, 2, 0x9000, 0x1000}});
}
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> t, std::size_t at, std::uint8_t value) {
  t[at] = value;
  return t;
}

class CsvRefusal : public Cli, public testing::WithParamInterface<refusal_case> {};

// Standard error is compared whole, so the refusal must be its only line, with none of the
// warnings that a successful run on such a short dump gives. The empty output shows that the table
// is checked before the header is printed.
TEST_P(CsvRefusal, FailsWithTheReasonAndPrintsNothing) {
  write_bytes(dir_ / "flash.bin", dump_with_table(GetParam().table));
  const result r = run({"--csv", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("flashimg: flash.bin: cannot write the table as a CSV: ") + GetParam().reason + "\n");
}

// Entries are 32 bytes, so the checksum entry of this table starts at byte 64 and a patch at 64 +
// 20 falls into its digest. If these entries change, the digest byte there must still be other
// than 0, or the patch alters nothing. A patch at 0x200 lies well past the three entries and is
// reported as 0x8000 + 0x200 = 0x8200.
const std::vector<entry> two = {{"nvs", 1, 2, 0x9000, 0x4000}, {"factory", 0, 0, 0x10000, 0x100000}};

// A label is quoted as every name in a message is: as a shell reads it back.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvRefusal,
    testing::Values(
        refusal_case{"comma", with_label("a,b"), "entry 0's label a,b holds a comma, which would split the CSV field"},
        refusal_case{"control byte", with_label("a\x01"), "entry 0's label 'a'$'\\001' holds a control character"},
        refusal_case{"not UTF-8", with_label("a\xff"), "entry 0's label 'a'$'\\377' holds a byte that is not UTF-8 text"},
        refusal_case{"leading space", with_label(" nvs"),
                     "entry 0's label ' nvs' begins or ends with white space, which the CSV reader strips"},
        refusal_case{"trailing no-break space", with_label("nvs\xc2\xa0"),
                     "entry 0's label 'nvs'$'\\302\\240' begins or ends with white space, which the CSV reader strips"},
        refusal_case{"comment", with_label("#nvs"), "entry 0's label '#nvs' begins with '#', which makes its line a comment"},
        refusal_case{"variable", with_label("$HOME"),
                     "entry 0's label '$HOME' holds a '$', which ESP-IDF's table tool expands as a variable"},
        refusal_case{"bytes after the NUL", with_label(std::string("nvs\0x", 5)),
                     "entry 0's label nvs holds bytes after its end (a NUL), which a CSV field cannot carry"},
        refusal_case{"unknown flag", dump_builder::table({{"nvs", 1, 2, 0x9000, 0x1000, 0x5}}),
                     "entry 0 has flag bits 0x4, which have no name in a CSV"},
        refusal_case{"foreign magic",
                     dump_builder::table({{"nvs", 1, 2, 0x9000, 0x4000}, {"x", 1, 2, 0xd000, 0x1000, 0, 0x9c3e}}),
                     "entry 1 has magic 0x9c3e, not 0x50aa, so it is not a partition"},
        refusal_case{"checksum that does not match", patched(dump_builder::table(two), 64 + 20, 0x00),
                     "its checksum entry does not match its partitions, and ESP-IDF would write one that does"},
        refusal_case{"bytes after the end", patched(dump_builder::table(two), 0x200, 0x00),
                     "it holds bytes other than 0xFF after its end, at 0x8200"},
        refusal_case{"overlap", dump_builder::table({{"a", 1, 2, 0x9000, 0x4000}, {"b", 1, 2, 0xa000, 0x1000}}),
                     "entry 1 at 0xa000 begins before 0xd000, where the entry before it ends, and ESP-IDF's table "
                     "tool refuses partitions that overlap or are out of order"},
        refusal_case{"inside the table's sector", dump_builder::table({{"a", 1, 2, 0x8800, 0x1000}}),
                     "entry 0 at 0x8800 begins before 0x9000, the end of the table's sector, and ESP-IDF's table "
                     "tool refuses partitions that overlap or are out of order"},
        refusal_case{"primary bootloader entry short of the table", dump_builder::table({{"boot", 2, 0, 0x1000, 0x6000}}),
                     "entry 0 is the primary bootloader's entry at 0x1000 of size 0x6000, and ESP-IDF's table tool "
                     "always ends it at the table at 0x8000"},
        refusal_case{"bootloader entries of two sizes",
                     dump_builder::table({{"boot", 2, 0, 0x1000, 0x7000}, {"recovery", 2, 2, 0x3f0000, 0x6000}}),
                     "entry 1 is a bootloader entry of size 0x6000, not 0x7000 as an entry before it, and ESP-IDF's "
                     "table tool gives every bootloader entry one size"},
        refusal_case{"bootloader entry larger than the space before the table",
                     dump_builder::table({{"boot", 2, 1, 0x10000, 0x9000}}),
                     "entry 0 is a bootloader entry of size 0x9000, and ESP-IDF's table tool sizes every one from the "
                     "primary bootloader's offset up to the table at 0x8000"},
        refusal_case{"partition table entry of another size", dump_builder::table({{"pt", 3, 1, 0x9000, 0x2000}}),
                     "entry 0 is a partition table entry (type 3) of size 0x2000, and ESP-IDF's table tool always "
                     "writes it with size 0x1000"},
        refusal_case{"table's own entry elsewhere", dump_builder::table({{"pt", 3, 0, 0x9000, 0x1000}}),
                     "entry 0 is the table's own entry (type 3), which ESP-IDF's table tool always writes at 0x8000"},
        refusal_case{"95 partitions and the checksum", dump_builder::table(std::vector<entry>(95, {"p", 1, 0x82, 0x9000, 0})),
                     "it has 95 partitions, more than ESP-IDF's table tool writes"}),
    [](const testing::TestParamInfo<refusal_case>& p) {
      // Case names hold spaces, apostrophes and hyphens, none of which GoogleTest allows in a
      // test's name.
      std::string name = p.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Tables ESP-IDF's build refuses, as gen_esp32part.py's verify does (PartitionDefinition.verify,
// PartitionTable.verify; the build runs it without --no-verify): the CSV is still written, and
// each rule broken is a warning that names it. Each table was run by hand through ESP-IDF
// v5.5's gen_esp32part.py, which refuses it and rebuilds it with --no-verify.
struct verify_case {
  const char* name;
  // Has to be a table that --csv can still write: in order, without overlaps and with labels that
  // fit a CSV field. Otherwise the run ends in a refusal with status 2 and never gets to these
  // warnings.
  std::vector<entry> layout;
  // In the order the program prints them, as the test joins them into one text; empty for a table
  // the build accepts.
  std::vector<std::string> rules;  // what each warning says after "gen_esp32part.py's checks): "
};
void PrintTo(const verify_case& c, std::ostream* os) { *os << c.name; }

class CsvVerify : public Cli, public testing::WithParamInterface<verify_case> {};

// Breaking one of these rules does not change the exit status: it stays 0 and the CSV still
// rebuilds the table exactly, so the warnings are the only sign.
TEST_P(CsvVerify, SaysWhatTheBuildRefusesAndWritesTheCsv) {
  const verify_case& c = GetParam();
  const std::vector<std::uint8_t> table = dump_builder::table(c.layout);
  write_bytes(dir_ / "flash.bin", dump_with_table(table));
  const result r = run({"--csv", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0);
  std::string expected;
  for (const std::string& rule : c.rules) {
    expected += "flashimg: flash.bin: warning: ESP-IDF's build refuses the table this CSV gives (gen_esp32part.py's "
                "checks): " + rule + "; gen_esp32part.py --no-verify rebuilds it from this CSV\n";
  }
  // Compares all the kept warnings at once, so an extra, missing or reordered one fails the test,
  // and a case without rules demands that there be none.
  EXPECT_EQ(csv_warnings(r.err), expected);
  EXPECT_TRUE(rebuild(r.out) == table) << r.out;
}

// Each layout breaks only the rules it lists. The second nvs of the duplicate names is exactly
// 0x3000 long, the least a writable NVS partition may have, so its size adds no warning. The app
// size 0x100800 leaves 0x800 over a multiple of 0x1000. With two otadata partitions only their
// number is reported, although the second is 0x1000 long, a size that is reported when the
// partition is the only one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvVerify,
    testing::Values(
        verify_case{"a table the build takes", two, {}},
        verify_case{"duplicate names",
                    {{"nvs", 1, 2, 0x9000, 0x4000}, {"nvs", 1, 2, 0xd000, 0x3000}, {"factory", 0, 0, 0x10000, 0x100000}},
                    {"the name nvs is given to 2 partitions, and partition names must be unique"}},
        verify_case{"a data partition off its sector",
                    {{"nvs", 1, 2, 0x9100, 0x4000}, {"factory", 0, 0, 0x10000, 0x100000}},
                    {"partition nvs at 0x9100 is not aligned to 0x1000, as a data partition's offset must be"}},
        verify_case{"an app partition off its 64 KiB and of an odd size",
                    {{"nvs", 1, 2, 0x9000, 0x4000}, {"factory", 0, 0, 0x11000, 0x100800}},
                    {"partition factory at 0x11000 is not aligned to 0x10000, as an app partition's offset must be",
                     "partition factory at 0x11000 has a size of 0x100800, and an app partition's size must be a "
                     "multiple of 0x1000"}},
        verify_case{"an NVS partition of size 0",
                    {{"nvs", 1, 2, 0x9000, 0}, {"factory", 0, 0, 0x10000, 0x100000}},
                    {"partition nvs at 0x9000 is an NVS partition of 0 bytes, and one not flagged readonly must hold "
                     "0x3000 at least (ESP-IDF v5.5 and later)"}},
        verify_case{"a small NVS partition flagged readonly",
                    {{"nvs", 1, 2, 0x9000, 0x1000, 2}, {"factory", 0, 0, 0x10000, 0x100000}}, {}},
        verify_case{"otadata flagged readonly",
                    {{"otadata", 1, 0, 0xd000, 0x2000, 2}, {"factory", 0, 0, 0x10000, 0x100000}},
                    {"partition otadata at 0xd000 is flagged readonly, and otadata and coredump partitions are always "
                     "read/write (ESP-IDF v5.2 and later)"}},
        verify_case{"two otadata partitions",
                    {{"otadata", 1, 0, 0xd000, 0x2000}, {"otadata2", 1, 0, 0xf000, 0x1000}, {"ota_0", 0, 0x10, 0x10000, 0x100000}},
                    {"the table has 2 otadata partitions, and it may have only one"}},
        verify_case{"otadata of one sector",
                    {{"otadata", 1, 0, 0xd000, 0x1000}, {"ota_0", 0, 0x10, 0x10000, 0x100000}},
                    {"otadata partition otadata at 0xd000 has a size of 0x1000, and it must be 0x2000"}}),
    [](const testing::TestParamInfo<verify_case>& p) {
      std::string name = p.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
