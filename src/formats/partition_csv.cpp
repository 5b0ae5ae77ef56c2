#include "formats/partition_csv.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/quoting.h"

namespace flashimg {

namespace {


// Pairs a subtype byte with its CSV name. Each type has its own list because the same name can
// stand for different values: "ota" is 0x00 among the data subtypes but 0x01 among the bootloader
// ones.
struct named_subtype {
  std::uint8_t subtype;
  const char* name;
};

// gen_esp32part.py's SUBTYPES; the app's factory, ota_N and test are made in subtype_name.
constexpr named_subtype data_subtypes[] = {
    {0x00, "ota"},       {0x01, "phy"},      {0x02, "nvs"}, {0x03, "coredump"}, {0x04, "nvs_keys"}, {0x05, "efuse"},
    {0x06, "undefined"}, {0x80, "esphttpd"}, {0x81, "fat"}, {0x82, "spiffs"},   {0x83, "littlefs"}, {0x90, "tee_ota"},
};
constexpr named_subtype bootloader_subtypes[] = {
    {subtype_bootloader_primary, "primary"}, {0x01, "ota"}, {subtype_bootloader_recovery, "recovery"}};
constexpr named_subtype table_subtypes[] = {{subtype_table_primary, "primary"}, {0x01, "ota"}};

// N is deduced from the array, so one search serves lists of different lengths. An unlisted value
// gives "", which table_csv replaces with the decimal number.
template <std::size_t N>
std::string name_in(const named_subtype (&names)[N], std::uint8_t subtype) {
  for (const named_subtype& s : names) {
    if (s.subtype == subtype) return s.name;
  }
  return "";
}


// Decodes one UTF-8 character at text[at]; 0 for a malformed or overlong sequence.
std::size_t utf8_length(const std::string& text, std::size_t at, std::uint32_t& code) {
  // Bytes go through unsigned char, since a plain char may be signed and would then spoil the
  // comparisons and shifts below for bytes from 0x80 up.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = b(at);
  std::size_t length = first < 0x80 ? 1 : (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3 : (first & 0xF8) == 0xF0 ? 4 : 0;
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (length == 0 || at + length > text.size()) return 0;
  // The shifted mask strips the length bits of a longer sequence. For C3 A9 the length is 2, so
  // 0xC3 & 0x1F gives 3, and the next byte makes (3 << 6) | 0x29 = 0xE9. A single byte is taken
  // whole, as the mask for length 1 would drop bit 6.
  code = length == 1 ? first : first & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(at + i) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong; surrogates and values past 0x10FFFF are refused too. By then
  // code has been written, so a caller must test the returned length before using it.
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
  // A label that fills its whole field has no NUL. The search then ends at e.label.end(), the
  // range tested next is empty, and the label is accepted.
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
  // The ends are compared as code points, not bytes: a no-break space is C2 A0 in UTF-8, which a
  // test of single bytes would not recognise. An empty label has no front or back, hence the
  // guard.
  if (!codes.empty() && (python_space(codes.front()) || python_space(codes.back()))) {
    return "begins or ends with white space, which the CSV reader strips";
  }
  if (!codes.empty() && codes.front() == '#') return "begins with '#', which makes its line a comment";
  return "";
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// Both flags give "encrypted:readonly" and no flags give an empty field. Any other bit would
// vanish here without notice, so table_csv refuses such flags before calling this.
std::string flags_text(std::uint32_t flags) {
  std::string out;
  if (flags & flag_encrypted) out = "encrypted";
  if (flags & flag_readonly) out += std::string(out.empty() ? "" : ":") + "readonly";
  return out;
}

// Returns a view into table, not a copy, so table must outlive it. The index is not checked: i
// must be below table_size / entry_size.
std::span<const std::uint8_t, entry_size> entry_at(const partition_data_t& table, std::size_t i) {
  return std::span<const std::uint8_t, table_size>(table).subspan(i * entry_size).first<entry_size>();
}

}  // namespace

std::string type_name(std::uint8_t type) {
  switch (type) {
    case type_app: return "app";
    case type_data: return "data";
    case type_bootloader: return "bootloader";
    case type_table: return "partition_table";
    default: return "";
  }
}

// Numbered names count from the first value of their range, so subtype_ota_0 + 2 becomes "ota_2".
// A type without names of its own gives "", whatever the subtype.
std::string subtype_name(std::uint8_t type, std::uint8_t subtype) {
  switch (type) {
    case type_app:
      if (subtype == subtype_factory) return "factory";
      if (subtype >= subtype_ota_0 && subtype <= subtype_ota_15) return "ota_" + number(subtype - subtype_ota_0);
      if (subtype == subtype_test) return "test";
      if (subtype >= subtype_tee_0 && subtype <= subtype_tee_1) return "tee_" + number(subtype - subtype_tee_0);
      return "";
    case type_data: return name_in(data_subtypes, subtype);
    case type_bootloader: return name_in(bootloader_subtypes, subtype);
    case type_table: return name_in(table_subtypes, subtype);
    default: return "";
  }
}

namespace {

// A partition as these texts name it: "partition nvs at 0x9000", its label quoted as names are.
std::string partition_named(const esp_partition_info_t& e) {
  return "partition " + shell_quote(label_text(e)) + " at " + hex(e.pos.offset);
}

// gen_esp32part.py's PartitionDefinition.verify and PartitionTable.verify, as ESP-IDF v5.x's
// build runs them on the CSV (without --secure, which asks more of an app's size). Overlaps
// and partitions before the table's end the CSV refuses already: from_csv refuses them too.
std::vector<std::string> verify_refusals(const std::vector<esp_partition_info_t>& parts) {
  std::vector<std::string> out;
  constexpr std::uint64_t app_alignment = 0x10000;  // ALIGNMENT[APP_TYPE]; every other type 0x1000
  constexpr std::uint64_t nvs_read_write_minimum = 0x3000;  // NVS_RW_MIN_PARTITION_SIZE, ESP-IDF v5.5 on
  constexpr std::uint32_t otadata_size = 0x2000;
  constexpr std::uint8_t subtype_coredump = 0x03, subtype_tee_ota = 0x90;
  for (const esp_partition_info_t& e : parts) {
    const std::uint64_t alignment = e.type == type_app ? app_alignment : sector_size;
    if (e.pos.offset % alignment != 0) {
      out.push_back(partition_named(e) + " is not aligned to " + hex(alignment) + ", as " +
                    (e.type == type_app ? "an app" : "a data") + " partition's offset must be");
    }
    if (e.type == type_app && e.pos.size % sector_size != 0) {
      out.push_back(partition_named(e) + " has a size of " + hex(e.pos.size) +
                    ", and an app partition's size must be a multiple of 0x1000");
    }
    const bool readonly = (e.flags & flag_readonly) != 0;
    if (e.type == type_data && (e.subtype == subtype_otadata || e.subtype == subtype_coredump) && readonly) {
      out.push_back(partition_named(e) + " is flagged readonly, and otadata and coredump partitions are always "
                    "read/write (ESP-IDF v5.2 and later)");
    }
    if (is_data(e, subtype_nvs) && !readonly && e.pos.size < nvs_read_write_minimum) {
      out.push_back(partition_named(e) + " is an NVS partition of " + hex(e.pos.size) +
                    " bytes, and one not flagged readonly must hold 0x3000 at least (ESP-IDF v5.5 and later)");
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name = label_text(parts[i]);
    std::size_t count = 0;
    bool first = true;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (label_text(parts[k]) != name) continue;
      if (k < i) first = false;
      ++count;
    }
    if (first && count > 1) {
      out.push_back("the name " + shell_quote(name) + " is given to " + std::to_string(count) +
                    " partitions, and partition names must be unique");
    }
  }
  for (const auto& [subtype, what, since] : {std::tuple{subtype_otadata, "otadata", ""},
                                             std::tuple{subtype_tee_ota, "TEE otadata", " (ESP-IDF v5.5 and later)"}}) {
    std::vector<const esp_partition_info_t*> found;
    for (const esp_partition_info_t& e : parts) {
      if (is_data(e, subtype)) found.push_back(&e);
    }
    if (found.size() > 1) {
      out.push_back("the table has " + std::to_string(found.size()) + " " + what +
                    " partitions, and it may have only one" + since);
    } else if (found.size() == 1 && found.front()->pos.size != otadata_size) {
      out.push_back(std::string(what) + " " + partition_named(*found.front()) + " has a size of " +
                    hex(found.front()->pos.size) + ", and it must be 0x2000" + since);
    }
  }
  return out;
}

}  // namespace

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
  // and refuses one that begins before the previous one ends. The primary bootloader's and
  // the table's own entries stand apart: their places come from its options.
  std::uint64_t last_end = table_offset + sector_size;
  // Every bootloader entry gets the size from --primary-bootloader-offset up to the table,
  // and the recovery one its offset from --recovery-bootloader-offset.
  std::optional<std::uint64_t> primary_offset, recovery_offset;
  for (std::size_t i = 0; i < end; ++i) {
    const esp_partition_info_t e = decode_entry(entry_at(table, i));
    const std::string which = "entry " + number(i);
    if (e.magic != magic_partition) {
      char magic[8];
      std::snprintf(magic, sizeof magic, "%#06x", static_cast<unsigned>(e.magic));
      throw refuse(which + " has magic " + magic + ", not 0x50aa, so it is not a partition");
    }
    if (const std::string why = label_problem(e); !why.empty()) {
      throw refuse(which + "'s label " + shell_quote(label_text(e)) + " " + why);
    }
    if (e.flags & ~(flag_encrypted | flag_readonly)) {
      throw refuse(which + " has flag bits " + hex(e.flags & ~(flag_encrypted | flag_readonly)) +
                   ", which have no name in a CSV");
    }
    const bool primary_bootloader = e.type == type_bootloader && e.subtype == subtype_bootloader_primary;
    const bool own_entry = e.type == type_table && e.subtype == subtype_table_primary;
    if (e.type == type_bootloader) {
      if (e.pos.size == 0 || e.pos.size > table_offset) {
        throw refuse(which + " is a bootloader entry of size " + hex(e.pos.size) +
                     ", and ESP-IDF's table tool sizes every one from the primary bootloader's offset up to the "
                     "table at " + hex(table_offset));
      }
      const std::uint64_t implied = table_offset - e.pos.size;
      if (primary_bootloader && e.pos.offset != implied) {
        throw refuse(which + " is the primary bootloader's entry at " + hex(e.pos.offset) + " of size " +
                     hex(e.pos.size) + ", and ESP-IDF's table tool always ends it at the table at " +
                     hex(table_offset));
      }
      if (primary_offset && *primary_offset != implied) {
        throw refuse(which + " is a bootloader entry of size " + hex(e.pos.size) + ", not " +
                     hex(table_offset - *primary_offset) + " as an entry before it, and ESP-IDF's table tool "
                     "gives every bootloader entry one size");
      }
      primary_offset = implied;
      if (e.subtype == subtype_bootloader_recovery) {
        if (recovery_offset && *recovery_offset != e.pos.offset) {
          throw refuse(which + " is a second recovery bootloader entry, at " + hex(e.pos.offset) + " where the "
                       "first is at " + hex(*recovery_offset) + ", and ESP-IDF's table tool places every one at "
                       "its one --recovery-bootloader-offset");
        }
        recovery_offset = e.pos.offset;
      }
    }
    if (e.type == type_table && e.pos.size != sector_size) {
      throw refuse(which + " is a partition table entry (type 3) of size " + hex(e.pos.size) +
                   ", and ESP-IDF's table tool always writes it with size 0x1000");
    }
    if (own_entry && e.pos.offset != table_offset) {
      throw refuse(which + " is the table's own entry (type 3), which ESP-IDF's table tool always writes at " +
                   hex(table_offset));
    }
    if (!own_entry && !primary_bootloader) {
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
                (subtype.empty() ? number(e.subtype) : subtype) + "," + hex_0x(e.pos.offset) + "," +
                size_text(e.pos.size) + "," + flags_text(e.flags) + "\n";
    if (e.type == type_bootloader || e.type == type_table) csv.places_entries = true;
  }
  // The tool takes the table's offset from --offset where an entry's place depends on it.
  if (csv.places_entries && table_offset != default_table_offset) {
    csv.tool_options = "--offset " + hex(table_offset);
  }
  if (primary_offset) {
    csv.tool_options += std::string(csv.tool_options.empty() ? "" : " ") + "--primary-bootloader-offset " +
                        hex(*primary_offset);
  }
  if (recovery_offset) csv.tool_options += " --recovery-bootloader-offset " + hex(*recovery_offset);
  csv.build_refusals = verify_refusals(partitions(table));
  return csv;
}

}  // namespace flashimg
