// Rate adaptation over a fake codec: re-evaluation, clamp, zones, the emergency brake,
// receiver-estimate trends, congestion checks and capture pacing on the engine clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "VideoTestUtil.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/engine_clock.h"

using vt::Bytes;

namespace {

std::mutex g_m;
std::vector<std::vector<int>> g_params;
std::atomic<int> g_encoded{0};
std::atomic<int> g_estimate{480000};
std::atomic<int> g_loss{0};
std::atomic<int> g_sentRate{0};
std::vector<int> g_events;

int FInit(int) { return 0; }
int FParam(int w, int h, int fps, int bps) {
  std::lock_guard<std::mutex> l(g_m);
  g_params.push_back({w, h, fps, bps});
  return 0;
}
int FChange(int) { return 0; }
int FEncode(const VideoPicture *, uint8_t *, int, int, uint8_t *, int *sl, int) {
  if (sl) *sl = 0;
  ++g_encoded;
  return 0;
}
int FHeader(const uint8_t *, int, int *k) {
  *k = 0;
  return 0;
}
int FHandle(const uint8_t *, int, uint8_t *, int) { return 0; }
int FDecode(int, const uint8_t *, int, VideoPicture *p, int) {
  p->y = nullptr;
  return 0;
}
void FClose() {}
const VideoCodecOps kFake = {FInit, FParam, FChange, FEncode, FHeader, FHandle, FDecode, FClose};

void Est(int *bps, uint8_t *loss) {
  *bps = g_estimate;
  *loss = static_cast<uint8_t>(g_loss.load());
}
int Sent() { return g_sentRate; }
void Event(int v) {
  std::lock_guard<std::mutex> l(g_m);
  g_events.push_back(v);
}

class RateAdaptation : public testing::Test {
 protected:
  void SetUp() override {
    g_params.clear();
    g_events.clear();
    g_encoded = 0;
    g_estimate = 480000;
    g_loss = 0;
    g_sentRate = 0;
    VideoHooks h{};
    h.estimate = Est;
    h.sentRate = Sent;
    h.callNetworkEvent = Event;
    VID_SetHooks(&h);
    EngineClock_SetMs(5000000);
    ASSERT_EQ(VID_Init(), 0);
    ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
  }
  void TearDown() override {
    VID_Stop(3);
    VID_Close();
    VID_SetHooks(nullptr);
    EngineClock_UseSystem();
  }
  // Submits a 64 x 48 picture at picture time `t` and waits until it is encoded.
  void Picture(int t, int w = 64, int h = 48) {
    int before = g_encoded;
    if (pic_.size() != size_t(w * h * 3 / 2)) pic_ = vt::MakePicture(w, h, 0);
    ASSERT_EQ(VID_Encode(pic_.data(), t, w, h, w, 0, kVidFormatI420), 0);
    for (int i = 0; i < 2000 && g_encoded == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(g_encoded.load(), before);
  }
  size_t Params() {
    std::lock_guard<std::mutex> l(g_m);
    return g_params.size();
  }
  std::vector<int> LastParams() {
    std::lock_guard<std::mutex> l(g_m);
    return g_params.empty() ? std::vector<int>{} : g_params.back();
  }
  Bytes pic_ = vt::MakePicture(64, 48, 0);
};

TEST_F(RateAdaptation, ReevaluationSteps) {
  ASSERT_EQ(VID_Start(1, 0), 0);
  uint64_t mark = vt::LogMark();
  Picture(33);  // first picture: new size, no target yet (ratio 2000)
  EXPECT_TRUE(vt::LogHas(mark, "RECONFIG: bitrate change from 0 to 480000 (2000) zone:0!"));
  EXPECT_EQ(VID_GetAdaptation().target, 480000);
  EXPECT_EQ(VID_GetAdaptation().zone, 1);  // Q = 1,920,000
  EXPECT_EQ(LastParams()[3], 480000);

  // Within 10 %: only the next evaluation time moves.
  size_t n = Params();
  g_estimate = 500000;
  VID_OverrideEncodingParameters(0, 1, 1);  // forces a re-evaluation
  Picture(66);
  EXPECT_EQ(Params(), n);
  EXPECT_EQ(VID_GetAdaptation().target, 480000);

  // A loss byte of 64 does not clamp; 65 does, and the target is 3/4 of the estimate.
  g_estimate = 480000;
  g_loss = 64;
  VID_OverrideEncodingParameters(0, 2, 1);
  Picture(99);
  EXPECT_EQ(VID_GetAdaptation().clamp, 0);
  g_loss = 65;
  VID_OverrideEncodingParameters(0, 3, 1);
  Picture(132);
  EXPECT_EQ(VID_GetAdaptation().clamp, 1);
  EXPECT_EQ(VID_GetAdaptation().target, 360000);
  // Low zone below 360,000 x 4 / 4: the estimate falls to 80,000.
  g_loss = 0;
  g_estimate = 80000;
  VID_OverrideEncodingParameters(0, 4, 1);
  Picture(165);
  EXPECT_EQ(VID_GetAdaptation().zone, -1);
  std::lock_guard<std::mutex> l(g_m);
  EXPECT_NE(std::find(g_events.begin(), g_events.end(), 0x120), g_events.end());  // clamp on
  EXPECT_NE(std::find(g_events.begin(), g_events.end(), 0x150), g_events.end());  // low zone
}

TEST_F(RateAdaptation, ElevenLossFreeEvaluationsLiftTheClamp) {
  ASSERT_EQ(VID_Start(1, 0), 0);
  g_loss = 100;
  Picture(33);
  ASSERT_EQ(VID_GetAdaptation().clamp, 1);
  g_loss = 0;
  g_sentRate = 100000;  // the estimate is far above what is sent
  for (int i = 0; i < 10; ++i) {
    VID_OverrideEncodingParameters(0, 10 + i, 1);
    Picture(66 + 33 * i);
    EXPECT_EQ(VID_GetAdaptation().clamp, 1) << i;
  }
  VID_OverrideEncodingParameters(0, 99, 1);
  Picture(500);
  EXPECT_EQ(VID_GetAdaptation().clamp, 0);
}

TEST_F(RateAdaptation, OneLossyEvaluationRestartsTheCount) {
  ASSERT_EQ(VID_Start(1, 0), 0);
  g_loss = 100;
  Picture(33);
  ASSERT_EQ(VID_GetAdaptation().clamp, 1);
  g_sentRate = 100000;
  int t = 33, k = 0;
  auto evaluate = [&](int loss) {
    g_loss = loss;
    VID_OverrideEncodingParameters(0, 10 + k++, 1);
    Picture(t += 33);
  };
  for (int i = 0; i < 8; ++i) evaluate(0);
  evaluate(1);  // far below the clamp threshold, but a loss all the same
  EXPECT_EQ(VID_GetAdaptation().lossFree, 0);
  for (int i = 0; i < 10; ++i) {
    evaluate(0);
    EXPECT_EQ(VID_GetAdaptation().clamp, 1) << i;
  }
  evaluate(0);
  EXPECT_EQ(VID_GetAdaptation().clamp, 0);
}

TEST_F(RateAdaptation, BrakeAtTwoFramesPerSecond) {
  VID_SetNbParticipant(3);
  // Receiving only: no brake.
  ASSERT_EQ(VID_Start(2, 1), 0);
  VID_EmergencyBrake();
  EXPECT_EQ(VID_GetAdaptation().emergencyTime, 0);
  ASSERT_EQ(VID_Start(1, 1), 0);
  // Pictures 500 ms apart: the send rate settles at 2 fps.
  for (int i = 1; i <= 30; ++i) Picture(500 * i, 640, 360);
  EXPECT_EQ(VID_GetStats().sendFps, 2.0f);
  VID_CheckCongestion(500, 100);  // not more than five times the reference
  EXPECT_EQ(VID_GetAdaptation().emergencyTime, 0);
  VID_CheckCongestion(501, 100);
  VideoAdaptation a = VID_GetAdaptation();
  EXPECT_NE(a.emergencyTime, 0);
  EXPECT_EQ(a.target, 32000);
  EXPECT_EQ(a.ds, 1);
  EXPECT_GE(a.frameRateLimit, 2);  // never a rate whose half is 0
  EXPECT_EQ(LastParams(), (std::vector<int>{320, 180, a.frameRateLimit, 32000}));
  // A second brake while one is in force does nothing.
  size_t n = Params();
  VID_EmergencyBrake();
  EXPECT_EQ(Params(), n);
  // Pictures keep flowing, halved.
  Picture(16000, 640, 360);
  // Stopping the sending does not end it: sent again, congestion brakes nothing anew until a
  // loss-free re-evaluation ends it.
  VID_Stop(1);
  EXPECT_EQ(VID_GetAdaptation().emergencyTime, a.emergencyTime);
  ASSERT_EQ(VID_Start(1, 1), 0);
  EngineClock_SetMs(5000000 + 60000);
  VID_CheckCongestion(1000, 100);
  EXPECT_EQ(VID_GetAdaptation().emergencyTime, a.emergencyTime);
  EXPECT_EQ(Params(), n);
}

TEST_F(RateAdaptation, RembTrend) {
  struct Step {
    int bps, trend;
  } steps[] = {{1000, 2}, {1000, 1}, {1000, 1}, {700, -2}, {700, -1}, {800, 2}, {0, -2}};
  for (const auto &s : steps) {
    VID_REMBReceived(s.bps);
    EXPECT_EQ(VID_GetAdaptation().rembTrend, s.trend) << s.bps;
  }
}

// A downscale (here from a brake) is lifted only by the eleventh loss-free evaluation, with
// a send rate above 12 fps, a rising receiver estimate and no undershoot to lift a clamp
// first; once lifted, the pictures go back to their full size.
TEST_F(RateAdaptation, DownscaleLift) {
  struct Row {
    const char *name;
    std::vector<int> remb;
    int periodMs, sent;
    bool lifted;
  } rows[] = {
      {"rising estimate", {1000}, 50, 480000, true},
      {"estimate steady after a rise", {1000, 1000}, 50, 480000, true},
      {"falling estimate", {1000, 500}, 50, 480000, false},
      {"no estimate", {}, 50, 480000, false},
      {"10 fps", {1000}, 100, 480000, false},
      {"undershoot lifts the clamp instead", {1000}, 50, 100000, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    VID_Stop(3);
    VID_Close();
    ASSERT_EQ(VID_Init(), 0);
    ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
    g_sentRate = r.sent;
    ASSERT_EQ(VID_Start(1, 0), 0);
    for (int bps : r.remb) VID_REMBReceived(bps);
    int t = 0;
    for (int i = 0; i < 20; ++i) Picture(t += r.periodMs);
    VID_EmergencyBrake();
    ASSERT_EQ(VID_GetAdaptation().ds, 1);
    Picture(t += r.periodMs);
    EXPECT_EQ(LastParams()[0], 32);  // halved
    for (int i = 0; i < 12; ++i) {
      VID_OverrideEncodingParameters(0, 100 + i, 1);
      Picture(t += r.periodMs);
    }
    Picture(t += r.periodMs);
    VideoAdaptation a = VID_GetAdaptation();
    EXPECT_EQ(a.ds, r.lifted ? 0 : 1) << a.rembTrend << ' ' << a.lossFree << ' ' << VID_GetStats().sendFps;
    EXPECT_EQ(a.emergencyTime, 0);  // the loss-free branch ends the brake either way
    EXPECT_EQ(a.width, r.lifted ? 64 : 32);
    EXPECT_EQ(LastParams()[0], r.lifted ? 64 : 32);
    if (r.sent < 480000) {
      EXPECT_EQ(a.clamp, 0);
    }
  }
}

// A receiver estimate below the previous one re-evaluates at the next picture, before the
// 2 s evaluation time; a steady or rising one waits for it.
TEST_F(RateAdaptation, FallingRembForcesReevaluation) {
  struct Row {
    int previous, next;
    bool reevaluates;
  } rows[] = {{1000, 999, true},   {1000, 750, true},  {1000, 0, true},         {0, 100, false},
              {1000, 1000, false}, {1000, 2000, false}, {1073737728, 100000, true}};
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.previous << " -> " << r.next);
    VID_Stop(3);
    VID_Close();
    ASSERT_EQ(VID_Init(), 0);
    ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
    g_estimate = 480000;
    ASSERT_EQ(VID_Start(1, 0), 0);
    if (r.previous) VID_REMBReceived(r.previous);
    Picture(33);
    ASSERT_EQ(VID_GetAdaptation().target, 480000);
    g_estimate = 200000;  // a re-evaluation would take this
    VID_REMBReceived(r.next);
    Picture(66);
    EXPECT_EQ(VID_GetAdaptation().target, r.reevaluates ? 200000 : 480000);
    // The clock reaching the evaluation time re-evaluates in every case.
    EngineClock_AdvanceMs(2000);
    Picture(99);
    EXPECT_EQ(VID_GetAdaptation().target, 200000);
  }
}

// A candidate up to 10 % above the target leaves it (the size unchanged); a lower one is
// always followed, so the target never stays above a falling estimate.
TEST_F(RateAdaptation, BandHoldsOnlyForIncreases) {
  struct Row {
    int estimate, target;
  } rows[] = {
      {480000, 480000}, {528000, 480000}, {528479, 480000},  // ratio 1100: held
      {528480, 528480},                                      // ratio 1101
      {479999, 479999}, {432000, 432000}, {431999, 431999},  // any fall
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.estimate);
    VID_Stop(3);
    VID_Close();
    ASSERT_EQ(VID_Init(), 0);
    ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
    g_estimate = 480000;
    ASSERT_EQ(VID_Start(1, 0), 0);
    Picture(33);
    ASSERT_EQ(VID_GetAdaptation().target, 480000);
    size_t n = Params();
    g_estimate = r.estimate;
    VID_OverrideEncodingParameters(0, 1, 1);  // forces a re-evaluation
    Picture(66);
    EXPECT_EQ(VID_GetAdaptation().target, r.target);
    EXPECT_EQ(Params(), r.target == 480000 ? n : n + 1);
  }
}

