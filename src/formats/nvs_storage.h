// One NVS partition as ESP-IDF's Storage keeps it over its PageManager: nvs_flash_init
// (PageManager::load, then Storage::init: the namespace table, the blob indices checked
// against their chunks, chunks without an index), Storage::findItem (the first page in order
// whose findItem says ok, through an index of the pages by hash), what nvs_get_* reads of
// each key, and Storage::writeItem's writes of one value (in one page, or a version-2 blob's
// chunks and index).
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_source.h"
#include "formats/nvs.h"
#include "formats/nvs_page.h"
#include "formats/nvs_page_manager.h"

namespace flashimg::nvs {

class storage {
 public:
  // Over the partition's bytes where they lie (see page_manager).
  storage(std::span<std::uint8_t> flash, std::uint64_t shown, const nvs_code& code) : pages_(flash, shown, code) {}
  // Over the whole pages dump holds of the partition [offset, offset + size), each read once.
  storage(const byte_source& dump, std::uint64_t offset, std::uint64_t size, const nvs_code& code)
      : pages_(dump, offset, size, code) {}

  // nvs_flash_init, as the code runs it; the contents' counts and failure filled in. False
  // where it fails.
  bool init(contents& c);
  // Every item an app can read, in page order, then entry order (see read()).
  void list(contents& c, const std::function<void(const item&)>& each);

  page_manager& pages() { return pages_; }

  // Storage::findItem: the page (its index) and entry of the first match in page order;
  // hash is q's (hash_of), where worked out already.
  std::optional<std::pair<std::size_t, std::size_t>> find_item(const query& q, entry& out,
                                                               std::optional<std::uint32_t> hash = std::nullopt);

  // Storage::writeItem's path for a value in one page: Page::writeItem, and where the page
  // has no room, the page marked full and the item written into a new one.
  void write_item(std::uint8_t ns, std::uint8_t type, const std::string& key, std::span<const std::uint8_t> data,
                  std::uint8_t chunk = chunk_any);
  // Storage::writeMultiPageBlob: chunks as large as each page's tailroom, numbered from
  // start, then the index.
  void write_blob(std::uint8_t ns, const std::string& key, const std::vector<std::uint8_t>& data, std::uint8_t start);
  // An item's entry and span erased (nvs_erase_key), where a copy of its page may have moved it.
  void erase(const entry_ref& e);

 private:
  // The nodes of every hash list of the pages in use, for findItem: a hash's top bits pick
  // its bucket, which keeps each node's other hash bits, its page's place in page order and
  // its entry.
  void index_pages();
  // The pages whose hash list holds a node of hash, in page order, each with its first such node.
  const std::vector<std::pair<std::size_t, std::size_t>>& pages_with(std::uint32_t hash);

  page_manager pages_;
  unsigned bucket_bits_ = 0, place_bits_ = 0;
  std::vector<std::uint32_t> run_start_;  // where each bucket starts, and the end
  std::vector<std::uint32_t> indexed_;    // the hash's low bits, the place in page order, the entry
  std::uint64_t indexed_order_ = ~std::uint64_t{0};  // the order the index's places are of
  std::vector<std::pair<std::size_t, std::size_t>> candidates_;  // pages_with's answer
  std::vector<std::bitset<entries_per_page>> first_node_;  // by page: its nodes that are their hash's first
};

// Reads the NVS partition [offset, offset + size) of dump as an app built with code does:
// start-up first (what it erases is gone), then each key looked up as the app looks it up.
// Calls each for every item an app can read, in the order stored (pages by sequence number,
// then entry by entry); where start-up fails, for none. An item comes once for each name
// nvs_open opens its namespace index by (two namespace entries may name one index), once with
// no name where none does. The namespace table's own entries are items only of a name that
// opens index 0. Reads each page once and holds the pages in use. Throws only where the dump
// cannot be read.
contents read(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
              const std::function<void(const item&)>& each, const nvs_code& code = {});

}  // namespace flashimg::nvs
