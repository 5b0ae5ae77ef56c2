// ESP-IDF's NVS partition format: 4096-byte pages, each a header, an entry-state bitmap and
// 126 entries of 32 bytes; namespaces, integers, strings and blobs (version 1 and the
// version-2 index with its chunks, which may lie in other pages). Read as ESP-IDF's start-up
// does: pages in sequence-number order, entries whose CRC fails or whose span does not fit
// dropped, and of two entries with one key the newer one standing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/bytes.h"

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

// Entry types, as ESP-IDF's ItemType (nvs_types.hpp) codes them.
inline constexpr std::uint8_t type_u8 = 0x01;
inline constexpr std::uint8_t type_i8 = 0x11;
inline constexpr std::uint8_t type_u16 = 0x02;
inline constexpr std::uint8_t type_i16 = 0x12;
inline constexpr std::uint8_t type_u32 = 0x04;
inline constexpr std::uint8_t type_i32 = 0x14;
inline constexpr std::uint8_t type_u64 = 0x08;
inline constexpr std::uint8_t type_i64 = 0x18;
inline constexpr std::uint8_t type_float = 0x24;   // nvs_set_float: ESP-IDF 6.1 and later
inline constexpr std::uint8_t type_double = 0x28;  // nvs_set_double: ESP-IDF 6.1 and later
inline constexpr std::uint8_t type_string = 0x21;
inline constexpr std::uint8_t type_blob = 0x41;        // version 1: the whole blob in one entry's span
inline constexpr std::uint8_t type_blob_data = 0x42;   // one chunk of a version-2 blob
inline constexpr std::uint8_t type_blob_index = 0x48;  // a version-2 blob: its size and chunks

enum class type_kind {
  integer,     // in the entry's 8 data bytes, as wide as width
  floating,    // likewise
  string,      // in the entries that follow, up to a NUL
  blob,        // a version-1 blob, in the entries that follow
  blob_data,   // one chunk of a version-2 blob, in the entries that follow
  blob_index,  // a version-2 blob's size and chunks, in the entry's data bytes
};

struct type_info {
  std::uint8_t code;
  const char* name;  // as the listing and the CSV name it; a version-2 blob is a "blob" too
  unsigned width;    // bytes of the value in the entry's data; 0 where it lies elsewhere
  type_kind kind;
};

// Every type this tool reads: what an entry's type byte means is decided here only.
inline constexpr type_info types[] = {
    {type_u8, "u8", 1, type_kind::integer},         {type_i8, "i8", 1, type_kind::integer},
    {type_u16, "u16", 2, type_kind::integer},       {type_i16, "i16", 2, type_kind::integer},
    {type_u32, "u32", 4, type_kind::integer},       {type_i32, "i32", 4, type_kind::integer},
    {type_u64, "u64", 8, type_kind::integer},       {type_i64, "i64", 8, type_kind::integer},
    {type_float, "float", 4, type_kind::floating},  {type_double, "double", 8, type_kind::floating},
    {type_string, "string", 0, type_kind::string},  {type_blob, "blob", 0, type_kind::blob},
    {type_blob_data, "blob_data", 0, type_kind::blob_data},
    {type_blob_index, "blob", 0, type_kind::blob_index},
};

// The row of a type byte; nullptr for a code no row has.
constexpr const type_info* find_type(std::uint8_t code) {
  for (const type_info& t : types) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

constexpr bool is_kind(std::uint8_t code, type_kind kind) {
  const type_info* t = find_type(code);
  return t != nullptr && t->kind == kind;
}

// Where an entry and the entries of its span lie.
struct entry_ref {
  std::uint64_t page = 0;  // the page's offset in the dump
  std::uint8_t index = 0;  // the entry's, in its page
  std::uint8_t span = 1;
};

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
  std::vector<entry_ref> entries;   // its own entry, then a version-2 blob's chunks in order

  bool is_integer() const { return is_kind(type, type_kind::integer); }
  bool is_float() const { return is_kind(type, type_kind::floating); }
  bool is_signed() const { return (type & 0x10) != 0; }  // ItemType's sign bit
  unsigned width() const {  // bytes of an integer or a float
    const type_info* t = find_type(type);
    return t != nullptr ? t->width : 0;
  }
  // An integer's value, sign-extended for the signed types.
  std::int64_t signed_value() const;
  // "namespace key", or "#3 key" where the namespace table names no index 3.
  std::string qualified_key() const {
    // Appended piece by piece: g++ 12 at -O3 misreads a literal plus a temporary as an
    // overlapping copy (-Wrestrict).
    std::string text = name_space;
    if (text.empty()) {
      text = '#';
      text += std::to_string(ns_index);
    }
    text += ' ';
    text += key;
    return text;
  }
};

