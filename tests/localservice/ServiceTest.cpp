// The service's transport: certificates, listeners, echo, both framings, knobs and the
// served server list, exercised by real TLS clients.
#include <iksemel.h>

#include <thread>

#include "Fixture.h"
#include "TestClient.h"
#include "localservice/Wire.h"

using namespace localservice;
using namespace lstest;

namespace {

// Minimal HTTPS GET; returns status line and body.
std::pair<std::string, std::string> HttpsGet(uint16_t port, const std::string &ca, const std::string &path) {
  // A failed connect or handshake, or a reply without a complete header, gives a pair of empty
  // strings, so a caller's comparison with a status line fails instead of matching by accident.
  TestClient c;
  if (c.ConnectTcp(port) != 0 || !c.Handshake(ca)) return {};
  // Connection: close matters to the loop below: it parses no Content-Length and reads until an
  // empty chunk, so the server has to end the stream for the body to be complete.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  c.SendTls(std::vector<uint8_t>(req.begin(), req.end()));
  std::string resp;
  for (;;) {
    auto chunk = c.ReadTlsOnce();
    if (chunk.empty()) break;
    resp.append(chunk.begin(), chunk.end());
  }
  // The status line ends at the first CRLF and the body starts four bytes after the blank-line
  // marker. For "HTTP/1.1 200 OK\r\n..." eol is 15, so the returned status has no line ending.
  size_t eol = resp.find("\r\n"), body = resp.find("\r\n\r\n");
  if (eol == std::string::npos || body == std::string::npos) return {};
  return {resp.substr(0, eol), resp.substr(body + 4)};
}

}  // namespace

class LocalServiceTransport : public ServiceFixture {};

