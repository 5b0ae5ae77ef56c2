#include "formats/nvs_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <string_view>
#include <limits>
#include <optional>

#include "base/byte_source.h"
#include "base/bytes.h"
#include "base/crc32.h"

namespace flashimg {

namespace {

// Appended piece by piece: g++ 12 at -O3 takes a literal plus a temporary for an overlapping
// copy (-Wrestrict).
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view p : pieces) out += p;
  return out;
}

constexpr std::size_t max_name = 15;        // NVS_KEY_NAME_MAX_SIZE - 1, for keys and namespaces
constexpr std::size_t chunk_max = 4000;     // Page::CHUNK_MAX_SIZE: the data entries of one page
constexpr std::uint8_t state_bits_written = 0b10;
constexpr std::uint8_t state_bits_erased = 0b00;
constexpr std::uint8_t state_bits_empty = 0b11;
constexpr std::uint8_t ns_table = 0;        // Page::NS_INDEX: the namespace entries' own index
constexpr std::uint8_t chunk_none = 0xFF;   // Page::CHUNK_ANY, in every entry but a blob's chunk
constexpr std::uint8_t version_offset_0 = 0x00;  // VerOffset: a blob's chunks number from 0
constexpr std::uint8_t version_offset_1 = 0x80;  // or from 128, the two alternating per rewrite

struct integer_range {
  const char* name;
  std::uint8_t type;
  std::int64_t min;
  std::uint64_t max;
};

