// The signalling connection against a loopback TLS peer: what goes on the wire in both
// framings, the TLS write queue, and the connection's failure paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TlsPeer.h"
#include "platform_dependent/src/pluginmac/network_prim.h"
#include "platform_dependent/src/pluginmac/network_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A plain-form command record: lead, length, kind 0, CommandWord, fields.
Bytes Command(uint16_t word, const Bytes &fields) {
  // The length counts the kind byte, the two word bytes and the fields, and is stored high byte
  // first, whereas the word is stored low byte first. Command(0x0302, {1, 2, 3}) has length 6 and
  // gives 17 03 03 00 06 00 02 03 01 02 03.
  int len = 3 + static_cast<int>(fields.size());
  Bytes r(8 + fields.size());
  const uint8_t head[8] = {0x17, 0x03, 0x03, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xFF), 0x00,
                           static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
  std::copy(head, head + 8, r.begin());
  std::copy(fields.begin(), fields.end(), r.begin() + 8);
  return r;
}

class SignallingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testpeer::TestCerts();
    ctx_ = NetPrim_NewClientCtx();
    ASSERT_NE(ctx_, nullptr);
    Network_Init(12);
    std::memset(&entry_, 0, sizeof entry_);
    std::strcpy(entry_.host, "localhost");
  }
  // Also runs when SetUp failed, where freeing a null context does nothing. The network state is
  // torn down before the context it was given is freed.
  void TearDown() override {
    Network_ResetForTest();
    Network_Uninit();
    SSL_CTX_free(ctx_);
  }

  // Connect, handshake and preamble against `peer` in the given framing.
  void Open(testpeer::SignallingPeer &peer, int tls, bool attach = true) {
    Network_SetSSLCtx(ctx_, tls);
    entry_.port = peer.port();
    Network_SetProxyParams(&proxy_, &entry_);
    sockaddr_storage addr = testpeer::Loopback(peer.port());
    // The address must be set before connecting, because a change is refused on an open
    // connection. An ASSERT that fails here leaves this helper only, and the calling test goes on.
    ASSERT_EQ(Network_UpdateServer(&addr, nullptr), 0);
    ASSERT_EQ(Network_Connect(), 0);
    ASSERT_EQ(Network_TLSHandshake(), 0);
    // Without attaching, no preamble is sent and the TLS queue does not drain, which lets tests
    // inspect what is pending.
    if (attach) {
      ASSERT_EQ(Network_Attach(), 0);
    }
  }

  SSL_CTX *ctx_ = nullptr;
  ServerEntry entry_;
  NetworkProxyBlock proxy_{};
};

TEST_F(SignallingTest, TlsFramingSendsPreambleAndRecordsInsideTls) {
  testpeer::SignallingPeer peer;
  Open(peer, 1);
  EXPECT_EQ(peer.WaitPreamble(), "VUDA");

  Bytes ping = {0x17, 0x03, 0x03, 0x00, 0x01, 0x11};
  // In TLS framing the three lead bytes are dropped, so the six bytes given count as 3 and the
  // peer sees 00 01 11. The write only queues the record; the step below sends it.
  EXPECT_EQ(Network_Write(ping.data(), static_cast<int>(ping.size())), 3);
  Network_SSLQueueStep();
  auto chunks = peer.WaitReceived(3);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], std::string("\x00\x01\x11", 3));
}

TEST_F(SignallingTest, TlsQueueGathersPendingRecordsIntoOneWrite) {
  testpeer::SignallingPeer peer;
  Open(peer, 1);
  peer.WaitPreamble();
  Bytes a = Command(0x0F06, {});
  Bytes b = Command(0x0302, {1, 2, 3});
  Bytes c = Command(0x0240, {'n', 0});
  // The records are 8, 11 and 10 bytes long. Without their lead bytes 5, 8 and 7 remain, so a
  // single chunk of 20 bytes must arrive.
  for (const Bytes *r : {&a, &b, &c}) Network_Write(r->data(), static_cast<int>(r->size()));
  EXPECT_EQ(Network_SSLQueuePending(), 3);
  Network_SSLQueueStep();
  EXPECT_EQ(Network_SSLQueuePending(), 0);
  std::string expected = Str(a).substr(3) + Str(b).substr(3) + Str(c).substr(3);
  auto chunks = peer.WaitReceived(expected.size());
  ASSERT_EQ(chunks.size(), 1u) << "three pending records leave in one TLS write";
  EXPECT_EQ(chunks[0], expected);
}

