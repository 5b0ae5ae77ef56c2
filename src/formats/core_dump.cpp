#include "formats/core_dump.h"

#include "formats/chips.h"

namespace flashimg {

namespace {

constexpr std::uint32_t blank_length = 0xFFFFFFFF;

}  // namespace

core_dump_info read_core_dump(const byte_source& dump, std::uint64_t offset, std::uint64_t size) {
  core_dump_info out;
  const reader part(dump, offset, offset + size);
  if (!part.holds(offset, 8)) return out;
  out.length = part.le32(offset);
  if (out.length == blank_length) {
    out.what = core_dump_info::state::blank;
  } else if (out.length >= 4 && out.length <= size) {
    out.what = core_dump_info::state::dump;
    out.version = part.le32(offset + 4);
  }
  return out;
}

std::string core_dump_format(std::uint32_t version) {
  // COREDUMP_VERSION_MAKE: the chip's id in the upper half, then the format (0 binary, 1
  // ELF) and its revision. ELF's revisions 0 and 2 end in a CRC32, 1 and 3 in a SHA-256;
  // ESP-IDF 5.2 added the chip revision to the header and counted on by 2.
  const unsigned format = (version >> 8) & 0xFF;
  const unsigned revision = version & 0xFF;
  std::string text = format == 0   ? "binary"
                     : format == 1 ? (revision % 2 == 0 ? "ELF with CRC32" : "ELF with SHA-256")
                                   : "format " + std::to_string(format);
  const std::uint16_t chip = static_cast<std::uint16_t>(version >> 16);
  if (find_chip(chip) != nullptr) text += ", " + chip_name(chip);
  return text;
}

}  // namespace flashimg
