// Tables the bootloader reads otherwise than the listing shows (esp_partition_table_verify
// reads on past the checksum entry to an end entry) and a table at another offset than
// 0x8000. End-to-end runs of the binary on dumps built here; each case names the ESP-IDF
// function whose rule it follows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dump_cases.h"

namespace {

using namespace cli;
using namespace dump_cases;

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

INSTANTIATE_TEST_SUITE_P(
    Table, DumpCase,
    testing::Values(
        // esp_partition_table_verify: on past the checksum entry to an end entry.
        dump_case{"zero_padding_after_the_checksum_entry",
                  edited(with_storage(), [](bytes& d) { put_entry(d, 7, bytes(32, 0x00)); }),
                  {"entry 7, after the checksum entry, is neither a partition nor the end of the table (its magic "
                   "is 0x0000)" + refused}, {}},
        dump_case{"second_checksum_entry",
                  edited(with_storage(), [](bytes& d) {
                    std::copy_n(d.begin() + 0x8000 + 6 * 32, 32, d.begin() + 0x8000 + 8 * 32);
                    put_entry(d, 7, entry_of(0x50AA, 1, 0x82));
                  }),
                  {"entry 8 is a second checksum entry" + refused}, {}},
        dump_case{"end_entry_of_another_type",
                  edited(with_storage(), [](bytes& d) { put_entry(d, 7, entry_of(0xFFFF, 0x00, 0xFF)); }),
                  {"entry 7 ends the table with type 0x0 and subtype 0xff, not 0xff" + refused}, {}},
        dump_case{"end_entry_of_another_subtype_without_a_checksum",
                  edited([] { board b = with_storage(); b.table_end = dump_builder::ending::erased; return b; }(),
                         [](bytes& d) { put_entry(d, 6, entry_of(0xFFFF, 0xFF, 0x01)); }),
                  {"entry 6 ends the table with type 0xff and subtype 0x1, not 0xff" + refused}, {}},
        dump_case{"96_partitions_and_no_end",
                  with(with_storage(), [](board& b) {
                    b.layout.resize(96, entry{"s", 1, 0x82, 0x30000, 0x100});
                    b.table_end = dump_builder::ending::erased;
                  }),
                  {"the table's 96 entries are all partitions, with no end entry after them" + refused}, {}},

        // A partition after the checksum entry is one the bootloader takes; it refuses nothing.
        dump_case{"partition_after_the_checksum_entry",
                  edited(with_storage(), [](bytes& d) { put_entry(d, 7, dump_builder::encode(entry{"late", 1, 0x82, 0x30000, 0x1000})); }),
                  {}, {}}),
    [](const auto& info) { return info.param.name; });

namespace {
const std::string no_table_at_default =
    "flashimg: flash.bin: warning: no partition table is at 0x8000: a bootloader built with the default "
    "CONFIG_PARTITION_TABLE_OFFSET finds none there, so the image boots only if the dump's bootloader was built with "
    "CONFIG_PARTITION_TABLE_OFFSET=0x10000\n";
}  // namespace

// The table at another offset, as --partition-table-offset reads it: the same dump that fails
// without the option is read with it, and its image is made from that table. Its 0x8000 holds
// no table, which a bootloader built for the default offset needs.
TEST_F(Cli, TableReadAtAnotherOffsetIsChecked) {
  board b = ota_1_blank();
  for (entry& e : b.layout) e.offset += 0x10000;
  b.size = 0x50000;
  bytes d = dump_builder::build(b);
  dump_builder::put(d, 0x10000, dump_builder::table(b.layout));
  dump_builder::put(d, 0x8000, dump_builder::noise_bytes(3072, 5));
  write_bytes(dir_ / "flash.bin", d);

  const result r = run({"--partition-table-offset", "0x10000", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, no_table_at_default);
  EXPECT_EQ(r.out, listing_of(b.layout) + "\n" + write_flash("flash.img"));
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(d, 0x50000, 0x1f000, 0x1000));

  const result verbose = run({"-v", "--partition-table-offset=65536", "flash.bin"});
  EXPECT_EQ(verbose.out, r.out);
  EXPECT_NE(verbose.err.find("flashimg: flash.bin: boots app partition 'factory' at 0x20000: project 'factory', "
                             "version '1.0.0', built Dec 20 2026 12:00:00, ESP-IDF v5.1.2\n"),
            std::string::npos);
  // That warning is the only one.
  EXPECT_NE(verbose.err.find(no_table_at_default), std::string::npos);
  EXPECT_EQ(verbose.err.find("warning:"), verbose.err.find(no_table_at_default) + std::string("flashimg: flash.bin: ").size());
  EXPECT_EQ(verbose.err.find("warning:", verbose.err.find("warning:") + 1), std::string::npos);

  // Without the option, the bytes at 0x8000 are no table: the run fails and says where one is.
  const result without = run({"flash.bin"});
  EXPECT_EQ(without.status, 2);
  EXPECT_EQ(without.out, "");
  EXPECT_TRUE(without.err.ends_with("; a partition table with a matching checksum is at 0x10000: run flashimg with "
                                    "--partition-table-offset 0x10000\n"))
      << without.err;
}

}  // namespace

// bootloader_utility_load_partition_table reads the table at the CONFIG_PARTITION_TABLE_OFFSET
// the bootloader was built with, which its image does not record. A table read elsewhere is
// warned where 0x8000, the default, holds none: erased or other bytes there; a table at 0x8000
// too (the dump of a board moved to another offset), or the default offset itself, is silent.
TEST_F(Cli, TableAtAnotherOffsetWithNoneAtTheDefault) {
  board b = ota_1_blank();
  for (entry& e : b.layout) e.offset += 0x10000;
  b.size = 0x50000;
  struct at_default_case {
    const char* name;
    std::function<void(bytes&)> at_0x8000;
    std::string err;
  };
  const std::vector<at_default_case> cases = {
      {"erased", [](bytes& d) { std::fill_n(d.begin() + 0x8000, 0x1000, 0xFF); }, no_table_at_default},
      {"other_bytes", [](bytes& d) { dump_builder::put(d, 0x8000, dump_builder::noise_bytes(3072, 9)); }, no_table_at_default},
      {"a_table", [&](bytes& d) { dump_builder::put(d, 0x8000, dump_builder::table(b.layout)); }, ""},
  };
  for (const at_default_case& c : cases) {
    bytes d = dump_builder::build(b);
    dump_builder::put(d, 0x10000, dump_builder::table(b.layout));
    c.at_0x8000(d);
    write_bytes(dir_ / "flash.bin", d);
    const result r = run({"--partition-table-offset", "0x10000", "flash.bin"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}
