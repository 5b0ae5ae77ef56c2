/*
 * Checks an ESP app or bootloader image inside a flash dump and puts the fields of its header and
 * description into words. check_image walks the image once from front to back through an
 * image_reader, which hashes each byte it hands out, so the segment checksum and the SHA-256 come
 * from the same pass. The first problem found ends the walk, and the result then holds what was
 * decoded up to that point. The decoding and naming functions work on bytes or codes already read
 * and keep no state.
 */
#include "app_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "digest.h"

namespace flashimg {

namespace {

// A text field of an app description: up to its first NUL, never past its bytes.
std::string text_field(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  // subspan needs at + size to lie within bytes; decode_app_desc checks the size of the whole
  // description before it calls this. A field with no NUL gives all its size characters.
  const auto field = bytes.subspan(at, size);
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

// Reads the image's bytes in order, feeding each into the SHA-256, a piece at a time.
class image_reader {
 public:
  // Keeps a reference to the dump, which must outlive the reader. pos counts from the start of the
  // dump, not of the image.
  image_reader(const dump_file& dump, std::uint64_t pos) : dump_(dump), pos_(pos) {}

  std::uint64_t pos() const { return pos_; }

  // Reads exactly out.size() bytes (the caller has checked that they are in the dump).
  void read(std::span<std::uint8_t> out) {
    if (read_exact(dump_.fd.get(), out.data(), out.size(), pos_, dump_.name) != out.size()) {
      throw error(dump_.name, "the dump got shorter while it was read");
    }
    // Whatever passes through here enters the digest, so bytes that the SHA-256 does not cover
    // must be read some other way.
    sha_.update(out);
    pos_ += out.size();
  }

  // Reads length bytes of segment data; returns the XOR of them, keeping the first
  // head.size() bytes in head.
  std::uint8_t read_data(std::uint64_t length, std::span<std::uint8_t> head) {
    // Starts from 0 rather than the checksum's seed, so that the caller can XOR each segment's
    // result into its running checksum.
    std::uint8_t sum = 0;
    std::uint64_t done = 0;
    while (done < length) {
      // The minimum is taken in 64 bits before the cast, so a long remainder is not cut off. A
      // segment of 0x150000 bytes takes 21 pieces of 64 KiB.
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer_.size()));
      read(std::span(buffer_).first(piece));
      for (std::size_t i = 0; i < piece; ++i) sum ^= buffer_[i];
      // Tested first so that head.size() - done cannot wrap, and so that an empty head copies
      // nothing. Data shorter than head leaves the rest of head as it was.
      if (done < head.size()) {
        const std::size_t n = std::min<std::size_t>(piece, head.size() - static_cast<std::size_t>(done));
        std::copy_n(buffer_.begin(), n, head.begin() + static_cast<std::ptrdiff_t>(done));
      }
      done += piece;
    }
    return sum;
  }

  sha256_sum digest() { return sha_.digest(); }

 private:
  const dump_file& dump_;
  std::uint64_t pos_;
  sha256_stream sha_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
};

// Takes the check by value and returns it with the header read so far. The problem is worded as a
// predicate, such as "is blank", for a subject to be put in front of it.
image_check failed(image_check check, image_status status, std::string problem) {
  check.status = status;
  check.problem = std::move(problem);
  return check;
}

}  // namespace

// The fixed extent of the span guarantees the bytes indexed here. Nothing is validated: the magic
// and the segment count are left to check_image.
image_header decode_image_header(std::span<const std::uint8_t, image_header_size> bytes) {
  const std::uint8_t* p = bytes.data();
  image_header h;
  h.magic = p[0];
  h.segment_count = p[1];
  h.flash_mode = p[2];
  h.flash_size_freq = p[3];
  h.entry_addr = le32(p + 4);
  h.chip_id = static_cast<std::uint16_t>(p[12] | (p[13] << 8));
  h.hash_appended = p[23];
  return h;
}

// The high four bits give the size as a power of two in MiB: 0x2F has code 2, which is 0x100000 <<
// 2, or 4 MiB. Codes above 7 give 0, meaning no known size.
std::uint64_t header_flash_size(const image_header& header) {
  const unsigned code = header.flash_size_freq >> 4;
  return code <= 7 ? std::uint64_t{0x100000} << code : 0;
}

