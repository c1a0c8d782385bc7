/*
 * Builds the diagnostic export, encrypts it and reads it back. export_document turns device facts
 * and events into sorted, compact JSON. encrypt_export checks the recipient point, generates a
 * fresh P-256 key, derives an AES-256 key through ECDH and HKDF in derive_aes_key, and seals the
 * payload with a random nonce behind a header that holds the fresh public point. decrypt_export
 * reverses this: it checks size and magic, checks the embedded point, rebuilds the private key
 * from its scalar, derives the same AES key and opens the ciphertext, which fails as a whole when
 * the tag does not match. Key bytes live in Secret buffers that are wiped on destruction.
 */
#include "diagnostic/export.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/safe_file.hpp"
#include "velto_core/device.hpp"
#include "velto_core/utf8.hpp"

namespace velto::diagnostic {

namespace {

constexpr std::string_view magic{"VXL\x01", 4};
constexpr std::size_t point_size = 65;
constexpr std::size_t scalar_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// Offsets into the file: magic at 0, the point at 4, the nonce at 69 and the ciphertext at 81. An
// empty payload gives 81 + 16 = 97 bytes.
constexpr std::size_t key_offset = magic.size();
constexpr std::size_t nonce_offset = key_offset + point_size;
constexpr std::size_t ciphertext_offset = nonce_offset + nonce_size;
constexpr std::size_t min_file_size = ciphertext_offset + tag_size;  // an empty document

// An export holds at most max_events events: anything this large is no export of ours.
constexpr std::size_t max_file_bytes = std::size_t{256} << 20;
// These texts reach readers as they stand; the header of decrypt_export quotes them.
constexpr const char* bad_file = "not a valid vlxlog file (bad magic or too short)";
constexpr const char* bad_scalar = "invalid P-256 private key scalar";
constexpr const char* decrypt_failed = "decryption failed (wrong key or corrupted file)";

// The order n of the P-256 group, big-endian: a secret scalar must lie in [1, n).
constexpr std::array<std::uint8_t, scalar_size> p256_order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// A deleter set by an OpenSSL free function, so each unique_ptr alias below releases its object
// with the matching call.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

// Bytes that are overwritten with zeros when they go away.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  // Copying is deleted so the key bytes exist in one place only, the place the destructor wipes.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The heap form of Secret, for input of unknown length such as a decoded private scalar. The
// destructor wipes whatever the vector holds at that moment.
struct SecretVector {
  std::vector<std::uint8_t> bytes;
  ~SecretVector() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The newest OpenSSL error of this thread, as text; the queue is emptied.
std::string openssl_cause() {
  // The last code is peeked first, then the whole queue is cleared, so older errors do not turn up
  // in a later report.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  // ERR_error_string_n truncates the text to fit and NUL-terminates it, so the buffer converts
  // directly.
  return buf.data();
}

[[noreturn]] void fail_openssl(std::string_view what) {
  throw Error(std::string(what) + openssl_cause());
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Pkey pkey_from_builder(OSSL_PARAM_BLD* bld, int selection) {
  // Turns the pushed parameters into an EC key. selection is EVP_PKEY_PUBLIC_KEY for a bare point
  // or EVP_PKEY_KEYPAIR for a private scalar.
  Params params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    throw Error(openssl_cause());
  }
  return Pkey(raw);
}

// A P-256 public key from its uncompressed SEC1 form; the point must lie on the curve.
Pkey public_key(std::span<const std::uint8_t> sec1) {
  // The prefix 0x04 marks the uncompressed form: one byte, then a 32-byte X and a 32-byte Y, 65
  // bytes in all.
  if (sec1.size() != point_size || sec1[0] != 0x04) {
    throw Error("expected a 65-byte uncompressed SEC1 point");
  }
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, sec1.data(),
                                       sec1.size()) != 1) {
    throw Error(openssl_cause());
  }
  Pkey key = pkey_from_builder(bld.get(), EVP_PKEY_PUBLIC_KEY);
  // EVP_PKEY_public_check rejects a point that is not a valid P-256 public key before any key
  // agreement uses it.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) throw Error(openssl_cause());
  return key;
}

bool valid_scalar(std::span<const std::uint8_t> scalar) {
  if (scalar.size() != scalar_size) return false;
  if (std::all_of(scalar.begin(), scalar.end(), [](std::uint8_t b) { return b == 0; })) {
    return false;
  }
  // Big-endian arrays of equal length compare lexicographically in the same order as their
  // numbers, so this tests scalar < n. Together with the all-zero check it enforces 1 <= scalar <
  // n; a scalar equal to the order compares equal and is refused.
  return std::lexicographical_compare(scalar.begin(), scalar.end(), p256_order.begin(),
                                      p256_order.end());
}

// A P-256 private key from its 32-byte big-endian scalar.
Pkey private_key(std::span<const std::uint8_t> scalar) {
  if (!valid_scalar(scalar)) throw Error(bad_scalar);
  // BN_secure_new, paired with BN_clear_free, places the scalar in OpenSSL's secure heap when one
  // is set up and wipes it on release.
  Bignum priv(BN_secure_new());
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!priv || !bld ||
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), priv.get()) == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) {
    // Both failure paths report bad_scalar with OpenSSL's cause wrapped inside, so a caller gets
    // one message for any unusable key.
    throw Error(bad_scalar, Error(openssl_cause()));
  }
  try {
    return pkey_from_builder(bld.get(), EVP_PKEY_KEYPAIR);
  } catch (const Error& e) {
    throw Error(bad_scalar, e);
  }
}

