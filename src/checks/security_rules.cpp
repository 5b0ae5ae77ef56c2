#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/quoting.h"
#include "bootloader/version_rules.h"
#include "formats/chips.h"
#include "checks/dump_rules.h"

namespace flashimg {

namespace {

// ESP-IDF builds these messages into a bootloader only with flash encryption on.
constexpr std::array<std::string_view, 2> flash_encryption_messages = {"Enabling of Flash encryption failed",
                                                                       "Encryption flash contents failed"};

constexpr std::size_t search_piece = 0x10000;

// Whether any of texts lies in [begin, end) of the dump, read a piece at a time.
template <std::size_t N>
bool holds_text(const dump_survey& s, std::uint64_t begin, std::uint64_t end,
                const std::array<std::string_view, N>& texts) {
  std::size_t longest = 0;
  for (const std::string_view t : texts) longest = std::max(longest, t.size());
  end = std::min(end, s.dump.size());
  std::vector<std::uint8_t> piece;
  for (std::uint64_t at = begin; at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, search_piece + longest));
    piece.resize(n);
    if (!s.read_at(at, piece)) return false;
    const std::string_view view(reinterpret_cast<const char*>(piece.data()), piece.size());
    for (const std::string_view t : texts) {
      if (view.find(t) != std::string_view::npos) return true;
    }
    if (at + n >= end) break;
    at += search_piece;  // the next piece overlaps this one by the longest text
  }
  return false;
}

// "3f2a…" for a key digest: its first 8 bytes, enough to tell keys apart in a line.
std::string key_name(const sha256_sum& digest) {
  return hex_bytes(std::span(digest).first(8));
}

std::string key_list(const std::vector<sha256_sum>& keys) {
  std::string out;
  for (const sha256_sum& k : keys) {
    if (!out.empty()) out += ", ";
    out += key_name(k);
  }
  return out;
}

// What is wrong with an app's signature sector for a bootloader that checks schemes of its
// kind, where it cannot verify the app with any block (verify_secure_boot_signature).
std::string unverifiable(const std::optional<signature_sector>& sector, std::uint64_t at,
                         const verifying_bootloader& b) {
  if (!sector) {
    return "has no secure boot v2 signature block at " + hex_0x(at) + ", the first sector boundary past it";
  }
  bool of_scheme = false;
  for (std::size_t i = 0; i < b.slots && i < sector->blocks.size(); ++i) {
    of_scheme = of_scheme || (sector->blocks[i] && sector->blocks[i]->scheme == b.scheme);
  }
  if (!of_scheme) {
    return "has no " + scheme_name(b.scheme) + " signature block at " + hex_0x(at) +
           " (the scheme the bootloader's own blocks use)";
  }
  return "has a secure boot v2 signature block at " + hex_0x(at) + " whose image digest does not match the app's bytes";
}

// "XTS-AES-128", or "AES-256 (ESP32) with FLASH_CRYPT_CONFIG 0x3".
std::string cipher_words(const flash_cipher& c) {
  std::string text = scheme_name(c.scheme());
  if (c.scheme() == flash_scheme::esp32_aes_256) text += " with FLASH_CRYPT_CONFIG " + hex_0x(c.crypt_config());
  return text;
}

// Whether the image holds the flash encrypted, as the board that boots it reads it: the
// dump's own ciphertext or another board's; an output that writes no image reads the dump's.
bool encrypted_image(const dump_survey& s) {
  return s.encryption && s.encryption->image.value_or(image_cipher::as_dumped) != image_cipher::decrypted;
}