constexpr integer_range integer_ranges[] = {
    {"u8", nvs::type_u8, 0, 0xFF},
    {"i8", nvs::type_i8, -0x80, 0x7F},
    {"u16", nvs::type_u16, 0, 0xFFFF},
    {"i16", nvs::type_i16, -0x8000, 0x7FFF},
    {"u32", nvs::type_u32, 0, 0xFFFFFFFF},
    {"i32", nvs::type_i32, -0x80000000LL, 0x7FFFFFFF},
    {"u64", nvs::type_u64, 0, std::numeric_limits<std::uint64_t>::max()},
    {"i64", nvs::type_i64, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
};

// Decimal, or hexadecimal after 0x, with an optional minus sign; nullopt where it is neither
// or does not fit 64 bits.
std::optional<std::pair<bool, std::uint64_t>> parse_integer(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return std::make_pair(negative, v);
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

// RFC 4648 base64 with its padding, as Python's base64.b64decode reads what the generator takes.
std::optional<std::vector<std::uint8_t>> parse_base64(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      std::size_t v = 0;
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
      } else if (pad > 0 || (v = alphabet.find(c)) == std::string_view::npos) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::uint32_t entry_crc(const std::uint8_t* e) {
  // Item::calculateCrc32: the entry's 32 bytes but the CRC field (bytes 4-7).
  const std::uint32_t head = crc32(0xFFFFFFFF, std::span<const std::uint8_t>(e, 4));
  return crc32(head, std::span<const std::uint8_t>(e + 8, 24));
}

void put_le32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Where the firmware's own nvs_set_* fails with ESP_ERR_NVS_NOT_ENOUGH_SPACE.
nvs_write_refused no_room(const std::string& why) {
  return nvs_write_refused(join({"no room: ", why, "; the firmware's own nvs_set_* fails too (ESP_ERR_NVS_NOT_ENOUGH_SPACE)"}));
}

const char not_after_collecting[] = "the value does not fit even in the page a garbage collection frees";

enum class page_state { uninitialized, active, full, freeing, corrupt };

struct page {
  std::size_t at = 0;  // in the partition's bytes
  page_state state = page_state::uninitialized;
  std::uint32_t seq = 0;
  std::uint8_t version = nvs::version_2;
  std::size_t next_free = nvs::entries_per_page;
};

// The partition's pages as PageManager holds them after start-up, and the writes nvs_set_*
// makes through them.
class writer {
 public:
  writer(std::vector<std::uint8_t>& part, std::uint64_t offset, const nvs::nvs_code& code)
      : part_(part), offset_(offset), code_(code) {
    const std::uint8_t fresh_version = code.blob_chunks ? nvs::version_2 : nvs::version_1;
    std::vector<std::size_t> free;
    for (std::size_t at = 0; at + nvs::page_size <= part.size(); at += nvs::page_size) {
      page p;
      p.at = at;
      p.version = fresh_version;
      const std::uint8_t* h = &part[at];
      const std::uint32_t state = get_le32(h);
      if (state == nvs::state_empty) {
        // Page::load: an unwritten header over bytes that are not all 0xFF is corrupt.
        const bool blank = std::all_of(h, h + nvs::page_size, [](std::uint8_t b) { return b == 0xFF; });
        p.state = blank ? page_state::uninitialized : page_state::corrupt;
      } else if (get_le32(h + 28) != crc32(0xFFFFFFFF, std::span<const std::uint8_t>(h + 4, 24))) {
        p.state = page_state::corrupt;
      } else {
        p.seq = get_le32(h + 4);
        p.version = h[8];
        p.state = state == nvs::state_active    ? page_state::active
                  : state == nvs::state_full    ? page_state::full
                  : state == nvs::state_freeing ? page_state::freeing
                                                : page_state::corrupt;
      }
      pages_.push_back(p);
      if (p.state == page_state::active || p.state == page_state::full || p.state == page_state::freeing) {
        // Equal sequence numbers keep the partition's order, as PageManager::load inserts.
        const auto pos = std::find_if(order_.begin(), order_.end(), [&](std::size_t k) { return pages_[k].seq > p.seq; });
        order_.insert(pos, pages_.size() - 1);
      } else {
        free_.push_back(pages_.size() - 1);
      }
    }
    for (const std::size_t k : order_) {
      if (pages_[k].state == page_state::active) find_next_free(pages_[k]);
    }
    if (order_.empty()) {
      // PageManager::load activates the first free page at once, with sequence number 0; its
      // header is written with the first item.
      next_seq_ = 0;
      if (!free_.empty()) activate();
    } else {
      next_seq_ = pages_[order_.back()].seq + 1;
    }
  }

  bool has_current() const { return !order_.empty(); }
  // Pages neither in use nor taken: start-up fails without one (ESP_ERR_NVS_NO_FREE_PAGES).
  std::size_t free_pages() const { return free_.size(); }

  // Storage::writeItem's path for a value in one page: Page::writeItem, and where the page
  // has no room, the page marked full and the item written into a new one.
  void write_item(std::uint8_t ns, std::uint8_t type, const std::string& key, std::span<const std::uint8_t> data,
                  std::uint8_t chunk = chunk_none) {
    if (page_write(current(), ns, type, key, data, chunk)) return;
    if (current().state != page_state::full) mark_full(current());
    request_new_page();
    if (!page_write(current(), ns, type, key, data, chunk)) throw no_room(not_after_collecting);
  }

  // Storage::writeMultiPageBlob: chunks as large as each page's tailroom, then the index.
  void write_blob(std::uint8_t ns, const std::string& key, const std::vector<std::uint8_t>& data, std::uint8_t start) {
    std::uint64_t max_pages = pages_.size() - 1;
    max_pages = std::min<std::uint64_t>(max_pages, (chunk_none - 1) / 2);
    if (data.size() > max_pages * chunk_max) {
      throw nvs_write_refused(join({"a blob of ", std::to_string(data.size()), " bytes is longer than the ",
                                    std::to_string(max_pages * chunk_max), " this partition's pages can hold"}));
    }
    std::size_t remaining = data.size();
    std::size_t offset = 0;
    std::uint8_t count = 0;
    for (;;) {
      const std::size_t tailroom = tailroom_of(current());
      if (count == 0 && (tailroom < data.size() || (tailroom == 0 && data.empty())) && tailroom < chunk_max / 10) {
        if (current().state != page_state::full) mark_full(current());
        request_new_page();
        // The same tailroom again: the new page gains nothing.
        if (tailroom_of(current()) == tailroom) throw no_room(not_after_collecting);
        continue;
      }
      if (tailroom == 0) throw no_room("the page the blob goes on has no room left");
      const std::size_t size = std::min(remaining, tailroom);
      remaining -= size;
      if (!page_write(current(), ns, nvs::type_blob_data, key,
                      std::span<const std::uint8_t>(data.data() + offset, size), static_cast<std::uint8_t>(start + count))) {
        throw no_room("a chunk does not fit its page");
      }
      ++count;
      if (remaining > 0 || tailroom - size < nvs::entry_bytes) {
        if (current().state != page_state::full) mark_full(current());
        request_new_page();
      }
      offset += size;
      if (remaining == 0) break;
    }
    std::array<std::uint8_t, 8> index;
    index.fill(0xFF);
    put_le32(index.data(), static_cast<std::uint32_t>(data.size()));
    index[4] = count;
    index[5] = start;
    if (!page_write(current(), ns, nvs::type_blob_index, key, index, chunk_none)) throw no_room("the blob's index does not fit");
  }

  // PageManager::load's recovery of a page left freeing (f, from the start-up replay): an
  // active last page erased onto the free list, the page's entries that start-up left written
  // copied into the first free page, the page erased onto the free list, and then what
  // Storage::init erased of it erased in the copy.
  void recover(const nvs::startup_changes::freeing_copy& f) {
    const auto index_of = [&](std::uint64_t at) {
      const auto found = std::find_if(pages_.begin(), pages_.end(), [&](const page& p) { return p.at == at; });
      if (found == pages_.end()) throw nvs_write_refused("start-up's recovery of a page left freeing does not fit its pages");
      return static_cast<std::size_t>(found - pages_.begin());
    };
    const std::size_t freeing = index_of(f.page);
    std::copy(f.copied_bitmap.begin(), f.copied_bitmap.end(), part_.begin() + static_cast<std::ptrdiff_t>(f.page + nvs::header_bytes));
    if (f.erased_active) {
      const std::size_t lost = index_of(*f.erased_active);
      std::fill_n(part_.begin() + static_cast<std::ptrdiff_t>(pages_[lost].at), nvs::page_size, 0xFF);
      pages_[lost].state = page_state::uninitialized;
      pages_[lost].next_free = nvs::entries_per_page;
      order_.erase(std::find(order_.begin(), order_.end(), lost));
      free_.push_back(lost);
    }
    activate();
    page& from = pages_[freeing];
    const std::array<int, nvs::entries_per_page> moved = copy_items(from, current());
    std::fill_n(part_.begin() + static_cast<std::ptrdiff_t>(from.at), nvs::page_size, 0xFF);
    from.state = page_state::uninitialized;
    from.next_free = nvs::entries_per_page;
    order_.erase(std::find(order_.begin(), order_.end(), freeing));
    free_.push_back(freeing);
    const auto state = [](const std::array<std::uint8_t, nvs::bitmap_bytes>& bitmap, std::size_t i) {
      return static_cast<std::uint8_t>((bitmap[i / 4] >> ((i % 4) * 2)) & 0b11);
    };
    for (std::size_t i = 0; i < nvs::entries_per_page; ++i) {
      if (moved[i] >= 0 && state(f.copied_bitmap, i) == state_bits_written && state(f.final_bitmap, i) == state_bits_erased) {
        set_state(current().at, static_cast<std::size_t>(moved[i]), state_bits_erased);
      }
    }
  }

  // Entries to follow through garbage collections (an old value, erased once the new one is
  // written): where each lies now.
  void track(const std::vector<nvs::entry_ref>& refs) { tracked_ = refs; }
  const std::vector<nvs::entry_ref>& tracked() const { return tracked_; }

  // Page::eraseEntryAndSpan: the states of the entry and its span set to erased.
  void erase(const nvs::entry_ref& e) {
    for (std::size_t i = e.index; i < std::size_t{e.index} + e.span && i < nvs::entries_per_page; ++i) {
      set_state(static_cast<std::size_t>(e.page), i, state_bits_erased);
    }
  }

 private:
  page& current() { return pages_[order_.back()]; }

  std::uint8_t state_of(std::size_t at, std::size_t i) const {
    return static_cast<std::uint8_t>((part_[at + nvs::header_bytes + i / 4] >> ((i % 4) * 2)) & 0b11);
  }
  void set_state(std::size_t at, std::size_t i, std::uint8_t bits) {
    std::uint8_t& b = part_[at + nvs::header_bytes + i / 4];
    // Flash clears bits only: a state change ANDs the new bits in.
    b = static_cast<std::uint8_t>(b & ~((0b11 & ~bits) << ((i % 4) * 2)));
  }
  std::uint8_t* entry(const page& p, std::size_t i) { return &part_[p.at + nvs::first_entry_at + i * nvs::entry_bytes]; }

  // Page::mLoadEntryTable: the first entry marked empty, past any the bitmap calls empty but
  // that were half written when the power failed (those are marked erased).
  void find_next_free(page& p) {
    p.next_free = nvs::entries_per_page;
    for (std::size_t i = 0; i < nvs::entries_per_page; ++i) {
      if (state_of(p.at, i) == state_bits_empty) {
        p.next_free = i;
        break;
      }
    }
    while (p.next_free < nvs::entries_per_page && get_le32(entry(p, p.next_free)) != 0xFFFFFFFF) {
      set_state(p.at, p.next_free, state_bits_erased);
      ++p.next_free;
    }
  }

  // Page::getVarDataTailroom: the bytes a string, blob or chunk can take after its own entry.
  static std::size_t tailroom_of(const page& p) {
    if (p.state == page_state::uninitialized) return chunk_max;
    if (p.state == page_state::full) return 0;
    return p.next_free < nvs::entries_per_page - 1 ? (nvs::entries_per_page - p.next_free - 1) * nvs::entry_bytes : 0;
  }

  void mark_full(page& p) {
    if (p.state != page_state::active) throw nvs_write_refused(join({"the page at ", hex(offset_ + p.at), " is not active"}));
    put_le32(&part_[p.at], nvs::state_full);
    p.state = page_state::full;
  }

  // PageManager::activatePage: the first free page (erased where it was corrupt), with the
  // next sequence number; Page::initialize writes its header with its first item.
  void activate() {
    if (free_.empty()) throw no_room("no page of it is free");
    page& p = pages_[free_.front()];
    if (p.state == page_state::corrupt) {
      std::fill_n(part_.begin() + static_cast<std::ptrdiff_t>(p.at), nvs::page_size, 0xFF);
      p.state = page_state::uninitialized;
    }
    order_.push_back(free_.front());
    free_.erase(free_.begin());
    p.seq = next_seq_++;
  }

  std::size_t used_entries(const page& p) const {
    // Page::mUsedEntryCount: every change of an entry's state to or from written changes it,
    // so it is the count of written states in the bitmap.
    std::size_t n = 0;
    for (std::size_t i = 0; i < nvs::entries_per_page; ++i) n += state_of(p.at, i) == state_bits_written ? 1 : 0;
    return n;
  }

  // PageManager::requestNewPage: with two free pages or more, the first of them; with one,
  // a garbage collection first: the page in use with the most entries not in use (the first
  // of them in sequence order; the current page, just marked full, among them) is marked
  // freeing, its written entries are copied into the new page in their order
  // (Page::copyItems), and it is erased onto the end of the free list.
  void request_new_page() {
    if (free_.empty()) throw nvs_write_refused("no page of it is free to write into (ESP_ERR_NVS_INVALID_STATE)");
    if (free_.size() >= 2) {
      activate();
      return;
    }
    std::size_t victim = order_.size();
    std::size_t most_unused = 0;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const std::size_t unused = nvs::entries_per_page - used_entries(pages_[order_[k]]);
      if (unused > most_unused) {
        victim = k;
        most_unused = unused;
      }
    }
    if (victim == order_.size()) throw no_room("every entry of every page in use holds a live item, so no garbage collection frees one");
    const std::size_t from_index = order_[victim];
    activate();
    page& from = pages_[from_index];
    page& to = current();
    if (from.state != page_state::full && from.state != page_state::active) {
      throw nvs_write_refused(join({"the page at ", hex(offset_ + from.at), " cannot be collected (ESP_ERR_NVS_INVALID_STATE)"}));
    }
    const std::size_t used = used_entries(from);
    put_le32(&part_[from.at], nvs::state_freeing);
    from.state = page_state::freeing;
    static_cast<void>(copy_items(from, to));
    // An assertion of the firmware's own (NDEBUG is off in its default build): ESP_FAIL.
    if (used_entries(to) != used) {
      throw nvs_write_refused(join({"the firmware's own garbage collection of the page at ", hex(offset_ + from.at),
                                    " fails (ESP_FAIL): its copy holds another count of entries than the page"}));
    }
    std::fill_n(part_.begin() + static_cast<std::ptrdiff_t>(from.at), nvs::page_size, 0xFF);
    from.state = page_state::uninitialized;
    from.next_free = nvs::entries_per_page;
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(victim));
    free_.push_back(from_index);
  }

  // Page::copyItems: from the first written entry on, each written entry and the entries its
  // span covers, as they are, written one after another into to (initialized first where it
  // is erased); nothing where from has no written entry. Returns where each entry of from
  // went in to (-1: nowhere).
  std::array<int, nvs::entries_per_page> copy_items(const page& from, page& to) {
    std::array<int, nvs::entries_per_page> moved;
    moved.fill(-1);
    std::size_t i = 0;
    while (i < nvs::entries_per_page && state_of(from.at, i) != state_bits_written) ++i;
    if (i == nvs::entries_per_page) return moved;
    if (to.state == page_state::uninitialized) initialize(to);
    const auto fails = [&](const std::string& why) {
      return nvs_write_refused(join({"the firmware's own garbage collection of the page at ", hex(offset_ + from.at),
                                     " fails: ", why}));
    };
    while (i < nvs::entries_per_page) {
      if (state_of(from.at, i) != state_bits_written) {
        ++i;
        continue;
      }
      const std::size_t span = part_[from.at + nvs::first_entry_at + i * nvs::entry_bytes + 2];
      // A span of 0 would copy the entry until the page overflows; one past the page's end
      // is an assertion (ESP_FAIL).
      if (span == 0 || i + span > nvs::entries_per_page) {
        throw fails(join({"entry ", std::to_string(i), " has a span of ", std::to_string(span)}));
      }
      if (to.next_free + span > nvs::entries_per_page) throw fails("its entries do not fit the new page");
      for (nvs::entry_ref& t : tracked_) {
        if (t.page == from.at && t.index == i) {
          t.page = to.at;
          t.index = static_cast<std::uint8_t>(to.next_free);
        }
      }
      for (std::size_t k = i; k < i + span; ++k) {
        std::copy_n(entry(from, k), nvs::entry_bytes, entry(to, to.next_free));
        set_state(to.at, to.next_free, state_bits_written);
        moved[k] = static_cast<int>(to.next_free);
        ++to.next_free;
      }
      i += span;
    }
    return moved;
  }

  void initialize(page& p) {
    std::uint8_t* h = &part_[p.at];
    std::fill_n(h, nvs::header_bytes, 0xFF);
    put_le32(h, nvs::state_active);
    put_le32(h + 4, p.seq);
    h[8] = p.version;
    put_le32(h + 28, crc32(0xFFFFFFFF, std::span<const std::uint8_t>(h + 4, 24)));
    p.state = page_state::active;
    p.next_free = 0;
  }

  // Page::writeItem; false where the page has no room for it (ESP_ERR_NVS_PAGE_FULL).
  bool page_write(page& p, std::uint8_t ns, std::uint8_t type, const std::string& key, std::span<const std::uint8_t> data,
                  std::uint8_t chunk) {
    if (p.state == page_state::uninitialized) initialize(p);
    if (p.state == page_state::full) return false;
    const bool variable = nvs::is_kind(type, nvs::type_kind::string) || nvs::is_kind(type, nvs::type_kind::blob) ||
                          nvs::is_kind(type, nvs::type_kind::blob_data);
    const std::size_t rounded = variable ? (data.size() + nvs::entry_bytes - 1) / nvs::entry_bytes : 0;
    const std::size_t span = 1 + rounded;
    if (p.next_free + span > nvs::entries_per_page) return false;
    // Flash only clears bits: an entry written over one that is not erased, or whose state
    // is not empty, would not read back as written (a damaged page's leftovers).
    for (std::size_t i = p.next_free; i < p.next_free + span; ++i) {
      const std::uint8_t* at = entry(p, i);
      if (state_of(p.at, i) != state_bits_empty || !std::all_of(at, at + nvs::entry_bytes, [](std::uint8_t b) { return b == 0xFF; })) {
        throw nvs_write_refused(join({"entry ", std::to_string(i), " of the page at ", hex(offset_ + p.at),
                                      ", where the firmware writes next, is not erased, so the value would not read back"}));
      }
    }
    std::array<std::uint8_t, nvs::entry_bytes> e;
    e.fill(0xFF);
    e[0] = ns;
    e[1] = type;
    e[2] = static_cast<std::uint8_t>(span);
    e[3] = chunk;
    // Item's constructor: the key NUL-padded to its 16 bytes, the data bytes 0xFF.
    std::fill_n(&e[8], 16, 0);
    std::copy_n(key.begin(), std::min(key.size(), max_name), &e[8]);
    if (variable) {
      e[24] = static_cast<std::uint8_t>(data.size());
      e[25] = static_cast<std::uint8_t>(data.size() >> 8);
      put_le32(&e[28], crc32(0xFFFFFFFF, data));
    } else {
      std::copy(data.begin(), data.end(), &e[24]);
    }
    put_le32(&e[4], entry_crc(e.data()));
    std::copy(e.begin(), e.end(), entry(p, p.next_free));
    set_state(p.at, p.next_free, state_bits_written);
    ++p.next_free;
    // The data: whole entries, then the tail in an entry padded with 0xFF.
    for (std::size_t k = 0; k < rounded; ++k) {
      std::uint8_t* d = entry(p, p.next_free);
      std::fill_n(d, nvs::entry_bytes, 0xFF);
      const std::size_t from = k * nvs::entry_bytes;
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), std::min(nvs::entry_bytes, data.size() - from), d);
      set_state(p.at, p.next_free, state_bits_written);
      ++p.next_free;
    }
    return true;
  }

  std::vector<std::uint8_t>& part_;
  std::uint64_t offset_;  // where part_ lies in the dump, for messages
  nvs::nvs_code code_;
  std::vector<page> pages_;         // in the partition's order
  std::vector<std::size_t> order_;  // pages in use, by sequence number: the last is the current one
  std::vector<std::size_t> free_;   // the free page list: the partition's order, then pages collected
  std::uint32_t next_seq_ = 0;
  std::vector<nvs::entry_ref> tracked_;
};

