#include "formats/nvs_page.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "base/bytes.h"
#include "base/crc32.h"

namespace flashimg::nvs {

namespace {

// Item::calculateCrc32: the entry's 32 bytes but its CRC field (bytes 4-7).
std::uint32_t entry_crc(const std::uint8_t* e) {
  std::array<std::uint8_t, 28> covered;
  std::memcpy(covered.data(), e, 4);
  std::memcpy(covered.data() + 4, e + 8, 24);
  return crc32_short(covered);
}

// Item::calculateCrc32 of the entry at e and its key's hash (calculateCrc32WithoutValue, cut
// to 24 bits), worked out together: the key's 16 bytes are in both, seven bytes further from
// the end in the entry's.
std::pair<std::uint32_t, std::uint32_t> entry_crc_and_hash(const std::uint8_t* e) {
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < 16; ++i) key ^= crc32_share(e[8 + i], 16 - i);
  const std::uint32_t hash = ~(crc32_share(e[0], 17) ^ key ^ crc32_share(e[3], 0)) & 0xFFFFFF;
  std::uint32_t sum = crc32_share(e[0], 27) ^ crc32_share(e[1], 26) ^ crc32_share(e[2], 25) ^ crc32_share(e[3], 24) ^
                      crc32_shifted(key, 7);
  for (std::size_t j = 0; j < 8; ++j) sum ^= crc32_share(e[24 + j], 7 - j);
  return {~sum, hash};
}

void put_le32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

bool is_integer_type(std::uint8_t type) { return is_kind(type, type_kind::integer); }

// same_key as two masked compares of eight bytes, for a lookup that compares one key with a
// page's entries one after another: the key's bytes up to its end or its first NUL, then
// (within 16) the NUL both must have.
class key_match {
 public:
  explicit key_match(const std::string& key) {
    std::array<std::uint8_t, 16> want{}, mask{};
    const std::size_t n = std::min({key.size(), want.size(), std::strlen(key.c_str())});
    std::memcpy(want.data(), key.data(), n);
    std::fill_n(mask.begin(), std::min(n + 1, mask.size()), std::uint8_t{0xFF});
    std::memcpy(want_, want.data(), sizeof want_);
    std::memcpy(mask_, mask.data(), sizeof mask_);
  }
  bool operator()(const std::uint8_t* stored) const {
    std::uint64_t s[2];
    std::memcpy(s, stored, sizeof s);
    return (((s[0] ^ want_[0]) & mask_[0]) | ((s[1] ^ want_[1]) & mask_[1])) == 0;
  }

 private:
  std::uint64_t want_[2], mask_[2];
};

}  // namespace

std::uint32_t entry::var_crc() const { return le32(data, 4); }
std::uint32_t entry::blob_size() const { return le32(data, 0); }

key_bytes lookup_key(const std::string& key) {
  key_bytes k;
  k.fill(0xFF);
  std::size_t i = 0;
  for (; i < 15 && i < key.size() && key[i] != 0; ++i) k[i] = static_cast<std::uint8_t>(key[i]);
  for (; i < 16; ++i) k[i] = 0;
  return k;
}

std::uint32_t hash_of(std::uint8_t ns, const key_bytes& key, std::uint8_t chunk) {
  std::array<std::uint8_t, 18> bytes;
  bytes[0] = ns;
  std::copy(key.begin(), key.end(), bytes.begin() + 1);
  bytes[17] = chunk;
  return crc32_short(bytes) & 0xFFFFFF;
}

bool same_key(const std::string& key, const key_bytes& stored) {
  // The key's bytes up to its end or its first NUL, then (within 16) the NUL both must have.
  const std::size_t n = std::min({key.size(), stored.size(), std::strlen(key.c_str())});
  if (std::memcmp(key.data(), stored.data(), n) != 0) return false;
  return n == stored.size() || stored[n] == 0;
}

bool clean_key(const key_bytes& key) {
  const auto nul = std::find(key.begin(), key.end(), std::uint8_t{0});
  return nul != key.end() && std::all_of(nul, key.end(), [](std::uint8_t b) { return b == 0; });
}

