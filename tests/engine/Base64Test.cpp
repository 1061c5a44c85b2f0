/*
 * Pins down the base64 encoders and decoders for the standard and the URL alphabet, each with a
 * caller's buffer and with a null buffer, which makes the function allocate a result to be
 * released with free. Tables fix the exact output, the refusals and the capacity limits, and a
 * round trip joins both directions over many lengths. The decoders differ by mode: into a caller's
 * buffer they return what they could read up to the first invalid character, while the allocating
 * form also refuses text that does not count up to whole groups of four.
 */
#include "vuda/internal/vuda_base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One size function serves both alphabets. "<null>" keeps a failed call apart from the empty text
// that empty input gives.
std::string Enc(const std::string &in, bool url) {
  std::vector<char> out(VUDA_base64_encoded_size(in.size()));
  const auto *data = reinterpret_cast<const unsigned char *>(in.data());
  char *r = url ? VUDA_base64url_encode(data, in.size(), out.data()) : VUDA_base64_encode(data, in.size(), out.data());
  return r ? std::string(r) : std::string("<null>");
}

// The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the two places where the
// alphabets differ. Inputs with zero bytes carry an explicit length so that they are not cut
// short.
TEST(Base64, EncodesRfc4648Vectors) {
  const struct {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Enc(c.in, false), c.std);
    EXPECT_EQ(Enc(c.in, true), c.url);
  }
}

TEST(Base64, AllocatingEncodeReservesEnough) {
  for (size_t n = 0; n < 64; ++n) {
    SCOPED_TRACE(n);
    std::vector<unsigned char> in(n, 0xA5);
    char *s = VUDA_base64_encode(in.data(), n, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::strlen(s), (n + 2) / 3 * 4);
    // Text and terminator must fit in this bound: for n = 61 that is 84 + 1 = 85 against 81 + 5 =
    // 86.
    EXPECT_LE(std::strlen(s) + 1, n * 4 / 3 + 5);
    std::free(s);
    char *u = VUDA_base64url_encode(in.data(), n, nullptr);
    ASSERT_NE(u, nullptr);
    std::free(u);
  }
}

struct DecodeCase {
  const char *name;
  const char *text;
  int length;  // -1: the whole text
  bool url;
  // Passed as the capacity; the test's buffer is one byte larger.
  size_t cap;
  bool ok;
  // Compared only when ok is true.
  std::string out;
};

// Standard text drops an unpadded last group, so "Zm9vYg" gives "foo", while URL text turns 2
// trailing characters into 1 byte and 3 into 2. The URL decoder reads '=' as zero bits, hence
// three bytes from "Zg==". In standard text padding lowers the space needed: 8 characters with two
// '=' fit a capacity of 4.
TEST(Base64, DecodesIntoCallerBuffer) {
  const DecodeCase cases[] = {
      {"padded one byte", "Zg==", -1, false, 16, true, "f"},
      {"padded two bytes", "Zm8=", -1, false, 16, true, "fo"},
      {"full groups", "Zm9vYmFy", -1, false, 16, true, "foobar"},
      {"unpadded std keeps complete groups", "Zm9vYg", -1, false, 16, true, "foo"},
      {"unpadded std two groups", "Zm9vYmE", -1, false, 16, true, "foo"},
      {"url trailing 2 chars", "Zm9vYg", -1, true, 16, true, "foob"},
      {"url trailing 3 chars", "Zm9vYmE", -1, true, 16, true, "fooba"},
      {"url single trailing char ignored", "Zm9vY", -1, true, 16, true, "foo"},
      {"url has no padding rule", "Zg==", -1, true, 16, true, std::string("f\0\0", 3)},
      {"std reads url alphabet", "-_-_", -1, false, 16, true, "\xfb\xff\xbf"},
      {"url reads std alphabet", "+/+/", -1, true, 16, true, "\xfb\xff\xbf"},
      {"stops at '.'", "Zm9v.Zm9v", -1, true, 16, true, "foo"},
      {"stops at other invalid", "Zm9v Zm9v", -1, false, 16, true, "foo"},
      {"length limits the read", "Zm9vYmFy", 4, false, 16, true, "foo"},
      {"empty", "", -1, false, 0, true, ""},
      {"exact capacity", "Zm9vYmFy", -1, false, 6, true, "foobar"},
      {"padding counts against capacity", "Zm9vYg==", -1, false, 4, true, "foob"},
      {"capacity one short", "Zm9vYmFy", -1, false, 5, false, ""},
      {"url capacity one short", "Zm9vYmE", -1, true, 4, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t len = c.length < 0 ? std::strlen(c.text) : static_cast<size_t>(c.length);
    // A guard byte right after the capacity catches any write past it.
    std::vector<unsigned char> buf(c.cap + 1, 0xEE);
    // A value no decode yields, so both a length and the 0 of a refusal must really have been
    // written.
    int outLen = -7;
    unsigned char *r = c.url ? VUDA_base64url_decode(c.text, len, buf.data(), c.cap, &outLen)
                             : VUDA_base64_decode(c.text, len, buf.data(), c.cap, &outLen);
    // Checked before the branch, so refused decodes are held to the capacity too.
    EXPECT_EQ(buf[c.cap], 0xEE);
    if (!c.ok) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(outLen, 0);
      continue;
    }
    ASSERT_EQ(r, buf.data());
    ASSERT_EQ(outLen, static_cast<int>(c.out.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r), outLen), c.out);
  }
}

// The count of characters decides: 22 leaves a remainder of 2 and is refused, 24 gives 18 bytes.
// "Zm9vYg" is refused here although a caller's buffer would receive "foo" from it.
TEST(Base64, AllocatingDecodeNeedsWholeGroups) {
  const struct {
    const char *name;
    const char *text;
    bool url;
    bool ok;
    std::string out;
  } cases[] = {
      {"22-character url text", "AAAAAAAAAAAAAAAAAAAAAA", true, false, ""},
      {"24-character url text", "Zm9vYmFyZm9vYmFyZm9vYmFy", true, true, "foobarfoobarfoobar"},
      {"padded std text", "Zm9vYg==", false, true, "foob"},
      {"unpadded std text", "Zm9vYg", false, false, ""},
      // The count takes every valid character, also those after the stop.
      {"count spans the '.'", "Zm9v.Zm9v", true, true, "foo"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int outLen = -1;
    unsigned char *r = c.url ? VUDA_base64url_decode(c.text, std::strlen(c.text), nullptr, 0, &outLen)
                             : VUDA_base64_decode(c.text, std::strlen(c.text), nullptr, 0, &outLen);
    if (!c.ok) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r), outLen), c.out);
    std::free(r);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  // 37 is odd, so any 256 bytes in a row hold each byte value once.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  // 7 leaves remainder 1 when divided by 3, so the lengths take turns at ending in a full group,
  // one byte and two bytes.
  for (size_t n = 0; n <= data.size(); n += 7) {
    SCOPED_TRACE(n);
    const std::string in = data.substr(0, n);
    for (bool url : {false, true}) {
      const std::string text = Enc(in, url);
      // The extra byte keeps data() non-null for n = 0, since a null buffer would ask for
      // allocation. The capacity passed is still exactly n.
      std::vector<unsigned char> out(n + 1);
      int outLen = -1;
      unsigned char *r = url ? VUDA_base64url_decode(text.data(), text.size(), out.data(), n, &outLen)
                             : VUDA_base64_decode(text.data(), text.size(), out.data(), n, &outLen);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(r), outLen), in);
    }
  }
}

}  // namespace
