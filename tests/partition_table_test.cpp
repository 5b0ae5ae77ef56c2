// Decoding entries, the end of the table, the listing and the table warnings.
#include "formats/partition_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "dump_builder.h"
#include "base/error.h"

namespace {

using dump_builder::entry;

// Builds a full table buffer from however many bytes a case supplies. Shorter input is padded with
// 0xFF, so the entry after the last one given reads as magic 0xFFFF and ends the table; input
// longer than the table is cut off by the std::min.
flashimg::partition_data_t table_of(const std::vector<std::uint8_t>& bytes) {
  flashimg::partition_data_t table;
  table.fill(0xFF);
  std::copy_n(bytes.begin(), std::min(bytes.size(), table.size()), table.begin());
  return table;
}

// Returns what print_partitions writes, caught in a memory stream, so tests can compare whole
// blocks as strings. Labels are raw unless a test asks otherwise.
std::string listing(const std::vector<flashimg::esp_partition_info_t>& parts,
                    flashimg::label_bytes labels = flashimg::label_bytes::raw) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  flashimg::print_partitions(parts, out, labels);
  // open_memstream sets buf and len only on a flush or close, so the stream must be closed before
  // the text is built from them. The buffer then belongs to the caller, hence the free below.
  std::fclose(out);
  // Taking the length explicitly keeps a stray NUL in the output visible to the comparison instead
  // of ending the string there.
  std::string text(buf, len);
  std::free(buf);
  return text;
}

struct read_case {
  const char* name;
  std::size_t dump_size;
  std::uint64_t offset;
  std::string error;  // empty where the table is read
};

// GoogleTest finds this overload by the argument's type and prints the case's name where it would
// otherwise dump the object's bytes.
void PrintTo(const read_case& c, std::ostream* os) { *os << c.name; }

class ReadTable : public testing::TestWithParam<read_case> {};

// The table is the 3072 bytes at the offset, as they are; a dump that cannot hold them all
// there fails with one reason, whatever the offset.
TEST_P(ReadTable, TakesTheBytesAtTheOffsetOrSaysTheDumpIsTooShort) {
  const std::vector<std::uint8_t> d = dump_builder::noise_bytes(GetParam().dump_size, 0x7AB);
  const flashimg::memory_source dump(d, "flash.bin");
  if (GetParam().error.empty()) {
    const flashimg::partition_data_t table = flashimg::read_partition_table(dump, GetParam().offset);
    // The range is as long as the table, so a case with no error must have at least offset + 3072
    // bytes in its dump, or this would read past the end of d.
    EXPECT_TRUE(std::equal(table.begin(), table.end(), d.begin() + static_cast<std::ptrdiff_t>(GetParam().offset)));
    return;
  }
  // Caught by hand because two things are checked: the file name, which the error carries apart
  // from its text, and the exact reason.
  try {
    (void)flashimg::read_partition_table(dump, GetParam().offset);
    ADD_FAILURE() << "read a table the dump cannot hold";
  } catch (const flashimg::error& e) {
    EXPECT_EQ(e.file(), "flash.bin");
    EXPECT_EQ(std::string(e.what()), GetParam().error);
  }
}

