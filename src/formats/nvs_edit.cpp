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
  // Each round erases at least one entry of a finite partition, so the rounds end.
  for (;;) {
    std::vector<nvs::item> picked;
    const memory_source source(part, dump.name());
    nvs::read(source, 0, part.size(), [&](const nvs::item& it) {
      if (select(it)) picked.push_back(it);
    }, code);
    if (picked.empty()) break;
    bool changed = false;
    for (const nvs::item& it : picked) {
      out.erased.push_back(it.qualified_key());
      for (const nvs::entry_ref& e : it.entries) {
        for (std::size_t i = e.index; i < std::size_t{e.index} + e.span && i < nvs::entries_per_page; ++i) {
          std::uint8_t& b = part[static_cast<std::size_t>(e.page) + nvs::header_bytes + i / 4];
          const std::uint8_t cleared = static_cast<std::uint8_t>(b & ~(0b11 << ((i % 4) * 2)));
          changed = changed || cleared != b;
          b = cleared;
        }
      }
    }
    if (!changed) break;
  }
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != before[i]) out.patches.push_back({offset + i, {part[i]}});
  }
  return out;
}

}  // namespace flashimg
