#include "formats/nvs.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

#include "base/bytes.h"
#include "base/crc32.h"

namespace flashimg::nvs {

namespace {

constexpr std::uint8_t entry_written = 0b10;
constexpr std::size_t key_bytes = 16;
constexpr std::uint8_t namespace_table = 0;
constexpr std::uint8_t no_chunk = 0xFF;

using page_bytes = std::array<std::uint8_t, page_size>;

// A page in use, in the order ESP-IDF takes them.
struct page_ref {
  std::uint32_t seq = 0;
  std::uint64_t offset = 0;  // in the dump
};

// A written entry whose CRC checks out: what makes it one key (namespace, type, chunk, key)
// and where it is, so that the newest of a key can be told and a blob's chunks found.
struct record {
  std::array<std::uint8_t, key_bytes> key{};  // zero after the first NUL, as the key compares
  std::uint8_t ns = 0;
  std::uint8_t type = 0;
  std::uint8_t chunk = 0;
  std::uint8_t value = 0;  // the first data byte: a namespace's index
  std::uint32_t page = 0;  // the page's place in sequence order
  std::uint8_t index = 0;  // the entry's in its page
};

auto identity(const record& r) { return std::tie(r.ns, r.type, r.chunk, r.key); }
std::uint64_t location(std::uint32_t page, std::size_t index) { return (std::uint64_t{page} << 8) | index; }

bool is_variable(std::uint8_t type) {
  return type == type_string || type == type_blob || type == type_blob_data;
}

bool is_integer_type(std::uint8_t type) {
  switch (type) {
    case type_u8: case type_i8: case type_u16: case type_i16:
    case type_u32: case type_i32: case type_u64: case type_i64:
      return true;
    default:
      return false;
  }
}

std::uint8_t entry_state(const page_bytes& page, std::size_t i) {
  return static_cast<std::uint8_t>((page[header_bytes + i / 4] >> ((i % 4) * 2)) & 0b11);
}

std::span<const std::uint8_t> entry_at(const page_bytes& page, std::size_t i) {
  return std::span<const std::uint8_t>(page).subspan(first_entry_at + i * entry_bytes, entry_bytes);
}

bool entry_crc_ok(std::span<const std::uint8_t> e) {
  const std::uint32_t crc = crc32(crc32(0xFFFFFFFF, e.subspan(0, 4)), e.subspan(8));
  return crc == le32(e, 4);
}

std::array<std::uint8_t, key_bytes> key_of(std::span<const std::uint8_t> e) {
  std::array<std::uint8_t, key_bytes> key{};
  for (std::size_t i = 0; i < key_bytes && e[8 + i] != 0; ++i) key[i] = e[8 + i];
  return key;
}

std::string key_text(const std::array<std::uint8_t, key_bytes>& key) {
  std::string text;
  for (const std::uint8_t b : key) {
    if (b == 0) break;
    text += static_cast<char>(b);
  }
  return text;
}

enum class page_kind { in_use, empty, marked_corrupt, not_nvs };

page_kind classify(const page_bytes& page) {
  const std::uint32_t state = le32(page, 0);
  if (state == state_empty) {
    // ESP-IDF takes an uninitialized page that is not all erased for a corrupt one.
    return std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0xFF; }) ? page_kind::empty
                                                                                            : page_kind::not_nvs;
  }
  const std::uint32_t crc = crc32(0xFFFFFFFF, std::span<const std::uint8_t>(page).subspan(4, 24));
  if (crc != le32(page, 28)) return page_kind::not_nvs;
  if (page[8] != version_1 && page[8] != version_2) return page_kind::not_nvs;
  switch (state) {
    case state_active:
    case state_full:
    case state_freeing:
      return page_kind::in_use;
    case state_corrupt:
      return page_kind::marked_corrupt;
    default:
      return page_kind::not_nvs;
  }
}

// The entries of one page that ESP-IDF keeps, each with its span; the rest counted.
template <class Each>
void walk_entries(const page_bytes& page, contents* counts, Each each) {
  for (std::size_t i = 0; i < entries_per_page; ++i) {
    if (entry_state(page, i) != entry_written) continue;
    const std::span<const std::uint8_t> e = entry_at(page, i);
    if (!entry_crc_ok(e)) {
      if (counts) ++counts->entries_bad_crc;
      continue;  // without a CRC the span cannot be trusted: only this entry goes
    }
    if (counts) ++counts->entries_good;
    const std::size_t span = e[2];
    if (span == 0 || span > entries_per_page - i) {
      if (counts) ++counts->entries_bad_span;
      continue;
    }
    bool whole = true;
    if (is_variable(e[1])) {
      for (std::size_t j = i + 1; j < i + span; ++j) whole = whole && entry_state(page, j) == entry_written;
    }
    if (whole) {
      each(i, e, span);
    } else if (counts) {
      ++counts->entries_bad_span;
    }
    i += span - 1;
  }
}

