#include "formats/nvs_storage.h"

#include <algorithm>
#include <bit>
#include <array>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.h"
#include "base/crc32.h"

namespace flashimg::nvs {

namespace {

constexpr std::uint8_t ver_1_offset = 0x80;  // VerOffset::VER_1_OFFSET

const char not_after_collecting[] = "the value does not fit even in the page a garbage collection frees";

void put_le32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A namespace index and a key of 15 bytes at most, as Storage's blob lists compare them.
std::string blob_name(std::uint8_t ns, const std::string& key) {
  std::string name(1, static_cast<char>(ns));
  name += key.substr(0, 15);
  return name;
}

}  // namespace

bool storage::init(contents& c) {
  if (!pages_.load(c)) return false;
  const nvs_code& code = pages_.code();
  std::vector<page>& pages = pages_.pages();
  const std::vector<std::size_t>& order = pages_.order();

  // Storage::init: the namespace table, every u8 entry of index 0, whatever index it gives
  // (0 and 0xFF too: createOrOpenNamespace then opens them by that name).
  for (const std::size_t k : order) {
    std::size_t at = 0;
    entry e;
    while (pages[k].find_item(query{ns_table, type_u8, std::nullopt, chunk_any, ver_any}, at, e, code) == found::ok) {
      c.namespaces.emplace_back(c_string(e.key), e.data[0]);
      at += e.span;
    }
  }

  // Blob indices checked against the chunks of their version, and chunks without an index.
  struct blob_node {
    std::string key;
    std::uint8_t ns, start, count;
    std::uint32_t size;
    std::uint64_t seen_size = 0;
    unsigned seen_count = 0;
  };
  std::vector<blob_node> blobs;
  for (const std::size_t k : order) {
    std::size_t at = 0;
    entry e;
    while (pages[k].find_item(query{ns_any, type_blob_index, std::nullopt, chunk_any, ver_any}, at, e, code) == found::ok) {
      blobs.push_back({c_string(e.key), e.ns, e.blob_start(), e.blob_count(), e.blob_size()});
      at += e.span;
    }
  }
  // The blobs of each namespace and key, in the list's order.
  std::unordered_map<std::string, std::vector<std::size_t>> named;
  const auto index_blobs = [&] {
    named.clear();
    for (std::size_t b = 0; b < blobs.size(); ++b) named[blob_name(blobs[b].ns, blobs[b].key)].push_back(b);
  };
  const auto blobs_of = [&](const entry& e) -> const std::vector<std::size_t>* {
    const auto at = named.find(blob_name(e.ns, c_string(e.key)));
    return at == named.end() ? nullptr : &at->second;
  };
  index_blobs();
  if (code.blob_checks) {
    for (const std::size_t k : order) {
      std::size_t at = 0;
      entry e;
      while (pages[k].find_item(query{ns_any, type_blob_data, std::nullopt, chunk_any, ver_any}, at, e, code) == found::ok) {
        if (const auto* list = blobs_of(e)) {
          for (const std::size_t n : *list) {
            blob_node& b = blobs[n];
            const unsigned family_end = b.start == 0 ? ver_1_offset : ver_any;
            if (e.chunk >= b.start && e.chunk < family_end) {
              b.seen_size += e.var_size();
              ++b.seen_count;
              break;
            }
          }
        }
        at += e.span;
      }
    }
    std::vector<blob_node> kept;
    for (const blob_node& b : blobs) {
      if (b.seen_size == b.size && b.seen_count == b.count) {
        kept.push_back(b);
        continue;
      }
      c.blobs_lost.push_back(b.key);
      for (const std::size_t k : order) {
        const page_state s = pages[k].state();
        if (s == page_state::corrupt || s == page_state::invalid || s == page_state::uninitialized) continue;
        if (pages[k].erase_item(query{b.ns, type_blob_index, b.key, chunk_any, b.start}, code)) break;
      }
    }
    blobs = std::move(kept);
    index_blobs();
  }
  for (const std::size_t k : order) {
    std::size_t at = 0;
    entry e;
    while (pages[k].find_item(query{ns_any, type_blob_data, std::nullopt, chunk_any, ver_any}, at, e, code) == found::ok) {
      const auto* list = blobs_of(e);
      const bool owned = list != nullptr && std::any_of(list->begin(), list->end(), [&](std::size_t n) {
        return e.chunk >= blobs[n].start && e.chunk < blobs[n].start + blobs[n].count;
      });
      if (!owned) {
        ++c.entries_dropped_by_startup;
        pages[k].erase_item(query{e.ns, type_blob_data, c_string(e.key), e.chunk, ver_any}, code);
      }
      at += e.span;
    }
  }
  return true;
}

void storage::index_pages() {
  const std::vector<page>& pages = pages_.pages();
  const std::vector<std::size_t>& order = pages_.order();
  // A node as 32 bits: the hash's bits below its bucket's, the page's place in page order and
  // the entry (7 bits), in that order, so that sorting a bucket sorts its nodes by hash, then
  // page order, then entry. The buckets, by the hash's top bits, number about a quarter of
  // the nodes a page in use can hold (sorting sixteen a bucket cost more than the rest of
  // the index; four take at most a sixteenth of the pages' memory), and at least what leaves
  // the rest of the hash room beside the place.
  const std::size_t nodes = order.size() * entries_per_page;
  place_bits_ = static_cast<unsigned>(std::bit_width(order.size())) + 7;
  bucket_bits_ = static_cast<unsigned>(std::clamp<std::size_t>(
      std::max<std::size_t>(std::bit_width(nodes) > 2 ? std::bit_width(nodes) - 2 : 0, place_bits_ > 8 ? place_bits_ - 8 : 0), 2, 24));
  const unsigned low_bits = 24 - bucket_bits_;
  run_start_.assign((std::size_t{1} << bucket_bits_) + 1, 0);
  for (const std::size_t k : order) pages[k].each_hash([&](std::size_t, std::uint32_t h) { ++run_start_[(h >> low_bits) + 1]; });
  for (std::size_t r = 1; r < run_start_.size(); ++r) run_start_[r] += run_start_[r - 1];
  indexed_.assign(run_start_.back(), 0);
  std::vector<std::uint32_t> fill(run_start_.begin(), run_start_.end() - 1);
  const std::uint32_t low_mask = (std::uint32_t{1} << low_bits) - 1;
  for (std::size_t position = 0; position < order.size(); ++position) {
    pages[order[position]].each_hash([&](std::size_t i, std::uint32_t h) {
      indexed_[fill[h >> low_bits]++] = (h & low_mask) << place_bits_ | static_cast<std::uint32_t>(position << 7 | i);
    });
  }
  first_node_.assign(pages.size(), {});
  const std::uint32_t place_mask = (std::uint32_t{1} << place_bits_) - 1;
  for (std::size_t r = 0; r + 1 < run_start_.size(); ++r) {
    const auto from = indexed_.begin() + run_start_[r], to = indexed_.begin() + run_start_[r + 1];
    std::sort(from, to);
    // Of each hash's nodes, the first in page order.
    for (auto at = from; at != to; ++at) {
      if (at == from || (*at >> place_bits_) != (*(at - 1) >> place_bits_)) {
        first_node_[order[(*at & place_mask) >> 7]].set(*at & 0x7F);
      }
    }
  }
  indexed_order_ = pages_.order_changes();
}

const std::vector<std::pair<std::size_t, std::size_t>>& storage::pages_with(std::uint32_t hash) {
  if (indexed_order_ != pages_.order_changes()) index_pages();
  std::vector<std::pair<std::size_t, std::size_t>>& out = candidates_;
  out.clear();
  const unsigned low_bits = 24 - bucket_bits_;
  const std::uint32_t low = hash & ((std::uint32_t{1} << low_bits) - 1);
  const std::size_t bucket = hash >> low_bits;
  const auto end = indexed_.begin() + run_start_[bucket + 1];
  auto at = std::lower_bound(indexed_.begin() + run_start_[bucket], end, low << place_bits_);
  // In page order; of a page's nodes the first.
  const std::vector<std::size_t>& order = pages_.order();
  const std::uint32_t place_mask = (std::uint32_t{1} << place_bits_) - 1;
  for (; at != end && (*at >> place_bits_) == low; ++at) {
    const std::size_t k = order[(*at & place_mask) >> 7];
    if (out.empty() || out.back().first != k) out.emplace_back(k, *at & 0x7F);
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> storage::find_item(const query& q, entry& out,
                                                                      std::optional<std::uint32_t> hash) {
  const nvs_code& code = pages_.code();
  std::vector<page>& pages = pages_.pages();
  if (page::hashed(q, code)) {
    // A page whose hash list holds no node of the key's hash cannot find it, nor one before
    // the first node the index found there (the lists have only lost nodes since).
    if (!hash) hash = hash_of(q.ns, lookup_key(*q.key), q.chunk);
    for (const auto& [k, first_node] : pages_with(*hash)) {
      std::size_t at = 0;
      if (pages[k].find_item(q, at, out, code, *hash, first_node) == found::ok) return std::make_pair(k, at);
    }
    return std::nullopt;
  }
  for (const std::size_t k : pages_.order()) {
    std::size_t at = 0;
    if (pages[k].find_item(q, at, out, code) == found::ok) return std::make_pair(k, at);
  }
  return std::nullopt;
}

void storage::list(contents& c, const std::function<void(const item&)>& each) {
  if (pages_.failed()) return;
  const nvs_code& code = pages_.code();
  std::vector<page>& pages = pages_.pages();
  // Storage::createOrOpenNamespace opens a name by its first entry (strncmp over 15 bytes):
  // each name whose first entry gives index i opens i, and an app reads i's items under any
  // of them.
  std::array<std::vector<std::string>, 256> names;
  {
    std::unordered_set<std::string> seen;
    for (const auto& [name, index] : c.namespaces) {
      if (seen.insert(name.substr(0, 15)).second) names[index].push_back(name);
    }
  }
  // Each item once per name that opens its index; once without a name where none does.
  // The index whose first name the item's namespace holds, kept from one item to the next.
  int named_index = -1;
  const auto hand_over = [&](item& it) {
    if (names[it.ns_index].size() < 2) {
      each(it);
      return;
    }
    for (const std::string& name : names[it.ns_index]) {
      it.name_space = name;
      each(it);
    }
    named_index = -1;
  };
  // The keys whose copy the app found first failed its data CRC: Page::readItem erased it and
  // said ESP_ERR_NVS_NOT_FOUND, so the first read got nothing.
  std::set<std::tuple<std::uint8_t, std::uint8_t, std::string>> failed_reads;
  const auto failed_before = [&](std::uint8_t ns, std::uint8_t type, const std::string& key) {
    return !failed_reads.empty() && failed_reads.count(std::make_tuple(ns, type, key)) != 0;
  };
  const std::vector<std::size_t> order = pages_.order();
  std::vector<std::uint8_t> met;
  item it;
  query lookup{ns_any, type_any, std::string(), chunk_any, ver_any};
  for (const std::size_t k : order) {
    // Every written entry that start-up kept, each then looked up as an app asks for its key:
    // the lookup decides which of two copies the app reads, or that it reads none. An entry's
    // bytes do not change (only its state may), so the entries are noted by place.
    met.clear();
    {
      const page& p = pages[k];
      const std::size_t end = std::min(p.next_free(), entries_per_page);
      for (std::size_t i = p.first_used(); i < end; ++i) {
        if (p.state_of(i) != entry_state::written || !p.consistent_at(i, code)) continue;
        met.push_back(static_cast<std::uint8_t>(i));
        const std::uint8_t type = p.bytes()[first_entry_at + i * entry_bytes + 1];
        const std::uint8_t span = p.bytes()[first_entry_at + i * entry_bytes + 2];
        if (is_variable(type) && span > 1) i += span - 1;
      }
    }
    for (const std::size_t index : met) {
      const entry e = pages[k].entry_at(index);
      if (e.type == type_blob_data) continue;
      if (e.ns == ns_table && names[ns_table].empty()) continue;
      if (pages[k].state_of(index) != entry_state::written) continue;  // a value lost on the way
      // One item, its strings and vectors kept from one entry to the next.
      it.ns_index = e.ns;
      if (named_index != e.ns) {
        it.name_space = names[e.ns].empty() ? std::string() : names[e.ns].front();
        named_index = e.ns;
      }
      it.key.assign(e.key.begin(), std::find(e.key.begin(), e.key.end(), std::uint8_t{0}));
      it.type = e.type;
      it.bits = 0;
      it.text.clear();
      it.size = 0;
      it.value.clear();
      it.entries.assign(1, pages_.origin(k, index, e.span));
      const bool clean = clean_key(e.key);
      if (is_kind(e.type, type_kind::floating)) {
        // Code before 6.1 has no nvs_get_float or nvs_get_double: where its start-up leaves
        // them (no header checks), no read finds them.
        if (!code.floats) {
          ++c.floats_erased;
          continue;
        }
        if (!clean) {
          c.unreadable_keys.push_back(it.qualified_key());
          continue;
        }
        it.bits = le64(e.data, 0);
        if (it.width() < 8) it.bits &= (std::uint64_t{1} << (8 * it.width())) - 1;
        hand_over(it);
        continue;
      }
      entry hit;
      const std::uint8_t asked = e.type == type_blob_index ? type_blob_index : e.type;
      // The lookup's hash is the entry's own where its key is what the lookup makes of it;
      // where the entry is also its hash's first node in page order, the lookup finds it (the
      // lists have only lost nodes since the index was made, and a written entry keeps its
      // node: one goes only with its entry's state).
      const bool own_key = clean && e.chunk == chunk_any;
      lookup.ns = e.ns;
      lookup.type = asked;
      *lookup.key = it.key;
      if (indexed_order_ != pages_.order_changes()) index_pages();
      const auto where = own_key && first_node_[k].test(index) && page::hashed(lookup, code)
                             ? std::optional(std::make_pair(k, index))
                             : find_item(lookup, hit, own_key ? pages[k].hash_node(index) : std::nullopt);
      if (!where || where->first != k || where->second != index) {
        if (!clean) c.unreadable_keys.push_back(it.qualified_key());
        continue;
      }
      if (failed_before(e.ns, e.type, it.key)) {
        c.first_reads_fail.push_back(it.qualified_key());
        continue;
      }
      if (is_kind(e.type, type_kind::integer)) {
        it.bits = le64(e.data, 0);
        if (it.width() < 8) it.bits &= (std::uint64_t{1} << (8 * it.width())) - 1;
      } else if (e.type == type_string || e.type == type_blob) {
        if (e.type == type_blob) {
          // nvs_get_blob asks for a version-2 blob first.
          entry index_hit;
          if (find_item(query{e.ns, type_blob_index, it.key, chunk_any, ver_any}, index_hit)) continue;
        }
        const auto data = pages[k].read_variable(index, e, code);
        if (!data) {
          ++c.values_lost;
          failed_reads.emplace(e.ns, e.type, it.key);
          continue;
        }
        if (e.type == type_string) {
          const auto nul = std::find(data->begin(), data->end(), std::uint8_t{0});
          it.text.assign(data->begin(), nul);
          it.size = it.text.size();
        } else {
          it.value = *data;
          it.size = data->size();
        }
      } else if (e.type == type_blob_index) {
        // Before c23c21f3, Storage::getItemDataSize sizes a BLOB by a version-1 blob of the
        // key where one stands, and Storage::readMultiPageBlob then asserts that size is the
        // index's: ESP_FAIL.
        if (!code.blob_sized_by_index) {
          entry v1;
          if (find_item(query{e.ns, type_blob, it.key, chunk_any, ver_any}, v1) && v1.var_size() != e.blob_size()) {
            c.blobs_unreadable.push_back(it.qualified_key());
            continue;
          }
        }
        // Storage::readMultiPageBlob: each chunk where Storage::findItem finds it first.
        bool whole = true;
        for (unsigned n = 0; n < e.blob_count() && whole; ++n) {
          const unsigned chunk = e.blob_start() + n;
          entry ce;
          const auto at = chunk < chunk_any
                              ? find_item(query{e.ns, type_blob_data, it.key, static_cast<std::uint8_t>(chunk), ver_any}, ce)
                              : std::nullopt;
          if (!at || ce.var_size() > std::uint64_t{e.blob_size()} - it.value.size()) {
            whole = false;
            break;
          }
          const auto data = pages[at->first].read_variable(at->second, ce, code);
          if (!data) {
            whole = false;
            break;
          }
          it.value.insert(it.value.end(), data->begin(), data->end());
          it.entries.push_back(pages_.origin(at->first, at->second, ce.span));
        }
        if (!whole || it.value.size() != e.blob_size()) {
          ++c.values_lost;
          continue;
        }
        it.size = it.value.size();
      } else {
        continue;  // a type no nvs_get_* asks for
      }
      hand_over(it);
    }
  }
}

void storage::write_item(std::uint8_t ns, std::uint8_t type, const std::string& key, std::span<const std::uint8_t> data,
                         std::uint8_t chunk) {
  indexed_order_ = ~std::uint64_t{0};
  if (pages_.current().write_item(ns, type, key, data, chunk, pages_.shown(pages_.current()))) return;
  if (pages_.current().state() != page_state::full) pages_.current().mark_full(pages_.shown(pages_.current()));
  pages_.request_new_page();
  if (!pages_.current().write_item(ns, type, key, data, chunk, pages_.shown(pages_.current()))) {
    throw no_room(not_after_collecting);
  }
}

void storage::write_blob(std::uint8_t ns, const std::string& key, const std::vector<std::uint8_t>& data, std::uint8_t start) {
  indexed_order_ = ~std::uint64_t{0};
  std::uint64_t max_pages = pages_.pages().size() - 1;
  max_pages = std::min<std::uint64_t>(max_pages, (chunk_any - 1) / 2);
  if (data.size() > max_pages * chunk_max) {
    throw nvs_write_refused("a blob of " + std::to_string(data.size()) + " bytes is longer than the " +
                            std::to_string(max_pages * chunk_max) + " this partition's pages can hold");
  }
  const auto next_page = [&] {
    if (pages_.current().state() != page_state::full) pages_.current().mark_full(pages_.shown(pages_.current()));
    pages_.request_new_page();
  };
  std::size_t remaining = data.size();
  std::size_t offset = 0;
  std::uint8_t count = 0;
  for (;;) {
    const std::size_t tailroom = pages_.current().tailroom();
    if (count == 0 && (tailroom < data.size() || (tailroom == 0 && data.empty())) && tailroom < chunk_max / 10) {
      next_page();
      // The same tailroom again: the new page gains nothing.
      if (pages_.current().tailroom() == tailroom) throw no_room(not_after_collecting);
      continue;
    }
    if (tailroom == 0) throw no_room("the page the blob goes on has no room left");
    const std::size_t size = std::min(remaining, tailroom);
    remaining -= size;
    if (!pages_.current().write_item(ns, type_blob_data, key, std::span<const std::uint8_t>(data.data() + offset, size),
                                     static_cast<std::uint8_t>(start + count), pages_.shown(pages_.current()))) {
      throw no_room("a chunk does not fit its page");
    }
    ++count;
    if (remaining > 0 || tailroom - size < entry_bytes) next_page();
    offset += size;
    if (remaining == 0) break;
  }
  std::array<std::uint8_t, 8> index;
  index.fill(0xFF);
  put_le32(index.data(), static_cast<std::uint32_t>(data.size()));
  index[4] = count;
  index[5] = start;
  if (!pages_.current().write_item(ns, type_blob_index, key, index, chunk_any, pages_.shown(pages_.current()))) {
    throw no_room("the blob's index does not fit");
  }
}

void storage::erase(const entry_ref& e) {
  const std::size_t k = pages_.page_at(e.page);
  if (k < pages_.pages().size()) pages_.pages()[k].erase_span(e.index, e.span);
}

contents read(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
              const std::function<void(const item&)>& each, const nvs_code& code) {
  contents c;
  const std::uint64_t held = dump.size() > offset ? dump.size() - offset : 0;
  c.cut = !in_range(offset, size, dump.size());
  c.pages = std::min(held, size) / page_size;
  storage s(dump, offset, size, code);
  if (s.init(c)) s.list(c, each);
  s.pages().confirm_held();
  return c;
}

}  // namespace flashimg::nvs
