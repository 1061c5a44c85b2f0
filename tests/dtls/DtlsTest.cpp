// Two DTLS connections wired through memory: handshake in both role assignments, key
// export and split, fingerprint binding, flight loss, and the flight-cutting rule.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vuda/internal/oxce_dtls.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives two DTLS connections against each other in one process and checks keys, roles, callbacks
// and the handling of damaged input. A connection sends through Endpoint::Send, which queues the
// datagram in the peer's inbox; Pair::Run takes datagrams out, feeds them to the receiving
// connection and drives the timers until both ends finish. Results come back through AppData,
// Ready and the key buffers. Both ends share this context and so present the same fingerprint; the
// DtlsTest fixture initialises it before a Pair is built. The record filter, flight cutter and
// certificate extension tests work without a connection.
DtlsContext context;
// Runs up over the whole process and is not reset, so a test notes the value first and compares
// the difference.
int srtpReadyCalls = 0;
int SrtpReady() {
  ++srtpReadyCalls;
  return 0;
}

// Guards every inbox: SCTP senders and the network thread meet on the wire.
std::mutex wire;

// One end of the wire. Its address goes to the connection as the callback argument, and the peer
// holds a pointer to it, so it must stay where it is once Create has run.
struct Endpoint {
  DtlsConnection cnx;
  // Key material the connection writes here through the pointer given at creation: 16 bytes of
  // key, then 14 of salt. It stays zero while no keys have been exported, which the failed
  // handshake cases check.
  uint8_t local[30]{};
  uint8_t remote[30]{};
  Endpoint *peer = nullptr;
  std::deque<Bytes> inbox;
  std::vector<Bytes> received;  // application data
  // 0 until Ready is called, then the role reported: 1 for server, 2 for client.
  int readyRole = 0;
  int flightDatagrams = 0;
  int *sendCounter = nullptr;  // shared by both ends: numbers every handshake datagram
  // The shared counter starts at 0, so -1 matches no datagram and nothing is lost.
  int dropAt = -1;             // the shared number of the datagram to lose once

  // Takes the lock because the peer's inbox may be read on another thread. Application data comes
  // with flight 0, is not numbered and cannot be dropped.
  static int Send(void *user, const uint8_t *data, int len, int flight) {
    auto *self = static_cast<Endpoint *>(user);
    std::lock_guard<std::mutex> hold(wire);
    if (flight) {
      ++self->flightDatagrams;
      // The number is used up even when the datagram is lost, so its retransmission gets a higher
      // one and goes through. With dropAt 2, the third handshake datagram vanishes, and the sender
      // is still told 0, as on a real network.
      if ((*self->sendCounter)++ == self->dropAt) return 0;
    }
    self->peer->inbox.emplace_back(data, data + len);
    return 0;
  }
  static void AppData(void *user, const uint8_t *data, int len) {
    static_cast<Endpoint *>(user)->received.emplace_back(data, data + len);
  }
  // Releases the lock before the caller handles the datagram. Handling it can make the connection
  // answer through Send, which locks the same non-recursive mutex and would deadlock if it were
  // still held.
  bool Take(Bytes &out) {
    std::lock_guard<std::mutex> hold(wire);
    if (inbox.empty()) return false;
    out = std::move(inbox.front());
    inbox.pop_front();
    return true;
  }
  static void Ready(void *user, int role) { static_cast<Endpoint *>(user)->readyRole = role; }

  // The timer callbacks can be set only after creation, because cnx.ssl does not exist before.
  // They return microseconds: 20000 is 20 ms, 60000000 is a minute. A failed ASSERT leaves just
  // this function, not the test that built the Pair.
  void Create(bool shortTimer) {
    DtlsIo io{Send, nullptr, AppData, Ready, this};
    ASSERT_EQ(oxce_dtls_create_cnx(&context, &cnx, local, remote, &io), 0);
    // Short handshake timer so that a lost flight costs milliseconds, not a second. Without
    // it the timer never fires within a test, so a run without losses sends each flight once
    // however slow the machine is.
    if (shortTimer) DTLS_set_timer_cb(cnx.ssl, [](SSL *, unsigned int) -> unsigned int { return 20000; });
    else DTLS_set_timer_cb(cnx.ssl, [](SSL *, unsigned int) -> unsigned int { return 60000000; });
  }
  // For an Endpoint inside a Pair this is the second destroy of the same connection, as ~Pair has
  // already done it, so oxce_dtls_destroy_cnx has to accept that.
  ~Endpoint() { oxce_dtls_destroy_cnx(&cnx); }
};

