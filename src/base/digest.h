// The digests a dump carries: MD5 over the partition table, SHA-256 over an app image.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace flashimg {

using md5_sum = std::array<std::uint8_t, 16>;
using sha256_sum = std::array<std::uint8_t, 32>;

md5_sum md5(std::span<const std::uint8_t> bytes);
sha256_sum sha256(std::span<const std::uint8_t> bytes);

// SHA-256 over bytes given a piece at a time, for images too large to hold at once.
class sha256_stream {
 public:
  sha256_stream();
  ~sha256_stream();
  sha256_stream(const sha256_stream&) = delete;
  sha256_stream& operator=(const sha256_stream&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The same, and the XOR of bytes, in the one pass over them.
  std::uint8_t update_and_xor(std::span<const std::uint8_t> bytes);
  sha256_sum digest();  // of every byte given so far; the stream starts over after it

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace flashimg
