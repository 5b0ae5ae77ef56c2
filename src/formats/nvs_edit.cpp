#include "formats/nvs_edit.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <utility>

#include "base/bytes.h"
#include "formats/nvs_page.h"
#include "formats/nvs_storage.h"

namespace flashimg {

namespace {

using nvs::entry_state;

// A page as Page::load takes it: one whose entries it reads (active, full or freeing, its
// header's CRC good), or one it takes for corrupt and erases before it ever writes it (a
// header that fails, a state of none of those, an uninitialized header over bytes that are
// not all erased). An erased page holds nothing.
enum class page_kind { loaded_active, loaded_full, not_loaded, erased };

page_kind kind_of(std::span<const std::uint8_t> page) {
  const nvs::page_header h = nvs::header_of(page);
  if (h.state == nvs::state_empty) {
    return std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0xFF; }) ? page_kind::erased
                                                                                         : page_kind::not_loaded;
  }
  if (!h.crc_ok) return page_kind::not_loaded;
  if (h.state == nvs::state_active) return page_kind::loaded_active;
  if (h.state == nvs::state_full || h.state == nvs::state_freeing) return page_kind::loaded_full;
  return page_kind::not_loaded;
}

// An entry's header as the bytes give it, whatever its CRC: where a copy's bytes name a key,
// they are that key's, a damaged or erased copy too.
struct raw_entry {
  std::uint8_t ns = 0, type = 0, span = 0;
  std::string key;  // up to its first NUL
  std::array<std::uint8_t, 8> data{};
};

raw_entry raw_at(const reader& part, std::uint64_t page, std::size_t i) {
  const std::uint64_t at = page + nvs::first_entry_at + i * nvs::entry_bytes;
  raw_entry e;
  e.ns = part.u8(at);
  e.type = part.u8(at + 1);
  e.span = part.u8(at + 2);
  const auto key = part.read_array<16>(at + 8);
  e.key.assign(key.begin(), std::find(key.begin(), key.end(), std::uint8_t{0}));
  e.data = part.read_array<8>(at + 24);
  return e;
}

// The entries an entry's span covers in its page, at least itself.
std::size_t span_of(const raw_entry& e, std::size_t i) {
  const std::size_t room = nvs::entries_per_page - i;
  std::size_t span = e.span >= 1 && e.span <= room ? e.span : 1;
  if (nvs::is_kind(e.type, nvs::type_kind::string) || nvs::is_kind(e.type, nvs::type_kind::blob) ||
      nvs::is_kind(e.type, nvs::type_kind::blob_data)) {
    // Where the span field is damaged, the data its size says still follows.
    const std::size_t size = static_cast<std::size_t>(e.data[0] | (e.data[1] << 8));
    span = std::max(span, std::min(room, 1 + (size + nvs::entry_bytes - 1) / nvs::entry_bytes));
  }
  return span;
}

// The item an entry and its span would be, for the rules that pick what to forget: its
// namespace by the names the table gives its index, its value from the bytes after it.
nvs::item as_item(const reader& part, std::uint64_t page, std::size_t i, const raw_entry& e, std::size_t span,
                  const std::string& name_space) {
  nvs::item it;
  it.ns_index = e.ns;
  it.name_space = name_space;
  it.key = e.key;
  it.type = e.type;
  it.bits = le64(e.data, 0);
  if (span > 1) {
    const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(e.data[0] | (e.data[1] << 8)),
                                                   (span - 1) * nvs::entry_bytes);
    it.value = part.read_bytes(page + nvs::first_entry_at + (i + 1) * nvs::entry_bytes, size);
    it.size = it.value.size();
    if (e.type == nvs::type_string) {
      it.text.assign(it.value.begin(), std::find(it.value.begin(), it.value.end(), std::uint8_t{0}));
      it.value.clear();
    }
  }
  return it;
}

// What an app reads of a partition, held as a digest: each item's value, the name it opens
// its namespace by and where its entries lie, in the order read, and the error start-up
// gives. Two readings alike have the same one.
struct reading_digest {
  std::uint64_t items = 0;
  std::string failure;
  bool operator==(const reading_digest&) const = default;
};

