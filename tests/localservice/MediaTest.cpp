// The service's media side: impairment knobs measured, the UDP relay with real sockets on
// loopback, the tunnel and the candidate exchange through a recording outbox.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "localservice/Impair.h"
#include "localservice/Media.h"
#include "localservice/Session.h"

namespace localservice {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- knobs, on simulated time ----

TEST(Impairer, MeasuredLossWithinTolerance) {
  for (double loss : {0.0, 5.0, 20.0, 50.0, 100.0}) {
    SCOPED_TRACE(loss);
    Impairer imp(42);
    // With only a loss knob set, a packet that passes must leave at the moment it arrived, which
    // the loop checks for each one.
    imp.Set({.lossPercent = loss}, 0);
    int passed = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
      int64_t at = 0;
      if (imp.Admit(200, i * 1000, &at)) {
        ++passed;
        EXPECT_EQ(at, i * 1000);
      }
    }
    const double measured = 100.0 * (n - passed) / n;
    // At 50 percent the standard deviation over 20000 packets is about 0.35 points, so one point
    // of tolerance is nearly three of them.
    EXPECT_NEAR(measured, loss, 1.0);
  }
}

// Sends evenly spaced packets for four simulated seconds and compares the passed rate, the
// overflow count and the mean wait with what the cap and the queue size predict. Two cases offer
// twice the cap; the third offers half of it and must see no queue at all.
TEST(Impairer, RateCapHoldsTheRateAndDropsWhatTheQueueCannotHold) {
  struct Case {
    uint64_t rate;
    uint64_t offered;
  } cases[] = {{500'000, 1'000'000}, {1'000'000, 2'000'000}, {2'000'000, 1'000'000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    Impairer imp(1);
    imp.Set({.rateBps = c.rate, .queueBytes = 30'000}, 0);
    const size_t size = 1200;
    // 1200 bytes are 9600 bits, so an offer of 1000000 bits per second gives one packet each 9600
    // microseconds, and 2000000 gives one each 4800.
    const int64_t gapUs = int64_t(size * 8 * 1'000'000 / c.offered);
    const int64_t seconds = 4;
    int64_t last = 0;
    uint64_t bytes = 0;
    // Packets arriving after the first second of an overload find the queue full.
    ImpairStats afterFirstSecond{};
    for (int64_t t = 0; t < seconds * 1'000'000; t += gapUs) {
      // The snapshot stops changing once a second has passed. In the first case the surplus of
      // 500000 bits per second fills the 240000-bit queue in about 0.48 s, so later packets meet a
      // full queue.
      if (t < 1'000'000) afterFirstSecond = imp.Stats();
      int64_t at = 0;
      if (!imp.Admit(size, t, &at)) continue;
      EXPECT_GE(at, t);
      // At 500000 bits per second a full queue of 30000 bytes takes 480000 microseconds to drain;
      // the extra 1000 is slack.
      EXPECT_LE(at - t, int64_t(30'000LL * 8 * 1'000'000 / int64_t(c.rate)) + 1000) << "queue delay bounded by the queue";
      last = std::max(last, at);
      bytes += size;
    }
    // The divisor is the last release time, not the four seconds of sending, because an overloaded
    // queue is still draining after the last arrival.
    const double rate = double(bytes) * 8 / (double(last) / 1e6);
    const double expect = double(std::min(c.rate, c.offered));
    EXPECT_NEAR(rate, expect, expect * 0.05);
    const ImpairStats &st = imp.Stats();
    // Subtracting the snapshot leaves only the packets admitted later, so the filling of the queue
    // does not pull the mean down.
    const double meanQueuedUs =
        double(st.queuedUs - afterFirstSecond.queuedUs) / double(st.passed - afterFirstSecond.passed);
    if (c.offered > c.rate) {
      EXPECT_GT(st.overflow, 0u);
      const double fullUs = 30'000.0 * 8e6 / double(c.rate);
      // A new 1200-byte packet needs 4 percent of the queue free, so the level swings a little
      // below full; 10 percent leaves room for that.
      EXPECT_NEAR(meanQueuedUs, fullUs, fullUs * 0.1) << "a full queue's wait";
    } else {
      EXPECT_EQ(st.overflow, 0u);
      EXPECT_EQ(meanQueuedUs, 0) << "evenly spaced under the cap: no wait";
    }
  }
}

TEST(Impairer, DelayJitterKeepOrderUnlessReorderingIsAsked) {
  Impairer imp(7);
  imp.Set({.delayMs = 50, .jitterMs = 20}, 0);
  int64_t prev = 0;
  for (int i = 0; i < 5000; ++i) {
    const int64_t now = i * 2000;
    int64_t at = 0;
    ASSERT_TRUE(imp.Admit(100, now, &at));
    // The bounds are 50 - 20 = 30 ms and 50 + 20 = 70 ms, with 2 ms of slack on the upper one.
    EXPECT_GE(at - now, 30'000);
    EXPECT_LE(at - now, 70'000 + 2000);
    // Equal release times are allowed: a packet may leave together with the one before it, but not
    // earlier.
    EXPECT_GE(at, prev) << "jitter alone never reorders";
    prev = at;
  }
  Impairer re(7);
  // The 20 ms shift is ten times the 2 ms spacing, so a reordered packet can change places with
  // several neighbours.
  re.Set({.reorderPercent = 10, .reorderMs = 20}, 0);
  int64_t last = 0;
  int overtaken = 0;
  for (int i = 0; i < 5000; ++i) {
    int64_t at = 0;
    ASSERT_TRUE(re.Admit(100, i * 2000, &at));
    // Counts packets due before one that was admitted earlier. The statistics alone would show
    // that packets were picked, not that the order really changed.
    if (at < last) ++overtaken;
    last = std::max(last, at);
  }
  EXPECT_NEAR(double(re.Stats().reordered) / 5000, 0.10, 0.02);
  EXPECT_GT(overtaken, 0);
}

TEST(Impairer, BlackoutDropsEverythingForItsDuration) {
  Impairer imp(3);
  // The blackout is counted from the time given to Set: 1000000 plus 300 ms ends at 1300000. The
  // end is exclusive, so a packet at 1299999 is dropped and one at 1300000 passes.
  imp.Set({.blackoutMs = 300}, 1'000'000);
  int64_t at = 0;
  EXPECT_FALSE(imp.Admit(100, 1'000'000, &at));
  EXPECT_FALSE(imp.Admit(100, 1'299'999, &at));
  EXPECT_TRUE(imp.Admit(100, 1'300'000, &at));
  EXPECT_EQ(imp.Stats().blackout, 2u);
}

// Covers both sides of the limits: a loss of 100 is accepted and 100.5 refused. Knobs not named
// stay at 0, the word none is valid while empty text is not, and trailing characters after a
// number refuse the whole text.
TEST(Impairer, KnobTextFromTheCli) {
  struct Case {
    const char *text;
    bool ok;
    double loss;
    int delay;
    uint64_t rate;
  } cases[] = {
      {"loss=10,delay=50", true, 10, 50, 0},
      {"rate=1000000,queue=20000,jitter=5", true, 0, 0, 1000000},
      {"none", true, 0, 0, 0},
      {"loss=100", true, 100, 0, 0},
      {"loss=100.5", false, 0, 0, 0},
      {"loss=-1", false, 0, 0, 0},
      {"delay=600001", false, 0, 0, 0},
      {"speed=3", false, 0, 0, 0},
      {"loss", false, 0, 0, 0},
      {"loss=1x", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Impairment imp;
    std::string error;
    ASSERT_EQ(ParseImpairment(c.text, &imp, &error), c.ok) << error;
    // The contents of imp are checked only for accepted text; nothing is promised about them after
    // a refusal.
    if (!c.ok) continue;
    EXPECT_EQ(imp.lossPercent, c.loss);
    EXPECT_EQ(imp.delayMs, c.delay);
    EXPECT_EQ(imp.rateBps, c.rate);
  }
}

// ---- relay and tunnel ----

struct RecordingOutbox : Outbox {
  struct Rec {
    uint64_t connection;
    uint8_t kind;
    Bytes body;
  };
  std::vector<Rec> recs;  // guarded by the service mutex
  void Send(uint64_t c, uint8_t kind, std::vector<uint8_t> body) override { recs.push_back({c, kind, std::move(body)}); }
  void Note(uint64_t, std::string) override {}
};

// A UDP endpoint on loopback that stands for one call party. It owns its descriptor and closes it
// on destruction, so it must not be copied; code that needs several uses pointers to them.
struct Client {
  int fd = -1;
  sockaddr_in addr{};
  Client() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0 here, so the system picks a free one. getsockname then writes
    // the chosen port back into addr.
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  }
  ~Client() { close(fd); }
  void SendTo(const sockaddr_in &to, const Bytes &b) const {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
  // Next datagram within `ms`, with its source; empty when none.
  Bytes Recv(int ms, sockaddr_in *from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error both give an empty result and leave the source untouched. A
    // datagram without bytes would look the same, so the tests always send at least one byte.
    if (poll(&p, 1, ms) <= 0) return {};
    uint8_t buf[4096];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (from) *from = src;
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }
};

// Takes address and port in host order and stores them in network order: 0x7F000001 becomes
// 127.0.0.1.
sockaddr_in Addr(uint32_t ipv4, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ipv4);
  a.sin_port = htons(port);
  return a;
}

const uint8_t kTag[4] = {0x66, 0x1E, 0x0C, 0xC0};

// Builds the 22-byte message with which a side proves its address: two type bytes, the four tag
// bytes, then the 16-byte relay id. The relay's answer repeats the first six bytes without the id.
Bytes Check(const uint8_t id[16]) {
  Bytes b = {0x01, 0x0A, kTag[0], kTag[1], kTag[2], kTag[3]};
  b.insert(b.end(), id, id + 16);
  return b;
}

// Puts a 12-byte header before the payload: two type bytes, the tag, four address bytes and two
// port bytes. Address and port are copied as they lie in memory, which is network order. The same
// layout serves both ways: it names the destination when sent and the sender's relay port when
// received.
Bytes Forward(const sockaddr_in &dst, const Bytes &payload) {
  Bytes b = {0x01, 0x10, kTag[0], kTag[1], kTag[2], kTag[3]};
  const uint8_t *ip = reinterpret_cast<const uint8_t *>(&dst.sin_addr.s_addr);
  const uint8_t *port = reinterpret_cast<const uint8_t *>(&dst.sin_port);
  b.insert(b.end(), ip, ip + 4);
  b.insert(b.end(), port, port + 2);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes IceParams(const sockaddr_in &host, const char *ufrag, const char *pwd) {
  // The 230 bytes are address at 0, port at 4, user fragment at 6, password at 38 and fingerprint
  // at 70. The zero fill supplies the NUL padding, and an address and port of zero mean that no
  // host is announced.
  Bytes f(4 + 2 + 32 + 32 + 160, 0);
  std::memcpy(f.data(), &host.sin_addr.s_addr, 4);
  std::memcpy(f.data() + 4, &host.sin_port, 2);
  std::memcpy(f.data() + 6, ufrag, std::strlen(ufrag));
  std::memcpy(f.data() + 38, pwd, std::strlen(pwd));
  return f;
}

// Sets up call 7 with alice as side 0 on connection 100 and bob as side 1 on connection 200. c0
// and c1 are their sockets.
class MediaDeskTest : public ::testing::Test {
 protected:
  // The desk keeps pointers to the mutex and the outbox, so both are declared before it: members
  // are built in this order and destroyed in reverse.
  std::mutex serviceMu;
  RecordingOutbox out;
  MediaDesk desk{"127.0.0.1", &out, &serviceMu};
  MediaDesk::Allocation a0, a1;
  Client c0, c1;

  void SetUp() override {
    std::lock_guard<std::mutex> lock(serviceMu);
    a0 = desk.Allocate(7, 0, 100, "alice");
    a1 = desk.Allocate(7, 1, 200, "bob");
  }
  sockaddr_in Relay(const MediaDesk::Allocation &a) { return Addr(a.relayIpv4, a.relayPort); }
  // Makes each socket known to the relay as the proven address of its side, which forwarding
  // requires. It also consumes both answers, so that a later Recv sees only what the test itself
  // caused.
  void Prove() {
    c0.SendTo(Relay(a0), Check(a0.relayId));
    c1.SendTo(Relay(a1), Check(a1.relayId));
    for (const Client *c : {&c0, &c1}) {
      sockaddr_in from{};
      const Bytes answer = c->Recv(2000, &from);
      ASSERT_EQ(answer.size(), 6u);
      EXPECT_EQ(answer, (Bytes{0x01, 0x0A, kTag[0], kTag[1], kTag[2], kTag[3]}));
    }
  }
};

TEST_F(MediaDeskTest, EachSideGetsItsOwnRelayPort) {
  // relayIpv4 is in host order, so it compares with 0x7F000001 directly and can go through Addr.
  EXPECT_EQ(a0.relayIpv4, 0x7F000001u);
  EXPECT_NE(a0.relayPort, 0);
  EXPECT_NE(a0.relayPort, a1.relayPort);
  EXPECT_NE(std::memcmp(a0.relayId, a1.relayId, 16), 0);
}

TEST_F(MediaDeskTest, RelayAnswersChecksAndForwardsWithTheSendersRelayAddress) {
  Prove();
  // Wrong relay id: no answer.
  uint8_t wrong[16] = {};
  c0.SendTo(Relay(a0), Check(wrong));
  // Absence can only be shown by waiting, so this costs the full 200 ms each run.
  EXPECT_TRUE(c0.Recv(200).empty());

  const Bytes payload = {0x00, 0x01, 0xAA, 0xBB};
  c0.SendTo(Relay(a0), Forward(Relay(a1), payload));
  sockaddr_in from{};
  const Bytes got = c1.Recv(2000, &from);
  ASSERT_EQ(got.size(), 12 + payload.size());
  EXPECT_EQ(ntohs(from.sin_port), a1.relayPort) << "from the receiver's own relay port";
  // An empty payload leaves just the 12-byte header, here with alice's relay address where the
  // sent packet named bob's.
  const Bytes expectHeader = Forward(Relay(a0), {});
  EXPECT_TRUE(std::equal(expectHeader.begin(), expectHeader.end(), got.begin())) << "names the sender's relay port";
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + 12));

  // A stranger on a side's port, and a destination nobody owns, are refused.
  Client stranger;
  stranger.SendTo(Relay(a0), Forward(Relay(a1), payload));
  c0.SendTo(Relay(a0), Forward(Addr(0x7F000001, 9), payload));
  // One wait covers both packets above, since either would have arrived at c1.
  EXPECT_TRUE(c1.Recv(300).empty());
  EXPECT_EQ(desk.GetRelayStats().refused, 3u);  // wrong id, stranger, no owner
}

// Media through the relay travels without the header, to the sender's relay port or the
// other side's: from a proven sender it reaches the other side behind a header naming the
// sender's relay port; from anyone else, nothing.
TEST_F(MediaDeskTest, RelayCarriesBareMediaFromAProvenSender) {
  // Twelve bytes that begin with 0x80, while the check and forward messages begin with 0x01.
  const Bytes rtp = {0x80, 0x6F, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
  Client stranger;
  stranger.SendTo(Relay(a0), rtp);  // before anyone proved an address
  EXPECT_TRUE(c1.Recv(200).empty());
  Prove();
  stranger.SendTo(Relay(a0), rtp);
  EXPECT_TRUE(c1.Recv(200).empty());
  // One refusal for the stranger before the proof and one after it; bob's and alice's own checks
  // add none.
  EXPECT_EQ(desk.GetRelayStats().refused, 2u);
  c0.SendTo(Relay(a0), rtp);
  // The 12 bare bytes arrive as 24: the relay puts the header in front and leaves the media as it
  // was.
  Bytes want = Forward(Relay(a0), rtp);
  EXPECT_EQ(c1.Recv(2000), want);
  c1.SendTo(Relay(a1), rtp);
  want = Forward(Relay(a1), rtp);
  EXPECT_EQ(c0.Recv(2000), want);
  // Aimed at the other side's relay port (what the media-destination command names): the
  // same, from the receiver's own relay port.
  c0.SendTo(Relay(a1), rtp);
  sockaddr_in from{};
  EXPECT_EQ(c1.Recv(2000, &from), Forward(Relay(a0), rtp));
  EXPECT_EQ(ntohs(from.sin_port), a1.relayPort);
  stranger.SendTo(Relay(a1), rtp);
  EXPECT_TRUE(c1.Recv(200).empty());
}

TEST_F(MediaDeskTest, RelayThatIsOffAnswersNothing) {
  desk.SetRelayOn(false);
  c0.SendTo(Relay(a0), Check(a0.relayId));
  EXPECT_TRUE(c0.Recv(300).empty());
  desk.SetRelayOn(true);
  // The allocations outlive the pause: the same relay ids and ports work again without a new
  // Allocate.
  Prove();
}

TEST_F(MediaDeskTest, RelayLossKnobMeasuredEndToEnd) {
  Prove();
  // The name is that of the receiver, so this affects packets on their way to bob and not those he
  // sends.
  desk.SetImpairment(MediaPath::Relay, "bob", {.lossPercent = 25});
  const int n = 2000;
  // Read while sending, and keep at most a few dozen packets in flight (at the relay and at
  // the receiver), so that no socket buffer of a loaded machine loses what the knob let through.
  std::atomic<int> got{0};
  // The reader ends at the first 500 ms of silence, so joining it also waits for the packets still
  // under way.
  std::thread reader([&] {
    while (!c1.Recv(500).empty()) ++got;
  });
  for (int i = 0; i < n; ++i) {
    c0.SendTo(Relay(a0), Forward(Relay(a1), {0x80, uint8_t(i), uint8_t(i >> 8)}));
    // After each 20 packets the sender waits until the relay is at most 40 behind it and the
    // reader at most 40 behind the relay. At i = 99 the relay must have counted 60 packets. The
    // two-second deadline keeps a stalled run from hanging here.
    if (i % 20 == 19) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (;;) {
        const ImpairStats now = desk.GetImpairStats(MediaPath::Relay, "bob");
        const bool relayCaughtUp = now.offered + 40 >= uint64_t(i + 1);
        const bool readerCaughtUp = uint64_t(got.load()) + 40 >= now.passed;
        if ((relayCaughtUp && readerCaughtUp) || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
  reader.join();
  const ImpairStats st = desk.GetImpairStats(MediaPath::Relay, "bob");
  // This must be exact: a packet lost before the relay would count as knob loss and spoil the
  // measurement below.
  EXPECT_EQ(st.offered, uint64_t(n));
  EXPECT_EQ(uint64_t(got.load()), st.passed);
  // With 2000 packets at 25 percent the standard deviation is about one point, so the tolerance is
  // around four of them.
  EXPECT_NEAR(100.0 * (n - got.load()) / n, 25.0, 4.0);
  // The other direction is untouched.
  c1.SendTo(Relay(a1), Forward(Relay(a0), {0x80}));
  EXPECT_FALSE(c0.Recv(2000).empty());
}

TEST_F(MediaDeskTest, RelayDelayKnobHoldsPackets) {
  Prove();
  desk.SetImpairment(MediaPath::Relay, "*", {.delayMs = 150});
  // The clock starts before the send, so the measured time includes the whole hold; 140 leaves 10
  // ms for timer inaccuracy.
  const auto start = std::chrono::steady_clock::now();
  c0.SendTo(Relay(a0), Forward(Relay(a1), {0x80}));
  ASSERT_FALSE(c1.Recv(3000).empty());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(ms.count(), 140);
}

size_t Count(const RecordingOutbox &o, uint64_t conn, uint16_t command) {
  size_t n = 0;
  // Commands are the records of kind 0, and their word is the first two bytes, low byte first. The
  // size test comes before the bytes are read, so a shorter body counts as no match.
  for (const auto &r : o.recs) n += r.connection == conn && r.kind == 0 && r.body.size() >= 2 && (r.body[0] | r.body[1] << 8) == command;
  return n;
}

TEST_F(MediaDeskTest, CandidatesAndCredentialsGoToThePeerOnceBothSidesAreKnown) {
  std::lock_guard<std::mutex> lock(serviceMu);
  desk.OnIceParams(7, 0, 100, IceParams(Addr(0x0A000001, 5000), "ufragA", "pwdA"));
  // With one side known there is nobody to tell yet; the second call below triggers the messages
  // to both.
  EXPECT_TRUE(out.recs.empty());
  desk.OnIceParams(7, 1, 200, IceParams(Addr(0, 0), "ufragB", "pwdB"));
  // Alice hears Bob's relay only (Bob announced no host); Bob hears Alice's host and relay.
  EXPECT_EQ(Count(out, 100, cmd::kIceCandidate), 1u);
  EXPECT_EQ(Count(out, 200, cmd::kIceCandidate), 2u);
  for (const auto &r : out.recs) {
    if ((r.body[0] | r.body[1] << 8) != cmd::kIceEndOfCandidates) continue;
    // Two bytes of command word, then 73 bytes of fields: the user fragment is at 9 and the
    // password at 41, each in 32 bytes, which ends at 73.
    ASSERT_EQ(r.body.size(), 2u + 73u);
    const uint8_t *f = r.body.data() + 2;
    const bool alice = r.connection == 100;
    EXPECT_EQ(f[0], alice ? 1 : 0) << "the caller controls";
    EXPECT_EQ(f[1], alice ? 2 : 1) << "one DTLS client, one server";
    // The port is in network order, high byte first, unlike the command word.
    const uint16_t port = uint16_t(f[6] << 8 | f[7]);
    EXPECT_EQ(port, alice ? a0.relayPort : a1.relayPort) << "its own relay";
    EXPECT_STREQ(reinterpret_cast<const char *>(f + 9), alice ? "ufragB" : "ufragA");
    EXPECT_STREQ(reinterpret_cast<const char *>(f + 41), alice ? "pwdB" : "pwdA");
  }
  // Restart: Bob hears Alice's candidate and credentials.
  out.recs.clear();
  // The side given is the one whose data is sent, so side 0 produces messages for bob. The last
  // argument chooses between the ICE restart and the full one.
  EXPECT_TRUE(desk.SendRestart(7, 0, false));
  EXPECT_EQ(Count(out, 200, cmd::kIceRestart), 1u);
  EXPECT_TRUE(desk.SendRestart(7, 0, true));
  EXPECT_EQ(Count(out, 200, cmd::kFullRestart), 1u);
  // Call 9 was never allocated, so there is nobody to send to.
  EXPECT_FALSE(desk.SendRestart(9, 0, false));
}

uint32_t Le32At(const Bytes &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Commands to one connection, in order, as (word, fields).
std::vector<std::pair<uint16_t, Bytes>> CommandsTo(const RecordingOutbox &o, uint64_t conn) {
  std::vector<std::pair<uint16_t, Bytes>> out;
  for (const auto &r : o.recs)
    if (r.connection == conn && r.kind == 0 && r.body.size() >= 2)
      out.push_back({uint16_t(r.body[0] | r.body[1] << 8), Bytes(r.body.begin() + 2, r.body.end())});
  return out;
}

// Works on a copy, so the caller's parameters stay as they were. Position 70 follows 4 + 2 + 32 +
// 32 bytes. No NUL is written: a text of 160 characters fills the field completely, which the brim
// test relies on.
Bytes WithFingerprint(Bytes params, const std::string &fp, size_t at = 70) {
  std::memcpy(params.data() + at, fp.data(), std::min<size_t>(fp.size(), 160));
  return params;
}

// Each side's stream parameters mirror the other's and reach it before any candidate; the
// end of candidates carries the other side's fingerprint as a 160-byte NUL-padded field.
TEST_F(MediaDeskTest, StreamParametersMirrorEachOtherAndPrecedeTheCandidates) {
  // The two fingerprints have 103 and 8 characters, so a swapped or wrongly padded field shows in
  // the comparison.
  const std::string fpA = "sha-256 AA:" + std::string(92, 'A');
  const std::string fpB = "BB:01:02";
  std::lock_guard<std::mutex> lock(serviceMu);
  desk.OnIceParams(7, 0, 100, WithFingerprint(IceParams(Addr(0x0A000001, 5000), "ufragA", "pwdA"), fpA));
  // Bob sends the local-candidates form: reflexive and relay addresses before the credentials.
  Bytes local(12, 0);
  const Bytes params = WithFingerprint(IceParams(Addr(0x0A000002, 6000), "ufragB", "pwdB"), fpB);
  // Bob's six host bytes go before the 12 zero bytes and the rest after them, which makes 242
  // bytes in place of 230.
  local.insert(local.begin(), params.begin(), params.begin() + 6);
  local.insert(local.end(), params.begin() + 6, params.end());
  desk.OnIceParams(7, 1, 200, local, /*localCandidates=*/true);

  struct Side {
    uint64_t conn;
    Bytes cp, rtx, end;
  } sides[2] = {{100, {}, {}, {}}, {200, {}, {}, {}}};
  for (Side &side : sides) {
    SCOPED_TRACE(side.conn);
    const auto cmds = CommandsTo(out, side.conn);
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(cmds[0].first, cmd::kCallParameters);
    EXPECT_EQ(cmds[1].first, cmd::kRtxParameters);
    EXPECT_EQ(cmds.back().first, cmd::kIceEndOfCandidates);
    // Everything between the two parameter commands and the end must be a candidate, and the size
    // check above guarantees at least one.
    for (size_t i = 2; i + 1 < cmds.size(); ++i) EXPECT_EQ(cmds[i].first, cmd::kIceCandidate);
    side.cp = cmds[0].second;
    side.rtx = cmds[1].second;
    side.end = cmds.back().second;
    // The 109 bytes are one kind byte, six SSRCs of four bytes, three payload types, 60 zero
    // bytes, a 16-byte CNAME, its length and the REMB SSRC. The RTX command has two SSRCs and a
    // payload type.
    ASSERT_EQ(side.cp.size(), 109u);
    ASSERT_EQ(side.rtx.size(), 9u);
    EXPECT_EQ(side.cp[0], 1) << "WebRTC";
    EXPECT_EQ(Bytes(side.cp.begin() + 25, side.cp.begin() + 28), (Bytes{111, 96, 98}));
    EXPECT_EQ(Bytes(side.cp.begin() + 28, side.cp.begin() + 88), Bytes(60, 0));
    EXPECT_EQ(side.cp[104], 16) << "CNAME length";
    EXPECT_EQ(side.rtx[8], 97) << "RTX payload type";
  }
  const Bytes &a = sides[0].cp, &b = sides[1].cp;
  // Receive SSRC of one side = send SSRC of the other: audio (1/5), video (9/13), share (17/21).
  for (size_t recv : {1u, 9u, 17u}) {
    SCOPED_TRACE(recv);
    EXPECT_EQ(Le32At(a, recv), Le32At(b, recv + 4));
    EXPECT_EQ(Le32At(b, recv), Le32At(a, recv + 4));
  }
  // The RTX receive SSRCs are the other side's video and share SSRCs + 2.
  EXPECT_EQ(Le32At(sides[0].rtx, 0), Le32At(b, 13) + 2);
  EXPECT_EQ(Le32At(sides[0].rtx, 4), Le32At(b, 21) + 2);
  EXPECT_EQ(Le32At(sides[1].rtx, 0), Le32At(a, 13) + 2);
  EXPECT_EQ(Le32At(sides[1].rtx, 4), Le32At(a, 21) + 2);
  // Each side's REMBs come from the SSRC the other side receives its video from, so that
  // the other side takes them.
  EXPECT_EQ(Le32At(a, 105), Le32At(b, 9));
  EXPECT_EQ(Le32At(b, 105), Le32At(a, 9));
  // Every SSRC on the wire (with the derived ones) differs.
  std::vector<uint32_t> all;
  for (const Bytes *cp : {&a, &b}) {
    const uint32_t video = Le32At(*cp, 13), share = Le32At(*cp, 21);
    // Six values a side, twelve in all. Checking the offsets too catches base SSRCs that lie so
    // close together that one side's derived value meets another.
    for (uint32_t v : {Le32At(*cp, 5), video, video + 1, video + 2, share, share + 2}) all.push_back(v);
  }
  std::sort(all.begin(), all.end());
  // Sorting brings duplicates next to each other, and puts the smallest value first for the zero
  // check.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_NE(all.front(), 0u);
  EXPECT_NE(Bytes(a.begin() + 88, a.begin() + 104), Bytes(b.begin() + 88, b.begin() + 104)) << "own CNAMEs";

  // The end of candidates: 73 bytes, then the other's fingerprint, NUL-padded to 160.
  struct FpCase {
    const Bytes &end;
    const std::string &fp;
    const char *creds;
  } fps[] = {{sides[0].end, fpB, "ufragB"}, {sides[1].end, fpA, "ufragA"}};
  for (const FpCase &c : fps) {
    SCOPED_TRACE(c.fp);
    ASSERT_EQ(c.end.size(), 73u + 160u);
    EXPECT_STREQ(reinterpret_cast<const char *>(c.end.data() + 9), c.creds);
    Bytes want(c.fp.begin(), c.fp.end());
    want.resize(160, 0);
    EXPECT_EQ(Bytes(c.end.begin() + 73, c.end.end()), want);
  }
  // Bob's host candidate came from the local-candidates form.
  bool bobHost = false;
  for (const auto &[word, f] : CommandsTo(out, 100))
    bobHost |= word == cmd::kIceCandidate && f[10] == 1 && f[0] == 10 && f[3] == 2 && (f[4] << 8 | f[5]) == 6000;
  EXPECT_TRUE(bobHost);

  // A full restart empties the receiver's descriptors: its stream parameters come again.
  out.recs.clear();
  ASSERT_TRUE(desk.SendRestart(7, 1, true));
  const auto again = CommandsTo(out, 100);
  // Only the restart and the two parameter commands come, with no candidates. The parameters equal
  // the first ones byte for byte, so the SSRCs and CNAMEs survive a restart.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].first, cmd::kFullRestart);
  EXPECT_EQ(again[1], (std::pair<uint16_t, Bytes>{cmd::kCallParameters, a}));
  EXPECT_EQ(again[2], (std::pair<uint16_t, Bytes>{cmd::kRtxParameters, sides[0].rtx}));
}

// The fingerprint passed on always ends in a NUL within its 160 bytes.
TEST_F(MediaDeskTest, FingerprintFieldFilledToTheBrimIsCutToKeepItsNul) {
  struct Case {
    size_t length;
    size_t passed;
  } cases[] = {{159, 159}, {160, 159}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    std::lock_guard<std::mutex> lock(serviceMu);
    out.recs.clear();
    // Length 159 gives call 21 and length 160 gives call 20, so neither case sees parameters left
    // by the other.
    const uint8_t id = uint8_t(20 + c.length % 2);
    desk.Allocate(id, 0, 300, "carol");
    desk.Allocate(id, 1, 400, "dave");
    desk.OnIceParams(id, 0, 300, WithFingerprint(IceParams(Addr(0, 0), "u", "p"), std::string(c.length, 'F')));
    desk.OnIceParams(id, 1, 400, IceParams(Addr(0, 0), "v", "q"));
    const auto cmds = CommandsTo(out, 400);
    ASSERT_FALSE(cmds.empty());
    const Bytes &end = cmds.back().second;
    ASSERT_EQ(end.size(), 233u);
    // The string ends at the first NUL, so its length shows how much was passed on: 160 characters
    // lose their last one to make room for the terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(end.data() + 73)), std::string(c.passed, 'F'));
    // Carol heard of no fingerprint: her end of candidates keeps its base length.
    EXPECT_EQ(CommandsTo(out, 300).back().second.size(), 73u);
  }
}

TEST_F(MediaDeskTest, TunnelCarriesStunWithItsSourceAndMediaAsItIs) {
  {
    std::lock_guard<std::mutex> lock(serviceMu);
    desk.OnIceParams(7, 0, 100, IceParams(Addr(0x0A000001, 5000), "a", "a"));
    desk.OnIceParams(7, 1, 200, IceParams(Addr(0x0A000002, 6000), "b", "b"));
    out.recs.clear();
    // The bytes 0x21 0x12 0xA4 0x42 are the STUN magic cookie at its standard offset 4.
    const Bytes stun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    Bytes body;
    const sockaddr_in bobHost = Addr(0x0A000002, 6000);
    body.insert(body.end(), reinterpret_cast<const uint8_t *>(&bobHost.sin_addr.s_addr),
                reinterpret_cast<const uint8_t *>(&bobHost.sin_addr.s_addr) + 4);
    body.insert(body.end(), reinterpret_cast<const uint8_t *>(&bobHost.sin_port),
                reinterpret_cast<const uint8_t *>(&bobHost.sin_port) + 2);
    body.insert(body.end(), stun.begin(), stun.end());
    // A body of kind 5 begins with the six destination bytes. They are removed on the way, and bob
    // receives the rest as kind 4.
    desk.OnTunnel(7, 0, 100, 0x05, body);
    ASSERT_EQ(out.recs.size(), 1u);
    EXPECT_EQ(out.recs[0].connection, 200u);
    EXPECT_EQ(out.recs[0].kind, 0x04);
    ASSERT_EQ(out.recs[0].body.size(), stun.size() + 6);
    const sockaddr_in aliceRelay = Addr(a0.relayIpv4, a0.relayPort);
    // The source follows the STUN bytes and is alice's relay address, not the host address she
    // announced.
    EXPECT_EQ(std::memcmp(out.recs[0].body.data() + stun.size(), &aliceRelay.sin_addr.s_addr, 4), 0);
    EXPECT_EQ(std::memcmp(out.recs[0].body.data() + stun.size() + 4, &aliceRelay.sin_port, 2), 0);
    // DTLS: no source appended. RTP by kind 4: unchanged.
    body.resize(6);
    body.insert(body.end(), {22, 0xFE, 0xFD, 1});
    desk.OnTunnel(7, 0, 100, 0x05, body);
    // Kind 4 names no destination and goes straight to the other side of the call.
    desk.OnTunnel(7, 1, 200, 0x04, {0x80, 0x60, 1, 2});
    ASSERT_EQ(out.recs.size(), 3u);
    EXPECT_EQ(out.recs[1].body, (Bytes{22, 0xFE, 0xFD, 1}));
    EXPECT_EQ(out.recs[2].connection, 100u);
    EXPECT_EQ(out.recs[2].body, (Bytes{0x80, 0x60, 1, 2}));
    // To nobody's address, or too short: dropped.
    desk.OnTunnel(7, 0, 100, 0x05, Bytes{1, 2, 3, 4, 5, 6, 0});
    desk.OnTunnel(7, 0, 100, 0x05, Bytes{1, 2});
    EXPECT_EQ(out.recs.size(), 3u);
  }
  // Blackout on the tunnel towards Bob, then it passes again.
  desk.SetImpairment(MediaPath::Tunnel, "bob", {.blackoutMs = 200});
  {
    std::lock_guard<std::mutex> lock(serviceMu);
    // The count stays at 3 because the record is dropped, not held back: after the blackout only
    // the new record arrives.
    desk.OnTunnel(7, 0, 100, 0x04, {0x80});
    EXPECT_EQ(out.recs.size(), 3u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::lock_guard<std::mutex> lock(serviceMu);
  desk.OnTunnel(7, 0, 100, 0x04, {0x80});
  EXPECT_EQ(out.recs.size(), 4u);
}

TEST_F(MediaDeskTest, DelayedTunnelRecordsArriveThroughTheServiceLock) {
  desk.SetImpairment(MediaPath::Tunnel, "*", {.delayMs = 50});
  {
    std::lock_guard<std::mutex> lock(serviceMu);
    for (int i = 0; i < 20; ++i) desk.OnTunnel(7, 0, 100, 0x04, {0x80, uint8_t(i)});
    // The lock is held from the first record to this check, so a delivery, which needs the same
    // lock, cannot come between.
    EXPECT_TRUE(out.recs.empty());
  }
  // Polls for up to two seconds and sleeps outside the lock; sleeping with it held would keep the
  // deliveries out.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lock(serviceMu);
      if (out.recs.size() == 20) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> lock(serviceMu);
  ASSERT_EQ(out.recs.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out.recs[size_t(i)].body[1], i) << "in order";
}

}  // namespace
}  // namespace localservice
