#include "base/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace vorel {
namespace {

// The test vectors published with the SHA-2 standard (FIPS 180 examples).
TEST(Sha256, TheStandardsVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  // A million 'a's, fed in pieces of uneven size, as a download arrives.
  Sha256 hash;
  const std::string piece(999, 'a');
  size_t fed = 0;
  while (fed + piece.size() <= 1000000) {
    hash.update(piece);
    fed += piece.size();
  }
  hash.update(std::string(1000000 - fed, 'a'));
  EXPECT_EQ(hash.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(RandomBytes, FillsFromTheSystemsSource) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_FALSE(randomBytes(a.data(), a.size()));
  ASSERT_FALSE(randomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);  // two draws of 256 bits agree only if the source is broken
}

}  // namespace
}  // namespace vorel
