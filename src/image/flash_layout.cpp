#include "image/flash_layout.h"

#include <algorithm>

namespace flashimg {

namespace {

constexpr region_names region_name_rows[] = {
    // kind, the map's, the split's file, --json's, in messages
    {region_kind::bootloader, "bootloader", "bootloader.bin", "bootloader", "the bootloader"},
    {region_kind::table, "table", "partition-table.bin", "table", "the table"},
    {region_kind::partition, nullptr, nullptr, "partition", "the partition"},
    {region_kind::gap, "(gap)", "gap-", "gap", "the data at"},
};

}  // namespace

const region_names& names_of(region_kind kind) {
  for (const region_names& row : region_name_rows) {
    if (row.kind == kind) return row;
  }
  return region_name_rows[std::size(region_name_rows) - 1];
}

flash_layout lay_out(const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
                     std::uint64_t table_offset, std::optional<std::uint64_t> bootloader_at,
                     std::uint64_t dump_size) {
  flash_layout layout;
  layout.boot_found = bootloader_at.has_value();
  layout.boot = {bootloader_at.value_or(0), table_offset};
  for (const esp_partition_info_t& e : parts) {
    if (e.pos.offset >= layout.boot.begin && e.pos.offset < layout.boot.end) layout.boot.end = e.pos.offset;
  }
  layout.table = {table_offset, table_offset + sector_size};

  std::vector<flash_region> claimed;
  if (layout.boot_found) claimed.push_back(layout.boot);
  claimed.push_back(layout.table);
  for (const esp_partition_info_t& e : parts) claimed.push_back({e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size});
  std::stable_sort(claimed.begin(), claimed.end(),
                   [](const flash_region& a, const flash_region& b) { return a.begin < b.begin; });
  std::uint64_t at = 0;
  for (std::size_t k = 0; k <= claimed.size(); ++k) {
    const std::uint64_t next = k < claimed.size() ? claimed[k].begin : std::max(dump_size, at);
    if (at < next) layout.gaps.push_back({at, next});
    if (k < claimed.size()) at = std::max(at, claimed[k].end);
  }
  layout.erased = plan.blank_ranges(parts);

  std::vector<layout_region>& regions = layout.regions_;
  if (layout.boot_found) regions.push_back({region_kind::bootloader, layout.boot.begin, layout.boot.end});
  regions.push_back({region_kind::table, layout.table.begin, layout.table.end});
  for (std::size_t i = 0; i < parts.size(); ++i) {
    regions.push_back({region_kind::partition, parts[i].pos.offset, std::uint64_t{parts[i].pos.offset} + parts[i].pos.size, i});
  }
  for (const flash_region& gap : layout.gaps) regions.push_back({region_kind::gap, gap.begin, gap.end});
  std::stable_sort(regions.begin(), regions.end(),
                   [](const layout_region& a, const layout_region& b) { return a.begin < b.begin; });
  return layout;
}

}  // namespace flashimg
