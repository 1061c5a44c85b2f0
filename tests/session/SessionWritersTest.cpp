// Session and call command records: golden bytes, the disconnected case, and statistics
// pieces checked against zlib after unscrambling.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "../vuda_core/TestSupport.h"
#include "FakeNet.h"
#include "vuda/internal/modp_crypt.h"
#include "vuda/internal/network_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Keeps the terminating zero, which the records carry and count: Text("Bob") is 4 bytes, so the
// display name record has length 3 + 4 = 7.
Bytes Text(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Runs each test against the fake network, connected unless the test says otherwise. The
// operations are installed per test and taken out again in TearDown, so tests that need another
// state change fakenet::g after SetUp.
class SessionWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakenet::Reset();
    auto ops = fakenet::Ops();
    NetOps_Install(&ops);
    fakenet::g.connected = 1;
  }
  void TearDown() override { NetOps_Install(nullptr); }

  // Returns the single record written since the last reset. With no write the expectation fails
  // and the result is empty, as back() must not be called on an empty vector.
  Bytes Only() {
    auto w = fakenet::Writes();
    EXPECT_EQ(w.size(), 1u);
    return w.empty() ? Bytes{} : w.back();
  }
};

// Bytes 3 and 4 hold the length, high byte first, and count what follows them; the command word
// and the numeric fields after it are low byte first. The first hello has 3 bytes of kind and
// word, 1 of flags, 4 of nonce, 4 of capabilities and 11 of token with its zero: 23. A ping has a
// body of a single byte and no command word.
TEST_F(SessionWritersTest, RecordsHaveTheirGoldenBytes) {
  // The bytes all differ and the two ends stand out, so a shifted, shortened or reordered copy
  // cannot match.
  const uint8_t warmToken[32] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 0xBF};
  struct Case {
    const char *name;
    int (*send)();
    Bytes expected;
  };
  // The lambdas become plain function pointers and so cannot capture; they reach the token through
  // a variable with static storage.
  static const uint8_t *tok = warmToken;
  const Case cases[] = {
      {"close", [] { return NET_SendCommandCloseConnection(); }, {0x17, 0x03, 0x03, 0x00, 0x03, 0x00, 0x06, 0x0F}},
      {"swap fathers", [] { return NET_SendSwapFathers(); }, {0x17, 0x03, 0x03, 0x00, 0x03, 0x00, 0x50, 0x0F}},
      {"keep-alive ping", [] { return NET_SendPing(0); }, {0x17, 0x03, 0x03, 0x00, 0x01, 0x01}},
      {"ping answer", [] { return NET_SendPing(1); }, {0x17, 0x03, 0x03, 0x00, 0x01, 0x11}},
      {"hello, 10-character token",
       [] { return NET_SendCommandColdBootHelloJWT(0x11223344, 2, "abcdefghij", 0x1B0D, 0); },
       Concat({{0x17, 0x03, 0x03, 0x00, 23, 0x00, 0x40, 0x0F},  // lead, length, kind, word
               {0x02},                                          // connection flags
               {0x44, 0x33, 0x22, 0x11},                        // nonce
               {0x0D, 0x1B, 0x00, 0x00},                        // capabilities
               Text("abcdefghij")})},
      {"hello with acu", [] { return NET_SendCommandColdBootHelloJWT(1, 2, "t", 0x190D, 1); },
       Concat({{0x17, 0x03, 0x03, 0x00, 14, 0x00, 0x43, 0x0F, 0x02, 1, 0, 0, 0, 0x0D, 0x19, 0, 0}, Text("t")})},
      {"warm hello", [] { return NET_SendCommandWarmBootHelloJWT(0xCAFEBABE, tok); },
       Concat({{0x17, 0x03, 0x03, 0x00, 39, 0x00, 0x42, 0x0F, 0xBE, 0xBA, 0xFE, 0xCA}, Bytes(tok, tok + 32)})},
      {"display name", [] { return NET_SendDisplayName("Bob"); },
       Concat({{0x17, 0x03, 0x03, 0x00, 7, 0x00, 0x40, 0x02}, Text("Bob")})},
      {"call create", [] { return NET_SendCommandCallCreate(0xFFFC, "42"); },
       Concat({{0x17, 0x03, 0x03, 0x00, 8, 0x00, 0x00, 0x03, 0xFC, 0xFF}, Text("42")})},
      {"call create without target", [] { return NET_SendCommandCallCreate(0xFFFF, nullptr); },
       {0x17, 0x03, 0x03, 0x00, 5, 0x00, 0x00, 0x03, 0xFF, 0xFF}},
      {"call create with address, no target",
       [] { return NET_SendCommandCallCreate2(0xFFFC, nullptr, 0x0100007F, 0x3930); },
       {0x17, 0x03, 0x03, 0x00, 11, 0x00, 0x10, 0x03, 0xFC, 0xFF, 127, 0, 0, 1, 0x30, 0x39}},
      {"call create with address", [] { return NET_SendCommandCallCreate2(0xFFFF, "bob", 0x0100007F, 0x3930); },
       Concat({{0x17, 0x03, 0x03, 0x00, 15, 0x00, 0x10, 0x03, 0xFF, 0xFF, 127, 0, 0, 1, 0x30, 0x39}, Text("bob")})},
      {"hang up after a dead party", [] { return NET_SendCommandCallControl(2, 5, 222); },
       {0x17, 0x03, 0x03, 0x00, 6, 0x00, 0x02, 0x03, 0x02, 0x05, 0xDE}},
      {"token accepted parameter", [] { return NET_SendTLVParam(0x1016, 0, nullptr, 1, 2); },
       {0x17, 0x03, 0x03, 0x00, 7, 0x00, 0x30, 0x0F, 0x16, 0x10, 0x00, 0x00}},
      {"selected candidate", [] { return NET_SendSelectedICECandidate(8); },
       {0x17, 0x03, 0x03, 0x00, 4, 0x00, 0x0C, 0x03, 0x08}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's record, since Only expects exactly one; connected is set after
    // the reset so that the reset cannot undo it.
    fakenet::Reset();
    fakenet::g.connected = 1;
    EXPECT_EQ(c.send(), 0);
    EXPECT_EQ(Only(), c.expected);
  }
}