std::string c_string(const key_bytes& key) {
  const auto nul = std::find(key.begin(), key.end(), std::uint8_t{0});
  return std::string(key.begin(), nul);
}

page_header header_of(std::span<const std::uint8_t> bytes) {
  page_header h;
  h.state = le32(bytes, 0);
  h.seq = le32(bytes, 4);
  h.version = bytes[8];
  h.crc_ok = crc32(0xFFFFFFFF, bytes.subspan(4, 24)) == le32(bytes, 28);
  return h;
}

page::loaded& page::body() {
  if (!body_) {
    body_ = std::make_unique<loaded>();
    body_->hashes.fill(no_hash);
  }
  return *body_;
}

// An entry's fields lie as the struct's first 32 bytes do: one copy brings them all, and the
// CRC field is then decoded as the little-endian word it is.
static_assert(offsetof(entry, ns) == 0 && offsetof(entry, type) == 1 && offsetof(entry, span) == 2 &&
              offsetof(entry, chunk) == 3 && offsetof(entry, crc) == 4 && offsetof(entry, key) == 8 &&
              offsetof(entry, data) == 24 && sizeof(entry::key) == 16 && sizeof(entry::data) == 8);

entry page::entry_at(std::size_t i) const {
  const std::uint8_t* e = bytes_ + first_entry_at + i * entry_bytes;
  entry out;
  std::memcpy(static_cast<void*>(&out), e, entry_bytes);
  out.crc = get_le32(e + 4);
  // An entry's bytes change only where the page writes them, so its CRC is worked out once.
  if (body_ && body_->crc_checked[i]) {
    out.crc_ok = body_->crc_good[i];
  } else {
    out.crc_ok = entry_crc(e) == out.crc;
    if (body_) {
      body_->crc_checked[i] = true;
      body_->crc_good[i] = out.crc_ok;
    }
  }
  return out;
}

bool page::consistent(const entry& e, std::size_t i, const nvs_code& code) {
  if (!e.crc_ok) return false;
  if (!code.header_checks) return true;
  if (is_integer_type(e.type) || (code.floats && is_kind(e.type, type_kind::floating))) return e.span == 1;
  if (e.type == type_blob_index) {
    return e.span == 1 && e.chunk == chunk_any && e.blob_size() <= 127u * (entries_per_page - 1) * entry_bytes;
  }
  if (is_variable(e.type)) {
    if (e.type == type_blob_data && e.chunk == chunk_any) return false;
    if (e.var_size() > (entries_per_page - i - 1) * entry_bytes) return false;
    if (e.span > entries_per_page - i) return false;
    return e.span == (e.var_size() + entry_bytes - 1) / entry_bytes + 1;
  }
  return false;
}

bool page::consistent_at(std::size_t i, const nvs_code& code) const {
  if (body_ && body_->consistency_checked[i]) return body_->consistency_good[i];
  return consistent_at(i, entry_at(i), code);
}

bool page::consistent_at(std::size_t i, const entry& e, const nvs_code& code) const {
  if (body_ && body_->consistency_checked[i]) return body_->consistency_good[i];
  const bool good = consistent(e, i, code);
  if (body_) {
    body_->consistency_checked[i] = true;
    body_->consistency_good[i] = good;
  }
  return good;
}

std::size_t page::used_entries() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < entries_per_page; ++i) n += state_of(i) == entry_state::written ? 1 : 0;
  return n;
}

std::size_t page::tailroom() const {
  if (state_ == page_state::uninitialized) return chunk_max;
  if (state_ == page_state::full) return 0;
  const std::size_t next = std::min(next_free_, entries_per_page);
  return next < entries_per_page - 1 ? (entries_per_page - next - 1) * entry_bytes : 0;
}

void page::hash_insert(const entry& e, std::size_t i, std::uint32_t hash) {
  body().hashes[i] = hash != no_hash ? hash : hash_of(e.ns, e.key, e.chunk);
}

