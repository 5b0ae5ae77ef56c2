/*
 * Finds the signature blocks behind an image and records which of them belong to it.
 * read_signature_sector rounds the image up to a sector boundary, tests each slot there and keeps
 * a block's scheme, key digest and digest verdict. keys, verifiable and any then answer from these
 * stored slots without reading the dump again. The signatures themselves are not checked here,
 * only the blocks' CRC-32 and image digests.
 */
#include "formats/signature_sector.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/crc32.h"
#include "formats/partition_table.h"

namespace flashimg {

namespace {

constexpr std::uint8_t block_magic = 0xE7;
constexpr std::uint8_t version_rsa = 0x02, version_ecdsa = 0x03;
constexpr std::uint8_t ecdsa_sha384 = 0x01;
constexpr std::size_t crc_covers = 1196;  // CRC_SIGN_BLOCK_LEN
// Where the fields lie in a block (ets_secure_boot_sig_block_t): the image digest at 4, then
// the key; a SHA-384 block's digest is 48 bytes long.
constexpr std::size_t digest_at = 4;
constexpr std::size_t rsa_key_size = 384 + 4 + 384 + 4;  // ets_rsa_pubkey_t: n, e, rinv, mdash
constexpr std::size_t ecdsa_key_size = 1 + 64;           // curve id, then X and Y
// 52, against 36 for the other schemes, whose digest is 16 bytes shorter.
constexpr std::size_t ecdsa_sha384_key_at = digest_at + 48;
constexpr std::size_t ecdsa_sha384_key_size = 1 + 96;

constexpr std::size_t hash_piece = 0x10000;

// The SHA-256 of [begin, end) of the dump, a piece at a time.
sha256_sum digest_of(const reader& in, std::uint64_t begin, std::uint64_t end) {
  sha256_stream sha;
  std::vector<std::uint8_t> piece;
  for (std::uint64_t at = begin; at < end;) {
    // The last piece shrinks to what is left: 0x12000 bytes are read as 0x10000 and then 0x2000.
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(end - at, hash_piece)));
    in.read(at, piece);
    sha.update(piece);
    at += piece.size();
  }
  return sha.digest();
}

}  // namespace

std::string scheme_name(signature_scheme s) {
  switch (s) {
    case signature_scheme::rsa: return "RSA";
    case signature_scheme::ecdsa: return "ECDSA";
    case signature_scheme::ecdsa_sha384: return "ECDSA (SHA-384)";
  }
  return "RSA";
}

std::vector<sha256_sum> signature_sector::keys(signature_scheme scheme, std::size_t max_blocks) const {
  std::vector<sha256_sum> out;
  for (std::size_t i = 0; i < blocks.size() && i < max_blocks; ++i) {
    const std::optional<signature_block_read>& b = blocks[i];
    // Stops instead of skipping: a matching block in slot 0, nothing in slot 1 and a matching
    // block in slot 2 give one key.
    if (!b || b->scheme != scheme || !b->digest_matches) break;
    out.push_back(b->key_digest);
  }
  return out;
}

// Unlike keys, this passes over slots that do not fit: with slot 0 empty and a match in slot 1,
// keys returns nothing, yet this is true if max_blocks is at least 2.
bool signature_sector::verifiable(signature_scheme scheme, std::size_t max_blocks) const {
  for (std::size_t i = 0; i < blocks.size() && i < max_blocks; ++i) {
    if (blocks[i] && blocks[i]->scheme == scheme && blocks[i]->digest_matches) return true;
  }
  return false;
}

bool signature_sector::any() const {
  return std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.has_value(); });
}

std::optional<signature_sector> read_signature_sector(const byte_source& dump, std::uint64_t image_begin,
                                                      std::uint64_t image_length) {
  const reader in(dump);
  // Rounds up to whole sectors: 0x12345 becomes 0x13000, and 0x13000 stays as it is.
  const std::uint64_t padded = (image_length + sector_size - 1) / sector_size * sector_size;
  signature_sector sector;
  sector.offset = image_begin + padded;
  std::optional<sha256_sum> image_digest;  // hashed once, for the first block that needs it
  for (std::size_t i = 0; i < signature_blocks; ++i) {
    const std::uint64_t at = sector.offset + i * signature_block_stride;
    // Later slots lie further on, so once one does not fit in the dump, none after it can.
    if (!in.holds(at, crc_covers + 4)) break;
    const auto block = in.read_array<crc_covers + 4>(at);
    const std::uint8_t version = block[1];
    if (block[0] != block_magic || (version != version_rsa && version != version_ecdsa) ||
        crc32(0, std::span(block).first(crc_covers)) != le32(block, crc_covers)) {
      // The slot stays nullopt and the next is still tried, so blocks keep their slot numbers.
      continue;
    }
    signature_block_read read;
    std::span<const std::uint8_t> key;
    if (version == version_rsa) {
      read.scheme = signature_scheme::rsa;
      key = std::span(block).subspan(digest_at + 32, rsa_key_size);
    } else if (block[2] == ecdsa_sha384) {
      read.scheme = signature_scheme::ecdsa_sha384;
      key = std::span(block).subspan(ecdsa_sha384_key_at, ecdsa_sha384_key_size);
    } else {
      read.scheme = signature_scheme::ecdsa;
      key = std::span(block).subspan(digest_at + 32, ecdsa_key_size);
    }
    read.key_digest = sha256(key);
    if (read.scheme == signature_scheme::ecdsa_sha384) {
      read.digest_matches = true;
    } else {
      // The range runs to the sector, not to the image's end, because the digest covers the
      // padding too. This slot was read from beyond that range, so the dump holds all of it.
      if (!image_digest) image_digest = digest_of(in, image_begin, sector.offset);
      read.digest_matches = std::equal(image_digest->begin(), image_digest->end(), block.begin() + digest_at);
    }
    sector.blocks[i] = read;
  }
  if (!sector.any()) return std::nullopt;
  return sector;
}

}  // namespace flashimg
