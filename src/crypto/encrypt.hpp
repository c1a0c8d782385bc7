#pragma once
// Session keys and the sealing of terminal chunks.
//
// Both ends derive the same 64 bytes from the session secret: an AES-256-GCM key and an auth
// secret. Every chunk is bound to a (stream, sequence) pair through its nonce and its
// additional data, so a chunk never opens anywhere but where it was sealed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::encrypt {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t auth_secret_size = 32;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t nonce_size = 12;

// Streams in use: output of shell N is output_stream_base + N; viewer input uses input_stream.
inline constexpr std::uint64_t output_stream_base = std::uint64_t{1} << 32;
inline constexpr std::uint64_t input_stream = std::uint64_t{1} << 33;

inline constexpr std::string_view invalid_chunk_message = "invalid encrypted chunk";

using Nonce = std::array<std::uint8_t, nonce_size>;

// The key state of one session secret; immutable, safe to share between threads.
class Encrypt {
 public:
  // Argon2id over the passphrase; slow (about 19 MiB of memory, two passes): run it on the
  // blocking pool. Throws std::logic_error when Argon2 fails.
  static Encrypt create(std::string_view passphrase);

  // A fresh copy of the 32-byte auth secret.
  std::vector<std::uint8_t> auth_secret() const;

  // Ciphertext followed by the 16-byte tag. The result is a std::string so it moves straight
  // into a protobuf bytes field. Throws std::logic_error for stream 0.
  std::string seal(std::uint64_t stream, std::uint64_t seq,
                   std::span<const std::uint8_t> plaintext) const;
  std::string seal(std::uint64_t stream, std::uint64_t seq, std::string_view plaintext) const;
  // The same, written over `out` (a message's bytes field, so nothing is copied into the
  // message afterwards).
  void seal_into(std::string& out, std::uint64_t stream, std::uint64_t seq,
                 std::span<const std::uint8_t> plaintext) const;

  // The plaintext; velto::Error "invalid encrypted chunk" for anything that does not
  // authenticate. Throws std::logic_error for stream 0.
  std::vector<std::uint8_t> open(std::uint64_t stream, std::uint64_t seq,
                                 std::span<const std::uint8_t> sealed) const;
  std::vector<std::uint8_t> open(std::uint64_t stream, std::uint64_t seq,
                                 std::string_view sealed) const;

  friend bool operator==(const Encrypt&, const Encrypt&) = default;

 private:
  explicit Encrypt(const std::array<std::uint8_t, 64>& material) : material_(material) {}
  std::span<const std::uint8_t, key_size> key() const;
  std::span<const std::uint8_t, auth_secret_size> secret() const;

  std::array<std::uint8_t, 64> material_;  // key, then auth secret
};

// The 12-byte nonce of one chunk: the first 12 bytes of
// HMAC-SHA256(auth secret, nonce label || stream BE64 || seq BE64).
// Throws std::logic_error "stream number must be nonzero" for stream 0.
Nonce chunk_nonce(std::span<const std::uint8_t> auth_secret, std::uint64_t stream,
                  std::uint64_t seq);

}  // namespace velto::encrypt