// HashList::find: the first node, in the order they were inserted, at start or after with
// the hash. The page's entries are written one after another, so that order is the entries'.
std::size_t page::hash_find(std::size_t start, std::uint32_t hash) const {
  if (!body_) return no_entry;
  const std::uint32_t* h = body_->hashes.data();
  std::size_t i = start;
  // Eight at a time, without a branch among them, so that the compiler compares them at once.
  for (; i + 8 <= entries_per_page; i += 8) {
    unsigned hits = 0;
    for (unsigned k = 0; k < 8; ++k) hits |= static_cast<unsigned>(h[i + k] == hash) << k;
    if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
  }
  for (; i < entries_per_page; ++i) {
    if (h[i] == hash) return i;
  }
  return no_entry;
}

void page::erase_entry_and_span(std::size_t index, const nvs_code& code) {
  std::size_t span = 1;
  if (state_of(index) == entry_state::written) {
    const entry e = entry_at(index);
    hash_erase(index);
    if (consistent(e, index, code)) {
      span = e.span;
      for (std::size_t i = index; i < index + span && i < entries_per_page; ++i) set_state(i, entry_state::erased);
    } else {
      set_state(index, entry_state::erased);
    }
  } else {
    set_state(index, entry_state::erased);
  }
  if (index == first_used_) {
    // Page::updateFirstUsedEntry
    first_used_ = no_entry;
    const std::size_t end = std::min(next_free_, entries_per_page);
    for (std::size_t i = index + span; i < end; ++i) {
      if (state_of(i) == entry_state::written) {
        first_used_ = i;
        break;
      }
    }
  }
  if (next_free_ != no_entry && index + span > next_free_) next_free_ = index + span;
}

