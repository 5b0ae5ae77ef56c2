#include "formats/wear_levelling.h"

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "base/crc32.h"

namespace flashimg {

namespace {

// wl_state_t: eight words, seven reserved, the CRC of the 60 bytes before it.
constexpr std::uint32_t state_header = 64;
constexpr std::uint32_t state_crc_at = 60;
constexpr std::uint32_t record_size = 16;  // wl_pos_update_record_size, WL_DEFAULT_WRITE_SIZE
constexpr std::uint32_t config_size = 48;  // wl_config_t on a 32-bit chip
constexpr std::uint32_t current_version = 2;  // WL_CURRENT_VERSION
constexpr std::uint32_t safe_ok = 0x12345678;  // WL_EXT_SAFE_OK

struct state_copy {
  std::uint32_t dummy_pos = 0, max_pos = 0, move_count = 0, version = 0, device_id = 0;
  bool crc_ok = false;
};

state_copy read_state(const reader& partition, std::uint64_t at) {
  state_copy s;
  if (!partition.holds(at, state_header)) return s;
  const std::vector<std::uint8_t> b = partition.read_bytes(at, state_header);
  s.dummy_pos = le32(b, 0);
  s.max_pos = le32(b, 4);
  s.move_count = le32(b, 8);
  s.version = le32(b, 24);
  s.device_id = le32(b, 28);
  // crc32_le(UINT32_MAX, ...) of the ROM is zlib's CRC continued from all ones.
  s.crc_ok = crc32(0xFFFFFFFF, std::span(b).first(state_crc_at)) == le32(b, state_crc_at);
  return s;
}

// WL_Flash::OkBuffSet: record n is written when the dummy leaves page n, as four words,
// each the CRC of device_id + 4n + i.
bool record_set(const reader& partition, std::uint64_t at, std::uint32_t device_id, std::uint32_t n) {
  if (!partition.holds(at, record_size)) return false;
  const auto b = partition.read_array<record_size>(at);
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint32_t value = device_id + n * 4 + i;
    const std::array<std::uint8_t, 4> word = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                              static_cast<std::uint8_t>(value >> 16),
                                              static_cast<std::uint8_t>(value >> 24)};
    if (crc32(0xFFFFFFFF, word) != le32(b, 4 * i)) return false;
  }
  return true;
}

// WL_Flash::recoverPos over one copy's records: the first record not set is the dummy's page.
std::uint32_t recover_pos(const reader& partition, std::uint64_t state_at, const state_copy& s) {
  std::uint32_t position = 0;
  for (std::uint32_t i = 0; i < s.max_pos; ++i) {
    position = i;
    const std::uint64_t at = state_at + state_header + std::uint64_t{i} * record_size;
    if (!partition.holds(at, record_size) || !record_set(partition, at, s.device_id, i)) break;
  }
  return position;
}

}  // namespace

std::optional<wl_layout> wl_layout_of(const reader& partition) {
  const std::uint64_t size = partition.end() - partition.begin();
  if (size > 0xFFFFFFFF) return std::nullopt;
  wl_layout l;
  l.begin = partition.begin();
  l.partition_size = static_cast<std::uint32_t>(size);
  const std::uint64_t state = state_header + std::uint64_t{l.partition_size / l.page_size} * record_size;
  l.state_size = static_cast<std::uint32_t>((state + l.page_size - 1) / l.page_size * l.page_size);
  const std::uint64_t config = (config_size + l.page_size - 1) / l.page_size * l.page_size;
  const std::uint64_t tail = 2 * std::uint64_t{l.state_size} + config;
  if (size < tail) return std::nullopt;
  const std::uint64_t pages = (size - tail) / l.page_size;
  if (pages < 2) return std::nullopt;  // WL_Flash::config refuses a space of no page
  l.space_size = static_cast<std::uint32_t>((pages - 1) * l.page_size);
  l.state_at[0] = l.begin + size - tail;
  l.state_at[1] = l.begin + size - l.state_size - config;
  l.config_at = l.begin + size - config;
  return l;
}