TEST_F(SignallingTest, TlsQueueKeepsRecordsLongerThanASlotWhole) {
  testpeer::SignallingPeer peer;
  Open(peer, 1);
  peer.WaitPreamble();
  // This record is 4008 bytes long, of which 4005 go out, followed by the 5 of the small one. The
  // chunks are joined because their number does not matter here, but order and content do.
  Bytes big = Command(0x0F40, Bytes(4000, 0x5A));
  Bytes small = Command(0x0F06, {});
  Network_Write(big.data(), static_cast<int>(big.size()));
  Network_Write(small.data(), static_cast<int>(small.size()));
  Network_SSLQueueStep();
  std::string expected = Str(big).substr(3) + Str(small).substr(3);
  auto chunks = peer.WaitReceived(expected.size());
  std::string all;
  for (auto &s : chunks) all += s;
  EXPECT_EQ(all, expected);
}

TEST_F(SignallingTest, PlainFramingSendsPreambleInsideTlsThenBareRecords) {
  testpeer::SignallingPeer peer;
  Open(peer, 0);
  EXPECT_EQ(peer.WaitPreamble(), "ROR2");
  Bytes hello = Command(0x0F40, {0x02, 1, 2, 3, 4, 0x0D, 0x1B, 0, 0, 'x', 0});
  // Plain framing keeps the lead bytes and needs no queue step, so all 19 bytes are counted and
  // sent.
  EXPECT_EQ(Network_Write(hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
  auto chunks = peer.WaitReceived(hello.size());
  std::string all;
  for (auto &s : chunks) all += s;
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.substr(0, 3), std::string("\x17\x03\x03", 3));
  EXPECT_EQ(all, Str(hello));
}

TEST_F(SignallingTest, QueueAcceptsSixtyPendingAndRefusesTheNext) {
  testpeer::SignallingPeer peer;
  Open(peer, 1, /*attach=*/false);  // nothing drains before the preamble
  int braked = 0;
  static int *brakes = &braked;
  Network_SetEmergencyBrake([] { (*brakes)++; });
  Bytes r = Command(0x0F06, {});
  const int accepted = static_cast<int>(r.size()) - 3;
  // The queue takes 61 records, each counted as 5 of its 8 bytes, and the next write returns -1.
  for (int i = 0; i < 61; i++) ASSERT_EQ(Network_Write(r.data(), static_cast<int>(r.size())), accepted) << i;
  EXPECT_EQ(Network_SSLQueuePending(), 61);
  EXPECT_EQ(Network_Write(r.data(), static_cast<int>(r.size())), -1);
  Network_Write_Media(r.data(), static_cast<int>(r.size()), 10);
  // The two refused writes together run the brake once, and neither changes the queue.
  EXPECT_EQ(braked, 1);
  EXPECT_EQ(Network_SSLQueuePending(), 61);
  Network_Disconnect();
}

TEST_F(SignallingTest, ConnectEmptiesWhatAnEarlierConnectionLeftQueued) {
  testpeer::SignallingPeer first;
  // Nothing is attached, so the record below stays queued. If it survived into the second
  // connection, that peer would receive a command meant for the first.
  Open(first, 1, /*attach=*/false);
  Bytes r = Command(0x0F06, {});
  Network_Write(r.data(), static_cast<int>(r.size()));
  Network_Disconnect();
  testpeer::SignallingPeer second;
  Open(second, 1);
  EXPECT_EQ(Network_SSLQueuePending(), 0);
}

TEST_F(SignallingTest, WriteWithoutConnectionFailsInBothFramings) {
  Bytes r = Command(0x0F06, {});
  for (int tls : {1, 0}) {
    SCOPED_TRACE(tls);
    Network_SetSSLCtx(ctx_, tls);
    EXPECT_EQ(Network_Write(r.data(), static_cast<int>(r.size())), -1);
    EXPECT_EQ(Network_SSLQueuePending(), 0);
  }
}

TEST_F(SignallingTest, ConnectWithProxyFailsAndLeavesNoSocket) {
  testpeer::SignallingPeer peer;
  proxy_.proxyEnabled = 1;
  Network_SetProxyParams(&proxy_, &entry_);
  sockaddr_storage addr = testpeer::Loopback(peer.port());
  Network_UpdateServer(&addr, nullptr);
  int before = testpeer::CountLogLines("Network_Connect: proxy not supported");
  EXPECT_EQ(Network_Connect(), -1);
  EXPECT_EQ(testpeer::CountLogLines("Network_Connect: proxy not supported"), before + 1);
  EXPECT_EQ(Network_IsConnected() & 2, 0);
}

TEST_F(SignallingTest, ServerAddressIsFixedWhileConnected) {
  testpeer::SignallingPeer peer;
  Open(peer, 1);
  sockaddr_storage other = testpeer::Loopback(1);
  EXPECT_EQ(Network_UpdateServer(&other, nullptr), -1);
  EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&g_Addr)->sin_port, htons(static_cast<uint16_t>(peer.port())));
}