// The frame-rate limit is 1.5 x the send rate within 10..30; the brake uses 1.2 x unbounded.
TEST_F(RateAdaptation, FrameRateLimitBounds) {
  struct Row {
    int periodMs;
    bool brake;
    int limit;
  } rows[] = {{40, false, 30},  {200, false, 10}, {100, false, 15}, {200, true, 6},
              {167, false, 10}};  // 6 fps: 9 is raised to 10 as well
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.periodMs << " ms" << (r.brake ? " brake" : ""));
    VID_Stop(3);
    VID_Close();
    ASSERT_EQ(VID_Init(), 0);
    ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
    g_estimate = 480000;
    ASSERT_EQ(VID_Start(1, 0), 0);
    int t = 0;
    for (int i = 0; i < 40; ++i) Picture(t += r.periodMs);
    ASSERT_EQ(VID_GetStats().sendFps, std::round(1000.0f / r.periodMs));
    if (r.brake) {
      VID_EmergencyBrake();
    } else {
      g_estimate = 200000;  // a bitrate change, so new parameters go to the codec
      VID_OverrideEncodingParameters(0, 7, 1);
      Picture(t += r.periodMs);
    }
    EXPECT_EQ(VID_GetAdaptation().frameRateLimit, r.limit);
    EXPECT_EQ(LastParams()[2], r.limit);
  }
}