reading_digest digest_of(const std::vector<std::uint8_t>& bytes, const std::string& name, const nvs::nvs_code& code,
                         const std::function<void(const nvs::item&)>& each = {}) {
  reading_digest d;
  const auto mix = [&](std::uint64_t v) {
    d.items = (d.items ^ v) * 0x9E3779B97F4A7C15ull;
    d.items ^= d.items >> 29;
  };
  const memory_source source(bytes, name);
  d.failure = nvs::read(source, 0, bytes.size(), [&](const nvs::item& it) {
    nvs::item placed;
    placed.key = it.name_space;  // the name it opens the namespace by, as a value of its own
    mix(nvs::value_digest(it));
    mix(nvs::value_digest(placed));
    for (const nvs::entry_ref& r : it.entries) mix(r.page << 16 | std::uint64_t{r.index} << 8 | r.span);
    mix(it.entries.size());
    if (each) each(it);
  }, code).startup_failure;
  return d;
}

// A namespace index and a key, as one array of bytes.
using full_key = std::array<std::uint8_t, 17>;
full_key full_key_of(std::uint8_t ns, const std::string& key) {
  full_key k{};
  k[0] = ns;
  std::copy_n(key.begin(), std::min<std::size_t>(key.size(), 16), k.begin() + 1);
  return k;
}

}  // namespace

