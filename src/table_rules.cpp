/*
 * When the table data read does not start as a partition table, searches the dump for one and
 * warns with the option that reads it.
 */
#include "bytes.h"
#include "dump_rules.h"

namespace flashimg {

void find_table_elsewhere(const dump_survey& s, dump_report& r) {
  // Both tests must pass to skip the search.
  if (table_end(s.partition_data) != 0 && le16(s.partition_data) == magic_partition) return;
  if (const std::optional<std::uint64_t> offset = find_checked_table(s.dump, s.table_offset)) {
    r.warn("a partition table with a matching checksum is at " + hex(*offset) + ", not at " + hex(s.table_offset) +
           ": run flashimg with --partition-table-offset " + hex(*offset) + " to read that one");
  }
}

}  // namespace flashimg
