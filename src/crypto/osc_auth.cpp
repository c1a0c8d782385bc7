/*
 * Hashes with SHA-256 the token label, a zero byte, the secret, another zero byte and the shell id
 * in decimal, then hex-encodes the 32-byte digest. The zero bytes mark where the label ends and
 * where the secret ends.
 */
#include "crypto/osc_auth.hpp"

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <stdexcept>

#include "util/hex.hpp"
#include "velto_core/constants.hpp"

namespace velto::osc_auth {

std::string derive_osc_auth(std::string_view secret, std::uint32_t shell_id) {
  // Decimal without padding: shell 7 adds the single byte "7", and 4294967295 adds ten digits.
  const std::string id = std::to_string(shell_id);
  const unsigned char zero = 0;
  const auto label = velto_core::osc_token_label;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // Any failed step, or a digest that is not 32 bytes, throws std::logic_error.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), label.data(), label.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), &zero, 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), &zero, 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), id.data(), id.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1 || digest_len != 32) {
    throw std::logic_error("SHA-256 failed");
  }
  return util::hex_encode(std::span<const std::uint8_t>(digest, digest_len));
}

}  // namespace velto::osc_auth