std::optional<startup_failure> page::load(std::span<const std::uint8_t> b, const std::function<kept_bytes()>& keep,
                                          contents& c, const nvs_code& code) {
  const page_header h = header_of(b);
  if (h.state == state_empty) {
    state_ = std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xFF; }) ? page_state::uninitialized
                                                                                      : page_state::corrupt;
    (state_ == page_state::uninitialized ? c.pages_empty : c.pages_not_nvs) += 1;
    return std::nullopt;
  }
  if (!h.crc_ok) {
    state_ = page_state::corrupt;
    ++c.pages_not_nvs;
    return std::nullopt;
  }
  seq_ = h.seq;
  version_ = h.version;
  if (version_ < version_2) {
    ++c.pages_not_nvs;
    ++c.pages_newer_version;
    return startup_failure{"ESP_ERR_NVS_NEW_VERSION_FOUND", "the page at " + hex_0x(offset_) + " has NVS version " +
                                                                hex(version_) + ", newer than the app's code reads"};
  }
  switch (h.state) {
    case state_active: state_ = page_state::active; break;
    case state_full: state_ = page_state::full; break;
    case state_freeing: state_ = page_state::freeing; break;
    default:
      state_ = page_state::corrupt;
      ++(h.state == state_corrupt ? c.pages_marked_corrupt : c.pages_not_nvs);
      return std::nullopt;
  }
  ++c.pages_in_use;
  (version_ == version_1 ? c.version_1_pages : c.version_2_pages) = true;
  std::tie(bytes_, writable_) = keep();
  body();

  // What was written, as entries with their spans: a string's data entries are not entries
  // of their own. Each entry's CRC is worked out with its key's hash, which the hash list
  // takes below.
  std::array<std::uint32_t, entries_per_page> key_hash;
  key_hash.fill(no_hash);
  for (std::size_t i = 0; i < entries_per_page; ++i) {
    if (state_of(i) != entry_state::written) continue;
    if (first_used_ == no_entry) first_used_ = i;
    const auto [crc, hash] = entry_crc_and_hash(entry_bytes_at(i));
    body_->crc_checked[i] = true;
    body_->crc_good[i] = crc == get_le32(entry_bytes_at(i) + 4);
    key_hash[i] = hash;
    const entry e = entry_at(i);
    if (!e.crc_ok) {
      ++c.entries_bad_crc;
      continue;
    }
    ++c.entries_good;
    if (is_variable(e.type) && e.span > 1 && consistent(e, i, code)) i += std::min<std::size_t>(e.span, entries_per_page - i) - 1;
  }
  // Before the header checks, a span past the page's end makes the entry table's get() fail,
  // and with it the page's load.
  const auto past_the_page = [&](std::size_t i, std::size_t span) -> std::optional<startup_failure> {
    if (i + span <= entries_per_page) return std::nullopt;
    return startup_failure{code.version.starts_with("v4") ? "an assertion (abort)" : "ESP_FAIL",
                           "entry " + std::to_string(i) + " of the page at " + hex_0x(offset_) + " has a span of " +
                               std::to_string(span) + ", past the page's end"};
  };
  const auto drop = [&](std::size_t i, const entry& e) {
    if (e.crc_ok) {
      if (code.header_checks && is_kind(e.type, type_kind::floating) && !code.floats) {
        ++c.floats_erased;
      } else {
        ++c.entries_bad_span;
      }
    }
    erase_entry_and_span(i, code);
  };
  if (state_ == page_state::active) {
    for (std::size_t i = 0; i < entries_per_page; ++i) {
      if (state_of(i) == entry_state::empty) {
        next_free_ = i;
        break;
      }
    }
    // A write cut by a power loss: an entry after the last written one that is not erased
    // flash is taken for half written.
    while (next_free_ < entries_per_page) {
      if (get_le32(entry_bytes_at(next_free_)) == 0xFFFFFFFF) break;
      set_state(next_free_, entry_state::erased);
      ++next_free_;
    }
    std::size_t last_index = no_entry;
    entry last{};
    const std::size_t end = std::min(next_free_, entries_per_page);
    std::size_t span = 1;
    for (std::size_t i = 0; i < end; i += span) {
      span = 1;
      const entry_state st = state_of(i);
      if (st == entry_state::erased) {
        last_index = no_entry;
        continue;
      }
      if (st == entry_state::illegal) {
        last_index = no_entry;
        erase_entry_and_span(i, code);
        continue;
      }
      last_index = i;
      last = entry_at(i);
      if (!consistent_at(i, last, code)) {
        drop(i, last);
        continue;
      }
      hash_insert(last, i, key_hash[i]);
      const std::size_t duplicate = hash_find(0, body_->hashes[i]);
      if (is_variable(last.type)) {
        span = last.span;
        if (span == 0) {
          // i += 0: the same entry again and again, each time into the hash list.
          return startup_failure{"ESP_ERR_NO_MEM", "entry " + std::to_string(i) + " of the page at " + hex_0x(offset_) +
                                                       " has a span of 0, which start-up reads again until memory runs out"};
        }
        if (auto f = past_the_page(i, span)) return f;
        bool whole = true;
        for (std::size_t j = i; j < i + span; ++j) {
          if (j >= entries_per_page || state_of(j) != entry_state::written) {
            whole = false;
            break;
          }
        }
        if (!whole) {
          last_index = no_entry;
          ++c.entries_bad_span;
          erase_entry_and_span(i, code);
          continue;
        }
      }
      // The type is not in the hash: an older entry of the key goes whatever its type.
      if (duplicate < i) {
        ++c.entries_dropped_by_startup;
        erase_entry_and_span(duplicate, code);
      }
    }
    if (last_index != no_entry) {
      std::size_t at = 0;
      entry dup;
      const query q{last.ns, last.type, c_string(last.key), chunk_any, ver_any};
      if (find_item(q, at, dup, code) == found::ok && at < last_index) {
        ++c.entries_dropped_by_startup;
        erase_entry_and_span(at, code);
      }
    }
  } else {
    for (std::size_t i = first_used_; i < entries_per_page; ++i) {
      if (state_of(i) != entry_state::written) continue;
      const entry e = entry_at(i);
      if (!consistent_at(i, e, code)) {
        drop(i, e);
        continue;
      }
      if (e.span == 0) {
        // NVS_ASSERT_OR_RETURN(item.span > 0, ESP_FAIL); assert() before 5.0.
        return startup_failure{code.version.starts_with("v4") ? "an assertion (abort)" : "ESP_FAIL",
                               "entry " + std::to_string(i) + " of the page at " + hex_0x(offset_) + " has a span of 0"};
      }
      hash_insert(e, i, key_hash[i]);
      if (is_variable(e.type)) {
        if (auto f = past_the_page(i, e.span)) return f;
        for (std::size_t j = i + 1; j < i + e.span; ++j) {
          if (j >= entries_per_page || state_of(j) != entry_state::written) {
            ++c.entries_bad_span;
            erase_entry_and_span(i, code);
            break;
          }
        }
      }
      // Before the header checks an integer's span is trusted too: the entries it covers are
      // never read.
      for (std::size_t j = i + 1; j < i + e.span && j < entries_per_page; ++j) {
        if (!is_variable(e.type) && state_of(j) == entry_state::written) ++c.entries_hidden;
      }
      i += e.span - 1;
    }
  }
  return std::nullopt;
}

