/*
 * Wraps one OpenSSL digest context for SHA-256 that is fed in pieces. The constructor sets it up,
 * update adds bytes, and hex_digest finalizes it and hex-encodes the result; sha256_hex runs all
 * three steps for one buffer.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include "util/error.hpp"
#include "util/hex.hpp"

namespace velto::crypto {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("setting up SHA-256");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) throw Error("hashing");
}

std::string Sha256::hex_digest() {
  // EVP_MAX_MD_SIZE fits any digest; size gets the real length, 32 for SHA-256, which becomes 64
  // hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) throw Error("hashing");
  return util::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string sha256_hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.hex_digest();
}

}  // namespace velto::crypto
