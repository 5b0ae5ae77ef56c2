#include "bootloader/bootloader_version.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace flashimg {

namespace {

bool printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; });
}

// A description as esp_bootloader_desc.c lays it out: reserved bytes zero, a version text and
// a build time (or "") that are text, each ended by a NUL in its field.
bool whole_desc(std::span<const std::uint8_t> head, const bootloader_desc& desc) {
  const auto built = head.subspan(40, 24);
  return head[1] == 0 && head[2] == 0 && head[3] == 0 && !desc.idf_ver.empty() && printable(desc.idf_ver) &&
         printable(desc.date_time) && std::find(built.begin(), built.end(), std::uint8_t{0}) != built.end();
}

// The description at the start of a segment: .dram0.bootdesc starts the segment of dram_seg,
// which elf2image put first only from esptool v4.6 ("Move bootdesc on the top of the ram
// segment"); before, a chip whose DRAM lies above its IRAM (the C6) has it last.
std::optional<std::pair<bootloader_desc, std::size_t>> find_desc(const app_image_check& image, std::uint64_t base,
                                                                 std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const app_image_segment& seg = image.segments[i];
    if (seg.length < bootloader_desc_size || seg.data_offset < base) continue;
    const std::uint64_t at = seg.data_offset - base;
    if (at > bytes.size() || bytes.size() - at < bootloader_desc_size) continue;
    const auto head = bytes.subspan(static_cast<std::size_t>(at), bootloader_desc_size);
    std::optional<bootloader_desc> desc = decode_bootloader_desc(head);
    // Where esptool puts it, the magic and a version field make it one; a later segment's
    // code or data may start with 0x50, so there the whole of it must be as ESP-IDF writes it.
    if (desc && (i == 0 || whole_desc(head, *desc))) return std::pair(std::move(*desc), i);
  }
  return std::nullopt;
}

// Whether a text names a release in a way the banner's IDF_VER does: with "v", or without it
// (version.txt's text) only with three numbers or more, so that "26.7MHz" or "1.0" elsewhere
// in the bootloader's strings are not taken for one.
bool banner_like(const std::string& text) {
  if (!parse_idf_version(text)) return false;
  if (text.front() == 'v') return true;
  const std::size_t numbers_end = text.find('-');
  return std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(numbers_end, text.size())), '.') >= 2;
}

std::optional<std::string> banner_version(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t longest = 31;  // IDF_VER, cut to 31 characters by the build
  for (std::size_t at = 1; at + 4 < bytes.size(); ++at) {
    if (bytes[at - 1] != 0 || !std::isdigit(bytes[at] == 'v' ? bytes[at + 1] : bytes[at])) continue;
    const auto end = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), std::uint8_t{0});
    const std::size_t length = static_cast<std::size_t>(end - bytes.begin()) - at;
    if (end == bytes.end() || length > longest) continue;
    const std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(at), end);
    const bool printable = std::all_of(text.begin(), text.end(), [](char ch) { return ch > 0x20 && ch < 0x7F; });
    if (printable && banner_like(text)) return text;
  }
  return std::nullopt;
}

}  // namespace

bootloader_version read_bootloader_version(const app_image_check& image, std::uint64_t segment_base,
                                           std::span<const std::uint8_t> bytes) {
  bootloader_version b;
  if (auto found = find_desc(image, segment_base, bytes)) {
    b.desc = std::move(found->first);
    b.desc_segment = found->second;
    b.text = b.desc->idf_ver;
  } else {
    b.text = banner_version(bytes);
  }
  if (b.text) b.version = parse_idf_version(*b.text);
  return b;
}

}  // namespace flashimg
