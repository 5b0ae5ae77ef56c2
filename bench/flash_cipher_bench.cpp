// How fast flash is decrypted and encrypted: each scheme over 16 MiB of ciphertext, by the
// cipher alone and through the plain view's scan (what a check of an encrypted app reads),
// and NVS entries one at a time. Prints MiB/s, the best of five runs each.
//
//   flash_cipher_bench [MIB]      (default 16)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "base/byte_source.h"
#include "base/flash_cipher.h"
#include "formats/flash_encryption.h"

using namespace flashimg;

namespace {

double best_seconds(const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 16;
  const std::size_t size = mib << 20;
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(1);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const memory_source dump(bytes, "bench.bin");

  struct row {
    const char* name;
    flash_scheme scheme;
    std::size_t key_bytes;
    aes_engine engine = aes_engine::fastest;
  };
  const row rows[] = {{"AES-256 (ESP32)", flash_scheme::esp32_aes_256, 32},
                      {"ESP32, nettle", flash_scheme::esp32_aes_256, 32, aes_engine::nettle},
                      {"XTS-AES-128", flash_scheme::xts_aes_128, 32},
                      {"XTS-AES-256", flash_scheme::xts_aes_256, 64}};
  std::printf("%-16s %12s %12s %12s   (MiB/s, %zu MiB)\n", "scheme", "decrypt", "encrypt", "plain view", mib);
  for (const row& r : rows) {
    const flash_cipher cipher(r.scheme, flash_key{std::vector<std::uint8_t>(r.key_bytes, 0x3C), ""},
                              default_flash_crypt_config, r.engine);
    std::vector<std::uint8_t> work = bytes;
    const double dec = best_seconds([&] { cipher.decrypt(0, work); });
    const double enc = best_seconds([&] { cipher.encrypt(0, work); });
    const plain_view view(dump, cipher, {{0, size, "all"}});
    std::uint64_t sum = 0;
    const double scan = best_seconds([&] {
      view.scan(0, size, [&](std::span<const std::uint8_t> piece) { sum += piece[0]; });
    });
    std::printf("%-16s %12.0f %12.0f %12.0f\n", r.name, mib / dec, mib / enc, mib / scan);
    if (sum == 1) std::printf(" ");  // keeps the scan's reads
  }
  // NVS: XTS-AES-256 over 32-byte entries, each under its own tweak.
  const xts_aes nvs(std::vector<std::uint8_t>(64, 0x5A));
  std::vector<std::uint8_t> work = bytes;
  const double entries = best_seconds([&] {
    std::array<std::uint8_t, 16> tweak{};
    for (std::size_t at = 0; at < size; at += 32) {
      tweak[0] = static_cast<std::uint8_t>(at);
      tweak[1] = static_cast<std::uint8_t>(at >> 8);
      nvs.decrypt(tweak, std::span(work).subspan(at, 32));
    }
  });
  std::printf("%-16s %12.0f\n", "NVS entries", mib / entries);
  return 0;
}
