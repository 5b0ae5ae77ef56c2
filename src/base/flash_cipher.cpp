#include "base/flash_cipher.h"

#include <nettle/aes.h>
#include <nettle/xts.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/bytes.h"
#include "base/cpu_features.h"
#include "base/digest.h"
#include "base/error.h"

namespace flashimg {

const char* scheme_name(flash_scheme scheme) {
  switch (scheme) {
    case flash_scheme::esp32_aes_256: return "AES-256 (ESP32)";
    case flash_scheme::xts_aes_128: return "XTS-AES-128";
    case flash_scheme::xts_aes_256: return "XTS-AES-256";
  }
  return "?";
}

flash_key parse_flash_key(std::span<const std::uint8_t> bytes, const std::string& file,
                          std::optional<std::uint64_t> file_size) {
  const std::size_t n = bytes.size();
  if ((n != 16 && n != 24 && n != 32 && n != 64) || (file_size && *file_size != n)) {
    throw error(file, "a flash encryption key is 32 bytes (ESP32 AES-256 or XTS-AES-128), 64 (XTS-AES-256), "
                      "24 (ESP32 under 3/4 coding) or 16 (ESP32-C2), as espefuse.py burn_key takes it; this file has " +
                          std::to_string(file_size.value_or(n)));
  }
  return flash_key{{bytes.begin(), bytes.end()}, file};
}

std::vector<flash_scheme> schemes_for(const flash_key& key) {
  switch (key.bytes.size()) {
    case 16: return {flash_scheme::xts_aes_128};
    case 24: return {flash_scheme::esp32_aes_256};
    case 32: return {flash_scheme::esp32_aes_256, flash_scheme::xts_aes_128};
    case 64: return {flash_scheme::xts_aes_256};
    default: return {};
  }
}

// nettle's block functions, typed as its XTS code calls them.
namespace {

void aes128_enc(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
  aes128_encrypt(static_cast<const aes128_ctx*>(ctx), length, dst, src);
}
void aes128_dec(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
  aes128_decrypt(static_cast<const aes128_ctx*>(ctx), length, dst, src);
}
void aes256_enc(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
  aes256_encrypt(static_cast<const aes256_ctx*>(ctx), length, dst, src);
}
void aes256_dec(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
  aes256_decrypt(static_cast<const aes256_ctx*>(ctx), length, dst, src);
}

void store_le64(std::uint8_t* at, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &value, 8);
  } else {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// bytes ^= mask, a word at a time; bytes.size() is a multiple of 16.
void xor_words(std::span<std::uint8_t> bytes, const std::uint8_t* mask) {
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, bytes.data() + i, 8);
    std::memcpy(&b, mask + i, 8);
    a ^= b;
    std::memcpy(bytes.data() + i, &a, 8);
  }
}

}  // namespace

struct xts_aes::state {
  bool wide = false;  // AES-256
  aes128_ctx enc128{}, dec128{}, tweak128{};
  aes256_ctx enc256{}, dec256{}, tweak256{};

  void ecb(bool decrypting, std::span<std::uint8_t> bytes) const {
    if (wide) {
      (decrypting ? aes256_dec : aes256_enc)(decrypting ? &dec256 : &enc256, bytes.size(), bytes.data(), bytes.data());
    } else {
      (decrypting ? aes128_dec : aes128_enc)(decrypting ? &dec128 : &enc128, bytes.size(), bytes.data(), bytes.data());
    }
  }
  void tweak_ecb(std::span<std::uint8_t> bytes) const {
    if (wide) {
      aes256_enc(&tweak256, bytes.size(), bytes.data(), bytes.data());
    } else {
      aes128_enc(&tweak128, bytes.size(), bytes.data(), bytes.data());
    }
  }
};

