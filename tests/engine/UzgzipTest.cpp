/*
 * Checks the gzip writer against independent readers: zlib's inflate and the gzip tool, if there
 * is one. Inputs are chosen to reach the edges of the format, such as no data, long runs and
 * repeats at the window limit. Gzip() compresses into a buffer of exactly uzlib_gzip_bound bytes,
 * so these tests also depend on that bound being large enough. Further tests pin the exact bytes
 * for empty input, the refusal of a short buffer and the checksum.
 */
#include "vuda/external/uzgzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Gzip(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(uzlib_gzip_bound(in.size()));
  const int n = uzlib_gzip(in.data(), in.size(), out.data(), out.size());
  EXPECT_GT(n, 0);
  // A failed call returns a negative number, which would turn into a huge size if cast. The result
  // is then empty, and the expectation above has already reported the failure.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// zlib as the independent reader: gzip framing, CRC and size are checked by inflate.
bool Inflate(const std::vector<uint8_t> &gz, std::vector<uint8_t> &out) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // framing.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = const_cast<Bytef *>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  // Z_FINISH needs room for the whole output in one call. The factor of 300 leaves it for the
  // highly repetitive inputs, and the 1024 for tiny ones: 18 bytes in give 6424 of room.
  out.assign(gz.size() * 300 + 1024, 0);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&zs, Z_FINISH);
  // Leftover input counts as a failure, so bytes after the end of the member are noticed.
  const bool ok = r == Z_STREAM_END && zs.avail_in == 0;
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return ok;
}

// The top byte is widened to unsigned before the shift, since a value from 0x80 up would reach the
// sign bit of an int.
uint32_t LE32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// The system's gzip as a second reader.
void CheckWithSystemGzip(const std::vector<uint8_t> &gz, const std::vector<uint8_t> &in, const std::string &tag) {
  // The skip returns from this helper only; the caller's loop goes on to its next case.
  if (std::system("command -v gzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gzip tool";
  char dir[] = "/tmp/uzgzipXXXXXX";
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/" + tag + ".gz";
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(gz.data(), 1, gz.size(), f);
  std::fclose(f);
  EXPECT_EQ(std::system(("gzip -t '" + path + "'").c_str()), 0);
  // Unpacking replaces the .gz file with one without the suffix, which leaves a single file to
  // delete before the directory can go.
  EXPECT_EQ(std::system(("gzip -d '" + path + "'").c_str()), 0);
  const std::string plain = std::string(dir) + "/" + tag;
  f = std::fopen(plain.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The 16 spare bytes let output that is too long show up as a size difference instead of being
  // cut to fit.
  std::vector<uint8_t> back(in.size() + 16);
  const size_t got = std::fread(back.data(), 1, back.size(), f);
  std::fclose(f);
  back.resize(got);
  EXPECT_EQ(back, in);
  std::remove(plain.c_str());
  std::remove(dir);
}

std::vector<uint8_t> Random(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> Text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Uzgzip, EmptyInputGoldenBytes) {
  const std::vector<uint8_t> expect = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03,  // header
                                       0x03, 0x00,                                                  // empty fixed block
                                       0x00, 0x00, 0x00, 0x00,                                      // CRC
                                       0x00, 0x00, 0x00, 0x00};                                     // size
  EXPECT_EQ(Gzip({}), expect);
}

TEST(Uzgzip, MembersInflateToTheInput) {
  std::vector<uint8_t> repeated;
  // The period is 9, but the text almost repeats at distance 3 and breaks at each ninth character,
  // so short and long matches compete.
  for (int i = 0; i < 2000; ++i) repeated.push_back("abcabcabd"[i % 9]);
  std::vector<uint8_t> farMatch = Random(40000, 3);  // repeats at distance 32768 and 32769
  // Deflate can refer back 32768 bytes at most. The first range may be coded as matches at that
  // limit; the second lies one byte beyond it and must not be coded at its distance of 32769.
  for (size_t i = 32768; i < 36000; ++i) farMatch[i] = farMatch[i - 32768];
  for (size_t i = 36000; i < 40000; ++i) farMatch[i] = farMatch[i - 32769];
  std::vector<uint8_t> mediaLike;
  // Records of 16 bytes: three fixed ones, then the record number 13 times.
  for (int i = 0; i < 16384; ++i) mediaLike.push_back(static_cast<uint8_t>((i % 16 < 3) ? 'u' : (i / 16) & 0xFF));

  const struct {
    const char *name;
    std::vector<uint8_t> in;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"small", Text("hello hello hello, media log")},
      {"high literals", {0x90, 0xFF, 0xFE, 0x8F, 0x00}},
      {"long run", std::vector<uint8_t>(5000, 0)},
      {"repeated pattern", repeated},
      {"random 16384", Random(16384, 1)},
      {"media-like 16384", mediaLike},
      {"far matches", farMatch},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto gz = Gzip(c.in);
    // 18 is the 10 header bytes plus the 8 of the trailer. It must hold before the trailer is
    // indexed from the end.
    ASSERT_GE(gz.size(), 18u);
    const uint8_t header[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03};
    EXPECT_TRUE(std::equal(header, header + 10, gz.begin()));
    EXPECT_EQ(LE32(&gz[gz.size() - 8]), crc32(0, c.in.data(), static_cast<uInt>(c.in.size())));
    EXPECT_EQ(LE32(&gz[gz.size() - 4]), c.in.size());
    EXPECT_LE(gz.size(), uzlib_gzip_bound(c.in.size()));
    std::vector<uint8_t> back;
    ASSERT_TRUE(Inflate(gz, back));
    EXPECT_EQ(back, c.in);
  }
}

TEST(Uzgzip, SystemGzipAcceptsMembers) {
  const struct {
    const char *name;
    std::vector<uint8_t> in;
  } cases[] = {{"empty", {}}, {"small", Text("a small text, a small text")}, {"random", Random(16384, 2)}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The case name also becomes the file name, so it has to be usable as one.
    CheckWithSystemGzip(Gzip(c.in), c.in, c.name);
  }
}

TEST(Uzgzip, CompressesRepetitiveInput) {
  const auto gz = Gzip(std::vector<uint8_t>(16384, 'x'));
  // A deflate match covers up to 258 bytes, so 16384 equal bytes need only about 64 matches.
  EXPECT_LT(gz.size(), 200u);
}

TEST(Uzgzip, RefusesAnOutputBelowTheBound) {
  const auto in = Random(1000, 4);
  // One byte more than the bound, all filled with a marker. A refused call must leave the first
  // byte alone, and a call given exactly the bound must not reach the last.
  std::vector<uint8_t> out(uzlib_gzip_bound(in.size()) + 1, 0xEE);
  EXPECT_EQ(uzlib_gzip(in.data(), in.size(), out.data(), uzlib_gzip_bound(in.size()) - 1), -1);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_GT(uzlib_gzip(in.data(), in.size(), out.data(), uzlib_gzip_bound(in.size())), 0);
  EXPECT_EQ(out.back(), 0xEE);
}

TEST(Uzgzip, CrcMatchesZlib) {
  for (size_t n : {0u, 1u, 7u, 1000u}) {
    const auto in = Random(n, static_cast<unsigned>(n));
    EXPECT_EQ(uzlib_crc32(in.data(), n), crc32(0, in.data(), static_cast<uInt>(n)));
  }
}

}  // namespace
