// The ESP-IDF app image format, which the second-stage bootloader shares: the 24-byte
// header, the segments, the checksum byte, the appended SHA-256 and an app's
// esp_app_desc_t. An image is checked where it lies in the dump, through a bounded reader.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_source.h"
#include "formats/chips.h"

namespace flashimg {

inline constexpr std::uint8_t app_image_magic = 0xE9;
inline constexpr std::size_t app_image_header_size = 24;
inline constexpr std::size_t max_segments = 16;
inline constexpr std::uint32_t max_segment_size = 16 * 1024 * 1024;  // a segment is smaller
inline constexpr std::uint32_t app_desc_magic = 0xABCD5432;
inline constexpr std::size_t app_desc_size = 256;

// Byte 2 of the header.
enum flash_mode : std::uint8_t { mode_qio = 0, mode_qout = 1, mode_dio = 2, mode_dout = 3 };

struct app_image_header {
  std::uint8_t magic = 0;
  std::uint8_t segment_count = 0;
  std::uint8_t flash_mode = 0;
  std::uint8_t flash_size_freq = 0;  // high nibble the flash size, low nibble the frequency
  std::uint32_t entry_addr = 0;
  std::uint16_t chip_id = 0;
  std::uint8_t min_chip_rev = 0;        // byte 14, major*10+minor of old images
  std::uint16_t min_chip_rev_full = 0;  // bytes 15-16, major*100+minor
  std::uint16_t max_chip_rev_full = 0;  // bytes 17-18
  std::uint8_t hash_appended = 0;       // byte 23: the SHA-256 of the image follows its checksum
};

app_image_header decode_app_image_header(std::span<const std::uint8_t, app_image_header_size> bytes);

// The flash size the header gives, in bytes; 0 for a size code it does not define.
std::uint64_t header_flash_size(const app_image_header& header);

// "qio", "dio", ... and "40m", "80m", ... as esptool.py names them for the chip; hex for
// others.
std::string flash_mode_name(std::uint8_t mode);
std::string flash_freq_name(std::uint16_t chip_id, std::uint8_t size_freq);

// An app's description, each text cut at its first NUL.
struct app_desc {
  std::uint32_t secure_version = 0;
  std::string version;
  std::string project_name;
  std::string time;
  std::string date;
  std::string idf_ver;
  std::array<std::uint8_t, 32> app_elf_sha256{};
  std::uint16_t min_efuse_blk_rev_full = 0;
  std::uint16_t max_efuse_blk_rev_full = 0;
  std::uint8_t mmu_page_size = 0;  // log2 of the MMU page; 0 where the app does not say
};

// The description at the start of bytes (app_desc_size of them), if its magic is there.
std::optional<app_desc> decode_app_desc(std::span<const std::uint8_t> bytes);

// A bootloader's esp_bootloader_desc_t (ESP-IDF 5.2 and later), at the start of one of its
// segments: magic byte 0x50, three reserved bytes (zero), the bootloader's own version word,
// then the ESP-IDF version it was built with and its build time, each text NUL-ended.
inline constexpr std::uint8_t bootloader_desc_magic = 0x50;
inline constexpr std::size_t bootloader_desc_size = 80;
struct bootloader_desc {
  std::string idf_ver;
  std::string date_time;
};
std::optional<bootloader_desc> decode_bootloader_desc(std::span<const std::uint8_t> bytes);

// What would tell whether a bootloader refuses an app that only some refuse: its ESP-IDF
// version, or the eFuses of the chip it runs on, which a dump does not show.
enum class caveat_untold { bootloader_version, target_efuses };

enum class app_image_status {
  valid,
  blank,        // its header is erased flash
  bad_header,   // not an image: magic or segment count
  bad_segment,  // a segment length an image cannot have
  truncated,    // it runs past where it must end
  bad_checksum,
  bad_sha256,
  unchecked,    // not read: the run's reading budget was spent on other images
  refused,      // well formed, but ESP-IDF's bootloader will not load it as an app
};

struct app_image_segment {
  std::uint32_t load_addr = 0;
  std::uint64_t data_offset = 0;  // in the dump
  std::uint32_t length = 0;
};

struct app_image_check {
  app_image_status status = app_image_status::unchecked;
  app_image_header header{};
  std::uint64_t length = 0;   // valid: from its first byte through its checksum (and SHA-256)
  std::string problem;        // otherwise: what failed, as "is truncated (...)"
  std::vector<app_image_segment> segments;  // those read, in order
  std::optional<app_desc> desc;
  // The two words at 0xb0 of the first segment, where an app description keeps its eFuse
  // block revision range (min, max), read whatever the segment holds: later bootloaders read
  // them without looking at the magic. nullopt for a first segment too short to hold them.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> first_segment_efuse_range;
  // A refusal that only some bootloaders make, where the dump does not tell:
  // "has no app description ...: bootloaders from ESP-IDF v5.4 on refuse it".
  std::string caveat;
  caveat_untold untold = caveat_untold::bootloader_version;  // what would tell it
  // Refused as one the bootloader loads and then never returns from: it tries no app after it.
  bool ends_boot = false;
};

// How many bytes the checks of one run may still read, so that a table that points many
// entries at the same large image cannot make a run read for long.
// Apps are checked side by side, so it is taken atomically.
struct read_budget {
  std::atomic<std::uint64_t> left = 0;
  // Takes n bytes of it; false, taking nothing, where fewer are left.
  bool take(std::uint64_t n) {
    std::uint64_t now = left.load();
    while (n <= now) {
      if (left.compare_exchange_weak(now, now - n)) return true;
    }
    return false;
  }
};

// Checks the image at the start of range, which it must not pass: its header, every
// segment, its checksum and, where it has one, its SHA-256. Reads a bounded piece at a
// time. Throws only when the dump cannot be read.
app_image_check check_app_image(const reader& range, read_budget& budget);

// Where the segments of the image at the start of range end, from its header and segment
// headers alone (a few small reads); nullopt where they do not make an image that range
// holds. What reads the image ahead of its check needs no more.
std::optional<std::uint64_t> app_image_segments_end(const reader& range);

// The first offset of bootloader_offsets() below limit that holds an image header for a chip
// whose boot ROM reads its bootloader there.
std::optional<std::uint64_t> find_bootloader(const byte_source& dump, std::uint64_t limit);

// "v3.1" for a revision given as major*100+minor.
std::string revision_name(std::uint16_t full);

// Secure boot v2's signature block (secure_boot.c): it begins at the first sector boundary
// after the image, image_length bytes from its start, and is one where its magic is 0xE7, its
// version one the bootloader knows (2, RSA; 3, ECDSA) and its CRC-32 at byte 1196 is of the
// bytes before it.
inline constexpr std::size_t signature_block_size = 1200;
std::uint64_t signature_block_offset(std::uint64_t image_length);
bool signature_block_at(const byte_source& dump, std::uint64_t offset);

}  // namespace flashimg
