#include "formats/nvs_edit.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/bytes.h"
#include "base/crc32.h"
#include "base/data_count.h"

namespace flashimg {

namespace {

constexpr std::uint8_t entry_erased = 0b00;
constexpr std::uint8_t entry_written = 0b10;
constexpr std::uint8_t entry_empty = 0b11;

// A page as Page::load takes it: one whose entries it reads (active, full or freeing, its
// header's CRC good), or one it takes for corrupt and erases before it ever writes it (a
// header that fails, a state of none of those, an uninitialized header over bytes that are
// not all erased). An erased page holds nothing.
enum class page_kind { loaded_active, loaded_full, not_loaded, erased };

page_kind kind_of(const reader& part, std::uint64_t page) {
  const std::uint32_t state = part.le32(page);
  if (state == nvs::state_empty) {
    return find_data(part, page, page + nvs::page_size).bytes == 0 ? page_kind::erased : page_kind::not_loaded;
  }
  std::array<std::uint8_t, 24> covered;
  part.read(page + 4, covered);
  if (crc32(0xFFFFFFFF, covered) != part.le32(page + 28)) return page_kind::not_loaded;
  if (state == nvs::state_active) return page_kind::loaded_active;
  if (state == nvs::state_full || state == nvs::state_freeing) return page_kind::loaded_full;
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

bool same_reading(const std::vector<nvs::item>& a, const std::vector<nvs::item>& b) {
  const auto same_ref = [](const nvs::entry_ref& x, const nvs::entry_ref& y) {
    return x.page == y.page && x.index == y.index && x.span == y.span;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const nvs::item& x, const nvs::item& y) {
    return x.ns_index == y.ns_index && x.name_space == y.name_space && x.key == y.key && x.type == y.type &&
           x.bits == y.bits && x.text == y.text && x.value == y.value &&
           std::equal(x.entries.begin(), x.entries.end(), y.entries.begin(), y.entries.end(), same_ref);
  });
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
  const std::vector<std::uint8_t> before = part;
  bool changed = false;
  const auto state_at = [&](std::uint64_t page, std::size_t i) {
    return static_cast<std::uint8_t>((part[static_cast<std::size_t>(page) + nvs::header_bytes + i / 4] >> ((i % 4) * 2)) & 0b11);
  };
  const auto erase = [&](const nvs::entry_ref& e) {
    for (std::size_t i = e.index; i < std::size_t{e.index} + e.span && i < nvs::entries_per_page; ++i) {
      std::uint8_t& b = part[static_cast<std::size_t>(e.page) + nvs::header_bytes + i / 4];
      const std::uint8_t cleared = static_cast<std::uint8_t>(b & ~(0b11 << ((i % 4) * 2)));
      changed = changed || cleared != b;
      b = cleared;
    }
  };
  // Flash only clears bits, so zeros can be written over any entry: start-up reads no entry
  // whose state is erased, nor any of a page it takes for corrupt.
  const auto zero = [&](std::uint64_t page, std::size_t i) {
    const auto at = static_cast<std::ptrdiff_t>(page + nvs::first_entry_at + i * nvs::entry_bytes);
    std::fill_n(part.begin() + at, nvs::entry_bytes, std::uint8_t{0});
  };
  // Where the app reads each item that stays, by namespace index and key.
  std::vector<nvs::item> kept;
  nvs::entry_ref last_before;
  std::vector<std::pair<std::string, std::uint8_t>> namespaces;  // as the app's nvs_open finds them
  {
    const memory_source source(part, dump.name());
    const nvs::contents c = nvs::read(source, 0, part.size(), [&](const nvs::item& it) {
      if (!select(it)) kept.push_back(it);
    }, code);
    last_before = c.last_item;
    namespaces = c.namespaces;
  }
  const auto same_entry = [](const nvs::entry_ref& a, const nvs::entry_ref& b) {
    return a.span != 0 && b.span != 0 && a.page == b.page && a.index == b.index;
  };
  const auto read_by_kept = [&](const nvs::entry_ref& e) {
    return std::any_of(kept.begin(), kept.end(), [&](const nvs::item& it) {
      return std::any_of(it.entries.begin(), it.entries.end(), [&](const nvs::entry_ref& r) { return same_entry(r, e); });
    });
  };
  std::set<std::pair<std::uint8_t, std::string>> forgotten;  // namespace index and key of each item erased
  // Each round erases at least one entry of a finite partition, so the rounds end.
  for (;;) {
    std::vector<nvs::item> picked;
    const memory_source source(part, dump.name());
    const nvs::contents c = nvs::read(source, 0, part.size(), [&](const nvs::item& it) {
      if (select(it)) picked.push_back(it);
    }, code);
    changed = false;
    for (const nvs::item& it : picked) {
      out.erased.push_back(it.qualified_key());
      forgotten.emplace(it.ns_index, it.key);
      for (const nvs::entry_ref& e : it.entries) erase(e);
    }
    // Start-up takes the last item of the last page for a new value whose old copy a power
    // loss left, and erases the copy in an earlier page. Once the entries after it are
    // erased, a stale copy of a kept key (one the app never read: an older or damaged
    // duplicate) can become that last item and cost the copy the app reads. The stale copy
    // goes too: no app reads it, and the setting stays. A last item the dump already had
    // is left alone: start-up erases the same older copy on the clone as on the board (on
    // the board it may be what lets the app read a newer copy in a later page), and
    // erasing it would bring that older copy back.
    if (c.last_item.span != 0 && !same_entry(c.last_item, last_before) && !read_by_kept(c.last_item)) {
      bool stale_copy = std::any_of(kept.begin(), kept.end(), [&](const nvs::item& it) {
        return it.ns_index == c.last_item_ns && it.key == c.last_item_key;
      });
      const reader entries(source);
      const std::uint64_t at = c.last_item.page + nvs::first_entry_at + std::uint64_t{c.last_item.index} * nvs::entry_bytes;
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
      }
      if (stale_copy) erase(c.last_item);
    }
    if (!changed) break;
  }

