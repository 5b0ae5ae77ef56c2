#include "formats/chips.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/bytes.h"

namespace flashimg {

namespace {

// esptool.py's frequency tables, by the families that share one.
constexpr std::array<flash_freq, 4> freqs_40m = {{{"80m", 0xF}, {"40m", 0x0}, {"26m", 0x1}, {"20m", 0x2}}};
constexpr std::array<flash_freq, 4> freqs_c2 = {{{"60m", 0xF}, {"30m", 0x0}, {"20m", 0x1}, {"15m", 0x2}}};
constexpr std::array<flash_freq, 4> freqs_c6 = {{{"80m", 0x0}, {"20m", 0x2}}};
// The ESP32-H21's loader inherits the ESP32-H2's table.
constexpr std::array<flash_freq, 4> freqs_h2 = {{{"48m", 0xF}, {"24m", 0x0}, {"16m", 0x1}, {"12m", 0x2}}};

// ESP-IDF releases that took a rule (see the README's "What the boot checks follow").
constexpr idf_since v5_4 = {{{{5, 4, 0}}}};
// "fixed image cannot exceed 16MB issue", on three branches.
constexpr idf_since past_16mib = {{{{5, 3, 4}, {5, 4, 2}, {5, 5, 0}}}};
// update_flash_config's cases for 32, 64 and 128 MB ("Make bootloader flash size accurate",
// on three branches; earlier on some chips: "add support for Flash 32MB..128MB (S2, S3)", the
// P4's "support 32bit address", the C5's "Add 32M flash support").
constexpr idf_since sizes_fixed = {{{{5, 4, 4}, {5, 5, 2}, {6, 0, 0}}}};
constexpr idf_since sizes_fixed_v5_5 = {{{{5, 5, 2}, {6, 0, 0}}}};  // chips new in v5.5
constexpr idf_since sizes_s2_s3 = {{{{4, 4, 2}, {5, 0, 0}}}};
constexpr idf_since sizes_p4 = {{{{5, 3, 2}, {5, 4, 0}}}};
constexpr idf_since size_32mb_c5 = {{{{5, 4, 4}, {5, 5, 0}}}};

// The memory ranges from ESP-IDF's soc.h of each chip; the ROM's from its boot logs.
constexpr std::array<chip, 13> table = {{
    {.id = 0x0000, .name = "ESP32", .bootloader_offset = 0x1000, .secure_boot_v1 = true, .secure_boot_v2_keys = 1, .esp32_flash_aes = true,
     .reads_32mb_code = sizes_fixed, .reads_64mb_codes = sizes_fixed,
     .irom = {0x400D0000, 0x40400000}, .drom = {0x3F400000, 0x3F800000},
     .iram = {0x40080000, 0x400AA000}, .dram = {0x3FFAE000, 0x40000000},
     .rtc = {{{0x400C0000, 0x400C2000}, {0x3FF80000, 0x3FF82000}, {0x50000000, 0x50002000}}},
     .freqs = freqs_40m},
    {.id = 0x0002, .name = "ESP32-S2", .bootloader_offset = 0x1000, .xts_aes_256 = true,
     .reads_32mb_code = sizes_s2_s3, .reads_64mb_codes = sizes_s2_s3,
     .irom = {0x40080000, 0x40800000}, .drom = {0x3F000000, 0x3FF80000}, .ext_ram = {0x3F500000, 0x3FF80000},
     .iram = {0x40020000, 0x40070000}, .dram = {0x3FFB0000, 0x40000000},
     .rtc = {{{0x40070000, 0x40072000}, {0x3FF9E000, 0x3FFA0000}, {0x50000000, 0x50002000}}},
     .freqs = freqs_40m},
    {.id = 0x0005, .name = "ESP32-C3", .bootloader_offset = 0x0, .rom_boots_bad_sha256 = true,
     .reads_32mb_code = sizes_fixed, .reads_64mb_codes = sizes_fixed,
     .irom = {0x42000000, 0x42800000}, .drom = {0x3C000000, 0x3C800000},
     .iram = {0x4037C000, 0x403E0000}, .dram = {0x3FC80000, 0x3FCE0000}, .rtc = {{{0x50000000, 0x50002000}}},
     .freqs = freqs_40m},
    {.id = 0x0009, .name = "ESP32-S3", .bootloader_offset = 0x0, .rom_boots_bad_sha256 = true, .xts_aes_256 = true,
     .maps_past_16mib = past_16mib,
     .reads_32mb_code = sizes_s2_s3, .reads_64mb_codes = sizes_s2_s3,
     .irom = {0x42000000, 0x44000000}, .drom = {0x3C000000, 0x3E000000}, .ext_ram = {0x3C000000, 0x3E000000},
     .iram = {0x40370000, 0x403E0000}, .dram = {0x3FC88000, 0x3FD00000},
     .rtc = {{{0x600FE000, 0x60100000}, {0x50000000, 0x50002000}}},
     .freqs = freqs_40m},
    {.id = 0x000C, .name = "ESP32-C2", .bootloader_offset = 0x0, .xts_key_of_128_bits = true,
     .configurable_mmu_page = true, .requires_app_desc = v5_4,
     .reads_32mb_code = sizes_fixed, .reads_64mb_codes = sizes_fixed,
     .irom = {0x42000000, 0x42400000}, .drom = {0x3C000000, 0x3C400000},
     .iram = {0x4037C000, 0x403C0000}, .dram = {0x3FCA0000, 0x3FCE0000},
     .freqs = freqs_c2},
    {.id = 0x000D, .name = "ESP32-C6", .bootloader_offset = 0x0, .rom_boots_bad_sha256 = true,
     .configurable_mmu_page = true, .requires_app_desc = v5_4,
     .reads_32mb_code = sizes_fixed, .reads_64mb_codes = sizes_fixed,
     .irom = {0x42000000, 0x43000000}, .drom = {0x42000000, 0x43000000},
     .iram = {0x40800000, 0x40880000}, .dram = {0x40800000, 0x40880000}, .rtc = {{{0x50000000, 0x50004000}}},
     .freqs = freqs_c6},
    {.id = 0x0010, .name = "ESP32-H2", .bootloader_offset = 0x0,
     .configurable_mmu_page = true, .requires_app_desc = v5_4,
     .reads_32mb_code = sizes_fixed, .reads_64mb_codes = sizes_fixed,
     .irom = {0x42000000, 0x43000000}, .drom = {0x42000000, 0x43000000},
     .iram = {0x40800000, 0x40850000}, .dram = {0x40800000, 0x40850000}, .rtc = {{{0x50000000, 0x50001000}}},
     .freqs = freqs_h2},
    {.id = 0x0012, .name = "ESP32-P4", .bootloader_offset = 0x2000, .rom_boots_bad_sha256 = true, .xts_aes_256 = true,
     .maps_past_16mib = past_16mib,
     .reads_32mb_code = sizes_p4, .reads_64mb_codes = sizes_p4,
     .irom = {0x40000000, 0x44000000}, .drom = {0x40000000, 0x44000000}, .ext_ram = {0x48000000, 0x4C000000},
     .iram = {0x4FF00000, 0x4FFC0000}, .dram = {0x4FF00000, 0x4FFC0000}, .rtc = {{{0x50108000, 0x50110000}}},
     .spm = {0x30100000, 0x30102000}},
    {.id = 0x0014, .name = "ESP32-C61", .bootloader_offset = 0x0,
     .configurable_mmu_page = true, .requires_app_desc = v5_4, .maps_past_16mib = past_16mib,
     .reads_32mb_code = sizes_fixed, .reads_64mb_codes = sizes_fixed,
     .irom = {0x42000000, 0x44000000}, .drom = {0x42000000, 0x44000000}, .ext_ram = {0x42000000, 0x44000000},
     .iram = {0x40800000, 0x40850000}, .dram = {0x40800000, 0x40850000}},
    {.id = 0x0017, .name = "ESP32-C5", .bootloader_offset = 0x2000, .xts_aes_256 = true, .maps_past_16mib = past_16mib,
     .reads_32mb_code = size_32mb_c5, .reads_64mb_codes = sizes_fixed,
     .phy_init_data_size = 256,
     .irom = {0x42000000, 0x44000000}, .drom = {0x42000000, 0x44000000}, .ext_ram = {0x42000000, 0x44000000},
     .iram = {0x40800000, 0x40860000}, .dram = {0x40800000, 0x40860000}, .rtc = {{{0x50000000, 0x50004000}}}},
    {.id = 0x0019, .name = "ESP32-H21", .bootloader_offset = 0x0,
     .configurable_mmu_page = true, .requires_app_desc = v5_4,
     .reads_32mb_code = sizes_fixed_v5_5, .reads_64mb_codes = sizes_fixed_v5_5,
     .irom = {0x42000000, 0x43000000}, .drom = {0x42000000, 0x43000000},
     .iram = {0x40800000, 0x40850000}, .dram = {0x40800000, 0x40850000}, .rtc = {{{0x50000000, 0x50001000}}},
     .freqs = freqs_h2},
    {.id = 0x001C, .name = "ESP32-H4", .bootloader_offset = 0x2000,
     .configurable_mmu_page = true, .requires_app_desc = v5_4, .maps_past_16mib = past_16mib,
     .reads_32mb_code = sizes_fixed_v5_5, .reads_64mb_codes = sizes_fixed_v5_5,
     .irom = {0x42000000, 0x44000000}, .drom = {0x42000000, 0x44000000},
     .iram = {0x40810000, 0x40860000}, .dram = {0x40810000, 0x40860000}, .rtc = {{{0x50000000, 0x50004000}}}},
    {.id = 0x0020, .name = "ESP32-S31", .bootloader_offset = 0x2000,
     .configurable_mmu_page = true, .requires_app_desc = v5_4, .maps_past_16mib = past_16mib,
     .reads_32mb_code = since_always, .reads_64mb_codes = since_always,
     .irom = {0x40000000, 0x44000000}, .drom = {0x40000000, 0x44000000}, .ext_ram = {0x50000000, 0x54000000},
     .iram = {0x2F000000, 0x2F080000}, .dram = {0x2F000000, 0x2F080000}, .rtc = {{{0x2E000000, 0x2E008000}}}},
}};

constexpr std::array<std::uint64_t, 3> boot_offsets = {0x0, 0x1000, 0x2000};

}  // namespace

std::optional<std::string> chip::freq_name(std::uint8_t code) const {
  for (const flash_freq& f : freqs) {
    if (f.name != nullptr && f.code == code) return f.name;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> chip::freq_code(const std::string& name) const {
  for (const flash_freq& f : freqs) {
    if (f.name != nullptr && name == f.name) return f.code;
  }
  return std::nullopt;
}

bool chip::encrypts_with(flash_scheme scheme, std::size_t key_bytes) const {
  switch (scheme) {
    case flash_scheme::esp32_aes_256: return esp32_flash_aes && (key_bytes == 32 || key_bytes == 24);
    case flash_scheme::xts_aes_128: return !esp32_flash_aes && (key_bytes == 32 || (key_bytes == 16 && xts_key_of_128_bits));
    case flash_scheme::xts_aes_256: return xts_aes_256 && key_bytes == 64;
  }
  return false;
}

bool chip::is_mapped(std::uint64_t address) const {
  return irom.contains(address) || drom.contains(address) || ext_ram.contains(address);
}

bool chip::is_loaded(std::uint64_t address) const {
  return !is_mapped(address) && address >= 0x10000000;
}

bool chip::is_loadable(std::uint64_t begin, std::uint64_t end) const {
  if (iram.holds(begin, end) || dram.holds(begin, end) || spm.holds(begin, end)) return true;
  return std::any_of(rtc.begin(), rtc.end(), [&](const address_range& r) { return r.holds(begin, end); });
}

idf_since chip::reads_size_code(unsigned code) const {
  if (code <= 4) return since_always;
  if (code == 5) return reads_32mb_code;
  return code <= 7 ? reads_64mb_codes : since_never;
}

std::span<const chip> chips() { return table; }

const chip* find_chip(std::uint16_t id) {
  const auto it = std::find_if(table.begin(), table.end(), [id](const chip& c) { return c.id == id; });
  return it == table.end() ? nullptr : &*it;
}

std::span<const std::uint64_t> bootloader_offsets() { return boot_offsets; }

std::string bootloader_offsets_text() {
  std::string text;
  for (std::size_t i = 0; i < boot_offsets.size(); ++i) {
    if (i > 0) text += i + 1 == boot_offsets.size() ? " or " : ", ";
    text += hex_0x(boot_offsets[i]);
  }
  return text;
}

std::optional<idf_version> parse_idf_version(std::string_view text) {
  if (text.empty() || text.front() != 'v') return std::nullopt;
  idf_version v;
  const char* at = text.data() + 1;
  const char* const end = text.data() + text.size();
  const auto number = [&](unsigned& out) {
    const auto [next, ec] = std::from_chars(at, end, out);
    if (ec != std::errc() || out > 999) return false;
    at = next;
    return true;
  };
  if (!number(v.major) || at == end || *at != '.' || (++at, !number(v.minor))) return std::nullopt;
  if (at != end && *at == '.' && (++at, !number(v.patch))) return std::nullopt;
  v.dev = std::string_view(at, static_cast<std::size_t>(end - at)).starts_with("-dev");
  if (v.major == 0) return std::nullopt;
  return v;
}

std::string version_name(const idf_version& v) {
  // Appended piece by piece: g++ 12 at -O3 misreads a literal plus a temporary as an
  // overlapping copy (-Wrestrict).
  std::string text = "v";
  text += std::to_string(v.major);
  text += '.';
  text += std::to_string(v.minor);
  if (v.patch != 0) {
    text += '.';
    text += std::to_string(v.patch);
  }
  if (v.dev) text += "-dev";
  return text;
}

follows operator!(follows f) {
  return f == follows::maybe ? f : f == follows::yes ? follows::no : follows::yes;
}

follows idf_since::in(const std::optional<idf_version>& v) const {
  if (never()) return follows::no;
  std::size_t count = 0;
  while (count < firsts.size() && firsts[count].major != 0) ++count;
  const idf_version& oldest = firsts[0];
  const idf_version& newest = firsts[count - 1];
  const auto branch = [](const idf_version& a) { return std::pair(a.major, a.minor); };
  if (!v) return oldest <= idf_version{3, 3, 0} ? follows::yes : follows::maybe;
  if (v->dev) {
    // On the way to a release: it has what every earlier branch had, and maybe more.
    if (branch(newest) < branch(*v)) return follows::yes;
    if (branch(*v) < branch(oldest)) return follows::no;
    return follows::maybe;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (branch(firsts[i]) == branch(*v)) return v->patch >= firsts[i].patch ? follows::yes : follows::no;
  }
  return *v >= newest ? follows::yes : follows::no;
}

std::string idf_since::name() const {
  std::string text = "ESP-IDF ";
  std::size_t count = 0;
  while (count < firsts.size() && firsts[count].major != 0) ++count;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += i + 1 == count ? " and " : ", ";
    text += version_name(firsts[i]);
  }
  return text;
}

std::string chip_name(std::uint16_t id) {
  const chip* c = find_chip(id);
  return c != nullptr ? c->name : "chip id " + hex(id);
}

}  // namespace flashimg
