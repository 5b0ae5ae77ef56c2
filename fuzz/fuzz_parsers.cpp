// libFuzzer target: the format parsers on the fuzzed bytes in memory, without files or the
// driver, each held to what its header promises and to this file's own reading of the bytes:
// the table, its listing and warnings, the image's plan, every entry's app image, and the
// survey and checks of the whole dump. Nothing may read past the bytes: the reader's
// past_end must never leave a parser, nor any other exception but the one for a dump too
// short to hold the table.
//
// Build with -DFLASHIMG_FUZZ=ON and clang; seeds come from make_sample_dump --seeds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "formats/app_image.h"
#include "base/byte_source.h"
#include "base/digest.h"
#include "checks/dump_checks.h"
#include "checks/dump_survey.h"
#include "base/error.h"
#include "image/image_plan.h"
#include "formats/partition_table.h"
#include "base/quoting.h"

namespace {

using namespace flashimg;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_parsers: broken promise: %s\n", what);
    std::abort();
  }
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// What the table's bytes say, read without the tool's code.
struct expectation {
  std::size_t count = 0;             // entries before the first erased or checksum one, at most 96
  std::uint64_t data_end = 0;        // the largest offset + size, in 64 bits
  std::optional<std::size_t> rf;     // the last entry of type 1, subtype 1
  std::optional<std::size_t> otadata;  // the last entry of type 1, subtype 0
};

expectation expect(const partition_data_t& table) {
  expectation x;
  for (; x.count < 96; ++x.count) {
    const std::uint8_t* e = table.data() + 32 * x.count;
    const std::uint16_t magic = get16(e);
    if (magic == 0xFFFF || magic == 0xEBEB) break;
    if (e[2] == 1 && e[3] == 1) x.rf = x.count;
    if (e[2] == 1 && e[3] == 0) x.otadata = x.count;
    x.data_end = std::max(x.data_end, std::uint64_t{get32(e + 4)} + get32(e + 8));
  }
  return x;
}

std::uint64_t end_of(const esp_partition_info_t& e) { return std::uint64_t{e.pos.offset} + e.pos.size; }

bool one_printable_line(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string listing(const std::vector<esp_partition_info_t>& parts, label_bytes labels) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  check(out != nullptr, "a stream for the listing");
  print_partitions(parts, out, labels);
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

void check_table(const partition_data_t& table, const expectation& x, const std::vector<esp_partition_info_t>& parts) {
  check(table_end(table) == x.count && parts.size() == x.count, "the table ends at the first erased or checksum entry");
  std::size_t listed = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::uint8_t* raw = table.data() + 32 * i;
    const std::string label = label_text(parts[i]);
    check(label.size() <= 16, "a label is at most 16 bytes");
    check(label == std::string(reinterpret_cast<const char*>(raw + 12), strnlen(reinterpret_cast<const char*>(raw + 12), 16)),
          "a label is its bytes up to the first NUL");
    check(parts[i].magic == get16(raw) && parts[i].pos.offset == get32(raw + 4) && parts[i].pos.size == get32(raw + 8) &&
              parts[i].flags == get32(raw + 28),
          "an entry's fields are its little-endian bytes");
    listed += ("partition " + std::to_string(i) + ":\n").size() + 130;
  }
  // Every block has the same width whatever its bytes: the label is cut and padded to 16.
  check(listing(parts, label_bytes::raw).size() == listed, "each listing block has its fixed width");
  const std::string shown = listing(parts, label_bytes::printable);
  check(shown.size() == listed, "each listing block has its fixed width on a terminal");
  check(std::all_of(shown.begin(), shown.end(), [](char c) { return c == '\n' || c == '\t' || (c >= 0x20 && c <= 0x7E); }),
        "a terminal's listing is printable ASCII");
  // In a UTF-8 locale a label may keep its printable characters, but never a control byte.
  show_utf8(true);
  const std::string utf8 = listing(parts, label_bytes::printable);
  show_utf8(false);
  check(utf8.size() == listed, "each listing block has its fixed width in a UTF-8 locale");
  check(std::none_of(utf8.begin(), utf8.end(),
                     [](char c) { return c != '\n' && c != '\t' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F); }),
        "a terminal's listing holds no control byte");

  const std::optional<bool> matches = checksum_matches(table);
  const bool has_checksum = x.count < 96 && get16(table.data() + 32 * x.count) == 0xEBEB;
  check(matches.has_value() == has_checksum, "a checksum is judged exactly when a checksum entry ends the table");
  if (has_checksum) {
    const md5_sum digest = md5(std::span(table).first(32 * x.count));
    check(*matches == (std::memcmp(digest.data(), table.data() + 32 * x.count + 16, digest.size()) == 0),
          "the checksum matches exactly when the MD5 of the entries is stored");
  }
  for (const warning& w : table_warnings(table)) check(one_printable_line(w.text), "a table warning is one printable line");
}

void check_plan(const std::vector<esp_partition_info_t>& parts, const expectation& x) {
  const image_plan plan = plan_image(parts);
  check(plan.data_end == x.data_end, "the image ends at the largest partition end, in 64 bits");
  check(parts.empty() || end_of(parts[plan.last_part]) == plan.data_end, "last_part ends where the image does");
  check(plan.rf_part == x.rf, "the RF partition is the last entry of type 1, subtype 1");
  check(plan.erased == (x.rf ? std::vector<std::size_t>{*x.rf} : std::vector<std::size_t>{}),
        "only the RF partition is erased");
  std::uint64_t after = 0;
  for (const blank_range& r : plan.blank_ranges(parts)) {
    check(r.begin >= after && r.begin < r.end && r.end <= plan.data_end, "blank ranges are ordered, apart and in the image");
    after = r.end;
  }
  const image_plan kept = plan_image(parts, true);
  check(kept.data_end == plan.data_end && kept.erased.empty() && kept.rf_kept == x.rf.has_value(),
        "keeping the RF partition erases nothing");
}