std::string chip_name(std::uint16_t chip_id) {
  switch (chip_id) {
    case 0x0000: return "ESP32";
    case 0x0002: return "ESP32-S2";
    case 0x0005: return "ESP32-C3";
    case 0x0009: return "ESP32-S3";
    case 0x000C: return "ESP32-C2";
    case 0x000D: return "ESP32-C6";
    case 0x0010: return "ESP32-H2";
    case 0x0012: return "ESP32-P4";
    case 0x0014: return "ESP32-C61";
    case 0x0017: return "ESP32-C5";
    case 0x0019: return "ESP32-H21";
    case 0x001C: return "ESP32-H4";
    default: return "chip id " + hex(chip_id);
  }
}

std::string mode_name(std::uint8_t mode) {
  switch (mode) {
    case mode_qio: return "qio";
    case mode_qout: return "qout";
    case mode_dio: return "dio";
    case mode_dout: return "dout";
    default: return "mode " + hex(mode);
  }
}

// Must agree with freq_name, where the same code means different speeds: 0xF is 80m on the ESP32
// but 60m on the ESP32-C2, and the ESP32-C6 has 80m at 0x0.
std::optional<std::uint8_t> freq_80m_code(std::uint16_t chip_id) {
  switch (chip_id) {
    case 0x0000: case 0x0002: case 0x0009: case 0x0005: return 0xF;
    case 0x000D: return 0x0;
    default: return std::nullopt;
  }
}

std::string freq_name(std::uint16_t chip_id, std::uint8_t size_freq) {
  const unsigned code = size_freq & 0xF;
  switch (chip_id) {
    case 0x0000: case 0x0002: case 0x0009: case 0x0005:
      switch (code) {
        case 0x0: return "40m";
        case 0x1: return "26m";
        case 0x2: return "20m";
        case 0xF: return "80m";
      }
      // A code that the inner switch does not list ends up here and goes on to the numeric text at
      // the end, as an unlisted chip does.
      break;
    case 0x000C:
      switch (code) {
        case 0x0: return "30m";
        case 0x1: return "20m";
        case 0x2: return "15m";
        case 0xF: return "60m";
      }
      break;
    case 0x0010:
      switch (code) {
        case 0x0: return "24m";
        case 0x1: return "16m";
        case 0x2: return "12m";
        case 0xF: return "48m";
      }
      break;
    case 0x000D:
      switch (code) {
        case 0x0: return "80m";
        case 0x2: return "20m";
      }
      break;
  }
  return "frequency code " + hex(code);
}

std::optional<app_desc> decode_app_desc(std::span<const std::uint8_t> bytes) {
  // The size is tested before the magic is read, and it also covers the fixed offsets below.
  if (bytes.size() < app_desc_size || le32(bytes.data()) != app_desc_magic) return std::nullopt;
  app_desc d;
  d.version = text_field(bytes, 16, 32);
  d.project_name = text_field(bytes, 48, 32);
  d.time = text_field(bytes, 80, 16);
  d.date = text_field(bytes, 96, 16);
  d.idf_ver = text_field(bytes, 112, 32);
  return d;
}

