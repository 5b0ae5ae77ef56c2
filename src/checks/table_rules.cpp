#include <cstdio>

#include "base/byte_source.h"
#include "base/bytes.h"
#include "checks/dump_rules.h"

namespace flashimg {

namespace {

std::string entry_magic(const partition_data_t& bytes, std::size_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(le16(bytes, i * entry_size)));
  return text;
}

constexpr char refused[] = ": the bootloader will refuse this table, so the image will not boot";

}  // namespace

// The listing stops at the first checksum or erased entry, but esp_partition_table_verify
// reads on to an end entry (0xFFFF with type and subtype 0xFF), taking only partitions and
// one checksum entry on the way. Entries before the listing's end that are not partitions,
// and a checksum that does not match, have warnings of their own.
void report_table_end(const dump_survey& s, dump_report& r) {
  const partition_data_t& bytes = s.partition_data;
  const std::size_t listed = table_end(bytes);
  if (listed == 0) return;
  if (listed == max_entries) {
    for (std::size_t i = 0; i < max_entries; ++i) {
      if (le16(bytes, i * entry_size) != magic_partition) return;
    }
    r.warn("table.no-end-entry", "the table's " + std::to_string(max_entries) + " entries are all partitions, with no end entry after them" +
           refused);
    return;
  }
  bool checksum_seen = false;
  for (std::size_t i = listed; i < max_entries; ++i) {
    const std::size_t at = i * entry_size;
    const std::uint16_t magic = le16(bytes, at);
    if (magic == magic_partition) continue;
    if (magic == magic_checksum) {
      if (checksum_seen) {
        r.warn("table.second-checksum", "entry " + std::to_string(i) + " is a second checksum entry" + refused);
        return;
      }
      if (checksum_matches(bytes) == false) return;
      checksum_seen = true;
      continue;
    }
    if (magic == magic_erased && bytes[at + 2] == 0xFF && bytes[at + 3] == 0xFF) return;
    if (magic == magic_erased) {
      r.warn("table.bad-end-entry", "entry " + std::to_string(i) + " ends the table with type " + hex_0x(bytes[at + 2]) + " and subtype " +
             hex_0x(bytes[at + 3]) + ", not 0xff" + refused);
    } else {
      r.warn("table.bad-entry", "entry " + std::to_string(i) + (checksum_seen ? ", after the checksum entry," : "") +
             " is neither a partition nor the end of the table (its magic is " + entry_magic(bytes, i) + ")" + refused);
    }
    return;
  }
  r.warn("table.no-end-entry", std::string("the table has no end entry after its checksum entry") + refused);
}

namespace {

// "0x30000", "0x30000 and 0xf0000", "0x30000, 0xf0000 and 0x200000".
std::string offsets_text(const std::vector<std::uint64_t>& offsets, const char* last_joint) {
  std::string text;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (i > 0) text += i + 1 == offsets.size() ? last_joint : ", ";
    text += hex(offsets[i]);
  }
  return text;
}

}  // namespace

std::string checked_tables_text(const std::vector<std::uint64_t>& found) {
  return found.size() == 1 ? "a partition table with a matching checksum is at " + hex(found[0])
                           : "partition tables with a matching checksum are at " + offsets_text(found, " and ");
}

std::string table_offset_advice(const std::vector<std::uint64_t>& found) {
  std::vector<std::uint64_t> others;
  for (const std::uint64_t offset : found) {
    if (offset != default_table_offset) others.push_back(offset);
  }
  std::string advice = others.size() < found.size() ? "without --partition-table-offset" : "";
  if (!others.empty()) {
    advice += (advice.empty() ? "" : " or ") + std::string("with --partition-table-offset ") +
              offsets_text(others, " or ");
  }
  return advice;
}

void find_table_elsewhere(const dump_survey& s, dump_report& r) {
  if (table_end(s.partition_data) != 0 && le16(s.partition_data) == magic_partition) return;
  const std::vector<std::uint64_t> found = find_checked_tables(s.dump, s.table_offset);
  if (found.empty()) return;
  r.warn("table.elsewhere", checked_tables_text(found) + ", not at " + hex(s.table_offset) + ": run flashimg " +
         table_offset_advice(found) + (found.size() == 1 ? " to read that one" : " to read one of them"));
}

// The bootloader reads the table at the CONFIG_PARTITION_TABLE_OFFSET it was built with
// (bootloader_utility_load_partition_table), and nothing in its image records which: one built
// for the default finds no table in a dump whose table is elsewhere and whose 0x8000 holds none.
void report_default_table_missing(const dump_survey& s, dump_report& r) {
  if (s.table_offset == default_table_offset) return;
  const reader dump(s.dump);
  if (dump.holds(default_table_offset, 2) && dump.le16(default_table_offset) == magic_partition) return;
  r.warn("table.none-at-default-offset", "no partition table is at " + hex(default_table_offset) +
         ": a bootloader built with the default CONFIG_PARTITION_TABLE_OFFSET finds none there, so the image boots only if "
         "the dump's bootloader was built with CONFIG_PARTITION_TABLE_OFFSET=" + hex(s.table_offset));
}

}  // namespace flashimg
