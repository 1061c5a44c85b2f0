// Two media stacks: A sends test video with abs-send-time through a shaped link (a rate
// cap with a 300 ms queue) to B, whose receive-side estimator answers with REMB over the
// unshaped way back; A sends at the rate of the last REMB, as its video encoder would. The
// REMB follows the link: 500 kbit/s, then 2 Mbit/s (up to the mode's 1 Mbit/s maximum),
// then 300 kbit/s. Time is the engine clock, moved from event to event.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "MediaTestUtil.h"
#include "vuda/internal/bwe.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/network.h"

using namespace mt;

namespace {

constexpr uint32_t kA = 0x0A000000, kB = 0x0B000000;
constexpr int64_t kStartMs = 5000000;
constexpr int kFragment = 1000;

struct Remb {
  int64_t at;
  uint32_t bps;
};

struct World {
  std::unique_ptr<NetMedia> a = std::make_unique<NetMedia>(), b = std::make_unique<NetMedia>();
  std::unique_ptr<RemoteBitrateEstimator> rbe = std::make_unique<RemoteBitrateEstimator>();
  std::unique_ptr<SendSideBWE> ss = std::make_unique<SendSideBWE>();
  std::vector<Remb> rembs;  // as A received them
  // The link: rate, the time it is busy until, and the packets on their way to B.
  double rateBps = 500000;
  double busyUntilMs = 0;
  std::deque<std::pair<double, Bytes>> inFlight;
};
World *g_w;

class RembLoopback : public ::testing::Test {
 protected:
  World w;
  void SetUp() override {
    g_w = &w;
    SrtpInitOnce();
    EngineClock_SetMs(kStartMs);
    const Bytes k1 = KeyBlock(31), k2 = KeyBlock(77);
    ConfigureStack<0>(w.a.get(), kA, kB, k1, k2, true);
    w.a->targets.videoHeaderLen = FirstByteKeyFrame;
    ConfigureStack<1>(w.b.get(), kB, kA, k2, k1, true);
    w.b->targets.videoHeaderLen = FirstByteKeyFrame;
    g_net[0].dest = V4("127.0.0.2", 5002);
    g_net[1].dest = V4("127.0.0.1", 5001);
    // B: the receive-side estimator in abs-send-time mode, its REMB sent from B's stack.
    RBE_GlobalInit();
    SSBE_Init(w.ss.get());
    RBE_Init(w.rbe.get(), w.ss.get(), 1, RBE_RTP_MODE_MAX_BPS);
    w.b->targets.rbeIncoming = [](uint32_t arrivalMs, int len, uint32_t sendTime, int kind) {
      RBE_IncomingPacket(g_w->rbe.get(), arrivalMs, len, sendTime, kind);
    };
    RBE_SetRembSender([](int bps) { NET_send_remb(static_cast<uint32_t>(bps)); });
    w.a->targets.rembReceived = [](uint32_t bps) {
      g_w->rembs.push_back({static_cast<int64_t>(CurrentTimeMs64()), bps});
    };
  }
  void TearDown() override {
    RBE_SetRembSender(nullptr);
    NETMedia_Select(nullptr);
    NETMedia_Release(w.a.get());
    NETMedia_Release(w.b.get());
    EngineClock_UseSystem();
    g_w = nullptr;
  }

  // A sends one frame of one 1000-byte fragment at `ms`; it enters the link.
  void SendFrame(double ms) {
    EngineClock_SetUs(static_cast<uint64_t>(ms * 1000));
    NETMedia_Select(w.a.get());
    const size_t hlen = 12 + static_cast<size_t>(NET_VideoExtensionLen());
    Bytes c(6 + hlen + kFragment + 16 + kSrtpTrailerRoom, 0);
    const uint32_t n = kFragment;
    std::memcpy(c.data() + 6 + hlen - 4, &n, sizeof n);
    c[6 + hlen] = 1;
    NET_SendVideoSRTP(c.data(), kFragment, 0, 0);
    for (Sent &s : g_net[0].sent) {
      if (s.how != 0) continue;
      const double start = std::max(ms, w.busyUntilMs);
      const double done = start + s.bytes.size() * 8000.0 / w.rateBps;
      if (done - ms > 300) continue;  // the queue is full: lost
      w.busyUntilMs = done;
      w.inFlight.emplace_back(done + 20, std::move(s.bytes));
    }
    g_net[0].sent.clear();
  }
  // The next packet reaches B; B's answers (REMB) reach A at once.
  void Deliver() {
    auto [at, bytes] = std::move(w.inFlight.front());
    w.inFlight.pop_front();
    EngineClock_SetUs(static_cast<uint64_t>(at * 1000));
    g_net[1].datagrams.emplace_back(std::move(bytes), g_net[0].dest);
    NETMedia_Select(w.b.get());
    uint8_t buf[2048];
    TarvelBundleDeal(nullptr, buf, 0);
    for (Sent &s : g_net[1].sent) g_net[0].datagrams.emplace_back(std::move(s.bytes), g_net[1].dest);
    g_net[1].sent.clear();
    NETMedia_Select(w.a.get());
    while (!g_net[0].datagrams.empty()) TarvelBundleDeal(nullptr, buf, 0);
  }
};

TEST_F(RembLoopback, RembFollowsTheShapedRate) {
  struct Phase {
    double rateBps;
    int seconds;
    int64_t withinMs;  // as the estimator's constants give it (see BweTest)
  } phases[] = {{500000, 10, 1000}, {2000000, 16, 12500}, {300000, 10, 1500}};
  double send = kStartMs;
  for (const Phase &p : phases) {
    SCOPED_TRACE(p.rateBps);
    w.rateBps = p.rateBps;
    const size_t first = w.rembs.size();
    const double phaseT0 = send;
    const double end = send + p.seconds * 1000.0;
    while (send < end) {
      while (!w.inFlight.empty() && w.inFlight.front().first <= send) Deliver();
      SendFrame(send);
      const double rate = w.rembs.empty() ? 800000.0 : w.rembs.back().bps;
      send += (kFragment + 12 + 8 + 10) * 8000.0 / rate;  // the packet's bytes at the REMB's rate
    }
    ASSERT_GT(w.rembs.size(), first);
    if (p.rateBps > 1000000) {
      int64_t reached = -1;
      for (size_t i = first; i < w.rembs.size() && reached < 0; ++i)
        if (w.rembs[i].bps == 1000000) reached = w.rembs[i].at - static_cast<int64_t>(phaseT0);
      EXPECT_GE(reached, 0);
      EXPECT_LE(reached, p.withinMs);
      continue;
    }
    size_t i = first;
    while (i < w.rembs.size() && w.rembs[i].bps > p.rateBps) ++i;
    ASSERT_LT(i, w.rembs.size());
    EXPECT_LE(w.rembs[i].at - static_cast<int64_t>(phaseT0), p.withinMs);
    for (; i < w.rembs.size(); ++i) {
      EXPECT_GE(w.rembs[i].bps, 0.75 * p.rateBps) << "at " << w.rembs[i].at - static_cast<int64_t>(phaseT0);
      EXPECT_LE(w.rembs[i].bps, 1.1 * p.rateBps) << "at " << w.rembs[i].at - static_cast<int64_t>(phaseT0);
    }
  }
}

}  // namespace