class nvs_reader {
 public:
  nvs_reader(const byte_source& dump, std::uint64_t offset, std::uint64_t size)
      : part_(dump, offset, offset + size), offset_(offset) {
    const std::uint64_t held = part_.end() > offset ? part_.end() - offset : 0;
    counts_.cut = in_range(offset, size, dump.size()) ? false : true;
    counts_.pages = std::min(held, size) / page_size;
  }

  contents run(const std::function<void(const item&)>& each) {
    find_pages();
    collect_records();
    resolve();
    list(each);
    return counts_;
  }

 private:
  void read_page(std::uint64_t at, page_bytes& page) const { part_.read(at, page); }

  void find_pages() {
    page_bytes page;
    for (std::uint64_t p = 0; p < counts_.pages; ++p) {
      const std::uint64_t at = offset_ + p * page_size;
      read_page(at, page);
      switch (classify(page)) {
        case page_kind::in_use:
          ++counts_.pages_in_use;
          (page[8] == version_1 ? counts_.version_1_pages : counts_.version_2_pages) = true;
          pages_.push_back({le32(page, 4), at});
          break;
        case page_kind::empty:
          ++counts_.pages_empty;
          break;
        case page_kind::marked_corrupt:
          ++counts_.pages_marked_corrupt;
          break;
        case page_kind::not_nvs:
          ++counts_.pages_not_nvs;
          break;
      }
    }
    std::stable_sort(pages_.begin(), pages_.end(), [](const page_ref& a, const page_ref& b) { return a.seq < b.seq; });
  }

  void collect_records() {
    page_bytes page;
    for (std::uint32_t p = 0; p < pages_.size(); ++p) {
      read_page(pages_[p].offset, page);
      walk_entries(page, &counts_, [&](std::size_t i, std::span<const std::uint8_t> e, std::size_t) {
        records_.push_back({key_of(e), e[0], e[1], e[3], e[24], p, static_cast<std::uint8_t>(i)});
      });
    }
  }

