// Framing, token and scrambler units of the local service.
#include <gtest/gtest.h>

#include "localservice/Jwt.h"
#include "localservice/Scrambler.h"
#include "localservice/Session.h"
#include "localservice/Wire.h"
#include "TestClient.h"

using namespace localservice;
using lstest::Bytes;

// The two-byte length, high byte first, counts the kind byte and the body: the close command has 1
// + 2 = 3. Plain framing puts three fixed bytes before the length, while TLS framing starts with
// the length itself.
TEST(LocalServiceWire, GoldenRecords) {
  struct Case {
    const char *name;
    Framing framing;
    uint8_t kind;
    std::vector<uint8_t> body;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"keep-alive ping, plain", Framing::Plain, 0x01, {}, Bytes({0x17, 0x03, 0x03, 0x00, 0x01, 0x01})},
      {"server ping, TLS", Framing::Tls, 0x11, {}, Bytes({0x00, 0x01, 0x11})},
      {"close command, plain", Framing::Plain, 0x00, Bytes({0x06, 0x0F}),
       Bytes({0x17, 0x03, 0x03, 0x00, 0x03, 0x00, 0x06, 0x0F})},
      {"warm answer, TLS", Framing::Tls, 0x00, Bytes({0x05, 0x0F, 0x22}), Bytes({0x00, 0x04, 0x00, 0x05, 0x0F, 0x22})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeRecord(c.framing, c.kind, c.body), c.wire);
  }
  // A command is a record of kind 0 whose body starts with the command word, low byte first:
  // 0x0F06 becomes 06 0F. The index depends on the order of the cases above.
  EXPECT_EQ(EncodeCommand(Framing::Plain, 0x0F06, {}), cases[2].wire);
}

TEST(LocalServiceWire, ReaderCases) {
  std::vector<uint8_t> two = EncodeCommand(Framing::Plain, 0x0F06, {});
  std::vector<uint8_t> ping = EncodeRecord(Framing::Plain, 0x01, {});
  two.insert(two.end(), ping.begin(), ping.end());
  // The extra 5 bytes are the three lead bytes and the two of the length.
  std::vector<uint8_t> max(kMaxRecordLength + 5, 0);
  max[0] = 0x17, max[1] = 0x03, max[2] = 0x03, max[3] = 0x40, max[4] = 0x00;  // length 16384
  struct Case {
    const char *name;
    Framing framing;
    std::vector<uint8_t> stream;
    bool byteByByte;
    int records;
    // The result of the last Next() call, made once the whole stream has been fed.
    RecordReader::Result end;
  } cases[] = {
      {"two records in one read", Framing::Plain, two, false, 2, RecordReader::Result::NeedMore},
      {"two records byte by byte", Framing::Plain, two, true, 2, RecordReader::Result::NeedMore},
      {"TLS ping", Framing::Tls, Bytes({0x00, 0x01, 0x01}), true, 1, RecordReader::Result::NeedMore},
      {"length 16384 accepted", Framing::Plain, max, false, 1, RecordReader::Result::NeedMore},
      {"length 16385 refused", Framing::Plain, Bytes({0x17, 0x03, 0x03, 0x40, 0x01, 0x00}), false, 0,
       RecordReader::Result::BadLength},
      {"length 0 refused", Framing::Tls, Bytes({0x00, 0x00, 0x00}), false, 0, RecordReader::Result::BadLength},
      {"bad lead", Framing::Plain, Bytes({0x17, 0x03, 0x01, 0x00, 0x01, 0x01}), false, 0,
       RecordReader::Result::BadLead},
      {"record then bad lead", Framing::Plain, Bytes({0x17, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0, 1, 1}),
       false, 1, RecordReader::Result::BadLead},
      {"truncated body waits", Framing::Plain, Bytes({0x17, 0x03, 0x03, 0x00, 0x03, 0x00, 0x06}), false, 0,
       RecordReader::Result::NeedMore},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader reader(c.framing);
    int records = 0;
    RecordReader::Result last = RecordReader::Result::NeedMore;
    std::vector<uint8_t> joined;
    // One Feed() can complete several records, so Next() is called until it returns something
    // else. That last result tells whether the reader is waiting for bytes or has refused the
    // stream.
    auto drain = [&] {
      Record r;
      while ((last = reader.Next(&r)) == RecordReader::Result::Record) {
        ++records;
        joined.insert(joined.end(), r.wire.begin(), r.wire.end());
      }
    };
    // Single-byte feeds split the lead, the length and the body, so the reader has to keep partial
    // data between calls.
    if (c.byteByByte) {
      for (uint8_t b : c.stream) {
        reader.Feed(&b, 1);
        drain();
      }
    } else {
      reader.Feed(c.stream.data(), c.stream.size());
      drain();
    }
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(last, c.end);
    // Where the stream ends on a record boundary, the returned wire bytes must add up to exactly
    // what was fed, with nothing lost or repeated. Refused streams and the truncated one are left
    // out.
    if (c.end == RecordReader::Result::NeedMore && c.records > 0) {
      EXPECT_EQ(joined, c.stream);
    }
  }
}

