#include "support/export_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "util/hex.hpp"

namespace velto::testing {

ExportKeyPair make_export_key_pair() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIGNUM* priv = nullptr;
  std::array<unsigned char, 65> point{};
  std::array<unsigned char, 32> scalar{};
  std::size_t point_len = 0;
  const bool ok = key != nullptr &&
                  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1 &&
                  BN_bn2binpad(priv, scalar.data(), static_cast<int>(scalar.size())) == 32 &&
                  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                  point.data(), point.size(), &point_len) == 1 &&
                  point_len == point.size();
  BN_clear_free(priv);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("making a P-256 test key pair");
  return {util::hex_encode(scalar), util::hex_encode(point)};
}

}  // namespace velto::testing