// ECDH (the X coordinate of own * peer), then HKDF-SHA256 with the fixed salt and info.
void derive_aes_key(EVP_PKEY* own, EVP_PKEY* peer, Secret<32>& aes_key) {
  Secret<32> shared;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  // The buffer size goes in and is checked on return, so the P-256 shared secret must fill all 32
  // bytes.
  std::size_t shared_len = shared.bytes.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.bytes.data(), &shared_len) != 1 ||
      shared_len != shared.bytes.size()) {
    fail_openssl("key agreement failed: ");
  }

  // HKDF with no mode set runs extract, then expand. The 32-byte X coordinate is the input key,
  // the salt and info come from velto_core, and the 32 output bytes become the AES-256 key. Both
  // sides must use the same salt and info, otherwise the keys differ and the tag check fails.
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtx kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!kctx) fail_openssl("HKDF expand failed: ");
  const auto salt = velto_core::export_hkdf_salt;
  const auto info = velto_core::export_hkdf_info;
  // A mutable array, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer; the
  // const_casts below are there for the same reason.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.bytes.data(),
                                        shared.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(kctx.get(), aes_key.bytes.data(), aes_key.bytes.size(), params) != 1) {
    fail_openssl("HKDF expand failed: ");
  }
}

const EVP_CIPHER* aes_256_gcm() {
  // Fetched once and kept for the life of the process. A failed fetch leaves the static null, and
  // every call then throws.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw std::logic_error("AES-256-GCM is not available");
  return cipher;
}

// Appends ciphertext and tag of `plain` to `out`.
void seal(const Secret<32>& key, std::span<const std::uint8_t> nonce, std::string_view plain,
          std::string& out) {
  // EVP update calls take the length as an int, so larger input is refused rather than truncated.
  if (plain.size() > static_cast<std::size_t>(INT_MAX)) {
    throw Error("AES-GCM encrypt failed: document too large");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.bytes.data(), nonce.data(), nullptr) != 1) {
    fail_openssl("AES key init failed: ");
  }
  const std::size_t start = out.size();
  // out grows by the ciphertext, which in GCM is as long as the plaintext, plus room for the
  // 16-byte tag written right after it.
  out.resize(start + plain.size() + tag_size);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int len = 0;
  int final_len = 0;
  // GCM has no padding, so update and final together must yield exactly plain.size() bytes. The
  // tag is read only after final.
  if (EVP_EncryptUpdate(ctx.get(), dst, &len, as_bytes(plain).data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &final_len) != 1 ||
      static_cast<std::size_t>(len + final_len) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                          dst + plain.size()) != 1) {
    fail_openssl("AES-GCM encrypt failed: ");
  }
}

