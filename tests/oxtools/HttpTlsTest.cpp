// Certificate checks on real handshakes: chains made by the fixture, names, dates, depth.
#include "HttpFixture.h"
#include "TestNetwork.h"

using namespace oxtest;

namespace {

struct CertCase {
  const char *name;
  std::string host;       // given to setServer
  CertSpec leaf;
  int extraIntermediates; // below the fixture's intermediate
  bool unknownRoot;
  int result;
  std::string logged;
};

TEST(HttpTlsTest, CertificateTable) {
  const CertSpec plain{kHost, {}};
  CertSpec expired{kHost, {}};
  expired.notBeforeSeconds = -7200;
  expired.notAfterSeconds = -60;
  CertCase cases[] = {
      {"good chain, name as common name", kHost, plain, 0, false, 0, ""},
      {"name only in subjectAltName", kHost, {"Someone Else", {"x.test", kHost}}, 0, false, 0, ""},
      {"wrong name", kHost, {kOtherHost, {kOtherHost}}, 0, false, -1, "Could not build a SSL session."},
      {"upper-case name", kHost, {"SRV.TEST", {}}, 0, false, -1, ""},
      {"wildcard, one label", "b.wild.test", {"*.wild.test", {}}, 0, false, 0, ""},
      {"wildcard, two labels", "x.b.wild.test", {"*.wild.test", {}}, 0, false, -1, ""},
      {"wildcard, bare domain", "wild.test", {"*.wild.test", {}}, 0, false, -1, ""},
      {"unknown CA", kHost, plain, 0, true, -1, "verify error:num=20:"},
      {"expired", kHost, expired, 0, false, -1, "verify error:num=10:"},
      {"root at depth 5", kHost, plain, 3, false, 0, ""},
      {"root at depth 6", kHost, plain, 4, false, -1, "verify error:num=22:"},
  };
  const Cert otherRoot = MakeCert({"Other Root", {}, true}, nullptr);
  const Cert otherIntermediate = MakeCert({"Other Intermediate", {}, true}, &otherRoot);
  httpGet client;
  client.enable();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogStoreResetForTest();
    // Issuers from the leaf up: extra intermediates, then the fixture's (or an unknown one).
    std::vector<Cert> upper{c.unknownRoot ? otherIntermediate : Intermediate()};
    for (int i = 0; i < c.extraIntermediates; ++i) {
      std::string name = "Extra Intermediate " + std::to_string(i);
      upper.insert(upper.begin(), MakeCert({name, {}, true}, &upper.front()));
    }
    Cert leaf = MakeCert(c.leaf, &upper.front());
    SSL_CTX *ctx = MakeServerContext(leaf, upper);
    ScriptedServer server(443, ctx);
    SSL_CTX_free(ctx);
    ASSERT_EQ(client.setServer(QString::fromStdString(c.host), 443, nullptr), 0);
    server.push(WithLength(200, "Content-Type: text/plain\r\n", "fine"));
    unsigned char buf[8] = {};
    EXPECT_EQ(client.getFile("c", buf, sizeof(buf)), c.result);
    EXPECT_EQ(server.requests().size(), c.result == 0 ? 1u : 0u);
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogContains(c.logged)) << c.logged;
    }
  }
}

}  // namespace
