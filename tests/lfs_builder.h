// LittleFS images made in the tests, a block at a time, as littlefs's lfs.c lays them out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "dump_builder.h"

namespace lfs_builder {

using bytes = std::vector<std::uint8_t>;
using flashimg::crc32;

// A LittleFS image made in the test, a block at a time, as lfs.c lays its blocks out: a
// metadata block is its revision, then commits of tags XORed each with the one before,
// stored big-endian, each commit closed by a CRC tag with littlefs's CRC-32 (zlib's, not
// complemented); a CTZ block is its pointers, then its data.
class lfs_image {
 public:
  struct tag_data {
    std::uint32_t type;
    std::uint32_t id;
    bytes data;
    bool deleted = false;  // a size of 0x3FF
  };
  using commit = std::vector<tag_data>;

  lfs_image(std::uint32_t block_size, std::uint32_t block_count)
      : block_size_(block_size), bytes_(std::size_t{block_size} * block_count, 0xFF) {}

  bytes& image() { return bytes_; }
  std::uint32_t block_size() const { return block_size_; }
  std::uint8_t* at(std::uint32_t block) { return bytes_.data() + std::size_t{block} * block_size_; }

  void metadata(std::uint32_t block, std::uint32_t rev, const std::vector<commit>& commits) {
    bytes out;
    dump_builder::put_le(out, rev, 4);
    std::uint32_t ptag = 0xFFFFFFFF;
    std::uint32_t crc = crc32(0, out);
    const auto put_tag = [&](std::uint32_t t) {
      const std::uint32_t stored = t ^ ptag;
      const std::uint8_t be[4] = {static_cast<std::uint8_t>(stored >> 24), static_cast<std::uint8_t>(stored >> 16),
                                  static_cast<std::uint8_t>(stored >> 8), static_cast<std::uint8_t>(stored)};
      out.insert(out.end(), be, be + 4);
      crc = crc32(crc, be);
      ptag = t;
    };
    for (const commit& c : commits) {
      for (const tag_data& t : c) {
        put_tag((t.type << 20) | (t.id << 10) | (t.deleted ? 0x3FF : static_cast<std::uint32_t>(t.data.size())));
        out.insert(out.end(), t.data.begin(), t.data.end());
        crc = crc32(crc, t.data);
      }
      put_tag((0x500u << 20) | (0x3FFu << 10) | 4);  // the CRC tag: the next commit's valid bit is 0
      dump_builder::put_le(out, ~crc, 4);
      crc = 0;
    }
    ASSERT_LE(out.size(), block_size_);
    std::copy(out.begin(), out.end(), at(block));
  }

  // A file's CTZ skip-list in blocks (index 0 first): block i holds ctz(i) + 1 pointers, to
  // the blocks 2^k before it, then its share of data. Returns the struct's 8 bytes.
  bytes ctz(const std::vector<std::uint32_t>& blocks, const bytes& data) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_TRUE(i == 0 || pos < data.size()) << "every block holds data";
      std::uint8_t* b = at(blocks[i]);
      std::size_t off = 0;
      if (i > 0) {
        for (int k = 0; k <= std::countr_zero(i); ++k) {
          bytes p;
          dump_builder::put_le(p, blocks[i - (std::size_t{1} << k)], 4);
          std::copy(p.begin(), p.end(), b + off);
          off += 4;
        }
      }
      const std::size_t n = std::min(data.size() - pos, block_size_ - off);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, b + off);
      pos += n;
    }
    EXPECT_EQ(pos, data.size()) << "the blocks hold the data";
    bytes s;
    dump_builder::put_le(s, blocks.back(), 4);
    dump_builder::put_le(s, data.size(), 4);
    return s;
  }

  static bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }
  static bytes pair(std::uint32_t a, std::uint32_t b) {
    bytes out;
    dump_builder::put_le(out, a, 4);
    dump_builder::put_le(out, b, 4);
    return out;
  }
  // The superblock entry, id 0 of the first pair: disk version 2.0, the library's maxima
  // (a name_max of 255 unless given).
  commit superblock(std::uint32_t block_count, std::uint32_t name_max = 255) const {
    bytes fields;
    for (const std::uint32_t v : {0x00020000u, block_size_, block_count, name_max, 2147483647u, 1022u}) {
      dump_builder::put_le(fields, v, 4);
    }
    return {{0x0FF, 0, text("littlefs")}, {0x201, 0, fields}};
  }

 private:
  std::uint32_t block_size_;
  bytes bytes_;
};

constexpr std::uint32_t reg = 0x001, dir = 0x002, create = 0x401, del = 0x4FF, inline_struct = 0x201,
                        ctz_struct = 0x202, dir_struct = 0x200, soft_tail = 0x600, hard_tail = 0x601,
                        move_state = 0x7FF;

}  // namespace lfs_builder
