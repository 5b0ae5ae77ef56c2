// ESP-IDF's NVS encryption: the keys an nvs_keys partition holds (read as
// nvs_flash_read_security_cfg reads them), and an NVS partition's entries under them, each
// 32-byte entry XTS-AES-256-encrypted with its offset in the partition as tweak while page
// headers and entry-state bitmaps stay plain (NVSEncryptedPartition, which Page reads entries
// through and reads headers, bitmaps and empty entries beside, raw).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_source.h"
#include "base/flash_cipher.h"
#include "formats/flash_encryption.h"
#include "formats/partition_table.h"

namespace flashimg::nvs {

inline constexpr std::size_t key_size = 32;  // NVS_KEY_SIZE

// nvs_sec_cfg_t: the data key and the tweak key.
struct security_config {
  std::array<std::uint8_t, key_size> eky{};
  std::array<std::uint8_t, key_size> tky{};
};

// What nvs_flash_read_security_cfg returns for an nvs_keys partition.
enum class keys_status {
  read,             // ESP_OK: eky, tky and their CRC-32 check out
  not_initialized,  // ESP_ERR_NVS_KEYS_NOT_INITIALIZED: erased, so nvs_flash_secure_init makes new keys
  corrupt,          // ESP_ERR_NVS_CORRUPT_KEY_PART: the CRC-32 fails
  cut,              // the dump (or the partition) ends before the keys do
};

struct keys_reading {
  keys_status status = keys_status::cut;
  security_config keys;  // where read
};

// The first nvs_keys partition in table order, which nvs_flash_secure_init takes
// (esp_partition_find_first); nullptr where there is none.
const esp_partition_info_t* find_nvs_keys(const std::vector<esp_partition_info_t>& parts);

// nvs_flash_read_security_cfg on the nvs_keys partition at offset, size bytes: eky, tky and a
// CRC-32 (as zlib's, from 0xFFFFFFFF) of the two, read raw from the dump first to tell an
// erased partition, then through the flash decryption.
keys_reading read_security_cfg(const plain_view& flash, std::uint64_t offset, std::uint64_t size);

// The NVS partition [offset, offset + size) of source read as NVSEncryptedPartition and Page
// read it: each entry of each page decrypted with keys, its offset in the partition the tweak,
// but one that is all 0xFF (an empty entry, erased flash); page headers, bitmaps and the rest
// of source as source holds them. Any thread may read it; it must not outlive source.
class encrypted_nvs_view final : public byte_source {
 public:
  encrypted_nvs_view(const byte_source& source, std::uint64_t offset, std::uint64_t size, const security_config& keys);

  std::uint64_t size() const override { return source_.size(); }
  const std::string& name() const override { return source_.name(); }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  void read_ahead(std::uint64_t offset, std::uint64_t length) const override { source_.read_ahead(offset, length); }

 private:
  const byte_source& source_;
  std::uint64_t begin_;
  std::uint64_t end_;
  xts_aes cipher_;
};

// NVSEncryptedPartition::write over plain pages that an edit made: pages holds whole pages of
// the partition, the first at first_page (its offset in the partition); each entry is
// encrypted in place with keys, its offset in the partition the tweak, but one that the page's
// bitmap marks empty and that is all 0xFF, which stays erased; headers and bitmaps stay plain.
// What encrypted_nvs_view reads back as pages.
void encrypt_pages(const security_config& keys, std::uint64_t first_page, std::span<std::uint8_t> pages);

}  // namespace flashimg::nvs
