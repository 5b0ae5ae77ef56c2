// Which bytes of a range hold data, that is, are not 0xFF as erased flash is: what the map's
// bars show and what -v says an image leaves out past its end. Both read all of a range,
// which may be most of a large dump, so the count keeps up with the read.
#pragma once

#include <cstdint>

#include "base/byte_source.h"

namespace flashimg {

struct data_extent {
  std::uint64_t bytes = 0;  // how many
  std::uint64_t first = 0;  // the first of them
  std::uint64_t end = 0;    // just past the last; first == end where there is none
};

// [begin, end) of the reader's range (what lies outside the range is not counted). A long
// range is split among a few threads, each reading its part through the source's scan, so
// the source must take reads from several threads at once (as every source here does).
// Throws as the source's reads do, from whichever part met the failure.
data_extent find_data(const reader& range, std::uint64_t begin, std::uint64_t end);

}  // namespace flashimg
