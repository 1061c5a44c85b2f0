// The engine's own estimators on the default media record: video with abs-send-time
// arriving through the receive path makes the receive side answer with a REMB on the
// recorded transport, a REMB from the peer sets the send-side rate, and the resets bring
// both back to their starting values. A second stack (A) plays the peer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "MediaTestUtil.h"
#include "vuda/internal/bwe.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/media_estimators.h"
#include "vuda/internal/mediastats.h"
#include "vuda/internal/network.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_codes.h"

using namespace mt;

namespace {

constexpr uint32_t kA = 0x0A000000, kB = 0x0B000000;
constexpr int64_t kStartMs = 7000000;
constexpr int kFragment = 1000;

std::vector<uint32_t> g_rembsAtA;

class MediaEstimators : public ::testing::Test {
 protected:
  std::unique_ptr<NetMedia> a = std::make_unique<NetMedia>();
  NetMedia *b = NETMedia_Default();

  void SetUp() override {
    SrtpInitOnce();
    EngineClock_SetMs(kStartMs);
    g_rembsAtA.clear();
    const Bytes k1 = KeyBlock(31), k2 = KeyBlock(77);
    ConfigureStack<0>(a.get(), kA, kB, k1, k2, true);
    a->targets.videoHeaderLen = FirstByteKeyFrame;
    ConfigureStack<1>(b, kB, kA, k2, k1, true);
    b->targets.videoHeaderLen = FirstByteKeyFrame;
    g_net[0].dest = V4("127.0.0.2", 5002);
    g_net[1].dest = V4("127.0.0.1", 5001);
    MediaEstimators_Install(b);
    a->targets.rembReceived = [](uint32_t bps) { g_rembsAtA.push_back(bps); };
  }
  void TearDown() override {
    RBE_SetRembSender(nullptr);
    NETMedia_Select(nullptr);
    NETMedia_Release(a.get());
    NETMedia_Release(b);
    EngineClock_UseSystem();
  }

  // What stack `from` sent reaches the other stack's receive path.
  void Carry(int from) {
    NetMedia *to = from == 0 ? b : a.get();
    for (Sent &s : g_net[from].sent) g_net[1 - from].datagrams.emplace_back(std::move(s.bytes), g_net[1 - from].dest);
    g_net[from].sent.clear();
    NETMedia_Select(to);
    uint8_t buf[2048];
    while (!g_net[1 - from].datagrams.empty()) TarvelBundleDeal(nullptr, buf, 0);
  }
  // A sends one video packet at `ms`; it arrives at once, and B's answers reach A.
  void VideoFromA(int64_t ms) {
    EngineClock_SetMs(ms);
    NETMedia_Select(a.get());
    const size_t hlen = 12 + static_cast<size_t>(NET_VideoExtensionLen());
    Bytes c(6 + hlen + kFragment + 16 + kSrtpTrailerRoom, 0);
    const uint32_t n = kFragment;
    std::memcpy(c.data() + 6 + hlen - 4, &n, sizeof n);
    c[6 + hlen] = 1;
    NET_SendVideoSRTP(c.data(), kFragment, 0, 0);
    Carry(0);
    Carry(1);
  }
  void RembFromA(uint32_t bps) {
    NETMedia_Select(a.get());
    NET_send_remb(bps);
    Carry(0);
  }
  int SendSideBps() {
    NETMedia_Select(b);
    int bps;
    uint8_t loss;
    uint64_t value;
    NET_BWEGetCurrentEstimate(&bps, &loss, &value);
    return bps;
  }
};

TEST_F(MediaEstimators, VideoInGetsARembOut) {
  ASSERT_EQ(b->targets.rbeEstimate(), 0u);
  for (int i = 0; i < 40 && g_rembsAtA.empty(); ++i) VideoFromA(kStartMs + 2 * i);
  // Even spacing on an idle link: the probes set the estimate to the mode's maximum.
  ASSERT_FALSE(g_rembsAtA.empty());
  EXPECT_EQ(g_rembsAtA.back(), 1000000u);
  EXPECT_EQ(b->targets.rbeEstimate(), g_rembsAtA.back());
}

TEST_F(MediaEstimators, PeerRembSetsTheSendRate) {
  struct Case {
    uint32_t remb;
    int bps;
  } cases[] = {{100000, 100000}, {50000, 64000}, {2000000, SSBE_START_BPS}, {0, SSBE_START_BPS}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.remb);
    NETMedia_Select(b);
    NET_ResetMediaEstimatorState();
    ASSERT_EQ(SendSideBps(), SSBE_START_BPS);
    RembFromA(c.remb);
    EXPECT_EQ(SendSideBps(), c.bps);
  }
}

