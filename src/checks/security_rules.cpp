#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/bytes.h"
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

}  // namespace

std::optional<std::uint64_t> app_signature_at(const dump_survey& s, std::size_t i) {
  if (i >= s.apps.size() || !s.apps[i] || s.apps[i]->status != app_image_status::valid) return std::nullopt;
  const std::uint64_t at = s.parts[i].pos.offset + signature_block_offset(s.apps[i]->length);
  if (!signature_block_at(s.dump, at)) return std::nullopt;
  return at;
}

void report_security(const dump_survey& s, const boot_verdict& v, dump_report& r) {
  if (s.bootloader && s.bootloader->signed_v2) {
    r.warn("security.signed-bootloader", "the bootloader is signed (a secure boot v2 signature block follows it): on a blank board "
           "it may enable secure boot and burn eFuses for good, and on a board with another key it "
           "will not boot");
  }
  // Secure boot v1 keeps the bootloader's digest in the sector before it; the bootloader
  // writes it on its first boot on a blank chip.
  const chip* c = s.bootloader ? find_chip(s.bootloader->image.header.chip_id) : nullptr;
  if (c != nullptr && c->secure_boot_v1 && s.bootloader->offset >= sector_size &&
      s.holds_data(s.bootloader->offset - sector_size, sector_size)) {
    r.warn("security.secure-boot-v1-digest",
           "flash " + hex_0x(s.bootloader->offset - sector_size) + "-" + hex(s.bootloader->offset - 1) +
           " before the " + c->name + " bootloader is not erased: it likely holds a secure boot v1 "
           "digest, so on a blank board the bootloader makes a new key, burns eFuses, rewrites the digest "
           "and turns secure boot on for good, and on a board whose secure boot is already on it will not boot");
  }
  // A table that reads as one was not encrypted when it was dumped, and the encrypted flag of
  // a partition means nothing without flash encryption: what binds the clone is the bootloader.
  if (s.bootloader && s.bootloader->image.status == app_image_status::valid &&
      holds_text(s, s.bootloader->offset, s.bootloader->offset + s.bootloader->image.length,
                 flash_encryption_messages)) {
    r.warn("security.flash-encryption", "the bootloader is built with flash encryption (its messages say so): on a blank board's first boot "
           "it encrypts the flash and burns eFuses, for good, and on a board whose flash encryption is already "
           "on the image will not boot");
  }
  // process_appended_hash_and_sig: the signature sector starts at the next 4 KiB after the
  // image and must end inside its partition.
  for (std::size_t i = 0; i < s.parts.size() && i < s.apps.size(); ++i) {
    const std::optional<std::uint64_t> block = app_signature_at(s, i);
    if (!block) continue;
    const esp_partition_info_t& e = s.parts[i];
    const std::uint64_t signature_at = *block - e.pos.offset;
    r.detail("app " + named(e) + ": signed (secure boot v2 signature block at " + hex(*block) + ")");
    if (signature_at + sector_size > e.pos.size) {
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
