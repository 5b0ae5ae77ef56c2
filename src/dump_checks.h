// The checks of a whole dump that tell, before the user flashes, whether its image will
// boot on another board: the bootloader and the chip, the app images, which app boots, what
// is bound to the source board's keys, what the printed command changes, a table at another
// offset, the flash size, and what the RF fill would erase. Every finding is a warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_io.h"
#include "partition_table.h"

namespace flashimg {

struct dump_report {
  std::vector<std::string> warnings;  // in the order to print them; each one sentence, no prefix
  std::vector<std::string> details;   // --verbose: what was found, a few lines, even when all is well
};

// Checks the dump whose table (read at table_offset) is partition_data. Reads at most the
// bootloader, the app images and a few small areas, a bounded piece at a time. Never throws
// for what the dump holds; a failed read of the dump is thrown as an error.
dump_report check_dump(const dump_file& dump, const partition_data_t& partition_data,
                       std::uint64_t table_offset = 0x8000);

}  // namespace flashimg