inline constexpr char never_returns[] = "never returns";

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
  std::vector<std::string> unreadable_keys;  // "namespace key" of entries no lookup finds (bytes after the NUL)
  std::uint64_t floats_erased = 0;   // float and double entries the app's code does not know (erased by
                                     // start-up where it checks headers, else left and never read)
  std::uint64_t entries_hidden = 0;  // entries an integer's span covers, which code before the header checks skips
  std::uint64_t entries_dropped_by_startup = 0;  // consistent entries start-up erases (duplicates, cut blobs)
  std::vector<std::string> blobs_lost;  // "namespace key" of version-2 blobs start-up erases
  // "namespace key" of version-2 blobs whose nvs_get_blob fails (ESP_FAIL): a version-1 blob
  // of the key in a later page gives another size (code before blob_sized_by_index).
  std::vector<std::string> blobs_unreadable;
  // "namespace key" of keys whose copy the app finds first fails its data CRC, where another
  // copy stands: the first nvs_get_* finds nothing (Page::readItem erases that copy), a later
  // one the other copy, which is not listed.
  std::vector<std::string> first_reads_fail;
  std::uint64_t pages_newer_version = 0;  // of pages_not_nvs, headers that check out with a version the code cannot read
  // The last item of the last page, whose older copy start-up erases in the pages before it
  // (the duplicate a power loss leaves); a span of 0 where the last page holds no item.
  entry_ref last_item{0, 0, 0};
  std::uint8_t last_item_ns = 0;
  std::string last_item_key;
  bool active_page_lost = false;     // a page left freeing: start-up erases the active page
  std::string startup_failure;       // the error nvs_flash_init returns, "" where it succeeds,
                                     // never_returns where it hangs
  std::string startup_failure_why;   // what in the partition makes it fail

  // Some page is an NVS page: in use or marked corrupt.
  bool formatted() const { return pages_in_use + pages_marked_corrupt > 0; }
  // NVS encryption leaves headers and bitmaps plain, so every entry fails its CRC.
  bool encrypted() const { return entries_bad_crc > 0 && entries_good == 0; }
};

// The behaviour of the nvs_flash code an app was built with, from its ESP-IDF version.
struct nvs_code {
  std::string version;         // as the app says it ("v5.1.6"); "" where no app says
  bool blob_checks = true;     // 4.4.8, 5.0.7, 5.1.4, 5.2.2, 5.3 on: blob indices checked against their chunks
  bool header_checks = true;   // 5.0.8, 5.1.6, 5.2.4, 5.3.2, 5.4 on: an entry's type, span and size checked whole
  bool floats = true;          // 6.1 on: float and double entries
  bool blob_chunks = true;     // 3.2 on: nvs_set_blob writes a version-2 index and chunks, and new pages version 2
  bool blob_sized_by_index = true;  // 5.1.7, 5.2.7, 5.3.5, 5.4.4, 5.5.2, 6.0 on: nvs_get_blob takes a
                                    // version-2 blob's size from its index, not from a version-1 blob of the key
  bool blob_compare_by_crc = true;  // the same releases (the same change): nvs_set_blob compares a blob
                                    // held with the value by CRCs first, each chunk's with the value's first bytes'
};

// The code of an app built with idf_ver ("v5.1.6", "v5.2-dev-123-gabc", "v4.4.8-dirty"); the
// newest where idf_ver is not an ESP-IDF version.
nvs_code code_for(const std::string& idf_ver);

// Reads the NVS partition [offset, offset + size) of dump through a bounded reader as an app
// built with code does: start-up first (what it erases is gone), then each key looked up as
// the app looks it up. Calls each for every item an app can read, in the order stored
// (pages by sequence number, then entry by entry); where start-up fails, for none. An item
// comes once for each name nvs_open opens its namespace index by (two namespace entries may
// name one index), once with no name where none does. The namespace table's own entries are
// items only of a name that opens index 0. Holds one page and the value at hand, and
// besides them each page's bitmap and hash list. Throws only where the dump cannot be read.
// Lives with the start-up replay (nvs_startup.cpp), which is all it runs.
contents read(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
              const std::function<void(const item&)>& each, const nvs_code& code = {});

// What nvs_flash_init writes to an NVS partition before the app runs (nothing where it fails).
struct startup_changes {
  // The states of the entries it erases in pages that stay where they are, as one-byte
  // patches of their bitmaps (offsets in the dump, in order).
  std::vector<byte_patch> bitmaps;
  // A page a power loss left freeing: PageManager::load erases an active last page, copies the
  // page's written entries (as its bitmap then says) into the first free page with the next
  // sequence number, and erases it; Storage::init then erases in the copy what final_bitmap
  // has erased beyond copied_bitmap.
  struct freeing_copy {
    std::uint64_t page = 0;                      // its offset in the dump
    std::array<std::uint8_t, bitmap_bytes> copied_bitmap{};
    std::array<std::uint8_t, bitmap_bytes> final_bitmap{};
    std::optional<std::uint64_t> erased_active;  // the active page erased first, where there was one
  };
  std::optional<freeing_copy> freeing;
};

// What nvs_flash_init writes to the partition [offset, offset + size) of dump, as code runs it.
startup_changes startup_writes(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
                               const nvs_code& code = {});

// The row's name ("u8", "i32", "string", "blob"), or "0x%02x" for a code no row has.
std::string type_name(std::uint8_t type);

}  // namespace flashimg::nvs
