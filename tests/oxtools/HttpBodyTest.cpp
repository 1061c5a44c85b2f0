// Response bodies: chunked, text lines and fixed length into client memory, a file and a
// caller buffer, over a plain connection and over TLS.
#include "HttpFixture.h"
#include "TestNetwork.h"

#include <fstream>

using namespace oxtest;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\n";

struct Expect3 {
  int result;
  std::string content;  // memory: the `size` bytes; file: the file; buffer: the text up to its NUL
  unsigned size;        // memory and file callbacks
};

struct BodyCase {
  const char *name;
  std::vector<Piece> pieces;
  bool closeAfter;
  Expect3 memory, file, buffer16;
};

std::vector<BodyCase> Cases() {
  const std::string z100(100, 'z');
  const std::string chunkedHead = kOk + "Transfer-Encoding: chunked\r\n\r\n";
  const unsigned none = 0xFFFFFFFFu;
  return {
      {"chunked, one chunk", {{chunkedHead + Chunked({"abcde"})}}, false,
       {0, "abcde", 5}, {0, "abcde", 5}, {0, "abcde", 0}},
      {"chunked, slow pieces", {{chunkedHead}, {"3\r\nabc\r\n", 30}, {"2;ext=1\r\nde\r\n", 30}, {"0\r\n\r\n", 30}},
       false, {0, "abcde", 5}, {0, "abcde", 5}, {0, "abcde", 0}},
      {"json lines", {{kOk + "Content-Type: application/json\r\n\r\na\r\nb\r\n\r\n"}}, false,
       {0, std::string("a\r\nb\r\n\0", 7), 7}, {0, "a\r\nb\r\n\r\n", 0}, {0, "a\r\nb\r\n", 0}},
      // The empty line first: a text of no characters, its NUL in a buffer of 1.
      {"text that ends at its first line", {{kOk + "Content-Type: application/json\r\n\r\n\r\n"}}, false,
       {0, std::string("\0", 1), 1}, {0, "\r\n", 0}, {0, "", 0}},
      {"proxy autoconfig until close",
       {{kOk + "Content-Type: application/x-ns-proxy-autoconfig\r\nConnection: close\r\n\r\nf(){\r\n\r\nx;}\r\n"}}, true,
       {0, std::string("f(){\r\n\r\nx;}\r\n\0", 14), 14}, {0, "f(){\r\n\r\n", 0}, {0, "f(){\r\n\r\nx;}\r\n", 0}},
      {"fixed length", {{kOk + "Content-Length: 100\r\n\r\n" + z100}}, false,
       {0, z100, 100}, {0, z100, 100}, {0, std::string(15, 'z'), 0}},
      {"fixed length, text type", {{kOk + "Content-Type: text/html\r\nContent-Length: 3\r\n\r\n\r\n\r"}}, false,
       {0, "\r\n\r", 3}, {0, "\r\n\r", 3}, {0, "\r\n\r", 0}},
      {"length zero", {{kOk + "Content-Length: 0\r\n\r\n"}}, false,
       {1, "", none}, {0, "old", 0}, {0, "", 0}},
      {"no length, no text, not chunked", {{kOk + "Content-Type: image/png\r\n\r\nxxxx"}}, true,
       {-1, "", 0}, {-1, "old", 0}, {-1, "", 0}},
      {"chunked cut before the zero chunk", {{chunkedHead + Chunked({"abcde"}, false)}}, true,
       {-1, "", 0}, {-1, "abcde", 0}, {-1, "", 0}},
      {"chunk size beyond 32 bits", {{chunkedHead + "123456789\r\n"}}, true,
       {-1, "", 0}, {-1, "", 0}, {-1, "", 0}},
      {"content length beyond 31 bits", {{kOk + "Content-Length: 99999999999\r\n\r\nab"}}, true,
       {-1, "", 0}, {-1, "old", 0}, {-1, "", 0}},
      {"fixed length cut off", {{kOk + "Content-Length: 10\r\n\r\nabc"}}, true,
       {-1, "", 0}, {-1, "abc", 0}, {-1, "", 0}},
      // A status line without a status is no answer: never success with nothing written.
      {"status not a number", {{"HTTP/1.1 abc\r\nContent-Length: 2\r\n\r\nok"}}, true,
       {-1, "", 0}, {-1, "old", 0}, {-1, "", 0}},
      {"status zero", {{"HTTP/1.1 0 OK\r\nContent-Length: 2\r\n\r\nok"}}, true,
       {-1, "", 0}, {-1, "old", 0}, {-1, "", 0}},
      {"page instead of a status line", {{"<html><body>hello</body></html>\r\n"}}, true,
       {-1, "", 0}, {-1, "old", 0}, {-1, "", 0}},
      {"status out of range", {{"HTTP/1.1 700 Odd\r\nContent-Length: 2\r\n\r\nok"}}, true,
       {-1, "", 0}, {-1, "old", 0}, {-1, "", 0}},
      // Refused at its size line: nothing is reserved for what never arrives.
      {"chunk of about 4 GB declared", {{chunkedHead + "edcccccc\r\nabc"}}, true,
       {-1, "", 0}, {-1, "abc", 0}, {0, "", 0}},
  };
}

class HttpBodyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tls = GetParam();
    if (tls) {
      SSL_CTX *ctx = ServerContext(Leaf({kHost}));
      server = std::make_unique<ScriptedServer>(443, ctx);
      SSL_CTX_free(ctx);
      ASSERT_EQ(client.setServer(kHost, 443, nullptr), 0);
    } else {
      server = std::make_unique<ScriptedServer>();
      ASSERT_EQ(client.setServer("127.0.0.1", server->port(), nullptr), 0);
    }
    client.enable();
  }
  bool tls = false;
  std::unique_ptr<ScriptedServer> server;
  httpGet client;
};

