// The data of a range (its bytes other than 0xFF), counted and located exactly whatever the
// range's length and alignment, and a dump cut short while it is counted: the same error as
// any other read of it, from whichever thread met the cut.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/data_count.h"
#include "base/error.h"
#include "base/file_io.h"
#include "test_dir.h"

namespace {

using bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t mib = 1 << 20;

struct stretch {
  std::uint64_t offset;
  std::uint64_t length;
  std::uint8_t value;
};

struct data_case {
  const char* name;
  std::uint64_t size;  // of the source, erased but for the stretches
  std::vector<stretch> stretches;
  std::uint64_t range_begin, range_end;  // the reader's
  std::uint64_t begin, end;              // asked for
  flashimg::data_extent expected;
};
void PrintTo(const data_case& c, std::ostream* os) { *os << c.name; }

class FindData : public testing::TestWithParam<data_case> {};

TEST_P(FindData, CountsAndLocatesEveryByteOtherThanFF) {
  const data_case& c = GetParam();
  bytes flash(c.size, 0xFF);
  for (const stretch& s : c.stretches) std::fill_n(flash.begin() + static_cast<std::ptrdiff_t>(s.offset), s.length, s.value);
  const flashimg::memory_source source(flash, "dump.bin");
  const flashimg::data_extent found = flashimg::find_data(flashimg::reader(source, c.range_begin, c.range_end), c.begin, c.end);
  EXPECT_EQ(found.bytes, c.expected.bytes);
  EXPECT_EQ(found.first, c.expected.first);
  EXPECT_EQ(found.end, c.expected.end);
}

// Each MiB boundary of 40 MiB with data on both its sides: wherever the parts of a long
// range are cut, a byte on either side of the cut is counted once.
std::vector<stretch> across_each_mib() {
  std::vector<stretch> out;
  for (std::uint64_t k = 1; k <= 40; ++k) out.push_back({k * mib - 1, 2, 0x00});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindData,
    testing::Values(
        data_case{"empty_range", 0x1000, {{0, 0x1000, 0x00}}, 0, 0x1000, 0x800, 0x800, {}},
        data_case{"all_erased", 0x10000, {}, 0, 0x10000, 0, 0x10000, {}},
        data_case{"no_erased_byte", 0x10000, {{0, 0x10000, 0x00}}, 0, 0x10000, 0, 0x10000, {0x10000, 0, 0x10000}},
        // A byte of 0xFE among 0xFF, and one 0xFF among data: every bit counts.
        data_case{"one_byte_of_data", 0x100, {{0x80, 1, 0xFE}}, 0, 0x100, 0x80, 0x81, {1, 0x80, 0x81}},
        data_case{"one_erased_byte", 0x100, {{0, 0x80, 0x7F}, {0x81, 0x7F, 0x7F}}, 0, 0x100, 0x80, 0x81, {}},
        // Data on the range's first and last bytes, at offsets of no alignment, and on the
        // bytes just outside it, which are not the range's.
        data_case{"data_at_unaligned_edges",
                  0x10007,
                  {{2, 2, 0x00}, {0x10001, 2, 0x00}},
                  0,
                  0x10007,
                  3,
                  0x10002,
                  {2, 3, 0x10002}},
        data_case{"long_range_without_erased_bytes",
                  40 * mib + 3,
                  {{1, 40 * mib + 1, 0x5A}},
                  0,
                  40 * mib + 3,
                  1,
                  40 * mib + 2,
                  {40 * mib + 1, 1, 40 * mib + 2}},
        data_case{"long_range_with_data_at_its_edges",
                  48 * mib,
                  {{2, 2, 0x00}, {48 * mib - 6, 2, 0x00}},
                  0,
                  48 * mib,
                  3,
                  48 * mib - 5,
                  {2, 3, 48 * mib - 5}},
        data_case{"long_range_with_one_byte_in_its_middle", 40 * mib, {{20 * mib + 7, 1, 0x00}}, 0, 40 * mib, 0,
                  40 * mib, {1, 20 * mib + 7, 20 * mib + 8}},
        data_case{"long_range_with_data_across_each_mib", 40 * mib + 0x1234, across_each_mib(), 0, 40 * mib + 0x1234, 0,
                  40 * mib + 0x1234, {80, mib - 1, 40 * mib + 1}},
        data_case{"long_range_all_erased", 40 * mib + 5, {}, 0, 40 * mib + 5, 0, 40 * mib + 5, {}},
        // The reader's range bounds what is asked for.
        data_case{"the_readers_range_bounds_it",
                  0x3000,
                  {{0xFFF, 2, 0x00}, {0x1FFF, 2, 0x00}},
                  0x1000,
                  0x2000,
                  0,
                  0x3000,
                  {2, 0x1000, 0x2000}},
        data_case{"past_the_sources_end", 0x1000, {{0xFFF, 1, 0x00}}, 0, 0x1000, 0x800, 0x100000, {1, 0xFFF, 0x1000}}),
    [](const testing::TestParamInfo<data_case>& p) { return std::string(p.param.name); });

// The dump's file cut short after it was opened: in the range's first part (read on the
// calling thread), in a later one (another thread's), and by its last byte alone.
class FindDataInACutDump : public TestDir {};

TEST_F(FindDataInACutDump, IsTheErrorOfAShorterDump) {
  const std::uint64_t size = 40 * mib;
  const std::string path = (root_ / "flash.bin").string();
  for (const std::uint64_t cut : {std::uint64_t{0x1234}, 30 * mib + 5, size - 1}) {
    SCOPED_TRACE(cut);
    write_bytes(path, bytes(size, 0xFF));
    const flashimg::dump_file dump = flashimg::open_dump(path);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    try {
      flashimg::find_data(flashimg::reader(dump), 0, size);
      ADD_FAILURE() << "no error";
    } catch (const flashimg::error& e) {
      EXPECT_EQ(e.file(), path);
      EXPECT_STREQ(e.what(), "the dump got shorter while it was read");
    }
  }
}

}  // namespace