// The plaintext, or nothing when the tag does not match.
std::optional<std::string> open_sealed(const Secret<32>& key, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> sealed) {
  // Input shorter than the tag cannot be a sealed message. Input of exactly 16 bytes is an empty
  // plaintext.
  if (sealed.size() < tag_size || sealed.size() - tag_size > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  const std::size_t n = sealed.size() - tag_size;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.bytes.data(), nonce.data(), nullptr) != 1) {
    fail_openssl("AES key init failed: ");
  }
  std::string plain(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  std::array<std::uint8_t, tag_size> tag{};
  // The tag is the last 16 bytes. It must be set before EVP_DecryptFinal_ex, which is where GCM
  // compares it.
  std::copy(sealed.end() - tag_size, sealed.end(), tag.begin());
  int len = 0;
  int final_len = 0;
  const bool ok =
      EVP_DecryptUpdate(ctx.get(), dst, &len, sealed.data(), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &final_len) == 1;
  // A tag mismatch leaves entries in OpenSSL's error queue; clearing them keeps them out of the
  // next openssl_cause report.
  ERR_clear_error();
  if (!ok) {
    // Partly decrypted bytes are wiped before the buffer is dropped.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

std::string text_or_unknown(const char* value) {
  // getenv returns null when SHELL is unset. Invalid UTF-8 is refused as well, so the field holds
  // either the exact text or "unknown".
  if (value == nullptr || !velto_core::is_valid_utf8(value)) return "unknown";
  return value;
}

}  // namespace

DeviceInfo DeviceInfo::collect(const DeviceIdSource& device_id) {
  std::optional<std::string> id;
  // An empty std::function is never called. A source that throws leaves id empty, the same as one
  // that returns nothing.
  if (device_id) {
    try {
      id = device_id();
    } catch (...) {
      // An unreadable account is reported like a missing one.
    }
  }
  return DeviceInfo{
      .os = std::string(velto_core::target_os),
      .arch = std::string(velto_core::target_arch),
      .version = std::string(velto_core::version),
      .hostname = velto_core::hostname(),
      .device_name = velto_core::device_name(),
      .device_id = id.value_or("unknown"),
      .shell = text_or_unknown(std::getenv("SHELL")),
  };
}

std::string export_document(const DeviceInfo& device, const std::vector<DiagnosticEvent>& events,
                            std::int64_t exported_at) {
  using nlohmann::json;  // objects keep their keys sorted
  json list = json::array();
  for (const DiagnosticEvent& e : events) {
    // data stays a JSON string and is not parsed into an object; a missing value becomes null.
    list.push_back({{"category", e.category},
                    {"data", e.data ? json(*e.data) : json(nullptr)},
                    {"level", e.level},
                    {"message", e.message},
                    {"timestamp", e.timestamp}});
  }
  const json doc = {
      {"device",
       {{"arch", device.arch},
        {"device_id", device.device_id},
        {"device_name", device.device_name},
        {"hostname", device.hostname},
        {"os", device.os},
        {"shell", device.shell},
        {"version", device.version}}},
      {"events", std::move(list)},
      {"exported_at", exported_at},
      {"version", 1},
  };
  // An indent of -1 gives compact output. error_handler_t::replace substitutes invalid UTF-8
  // instead of throwing, so no text can make the export fail.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encrypt_export(std::string_view payload, std::string_view recipient_public_key_hex) {
  std::vector<std::uint8_t> recipient_bytes;
  try {
    recipient_bytes = util::hex_decode(recipient_public_key_hex);
  } catch (const Error& e) {
    throw Error("decoding team public key hex: " + std::string(e.what()));
  }
  Pkey recipient;
  try {
    recipient = public_key(recipient_bytes);
  } catch (const Error& e) {
    throw Error("invalid team public key: " + std::string(e.what()));
  }

  // EVP_PKEY_free clears the ephemeral secret scalar.
  Pkey ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!ephemeral) fail_openssl("generating ephemeral key: ");
  std::array<std::uint8_t, point_size> ephemeral_public{};
  std::size_t public_len = 0;
  // The fresh key's public point goes into the file header. Requesting the encoded form and
  // checking for length 65 and prefix 0x04 guarantees the layout decrypt_export expects.
  if (EVP_PKEY_get_octet_string_param(ephemeral.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      ephemeral_public.data(), ephemeral_public.size(),
                                      &public_len) != 1 ||
      public_len != point_size || ephemeral_public[0] != 0x04) {
    fail_openssl("encoding ephemeral public key: ");
  }

  Secret<32> aes_key;
  // The own side is the ephemeral private key and the peer is the team's point. decrypt_export
  // swaps the roles and reaches the same shared X coordinate.
  derive_aes_key(ephemeral.get(), recipient.get(), aes_key);

  std::array<std::uint8_t, nonce_size> nonce{};
  // Twelve random bytes per file. The AES key is new on each call too, because the ephemeral key
  // is new.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    fail_openssl("drawing nonce: ");
  }

  std::string file;
  // Reserved to the exact final size: 81 header bytes, the payload and the 16-byte tag.
  file.reserve(ciphertext_offset + payload.size() + tag_size);
  file.append(magic);
  file.append(as_text(ephemeral_public));
  file.append(as_text(nonce));
  seal(aes_key, nonce, payload, file);
  return file;
}

