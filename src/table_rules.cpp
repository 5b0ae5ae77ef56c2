#include "bytes.h"
#include "dump_rules.h"

namespace flashimg {

namespace {

constexpr std::uint64_t table_search_end = 0x20000;

// A table whose entries are partitions followed by a matching checksum entry.
bool is_checked_table(const partition_data_t& bytes) {
  const std::size_t end = table_end(bytes);
  if (end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    if (le16(bytes, i * entry_size) != magic_partition) return false;
  }
  return checksum_matches(bytes) == true;
}

}  // namespace

void find_table_elsewhere(const dump_survey& s, dump_report& r) {
  if (table_end(s.partition_data) != 0 && le16(s.partition_data) == magic_partition) return;
  partition_data_t bytes;
  for (std::uint64_t offset = 0; offset <= table_search_end; offset += sector_size) {
    if (offset == s.table_offset || !s.read_at(offset, bytes) || !is_checked_table(bytes)) continue;
    r.warn("a partition table with a matching checksum is at " + hex(offset) + ", not at " + hex(s.table_offset) +
           ": run flashimg with --partition-table-offset " + hex(offset) + " to read that one");
    return;
  }
}

}  // namespace flashimg
