#include "formats/nvs_edit.h"

#include <algorithm>

#include "base/bytes.h"

namespace flashimg {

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
  const auto erase = [&](const nvs::entry_ref& e) {
    for (std::size_t i = e.index; i < std::size_t{e.index} + e.span && i < nvs::entries_per_page; ++i) {
      std::uint8_t& b = part[static_cast<std::size_t>(e.page) + nvs::header_bytes + i / 4];
      const std::uint8_t cleared = static_cast<std::uint8_t>(b & ~(0b11 << ((i % 4) * 2)));
      changed = changed || cleared != b;
      b = cleared;
    }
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
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != before[i]) out.patches.push_back({offset + i, {part[i]}});
  }
  return out;
}

}  // namespace flashimg