std::string decrypt_export(std::string_view private_key_hex, const std::filesystem::path& input) {
  std::optional<std::string> file;
  try {
    // The byte cap bounds what is read. nullopt means the file does not exist, which is reported
    // as ENOENT.
    file = util::read_file_if_exists(input, max_file_bytes);
    if (!file) {
      throw Error("reading " + input.string(), Error(std::strerror(ENOENT)));
    }
  } catch (const std::exception&) {
    // Every failure here, including the ENOENT error thrown just above, gets the same outer
    // context.
    rethrow_with_context("reading encrypted file");
  }
  const auto bytes = as_bytes(*file);
  // Size is checked before the magic and before any subspan, so the fixed offsets below stay
  // inside the buffer.
  if (bytes.size() < min_file_size || !file->starts_with(magic)) {
    throw Error(bad_file);
  }

  Pkey ephemeral;
  try {
    // The file's point is checked before the private key is even decoded, so a damaged header
    // fails here with its own message.
    ephemeral = public_key(bytes.subspan(key_offset, point_size));
  } catch (const Error& e) {
    throw Error("invalid ephemeral public key: " + std::string(e.what()));
  }

  SecretVector scalar;
  try {
    scalar.bytes = util::hex_decode(private_key_hex);
  } catch (const Error& e) {
    throw Error("invalid private key hex: " + std::string(e.what()));
  }
  // valid_scalar checks the length of the decoded bytes, so a wrong number of hex digits is
  // reported as an invalid scalar.
  const Pkey own = private_key(scalar.bytes);

  Secret<32> aes_key;
  derive_aes_key(own.get(), ephemeral.get(), aes_key);
  // Everything from offset 81 to the end is ciphertext followed by the tag.
  std::optional<std::string> plain = open_sealed(aes_key, bytes.subspan(nonce_offset, nonce_size),
                                                 bytes.subspan(ciphertext_offset));
  // GCM cannot tell a wrong key from a corrupted file, so both give one message.
  if (!plain) throw Error(decrypt_failed);
  return std::move(*plain);
}

}  // namespace velto::diagnostic