bool page::hashed(const query& q, const nvs_code& code) {
  return code.blob_checks ? q.ns != ns_any && q.key && (q.type != type_blob_data || q.chunk != chunk_any)
                          : q.ns != ns_any && q.type != type_any && q.key;
}

found page::find_item(const query& q, std::size_t& index, entry& out, const nvs_code& code,
                       std::optional<std::uint32_t> hash, std::size_t first_node) {
  if (state_ == page_state::corrupt || state_ == page_state::invalid || state_ == page_state::uninitialized) {
    return found::not_found;
  }
  const std::size_t begin = index;
  if (begin >= entries_per_page) return found::not_found;
  std::size_t start = first_used_;
  if (first_used_ != no_entry && begin > first_used_) start = begin;
  const std::size_t end = std::min(next_free_, entries_per_page);
  if (hashed(q, code)) {
    if (!hash) hash = hash_of(q.ns, lookup_key(*q.key), q.chunk);
    const std::size_t cached = hash_find(std::max(start == no_entry ? 0 : start, first_node), *hash);
    if (start == no_entry || cached >= entries_per_page) return found::not_found;
    start = cached;
  }
  // The fields the query compares are read where the entry lies; the entry is decoded only
  // where it is the one asked for. A scan of every page passes each entry many times.
  std::optional<key_match> same;
  if (q.key) same.emplace(*q.key);
  // What the query makes of the written, consistent entry i: nothing (the walk goes on), or
  // its answer.
  const auto judge = [&](std::size_t i) -> std::optional<found> {
    const std::uint8_t* b = entry_bytes_at(i);
    const std::uint8_t ns = b[0], type = b[1], chunk = b[3];
    if (q.ns != ns_any && ns != q.ns) return std::nullopt;
    if (same && !(*same)(b + 8)) return std::nullopt;
    if (q.chunk != chunk_any && q.type == type_blob_data && chunk != q.chunk) return std::nullopt;
    if (code.blob_checks) {
      if (q.chunk == chunk_any && q.type == type_blob_data && type != type_blob_data) return std::nullopt;
      if (q.chunk == chunk_any && q.type == type_blob && type == type_blob_index) return found::type_mismatch;
      if (q.chunk == chunk_any && q.type == type_blob && type == type_blob_data) return std::nullopt;
    }
    if (q.type == type_blob_index && chunk != chunk_any) return std::nullopt;
    // The index's start chunk: the sixth byte of its data.
    if (q.type == type_blob_index && q.chunk_start != ver_any && b[24 + 5] != q.chunk_start) return std::nullopt;
    if (q.type != type_any && type != q.type) {
      if (!q.key && q.ns == ns_any && q.chunk == chunk_any) return std::nullopt;
      index = i;
      return found::type_mismatch;
    }
    index = i;
    out = entry_at(i);
    return found::ok;
  };
  // Where the walk from start is the one the page's walk made, its entries of another
  // namespace, or of another type where no other type can answer, are passed unread.
  const walk* w = body_ ? walked(code) : nullptr;
  if (w && start < end && w->stepped.test(start)) {
    const bool others_pass = q.type != type_any && !q.key && q.ns == ns_any && q.chunk == chunk_any;
    for (std::size_t i = start; i < end; ++i) {
      if (!w->met.test(i)) continue;
      if (q.ns != ns_any && w->ns[i] != q.ns) continue;
      if (others_pass && w->type[i] != q.type && !(code.blob_checks && q.type == type_blob && w->type[i] == type_blob_index)) {
        continue;
      }
      if (const auto answer = judge(i)) return *answer;
    }
    return found::not_found;
  }
  std::size_t next = 0;
  for (std::size_t i = start; i < end; i = next) {
    next = i + 1;
    if (state_of(i) != entry_state::written) continue;
    if (!consistent_at(i, code)) {
      erase_entry_and_span(i, code);
      continue;
    }
    const std::uint8_t* b = entry_bytes_at(i);
    if (is_variable(b[1])) next = i + std::max<std::size_t>(b[2], 1);
    if (const auto answer = judge(i)) return *answer;
  }
  return found::not_found;
}

