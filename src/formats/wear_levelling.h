// ESP-IDF's wear-levelling layer (components/wear_levelling), which a FAT partition mounted
// with esp_vfs_fat_spiflash_mount_rw_wl lies under: the layer's space, where the volume's
// bytes are, is the partition less a spare page (the dummy) that walks through it and, at
// its end, two copies of the layer's state and a config sector. Each walk of the dummy
// across the partition (move_count) rotates the space by one page, so an image read back
// from a device has its pages in another order than the generators write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_source.h"
#include "formats/filesystem.h"

namespace flashimg {

// WL_Flash::config's layout for a partition, from its size alone as the firmware takes it
// (the config sector the layer writes is never read back).
struct wl_layout {
  std::uint64_t begin = 0;              // the partition's flash address
  std::uint32_t partition_size = 0;
  std::uint32_t page_size = 4096;       // wl_page_size and flash_sector_size: SPI_FLASH_SEC_SIZE
  std::uint32_t state_size = 0;         // one copy, with its position records
  std::uint32_t space_size = 0;         // the layer's space: whole pages, less the dummy
  std::uint64_t state_at[2] = {0, 0};   // flash addresses of the copies
  std::uint64_t config_at = 0;
};

// Where the pages lie: the dummy's page and the walks it has made.
struct wl_map {
  std::uint32_t dummy_page = 0;
  std::uint32_t move_count = 0;
  bool operator==(const wl_map&) const = default;
};

// A sector write that WL_Ext_Safe (512-byte FAT sectors, safe mode) left cut: on the next
// mount the layer restores the flash sector's other FAT sectors from its dump sector.
struct wl_pending_write {
  std::uint32_t sector = 0;  // the 4096-byte sector of the space
  std::uint32_t first = 0;   // the FAT sectors of it being written, [first, first + count)
  std::uint32_t count = 0;
};

// What the state copies say.
struct wear_levelling {
  wl_layout layout;
  // The maps to try, in order: the one the mount would take first, then those the state's
  // position records or a fresh layer give, where they differ. Each names where it came from.
  std::vector<std::pair<wl_map, std::string>> maps;
  bool state_found = false;             // a copy's CRC holds
  std::vector<fs_problem> problems;     // copies whose CRC fails, a version the mount resets
};

// The layout, where the partition's size leaves the layer a space; nullopt where it is too
// small or larger than the layer's 32-bit sizes.
std::optional<wl_layout> wl_layout_of(const reader& partition);

// Reads both state copies as WL_Flash::init does.
wear_levelling read_wear_levelling(const reader& partition, const wl_layout& layout);

// The flash address of byte at of the layer's space (at < space_size), as WL_Flash::calcAddr
// gives it, and how many bytes from there on lie contiguously in flash (to the page's end, or
// to the end of the FAT sector where a pending write restores sectors elsewhere).
struct wl_run {
  std::uint64_t address = 0;
  std::uint64_t length = 0;
};
wl_run wl_locate(const wl_layout& layout, const wl_map& map, std::uint64_t at,
                 const std::optional<wl_pending_write>& pending = std::nullopt,
                 std::uint32_t fat_sector_size = 4096);

// The safe mode's sectors at the end of the space: its transaction state and dump sector.
inline constexpr std::uint32_t wl_safe_sectors = 2;

// Reads safe mode's transaction state (WL_Ext_Safe::recover) through map; a write is pending
// where it holds WL_EXT_SAFE_OK and a sector inside the space.
std::optional<wl_pending_write> read_wl_pending_write(const reader& partition, const wl_layout& layout,
                                                      const wl_map& map, std::uint32_t fat_sector_size);

}  // namespace flashimg
