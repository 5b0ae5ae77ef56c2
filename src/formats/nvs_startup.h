// ESP-IDF's nvs_flash start-up and lookups, as the code built into an app runs them over the
// bytes of a partition: Page::load and its entry table, PageManager::load (the page order,
// the last item's duplicate, a page left freeing), Storage::init (namespaces, blob indices,
// orphan chunks), then Storage::findItem for each key an app can ask for. Start-up only
// ever erases entries (their states in a page's bitmap) or whole pages, so this keeps a copy
// of each page's bitmap and reads the entries from the dump as it needs them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/byte_source.h"
#include "formats/nvs.h"

namespace flashimg::nvs::detail {

inline constexpr std::size_t no_entry = static_cast<std::size_t>(-1);
inline constexpr std::uint8_t chunk_any = 0xFF;
inline constexpr std::uint8_t ns_any = 0xFF;
inline constexpr std::uint8_t type_any = 0xFF;
inline constexpr std::uint8_t ver_any = 0xFF;

using page_bytes = std::array<std::uint8_t, page_size>;
using key_bytes = std::array<std::uint8_t, 16>;

// An entry's 32 bytes, decoded.
struct entry {
  std::uint8_t ns = 0, type = 0, span = 0, chunk = 0;
  std::uint32_t crc = 0;
  key_bytes key{};
  std::array<std::uint8_t, 8> data{};
  std::uint32_t computed_crc = 0;

  std::uint16_t var_size() const { return static_cast<std::uint16_t>(data[0] | (data[1] << 8)); }
  std::uint32_t var_crc() const;
  std::uint32_t blob_size() const;
  std::uint8_t blob_count() const { return data[4]; }
  std::uint8_t blob_start() const { return data[5]; }
};

enum class page_state { uninitialized, active, full, freeing, corrupt, invalid };

struct sim_page {
  std::uint64_t offset = 0;  // in the dump
  page_state state = page_state::invalid;
  std::uint32_t seq = 0;
  std::uint8_t version = 0;
  std::array<std::uint8_t, 32> bitmap{};
  std::size_t first_used = no_entry;
  std::size_t next_free = no_entry;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> hashes;  // in insertion order; index 0xFF removed
};

// What an app asks for: a namespace, a type, a key as a C string (or any), a chunk.
struct query {
  std::uint8_t ns = ns_any;
  std::uint8_t type = type_any;
  std::optional<std::string> key;
  std::uint8_t chunk = chunk_any;
  std::uint8_t chunk_start = ver_any;
};

enum class found { ok, not_found, type_mismatch };

class startup {
 public:
  startup(const byte_source& dump, std::uint64_t offset, std::uint64_t size, const nvs_code& code);

  // Start-up as nvs_flash_init runs it; the contents' counts and failure filled in.
  void run(contents& c);
  // Every item an app can read, in page order, then entry order.
  void list(contents& c, const std::function<void(const item&)>& each);
  // What run() writes to the partition (nothing where start-up fails).
  startup_changes changes();

 private:
  const page_bytes& bytes(const sim_page& p);
  entry entry_at(const sim_page& p, std::size_t i);
  std::uint8_t state_of(const sim_page& p, std::size_t i) const;
  void set_state(sim_page& p, std::size_t i, std::uint8_t state);
  bool consistent(const entry& e, std::size_t i) const;
  void hash_insert(std::size_t page, const entry& e, std::size_t i);
  void hash_erase(sim_page& p, std::size_t i);
  std::size_t hash_find(const sim_page& p, std::size_t start, std::uint32_t hash) const;
  void erase_entry_and_span(std::size_t page, std::size_t i);
  void load_page(std::size_t page, contents& c);
  found find_item(std::size_t page, const query& q, std::size_t& index, entry& out);
  bool erase_item(std::size_t page, const query& q);
  // Storage::findItem: the first page in order where the page's findItem says ok.
  std::optional<std::pair<std::size_t, std::size_t>> storage_find(const query& q, entry& out);
  std::optional<std::vector<std::uint8_t>> read_variable(std::size_t page, std::size_t index, const entry& e);
  void fail(contents& c, const std::string& why);

  reader part_;
  std::uint64_t offset_;
  std::uint64_t pages_held_;
  nvs_code code_;
  std::vector<sim_page> pages_;      // in the partition's order
  std::vector<std::size_t> order_;   // the page list, in PageManager's order
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> by_hash_;  // pages a hash was inserted in
  struct freeing_recovery {
    std::uint64_t page;                         // the page left freeing
    std::array<std::uint8_t, 32> copied_bitmap;  // its bitmap when PageManager::load copies it
    std::optional<std::uint64_t> erased_active;  // the active page erased to make room for the copy
  };
  std::optional<freeing_recovery> recovered_;
  std::uint64_t cached_ = ~std::uint64_t{0};
  page_bytes cache_{};
  bool failed_ = false;
};

}  // namespace flashimg::nvs::detail