// What the image of an encrypted dump holds, and the boards it boots on.
void report_image_cipher(const dump_survey& s, dump_report& r) {
  if (!s.encryption || !s.encryption->image) return;
  const survey_encryption& e = *s.encryption;
  const flash_encryption& found = e.dump->found();
  std::string how = "flash encryption, ";
  if (found.bootloader_chip != nullptr) how = std::string(found.bootloader_chip->name) + " " + how;
  if (*e.image == image_cipher::as_dumped) {
    r.warn("image.encrypted", "the image holds the dump's own ciphertext (" + how + cipher_words(found.cipher) +
                                  "): it boots on the board it came from, or on one whose eFuses hold the same key with "
                                  "flash encryption on, and on no other (--decrypt writes it for a blank board, "
                                  "--encrypt-for for a board whose key is known)");
  } else if (*e.image == image_cipher::reencrypted && e.target) {
    r.warn("image.reencrypted", "the image is encrypted again, with the key in " + shell_quote(e.target_key_file) + " (" +
                                    how + cipher_words(*e.target) +
                                    "): it boots on a board whose eFuses hold that key with flash encryption on, and on "
                                    "no other");
  } else if (*e.image == image_cipher::decrypted && e.encrypted_on_write) {
    r.warn("image.decrypted", "the split is decrypted (--decrypt): its files hold in the clear what the board kept "
                              "encrypted, so they are written for their owner alone (mode 0600); its line has esptool.py "
                              "encrypt the parts the chip reads through its decryption as it writes them (write_flash "
                              "--encrypt-files), which only a board whose flash encryption is on in development mode "
                              "takes (for a blank board, the image without --split)");
  } else if (*e.image == image_cipher::decrypted) {
    r.warn("image.decrypted", "the image is decrypted (--decrypt): it holds in the clear what the board kept encrypted, "
                              "so it is written for its owner alone (mode 0600); it is for a blank board, whose "
                              "bootloader, where it is built with flash encryption, encrypts the flash on first boot "
                              "with a key of the board's own and burns eFuses for good (a board whose flash encryption "
                              "is on in development mode takes --split --decrypt's line, which has esptool.py encrypt "
                              "those parts as it writes them)");
  }
}

}  // namespace

void describe_encryption(const dump_survey& s, dump_report& r) {
  if (!s.encryption) return;
  const survey_encryption& e = *s.encryption;
  const decrypted_dump& d = *e.dump;
  const flash_encryption& found = d.found();
  std::string line = "flash encryption: ";
  if (found.bootloader_chip != nullptr) {
    line += std::string(found.bootloader_chip->name) + ", " + cipher_words(found.cipher) + ", the key in " +
            shell_quote(e.key_file) + " (it decrypts the bootloader at " + hex_0x(found.bootloader_offset) + ")";
  } else {
    line += cipher_words(found.cipher) + ", the key in " + shell_quote(e.key_file) +
            " (it decrypts no bootloader, but the partition table)";
  }
  const std::vector<encrypted_region>& regions = d.plain().regions();
  line += "; read through the decryption: ";
  for (std::size_t k = 0; k < regions.size(); ++k) {
    const encrypted_region& g = regions[k];
    const bool own = (k == 0 && g.end == found.table_offset && g.begin < found.table_offset) ||
                     (g.begin == found.table_offset && g.end == found.table_offset + sector_size && k <= 1);
    line += (k > 0 ? ", " : "") + (own ? "the " + g.what : "partition '" + printable(g.what) + "'") + " " + hex_0x(g.begin) +
            "-" + hex_0x(g.end - 1);
  }
  r.detail(line + "; the rest as dumped");
  if (!d.nvs_keys()) return;
  const esp_partition_info_t& keys = d.parts()[d.nvs_keys()->part];
  switch (d.nvs_keys()->status) {
    case nvs::keys_status::read:
      for (const encrypted_nvs_part& n : d.nvs()) {
        r.detail("NVS " + named(d.parts()[n.part]) + ": encrypted (NVS encryption), read with the keys in " + named(keys));
      }
      if (d.nvs().empty()) r.detail(named(keys) + " holds NVS keys, and no NVS partition is encrypted with them");
      break;
    case nvs::keys_status::not_initialized:
      r.detail(named(keys) + " holds no NVS keys (it is erased): nvs_flash_secure_init makes new ones on first boot");
      break;
    case nvs::keys_status::corrupt:
      r.detail(named(keys) + ": its NVS keys fail their CRC-32, which nvs_flash_read_security_cfg refuses "
               "(ESP_ERR_NVS_CORRUPT_KEY_PART)");
      break;
    case nvs::keys_status::cut:
      r.detail(named(keys) + " ends, or the dump does, before its NVS keys do");
      break;
  }
}

