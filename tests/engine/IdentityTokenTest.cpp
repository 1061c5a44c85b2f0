/*
 * Checks how a token's claims become the process-wide identity in VudaParams and SM_TokenFlags,
 * and what the calls built on that do: registering, starting a new connection record and making a
 * test token. SM_setJWT returns the user type, or -1 for a refused token, which must leave the
 * former identity as it was. Since the state is global, the fixture resets it before each test,
 * and the table tests reset it again for each case. Commands are caught by a poster and log output
 * is read back from the log's slots.
 */
#include "vuda/internal/sm_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/LogStore.h"
#include "plv_deployment.h"
#include "vuda/internal/vuda_base64.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_timesrc.h"

namespace {

// The string is built up to the encoder's terminator, which is enough because encoded text has no
// zero bytes.
std::string B64Url(const std::string &s) {
  std::vector<char> out(VUDA_base64_encoded_size(s.size()));
  VUDA_base64url_encode(reinterpret_cast<const unsigned char *>(s.data()), s.size(), out.data());
  return out.data();
}

// Joins header, payload and signature with dots. The payload goes in as given, so cases can pass
// broken JSON, and the signature is fixed text that is not computed from the rest.
std::string Token(const std::string &payload, const std::string &sig = "c2lnbmF0dXJl") {
  return B64Url("{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + "." + B64Url(payload) + "." + sig;
}

// g_LogInd is the index the next line will get, so the newest line is one before it; 0 means
// nothing was logged.
std::string LastLogLine() {
  const uint64_t n = g_LogInd.load();
  if (n == 0) return "";
  char buf[kLogLineSize];
  LogReadSlot(LogSlotOf(n - 1), buf);
  return buf;
}

// The poster is a plain function, which cannot carry a fixture object, so Post and the list it
// fills are static. Being static, the list outlives a test and has to be cleared in SetUp.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VUDA_ParamsResetForTest();
    SM_SetInternalCmdPoster(nullptr);
    posted.clear();
  }
  void TearDown() override { SM_SetInternalCmdPoster(nullptr); }
  static std::vector<uint16_t> posted;
  static int Post(uint16_t cmd) {
    posted.push_back(cmd);
    return 0;
  }
};
std::vector<uint16_t> IdentityTest::posted;

struct ClaimCase {
  const char *name;
  std::string payload;
  // Doubles as the expected userType; below 0 the token is refused and the fields after it are not
  // looked at.
  int result;
  const char *uid;  // expected when accepted
  const char *pid;
  int core;
  // Expected for both recordingAllowed and hostingAllowed.
  int recording;
};

