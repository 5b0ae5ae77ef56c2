// Secure boot v2's signature sector: the 4 KiB that espsecure.py's sign_data appends at the
// first sector boundary after an image (the image padded with 0xFF up to it), holding up to
// three 1216-byte signature blocks (ets_secure_boot_sig_block_t) and 0xFF after them. Each
// block carries the digest of the padded image, the public key and the signature; the
// bootloader burns the SHA-256 of each key into eFuses and takes an app signed with one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/digest.h"

namespace flashimg {

inline constexpr std::size_t signature_sector_size = 4096;
inline constexpr std::size_t signature_block_stride = 1216;  // sizeof(ets_secure_boot_sig_block_t)
inline constexpr std::size_t signature_blocks = 3;           // in a sector, as espsecure.py writes them

// The block's version byte (2, RSA-PSS with a 3072-bit key; 3, ECDSA), and for ECDSA its byte
// 2, the hash of its image digest (0, SHA-256 for P-192 and P-256; 1, SHA-384 for P-384).
enum class signature_scheme { rsa, ecdsa, ecdsa_sha384 };
// "RSA", "ECDSA", "ECDSA (SHA-384)".
std::string scheme_name(signature_scheme s);

struct signature_block_read {
  signature_scheme scheme = signature_scheme::rsa;
  // Its image digest is the padded image's. Not read for SHA-384 blocks (taken as matching).
  bool digest_matches = false;
  // The SHA-256 of its public key as s_calculate_image_public_key_digests hashes it: RSA's
  // n, e, rinv and mdash (776 bytes), ECDSA's curve id and point.
  sha256_sum key_digest{};
};

struct signature_sector {
  std::uint64_t offset = 0;  // in the dump
  // Per slot: the block, where its magic (0xE7), version and CRC-32 (of its first 1196 bytes)
  // make it one; nullopt where they do not.
  std::array<std::optional<signature_block_read>, signature_blocks> blocks{};

  // The key digests the bootloader takes from the sector for a scheme, in slot order
  // (s_calculate_image_public_key_digests): the leading blocks of that scheme whose image
  // digest matches, up to the first that is not one or does not match, and at most
  // max_blocks of them (the ESP32 reads one).
  std::vector<sha256_sum> keys(signature_scheme scheme, std::size_t max_blocks) const;
  // Whether any of the first max_blocks slots holds a block of the scheme whose image digest
  // matches: what esp_secure_boot_verify_sbv2_signature_block can verify the image with.
  bool verifiable(signature_scheme scheme, std::size_t max_blocks) const;
  // Whether any slot holds a block at all.
  bool any() const;
};

// The sector at the first sector boundary past an image that starts at image_begin and is
// image_length bytes long (through its checksum and SHA-256), where any of its slots holds a
// block; each block's image digest is checked against the dump's bytes from image_begin up to
// the sector, read a piece at a time. Throws only when the dump cannot be read.
std::optional<signature_sector> read_signature_sector(const byte_source& dump, std::uint64_t image_begin,
                                                      std::uint64_t image_length);

}  // namespace flashimg