const page::walk* page::walked(const nvs_code& code) const {
  walk& w = body_->walked;
  if (w.changes == changes_ && w.first_used == first_used_ && w.next_free == next_free_) return &w;
  w.changes = ~std::uint64_t{0};
  w.stepped.reset();
  w.met.reset();
  const std::size_t end = std::min(next_free_, entries_per_page);
  std::size_t next = 0;
  for (std::size_t i = first_used_ == no_entry ? end : first_used_; i < end; i = next) {
    next = i + 1;
    w.stepped.set(i);
    if (state_of(i) != entry_state::written) continue;
    if (!consistent_at(i, code)) return nullptr;
    const std::uint8_t* b = entry_bytes_at(i);
    if (is_variable(b[1])) next = i + std::max<std::size_t>(b[2], 1);
    w.met.set(i);
    w.ns[i] = b[0];
    w.type[i] = b[1];
  }
  w.changes = changes_;
  w.first_used = first_used_;
  w.next_free = next_free_;
  return &w;
}

bool page::erase_item(const query& q, const nvs_code& code) {
  std::size_t at = 0;
  entry e;
  if (find_item(q, at, e, code) != found::ok) return false;
  erase_entry_and_span(at, code);
  return true;
}

std::optional<std::vector<std::uint8_t>> page::read_variable(std::size_t index, const entry& e, const nvs_code& code) {
  const std::size_t size = e.var_size();
  if (index + 1 + (size + entry_bytes - 1) / entry_bytes > std::min<std::size_t>(index + e.span, entries_per_page)) {
    erase_entry_and_span(index, code);
    return std::nullopt;
  }
  const std::uint8_t* from = bytes_ + first_entry_at + (index + 1) * entry_bytes;
  std::vector<std::uint8_t> data(from, from + size);
  if (crc32(0xFFFFFFFF, data) != e.var_crc()) {
    erase_entry_and_span(index, code);
    return std::nullopt;
  }
  return data;
}

void page::initialize(std::uint8_t version) {
  std::uint8_t* w = writable();
  std::fill_n(w, header_bytes, 0xFF);
  put_le32(w, state_active);
  put_le32(w + 4, seq_);
  w[8] = version;
  put_le32(w + 28, crc32(0xFFFFFFFF, std::span<const std::uint8_t>(w + 4, 24)));
  state_ = page_state::active;
  version_ = version;
  next_free_ = 0;
  body();
}

void page::mark_full(std::uint64_t shown) {
  if (state_ != page_state::active) throw nvs_write_refused("the page at " + hex(shown) + " is not active");
  put_le32(writable(), state_full);
  state_ = page_state::full;
}

void page::mark_freeing() {
  put_le32(writable(), state_freeing);
  state_ = page_state::freeing;
}

void page::erase() {
  ++changes_;
  std::fill_n(writable(), page_size, 0xFF);
  state_ = page_state::uninitialized;
  first_used_ = no_entry;
  next_free_ = entries_per_page;
  body_.reset();
}

void page::erase_span(std::size_t index, std::size_t span) {
  hash_erase(index);
  for (std::size_t i = index; i < index + span && i < entries_per_page; ++i) set_state(i, entry_state::erased);
}

void page::append_entry(const std::uint8_t* e) {
  std::copy_n(e, entry_bytes, writable() + first_entry_at + next_free_ * entry_bytes);
  loaded& b = body();
  b.crc_checked[next_free_] = false;
  b.consistency_checked[next_free_] = false;
  set_state(next_free_, entry_state::written);
  if (first_used_ == no_entry) first_used_ = next_free_;
  ++next_free_;
}

