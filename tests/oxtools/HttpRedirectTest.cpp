// Status lines, redirections and challenges, on a plain connection and over TLS.
#include "HttpFixture.h"
#include "TestNetwork.h"

using namespace oxtest;

namespace {

// A request without CRLF comes back whole, because find then returns npos.
std::string FirstLine(const std::string &request) { return request.substr(0, request.find("\r\n")); }

// The extra text goes in as it is, so it must consist of whole header lines, each ending in CRLF.
// The zero Content-Length tells the client that no body follows, so it need not wait for the
// connection to close.
Answer Redirect(int status, const std::string &location, const std::string &extra = "") {
  return Raw("HTTP/1.1 " + std::to_string(status) + " Moved\r\n" + extra + "Location: " + location +
             "\r\nContent-Length: 0\r\n\r\n");
}
Answer Done() { return WithLength(200, "Content-Type: text/plain\r\n", "done"); }

// One client and one server run through the whole table, so a case also shows that the client
// still works after the failures before it. A result of 0 means the body "done" arrived; any other
// value is the code expected in size while getFile itself returns 1.
TEST(HttpStatusTest, RedirectionChallengeAndStatusTable) {
  ScriptedServer server;
  // The port is known only once the server has bound it, so the absolute Location and the expected
  // Host header are built at run time.
  const std::string self = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char *name;
    std::string url;
    std::vector<Answer> answers;
    int result;
    std::vector<std::string> requestLines;  // first line of every request the server saw
    std::string logged;                     // a line the log must hold ("" = none checked)
  } cases[] = {
      {"absolute path Location", "a/x", {Redirect(302, "/b/c"), Done()}, 0, {"GET /a/x HTTP/1.1", "GET /b/c HTTP/1.1"}, ""},
      {"relative Location", "dir/a?q=1", {Redirect(301, "c.txt"), Done()}, 0,
       {"GET /dir/a?q=1 HTTP/1.1", "GET /dir/c.txt HTTP/1.1"}, ""},
      {"absolute Location with port", "a", {Redirect(307, "http://" + self + "//abs/p"), Done()}, 0,
       {"GET /a HTTP/1.1", "GET /abs/p HTTP/1.1"}, ""},
      {"two redirections followed, the third refused", "r",
       {Redirect(302, "/r1"), Redirect(303, "/r2"), Redirect(308, "/r3")}, -1,
       {"GET /r HTTP/1.1", "GET /r1 HTTP/1.1", "GET /r2 HTTP/1.1"}, "too many redirections !"},
      {"redirection without Location", "n", {Raw("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n")}, -1,
       {"GET /n HTTP/1.1"}, "redirection : no location found !"},
      {"401 Basic", "p", {Raw("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n")}, -104,
       {"GET /p HTTP/1.1"}, "Unsupported authentication type: Basic"},
      {"401 without a challenge", "p", {Raw("HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n")}, -104,
       {"GET /p HTTP/1.1"}, "Can't find WWW-Authenticate: in response header."},
      {"401 with an empty challenge", "p", {Raw("HTTP/1.1 401 No\r\nWWW-Authenticate:\r\n\r\n")}, -104,
       {"GET /p HTTP/1.1"}, "Invalid format of WWW-Authenticate: field."},
      {"407 Negotiate", "p", {Raw("HTTP/1.1 407 No\r\nProxy-Authenticate: Negotiate\r\n\r\n")}, -104,
       {"GET /p HTTP/1.1"}, "Can't find Proxy-Authenticate: in response header."},
      {"204", "s", {Raw("HTTP/1.1 204 No Content\r\n\r\n")}, 204, {"GET /s HTTP/1.1"}, "Error 204"},
      {"404", "s", {Raw("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!")}, 404, {"GET /s HTTP/1.1"}, ""},
      {"400", "s", {Raw("HTTP/1.1 400 Bad\r\nContent-Length: 0\r\n\r\n", true)}, -1, {"GET /s HTTP/1.1"}, ""},
      {"status line without a blank", "s", {Raw("HTTP/1.1\r\n")}, -1, {"GET /s HTTP/1.1"},
       "unexpected http response"},
  };
  httpGet client;
  ASSERT_EQ(client.setServer("127.0.0.1", server.port(), nullptr), 0);
  client.enable();
  // The server never clears its record of requests; this counts those of earlier cases, so that
  // each case looks only at its own.
  size_t seen = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogStoreResetForTest();
    // The answers must be queued before the request goes out: the server closes the connection
    // when it has read a request and finds none waiting.
    for (auto &a : c.answers) server.push(a);
    unsigned char *data = nullptr;
    unsigned size = 0;
    int rc = client.getFile(QString::fromStdString(c.url), &data, &size);
    if (c.result == 0) {
      ASSERT_EQ(rc, 0);
      // The body is compared by its size, not as a C string. The buffer belongs to the caller, who
      // releases it with free.
      EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), "done");
      free(data);
    } else {
      EXPECT_EQ(rc, 1);
      // On failure size carries the code. The cast brings negative ones back: -104 stored in an
      // unsigned reads as 4294967192 until it is converted to int.
      EXPECT_EQ(static_cast<int>(size), c.result);
    }
    auto reqs = server.requests();
    // The exact count also proves what was not sent: three redirections lead to three requests, so
    // "/r3" was never asked for. It has to hold before the loop below indexes into reqs.
    ASSERT_EQ(reqs.size(), seen + c.requestLines.size());
    for (size_t i = 0; i < c.requestLines.size(); ++i) EXPECT_EQ(FirstLine(reqs[seen + i]), c.requestLines[i]);
    if (c.result == 0) {
      EXPECT_NE(reqs.back().find("\r\nHost: " + self + "\r\n"), std::string::npos);
    }
    seen = reqs.size();
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogContains(c.logged)) << c.logged;
    }
  }
}

