/*
 * Decodes ESP-IDF images and verifies them where they lie in the dump. check_app_image pulls
 * header, segments, checksum and SHA-256 through one image_stream, so the read position and the
 * running hash advance together. A read past the range is thrown inside the stream and caught
 * there as a truncated status; other findings return at once with a phrase that follows the
 * image's name. The decoders work on bytes already read, while find_bootloader,
 * app_image_segments_end and signature_block_at make small reads of their own without that stream.
 */
#include "formats/app_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/crc32.h"
#include "formats/partition_table.h"
#include "formats/chips.h"
#include "base/digest.h"

namespace flashimg {

namespace {

// A text field of an app description: up to its first NUL, never past its bytes.
std::string text_field(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  // at + size must lie inside bytes, since subspan does not check it; both description decoders
  // test the total size first. A field without a NUL comes back whole, because find then returns
  // its end.
  const auto field = bytes.subspan(at, size);
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

// An empty span counts as erased too, so a caller for whom "nothing there" differs from "blank"
// must test for that first.
bool all_erased(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// Reads the image's bytes in order through its range, feeding each into the SHA-256. A read
// past the range's end throws past_end with what was being read, for the one "truncated".
class image_stream {
 public:
  // Only a reference to range is kept, so the reader must outlive the stream.
  explicit image_stream(const reader& range) : range_(range), pos_(range.begin()) {}

  std::uint64_t pos() const { return pos_; }

  // Fills out with the next bytes; what names them in a "truncated" problem.
  void read(std::span<std::uint8_t> out, std::string what) {
    // The bounds test comes before the read, so a throw leaves the position and the hash as they
    // were.
    if (!range_.holds(pos_, out.size())) throw truncated{std::move(what)};
    range_.read(pos_, out);
    sha_.update(out);
    pos_ += out.size();
  }

  // Reads length bytes of segment data; returns the XOR of them, keeping the first
  // head.size() bytes in head.
  std::uint8_t read_data(std::uint64_t length, std::span<std::uint8_t> head, std::string what) {
    if (!range_.holds(pos_, length)) throw truncated{std::move(what)};
    std::uint8_t sum = 0;
    std::uint64_t done = 0;
    // The data arrives in pieces, and XOR gives the same sum however they are cut, so a large
    // segment never has to be in memory at once.
    range_.scan(pos_, length, [&](std::span<const std::uint8_t> bytes) {
      sum ^= sha_.update_and_xor(bytes);
      if (done < head.size()) {
        // A piece may end inside head: with a head of 256 bytes and a first piece of 100, this
        // copies 100 and then at most 156 more. A segment shorter than head leaves the rest of it
        // untouched.
        const std::size_t n = std::min<std::size_t>(bytes.size(), head.size() - static_cast<std::size_t>(done));
        std::copy_n(bytes.begin(), n, head.begin() + static_cast<std::ptrdiff_t>(done));
      }
      done += bytes.size();
    });
    pos_ += length;
    return sum;
  }

  sha256_sum digest() { return sha_.digest(); }

  struct truncated {
    std::string what;  // "segment 0's header at 0x1018 is past its end at 0x1020"
  };

  // The caller passes the position because it is not always pos(): the checksum byte, for one,
  // lies after padding that is read with it.
  std::string past_end(const std::string& what, std::uint64_t at) const {
    return what + " at " + hex(at) + " is past its end at " + hex(range_.end());
  }
  std::uint64_t end() const { return range_.end(); }

 private:
  const reader& range_;
  std::uint64_t pos_;
  sha256_stream sha_;
};

// Takes the result by value with whatever was decoded so far, so a failed check still carries its
// header and the segments already read.
app_image_check failed(app_image_check check, app_image_status status, std::string problem) {
  check.status = status;
  check.problem = std::move(problem);
  return check;
}

}  // namespace

// The span's fixed extent makes a length check needless here. The magic is only copied, so callers
// must test it before they trust the other fields.
app_image_header decode_app_image_header(std::span<const std::uint8_t, app_image_header_size> bytes) {
  app_image_header h;
  h.magic = bytes[0];
  h.segment_count = bytes[1];
  h.flash_mode = bytes[2];
  h.flash_size_freq = bytes[3];
  h.entry_addr = le32(bytes, 4);
  h.chip_id = le16(bytes, 12);
  h.min_chip_rev = bytes[14];
  h.min_chip_rev_full = le16(bytes, 15);
  h.max_chip_rev_full = le16(bytes, 17);
  h.hash_appended = bytes[23];
  return h;
}

std::uint64_t header_flash_size(const app_image_header& header) {
  // The size doubles with each code: 0x20 has code 2 and gives 0x100000 << 2, which is 4 MiB.
  // Codes above 7 give 0.
  const unsigned code = header.flash_size_freq >> 4;
  return code <= 7 ? std::uint64_t{0x100000} << code : 0;
}

std::string flash_mode_name(std::uint8_t mode) {
  switch (mode) {
    case mode_qio: return "qio";
    case mode_qout: return "qout";
    case mode_dio: return "dio";
    case mode_dout: return "dout";
    default: return "mode " + hex(mode);
  }
}

std::string flash_freq_name(std::uint16_t chip_id, std::uint8_t size_freq) {
  // The same code means different speeds on different chips: 0xF is "80m" on the ESP32-C3 and
  // "60m" on the ESP32-C2. An unknown chip, or a code its table lacks, falls through to hex.
  const std::uint8_t code = size_freq & 0xF;
  if (const chip* c = find_chip(chip_id)) {
    if (std::optional<std::string> name = c->freq_name(code)) return *name;
  }
  return "frequency code " + hex(code);
}

std::optional<app_desc> decode_app_desc(std::span<const std::uint8_t> bytes) {
  // The size is tested first, which also keeps le32 and the fixed offsets below inside bytes.
  if (bytes.size() < app_desc_size || le32(bytes) != app_desc_magic) return std::nullopt;
  app_desc d;
  d.secure_version = le32(bytes, 4);
  d.version = text_field(bytes, 16, 32);
  d.project_name = text_field(bytes, 48, 32);
  d.time = text_field(bytes, 80, 16);
  d.date = text_field(bytes, 96, 16);
  d.idf_ver = text_field(bytes, 112, 32);
  // The digest starts where the idf_ver field ends, 112 + 32 = 144, and ends at 176, which is
  // 0xB0, the next field.
  std::copy_n(bytes.begin() + 144, d.app_elf_sha256.size(), d.app_elf_sha256.begin());
  d.min_efuse_blk_rev_full = le16(bytes, 0xB0);
  d.max_efuse_blk_rev_full = le16(bytes, 0xB2);
  d.mmu_page_size = bytes[0xB4];
  return d;
}

std::optional<bootloader_desc> decode_bootloader_desc(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < bootloader_desc_size || bytes[0] != bootloader_desc_magic) return std::nullopt;
  // A version that fills its field without a NUL is noise that starts with 0x50, not a
  // description.
  const auto version = bytes.subspan(8, 32);
  if (std::find(version.begin(), version.end(), std::uint8_t{0}) == version.end()) return std::nullopt;
  // The build time gets no such NUL test; 24 bytes without one are taken whole.
  return bootloader_desc{text_field(bytes, 8, 32), text_field(bytes, 40, 24)};
}

std::string revision_name(std::uint16_t full) {
  char text[16];
  // The largest value, 65535, gives "v655.35", which fits the buffer with its NUL.
  std::snprintf(text, sizeof text, "v%u.%u", static_cast<unsigned>(full / 100), static_cast<unsigned>(full % 100));
  return text;
}

std::optional<std::uint64_t> find_bootloader(const byte_source& dump, std::uint64_t limit) {
  const reader in(dump, 0, limit);
  for (const std::uint64_t offset : bootloader_offsets()) {
    if (!in.holds(offset, app_image_header_size)) continue;
    const app_image_header header = decode_app_image_header(in.read_array<app_image_header_size>(offset));
    const chip* c = find_chip(header.chip_id);
    // The chip must expect its bootloader at this very offset: an ESP32-C3 header found at 0x1000
    // is passed over, since that chip's is at 0x0.
    if (header.magic == app_image_magic && c != nullptr && c->bootloader_offset == offset) return offset;
  }
  return std::nullopt;
}

// The result is where the last segment's data stops, before padding, checksum and SHA-256. With no
// segments it is the end of the header.
std::optional<std::uint64_t> app_image_segments_end(const reader& range) {
  std::uint64_t at = range.begin();
  if (!range.holds(at, app_image_header_size)) return std::nullopt;
  const app_image_header header = decode_app_image_header(range.read_array<app_image_header_size>(at));
  if (header.magic != app_image_magic || header.segment_count > max_segments) return std::nullopt;
  at += app_image_header_size;
  for (unsigned i = 0; i < header.segment_count; ++i) {
    if (!range.holds(at, 8)) return std::nullopt;
    const std::uint32_t length = range.le32(at + 4);
    at += 8;
    if (length >= max_segment_size || !range.holds(at, length)) return std::nullopt;
    at += length;
  }
  return at;
}

app_image_check check_app_image(const reader& range, read_budget& budget) {
  app_image_check check;
  const std::uint64_t offset = range.begin();
  if (!range.holds(offset, app_image_header_size)) {
    // The first test keeps an empty range from passing as blank; it is reported as truncated.
    // Fewer than 24 bytes are left here, so the read is small.
    if (offset < range.end() && all_erased(range.read_bytes(offset, static_cast<std::size_t>(range.end() - offset)))) {
      return failed(check, app_image_status::blank, "is blank");
    }
    return failed(check, app_image_status::truncated, "is truncated (there is no room for its header)");
  }
  image_stream in(range);
  try {
    std::array<std::uint8_t, app_image_header_size> header_bytes;
    // The name can stay empty because the test above has already shown that the header fits.
    in.read(header_bytes, "");
    check.header = decode_app_image_header(header_bytes);
    // This must precede the magic test, or erased flash would be reported as a bad header with
    // first byte 0xff.
    if (all_erased(header_bytes)) return failed(check, app_image_status::blank, "is blank");
    if (check.header.magic != app_image_magic) {
      return failed(check, app_image_status::bad_header,
                    "is not an app image (its first byte is " + hex(check.header.magic) + ", not 0xe9)");
    }
    if (check.header.segment_count > max_segments) {
      return failed(check, app_image_status::bad_header,
                    "is not an app image (its header gives " + std::to_string(check.header.segment_count) +
                        " segments, more than 16)");
    }
    // Only segment data is XORed into this start value, while headers and padding go into the
    // SHA-256 alone. An image without segments must therefore store 0xEF.
    std::uint8_t checksum = 0xEF;
    std::array<std::uint8_t, app_desc_size> desc_bytes{};
    for (unsigned i = 0; i < check.header.segment_count; ++i) {
      const std::string segment = "segment " + std::to_string(i);
      std::array<std::uint8_t, 8> segment_header;
      in.read(segment_header, in.past_end(segment + "'s header", in.pos()));
      const std::uint32_t length = le32(segment_header, 4);
      if (length % 4 != 0 || length >= max_segment_size) {
        return failed(check, app_image_status::bad_segment,
                      "has a bad segment (" + segment + " at " + hex(in.pos() - 8) + " gives a length of " +
                          hex(length) + ")");
      }
      // Built before the read, while in.pos() is still the start of the data.
      const std::string ends = segment + " ends at " + hex(in.pos() + length) + ", past its end at " + hex(in.end());
      // The range is tested before the budget, so a segment that runs past the end is called
      // truncated and takes nothing from what other images may use.
      if (!range.holds(in.pos(), length)) throw image_stream::truncated{ends};
      if (!budget.take(length)) return failed(check, app_image_status::unchecked, "was not checked");
      check.segments.push_back({le32(segment_header), in.pos(), length});
      // Only the first segment can hold the app description, so the others pass an empty head.
      checksum ^= in.read_data(length, i == 0 ? std::span<std::uint8_t>(desc_bytes) : std::span<std::uint8_t>(), ends);
    }
    // Zero padding up to the byte before a 16-byte boundary, then the checksum byte.
    const std::uint64_t checksum_at = in.pos() | 0xF;
    // The tail is 1 to 16 bytes: data ending at 0x1234 puts the checksum at 0x123F and reads 12,
    // while data ending at 0x1240 reads 16. The boundary is counted in dump offsets, which agrees
    // with the image's own when it starts at a multiple of 16.
    std::array<std::uint8_t, 16> tail;
    const auto tail_bytes = std::span(tail).first(static_cast<std::size_t>(checksum_at + 1 - in.pos()));
    in.read(tail_bytes, in.past_end("its checksum byte", checksum_at));
    if (tail_bytes.back() != checksum) {
      return failed(check, app_image_status::bad_checksum,
                    "has a bad checksum (" + hex(tail_bytes.back()) + " at " + hex(checksum_at) +
                        ", the segments give " + hex(checksum) + ")");
    }
    check.length = in.pos() - offset;
    // The bootloader takes any non-zero byte as "hash appended".
    if (check.header.hash_appended != 0) {
      // Must be taken before the stored value is read, because read() would hash those 32 bytes as
      // well. By now it covers everything from the header through the checksum byte.
      const sha256_sum digest = in.digest();
      const std::uint64_t stored_at = in.pos();
      sha256_sum stored;
      in.read(stored, in.past_end("its SHA-256", stored_at));
      if (stored != digest) {
        return failed(check, app_image_status::bad_sha256,
                      "has a SHA-256 that does not match its contents (stored at " + hex(stored_at) + ")");
      }
      check.length = in.pos() - offset;
    }
    // desc_bytes is 256 bytes long whatever was read, so decode_app_desc cannot notice a short
    // segment; its length has to be tested here.
    if (!check.segments.empty() && check.segments.front().length >= app_desc_size) {
      check.desc = decode_app_desc(desc_bytes);
    }
    if (!check.segments.empty() && check.segments.front().length >= 0xB4) {
      check.first_segment_efuse_range = std::pair(le16(desc_bytes, 0xB0), le16(desc_bytes, 0xB2));
    }
  } catch (const image_stream::truncated& t) {
    return failed(check, app_image_status::truncated, "is truncated (" + t.what + ")");
  }
  check.status = app_image_status::valid;
  return check;
}

std::uint64_t signature_block_offset(std::uint64_t image_length) {
  // Rounds up to a whole sector; a length that is already a multiple stays as it is. The result
  // counts from the image's start, so add that start before calling signature_block_at.
  return (image_length + sector_size - 1) / sector_size * sector_size;
}

bool signature_block_at(const byte_source& dump, std::uint64_t offset) {
  const reader in(dump);
  if (!in.holds(offset, signature_block_size)) return false;
  const auto block = in.read_array<signature_block_size>(offset);
  // The cheap magic and version tests run first, and the CRC is computed only for a block that
  // passes them.
  return block[0] == 0xE7 && (block[1] == 0x02 || block[1] == 0x03) &&
         crc32(0, std::span(block).first(signature_block_size - 4)) == le32(block, signature_block_size - 4);
}

}  // namespace flashimg
