#include "crypto/encrypt.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/osc_auth.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"

namespace {

using velto::encrypt::Encrypt;
using velto::encrypt::input_stream;
using velto::encrypt::output_stream_base;

using velto::util::hex_decode;
using velto::util::hex_encode;

// Expected values below were computed independently with python3-cryptography (Argon2id,
// AESGCM) and hashlib/hmac, by this script:
//   from cryptography.hazmat.primitives.kdf.argon2 import Argon2id
//   from cryptography.hazmat.primitives.ciphers.aead import AESGCM
//   import hmac, hashlib
//   salt = b"b933cbef95f74f3b099d2249c7fb9a827e24f2e2dbfd474e8732e83258f6647d"
//   m = Argon2id(salt=salt, length=64, iterations=2, lanes=1,
//                memory_cost=19456).derive(b"Ab3dEf6hIj9kLm")
//   key, sec = m[:32], m[32:]
//   be = lambda v: v.to_bytes(8, "big")
//   nonce = lambda s, q: hmac.new(sec, b"velto-chunk-nonce-v01" + be(s) + be(q),
//                                 hashlib.sha256).digest()[:12]
//   AESGCM(key).encrypt(nonce(s, q), plaintext, be(s) + be(q))
//   hashlib.sha256(b"velto-osc-token-1\0" + b"Ab3dEf6hIj9kLm" + b"\0" + str(i).encode())
// The same library reproduces the Argon2id test vector of RFC 9106 section 5.3.
constexpr std::string_view passphrase = "Ab3dEf6hIj9kLm";
constexpr std::string_view material_hex =
    "a3dc6805c5fdbbf1348c4f111777ca41ef423d48313fbc6fbd4f53f730b6d591"
    "5752b413620a127dd4dd6878e68d1a1b0d98ee86d4db07bb4b086de8e44f4985";

class EncryptTest : public ::testing::Test {
 protected:
  // One derivation for the suite: each costs about 19 MiB and two passes.
  static void SetUpTestSuite() { keys_ = new Encrypt(Encrypt::create(passphrase)); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static const Encrypt& keys() { return *keys_; }

 private:
  static inline Encrypt* keys_ = nullptr;
};

TEST_F(EncryptTest, AuthSecretIsTheSecondHalfOfTheArgon2idOutput) {
  auto secret = keys().auth_secret();
  EXPECT_EQ(hex_encode(secret), material_hex.substr(64));
  secret[0] ^= 0xff;  // a copy: the key state stays as it was
  EXPECT_EQ(hex_encode(keys().auth_secret()), material_hex.substr(64));
  EXPECT_EQ(Encrypt::create(passphrase), keys());
  EXPECT_FALSE(Encrypt::create("Ab3dEf6hIj9kLn") == keys());
}

TEST_F(EncryptTest, KnownAnswers) {
  const auto secret = keys().auth_secret();
  EXPECT_EQ(hex_encode(velto::encrypt::chunk_nonce(secret, output_stream_base + 7, 4096)),
            "794e4972cae237b922533a7c");

  const std::string sealed = keys().seal(output_stream_base + 7, 4096, "echo hello\r\n");
  EXPECT_EQ(hex_encode(sealed), "d9053f842a332e13d59e0f4f55ae5069d87a080c45c7cc169b4acdca");
  const auto opened = keys().open(output_stream_base + 7, 4096, sealed);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "echo hello\r\n");

  // Empty plaintext: exactly the tag, and it opens again.
  const std::string empty = keys().seal(input_stream, 0, "");
  EXPECT_EQ(hex_encode(empty), "57f9077bd8da561d801819d81a51805d");
  EXPECT_TRUE(keys().open(input_stream, 0, empty).empty());
  // A chunk sealed elsewhere opens with the same keys.
  EXPECT_TRUE(keys().open(input_stream, 0, hex_decode("57f9077bd8da561d801819d81a51805d")).empty());
}

TEST_F(EncryptTest, ChunksThatMustNotOpen) {
  const std::uint64_t stream = output_stream_base + 1;
  const std::string sealed = keys().seal(stream, 0, "some terminal output");

  struct Case {
    std::string what;
    std::uint64_t stream, seq;
    std::string chunk;
  };
  std::vector<Case> cases = {
      {"other shell", output_stream_base + 2, 0, sealed},
      {"other offset", stream, 1, sealed},
      {"input stream", input_stream, 0, sealed},
  };
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    std::string flipped = sealed;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    cases.push_back({"bit " + std::to_string(bit), stream, 0, flipped});
  }
  for (std::size_t len = 0; len < 16; ++len) {
    cases.push_back({"length " + std::to_string(len), stream, 0, sealed.substr(0, len)});
    cases.push_back(
        {"tail length " + std::to_string(len), stream, 0, sealed.substr(sealed.size() - len)});
  }
  for (const auto& c : cases) {
    try {
      keys().open(c.stream, c.seq, c.chunk);
      ADD_FAILURE() << c.what << " opened";
    } catch (const velto::Error& e) {
      EXPECT_STREQ(e.what(), "invalid encrypted chunk") << c.what;
    }
  }
}

TEST_F(EncryptTest, StreamZeroIsABrokenInvariant) {
  const auto secret = keys().auth_secret();
  const std::string sealed = keys().seal(1, 0, "x");
  const auto expect_invariant = [](auto&& f) {
    try {
      f();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "stream number must be nonzero");
    }
  };
  expect_invariant([&] { keys().seal(0, 0, "x"); });
  expect_invariant([&] { keys().open(0, 0, sealed); });
  expect_invariant([&] { keys().open(0, 0, ""); });
  expect_invariant([&] { velto::encrypt::chunk_nonce(secret, 0, 5); });
}

TEST_F(EncryptTest, LargeChunkRoundTrip) {
  std::string text(65536, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
  const std::string sealed = keys().seal(output_stream_base, 1u << 20, text);
  ASSERT_EQ(sealed.size(), text.size() + 16);
  const auto opened = keys().open(output_stream_base, 1u << 20, sealed);
  EXPECT_TRUE(std::string(opened.begin(), opened.end()) == text);
}

TEST(OscAuth, KnownAnswers) {
  // Computed with hashlib.sha256 (see the script above).
  EXPECT_EQ(velto::osc_auth::derive_osc_auth(passphrase, 0),
            "5fcafb4c04f4c0c55079eb4a336e158f176f45f2885cfae86e86d2b67c8df048");
  EXPECT_EQ(velto::osc_auth::derive_osc_auth(passphrase, 4294967295u),
            "d78714a93a51b0b22fe6f5d22b7d3546e0a741dd61d111d216af9c74839b1d8b");
}

}  // namespace