xts_aes::xts_aes(std::span<const std::uint8_t> key) {
  auto s = std::make_shared<state>();
  if (key.size() == 32) {
    aes128_set_encrypt_key(&s->enc128, key.data());
    aes128_set_decrypt_key(&s->dec128, key.data());
    aes128_set_encrypt_key(&s->tweak128, key.data() + 16);
  } else if (key.size() == 64) {
    s->wide = true;
    aes256_set_encrypt_key(&s->enc256, key.data());
    aes256_set_decrypt_key(&s->dec256, key.data());
    aes256_set_encrypt_key(&s->tweak256, key.data() + 32);
  } else {
    throw std::invalid_argument("an XTS-AES key is 32 or 64 bytes");
  }
  state_ = std::move(s);
}

xts_aes::~xts_aes() = default;
xts_aes::xts_aes(const xts_aes&) = default;
xts_aes& xts_aes::operator=(const xts_aes&) = default;

void xts_aes::decrypt(std::span<const std::uint8_t, 16> tweak, std::span<std::uint8_t> bytes) const {
  const state& s = *state_;
  if (s.wide) {
    xts_decrypt_message(&s.dec256, &s.tweak256, aes256_dec, aes256_enc, tweak.data(), bytes.size(), bytes.data(), bytes.data());
  } else {
    xts_decrypt_message(&s.dec128, &s.tweak128, aes128_dec, aes128_enc, tweak.data(), bytes.size(), bytes.data(), bytes.data());
  }
}

void xts_aes::encrypt(std::span<const std::uint8_t, 16> tweak, std::span<std::uint8_t> bytes) const {
  const state& s = *state_;
  if (s.wide) {
    xts_encrypt_message(&s.enc256, &s.tweak256, aes256_enc, tweak.data(), bytes.size(), bytes.data(), bytes.data());
  } else {
    xts_encrypt_message(&s.enc128, &s.tweak128, aes128_enc, tweak.data(), bytes.size(), bytes.data(), bytes.data());
  }
}

void xts_aes::decrypt_units(std::span<const std::uint8_t> tweaks, std::size_t unit, std::span<std::uint8_t> bytes) const {
  crypt_units(true, tweaks, unit, bytes);
}

void xts_aes::encrypt_units(std::span<const std::uint8_t> tweaks, std::size_t unit, std::span<std::uint8_t> bytes) const {
  crypt_units(false, tweaks, unit, bytes);
}

void xts_aes::crypt_units(bool decrypting, std::span<const std::uint8_t> tweaks, std::size_t unit,
                          std::span<std::uint8_t> bytes) const {
  if (unit == 0 || unit % 16 != 0 || unit > 4096 || bytes.size() % unit != 0 || tweaks.size() != bytes.size() / unit * 16) {
    throw std::invalid_argument("XTS units of a multiple of 16 bytes, one tweak each");
  }
  // A piece at a time: the tweaks encrypted together, each unit's mask of its blocks made from
  // its tweak by doubling in GF(2^128), then the whole piece masked, through AES and masked.
  constexpr std::size_t piece = 8192;
  std::array<std::uint8_t, piece> mask;
  std::array<std::uint8_t, piece / 16 * 16> t;
  const std::size_t units_per_piece = piece / unit;
  const std::size_t units = bytes.size() / unit;
  for (std::size_t first = 0; first < units; first += units_per_piece) {
    const std::size_t n = std::min(units_per_piece, units - first);
    const std::span<std::uint8_t> data = bytes.subspan(first * unit, n * unit);
    std::copy_n(tweaks.begin() + static_cast<std::ptrdiff_t>(first * 16), n * 16, t.begin());
    state_->tweak_ecb(std::span(t).first(n * 16));
    for (std::size_t u = 0; u < n; ++u) {
      std::uint64_t lo = le64(t, u * 16), hi = le64(t, u * 16 + 8);
      for (std::size_t b = 0; b < unit; b += 16) {
        store_le64(mask.data() + u * unit + b, lo);
        store_le64(mask.data() + u * unit + b + 8, hi);
        const std::uint64_t carry = hi >> 63;
        hi = hi << 1 | lo >> 63;
        lo = lo << 1 ^ (carry * 0x87);
      }
    }
    xor_words(data, mask.data());
    state_->ecb(decrypting, data);
    xor_words(data, mask.data());
  }
}