// A record is normally 18 bytes longer than its token: 5 of header, 3 of kind and word, 9 of fixed
// fields and the final zero. So 576 gives 594, while 577 gives 595 + 1 = 596. Tokens of 589 and
// 590 characters both end up at 608 bytes, which is why the size alone does not settle the case.
TEST_F(SessionWritersTest, HelloOfTheThreeSpecialTokenLengthsCarriesOneMoreZero) {
  struct Case {
    size_t tokenLength;
    size_t recordSize;
    bool extraZero;
  };
  const Case cases[] = {{576, 594, false}, {577, 596, true}, {589, 608, true}, {590, 608, false}, {969, 988, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tokenLength);
    fakenet::Reset();
    fakenet::g.connected = 1;
    const std::string token(c.tokenLength, 'x');
    ASSERT_EQ(NET_SendCommandColdBootHelloJWT(7, 2, token.c_str(), 0x1B0D, 0), 0);
    Bytes rec = Only();
    ASSERT_EQ(rec.size(), c.recordSize);
    // The length must count the additional zero too. These records need both length bytes: 594 - 5
    // = 589 is 0x024D.
    EXPECT_EQ((rec[3] << 8 | rec[4]) + 5, static_cast<int>(rec.size()));
    EXPECT_EQ(rec[rec.size() - 1], 0);
    // The token is all 'x', so a zero in the last place but one can only be the additional one.
    EXPECT_EQ(rec[rec.size() - 2] == 0, c.extraZero);
  }
}

// The 126 characters and their zero make 127 bytes; with kind and word the length is 130, and with
// the header the record has 135 bytes. Index 133 is then the last character and 134 the zero.
TEST_F(SessionWritersTest, LongDisplayNameIsCutTo126Characters) {
  ASSERT_EQ(NET_SendDisplayName(std::string(200, 'n').c_str()), 0);
  Bytes rec = Only();
  EXPECT_EQ(rec[3] << 8 | rec[4], 130);
  ASSERT_EQ(rec.size(), 135u);
  EXPECT_EQ(rec[133], 'n');
  EXPECT_EQ(rec[134], 0);
}

// The value starts at offset 12, after 5 bytes of header, 3 of kind and word, 2 of parameter type
// and 2 of value length. Only the value is unscrambled here; 0x0600 must come back low byte first.
TEST_F(SessionWritersTest, ParameterValueIsScrambledWithTheSessionKeys) {
  const uint32_t value = 0x0600;
  ASSERT_EQ(NET_SendTLVParam(0x1014, 4, &value, 0x1234, 0x5678), 0);
  Bytes rec = Only();
  ASSERT_EQ(rec.size(), 16u);
  EXPECT_EQ(rec[3] << 8 | rec[4], 11);
  uint8_t plain[4];
  modp_decrypt(modp_key1(0x1234), 0x5678, rec.data() + 12, plain, 4);
  EXPECT_EQ(Bytes(plain, plain + 4), (Bytes{0x00, 0x06, 0x00, 0x00}));
  // Without this, a modp_decrypt that changed nothing would let an unscrambled value pass the
  // check above.
  EXPECT_NE(Bytes(rec.begin() + 12, rec.end()), (Bytes{0x00, 0x06, 0x00, 0x00}));
}