  // What is erased still holds its bytes: every copy of what the clone forgets, the items
  // just erased, their older copies and the damaged ones, is cleared to zeros.
  std::array<std::vector<std::string>, 256> names;
  for (const auto& [name, index] : namespaces) names[index].push_back(name);
  const memory_source source(part, dump.name());
  const reader entries(source);
  const auto forgets = [&](std::uint64_t page, std::size_t i, const raw_entry& e, std::size_t span) {
    if (e.ns == 0 || e.key.empty()) return false;  // the namespace table's own entries stay
    if (forgotten.count({e.ns, e.key}) != 0) return true;
    if (names[e.ns].empty()) return select(as_item(entries, page, i, e, span, ""));
    return std::any_of(names[e.ns].begin(), names[e.ns].end(), [&](const std::string& name) {
      return select(as_item(entries, page, i, e, span, name));
    });
  };
  const auto read_now = [&](const std::vector<std::uint8_t>& bytes, std::string& failure) {
    std::vector<nvs::item> items;
    const memory_source now(bytes, dump.name());
    failure = nvs::read(now, 0, bytes.size(), [&](const nvs::item& it) { items.push_back(it); }, code).startup_failure;
    return items;
  };
  std::string failure;
  const std::vector<nvs::item> reading = read_now(part, failure);
  for (std::uint64_t page = 0; page < part.size(); page += nvs::page_size) {
    const page_kind kind = kind_of(entries, page);
    if (kind == page_kind::erased) continue;
    // The run of entries an active page holds after its last state change (a write the
    // power cut before its state was set): Page::load erases it before anything else.
    std::size_t cut_from = nvs::entries_per_page, cut_to = nvs::entries_per_page;
    if (kind == page_kind::loaded_active) {
      for (std::size_t i = 0; i < nvs::entries_per_page && cut_from == nvs::entries_per_page; ++i) {
        if (state_at(page, i) == entry_empty) cut_from = i;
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
        const std::uint8_t state = state_at(page, k);
        if (state == entry_erased) return true;
        if (state != entry_empty) return false;
        return kind == page_kind::loaded_full || (k >= cut_from && k < cut_to);
      };
      const std::uint8_t state = kind == page_kind::not_loaded ? entry_erased : state_at(page, i);
      if (state == entry_written || (state == entry_empty && clearable(i) && kind == page_kind::loaded_active)) {
        // A copy start-up still reads, the app not (a stale duplicate, a damaged entry,
        // one its code cannot look up), or a cut write: erased as nvs_erase_key would,
        // where that leaves what the app reads as it was.
        if (std::none_of(reading.begin(), reading.end(), [&](const nvs::item& it) {
              return std::any_of(it.entries.begin(), it.entries.end(), [&](const nvs::entry_ref& r) {
                return r.page == page && i >= r.index && i < std::size_t{r.index} + r.span;
              });
            })) {
          const std::vector<std::uint8_t> saved = part;
          for (std::size_t k = i; k < i + span; ++k) {
            const std::uint8_t s = state_at(page, k);
            if (kind == page_kind::loaded_active && k == cut_to) continue;
            if (s == entry_written || (s == entry_empty && k >= cut_from && k < cut_to)) {
              erase({page, static_cast<std::uint8_t>(k), 1});
            } else if (!clearable(k)) {
              continue;
            }
            zero(page, k);
          }
          std::string now_failure;
          if (!same_reading(read_now(part, now_failure), reading) || now_failure != failure) {
            std::copy(saved.begin(), saved.end(), part.begin());
          }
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

  // One patch per run of changed bytes.
  for (std::size_t b = 0; b < part.size();) {
    if (part[b] == before[b]) {
      ++b;
      continue;
    }
    byte_patch run{offset + b, {}};
    for (; b < part.size() && part[b] != before[b]; ++b) run.bytes.push_back(part[b]);
    out.patches.push_back(std::move(run));
  }
  return out;
}

}  // namespace flashimg
