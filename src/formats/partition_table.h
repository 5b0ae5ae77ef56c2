// The ESP-IDF partition table at 0x8000 of a flash dump: its entries, where it ends,
// loading it, listing it, and what about it deserves a warning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/warning.h"

namespace flashimg {

// Where ESP-IDF puts the table unless CONFIG_PARTITION_TABLE_OFFSET moves it.
inline constexpr std::uint64_t default_table_offset = 0x8000;
// Flash is erased a 4 KiB sector at a time: the table takes one, and images, otadata's
// entries and signature blocks are placed on sector boundaries.
inline constexpr std::uint64_t sector_size = 0x1000;
inline constexpr std::size_t table_size = 0xC00;
inline constexpr std::size_t entry_size = 32;
inline constexpr std::size_t max_entries = table_size / entry_size;

inline constexpr std::uint16_t magic_partition = 0x50AA;
inline constexpr std::uint16_t magic_erased = 0xFFFF;    // erased flash
inline constexpr std::uint16_t magic_checksum = 0xEBEB;  // the MD5 entry after the last partition

struct esp_partition_pos_t {
  std::uint32_t offset;  // flash address of the first byte, equal to its position in the dump
  std::uint32_t size;
};

// Types, subtypes and flags as ESP-IDF defines them.
inline constexpr std::uint8_t type_app = 0x00;
inline constexpr std::uint8_t type_data = 0x01;
inline constexpr std::uint8_t type_bootloader = 0x02;  // ESP-IDF 5.5's entries for the bootloader
inline constexpr std::uint8_t type_table = 0x03;       // and the table itself
inline constexpr std::uint8_t subtype_factory = 0x00;
inline constexpr std::uint8_t subtype_ota_0 = 0x10;
inline constexpr std::uint8_t subtype_ota_15 = 0x1F;
inline constexpr std::uint8_t subtype_test = 0x20;
inline constexpr std::uint8_t subtype_tee_0 = 0x30;
inline constexpr std::uint8_t subtype_tee_1 = 0x31;
inline constexpr std::uint8_t subtype_bootloader_primary = 0x00;
inline constexpr std::uint8_t subtype_bootloader_recovery = 0x02;
inline constexpr std::uint8_t subtype_table_primary = 0x00;
inline constexpr std::uint8_t subtype_otadata = 0x00;
inline constexpr std::uint8_t subtype_phy = 0x01;
inline constexpr std::uint8_t subtype_nvs = 0x02;
inline constexpr std::uint8_t subtype_nvs_keys = 0x04;
inline constexpr std::uint32_t flag_encrypted = 0x1;
inline constexpr std::uint32_t flag_readonly = 0x2;

// One 32-byte entry, decoded little-endian.
struct esp_partition_info_t {
  std::uint16_t magic;
  std::uint8_t type;
  std::uint8_t subtype;
  esp_partition_pos_t pos;
  std::array<std::uint8_t, 16> label;  // NUL-padded; a 16-character name has no NUL
  std::uint32_t flags;
};

// The 3072 table bytes exactly as read from the dump.
using partition_data_t = std::array<std::uint8_t, table_size>;

inline bool is_app(const esp_partition_info_t& e) { return e.type == type_app; }
inline bool is_ota_app(const esp_partition_info_t& e) {
  return e.type == type_app && e.subtype >= subtype_ota_0 && e.subtype <= subtype_ota_15;
}
inline bool is_data(const esp_partition_info_t& e, std::uint8_t subtype) {
  return e.type == type_data && e.subtype == subtype;
}
// The RF data partition, which holds the PHY init data of the board the dump came from.
inline bool is_rf_data(const esp_partition_info_t& e) { return is_data(e, subtype_phy); }

// The label's bytes up to its first NUL.
std::string label_text(const esp_partition_info_t& e);

esp_partition_info_t decode_entry(std::span<const std::uint8_t, entry_size> bytes);

// The index of the entry that ends the table: the first whose magic is erased or the
// checksum's; max_entries when no entry does.
std::size_t table_end(const partition_data_t& partition_data);

// The partitions: the decoded entries before the end of the table, in table order.
std::vector<esp_partition_info_t> partitions(const partition_data_t& partition_data);

// Reads the table at offset of the dump. Fails when the dump is too short to hold it there.
partition_data_t read_partition_table(const byte_source& dump, std::uint64_t offset = default_table_offset);

// How a label's bytes reach standard output. (Messages show labels through printable(),
// whose escapes read back as the bytes.)
enum class label_bytes {
  raw,        // as they are, for a file or a pipe: the listing is byte-exact
  printable,  // what a terminal shows as it is stays, any other byte as '?': a terminal would
              // obey escapes
  ascii,      // bytes outside 0x20-0x7E as '?', for columns that count a byte a cell
};

// The label up to its first NUL, its bytes shown as how says.
std::string shown_label(const esp_partition_info_t& e, label_bytes how);

// ESP-IDF's partition CSV writes a size as gen_esp32part.py does: 16K, 1M, or hex where
// neither divides it (0 is "0M").
std::string size_text(std::uint64_t size);

// One block of lines per partition, each followed by an empty line.
void print_partitions(const std::vector<esp_partition_info_t>& parts, std::FILE* out,
                      label_bytes labels = label_bytes::raw);

// Whether the checksum entry that ends the table (EB EB, then at its byte 16 the MD5 of every
// table byte before it) matches; nullopt where the table does not end with one.
std::optional<bool> checksum_matches(const partition_data_t& partition_data);

// The offsets of tables with a matching checksum entry, on 4 KiB boundaries anywhere in the
// dump other than looked_at, nearest to looked_at first (the lower of two as near), at most
// at_most of them: where a dump read at the wrong offset has its table, or where firmware
// keeps tables of its own (ESP-AT's at_customize). Only a sector whose first two bytes are a
// partition's magic is read further.
std::vector<std::uint64_t> find_checked_tables(const byte_source& dump, std::uint64_t looked_at,
                                               std::size_t at_most = 3);

// What about a table is likely to make its image useless, one sentence each. Where the input
// is known to be no whole-flash dump (an app image, say), an entry of foreign magic is no sign
// of encrypted flash and gets no warning of its own.
std::vector<warning> table_warnings(const partition_data_t& partition_data, bool whole_flash_dump = true);

}  // namespace flashimg