// The table is 0xC00 bytes long, so at 0x8000 it ends at 0x8C00: a dump of 35840 bytes just holds
// it and one of 35839 does not. In the wrapping case the sum would come out as 0x400, which a
// plain "offset + size <= dump size" test would accept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTable,
    testing::Values(
        read_case{"at_0x8000", 0x10000, 0x8000, ""},
        read_case{"dump_ends_with_the_table", 0x8C00, 0x8000, ""},
        read_case{"at_0x10000", 0x20000, 0x10000, ""},
        read_case{"one_byte_short", 0x8BFF, 0x8000, "too short to hold a partition table at 0x8000 (35839 bytes)"},
        read_case{"empty_dump", 0, 0x8000, "too short to hold a partition table at 0x8000 (0 bytes)"},
        read_case{"offset_at_the_end", 0x10000, 0x10000,
                  "too short to hold a partition table at 0x10000 (65536 bytes)"},
        // offset + 3072 would wrap to a small number in 64 bits.
        read_case{"offset_that_would_wrap", 0x10000, 0xFFFFFFFFFFFFF800,
                  "too short to hold a partition table at 0xfffffffffffff800 (65536 bytes)"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeEntry, AssemblesFieldsLittleEndianFromBytes) {
  // One 32-byte entry: magic at byte 0, type at 2, subtype at 3, offset at 4, size at 8, a 16-byte
  // label at 12 and flags at 28. The size bytes 00 10 20 00 read as 0x00201000, so a swapped byte
  // order would show.
  const std::vector<std::uint8_t> bytes = {
      0xAA, 0x50, 0x01, 0x02,  0x00, 0x80, 0x00, 0x00,  0x00, 0x10, 0x20, 0x00,
      'n',  'v',  's',  0,     0,    0,    0,    0,     0,    0,    0,    0,
      0,    0,    0,    0,     0x78, 0x56, 0x34, 0x12};
  const auto e = flashimg::decode_entry(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  EXPECT_EQ(e.magic, 0x50AA);
  EXPECT_EQ(e.type, 1);
  EXPECT_EQ(e.subtype, 2);
  EXPECT_EQ(e.pos.offset, 0x8000u);
  EXPECT_EQ(e.pos.size, 0x201000u);
  // Reading the label as a C string works here only because zeros follow "nvs"; a label that fills
  // all 16 bytes has no terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.label.data())), "nvs");
  EXPECT_EQ(e.flags, 0x12345678u);
}

struct end_case {
  const char* name;
  std::vector<std::uint16_t> magics;  // one entry each; the rest of the table is erased
  std::size_t partitions;
};

void PrintTo(const end_case& c, std::ostream* os) { *os << c.name; }

class TableEnd : public testing::TestWithParam<end_case> {};

TEST_P(TableEnd, EndsAtFirstErasedOrChecksumEntry) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t magic : GetParam().magics) {
    // The entries differ in nothing but the magic, so the magic alone decides where the table
    // ends.
    const std::vector<std::uint8_t> e = dump_builder::encode({"p", 1, 2, 0x9000, 0x1000, 0, magic});
    bytes.insert(bytes.end(), e.begin(), e.end());
  }
  const auto table = table_of(bytes);
  EXPECT_EQ(flashimg::table_end(table), GetParam().partitions);
  EXPECT_EQ(flashimg::partitions(table).size(), GetParam().partitions);
}

// Valid entries placed after an end marker must not be counted. 0xFFFE and 0xEBEA are one off the
// two end markers and still count as partitions. In the last case 96 entries of 32 bytes fill all
// 3072, so the count has to stop at the table's size with no marker to find.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableEnd,
    testing::Values(
        end_case{"erased_first", {0xFFFF, 0x50AA}, 0},
        end_case{"checksum_first", {0xEBEB, 0x50AA}, 0},
        end_case{"three_then_checksum", {0x50AA, 0x50AA, 0x50AA, 0xEBEB, 0x50AA}, 3},
        end_case{"erased_after_two", {0x50AA, 0x50AA}, 2},
        end_case{"any_other_magic_is_a_partition", {0x0000, 0x1234, 0xFFFE, 0xEBEA}, 4},
        end_case{"no_end_in_96_entries", std::vector<std::uint16_t>(96, 0x50AA), 96}),
    [](const auto& info) { return info.param.name; });

struct block_case {
  const char* name;
  std::vector<std::uint8_t> entry;  // as encoded in the table
  std::string block;
};

void PrintTo(const block_case& c, std::ostream* os) { *os << c.name; }

