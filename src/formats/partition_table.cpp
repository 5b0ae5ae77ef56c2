/*
 * Turns the 3072 table bytes of a flash dump into decoded entries, listings and verdicts. Bytes
 * come in through read_partition_table, and table_end then decides which entries count;
 * partitions, checksum_matches and table_warnings take their bound from it, so they agree on where
 * the table stops. The checksum is worked out on the raw bytes, not on decoded entries.
 * find_checked_tables applies the same tests to other sectors of the dump.
 */
#include "formats/partition_table.h"

#include "base/bytes.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/quoting.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace flashimg {

namespace {

// index must be below max_entries, since subspan does not check its bounds: index 3 gives bytes 96
// to 127, while index 96 would begin at the table's very end.
std::span<const std::uint8_t, entry_size> entry_bytes(const partition_data_t& table,
                                                      std::size_t index) {
  return std::span<const std::uint8_t, table_size>(table).subspan(index * entry_size)
      .first<entry_size>();
}

// Any other magic, even a foreign one, counts as an entry, so garbage does not end the table early
// and table_warnings can report it.
bool ends_table(std::uint16_t magic) { return magic == magic_erased || magic == magic_checksum; }

}  // namespace

esp_partition_info_t decode_entry(std::span<const std::uint8_t, entry_size> bytes) {
  esp_partition_info_t e{};
  e.magic = le16(bytes);
  e.type = bytes[2];
  e.subtype = bytes[3];
  e.pos.offset = le32(bytes, 4);
  e.pos.size = le32(bytes, 8);
  // All 16 label bytes are copied, whether or not a NUL is among them; they fill bytes 12 to 27,
  // right up to the flags.
  std::copy_n(bytes.begin() + 12, e.label.size(), e.label.begin());
  e.flags = le32(bytes, 28);
  return e;
}

std::size_t table_end(const partition_data_t& partition_data) {
  for (std::size_t i = 0; i < max_entries; ++i) {
    if (ends_table(le16(entry_bytes(partition_data, i)))) return i;
  }
  // A full table has no end marker. The result, 96, is then good as a count but not as an index,
  // so callers must test for it before they read the entry there.
  return max_entries;
}

std::vector<esp_partition_info_t> partitions(const partition_data_t& partition_data) {
  std::vector<esp_partition_info_t> parts;
  const std::size_t end = table_end(partition_data);
  parts.reserve(end);
  for (std::size_t i = 0; i < end; ++i) parts.push_back(decode_entry(entry_bytes(partition_data, i)));
  return parts;
}

partition_data_t read_partition_table(const byte_source& dump, std::uint64_t offset) {
  partition_data_t partition_data{};
  if (!in_range(offset, table_size, dump.size())) {
    throw error(dump.name(), "too short to hold a partition table at " + hex(offset) + " (" +
                                 std::to_string(dump.size()) + " bytes)");
  }
  reader(dump).read(offset, partition_data);
  return partition_data;
}

std::string label_text(const esp_partition_info_t& e) {
  const auto end = std::find(e.label.begin(), e.label.end(), std::uint8_t{0});
  return std::string(e.label.begin(), end);
}

std::string shown_label(const esp_partition_info_t& e, label_bytes how) {
  std::string label = label_text(e);
  if (how == label_bytes::ascii) {
    for (char& c : label) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    }
  } else if (how == label_bytes::printable) {
    for (std::size_t at = 0; at < label.size();) {
      // A result of 0 marks a byte that cannot be shown; the max below still moves past it, or the
      // loop would never end.
      const std::size_t n = printable_at(label, at);
      if (n == 0) label[at] = '?';
      at += std::max<std::size_t>(n, 1);
    }
  }
  return label;
}

std::string size_text(std::uint64_t size) {
  // Megabytes are tried first because their multiples divide by 0x400 too: 0x100000 gives 1M
  // rather than 1024K, 0x180000 gives 1536K, and 0x1234 falls through to hex.
  if (size % 0x100000 == 0) return std::to_string(size / 0x100000) + "M";
  if (size % 0x400 == 0) return std::to_string(size / 0x400) + "K";
  return hex_0x(size);
}