namespace {

// The ESP32's key tweak: key bit n (counted from the most significant bit of the key's first
// byte) is flipped where address bit tweak_bit(n) is set and FLASH_CRYPT_CONFIG enables n's
// quarter. Each quarter runs through address bits 23 down to 5 three times, then from a
// lower bit down to 5 (espsecure's _FLASH_ENCRYPTION_TWEAK_PATTERN).
struct key_quarter {
  unsigned first;     // its first key bit
  unsigned tail_top;  // the address bit its last run starts at
};
constexpr std::array<key_quarter, 4> quarters = {{{0, 14}, {67, 12}, {132, 10}, {195, 8}}};

unsigned tweak_bit(unsigned n) {
  std::size_t q = quarters.size() - 1;
  while (n < quarters[q].first) --q;
  const unsigned at = n - quarters[q].first;
  constexpr unsigned run = 23 - 5 + 1;
  return at < 3 * run ? 23 - at % run : quarters[q].tail_top - (at - 3 * run);
}

unsigned quarter_of(unsigned n) {
  unsigned q = 0;
  while (q + 1 < quarters.size() && n >= quarters[q + 1].first) ++q;
  return q;
}

// The hardware feeds AES each block (ESP32) or data unit (XTS) with its bytes reversed, and
// reverses what comes out (espsecure reverses input and output).
void reverse(std::span<std::uint8_t> bytes) { std::reverse(bytes.begin(), bytes.end()); }

// The same for a 128-byte unit, a word at a time: the words in reverse order, each one's bytes
// swapped.
void reverse_unit(std::span<std::uint8_t> unit) {
  std::array<std::uint64_t, 16> w;
  std::memcpy(w.data(), unit.data(), 128);
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint64_t x = __builtin_bswap64(w[15 - i]);
    std::memcpy(unit.data() + 8 * i, &x, 8);
  }
}

}  // namespace

#if defined(__x86_64__)

// The ESP32 scheme on AES-NI. Its cost is the key schedule, a new one for every 32 bytes, so
// several units go through side by side: each step of their schedules and each round of their
// blocks are independent, and the processor overlaps them. The schedule is AES-256's own
// (FIPS-197 5.2) made with AESKEYGENASSIST; the address tweak cannot be applied to the expanded
// schedule, which is not linear in the key, so each unit's key is tweaked first and expanded.
#define FLASHIMG_AES_TARGET __attribute__((target("aes,ssse3")))

namespace {

constexpr std::size_t aes_lanes = 8;

// x ^ x << 32 ^ x << 64 ^ x << 96: the running XOR of a round key's words.
FLASHIMG_AES_TARGET inline __m128i prefix_xor(__m128i x) {
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  return _mm_xor_si128(x, _mm_slli_si128(x, 8));
}

// The next even round key from the previous two (its last word rotated, substituted and XORed
// with rcon), then the next odd one (the new even key's last word substituted).
template <int rcon, std::size_t n>
FLASHIMG_AES_TARGET inline void next_even(__m128i (&a)[n], const __m128i (&b)[n]) {
  for (std::size_t l = 0; l < n; ++l) {
    a[l] = _mm_xor_si128(prefix_xor(a[l]), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b[l], rcon), 0xff));
  }
}
template <std::size_t n>
FLASHIMG_AES_TARGET inline void next_odd(const __m128i (&a)[n], __m128i (&b)[n]) {
  for (std::size_t l = 0; l < n; ++l) {
    b[l] = _mm_xor_si128(prefix_xor(b[l]), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a[l], 0), 0xaa));
  }
}

template <std::size_t n>
FLASHIMG_AES_TARGET inline void enc_round(__m128i (&x)[n], __m128i (&y)[n], const __m128i (&k)[n]) {
  for (std::size_t l = 0; l < n; ++l) {
    x[l] = _mm_aesenc_si128(x[l], k[l]);
    y[l] = _mm_aesenc_si128(y[l], k[l]);
  }
}

template <int rcon, std::size_t n>
FLASHIMG_AES_TARGET inline void enc_two_rounds(__m128i (&a)[n], __m128i (&b)[n], __m128i (&x)[n], __m128i (&y)[n]) {
  next_even<rcon>(a, b);
  enc_round(x, y, a);
  next_odd(a, b);
  enc_round(x, y, b);
}