// An image the check calls valid lies inside its range as the format lays it out: its
// segments one after the other behind the header, the checksum byte at the last byte of a
// 16-byte line, which is the XOR of the segments' bytes with 0xEF, then the SHA-256 if any.
void check_valid_image(const byte_source& dump, const reader& range, const app_image_check& c) {
  const std::uint64_t begin = range.begin();
  const std::uint64_t end = begin + c.length;
  check(c.problem.empty(), "a valid image has no problem");
  check(end <= range.end() && end % 16 == 0, "a valid image ends inside its range, on a 16-byte line");
  check(c.segments.size() == c.header.segment_count, "a valid image has the segments its header gives");
  std::uint64_t at = begin + app_image_header_size;
  for (const app_image_segment& s : c.segments) {
    check(s.data_offset == at + 8, "the segments follow one another");
    at = s.data_offset + s.length;
  }
  const std::uint64_t checksum_at = at | 0xF;
  check(end == checksum_at + 1 + (c.header.hash_appended != 0 ? 32 : 0), "a valid image ends after its checksum or SHA-256");
  std::uint8_t sum = 0xEF;
  std::vector<std::uint8_t> bytes;
  for (const app_image_segment& s : c.segments) {
    bytes.resize(s.length);
    dump.read(s.data_offset, bytes);
    for (const std::uint8_t b : bytes) sum ^= b;
  }
  std::uint8_t stored = 0;
  dump.read(checksum_at, std::span(&stored, 1));
  check(stored == sum, "a valid image's checksum byte is the XOR of its segments");
  if (c.header.hash_appended != 0) {
    bytes.resize(static_cast<std::size_t>(checksum_at + 1 - begin));
    dump.read(begin, bytes);
    const sha256_sum digest = sha256(bytes);
    std::array<std::uint8_t, 32> appended;
    dump.read(checksum_at + 1, appended);
    check(digest == appended, "a valid image's SHA-256 is that of its bytes");
  }
}

void check_images(const byte_source& dump, const std::vector<esp_partition_info_t>& parts) {
  read_budget budget{64 * 1024 * 1024};
  for (const esp_partition_info_t& e : parts) {
    const reader range(dump, e.pos.offset, end_of(e));
    const app_image_check c = check_app_image(range, budget);
    for (const app_image_segment& s : c.segments) {
      check(range.holds(s.data_offset, s.length), "every segment read lies inside the range");
    }
    if (c.status == app_image_status::valid) {
      check_valid_image(dump, range, c);
    } else {
      check(one_printable_line(c.problem), "a failed image says what failed, in a line");
    }
  }
}

void check_survey(const byte_source& dump, const partition_data_t& table, const expectation& x,
                  const std::vector<esp_partition_info_t>& parts) {
  const image_plan plan = plan_image(parts);
  const dump_survey s = survey_dump(dump, table, table_offset, plan);
  check(s.parts.size() == parts.size(), "the survey has the table's partitions");
  if (x.data_end > dump.size()) {
    check(!s.bootloader && s.apps.empty() && !s.otadata, "a dump short of its partitions surveys the table only");
  } else {
    check(s.apps.size() == parts.size(), "the survey has a place for every partition's app");
    for (std::size_t i = 0; i < parts.size(); ++i) {
      check(s.apps[i].has_value() == is_app(parts[i]), "every app partition, and only those, is checked");
    }
    check(!s.otadata || s.otadata->part == x.otadata, "otadata is the last entry of type 1, subtype 0");
    check(s.otadata.has_value() == x.otadata.has_value(), "otadata is found where the table lists one");
  }
  if (s.bootloader) {
    const std::uint64_t at = s.bootloader->offset;
    check((at == 0 || at == 0x1000 || at == 0x2000) && at < table_offset && at < dump.size(),
          "a bootloader is at 0x0, 0x1000 or 0x2000, before the table");
    std::uint8_t magic = 0;
    dump.read(at, std::span(&magic, 1));
    check(magic == app_image_magic, "a bootloader starts with the image magic");
  }

  const dump_report r = check_dump(dump, table, table_offset, plan);
  for (const warning& w : r.warnings) check(one_printable_line(w.text), "a warning is one printable line");
  for (const std::string& d : r.details) check(one_printable_line(d), "a detail is one printable line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const memory_source dump(std::span(data, size), "fuzz.bin");
  partition_data_t table;
  try {
    table = read_partition_table(dump);
    check(size >= table_offset + table_size, "the table is read where the dump holds it");
  } catch (const error& e) {
    check(size < table_offset + table_size, "only a dump too short for the table fails to give one");
    check(e.file() == "fuzz.bin", "the error names the dump");
    // Still parse what there is: a short input's first bytes as the table.
    table.fill(0xFF);
    std::copy_n(data, std::min(size, table.size()), table.begin());
  }
  try {
    const expectation x = expect(table);
    const std::vector<esp_partition_info_t> parts = partitions(table);
    check_table(table, x, parts);
    check_plan(parts, x);
    check_images(dump, parts);
    check_survey(dump, table, x, parts);
  } catch (const past_end& p) {
    std::fprintf(stderr, "fuzz_parsers: a read of %#llx bytes at %#llx passed the end at %#llx\n",
                 static_cast<unsigned long long>(p.length), static_cast<unsigned long long>(p.offset),
                 static_cast<unsigned long long>(p.end));
    check(false, "no read passes the end of the bytes");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_parsers: %s\n", e.what());
    check(false, "the parsers throw nothing for what the bytes hold");
  }
  return 0;
}