// A cookie set in clear goes back in clear to the same host (another host never gets it:
// HttpsRedirectTest.TargetsTable).
TEST(HttpStatusTest, CookieFromAPlainRedirectionGoesBackToTheSameHost) {
  ScriptedServer server;
  httpGet client;
  ASSERT_EQ(client.setServer("127.0.0.1", server.port(), nullptr), 0);
  client.enable();
  server.push(Redirect(302, "/next", "Set-Cookie: sid=abc; Path=/\r\n"));
  server.push(Done());
  unsigned char buf[8];
  EXPECT_EQ(client.getFile("c", buf, sizeof(buf)), 0);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[1].find("\r\nCookie: sid=abc\r\n"), std::string::npos);
}

// An upload answered with a redirection fails with that status: the GET that would follow
// stores nothing and would pass for a stored upload.
TEST(HttpStatusTest, RedirectedUploadFails) {
  unsigned char body[] = {'x', 'y'};
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // A new server and client for each status keep the count of one request and the log free of
    // the previous round.
    ScriptedServer server;
    httpGet client;
    ASSERT_EQ(client.setServer("127.0.0.1", server.port(), nullptr), 0);
    client.enable();
    LogStoreResetForTest();
    server.push(Redirect(status, "/stored"));
    // This answer should stay unused. It is queued so that a wrongly followed redirection would
    // succeed and show up as a second request.
    server.push(Done());
    Recorder rec;
    client.postBinary("rec/r.1.terminated", body, 2, "Authorization: Bearer t", Recorder::Callback, &rec);
    // The outcome arrives through the callback, so the test must wait for it before it reads the
    // recorder.
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_TRUE(rec.outcomes()[0].failed);
    // As with getFile, the size of a failed transfer holds the status, not a number of bytes.
    EXPECT_EQ(static_cast<int>(rec.outcomes()[0].size), status);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(FirstLine(reqs[0]), "POST /rec/r.1.terminated HTTP/1.1");
    EXPECT_TRUE(LogContains("Error " + std::to_string(status)));
  }
}

// ---- over TLS (the configured server is srv.test:443) ----

class HttpsRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SSL_CTX *ctx = ServerContext(Leaf({kHost}));
    server = std::make_unique<ScriptedServer>(443, ctx);
    // The server took its own reference to the context in its constructor, so this one can be
    // dropped at once.
    SSL_CTX_free(ctx);
    ASSERT_EQ(client.setServer(kHost, 443, nullptr), 0);
    client.enable();
  }
  std::unique_ptr<ScriptedServer> server;
  httpGet client;
};