std::optional<verifying_bootloader> verifying_keys(const dump_survey& s) {
  if (!s.bootloader || !s.bootloader->signature) return std::nullopt;
  const chip* c = find_chip(s.bootloader->image.header.chip_id);
  if (c == nullptr) return std::nullopt;
  const signature_sector& sector = *s.bootloader->signature;
  // The scheme is the bootloader's build option (CONFIG_SECURE_SIGNED_APPS_*): its first block tells it.
  const auto first = std::find_if(sector.blocks.begin(), sector.blocks.end(), [](const auto& b) { return b.has_value(); });
  verifying_bootloader b{(*first)->scheme, {}, c->secure_boot_v2_keys, c};
  b.keys = sector.keys(b.scheme, b.slots);
  if (b.keys.empty()) return std::nullopt;
  return b;
}

void apply_signature_rules(dump_survey& s) {
  s.app_signatures.assign(s.parts.size(), std::nullopt);
  s.signature_refusals.assign(s.parts.size(), std::nullopt);
  const std::optional<verifying_bootloader> b = verifying_keys(s);
  if (!b) return;
  const std::optional<idf_version> version = s.bootloader->idf_ver();
  for (std::size_t i = 0; i < s.parts.size() && i < s.apps.size(); ++i) {
    if (!s.apps[i] || s.apps[i]->status != app_image_status::valid) continue;
    app_image_check& app = *s.apps[i];
    // An app for another chip is refused before any of this (bootloader_common_check_chip_validity).
    if (app.header.chip_id != s.bootloader->image.header.chip_id) continue;
    const esp_partition_info_t& e = s.parts[i];
    const std::uint64_t sector_at = std::uint64_t{e.pos.offset} + signature_block_offset(app.length);
    const auto refuse = [&](warning w) {
      app.status = app_image_status::refused;
      app.problem = w.text;
      s.signature_refusals[i] = std::move(w);
    };
    // process_appended_hash_and_sig: the padded image and its sector must fit the partition.
    // Older bootloaders read the sector wherever it lies.
    const std::uint64_t end = std::uint64_t{e.pos.offset} + e.pos.size;
    if (sector_at + signature_sector_size > end) {
      const follows fits = bootloader_has(version_rule::signature_sector_fits, s.bootloader->image.header.chip_id, version);
      const std::string text = "has its signature sector at " + hex_0x(sector_at) + ", whose 4 KiB run past the partition's end at " +
                               hex_0x(end);
      if (fits == follows::yes) {
        refuse({"app.signature-past-partition", text + ", which the signed bootloader refuses"});
        continue;
      }
      if (fits == follows::maybe && app.caveat.empty()) {
        app.caveat = text + ": signed " + bootloaders_with(version_rule::signature_sector_fits, s.bootloader->image.header.chip_id) + " refuse it";
        app.untold = caveat_untold::bootloader_version;
      }
    }
    // A dump cut short before the sector does not say whether the app is signed.
    if (sector_at + signature_sector_size > s.dump.size()) {
      app.status = app_image_status::unchecked;
      app.problem = "has its signature sector at " + hex_0x(sector_at) + ", past the end of the dump at " +
                    hex_0x(s.dump.size());
      continue;
    }
    s.app_signatures[i] = read_signature_sector(s.dump, e.pos.offset, app.length);
    const std::optional<signature_sector>& sector = s.app_signatures[i];
    // verify_secure_boot_signature: a bootloader built with secure boot v2 checks every app it
    // loads, on any board.
    if (!sector || !sector->verifiable(b->scheme, b->slots)) {
      refuse({"app.unsigned", unverifiable(sector, sector_at, *b) +
                                  ", and the bootloader is signed, so built to check every app's signature: it refuses the app"});
      continue;
    }
    // check_and_generate_secure_boot_keys: on a blank chip the bootloader burns its own keys'
    // digests and boots the app only if one of its keys is among them.
    const std::vector<sha256_sum> keys = sector->keys(b->scheme, b->slots);
    const bool trusted = std::any_of(keys.begin(), keys.end(), [&](const sha256_sum& k) {
      return std::find(b->keys.begin(), b->keys.end(), k) != b->keys.end();
    });
    if (!trusted) {
      refuse({"app.untrusted-key",
              std::string(keys.empty() ? "has no valid signature block first in its signature sector, so no key the "
                                         "bootloader reads"
                                       : "is signed with none of the bootloader's keys") +
                  ": on a blank chip the bootloader burns its own keys' digests into eFuses and refuses the app"});
    }
  }
}

