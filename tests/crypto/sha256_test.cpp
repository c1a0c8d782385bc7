/*
 * Checks SHA-256 hex digests of the empty string and "abc", and that feeding "abc" in pieces,
 * including an empty one, gives the same digest as hashing it whole.
 */
#include "crypto/sha256.hpp"

#include <gtest/gtest.h>

namespace velto::crypto {
namespace {

TEST(Sha256, KnownDigestsWholeOrInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));
}

}  // namespace
}  // namespace velto::crypto