// Each case sends the client from the configured server to a second one. The cookie follows the
// host name, not the port: srv.test on another port gets it, other.test does not.
TEST_F(HttpsRedirectTest, TargetsTable) {
  struct Case {
    const char *name;
    std::vector<std::string> targetNames;  // certificate names of the target server; empty = plain target
    std::string location;                  // with {port} for the target's port
    std::string setCookie;
    int result;
    std::string hostHeader;  // of the redirected request
    bool cookieSent;
  } cases[] = {
      {"to another https host", {kOtherHost}, "https://other.test:{port}/t", "Set-Cookie: sid=abc\r\n", 0,
       "other.test:{port}", false},
      {"to the same host on another port, cookie kept", {kHost}, "https://srv.test:{port}/t",
       "Set-Cookie: sid=abc; Secure\r\n", 0, "srv.test:{port}", true},
      {"target certificate names only the configured host", {kHost}, "https://other.test:{port}/t", "", -1, "", false},
      {"down to http refused", {}, "http://srv.test:{port}/t", "", -1, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScriptedServer> target;
    if (c.targetNames.empty()) {
      target = std::make_unique<ScriptedServer>();
    } else {
      SSL_CTX *ctx = ServerContext(Leaf(c.targetNames));
      // Port 0 lets the kernel pick a free port, which is why the table can only hold a {port}
      // marker.
      target = std::make_unique<ScriptedServer>(0, ctx);
      SSL_CTX_free(ctx);
    }
    auto fill = [&](std::string s) {
      size_t at = s.find("{port}");
      if (at != std::string::npos) s.replace(at, 6, std::to_string(target->port()));
      return s;
    };
    server->push(Redirect(302, fill(c.location), c.setCookie));
    target->push(Done());
    unsigned char buf[8] = {};
    EXPECT_EQ(client.getFile("start", buf, sizeof(buf)), c.result);
    if (c.result == 0) {
      ASSERT_EQ(target->requests().size(), 1u);
      const std::string req = target->requests()[0];
      EXPECT_EQ(FirstLine(req), "GET /t HTTP/1.1");
      EXPECT_NE(req.find("\r\nHost: " + fill(c.hostHeader) + "\r\n"), std::string::npos);
      EXPECT_EQ(req.find("\r\nCookie: sid=abc\r\n") != std::string::npos, c.cookieSent);
    } else {
      // A refusal must come before any request leaves: a wrong certificate name stops at the
      // handshake, and a step down from https to http is not followed.
      EXPECT_TRUE(target->requests().empty());
    }
  }
}

TEST_F(HttpsRedirectTest, LocationWithoutPortUsesTheObjectPortWithTls) {
  server->push(Redirect(301, "https://srv.test/again"));
  server->push(Done());
  unsigned char buf[8] = {};
  EXPECT_EQ(client.getFile("first", buf, sizeof(buf)), 0);
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(FirstLine(server->requests()[1]), "GET /again HTTP/1.1");
  // The redirected request opens a new connection although host and port are the same.
  EXPECT_EQ(server->connections(), 2);
}

TEST_F(HttpsRedirectTest, SecretsNeverReachTheLog) {
  LogStoreResetForTest();
  server->push(Redirect(302, "/in", "Set-Cookie: sid=c00kieval; HttpOnly\r\n"));
  server->push(WithLength(200, "Set-Cookie: other=c00kieval2\r\nContent-Type: text/plain\r\n", "done"));
  unsigned char *data = nullptr;
  unsigned size = 0;
  ASSERT_EQ(client.getFileAuthenticated("pic", &data, &size, "Authorization: Bearer s3cr3tvalue"), 0);
  free(data);
  ASSERT_EQ(server->requests().size(), 2u);
  // The credentials must really have been on the wire; otherwise their absence from the log would
  // prove nothing.
  EXPECT_NE(server->requests()[0].find("Bearer s3cr3tvalue"), std::string::npos);
  EXPECT_NE(server->requests()[1].find("Cookie: sid=c00kieval\r\n"), std::string::npos);
  // Shows that logging took place, since the two checks below would also pass on an empty log.
  // Looking for "c00kieval" covers the second cookie too, as it begins with the same text.
  EXPECT_TRUE(LogContains("httpGet line_input"));
  EXPECT_FALSE(LogContains("s3cr3tvalue"));
  EXPECT_FALSE(LogContains("c00kieval"));
}

TEST_F(HttpsRedirectTest, DroppedConnectionIsRemadeWithTls) {
  server->push(Done());
  // An answer without pieces that closes afterwards: the server reads the second request and hangs
  // up without sending a byte. The client has to repeat it on a new connection, where the third
  // answer waits.
  server->push(Answer{{}, true});
  server->push(Done());
  unsigned char buf[8] = {};
  EXPECT_EQ(client.getFile("1", buf, sizeof(buf)), 0);
  EXPECT_EQ(client.getFile("2", buf, sizeof(buf)), 0);
  EXPECT_EQ(server->connections(), 2);
  // A retry in clear would have failed the server's handshake and been counted here.
  EXPECT_EQ(server->handshakeFailures(), 0);
}

}  // namespace
