// The ciphers of ESP flash encryption, as the chips' hardware applies them between flash and
// cache (and as esptool's espsecure computes them): the ESP32's AES-256 with a key tweaked by
// the address of each 32-byte block, and the later chips' XTS-AES over 128-byte data units.
// The key is given as espefuse.py burn_key takes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace flashimg {

enum class flash_scheme : std::uint8_t {
  esp32_aes_256,  // the ESP32: AES-256 per 16-byte block, the key tweaked per 32-byte block
  xts_aes_128,    // XTS-AES with a 256-bit key (two AES-128 keys)
  xts_aes_256,    // XTS-AES with a 512-bit key (two AES-256 keys): ESP32-S2, S3, P4, C5
};

// "AES-256 (ESP32)", "XTS-AES-128", "XTS-AES-256".
const char* scheme_name(flash_scheme scheme);

// A flash encryption key file's bytes, as espefuse.py burn_key takes them: 32 bytes (the
// ESP32's AES-256 key, or an XTS-AES-128 key), 64 (XTS-AES-256), 24 (the ESP32 under 3/4
// coding) or 16 (the ESP32-C2's key of 128 eFuse bits).
struct flash_key {
  std::vector<std::uint8_t> bytes;
  std::string file;  // where it was read, for messages
};

// The largest key: XTS-AES-256's.
inline constexpr std::size_t max_flash_key_size = 64;

// The key in a file's bytes; throws error naming file where their size is none of those.
// file_size is the file's where bytes are only its first ones, for the message.
flash_key parse_flash_key(std::span<const std::uint8_t> bytes, const std::string& file,
                          std::optional<std::uint64_t> file_size = std::nullopt);

// The schemes a key of its size is for, in the order a search tries them.
std::vector<flash_scheme> schemes_for(const flash_key& key);

// The ESP32's FLASH_CRYPT_CONFIG eFuse: which quarters of the key the address tweaks. 0xF is
// what ESP-IDF's bootloader burns.
inline constexpr unsigned default_flash_crypt_config = 0xF;

// IEEE P1619 XTS-AES, a 32-byte (AES-128) or 64-byte (AES-256) key: the data key, then the
// tweak key. Encrypts and decrypts messages of 16 bytes or more, each under its own 16-byte
// tweak. Safe to use from several threads at once.
class xts_aes {
 public:
  explicit xts_aes(std::span<const std::uint8_t> key);  // throws std::invalid_argument on another size
  ~xts_aes();
  xts_aes(const xts_aes&);
  xts_aes& operator=(const xts_aes&);

  void decrypt(std::span<const std::uint8_t, 16> tweak, std::span<std::uint8_t> bytes) const;
  void encrypt(std::span<const std::uint8_t, 16> tweak, std::span<std::uint8_t> bytes) const;

  // Many messages of one size at once, as flash holds them: bytes is units of unit bytes (a
  // multiple of 16, at most 4096), unit i under the 16 bytes of tweaks at 16 * i. The same as
  // one call above for each, but a piece's blocks go through AES together, which nettle runs
  // many blocks at a time.
  void decrypt_units(std::span<const std::uint8_t> tweaks, std::size_t unit, std::span<std::uint8_t> bytes) const;
  void encrypt_units(std::span<const std::uint8_t> tweaks, std::size_t unit, std::span<std::uint8_t> bytes) const;

 private:
  void crypt_units(bool decrypting, std::span<const std::uint8_t> tweaks, std::size_t unit, std::span<std::uint8_t> bytes) const;
  struct state;
  std::shared_ptr<const state> state_;
};

// What runs the ESP32 scheme's AES, which sets up a key for every 32 bytes: the processor's
// AES instructions where it has them (x86-64's AES-NI), else nettle's; or nettle's always, so
// that the tests hold both to the same answers. XTS is nettle's either way.
enum class aes_engine : std::uint8_t { fastest, nettle };

// One scheme with one key. Ciphertext is what flash holds, plaintext what the chip reads
// through its cache. Safe to use from several threads at once; cheap to copy.
class flash_cipher {
 public:
  // Throws std::invalid_argument where the key's size does not fit the scheme, or
  // crypt_config is past 0xF. crypt_config matters to the ESP32 scheme only.
  flash_cipher(flash_scheme scheme, const flash_key& key, unsigned crypt_config = default_flash_crypt_config,
               aes_engine engine = aes_engine::fastest);

  flash_scheme scheme() const { return scheme_; }
  unsigned crypt_config() const { return crypt_config_; }
  // Whether the ESP32 scheme runs on the processor's AES instructions.
  bool aes_instructions() const { return aes_instructions_; }
  // What is encrypted as one: 32 bytes on the ESP32 (a key of its own), a 128-byte data unit
  // under XTS.
  std::size_t unit() const { return scheme_ == flash_scheme::esp32_aes_256 ? 32 : 128; }

  // [address, address + bytes.size()) in place; both must be multiples of unit(). Every unit
  // is transformed, an erased one (all 0xFF) too: what flash reads as erased is the reader's
  // to leave alone.
  void decrypt(std::uint64_t address, std::span<std::uint8_t> bytes) const;
  void encrypt(std::uint64_t address, std::span<std::uint8_t> bytes) const;

 private:
  // A 256-bit key as four words of its bytes in memory order, so that XOR is four operations.
  using key256 = std::array<std::uint64_t, 4>;
  key256 esp32_block_key(std::uint64_t address) const;
  void xts_units(bool decrypting, std::uint64_t address, std::span<std::uint8_t> bytes) const;
  void esp32_units(bool decrypting, std::uint64_t address, std::span<std::uint8_t> bytes) const;

  flash_scheme scheme_;
  unsigned crypt_config_;
  bool aes_instructions_ = false;
  key256 esp32_key_{};                   // the ESP32 scheme's key before its tweak
  std::array<key256, 24> esp32_tweak_{};  // per address bit 5-23: the key bits it flips
  std::shared_ptr<const xts_aes> xts_;
};

}  // namespace flashimg