// limit is a position in the dump, not a length. The budget is shared by reference, so segment
// bytes read in one call leave less for the next. Throws if the dump gives fewer bytes than its
// size promised; faults in the image itself come back as a status.
image_check check_image(const dump_file& dump, std::uint64_t offset, std::uint64_t limit,
                        read_budget& budget) {
  image_check check;
  const std::uint64_t end = std::min(limit, dump.size);
  // Whether [pos, pos + length) lies before the end; all three are below 2^33 or so, but
  // the sum is formed in 64 bits and checked against end before anything is read.
  const auto fits = [end](std::uint64_t pos, std::uint64_t length) {
    // pos is compared first, so end - pos cannot wrap.
    return pos <= end && length <= end - pos;
  };
  if (!fits(offset, image_header_size)) {
    // Fewer than 24 bytes remain here, so the buffer is small. Erased flash is told apart from an
    // image that was cut off.
    if (offset < end) {
      std::vector<std::uint8_t> head(static_cast<std::size_t>(end - offset));
      if (read_exact(dump.fd.get(), head.data(), head.size(), offset, dump.name) == head.size() &&
          std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0xFF; })) {
        return failed(check, image_status::blank, "is blank");
      }
    }
    return failed(check, image_status::truncated, "is truncated (there is no room for its header)");
  }
  image_reader in(dump, offset);
  std::array<std::uint8_t, image_header_size> header_bytes;
  in.read(header_bytes);
  check.header = decode_image_header(header_bytes);
  // Comes before the magic test, which would otherwise report erased flash as a bad header.
  if (std::all_of(header_bytes.begin(), header_bytes.end(), [](std::uint8_t b) { return b == 0xFF; })) {
    return failed(check, image_status::blank, "is blank");
  }
  if (check.header.magic != image_magic) {
    return failed(check, image_status::bad_header,
                  "is not an app image (its first byte is " + hex(check.header.magic) + ", not 0xe9)");
  }
  // The 16 in the message is written out and has to follow max_segments. A count of 0 passes.
  if (check.header.segment_count > max_segments) {
    return failed(check, image_status::bad_header,
                  "is not an app image (its header gives " + std::to_string(check.header.segment_count) +
                      " segments, more than 16)");
  }
  // Seed of the checksum. With no segments it stays 0xEF, and the checksum byte has to equal that.
  std::uint8_t checksum = 0xEF;
  std::array<std::uint8_t, app_desc_size> desc_bytes{};
  std::uint32_t first_length = 0;
  for (unsigned i = 0; i < check.header.segment_count; ++i) {
    if (!fits(in.pos(), 8)) {
      return failed(check, image_status::truncated,
                    "is truncated (segment " + std::to_string(i) + "'s header at " + hex(in.pos()) +
                        " is past its end at " + hex(end) + ")");
    }
    std::array<std::uint8_t, 8> segment;
    in.read(segment);
    const std::uint32_t length = le32(segment.data() + 4);
    // The length comes from the image, so it is tested before it is used to read or is charged to
    // the budget.
    if (length % 4 != 0 || length >= max_segment_size) {
      return failed(check, image_status::bad_segment,
                    "has a bad segment (segment " + std::to_string(i) + " at " + hex(in.pos() - 8) +
                        " gives a length of " + hex(length) + ")");
    }
    if (!fits(in.pos(), length)) {
      return failed(check, image_status::truncated,
                    "is truncated (segment " + std::to_string(i) + " ends at " +
                        hex(in.pos() + length) + ", past its end at " + hex(end) + ")");
    }
    // Tested before the subtraction, so the budget cannot go below zero. What earlier segments
    // used stays spent.
    if (length > budget.left) return failed(check, image_status::unchecked, "was not checked");
    budget.left -= length;
    if (i == 0) first_length = length;
    checksum ^= in.read_data(length, i == 0 ? std::span<std::uint8_t>(desc_bytes) : std::span<std::uint8_t>());
  }
  // Zero padding up to the byte before a 16-byte boundary, then the checksum byte.
  const std::uint64_t checksum_at = in.pos() | 0xF;
  if (!fits(in.pos(), checksum_at + 1 - in.pos())) {
    return failed(check, image_status::truncated,
                  "is truncated (its checksum byte at " + hex(checksum_at) + " is past its end at " +
                      hex(end) + ")");
  }
  std::array<std::uint8_t, 16> tail;
  const auto tail_bytes = std::span(tail).first(static_cast<std::size_t>(checksum_at + 1 - in.pos()));
  in.read(tail_bytes);
  // Only the last byte is compared; the padding before it counts only towards the SHA-256.
  if (tail_bytes.back() != checksum) {
    return failed(check, image_status::bad_checksum,
                  "has a bad checksum (" + hex(tail_bytes.back()) + " at " + hex(checksum_at) +
                      ", the segments give " + hex(checksum) + ")");
  }
  if (check.header.hash_appended == 1) {
    // Taken once the tail is read, so it covers everything from the header through the checksum
    // byte.
    const sha256_sum digest = in.digest();
    if (!fits(in.pos(), digest.size())) {
      return failed(check, image_status::truncated,
                    "is truncated (its SHA-256 at " + hex(in.pos()) + " is past its end at " + hex(end) + ")");
    }
    sha256_sum stored;
    // Read around the reader, so in.pos() stays at the start of the stored digest for the message
    // and the length below.
    if (read_exact(dump.fd.get(), stored.data(), stored.size(), in.pos(), dump.name) != stored.size()) {
      throw error(dump.name, "the dump got shorter while it was read");
    }
    if (stored != digest) {
      return failed(check, image_status::bad_sha256,
                    "has a SHA-256 that does not match its contents (stored at " + hex(in.pos()) + ")");
    }
    check.length = in.pos() + digest.size() - offset;
  } else {
    // Reached for every value of header byte 23 other than 1; no digest is looked for or counted
    // in the length.
    check.length = in.pos() - offset;
  }
  // desc_bytes always has its full size, so decode_app_desc cannot tell that the first segment was
  // too short to fill it. Such an image is still valid, only without a description.
  if (first_length >= app_desc_size) check.desc = decode_app_desc(desc_bytes);
  check.status = image_status::valid;
  return check;
}

}  // namespace flashimg
