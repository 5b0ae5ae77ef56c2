#include "formats/nvs_encryption.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/crc32.h"
#include "formats/nvs.h"

namespace flashimg::nvs {

namespace {

bool erased(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// NVSEncryptedPartition's data unit: the entry's offset in the partition, a uint32_t,
// little-endian in 16 bytes.
std::array<std::uint8_t, 16> entry_tweak(std::uint64_t relative) {
  std::array<std::uint8_t, 16> tweak{};
  for (int i = 0; i < 4; ++i) tweak[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(relative >> (8 * i));
  return tweak;
}

std::array<std::uint8_t, 2 * key_size> xts_key(const security_config& keys) {
  std::array<std::uint8_t, 2 * key_size> key{};
  std::copy(keys.eky.begin(), keys.eky.end(), key.begin());
  std::copy(keys.tky.begin(), keys.tky.end(), key.begin() + key_size);
  return key;
}

constexpr std::size_t keys_bytes = 2 * key_size + 4;

// check_if_initialized: eky and tky all 0xFF, and the CRC too, is a partition never written.
bool initialized(std::span<const std::uint8_t, keys_bytes> bytes) {
  return !(erased(bytes.first(2 * key_size)) && le32(bytes, 2 * key_size) == 0xFFFFFFFF);
}

}  // namespace

const esp_partition_info_t* find_nvs_keys(const std::vector<esp_partition_info_t>& parts) {
  const auto it = std::find_if(parts.begin(), parts.end(), [](const esp_partition_info_t& e) { return is_data(e, subtype_nvs_keys); });
  return it == parts.end() ? nullptr : &*it;
}

keys_reading read_security_cfg(const plain_view& flash, std::uint64_t offset, std::uint64_t size) {
  keys_reading r;
  if (size < keys_bytes || !in_range(offset, keys_bytes, flash.size())) return r;
  std::array<std::uint8_t, keys_bytes> bytes{};
  flash.dump().read(offset, bytes);  // esp_partition_read_raw
  if (!initialized(bytes)) {
    r.status = keys_status::not_initialized;
    return r;
  }
  flash.read(offset, bytes);  // esp_partition_read: through the decryption
  const std::span<const std::uint8_t> all(bytes);
  const std::uint32_t crc = crc32(crc32(0xFFFFFFFF, all.first(key_size)), all.subspan(key_size, key_size));
  if (crc != le32(all, 2 * key_size)) {
    r.status = initialized(bytes) ? keys_status::corrupt : keys_status::not_initialized;
    return r;
  }
  std::copy_n(bytes.begin(), key_size, r.keys.eky.begin());
  std::copy_n(bytes.begin() + key_size, key_size, r.keys.tky.begin());
  r.status = keys_status::read;
  return r;
}

encrypted_nvs_view::encrypted_nvs_view(const byte_source& source, std::uint64_t offset, std::uint64_t size,
                                       const security_config& keys)
    : source_(source), begin_(offset), end_(in_range(offset, size, UINT64_MAX) ? offset + size : UINT64_MAX),
      cipher_(xts_key(keys)) {}

void encrypted_nvs_view::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  source_.read(offset, out);
  const std::uint64_t end = offset + out.size();
  const std::uint64_t from = std::max(offset, begin_), to = std::min(end, end_);
  if (from >= to) return;
  for (std::uint64_t rel = (from - begin_) / entry_bytes * entry_bytes; begin_ + rel < to; rel += entry_bytes) {
    if (!in_range(rel, entry_bytes, end_ - begin_)) break;  // an entry the partition's end cuts
    if (rel % page_size < first_entry_at) continue;  // the page's header and bitmap
    const std::uint64_t at = begin_ + rel;
    std::array<std::uint8_t, entry_bytes> entry{};
    const bool whole = at >= offset && at + entry_bytes <= end;
    if (whole) {
      std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(at - offset), entry_bytes, entry.begin());
    } else {
      source_.read(at, entry);
    }
    if (erased(entry)) continue;
    cipher_.decrypt(entry_tweak(rel), entry);
    const std::uint64_t a = std::max(at, offset), b = std::min(at + entry_bytes, end);
    std::copy(entry.begin() + static_cast<std::ptrdiff_t>(a - at), entry.begin() + static_cast<std::ptrdiff_t>(b - at),
              out.begin() + static_cast<std::ptrdiff_t>(a - offset));
  }
}

void encrypt_pages(const security_config& keys, std::uint64_t first_page, std::span<std::uint8_t> pages) {
  const xts_aes cipher(xts_key(keys));
  for (std::size_t p = 0; p + page_size <= pages.size(); p += page_size) {
    const std::span<std::uint8_t> page = pages.subspan(p, page_size);
    const std::span<const std::uint8_t> bitmap = page.subspan(header_bytes, bitmap_bytes);
    for (std::size_t i = 0; i < entries_per_page; ++i) {
      const std::span<std::uint8_t> entry = page.subspan(first_entry_at + i * entry_bytes, entry_bytes);
      const bool empty = (bitmap[i / 4] >> ((i % 4) * 2) & 0b11) == 0b11;
      if (empty && erased(entry)) continue;
      cipher.encrypt(entry_tweak(first_page + p + first_entry_at + i * entry_bytes), entry);
    }
  }
}

}  // namespace flashimg::nvs