// The handshake succeeds only with a certificate from a trusted CA for the server's name.
TEST_F(SignallingTest, HandshakeRefusesWhatCannotBeChecked) {
  struct Case {
    const char *name;
    const char *host;
    bool untrusted;
  };
  const Case cases[] = {
      {"certificate for another name", "wrong.example", false},
      {"no server name", "", false},
      {"untrusted CA", "localhost", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testpeer::SignallingPeer peer(c.untrusted);
    Network_SetSSLCtx(ctx_, 1);
    std::strcpy(entry_.host, c.host);
    Network_SetProxyParams(&proxy_, &entry_);
    sockaddr_storage addr = testpeer::Loopback(peer.port());
    Network_UpdateServer(&addr, nullptr);
    ASSERT_EQ(Network_Connect(), 0);
    EXPECT_EQ(Network_TLSHandshake(), -1);
    // After a failed handshake attaching must fail too, so that no command is sent to a peer whose
    // identity was not established.
    EXPECT_EQ(Network_Attach(), -1);
    EXPECT_EQ(TCPAttached.load(), 0);
    // Needed before the next case, since the server address cannot be changed while connected.
    Network_Disconnect();
  }
  // The same peer set-up with a trusted certificate and the right name passes.
  testpeer::SignallingPeer good;
  std::strcpy(entry_.host, "localhost");
  Open(good, 1);
  EXPECT_EQ(good.WaitPreamble(), "VUDA");
}

TEST_F(SignallingTest, ReadOnIdleConnectionReturnsAtOnce) {
  testpeer::SignallingPeer peer;
  for (int tls : {1, 0}) {
    SCOPED_TRACE(tls);
    Open(peer, tls);
    uint8_t b[3];
    auto start = std::chrono::steady_clock::now();
    Network_LockSession();
    // With a time-out of 0, -5 means that nothing has arrived, while the read of zero bytes below
    // returns -4. Both calls are made with the session locked.
    EXPECT_EQ(Network_Read_Timeout(b, 3, 0), -5);
    EXPECT_EQ(Network_Read_Timeout(b, 0, 0), -4);
    Network_UnlockSession();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    Network_Disconnect();
  }
}

TEST_F(SignallingTest, WaitReportsDataTheSessionAlreadyHolds) {
  testpeer::SignallingPeer peer;
  Open(peer, 1);
  peer.WaitPreamble();
  // Two records in one TLS record: after the first is read, the socket has nothing new.
  peer.Send({0x00, 0x01, 0x01, 0x00, 0x01, 0x11}, true);
  ASSERT_EQ(Network_WaitForBytes2(2000), 0);
  uint8_t b[3];
  Network_LockSession();
  ASSERT_EQ(Network_Read_Timeout(b, 3, 0), 3);
  Network_UnlockSession();
  // Reading the first record made the session decrypt both, so polling the socket alone would find
  // nothing and miss the second. The wait has to look at the bytes the session holds.
  EXPECT_EQ(Network_WaitForBytes2(50), 0);
  Network_LockSession();
  ASSERT_EQ(Network_Read_Timeout(b, 3, 0), 3);
  Network_UnlockSession();
  EXPECT_EQ(b[2], 0x11);
  EXPECT_EQ(Network_WaitForBytes2(50), -5);
}

// Voluntary context switches of the calling thread so far.
long OwnVoluntarySwitches() {
  std::ifstream in("/proc/thread-self/status");
  std::string line;
  // The match must be at the start of the line, which excludes the nonvoluntary count. The prefix
  // is 24 characters long, and the number follows it.
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// An idle TLS wait sleeps through its whole time-out (not in 5 ms slices) and still ends
// with -5 no earlier than asked; a record queued meanwhile leaves at once, not at its end.
TEST_F(SignallingTest, IdleTlsWaitSleepsWholeAndQueuedRecordLeavesAtOnce) {
  testpeer::SignallingPeer peer;
  Open(peer, 1);
  peer.WaitPreamble();
  constexpr int kWaitMs = 2000;
  // Atomic because the main thread reads it while the waiter runs. The plain variables are read
  // only after the join.
  std::atomic<bool> returned{false};
  int result = 0;
  long switches = 0;
  std::chrono::steady_clock::duration took{};
  std::thread waiter([&] {
    // The count belongs to the calling thread, so it is taken inside the waiter, before and after
    // the wait.
    const long before = OwnVoluntarySwitches();
    const auto start = std::chrono::steady_clock::now();
    result = Network_WaitForBytes2(kWaitMs);
    took = std::chrono::steady_clock::now() - start;
    switches = OwnVoluntarySwitches() - before;
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the wait begin
  Bytes r = Command(0x0F06, {});
  ASSERT_EQ(Network_Write(r.data(), static_cast<int>(r.size())), 5);
  // This may last 4000 ms, twice the waiter's time, so a record sent late still arrives and the
  // flag then shows that it was late.
  const auto chunks = peer.WaitReceived(5, kWaitMs * 2);
  // Has to be read before the join, after which it is true in any case.
  const bool beforeTheEnd = !returned.load();
  waiter.join();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], Str(r).substr(3));
  EXPECT_TRUE(beforeTheEnd) << "the record waited for the end of the wait";
  // An outgoing record is not incoming data, so the wait goes on to its end and returns -5.
  EXPECT_EQ(result, -5);
  EXPECT_GE(took, std::chrono::milliseconds(kWaitMs));
  // 5 ms slices would sleep 400 times; one sleep, one wake for the record and a few for
  // the send and the locks remain.
  EXPECT_LE(switches, 20);
}

TEST_F(SignallingTest, DisconnectFlushesQueueAndClosesSocket) {
  testpeer::SignallingPeer peer;
  Open(peer, 1);
  peer.WaitPreamble();
  Bytes r = Command(0x0F06, {});
  Network_Write(r.data(), static_cast<int>(r.size()));
  // No queue step is run here, so the chunk checked below shows that disconnecting sent the
  // record. A second disconnect has nothing to close and returns -1.
  EXPECT_EQ(Network_Disconnect(), 0);
  EXPECT_EQ(Network_IsConnected() & 2, 0);
  EXPECT_EQ(TCPAttached.load(), 0);
  auto chunks = peer.WaitReceived(5);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0], Str(r).substr(3));
  EXPECT_EQ(Network_Disconnect(), -1);
}

