// MD5 and SHA-256 against digests that md5sum and sha256sum gave for the same bytes. The dump
// builder makes every fixture's table checksum and app SHA-256 with this same digest code, so
// a wrong digest would pass every fixture unseen; these vectors are what catches it.
#include "base/digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

std::string hex_of(std::span<const std::uint8_t> digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : digest) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// 0x00 to 0xFF four times: 1024 bytes, sixteen 64-byte blocks of both digests. Its digests are
// those of python3 -c "import sys; sys.stdout.buffer.write(bytes(range(256))*4)".
bytes counting_1024() {
  bytes out;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// The counting bytes four times, then 0x00 to 0xFE: 1279 bytes whose XOR is 0xFF, the last
// block a short one. Its digests are md5sum's and sha256sum's of
// python3 -c "import sys; sys.stdout.buffer.write(bytes(range(256))*4+bytes(range(255)))".
bytes counting_1279() {
  bytes out = counting_1024();
  for (int b = 0; b < 255; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

struct vector_case {
  std::string name;
  bytes piece;         // the message is this piece, times times
  std::string md5;     // md5sum
  std::string sha256;  // sha256sum
  std::uint8_t xor_of_bytes;  // an app image's checksum is the XOR of its segments' bytes (0xEF aside)
  std::size_t times = 1;
};

// Made in the test's own run: gtest copies each case into every test process it starts.
bytes message(const vector_case& c) {
  bytes out;
  out.reserve(c.piece.size() * c.times);
  for (std::size_t i = 0; i < c.times; ++i) out.insert(out.end(), c.piece.begin(), c.piece.end());
  return out;
}

void PrintTo(const vector_case& c, std::ostream* os) { *os << c.name; }

class KnownAnswer : public testing::TestWithParam<vector_case> {};

TEST_P(KnownAnswer, Md5) { EXPECT_EQ(hex_of(flashimg::md5(message(GetParam()))), GetParam().md5); }

TEST_P(KnownAnswer, Sha256) { EXPECT_EQ(hex_of(flashimg::sha256(message(GetParam()))), GetParam().sha256); }

// The stream given the bytes in pieces that straddle the 64-byte blocks: one byte, the rest
// of the first block, a whole block, a block and one, then what is left.
TEST_P(KnownAnswer, Sha256StreamOverPieces) {
  const bytes input = message(GetParam());
  flashimg::sha256_stream stream;
  std::size_t at = 0;
  for (const std::size_t piece : {1, 63, 64, 65}) {
    const std::size_t n = std::min(piece, input.size() - at);
    stream.update(std::span(input).subspan(at, n));
    at += n;
  }
  stream.update(std::span(input).subspan(at));
  EXPECT_EQ(hex_of(stream.digest()), GetParam().sha256);
}

// The XOR that an app image's checksum takes, given with the bytes in the same pieces; the
// digest is unchanged by it.
TEST_P(KnownAnswer, Sha256StreamGivesTheXorOfThePieces) {
  const bytes input = message(GetParam());
  flashimg::sha256_stream stream;
  std::uint8_t x = 0;
  std::size_t at = 0;
  for (const std::size_t piece : {1, 63, 64, 65}) {
    const std::size_t n = std::min(piece, input.size() - at);
    x ^= stream.update_and_xor(std::span(input).subspan(at, n));
    at += n;
  }
  x ^= stream.update_and_xor(std::span(input).subspan(at));
  EXPECT_EQ(x, GetParam().xor_of_bytes);
  EXPECT_EQ(hex_of(stream.digest()), GetParam().sha256);
}

// After a digest the stream starts over: the same bytes again give the same digest.
TEST_P(KnownAnswer, Sha256StreamStartsOverAfterADigest) {
  flashimg::sha256_stream stream;
  stream.update(text_bytes("left over from an earlier image"));
  (void)stream.digest();
  stream.update(message(GetParam()));
  EXPECT_EQ(hex_of(stream.digest()), GetParam().sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, KnownAnswer,
    testing::Values(
        vector_case{"empty", {}, "d41d8cd98f00b204e9800998ecf8427e",
                    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0x00},
        vector_case{"abc", text_bytes("abc"), "900150983cd24fb0d6963f7d28e17f72",
                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 0x60},
        // 56 bytes: the length no longer fits the first block, so the padding takes a second.
        vector_case{"padding_spills_into_a_second_block",
                    text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                    "8215ef0796a20bcaaae116d3876c664a",
                    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", 0x1C},
        vector_case{"sixteen_blocks", counting_1024(), "b2ea9f7fcea831a4a63b213f41a8855b",
                    "785b0751fc2c53dc14a4ce3d800e69ef9ce1009eb327ccf458afe09c242c26c9", 0x00},
        vector_case{"twenty_blocks_less_a_byte", counting_1279(), "2ab46bbe38d03e25b79f9c5fa3b1fe88",
                    "7004cc0974e08906366630eb8b605094450d1eb7a975ddbc6c7e071d4783df07", 0xFF},
        // FIPS 180-2's long message: 15625 whole blocks in one update, as an app's segments
        // come, so that the padding takes a block of its own.
        vector_case{"a_million_a", text_bytes("a"), "7707d6ae4e027c70eea2a935c2296f21",
                    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", 0x00, 1000000}),
    [](const auto& info) { return info.param.name; });

}  // namespace