wear_levelling read_wear_levelling(const reader& partition, const wl_layout& layout) {
  wear_levelling wl;
  wl.layout = layout;
  const state_copy s1 = read_state(partition, layout.state_at[0]);
  const state_copy s2 = read_state(partition, layout.state_at[1]);
  const wl_map fresh{};  // WL_Flash::initSections
  auto add = [&](wl_map map, std::string how) {
    for (const auto& [known, ignored] : wl.maps) {
      if (known == map) return;
    }
    wl.maps.emplace_back(map, std::move(how));
  };
  auto copy_text = [&](int copy) {
    return "wear-levelling state copy " + std::to_string(copy + 1) + " at " + hex_0x(layout.state_at[copy]);
  };
  auto version_reset = [&](const state_copy& s, const wl_map& kept) {
    // The mount starts the layer afresh for another version, with the pages where they are.
    wl.problems.push_back({"fat.wl-state-version", "the wear-levelling state is version " + std::to_string(s.version) +
                                                       ", not " + std::to_string(current_version) +
                                                       ": the mount starts a fresh map"});
    add(fresh, "a fresh layer, as the mount starts one");
    add(kept, "the state's position records");
  };

  wl.state_found = s1.crc_ok || s2.crc_ok;
  if (s1.crc_ok && s2.crc_ok) {
    const wl_map records{recover_pos(partition, layout.state_at[0], s1), s1.move_count};
    if (s1.version != current_version) {
      version_reset(s1, records);
    } else {
      add(records, "the state's position records");
    }
  } else if (s1.crc_ok) {
    // Copy 2 is rewritten from copy 1, whose stored position stands.
    wl.problems.push_back({"fat.wl-state-crc", copy_text(1) + " fails its CRC: the mount takes copy 1"});
    const wl_map records{recover_pos(partition, layout.state_at[0], s1), s1.move_count};
    if (s1.version != current_version) {
      version_reset(s1, records);
    } else {
      add({s1.dummy_pos, s1.move_count}, "copy 1's stored position, as the mount takes it");
      add(records, "copy 1's position records");
    }
  } else if (s2.crc_ok) {
    // Copy 1 is rewritten from copy 2, and the dummy placed on the last page: a walk cut
    // while copy 1 was rewritten leaves copy 2 one walk behind, its dummy last.
    wl.problems.push_back({"fat.wl-state-crc", copy_text(0) + " fails its CRC: the mount takes copy 2"});
    const wl_map records{recover_pos(partition, layout.state_at[1], s2), s2.move_count};
    if (s2.version != current_version) {
      version_reset(s2, records);
    } else {
      add({s2.max_pos == 0 ? 0 : s2.max_pos - 1, s2.move_count}, "copy 2 with the dummy last, as the mount takes it");
      add(records, "copy 2's position records");
    }
  } else {
    wl.problems.push_back({"fat.wl-no-state", "neither wear-levelling state copy (at " + hex_0x(layout.state_at[0]) +
                                                  " and " + hex_0x(layout.state_at[1]) +
                                                  ") holds its CRC: the mount starts a fresh map"});
  }
  add(fresh, "a fresh layer");
  return wl;
}

wl_run wl_locate(const wl_layout& layout, const wl_map& map, std::uint64_t at,
                 const std::optional<wl_pending_write>& pending, std::uint32_t fat_sector_size) {
  const std::uint32_t page = layout.page_size;
  const std::uint32_t in_page = static_cast<std::uint32_t>(at % page);
  std::uint32_t page_at = static_cast<std::uint32_t>(at - in_page);
  wl_run run{0, page - in_page};
  if (pending && page_at / page == pending->sector) {
    const std::uint32_t fat_sector = in_page / fat_sector_size;
    run.length = fat_sector_size - in_page % fat_sector_size;
    if (fat_sector < pending->first || fat_sector - pending->first >= pending->count) {
      // Restored from the dump sector, the space's last, at the same place in it.
      page_at = layout.space_size - page;
    }
  }
  // calcAddr in the chip's 32-bit arithmetic: rotated by move_count pages, then past the dummy.
  std::uint32_t result =
      static_cast<std::uint32_t>(layout.space_size - map.move_count * page + page_at) % layout.space_size;
  if (result >= static_cast<std::uint32_t>(map.dummy_page * page)) result += page;
  run.address = layout.begin + result + in_page;
  return run;
}

std::optional<wl_pending_write> read_wl_pending_write(const reader& partition, const wl_layout& layout,
                                                      const wl_map& map, std::uint32_t fat_sector_size) {
  const std::uint64_t state_at = layout.space_size - wl_safe_sectors * std::uint64_t{layout.page_size};
  const wl_run run = wl_locate(layout, map, state_at);
  if (!partition.holds(run.address, 16)) return std::nullopt;
  const auto b = partition.read_array<16>(run.address);
  if (le32(b, 0) != safe_ok) return std::nullopt;
  wl_pending_write w{le32(b, 4), le32(b, 8), le32(b, 12)};
  const std::uint32_t per_sector = layout.page_size / fat_sector_size;
  if (std::uint64_t{w.sector} * layout.page_size >= state_at || w.first >= per_sector) return std::nullopt;
  w.count = std::min(w.count, per_sector - w.first);
  return w;
}

}  // namespace flashimg