struct Pair {
  Endpoint a, b;
  int counter = 0;
  // Role 1 is the server, 2 the client, 0 not set. Peers and the counter are wired before Create,
  // so Send has somewhere to go from the first callback on; the roles follow because they live in
  // the connection.
  Pair(int roleA, int roleB, bool shortTimer = true) {
    a.peer = &b;
    b.peer = &a;
    a.sendCounter = b.sendCounter = &counter;
    a.Create(shortTimer);
    b.Create(shortTimer);
    a.cnx.role = roleA;
    b.cnx.role = roleB;
  }
  // A connection says goodbye to its peer when destroyed: both go while both inboxes exist.
  ~Pair() {
    // Members are destroyed in reverse order, b first. Left to ~Endpoint, the farewell of a would
    // be queued in b.inbox after that deque is gone.
    oxce_dtls_destroy_cnx(&a.cnx);
    oxce_dtls_destroy_cnx(&b.cnx);
  }
  // Both ends get the same number, but they draw from one counter, so just the end that draws it
  // loses a datagram.
  void DropOnce(int n) { a.dropAt = b.dropAt = n; }
  bool Finished() const { return SSL_is_init_finished(a.cnx.ssl) && SSL_is_init_finished(b.cnx.ssl); }
  // Delivers datagrams until both are finished and nothing is in flight, driving the
  // handshake timers when the wire is quiet.
  void Run() {
    // Run is also used after the handshake to deliver application data, so these calls must leave
    // a connection that has already finished as it is. With Pair(2, 1) the server starts first and
    // is waiting when the ClientHello arrives.
    oxce_dtls_do_handshake(&b.cnx);
    oxce_dtls_do_handshake(&a.cnx);
    // The timers fire every 20 ms: half a second without a datagram means it is stuck.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Restarted whenever a datagram is delivered, so a slow handshake that still makes progress is
    // not given up before the 5 second deadline.
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      bool moved = false;
      for (Endpoint *e : {&a, &b}) {
        Bytes d;
        // Empties one inbox before turning to the other. Answers land in the peer's inbox and are
        // picked up later in this pass or in the next one.
        while (e->Take(d)) {
          oxce_dtls_handle_incoming_msg(d.data(), static_cast<int>(d.size()), &e->cnx);
          moved = true;
        }
      }
      auto now = std::chrono::steady_clock::now();
      // Skips the checks below while traffic flows. The finished test alone would return too
      // early: on a second Run it is true from the start, with application data still queued.
      if (moved) {
        quietSince = now;
        continue;
      }
      // Reached after a pass that delivered nothing, so no datagram is left behind. Ready must
      // have come from both ends as well, since the keys are checked next.
      if (Finished() && a.readyRole && b.readyRole) return;
      // 500 ms is 25 periods of the short timer. Giving up is silent, as it is at the deadline, so
      // callers have to check Finished themselves.
      if (now - quietSince > std::chrono::milliseconds(500)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      oxce_dtls_handle_timeout(&a.cnx);
      oxce_dtls_handle_timeout(&b.cnx);
    }
  }
};

// What one end sends with, the other must receive with, so the buffers are compared crosswise.
void ExpectKeysMatch(const Endpoint &client, const Endpoint &server) {
  EXPECT_EQ(0, memcmp(client.local, server.remote, 30));
  EXPECT_EQ(0, memcmp(client.remote, server.local, 30));
  // Equal or all-zero buffers would pass the crosswise comparison too; these two checks rule that
  // out.
  EXPECT_NE(0, memcmp(client.local, client.remote, 30));
  static const uint8_t zero[30]{};
  EXPECT_NE(0, memcmp(client.local, zero, 30));
}

// The 60 exported bytes split by role: client key|server key|client salt|server salt.
void ExpectSplit(const Endpoint &e, bool client) {
  uint8_t material[60];
  static const char label[] = "EXTRACTOR-dtls_srtp";
  // Exports the same material independently from the SSL object to compare with what the
  // connection stored. The label is passed without its terminating zero byte, hence the - 1, and
  // no context value is mixed in.
  ASSERT_EQ(1, SSL_export_keying_material(e.cnx.ssl, material, 60, label, sizeof label - 1, nullptr, 0, 0));
  // Offsets into 16 + 16 + 14 + 14 = 60 bytes: the client has its key at 0 and its salt at 32, the
  // server its key at 16 and its salt at 32 + 14 = 46.
  const uint8_t *key = material + (client ? 0 : 16), *salt = material + (client ? 32 : 46);
  EXPECT_EQ(0, memcmp(e.local, key, 16));
  EXPECT_EQ(0, memcmp(e.local + 16, salt, 14));
}

// Sets the shared context up once for the whole suite rather than per test, so tests must not
// change it in a way that later ones would notice.
class DtlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(oxce_dtls_init(&context, SrtpReady), 0); }
  static void TearDownTestSuite() { oxce_dtls_deinit(&context); }
};

