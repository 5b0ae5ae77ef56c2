// --files: every file of the filesystems a dump's data partitions hold (or of a filesystem
// image given alone), one line each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks/filesystems.h"
#include "outputs/dump_context.h"

namespace flashimg {

// Each file as "LABEL<TAB>PATH<TAB>SIZE<TAB>MTIME", in table order, then path order; the
// checks' warnings (and the filesystems') go to standard error first. A filesystem that the
// dump cuts is listed as far as it reads, then fails the dump.
void list_files(dump_context& ctx);

// A modification time as the line gives it: 2024-05-01T12:34:56, as the format keeps it
// (FAT the writer's local time, the others UTC seconds); "-" where there is none.
std::string mtime_text(const std::optional<std::int64_t>& mtime);

// Fails the dump where a filesystem of found lies in a partition the dump cuts, naming it and
// the read_flash that reads the whole flash.
void refuse_cut_filesystems(const dump_context& ctx, const std::vector<partition_filesystem>& found);

}  // namespace flashimg