// The parameterised tests register as Cases/Listing, so the plain Listing tests further down can
// share the name without using this fixture.
class Listing : public testing::TestWithParam<block_case> {};

TEST_P(Listing, PrintsTheBlockByteExact) {
  const auto table = table_of(GetParam().entry);
  EXPECT_EQ(listing(flashimg::partitions(table)), GetParam().block);
}

// Zero values show no 0x but keep the field's width, as with printf's # flag: 000000 for a magic,
// 0000 for a type. Labels are padded to 16 columns. In the sixteen-character case the flags
// 0x41424344 are stored right after the label as the letters DCBA, so reading beyond the label
// would show up in the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, Listing,
    testing::Values(
        block_case{"typical",
                   dump_builder::encode({"phy_init", 0x01, 0x01, 0xf000, 0x1000, 0x1}),
                   "partition 0:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x01\n"
                   "\t[pos.offset=0x0000f000, pos.size=0x00001000]\n"
                   "\tlabel='phy_init        '\n\tflags=0x00000001\n\n"},
        block_case{"zeros_have_no_prefix",
                   dump_builder::encode({"", 0, 0, 0, 0, 0, 0}),
                   "partition 0:\n\tmagic=000000\n\ttype=0000\n\tsubtype=0000\n"
                   "\t[pos.offset=0000000000, pos.size=0000000000]\n"
                   "\tlabel='                '\n\tflags=0000000000\n\n"},
        block_case{"widest_values",
                   dump_builder::encode({"x", 0xFF, 0xFE, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFE}),
                   "partition 0:\n\tmagic=0xfffe\n\ttype=0xff\n\tsubtype=0xfe\n"
                   "\t[pos.offset=0xffffffff, pos.size=0x80000000]\n"
                   "\tlabel='x               '\n\tflags=0xffffffff\n\n"},
        block_case{"sixteen_character_label_fills_the_column",
                   dump_builder::encode({"abcdefghijklmnop", 0, 0x10, 0x10000, 0x100000, 0x41424344}),
                   "partition 0:\n\tmagic=0x50aa\n\ttype=0000\n\tsubtype=0x10\n"
                   "\t[pos.offset=0x00010000, pos.size=0x00100000]\n"
                   "\tlabel='abcdefghijklmnop'\n\tflags=0x41424344\n\n"},
        block_case{"label_stops_at_first_nul",
                   dump_builder::encode({std::string("ab\0cd", 5), 1, 2, 0x9000, 0x6000}),
                   "partition 0:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x02\n"
                   "\t[pos.offset=0x00009000, pos.size=0x00006000]\n"
                   "\tlabel='ab              '\n\tflags=0000000000\n\n"},
        block_case{"erased_label_bytes_are_raw",
                   dump_builder::encode({std::string(16, '\xFF'), 1, 2, 0x9000, 0x6000}),
                   "partition 0:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x02\n"
                   "\t[pos.offset=0x00009000, pos.size=0x00006000]\n"
                   "\tlabel='\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF'\n\tflags=0000000000\n\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Listing, PrintableLabelsShowBytesOutside0x20To0x7EAsQuestionMarks) {
  // The explicit length of 12 keeps the bytes from the NUL on. Space and 0x7e are the edges of the
  // printable range and stay; 0x1f, 0x7f, 0x80, 0xff and the first 0x1b each become a question
  // mark. The label ends at the NUL, so the second 0x1b is not shown and six spaces fill the
  // column.
  const auto table = table_of(dump_builder::encode({std::string("\x1f \x7e\x7f\x80\xff\x1b[2J\0\x1b", 12), 1, 2, 0x9000, 0x6000}));
  EXPECT_EQ(listing(flashimg::partitions(table), flashimg::label_bytes::printable),
            "partition 0:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x02\n"
            "\t[pos.offset=0x00009000, pos.size=0x00006000]\n"
            "\tlabel='? ~????[2J      '\n\tflags=0000000000\n\n");
}

TEST(Listing, EmptyTablePrintsNothing) {
  EXPECT_EQ(listing(flashimg::partitions(table_of({}))), "");
}

TEST(Listing, FullTableNumbersBlocksFromZeroTo95) {
  // 96 entries take up the whole table, so no erased entry is left to stop the listing.
  const std::vector<entry> entries(96, entry{"p", 1, 2, 0x9000, 0x1000});
  const std::string text =
      listing(flashimg::partitions(table_of(dump_builder::table(entries, dump_builder::ending::erased))));
  EXPECT_EQ(text.find("partition 0:\n"), 0u);
  // Each block ends with an empty line, so the two newlines before the heading also check the
  // separation from block 94.
  EXPECT_NE(text.find("\n\npartition 95:\n"), std::string::npos);
  EXPECT_EQ(text.find("partition 96:"), std::string::npos);
}

// The warning cases change bytes by position, so the order and number of these entries matter:
// ota_0 is entry 3, and the checksum entry follows as entry 4.
const std::vector<entry> two_ota = {
    {"nvs", 1, 2, 0x9000, 0x4000},     {"otadata", 1, 0, 0xd000, 0x2000},
    {"phy_init", 1, 1, 0xf000, 0x1000}, {"ota_0", 0, 0x10, 0x10000, 0x100000},
};

struct warning_case {
  const char* name;
  std::vector<std::uint8_t> table;
  std::vector<std::pair<std::string, std::string>> warnings;  // code and text
};

// Works on its own copy, so the table passed in is unchanged. The position must lie inside the
// table, as it is not checked.
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at,
                                    std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

void PrintTo(const warning_case& c, std::ostream* os) { *os << c.name; }

class Warnings : public testing::TestWithParam<warning_case> {};

TEST_P(Warnings, NameWhatMakesTheImageUseless) {
  // Comparing whole lists of pairs also checks how many warnings there are and their order, so an
  // unexpected extra one fails the test.
  std::vector<std::pair<std::string, std::string>> found;
  for (const flashimg::warning& w : flashimg::table_warnings(table_of(GetParam().table))) {
    found.emplace_back(w.kind.code(), w.text);
  }
  EXPECT_EQ(found, GetParam().warnings);
}

const std::pair<std::string, std::string> checksum_warning = {
    "table.checksum-mismatch",
    "the partition table's MD5 checksum does not match: the bootloader will refuse this table, "
    "so the image will not boot (the dump is likely corrupt or its table was edited)"};

// Byte 4 * 32 + 31 = 159 is the last of the checksum entry. Byte 3 * 32 + 8 = 104 is the lowest
// byte of ota_0's size, which turns 0x100000 into 0x100020 while the stored checksum stays as it
// was. A table without a checksum entry gives no warning. With two foreign magics, only the first,
// in entry 1, is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, Warnings,
    testing::Values(
        warning_case{"checksum_matches", dump_builder::table(two_ota), {}},
        warning_case{"no_checksum_entry", dump_builder::table(two_ota, dump_builder::ending::erased), {}},
        warning_case{"digest_differs", with_byte(dump_builder::table(two_ota), 4 * 32 + 31, 0), {checksum_warning}},
        warning_case{"entry_changed_after_checksum", with_byte(dump_builder::table(two_ota), 3 * 32 + 8, 0x20),
                     {checksum_warning}},
        warning_case{"foreign_magic_named_once",
                     dump_builder::table({{"a", 1, 2, 0x9000, 0x1000},
                                          {"b", 1, 2, 0xa000, 0x1000, 0, 0x1234},
                                          {"c", 1, 2, 0xb000, 0x1000, 0, 0x0000}}),
                     {{"table.entry-magic",
                       "entry 1 has magic 0x1234, not 0x50aa: this is likely encrypted flash, not a "
                       "whole-flash dump, or a table built for another offset than 0x8000"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
