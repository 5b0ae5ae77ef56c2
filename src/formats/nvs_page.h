// One NVS page as ESP-IDF's Page keeps it: its header (state, sequence number, version), the
// entry-state bitmap, the hash list of its items, where its first item and its next free
// entry are; and what nvs_flash does to one page: Page::load (the entry table, a cut write,
// duplicates, entries it refuses), Page::findItem, Page::eraseEntryAndSpan, Page::readItem's
// data, and the writes (Page::initialize, writeItem, markFull, markFreeing, copyItems,
// erase). Flash only clears bits, so a state change ANDs its bits into the bitmap's byte: an
// erased entry stays erased. This is the one place the bitmap is read and written.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "formats/nvs.h"

namespace flashimg {

// The firmware would not write the value (no room even after a garbage collection, an
// encrypted or damaged partition, another type under the key): the reason, naming what is wrong.
class nvs_write_refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace flashimg

namespace flashimg::nvs {

inline constexpr std::size_t no_entry = static_cast<std::size_t>(-1);
inline constexpr std::uint8_t ns_table = 0;   // Page::NS_INDEX: the namespace entries' own index
inline constexpr std::uint8_t ns_any = 0xFF;  // Page::NS_ANY
inline constexpr std::uint8_t type_any = 0xFF;
inline constexpr std::uint8_t chunk_any = 0xFF;  // Page::CHUNK_ANY, in every entry but a blob's chunk
inline constexpr std::uint8_t ver_any = 0xFF;    // VerOffset::VER_ANY
inline constexpr std::size_t chunk_max = 4000;   // Page::CHUNK_MAX_SIZE: the data entries of one page

// An entry's state: two bits of its page's bitmap, four entries a byte, the first in the low bits.
enum class entry_state : std::uint8_t { erased = 0b00, illegal = 0b01, written = 0b10, empty = 0b11 };

inline entry_state state_in(std::span<const std::uint8_t> bitmap, std::size_t i) {
  return static_cast<entry_state>((bitmap[i / 4] >> ((i % 4) * 2)) & 0b11);
}

// Flash clears bits only: the state's bits are ANDed in, so erased stays erased.
inline void set_state_in(std::span<std::uint8_t> bitmap, std::size_t i, entry_state state) {
  const int shift = static_cast<int>(i % 4) * 2;
  const unsigned cleared = (~static_cast<unsigned>(state) & 0b11u) << shift;
  bitmap[i / 4] = static_cast<std::uint8_t>(bitmap[i / 4] & ~cleared);
}

using key_bytes = std::array<std::uint8_t, 16>;

// An entry's 32 bytes, decoded.
struct entry {
  std::uint8_t ns = 0, type = 0, span = 0, chunk = 0;
  std::uint32_t crc = 0;
  key_bytes key{};
  std::array<std::uint8_t, 8> data{};
  bool crc_ok = false;  // Item::calculateCrc32 gives crc

  std::uint16_t var_size() const { return static_cast<std::uint16_t>(data[0] | (data[1] << 8)); }
  std::uint32_t var_crc() const;
  std::uint32_t blob_size() const;
  std::uint8_t blob_count() const { return data[4]; }
  std::uint8_t blob_start() const { return data[5]; }
};

// A string, a version-1 blob or a chunk: its data lies in the entries after its own.
inline bool is_variable(std::uint8_t type) {
  const type_info* t = find_type(type);
  return t != nullptr && (t->kind == type_kind::string || t->kind == type_kind::blob || t->kind == type_kind::blob_data);
}

// Item(nsIndex, datatype, span, key, chunkIdx)'s key: 0xFF-filled, then the key strncpy'd
// into 15 bytes and a NUL at the 16th.
key_bytes lookup_key(const std::string& key);
// Item::calculateCrc32WithoutValue, cut to 24 bits as HashList keeps it: the namespace, the
// key's 16 bytes, the chunk index; not the type.
std::uint32_t hash_of(std::uint8_t ns, const key_bytes& key, std::uint8_t chunk);
// strncmp(key, stored, 16) == 0.
bool same_key(const std::string& key, const key_bytes& stored);
// Whether the key a lookup makes of the stored key's C string is the stored key itself
// (lookup_key(c_string(key)) == key): NULs from its first one on, within 16 bytes. No lookup
// finds an entry whose key is not (the hash covers all 16 bytes).
bool clean_key(const key_bytes& key);
// The key up to its first NUL.
std::string c_string(const key_bytes& key);

enum class page_state { uninitialized, active, full, freeing, corrupt, invalid };

// A page's header as Page::load reads it.
struct page_header {
  std::uint32_t state = state_empty;
  std::uint32_t seq = 0;
  std::uint8_t version = 0;
  bool crc_ok = false;  // the CRC of bytes 4-27 is the one at 28
};
page_header header_of(std::span<const std::uint8_t> bytes);

// What an app asks for: a namespace, a type, a key as a C string (or any), a chunk.
struct query {
  std::uint8_t ns = ns_any;
  std::uint8_t type = type_any;
  std::optional<std::string> key;
  std::uint8_t chunk = chunk_any;
  std::uint8_t chunk_start = ver_any;
};

enum class found { ok, not_found, type_mismatch };

// The error nvs_flash_init returns and what in the partition makes it.
struct startup_failure {
  std::string error;
  std::string why;
};

// Where a page writes its bytes: a copy of its own, or the flash the writes are for (which
// may keep what a write replaces, to undo it).
class page_store {
 public:
  virtual ~page_store() = default;
  // Where the page numbered k writes from now on, its bytes being at current until then
  // (nullptr: it has none, all 0xFF), which the place returned holds.
  virtual std::uint8_t* writable(std::size_t k, const std::uint8_t* current) = 0;
};

class page {
 public:
  // The page numbered number of store's, at offset (in the dump: what messages and
  // entry_refs name); version is what Page::initialize writes where the page's own header
  // gives none (the code's own).
  page(std::uint64_t offset, std::uint8_t version, page_store& store, std::size_t number)
      : offset_(offset), version_(version), store_(&store), number_(number) {}