TEST_F(LocalServiceTransport, ServesTheServerListForItsOwnListeners) {
  ServiceConfig cfg = BaseConfig();
  cfg.serverListKey = "k42";
  cfg.sorted = true;
  PlatformConfig second;
  second.name = "lp2";
  // A platform without this listener must leave the port3 attribute out altogether, which the
  // second row of the table below checks.
  second.withPort3 = false;
  cfg.platforms.push_back(second);
  StartService(cfg);

  auto [status, body] = HttpsGet(service_->HttpsPort(), service_->CaFile(), "/v4/k42");
  ASSERT_EQ(status, "HTTP/1.1 200 OK");
  EXPECT_EQ(body, service_->ServerListDocument());

  // Read the document back with the XML library the client uses, as an oracle.
  int err = 0;
  iks *doc = iks_tree(body.c_str(), body.size(), &err);
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(iks_name(doc), "hap");
  EXPECT_STREQ(iks_find_attrib(doc, "sorted"), "1");
  struct Want {
    const char *name;
    size_t platform;
    bool port3;
  } wants[] = {{"lp1", 0, true}, {"lp2", 1, false}};
  // Entries must come in platform order, because each row is compared with the ports of the
  // platform at its index. After two steps the cursor has to be null, which rules out extra
  // entries.
  iks *entry = iks_first_tag(doc);
  for (const auto &w : wants) {
    SCOPED_TRACE(w.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(iks_name(entry), "dize");
    EXPECT_STREQ(iks_find_attrib(entry, "name"), w.name);
    EXPECT_STREQ(iks_find_attrib(entry, "addr"), "localhost");
    EXPECT_EQ(atoi(iks_find_attrib(entry, "port")), service_->Port(w.platform, ListenerRole::Main));
    EXPECT_EQ(atoi(iks_find_attrib(entry, "port2")), service_->Port(w.platform, ListenerRole::Port2));
    if (w.port3) {
      EXPECT_EQ(atoi(iks_find_attrib(entry, "port3")), service_->Port(w.platform, ListenerRole::Port3));
    } else {
      EXPECT_EQ(iks_find_attrib(entry, "port3"), nullptr);
    }
    entry = iks_next_tag(entry);
  }
  EXPECT_EQ(entry, nullptr);
  // The attribute strings compared above point into the parsed tree, so it is released only after
  // the last of them has been read.
  iks_delete(doc);

  // The configured key is the last part of the path: with "k42" only /v4/k42 is expected to find
  // the list here, and another key gets 404. The replacement document below is served without a
  // restart.
  EXPECT_EQ(HttpsGet(service_->HttpsPort(), service_->CaFile(), "/v4/other").first, "HTTP/1.1 404 Not Found");
  service_->SetServerListDocument("<hap/>");
  EXPECT_EQ(HttpsGet(service_->HttpsPort(), service_->CaFile(), "/v4/k42").second, "<hap/>");
}

TEST_F(LocalServiceTransport, CertificateMatchesItsNamesOnly) {
  ServiceConfig cfg = BaseConfig();
  cfg.certificateNames = {"dize.test"};
  StartService(cfg);
  for (const char *name : {"localhost", "dize.test", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    TestClient c;
    ASSERT_EQ(c.ConnectTcp(MainPort()), 0);
    EXPECT_TRUE(c.Handshake(service_->CaFile(), name));
  }
  // Same port and same CA as the accepted names, so the name passed to the handshake is the one
  // thing that differs.
  TestClient wrong;
  ASSERT_EQ(wrong.ConnectTcp(MainPort()), 0);
  EXPECT_FALSE(wrong.Handshake(service_->CaFile(), "elsewhere.test"));
}

TEST_F(LocalServiceTransport, EchoesEveryByteAfterTheProbePreamble) {
  StartService(BaseConfig());
  const uint16_t ports[] = {MainPort(), service_->Port(0, ListenerRole::Port2), service_->Port(0, ListenerRole::Port3),
                            service_->AlternatePort()};
  // Lengths vary from packet to packet on one connection, so a lost or added byte would shift the
  // data that follows and show up in a later comparison.
  const size_t sizes[] = {602, 604, 603, 605, 604, 602, 601, 600, 605, 599, 602, 600};
  for (uint16_t port : ports) {
    SCOPED_TRACE(port);
    TestClient c;
    ASSERT_TRUE(c.Open(port, service_->CaFile(), "PRO1"));
    for (size_t i = 0; i < 12; ++i) {
      std::vector<uint8_t> pkt(sizes[i]);
      // The value depends on position and packet number, modulo 256: j = 10 in packet 2 gives 312,
      // stored as 56. Swapped, shifted or repeated data therefore doesn't compare equal.
      for (size_t j = 0; j < pkt.size(); ++j) pkt[j] = uint8_t(j * 31 + i);
      ASSERT_TRUE(c.SendTls(pkt));
      auto back = c.ReadTlsExactly(pkt.size());
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, pkt);
    }
  }
  EXPECT_TRUE(WaitEntry([](const TranscriptEntry &e) { return e.type == EventType::Preamble && e.text == "PRO1"; }));
}

TEST_F(LocalServiceTransport, EchoKnobs) {
  StartService(BaseConfig());
  const std::vector<uint8_t> pkt(600, 0x5C);

  Knobs corrupt;
  corrupt.corruptEcho = true;
  // Knobs are set before the client connects, and each call passes a fresh Knobs object that
  // replaces the previous set. The delay step below relies on this: it expects an intact echo
  // after corruption was on.
  service_->SetKnobs(MainPort(), corrupt);
  {
    TestClient c;
    ASSERT_TRUE(c.Open(MainPort(), service_->CaFile(), "PRO1"));
    ASSERT_TRUE(c.SendTls(pkt));
    // All 600 bytes must still arrive, so the knob may change the content but not shorten it.
    auto back = c.ReadTlsExactly(pkt.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_NE(*back, pkt);
  }

  Knobs slow;
  slow.delayMs = 120;
  service_->SetKnobs(MainPort(), slow);
  {
    TestClient c;
    ASSERT_TRUE(c.Open(MainPort(), service_->CaFile(), "PRO1"));
    // The clock starts before the send so that the whole delay falls inside the measured span.
    // Only a lower bound is checked, since a busy machine may take longer.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.SendTls(pkt));
    auto back = c.ReadTlsExactly(pkt.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, pkt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
  }

  Knobs silent;
  silent.silent = true;
  service_->SetKnobs(MainPort(), silent);
  {
    TestClient c;
    ASSERT_TRUE(c.Open(MainPort(), service_->CaFile(), "PRO1"));
    // Nothing is expected to arrive, so the shortened timeout bounds the wait; a read that gets no
    // data returns an empty vector.
    c.SetTimeout(200);
    ASSERT_TRUE(c.SendTls(pkt));
    EXPECT_TRUE(c.ReadTlsOnce().empty());
  }
}

TEST_F(LocalServiceTransport, ConnectionKnobs) {
  StartService(BaseConfig());
  const uint16_t port = MainPort();

  Knobs refuse;
  refuse.refuse = true;
  service_->SetKnobs(port, refuse);
  TestClient c;
  // ConnectTcp returns 0 or an errno value. Clearing the knob must make the same port number
  // accept again, as the next connect uses the unchanged port.
  EXPECT_EQ(c.ConnectTcp(port), ECONNREFUSED);
  service_->SetKnobs(port, Knobs{});
  EXPECT_EQ(c.ConnectTcp(port), 0);

  Knobs noTls;
  noTls.closeBeforeTls = true;
  service_->SetKnobs(port, noTls);
  // Here TCP must connect and only the handshake fail, which tells this knob apart from a refused
  // connection.
  ASSERT_EQ(c.ConnectTcp(port), 0);
  EXPECT_FALSE(c.Handshake(service_->CaFile()));

  Knobs closeEarly;
  closeEarly.closeAfterPreamble = true;
  service_->SetKnobs(port, closeEarly);
  ASSERT_TRUE(c.Open(port, service_->CaFile(), "VUDA"));
  EXPECT_TRUE(c.ReadTlsOnce().empty());

  // Other listeners keep their own knobs.
  TestClient other;
  EXPECT_TRUE(other.Open(service_->Port(0, ListenerRole::Port2), service_->CaFile(), "PRO1"));
}

TEST_F(LocalServiceTransport, TlsFramingOneRecordPerWrite) {
  StartService(BaseConfig());
  TestClient c;
  ASSERT_TRUE(c.Open(MainPort(), service_->CaFile(), "VUDA"));
  const uint64_t id = WaitConnection(ConnectionMode::Tls);
  ASSERT_NE(id, 0u);

  // Keep-alive ping inside TLS; its answer comes alone in one TLS record.
  ASSERT_TRUE(c.SendTls(Bytes({0x00, 0x01, 0x01})));
  EXPECT_EQ(c.ReadTlsOnce(), Bytes({0x00, 0x01, 0x01}));

  // The first two bytes are a big-endian length that counts the kind byte and the payload: three
  // payload bytes plus the kind make 00 04. Both records are sent before either is read, so
  // joining them in one TLS record would break the first comparison.
  ASSERT_TRUE(service_->Inject(id, 0x00, Bytes({0x05, 0x0F, 0x22})));
  ASSERT_TRUE(service_->SendServerPing(id));
  EXPECT_EQ(c.ReadTlsOnce(), Bytes({0x00, 0x04, 0x00, 0x05, 0x0F, 0x22}));
  EXPECT_EQ(c.ReadTlsOnce(), Bytes({0x00, 0x01, 0x11}));

  // Two records in one TLS write from the client are both read.
  ASSERT_TRUE(c.SendTls(Bytes({0x00, 0x03, 0x00, 0x50, 0x0F, 0x00, 0x01, 0x11})));
  // 0x11 is the last record of that write, so once it is in the transcript the earlier ones are
  // too and the snapshot below is complete.
  ASSERT_TRUE(WaitEntry([](const TranscriptEntry &e) { 
    return e.type == EventType::Record && e.direction == Direction::In && e.kind == 0x11;
  }));
  const Transcript t = service_->GetTranscript();
  std::vector<std::vector<uint8_t>> in;
  for (const auto &e : t)
    if (e.type == EventType::Record && e.direction == Direction::In) in.push_back(e.wire);
  // Three records: the earlier ping, then the eight-byte write cut by its lengths into 00 03 plus
  // three bytes and 00 01 plus one.
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0], Bytes({0x00, 0x01, 0x01}));
  EXPECT_EQ(in[1], Bytes({0x00, 0x03, 0x00, 0x50, 0x0F}));
  EXPECT_EQ(in[2], Bytes({0x00, 0x01, 0x11}));
}

// A long run keeps a bounded transcript; readers take only what is new, and learn how much
// was dropped before they read it.
TEST_F(LocalServiceTransport, TranscriptIsBoundedAndReadIncrementally) {
  auto cfg = BaseConfig();
  cfg.transcriptEntries = 40;
  StartService(cfg);
  TestClient c;
  ASSERT_TRUE(c.Open(MainPort(), service_->CaFile(), "VUDA"));
  ASSERT_NE(WaitConnection(ConnectionMode::Tls), 0u);
  // next is the reader's cursor and counts dropped entries as well as kept ones, which is why it
  // must equal read + skipped at the end.
  uint64_t next = 0, skipped = 0;
  size_t read = 0;
  // Pings and their answers: two entries each.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(c.SendTls(Bytes({0x00, 0x01, 0x01})));
    ASSERT_EQ(c.ReadTlsOnce(), Bytes({0x00, 0x01, 0x01}));
    // Five rounds make ten ping entries, well below the limit of 40, so nothing is dropped yet.
    // The remaining 45 rounds add 90, which forces drops before the second read. The empty re-read
    // holds only if an answer is recorded before the client sees it.
    if (i == 4) {
      read += service_->TranscriptSince(&next, &skipped).size();
      EXPECT_EQ(skipped, 0u);
      EXPECT_TRUE(service_->TranscriptSince(&next, &skipped).empty()) << "nothing new";
    }
  }
  EXPECT_LE(service_->GetTranscript().size(), 40u);
  read += service_->TranscriptSince(&next, &skipped).size();
  EXPECT_GT(skipped, 0u);
  EXPECT_EQ(read + skipped, next) << "every entry read once or counted as dropped";
}