  // Of the records of one key, the last in stored order stands; the others go.
  void resolve() {
    std::stable_sort(records_.begin(), records_.end(),
                     [](const record& a, const record& b) { return identity(a) < identity(b); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (i + 1 < records_.size() && identity(records_[i]) == identity(records_[i + 1])) continue;
      records_[kept++] = records_[i];
    }
    records_.resize(kept);
    records_.shrink_to_fit();
    standing_.reserve(records_.size());
    for (const record& r : records_) {
      standing_.push_back(location(r.page, r.index));
      if (r.ns == namespace_table && r.type == type_u8 && r.value != 0 && r.value != 0xFF) {
        names_[r.value] = key_text(r.key);
      }
    }
    std::sort(standing_.begin(), standing_.end());
    // The namespace table in the order stored.
    std::vector<const record*> table;
    for (const record& r : records_) {
      if (r.ns == namespace_table && r.type == type_u8 && r.value != 0 && r.value != 0xFF) table.push_back(&r);
    }
    std::sort(table.begin(), table.end(), [](const record* a, const record* b) {
      return location(a->page, a->index) < location(b->page, b->index);
    });
    for (const record* r : table) counts_.namespaces.emplace_back(key_text(r->key), r->value);
  }

  bool stands(std::uint32_t page, std::size_t index) const {
    return std::binary_search(standing_.begin(), standing_.end(), location(page, index));
  }

  // The data bytes of a string, blob or chunk whose header entry is e at index i with span
  // entries; nullopt where its size or CRC fails.
  static std::optional<std::span<const std::uint8_t>> variable_data(const page_bytes& page, std::size_t i,
                                                                    std::span<const std::uint8_t> e,
                                                                    std::size_t span) {
    const std::size_t size = le16(e, 24);
    if (size > (span - 1) * entry_bytes) return std::nullopt;
    const std::span<const std::uint8_t> data =
        std::span<const std::uint8_t>(page).subspan(first_entry_at + (i + 1) * entry_bytes, size);
    if (crc32(0xFFFFFFFF, data) != le32(e, 28)) return std::nullopt;
    return data;
  }

  // A version-2 blob's size and first bytes from its chunks; false where one is missing or
  // fails, or they do not add up to the index's size.
  bool gather_chunks(const record& index, std::span<const std::uint8_t> e, item& it) {
    const std::uint64_t total = le32(e, 24);
    const unsigned count = e[28];
    const unsigned start = e[29];
    std::uint64_t sum = 0;
    page_bytes page;
    for (unsigned k = 0; k < count; ++k) {
      if (start + k >= no_chunk) return false;
      record want = index;
      want.type = type_blob_data;
      want.chunk = static_cast<std::uint8_t>(start + k);
      const auto found = std::lower_bound(records_.begin(), records_.end(), want,
                                          [](const record& a, const record& b) { return identity(a) < identity(b); });
      if (found == records_.end() || identity(*found) != identity(want)) return false;
      read_page(pages_[found->page].offset, page);
      const std::span<const std::uint8_t> chunk = entry_at(page, found->index);
      const auto data = variable_data(page, found->index, chunk, chunk[2]);
      if (!data) return false;
      sum += data->size();
      if (sum > total) return false;
      it.value.insert(it.value.end(), data->begin(), data->end());
    }
    it.size = total;
    return sum == total;
  }

  void list(const std::function<void(const item&)>& each) {
    page_bytes page;
    for (std::uint32_t p = 0; p < pages_.size(); ++p) {
      read_page(pages_[p].offset, page);
      std::vector<std::pair<std::size_t, std::size_t>> kept;  // index, span
      walk_entries(page, nullptr, [&](std::size_t i, std::span<const std::uint8_t>, std::size_t span) {
        if (stands(p, i)) kept.emplace_back(i, span);
      });
      for (const auto& [i, span] : kept) {
        const std::span<const std::uint8_t> e = entry_at(page, i);
        const std::uint8_t type = e[1];
        if (e[0] == namespace_table || type == type_blob_data) continue;
        item it;
        it.ns_index = e[0];
        it.name_space = names_[e[0]];
        it.key = key_text(key_of(e));
        it.type = type;
        if (is_integer_type(type)) {
          it.bits = le64(e, 24);
          if (it.width() < 8) it.bits &= (std::uint64_t{1} << (8 * it.width())) - 1;
        } else if (type == type_string || type == type_blob) {
          const auto data = variable_data(page, i, e, span);
          if (!data) {
            ++counts_.values_lost;
            continue;
          }
          if (type == type_string) {
            const auto nul = std::find(data->begin(), data->end(), std::uint8_t{0});
            it.text.assign(data->begin(), nul);
            it.size = it.text.size();
          } else {
            it.size = data->size();
            it.value.assign(data->begin(), data->end());
          }
        } else if (type == type_blob_index) {
          record self{key_of(e), e[0], type, e[3], e[24], p, static_cast<std::uint8_t>(i)};
          if (!gather_chunks(self, e, it)) {
            ++counts_.values_lost;
            continue;
          }
        } else {
          continue;  // a type ESP-IDF does not read
        }
        each(it);
      }
    }
  }

  reader part_;
  std::uint64_t offset_;
  contents counts_;
  std::vector<page_ref> pages_;
  std::vector<record> records_;
  std::vector<std::uint64_t> standing_;
  std::array<std::string, 256> names_;
};

}  // namespace

std::int64_t item::signed_value() const {
  const unsigned bits_wide = 8 * width();
  if (!is_signed() || bits_wide == 0 || bits_wide >= 64) return static_cast<std::int64_t>(bits);
  const std::uint64_t sign = std::uint64_t{1} << (bits_wide - 1);
  return static_cast<std::int64_t>((bits ^ sign) - sign);
}

contents read(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
              const std::function<void(const item&)>& each) {
  return nvs_reader(dump, offset, size).run(each);
}

std::string type_name(std::uint8_t type) {
  switch (type) {
    case type_u8: return "u8";
    case type_i8: return "i8";
    case type_u16: return "u16";
    case type_i16: return "i16";
    case type_u32: return "u32";
    case type_i32: return "i32";
    case type_u64: return "u64";
    case type_i64: return "i64";
    case type_string: return "string";
    case type_blob:
    case type_blob_index: return "blob";
    default: {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02x", type);
      return text;
    }
  }
}

}  // namespace flashimg::nvs
