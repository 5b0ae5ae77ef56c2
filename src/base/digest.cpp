#include "base/digest.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstring>

#include "base/cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FLASHIMG_SHA_EXTENSIONS 1
#endif

namespace flashimg {

namespace {

#if FLASHIMG_SHA_EXTENSIONS

// The checks' time is mostly the apps' SHA-256, so it is computed with the CPU's SHA
// extensions where it has them (cpu_has_sha_extensions), every block of an update in one
// loop: nettle 3.8's own use of them measured about 15% slower over a 1.5 MiB app.

alignas(16) constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Compresses blocks 64-byte blocks of data into state (a, b, ..., h); returns the XOR of
// their bytes, which an app image's checksum is, taken from the loads the rounds make anyway
// (a second pass over the bytes cost a tenth of the hash's time).
__attribute__((target("sha,ssse3,sse4.1"))) std::uint8_t compress_with_sha_extensions(std::uint32_t state[8],
                                                                                       const std::uint8_t* data,
                                                                                       std::size_t blocks) {
  // The instructions keep the state as {a, b, e, f} and {c, d, g, h}, highest lane first.
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  __m128i folded = _mm_setzero_si128();
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    // w[g % 4] holds the message words 4g to 4g+3 while rounds 4g to 4g+3 take them.
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g));
        folded = _mm_xor_si128(folded, bytes);
        w[g] = _mm_shuffle_epi8(bytes, byte_order);
      } else {
        __m128i next = _mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
        w[g % 4] = _mm_sha256msg2_epu32(next, w[(g + 3) % 4]);
      }
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(round_constants + 4 * g));
      const __m128i wk = _mm_add_epi32(w[g % 4], k);
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
  folded = _mm_xor_si128(folded, _mm_srli_si128(folded, 8));
  std::uint64_t x = static_cast<std::uint64_t>(_mm_cvtsi128_si64(folded));
  x ^= x >> 32;
  x ^= x >> 16;
  x ^= x >> 8;
  return static_cast<std::uint8_t>(x);
}

const bool sha_extensions = cpu_has_sha_extensions();

#else

constexpr bool sha_extensions = false;
[[maybe_unused]] std::uint8_t compress_with_sha_extensions(std::uint32_t*, const std::uint8_t*, std::size_t) {
  return 0;
}

#endif

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (const std::uint8_t b : bytes) x ^= b;
  return x;
}

constexpr std::uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

md5_sum md5(std::span<const std::uint8_t> bytes) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, bytes.size(), bytes.data());
  md5_sum digest;
  md5_digest(&ctx, digest.size(), digest.data());
  return digest;
}

sha256_sum sha256(std::span<const std::uint8_t> bytes) {
  sha256_stream stream;
  stream.update(bytes);
  return stream.digest();
}

// With the CPU's SHA extensions the stream keeps its own state, blocks and padding (FIPS
// 180-4, 5.1.1); without them it is nettle's.
struct sha256_stream::state {
  sha256_ctx ctx;
  std::uint32_t h[8];
  std::uint64_t length = 0;  // bytes given since the start
  std::uint8_t block[64];    // the first length % 64 bytes of the block not compressed yet

  void start() {
    if (sha_extensions) {
      std::copy_n(initial_state, 8, h);
      length = 0;
    } else {
      sha256_init(&ctx);
    }
  }
};

sha256_stream::sha256_stream() : state_(std::make_unique<state>()) { state_->start(); }

sha256_stream::~sha256_stream() = default;

void sha256_stream::update(std::span<const std::uint8_t> bytes) { update_and_xor(bytes); }

std::uint8_t sha256_stream::update_and_xor(std::span<const std::uint8_t> bytes) {
  state& s = *state_;
  if (!sha_extensions) {
    sha256_update(&s.ctx, bytes.size(), bytes.data());
    return xor_of(bytes);
  }
  std::uint8_t x = 0;
  const std::size_t held = static_cast<std::size_t>(s.length % 64);
  s.length += bytes.size();
  if (held != 0) {
    const std::size_t n = std::min(bytes.size(), 64 - held);
    x ^= xor_of(bytes.first(n));
    std::memcpy(s.block + held, bytes.data(), n);
    bytes = bytes.subspan(n);
    if (held + n < 64) return x;
    // The block's earlier bytes were folded when they were given.
    compress_with_sha_extensions(s.h, s.block, 1);
  }
  x ^= compress_with_sha_extensions(s.h, bytes.data(), bytes.size() / 64);
  const std::size_t rest = bytes.size() % 64;
  if (rest != 0) {
    x ^= xor_of(bytes.last(rest));
    std::memcpy(s.block, bytes.data() + bytes.size() - rest, rest);
  }
  return x;
}

sha256_sum sha256_stream::digest() {
  state& s = *state_;
  sha256_sum digest;
  if (!sha_extensions) {
    sha256_digest(&s.ctx, digest.size(), digest.data());
    return digest;
  }
  // 0x80, zeros up to 8 bytes before a block's end, then the length in bits, big-endian.
  const std::uint64_t bits = s.length * 8;
  std::uint8_t tail[128] = {0x80};
  const std::size_t held = static_cast<std::size_t>(s.length % 64);
  const std::size_t pad = held < 56 ? 56 - held : 120 - held;
  for (int i = 0; i < 8; ++i) tail[pad + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  update(std::span(tail, pad + 8));
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(s.h[i] >> (24 - 8 * j));
  }
  s.start();
  return digest;
}

}  // namespace flashimg
