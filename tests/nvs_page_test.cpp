// One page's entry-state bitmap, read the same by every part of the NVS code: random
// bitmaps (seeded, so that a failure repeats) over a page of u8 items, each entry's state
// two bits of the bitmap (the first entry in the low bits of byte 32: 11 empty, 10 written,
// 01 illegal, 00 erased). What the page model decodes of them is what start-up and the
// reader list (Page::load erases an illegal state in the active page; no page reads one),
// where the writer puts the next item (Page::mLoadEntryTable: the first empty entry), and
// what the eraser changes (Page::eraseEntryAndSpan: the item's two bits, nothing else of the
// bitmap).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "formats/nvs_edit.h"
#include "formats/nvs_page.h"
#include "formats/nvs_storage.h"
#include "formats/nvs_write.h"
#include "nvs_builder.h"

namespace {

using flashimg::nvs::entry_state;
using bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t written = 0b10, erased = 0b00, illegal = 0b01, empty = 0b11;

struct random_page {
  bool active;
  std::size_t end;                           // entries from end on are erased flash
  std::array<std::uint8_t, 126> state;       // each entry's, as the bitmap holds it
  bytes partition;                           // the page, then two erased pages
};

std::string key_of(std::size_t i) { return "k" + std::to_string(1000 + i); }

// Entry 0 names namespace storage (index 1); entry i the u8 key_of(i), holding i.
random_page make(std::mt19937& random) {
  random_page r;
  r.active = random() % 2 == 0;
  nvs_builder::page p(0, r.active ? nvs_builder::active : nvs_builder::full);
  p.name_space("storage", 1);
  for (std::size_t i = 1; i < 126; ++i) p.integer(1, 0x01, key_of(i), i);
  r.end = 1 + random() % 126;
  r.state[0] = written;
  for (std::size_t i = 1; i < 126; ++i) {
    const unsigned pick = random() % 20;
    r.state[i] = i >= r.end ? empty : pick < 10 ? written : pick < 17 ? erased : illegal;
    if (i >= r.end) std::fill_n(p.entry(i), 32, 0xFF);
    p.set_state(i, r.state[i]);
  }
  r.partition = nvs_builder::partition({p}, 3 * 4096);
  return r;
}

std::uint8_t bitmap_byte(const bytes& part, std::size_t i) { return part[32 + i / 4]; }

}  // namespace

TEST(NvsBitmap, EveryPartReadsTheStatesAsThePageModelDecodesThem) {
  std::mt19937 random(20270103);
  for (int round = 0; round < 300; ++round) {
    const random_page r = make(random);
    SCOPED_TRACE("round " + std::to_string(round) + (r.active ? ", active" : ", full") + ", end " + std::to_string(r.end));
    // The model's decoding of the bitmap as it lies, and after start-up (an active page's
    // illegal states erased).
    bytes part = r.partition;
    for (std::size_t i = 0; i < 126; ++i) {
      ASSERT_EQ(static_cast<unsigned>(flashimg::nvs::state_in(std::span(part).subspan(32, 32), i)), r.state[i]) << i;
    }
    {
      bytes started = part;
      flashimg::nvs::storage model(started, 0, {});
      flashimg::nvs::contents c;
      ASSERT_TRUE(model.init(c));
      const flashimg::nvs::page& first = model.pages().pages()[0];
      std::size_t written_states = 0;
      for (std::size_t i = 0; i < 126; ++i) {
        const std::uint8_t expected = r.active && r.state[i] == illegal ? erased : r.state[i];
        EXPECT_EQ(static_cast<unsigned>(first.state_of(i)), expected) << i;
        written_states += expected == written ? 1 : 0;
      }
      EXPECT_EQ(first.used_entries(), written_states);
      if (r.active) {
        EXPECT_EQ(first.next_free(), r.end == 126 ? flashimg::nvs::no_entry : r.end);
      }
    }

    // The reader lists exactly the items whose state is written.
    std::set<std::string> listed;
    const flashimg::memory_source source(part, "nvs.bin");
    flashimg::nvs::read(source, 0, part.size(), [&](const flashimg::nvs::item& it) { listed.insert(it.key); });
    std::set<std::string> expected_keys;
    for (std::size_t i = 1; i < 126; ++i) {
      if (r.state[i] == written) expected_keys.insert(key_of(i));
    }
    EXPECT_EQ(listed, expected_keys);

    // The eraser clears one item's two bits, and zeros its entry.
    if (!expected_keys.empty()) {
      const std::string gone = *expected_keys.begin();
      const std::size_t at = static_cast<std::size_t>(std::stoul(gone.substr(1))) - 1000;
      const flashimg::nvs_erasure e = flashimg::erase_nvs_items(source, 0, part.size(), {}, [&](const flashimg::nvs::item& it) {
        return it.key == gone;
      });
      bytes erased_part = part;
      for (const flashimg::byte_patch& p : e.patches) std::copy(p.bytes.begin(), p.bytes.end(), erased_part.begin() + p.offset);
      for (std::size_t i = 0; i < 126; i += 4) {
        const std::uint8_t cleared = i == at / 4 * 4 ? static_cast<std::uint8_t>(bitmap_byte(part, i) & ~(0b11 << (at % 4 * 2)))
                                                     : bitmap_byte(part, i);
        EXPECT_EQ(bitmap_byte(erased_part, i), cleared) << "bitmap byte " << i / 4;
      }
      EXPECT_TRUE(std::all_of(erased_part.begin() + 64 + 32 * at, erased_part.begin() + 96 + 32 * at,
                              [](std::uint8_t b) { return b == 0; }));
    }

    // The writer puts a new item at the first empty entry of the active page, or where the
    // page is full or not active, at entry 0 of the next page (the page's own bitmap then as
    // start-up leaves it).
    bytes set = part;
    flashimg::set_nvs_item(set, 0, "nvs.bin", {}, flashimg::parse_nvs_setting("storage:new=u8:7"));
    const bool here = r.active && r.end < 126;
    for (std::size_t i = 0; i < 126; ++i) {
      const std::uint8_t after_startup = r.active && r.state[i] == illegal ? erased : r.state[i];
      const std::uint8_t expected = here && i == r.end ? written : after_startup;
      EXPECT_EQ(static_cast<unsigned>(flashimg::nvs::state_in(std::span(set).subspan(32, 32), i)), expected) << i;
    }
    const std::size_t new_entry = here ? 64 + 32 * r.end : 4096 + 64;
    EXPECT_EQ(std::string(set.begin() + new_entry + 8, set.begin() + new_entry + 11), "new");
  }
}
