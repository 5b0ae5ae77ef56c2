// The digests a dump carries: MD5 over the partition table, SHA-256 over an app image.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace flashimg {

using md5_sum = std::array<std::uint8_t, 16>;
using sha256_sum = std::array<std::uint8_t, 32>;

md5_sum md5(std::span<const std::uint8_t> bytes);
sha256_sum sha256(std::span<const std::uint8_t> bytes);

}  // namespace flashimg
