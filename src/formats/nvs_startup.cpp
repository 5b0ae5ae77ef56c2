#include "formats/nvs_startup.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>

#include "base/bytes.h"
#include "base/crc32.h"

namespace flashimg::nvs::detail {

namespace {

// The two bits an entry has in its page's bitmap. The normal life of an entry is 11, 10, 00, each
// step clearing one bit, as flash allows without an erase; 01 does not occur on that path.
constexpr std::uint8_t entry_erased = 0b00;
constexpr std::uint8_t entry_illegal = 0b01;
constexpr std::uint8_t entry_written = 0b10;
constexpr std::uint8_t entry_empty = 0b11;
constexpr std::uint8_t ns_table = 0;
// Chunk numbers of a blob fall into two families, one from 0 and one from here, so that a
// rewritten blob's new chunks can lie beside the old ones.
constexpr std::uint8_t ver_1_offset = 0x80;
constexpr std::uint8_t removed = 0xFF;  // a hash list node whose entry is gone

// Types whose data follows in further entries. A blob index is not among them: its size, chunk
// count and first chunk fit in the entry itself.
bool is_variable(std::uint8_t type) {
  return is_kind(type, type_kind::string) || is_kind(type, type_kind::blob) || is_kind(type, type_kind::blob_data);
}

bool is_integer_type(std::uint8_t type) {
  return is_kind(type, type_kind::integer);
}

// Item(nsIndex, datatype, span, key, chunkIdx): 0xFF-filled, then the key strncpy'd into
// 15 bytes and a NUL at the 16th.
key_bytes lookup_key(const std::string& key) {
  key_bytes k;
  k.fill(0xFF);
  std::size_t i = 0;
  for (; i < 15 && i < key.size() && key[i] != 0; ++i) k[i] = static_cast<std::uint8_t>(key[i]);
  // The rest must be zero, not filler, because all 16 bytes go into the hash: "abc" gives three
  // letters and 13 zero bytes. A key longer than 15 characters is cut.
  for (; i < 16; ++i) k[i] = 0;
  return k;
}

// Item::calculateCrc32WithoutValue, cut to 24 bits as HashList keeps it: the namespace, the
// key's 16 bytes, the chunk index; not the type.
std::uint32_t hash_of(std::uint8_t ns, const key_bytes& key, std::uint8_t chunk) {
  // The three parts are fed one after another, each call going on from the result of the last, so
  // their order is part of the hash.
  std::uint32_t h = crc32(0xFFFFFFFF, std::span<const std::uint8_t>(&ns, 1));
  h = crc32(h, key);
  h = crc32(h, std::span<const std::uint8_t>(&chunk, 1));
  // With 24 bits two keys can share a hash, so a hit just tells find_item where to start
  // comparing.
  return h & 0xFFFFFF;
}

// strncmp(key, item.key, 16) == 0.
bool same_key(const std::string& key, const key_bytes& stored) {
  // Compares up to the first NUL and ignores what follows it, unlike hash_of. A stored key with
  // stray bytes after its NUL therefore matches here but is not found by hash.
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t a = i < key.size() ? static_cast<std::uint8_t>(key[i]) : 0;
    if (a != stored[i]) return false;
    if (a == 0) return true;
  }
  return true;
}

std::string c_string(const key_bytes& key) {
  std::string s;
  for (const std::uint8_t b : key) {
    if (b == 0) break;
    s += static_cast<char>(b);
  }
  return s;
}

}  // namespace

// Both read the entry's last eight bytes, which mean different things by type: var_crc is for
// entries with data behind them, blob_size for a blob index.
std::uint32_t entry::var_crc() const { return le32(data, 4); }
std::uint32_t entry::blob_size() const { return le32(data, 0); }

startup::startup(const byte_source& dump, std::uint64_t offset, std::uint64_t size, const nvs_code& code)
    : part_(dump, offset, offset + size), offset_(offset), code_(code) {
  // Without the test the unsigned subtraction would wrap for an offset past the end. Just whole
  // pages are counted: 0x2800 bytes held give two pages of 4096.
  const std::uint64_t held = part_.end() > offset ? part_.end() - offset : 0;
  pages_held_ = std::min(held, size) / page_size;
}

// Holds one page at a time. The reference returned is overwritten as soon as another page is asked
// for, so a caller must finish with it, or copy from it, before touching a different page.
const page_bytes& startup::bytes(const sim_page& p) {
  if (cached_ != p.offset) {
    part_.read(p.offset, cache_);
    cached_ = p.offset;
  }
  return cache_;
}