TEST_F(DtlsTest, FingerprintIsSha256Text) {
  const char *f = oxce_dtls_get_local_fingerprint(&context);
  ASSERT_NE(f, nullptr);
  // 32 digest bytes as two digits each, plus 31 colons between them: 64 + 31 = 95. Colons
  // therefore sit at 2, 5, 8 and so on, where i % 3 is 2.
  ASSERT_EQ(strlen(f), 95u);
  for (int i = 0; i < 95; ++i) {
    if (i % 3 == 2)
      EXPECT_EQ(f[i], ':');
    else
      EXPECT_TRUE(isdigit(f[i]) || (f[i] >= 'A' && f[i] <= 'F')) << i;
  }
  EXPECT_EQ(oxce_dtls_get_local_fingerprint(nullptr), nullptr);
}

TEST_F(DtlsTest, BothRoleAssignmentsExportMatchingKeys) {
  for (bool aIsServer : {true, false}) {
    SCOPED_TRACE(aIsServer ? "a server" : "a client");
    Pair p(aIsServer ? 1 : 2, aIsServer ? 2 : 1);
    int before = srtpReadyCalls;
    p.Run();
    ASSERT_TRUE(p.Finished());
    Endpoint &server = aIsServer ? p.a : p.b, &client = aIsServer ? p.b : p.a;
    ExpectKeysMatch(client, server);
    ExpectSplit(client, true);
    ExpectSplit(server, false);
    EXPECT_EQ(client.readyRole, 2);
    EXPECT_EQ(server.readyRole, 1);
    EXPECT_EQ(client.cnx.state, 2);
    EXPECT_EQ(server.cnx.state, 2);
    // One call from each end, and no repeats for retransmitted flights.
    EXPECT_EQ(srtpReadyCalls, before + 2);
    const char *profile = SSL_get_selected_srtp_profile(client.cnx.ssl)->name;
    EXPECT_STREQ(profile, "SRTP_AES128_CM_SHA1_80");

    // SCTP packets both ways as application data.
    const uint8_t ping[] = {1, 2, 3, 4, 5};
    // The two directions carry different lengths, 5 and 3 bytes, so a packet delivered to the
    // wrong end would show.
    EXPECT_EQ(oxce_dtls_send_data_packet(&client.cnx, ping, sizeof ping), 0);
    EXPECT_EQ(oxce_dtls_send_data_packet(&server.cnx, ping, 3), 0);
    p.Run();
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0], Bytes(ping, ping + 5));
    ASSERT_EQ(client.received.size(), 1u);
    EXPECT_EQ(client.received[0], Bytes(ping, ping + 3));
  }
}

// The SRTP sessions follow the profile the handshake chose: we offer the 80-bit tag first,
// a peer that takes only the 32-bit one gets it.
TEST_F(DtlsTest, NegotiatedSrtpProfileIsReported) {
  // Profile 1 is the 80-bit tag, 2 the 32-bit one. In the last case both ends know both profiles
  // and 2 is still expected: the order of the server's list decides, not that of the client's
  // offer.
  struct Case {
    const char *serverOffers;
    int profile;
  } cases[] = {{nullptr, 1}, {"SRTP_AES128_CM_SHA1_32", 2}, {"SRTP_AES128_CM_SHA1_32:SRTP_AES128_CM_SHA1_80", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.serverOffers ? c.serverOffers : "ours");
    Pair p(2, 1);
    if (c.serverOffers) {
      // This OpenSSL call returns 0 on success, unlike most of its neighbours. It has to come
      // before Run, as the profile is settled during the handshake.
      ASSERT_EQ(SSL_set_tlsext_use_srtp(p.b.cnx.ssl, c.serverOffers), 0);
    }
    // 0 means that nothing has been negotiated yet.
    EXPECT_EQ(oxce_dtls_get_srtp_profile(&p.a.cnx), 0);
    p.Run();
    ASSERT_TRUE(p.Finished());
    EXPECT_EQ(oxce_dtls_get_srtp_profile(&p.a.cnx), c.profile);
    EXPECT_EQ(oxce_dtls_get_srtp_profile(&p.b.cnx), c.profile);
  }
}

// A role that arrives once the handshake runs would split the keys the other way.
TEST_F(DtlsTest, RoleIsKeptOnceTheHandshakeStarted) {
  Pair p(2, 1);
  // Accepted because the handshake has not started; the same call after Run returns -1 and leaves
  // the stored role alone.
  EXPECT_EQ(oxce_dtls_store_role(&p.a.cnx, 2), 0);
  p.Run();
  ASSERT_TRUE(p.Finished());
  EXPECT_EQ(oxce_dtls_store_role(&p.a.cnx, 1), -1);
  EXPECT_EQ(p.a.cnx.role, 2);
}