TEST_P(HttpBodyTest, ModesAndDestinations) {
  Recorder rec;
  size_t outcomes = 0;
  std::string file = TempPath("oxget-body");
  for (const auto &c : Cases()) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("client memory");
      server->push(Answer{c.pieces, c.closeAfter});
      client.addFile("m", Recorder::Callback, &rec);
      ASSERT_TRUE(rec.waitFor(++outcomes));
      Outcome o = rec.outcomes().back();
      if (c.memory.result == 0) {
        EXPECT_FALSE(o.failed);
        EXPECT_EQ(o.raw, c.memory.content);
        EXPECT_EQ(o.size, c.memory.size);
      } else {
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(static_cast<int>(o.size), c.memory.result == 1 ? -1 : c.memory.result);
        if (c.memory.result == 1) {
          EXPECT_EQ(o.size, c.memory.size);
        }
      }
    }
    {
      SCOPED_TRACE("file");
      WriteFile(file, "old");
      server->push(Answer{c.pieces, c.closeAfter});
      client.addFile("f", QString::fromStdString(file), Recorder::Callback, &rec);
      ASSERT_TRUE(rec.waitFor(++outcomes));
      Outcome o = rec.outcomes().back();
      EXPECT_EQ(o.failed, c.file.result != 0);
      if (c.file.result == 0) {
        EXPECT_TRUE(o.toFile);
        EXPECT_EQ(o.size, c.file.size);
      }
      EXPECT_EQ(ReadFile(file), c.file.content);
    }
    {
      SCOPED_TRACE("caller buffer of 16 bytes");
      server->push(Answer{c.pieces, c.closeAfter});
      char buf[16];
      memset(buf, 0, sizeof(buf));
      EXPECT_EQ(client.getFile("b", reinterpret_cast<unsigned char *>(buf), sizeof(buf)), c.buffer16.result);
      if (c.buffer16.result == 0) {
        EXPECT_EQ(std::string(buf, strnlen(buf, sizeof(buf))), c.buffer16.content);
      }
    }
  }
  unlink(file.c_str());
  if (tls) {
    EXPECT_EQ(server->handshakeFailures(), 0);
  }
}

// Bodies read into client memory are bounded per request: exactly the limit passes, one
// byte more fails, in every body mode.
TEST_P(HttpBodyTest, ClientMemoryLimit) {
  const std::string chunkedHead = kOk + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char *name;
    std::string answer;
    bool ok;
  } cases[] = {
      {"chunked at the limit", chunkedHead + Chunked({"12345", "67890"}), true},
      {"chunked one past", chunkedHead + Chunked({"12345", "678901"}), false},
      {"fixed at the limit", kOk + "Content-Length: 10\r\n\r\n1234567890", true},
      {"fixed one past", kOk + "Content-Length: 11\r\n\r\n12345678901", false},
      {"text at the limit", kOk + "Content-Type: text/plain\r\n\r\n12345678\r\n\r\n", true},
      {"text one past", kOk + "Content-Type: text/plain\r\n\r\n123456789\r\n\r\n", false},
  };
  client.setMemoryLimit(10);
  Recorder rec;
  size_t outcomes = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogStoreResetForTest();
    server->push(Raw(c.answer, !c.ok));
    client.addFile("m", Recorder::Callback, &rec);
    ASSERT_TRUE(rec.waitFor(++outcomes));
    EXPECT_EQ(rec.outcomes().back().failed, !c.ok);
    EXPECT_EQ(LogContains("body larger than the limit of 10 bytes"), !c.ok);
  }
}

// Peak address space of the process in kB (VmPeak): a reservation of gigabytes shows in it
// even when the pages are never touched.
long long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmPeak:", 0) == 0) return std::stoll(line.substr(7));
  return -1;
}

// An announced chunk size, with a few bytes behind it, reserves nothing: about 4 GB (past
// the limit) fails at the size line, 64 MB minus one (within it) grows only with the data.
TEST_P(HttpBodyTest, AnnouncedChunkSizeIsNotReserved) {
  Recorder rec;
  // A first answer, so that the threads' own set-up (allocator arenas) is not counted.
  server->push(WithLength(200, "Content-Type: text/plain\r\n", "warm"));
  client.addFile("w", Recorder::Callback, &rec);
  ASSERT_TRUE(rec.waitFor(1));
  size_t outcomes = 1;
  for (const char *size : {"edcccccc", "03ffffff"}) {
    SCOPED_TRACE(size);
    const long long before = PeakKb();
    ASSERT_GT(before, 0);
    server->push(Raw(kOk + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\nabc", true));
    client.addFile("m", Recorder::Callback, &rec);
    ASSERT_TRUE(rec.waitFor(++outcomes));
    EXPECT_TRUE(rec.outcomes().back().failed);
    EXPECT_LT(PeakKb() - before, 40LL * 1024) << "the announced size was reserved";
  }
}

TEST_P(HttpBodyTest, MultipartAnswerGoesToClientMemory) {
  Recorder rec;
  unsigned char part[] = "content";
  server->push(WithLength(201, "Content-Type: text/plain\r\n", "stored"));
  ASSERT_EQ(client.putFileMultiForm("u", "n", "f", part, 7, Recorder::Callback, &rec), 0);
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(rec.outcomes()[0].raw, "stored");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpBodyTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