// AES-256 encryption of each lane's two blocks x, y under its key (a, b), the rounds run as
// the schedule is made.
template <std::size_t n>
FLASHIMG_AES_TARGET inline void encrypt_lanes(__m128i (&a)[n], __m128i (&b)[n], __m128i (&x)[n], __m128i (&y)[n]) {
  for (std::size_t l = 0; l < n; ++l) {
    x[l] = _mm_xor_si128(x[l], a[l]);
    y[l] = _mm_xor_si128(y[l], a[l]);
  }
  enc_round(x, y, b);
  enc_two_rounds<0x01>(a, b, x, y);
  enc_two_rounds<0x02>(a, b, x, y);
  enc_two_rounds<0x04>(a, b, x, y);
  enc_two_rounds<0x08>(a, b, x, y);
  enc_two_rounds<0x10>(a, b, x, y);
  enc_two_rounds<0x20>(a, b, x, y);
  next_even<0x40>(a, b);
  for (std::size_t l = 0; l < n; ++l) {
    x[l] = _mm_aesenclast_si128(x[l], a[l]);
    y[l] = _mm_aesenclast_si128(y[l], a[l]);
  }
}

template <int rcon, std::size_t n>
FLASHIMG_AES_TARGET inline void schedule_two(__m128i (&a)[n], __m128i (&b)[n], __m128i (&rk)[15][n], std::size_t at) {
  next_even<rcon>(a, b);
  next_odd(a, b);
  for (std::size_t l = 0; l < n; ++l) {
    rk[at][l] = a[l];
    rk[at + 1][l] = b[l];
  }
}

// AES-256 decryption of each lane's two blocks: the whole schedule first, then the rounds
// backwards with each middle round key through InvMixColumns (the equivalent inverse cipher).
template <std::size_t n>
FLASHIMG_AES_TARGET inline void decrypt_lanes(__m128i (&a)[n], __m128i (&b)[n], __m128i (&x)[n], __m128i (&y)[n]) {
  __m128i rk[15][n];
  for (std::size_t l = 0; l < n; ++l) {
    rk[0][l] = a[l];
    rk[1][l] = b[l];
  }
  schedule_two<0x01>(a, b, rk, 2);
  schedule_two<0x02>(a, b, rk, 4);
  schedule_two<0x04>(a, b, rk, 6);
  schedule_two<0x08>(a, b, rk, 8);
  schedule_two<0x10>(a, b, rk, 10);
  schedule_two<0x20>(a, b, rk, 12);
  next_even<0x40>(a, b);
  for (std::size_t l = 0; l < n; ++l) {
    x[l] = _mm_xor_si128(x[l], a[l]);
    y[l] = _mm_xor_si128(y[l], a[l]);
  }
  for (std::size_t r = 13; r >= 1; --r) {
    for (std::size_t l = 0; l < n; ++l) {
      const __m128i k = _mm_aesimc_si128(rk[r][l]);
      x[l] = _mm_aesdec_si128(x[l], k);
      y[l] = _mm_aesdec_si128(y[l], k);
    }
  }
  for (std::size_t l = 0; l < n; ++l) {
    x[l] = _mm_aesdeclast_si128(x[l], rk[0][l]);
    y[l] = _mm_aesdeclast_si128(y[l], rk[0][l]);
  }
}

// n units of 32 bytes at data, lane l's key the two halves at keys[2 * l]; each block's bytes
// reversed on the way in and out, as the hardware feeds its AES.
template <std::size_t n>
FLASHIMG_AES_TARGET void esp32_lanes(bool decrypting, const __m128i* keys, std::uint8_t* data) {
  const __m128i reversed = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i a[n], b[n], x[n], y[n];
  for (std::size_t l = 0; l < n; ++l) {
    a[l] = keys[2 * l];
    b[l] = keys[2 * l + 1];
    x[l] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32 * l)), reversed);
    y[l] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32 * l + 16)), reversed);
  }
  // The hardware's AES runs backwards: flash is decrypted with AES's encryption.
  if (decrypting) {
    encrypt_lanes(a, b, x, y);
  } else {
    decrypt_lanes(a, b, x, y);
  }
  for (std::size_t l = 0; l < n; ++l) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data + 32 * l), _mm_shuffle_epi8(x[l], reversed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data + 32 * l + 16), _mm_shuffle_epi8(y[l], reversed));
  }
}