TEST_F(DtlsTest, AnnouncedFingerprintBindsThePeer) {
  std::string right = oxce_dtls_get_local_fingerprint(&context);
  std::string wrong = right;
  // Swaps one hex digit for another, so the text is still well formed and set_remote_fingerprint
  // takes it. The mismatch can then come out only in the handshake.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  std::string wrongLast = right;  // the whole text counts, up to its last character
  wrongLast[94] = wrongLast[94] == 'A' ? 'B' : 'A';
  struct Case {
    const char *name;
    std::string clientExpects, serverExpects;
    bool finishes;
  } cases[] = {
      {"both right", right, right, true},
      {"none given", "", "", true},
      {"client sees a wrong server", wrong, right, false},
      {"server sees a wrong client", right, wrong, false},
      {"client sees a server wrong in its last character", wrongLast, right, false},
      {"server sees a client wrong in its last character", right, wrongLast, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(2, 1);
    // Must be set before Run, so that the expectation is in place when the peer's certificate
    // arrives. Endpoint a is the client here and b the server.
    ASSERT_EQ(oxce_dtls_set_remote_fingerprint(&p.a.cnx, c.clientExpects.c_str()), 0);
    ASSERT_EQ(oxce_dtls_set_remote_fingerprint(&p.b.cnx, c.serverExpects.c_str()), 0);
    int before = srtpReadyCalls;
    p.Run();
    EXPECT_EQ(p.Finished(), c.finishes);
    if (!c.finishes) {
      static const uint8_t zero[30]{};
      // Both ends are checked, including the one whose own expectation was right: one refusal must
      // keep keys, the ready callback and data from both.
      for (Endpoint *e : {&p.a, &p.b}) {
        EXPECT_EQ(0, memcmp(e->local, zero, 30));
        EXPECT_EQ(0, memcmp(e->remote, zero, 30));
        EXPECT_EQ(e->readyRole, 0);
        EXPECT_EQ(oxce_dtls_send_data_packet(&e->cnx, zero, 4), 0);  // refused quietly
      }
      EXPECT_EQ(srtpReadyCalls, before);
      EXPECT_TRUE(p.a.received.empty() && p.b.received.empty());
    }
  }
  // Malformed text is refused when it is set, before a handshake exists, so one Pair that is never
  // run serves for all these inputs.
  Pair p(2, 1);
  for (const char *bad : {"AB", "AB:CD", "ZZ:" /* short */}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(oxce_dtls_set_remote_fingerprint(&p.a.cnx, bad), -1);
  }
  std::string notHex = right;
  // Position 3 is the first digit of the second byte, and position 2, changed below, is the first
  // colon. The length stays 95 in both, so a length check alone would not catch them.
  notHex[3] = 'G';
  EXPECT_EQ(oxce_dtls_set_remote_fingerprint(&p.a.cnx, notHex.c_str()), -1);
  std::string noColon = right;
  noColon[2] = '-';
  EXPECT_EQ(oxce_dtls_set_remote_fingerprint(&p.a.cnx, noColon.c_str()), -1);
}

TEST_F(DtlsTest, EachFlightDatagramLostOnceStillFinishes) {
  int clean;
  {
    // The long timer matters here: a spurious retransmission would raise the count and make the
    // comparison at the end of the loop wrong.
    Pair p(2, 1, false);  // each flight sent once: the count to beat
    p.Run();
    ASSERT_TRUE(p.Finished());
    clean = p.counter;
  }
  ASSERT_GE(clean, 4);  // ClientHello, server flight, client flight, server final flight
  // Numbers 0 to clean - 1 cover the datagrams of an undisturbed handshake. With a count of 4, the
  // handshake is run with number 0, 1, 2 and 3 lost in turn, in both role assignments.
  for (int drop = 0; drop < clean; ++drop) {
    SCOPED_TRACE("datagram " + std::to_string(drop));
    for (bool clientFirst : {true, false}) {
      Pair p(clientFirst ? 2 : 1, clientFirst ? 1 : 2);
      p.DropOnce(drop);
      p.Run();
      ASSERT_TRUE(p.Finished());
      Endpoint &client = clientFirst ? p.a : p.b, &server = clientFirst ? p.b : p.a;
      ExpectKeysMatch(client, server);
      EXPECT_TRUE(client.readyRole && server.readyRole);
      // The lost datagram is counted too, so a repaired handshake needs at least clean + 1. An
      // equal count would mean the drop never happened.
      EXPECT_GT(p.counter, clean) << "the loss was repaired by a retransmission";
    }
  }
}

// An SCTP sender thread writes while the network thread reads on the same connection.
TEST_F(DtlsTest, SendersAndReceiverShareTheConnection) {
  Pair p(2, 1);
  p.Run();
  ASSERT_TRUE(p.Finished());
  constexpr int kPackets = 200;
  // Fills a's inbox before the thread starts, so the main thread has 200 packets to read while the
  // other one writes through the same connection.
  for (int i = 0; i < kPackets; ++i) {
    uint8_t d[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    oxce_dtls_send_data_packet(&p.b.cnx, d, 2);
  }
  std::thread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      // The packet carries its own index, low byte first, so loss, duplication and reordering all
      // show: i = 199 gives {199, 0}.
      uint8_t d[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
      oxce_dtls_send_data_packet(&p.a.cnx, d, 2);
    }
  });
  Bytes d;
  while (p.a.Take(d)) oxce_dtls_handle_incoming_msg(d.data(), static_cast<int>(d.size()), &p.a.cnx);
  // The inbox of b is drained after the join. Taking from it earlier could find it empty for a
  // moment and end the loop with packets still to come.
  sender.join();
  while (p.b.Take(d)) oxce_dtls_handle_incoming_msg(d.data(), static_cast<int>(d.size()), &p.b.cnx);
  for (Endpoint *e : {&p.a, &p.b}) {
    ASSERT_EQ(e->received.size(), static_cast<size_t>(kPackets));
    for (int i = 0; i < kPackets; ++i) EXPECT_EQ(e->received[i], (Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
  }
}

TEST_F(DtlsTest, DatagramWithTwoRecordsGivesTwoPackets) {
  Pair p(2, 1);
  p.Run();
  ASSERT_TRUE(p.Finished());
  const uint8_t one[] = {1, 1}, two[] = {2, 2, 2};
  // Writes to the SSL object directly, past oxce_dtls_send_data_packet, so both records pile up in
  // the write BIO instead of leaving as two datagrams.
  ASSERT_EQ(SSL_write(p.b.cnx.ssl, one, 2), 2);
  ASSERT_EQ(SSL_write(p.b.cnx.ssl, two, 3), 3);
  // Sized to everything pending, so one read returns both records back to back as a single
  // datagram.
  Bytes d(BIO_ctrl_pending(p.b.cnx.writeBio));
  ASSERT_EQ(BIO_read(p.b.cnx.writeBio, d.data(), static_cast<int>(d.size())), static_cast<int>(d.size()));
  EXPECT_EQ(oxce_dtls_handle_incoming_msg(d.data(), static_cast<int>(d.size()), &p.a.cnx), 0);
  ASSERT_EQ(p.a.received.size(), 2u);
  EXPECT_EQ(p.a.received[0], Bytes(one, one + 2));
  EXPECT_EQ(p.a.received[1], Bytes(two, two + 3));
}

// A ClientHello that arrives before the server's handshake starts is used when it starts.
TEST_F(DtlsTest, EarlyClientHelloIsUsedWhenTheHandshakeStarts) {
  Pair p(2, 1, false);  // no timer retransmissions, however slow the machine
  oxce_dtls_do_handshake(&p.a.cnx);
  Bytes hello;
  // Takes the ClientHello off the wire by hand, because Run would start the server's handshake
  // before delivering it.
  ASSERT_TRUE(p.b.Take(hello));
  EXPECT_EQ(oxce_dtls_handle_incoming_msg(hello.data(), static_cast<int>(hello.size()), &p.b.cnx), 0);
  // State 0: the datagram was stored, but receiving it did not start the handshake.
  EXPECT_EQ(p.b.cnx.state, 0);
  oxce_dtls_do_handshake(&p.b.cnx);
  Bytes answer;
  EXPECT_TRUE(p.a.Take(answer)) << "the server answered the stored ClientHello at once";
  // Goes back to the front, where it came from, so that Run delivers the server's datagrams in
  // their original order.
  p.a.inbox.push_front(answer);
  int before = p.counter;
  p.Run();
  EXPECT_TRUE(p.Finished());
  // What is left is the client's second flight and the server's final one, a datagram each. A
  // larger count would mean that the stored ClientHello had been ignored and sent again.
  EXPECT_EQ(p.counter - before, 2) << "no retransmission was needed";
}

// Before the handshake starts, early datagrams are kept, but only up to a bound.
TEST_F(DtlsTest, EarlyDatagramsAreBounded) {
  Pair p(2, 1);
  Bytes d(1000, 0);
  d[0] = 22;
  d[1] = 0xFE;
  d[2] = 0xFD;
  // The length field covers the body without the 13-byte header: 987 is 0x03DB, stored as 0x03 and
  // 0xDB.
  d[11] = (1000 - 13) >> 8;  // one whole record
  d[12] = (1000 - 13) & 0xFF;
  // 200000 bytes are offered and 65 whole datagrams are kept. The 66th would make 66000 and is
  // dropped, yet the call still returns 0, so the caller sees no error.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(oxce_dtls_handle_incoming_msg(d.data(), 1000, &p.b.cnx), 0);
  EXPECT_EQ(BIO_ctrl_pending(p.b.cnx.readBio), 65000u);
}

TEST_F(DtlsTest, IncomingDatagramChecks) {
  // Role 0 leaves a without a role; well-formed datagrams must be accepted in that state as well.
  Pair p(0, 1);
  uint8_t d[20] = {22, 0xFE, 0xFD};
  // A record header is 13 bytes, so 12 is refused and 13 accepted. Of the versions tried, FEFF
  // (DTLS 1.0) and FEFD (DTLS 1.2) pass.
  struct Case {
    const char *name;
    uint8_t v1, v2;
    int len, result;
  } cases[] = {
      {"version FEFE", 0xFE, 0xFE, 20, -1}, {"version 0300", 0x03, 0x00, 20, -1}, {"12 bytes", 0xFE, 0xFD, 12, -1},
      {"role not set, 1.2", 0xFE, 0xFD, 13, 0}, {"role not set, 1.0", 0xFE, 0xFF, 20, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    d[1] = c.v1;
    d[2] = c.v2;
    EXPECT_EQ(oxce_dtls_handle_incoming_msg(d, c.len, &p.a.cnx), c.result);
  }
  EXPECT_EQ(oxce_dtls_handle_incoming_msg(nullptr, 20, &p.a.cnx), -1);
  EXPECT_EQ(oxce_dtls_send_data_packet(&p.a.cnx, nullptr, 4), -1);
  EXPECT_EQ(oxce_dtls_send_data_packet(&p.a.cnx, d, 0), -1);
  EXPECT_EQ(oxce_dtls_do_handshake(nullptr), -1);
  EXPECT_EQ(oxce_dtls_destroy_cnx(nullptr), -1);
  // Garbage while handshaking as a server is not fatal: a real handshake still follows.
  d[1] = 0xFE;
  // The last case left the version at FEFF, so it is put back to FEFD.
  d[2] = 0xFD;
  Pair q(2, 1);
  // Started before the garbage arrives, so the bytes reach a handshake in progress and are not
  // merely stored as an early datagram.
  oxce_dtls_do_handshake(&q.b.cnx);
  oxce_dtls_handle_incoming_msg(d, 20, &q.b.cnx);
  q.Run();
  EXPECT_TRUE(q.Finished());
}

// One DTLS 1.2 record: type, epoch, a sequence number far ahead of the real ones, body.
Bytes ForgedRecord(uint8_t type, uint16_t epoch, const Bytes &body, int declared = -1) {
  // A declared value of 0 or more overrides the real size, which lets a case claim more body than
  // it carries: 5 bytes declared as 6, for example.
  const int length = declared < 0 ? static_cast<int>(body.size()) : declared;
  // Bytes 3 and 4 are the epoch, 5 to 10 the sequence number, here 0x1000 = 4096, and 11 and 12
  // the length. A low number could be discarded as a replay before the body is looked at.
  Bytes r = {type, 0xFE, 0xFD, static_cast<uint8_t>(epoch >> 8), static_cast<uint8_t>(epoch), 0, 0, 0, 0, 0x10, 0x00,
             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The record types in a datagram a connection sent.
std::vector<int> RecordTypes(const Bytes &d) {
  std::vector<int> types;
  // Steps from header to header by 13 plus the stored length. Bodies of 5 and 24 bytes give
  // offsets 0 and 18 and end at 55; a tail shorter than 13 bytes is ignored.
  for (size_t off = 0; off + 13 <= d.size(); off += 13 + (d[off + 11] << 8 | d[off + 12])) types.push_back(d[off]);
  return types;
}

// Records nobody could have protected with the connection's keys, each alone or beside a
// real one: dropped without a word, the connection goes on both ways. OpenSSL 3 took a
// protected record shorter than the AEAD's nonce and tag (24 bytes) as fatal and answered
// every later datagram with an alert.
TEST_F(DtlsTest, BrokenRecordsLeaveTheConnectionWorking) {
  // 23 and 24 lie on either side of the shortest protected body: the first is too short to be a
  // record, the second is long enough but fails its tag.
  const Bytes five(5, 0x5A), bytes23(23, 0x17), bytes24(24, 0x18), bytes64(64, 0x40);
  struct Case {
    const char *name;
    Bytes datagram;
  } cases[] = {
      {"application data of 5 bytes, epoch 1", ForgedRecord(23, 1, five)},
      {"application data of 0 bytes, epoch 1", ForgedRecord(23, 1, {})},
      {"application data of 23 bytes, epoch 1", ForgedRecord(23, 1, bytes23)},
      {"application data of 24 bytes, bad tag", ForgedRecord(23, 1, bytes24)},
      {"alert of 5 bytes, epoch 1", ForgedRecord(21, 1, five)},
      {"handshake of 5 bytes, epoch 1", ForgedRecord(22, 1, five)},
      {"change cipher spec of 0 bytes, epoch 1", ForgedRecord(20, 1, {})},
      {"alert in the clear", ForgedRecord(21, 0, {2, 40})},
      {"application data in the clear", ForgedRecord(23, 0, five)},
      {"handshake in the clear", ForgedRecord(22, 0, bytes64)},
      {"epoch 2", ForgedRecord(23, 2, bytes64)},
      {"unknown type 24", ForgedRecord(24, 1, five)},
      {"unknown type 63", ForgedRecord(63, 1, bytes64)},
      {"length past the datagram", ForgedRecord(23, 1, five, 6)},
      {"length far past the datagram", ForgedRecord(23, 1, bytes24, 0xFFFF)},
      {"short record then a header cut short", Cat(ForgedRecord(23, 1, five), Bytes{23, 0xFE, 0xFD, 0, 1})},
      {"good version then a bad one", Cat(ForgedRecord(23, 1, bytes24), Bytes{23, 0xFE, 0xFE, 0, 1, 0, 0, 0, 0, 0, 9, 0, 5, 1, 2, 3, 4, 5})},
      {"short record behind a 24-byte one", Cat(ForgedRecord(23, 1, bytes24), ForgedRecord(23, 1, five))},
  };
  for (bool aIsServer : {false, true}) {
    // One pair serves the whole table, so damage that builds up over several cases is noticed too.
    // Endpoint a receives the broken records, once as client and once as server.
    Pair p(aIsServer ? 1 : 2, aIsServer ? 2 : 1);
    p.Run();
    ASSERT_TRUE(p.Finished());
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (aIsServer ? " (server)" : " (client)"));
      // Repeated because a connection spoiled by the first datagram may show it only when the next
      // one arrives.
      for (int i = 0; i < 3; ++i)
        oxce_dtls_handle_incoming_msg(c.datagram.data(), static_cast<int>(c.datagram.size()), &p.a.cnx);
      Bytes sent;
      // Empties b's inbox without delivering it, so an alert is caught here before b can react to
      // it. The type byte, 21 for an alert, is readable even in protected records.
      while (p.b.Take(sent))
        for (int type : RecordTypes(sent)) EXPECT_NE(type, 21) << "an alert left";
      // Earlier cases left their packets here; without clearing, the counts of 1 below would be
      // wrong from the second case on.
      p.a.received.clear();
      p.b.received.clear();
      const uint8_t ping[] = {7, 7, 7};
      oxce_dtls_send_data_packet(&p.a.cnx, ping, 3);
      oxce_dtls_send_data_packet(&p.b.cnx, ping, 2);
      p.Run();
      ASSERT_EQ(p.b.received.size(), 1u) << "the broken end no longer sends";
      EXPECT_EQ(p.b.received[0], Bytes(ping, ping + 3));
      ASSERT_EQ(p.a.received.size(), 1u) << "the broken end no longer receives";
      EXPECT_EQ(p.a.received[0], Bytes(ping, ping + 2));
    }
  }
}

TEST(DtlsRecordFilterTest, KeepsWholeValidRecordsOnly) {
  const Bytes good = ForgedRecord(23, 1, Bytes(24, 1)), clear = ForgedRecord(22, 0, Bytes(3, 2));
  struct Case {
    const char *name;
    Bytes datagram;
    // Smallest body accepted in a protected record, that is, one whose epoch is not 0. Records in
    // the clear are exempt: a 3-byte body passes with a minimum of 24.
    int minimum;
    Bytes kept;
  } cases[] = {
      {"protected body at the minimum", good, 24, good},
      {"one below the minimum", good, 25, {}},
      {"handshake in the clear has no minimum", clear, 24, clear},
      {"a bad record between two good ones", Cat(Cat(clear, ForgedRecord(23, 1, Bytes(4, 3))), good), 24, Cat(clear, good)},
      {"bad type 19 then a good one", Cat(ForgedRecord(19, 0, Bytes(2, 0)), good), 24, good},
      {"DTLS 1.0 version", ForgedRecord(22, 0, {}), 24, ForgedRecord(22, 0, {})},
      {"length one past the end", ForgedRecord(22, 0, Bytes(3, 0), 4), 24, {}},
      {"twelve bytes after a good record", Cat(good, Bytes(12, 22)), 24, good},
      {"nothing", {}, 24, {}},
  };
  // Turns the sixth case into DTLS 1.0 in both input and expectation, as ForgedRecord writes FEFD.
  // The index follows the table, so a case inserted above it means changing the 5.
  cases[5].datagram[2] = cases[5].kept[2] = 0xFF;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The extra byte keeps the buffer non-empty when the datagram has no bytes at all.
    Bytes out(c.datagram.size() + 1, 0xEE);
    int n = oxce_dtls_valid_records(c.datagram.data(), static_cast<int>(c.datagram.size()), c.minimum, out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.kept);
  }
}

// Sizes include the 13-byte header, so none may be below 13. A size of 1500 stores 1487, which is
// 0x05CF.
Bytes Records(const std::vector<int> &sizes) {
  Bytes out;
  for (int size : sizes) {
    Bytes r(size, 0);
    r[0] = 22;
    r[1] = 0xFE;
    r[2] = 0xFD;
    r[11] = static_cast<uint8_t>((size - 13) >> 8);
    r[12] = static_cast<uint8_t>(size - 13);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

TEST(DtlsFlightTest, CutsAtRecordBoundaries) {
  // Whole records are joined while the sum stays within 1024: 400 + 500 = 900 fits, and 300 more
  // would make 1200, so it starts a new datagram. A record above the limit travels alone and is
  // not split.
  struct Case {
    const char *name;
    std::vector<int> records;
    std::vector<int> datagrams;
  } cases[] = {
      {"three records", {400, 500, 300}, {900, 300}},
      {"one long record alone", {1500}, {1500}},
      {"long record between short ones", {300, 1500, 300}, {300, 1500, 300}},
      {"exactly 1024", {1000, 24}, {1024}},
      {"one past 1024", {1000, 25}, {1000, 25}},
      {"header only records", {13, 13, 13}, {39}},
      {"nothing", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = Records(c.records);
    int lengths[16];
    int n = oxce_dtls_cut_flight(b.data(), static_cast<int>(b.size()), lengths, 16);
    ASSERT_EQ(n, static_cast<int>(c.datagrams.size()));
    EXPECT_EQ(std::vector<int>(lengths, lengths + n), c.datagrams);
  }
  Bytes b = Records({400, 500});
  int lengths[4];
  EXPECT_EQ(oxce_dtls_cut_flight(b.data(), 12, lengths, 4), -1) << "partial header";
  // The second record covers bytes 400 to 899, so a length of 899 cuts off its last byte.
  EXPECT_EQ(oxce_dtls_cut_flight(b.data(), 899, lengths, 4), -1) << "record past the end";
  Bytes many = Records({1000, 1000, 1000});
  // Two records of 1000 do not fit in 1024, so three datagrams are needed and there is room for
  // two lengths.
  EXPECT_EQ(oxce_dtls_cut_flight(many.data(), static_cast<int>(many.size()), lengths, 2), -1) << "no room";
}

}  // namespace

namespace {

// One extension per call on a self-issued certificate; text OpenSSL cannot turn into that
// extension adds nothing and gives 0.
TEST(DtlsCertificateExtension, AddsWhatOpenSslCanMakeOnly) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509 *certificate = X509_new();
  ASSERT_NE(certificate, nullptr);
  // Has to come before the table, since the "hash" value makes OpenSSL compute the subject key
  // identifier from this public key.
  ASSERT_EQ(X509_set_pubkey(certificate, key), 1);
  struct Case {
    const char *name;
    int nid;
    const char *value;
    int result;
    int critical;  // of the extension added
  } cases[] = {
      {"basic constraints, critical", NID_basic_constraints, "critical,CA:FALSE", 1, 1},
      {"key usage", NID_key_usage, "digitalSignature,keyAgreement", 1, 0},
      {"subject key id from the certificate's own key", NID_subject_key_identifier, "hash", 1, 0},
      {"bad value", NID_basic_constraints, "nonsense", 0, 0},
      {"empty value", NID_key_usage, "", 0, 0},
      {"not an extension", NID_commonName, "veskcloud", 0, 0},
      {"no identifier", NID_undef, "CA:FALSE", 0, 0},
      {"no value", NID_key_usage, nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is shared by the cases and keeps what earlier ones added, so the count is
    // compared with its value just before the call. The result, 1 or 0, is also the expected
    // growth.
    const int before = X509_get_ext_count(certificate);
    // Drops errors queued by an earlier failing case, so that they are not taken for this one's.
    ERR_clear_error();
    EXPECT_EQ(add_ext(certificate, c.nid, c.value), c.result);
    EXPECT_EQ(X509_get_ext_count(certificate), before + c.result);
    if (c.result == 1) {
      const int at = X509_get_ext_by_NID(certificate, c.nid, -1);
      ASSERT_GE(at, 0);
      EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(certificate, at)), c.critical);
    }
  }
  EXPECT_EQ(add_ext(nullptr, NID_key_usage, "digitalSignature"), 0);
  // X509_set_pubkey took its own reference to the key, so the certificate and the key are both
  // released here.
  X509_free(certificate);
  EVP_PKEY_free(key);
}

}  // namespace