bool is_blob(std::uint8_t type) {
  return type == nvs::type_blob || type == nvs::type_blob_index || type == nvs::type_blob_data;
}

std::string kind_of(std::uint8_t type) { return is_blob(type) ? "blob" : nvs::type_name(type); }

// Whether Storage::writeItem finds old, a blob holding the value being set, the same, and so
// writes nothing. Code with version-2 blobs looks only for a BLOB_IDX to compare with: a
// version-1 blob is written anew. From c23c21f3 on, Storage::cmpMultiPageBlob checks each
// chunk's CRC against the CRC of the value's first bytes, not of the chunk's own part of it,
// and Page::cmpItem's CRC of a chunk of no bytes is never set: such a blob differs.
bool blob_compares_equal(const std::vector<std::uint8_t>& part, const nvs::nvs_code& code, const nvs::item& old) {
  if (!code.blob_chunks) return true;
  if (old.type != nvs::type_blob_index) return false;
  if (!code.blob_compare_by_crc) return true;
  std::size_t offset = 0;
  for (std::size_t k = 1; k < old.entries.size(); ++k) {
    const std::uint8_t* e = &part[static_cast<std::size_t>(old.entries[k].page) + nvs::first_entry_at +
                                  std::size_t{old.entries[k].index} * nvs::entry_bytes];
    const std::size_t size = static_cast<std::size_t>(e[24] | (e[25] << 8));
    if (size == 0 || size > old.value.size()) return false;
    if (crc32(0xFFFFFFFF, std::span<const std::uint8_t>(old.value.data(), size)) != get_le32(e + 28)) return false;
    offset += size;
  }
  return offset == old.value.size();
}

