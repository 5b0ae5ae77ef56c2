#include <string_view>

#include "base/bytes.h"
#include "base/quoting.h"
#include "bootloader/version_rules.h"
#include "formats/chips.h"
#include "checks/dump_rules.h"

namespace flashimg {

namespace {

constexpr std::string_view keep = "keep";
constexpr std::uint64_t mib = 0x100000;
// Boards with more flash than this are rare, so a table past it deserves a word even where
// esptool.py writes the target's own size into the header.
constexpr std::uint64_t common_flash_limit = 16 * mib;
// What ESP-IDF's bootloader configures for a header size code it does not know.
constexpr std::uint64_t unknown_code_size = 2 * mib;

std::optional<std::uint8_t> mode_code(const std::string& name) {
  for (std::uint8_t m = mode_qio; m <= mode_dout; ++m) {
    if (flash_mode_name(m) == name) return m;
  }
  return std::nullopt;
}

// The bytes of an esptool.py size such as "4MB", "512KB" or "2MB-c1"; 0 for "detect" or "keep".
std::uint64_t esptool_size_bytes(const std::string& size) {
  std::uint64_t n = 0;
  std::size_t at = 0;
  for (; at < size.size() && size[at] >= '0' && size[at] <= '9'; ++at) n = n * 10 + static_cast<unsigned>(size[at] - '0');
  const std::string_view unit = std::string_view(size).substr(at);
  if (unit.starts_with("MB")) return n * mib;
  if (unit.starts_with("KB")) return n * 1024;
  return 0;
}

std::string megabytes(std::uint64_t size) { return std::to_string(size / mib) + " MB"; }

// How the user keeps what the command would change: flashimg's own options.
std::string keep_advice(bool mode, bool freq) {
  std::string advice = "run flashimg with";
  if (mode) advice += " --flash-mode keep";
  if (freq) advice += " --flash-freq keep";
  return advice;
}

}  // namespace

// esptool.py parses --flash_freq only where it rewrites a bootloader's header, at the chip's
// bootloader offset (_update_image_flash_params), which for these chips is where the image
// starts, and fails on a frequency its chip's FLASH_FREQUENCY lacks (parse_flash_freq_arg).
esptool_settings line_settings(const dump_survey& s, const esptool_settings& esptool, dump_report& r) {
  esptool_settings line = esptool;
  if (esptool.flash_freq_given || !s.bootloader || s.bootloader->offset != 0) return line;
  const app_image_header& h = s.bootloader->image.header;
  const chip* c = find_chip(h.chip_id);
  if (c == nullptr || !c->knows_freqs() || c->freq_code(esptool.flash_freq)) return line;
  line.flash_freq = std::string(keep);
  const std::optional<std::string> kept = c->freq_name(h.flash_size_freq & 0xF);
  r.warn("command.flash-freq-kept",
         "esptool.py does not accept the default --flash_freq " + esptool.flash_freq + " for the " + c->name +
             ", so the printed command writes --flash_freq keep" +
             (kept ? ", which leaves the bootloader's " + *kept + " as it is" : std::string()));
  return line;
}

// esptool.py rewrites a bootloader's mode and frequency where it writes at its offset,
// which for these chips is where the image starts; "keep" leaves a field as it is.
void report_write_flash_command(const dump_survey& s, const esptool_settings& esptool, dump_report& r) {
  if (!s.bootloader || s.bootloader->offset != 0) return;
  const app_image_header& h = s.bootloader->image.header;
  const chip* c = find_chip(h.chip_id);
  const std::string name = chip_name(h.chip_id);
  const std::string signature =
      s.bootloader->signed_v2 ? " (and a rewritten header breaks the bootloader's signature)" : "";
  const bool keep_mode = esptool.flash_mode == keep;
  const bool keep_freq = esptool.flash_freq == keep;
  const std::uint8_t old_freq = h.flash_size_freq & 0xF;
  const std::optional<std::uint8_t> new_mode = keep_mode ? h.flash_mode : mode_code(esptool.flash_mode);
  const bool mode_changes = new_mode != h.flash_mode;
  if (!keep_freq && c != nullptr && c->knows_freqs() && !c->freq_code(esptool.flash_freq)) {
    r.warn("command.flash-freq-refused", "esptool.py does not accept the printed command's --flash_freq " + esptool.flash_freq + " for the " +
           name + ": " + keep_advice(mode_changes, true) +
           " to write the image with its bootloader's own settings" + signature);
    return;
  }
  // Where the chip's codes are not known here, only the mode can be compared.
  const std::optional<std::uint8_t> new_freq =
      keep_freq ? std::optional<std::uint8_t>(old_freq)
                : (c != nullptr ? c->freq_code(esptool.flash_freq) : std::nullopt);
  const bool freq_changes = new_freq && *new_freq != old_freq;
  if (mode_changes || freq_changes) {
    r.warn("command.header-rewritten", "the printed command makes esptool.py rewrite the " + name + " bootloader's header from " +
           flash_mode_name(h.flash_mode) + " " + flash_freq_name(h.chip_id, h.flash_size_freq) + " to " +
           (keep_mode ? flash_mode_name(h.flash_mode) : esptool.flash_mode) + " " +
           (keep_freq ? flash_freq_name(h.chip_id, h.flash_size_freq) : esptool.flash_freq) +
           ", which this board's flash may not run: " + keep_advice(mode_changes, freq_changes) +
           " to keep the dump's settings" + signature);
  }
}

namespace {

// Whether the bootloader reads every size code from first to last as the size it names: no
// where it reads none of them, maybe where it reads some or its version does not tell.
follows reads_codes(const chip& c, unsigned first, unsigned last, const std::optional<idf_version>& version) {
  bool all = true, none = true;
  for (unsigned code = first; code <= last; ++code) {
    const follows f = reads_size_code(c.id, code).in(version);
    all = all && f == follows::yes;
    none = none && f == follows::no;
  }
  return all ? follows::yes : none ? follows::no : follows::maybe;
}

// "this ESP32 bootloader (ESP-IDF v5.1.2)".
std::string this_bootloader(const dump_survey& s, const chip& c) {
  std::string text = "this ";
  text += c.name;
  text += " bootloader";
  if (s.bootloader->idf_ver_text()) {
    text += " (ESP-IDF ";
    text += printable(*s.bootloader->idf_ver_text());
    text += ")";
  }
  return text;
}

// A size code of 32 MB and up, which bootloaders older than the chip's releases take for
// 2 MB (update_flash_config's default), so that esp_partition_table_verify refuses every
// partition past 2 MB: source says where the code comes from, one of code to last. True where
// it said so.
bool report_large_size_code(const dump_survey& s, const chip& c, unsigned code, unsigned last, const std::string& source,
                            dump_report& r) {
  const std::uint64_t end = s.plan.data_end;
  if (end <= unknown_code_size) return false;
  const std::optional<idf_version> version = s.bootloader->idf_ver();
  const follows read = reads_codes(c, code, last, version);
  const idf_since since = reads_size_code(c.id, code);
  // Appended piece by piece: g++ 12 at -O3 misreads a literal plus a temporary as an
  // overlapping copy (-Wrestrict).
  std::string past = ", and the last partition ends at ";
  past += hex(end);
  past += ", past 2 MB";
  std::string text = source;
  text += ", which ";
  if (read == follows::no) {
    text += this_bootloader(s, c);
    text += " takes for 2 MB (it reads ";
    text += megabytes(mib << code);
    text += " from ";
    text += since.name();
    text += " on)";
    text += past;
    text += ": the bootloader will refuse this table, so the image will not boot";
    r.warn("flash.size-code-read-as-2mb", std::move(text));
    return true;
  }
  if (read == follows::maybe) {
    text += c.name;
    text += " bootloaders older than ";
    text += since.name();
    text += " take for 2 MB";
    text += past;
    text += ": such a bootloader refuses this table, and this bootloader's ESP-IDF version ";
    if (s.bootloader->idf_ver_text()) {
      text += "(";
      text += printable(*s.bootloader->idf_ver_text());
      text += ") does not tell";
    } else {
      text += "cannot be read";
    }
    text += ", so the image may not boot";
    r.warn("flash.size-code-may-read-as-2mb", std::move(text));
    return true;
  }
  return false;
}

// The size code of a size of 32, 64 or 128 MB; 0 for others.
unsigned large_size_code(std::uint64_t size) {
  for (unsigned code = 5; code <= 7; ++code) {
    if (size == mib << code) return code;
  }
  return 0;
}

}  // namespace

std::uint64_t flash_size_holding(std::uint64_t end) {
  std::uint64_t size = mib;
  while (size < end) size <<= 1;
  return size;
}

// The flash size the bootloader takes is its header's (esp_partition_table_verify refuses a
// partition past it). esptool.py writes a given size into a header at the image's start, and
// with "detect" the target's own, so only a header further in keeps the dump's size.
void report_flash_size(const dump_survey& s, const esptool_settings& esptool, dump_report& r) {
  if (!s.bootloader) return;
  const std::uint64_t end = s.plan.data_end;
  const std::string& setting = esptool.flash_size;
  if (const std::uint64_t given = esptool_size_bytes(setting); given != 0 && end > given) {
    // esptool.py refuses a file that does not fit the size it is given.
    r.warn("command.flash-size-too-small", "the image ends at " + hex(end) + ", past the printed command's --flash_size " + setting +
           ": esptool.py will refuse to write it");
    return;
  }
  const app_image_header& h = s.bootloader->image.header;
  const chip* c = find_chip(h.chip_id);
  if (s.bootloader->offset == 0 && setting != keep) {
    if (setting != "detect") {
      const unsigned code = large_size_code(esptool_size_bytes(setting));
      if (code != 0 && c != nullptr) {
        report_large_size_code(s, *c, code, code, "esptool.py writes the printed command's --flash_size " + setting +
                                                " into the bootloader's header", r);
      }
      return;
    }
    const std::uint64_t needed = flash_size_holding(end);
    std::string detail = "the target needs a flash of at least " + megabytes(needed) +
                         ": esptool.py writes the size it detects into the bootloader's header";
    // A flash of 32 MB or more is written as a code that older bootloaders take for 2 MB.
    const follows reads_large = c != nullptr ? reads_codes(*c, 5, 7, s.bootloader->idf_ver()) : follows::yes;
    if (end > unknown_code_size && end <= common_flash_limit && reads_large != follows::yes) {
      detail += ", and on a flash of 32 MB or more " +
                (reads_large == follows::no ? this_bootloader(s, *c) + " takes that for 2 MB"
                                            : std::string(c->name) + " bootloaders older than " +
                                                  releases_name(version_rule::reads_32mb_code, c->id) + " take that for 2 MB") +
                " and refuses the table";
    }
    r.detail(detail);
    if (end > common_flash_limit) {
      // Every board that holds the image has a flash of 32 MB or more.
      const unsigned code = large_size_code(needed);
      if (c != nullptr && code != 0 && reads_codes(*c, code, 7, s.bootloader->idf_ver()) == follows::no &&
          report_large_size_code(s, *c, code, 7, "esptool.py writes the target's flash size into the bootloader's "
                                              "header, " + megabytes(needed) + " or more for a flash that holds "
                                              "this image",
                                 r)) {
        return;
      }
      r.warn("flash.past-16mb", "the last partition ends at " + hex(end) + ", past 16 MB: the image boots only on a board with a flash "
             "of " + megabytes(needed) + " or more, which few boards have");
    }
    return;
  }
  const std::uint64_t size = header_flash_size(h);
  if (const unsigned code = h.flash_size_freq >> 4; size != 0 && end <= size && c != nullptr && code >= 5 &&
      report_large_size_code(s, *c, code, code, "the bootloader's header gives a flash size of " + megabytes(size), r)) {
    return;
  }
  if (size == 0) {
    if (end > unknown_code_size) {
      r.warn("flash.size-code-unknown", "the bootloader's header gives flash size code " + hex(h.flash_size_freq >> 4) +
             ", which ESP-IDF's bootloader takes for 2 MB, and the last partition ends at " + hex(end) +
             ", past it: the bootloader will refuse this table, so the image will not boot");
    }
  } else if (end > size) {
    r.warn("flash.past-header-size", "the last partition ends at " + hex(end) + ", past the " + megabytes(size) +
           " flash size in the bootloader's header: the bootloader will refuse this table, so the "
           "image will not boot");
  }
}

}  // namespace flashimg
