/*
 * Divides the flash into bootloader, table, partitions in address order, unclaimed gaps and the
 * plan's blank ranges; by_address holds indexes into parts, so it is valid only with that same
 * vector.
 */
#include "image/flash_layout.h"

#include <algorithm>

namespace flashimg {

flash_layout lay_out(const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
                     std::uint64_t table_offset, std::optional<std::uint64_t> bootloader_at,
                     std::uint64_t dump_size) {
  flash_layout layout;
  layout.boot_found = bootloader_at.has_value();
  layout.boot = {bootloader_at.value_or(0), table_offset};
  for (const esp_partition_info_t& e : parts) {
    // A partition at 0x6000 cuts a bootloader region of 0x1000 to 0x8000 down to 0x6000.
    if (e.pos.offset >= layout.boot.begin && e.pos.offset < layout.boot.end) layout.boot.end = e.pos.offset;
  }
  layout.table = {table_offset, table_offset + sector_size};

  layout.by_address.resize(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) layout.by_address[i] = i;
  std::stable_sort(layout.by_address.begin(), layout.by_address.end(),
                   [&](std::size_t a, std::size_t b) { return parts[a].pos.offset < parts[b].pos.offset; });

  std::vector<flash_region> claimed;
  if (layout.boot_found) claimed.push_back(layout.boot);
  claimed.push_back(layout.table);
  // Widened to 64 bits so that the end cannot wrap.
  for (const esp_partition_info_t& e : parts) claimed.push_back({e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size});
  std::stable_sort(claimed.begin(), claimed.end(),
                   [](const flash_region& a, const flash_region& b) { return a.begin < b.begin; });
  std::uint64_t at = 0;
  // The extra last round covers the tail up to the dump's end.
  for (std::size_t k = 0; k <= claimed.size(); ++k) {
    const std::uint64_t next = k < claimed.size() ? claimed[k].begin : std::max(dump_size, at);
    if (at < next) layout.gaps.push_back({at, next});
    // The max keeps a region nested in an earlier one from moving at backwards and opening a false
    // gap.
    if (k < claimed.size()) at = std::max(at, claimed[k].end);
  }
  layout.erased = plan.blank_ranges(parts);
  return layout;
}

}  // namespace flashimg
