// A read-only map of a file, so that long ranges of it are read where they lie in the page
// cache instead of copied out of it first. A file cut short under its map would kill the
// run with SIGBUS at the first page past its new end; here that page and the rest of the map
// read as zeros instead, and the map says it was cut, for its reader to throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace flashimg {

class file_map {
 public:
  // [offset, offset + length) of fd; nullopt where it cannot be mapped (an address-space
  // limit, a file system without maps, a length of zero): the file is then read as before.
  static std::optional<file_map> of(int fd, std::uint64_t offset, std::uint64_t length);

  file_map(file_map&& other) noexcept;
  file_map& operator=(file_map&& other) noexcept;
  file_map(const file_map&) = delete;
  file_map& operator=(const file_map&) = delete;
  ~file_map();

  std::span<const std::uint8_t> bytes() const;
  // Whether a read has met the end of a file cut short since it was mapped: what was read of
  // the map from then on is zeros, not the file.
  bool cut() const;
  // Whether the file still holds bytes() up to to, told without a system call where the map
  // goes on past the page to falls in: the first page after to is read, and a file that now
  // ends before it raises there the SIGBUS that marks the map cut. nullopt where the map
  // ends first: the file's own size tells.
  std::optional<bool> holds_up_to(std::size_t to) const;
  // Maps in the pages of bytes() from from to to, so that a reader does not take a fault on
  // each; best effort (a kernel before 5.14 does nothing, and a cut file's pages stay out).
  void populate(std::size_t from, std::size_t to) const;
  // Unmaps the whole pages of bytes() inside [from, to) from the run (the page cache keeps
  // them, for a copy or a read), so that a long map read once does not count them all as
  // the run's memory; a read of them maps them in again. Best effort.
  void drop(std::size_t from, std::size_t to) const;

 private:
  file_map(std::size_t slot, std::size_t skip) : slot_(slot), skip_(skip) {}
  void release();

  static constexpr std::size_t no_slot = ~std::size_t{0};
  std::size_t slot_;
  std::size_t skip_;  // from the page the map starts at to offset
};

}  // namespace flashimg
