// Changes to an NVS partition's bytes as ESP-IDF's nvs_erase_key makes them: an item's entry
// and the entries of its span (and a version-2 blob's index and chunks) set to erased in
// their page's bitmap, nothing else. Flash only clears bits, so an erase clears the two bits
// of each entry and leaves every other byte as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "formats/nvs.h"

namespace flashimg {

struct nvs_erasure {
  std::vector<byte_patch> patches;  // in offset order, one byte each
  std::vector<std::string> erased;  // "namespace key" of each item erased, in the order stored
};

// Erases, in the NVS partition [offset, offset + size) of dump as code reads it, every item
// select picks, then reads it again and erases what select picks there too (an older copy of
// a key shows once the copy the app read is gone), until none is left. A stale copy of a key
// that stays, which the erasures would leave the last page's last item, is erased too: the
// next start-up would otherwise erase the copy the app reads (not listed in erased).
nvs_erasure erase_nvs_items(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
                            const nvs::nvs_code& code, const std::function<bool(const nvs::item&)>& select);

}  // namespace flashimg