std::optional<std::uint64_t> app_signature_at(const dump_survey& s, std::size_t i) {
  // A refused app is well formed, and its length known.
  if (i >= s.apps.size() || !s.apps[i] ||
      (s.apps[i]->status != app_image_status::valid && s.apps[i]->status != app_image_status::refused)) {
    return std::nullopt;
  }
  const std::uint64_t at = s.parts[i].pos.offset + signature_block_offset(s.apps[i]->length);
  if (!signature_block_at(s.dump, at)) return std::nullopt;
  return at;
}

void report_security(const dump_survey& s, const boot_verdict& v, dump_report& r) {
  report_image_cipher(s, r);
  // An encrypted image boots only where flash encryption is on: a board whose first boot
  // burned its eFuses, secure boot's among them.
  const bool encrypted = encrypted_image(s);
  const std::optional<verifying_bootloader> b = verifying_keys(s);
  if (s.bootloader && s.bootloader->signed_v2 && encrypted) {
    r.warn("security.secure-boot-v2-same-key",
           "the bootloader is signed (a secure boot v2 signature block follows it" +
           (b ? std::string(", key ") + key_list(b->keys) : std::string()) +
           ") and the image encrypted: a board whose flash encryption is on burned its secure boot key digests at "
           "the same first boot, so the image boots only on one whose eFuses hold the same key digest as the source "
           "board's");
  } else if (s.bootloader && s.bootloader->signed_v2) {
    r.warn("security.signed-bootloader", "the bootloader is signed (a secure boot v2 signature block follows it): on a blank board "
           "it may enable secure boot and burn eFuses for good, and on a board with another key it "
           "will not boot");
  }
  // Secure boot v1 keeps the bootloader's digest in the sector before it; the bootloader
  // writes it on its first boot on a blank chip.
  const chip* c = s.bootloader ? find_chip(s.bootloader->image.header.chip_id) : nullptr;
  if (c != nullptr && c->secure_boot_v1 && s.bootloader->offset >= sector_size &&
      s.holds_data(s.bootloader->offset - sector_size, sector_size) && encrypted) {
    // ESP-IDF's secure boot v1 digest is the bootloader's under a key that the bootloader
    // generated on the board and burned into its eFuses (secure_boot.c): no other board has it.
    r.warn("security.secure-boot-v1-own-board",
           "flash " + hex_0x(s.bootloader->offset - sector_size) + "-" + hex(s.bootloader->offset - 1) +
           " before the " + c->name + " bootloader is not erased: it likely holds a secure boot v1 digest, made with "
           "the source board's own secure boot key, which no other board has: the encrypted image boots on a board "
           "whose secure boot is on only if it is the board it came from");
  } else if (c != nullptr && c->secure_boot_v1 && s.bootloader->offset >= sector_size &&
      s.holds_data(s.bootloader->offset - sector_size, sector_size)) {
    r.warn("security.secure-boot-v1-digest",
           "flash " + hex_0x(s.bootloader->offset - sector_size) + "-" + hex(s.bootloader->offset - 1) +
           " before the " + c->name + " bootloader is not erased: it likely holds a secure boot v1 "
           "digest, so on a blank board the bootloader makes a new key, burns eFuses, rewrites the digest "
           "and turns secure boot on for good, and on a board whose secure boot is already on it will not boot");
  }
  // A table that reads as one was not encrypted when it was dumped, and the encrypted flag of
  // a partition means nothing without flash encryption: what binds the clone is the bootloader.
  // An encrypted image's verdict on flash encryption is report_image_cipher's.
  if (!encrypted && s.bootloader && s.bootloader->image.status == app_image_status::valid &&
      holds_text(s, s.bootloader->offset, s.bootloader->offset + s.bootloader->image.length,
                 flash_encryption_messages)) {
    r.warn("security.flash-encryption", "the bootloader is built with flash encryption (its messages say so): on a blank board's first boot "
           "it encrypts the flash and burns eFuses, for good, and on a board whose flash encryption is already "
           "on the image will not boot");
  }
  // process_appended_hash_and_sig: the signature sector starts at the next 4 KiB after the
  // image and must end inside its partition.
  if (s.bootloader && s.bootloader->signature) {
    const signature_sector& sector = *s.bootloader->signature;
    std::string line = "secure boot v2: the bootloader's signature sector at " + hex_0x(sector.offset);
    if (b) {
      line += " holds " + scheme_name(b->scheme) + (b->keys.size() == 1 ? " key " : " keys ") + key_list(b->keys) +
              ", so it checks the signature of every app it loads; the checks take the target for a blank chip "
              "(a dump does not show eFuses), on which the bootloader burns these keys' digests and boots only "
              "an app signed with one of them";
    } else {
      line += " does not match its bytes (no leading block's image digest does), so the checks do not take it "
              "for one that checks apps";
    }
    r.detail(line);
  }
  for (std::size_t i = 0; i < s.parts.size() && i < s.apps.size(); ++i) {
    const std::optional<std::uint64_t> block = app_signature_at(s, i);
    if (!block) continue;
    const esp_partition_info_t& e = s.parts[i];
    const std::uint64_t signature_at = *block - e.pos.offset;
    std::string line = "app " + named(e) + ": signed (secure boot v2 signature block at " + hex(*block) + ")";
    if (b && i < s.app_signatures.size() && s.app_signatures[i]) {
      const std::vector<sha256_sum> keys = s.app_signatures[i]->keys(b->scheme, b->slots);
      if (!keys.empty()) line += (keys.size() == 1 ? ", key " : ", keys ") + key_list(keys);
    }
    r.detail(line);
    // Where the bootloader checks signatures, the verdict says what it does with the app.
    if (!b && signature_at + sector_size > e.pos.size) {
      r.warn("security.signature-past-partition", "app " + named(e) + " has its signature block at " + hex(*block) +
             ", and its 4 KiB sector runs past the partition's end at " +
             hex(std::uint64_t{e.pos.offset} + e.pos.size) + ": a bootloader that checks signatures refuses that app");
    }
  }
  // update_anti_rollback: the bootloader burns the secure version of the app it boots.
  if (v.boot && *v.boot < s.apps.size() && s.apps[*v.boot] && s.apps[*v.boot]->desc &&
      s.apps[*v.boot]->desc->secure_version != 0) {
    r.warn("security.anti-rollback", "the app that boots, " + named(s.parts[*v.boot]) + ", has secure version " +
           std::to_string(s.apps[*v.boot]->desc->secure_version) +
           ": a bootloader with anti-rollback burns it into the target's eFuses on the app's first valid boot, "
           "after which no app of a lower secure version boots on that board");
  }
}

}  // namespace flashimg
