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

// TLS follows what the caller asks for, not the port: a server set with `tls` is spoken to
// over TLS on any port (and a plain server then fails the handshake, nothing is sent in
// clear); without it only 443 means TLS.
TEST(HttpTlsTest, TlsOnAnyPortWhenAsked) {
  struct Case {
    const char *name;
    int port;  // 0: an ephemeral port
    bool serverTls;
    bool askTls;
    int result;
    size_t requests;
  } cases[] = {
      {"tls asked, port 8443", 8443, true, true, 0, 1},
      {"tls asked, ephemeral port", 0, true, true, 0, 1},
      {"tls asked, 443", 443, true, true, 0, 1},
      {"tls not asked, 443", 443, true, false, 0, 1},
      {"tls asked, plain server on 8080", 8080, false, true, -1, 0},
      {"plain on 8080", 8080, false, false, 0, 1},
  };
  httpGet client;
  client.enable();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX *ctx = c.serverTls ? ServerContext(Leaf({kHost})) : nullptr;
    ScriptedServer server(c.port, ctx);
    if (ctx) SSL_CTX_free(ctx);
    ASSERT_EQ(client.setServer(kHost, server.port(), nullptr, c.askTls), 0);
    server.push(WithLength(200, "Content-Type: text/plain\r\n", "fine"));
    unsigned char buf[8] = {};
    EXPECT_EQ(client.getFile("c", buf, sizeof(buf)), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(reinterpret_cast<char *>(buf), "fine");
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(server.handshakeFailures(), 0);
  }
}

}  // namespace