TEST_F(MediaEstimators, ResetsBringBothSidesBack) {
  for (int i = 0; i < 40 && g_rembsAtA.empty(); ++i) VideoFromA(kStartMs + 2 * i);
  ASSERT_NE(b->targets.rbeEstimate(), 0u);
  RembFromA(100000);
  ASSERT_EQ(SendSideBps(), 100000);

  // Media start: both estimators.
  NETMedia_Select(b);
  NET_ResetMediaEstimatorState();
  EXPECT_EQ(SendSideBps(), SSBE_START_BPS);
  EXPECT_EQ(b->targets.rbeEstimate(), 0u);

  // Video receiving switched off: the receive side only, and the next packets start it afresh.
  g_rembsAtA.clear();
  int64_t t = kStartMs + 1000;
  for (; t < kStartMs + 1080 && g_rembsAtA.empty(); t += 2) VideoFromA(t);
  ASSERT_NE(b->targets.rbeEstimate(), 0u);
  // Past the probing time, then up to the next REMB: a running receive side would now stay
  // quiet for its feedback interval.
  for (; t < kStartMs + 3050; t += 20) VideoFromA(t);
  g_rembsAtA.clear();
  for (; t < kStartMs + 3500 && g_rembsAtA.empty(); t += 20) VideoFromA(t);
  ASSERT_FALSE(g_rembsAtA.empty());
  RembFromA(100000);
  NETMedia_Select(b);
  NET_ResetSendReceiveMode(2);
  EXPECT_EQ(b->targets.rbeEstimate(), 0u);
  EXPECT_EQ(SendSideBps(), 100000);
  NET_SetSendReceiveMode(3);
  // A fresh receive side answers its probes at once.
  g_rembsAtA.clear();
  for (const int64_t end = t + 80; t < end && g_rembsAtA.empty(); t += 2) VideoFromA(t);
  EXPECT_FALSE(g_rembsAtA.empty());
}

// The audio thread's periodic statistics: a conference-server call's figures go to the
// Call callback; a call with a peer and the mirror test have none.
std::vector<int> g_callEvents;

TEST_F(MediaEstimators, ConferenceServerCallReportsItsMediaFigures) {
  BWS_SetCallEventSink([](int code, int, int) { g_callEvents.push_back(code); });
  const struct {
    uint8_t kind;
    std::vector<int> want;
  } cases[] = {{0, {}}, {1, {CALL_MEDIA_STATS}}, {2, {}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.kind));
    g_callEvents.clear();
    g_SMParam.call.inConference = c.kind;
    b->targets.bandwidthLog();
    EXPECT_EQ(g_callEvents, c.want);
  }
  g_SMParam.call.inConference = 0;
  BWS_SetCallEventSink(nullptr);
}

// The encoder, audio and API threads touch the estimators only through their targets while
// the receive path runs (a race here is TSan's to find).
TEST_F(MediaEstimators, OtherThreadsReadWhileVideoArrives) {
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int n = 0; !stop.load(); ++n) {
      int bps;
      uint8_t loss;
      uint64_t value;
      b->targets.bweEstimate(&bps, &loss, &value);
      EXPECT_GE(bps, SSBE_MIN_BPS);
      (void)b->targets.rbeEstimate();
      if (n % 50 == 0) b->targets.rbeInit(RBE_RTP_MODE_MAX_BPS);
      if (n % 20 == 0) b->targets.bandwidthLog();
      std::this_thread::yield();
    }
  });
  for (int64_t t = kStartMs; t < kStartMs + 400; t += 2) VideoFromA(t);
  stop.store(true);
  other.join();
}

}  // namespace