// Being disconnected is not reported as an error: each writer returns 0, writes nothing and logs
// one line, hence four lines for four calls. The mark is taken first so that earlier log lines do
// not count.
TEST_F(SessionWritersTest, WritersDropTheirRecordWhileDisconnected) {
  fakenet::g.connected = 0;
  const uint64_t mark = LogMark();
  EXPECT_EQ(NET_SendPing(0), 0);
  EXPECT_EQ(NET_SendCommandCallControl(1, 1, 1), 0);
  const std::string token(40, 't');
  EXPECT_EQ(NET_SendCommandColdBootHelloJWT(1, 2, token.c_str(), 0x1B0D, 0), 0);
  const uint8_t data[100] = {};
  EXPECT_EQ(NET_SendStatsChunk(data, sizeof data, 2, 1, 2), 0);
  EXPECT_TRUE(fakenet::Writes().empty());
  EXPECT_EQ(LogCount(mark, "E/NETWORK_VUDA : Network not connected!\n"), 4);
}

// Here the connection is up and the write itself fails, which callers can tell from the
// disconnected case by the 1.
TEST_F(SessionWritersTest, FailedWriteReturnsOne) {
  fakenet::g.writesFail = true;
  EXPECT_EQ(NET_SendPing(0), 1);
  EXPECT_EQ(NET_SendDisplayName("x"), 1);
  const uint8_t data[10] = {};
  EXPECT_EQ(NET_SendStatsChunk(data, sizeof data, 1, 1, 2), 1);
}

// Unscrambles and inflates every piece; returns the joined data and the command words.
Bytes Reassemble(const std::vector<Bytes> &records, uint32_t key1, uint32_t key2, std::vector<uint16_t> *words) {
  Bytes all;
  for (const Bytes &rec : records) {
    const int length = rec[3] << 8 | rec[4];
    EXPECT_LE(length, kRecordLengthLimit);
    EXPECT_EQ(static_cast<size_t>(length + 5), rec.size());
    words->push_back(fakenet::WordOf(rec));
    // Only what follows the kind and the command word is scrambled, so the word can be read
    // without the keys.
    Bytes z(rec.begin() + 8, rec.end());
    modp_decrypt(modp_key1(key1), key2, z.data(), z.data(), z.size());
    z_stream s{};
    // Adding 16 to the window bits makes zlib expect a gzip wrapper. Each record gets a fresh
    // stream, so every piece must be complete in itself.
    EXPECT_EQ(inflateInit2(&s, 16 + MAX_WBITS), Z_OK);
    // The spare byte lets a piece that is one byte too long inflate and then fail the size check
    // below.
    Bytes out(kStatsPieceMax + 1);
    s.next_in = z.data();
    s.avail_in = static_cast<uInt>(z.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    inflateEnd(&s);
    EXPECT_LE(out.size(), static_cast<size_t>(kStatsPieceMax));
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

TEST_F(SessionWritersTest, StatisticsPiecesArriveWholeAndInOrder) {
  Bytes text(40000);
  // The letters repeat every 10 bytes and shift every 997, so the text compresses well yet varies
  // along its length.
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<uint8_t>("media log "[i % 10] + (i / 997) % 3);
  Bytes noise(40000);
  uint32_t x = 12345;
  // A generator with a fixed seed gives the same poorly compressible bytes in every run; the
  // unsigned multiplication wraps by design.
  for (uint8_t &b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  struct Case {
    const char *name;
    const Bytes *data;
    int type;
    std::vector<uint16_t> words;  // empty: only check data and limits
  };
  // Only type 2 ends with a word of its own, 0x0136 on its last piece; types 1 and 0 repeat one
  // word throughout.
  const Case cases[] = {
      {"last chunk", &text, 2, {0x0135, 0x0135, 0x0136}},
      {"rotated chunk", &text, 1, {0x0135, 0x0135, 0x0135}},
      {"header chunk", &text, 0, {0x0134, 0x0134, 0x0134}},
      {"incompressible last chunk", &noise, 2, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakenet::Reset();
    fakenet::g.connected = 1;
    ASSERT_EQ(NET_SendStatsChunk(c.data->data(), c.data->size(), c.type, 0xAABBCCDD, 0x01020304), 0);
    std::vector<uint16_t> words;
    EXPECT_EQ(Reassemble(fakenet::Writes(), 0xAABBCCDD, 0x01020304, &words), *c.data);
    if (!c.words.empty()) {
      EXPECT_EQ(words, c.words);
    } else {
      // The number of pieces is left open for noise, whose records must also keep to the length
      // limit; only the closing word and those before it are fixed.
      ASSERT_GE(words.size(), 3u);
      EXPECT_EQ(words.back(), 0x0136);
      for (size_t i = 0; i + 1 < words.size(); i++) EXPECT_EQ(words[i], 0x0135);
    }
  }
}

}  // namespace
