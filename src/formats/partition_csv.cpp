#include "formats/partition_csv.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/quoting.h"

namespace flashimg {

namespace {

constexpr std::uint8_t type_table = 0x03;
constexpr std::uint8_t type_bootloader = 0x02;

struct named_subtype {
  std::uint8_t subtype;
  const char* name;
};

constexpr named_subtype data_subtypes[] = {
    {0x00, "ota"},      {0x01, "phy"},      {0x02, "nvs"},        {0x03, "coredump"}, {0x04, "nvs_keys"}, {0x05, "efuse"},
    {0x06, "undefined"}, {0x80, "esphttpd"}, {0x81, "fat"},        {0x82, "spiffs"},   {0x83, "littlefs"},
};


// Decodes one UTF-8 character at text[at]; 0 for a malformed or overlong sequence.
std::size_t utf8_length(const std::string& text, std::size_t at, std::uint32_t& code) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = b(at);
  std::size_t length = first < 0x80 ? 1 : (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3 : (first & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  code = length == 1 ? first : first & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(at + i) & 0x3F);
  }
  static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Python's str.strip() and str.splitlines(), which ESP-IDF's tool runs over each line and
// field, treat these as white space or line ends.
bool python_space(std::uint32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Why a CSV field cannot carry the label as its 16 bytes hold it; "" where it can.
std::string label_problem(const esp_partition_info_t& e) {
  const auto nul = std::find(e.label.begin(), e.label.end(), std::uint8_t{0});
  if (std::any_of(nul, e.label.end(), [](std::uint8_t c) { return c != 0; })) {
    return "holds bytes after its end (a NUL), which a CSV field cannot carry";
  }
  const std::string label = label_text(e);
  std::vector<std::uint32_t> codes;
  for (std::size_t at = 0; at < label.size();) {
    std::uint32_t code = 0;
    const std::size_t n = utf8_length(label, at, code);
    if (n == 0) return "holds a byte that is not UTF-8 text";
    if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0x2028 || code == 0x2029) {
      return "holds a control character";
    }
    if (code == ',') return "holds a comma, which would split the CSV field";
    // The tool expands $NAME and ${NAME} from its environment in every line.
    if (code == '$') return "holds a '$', which ESP-IDF's table tool expands as a variable";
    codes.push_back(code);
    at += n;
  }
  if (!codes.empty() && (python_space(codes.front()) || python_space(codes.back()))) {
    return "begins or ends with white space, which the CSV reader strips";
  }
  if (!codes.empty() && codes.front() == '#') return "begins with '#', which makes its line a comment";
  return "";
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// 16K, 1M, or hex where neither divides the size, as ESP-IDF's tool writes sizes.
std::string size_text(std::uint32_t size) {
  if (size % 0x100000 == 0) return number(size / 0x100000) + "M";
  if (size % 0x400 == 0) return number(size / 0x400) + "K";
  return offset_hex(size);
}

std::string flags_text(std::uint32_t flags) {
  std::string out;
  if (flags & flag_encrypted) out = "encrypted";
  if (flags & flag_readonly) out += std::string(out.empty() ? "" : ":") + "readonly";
  return out;
}

std::span<const std::uint8_t, entry_size> entry_at(const partition_data_t& table, std::size_t i) {
  return std::span<const std::uint8_t, table_size>(table).subspan(i * entry_size).first<entry_size>();
}

}  // namespace

std::string type_name(std::uint8_t type) {
  return type == type_app ? "app" : type == type_data ? "data" : "";
}

std::string subtype_name(std::uint8_t type, std::uint8_t subtype) {
  if (type == type_app) {
    if (subtype == subtype_factory) return "factory";
    if (subtype >= subtype_ota_0 && subtype <= subtype_ota_15) return "ota_" + number(subtype - subtype_ota_0);
    if (subtype == subtype_test) return "test";
    return "";
  }
  if (type == type_data) {
    for (const named_subtype& s : data_subtypes) {
      if (s.subtype == subtype) return s.name;
    }
  }
  return "";
}

partition_csv table_csv(const partition_data_t& table, std::uint64_t table_offset, const std::string& file) {
  const auto refuse = [&file](const std::string& why) {
    return error(file, "cannot write the table as a CSV: " + why);
  };
  const std::size_t end = table_end(table);
  if (end == max_entries) throw refuse("it has no end: all " + number(max_entries) + " entries are partitions");
  const std::uint16_t end_magic = le16(entry_at(table, end));
  partition_csv csv;
  csv.has_checksum = end_magic == magic_checksum;
  if (end * entry_size + (csv.has_checksum ? entry_size : 0) >= table_size) {
    // The tool refuses to write a table whose entries and checksum entry fill all 0xC00 bytes.
    throw refuse("it has " + number(end) + " partitions, more than ESP-IDF's table tool writes");
  }

  std::size_t rest = end * entry_size;
  if (csv.has_checksum) {
    const auto entry = entry_at(table, end);
    const md5_sum digest = md5(std::span(table).first(end * entry_size));
    if (!std::all_of(entry.begin() + 2, entry.begin() + 16, [](std::uint8_t b) { return b == 0xFF; }) ||
        !std::equal(digest.begin(), digest.end(), entry.begin() + 16)) {
      throw refuse("its checksum entry does not match its partitions, and ESP-IDF would write one that does");
    }
    rest += entry_size;
  }
  const auto* stray = std::find_if(table.begin() + static_cast<std::ptrdiff_t>(rest), table.end(),
                                   [](std::uint8_t b) { return b != 0xFF; });
  if (stray != table.end()) {
    throw refuse("it holds bytes other than 0xFF after its end, at " +
                 hex(table_offset + static_cast<std::uint64_t>(stray - table.begin())));
  }

  csv.text = "# ESP-IDF Partition Table\n# Name, Type, SubType, Offset, Size, Flags\n";
  // The tool lays the partitions out after the table's sector, in the order of the lines,
  // and refuses one that begins before the previous one ends.
  std::uint64_t last_end = table_offset + sector_size;
  for (std::size_t i = 0; i < end; ++i) {
    const esp_partition_info_t e = decode_entry(entry_at(table, i));
    const std::string which = "entry " + number(i);
    if (e.magic != magic_partition) {
      char magic[8];
      std::snprintf(magic, sizeof magic, "%#06x", static_cast<unsigned>(e.magic));
      throw refuse(which + " has magic " + magic + ", not 0x50aa, so it is not a partition");
    }
    if (const std::string why = label_problem(e); !why.empty()) {
      throw refuse(which + "'s label '" + printable(label_text(e)) + "' " + why);
    }
    if (e.flags & ~(flag_encrypted | flag_readonly)) {
      throw refuse(which + " has flag bits " + hex(e.flags & ~(flag_encrypted | flag_readonly)) +
                   ", which have no name in a CSV");
    }
    // The tool sets a bootloader entry's place from its build settings, and the table's own
    // entry to the table's sector, whatever the CSV says.
    if (e.type == type_bootloader) {
      throw refuse(which + " is a bootloader entry (type 2), whose offset and size ESP-IDF's table tool takes "
                           "from its build settings, not from a CSV");
    }
    const bool own_entry = e.type == type_table && e.subtype == 0;
    if (own_entry && (e.pos.offset != table_offset || e.pos.size != sector_size)) {
      throw refuse(which + " is the table's own entry (type 3), which ESP-IDF's table tool always writes at " +
                   hex(table_offset) + " with size 0x1000");
    }
    if (!own_entry) {
      if (e.pos.offset < last_end) {
        throw refuse(which + " at " + hex(e.pos.offset) + " begins before " + hex(last_end) +
                     (i == 0 ? ", the end of the table's sector" : ", where the entry before it ends") +
                     ", and ESP-IDF's table tool refuses partitions that overlap or are out of order");
      }
      last_end = std::uint64_t{e.pos.offset} + e.pos.size;
    }
    const std::string type = type_name(e.type);
    const std::string subtype = subtype_name(e.type, e.subtype);
    csv.text += label_text(e) + "," + (type.empty() ? number(e.type) : type) + "," +
                (subtype.empty() ? number(e.subtype) : subtype) + "," + offset_hex(e.pos.offset) + "," +
                size_text(e.pos.size) + "," + flags_text(e.flags) + "\n";
  }
  return csv;
}

}  // namespace flashimg