// The zone turns high when four times the new target (three times, clamped) passes
// 600,003, and low at 359,999 or less; between the two it stays.
TEST_F(RateAdaptation, ZoneThresholds) {
  struct Row {
    int from, estimate, loss, zone;
  } rows[] = {
      {80000, 150000, 0, -1},   // Q 600,000
      {80000, 200001, 65, -1},  // Q 600,003 (clamped)
      {80000, 150001, 0, 1},    // Q 600,004
      {480000, 90000, 0, 1},    // Q 360,000
      {480000, 89999, 0, -1},   // Q 359,996
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.from << " -> " << r.estimate << " loss " << r.loss);
    VID_Stop(3);
    VID_Close();
    ASSERT_EQ(VID_Init(), 0);
    ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
    g_estimate = r.from;
    g_loss = 0;
    ASSERT_EQ(VID_Start(1, 0), 0);
    Picture(33);
    ASSERT_EQ(VID_GetAdaptation().zone, r.from == 80000 ? -1 : 1);
    g_estimate = r.estimate;
    g_loss = r.loss;
    VID_OverrideEncodingParameters(0, 1, 1);
    Picture(66);
    EXPECT_EQ(VID_GetAdaptation().zone, r.zone);
  }
}

TEST_F(RateAdaptation, CapturePacingAtThirtyFps) {
  ASSERT_EQ(VID_Start(1, 0), 0);
  int accepted = 0;
  for (int ms = 0; ms < 1000; ms += 5) {
    int t = VID_ReadyToEncode();
    if (t != 0) {
      ++accepted;
      Picture(t);
    }
    EngineClock_AdvanceMs(5);
  }
  // Period 1000 / 31 = 32 ms.
  EXPECT_GE(accepted, 29);
  EXPECT_LE(accepted, 33);
  VID_PauseResume(1);
  EXPECT_EQ(VID_ReadyToEncode(), 0);
  VID_PauseResume(0);
}

}  // namespace
