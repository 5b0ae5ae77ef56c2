/*
 * Keeps one constant row per chip and answers the checks' questions from it. A caller usually gets
 * a row from find_chip and then asks that row's methods about load addresses, encryption keys or
 * frequency names. A range or flag that a row leaves out keeps its default, and an empty range
 * matches nothing, so the methods need no special case per chip. The table never changes, so
 * pointers and spans into it stay valid for the whole run.
 */
#include "formats/chips.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/quoting.h"

namespace flashimg {

namespace {

// esptool.py's frequency tables, by the families that share one (esptool/targets/*.py; the
// ESP32's is inherited by the S2, S3, C3 and P4).
constexpr std::array<flash_freq, 4> freqs_40m = {{{"80m", 0xF}, {"40m", 0x0}, {"26m", 0x1}, {"20m", 0x2}}};
// The codes are those of the ESP32 table, but the speeds differ, so a code can only be read
// together with its chip.
constexpr std::array<flash_freq, 4> freqs_c2 = {{{"60m", 0xF}, {"30m", 0x0}, {"20m", 0x1}, {"15m", 0x2}}};
// The C6's ROM runs its 80m at the divider of 40m ("workaround for wrong mspi HS div value
// in ROM"): both names write 0x0, and a code of 0x0 reads as 80m, the first.
constexpr std::array<flash_freq, 4> freqs_c6 = {{{"80m", 0x0}, {"40m", 0x0}, {"20m", 0x2}}};
// The C5's, which the C61 and S31 share (the S31's loader inherits the C5's).
constexpr std::array<flash_freq, 4> freqs_c5 = {{{"80m", 0xF}, {"40m", 0x0}, {"20m", 0x2}}};
// The ESP32-H21's loader inherits the ESP32-H2's table, and the H4's is the same.
constexpr std::array<flash_freq, 4> freqs_h2 = {{{"48m", 0xF}, {"24m", 0x0}, {"16m", 0x1}, {"12m", 0x2}}};

// The memory ranges from ESP-IDF's soc.h of each chip; the ROM's from its boot logs.
constexpr std::array<chip, 13> table = {{
    {.id = 0x0000, .name = "ESP32", .bootloader_offset = 0x1000, .secure_boot_v1 = true, .secure_boot_v2_keys = 1, .esp32_flash_aes = true,
     .irom = {0x400D0000, 0x40400000}, .drom = {0x3F400000, 0x3F800000},
     .iram = {0x40080000, 0x400AA000}, .dram = {0x3FFAE000, 0x40000000},
     .rtc = {{{0x400C0000, 0x400C2000}, {0x3FF80000, 0x3FF82000}, {0x50000000, 0x50002000}}},
     .freqs = freqs_40m},
    {.id = 0x0002, .name = "ESP32-S2", .bootloader_offset = 0x1000, .xts_aes_256 = true,
     .irom = {0x40080000, 0x40800000}, .drom = {0x3F000000, 0x3FF80000}, .ext_ram = {0x3F500000, 0x3FF80000},
     .iram = {0x40020000, 0x40070000}, .dram = {0x3FFB0000, 0x40000000},
     .rtc = {{{0x40070000, 0x40072000}, {0x3FF9E000, 0x3FFA0000}, {0x50000000, 0x50002000}}},
     .freqs = freqs_40m},
    {.id = 0x0005, .name = "ESP32-C3", .bootloader_offset = 0x0, .rom_boots_bad_sha256 = true,
     .irom = {0x42000000, 0x42800000}, .drom = {0x3C000000, 0x3C800000},
     .iram = {0x4037C000, 0x403E0000}, .dram = {0x3FC80000, 0x3FCE0000}, .rtc = {{{0x50000000, 0x50002000}}},
     .freqs = freqs_40m},
    {.id = 0x0009, .name = "ESP32-S3", .bootloader_offset = 0x0, .rom_boots_bad_sha256 = true, .xts_aes_256 = true,
     .irom = {0x42000000, 0x44000000}, .drom = {0x3C000000, 0x3E000000}, .ext_ram = {0x3C000000, 0x3E000000},
     .iram = {0x40370000, 0x403E0000}, .dram = {0x3FC88000, 0x3FD00000},
     .rtc = {{{0x600FE000, 0x60100000}, {0x50000000, 0x50002000}}},
     .freqs = freqs_40m},
    {.id = 0x000C, .name = "ESP32-C2", .bootloader_offset = 0x0, .xts_key_of_128_bits = true,
     .configurable_mmu_page = true,
     .irom = {0x42000000, 0x42400000}, .drom = {0x3C000000, 0x3C400000},
     .iram = {0x4037C000, 0x403C0000}, .dram = {0x3FCA0000, 0x3FCE0000},
     .freqs = freqs_c2},
    {.id = 0x000D, .name = "ESP32-C6", .bootloader_offset = 0x0, .rom_boots_bad_sha256 = true,
     .configurable_mmu_page = true,
     .irom = {0x42000000, 0x43000000}, .drom = {0x42000000, 0x43000000},
     .iram = {0x40800000, 0x40880000}, .dram = {0x40800000, 0x40880000}, .rtc = {{{0x50000000, 0x50004000}}},
     .freqs = freqs_c6},
    {.id = 0x0010, .name = "ESP32-H2", .bootloader_offset = 0x0,
     .configurable_mmu_page = true,
     .irom = {0x42000000, 0x43000000}, .drom = {0x42000000, 0x43000000},
     .iram = {0x40800000, 0x40850000}, .dram = {0x40800000, 0x40850000}, .rtc = {{{0x50000000, 0x50001000}}},
     .freqs = freqs_h2},
    {.id = 0x0012, .name = "ESP32-P4", .bootloader_offset = 0x2000, .rom_boots_bad_sha256 = true, .xts_aes_256 = true,
     .irom = {0x40000000, 0x44000000}, .drom = {0x40000000, 0x44000000}, .ext_ram = {0x48000000, 0x4C000000},
     .iram = {0x4FF00000, 0x4FFC0000}, .dram = {0x4FF00000, 0x4FFC0000}, .rtc = {{{0x50108000, 0x50110000}}},
     .spm = {0x30100000, 0x30102000}, .freqs = freqs_40m},
    {.id = 0x0014, .name = "ESP32-C61", .bootloader_offset = 0x0,
     .configurable_mmu_page = true,
     .irom = {0x42000000, 0x44000000}, .drom = {0x42000000, 0x44000000}, .ext_ram = {0x42000000, 0x44000000},
     .iram = {0x40800000, 0x40850000}, .dram = {0x40800000, 0x40850000}, .freqs = freqs_c5},
    {.id = 0x0017, .name = "ESP32-C5", .bootloader_offset = 0x2000, .xts_aes_256 = true,
     .phy_init_data_size = 256,
     .irom = {0x42000000, 0x44000000}, .drom = {0x42000000, 0x44000000}, .ext_ram = {0x42000000, 0x44000000},
     .iram = {0x40800000, 0x40860000}, .dram = {0x40800000, 0x40860000}, .rtc = {{{0x50000000, 0x50004000}}},
     .freqs = freqs_c5},
    {.id = 0x0019, .name = "ESP32-H21", .bootloader_offset = 0x0,
     .configurable_mmu_page = true,
     .irom = {0x42000000, 0x43000000}, .drom = {0x42000000, 0x43000000},
     .iram = {0x40800000, 0x40850000}, .dram = {0x40800000, 0x40850000}, .rtc = {{{0x50000000, 0x50001000}}},
     .freqs = freqs_h2},
    {.id = 0x001C, .name = "ESP32-H4", .bootloader_offset = 0x2000,
     .configurable_mmu_page = true,
     .irom = {0x42000000, 0x44000000}, .drom = {0x42000000, 0x44000000},
     .iram = {0x40810000, 0x40860000}, .dram = {0x40810000, 0x40860000}, .rtc = {{{0x50000000, 0x50004000}}},
     .freqs = freqs_h2},
    {.id = 0x0020, .name = "ESP32-S31", .bootloader_offset = 0x2000,
     .configurable_mmu_page = true,
     .irom = {0x40000000, 0x44000000}, .drom = {0x40000000, 0x44000000}, .ext_ram = {0x50000000, 0x54000000},
     .iram = {0x2F000000, 0x2F080000}, .dram = {0x2F000000, 0x2F080000}, .rtc = {{{0x2E000000, 0x2E008000}}},
     .freqs = freqs_c5},
}};

// find_bootloader tries these offsets and no others, so a chip with a new bootloader_offset needs
// it added here as well, in ascending order.
constexpr std::array<std::uint64_t, 3> boot_offsets = {0x0, 0x1000, 0x2000};

}  // namespace

std::optional<std::string> chip::freq_name(std::uint8_t code) const {
  for (const flash_freq& f : freqs) {
    // A table of three names leaves its fourth entry with a null name and code 0; skipping it
    // keeps a null pointer from being made into a string. The first match wins where two names
    // share a code.
    if (f.name != nullptr && f.code == code) return f.name;
  }
  return std::nullopt;
}

// Not always the inverse of freq_name: on the ESP32-C6 "40m" gives 0x0, which freq_name reads back
// as "80m". A name the chip lacks, such as "26m" there, gives nullopt.
std::optional<std::uint8_t> chip::freq_code(const std::string& name) const {
  for (const flash_freq& f : freqs) {
    if (f.name != nullptr && name == f.name) return f.code;
  }
  return std::nullopt;
}

// The key's length alone does not settle the scheme: 32 bytes suit both the ESP32's own AES and
// XTS-AES-128, and esp32_flash_aes decides which of them the chip has.
bool chip::encrypts_with(flash_scheme scheme, std::size_t key_bytes) const {
  switch (scheme) {
    case flash_scheme::esp32_aes_256: return esp32_flash_aes && (key_bytes == 32 || key_bytes == 24);
    // The ESP32-C2 takes 16 or 32 bytes here, the other XTS chips only 32.
    case flash_scheme::xts_aes_128: return !esp32_flash_aes && (key_bytes == 32 || (key_bytes == 16 && xts_key_of_128_bits));
    case flash_scheme::xts_aes_256: return xts_aes_256 && key_bytes == 64;
  }
  // Reached only for a value that is none of the enumerators.
  return false;
}

bool chip::is_mapped(std::uint64_t address) const {
  // The upper bounds are exclusive: on the ESP32-C3, 0x427FFFFF is mapped through irom and
  // 0x42800000 is not.
  return irom.contains(address) || drom.contains(address) || ext_ram.contains(address);
}

bool chip::is_loaded(std::uint64_t address) const {
  // True does not mean that the address is RAM: 0x60000000 on the ESP32-C3 counts as loaded, yet
  // is_loadable finds no range for it. Ask both to tell a segment that is skipped from one that
  // has nowhere to go.
  return !is_mapped(address) && address >= 0x10000000;
}

bool chip::is_loadable(std::uint64_t begin, std::uint64_t end) const {
  // The whole segment must fit one range, even where two ranges touch. On the ESP32-S2, IRAM ends
  // at 0x40070000 and RTC memory begins there, so a segment from 0x4006FF00 to 0x40070100 is
  // refused. One that ends exactly at a range's high bound is accepted.
  if (iram.holds(begin, end) || dram.holds(begin, end) || spm.holds(begin, end)) return true;
  return std::any_of(rtc.begin(), rtc.end(), [&](const address_range& r) { return r.holds(begin, end); });
}

std::span<const chip> chips() { return table; }

const chip* find_chip(std::uint16_t id) {
  // The pointer returned leads into the static table, so callers may keep it but do not own it.
  // Ids have gaps, so the row is searched for, not indexed.
  const auto it = std::find_if(table.begin(), table.end(), [id](const chip& c) { return c.id == id; });
  return it == table.end() ? nullptr : &*it;
}

std::span<const std::uint64_t> bootloader_offsets() { return boot_offsets; }

std::string bootloader_offsets_text() {
  std::vector<std::string> offsets;
  // Built from the array that the search uses, so the message and the search cannot disagree.
  for (const std::uint64_t offset : boot_offsets) offsets.push_back(hex_0x(offset));
  return word_list(offsets, " or ");
}

std::vector<std::string> flash_freq_names() {
  std::vector<std::string> names;
  for (const chip& c : table) {
    for (const flash_freq& f : c.freqs) {
      // Several chips share a table, and "20m" appears in more than one, so each name is added
      // only once; find compares the text, not the pointers.
      if (f.name != nullptr && std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    }
  }
  // "80m" before "60m": by the megahertz the name starts with.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // strtoul stops at the "m", so the numbers are compared: 80, 60, 48, 40 and so on down to 12.
    // Comparing text would put a three-digit speed such as "120m" after "80m".
    return std::strtoul(a.c_str(), nullptr, 10) > std::strtoul(b.c_str(), nullptr, 10);
  });
  return names;
}

std::vector<std::string> chips_refusing_freq(const std::string& name) {
  std::vector<std::string> out;
  for (const chip& c : table) {
    // The last test asks whether there is a code, not whether it is zero, so "40m" with its code
    // 0x0 counts as known. For "26m" the result is the ESP32-C2, C6, H2, C61 and H21; the C5 lacks
    // the name too, but its bootloader is at 0x2000. A row without frequencies is left out, as it
    // would seem to refuse every name.
    if (c.bootloader_offset == 0 && c.knows_freqs() && !c.freq_code(name)) out.push_back(c.name);
  }
  return out;
}

// Accepts any id, so a message can name the chip of a header before anyone has checked that the
// table knows it.
std::string chip_name(std::uint16_t id) {
  const chip* c = find_chip(id);
  return c != nullptr ? c->name : "chip id " + hex(id);
}

}  // namespace flashimg