// Returns a copy, which stays valid when the cache moves on. The bytes come from the dump whatever
// the simulated bitmap says, so callers check state_of themselves.
entry startup::entry_at(const sim_page& p, std::size_t i) {
  const std::span<const std::uint8_t> e = std::span<const std::uint8_t>(bytes(p)).subspan(first_entry_at + i * entry_bytes, entry_bytes);
  entry out;
  out.ns = e[0];
  out.type = e[1];
  out.span = e[2];
  out.chunk = e[3];
  out.crc = le32(e, 4);
  std::copy_n(e.begin() + 8, 16, out.key.begin());
  std::copy_n(e.begin() + 24, 8, out.data.begin());
  // The CRC covers the entry's 32 bytes except bytes 4 to 7, where the CRC itself is stored.
  out.computed_crc = crc32(crc32(0xFFFFFFFF, e.subspan(0, 4)), e.subspan(8));
  return out;
}

std::uint8_t startup::state_of(const sim_page& p, std::size_t i) const {
  // Four entries share a byte, the lowest bits first: entry 5 is in byte 1, bits 2 and 3.
  return static_cast<std::uint8_t>((p.bitmap[i / 4] >> ((i % 4) * 2)) & 0b11);
}

void startup::set_state(sim_page& p, std::size_t i, std::uint8_t state) {
  // Flash clears bits only: an erased entry stays erased.
  const int shift = static_cast<int>(i % 4) * 2;
  // The inner mask marks the bits that are 0 in the new state, and just those are cleared. For
  // entry 1 and the erased state the mask is 0b11 shifted by 2, so bits 2 and 3 go and the other
  // three entries keep theirs.
  p.bitmap[i / 4] = static_cast<std::uint8_t>(p.bitmap[i / 4] & ~((~state & 0b11) << shift));
}

// Item::checkHeaderConsistency where the code has it, the CRC alone before.
bool startup::consistent(const entry& e, std::size_t i) const {
  if (e.crc != e.computed_crc) return false;
  // Past this point every type and span is accepted from older code, a span of 0 included, which
  // is why load_page and run test for 0 on their own.
  if (!code_.header_checks) return true;
  if (is_integer_type(e.type) || (code_.floats && is_kind(e.type, type_kind::floating))) return e.span == 1;
  if (e.type == type_blob_index) {
    // The limit is 127 chunks, each filling a page but for its own header entry.
    return e.span == 1 && e.chunk == chunk_any && e.blob_size() <= 127u * (entries_per_page - 1) * entry_bytes;
  }
  if (is_variable(e.type)) {
    if (e.type == type_blob_data && e.chunk == chunk_any) return false;
    // Entry i holds the header, so the data has the entries after it. This bounds the size before
    // the span is compared with it.
    if (e.var_size() > (entries_per_page - i - 1) * entry_bytes) return false;
    if (e.span > entries_per_page - i) return false;
    // The data rounded up to whole entries, plus the header: 33 bytes need two data entries, so
    // the span must be 3, and no data at all gives 1.
    return e.span == (e.var_size() + entry_bytes - 1) / entry_bytes + 1;
  }
  // Unknown types end here, and so do floats when the code does not know them.
  return false;
}

// Records the hash in the page's own list and the page in by_hash_. Pages are loaded one after
// another, so comparing with the last page noted is enough to avoid repeats. by_hash_ is not
// trimmed on an erase: it says where a hash has been, not that it is still there.
void startup::hash_insert(std::size_t page, const entry& e, std::size_t i) {
  const std::uint32_t h = hash_of(e.ns, e.key, e.chunk);
  pages_[page].hashes.emplace_back(h, static_cast<std::uint8_t>(i));
  std::vector<std::size_t>& where = by_hash_[h];
  if (where.empty() || where.back() != page) where.push_back(page);
}

void startup::hash_erase(sim_page& p, std::size_t i) {
  for (auto& node : p.hashes) {
    if (node.second == i) node.second = removed;
  }
}

std::size_t startup::hash_find(const sim_page& p, std::size_t start, std::uint32_t hash) const {
  for (const auto& [h, index] : p.hashes) {
    // The list is in the order of loading, so the oldest live match wins. The test for removed has
    // to be explicit, since its value is above every real index and would pass the test against
    // start.
    if (index != removed && index >= start && h == hash) return index;
  }
  return no_entry;
}

// Page::eraseEntryAndSpan.
void startup::erase_entry_and_span(std::size_t page, std::size_t index) {
  sim_page& p = pages_[page];
  std::size_t span = 1;
  if (state_of(p, index) == entry_written) {
    const entry e = entry_at(p, index);
    hash_erase(p, index);
    // A consistent entry takes its data entries with it. The span of an inconsistent one cannot be
    // relied on, so it goes alone, and the entries after it are judged by themselves.
    if (consistent(e, index)) {
      span = e.span;
      for (std::size_t i = index; i < index + span && i < entries_per_page; ++i) set_state(p, i, entry_erased);
    } else {
      set_state(p, index, entry_erased);
    }
  } else {
    set_state(p, index, entry_erased);
  }
  if (index == p.first_used) {
    // Page::updateFirstUsedEntry
    p.first_used = no_entry;
    // A page without a free entry has next_free at no_entry, and the search for the next written
    // entry then runs to the page's end.
    const std::size_t end = std::min(p.next_free, entries_per_page);
    for (std::size_t i = index + span; i < end; ++i) {
      if (state_of(p, i) == entry_written) {
        p.first_used = i;
        break;
      }
    }
  }
  // Keeps next_free from pointing into the span just erased.
  if (p.next_free != no_entry && index + span > p.next_free) p.next_free = index + span;
}