bool same_item(const nvs::item& a, const nvs::item& b) {
  return a.ns_index == b.ns_index && a.key == b.key && a.type == b.type && a.bits == b.bits && a.text == b.text &&
         a.value == b.value;
}

// Whether part, read as code reads it, starts up, holds s under namespace index ns once, and
// every other item of before as it was.
bool reads_back(const std::vector<std::uint8_t>& part, const std::string& name, const nvs::nvs_code& code,
                const std::vector<nvs::item>& before, std::uint8_t ns, const nvs_setting& s) {
  std::vector<nvs::item> after;
  const memory_source source(part, name);
  const nvs::contents c = nvs::read(source, 0, part.size(), [&](const nvs::item& it) { after.push_back(it); }, code);
  if (!c.startup_failure.empty()) return false;
  const auto is_set = [&](const nvs::item& it) { return it.ns_index == ns && it.key == s.key; };
  std::size_t found = 0;
  for (const nvs::item& it : after) {
    if (!is_set(it)) continue;
    const bool value = s.type == nvs::type_string ? it.type == s.type && it.text == std::string(s.data.begin(), s.data.end())
                       : is_blob(s.type)          ? is_blob(it.type) && it.value == s.data
                                                  : it.type == s.type && it.bits == s.bits;
    if (!value) return false;
    // Under another name of the same index too, where two namespace entries name it.
    if (it.name_space == s.name_space) ++found;
  }
  if (found != 1) return false;
  return std::all_of(before.begin(), before.end(), [&](const nvs::item& b) {
    return is_set(b) || std::any_of(after.begin(), after.end(), [&](const nvs::item& a) { return same_item(a, b); });
  });
}

}  // namespace

