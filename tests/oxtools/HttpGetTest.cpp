// The object, its queue and engine thread, the request texts and the connection rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "HttpFixture.h"
#include "TestNetwork.h"

using namespace oxtest;

namespace {

const std::string kUA = "User-Agent: Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko\r\n";

Answer Ok(const std::string &body = "ok") { return WithLength(200, "Content-Type: text/plain\r\n", body); }

// A port on 127.0.0.1 with nobody listening.
int ClosedPort() {
  // Binding to port 0 lets the system pick a free port, which getsockname then reads back. The
  // socket never listens and is closed at once, so a connection to that port is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Collects the codes under a mutex, so that the handler may run on another thread than the test.
struct ErrorLog {
  std::mutex mutex;
  std::vector<int> codes;
  static void Handler(void *arg, int code) {
    auto *self = static_cast<ErrorLog *>(arg);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->codes.push_back(code);
  }
};

class HttpGetTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so `rec` goes before `client`. A test must therefore
  // have seen all its callbacks, or have destroyed the client itself, before it ends.
  ScriptedServer server;
  std::unique_ptr<httpGet> client = std::make_unique<httpGet>();
  Recorder rec;
  // Declared after the server because its initialiser asks for the server's port.
  std::string hostPort = "127.0.0.1:" + std::to_string(server.port());

  void SetUp() override {
    ASSERT_EQ(client->setServer("127.0.0.1", server.port(), nullptr), 0);
    client->enable();
  }
};

TEST_F(HttpGetTest, RequestTextsPerKindByteForByte) {
  // The NUL in the middle shows that the part is sent by its length and not as a C string.
  unsigned char part[] = {'P', 0, 'Q'};
  unsigned char bin[] = {1, 2, 3, 4};
  std::string host = "Host: " + hostPort + "\r\n";
  // The lengths count bytes. The form "a=\xc3\xa9&b=2" has 8, its accented letter taking two. The
  // multipart body has 161: 24 for the opening boundary line, 64 for the disposition line, 42 for
  // the type line with the empty line, 3 for the data and 28 for the closing boundary with its
  // line breaks.
  struct Case {
    const char *name;
    std::function<void()> queue;
    std::string expected;
  } cases[] = {
      {"kind 0", [&] { client->addFile("a/b.txt?x=1", Recorder::Callback, &rec); },
       "GET /a/b.txt?x=1 HTTP/1.1\r\n" + host + kUA + "Connection: Keep-Alive\r\n\r\n"},
      {"kind 0 with header",
       [&] { client->addFileAuthenticated("pic", Recorder::Callback, &rec, "X-A: 1\r\nX-B: 2"); },
       "GET /pic HTTP/1.1\r\n" + host + kUA + "X-A: 1\r\nX-B: 2\r\nConnection: Keep-Alive\r\n\r\n"},
      {"kind 1", [&] { client->putFile("form", QString::fromUtf8("a=\xc3\xa9&b=2"), Recorder::Callback, &rec); },
       "POST /form HTTP/1.1\r\n" + host + kUA +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 8\r\nConnection: Keep-Alive\r\n\r\n"
           "a=\xc3\xa9&b=2"},
      {"kind 2", [&] { client->putFileMultiForm("up", "field", "f.bin", part, 3, Recorder::Callback, &rec); },
       "POST /up HTTP/1.1\r\n" + host + kUA +
           "Content-Type: multipart/form-data; boundary=aceeDDDF55204342142f\r\nContent-Length: 161\r\n"
           "Connection: Keep-Alive\r\n\r\n"
           "--aceeDDDF55204342142f\r\nContent-Disposition: form-data; name=\"field\"; filename=\"f.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           std::string("P\0Q", 3) + "\r\n--aceeDDDF55204342142f--\r\n"},
      {"kind 4", [&] { client->postBinary("rec", bin, 4, "X-K: v", Recorder::Callback, &rec); },
       "POST /rec HTTP/1.1\r\n" + host + kUA +
           "Content-Type: application/octet-stream\r\nContent-Length: 4\r\nX-K: v\r\nConnection: Close\r\n\r\n" +
           std::string("\1\2\3\4", 4)},
  };
  size_t n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is scripted before the request is queued, and each round waits for its own
    // outcome, so request n - 1 belongs to this case.
    server.push(Ok());
    c.queue();
    ++n;
    ASSERT_TRUE(rec.waitFor(n));
    ASSERT_TRUE(server.waitForRequests(n));
    EXPECT_EQ(server.requests()[n - 1], c.expected);
    EXPECT_FALSE(rec.outcomes()[n - 1].failed);
  }
  // The sync form POST with a header uses kind 3.
  server.push(Ok("answer"));
  // Zero-filled, so the comparison as a C string below finds an end behind the six bytes of
  // "answer".
  unsigned char answer[32] = {};
  EXPECT_EQ(client->putFileAuthenticated("f3", "k=v", answer, sizeof(answer), "X-H: h"), 0);
  EXPECT_EQ(server.requests().back(),
            "POST /f3 HTTP/1.1\r\n" + host + kUA +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\nX-H: h\r\n"
                "Connection: Keep-Alive\r\n\r\nk=v");
  EXPECT_STREQ(reinterpret_cast<char *>(answer), "answer");
}

// Both requests go out one after the other, and a count of one connection at the end shows that
// the second reused the first's. The caller frees the returned data after each.
TEST_F(HttpGetTest, TwoRequestsShareOneKeptAliveConnection) {
  server.push(Ok("one"));
  server.push(Ok("two"));
  unsigned char *data = nullptr;
  unsigned size = 0;
  ASSERT_EQ(client->getFile("1", &data, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), "one");
  free(data);
  ASSERT_EQ(client->getFile("2", &data, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), "two");
  free(data);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpGetTest, DisableEndsQueuedRequestsInOrderAfterTheRunningOne) {
  platform::Semaphore gate;
  // The gate holds the answer back, which keeps the first request running while the others are
  // queued and the client is disabled.
  server.push(Answer{{Piece{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", 0, &gate}}});
  struct Tagged {
    Recorder *rec;
    int tag;
    std::vector<int> *order;
    std::mutex *m;
  };
  std::vector<int> order;
  std::mutex m;
  auto cb = [](void *arg, unsigned char *data, unsigned size) -> int {
    auto *t = static_cast<Tagged *>(arg);
    {
      std::lock_guard<std::mutex> lock(*t->m);
      // Stores the tag as positive for data and negative for an ended request. This must come
      // before Recorder::Callback, which frees the data and may wake the test, and the test then
      // reads `order` without this mutex.
      t->order->push_back(data ? t->tag : -t->tag);
    }
    return Recorder::Callback(t->rec, data, size);
  };
  Tagged tags[4] = {{&rec, 1, &order, &m}, {&rec, 2, &order, &m}, {&rec, 3, &order, &m}, {&rec, 4, &order, &m}};
  client->addFile("running", cb, &tags[0]);
  // Makes sure that the first request has left the queue; otherwise disable() could end it along
  // with the others.
  ASSERT_TRUE(server.waitForRequests(1));
  for (int i = 1; i < 4; ++i) client->addFile("queued", cb, &tags[i]);
  // Disabled before the gate opens, so that the engine finds the client disabled when it finishes
  // the running request and cannot start the next.
  client->disable();
  gate.signal();
  ASSERT_TRUE(rec.waitFor(4));
  EXPECT_EQ(order, (std::vector<int>{1, -2, -3, -4}));
  auto out = rec.outcomes();
  EXPECT_EQ(out[0].raw, "body");
  // An ended request reports -1 through the unsigned size, hence the cast back.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(static_cast<int>(out[i].size), -1);
  EXPECT_EQ(server.requests().size(), 1u);
  // Refused while disabled, in each form.
  int result = 0;
  platform::Semaphore done;
  client->addFile("x", QString("/tmp/none"), &done, &result);
  EXPECT_EQ(result, -1);
  // The semaphore is already signalled when the refused call returns, so a caller that waits on it
  // does not hang.
  EXPECT_EQ(done.tryWait(), true);
  EXPECT_EQ(client->putFile("x", "p", Recorder::Callback, &rec), -1);
  EXPECT_EQ(client->postBinary("x", nullptr, 0, "", Recorder::Callback, &rec), -1);
  unsigned char *data = nullptr;
  unsigned size = 0;
  EXPECT_EQ(client->getFile("x", &data, &size), -1);
  unsigned char buf[4];
  EXPECT_EQ(client->putFile("x", "p", buf, 4), -1);
  // This form returns no result, so its refusal arrives through the callback, as the fifth
  // outcome.
  client->addFile("x", Recorder::Callback, &rec);
  ASSERT_TRUE(rec.waitFor(5));
  EXPECT_TRUE(rec.outcomes()[4].failed);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpGetTest, DestructorServesTheRunningRequestAndEndsTheRest) {
  platform::Semaphore gate;
  server.push(Answer{{Piece{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, &gate}}});
  client->addFile("running", Recorder::Callback, &rec);
  ASSERT_TRUE(server.waitForRequests(1));
  client->addFile("q1", Recorder::Callback, &rec);
  client->addFile("q2", Recorder::Callback, &rec);
  // Clears the log so that the wait below can match only a line written by this destructor.
  LogStoreResetForTest();
  // The destructor waits for the running request, which the gate still holds. Run on the test's
  // own thread it would block before the gate could be opened.
  std::thread destroyer([&] { client.reset(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The gate opens only once the destructor has begun, so the two queued requests are still
  // waiting at that point. The deadline keeps a missing log line from hanging the test.
  while (!LogContains("httpGet::~httpGet begin.") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gate.signal();
  destroyer.join();
  // Every callback ran before the destructor returned.
  auto out = rec.outcomes();
  // Read without waitFor on purpose: a callback still to come after the join would show up as a
  // missing outcome.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].raw, "ok");
  EXPECT_TRUE(out[1].failed);
  EXPECT_TRUE(out[2].failed);
}

TEST_F(HttpGetTest, WaitForCompletionWaitsForTheRequestQueuedJustBefore) {
  EXPECT_EQ(client->waitforcompletion(), 0);  // idle engine: at once, nothing served yet
  // Repeated because a wait that misses the request just queued would show only in some runs. The
  // return value is the HTTP status of the request served, and the outcome count is checked
  // without waiting, so the callback must have run before waitforcompletion returns.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    server.push(Answer{{Piece{"HTTP/1.1 404 No\r\n\r\n", i % 3}}});
    client->addFile("w", Recorder::Callback, &rec);
    EXPECT_EQ(client->waitforcompletion(), 404);
    EXPECT_EQ(rec.outcomes().size(), static_cast<size_t>(i + 1));
  }
}

// Setting a proxy succeeds, but requests then fail with 1 and a size of -1 before anything reaches
// the server. Passing null as the proxy clears that state on the same client.
TEST_F(HttpGetTest, ProxyRefusesUntilSetServerWithoutProxy) {
  ServerDetails_t proxy{};
  snprintf(proxy.ipAddress, sizeof(proxy.ipAddress), "127.0.0.1");
  proxy.port = server.port();
  ASSERT_EQ(client->setServer("127.0.0.1", server.port(), &proxy), 0);
  unsigned char *data = nullptr;
  unsigned size = 0;
  EXPECT_EQ(client->getFile("p", &data, &size), 1);
  EXPECT_EQ(static_cast<int>(size), -1);
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(client->setServer("127.0.0.1", server.port(), nullptr), 0);
  server.push(Ok("direct"));
  ASSERT_EQ(client->getFile("p", &data, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), "direct");
  free(data);
}

TEST_F(HttpGetTest, ConnectionFailuresReachTheErrorHandler) {
  ErrorLog errors;
  client->setErrorHandler(&ErrorLog::Handler, &errors);
  // A refused connection shows only at the request, so setServer still returns 0 there. A name
  // that does not resolve already fails in setServer, and the later request reports -2. The
  // ".invalid" domain is reserved and never resolves.
  struct Case {
    const char *name;
    const char *host;
    int port;
    int setServerResult;
    int handlerCode;
  } cases[] = {
      {"refused connection", "127.0.0.1", ClosedPort(), 0, -1},
      {"unresolvable host", "nothing.invalid", 80, -1, -2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before setServer, so the comparison below also covers codes reported there: exactly
    // one per case is expected in total.
    errors.codes.clear();
    EXPECT_EQ(client->setServer(c.host, c.port, nullptr), c.setServerResult);
    unsigned char *data = nullptr;
    unsigned size = 0;
    EXPECT_EQ(client->getFile("x", &data, &size), 1);
    EXPECT_EQ(static_cast<int>(size), -1);
    std::lock_guard<std::mutex> lock(errors.mutex);
    EXPECT_EQ(errors.codes, std::vector<int>{c.handlerCode});
  }
  // Still aimed at the unresolvable host of the last case; the same client recovers once it has a
  // reachable server.
  EXPECT_EQ(client->probeServer(), -1);
  ASSERT_EQ(client->setServer("127.0.0.1", server.port(), nullptr), 0);
  EXPECT_EQ(client->probeServer(), 0);
}

TEST_F(HttpGetTest, HostHeaderLeavesOutPorts80And443) {
  // Port 80 in the test network; 443 is covered by the TLS tests.
  ScriptedServer on80(80);
  ASSERT_EQ(client->setServer(kHost, 80, nullptr), 0);
  on80.push(Ok());
  unsigned char buf[8];
  EXPECT_EQ(client->getFile("h", buf, sizeof(buf)), 0);
  ASSERT_EQ(on80.requests().size(), 1u);
  // The line break directly after the name is part of the search, so "srv.test:80" would not
  // match.
  EXPECT_NE(on80.requests()[0].find("\r\nHost: srv.test\r\n"), std::string::npos);
}

TEST_F(HttpGetTest, ControlCharactersInOutsideTextAreRefused) {
  // CR LF between two header fields is allowed, as the request-text test shows. What is refused is
  // a bare LF, an empty line, which would end the header block early, and a trailing CR LF, which
  // would produce such an empty line.
  struct Case {
    const char *name;
    QString url;
    QString header;
  } cases[] = {
      {"CR LF in path", "a\r\nX-Injected: 1", ""},
      {"LF in path", "a\nb", ""},
      {"NUL-free control in path", QString("a") + QChar(0x01), ""},
      {"bare LF in header", "a", "X-A: 1\nX-B: 2"},
      {"empty line in header", "a", "X-A: 1\r\n\r\nGET /evil"},
      {"trailing CR LF in header", "a", "X-A: 1\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char *data = nullptr;
    unsigned size = 0;
    EXPECT_EQ(client->getFileAuthenticated(c.url, &data, &size, c.header), 1);
    EXPECT_EQ(static_cast<int>(size), -1);
  }
  // Checked after all cases: refusal has to come before anything is written, not after a partial
  // request.
  EXPECT_TRUE(server.requests().empty());
}

// An upload says "Connection: Close": the next request goes on a new connection, whether
// the server then closes without saying so (as a standard server may) or keeps it open.
TEST_F(HttpGetTest, UploadsNeverShareTheirConnection) {
  unsigned char bin[] = {1, 2, 3, 4};
  struct Case {
    const char *name;
    bool serverCloses;
  } cases[] = {{"server closes without echoing the header", true}, {"server keeps the connection", false}};
  size_t n = 0;
  // Runs on across both cases, as they share one server: 3 connections after the first case and 6
  // after the second. In the second the server would accept reuse, so the client alone has to give
  // up the connection.
  int connections = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) server.push(WithLength(200, "Content-Type: text/plain\r\n", "ok", c.serverCloses));
    for (int i = 0; i < 3; ++i)
      client->postBinary("up/" + QString::number(i), bin, 4, "X-K: v", Recorder::Callback, &rec);
    n += 3;
    ASSERT_TRUE(rec.waitFor(n));
    for (size_t i = n - 3; i < n; ++i) EXPECT_FALSE(rec.outcomes()[i].failed) << "upload " << i;
    ASSERT_EQ(server.requests().size(), n);
    connections += 3;
    EXPECT_EQ(server.connections(), connections);
  }
}

// A kept connection that the server has closed fails while a large request is written:
// it is written once more on a new connection, and reaches the server whole once.
TEST_F(HttpGetTest, KeptConnectionClosedBeforeTheWriteIsRemade) {
  // The last argument makes the server close after this answer, leaving the client with a kept
  // connection that is already dead.
  server.push(WithLength(200, "Content-Type: text/plain\r\n", "first", true));
  server.push(Ok("second"));
  unsigned char *data = nullptr;
  unsigned size = 0;
  ASSERT_EQ(client->getFile("1", &data, &size), 0);
  free(data);
  // Larger than any socket buffer: the write cannot end before the server's reset.
  std::vector<unsigned char> body(16u << 20, 'b');
  client->postBinary("big", body.data(), static_cast<unsigned>(body.size()), "X-K: v", Recorder::Callback, &rec);
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_FALSE(rec.outcomes()[0].failed);
  EXPECT_EQ(rec.outcomes()[0].raw, "second");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The body starts 4 bytes after the position of the empty line's CR LF CR LF, so this difference
  // is the number of body bytes received: 16777216.
  EXPECT_EQ(reqs[1].size() - reqs[1].find("\r\n\r\n") - 4, body.size());
  EXPECT_EQ(server.connections(), 2);
}

// A write that fails is written again only where nothing else can have caused it: on a kept
// connection that the server closed meanwhile. A new connection that the server resets while
// the request goes out is the server's answer, and a client disabled meanwhile (the page's
// cancel, a shutdown) starts no new connection.
TEST(HttpGetWriteFailure, WrittenAgainOnlyOnAKeptConnectionOfAnEnabledClient) {
  struct Case {
    const char *name;
    bool kept;     // a request served on the connection first
    bool disable;  // the client is disabled while the upload is written
  } cases[] = {
      {"new connection reset by the server", false, false},
      {"kept connection, client disabled meanwhile", true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and client per case, so that connection and request counts start from zero.
    ScriptedServer server;
    auto client = std::make_unique<httpGet>();
    ASSERT_EQ(client->setServer("127.0.0.1", server.port(), nullptr), 0);
    client->enable();
    Recorder rec;
    if (c.kept) {
      server.push(Ok("first"));
      unsigned char *data = nullptr;
      unsigned size = 0;
      ASSERT_EQ(client->getFile("1", &data, &size), 0);
      free(data);
    }
    platform::Semaphore gate;
    Answer refuse;
    refuse.resetBeforeBody = true;
    // Only the disabling case needs the gate: it delays the reset until disable() has been called.
    // In the other case the server resets without waiting.
    if (c.disable) refuse.resetGate = &gate;
    server.push(refuse);
    // A spare answer for a wrong second attempt: the upload would then succeed, and the check for
    // failure below would catch it.
    server.push(Ok("must not be used"));
    // Larger than any socket buffer: the write is still going when the reset comes.
    std::vector<unsigned char> body(16u << 20, 'b');
    client->postBinary("big", body.data(), static_cast<unsigned>(body.size()), "X-K: v", Recorder::Callback, &rec);
    const size_t before = c.kept ? 1 : 0;
    // The server has seen the request by now, so disable() falls in the middle of the upload and
    // not before it.
    ASSERT_TRUE(server.waitForRequests(before + 1));
    if (c.disable) client->disable();
    gate.signal();
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_TRUE(rec.outcomes()[0].failed);
    client.reset();  // its thread joined: nothing more can reach the server
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

TEST_F(HttpGetTest, ReconnectResendsOnlyIdempotentRequests) {
  // First answer keeps the connection; then the server drops it before the next status line.
  server.push(Ok("first"));
  // An answer with no pieces that closes: the server takes the request and drops the connection
  // without sending a byte.
  server.push(Answer{{}, true});
  server.push(Ok("again"));
  unsigned char *data = nullptr;
  unsigned size = 0;
  ASSERT_EQ(client->getFile("1", &data, &size), 0);
  free(data);
  ASSERT_EQ(client->getFile("2", &data, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), "again");
  free(data);
  EXPECT_EQ(server.connections(), 2);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The server saw "1" once and "2" twice, with the same text, over two connections in all.
  EXPECT_EQ(reqs[1], reqs[2]);

  // A POST is not written again.
  server.push(Answer{{}, true});
  server.push(Ok("must not be used"));
  unsigned char answer[32];
  // The POST goes out on the connection kept from "again" and is dropped unanswered. The client
  // cannot know whether the server acted on it, so it reports -1; the request count rises from 3
  // to 4 and no further.
  EXPECT_EQ(client->putFile("post", "a=1", answer, sizeof(answer)), -1);
  EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