// Sets failed_, on which run stops once all pages are loaded and list returns without reporting an
// item.
void startup::fail(contents& c, const std::string& why) {
  if (failed_) return;
  failed_ = true;
  c.startup_failure_why = why;
}

// Page::load and Page::mLoadEntryTable.
void startup::load_page(std::size_t page, contents& c) {
  sim_page& p = pages_[page];
  const page_bytes& b = bytes(p);
  std::copy_n(b.begin() + header_bytes, bitmap_bytes, p.bitmap.begin());
  const std::uint32_t state = le32(b, 0);
  if (state == state_empty) {
    p.state = std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xFF; }) ? page_state::uninitialized
                                                                                      : page_state::corrupt;
    (p.state == page_state::uninitialized ? c.pages_empty : c.pages_not_nvs) += 1;
    return;
  }
  if (crc32(0xFFFFFFFF, std::span<const std::uint8_t>(b).subspan(4, 24)) != le32(b, 28)) {
    p.state = page_state::corrupt;
    ++c.pages_not_nvs;
    return;
  }
  p.seq = le32(b, 4);
  p.version = b[8];
  if (p.version < version_2) {
    ++c.pages_not_nvs;
    ++c.pages_newer_version;
    c.startup_failure = "ESP_ERR_NVS_NEW_VERSION_FOUND";
    fail(c, "the page at " + hex_0x(p.offset) + " has NVS version " + hex(p.version) +
                ", newer than the app's code reads");
    return;
  }
  switch (state) {
    case state_active: p.state = page_state::active; break;
    case state_full: p.state = page_state::full; break;
    case state_freeing: p.state = page_state::freeing; break;
    default:
      p.state = page_state::corrupt;
      ++(state == state_corrupt ? c.pages_marked_corrupt : c.pages_not_nvs);
      return;
  }
  ++c.pages_in_use;
  (p.version == version_1 ? c.version_1_pages : c.version_2_pages) = true;

  // What was written, as entries with their spans: a string's data entries are not entries
  // of their own.
  for (std::size_t i = 0; i < entries_per_page; ++i) {
    if (state_of(p, i) != entry_written) continue;
    if (p.first_used == no_entry) p.first_used = i;
    const entry e = entry_at(p, i);
    if (e.crc != e.computed_crc) {
      ++c.entries_bad_crc;
      continue;
    }
    ++c.entries_good;
    if (is_variable(e.type) && e.span > 1 && consistent(e, i)) i += std::min<std::size_t>(e.span, entries_per_page - i) - 1;
  }
  // Before the header checks, a span past the page's end makes the entry table's get() fail,
  // and with it the page's load.
  const auto past_the_page = [&](std::size_t i, std::size_t span) {
    if (i + span <= entries_per_page) return false;
    c.startup_failure = code_.version.starts_with("v4") ? "an assertion (abort)" : "ESP_FAIL";
    fail(c, "entry " + std::to_string(i) + " of the page at " + hex_0x(p.offset) + " has a span of " +
                std::to_string(span) + ", past the page's end");
    return true;
  };
  const auto drop = [&](std::size_t i, const entry& e) {
    if (e.crc == e.computed_crc) {
      if (code_.header_checks && is_kind(e.type, type_kind::floating) && !code_.floats) {
        ++c.floats_erased;
      } else {
        ++c.entries_bad_span;
      }
    }
    erase_entry_and_span(page, i);
  };
  if (p.state == page_state::active) {
    for (std::size_t i = 0; i < entries_per_page; ++i) {
      if (state_of(p, i) == entry_empty) {
        p.next_free = i;
        break;
      }
    }
    // A write cut by a power loss: an entry after the last written one that is not erased
    // flash is taken for half written.
    while (p.next_free < entries_per_page) {
      const std::span<const std::uint8_t> head = std::span<const std::uint8_t>(bytes(p)).subspan(first_entry_at + p.next_free * entry_bytes, 4);
      if (le32(head, 0) == 0xFFFFFFFF) break;
      set_state(p, p.next_free, entry_erased);
      ++p.next_free;
    }
    std::size_t last_index = no_entry;
    entry last{};
    const std::size_t end = std::min(p.next_free, entries_per_page);
    std::size_t span = 1;
    for (std::size_t i = 0; i < end; i += span) {
      span = 1;
      const std::uint8_t st = state_of(p, i);
      if (st == entry_erased) {
        last_index = no_entry;
        continue;
      }
      if (st == entry_illegal) {
        last_index = no_entry;
        erase_entry_and_span(page, i);
        continue;
      }
      last_index = i;
      last = entry_at(p, i);
      if (!consistent(last, i)) {
        drop(i, last);
        continue;
      }
      hash_insert(page, last, i);
      const std::size_t duplicate = hash_find(p, 0, hash_of(last.ns, last.key, last.chunk));
      if (is_variable(last.type)) {
        span = last.span;
        if (span == 0) {
          // i += 0: the same entry again and again, each time into the hash list.
          c.startup_failure = "ESP_ERR_NO_MEM";
          fail(c, "entry " + std::to_string(i) + " of the page at " + hex_0x(p.offset) +
                      " has a span of 0, which start-up reads again until memory runs out");
          return;
        }
        if (past_the_page(i, span)) return;
        bool whole = true;
        for (std::size_t j = i; j < i + span; ++j) {
          if (j >= entries_per_page || state_of(p, j) != entry_written) {
            whole = false;
            break;
          }
        }
        if (!whole) {
          last_index = no_entry;
          ++c.entries_bad_span;
          erase_entry_and_span(page, i);
          continue;
        }
      }
      // The type is not in the hash: an older entry of the key goes whatever its type.
      if (duplicate < i) {
        ++c.entries_dropped_by_startup;
        erase_entry_and_span(page, duplicate);
      }
    }
    if (last_index != no_entry) {
      std::size_t at = 0;
      entry dup;
      query q{last.ns, last.type, c_string(last.key), chunk_any, ver_any};
      if (find_item(page, q, at, dup) == found::ok && at < last_index) {
        ++c.entries_dropped_by_startup;
        erase_entry_and_span(page, at);
      }
    }
  } else {
    for (std::size_t i = p.first_used; i < entries_per_page; ++i) {
      if (state_of(p, i) != entry_written) continue;
      const entry e = entry_at(p, i);
      if (!consistent(e, i)) {
        drop(i, e);
        continue;
      }
      if (e.span == 0) {
        // NVS_ASSERT_OR_RETURN(item.span > 0, ESP_FAIL); assert() before 5.0.
        c.startup_failure = code_.version.starts_with("v4") ? "an assertion (abort)" : "ESP_FAIL";
        fail(c, "entry " + std::to_string(i) + " of the page at " + hex_0x(p.offset) + " has a span of 0");
        return;
      }
      hash_insert(page, e, i);
      if (is_variable(e.type)) {
        if (past_the_page(i, e.span)) return;
        for (std::size_t j = i + 1; j < i + e.span; ++j) {
          if (j >= entries_per_page || state_of(p, j) != entry_written) {
            ++c.entries_bad_span;
            erase_entry_and_span(page, i);
            break;
          }
        }
      }
      // Before the header checks an integer's span is trusted too: the entries it covers are
      // never read.
      for (std::size_t j = i + 1; j < i + e.span && j < entries_per_page; ++j) {
        if (!is_variable(e.type) && state_of(p, j) == entry_written) ++c.entries_hidden;
      }
      i += e.span - 1;
    }
  }
}

