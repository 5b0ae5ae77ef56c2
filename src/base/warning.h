// A warning as people and scripts are told it: a stable machine code, how bad it is, and the
// sentence printed on standard error.
//
// Every code is a row of warning_codes below and of docs/warnings.md's table of warning codes. Once
// released, a code never changes meaning or severity: a finding that means something else gets
// a code of its own. A code names the thing concerned, then what is wrong with it
// ("table.checksum-mismatch"); one that ends ".falls-back" has a sibling ".nothing-boots" for
// when no other app passes the bootloader's checks.
#pragma once

#include <string>
#include <string_view>

namespace flashimg {

enum class severity {
  will_not_boot,  // the image does not boot on any board
  risk,           // it may not work, or not as it did, on some boards; or it changes the target for good
  note,           // worth knowing; the image works as the dump did
};

constexpr std::string_view severity_name(severity s) {
  switch (s) {
    case severity::will_not_boot: return "will-not-boot";
    case severity::risk: return "risk";
    case severity::note: return "note";
  }
  return "risk";
}

struct warning_code {
  std::string_view code;
  flashimg::severity severity;
};

// In docs/warnings.md's order: by the thing concerned.
inline constexpr warning_code warning_codes[] = {
    {"input.app-image", severity::risk},
    {"input.merged-image", severity::risk},
    {"input.esp8266", severity::note},
    {"input.cut-short", severity::risk},
    {"table.entry-magic", severity::risk},
    {"table.checksum-mismatch", severity::will_not_boot},
    {"table.no-end-entry", severity::will_not_boot},
    {"table.second-checksum", severity::will_not_boot},
    {"table.bad-end-entry", severity::will_not_boot},
    {"table.bad-entry", severity::will_not_boot},
    {"table.elsewhere", severity::risk},
    {"table.none-at-default-offset", severity::risk},
    {"bootloader.missing", severity::will_not_boot},
    {"bootloader.invalid", severity::will_not_boot},
    {"bootloader.sha256-mismatch", severity::risk},
    {"boot.no-app-partition", severity::will_not_boot},
    {"boot.otadata-too-small", severity::will_not_boot},
    {"boot.no-app-tried", severity::will_not_boot},
    {"boot.otadata-without-ota-app", severity::will_not_boot},
    {"boot.rollback.falls-back", severity::risk},
    {"boot.rollback.nothing-boots", severity::will_not_boot},
    {"boot.ota-slot-missing.falls-back", severity::risk},
    {"boot.ota-slot-missing.nothing-boots", severity::will_not_boot},
    {"boot.selected-app-fails.falls-back", severity::risk},
    {"boot.selected-app-fails.nothing-boots", severity::will_not_boot},
    {"boot.selected-app-may-be-refused", severity::risk},
    {"boot.untrusted-key", severity::risk},
    {"app.wrong-chip", severity::risk},
    {"app.erased-in-image", severity::risk},
    {"app.bad-header", severity::risk},
    {"app.bad-segment", severity::risk},
    {"app.truncated", severity::risk},
    {"app.bad-checksum", severity::risk},
    {"app.bad-sha256", severity::risk},
    {"app.refused", severity::risk},
    {"app.signature-past-partition", severity::risk},
    {"app.unsigned", severity::risk},
    {"app.untrusted-key", severity::risk},
    {"security.signed-bootloader", severity::risk},
    {"security.secure-boot-v2-same-key", severity::risk},
    {"security.secure-boot-v1-digest", severity::risk},
    {"security.secure-boot-v1-own-board", severity::risk},
    {"security.flash-encryption", severity::risk},
    {"security.signature-past-partition", severity::risk},
    {"security.anti-rollback", severity::note},
    {"command.flash-freq-refused", severity::risk},
    {"command.flash-freq-kept", severity::note},
    {"command.header-rewritten", severity::risk},
    {"command.flash-size-too-small", severity::risk},
    {"flash.past-16mb", severity::risk},
    {"flash.size-code-unknown", severity::will_not_boot},
    {"flash.size-code-read-as-2mb", severity::will_not_boot},
    {"flash.size-code-may-read-as-2mb", severity::risk},
    {"flash.past-header-size", severity::will_not_boot},
    {"rf.several", severity::note},
    {"rf.phy-init-data", severity::risk},
    {"rf.erases-bootloader", severity::will_not_boot},
    {"rf.erases-table", severity::will_not_boot},
    {"rf.erases-partition", severity::risk},
    {"image.empty", severity::risk},
    {"image.encrypted", severity::note},
    {"image.reencrypted", severity::note},
    {"image.decrypted", severity::risk},
    {"erase.otadata", severity::risk},
    {"nvs.encrypted", severity::risk},
    {"nvs.damaged", severity::risk},
    {"nvs.startup-fails", severity::risk},
    {"nvs.active-page-lost", severity::risk},
    {"nvs.blob-lost", severity::risk},
    {"nvs.blob-unreadable", severity::risk},
    {"nvs.first-read-fails", severity::risk},
    {"nvs.float-unknown", severity::risk},
    {"fs.damaged", severity::risk},
    {"csv.no-checksum", severity::note},
    {"csv.tool-options", severity::note},
    {"csv.build-refuses", severity::note},
    {"extract.renamed", severity::note},
    {"extract.left-out", severity::note},
};

// A code of warning_codes, named by its text; a text that is no code there does not compile.
class warning_kind {
 public:
  consteval warning_kind(const char* code) : code_(find(code)) {}
  std::string_view code() const { return code_.code; }
  flashimg::severity severity() const { return code_.severity; }

 private:
  static consteval warning_code find(std::string_view code) {
    for (const warning_code& c : warning_codes) {
      if (c.code == code) return c;
    }
    throw "a warning code missing from warning_codes";
  }
  warning_code code_;
};

// What --strict fails a run for: a warning that no board boots the image, or that esptool.py
// refuses the printed line (a frequency the chip lacks, an image past the --flash_size given).
inline bool fails_strict(const warning_kind& kind) {
  return kind.severity() == severity::will_not_boot || kind.code() == "command.flash-freq-refused" ||
         kind.code() == "command.flash-size-too-small";
}

struct warning {
  warning_kind kind;
  std::string text;  // one sentence, no prefix

  bool operator==(const warning& other) const { return kind.code() == other.kind.code() && text == other.text; }
};

}  // namespace flashimg