TEST_F(LocalServiceTransport, RecordsTooLongForTheirLengthAreNotSent) {
  StartService(BaseConfig());
  TestClient c;
  ASSERT_TRUE(c.Open(MainPort(), service_->CaFile(), "VUDA"));
  const uint64_t id = WaitConnection(ConnectionMode::Tls);
  // The length also counts the kind byte, so 0xFFFF payload bytes need 0x10000, which 16 bits
  // cannot hold; 0xFFFE is the longest payload that fits. Inject still returns true, and the
  // refusal appears only as a transcript note.
  ASSERT_TRUE(service_->Inject(id, 0x00, std::vector<uint8_t>(0xFFFF, 1)));  // one past the field
  ASSERT_TRUE(WaitEntry([](const TranscriptEntry &e) {
    return e.type == EventType::Note && e.text.find("not sent") != std::string::npos;
  }));
  // The connection still serves.
  ASSERT_TRUE(c.SendTls(Bytes({0x00, 0x01, 0x01})));
  EXPECT_EQ(c.ReadTlsOnce(), Bytes({0x00, 0x01, 0x01}));
}

TEST(LocalServiceText, ClientTextIsPrintable) {
  EXPECT_EQ(PrintableText("PRO1"), "PRO1");
  // The explicit length of 8 keeps the embedded zero byte, where a plain C string would stop.
  EXPECT_EQ(PrintableText(std::string("\x1b[2J\r\n\x00\xff", 8)), "\\x1b[2J\\x0d\\x0a\\x00\\xff");
  // A backslash is doubled so that a client sending the characters \x1b can't be mistaken for one
  // sending the escape byte itself.
  EXPECT_EQ(PrintableText("a\\b"), "a\\\\b");
}