// Page::findItem.
found startup::find_item(std::size_t page, const query& q, std::size_t& index, entry& out) {
  // index is both where the search begins and, on a hit, where the item was found; out is filled
  // just when the result is ok. Callers walk a page by adding the hit's span to index and asking
  // again, which is why a span of 0 has to be dealt with beforehand.
  sim_page& p = pages_[page];
  if (p.state == page_state::corrupt || p.state == page_state::invalid || p.state == page_state::uninitialized) {
    return found::not_found;
  }
  const std::size_t begin = index;
  if (begin >= entries_per_page) return found::not_found;
  std::size_t start = p.first_used;
  if (p.first_used != no_entry && begin > p.first_used) start = begin;
  const std::size_t end = std::min(p.next_free, entries_per_page);
  // Hashing needs everything the hash is made of. A query for a blob's chunks without a chunk
  // number cannot be hashed and has to scan. Code without blob checks also scans when no type is
  // given.
  const bool hashed = code_.blob_checks ? q.ns != ns_any && q.key && (q.type != type_blob_data || q.chunk != chunk_any)
                                        : q.ns != ns_any && q.type != type_any && q.key;
  if (hashed) {
    const std::size_t cached = hash_find(p, start == no_entry ? 0 : start, hash_of(q.ns, lookup_key(*q.key), q.chunk));
    // A hash that is not on the page ends the search without reading an entry. This is how a key
    // with stray bytes after its NUL stays out of reach.
    if (start == no_entry || cached >= entries_per_page) return found::not_found;
    start = cached;
  }
  std::size_t next = 0;
  for (std::size_t i = start; i < end; i = next) {
    next = i + 1;
    if (state_of(p, i) != entry_written) continue;
    const entry e = entry_at(p, i);
    // A search cleans up as it goes: a bad entry it meets is erased and the scan continues behind
    // it.
    if (!consistent(e, i)) {
      erase_entry_and_span(page, i);
      continue;
    }
    // Takes at least one step, so a span of 0 cannot hold the loop in place.
    if (is_variable(e.type)) next = i + std::max<std::size_t>(e.span, 1);
    if (q.ns != ns_any && e.ns != q.ns) continue;
    if (q.key && !same_key(*q.key, e.key)) continue;
    if (q.chunk != chunk_any && q.type == type_blob_data && e.chunk != q.chunk) continue;
    if (code_.blob_checks) {
      if (q.chunk == chunk_any && q.type == type_blob_data && e.type != type_blob_data) continue;
      // Code that knows version-2 blobs reports the mismatch as soon as a request for an old-style
      // blob meets an index with the same key.
      if (q.chunk == chunk_any && q.type == type_blob && e.type == type_blob_index) return found::type_mismatch;
      if (q.chunk == chunk_any && q.type == type_blob && e.type == type_blob_data) continue;
    }
    if (q.type == type_blob_index && e.chunk != chunk_any) continue;
    // A key may have an index for each chunk family; chunk_start picks the one meant.
    if (q.type == type_blob_index && q.chunk_start != ver_any && e.blob_start() != q.chunk_start) continue;
    if (q.type != type_any && e.type != q.type) {
      // A sweep for one type over all namespaces passes over other types. Any narrower query stops
      // at the first entry that matches but for its type.
      if (!q.key && q.ns == ns_any && q.chunk == chunk_any) continue;
      index = i;
      return found::type_mismatch;
    }
    index = i;
    out = e;
    return found::ok;
  }
  return found::not_found;
}