  // Page::load and Page::mLoadEntryTable over bytes (the page's 4096, as the partition holds
  // them): the header's state, sequence number and version, and for a page in use its
  // entries, what start-up erases of them and what it counts (into c). A page in use asks
  // keep where it reads its bytes from then on (bytes themselves where they stay, or a copy),
  // which must outlive it, and where it writes them where that is already its own (a copy),
  // else nullptr: its first write then goes through the store. Returns the failure where
  // start-up fails at this page.
  using kept_bytes = std::pair<const std::uint8_t*, std::uint8_t*>;
  std::optional<startup_failure> load(std::span<const std::uint8_t> bytes, const std::function<kept_bytes()>& keep,
                                      contents& c, const nvs_code& code);

  std::uint64_t offset() const { return offset_; }
  page_state state() const { return state_; }
  std::uint32_t seq() const { return seq_; }
  std::uint8_t version() const { return version_; }
  bool in_use() const {
    return state_ == page_state::active || state_ == page_state::full || state_ == page_state::freeing;
  }
  bool holds_bytes() const { return bytes_ != nullptr; }
  std::span<const std::uint8_t> bytes() const { return std::span<const std::uint8_t>(bytes_, page_size); }
  std::span<const std::uint8_t> bitmap() const { return bytes().subspan(header_bytes, nvs::bitmap_bytes); }
  entry_state state_of(std::size_t i) const { return state_in(bitmap(), i); }
  std::size_t first_used() const { return first_used_; }
  std::size_t next_free() const { return next_free_; }
  // Page::mUsedEntryCount: every change of an entry's state to or from written changes it,
  // so it is the count of written states in the bitmap.
  std::size_t used_entries() const;
  // Page::getVarDataTailroom: the bytes a string, blob or chunk can take after its own entry.
  std::size_t tailroom() const;

  entry entry_at(std::size_t i) const;
  // Item::checkHeaderConsistency where the code has it, the CRC alone before.
  static bool consistent(const entry& e, std::size_t i, const nvs_code& code);
  // consistent() of entry i, worked out once while its bytes stay (a page is read by one
  // code all its life).
  bool consistent_at(std::size_t i, const nvs_code& code) const;
  // The same of e, entry i as read already.
  bool consistent_at(std::size_t i, const entry& e, const nvs_code& code) const;

  // Page::findItem from index on: the entry q asks for, or where a key of another type stands.
  // hash is q's (hash_of), where worked out already; the hash list holds no node of it
  // before first_node.
  found find_item(const query& q, std::size_t& index, entry& out, const nvs_code& code,
                  std::optional<std::uint32_t> hash = std::nullopt, std::size_t first_node = 0);
  // Whether findItem takes its start from the hash list, so that a page whose list holds
  // no node of q's hash cannot find it.
  static bool hashed(const query& q, const nvs_code& code);
  // Page::eraseItem: the first entry q finds, with its span.
  bool erase_item(const query& q, const nvs_code& code);
  // Page::eraseEntryAndSpan.
  void erase_entry_and_span(std::size_t index, const nvs_code& code);
  // Page::readItem's data of a string, blob or chunk: nullopt where it fails its size or
  // CRC (the firmware then erases the entry and its span).
  std::optional<std::vector<std::uint8_t>> read_variable(std::size_t index, const entry& e, const nvs_code& code);

