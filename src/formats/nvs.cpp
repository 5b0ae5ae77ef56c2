#include "formats/nvs.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

#include "base/bytes.h"
#include "base/crc32.h"

namespace flashimg::nvs {

namespace {

// "v5.1.6" as (5, 1, 6); a pre-release or a build past a tag ("v5.3-rc1", "v5.2-dev-12-gab")
// as the release it leads to or follows.
std::optional<std::array<unsigned, 3>> release_of(const std::string& idf_ver) {
  if (idf_ver.size() < 2 || idf_ver[0] != 'v' || !std::isdigit(static_cast<unsigned char>(idf_ver[1]))) return std::nullopt;
  std::array<unsigned, 3> parts{};
  std::size_t at = 1;
  for (std::size_t n = 0; n < 3; ++n) {
    unsigned value = 0;
    std::size_t digits = 0;
    // Six digits at most keep value within unsigned; a seventh ends the parse, as it is not a dot.
    while (at < idf_ver.size() && std::isdigit(static_cast<unsigned char>(idf_ver[at])) && digits < 6) {
      value = value * 10 + static_cast<unsigned>(idf_ver[at++] - '0');
      ++digits;
    }
    if (digits == 0) return n == 0 ? std::nullopt : std::optional(parts);
    parts[n] = value;
    if (at >= idf_ver.size() || idf_ver[at] != '.') break;
    ++at;
  }
  return parts;
}

}  // namespace

nvs_code code_for(const std::string& idf_ver) {
  nvs_code code;
  const auto release = release_of(idf_ver);
  if (!release) return code;
  code.version = idf_ver;
  // The first patch release of each minor one with the fix, from ESP-IDF's tags.
  struct fixes {
    unsigned major, minor, blob_checks, header_checks, blob_sized_by_index;  // 99: never on that branch
  };
  // blob_sized_by_index: Storage::getItemDataSize asks for the BLOB_IDX first from commit
  // c23c21f3 on, and its backports.
  static constexpr fixes table[] = {{4, 4, 8, 99, 99}, {5, 0, 7, 8, 99}, {5, 1, 4, 6, 7}, {5, 2, 2, 4, 7},
                                    {5, 3, 0, 2, 5},   {5, 4, 0, 0, 4},  {5, 5, 0, 0, 2}};
  const auto [major, minor, patch] = *release;
  code.floats = major > 6 || (major == 6 && minor >= 1);
  code.blob_chunks = major > 3 || (major == 3 && minor >= 2);
  if (major >= 6) return code;
  // A branch newer than the table's has every fix; an older one none.
  const bool newer = major == 5 && minor > 5;
  code.blob_checks = code.header_checks = code.blob_sized_by_index = newer;
  for (const fixes& f : table) {
    if (f.major == major && f.minor == minor) {
      code.blob_checks = patch >= f.blob_checks;
      code.header_checks = patch >= f.header_checks;
      code.blob_sized_by_index = patch >= f.blob_sized_by_index;
    }
  }
  code.blob_compare_by_crc = code.blob_sized_by_index;  // both came with c23c21f3
  return code;
}

std::int64_t item::signed_value() const {
  const unsigned bits_wide = 8 * width();
  // A 64-bit value needs no extension, and width 0 would make the shift below invalid.
  if (!is_signed() || bits_wide == 0 || bits_wide >= 64) return static_cast<std::int64_t>(bits);
  // For an i8 of 0xFE, sign is 0x80: 0xFE ^ 0x80 = 0x7E, less 0x80 is -2. Bits above the width
  // must be zero.
  const std::uint64_t sign = std::uint64_t{1} << (bits_wide - 1);
  return static_cast<std::int64_t>((bits ^ sign) - sign);
}

std::string type_name(std::uint8_t type) {
  if (const type_info* t = find_type(type)) return t->name;
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", type);
  return text;
}

}  // namespace flashimg::nvs
