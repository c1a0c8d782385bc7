#include "support/export_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace velto::testing {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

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
  return {to_hex(scalar.data(), scalar.size()), to_hex(point.data(), point.size())};
}

}  // namespace velto::testing
