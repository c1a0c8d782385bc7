/*
 * Derives a session's 64 bytes of key material with Argon2id, in memory that the allocator
 * callbacks map pre-faulted, and seals and opens chunks with AES-256-GCM. A chunk's nonce is an
 * HMAC-SHA256 over the auth-secret half, computed by hand from two plain digests, of a label and
 * the big-endian (stream, seq) pair. The same 16 bytes of that pair are also the GCM additional
 * data, so a ciphertext moved to another stream or sequence fails its tag. The cipher and digest
 * are fetched once and shared, and each call makes its own context, so an Encrypt holds no mutable
 * state.
 */
#include "crypto/encrypt.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

#include "util/error.hpp"
#include "velto_core/constants.hpp"

namespace velto::encrypt {

namespace {

// The Argon2id cost: m_cost counts KiB (19456 KiB is 19 MiB), two passes, one lane hashed on one
// thread; any change gives a different key from the same passphrase.
constexpr std::uint32_t argon2_memory_kib = 19456;
constexpr std::uint32_t argon2_passes = 2;
constexpr std::uint32_t argon2_lanes = 1;

// The derivation's 19 MiB are mapped filled in, in one call: left to fault in as the hash first
// writes them, they cost a fault per page, a quarter of the derivation's time (three at once at
// start-up: ~120 -> ~95 ms on a VM). libargon2 wipes them before they are unmapped.
#ifdef MAP_POPULATE
constexpr int map_populate = MAP_POPULATE;
#else
constexpr int map_populate = 0;  // macOS: the pages fault in as they are used
#endif

// libargon2's allocation callback: a failed mapping returns ARGON2_MEMORY_ALLOCATION_ERROR, which
// argon2_ctx then returns to create(); an anonymous private mapping starts zero-filled.
int map_filled(std::uint8_t** memory, std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | map_populate, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

// The matching free callback; libargon2 passes back the same size it asked map_filled for, which
// munmap needs.
void unmap(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

// Deleters so each OpenSSL context is freed on every path, including the throws after a failed
// step.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fetched once: an implicit fetch on every call costs more than sealing a small chunk.
// Fetched algorithms are immutable and may be shared between threads.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw std::logic_error("AES-256-GCM is not available");
  return cipher;
}

const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::logic_error("SHA-256 is not available");
  return md;
}

// Most significant byte first: i = 7 takes the lowest byte, then v shifts down, so 0x0102 is
// written as 00 00 00 00 00 00 01 02.
void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// Stream BE64 then seq BE64, for example stream output_stream_base + 3 gives 00 00 00 01 00 00 00
// 03 in the first half.
std::array<std::uint8_t, 16> chunk_aad(std::uint64_t stream, std::uint64_t seq) {
  std::array<std::uint8_t, 16> aad;
  put_be64(aad.data(), stream);
  put_be64(aad.data() + 8, seq);
  return aad;
}

// Reached through chunk_nonce, so seal and open both throw for stream 0 before any cipher work.
void require_stream(std::uint64_t stream) {
  if (stream == 0) throw std::logic_error("stream number must be nonzero");
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// EVP update calls take int lengths; chunks are far smaller, but stay correct for any size.
template <class Update>
bool update_in_pieces(Update&& update, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  // Pieces of at most 2^30 bytes keep each length within int: a 3 GiB input takes three calls. GCM
  // writes exactly as many bytes as it reads, so any other count is treated as failure.
  constexpr std::size_t piece = std::size_t{1} << 30;
  while (n > 0) {
    const int len = static_cast<int>(std::min(n, piece));
    int written = 0;
    if (update(out, &written, in, len) != 1 || written != len) return false;
    in += len;
    out += len;
    n -= static_cast<std::size_t>(len);
  }
  return true;
}

}  // namespace

// Calls argon2_ctx itself, not argon2id_hash_raw, so the allocation callbacks can be set; the 64
// output bytes are split by key() and secret().
Encrypt Encrypt::create(std::string_view passphrase) {
  std::string salt(velto_core::argon2_salt);  // the context takes it writable
  std::array<std::uint8_t, 64> material{};
  // What argon2id_hash_raw does, with the memory from map_filled. Without the clearing flags
  // the password is only read.
  argon2_context ctx{};
  ctx.out = material.data();
  ctx.outlen = material.size();
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(passphrase.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = argon2_passes;
  ctx.m_cost = argon2_memory_kib;
  ctx.lanes = argon2_lanes;
  ctx.threads = argon2_lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = map_filled;
  ctx.free_cbk = unmap;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The uint32_t pwdlen cast above would truncate a longer passphrase, so such a passphrase is
  // refused before hashing. Any nonzero code throws with libargon2's message.
  const int rc = passphrase.size() > UINT32_MAX ? ARGON2_PWD_TOO_LONG : argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    throw std::logic_error(std::string("failed to hash key with argon2: ") +
                           argon2_error_message(rc));
  }
  return Encrypt(material);
}

std::span<const std::uint8_t, key_size> Encrypt::key() const {
  // The first 32 bytes are the AES key; secret() takes the last 32.
  return std::span<const std::uint8_t, 64>(material_).first<key_size>();
}

std::span<const std::uint8_t, auth_secret_size> Encrypt::secret() const {
  return std::span<const std::uint8_t, 64>(material_).last<auth_secret_size>();
}

std::vector<std::uint8_t> Encrypt::auth_secret() const {
  const auto s = secret();
  return {s.begin(), s.end()};
}

Nonce chunk_nonce(std::span<const std::uint8_t> auth_secret, std::uint64_t stream,
                  std::uint64_t seq) {
  require_stream(stream);
  const auto label = velto_core::chunk_nonce_label;
  std::array<std::uint8_t, 16> numbers = chunk_aad(stream, seq);

  // HMAC-SHA256 (RFC 2104) over two plain digests: EVP_MAC looks its digest up by name on
  // every init, which took half the cost of sealing a small chunk.
  constexpr std::size_t block = 64;
  // The key is zero-padded to one 64-byte SHA-256 block; a longer key is refused rather than
  // hashed down. The 32-byte auth secret always fits.
  if (auth_secret.size() > block) throw std::logic_error("auth secret longer than a block");
  std::array<std::uint8_t, block> pad{};
  std::copy(auth_secret.begin(), auth_secret.end(), pad.begin());
  // Inner pad: key XOR 0x36, hashed before the label and the numbers.
  for (auto& b : pad) b ^= 0x36;
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 32> inner;
  std::array<std::uint8_t, 32> mac;
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), label.data(), label.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), numbers.data(), numbers.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) != 1 || len != inner.size()) {
    throw std::logic_error("HMAC-SHA256 failed");
  }
  // XOR with 0x36 ^ 0x5c turns the inner-pad key into the outer-pad key in place. The context is
  // initialised again for the outer hash over the inner digest.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  if (EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), mac.data(), &len) != 1 || len != mac.size()) {
    throw std::logic_error("HMAC-SHA256 failed");
  }
  Nonce nonce;
  // The nonce is the first 12 of the MAC's 32 bytes.
  std::copy_n(mac.begin(), nonce.size(), nonce.begin());
  return nonce;
}