nvs_setting parse_nvs_setting(const std::string& text) {
  const std::size_t colon = text.find(':');
  const std::size_t equals = text.find('=', colon == std::string::npos ? 0 : colon);
  const std::size_t type_end = equals == std::string::npos ? std::string::npos : text.find(':', equals);
  if (colon == std::string::npos || equals == std::string::npos || type_end == std::string::npos || colon == 0 ||
      equals == colon + 1) {
    throw std::invalid_argument("needs NAMESPACE:KEY=TYPE:VALUE (like storage:name=string:kitchen)");
  }
  nvs_setting s;
  s.name_space = text.substr(0, colon);
  s.key = text.substr(colon + 1, equals - colon - 1);
  s.encoding = text.substr(equals + 1, type_end - equals - 1);
  const std::string value = text.substr(type_end + 1);
  if (s.name_space.size() > max_name) throw std::invalid_argument("a namespace name is at most 15 bytes");
  if (s.key.size() > max_name) throw std::invalid_argument("a key is at most 15 bytes");
  for (const integer_range& r : integer_ranges) {
    if (s.encoding != r.name) continue;
    const auto parsed = parse_integer(value);
    if (!parsed) throw std::invalid_argument(join({"'", value, "' is not an integer (decimal, or hex after 0x)"}));
    const auto [negative, magnitude] = *parsed;
    const bool fits = negative ? r.min < 0 && magnitude <= static_cast<std::uint64_t>(-(r.min + 1)) + 1
                               : magnitude <= r.max;
    if (!fits) {
      throw std::invalid_argument(join({value, " is out of range for ", s.encoding, " (", std::to_string(r.min), " to ",
                                        std::to_string(r.max), ")"}));
    }
    s.type = r.type;
    const unsigned width = nvs::find_type(r.type)->width;
    const std::uint64_t bits = negative ? ~magnitude + 1 : magnitude;
    s.bits = width >= 8 ? bits : bits & ((std::uint64_t{1} << (8 * width)) - 1);
    return s;
  }
  if (s.encoding == "string") {
    s.type = nvs::type_string;
    s.data.assign(value.begin(), value.end());
    // Its NUL is stored too, and a string lies in one page.
    if (s.data.size() + 1 > chunk_max) throw std::invalid_argument("a string is at most 3999 bytes");
    return s;
  }
  if (s.encoding == "hex2bin" || s.encoding == "base64") {
    const auto bytes = s.encoding == "hex2bin" ? parse_hex(value) : parse_base64(value);
    if (!bytes) {
      throw std::invalid_argument(join({"'", value, s.encoding == "hex2bin" ? "' is not an even count of hex digits"
                                                                           : "' is not base64"}));
    }
    s.type = nvs::type_blob;
    s.data = *bytes;
    return s;
  }
  throw std::invalid_argument(
      join({"'", s.encoding, "' is not a type (u8, i8, u16, i16, u32, i32, u64, i64, string, hex2bin, base64)"}));
}