bool page::write_item(std::uint8_t ns, std::uint8_t type, const std::string& key, std::span<const std::uint8_t> data,
                      std::uint8_t chunk, std::uint64_t shown) {
  if (state_ == page_state::uninitialized) initialize(version_);
  if (state_ == page_state::full) return false;
  const bool variable = is_variable(type);
  const std::size_t rounded = variable ? (data.size() + entry_bytes - 1) / entry_bytes : 0;
  const std::size_t span = 1 + rounded;
  const std::size_t next = std::min(next_free_, entries_per_page);
  if (next + span > entries_per_page) return false;
  // Flash only clears bits: an entry written over one that is not erased, or whose state
  // is not empty, would not read back as written (a damaged page's leftovers).
  for (std::size_t i = next; i < next + span; ++i) {
    const std::uint8_t* at = entry_bytes_at(i);
    if (state_of(i) != entry_state::empty || !std::all_of(at, at + entry_bytes, [](std::uint8_t b) { return b == 0xFF; })) {
      throw nvs_write_refused("entry " + std::to_string(i) + " of the page at " + hex(shown) +
                              ", where the firmware writes next, is not erased, so the value would not read back");
    }
  }
  next_free_ = next;
  std::array<std::uint8_t, entry_bytes> e;
  e.fill(0xFF);
  e[0] = ns;
  e[1] = type;
  e[2] = static_cast<std::uint8_t>(span);
  e[3] = chunk;
  // Item's constructor: the key NUL-padded to its 16 bytes, the data bytes 0xFF.
  std::fill_n(&e[8], 16, 0);
  std::copy_n(key.begin(), std::min<std::size_t>(key.size(), 15), &e[8]);
  if (variable) {
    e[24] = static_cast<std::uint8_t>(data.size());
    e[25] = static_cast<std::uint8_t>(data.size() >> 8);
    put_le32(&e[28], crc32(0xFFFFFFFF, data));
  } else {
    std::copy(data.begin(), data.end(), &e[24]);
  }
  put_le32(&e[4], entry_crc(e.data()));
  const std::size_t head = next_free_;
  append_entry(e.data());
  body().hashes[head] = hash_of(ns, lookup_key(key), chunk);
  // The data: whole entries, then the tail in an entry padded with 0xFF.
  for (std::size_t k = 0; k < rounded; ++k) {
    std::array<std::uint8_t, entry_bytes> d;
    d.fill(0xFF);
    const std::size_t from = k * entry_bytes;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), std::min(entry_bytes, data.size() - from), d.begin());
    append_entry(d.data());
  }
  return true;
}

std::array<int, entries_per_page> page::copy_items(page& to, std::uint64_t shown) {
  std::array<int, entries_per_page> moved;
  moved.fill(-1);
  std::size_t i = 0;
  while (i < entries_per_page && state_of(i) != entry_state::written) ++i;
  if (i == entries_per_page) return moved;
  if (to.state_ == page_state::uninitialized) to.initialize(to.version_);
  const auto fails = [&](const std::string& why) {
    return nvs_write_refused("the firmware's own garbage collection of the page at " + hex(shown) + " fails: " + why);
  };
  while (i < entries_per_page) {
    if (state_of(i) != entry_state::written) {
      ++i;
      continue;
    }
    const std::size_t span = bytes_[first_entry_at + i * entry_bytes + 2];
    // A span of 0 would copy the entry until the page overflows; one past the page's end
    // is an assertion (ESP_FAIL).
    if (span == 0 || i + span > entries_per_page) {
      throw fails("entry " + std::to_string(i) + " has a span of " + std::to_string(span));
    }
    if (to.next_free_ + span > entries_per_page) throw fails("its entries do not fit the new page");
    // Page::copyItems puts each copied item's head into the new page's hash list.
    const entry head = entry_at(i);
    to.body().hashes[to.next_free_] = hash_of(head.ns, head.key, head.chunk);
    for (std::size_t k = i; k < i + span; ++k) {
      moved[k] = static_cast<int>(to.next_free_);
      to.append_entry(bytes_ + first_entry_at + k * entry_bytes);
    }
    i += span;
  }
  return moved;
}

}  // namespace flashimg::nvs