void print_partitions(const std::vector<esp_partition_info_t>& parts, std::FILE* out,
                      label_bytes labels) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const esp_partition_info_t& e = parts[i];
    const std::string label = shown_label(e, labels);
    char block[256];
    // The label's precision caps it at 16 characters and the numbers have bounded widths, so the
    // block fits and n is its true length. The # flag adds no 0x to a zero: type 0 prints as 0000.
    const int n = std::snprintf(block, sizeof block,
                 "partition %d:\n"
                 "\tmagic=%#06x\n"
                 "\ttype=%#04x\n"
                 "\tsubtype=%#04x\n"
                 "\t[pos.offset=%#010" PRIx32 ", pos.size=%#010" PRIx32 "]\n"
                 "\tlabel='%-16.16s'\n"
                 "\tflags=%#010" PRIx32 "\n"
                 "\n",
                 static_cast<int>(i), static_cast<unsigned>(e.magic),
                 static_cast<unsigned>(e.type), static_cast<unsigned>(e.subtype), e.pos.offset,
                 e.pos.size, label.c_str(), e.flags);
    print(out, std::string(block, static_cast<std::size_t>(n)));
  }
}

std::optional<bool> checksum_matches(const partition_data_t& partition_data) {
  const std::size_t end = table_end(partition_data);
  if (end == max_entries || le16(entry_bytes(partition_data, end)) != magic_checksum) return std::nullopt;
  // With five partitions the MD5 covers bytes 0 to 159, and the stored digest is at 160 + 16 =
  // 176.
  const md5_sum digest = md5(std::span(partition_data).first(end * entry_size));
  return std::memcmp(digest.data(), entry_bytes(partition_data, end).data() + 16, digest.size()) == 0;
}

namespace {

// A table whose entries are partitions followed by a matching checksum entry.
bool is_checked_table(const partition_data_t& bytes) {
  const std::size_t end = table_end(bytes);
  // Without this, a sector that begins with a checksum entry over zero bytes would pass as a
  // table.
  if (end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    if (le16(bytes, i * entry_size) != magic_partition) return false;
  }
  // Comparing with true also turns nullopt, a table without a checksum entry, into false.
  return checksum_matches(bytes) == true;
}

}  // namespace

std::vector<std::uint64_t> find_checked_tables(const byte_source& dump, std::uint64_t looked_at,
                                               std::size_t at_most) {
  std::vector<std::uint64_t> found;
  // Keeps the unsigned subtraction below from wrapping on a small dump.
  if (dump.size() < table_size) return found;
  const reader sectors(dump);
  // The last sector that can hold a whole table.
  const std::uint64_t last = (dump.size() - table_size) / sector_size * sector_size;
  const auto try_at = [&](std::uint64_t offset) {
    // The bound is tested before the magic is read, as the centre itself may lie past last.
    if (found.size() >= at_most || offset > last || sectors.le16(offset) != magic_partition) return;
    partition_data_t bytes;
    sectors.read(offset, bytes);
    if (is_checked_table(bytes)) found.push_back(offset);
  };
  // Outward from where the table was looked for, one sector below, then one above.
  const std::uint64_t centre = looked_at / sector_size * sector_size;
  // An aligned looked_at is left out; an unaligned one, such as 0x8400, has its own sector start
  // 0x8000 tried first.
  if (centre != looked_at) try_at(centre);
  for (std::uint64_t distance = sector_size; found.size() < at_most; distance += sector_size) {
    const bool below = distance <= centre;
    // The first test keeps last - centre from wrapping. With centre 0x8000 and last 0xF000 the
    // order is 0x7000, 0x9000, 0x6000 and so on, ending with 0 alone.
    const bool above = centre <= last && distance <= last - centre;
    if (!below && !above) break;
    if (below) try_at(centre - distance);
    if (above) try_at(centre + distance);
  }
  return found;
}

std::vector<warning> table_warnings(const partition_data_t& partition_data, bool whole_flash_dump) {
  std::vector<warning> warnings;
  const std::size_t end = table_end(partition_data);
  for (std::size_t i = 0; i < end && whole_flash_dump; ++i) {
    const std::uint16_t magic = le16(entry_bytes(partition_data, i));
    if (magic != magic_partition) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "entry %zu has magic %#06x, not 0x50aa: this is likely encrypted flash, "
                    "not a whole-flash dump, or a table built for another offset than 0x8000",
                    i, static_cast<unsigned>(magic));
      warnings.push_back({"table.entry-magic", text});
      break;
    }
  }
  // Only a checksum entry that fails warns; nullopt, no such entry, does not equal false.
  if (checksum_matches(partition_data) == false) {
    warnings.push_back({"table.checksum-mismatch", "the partition table's MD5 checksum does not match: the bootloader "
                       "will refuse this table, so the image will not boot (the dump is "
                       "likely corrupt or its table was edited)"});
  }
  return warnings;
}

}  // namespace flashimg
