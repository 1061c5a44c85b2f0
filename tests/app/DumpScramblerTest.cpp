/*
 * Checks the scrambler against a fixed byte sequence and against the reader in DumpRead.h, which
 * must undo it. One test scrambles known text whole and in pieces, then gives the expected bytes
 * to the reader; the other sends random data through both sides.
 */
#include "app/DumpScrambler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "DumpRead.h"

namespace {

// Fixed key and the bytes the algorithm gives for it, worked out apart from this code.
constexpr DumpScrambleKey kKey{0x01234567,
                               {0x89ABCDEF, 0xFEDCBA98, 0x76543210, 0x0F1E2D3C},
                               0xDEADBEEF,
                               {0x11111111, 0x22222222, 0x44444444, 0x88888888}};
constexpr unsigned char kExpected[] = {
    0x3E, 0x03, 0xE1, 0x0C, 0x40, 0xDC, 0x71, 0x29, 0x3C, 0xE5, 0x47, 0x8F, 0x14, 0x2A, 0x78, 0x50, 0x2E,
    0x20, 0x8C, 0xF4, 0x38, 0xE5, 0x30, 0x6A, 0x44, 0xDE, 0x2C, 0x66, 0x40, 0xD9, 0x28, 0x60, 0x47, 0xD1,
    0x21, 0x6A, 0xA3, 0x45, 0xE0, 0xED, 0xE8, 0xF7, 0x20, 0x78, 0xB8, 0x2D, 0xBD, 0xC5, 0x15, 0x07, 0x52,
    0x4B, 0xC4, 0x91, 0x0A, 0x98, 0x52, 0x75, 0xC9, 0x4B, 0x66, 0x35, 0x5E, 0x5B, 0x5A};

// The 25 characters of text and the 40 byte values 0 to 39 make 65 bytes, the size of kExpected. A
// zero byte is among them, so the data must be handled by length, not as a C string.
std::string KnownPlainText() {
  std::string p = "INFO_OXAN : known answer\n";
  for (int i = 0; i < 40; ++i) p.push_back(static_cast<char>(i));
  return p;
}

dumpread::Key ReaderKey(const DumpScrambleKey &k) {
  return dumpread::Key{k.w, {k.s[0], k.s[1], k.s[2], k.s[3]}, k.m, {k.n[0], k.n[1], k.n[2], k.n[3]}};
}

TEST(DumpScramblerTest, KnownAnswer) {
  std::string plain = KnownPlainText();
  ASSERT_EQ(plain.size(), sizeof kExpected);

  // Whole, and in pieces: the stream continues across calls.
  for (size_t split : {plain.size(), size_t{1}, size_t{7}, size_t{33}}) {
    SCOPED_TRACE(split);
    // Each split needs a fresh scrambler, because the stream position moves on with every call.
    DumpScrambler s(kKey);
    std::string out(plain.size(), '\0');
    for (size_t at = 0; at < plain.size(); at += split) {
      // The last piece may be shorter: with split 7, nine pieces cover 63 bytes and the tenth
      // takes 2.
      size_t n = std::min(split, plain.size() - at);
      s.Scramble(plain.data() + at, out.data() + at, n);
    }
    EXPECT_EQ(std::memcmp(out.data(), kExpected, sizeof kExpected), 0);
  }

  std::string scrambled(reinterpret_cast<const char *>(kExpected), sizeof kExpected);
  EXPECT_EQ(dumpread::Descramble(scrambled, ReaderKey(kKey)), plain);
}

TEST(DumpScramblerTest, RoundTripWithTheDeploymentKey) {
  std::mt19937 rng(7);
  std::string plain(100000, '\0');
  for (char &c : plain) c = static_cast<char>(rng());
  std::string scrambled(plain.size(), '\0');
  // Neither side is given a key here, so the round trip fails if the defaults of scrambler and
  // reader differ.
  DumpScrambler s;
  s.Scramble(plain.data(), scrambled.data(), plain.size());
  EXPECT_NE(scrambled, plain);
  EXPECT_EQ(dumpread::Descramble(scrambled), plain);
  EXPECT_NE(dumpread::Descramble(scrambled, ReaderKey(kKey)), plain);
}

}  // namespace