// Erases the first match on one page and tells whether there was one; further copies stay.
bool startup::erase_item(std::size_t page, const query& q) {
  std::size_t at = 0;
  entry e;
  if (find_item(page, q, at, e) != found::ok) return false;
  erase_entry_and_span(page, at);
  return true;
}

std::optional<std::pair<std::size_t, std::size_t>> startup::storage_find(const query& q, entry& out) {
  // A page whose hash list never held the key's hash cannot find it.
  const std::vector<std::size_t>* with_hash = nullptr;
  // The same limits as for the hash in find_item: without a namespace, a key and, for chunks, a
  // number there is no hash to look up, and every page is tried.
  if (q.key && q.ns != ns_any && (q.type != type_blob_data || q.chunk != chunk_any)) {
    const auto at = by_hash_.find(hash_of(q.ns, lookup_key(*q.key), q.chunk));
    if (at == by_hash_.end()) return std::nullopt;
    with_hash = &at->second;
  }
  // Pages are tried by rising sequence number, so the copy on the oldest page wins. A stale copy
  // there would hide the newer one, which is why run removes it first.
  for (const std::size_t page : order_) {
    if (with_hash && std::find(with_hash->begin(), with_hash->end(), page) == with_hash->end()) continue;
    std::size_t at = 0;
    if (find_item(page, q, at, out) == found::ok) return std::make_pair(page, at);
  }
  return std::nullopt;
}

// Page::readItem's data: nullopt where it fails its CRC (the firmware then erases it).
std::optional<std::vector<std::uint8_t>> startup::read_variable(std::size_t page, std::size_t index, const entry& e) {
  const std::size_t size = e.var_size();
  // The header and the data have to fit both the span and the page. With 70 bytes three data
  // entries are needed, so a span of 3 is refused and one of 4 is accepted.
  if (index + 1 + (size + entry_bytes - 1) / entry_bytes > std::min<std::size_t>(index + e.span, entries_per_page)) {
    erase_entry_and_span(page, index);
    return std::nullopt;
  }
  const page_bytes& b = bytes(pages_[page]);
  std::vector<std::uint8_t> data(b.begin() + static_cast<std::ptrdiff_t>(first_entry_at + (index + 1) * entry_bytes),
                                 b.begin() + static_cast<std::ptrdiff_t>(first_entry_at + (index + 1) * entry_bytes + size));
  // Covers the item's bytes alone, not the padding of its last entry. Erasing on failure also
  // changes later lookups, which no longer find this copy.
  if (crc32(0xFFFFFFFF, data) != e.var_crc()) {
    erase_entry_and_span(page, index);
    return std::nullopt;
  }
  return data;
}