// Units from address on: each unit's key from the one before it. Going from address A to
// A + 32 flips address bits 5 to 5 + t, t the trailing zeros of (A >> 5) + 1 (all of bits
// 5-23 where they carry into bit 24, which the tweak does not read), so the key changes by
// the XOR of those bits' flips: carry[t].
FLASHIMG_AES_TARGET void esp32_units_aesni(bool decrypting, const std::array<std::uint64_t, 4>& first_key,
                                           const std::array<std::array<std::uint64_t, 4>, 24>& tweak, std::uint64_t address,
                                           std::span<std::uint8_t> bytes) {
  __m128i carry[2 * 19];
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  for (unsigned t = 0; t < 19; ++t) {
    lo = _mm_xor_si128(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(tweak[5 + t].data())));
    hi = _mm_xor_si128(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(tweak[5 + t].data() + 2)));
    carry[2 * t] = lo;
    carry[2 * t + 1] = hi;
  }
  __m128i key_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first_key.data()));
  __m128i key_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first_key.data() + 2));
  std::uint64_t unit = address >> 5;
  __m128i keys[2 * aes_lanes];
  const std::size_t units = bytes.size() / 32;
  std::size_t u = 0;
  const auto next_keys = [&](std::size_t n) {
    for (std::size_t l = 0; l < n; ++l) {
      keys[2 * l] = key_lo;
      keys[2 * l + 1] = key_hi;
      const unsigned t = std::min(static_cast<unsigned>(std::countr_one(unit)), 18u);
      key_lo = _mm_xor_si128(key_lo, carry[2 * t]);
      key_hi = _mm_xor_si128(key_hi, carry[2 * t + 1]);
      ++unit;
    }
  };
  for (; u + aes_lanes <= units; u += aes_lanes) {
    next_keys(aes_lanes);
    esp32_lanes<aes_lanes>(decrypting, keys, bytes.data() + 32 * u);
  }
  for (; u < units; ++u) {
    next_keys(1);
    esp32_lanes<1>(decrypting, keys, bytes.data() + 32 * u);
  }
}

const bool aes_instructions_here = cpu_has_aes();

}  // namespace

#else

namespace {
constexpr bool aes_instructions_here = false;
}

#endif

flash_cipher::flash_cipher(flash_scheme scheme, const flash_key& key, unsigned crypt_config, aes_engine engine)
    : scheme_(scheme), crypt_config_(crypt_config) {
  if (crypt_config > 0xF) throw std::invalid_argument("FLASH_CRYPT_CONFIG is 4 bits");
  const std::vector<flash_scheme> fits = schemes_for(key);
  if (std::find(fits.begin(), fits.end(), scheme) == fits.end()) {
    throw std::invalid_argument(std::string("a ") + std::to_string(key.bytes.size()) + "-byte key is no " + scheme_name(scheme) + " key");
  }
  if (scheme == flash_scheme::esp32_aes_256) {
    // 3/4 coding holds 192 bits; the hardware makes them 256 as key + key[8:16].
    std::array<std::uint8_t, 32> base{};
    std::copy_n(key.bytes.begin(), std::min<std::size_t>(key.bytes.size(), 32), base.begin());
    if (key.bytes.size() == 24) std::copy_n(key.bytes.begin() + 8, 8, base.begin() + 24);
    std::memcpy(esp32_key_.data(), base.data(), base.size());
    std::array<std::array<std::uint8_t, 32>, 24> flips{};
    for (unsigned n = 0; n < 256; ++n) {
      if ((crypt_config >> quarter_of(n) & 1) == 0) continue;
      flips[tweak_bit(n)][n / 8] ^= static_cast<std::uint8_t>(0x80 >> (n % 8));
    }
    for (std::size_t bit = 0; bit < flips.size(); ++bit) std::memcpy(esp32_tweak_[bit].data(), flips[bit].data(), 32);
    aes_instructions_ = engine == aes_engine::fastest && aes_instructions_here;
    return;
  }
  if (key.bytes.size() == 16) {
    // The ESP32-C2's 128 eFuse bits become the XTS-AES-128 key through SHA-256.
    const sha256_sum wide = sha256(key.bytes);
    xts_ = std::make_shared<const xts_aes>(wide);
  } else {
    xts_ = std::make_shared<const xts_aes>(key.bytes);
  }
}

