// The ESP-IDF version a bootloader was built with, wherever the bootloader holds it: its
// esp_bootloader_desc_t (ESP-IDF v5.2 on) at the start of whichever segment carries
// .dram0.bootdesc, or the version text every ESP-IDF bootloader carries for its banner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bootloader/idf_version.h"
#include "formats/app_image.h"

namespace flashimg {

struct bootloader_version {
  std::optional<bootloader_desc> desc;   // its description, where a segment starts with one
  std::size_t desc_segment = 0;          // which segment that is
  std::optional<std::string> text;       // the version as it gives it: "v5.1-dirty", "5.3.0"
  std::optional<idf_version> version;    // that version, where it names a release
};

// What the bootloader image checked as image, whose bytes from its first one are bytes, says
// of its version: the description's, else the banner's text, the first NUL-ended text in
// bytes after a NUL that is a whole version ("v4.2-dev-1537-g4091d44", or without "v" one of
// three numbers or more, "4.4.7"). segment_base is where image's segment offsets count from.
bootloader_version read_bootloader_version(const app_image_check& image, std::uint64_t segment_base,
                                           std::span<const std::uint8_t> bytes);

}  // namespace flashimg
