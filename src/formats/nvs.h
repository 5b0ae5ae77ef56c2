// ESP-IDF's NVS partition format: 4096-byte pages, each a header, an entry-state bitmap and
// 126 entries of 32 bytes; namespaces, integers, strings and blobs (version 1 and the
// version-2 index with its chunks, which may lie in other pages). Read as ESP-IDF's start-up
// does: pages in sequence-number order, entries whose CRC fails or whose span does not fit
// dropped, and of two entries with one key the newer one standing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_source.h"

namespace flashimg::nvs {

inline constexpr std::uint64_t page_size = 4096;
inline constexpr std::size_t entries_per_page = 126;
inline constexpr std::size_t entry_bytes = 32;
inline constexpr std::size_t header_bytes = 32;
inline constexpr std::size_t bitmap_bytes = 32;
inline constexpr std::size_t first_entry_at = header_bytes + bitmap_bytes;

// Page states: every state change clears bits of the field, so flash never needs erasing for one.
inline constexpr std::uint32_t state_empty = 0xFFFFFFFF;
inline constexpr std::uint32_t state_active = 0xFFFFFFFE;
inline constexpr std::uint32_t state_full = 0xFFFFFFFC;
inline constexpr std::uint32_t state_freeing = 0xFFFFFFF8;
inline constexpr std::uint32_t state_corrupt = 0xFFFFFFF0;
inline constexpr std::uint8_t version_1 = 0xFF;
inline constexpr std::uint8_t version_2 = 0xFE;

// Entry types.
inline constexpr std::uint8_t type_u8 = 0x01;
inline constexpr std::uint8_t type_i8 = 0x11;
inline constexpr std::uint8_t type_u16 = 0x02;
inline constexpr std::uint8_t type_i16 = 0x12;
inline constexpr std::uint8_t type_u32 = 0x04;
inline constexpr std::uint8_t type_i32 = 0x14;
inline constexpr std::uint8_t type_u64 = 0x08;
inline constexpr std::uint8_t type_i64 = 0x18;
inline constexpr std::uint8_t type_string = 0x21;
inline constexpr std::uint8_t type_blob = 0x41;        // version 1: the whole blob in one entry's span
inline constexpr std::uint8_t type_blob_data = 0x42;   // one chunk of a version-2 blob
inline constexpr std::uint8_t type_blob_index = 0x48;  // a version-2 blob: its size and chunks

// One value the app can read: a namespace's key and what it holds.
struct item {
  std::uint8_t ns_index = 0;
  std::string name_space;  // its name in the namespace table; "" where the table has none
  std::string key;         // up to its first NUL
  std::uint8_t type = 0;   // type_blob_index for a version-2 blob
  std::uint64_t bits = 0;  // an integer's bytes, little-endian, as wide as its type
  std::string text;        // a string, up to its first NUL
  std::uint64_t size = 0;  // a string's length (text), a blob's length in bytes
  std::vector<std::uint8_t> value;  // a blob's bytes, all of them

  bool is_integer() const { return type < type_string; }
  bool is_signed() const { return (type & 0x10) != 0; }
  unsigned width() const { return type & 0x0F; }  // bytes of an integer
  // An integer's value, sign-extended for the signed types.
  std::int64_t signed_value() const;
};

// What a partition holds besides its items: its pages, and what was dropped.
struct contents {
  std::uint64_t pages = 0;           // whole pages the dump holds of the partition
  bool cut = false;                  // the dump ends before the partition does
  std::uint64_t pages_in_use = 0;    // active, full or freeing, with a header that checks out
  std::uint64_t pages_empty = 0;     // all 0xFF
  std::uint64_t pages_marked_corrupt = 0;  // a header that checks out, in the corrupt state
  std::uint64_t pages_not_nvs = 0;   // no state of the five, a header CRC that fails, another version
  bool version_1_pages = false;
  bool version_2_pages = false;
  std::uint64_t entries_good = 0;    // written entries whose CRC checks out
  std::uint64_t entries_bad_crc = 0;  // written entries whose CRC fails
  std::uint64_t entries_bad_span = 0;  // CRC fine, but a span that does not fit its page or its data
  std::uint64_t values_lost = 0;     // strings and blobs whose data fails its size or CRC, blobs missing chunks
  std::vector<std::pair<std::string, std::uint8_t>> namespaces;  // name and index, in the order stored

  // Some page is an NVS page: in use or marked corrupt.
  bool formatted() const { return pages_in_use + pages_marked_corrupt > 0; }
  // NVS encryption leaves headers and bitmaps plain, so every entry fails its CRC.
  bool encrypted() const { return entries_bad_crc > 0 && entries_good == 0; }
};

// Reads the NVS partition [offset, offset + size) of dump through a bounded reader, calling
// each for every item the app would read, in the order stored (pages by sequence number,
// then entry by entry). The namespace table's own entries are not items. Holds one page and
// the value at hand, and besides them a record of 24 bytes per written entry (to find the
// newest of a key and a blob's chunks). Throws only where the dump cannot be read.
contents read(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
              const std::function<void(const item&)>& each);

// "u8", "i32", "string", "blob", or "0x%02x" for another type.
std::string type_name(std::uint8_t type);

}  // namespace flashimg::nvs
