#include "vuda/internal/bwe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/LogStore.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"

namespace {

struct Remb {
  int64_t at;
  int value;
  int hypothesis;
  int incoming;  // the incoming rate the estimator measured at that moment
};
std::vector<Remb> *g_Rembs = nullptr;
RemoteBitrateEstimator *g_Rbe = nullptr;

void CaptureRemb(int value) {
  const int64_t now = static_cast<int64_t>(CurrentTimeMs64());
  g_Rembs->push_back({now, value, g_Rbe->chain.od.hypothesis, RS_Rate(&g_Rbe->incoming, now)});
}

// 24-bit abs-send-time (6.18 fixed-point seconds) of a send time in ms.
uint32_t AbsSendTime(double ms) { return static_cast<uint32_t>(std::llround(ms * 262.144)) & 0xFFFFFF; }

class Bwe : public ::testing::Test {
 protected:
  static constexpr int64_t kT0 = 1000000;
  std::unique_ptr<RemoteBitrateEstimator> rbe = std::make_unique<RemoteBitrateEstimator>();
  std::unique_ptr<SendSideBWE> ss = std::make_unique<SendSideBWE>();
  std::vector<Remb> rembs;

  void SetUp() override {
    rembs.clear();
    RBE_GlobalInit();
    SSBE_Init(ss.get());
    RBE_Init(rbe.get(), ss.get(), 1, RBE_RTP_MODE_MAX_BPS);
    g_Rembs = &rembs;
    g_Rbe = rbe.get();
    RBE_SetRembSender(CaptureRemb);
    EngineClock_SetMs(kT0);
  }
  void TearDown() override {
    RBE_SetRembSender(nullptr);
    g_Rembs = nullptr;
    g_Rbe = nullptr;
    EngineClock_UseSystem();
  }
  // One packet sent at kT0 + sendMs that arrives at kT0 + arrivalMs (the engine clock too).
  void Packet(double sendMs, int64_t arrivalMs, int size) {
    EngineClock_SetMs(static_cast<uint64_t>(kT0 + arrivalMs));
    RBE_IncomingPacket(rbe.get(), kT0 + arrivalMs, size, AbsSendTime(kT0 + sendMs), RBE_KIND_VIDEO);
  }
};

// 200-byte packets (too small to be probes) every 4 ms: 400 kbit/s with a constant delay.
TEST_F(Bwe, ConstantSpacingHoldsFiveSecondsThenRises) {
  int overuses = 0;
  for (int64_t t = 0; t <= 8000; t += 4) {
    Packet(static_cast<double>(t), t + 30, 200);
    overuses += rbe->chain.od.hypothesis == BWE_OVERUSING;
    if (t < 5000) {
      int bps = -1;
      ASSERT_EQ(RBE_LatestEstimate(rbe.get(), &bps), 0) << "at " << t;
    }
  }
  EXPECT_EQ(overuses, 0);
  ASSERT_GE(rembs.size(), 10u);
  // The first estimate is the incoming rate (+ the first 1000 bit/s step) 5 s after the first rate.
  EXPECT_GE(rembs[0].at - kT0, 5000);
  EXPECT_LE(rembs[0].at - kT0, 5100);
  EXPECT_NEAR(rembs[0].value, 401000, 4000);
  for (size_t i = 1; i < rembs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(rembs[i].value, rembs[i - 1].value);
    EXPECT_GE(rembs[i].at - rembs[i - 1].at, 200);  // feedback interval: at 64 kbit/s and above, 200 ms at most
  }
  // Multiplicative increase, never past 1.5 x incoming + 10 kbit/s.
  EXPECT_GT(rembs.back().value, 450000);
  EXPECT_LE(rembs.back().value, static_cast<int>(1.5 * 400000) + 10000);
  int bps = 0;
  EXPECT_EQ(RBE_LatestEstimate(rbe.get(), &bps), 1);
  EXPECT_EQ(bps, rembs.back().value);
}

TEST_F(Bwe, RisingDelayOverUsesAndDecreasesToEightyFivePercent) {
  for (int64_t t = 0; t <= 6000; t += 4) Packet(static_cast<double>(t), t + 30, 200);
  ASSERT_FALSE(rembs.empty());
  const size_t before = rembs.size();
  const int lastNormal = rembs.back().value;
  // The queue grows: each packet arrives 4.25 ms after the one before (about 5 % over).
  double arrival = 6030;
  for (int64_t t = 6004; t <= 8000; t += 4) {
    arrival += 4.25;
    Packet(static_cast<double>(t), static_cast<int64_t>(arrival), 200);
  }
  std::vector<Remb> over;
  for (size_t i = before; i < rembs.size(); ++i)
    if (rembs[i].hypothesis == BWE_OVERUSING) over.push_back(rembs[i]);
  ASSERT_FALSE(over.empty());
  EXPECT_EQ(over[0].value, static_cast<int>(std::llround(0.85 * over[0].incoming)));
  EXPECT_LT(over[0].value, lastNormal);
  for (size_t i = 1; i < over.size(); ++i) EXPECT_LE(over[i].value, over[i - 1].value);
}

struct ProbeCase {
  const char *name;
  std::vector<std::vector<double>> packets;  // send ms, arrival ms, size
  std::vector<int> want;                     // REMB values
};

std::vector<std::vector<double>> Burst(double from, int n, double sendStep, double recvStep, int size) {
  std::vector<std::vector<double>> v;
  for (int i = 0; i < n; ++i) v.push_back({from + i * sendStep, from + 20 + i * recvStep, static_cast<double>(size)});
  return v;
}
std::vector<std::vector<double>> Cat(std::initializer_list<std::vector<std::vector<double>>> parts) {
  std::vector<std::vector<double>> v;
  for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST_F(Bwe, ProbeBurstSetsTheFirstEstimate) {
  const ProbeCase cases[] = {
      // 1000 bytes every 20 ms = 400 kbit/s, then the first increase step of 1000.
      {"one cluster", Burst(0, 5, 20, 20, 1000), {401000}},
      {"a faster cluster wins over the first", Cat({Burst(0, 5, 20, 20, 1000), Burst(90, 5, 10, 10, 1000)}),
       {401000, 801000}},
      {"the receive spacing decides when it is slower", Burst(0, 5, 10, 12, 1000), {667666}},
      {"received 3 ms slower than sent: the cluster fails", Burst(0, 8, 10, 13, 1000), {}},
      {"no more than the maximum", Burst(0, 5, 2, 2, 1000), {1000000}},
      {"packets of 200 bytes are not probes", Burst(0, 10, 2, 2, 200), {}},
  };
  for (const ProbeCase &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto &p : c.packets) Packet(p[0], static_cast<int64_t>(p[1]), static_cast<int>(p[2]));
    std::vector<int> got;
    for (const Remb &r : rembs) got.push_back(r.value);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Bwe, SendSideBackToStartAfterTwoSecondsWithoutPackets) {
  for (int gap : {2000, 2001}) {
    SCOPED_TRACE(gap);
    SetUp();
    SSBE_SetMinMaxBitrate(ss.get(), 64000, 1024000);
    ss->currentBps = 700000;
    Packet(0, 10, 200);
    Packet(gap, gap + 10, 200);
    EXPECT_EQ(ss->currentBps.load(), gap > 2000 ? SSBE_START_BPS : 700000);
    EXPECT_EQ(ss->maxBps, gap > 2000 ? SSBE_MAX_BPS : 1024000);
  }
}

TEST(OveruseDetector, ThresholdStaysWithinItsBounds) {
  OveruseDetector od;
  OD_Init(&od);
  int64_t now = 0;
  // Offsets just inside the threshold + 15 band pull it up, 100 ms at a time at most.
  for (int i = 0; i < 200; ++i) {
    now += 500;
    OD_Detect(&od, (od.threshold + 14) / 60, 5, 60, now);
  }
  EXPECT_EQ(od.threshold, 600.0);
  // Far beyond: not adapted.
  now += 100;
  OD_Detect(&od, 700.0 / 60, 5, 60, now);
  EXPECT_EQ(od.threshold, 600.0);
  // Small offsets pull it down to 12.
  for (int i = 0; i < 200; ++i) {
    now += 100;
    OD_Detect(&od, 0, 5, 60, now);
  }
  EXPECT_EQ(od.threshold, 12.0);
  // 16 above the threshold: a spike, ignored.
  now += 100;
  OD_Detect(&od, 28.0 / 60, 5, 60, now);
  EXPECT_EQ(od.threshold, 12.0);
  // 14 above: followed (0.0087 x 14 x 100 ms).
  now += 100;
  OD_Detect(&od, 26.0 / 60, 5, 60, now);
  EXPECT_NEAR(od.threshold, 12.0 + 0.0087 * 14 * 100, 1e-9);
}

TEST(OveruseDetector, Hypotheses) {
  struct Step {
    double T;  // offset x 60
    double t;  // timestamp delta (ms)
    int want;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"over-use needs more than 100 ms and two steps", {{20, 60, 0}, {20, 60, 0}, {20, 60, 2}}},
      {"a falling offset does not start over-use", {{20, 60, 0}, {21, 60, 0}, {20.5, 60, 0}, {22, 60, 2}}},
      {"under-use and back", {{-20, 5, 1}, {0, 5, 0}}},
      {"an interruption restarts the count", {{20, 120, 0}, {0, 5, 0}, {20, 120, 0}, {20, 60, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OveruseDetector od;
    OD_Init(&od);
    int64_t now = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      now += static_cast<int64_t>(c.steps[i].t);
      EXPECT_EQ(OD_Detect(&od, c.steps[i].T / 60, c.steps[i].t, 60, now), c.steps[i].want) << "step " << i;
    }
  }
  OveruseDetector od;
  OD_Init(&od);
  EXPECT_EQ(OD_Detect(&od, 10, 200, 1, 0), BWE_NORMAL);  // fewer than two deltas: nothing
  // The offset counts at most 60 times: 0.2 x 60 = 12 stays under 12.5.
  OD_Detect(&od, 0.2, 5, 1000, 5);
  EXPECT_EQ(od.timeOverUsing, -1);
}

// The send side, from 500,000 bit/s with limits 64,000..1,024,000 and an RTT of 100 ms.
struct LossStep {
  int64_t at;
  int fraction;
  int expected;
  int remb;  // -1: a receiver block; else a REMB of this value
};
struct LossCase {
  const char *name;
  std::vector<LossStep> steps;
  int want;
};

TEST(SendSide, LossTable) {
  const int64_t T = 100000;
  const LossCase cases[] = {
      {"no loss: 8 % + 1 kbit/s", {{T, 0, 20, -1}}, 541000},
      {"5 (1.95 %) still raises", {{T, 5, 20, -1}}, 541000},
      {"6 holds", {{T, 6, 20, -1}}, 500000},
      {"26 holds", {{T, 26, 20, -1}}, 500000},
      {"27 lowers by 27/512", {{T, 27, 20, -1}}, 500000 * 485 / 512},
      {"255", {{T, 255, 20, -1}}, 500000 * 257 / 512},
      {"a second decrease waits 300 ms + RTT", {{T, 27, 20, -1}, {T + 399, 27, 20, -1}}, 500000 * 485 / 512},
      {"and then lowers again",
       {{T, 27, 20, -1}, {T + 400, 27, 20, -1}},
       static_cast<int>(static_cast<int64_t>(500000 * 485 / 512) * 485 / 512)},
      {"fewer than 20 packets wait for more", {{T, 50, 10, -1}}, 500000},
      {"losses are weighted over 20 packets", {{T, 50, 10, -1}, {T + 100, 0, 10, -1}}, 500000},  // 25 holds
      {"the increase is over the last second's minimum",
       {{T, 0, 20, -1}, {T + 500, 0, 20, -1}, {T + 1001, 0, 20, -1}},
       541000 + static_cast<int>(std::llround(541000 * 0.08)) + 1000},
      {"a block that expected nothing measures nothing", {{T, 0, 20, -1}, {T + 1001, 0, 0, -1}}, 541000},
      {"nor does a negative count", {{T, 0, 20, -1}, {T + 1001, 0, -3, -1}}, 541000},
      {"a REMB caps the rate", {{T, 0, 20, 300000}}, 300000},
      {"a REMB of 50,000 drives it to the minimum", {{T, 0, 20, 50000}}, 64000},
      {"increases stop at the REMB", {{T, 0, 20, 520000}, {T + 10, 0, 20, -1}}, 520000},
  };
  for (const LossCase &c : cases) {
    SCOPED_TRACE(c.name);
    auto ss = std::make_unique<SendSideBWE>();
    SSBE_Init(ss.get());
    SSBE_SetMinMaxBitrate(ss.get(), 64000, 1024000);
    ss->currentBps = 500000;
    // A first report well before, so the start phase is over.
    SSBE_UpdateReceiverBlock(ss.get(), 6, 100, 20, T - 5000);
    for (const LossStep &s : c.steps) {
      if (s.remb >= 0) SSBE_UpdateReceiverEstimate(ss.get(), s.remb);
      else SSBE_UpdateReceiverBlock(ss.get(), s.fraction, 100, s.expected, s.at);
    }
    int bps = 0, fraction = 0, rtt = 0;
    SSBE_GetCurrentEstimate(ss.get(), &bps, &fraction, &rtt);
    EXPECT_EQ(bps, c.want);
    EXPECT_EQ(rtt, 100);
  }
}

TEST(SendSide, BelowMinimumIsLogged) {
  auto ss = std::make_unique<SendSideBWE>();
  SSBE_Init(ss.get());
  SSBE_SetMinMaxBitrate(ss.get(), 64000, 1024000);
  const uint64_t mark = g_LogInd.load();
  SSBE_UpdateReceiverEstimate(ss.get(), 50000);
  EXPECT_EQ(ss->currentBps.load(), 64000);
  ASSERT_EQ(g_LogInd.load(), mark + 1);
  char line[kLogLineSize];
  LogReadSlot(LogSlotOf(mark), line);
  EXPECT_STREQ(line, "W/NETWORK_VUDA : Estimated available bandwidth :50 kbps is below configured min bitrate 64 kbps.");
}

// A block that expected nothing still gives the round trip and starts the two seconds in
// which the REMB is trusted.
TEST(SendSide, BlockThatExpectedNothingKeepsItsTimes) {
  for (int expected : {0, -1}) {
    SCOPED_TRACE(expected);
    auto ss = std::make_unique<SendSideBWE>();
    SSBE_Init(ss.get());
    SSBE_SetMinMaxBitrate(ss.get(), 64000, 1024000);
    SSBE_UpdateReceiverEstimate(ss.get(), 900000);
    SSBE_UpdateReceiverBlock(ss.get(), 0, 70, expected, 10000);
    int bps = 0, fraction = 0, rtt = 0;
    SSBE_GetCurrentEstimate(ss.get(), &bps, &fraction, &rtt);
    EXPECT_EQ(rtt, 70);
    SSBE_UpdateReceiverBlock(ss.get(), 0, 50, 20, 11999);
    EXPECT_EQ(ss->currentBps.load(), SSBE_START_BPS);
    SSBE_UpdateReceiverBlock(ss.get(), 0, 50, 20, 12000);
    EXPECT_EQ(ss->currentBps.load(), static_cast<int>(std::llround(SSBE_START_BPS * 1.08)) + 1000);
  }
}

TEST(SendSide, StartPhaseTrustsTheRemb) {
  auto ss = std::make_unique<SendSideBWE>();
  SSBE_Init(ss.get());
  SSBE_SetMinMaxBitrate(ss.get(), 64000, 1024000);
  SSBE_UpdateReceiverEstimate(ss.get(), 900000);
  // No loss in the first two seconds and a REMB above the rate: nothing moves.
  SSBE_UpdateReceiverBlock(ss.get(), 0, 50, 20, 10000);
  SSBE_UpdateReceiverBlock(ss.get(), 0, 50, 20, 11999);
  EXPECT_EQ(ss->currentBps.load(), SSBE_START_BPS);
  SSBE_UpdateReceiverBlock(ss.get(), 0, 50, 20, 12000);
  EXPECT_EQ(ss->currentBps.load(), static_cast<int>(std::llround(SSBE_START_BPS * 1.08)) + 1000);
}

TEST(RateStatistics, Window) {
  auto rs = std::make_unique<RateStatistics>();
  RS_Reset(rs.get());
  EXPECT_EQ(RS_Rate(rs.get(), 0), 0);
  RS_Update(rs.get(), 1000, 100);
  EXPECT_EQ(RS_Rate(rs.get(), 500), 0);  // one sample, under a second
  EXPECT_EQ(RS_Rate(rs.get(), 1099), 1000 * 8000 / 1000);
  RS_Update(rs.get(), 1000, 200);
  EXPECT_EQ(RS_Rate(rs.get(), 300), 2000 * 8000 / 201);
  EXPECT_EQ(RS_Rate(rs.get(), 1150), 1000 * 8000 / 1000);  // the first left the window
  EXPECT_EQ(RS_Rate(rs.get(), 5000), 0);
}

TEST(RateStatistics, ThroughputDropReadsZero) {
  auto rs = std::make_unique<RateStatistics>();
  RS_Reset(rs.get());
  for (int t = 0; t < 2000; t += 2) RS_Update(rs.get(), 100, t);  // 500 packets a second
  EXPECT_EQ(RS_Rate(rs.get(), 2000), 499 * 100 * 8);  // 1002..1998 in the window
  // Silence: the count falls while its average stays; under 0.6 of it is a drop.
  EXPECT_EQ(RS_Rate(rs.get(), 2300), 349 * 100 * 8);
  EXPECT_EQ(RS_Rate(rs.get(), 2500), 0);
}

TEST(RateControl, DecreaseAndHold) {
  AimdRateControl rc;
  ARC_Init(&rc, 1000000, 1000000);
  // Not initialised: only over-use gets through.
  EXPECT_EQ(ARC_Update(&rc, BWE_NORMAL, 500000, 0), 1000000);
  EXPECT_EQ(ARC_Update(&rc, BWE_OVERUSING, 500000, 10), 425000);
  EXPECT_TRUE(rc.initialised);
  EXPECT_EQ(rc.state, ARC_HOLD);
  EXPECT_EQ(ARC_Update(&rc, BWE_UNDERUSING, 500000, 20), 425000);
  // A decrease never raises: 0.85 x 600,000 is above the estimate; the average maximum
  // (500,000) gives 425,000.
  EXPECT_EQ(ARC_Update(&rc, BWE_OVERUSING, 600000, 30), 425000);
  // Feedback interval 640,000 / (0.05 x estimate), within 200..1000 ms.
  rc.currentBps = 64000;
  EXPECT_EQ(ARC_FeedbackIntervalMs(&rc), 200);
  rc.currentBps = 10000;
  EXPECT_EQ(ARC_FeedbackIntervalMs(&rc), 1000);
}

TEST(InterArrival, Groups) {
  InterArrival ia;
  IA_Init(&ia, 450, 1.0 / 90);
  uint32_t ts;
  int64_t arr;
  int size;
  // Frames 3000 ticks (33 ms) apart, two packets each.
  EXPECT_EQ(IA_ComputeDeltas(&ia, 0, 100, 100, 500, &ts, &arr, &size), 0);
  EXPECT_EQ(IA_ComputeDeltas(&ia, 0, 101, 101, 500, &ts, &arr, &size), 0);
  EXPECT_EQ(IA_ComputeDeltas(&ia, 3000, 133, 133, 300, &ts, &arr, &size), 0);  // no previous group yet
  EXPECT_EQ(IA_ComputeDeltas(&ia, 3000, 135, 135, 300, &ts, &arr, &size), 0);
  EXPECT_EQ(IA_ComputeDeltas(&ia, 6000, 170, 170, 100, &ts, &arr, &size), 1);
  EXPECT_EQ(ts, 3000u);
  EXPECT_EQ(arr, 34);
  EXPECT_EQ(size, 600 - 1000);
  // Older than the current group: ignored.
  EXPECT_EQ(IA_ComputeDeltas(&ia, 5000, 171, 171, 100, &ts, &arr, &size), 0);
  // A burst: a later timestamp arriving right after the group counts with it.
  EXPECT_EQ(IA_ComputeDeltas(&ia, 7000, 172, 172, 100, &ts, &arr, &size), 0);
  EXPECT_EQ(ia.current.lastTimestamp, 7000u);
  // The arrival clock jumped ahead of the system clock: everything restarts.
  // The arrival clock jumps ahead of the system clock: found when that group closes, and
  // everything restarts.
  EXPECT_EQ(IA_ComputeDeltas(&ia, 9000, 5000, 200, 100, &ts, &arr, &size), 1);
  EXPECT_EQ(ts, 4000u);
  EXPECT_EQ(arr, 37);
  EXPECT_EQ(IA_ComputeDeltas(&ia, 12000, 8000, 233, 100, &ts, &arr, &size), 0);
  EXPECT_EQ(ia.previous.completeTimeMs, -1);
}

TEST(ReceiveSide, RtpTimestampModeDetectsOverUseAndResetsIdleStreams) {
  RBE_GlobalInit();
  auto rbe = std::make_unique<RemoteBitrateEstimator>();
  auto ss = std::make_unique<SendSideBWE>();
  SSBE_Init(ss.get());
  RBE_Init(rbe.get(), ss.get(), 0, RBE_RTP_MODE_MAX_BPS);
  EXPECT_EQ(rbe->rc.maxBps, RBE_RTP_MODE_MAX_BPS);
  std::vector<int> rembs;
  static std::vector<int> *sink;
  sink = &rembs;
  RBE_SetRembSender([](int v) { sink->push_back(v); });
  const int64_t T0 = 500000;
  // 30 frames a second of 2 x 800 bytes, arriving later and later (a growing queue).
  double arrival = T0;
  for (int f = 0; f < 120; ++f) {
    arrival += f < 60 ? 33.3 : 36.0;
    for (int k = 0; k < 2; ++k) {
      EngineClock_SetMs(static_cast<uint64_t>(arrival) + k);
      RBE_Process(rbe.get());
      RBE_IncomingPacket(rbe.get(), static_cast<int64_t>(arrival) + k, 800, static_cast<uint32_t>(f * 3000),
                         RBE_KIND_VIDEO);
    }
  }
  EXPECT_EQ(rbe->kinds[RBE_KIND_VIDEO].od.hypothesis, BWE_OVERUSING);
  ASSERT_FALSE(rembs.empty());  // over-use gets through before the 5 s start
  EXPECT_LT(rembs.back(), 1000000);
  int bps = 0;
  EXPECT_EQ(RBE_LatestEstimate(rbe.get(), &bps), 1);
  EXPECT_EQ(bps, rembs.back());
  // Two seconds later with no packet the stream is dropped and the control starts over.
  const uint64_t mark = g_LogInd.load();
  EngineClock_SetMs(static_cast<uint64_t>(arrival) + 2100);
  RBE_Process(rbe.get());
  EXPECT_EQ(rbe->kinds[RBE_KIND_VIDEO].active, 0);
  EXPECT_EQ(rbe->rc.initialised, 0);
  EXPECT_EQ(rbe->rc.currentBps, 1000000);
  char line[kLogLineSize];
  LogReadSlot(LogSlotOf(mark), line);
  EXPECT_STREQ(line, "I/NETWORK_VUDA : REMB:UpdateEstimate: empty detector. resetting\n");
  RBE_SetRembSender(nullptr);
  EngineClock_UseSystem();
}

}  // namespace

namespace {

// A bottleneck link of a given rate with a 300 ms queue. The sender sends 1000-byte packets
// with abs-send-time at the rate of the last REMB (800 kbit/s before the first), as a video
// sender does; the receive side sees the link's rate and the queue's delay.
struct ShapedLink {
  double rateBps = 500000;
  double busyUntilMs = 0;
  // Arrival time of a packet sent at `sendMs`, or -1 when the queue drops it.
  double Carry(double sendMs, int bytes) {
    const double start = std::max(sendMs, busyUntilMs);
    const double done = start + bytes * 8000.0 / rateBps;
    if (done - sendMs > 300) return -1;
    busyUntilMs = done;
    return done + 20;
  }
};

TEST_F(Bwe, RembFollowsAShapedLink) {
  ShapedLink link;
  // The first REMB under a lower rate comes once the queue shows (over-use after 100 ms),
  // with the 1 s rate window and the 200 ms between decreases; the rise to a higher rate
  // goes at 8 % a second, up to the abs-send-time mode's maximum of 1,000,000.
  struct Phase {
    double rateBps;
    int seconds;
    int64_t withinMs;  // the REMB reaches the rate's band within this time
  } phases[] = {{500000, 10, 1000}, {2000000, 16, 12500}, {300000, 10, 1500}};
  double send = 0;
  for (const Phase &p : phases) {
    SCOPED_TRACE(p.rateBps);
    link.rateBps = p.rateBps;
    const size_t first = rembs.size();
    const int64_t phaseT0 = kT0 + static_cast<int64_t>(send);
    const double end = send + p.seconds * 1000.0;
    while (send < end) {
      const double arrival = link.Carry(send, 1000);
      if (arrival >= 0) Packet(send, static_cast<int64_t>(arrival), 1000);
      const int rate = rembs.empty() ? 800000 : rembs.back().value;
      send += 1000 * 8000.0 / rate;
    }
    ASSERT_GT(rembs.size(), first);
    if (p.rateBps > 1000000) {
      int64_t reached = -1;
      for (size_t i = first; i < rembs.size() && reached < 0; ++i)
        if (rembs[i].value == 1000000) reached = rembs[i].at - phaseT0;
      EXPECT_GE(reached, 0);
      EXPECT_LE(reached, p.withinMs);
      EXPECT_EQ(rembs.back().value, 1000000);
      continue;
    }
    // Down to the link's rate in time, then around it: 85 % after each over-use, a few
    // per cent above before the next.
    size_t i = first;
    while (i < rembs.size() && rembs[i].value > p.rateBps) ++i;
    ASSERT_LT(i, rembs.size());
    EXPECT_LE(rembs[i].at - phaseT0, p.withinMs);
    for (; i < rembs.size(); ++i) {
      EXPECT_GE(rembs[i].value, 0.8 * p.rateBps) << "at " << rembs[i].at - phaseT0;
      EXPECT_LE(rembs[i].value, 1.1 * p.rateBps) << "at " << rembs[i].at - phaseT0;
    }
  }
}

}  // namespace

namespace {

// Figures from the peer at their limits: nothing overflows (UBSan watches in the sanitizer
// build) and the estimate stays within its bounds.
TEST(SendSide, HostileReportFigures) {
  auto ss = std::make_unique<SendSideBWE>();
  SSBE_Init(ss.get());
  SSBE_SetMinMaxBitrate(ss.get(), 64000, 1024000);
  SSBE_UpdateReceiverBlock(ss.get(), 255, INT32_MAX, INT32_MAX, 1000);
  SSBE_UpdateReceiverBlock(ss.get(), 255, INT32_MAX, INT32_MAX, 5000);
  SSBE_UpdateReceiverBlock(ss.get(), 300, -5, -7, 9000);
  EXPECT_GE(ss->currentBps.load(), 64000);
  EXPECT_LE(ss->currentBps.load(), 1024000);
}

TEST_F(Bwe, ProbesWithCollapsedSpacing) {
  // Probes 1 ms apart by their send times and 0..1 ms by arrival: huge cluster rates are
  // clamped, the estimate stays within the mode's maximum.
  for (int i = 0; i < 15; ++i) Packet(i * 0.3, 20 + i / 3, 1400);
  int bps = 0;
  if (RBE_LatestEstimate(rbe.get(), &bps)) {
    EXPECT_LE(bps, 1000000);
  }
  RBE_OnRTTUpdate(rbe.get(), INT32_MAX);
  Packet(100, 200, 60000);
  SUCCEED();
}

}  // namespace

namespace {

TEST_F(Bwe, RembIsLoggedAndRecorded) {
  MediaLog_Reset();
  const uint64_t mark = g_LogInd.load();
  for (const auto &p : Burst(0, 5, 20, 20, 1000)) Packet(p[0], static_cast<int64_t>(p[1]), static_cast<int>(p[2]));
  ASSERT_EQ(rembs.size(), 1u);
  const uint16_t t = static_cast<uint16_t>(rembs[0].at);
  const MediaLog_Closed_t c = MediaLog_CloseChunk(0);
  // 401,000 = 0x00061E68
  EXPECT_EQ(std::vector<uint8_t>(c.chunk, c.chunk + c.len),
            (std::vector<uint8_t>{120, static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8), 0x68, 0x1E, 0x06, 0x00}));
  bool found = false;
  char line[kLogLineSize];
  for (uint64_t i = mark; i < g_LogInd.load(); ++i) {
    LogReadSlot(LogSlotOf(i), line);
    found = found || std::string(line) == "I/NETWORK_VUDA : [BWM] Max incoming bw (localREMB): 401000 bps\n";
  }
  EXPECT_TRUE(found);
}

}  // namespace