// ---- primitives ----

TEST(NetworkPrimTest, PlainReceiveChecksFirstAndCompletesPartialData) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  uint8_t buf[6];
  // Nothing to read within the time-out gives -2; further down, a closed peer gives 0.
  EXPECT_EQ(atomic_recv_timeout(sv[0], buf, 6, 0), -2);
  ASSERT_EQ(send(sv[1], "abc", 3, 0), 3);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send(sv[1], "def", 3, 0);
  });
  // Three of the six bytes are there, so the time-out of 0 no longer ends the call: it waits for
  // the rest, which comes 20 ms later. An EXPECT is used so that the thread is joined even on
  // failure.
  EXPECT_EQ(atomic_recv_timeout(sv[0], buf, 6, 0), 6);
  late.join();
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "abcdef");
  EXPECT_EQ(atomic_send_timeout(sv[0], buf, 0), 0);
  close(sv[1]);
  EXPECT_EQ(atomic_recv_timeout(sv[0], buf, 6, 1), 0);
  close(sv[0]);
}

TEST(NetworkPrimTest, RepeatedUdpSendErrorIsLoggedOnce) {
  NetPrim_ResetForTest();
  // Port 0 lets the system choose; the number chosen comes back through port.
  sockaddr_storage local = testpeer::Loopback(0);
  int port = 0;
  ASSERT_EQ(Network_CreateUDPSocket(&local, &port), 0);
  EXPECT_GT(port, 0);
  sockaddr_storage v6{};  // an IPv6 destination on an IPv4 socket: the same error each time
  v6.ss_family = AF_INET6;
  int before = testpeer::CountLogLines("Network_WriteUDP address:");
  Network_WriteUDP("x", 1, &v6);
  Network_WriteUDP("x", 1, &v6);
  EXPECT_EQ(testpeer::CountLogLines("Network_WriteUDP address:"), before + 1);
  Network_CloseUDPSocket();
  EXPECT_EQ(g_SocketUDP.load(), -1);
}

TEST(NetworkPrimTest, AddressTexts) {
  EXPECT_STREQ(dumpaddr(nullptr), "[undefined]");
  sockaddr_storage a = testpeer::Loopback(4443);
  // The long form adds brackets and the port, while the short form is the bare address.
  EXPECT_STREQ(dumpaddr(&a), "[127.0.0.1]:4443");
  EXPECT_STREQ(dumpaddrshort(&a), "127.0.0.1");
}

}  // namespace
