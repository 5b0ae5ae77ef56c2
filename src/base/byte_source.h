// Where the parsers read the dump: a byte source (the dump's file, or bytes in memory for
// the tests and the fuzz target) and a reader bounded to one range of it, which fails every
// read that would pass the range's end. Offsets are the source's own, so flash addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace flashimg {

class byte_source {
 public:
  virtual ~byte_source() = default;
  virtual std::uint64_t size() const = 0;
  // The name errors give: the dump's path.
  virtual const std::string& name() const = 0;
  // Fills out from offset; the range lies inside size(). Throws error where a file cannot be
  // read or has become shorter.
  virtual void read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;

  using piece_fn = std::function<void(std::span<const std::uint8_t>)>;
  // Hands [offset, offset + length) to each in order, at most scan_piece bytes at a time; the
  // range lies inside size(). A source that holds its bytes hands them where they lie; this
  // one reads each piece into a buffer first. Throws as read does.
  virtual void scan(std::uint64_t offset, std::uint64_t length, const piece_fn& each) const;
  static constexpr std::size_t scan_piece = 0x10000;

  // A source for [offset, offset + length) of this one (same offsets, the rest read from
  // this one) that reads its bytes where they lie instead of copying them; nullptr where
  // this one cannot, or need not. It must not outlive this one. Its scans, one thread's at a
  // time, keep what they read mapped for a MiB or so only: a long range is scanned once.
  virtual std::unique_ptr<byte_source> mapped(std::uint64_t offset, std::uint64_t length) const;

  // Makes [offset, offset + length) quicker for another thread to read later, where this
  // source can (a map brings its pages in); best effort, it never fails.
  virtual void read_ahead(std::uint64_t offset, std::uint64_t length) const;

  // [offset, offset + length) where this source holds it in memory, unchanging as long as
  // the source lives, so that a reader may keep pointers into it instead of copies; empty
  // where the source reads its bytes from elsewhere. The range lies inside size(). A map of
  // a file holds its bytes too, but a file cut short under it reads zeros from the cut on:
  // a reader of held bytes asks confirm_held() once it has what it read.
  virtual std::span<const std::uint8_t> held(std::uint64_t offset, std::uint64_t length) const;
  // Throws error where what held() gave may not have been the source's bytes (a file cut
  // short under its map); nothing for a source whose bytes cannot change.
  virtual void confirm_held() const;
  // The memory [offset, offset + length) of held()'s bytes takes goes back to the system
  // where it can (a map's pages to the page cache); the bytes stay where they are and read
  // the same. Best effort.
  virtual void release(std::uint64_t offset, std::uint64_t length) const;

 protected:
  // What scan does for a source that holds its bytes: hands bytes to each, at most
  // scan_piece bytes at a time, where they lie.
  static void scan_in_place(std::span<const std::uint8_t> bytes, const piece_fn& each);
};

class memory_source final : public byte_source {
 public:
  memory_source(std::span<const std::uint8_t> bytes, std::string name)
      : bytes_(bytes), name_(std::move(name)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  const std::string& name() const override { return name_; }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  void scan(std::uint64_t offset, std::uint64_t length, const piece_fn& each) const override;
  std::span<const std::uint8_t> held(std::uint64_t offset, std::uint64_t length) const override {
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::string name_;
};

// Another source with some of its bytes replaced: what an image holds where an edit changed
// the dump. The patches (which must outlive this) lie in offset order, none overlapping.
class patched_source final : public byte_source {
 public:
  patched_source(const byte_source& base, std::span<const byte_patch> patches) : base_(base), patches_(patches) {}
  std::uint64_t size() const override { return base_.size(); }
  const std::string& name() const override { return base_.name(); }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  // With no patch, the base's own map: the same bytes.
  std::unique_ptr<byte_source> mapped(std::uint64_t offset, std::uint64_t length) const override;

 private:
  const byte_source& base_;
  std::span<const byte_patch> patches_;
};

// One patch per run of bytes that differ from what source holds from offset on: where bytes,
// an edited copy of that range, changes it. The range is read again, a piece at a time.
std::vector<byte_patch> differences(const byte_source& source, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// A read that would pass the end of a reader's range: where it started, how long it was,
// and where the range ends. Parsers catch it to say what is truncated.
struct past_end {
  std::uint64_t offset;
  std::uint64_t length;
  std::uint64_t end;
};

// [begin, end) of a source, end never past the source's size.
class reader {
 public:
  reader(const byte_source& source, std::uint64_t begin, std::uint64_t end);
  explicit reader(const byte_source& source) : reader(source, 0, source.size()) {}

  const byte_source& source() const { return *source_; }
  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }

  // Whether [offset, offset + length) lies inside the range.
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return offset >= begin_ && in_range(offset, length, end_);
  }

  // Fills out from offset; throws past_end where the range does not hold it.
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Hands [offset, offset + length) to each, a piece at a time (byte_source::scan); throws
  // past_end where the range does not hold it, before any piece.
  void scan(std::uint64_t offset, std::uint64_t length, const byte_source::piece_fn& each) const;

  template <std::size_t N>
  std::array<std::uint8_t, N> read_array(std::uint64_t offset) const {
    std::array<std::uint8_t, N> out;
    read(offset, out);
    return out;
  }
  // length bytes at offset, checked before anything is allocated.
  std::vector<std::uint8_t> read_bytes(std::uint64_t offset, std::size_t length) const;

  std::uint8_t u8(std::uint64_t offset) const { return read_array<1>(offset)[0]; }
  std::uint16_t le16(std::uint64_t offset) const { return flashimg::le16(read_array<2>(offset)); }
  std::uint32_t le32(std::uint64_t offset) const { return flashimg::le32(read_array<4>(offset)); }

 private:
  const byte_source* source_;
  std::uint64_t begin_;
  std::uint64_t end_;
};

}  // namespace flashimg
