#include "base/digest.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>

namespace flashimg {

md5_sum md5(std::span<const std::uint8_t> bytes) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, bytes.size(), bytes.data());
  md5_sum digest;
  md5_digest(&ctx, digest.size(), digest.data());
  return digest;
}

sha256_sum sha256(std::span<const std::uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  sha256_sum digest;
  sha256_digest(&ctx, digest.size(), digest.data());
  return digest;
}

struct sha256_stream::state {
  sha256_ctx ctx;
};

sha256_stream::sha256_stream() : state_(std::make_unique<state>()) { sha256_init(&state_->ctx); }

sha256_stream::~sha256_stream() = default;

void sha256_stream::update(std::span<const std::uint8_t> bytes) {
  sha256_update(&state_->ctx, bytes.size(), bytes.data());
}

sha256_sum sha256_stream::digest() {
  sha256_sum digest;
  sha256_digest(&state_->ctx, digest.size(), digest.data());
  return digest;
}

}  // namespace flashimg