TEST_F(LocalServiceTransport, PlainFramingAfterThePreambleInsideTls) {
  StartService(BaseConfig());
  TestClient c;
  ASSERT_TRUE(c.Open(MainPort(), service_->CaFile(), "ROR2"));
  const uint64_t id = WaitConnection(ConnectionMode::Plain);
  ASSERT_NE(id, 0u);

  // Nothing of TLS follows the handshake: the first raw bytes are the answer itself.
  ASSERT_TRUE(c.SendRaw(Bytes({0x17, 0x03, 0x03, 0x00, 0x01, 0x01})));
  // Plain framing puts 17 03 03 before the same length, kind and payload layout, so the smallest
  // record is six bytes.
  EXPECT_EQ(c.ReadRawExactly(6), Bytes({0x17, 0x03, 0x03, 0x00, 0x01, 0x01}));
  ASSERT_TRUE(service_->Inject(id, 0x00, Bytes({0x41, 0x0F, 0xAA})));
  EXPECT_EQ(c.ReadRecord(true), Bytes({0x17, 0x03, 0x03, 0x00, 0x04, 0x00, 0x41, 0x0F, 0xAA}));

  // A record split across TCP segments is put together.
  ASSERT_TRUE(c.SendRaw(Bytes({0x17, 0x03})));
  // The split falls inside the three-byte lead. The command word is little-endian, so 06 0F is
  // awaited as 0x0F06.
  ASSERT_TRUE(c.SendRaw(Bytes({0x03, 0x00, 0x03, 0x00, 0x06, 0x0F})));
  ASSERT_TRUE(WaitEntry([](const TranscriptEntry &e) { return e.command == 0x0F06; }));

  // A bad lead ends the connection and is recorded.
  ASSERT_TRUE(c.SendRaw(Bytes({0x16, 0x03, 0x03, 0x00, 0x01, 0x01})));
  EXPECT_TRUE(WaitEntry([](const TranscriptEntry &e) { return e.type == EventType::BadFraming; }));
  EXPECT_FALSE(c.ReadRawExactly(1).has_value());
}