void startup::run(contents& c) {
  pages_.resize(pages_held_);
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    pages_[i].offset = offset_ + i * page_size;
    // Every page is counted, also past one that fails start-up.
    load_page(i, c);
  }
  if (failed_) return;

  // PageManager::load: pages with a sequence number in its order, each before the first
  // with a greater one; the others are free.
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    const page_state s = pages_[i].state;
    if (s == page_state::active || s == page_state::full || s == page_state::freeing) {
      const auto pos = std::find_if(order_.begin(), order_.end(), [&](std::size_t o) { return pages_[o].seq > pages_[i].seq; });
      order_.insert(pos, i);
    } else {
      free.push_back(i);
    }
  }
  if (order_.empty()) {
    if (free.empty()) {
      c.startup_failure = "ESP_ERR_NVS_NOT_ENOUGH_SPACE";
      fail(c, "it holds no whole page");
    }
    return;
  }

  // A new value written, the old one not yet erased when the power went: the last item of
  // the last page is looked for in the pages before it (once, in the first that has it).
  {
    const std::size_t last_page = order_.back();
    std::size_t at = 0;
    entry e;
    bool any = false;
    entry last;
    while (find_item(last_page, query{}, at, e) == found::ok) {
      if (e.span == 0) {
        // PageManager::load steps on by the span, so it never gets past this entry.
        c.startup_failure = never_returns;
        fail(c, "entry " + std::to_string(at) + " of the last page, at " + hex_0x(pages_[last_page].offset) +
                    ", has a span of 0, and PageManager::load's search for the last item never steps past it");
        break;
      }
      last = e;
      any = true;
      c.last_item = {pages_[last_page].offset, static_cast<std::uint8_t>(at), e.span};
      at += e.span;
    }
    if (any) {
      c.last_item_ns = last.ns;
      c.last_item_key = c_string(last.key);
      bool erased = false;
      for (std::size_t k = 0; k + 1 < order_.size() && !erased; ++k) {
        if (pages_[order_[k]].state == page_state::freeing) continue;
        erased = erase_item(order_[k], query{last.ns, last.type, c_string(last.key), last.chunk, ver_any});
      }
      if (!erased && last.type == type_blob_index) {
        for (std::size_t k = 0; k + 1 < order_.size() && !erased; ++k) {
          if (pages_[order_[k]].state == page_state::freeing) continue;
          erased = erase_item(order_[k], query{last.ns, type_blob, c_string(last.key), last.chunk, ver_any});
        }
      }
      if (erased) ++c.entries_dropped_by_startup;
    }
  }

  // A page left freeing: its items are copied to a fresh page (after an active last page is
  // erased to make one), and it is erased, onto the free list.
  for (std::size_t k = 0; k < order_.size(); ++k) {
    if (pages_[order_[k]].state != page_state::freeing) continue;
    const std::size_t freeing = order_[k];
    recovered_ = freeing_recovery{pages_[freeing].offset, pages_[freeing].bitmap, std::nullopt};
    if (pages_[order_.back()].state == page_state::active) {
      c.active_page_lost = true;
      sim_page& lost = pages_[order_.back()];
      recovered_->erased_active = lost.offset;
      lost.state = page_state::uninitialized;
      lost.hashes.clear();
      free.insert(free.end(), order_.back());
      order_.pop_back();
    }
    if (free.empty()) {
      c.startup_failure = "ESP_ERR_NVS_NOT_ENOUGH_SPACE";
      fail(c, "a page is left freeing at " + hex_0x(pages_[freeing].offset) + " and no page is free to copy it to");
      return;
    }
    free.erase(free.begin());
    // The copy holds the same entries in the same order: the freeing page stands for it, last,
    // and the erased page goes onto the free list in its place.
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(k));
    order_.push_back(freeing);
    pages_[freeing].state = page_state::active;
    free.push_back(freeing);
    break;
  }
  // A partition the dump cuts may have free pages past the cut.
  if (free.empty() && !c.cut) {
    c.startup_failure = "ESP_ERR_NVS_NO_FREE_PAGES";
    fail(c, "no page of it is free");
    return;
  }

  // Storage::init: the namespace table, every u8 entry of index 0, whatever index it gives
  // (0 and 0xFF too: createOrOpenNamespace then opens them by that name).
  for (const std::size_t page : order_) {
    std::size_t at = 0;
    entry e;
    while (find_item(page, query{ns_table, type_u8, std::nullopt, chunk_any, ver_any}, at, e) == found::ok) {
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
  for (const std::size_t page : order_) {
    std::size_t at = 0;
    entry e;
    while (find_item(page, query{ns_any, type_blob_index, std::nullopt, chunk_any, ver_any}, at, e) == found::ok) {
      blobs.push_back({c_string(e.key), e.ns, e.blob_start(), e.blob_count(), e.blob_size()});
      at += e.span;
    }
  }
  const auto same = [](const std::string& key, const key_bytes& k) { return c_string(k).substr(0, 15) == key.substr(0, 15); };
  if (code_.blob_checks) {
    for (const std::size_t page : order_) {
      std::size_t at = 0;
      entry e;
      while (find_item(page, query{ns_any, type_blob_data, std::nullopt, chunk_any, ver_any}, at, e) == found::ok) {
        for (blob_node& b : blobs) {
          const unsigned family_end = b.start == 0 ? ver_1_offset : ver_any;
          if (same(b.key, e.key) && b.ns == e.ns && e.chunk >= b.start && e.chunk < family_end) {
            b.seen_size += e.var_size();
            ++b.seen_count;
            break;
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
      for (const std::size_t page : order_) {
        const page_state s = pages_[page].state;
        if (s == page_state::corrupt || s == page_state::invalid || s == page_state::uninitialized) continue;
        if (erase_item(page, query{b.ns, type_blob_index, b.key, chunk_any, b.start})) break;
      }
    }
    blobs = std::move(kept);
  }
  for (const std::size_t page : order_) {
    std::size_t at = 0;
    entry e;
    while (find_item(page, query{ns_any, type_blob_data, std::nullopt, chunk_any, ver_any}, at, e) == found::ok) {
      const bool owned = std::any_of(blobs.begin(), blobs.end(), [&](const blob_node& b) {
        return same(b.key, e.key) && b.ns == e.ns && e.chunk >= b.start && e.chunk < b.start + b.count;
      });
      if (!owned) {
        ++c.entries_dropped_by_startup;
        erase_item(page, query{e.ns, type_blob_data, c_string(e.key), e.chunk, ver_any});
      }
      at += e.span;
    }
  }
}

void startup::list(contents& c, const std::function<void(const item&)>& each) {
  if (failed_) return;
  // Storage::createOrOpenNamespace opens a name by its first entry (strncmp over 15 bytes):
  // each name whose first entry gives index i opens i, and an app reads i's items under any
  // of them.
  std::array<std::vector<std::string>, 256> names;
  for (std::size_t k = 0; k < c.namespaces.size(); ++k) {
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    const auto& name = c.namespaces[k].first;
    const auto index = c.namespaces[k].second;
    const bool first = std::none_of(c.namespaces.begin(), c.namespaces.begin() + static_cast<std::ptrdiff_t>(k),
                                    [&](const auto& other) { return other.first.substr(0, 15) == name.substr(0, 15); });
    if (first) names[index].push_back(name);
  }
  // Each item once per name that opens its index; once without a name where none does.
  const auto hand_over = [&](item& it) {
    if (names[it.ns_index].empty()) {
      each(it);
      return;
    }
    for (const std::string& name : names[it.ns_index]) {
      it.name_space = name;
      each(it);
    }
  };
  // The keys whose copy the app found first failed its data CRC: Page::readItem erased it and
  // said ESP_ERR_NVS_NOT_FOUND, so the first read got nothing.
  std::vector<std::tuple<std::uint8_t, std::uint8_t, std::string>> failed_reads;
  const auto failed_before = [&](std::uint8_t ns, std::uint8_t type, const std::string& key) {
    return std::find(failed_reads.begin(), failed_reads.end(), std::make_tuple(ns, type, key)) != failed_reads.end();
  };
  for (const std::size_t page : order_) {
    // Every written entry that start-up kept, each then looked up as an app asks for its key:
    // the lookup decides which of two copies the app reads, or that it reads none.
    std::vector<std::pair<std::size_t, entry>> met;
    {
      const sim_page& p = pages_[page];
      const std::size_t end = std::min(p.next_free, entries_per_page);
      for (std::size_t i = p.first_used; i < end; ++i) {
        if (state_of(p, i) != entry_written) continue;
        const entry e = entry_at(p, i);
        if (!consistent(e, i)) continue;
        met.emplace_back(i, e);
        if (is_variable(e.type) && e.span > 1) i += e.span - 1;
      }
    }
    for (const auto& [index, e] : met) {
      if (e.type == type_blob_data) continue;
      if (e.ns == ns_table && names[ns_table].empty()) continue;
      if (state_of(pages_[page], index) != entry_written) continue;  // a value lost on the way
      item it;
      it.ns_index = e.ns;
      it.name_space = names[e.ns].empty() ? std::string() : names[e.ns].front();
      it.key = c_string(e.key);
      it.type = e.type;
      it.entries.push_back({pages_[page].offset, static_cast<std::uint8_t>(index), e.span});
      const std::string ns_key = it.qualified_key();
      const bool clean = lookup_key(it.key) == e.key;
      if (is_kind(e.type, type_kind::floating)) {
        // Code before 6.1 has no nvs_get_float or nvs_get_double: where its start-up leaves
        // them (no header checks), no read finds them.
        if (!code_.floats) {
          ++c.floats_erased;
          continue;
        }
        if (!clean) {
          c.unreadable_keys.push_back(ns_key);
          continue;
        }
        it.bits = le64(e.data, 0);
        if (it.width() < 8) it.bits &= (std::uint64_t{1} << (8 * it.width())) - 1;
        hand_over(it);
        continue;
      }
      entry hit;
      const std::uint8_t asked = e.type == type_blob_index ? type_blob_index : e.type;
      const auto where = storage_find(query{e.ns, asked, it.key, chunk_any, ver_any}, hit);
      if (!where || where->first != page || where->second != index) {
        if (!clean) c.unreadable_keys.push_back(ns_key);
        continue;
      }
      if (failed_before(e.ns, e.type, it.key)) {
        c.first_reads_fail.push_back(ns_key);
        continue;
      }
      if (is_integer_type(e.type)) {
        it.bits = le64(e.data, 0);
        if (it.width() < 8) it.bits &= (std::uint64_t{1} << (8 * it.width())) - 1;
      } else if (e.type == type_string || e.type == type_blob) {
        if (e.type == type_blob) {
          // nvs_get_blob asks for a version-2 blob first.
          entry index_hit;
          if (storage_find(query{e.ns, type_blob_index, it.key, chunk_any, ver_any}, index_hit)) continue;
        }
        const auto data = read_variable(page, index, e);
        if (!data) {
          ++c.values_lost;
          failed_reads.emplace_back(e.ns, e.type, it.key);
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
        if (!code_.blob_sized_by_index) {
          entry v1;
          if (storage_find(query{e.ns, type_blob, it.key, chunk_any, ver_any}, v1) && v1.var_size() != e.blob_size()) {
            c.blobs_unreadable.push_back(ns_key);
            continue;
          }
        }
        // Storage::readMultiPageBlob: each chunk where Storage::findItem finds it first.
        bool whole = true;
        for (unsigned k = 0; k < e.blob_count() && whole; ++k) {
          const unsigned chunk = e.blob_start() + k;
          entry ce;
          const auto at = chunk < chunk_any ? storage_find(query{e.ns, type_blob_data, it.key, static_cast<std::uint8_t>(chunk), ver_any}, ce)
                                            : std::nullopt;
          if (!at || ce.var_size() > std::uint64_t{e.blob_size()} - it.value.size()) {
            whole = false;
            break;
          }
          const auto data = read_variable(at->first, at->second, ce);
          if (!data) {
            whole = false;
            break;
          }
          it.value.insert(it.value.end(), data->begin(), data->end());
          it.entries.push_back({pages_[at->first].offset, static_cast<std::uint8_t>(at->second), ce.span});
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

startup_changes startup::changes() {
  startup_changes out;
  if (failed_) return out;
  for (const sim_page& p : pages_) {
    if (p.state != page_state::active && p.state != page_state::full && p.state != page_state::freeing) continue;
    if (recovered_ && p.offset == recovered_->page) continue;
    const page_bytes& b = bytes(p);
    for (std::size_t k = 0; k < bitmap_bytes; ++k) {
      if (b[header_bytes + k] != p.bitmap[k]) out.bitmaps.push_back({p.offset + header_bytes + k, {p.bitmap[k]}});
    }
  }
  if (recovered_) {
    startup_changes::freeing_copy f;
    f.page = recovered_->page;
    f.copied_bitmap = recovered_->copied_bitmap;
    f.erased_active = recovered_->erased_active;
    for (const sim_page& p : pages_) {
      if (p.offset == f.page) f.final_bitmap = p.bitmap;
    }
    out.freeing = f;
  }
  return out;
}

}  // namespace flashimg::nvs::detail

namespace flashimg::nvs {

// Fills in the size facts, then simulates start-up and lists the survivors. cut is set before run
// because run consults it: a partition reaching past the dump's end may have free pages there, so
// having none in view is not a failure.
contents read(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
              const std::function<void(const item&)>& each, const nvs_code& code) {
  contents c;
  const std::uint64_t held = dump.size() > offset ? dump.size() - offset : 0;
  c.cut = !in_range(offset, size, dump.size());
  c.pages = std::min(held, size) / page_size;
  detail::startup s(dump, offset, size, code);
  s.run(c);
  s.list(c, each);
  return c;
}

startup_changes startup_writes(const byte_source& dump, std::uint64_t offset, std::uint64_t size, const nvs_code& code) {
  contents c;
  c.cut = !in_range(offset, size, dump.size());
  detail::startup s(dump, offset, size, code);
  s.run(c);
  return s.changes();
}

}  // namespace flashimg::nvs
