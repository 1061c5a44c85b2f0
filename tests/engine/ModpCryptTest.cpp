/*
 * Checks a byte scrambler keyed by two 32-bit words: that decrypting restores the input, that both
 * words and the preceding ciphertext influence the output, and that a fixed input gives fixed
 * bytes. The first key word can be derived from a nonce with modp_key1, which the round-trip and
 * known-answer tests feed straight into the cipher.
 */
#include "vuda/internal/modp_crypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plv_deployment.h"

namespace {

// Repeatable pseudo-random bytes: the same seed gives the same data, so a failure can be
// reproduced. Bits 16 to 23 are used because the low bits of such a generator repeat quickly.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

TEST(ModpCrypt, RoundTripsSeparateAndInPlace) {
  // The lengths include zero, and 33 and 257, which are not multiples of four and so leave a
  // partial word at the end.
  const struct {
    uint32_t k1, k2;
    size_t n;
  } cases[] = {{0, 0, 0}, {0, 0, 100}, {0xFFFFFFFF, 0xFFFFFFFF, 257}, {0x12345678, 0x9ABCDEF1, 16384},
               {modp_key1(0xCAFEBABE), 0x0BADF00D, 33}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    const auto plain = Bytes(c.n, c.k1 ^ c.k2);
    std::vector<uint8_t> enc(c.n), dec(c.n);
    modp_encrypt(c.k1, c.k2, plain.data(), enc.data(), c.n);
    modp_decrypt(c.k1, c.k2, enc.data(), dec.data(), c.n);
    EXPECT_EQ(dec, plain);

    std::vector<uint8_t> inplace = plain;
    modp_encrypt(c.k1, c.k2, inplace.data(), inplace.data(), c.n);
    EXPECT_EQ(inplace, enc);
    // Decrypting in place is the delicate direction: the feedback depends on ciphertext bytes that
    // the plaintext overwrites.
    modp_decrypt(c.k1, c.k2, inplace.data(), inplace.data(), c.n);
    EXPECT_EQ(inplace, plain);
  }
}

TEST(ModpCrypt, FirstByteIsXoredWithLowByteOfKeyWord1) {
  const uint8_t in[1] = {0x5A};
  uint8_t out[1];
  // The second word is all ones to show that it has no part in the first byte: 0x5A ^ 0x44 = 0x1E.
  modp_encrypt(0x11223344, 0xFFFFFFFF, in, out, 1);
  EXPECT_EQ(out[0], 0x5A ^ 0x44);
}

TEST(ModpCrypt, KeyWordsAndFeedbackChangeTheStream) {
  const auto plain = Bytes(64, 7);
  std::vector<uint8_t> a(64), b(64), c(64);
  modp_encrypt(1, 2, plain.data(), a.data(), 64);
  modp_encrypt(1, 3, plain.data(), b.data(), 64);
  modp_encrypt(2, 2, plain.data(), c.data(), 64);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  // Ciphertext feedback: a change in one byte alters the bytes after it.
  auto changed = plain;
  changed[10] ^= 1;
  std::vector<uint8_t> d(64);
  modp_encrypt(1, 2, changed.data(), d.data(), 64);
  // Bytes 0 to 9 must match and the stretch from 11 on must differ. Byte 10 is left out, since it
  // would change even without feedback.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 10, d.begin()));
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 11, a.end()), std::vector<uint8_t>(d.begin() + 11, d.end()));
}

TEST(ModpCrypt, KeyWord1MixesTheNonce) {
  // Both results fit an XOR with the constant: a zero nonce leaves it as it is, and all ones flip
  // every bit.
  EXPECT_EQ(modp_key1(0), PLV_MODP_MIXING_CONSTANT);
  EXPECT_EQ(modp_key1(0xFFFFFFFF), ~static_cast<uint32_t>(PLV_MODP_MIXING_CONSTANT));
}

// Pins the scrambler with the default deployment constants: a peer built with the same
// constants must produce exactly these bytes.
TEST(ModpCrypt, KnownAnswerWithDefaultConstants) {
  if (PLV_MODP_FEEDBACK_MASK0 != 0xA3C59AC3u || PLV_MODP_FEEDBACK_MASK32 != 0x8E3D4B29u ||
      PLV_MODP_MIXING_CONSTANT != 0x5F1C7A64u)
    GTEST_SKIP() << "deployment uses other scrambler constants";
  const char text[] = "The quick brown fox jumps over the lazy dog";
  // Leaves out the terminating zero, so 43 bytes are encrypted. The first can be traced by hand:
  // the low byte of the derived key is 0x04 ^ 0x64 = 0x60, and 'T' 0x54 ^ 0x60 = 0x34.
  std::vector<uint8_t> out(sizeof text - 1);
  modp_encrypt(modp_key1(0x01020304), 0xA5A5A5A5, reinterpret_cast<const uint8_t *>(text), out.data(), out.size());
  std::string hex;
  char b[3];
  for (uint8_t v : out) {
    std::snprintf(b, sizeof b, "%02x", v);
    hex += b;
  }
  EXPECT_EQ(hex, "3438c620ea9a443612f32b6b6a263d7712efbfaa06a5e4c1f86a7c4ce00fd754974ccd2578f1fe895a941c");
}

}  // namespace