// uid and typ must be there as texts, and typ must match in full: "int" gives 0, "acd" and "ext"
// give 1, "test" gives 0x66. Only keys of the outermost object count, and of equal keys the first.
// A missing cor becomes -1, but one that does not fit an int refuses the whole token.
TEST_F(IdentityTest, ClaimTable) {
  // 128 characters is the longest uid accepted; the table also tries 129.
  const std::string uid128(128, 'u');
  // The pid is kept as five characters: 42 becomes "00042" and a missing one, taken as -1,
  // "-0001". Longer numbers keep their first five characters after leading zeros are dropped, so
  // 100000 becomes "10000" and -2147483648 becomes "-2147".
  const ClaimCase cases[] = {
      {"internal user", R"({"uid":"alice","typ":"int","pid":42,"cor":7})", 0, "alice", "00042", 7, 1},
      {"agent", R"({"uid":"a1","typ":"acd","pid":1,"cor":1})", 1, "a1", "00001", 1, 0},
      {"external", R"({"uid":"e1","typ":"ext","pid":99999,"cor":0})", 1, "e1", "99999", 0, 0},
      {"test user", R"({"uid":"t","typ":"test"})", 0x66, "t", "-0001", -1, 0},
      {"no pid, no cor", R"({"uid":"n","typ":"int"})", 0, "n", "-0001", -1, 1},
      {"spaces around colons", "{ \"uid\" : \"s\" ,\n \"typ\" :\"int\", \"cor\" : -3 }", 0, "s", "-0001", -3, 1},
      {"negative pid in range", R"({"uid":"p","typ":"int","pid":-9999})", 0, "p", "-9999", -1, 1},
      {"uid of 128", "{\"uid\":\"" + uid128 + "\",\"typ\":\"int\"}", 0, uid128.c_str(), "-0001", -1, 1},
      {"decoy key record before cor", R"({"record":"x","uid":"d","typ":"int","cor":3})", 0, "d", "-0001", 3, 1},
      {"decoy value names a claim", R"({"x":"uid","note":"typ","uid":"real","typ":"ext"})", 1, "real", "-0001", -1, 0},
      {"claims inside nested objects are not keys", R"({"ctx":{"uid":"evil","typ":"int"},"uid":"good","typ":"ext"})",
       1, "good", "-0001", -1, 0},
      {"first of equal keys counts", R"({"uid":"one","uid":"two","typ":"int"})", 0, "one", "-0001", -1, 1},
      {"quoted number is no number", R"({"uid":"q","typ":"int","pid":"42","cor":"5"})", 0, "q", "-0001", -1, 1},
      {"typ that begins with int", R"({"uid":"x","typ":"internal"})", -1, nullptr, nullptr, 0, 0},
      {"typ prefix of int", R"({"uid":"x","typ":"in"})", -1, nullptr, nullptr, 0, 0},
      {"typ not a text", R"({"uid":"x","typ":1})", -1, nullptr, nullptr, 0, 0},
      {"no typ", R"({"uid":"x"})", -1, nullptr, nullptr, 0, 0},
      {"no uid", R"({"typ":"int"})", -1, nullptr, nullptr, 0, 0},
      {"uid not a text", R"({"uid":12,"typ":"int"})", -1, nullptr, nullptr, 0, 0},
      {"uid of 129", "{\"uid\":\"" + uid128 + "u\",\"typ\":\"int\"}", -1, nullptr, nullptr, 0, 0},
      {"pid one past the field", R"({"uid":"x","typ":"int","pid":100000})", 0, "x", "10000", -1, 1},
      {"six-digit pid keeps its first five", R"({"uid":"x","typ":"int","pid":123456})", 0, "x", "12345", -1, 1},
      {"pid one past the field, negative", R"({"uid":"x","typ":"int","pid":-10000})", 0, "x", "-1000", -1, 1},
      {"pid of the smallest int", R"({"uid":"x","typ":"int","pid":-2147483648})", 0, "x", "-2147", -1, 1},
      {"pid beyond any int", R"({"uid":"x","typ":"int","pid":-000987654321098765432})", 0, "x", "-9876", -1, 1},
      {"cor beyond int", R"({"uid":"x","typ":"int","cor":2147483648})", -1, nullptr, nullptr, 0, 0},
      {"cor far beyond int", R"({"uid":"x","typ":"int","cor":99999999999999999999999})", -1, nullptr, nullptr, 0, 0},
      {"not an object", R"(["uid","x","typ","int"])", -1, nullptr, nullptr, 0, 0},
      {"empty payload", "", -1, nullptr, nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VUDA_ParamsResetForTest();
    // A marker that shows whether a refused token touched the identity.
    std::strcpy(VudaParams.userId, "previous");
    const int r = SM_setJWT(Token(c.payload).c_str());
    EXPECT_EQ(r, c.result);
    if (c.result < 0) {
      EXPECT_STREQ(VudaParams.userId, "previous");
      EXPECT_STREQ(VudaParams.token, "");
      continue;
    }
    EXPECT_STREQ(VudaParams.userId, c.uid);
    EXPECT_EQ(VudaParams.userType, c.result);
    EXPECT_STREQ(VudaParams.pid, c.pid);
    EXPECT_EQ(VudaParams.corePlatform, c.core);
    EXPECT_EQ(SM_TokenFlags.recordingAllowed, c.recording);
    EXPECT_EQ(SM_TokenFlags.hostingAllowed, c.recording);
    EXPECT_EQ(std::string(VudaParams.token), Token(c.payload));
  }
}

TEST_F(IdentityTest, OptionalTextClaims) {
  const struct {
    const char *name;
    std::string extra;
    // A null ftr stands for the cut text of 128 letters, which the check below builds.
    const char *ftr, *mpi, *dcu, *mcu;
    int acu;
  } cases[] = {
      {"none keeps the old values", "", "oldftr", "oldmpi", "olddcu", "oldmcu", 0},
      {"all set", R"(,"ftr":"f1","mpi":"m1","dcu":"d1","mcu":"c1","acu":"yes")", "f1", "m1", "d1", "c1", 1},
      {"dcu keeps what follows the last slash", R"(,"dcu":"https://h/a/b/room42")", "oldftr", "oldmpi", "room42",
       "oldmcu", 0},
      {"dcu ending in a slash", R"(,"dcu":"a/")", "oldftr", "oldmpi", "", "oldmcu", 0},
      {"non-text values are ignored", R"(,"ftr":1,"mpi":null,"acu":true)", "oldftr", "oldmpi", "olddcu", "oldmcu", 0},
      {"long text is cut to 128", ",\"ftr\":\"" + std::string(200, 'f') + "\"", nullptr, "oldmpi", "olddcu",
       "oldmcu", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VUDA_ParamsResetForTest();
    // Set after the reset, so that a value that was kept can be told from one that was cleared.
    std::strcpy(VudaParams.ftr, "oldftr");
    std::strcpy(VudaParams.mpi, "oldmpi");
    std::strcpy(VudaParams.dcu, "olddcu");
    std::strcpy(VudaParams.mcu, "oldmcu");
    // extra brings its own leading comma, so an empty one still leaves valid JSON.
    ASSERT_EQ(SM_setJWT(Token(R"({"uid":"u","typ":"ext")" + c.extra + "}").c_str()), 1);
    EXPECT_EQ(std::string(VudaParams.ftr), c.ftr ? std::string(c.ftr) : std::string(128, 'f'));
    EXPECT_STREQ(VudaParams.mpi, c.mpi);
    EXPECT_STREQ(VudaParams.dcu, c.dcu);
    EXPECT_STREQ(VudaParams.mcu, c.mcu);
    EXPECT_EQ(SM_TokenFlags.acu, c.acu);
  }
}

TEST_F(IdentityTest, TokenLengthAndShape) {
  // The empty signature leaves head ending in a dot, so the letters added next lengthen the
  // signature alone. The claims stay the same and only the length, 3072 against 3073, decides.
  const std::string head = Token(R"({"uid":"len","typ":"int"})", "");
  const std::string t3072 = head + std::string(3072 - head.size(), 'A');
  const std::string t3073 = t3072 + "A";
  ASSERT_EQ(t3072.size(), 3072u);
  EXPECT_EQ(SM_setJWT(t3072.c_str()), 0);
  EXPECT_EQ(std::string(VudaParams.token), t3072);
  EXPECT_EQ(SM_setJWT(t3073.c_str()), -1);
  // The refused longer token must not have replaced the stored one.
  EXPECT_EQ(std::string(VudaParams.token), t3072);
  EXPECT_EQ(SM_setJWT("no-dot-anywhere"), -1);
  EXPECT_EQ(SM_setJWT(""), -1);
  EXPECT_EQ(SM_setJWT(nullptr), -1);
  // The payload is decoded up to the '.' before the signature only.
  EXPECT_EQ(SM_setJWT(("x." + B64Url(R"({"uid":"sig","typ":"int"})") + ".AAAA").c_str()), 0);
  EXPECT_STREQ(VudaParams.userId, "sig");
}

// The second token has valid claims apart from its unknown typ. Any field stored before typ was
// checked would show up here as a mixed identity.
TEST_F(IdentityTest, RefusedTokenLeavesThePreviousIdentityWhole) {
  const std::string good = Token(R"({"uid":"alice","typ":"int","pid":7,"cor":12,"mpi":"m","acu":"1"})");
  ASSERT_EQ(SM_setJWT(good.c_str()), 0);
  // Everything but typ would change.
  const std::string bad = Token(R"({"uid":"mallory","typ":"admin","pid":9,"cor":1,"mpi":"x"})");
  EXPECT_EQ(SM_setJWT(bad.c_str()), -1);
  EXPECT_STREQ(VudaParams.userId, "alice");
  EXPECT_STREQ(VudaParams.pid, "00007");
  EXPECT_EQ(VudaParams.corePlatform, 12);
  EXPECT_EQ(VudaParams.userType, 0);
  EXPECT_STREQ(VudaParams.mpi, "m");
  EXPECT_EQ(SM_TokenFlags.recordingAllowed, 1);
  EXPECT_EQ(SM_TokenFlags.acu, 1);
  EXPECT_EQ(std::string(VudaParams.token), good);
}

// An accepted token posts one command and returns its user type, here 1. A refused one posts
// nothing, and its error must be the newest log line.
TEST_F(IdentityTest, RegisterPostsOnlyAcceptedTokens) {
  SM_SetInternalCmdPoster(Post);
  EXPECT_EQ(VUDA_RegisterJWT(Token(R"({"uid":"a","typ":"ext"})").c_str()), 1);
  EXPECT_EQ(posted, std::vector<uint16_t>{VUDA_REGISTERJWT});
  EXPECT_EQ(VUDA_RegisterJWT("bad"), -1);
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(LastLogLine(), "E/VUDA_VUDA : VUDA_RegisterJWT : bad JWT !\n");
}

uint64_t FixedWall() { return 1700000000123ull; }

// A null token is fine here, unlike in SM_setJWT: the record is started anew without an identity
// being set. With a token, a refusal turns into -1 and a log line naming this function.
TEST_F(IdentityTest, ResetConnectionLogsStartsANewRecord) {
  const VUDA_TimeSource_t src{nullptr, FixedWall};
  VUDA_SetTimeSource(&src);
  std::strcpy(VudaParams.bundleId, "stale");
  EXPECT_EQ(VUDA_ResetConnectionLogs(nullptr, 5), 0);
  EXPECT_STREQ(VudaParams.bundleId, "");
  // The clock value needs more than 32 bits; startTime keeps the low 32, which is 3487918203.
  EXPECT_EQ(VudaParams.startTime, static_cast<uint32_t>(1700000000123ull));
  EXPECT_EQ(VudaParams.capabilities, 0x1B0Du);
  EXPECT_EQ(VudaParams.connectionFlags, 5);
  EXPECT_EQ(VUDA_ResetConnectionLogs(Token(R"({"uid":"r","typ":"int"})").c_str(), 0), 0);
  EXPECT_STREQ(VudaParams.userId, "r");
  EXPECT_EQ(VUDA_ResetConnectionLogs("bad", 0), -1);
  EXPECT_EQ(LastLogLine(), "E/VUDA_VUDA : VUDA_ResetConnectionLogs : bad JWT !\n");
  // src lives on this test's stack, so it must not stay installed after the return.
  VUDA_SetTimeSource(nullptr);
}

// Takes the built token apart, recomputes its signature with OpenSSL, and then feeds it to
// SM_setJWT to show that builder and reader agree.
TEST_F(IdentityTest, TestTokenIsSignedAndAccepted) {
  const uint32_t now = 1700000000;
  char token[VUDA_TOKEN_MAX + 1];
  const int n = SM_BuildTestJWT("tester", "conf9", 12, now, token, sizeof token);
  ASSERT_GT(n, 0);
  const std::string t(token, n);
  // Base64url text has no dots, so the last one separates the signature from the signed part.
  const size_t dot2 = t.rfind('.');
  ASSERT_NE(dot2, std::string::npos);

  // Independent check of the HS256 signature with the deployment's key text.
  const std::string key = std::string(PLV_TEST_JWT_KEY_TEXT) + std::to_string(now + 300);
  unsigned char mac[32];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(t.data()),
       dot2, mac, &macLen);
  ASSERT_EQ(macLen, 32u);
  EXPECT_EQ(t.substr(dot2 + 1), B64Url(std::string(reinterpret_cast<char *>(mac), 32)));
  EXPECT_EQ(t.substr(0, t.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  // Compared as encoded text, so the order of the claims and the lack of spaces count as well.
  EXPECT_EQ(t.substr(t.find('.') + 1, dot2 - t.find('.') - 1),
            B64Url("{\"uid\":\"tester\",\"exp\":1700000300,\"typ\":\"test\",\"pid\":99999,\"cor\":12,\"mvs\":\"conf9\"}"));

  EXPECT_EQ(SM_setJWT(token), 0x66);
  EXPECT_STREQ(VudaParams.userId, "tester");
  EXPECT_STREQ(VudaParams.pid, "99999");
  EXPECT_EQ(VudaParams.corePlatform, 12);
  // 20 bytes cannot hold even the encoded header of 36 characters, so the builder has to refuse.
  EXPECT_EQ(SM_BuildTestJWT("tester", nullptr, 1, now, token, 20), -1);
}

TEST_F(IdentityTest, RegisterForTestKeepsTheTokenOutOfTheLog) {
  SM_SetInternalCmdPoster(Post);
  // Taken before the call, so that the scan below covers just the lines it adds.
  const uint64_t before = g_LogInd.load();
  EXPECT_EQ(VUDA_RegisterForTest(nullptr, nullptr, 3), 0x66);
  EXPECT_EQ(posted, std::vector<uint16_t>{VUDA_REGISTERJWT});
  EXPECT_EQ(std::strncmp(VudaParams.userId, "TestUser", 8), 0);
  // The token's first 20 characters, enough to spot a log line that contains the token from its
  // start.
  const std::string payloadB64 = std::string(VudaParams.token).substr(0, 20);
  for (uint64_t i = before; i < g_LogInd.load(); ++i) {
    char buf[kLogLineSize];
    LogReadSlot(LogSlotOf(i), buf);
    EXPECT_EQ(std::strstr(buf, payloadB64.c_str()), nullptr) << buf;
  }
}

}  // namespace
