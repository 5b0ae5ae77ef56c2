#include "base/byte_source.h"

#include <algorithm>

namespace flashimg {

void memory_source::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!in_range(offset, out.size(), bytes_.size())) throw past_end{offset, out.size(), bytes_.size()};
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
}

void byte_source::scan(std::uint64_t offset, std::uint64_t length, const piece_fn& each) const {
  // Sized for the first piece, which is the largest: a scan of 0x18000 bytes reads 0x10000, then
  // 0x8000. Every piece reuses this buffer, so a span handed to each holds its bytes only until
  // the next read.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, scan_piece)));
  for (std::uint64_t done = 0; done < length;) {
    const auto piece = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(length - done, scan_piece)));
    read(offset + done, piece);
    each(piece);
    done += piece.size();
  }
}

std::unique_ptr<byte_source> byte_source::mapped(std::uint64_t, std::uint64_t) const { return nullptr; }

std::span<const std::uint8_t> byte_source::held(std::uint64_t, std::uint64_t) const { return {}; }

void byte_source::confirm_held() const {}

void byte_source::release(std::uint64_t, std::uint64_t) const {}

void byte_source::read_ahead(std::uint64_t, std::uint64_t) const {}

void byte_source::scan_in_place(std::span<const std::uint8_t> bytes, const piece_fn& each) {
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t piece = std::min(bytes.size() - done, scan_piece);
    each(bytes.subspan(done, piece));
    done += piece;
  }
}

void memory_source::scan(std::uint64_t offset, std::uint64_t length, const piece_fn& each) const {
  if (!in_range(offset, length, bytes_.size())) throw past_end{offset, length, bytes_.size()};
  scan_in_place(bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)), each);
}

void patched_source::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  base_.read(offset, out);
  const std::uint64_t end = offset + out.size();
  // The first patch that ends past offset, then each that begins before end.
  auto p = std::partition_point(patches_.begin(), patches_.end(),
                                [&](const byte_patch& q) { return q.offset + q.bytes.size() <= offset; });
  for (; p != patches_.end() && p->offset < end; ++p) {
    const std::uint64_t from = std::max(p->offset, offset);
    const std::uint64_t to = std::min<std::uint64_t>(p->offset + p->bytes.size(), end);
    std::copy(p->bytes.begin() + static_cast<std::ptrdiff_t>(from - p->offset),
              p->bytes.begin() + static_cast<std::ptrdiff_t>(to - p->offset),
              out.begin() + static_cast<std::ptrdiff_t>(from - offset));
  }
}

std::unique_ptr<byte_source> patched_source::mapped(std::uint64_t offset, std::uint64_t length) const {
  return patches_.empty() ? base_.mapped(offset, length) : nullptr;
}

reader::reader(const byte_source& source, std::uint64_t begin, std::uint64_t end)
    : source_(&source), end_(std::min(end, source.size())) {
  // Set here rather than in the initializer list: begin_ is declared before end_, so there it
  // would be computed from an end_ not yet set.
  begin_ = std::min(begin, end_);
}

void reader::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!holds(offset, out.size())) throw past_end{offset, out.size(), end_};
  source_->read(offset, out);
}

void reader::scan(std::uint64_t offset, std::uint64_t length, const byte_source::piece_fn& each) const {
  if (!holds(offset, length)) throw past_end{offset, length, end_};
  source_->scan(offset, length, each);
}

std::vector<std::uint8_t> reader::read_bytes(std::uint64_t offset, std::size_t length) const {
  if (!holds(offset, length)) throw past_end{offset, length, end_};
  std::vector<std::uint8_t> out(length);
  source_->read(offset, out);
  return out;
}

std::vector<byte_patch> differences(const byte_source& source, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::vector<byte_patch> out;
  std::size_t b = 0;
  bool open = false;
  reader(source, offset, offset + bytes.size()).scan(offset, bytes.size(), [&](std::span<const std::uint8_t> piece) {
    for (const std::uint8_t was : piece) {
      if (bytes[b] == was) {
        open = false;
      } else {
        if (!open) out.push_back({offset + b, {}});
        out.back().bytes.push_back(bytes[b]);
        open = true;
      }
      ++b;
    }
  });
  return out;
}

}  // namespace flashimg
