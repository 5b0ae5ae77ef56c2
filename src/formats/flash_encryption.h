// A flash-encrypted dump read with its key: how it is encrypted, found from its bytes, and
// the dump as the chip reads it through its cache (the plain view), decrypting exactly what
// ESP-IDF reads through the flash decryption and only where it is read. Every format reads
// the plain view through the one reader, as it reads a plain dump.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/flash_cipher.h"
#include "formats/chips.h"
#include "formats/partition_table.h"

namespace flashimg {

// What a key decrypts of a dump.
struct flash_encryption {
  flash_cipher cipher;
  // The chip its decrypted bootloader is for, and where that lies; nullptr where no bootloader
  // decrypted but the table did.
  const chip* bootloader_chip = nullptr;
  std::uint64_t bootloader_offset = 0;
  std::uint64_t table_offset = default_table_offset;
  bool table_decrypts = false;  // the table's sector decrypts to a partition table
};

// How dump is encrypted under key: at each offset where a boot ROM reads its bootloader, with
// each scheme the key fits that a chip reading its bootloader there has, until the bytes
// decrypt to a bootloader of that chip (magic 0xE9, its chip id, a checksum that checks out);
// then the table's sector at table_offset; where no bootloader decrypts, the table's sector
// with each scheme. crypt_config is the ESP32's FLASH_CRYPT_CONFIG; nullopt tries 0xF first,
// then the others. Throws error where neither decrypts, naming the schemes, offsets and
// FLASH_CRYPT_CONFIG values tried.
flash_encryption find_flash_encryption(const byte_source& dump, const flash_key& key,
                                       std::optional<unsigned> crypt_config = std::nullopt,
                                       std::uint64_t table_offset = default_table_offset);

// One stretch of flash that the chip reads through its decryption.
struct encrypted_region {
  std::uint64_t begin = 0;  // [begin, end), flash addresses
  std::uint64_t end = 0;
  std::string what;  // "bootloader", "partition table", or the partition's label
};

// What ESP-IDF reads through the flash decryption on a board with flash encryption on:
// everything from the bootloader's sector up to the table (on the ESP32 from 0x0, the sector
// of secure boot v1's digest, which flash_encrypt.c's encrypt_bootloader encrypts with it),
// the table's sector, and in table order the partitions esp_partition's load_partitions marks
// encrypted: every app partition, otadata, nvs_keys and any partition flagged encrypted.
std::vector<encrypted_region> encrypted_regions(const flash_encryption& found,
                                                const std::vector<esp_partition_info_t>& parts);

// A dump as the chip reads it: each unit of its encrypted regions decrypted where it is read,
// but one that is all 0xFF, which is erased flash and not ciphertext (what an erase leaves
// after the flash was encrypted, as nvs_flash_read_security_cfg reads it raw to tell); the
// rest as the dump holds it. A unit that the dump's end cuts is left as it is. Holds no
// decrypted bytes, so any thread may read it; it must not outlive the dump.
class plain_view final : public byte_source {
 public:
  plain_view(const byte_source& dump, flash_cipher cipher, std::vector<encrypted_region> regions);

  std::uint64_t size() const override { return dump_.size(); }
  const std::string& name() const override { return dump_.name(); }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  // Where the range is plain, the dump's own scan; else decrypted a piece at a time, a long
  // range's pieces ahead in a thread of its own unless scan_ahead(false) said otherwise.
  void scan(std::uint64_t offset, std::uint64_t length, const piece_fn& each) const override;
  // nullptr: the plaintext is made as it is read, and no window of it is held.
  std::unique_ptr<byte_source> mapped(std::uint64_t offset, std::uint64_t length) const override;
  void read_ahead(std::uint64_t offset, std::uint64_t length) const override { dump_.read_ahead(offset, length); }

  const byte_source& dump() const { return dump_; }
  const flash_cipher& cipher() const { return cipher_; }
  const std::vector<encrypted_region>& regions() const { return regions_; }
  // Whether the byte at address is read through the decryption.
  bool encrypted(std::uint64_t address) const;
  // Whether a long scan decrypts ahead in a thread of its own: not where the run's other
  // threads decrypt the same regions meanwhile (an image of the plain bytes). Set before any
  // thread reads the view.
  void scan_ahead(bool on) { scan_ahead_ = on; }

 private:
  friend class reencrypted_view;
  // What happens to the whole units of the encrypted regions that [offset, offset + out.size())
  // meets, out holding the dump's bytes: what_to_do(address, units) changes them in place,
  // given a stretch of units at a time.
  template <typename F>
  void each_unit(std::uint64_t offset, std::span<std::uint8_t> out, const F& what_to_do) const;

  const byte_source& dump_;
  flash_cipher cipher_;
  std::vector<encrypted_region> regions_;
  bool scan_ahead_ = true;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans_;  // the regions in whole units, merged, ascending
};

// The plain view of dump as found: the bootloader's stretch and the table's sector, then the
// partitions of the table read through them (none where the dump holds no table there).
std::unique_ptr<plain_view> open_plain_view(const byte_source& dump, const flash_encryption& found);

// The dump as it would read on a board whose key is target's: each unit of the plain view's
// encrypted regions decrypted and encrypted again under target, but one the dump holds erased
// (all 0xFF), which stays erased, so that the board reads it as the dump's own did; the rest
// as the dump holds it. What flash_encrypt.c would have written there, had that board's
// bootloader encrypted the same plaintext. Throws std::invalid_argument where target's unit
// is another size. It must not outlive plain.
class reencrypted_view final : public byte_source {
 public:
  reencrypted_view(const plain_view& plain, flash_cipher target);

  std::uint64_t size() const override { return plain_.size(); }
  const std::string& name() const override { return plain_.name(); }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  void read_ahead(std::uint64_t offset, std::uint64_t length) const override { plain_.read_ahead(offset, length); }

 private:
  const plain_view& plain_;
  flash_cipher target_;
};

}  // namespace flashimg
