// libFuzzer target: the format parsers on the fuzzed bytes in memory, without the driver,
// each held to what its header promises and to this file's own reading of the bytes: the
// table, its listing, warnings and CSV, the image's plan, every entry's app image, the
// survey and checks of the whole dump, its map, and its split. Nothing may read past the
// bytes: the reader's past_end must never leave a parser, nor any other exception but the
// one for a dump too short to hold the table and the CSV's refusal of a table it cannot
// carry. Only the split writes files: the dump's bytes in a memfd, its files in a private
// folder under $TMPDIR.
//
// Build with -DFLASHIMG_FUZZ=ON and clang; seeds come from make_sample_dump --seeds.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/app_image.h"
#include "base/byte_source.h"
#include "base/digest.h"
#include "checks/dump_checks.h"
#include "checks/dump_rules.h"
#include "checks/app_checks.h"
#include "checks/dump_survey.h"
#include "base/error.h"
#include "base/file_io.h"
#include "image/esptool_command.h"
#include "image/flash_layout.h"
#include "image/image_plan.h"
#include "image/run_files.h"
#include "formats/partition_csv.h"
#include "formats/partition_table.h"
#include "outputs/dump_split.h"
#include "outputs/flash_map.h"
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

std::string hex_of(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

std::vector<std::string> fields_of(const std::string& line, char separator) {
  std::vector<std::string> fields(1);
  for (const char c : line) {
    if (c == separator) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A number as the whole of text, in the base given; nullopt for anything else.
std::optional<std::uint64_t> number_in(const std::string& text, int base) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<std::uint64_t> hex_number(const std::string& text) {
  if (!text.starts_with("0x")) return std::nullopt;
  return number_in(text.substr(2), 16);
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

// The CSV of a table that ESP-IDF's table tool rebuilds byte for byte: read back field by
// field, each line gives its entry's bytes, and every table it is given for is one whose
// bytes the tool would write.
void check_csv(const partition_data_t& table, const expectation& x, const std::vector<esp_partition_info_t>& parts) {
  partition_csv csv;
  try {
    csv = table_csv(table, default_table_offset, "fuzz.bin");
  } catch (const error& e) {
    check(e.file() == "fuzz.bin", "a table the CSV cannot carry fails naming the dump");
    check(one_printable_line(e.what()), "the CSV's refusal is one printable line");
    return;
  }
  check(x.count < 96, "a CSV is written only for a table with an end");
  const std::uint16_t end_magic = get16(table.data() + 32 * x.count);
  check(csv.has_checksum == (end_magic == 0xEBEB), "the CSV has the checksum exactly when the table does");
  std::size_t rest = 32 * x.count;
  if (csv.has_checksum) {
    const md5_sum digest = md5(std::span(table).first(32 * x.count));
    check(std::all_of(table.begin() + rest + 2, table.begin() + rest + 16, [](std::uint8_t b) { return b == 0xFF; }) &&
              std::memcmp(digest.data(), table.data() + rest + 16, digest.size()) == 0,
          "a CSV's table has the checksum entry the tool writes");
    rest += 32;
  }
  check(std::all_of(table.begin() + static_cast<std::ptrdiff_t>(rest), table.end(), [](std::uint8_t b) { return b == 0xFF; }),
        "a CSV's table is erased after its end");

  const std::vector<std::string> lines = lines_of(csv.text);
  check(csv.text.ends_with('\n') && lines.size() == 2 + parts.size(), "the CSV has two header lines and a line a partition");
  check(lines[0].starts_with('#') && lines[1].starts_with('#'), "the CSV's header lines are comments");
  // A name stands for one subtype of its type, so that the tool reads back the same byte.
  std::map<std::pair<std::uint8_t, std::string>, std::uint8_t> subtypes;
  const char* const types[] = {"app", "data", "bootloader", "partition_table"};
  std::uint64_t last_end = default_table_offset + 0x1000;
  bool places = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const esp_partition_info_t& e = parts[i];
    const std::vector<std::string> f = fields_of(lines[2 + i], ',');
    check(f.size() == 6, "a CSV line has six fields");
    check(e.magic == 0x50AA, "every entry of a CSV's table is a partition");
    check(f[0] == label_text(e) && !f[0].starts_with('#') &&
              std::none_of(f[0].begin(), f[0].end(),
                           [](char c) { return c == ',' || c == '$' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
          "a CSV line's name is the label, which the tool reads back as it is");
    check(f[1] == (e.type < 4 ? types[e.type] : std::to_string(e.type)), "a CSV line's type is its name or number");
    const std::optional<std::uint64_t> subtype = number_in(f[2], 10);
    check(subtype ? *subtype == e.subtype && f[2] == std::to_string(e.subtype)
                  : !f[2].empty() && (f[2][0] < '0' || f[2][0] > '9'),
          "a CSV line's subtype is its number or a name");
    if (!subtype) {
      const auto [at, fresh] = subtypes.emplace(std::pair(e.type, f[2]), e.subtype);
      check(fresh || at->second == e.subtype, "a subtype's name stands for one subtype of its type");
    }
    check(hex_number(f[3]) == e.pos.offset, "a CSV line's offset is the entry's, in hex");
    const int shift = f[4].ends_with('M') ? 20 : f[4].ends_with('K') ? 10 : 0;
    const std::optional<std::uint64_t> size =
        shift == 0 ? hex_number(f[4]) : number_in(f[4].substr(0, f[4].size() - 1), 10);
    check(size && *size << shift == e.pos.size, "a CSV line's size is the entry's, in M, K or hex");
    const std::string flags[] = {"", "encrypted", "readonly", "encrypted:readonly"};
    check(e.flags < 4 && f[5] == flags[e.flags], "a CSV line's flags are the entry's, by name");
    // The tool lays partitions out in the order of the lines, after the table's sector; the
    // bootloader's and the table's own entries it places from its options.
    if (e.type == 2 || e.type == 3) {
      places = true;
    } else {
      check(e.pos.offset >= last_end, "a CSV's partitions are in order and apart, after the table's sector");
      last_end = end_of(e);
    }
  }
  check(csv.places_entries == places, "the CSV says whether the table places bootloader or table entries");
  check(csv.tool_options.empty() || one_printable_line(csv.tool_options), "the tool's options are one printable line");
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

// The map: a header line, then a line a region in address order (the bootloader found, the
// table, each partition, each gap), none wider than 80 columns, in the style the input's
// first byte picks (plain, UTF-8, or UTF-8 in colour), so that the corpus has them all.
void check_map(const dump_survey& s) {
  const flash_layout layout = layout_of(s);
  const std::size_t rows = (s.bootloader ? 1 : 0) + 1 + s.parts.size() + layout.gaps.size();
  std::uint8_t first = 0;
  if (s.dump.size() > 0) s.dump.read(0, std::span(&first, 1));
  const map_style styles[] = {map_style{}, map_style{true, false}, map_style{true, true}};
  {
    const map_style style = styles[first % 3];
    const std::string map = flash_map(s, layout, find_in_survey(s, esptool_settings{}).verdict, style);
    const std::vector<std::string> lines = lines_of(map);
    check(map.ends_with('\n') && lines.size() == 1 + rows, "the map has a header line and a line a region");
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // What a terminal shows: escape sequences take no column, a UTF-8 character one.
      std::size_t width = 0;
      for (std::size_t at = 0; at < lines[i].size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(lines[i][at]);
        if (c == 0x1B) {
          check(style.colour && at + 1 < lines[i].size() && lines[i][at + 1] == '[', "only a colour map has escapes");
          at = lines[i].find('m', at);
          check(at != std::string::npos, "an escape sequence ends");
          continue;
        }
        check(style.utf8 ? c >= 0x20 && c != 0x7F : c >= 0x20 && c <= 0x7E, "a map line is printable");
        if ((c & 0xC0) != 0x80) ++width;
      }
      check(width <= 80, "a map line is at most 80 columns");
      if (i == 0) continue;
      const std::optional<std::uint64_t> offset = hex_number(lines[i].substr(0, lines[i].find(' ')));
      check(offset && *offset >= last, "the map's regions are in address order");
      last = *offset;
    }
  }
}

// A private folder for the split's files, removed at exit: under $TMPDIR, else in /dev/shm,
// where placing a file costs no disk write (the split syncs what it places), else in /tmp.
const std::string& work_dir() {
  // Never destroyed, so that the exit handler that removes the folder can still name it.
  static const std::string& dir = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    struct stat st {};
    const std::string base = tmp != nullptr && *tmp != '\0'                      ? tmp
                             : stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                                                                                 : "/tmp";
    std::string pattern = base + "/fuzz_parsers.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "a folder to work in");
    std::atexit([] { rmdir(work_dir().c_str()); });
    return pattern;
  }());
  return dir;
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "a file of the split opens");
  std::uint8_t chunk[1 << 16];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
    check(n > 0, "a file of the split reads");
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(fd);
  return bytes;
}

// The split of a dump that holds every partition, or its refusal of partitions whose files
// would share a flash sector. Its files are whole sectors in address order, apart, each the
// image's bytes at its address, named at their addresses in flash_args; what its line
// leaves in flash on any board (esptool.py erasing each file's sectors, or all of the flash
// with --erase-all) is the image within the image's length. A split never committed leaves
// nothing behind, not even its folder.
void check_split(const byte_source& source, const dump_survey& s) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.size()));
  source.read(0, bytes);
  dump_file dump;
  dump.path = "fuzz.bin";
  dump.fd = unique_fd(memfd_create("fuzz.bin", MFD_CLOEXEC));
  check(dump.fd.get() >= 0, "a memfd for the dump");
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = write(dump.fd.get(), bytes.data() + at, bytes.size() - at);
    check(n > 0, "the dump's bytes go into the memfd");
    at += static_cast<std::size_t>(n);
  }
  struct stat st {};
  check(fstat(dump.fd.get(), &st) == 0, "the memfd has an inode");
  dump.length = bytes.size();
  dump.dev = st.st_dev;
  dump.ino = st.st_ino;

  // The image: the dump up to its last partition's end, the partitions it erases as 0xFF.
  const std::size_t image_end = static_cast<std::size_t>(s.plan.data_end);
  std::vector<std::uint8_t> image(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(image_end));
  for (const std::size_t i : s.plan.erased) {
    const std::uint64_t begin = std::min<std::uint64_t>(s.parts[i].pos.offset, image_end);
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(begin),
              image.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(end_of(s.parts[i]), image_end)), 0xFF);
  }

  const std::string dir = work_dir() + "/split";
  const run_files files({});
  try {
    dump_split split(dump, dir, s.parts, s.plan, layout_of(s), esptool_settings{}, files);
    split.place();
    const std::vector<std::uint8_t> args_bytes = file_bytes(dir + "/flash_args");
    const std::vector<std::string> args = lines_of(std::string(args_bytes.begin(), args_bytes.end()) + "\n");
    // The settings given, or keep where the image's line leaves the bootloader's header as
    // it is: the files' bytes then reach the flash as the image's do.
    // flash_args holds only what merge_bin takes too: no --erase-all, no detect.
    const std::vector<std::string> options = fields_of(args[0], ' ');
    check(args.size() == 1 + split.files().size() && options.size() == 6 && options[0] == "--flash_mode" &&
              (options[1] == "dio" || options[1] == "keep") && options[2] == "--flash_freq" &&
              (options[3] == "80m" || options[3] == "keep") && options[4] == "--flash_size" && options[5] == "keep",
          "flash_args has the line's options, then a line a file");
    const std::string line = split.line();
    const bool erase_all = line.find(" --erase-all ") != std::string::npos;
    check(line.ends_with('\n') && one_printable_line(line.substr(0, line.size() - 1)),
          "the split's line is one printable line");

    // The flash after the line, within the image's length: the files' sectors erased and
    // written; anything else erased by --erase-all, or left as the board had it.
    std::vector<std::uint8_t> flash(image_end, 0xFF);
    std::uint64_t written_to = 0;  // the files' sectors reach here, with no stretch left out before
    bool left_out = false;
    for (std::size_t k = 0; k < split.files().size(); ++k) {
      const flash_file& f = split.files()[k];
      check(f.path.starts_with(dir + "/") && f.path.find('/', dir.size() + 1) == std::string::npos,
            "a file of the split is in its folder");
      check(args[1 + k] == hex_of(f.offset) + " " + f.path.substr(dir.size() + 1),
            "flash_args names each file at its address, by its name in the folder");
      const std::vector<std::uint8_t> file = file_bytes(f.path);
      check(f.offset % 0x1000 == 0 && f.offset >= written_to && !file.empty() && f.offset + file.size() <= bytes.size(),
            "the split's files begin on sectors, in address order and apart, inside the dump");
      check(f.offset + file.size() == bytes.size() || file.size() % 0x1000 == 0, "a file ends on a sector or the dump's end");
      left_out = left_out || f.offset > written_to;
      const std::size_t copied = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), image_end - std::min<std::uint64_t>(f.offset, image_end)));
      std::copy_n(file.begin(), copied, flash.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(f.offset, image_end)));
      written_to = (f.offset + file.size() + 0xFFF) & ~std::uint64_t{0xFFF};
    }
    left_out = left_out || written_to < image_end;
    check(erase_all || !left_out, "a line that leaves a stretch of the image in no file erases all of the flash first");
    check(flash == image, "the split's line leaves in flash what the image's line leaves");
    for (const std::string& l : lines_of(split.summary())) check(one_printable_line(l), "a summary line is printable");
  } catch (const error& e) {
    check(e.file() == "fuzz.bin" && one_printable_line(e.what()), "a split refused names the dump, in a line");
  }
  check(access(dir.c_str(), F_OK) != 0, "a split never committed leaves no folder");
}