nvs_erasure erase_nvs_items(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
                            const nvs::nvs_code& code, const std::function<bool(const nvs::item&)>& select) {
  nvs_erasure out;
  const std::uint64_t held = dump.size() > offset ? std::min(dump.size() - offset, size) : 0;
  const std::uint64_t pages = held / nvs::page_size;
  if (pages == 0) return out;
  std::vector<std::uint8_t> part(static_cast<std::size_t>(pages * nvs::page_size));
  reader(dump, offset, offset + part.size()).read(offset, part);
  bool changed = false;
  const auto bitmap = [&](std::uint64_t page) {
    return std::span<std::uint8_t>(part).subspan(static_cast<std::size_t>(page) + nvs::header_bytes, nvs::bitmap_bytes);
  };
  const auto state_at = [&](std::uint64_t page, std::size_t i) { return nvs::state_in(bitmap(page), i); };
  const auto erase = [&](const nvs::entry_ref& e) {
    for (std::size_t i = e.index; i < std::size_t{e.index} + e.span && i < nvs::entries_per_page; ++i) {
      changed = changed || state_at(e.page, i) != entry_state::erased;
      nvs::set_state_in(bitmap(e.page), i, entry_state::erased);
    }
  };
  // Flash only clears bits, so zeros can be written over any entry: start-up reads no entry
  // whose state is erased, nor any of a page it takes for corrupt.
  const auto zero = [&](std::uint64_t page, std::size_t i) {
    const auto at = static_cast<std::ptrdiff_t>(page + nvs::first_entry_at + i * nvs::entry_bytes);
    std::fill_n(part.begin() + at, nvs::entry_bytes, std::uint8_t{0});
  };
  nvs::entry_ref last_before;
  std::vector<std::pair<std::string, std::uint8_t>> namespaces;  // as the app's nvs_open finds them
  {
    const memory_source source(part, dump.name());
    const nvs::contents c = nvs::read(source, 0, part.size(), [](const nvs::item&) {}, code);
    last_before = c.last_item;
    namespaces = c.namespaces;
  }
  const auto same_entry = [](const nvs::entry_ref& a, const nvs::entry_ref& b) {
    return a.span != 0 && b.span != 0 && a.page == b.page && a.index == b.index;
  };
  // What the app reads of the items that stay, in the dump as it is: whether one of them lies
  // at an entry, or has a namespace index and key. Asked only where the erasures leave
  // another last item, so the dump is read again then rather than its items held.
  const auto kept_before = [&](const std::function<bool(const nvs::item&)>& matches) {
    bool any = false;
    nvs::read(dump, offset, part.size(), [&](const nvs::item& it) { any = any || (!select(it) && matches(it)); }, code);
    return any;
  };
  std::vector<full_key> forgotten;  // namespace index and key of each item erased
  // Each round erases at least one entry of a finite partition, so the rounds end.
  for (;;) {
    std::vector<nvs::entry_ref> picked;
    const memory_source source(part, dump.name());
    const nvs::contents c = nvs::read(source, 0, part.size(), [&](const nvs::item& it) {
      if (!select(it)) return;
      out.erased.push_back(it.qualified_key());
      forgotten.push_back(full_key_of(it.ns_index, it.key));
      picked.insert(picked.end(), it.entries.begin(), it.entries.end());
    }, code);
    changed = false;
    for (const nvs::entry_ref& e : picked) erase(e);
    // Start-up takes the last item of the last page for a new value whose old copy a power
    // loss left, and erases the copy in an earlier page. Once the entries after it are
    // erased, a stale copy of a kept key (one the app never read: an older or damaged
    // duplicate) can become that last item and cost the copy the app reads. The stale copy
    // goes too: no app reads it, and the setting stays. A last item the dump already had
    // is left alone: start-up erases the same older copy on the clone as on the board (on
    // the board it may be what lets the app read a newer copy in a later page), and
    // erasing it would bring that older copy back.
    const nvs::entry_ref last = c.last_item;
    const auto lies_at_last = [&](const nvs::item& it) {
      return std::any_of(it.entries.begin(), it.entries.end(), [&](const nvs::entry_ref& r) {
        return same_entry({r.page - offset, r.index, r.span}, last);
      });
    };
    if (last.span != 0 && !same_entry(last, last_before) && !kept_before(lies_at_last)) {
      const reader entries(source);
      const std::uint64_t at = last.page + nvs::first_entry_at + std::uint64_t{last.index} * nvs::entry_bytes;
      bool stale_copy = false;
      if (c.last_item_ns == 0 && entries.u8(at + 1) == nvs::type_u8) {
        // A namespace's entry: nvs_open takes a name's first entry, so a later one of the
        // same name (this one, in the last page) opens nothing, and erasing it costs nothing;
        // left last, start-up would erase the first, and the app would open another index.
        const std::uint8_t index = entries.u8(at + 24);
        const auto named = static_cast<std::size_t>(std::count_if(namespaces.begin(), namespaces.end(), [&](const auto& n) {
          return n.first == c.last_item_key;
        }));
        // The reader lists no namespace of index 0 or 0xFF; any other is there, last.
        stale_copy = named > (index != 0 && index != 0xFF ? 1 : 0);
      } else {
        stale_copy = kept_before([&](const nvs::item& it) { return it.ns_index == c.last_item_ns && it.key == c.last_item_key; });
      }
      if (stale_copy) erase(last);
    }
    if (!changed) break;
  }
  std::sort(forgotten.begin(), forgotten.end());

  // What is erased still holds its bytes: every copy of what the clone forgets, the items
  // just erased, their older copies and the damaged ones, is cleared to zeros.
  std::array<std::vector<std::string>, 256> names;
  for (const auto& [name, index] : namespaces) names[index].push_back(name);
  const memory_source source(part, dump.name());
  const reader entries(source);
  const auto forgets = [&](std::uint64_t page, std::size_t i, const raw_entry& e, std::size_t span) {
    if (e.ns == 0 || e.key.empty()) return false;  // the namespace table's own entries stay
    if (std::binary_search(forgotten.begin(), forgotten.end(), full_key_of(e.ns, e.key))) return true;
    if (names[e.ns].empty()) return select(as_item(entries, page, i, e, span, ""));
    return std::any_of(names[e.ns].begin(), names[e.ns].end(), [&](const std::string& name) {
      return select(as_item(entries, page, i, e, span, name));
    });
  };
  // The entries the app reads, by page, and the reading a clearing must leave as it is.
  std::vector<std::bitset<nvs::entries_per_page>> read_entries(static_cast<std::size_t>(pages));
  const reading_digest reading = digest_of(part, dump.name(), code, [&](const nvs::item& it) {
    for (const nvs::entry_ref& r : it.entries) {
      for (std::size_t k = r.index; k < std::size_t{r.index} + r.span && k < nvs::entries_per_page; ++k) {
        read_entries[static_cast<std::size_t>(r.page / nvs::page_size)].set(k);
      }
    }
  });
  for (std::uint64_t page = 0; page < part.size(); page += nvs::page_size) {
    const page_kind kind = kind_of(std::span<const std::uint8_t>(part).subspan(static_cast<std::size_t>(page), nvs::page_size));
    if (kind == page_kind::erased) continue;
    // The run of entries an active page holds after its last state change (a write the
    // power cut before its state was set): Page::load erases it before anything else.
    std::size_t cut_from = nvs::entries_per_page, cut_to = nvs::entries_per_page;
    if (kind == page_kind::loaded_active) {
      for (std::size_t i = 0; i < nvs::entries_per_page && cut_from == nvs::entries_per_page; ++i) {
        if (state_at(page, i) == entry_state::empty) cut_from = i;
      }
      cut_to = cut_from;
      while (cut_to < nvs::entries_per_page &&
             entries.le32(page + nvs::first_entry_at + cut_to * nvs::entry_bytes) != 0xFFFFFFFF) {
        ++cut_to;
      }
    }
    for (std::size_t i = 0; i < nvs::entries_per_page; ++i) {
      const raw_entry e = raw_at(entries, page, i);
      const std::size_t span = span_of(e, i);
      if (!forgets(page, i, e, span)) continue;
      // Which of its entries can go: in a page start-up takes for corrupt, all; where it
      // reads the bitmap, those erased, in a full page those never written too, in the
      // active page those of its cut run (the free entries after it are where the firmware
      // writes next, and must stay erased flash).
      const auto clearable = [&](std::size_t k) {
        if (kind == page_kind::not_loaded) return true;
        // The entry where Page::load's search for a cut write stops (it begins 0xFFFFFFFF)
        // is where the firmware writes next: it stays erased flash.
        if (kind == page_kind::loaded_active && k == cut_to) return false;
        const entry_state state = state_at(page, k);
        if (state == entry_state::erased) return true;
        if (state != entry_state::empty) return false;
        return kind == page_kind::loaded_full || (k >= cut_from && k < cut_to);
      };
      const entry_state state = kind == page_kind::not_loaded ? entry_state::erased : state_at(page, i);
      if (state == entry_state::written || (state == entry_state::empty && clearable(i) && kind == page_kind::loaded_active)) {
        // A copy start-up still reads, the app not (a stale duplicate, a damaged entry,
        // one its code cannot look up), or a cut write: erased as nvs_erase_key would,
        // where that leaves what the app reads as it was.
        if (!read_entries[static_cast<std::size_t>(page / nvs::page_size)].test(i)) {
          // Only this page changes: it is put back where the reading would not stay.
          const auto page_at = part.begin() + static_cast<std::ptrdiff_t>(page);
          const std::vector<std::uint8_t> saved(page_at, page_at + nvs::page_size);
          for (std::size_t k = i; k < i + span; ++k) {
            const entry_state s = state_at(page, k);
            if (kind == page_kind::loaded_active && k == cut_to) continue;
            if (s == entry_state::written || (s == entry_state::empty && k >= cut_from && k < cut_to)) {
              erase({page, static_cast<std::uint8_t>(k), 1});
            } else if (!clearable(k)) {
              continue;
            }
            zero(page, k);
          }
          if (!(digest_of(part, dump.name(), code) == reading)) std::copy(saved.begin(), saved.end(), page_at);
        }
        continue;
      }
      // Each entry of the span is looked at again as a header of its own: a damaged span
      // may cover another copy.
      for (std::size_t k = i; k < i + span; ++k) {
        if (clearable(k)) zero(page, k);
      }
    }
  }

  out.patches = differences(dump, offset, part);
  return out;
}

}  // namespace flashimg