  // The hash of entry i's node in the hash list, where it has one.
  std::optional<std::uint32_t> hash_node(std::size_t i) const {
    if (!body_ || body_->hashes[i] == no_hash) return std::nullopt;
    return body_->hashes[i];
  }
  // Each node of the page's hash list, its entry and hash, in the entries' order (an index
  // of the pages is built from them).
  template <typename F>
  void each_hash(F&& f) const {
    if (!body_) return;
    for (std::size_t i = 0; i < entries_per_page; ++i) {
      if (body_->hashes[i] != no_hash) f(i, body_->hashes[i]);
    }
  }

  // The writes, as the firmware makes them on flash: the bytes change where they lie.
  // shown is the page's offset in messages.
  void set_seq(std::uint32_t seq) { seq_ = seq; }
  // Page::initialize: the header of an active page with the page's sequence number and
  // version, written with its first item.
  void initialize(std::uint8_t version);
  void mark_full(std::uint64_t shown);
  void mark_freeing();
  // Page::erase: every byte 0xFF, the page uninitialized.
  void erase();
  // The states of index and the entries of its span set to erased, as nvs_erase_key leaves
  // an item (Page::eraseEntryAndSpan of an entry it found).
  void erase_span(std::size_t index, std::size_t span);
  // Page::writeItem; false where the page has no room (ESP_ERR_NVS_PAGE_FULL). Throws
  // nvs_write_refused where an entry it would write is not erased flash.
  bool write_item(std::uint8_t ns, std::uint8_t type, const std::string& key, std::span<const std::uint8_t> data,
                  std::uint8_t chunk, std::uint64_t shown);
  // Page::copyItems into to: from the first written entry on, each written entry and the
  // entries its span covers, as they are, one after another (to initialized first where it
  // is erased); nothing where this page has no written entry. Returns where each entry went
  // in to (-1: nowhere). Throws nvs_write_refused where the firmware's own copy fails.
  std::array<int, entries_per_page> copy_items(page& to, std::uint64_t shown);

 private:
  // What find_item's walk of the entries from the first used one meets, kept while the page
  // stays as it was: the entries it steps on, those of them written (and consistent), and
  // their namespace and type, so that a scan for one type passes the others without reading
  // them. Made only where the walk would erase nothing.
  struct walk {
    std::uint64_t changes = ~std::uint64_t{0};  // the page's changes when it was made
    std::size_t first_used = no_entry, next_free = no_entry;
    std::bitset<entries_per_page> stepped, met;
    std::array<std::uint8_t, entries_per_page> ns, type;
  };
  // What only a page that holds bytes has: its hash list and what is known of its entries' CRCs.
  struct loaded {
    std::array<std::uint32_t, entries_per_page> hashes;  // the hash list by entry; no_hash where none
    std::bitset<entries_per_page> crc_checked, crc_good;
    std::bitset<entries_per_page> consistency_checked, consistency_good;
    walk walked;
  };
  static constexpr std::uint32_t no_hash = 0xFFFFFFFF;

  // Where the page writes: asked of the store at its first write.
  std::uint8_t* writable() {
    if (!writable_) bytes_ = writable_ = store_->writable(number_, bytes_);
    return writable_;
  }
  void set_state(std::size_t i, entry_state state) {
    // An erased entry needs no write; most of start-up's and the lookups' erasures are.
    if (state == entry_state::erased && state_of(i) == entry_state::erased) return;
    set_state_in(std::span<std::uint8_t>(writable() + header_bytes, nvs::bitmap_bytes), i, state);
    ++changes_;
  }
  // The walk as the page stands, nullptr where making it would erase an entry.
  const walk* walked(const nvs_code& code) const;
  const std::uint8_t* entry_bytes_at(std::size_t i) const { return bytes_ + first_entry_at + i * entry_bytes; }
  loaded& body();
  // hash: e's, where worked out already (no_hash where not).
  void hash_insert(const entry& e, std::size_t i, std::uint32_t hash);
  void hash_erase(std::size_t i) { if (body_) body_->hashes[i] = no_hash; }
  std::size_t hash_find(std::size_t start, std::uint32_t hash) const;
  // An entry's bytes written at the next free entry, its state set to written.
  void append_entry(const std::uint8_t* bytes);

  std::uint64_t offset_;
  const std::uint8_t* bytes_ = nullptr;  // its 4096 bytes, where it has any (a page in use, or written)
  std::uint8_t* writable_ = nullptr;     // where it writes them, once it has
  page_state state_ = page_state::invalid;
  std::uint32_t seq_ = 0;
  std::uint8_t version_ = 0;
  page_store* store_;
  std::size_t number_;
  std::size_t first_used_ = no_entry;
  std::size_t next_free_ = no_entry;
  std::unique_ptr<loaded> body_;
  std::uint64_t changes_ = 0;  // every change of an entry's state, and each erase
};

}  // namespace flashimg::nvs
