// The ESP-IDF app image format, which the second-stage bootloader shares: the 24-byte
// header, the segments, the checksum byte, the appended SHA-256 and an app's
// esp_app_desc_t. An image is checked where it lies in the dump, through bounded reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "file_io.h"

namespace flashimg {

inline constexpr std::uint8_t image_magic = 0xE9;
inline constexpr std::size_t image_header_size = 24;
inline constexpr std::size_t max_segments = 16;
inline constexpr std::uint32_t max_segment_size = 16 * 1024 * 1024;  // a segment is smaller
inline constexpr std::uint32_t app_desc_magic = 0xABCD5432;
inline constexpr std::size_t app_desc_offset = 0x20;  // the first segment's data
inline constexpr std::size_t app_desc_size = 256;

// Byte 2 of the header.
enum flash_mode : std::uint8_t { mode_qio = 0, mode_qout = 1, mode_dio = 2, mode_dout = 3 };

struct image_header {
  std::uint8_t magic = 0;
  std::uint8_t segment_count = 0;
  std::uint8_t flash_mode = 0;
  std::uint8_t flash_size_freq = 0;  // high nibble the flash size, low nibble the frequency
  std::uint32_t entry_addr = 0;
  std::uint16_t chip_id = 0;
  std::uint8_t hash_appended = 0;  // 1: the SHA-256 of the image follows its checksum
};

image_header decode_image_header(std::span<const std::uint8_t, image_header_size> bytes);

// The flash size the header gives, in bytes; 0 for a size code it does not define.
std::uint64_t header_flash_size(const image_header& header);

// The name of a chip id ("ESP32-S3"), or its number in hex for an id this tool does not know.
std::string chip_name(std::uint16_t chip_id);

// The low nibble of header byte 3 that esptool.py writes for --flash_freq 80m on a chip:
// 0xF on the ESP32, S2, S3 and C3, 0x0 on the C6 (where 40m has the same code); none
// where 80m is no frequency esptool.py accepts (C2, H2) or the codes differ (the others).
std::optional<std::uint8_t> freq_80m_code(std::uint16_t chip_id);

// "qio", "dio", ... and "40m", "80m", ... as esptool.py names them for the chip; hex for
// others.
std::string mode_name(std::uint8_t mode);
std::string freq_name(std::uint16_t chip_id, std::uint8_t size_freq);

// An app's description, each text cut at its first NUL.
struct app_desc {
  std::string version;
  std::string project_name;
  std::string time;
  std::string date;
  std::string idf_ver;
};

// The description at the start of bytes (app_desc_size of them), if its magic is there.
std::optional<app_desc> decode_app_desc(std::span<const std::uint8_t> bytes);

enum class image_status {
  valid,
  blank,        // its header is erased flash
  bad_header,   // not an image: magic or segment count
  bad_segment,  // a segment length an image cannot have
  truncated,    // it runs past where it must end
  bad_checksum,
  bad_sha256,
  unchecked,    // not read: the run's reading budget was spent on other images
};

struct image_check {
  image_status status = image_status::unchecked;
  image_header header{};
  std::uint64_t length = 0;   // valid: from its first byte through its checksum (and SHA-256)
  std::string problem;        // otherwise: what failed, as "is truncated (...)"
  std::optional<app_desc> desc;
};

// How many bytes the checks of one run may still read, so that a table that points many
// entries at the same large image cannot make a run read for long.
struct read_budget {
  std::uint64_t left = 0;
};

// Checks the image that starts at offset and must end at limit: its header, every segment,
// its checksum and, where it has one, its SHA-256. Reads only that range, a bounded piece
// at a time. Throws only when the dump cannot be read.
image_check check_image(const dump_file& dump, std::uint64_t offset, std::uint64_t limit,
                        read_budget& budget);

}  // namespace flashimg