nvs_set_outcome set_nvs_item(std::vector<std::uint8_t>& part, std::uint64_t offset, const std::string& name,
                             const nvs::nvs_code& code, const nvs_setting& s) {
  std::vector<nvs::item> items;
  const memory_source source(part, name);
  const nvs::contents c = nvs::read(source, 0, part.size(), [&](const nvs::item& it) { items.push_back(it); }, code);
  if (c.encrypted()) {
    throw nvs_write_refused("it is encrypted: the entries are written with the source board's NVS keys");
  }
  if (!c.startup_failure.empty()) {
    throw nvs_write_refused(join({"the app's start-up fails on it (", c.startup_failure, "), so it writes nothing"}));
  }
  if (!c.formatted() && c.pages_empty != c.pages) {
    throw nvs_write_refused("it is not NVS-formatted: its bytes may be another use of the space");
  }
  std::optional<std::uint8_t> ns;
  std::vector<bool> used(256, false);
  used[0] = used[255] = true;
  for (const auto& [n, index] : c.namespaces) {
    used[index] = true;
    if (!ns && n == s.name_space) ns = index;
  }
  // nvs_open creates a namespace the partition lacks with the lowest index no namespace entry
  // has; items an older namespace of that index left are then its items.
  const bool new_namespace = !ns;
  if (new_namespace) {
    const auto free = std::find(used.begin(), used.end(), false);
    if (free == used.end()) throw nvs_write_refused("every namespace index is taken");
    ns = static_cast<std::uint8_t>(free - used.begin());
  }
  // The copy the app reads of the key under the type nvs_set_* looks it up with; a version-2
  // blob first, as Storage::writeItem looks for its index before a version-1 blob.
  const nvs::item* old = nullptr;
  {
    for (const std::uint8_t type : is_blob(s.type) ? std::vector<std::uint8_t>{nvs::type_blob_index, nvs::type_blob}
                                                   : std::vector<std::uint8_t>{s.type}) {
      for (const nvs::item& it : items) {
        if (!old && it.ns_index == *ns && it.key == s.key && it.type == type) old = &it;
      }
    }
    // ESP-IDF before 5.2, or built with CONFIG_NVS_LEGACY_DUP_KEYS_COMPATIBILITY, keeps the
    // old value under its own type beside the new one, and the app reads the one its
    // nvs_get_* asks for: the clone would hold two values. Only an erase of the key is sure.
    for (const nvs::item& it : items) {
      if (it.ns_index == *ns && it.key == s.key && kind_of(it.type) != kind_of(s.type)) {
        throw nvs_write_refused(join({"key ", s.key, " holds a ", kind_of(it.type), ", not a ", kind_of(s.type),
                                      " (erase it first with --nvs-erase ", s.target(), ")"}));
      }
    }
  }
  std::array<std::uint8_t, 8> integer{};
  std::vector<std::uint8_t> text;
  std::span<const std::uint8_t> value;
  if (s.type == nvs::type_string) {
    text = s.data;
    text.push_back(0);
    value = text;
  } else if (!is_blob(s.type)) {
    const unsigned width = nvs::find_type(s.type)->width;
    for (unsigned i = 0; i < width; ++i) integer[i] = static_cast<std::uint8_t>(s.bits >> (8 * i));
    value = std::span<const std::uint8_t>(integer.data(), width);
  }
  // Page::cmpItem and Storage::cmpMultiPageBlob: a key that already holds the value is not written.
  const bool same = old && (s.type == nvs::type_string ? old->text == std::string(s.data.begin(), s.data.end())
                            : is_blob(s.type)          ? old->value == s.data && blob_compares_equal(part, code, *old)
                                                       : old->bits == s.bits);
  if (same && !new_namespace) return nvs_set_outcome::unchanged;
  // Written into a copy, so that a refusal half-way leaves part as it was.
  std::vector<std::uint8_t> edited = part;
  {
    // The pages as PageManager::load finds them (the active page's next free entry is where
    // Page::load puts it, before start-up's erasures), then what the app's start-up writes
    // (the entries it erases: duplicates a cut write left, blobs whose chunks do not add up,
    // chunks without an index, entries it refuses), as nvs_set_* runs after it.
    writer w(edited, offset, code);
    const nvs::startup_changes boot = nvs::startup_writes(source, 0, part.size(), code);
    for (const byte_patch& p : boot.bitmaps) {
      for (std::size_t k = 0; k < p.bytes.size(); ++k) edited[static_cast<std::size_t>(p.offset) + k] &= p.bytes[k];
    }
    // A page a power loss left freeing, as start-up recovers it: the reading's entries of it
    // stand for the copy's, and are followed into it.
    if (old) w.track(old->entries);
    if (boot.freeing) w.recover(*boot.freeing);
    if (!w.has_current()) throw nvs_write_refused("it has no page to write into");
    if (new_namespace) {
      const std::uint8_t index = *ns;
      w.write_item(ns_table, nvs::type_u8, s.name_space, std::span<const std::uint8_t>(&index, 1));
    }
    if (same) {
      // nvs_open wrote the namespace's entry; nvs_set_* writes nothing.
    } else if (is_blob(s.type) && code.blob_chunks) {
      // Each rewrite numbers its chunks from the other offset (the index's chunk start), so
      // the old chunks and the new never mix.
      std::uint8_t start = version_offset_0;
      if (old && old->type == nvs::type_blob_index) {
        const nvs::entry_ref& at = old->entries.front();
        const std::uint8_t old_start = part[static_cast<std::size_t>(at.page) + nvs::first_entry_at +
                                            std::size_t{at.index} * nvs::entry_bytes + 24 + 5];
        start = old_start == version_offset_1 ? version_offset_0 : version_offset_1;
      }
      w.write_blob(*ns, s.key, s.data, start);
    } else if (is_blob(s.type)) {
      w.write_item(*ns, nvs::type_blob, s.key, s.data);
    } else {
      w.write_item(*ns, s.type, s.key, value);
    }
    // The old value where a garbage collection may have moved it: Storage::writeItem finds
    // it again where its page was collected (eraseMultiPageBlob finds a blob's anew).
    if (old && !same) {
      for (const nvs::entry_ref& e : w.tracked()) w.erase(e);
    }
    // PageManager::load activates an erased partition's only page without asking for a free
    // one, but once that page holds an item every start-up fails.
    if (w.free_pages() == 0) throw nvs_write_refused("no room: it would be left without the free page its start-up needs");
  }
  // On a damaged partition the firmware's own write may not read back (an integer's span
  // that hides the entries after it from older code, say): such a clone is refused.
  if (!reads_back(edited, name, code, items, *ns, s)) {
    throw nvs_write_refused("it is damaged where the firmware writes: the value would not read back as written");
  }
  part = std::move(edited);
  return nvs_set_outcome::written;
}

}  // namespace flashimg