void check_survey(const byte_source& dump, const partition_data_t& table, const expectation& x,
                  const std::vector<esp_partition_info_t>& parts) {
  const image_plan plan = plan_image(parts);
  dump_survey s = survey_dump(dump, table, default_table_offset, plan);
  apply_signature_rules(s);
  check(s.parts.size() == parts.size(), "the survey has the table's partitions");
  // A dump short of its partitions is surveyed as far as it goes: an app it cuts is left
  // unchecked, never judged on the bytes it lacks.
  check(s.apps.size() == parts.size(), "the survey has a place for every partition's app");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    check(s.apps[i].has_value() == is_app(parts[i]), "every app partition, and only those, is checked");
    if (s.apps[i] && end_of(parts[i]) > dump.size() && s.apps[i]->status == app_image_status::truncated) {
      check(false, "an app that the dump's end cuts is unchecked, not truncated");
    }
  }
  check(!s.otadata || s.otadata->part == x.otadata, "otadata is the last entry of type 1, subtype 0");
  check(s.otadata.has_value() == x.otadata.has_value(), "otadata is found where the table lists one");
  if (s.bootloader) {
    const std::uint64_t at = s.bootloader->offset;
    check((at == 0 || at == 0x1000 || at == 0x2000) && at < default_table_offset && at < dump.size(),
          "a bootloader is at 0x0, 0x1000 or 0x2000, before the table");
    std::uint8_t magic = 0;
    dump.read(at, std::span(&magic, 1));
    check(magic == app_image_magic, "a bootloader starts with the image magic");
  }

  const dump_report r = check_dump(dump, table, default_table_offset, plan);
  for (const warning& w : r.warnings) check(one_printable_line(w.text), "a warning is one printable line");
  for (const std::string& d : r.details) check(one_printable_line(d), "a detail is one printable line");

  check_map(s);
  // The split is made of a dump the table was read from, one that holds every partition.
  if (dump.size() >= default_table_offset + table_size && x.data_end <= dump.size()) check_split(dump, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const memory_source dump(std::span(data, size), "fuzz.bin");
  partition_data_t table;
  try {
    table = read_partition_table(dump);
    check(size >= default_table_offset + table_size, "the table is read where the dump holds it");
  } catch (const error& e) {
    check(size < default_table_offset + table_size, "only a dump too short for the table fails to give one");
    check(e.file() == "fuzz.bin", "the error names the dump");
    // Still parse what there is: a short input's first bytes as the table.
    table.fill(0xFF);
    std::copy_n(data, std::min(size, table.size()), table.begin());
  }
  try {
    const expectation x = expect(table);
    const std::vector<esp_partition_info_t> parts = partitions(table);
    check_table(table, x, parts);
    check_csv(table, x, parts);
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
