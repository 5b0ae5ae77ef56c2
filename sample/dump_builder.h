// Builds flash dumps with an ESP-IDF partition table at 0x8000, for the sample dump,
// the fuzz seeds and the tests: the table, app images and bootloaders with their checksum
// and SHA-256, otadata, and whole dumps that hold them: a dump of noise in every partition,
// or a board's, whose every part is what a real board holds.
//
// The checksums and SHA-256s are made with the tool's own digest and CRC code, so that the
// dumps are valid as the tool reads them; tests/digest_test.cpp and the Crc32 test hold that
// code to md5sum's, sha256sum's and zlib's answers, so a wrong digest cannot hide behind a
// fixture that agrees with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/crc32.h"
#include "base/digest.h"

namespace dump_builder {

struct entry {
  std::string label;  // at most 16 bytes; shorter ones are padded with NUL
  std::uint8_t type = 0;
  std::uint8_t subtype = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::uint16_t magic = 0x50AA;
};

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::vector<std::uint8_t> encode(const entry& e) {
  std::vector<std::uint8_t> out;
  out.reserve(32);
  put_le(out, e.magic, 2);
  out.push_back(e.type);
  out.push_back(e.subtype);
  put_le(out, e.offset, 4);
  put_le(out, e.size, 4);
  for (std::size_t i = 0; i < 16; ++i) out.push_back(i < e.label.size() ? static_cast<std::uint8_t>(e.label[i]) : 0);
  put_le(out, e.flags, 4);
  return out;
}

enum class ending { checksum, erased };

// The 3072 table bytes: the entries, then (as real tables have it) the checksum entry,
// EB EB, 14 bytes FF and the MD5 of the entries; the rest is erased.
inline std::vector<std::uint8_t> table(const std::vector<entry>& entries,
                                       ending end = ending::checksum) {
  std::vector<std::uint8_t> out;
  for (const entry& e : entries) {
    std::vector<std::uint8_t> bytes = encode(e);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (end == ending::checksum) {
    const flashimg::md5_sum digest = flashimg::md5(out);
    out.push_back(0xEB);
    out.push_back(0xEB);
    out.insert(out.end(), 14, 0xFF);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(std::max<std::size_t>(out.size(), 3072), 0xFF);
  return out;
}

// Deterministic random-looking bytes (xorshift64), so every build makes the same dump.
class noise {
 public:
  explicit noise(std::uint64_t seed) : state_(seed | 1) {}
  std::uint8_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint8_t>(state_ >> 32);
  }

 private:
  std::uint64_t state_;
};

inline void put(std::vector<std::uint8_t>& out, std::size_t offset, const std::vector<std::uint8_t>& bytes) {
  if (offset >= out.size()) return;
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size() - offset), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// An app-format image: the 24-byte header, each segment with its load address and length,
// zero padding, the checksum byte and, with hash, the SHA-256 of all of it.
struct image {
  std::uint16_t chip_id = 0x0000;  // ESP32
  std::uint8_t flash_mode = 2;     // dio
  std::uint8_t size_freq = 0x20;   // 4 MB, 40m
  bool hash = true;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> segments;  // load address, data
};

inline std::vector<std::uint8_t> encode(const image& img) {
  std::vector<std::uint8_t> out = {0xE9, static_cast<std::uint8_t>(img.segments.size()), img.flash_mode,
                                   img.size_freq};
  put_le(out, img.segments.empty() ? 0 : img.segments.front().first, 4);  // entry point
  out.insert(out.end(), {0xEE, 0x00, 0x00, 0x00});                        // WP pin, drive settings
  put_le(out, img.chip_id, 2);
  out.insert(out.end(), 9, 0x00);  // min revision, reserved
  out.push_back(img.hash ? 1 : 0);
  std::uint8_t checksum = 0xEF;
  for (const auto& [load, data] : img.segments) {
    put_le(out, load, 4);
    put_le(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    for (const std::uint8_t b : data) checksum ^= b;
  }
  while (out.size() % 16 != 15) out.push_back(0);
  out.push_back(checksum);
  if (img.hash) {
    const flashimg::sha256_sum digest = flashimg::sha256(out);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  return out;
}

inline std::vector<std::uint8_t> noise_bytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> out(size);
  noise bytes(seed);
  for (std::uint8_t& b : out) b = bytes.next();
  return out;
}

// A second-stage bootloader: its code and data in three segments of noise.
inline image bootloader(std::uint16_t chip_id = 0x0000, std::uint8_t flash_mode = 2,
                        std::uint8_t size_freq = 0x20, std::size_t code_size = 0x3000) {
  image img;
  img.chip_id = chip_id;
  img.flash_mode = flash_mode;
  img.size_freq = size_freq;
  img.segments = {{0x3fff0030, noise_bytes(0x400, 0xB001)},
                  {0x40078000, noise_bytes(code_size, 0xB002)},
                  {0x40080400, noise_bytes(0x800, 0xB003)}};
  return img;
}

// The esp_app_desc_t an app's first segment starts with.
inline std::vector<std::uint8_t> app_desc(const std::string& project, const std::string& version) {
  std::vector<std::uint8_t> out(256, 0);
  const std::uint8_t magic[] = {0x32, 0x54, 0xCD, 0xAB};  // 0xABCD5432
  std::copy(std::begin(magic), std::end(magic), out.begin());
  const auto text = [&out](std::size_t at, std::size_t size, const std::string& s) {
    std::copy_n(s.begin(), std::min(s.size(), size - 1), out.begin() + static_cast<std::ptrdiff_t>(at));
  };
  text(16, 32, version);
  text(48, 32, project);
  text(80, 16, "12:00:00");
  text(96, 16, "Dec 20 2026");
  text(112, 32, "v5.1.2");
  return out;
}

// Where a chip maps an app's rodata and code from flash (ESP-IDF's soc.h: DROM and IROM).
inline std::pair<std::uint32_t, std::uint32_t> mapped_bases(std::uint16_t chip_id) {
  switch (chip_id) {
    case 0x0000: return {0x3F400000, 0x400D0000};  // ESP32
    case 0x0002: return {0x3F000000, 0x40080000};  // ESP32-S2
    case 0x0005: case 0x0009: case 0x000C: return {0x3C000000, 0x42000000};  // C3, S3, C2
    case 0x0012: case 0x0020: return {0x40000000, 0x40000000};               // P4, S31
    default: return {0x42000000, 0x42000000};  // C6, H2, C61, C5, H21, H4
  }
}

// An app: its description and rodata, then code, as esptool.py's elf2image lays them out
// for an app partition that starts on a 64 KiB page: each segment mapped at its offset in
// the page.
inline image app(std::uint16_t chip_id = 0x0000, std::size_t code_size = 0x100,
                 const std::string& project = "sample", const std::string& version = "1.0.0") {
  image img;
  img.chip_id = chip_id;
  std::vector<std::uint8_t> rodata = app_desc(project, version);
  const std::vector<std::uint8_t> more = noise_bytes(0x40, 0xA001);
  rodata.insert(rodata.end(), more.begin(), more.end());
  const auto [drom, irom] = mapped_bases(chip_id);
  const std::uint32_t rodata_at = 24 + 8;
  const std::uint32_t code_at = rodata_at + static_cast<std::uint32_t>(rodata.size()) + 8;
  img.segments = {{drom + rodata_at, rodata}, {irom + code_at, noise_bytes(code_size, 0xA002)}};
  return img;
}

// An app as app() makes it, built by the ESP-IDF release idf_ver (its description's idf_ver,
// which the NVS code an app carries follows).
inline image app_built_with(const std::string& idf_ver) {
  image img = app();
  std::vector<std::uint8_t>& desc = img.segments.front().second;
  std::fill_n(desc.begin() + 112, 32, 0);
  std::copy(idf_ver.begin(), idf_ver.end(), desc.begin() + 112);
  return img;
}

// One otadata entry (esp_ota_select_entry_t): its sequence number and its state; the entry
// is erased where the sequence number is 0xFFFFFFFF.
struct ota_entry {
  std::uint32_t seq = 0xFFFFFFFF;
  std::uint32_t state = 0xFFFFFFFF;
};
// esp_ota_img_states_t; 0xFFFFFFFF is ESP_OTA_IMG_UNDEFINED.
constexpr std::uint32_t state_new = 0, state_pending_verify = 1, state_valid = 2, state_invalid = 3,
                        state_aborted = 4;

// An otadata partition's two entries (0x2000 bytes), each a sequence number with its CRC
// and a state, one a sector.
inline std::vector<std::uint8_t> otadata(ota_entry e0, ota_entry e1) {
  std::vector<std::uint8_t> out(0x2000, 0xFF);
  for (const auto& [at, e] : {std::pair<std::size_t, ota_entry>{0, e0}, {0x1000, e1}}) {
    if (e.seq == 0xFFFFFFFF) continue;
    std::vector<std::uint8_t> bytes;
    put_le(bytes, e.seq, 4);
    const std::uint32_t crc = flashimg::crc32(0xFFFFFFFF, bytes);
    bytes.resize(24, 0xFF);  // seq_label, unused
    put_le(bytes, e.state, 4);
    put_le(bytes, crc, 4);
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

// A secure boot v2 signature block (1200 bytes): magic, version, key and signature, CRC-32.
inline std::vector<std::uint8_t> signature_block(std::uint8_t version = 0x02) {
  std::vector<std::uint8_t> out = noise_bytes(1196, 0x5160);
  out[0] = 0xE7;
  out[1] = version;
  put_le(out, flashimg::crc32(0, out), 4);
  return out;
}

// A secure boot v2 signature sector (4 KiB) over signed, an image padded with 0xFF to a
// sector boundary, as espsecure.py sign_data appends it: for each key a 1216-byte block of
// magic 0xE7, the version (2, RSA; 3, ECDSA with P-256), the SHA-256 of signed, the key (each
// of its bytes the key's value: RSA's 776 bytes of n, e, rinv and mdash; ECDSA's curve id 2 and
// its 64-byte point), a signature of noise and the CRC-32 of the block's first 1196 bytes;
// 0xFF after the blocks.
inline std::vector<std::uint8_t> signature_sector(const std::vector<std::uint8_t>& signed_bytes,
                                                  const std::vector<std::uint8_t>& keys, std::uint8_t version = 0x02) {
  std::vector<std::uint8_t> out(0x1000, 0xFF);
  const flashimg::sha256_sum digest = flashimg::sha256(signed_bytes);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::vector<std::uint8_t> block(1216, 0);
    block[0] = 0xE7;
    block[1] = version;
    std::copy(digest.begin(), digest.end(), block.begin() + 4);
    if (version == 0x02) {
      std::fill_n(block.begin() + 36, 776, keys[i]);
      const std::vector<std::uint8_t> signature = noise_bytes(384, 0x5160 + i);
      std::copy(signature.begin(), signature.end(), block.begin() + 812);
    } else {
      block[36] = 2;  // P-256
      std::fill_n(block.begin() + 37, 64, keys[i]);
      const std::vector<std::uint8_t> signature = noise_bytes(64, 0x5160 + i);
      std::copy(signature.begin(), signature.end(), block.begin() + 101);
    }
    const std::uint32_t crc = flashimg::crc32(0, std::span(block).first(1196));
    for (int b = 0; b < 4; ++b) block[1196 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(crc >> (8 * b));
    std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(i * 1216));
  }
  return out;
}

// Signs the image of length bytes at offset in the dump with keys: 0xFF up to the next
// sector boundary, then the signature sector over the image and that padding.
inline void sign(std::vector<std::uint8_t>& dump, std::size_t offset, std::size_t length,
                 const std::vector<std::uint8_t>& keys, std::uint8_t version = 0x02) {
  const std::size_t padded = (length + 0xFFF) / 0x1000 * 0x1000;
  std::fill(dump.begin() + static_cast<std::ptrdiff_t>(offset + length),
            dump.begin() + static_cast<std::ptrdiff_t>(offset + padded), 0xFF);
  const std::vector<std::uint8_t> signed_bytes(dump.begin() + static_cast<std::ptrdiff_t>(offset),
                                               dump.begin() + static_cast<std::ptrdiff_t>(offset + padded));
  put(dump, offset + padded, signature_sector(signed_bytes, keys, version));
}

// The size code of a bootloader header for a flash of size bytes: the smallest that holds it.
inline std::uint8_t size_code(std::size_t size) {
  std::uint8_t code = 0;
  while (code < 7 && (std::size_t{0x100000} << code) < size) ++code;
  return code;
}

// A whole-flash dump of size bytes, as an ESP32's would read: erased flash, a bootloader at
// 0x1000, random-looking bytes in every partition that fits with an app image at the start
// of every app partition it fits in, and as much of the table at 0x8000 as fits.
inline std::vector<std::uint8_t> dump(std::size_t size, const std::vector<std::uint8_t>& table_bytes,
                                      const std::vector<entry>& entries, std::uint64_t seed = 1) {
  std::vector<std::uint8_t> out(size, 0xFF);
  if (size >= 0x8000) {
    put(out, 0x1000, encode(bootloader(0x0000, 2, static_cast<std::uint8_t>(size_code(size) << 4))));
  }
  noise bytes(seed);
  for (const entry& e : entries) {
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{e.offset} + e.size, size);
    for (std::uint64_t i = e.offset; i < end; ++i) out[i] = bytes.next();
  }
  const std::vector<std::uint8_t> app_bytes = encode(app());
  for (const entry& e : entries) {
    if (e.type == 0 && app_bytes.size() <= e.size && e.offset + app_bytes.size() <= size) put(out, e.offset, app_bytes);
  }
  if (size > 0x8000) {
    std::copy_n(table_bytes.begin(), std::min(table_bytes.size(), size - 0x8000), out.begin() + 0x8000);
  }
  return out;
}

// A board's flash as esptool.py read_flash reads it, clean as it is built: the bootloader
// where the chip keeps it, the table at 0x8000, data in nvs, otadata of the two entries
// given (erased: the factory app boots), and in every app partition a valid app named
// after its partition, unless images gives other bytes for its label. The rest is erased.
struct board {
  std::uint16_t chip = 0x0000;           // ESP32
  std::uint64_t bootloader_at = 0x1000;  // where the ESP32 keeps it
  std::uint8_t flash_mode = 2;           // dio
  std::uint8_t size_freq = 0x2F;         // 4 MB, 80m
  ota_entry e0, e1;
  std::vector<entry> layout = {
      {"nvs", 1, 2, 0x9000, 0x4000},        {"otadata", 1, 0, 0xd000, 0x2000},
      {"phy_init", 1, 1, 0xf000, 0x1000},   {"factory", 0, 0x00, 0x10000, 0x10000},
      {"ota_0", 0, 0x10, 0x20000, 0x10000}, {"ota_1", 0, 0x11, 0x30000, 0x10000},
  };
  std::map<std::string, std::vector<std::uint8_t>> images;  // by label; empty: the partition is blank
  std::size_t size = 0x40000;
  ending table_end = ending::checksum;
  std::string bootloader_idf_ver = "";  // the version in its banner's text, as ESP-IDF builds it in; "": none
};

inline image bootloader_of(const board& b) {
  image img = bootloader(b.chip, b.flash_mode, b.size_freq);
  if (!b.bootloader_idf_ver.empty()) {
    std::vector<std::uint8_t>& data = img.segments[0].second;
    data[0x40] = 0;
    std::copy(b.bootloader_idf_ver.begin(), b.bootloader_idf_ver.end(), data.begin() + 0x41);
    data[0x41 + b.bootloader_idf_ver.size()] = 0;
  }
  return img;
}

inline std::vector<std::uint8_t> build(const board& b) {
  std::vector<std::uint8_t> out(b.size, 0xFF);
  put(out, b.bootloader_at, encode(bootloader_of(b)));
  put(out, 0x8000, table(b.layout, b.table_end));
  for (const entry& e : b.layout) {
    if (e.type == 1 && e.subtype == 2) put(out, e.offset, noise_bytes(e.size, 7));
    if (e.type == 1 && e.subtype == 0) put(out, e.offset, otadata(b.e0, b.e1));
    if (e.type != 0) continue;
    const auto given = b.images.find(e.label);
    put(out, e.offset, given != b.images.end() ? given->second : encode(app(b.chip, 0x100, e.label)));
  }
  return out;
}

}  // namespace dump_builder
