#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <span>
#include <stdexcept>

#include "util/hex.hpp"

namespace velto::crypto {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len != 32) {
    throw std::logic_error("SHA-256 failed");
  }
  return util::hex_encode(std::span<const std::uint8_t>(digest, digest_len));
}

}  // namespace velto::crypto