TEST_F(LocalServiceTransport, CloseAndDrop) {
  StartService(BaseConfig());
  TestClient a, b;
  ASSERT_TRUE(a.Open(MainPort(), service_->CaFile(), "ROR2"));
  const uint64_t ida = WaitConnection(ConnectionMode::Plain);
  ASSERT_TRUE(b.Open(MainPort(), service_->CaFile(), "ROR2"));
  uint64_t idb = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Both connections are in plain mode, so waiting by mode alone could return the first one again;
  // the loop looks for an id other than ida and leaves idb at 0 if five seconds pass.
  while (!idb && std::chrono::steady_clock::now() < deadline) {
    for (const auto &c : service_->Connections())
      if (c.mode == ConnectionMode::Plain && c.id != ida) idb = c.id;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(idb, 0u);

  ASSERT_TRUE(service_->Close(ida));
  EXPECT_FALSE(a.ReadRawExactly(1).has_value());
  EXPECT_EQ(a.LastErrno(), 0);  // an orderly end of stream

  ASSERT_TRUE(service_->Drop(idb));
  EXPECT_FALSE(b.ReadRawExactly(1).has_value());
  // Drop must reach the client as a reset, whereas Close gives a normal end of stream with errno
  // 0.
  EXPECT_EQ(b.LastErrno(), ECONNRESET);
}

TEST_F(LocalServiceTransport, StopsWithClientsStillConnected) {
  StartService(BaseConfig());
  TestClient a, b, h;
  ASSERT_TRUE(a.Open(MainPort(), service_->CaFile(), "VUDA"));
  ASSERT_TRUE(b.Open(MainPort(), service_->CaFile(), "PRO1"));
  ASSERT_EQ(h.ConnectTcp(MainPort()), 0);  // never starts its handshake
  ASSERT_NE(WaitConnection(ConnectionMode::Echo), 0u);
  // The clients stay open and one is still before its handshake, so Stop has to end the
  // connections itself instead of waiting for them to leave.
  service_->Stop();
  EXPECT_TRUE(service_->Connections().empty());
}

// Port 443 needs its own network namespace: ctest runs this case under unshare.
TEST_F(LocalServiceTransport, ServesOnPort443InItsOwnNamespace) {
  // The skip returns before StartService, so no attempt is made to bind port 443 outside the
  // namespace.
  if (!std::getenv("PLV_TEST_NETNS")) GTEST_SKIP() << "runs in its own network namespace only";
  ServiceConfig cfg = BaseConfig();
  cfg.httpsPort = 443;
  StartService(cfg);
  EXPECT_EQ(service_->HttpsPort(), 443);
  EXPECT_EQ(HttpsGet(443, service_->CaFile(), "/v4/local").first, "HTTP/1.1 200 OK");
}