TEST(LocalServiceWire, FieldReaderStopsAtTheEnd) {
  const std::vector<uint8_t> b = Bytes({0x40, 0x0F, 'a', 'b', 0, 1, 2});
  FieldReader f(b);
  EXPECT_EQ(f.U16(), 0x0F40);
  EXPECT_EQ(f.Text(), "ab");
  // U16 took 2 bytes, and Text took "ab" with its terminating zero, which leaves 2 of the 7.
  EXPECT_EQ(f.Left(), 2u);
  // Four bytes are wanted and two remain, so the result is 0. Since 0 is also a valid value, only
  // ok() tells the two apart.
  EXPECT_EQ(f.U32(), 0u);
  EXPECT_FALSE(f.ok());
}

// The last vector covers the two characters in which the URL alphabet differs: FB FF splits into
// 62, 63 and 60, written "-", "_" and "8".
TEST(LocalServiceJwt, Base64UrlVectors) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64UrlEncode(reinterpret_cast<const uint8_t *>(c.plain.data()), c.plain.size()), c.encoded);
    std::vector<uint8_t> out;
    ASSERT_TRUE(Base64UrlDecode(c.encoded, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.plain);
  }
  std::vector<uint8_t> out;
  // Padding is refused, and so is a single character, whose 6 bits cannot fill a byte.
  EXPECT_FALSE(Base64UrlDecode("Zm9v=", &out));
  EXPECT_FALSE(Base64UrlDecode("Z", &out));
}

TEST(LocalServiceJwt, Checks) {
  const int64_t now = 1700000000;
  TokenClaims claims;
  claims.uid = "alice";
  claims.exp = now + 300;
  const std::string good = MakeToken("k1", claims);
  TokenClaims expired = claims;
  // A token is already expired in the second its exp names, so the valid one needs an exp later
  // than now.
  expired.exp = now;
  TokenClaims noUser = claims;
  noUser.uid = "";
  std::string tampered = good;
  // This flips one bit in the third character of the payload and leaves the signature as it was.
  tampered[tampered.find('.') + 3] ^= 0x01;
  // Only the header is exchanged. The old signature no longer fits either, so the expected
  // BadAlgorithm shows that the algorithm is reported ahead of the signature.
  const std::string noneAlg = "eyJhbGciOiJub25lIn0." + good.substr(good.find('.') + 1);
  struct Case {
    const char *name;
    std::string token, secret;
    TokenCheck want;
  } cases[] = {
      {"valid", good, "k1", TokenCheck::Ok},
      {"other secret", good, "k2", TokenCheck::BadSignature},
      {"empty secret", good, "", TokenCheck::BadSignature},
      {"payload changed", tampered, "k1", TokenCheck::BadSignature},
      {"algorithm none", noneAlg, "k1", TokenCheck::BadAlgorithm},
      {"expired", MakeToken("k1", expired), "k1", TokenCheck::Expired},
      {"no user", MakeToken("k1", noUser), "k1", TokenCheck::NoUser},
      {"two parts", good.substr(0, good.rfind('.')), "k1", TokenCheck::Malformed},
      {"four parts", good + ".x", "k1", TokenCheck::Malformed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string uid;
    EXPECT_EQ(CheckToken(c.token, c.secret, now, &uid), c.want);
    // The uid is compared only for an accepted token; the test expects nothing of it after a
    // refusal.
    if (c.want == TokenCheck::Ok) {
      EXPECT_EQ(uid, "alice");
    }
  }
}

TEST(LocalServiceScrambler, RoundTripAndFirstByte) {
  ScramblerSettings s;
  s.mix = 0x5A5A1234;
  s.mask128[0] = 0x80000057, s.mask128[1] = 0x1, s.mask128[2] = 0xC0000000, s.mask128[3] = 0x12345678;
  s.mask32 = 0x80200003;
  std::vector<uint8_t> in(1000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7 + 3);
  std::vector<uint8_t> enc(in.size()), dec(in.size());
  // The final argument gives the direction: false scrambles and true restores. Settings and both
  // key words must be the same in the two calls.
  Scramble(s, 0xA1B2C3D4, 0x0BADF00D, in.data(), enc.data(), in.size(), false);
  // Here in[0] is 3, so the scrambled byte is 0xD7.
  EXPECT_EQ(enc[0], uint8_t(in[0] ^ 0xD4));  // first byte: key word 1's low byte
  EXPECT_NE(enc, in);
  Scramble(s, 0xA1B2C3D4, 0x0BADF00D, enc.data(), dec.data(), enc.size(), true);
  EXPECT_EQ(dec, in);
  // In place, as the peers do it.
  std::vector<uint8_t> inplace = in;
  // Source and destination are the same buffer, so an input byte must not be overwritten while it
  // is still needed. The result has to equal the one made with separate buffers.
  Scramble(s, 0xA1B2C3D4, 0x0BADF00D, inplace.data(), inplace.data(), inplace.size(), false);
  EXPECT_EQ(inplace, enc);
}

TEST(LocalServiceGunzip, RefusesDamage) {
  std::vector<uint8_t> out;
  // These four bytes begin like gzip but stop inside its 10-byte header.
  EXPECT_FALSE(Gunzip(Bytes({0x1f, 0x8b, 0x08, 0x00}), 1000, &out));
  // Empty input is a failure too, not an empty result.
  EXPECT_FALSE(Gunzip({}, 1000, &out));
}
