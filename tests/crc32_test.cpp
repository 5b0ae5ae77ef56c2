// CRC-32 as zlib computes it, the one the NVS pages, otadata and the signature blocks use,
// held to known answers: zlib's own (python3: zlib.crc32(data[offset:offset + length],
// start)) over lengths on both sides of the 8 bytes each step takes and at every alignment,
// and the CRCs ESP-IDF's own nvs_flash wrote into a partition (esp_rom_crc32_le from all ones).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc32.h"

namespace {

std::vector<std::uint8_t> pattern() {
  std::vector<std::uint8_t> bytes(4096);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A board's NVS partition as nvs_flash wrote it over 200 boots (tests/data/nvs).
std::vector<std::uint8_t> written_over_200_boots() {
  std::ifstream in(std::filesystem::path(NVS_PARTITIONS_DIR) / "wear-200-boots.bin", std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each page in use of part (its offset), and each written entry of it (its offset, its index),
// a string's, blob's or chunk's data entries passed over: they fill its span after its own.
template <class Page, class Entry>
void each_written_entry(const std::vector<std::uint8_t>& part, Page page_of, Entry entry) {
  for (std::size_t page = 0; page < part.size(); page += 4096) {
    if (le32(part, page) == 0xFFFFFFFF) continue;
    page_of(page);
    for (std::size_t i = 0; i < 126;) {
      const unsigned state = (part[page + 32 + i / 4] >> ((i % 4) * 2)) & 0b11;
      const std::size_t at = page + 64 + i * 32;
      if (state != 0b10) {
        ++i;
        continue;
      }
      entry(at, i);
      const std::uint8_t type = part[at + 1], span = part[at + 2];
      i += (type == 0x21 || type == 0x41 || type == 0x42) && span > 0 ? span : 1;
    }
  }
}

}  // namespace

TEST(Crc32, GivesZlibsValuesAtEveryLengthAndAlignment) {
  struct known {
    std::size_t offset, length;
    std::uint32_t start, crc;
  };
  static constexpr known answers[] = {
      {0, 0, 0x00000000u, 0x00000000u},    {0, 1, 0x00000000u, 0x4C667A2Eu},    {0, 7, 0x00000000u, 0xFF206B2Eu},
      {0, 8, 0x00000000u, 0xF7921D46u},    {0, 9, 0x00000000u, 0xC04294C0u},    {0, 15, 0x00000000u, 0xA4762116u},
      {0, 16, 0x00000000u, 0xEA7E5B68u},   {0, 17, 0x00000000u, 0x293CDDB3u},   {3, 28, 0xFFFFFFFFu, 0xE6901FFEu},
      {5, 24, 0xFFFFFFFFu, 0x0A0006E1u},   {1, 63, 0x00000000u, 0xBEAAAE0Eu},   {7, 64, 0x12345678u, 0x22B485B0u},
      {2, 4000, 0xFFFFFFFFu, 0xDA0301CCu}, {0, 4096, 0x00000000u, 0xA3F5519Cu},
  };
  const std::vector<std::uint8_t> data = pattern();
  for (const known& k : answers) {
    const std::span<const std::uint8_t> bytes(data.data() + k.offset, k.length);
    EXPECT_EQ(flashimg::crc32(k.start, bytes), k.crc) << k.offset << "+" << k.length;
    // Continued over any split, as zlib's crc32(crc32(start, a), b).
    for (const std::size_t cut : {std::size_t{0}, k.length / 3, k.length}) {
      EXPECT_EQ(flashimg::crc32(flashimg::crc32(k.start, bytes.first(cut)), bytes.subspan(cut)), k.crc);
    }
  }
}

// Page::initialize's header CRC (bytes 4-27) and Item::calculateCrc32 (an entry's bytes 0-3
// and 8-31), as nvs_flash wrote them over a board's 200 boots.
TEST(Crc32, GivesTheCrcsNvsFlashWrote) {
  const std::vector<std::uint8_t> part = written_over_200_boots();
  ASSERT_EQ(part.size(), 0x6000u);
  std::size_t headers = 0, items = 0;
  each_written_entry(
      part,
      [&](std::size_t page) {
        EXPECT_EQ(flashimg::crc32(0xFFFFFFFF, std::span(part).subspan(page + 4, 24)), le32(part, page + 28));
        ++headers;
      },
      [&](std::size_t at, std::size_t i) {
        const std::uint32_t crc = flashimg::crc32(flashimg::crc32(0xFFFFFFFF, std::span(part).subspan(at, 4)),
                                                  std::span(part).subspan(at + 8, 24));
        EXPECT_EQ(crc, le32(part, at + 4)) << "entry " << i << " at " << at;
        ++items;
      });
  EXPECT_EQ(headers, 5u);
  EXPECT_EQ(items, 61u);
}

// The CRC of a short run of bytes from all ones, each byte's share by its distance from the
// end, as the entries' CRCs and the keys' hashes take it: zlib's values
// (zlib.crc32(data[offset:offset + length], 0xFFFFFFFF)) at odd and even lengths, the 18 and
// 28 NVS asks for, and past the short lengths; and the CRCs nvs_flash wrote of its entries.
TEST(Crc32, ShortGivesZlibsValuesAndTheEntriesCrcs) {
  struct known {
    std::size_t offset, length;
    std::uint32_t crc;
  };
  static constexpr known answers[] = {
      {0, 0, 0xFFFFFFFFu},  {0, 1, 0x619B6A5Cu},  {1, 2, 0x4022F383u},  {0, 17, 0x1F2CD3F1u}, {3, 18, 0x3C13AAC0u},
      {0, 27, 0x3A2E2381u}, {3, 28, 0xE6901FFEu}, {5, 31, 0x0B35C966u}, {0, 32, 0x164603FAu}, {2, 40, 0x6ED6E993u},
  };
  const std::vector<std::uint8_t> data = pattern();
  for (const known& k : answers) {
    EXPECT_EQ(flashimg::crc32_short(std::span(data).subspan(k.offset, k.length)), k.crc) << k.offset << "+" << k.length;
  }
  const std::vector<std::uint8_t> part = written_over_200_boots();
  ASSERT_EQ(part.size(), 0x6000u);
  std::size_t items = 0;
  each_written_entry(
      part, [](std::size_t) {},
      [&](std::size_t at, std::size_t i) {
        std::vector<std::uint8_t> covered(part.begin() + static_cast<std::ptrdiff_t>(at),
                                          part.begin() + static_cast<std::ptrdiff_t>(at + 4));
        covered.insert(covered.end(), part.begin() + static_cast<std::ptrdiff_t>(at + 8),
                       part.begin() + static_cast<std::ptrdiff_t>(at + 32));
        EXPECT_EQ(flashimg::crc32_short(covered), le32(part, at + 4)) << "entry " << i << " at " << at;
        ++items;
      });
  EXPECT_EQ(items, 61u);
}