std::string Encrypt::seal(std::uint64_t stream, std::uint64_t seq,
                          std::span<const std::uint8_t> plaintext) const {
  std::string out;
  seal_into(out, stream, seq, plaintext);
  return out;
}

void Encrypt::seal_into(std::string& out, std::uint64_t stream, std::uint64_t seq,
                        std::span<const std::uint8_t> plaintext) const {
  // The nonce comes first, so stream 0 throws before a context is made or `out` is touched.
  const Nonce nonce = chunk_nonce(secret(), stream, seq);
  const auto aad = chunk_aad(stream, seq);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key().data(), nonce.data(), nullptr) != 1) {
    throw std::logic_error("invalid AES-GCM key");
  }
  // The ciphertext fills the first plaintext.size() bytes. Final must add nothing (final_len 0),
  // and then the tag is written into the last 16.
  out.resize(plaintext.size() + tag_size);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  int aad_len = 0;
  int final_len = 0;
  const auto encrypt_update = [&](std::uint8_t* o, int* w, const std::uint8_t* i, int n) {
    return EVP_EncryptUpdate(ctx.get(), o, w, i, n);
  };
  // With a null output buffer the update takes the 16 bytes as additional data only.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &aad_len, aad.data(), aad.size()) != 1 ||
      !update_in_pieces(encrypt_update, plaintext.data(), dst, plaintext.size()) ||
      EVP_EncryptFinal_ex(ctx.get(), dst + plaintext.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                          dst + plaintext.size()) != 1) {
    throw std::logic_error("AES-GCM encryption failed");
  }
}

std::string Encrypt::seal(std::uint64_t stream, std::uint64_t seq,
                          std::string_view plaintext) const {
  return seal(stream, seq, as_bytes(plaintext));
}

std::vector<std::uint8_t> Encrypt::open(std::uint64_t stream, std::uint64_t seq,
                                        std::span<const std::uint8_t> sealed) const {
  const Nonce nonce = chunk_nonce(secret(), stream, seq);
  // Input shorter than a tag gets the same Error as a tag that fails; only context failures are
  // logic_error.
  if (sealed.size() < tag_size) throw Error(std::string(invalid_chunk_message));
  const auto aad = chunk_aad(stream, seq);
  const std::size_t n = sealed.size() - tag_size;
  // The tag control takes a mutable pointer.
  std::array<std::uint8_t, tag_size> tag;
  // The tag is the last 16 bytes and the n bytes before it are ciphertext; for 16 bytes exactly, n
  // is 0 and only the tag is checked.
  std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(n), tag_size, tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key().data(), nonce.data(), nullptr) != 1) {
    throw std::logic_error("invalid AES-GCM key");
  }
  // Decrypted bytes land in `out` before the tag is checked; they are returned only if
  // DecryptFinal_ex accepts the tag set just before it.
  std::vector<std::uint8_t> out(n);
  int aad_len = 0;
  int final_len = 0;
  const auto decrypt_update = [&](std::uint8_t* o, int* w, const std::uint8_t* i, int len) {
    return EVP_DecryptUpdate(ctx.get(), o, w, i, len);
  };
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &aad_len, aad.data(), aad.size()) != 1 ||
      !update_in_pieces(decrypt_update, sealed.data(), out.data(), n) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &final_len) != 1) {
    throw Error(std::string(invalid_chunk_message));
  }
  return out;
}

std::vector<std::uint8_t> Encrypt::open(std::uint64_t stream, std::uint64_t seq,
                                        std::string_view sealed) const {
  return open(stream, seq, as_bytes(sealed));
}

}  // namespace velto::encrypt
