// A flash-encrypted dump read with its key (--flash-key), and what its image holds: every
// reader of the dump reads the plain view, with each NVS partition under NVS encryption read
// through its keys too, so the NVS edits are made there, in the clear; the image holds the
// dump's ciphertext, the plain view (--decrypt) or the plain view encrypted for another
// board's key (--encrypt-for), and the edits as that board reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_source.h"
#include "base/flash_cipher.h"
#include "formats/flash_encryption.h"
#include "formats/nvs_encryption.h"
#include "formats/partition_table.h"
#include "image/image_copy.h"

namespace flashimg {

// What the image holds where the dump is flash-encrypted: the dump's own ciphertext, the plain
// view (--decrypt), or the plain view encrypted again for another board's key (--encrypt-for).
enum class image_cipher { as_dumped, decrypted, reencrypted };

// An NVS partition whose entries are encrypted (NVS encryption), read with the keys its
// board's nvs_keys partition holds.
struct encrypted_nvs_part {
  std::size_t part = 0;  // its index in the table
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  nvs::security_config keys;
};

// What the board's nvs_keys partition gave: nvs_flash_read_security_cfg's answer.
struct nvs_keys_found {
  std::size_t part = 0;  // the nvs_keys partition's index in the table
  nvs::keys_status status = nvs::keys_status::cut;
};

class decrypted_dump {
 public:
  // The plain view of dump as found (open_plain_view), and, where the table has an nvs_keys
  // partition whose keys read, each NVS partition that is encrypted under them: one whose
  // written entries all fail their CRC as the dump holds them and check out decrypted, and
  // the partition labelled nvs that nvs_flash_init opens with them (NVS_DEFAULT_PART_NAME,
  // CONFIG_NVS_ENCRYPTION) where it holds no written entry yet, so that what an edit writes
  // there is encrypted as the app would. dump must outlive this.
  decrypted_dump(const byte_source& dump, const flash_encryption& found);
  decrypted_dump(const decrypted_dump&) = delete;
  decrypted_dump& operator=(const decrypted_dump&) = delete;
  ~decrypted_dump();

  const flash_encryption& found() const { return found_; }
  const plain_view& plain() const { return *plain_; }
  // plain_view::scan_ahead, before any thread reads the dump.
  void scan_ahead(bool on) { plain_->scan_ahead(on); }
  // The partitions of the decrypted table, as load_partitions reads them.
  const std::vector<esp_partition_info_t>& parts() const { return parts_; }
  // The dump as the app reads it: the plain view, and the entries of each NVS partition of
  // nvs() decrypted with its keys.
  const byte_source& readable() const;
  const std::vector<encrypted_nvs_part>& nvs() const { return nvs_; }
  // nullopt where the table has no nvs_keys partition.
  const std::optional<nvs_keys_found>& nvs_keys() const { return keys_; }

 private:
  flash_encryption found_;
  std::unique_ptr<plain_view> plain_;
  std::vector<esp_partition_info_t> parts_;
  std::vector<encrypted_nvs_part> nvs_;
  std::optional<nvs_keys_found> keys_;
  std::vector<std::unique_ptr<nvs::encrypted_nvs_view>> views_;  // each reads the one before, the first the plain view
};

// What the image holds, from a decrypted dump: its bytes before the plan's erased ranges
// and patches are laid over them, and those patches as the image holds them.
class image_bytes {
 public:
  // how: the dump's own bytes, decrypted, or reencrypted with target (of the dump's scheme).
  // Throws std::invalid_argument where target's unit is another size than the dump's.
  image_bytes(const decrypted_dump& dump, image_cipher how, std::optional<flash_cipher> target = std::nullopt);
  image_bytes(const image_bytes&) = delete;
  image_bytes& operator=(const image_bytes&) = delete;
  ~image_bytes();

  // The dump's own bytes (its file, whose fast copies apply), the plain view, or the
  // re-encrypted view.
  const byte_source& source() const;
  image_cipher how() const { return how_; }
  // source() as the image's copy takes it: the ranges where it reads otherwise than the dump
  // (the regions the chip decrypts, in whole units), none where it is the dump.
  image_view view() const;
  // The target's cipher where the image is re-encrypted.
  const std::optional<flash_cipher>& target() const { return target_; }

  // Patches made over the dump as the app reads it (decrypted_dump::readable: in offset
  // order, none overlapping) as the image holds them, in offset order: in an NVS partition
  // under NVS encryption, each entry that changed encrypted with the partition's keys
  // (encrypt_pages), its page's header and bitmap as they are; then, where the flash is
  // encrypted and the image is not decrypted, each unit that changed encrypted with the
  // image's key.
  std::vector<byte_patch> patches(std::span<const byte_patch> made) const;

 private:
  const decrypted_dump& dump_;
  image_cipher how_;
  std::optional<flash_cipher> target_;
  std::unique_ptr<reencrypted_view> reencrypted_;
};

}  // namespace flashimg