flash_cipher::key256 flash_cipher::esp32_block_key(std::uint64_t address) const {
  key256 k = esp32_key_;
  for (unsigned bit = 5; bit <= 23; ++bit) {
    if ((address >> bit & 1) == 0) continue;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] ^= esp32_tweak_[bit][i];
  }
  return k;
}

void flash_cipher::xts_units(bool decrypting, std::uint64_t address, std::span<std::uint8_t> bytes) const {
  constexpr std::size_t piece_units = 64;
  std::array<std::uint8_t, piece_units * 16> tweaks{};
  for (std::size_t at = 0; at < bytes.size(); at += piece_units * 128) {
    const std::span<std::uint8_t> piece = bytes.subspan(at, std::min(bytes.size() - at, piece_units * 128));
    const std::size_t n = piece.size() / 128;
    for (std::size_t u = 0; u < n; ++u) {
      // The unit's flash address, little-endian, in 16 bytes.
      const std::uint64_t a = address + at + u * 128;
      for (std::size_t i = 0; i < 4; ++i) tweaks[u * 16 + i] = static_cast<std::uint8_t>(a >> (8 * i));
      reverse_unit(piece.subspan(u * 128, 128));
    }
    const std::span<const std::uint8_t> these(tweaks.data(), n * 16);
    if (decrypting) {
      xts_->decrypt_units(these, 128, piece);
    } else {
      xts_->encrypt_units(these, 128, piece);
    }
    for (std::size_t u = 0; u < n; ++u) reverse_unit(piece.subspan(u * 128, 128));
  }
}

namespace {

void require_units(std::uint64_t address, std::size_t length, std::size_t unit) {
  if (address % unit != 0 || length % unit != 0) throw std::invalid_argument("flash is encrypted in whole units");
}

}  // namespace

void flash_cipher::esp32_units(bool decrypting, std::uint64_t address, std::span<std::uint8_t> bytes) const {
#if defined(__x86_64__)
  if (aes_instructions_) return esp32_units_aesni(decrypting, esp32_block_key(address), esp32_tweak_, address, bytes);
#endif
  for (std::size_t at = 0; at < bytes.size(); at += 32) {
    // The hardware's AES runs backwards: flash is decrypted with AES's encryption.
    const std::span<std::uint8_t> u = bytes.subspan(at, 32);
    const key256 k = esp32_block_key(address + at);
    aes256_ctx ctx;
    if (decrypting) {
      aes256_set_encrypt_key(&ctx, reinterpret_cast<const std::uint8_t*>(k.data()));
    } else {
      aes256_set_decrypt_key(&ctx, reinterpret_cast<const std::uint8_t*>(k.data()));
    }
    reverse(u.first(16));
    reverse(u.last(16));
    if (decrypting) {
      aes256_encrypt(&ctx, 32, u.data(), u.data());
    } else {
      aes256_decrypt(&ctx, 32, u.data(), u.data());
    }
    reverse(u.first(16));
    reverse(u.last(16));
  }
}

void flash_cipher::decrypt(std::uint64_t address, std::span<std::uint8_t> bytes) const {
  require_units(address, bytes.size(), unit());
  if (scheme_ != flash_scheme::esp32_aes_256) return xts_units(true, address, bytes);
  esp32_units(true, address, bytes);
}

void flash_cipher::encrypt(std::uint64_t address, std::span<std::uint8_t> bytes) const {
  require_units(address, bytes.size(), unit());
  if (scheme_ != flash_scheme::esp32_aes_256) return xts_units(false, address, bytes);
  esp32_units(false, address, bytes);
}

}  // namespace flashimg
