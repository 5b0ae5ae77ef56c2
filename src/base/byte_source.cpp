#include "base/byte_source.h"

#include <algorithm>

namespace flashimg {

void memory_source::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!in_range(offset, out.size(), bytes_.size())) throw past_end{offset, out.size(), bytes_.size()};
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
}

reader::reader(const byte_source& source, std::uint64_t begin, std::uint64_t end)
    : source_(&source), end_(std::min(end, source.size())) {
  begin_ = std::min(begin, end_);
}

void reader::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!holds(offset, out.size())) throw past_end{offset, out.size(), end_};
  source_->read(offset, out);
}

std::vector<std::uint8_t> reader::read_bytes(std::uint64_t offset, std::size_t length) const {
  if (!holds(offset, length)) throw past_end{offset, length, end_};
  std::vector<std::uint8_t> out(length);
  source_->read(offset, out);
  return out;
}

}  // namespace flashimg
