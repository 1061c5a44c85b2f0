// The VP8 encoder's output rate against the target it is given, over seconds of the camera's
// high-detail pattern (luma noise new in every picture: no encoder can predict it, so the
// encoder spends whatever it is allowed). The engine clock moves one picture interval per
// picture at the rate the pictures really come, which need not be the rate told to
// Vp8Param: the rate adaptation tells 1.5 x the measured send rate, and the send pacing lets
// one picture a second more through than it tells.
#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "VideoTestUtil.h"
#include "platform/Camera.h"
#include "vuda/codec/vp8_codec.h"
#include "vuda/internal/engine_clock.h"

using vt::Bytes;

namespace {

struct RateCase {
  const char *what;
  int width, height;
  int toldFps;  // handed to Vp8Param
  int realFps;  // pictures per second of engine time
  int targetBps;
  bool dropsExpected;  // the target is under what the quantizer range can reach
};

// One picture of the synthetic camera's high-detail pattern, as I420.
class DetailSource {
 public:
  DetailSource(int w, int h) : w_(w), h_(h), yuy2_(size_t(w) * h * 2), i420_(size_t(w) * h * 3 / 2) {}
  VideoPicture At(uint32_t counter) {
    platform::CameraPatternStamp stamp;
    stamp.frameCounter = counter;
    stamp.captureTimeUs = counter * 33333ull;
    platform::DrawCameraPattern(yuy2_.data(), w_, h_, w_ * 2, stamp, 1);
    VideoPicture p = vt::PictureOf(i420_, w_, h_);
    libyuv::YUY2ToI420(yuy2_.data(), w_ * 2, p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, w_, h_);
    return p;
  }

 private:
  int w_, h_;
  Bytes yuy2_, i420_;
};

// Each test drives the engine clock; the encoder is closed and the clock given back after.
class Vp8Encoder : public testing::Test {
 protected:
  void TearDown() override {
    Vp8Close();
    EngineClock_UseSystem();
  }
};

class Vp8Rate : public Vp8Encoder, public testing::WithParamInterface<RateCase> {};

constexpr int kSeconds = 5;

// From the second second on (the first holds the two forced key frames and the rate control
// finding its level), each case's rate is within 8 % of the target; over the whole run the
// encoder spends at most one second of the target beyond it (its initial buffer of 500 ms
// and the key frames). A key frame asked for late in the run, while pictures are being
// dropped, still comes out.
TEST_P(Vp8Rate, HoldsTheTargetOnDetail) {
  const RateCase &c = GetParam();
  EngineClock_SetMs(1000000);
  ASSERT_EQ(Vp8Init(0), 0);
  ASSERT_EQ(Vp8Param(c.width, c.height, c.toldFps, c.targetBps), 0);
  DetailSource source(c.width, c.height);
  Bytes buf(131072);
  std::vector<long> bitsPerSecond(kSeconds, 0);
  int dropped = 0;
  const int pictures = kSeconds * c.realFps;
  const int keyRequestAt = pictures - c.realFps / 2;  // late: in the first case, among drops
  int keyRequestAnswered = -1;
  for (int i = 0; i < pictures; ++i) {
    EngineClock_SetUs(1000000000ull + uint64_t(i) * 1000000ull / uint64_t(c.realFps));
    VideoPicture p = source.At(uint32_t(i));
    int sec = 0;
    const int flags = i == keyRequestAt ? 1 : 0;
    const int l = Vp8Encode(&p, buf.data(), int(buf.size()), flags, nullptr, &sec, 0);
    if (l == 0) ++dropped;
    // The payload bytes less the 5-byte descriptor of each packet: what the encoder made.
    long frameBytes = 0;
    bool key = false;
    for (const Bytes &payload : vt::Payloads(buf.data(), 0)) {
      frameBytes += long(payload.size()) - 5;
      key = key || (payload[4] & 0x20) != 0;
    }
    bitsPerSecond[size_t(i / c.realFps)] += frameBytes * 8;
    if (i == keyRequestAt) keyRequestAnswered = key ? 1 : 0;
  }
  std::string series;
  long total = 0, steady = 0;
  for (int s = 0; s < kSeconds; ++s) {
    series += " " + std::to_string(bitsPerSecond[size_t(s)] / 1000);
    total += bitsPerSecond[size_t(s)];
    if (s > 0) steady += bitsPerSecond[size_t(s)];
  }
  const std::string figures =
      std::string(c.what) + ": kbit/s per second:" + series + ", " + std::to_string(dropped) + " pictures dropped";
  std::printf("%s\n", figures.c_str());
  SCOPED_TRACE(figures);
  const double steadyRate = double(steady) / (kSeconds - 1);
  EXPECT_NEAR(steadyRate, c.targetBps, c.targetBps * 0.08);
  EXPECT_LE(total, long(c.targetBps) * (kSeconds + 1));
  EXPECT_EQ(keyRequestAnswered, 1);
  if (c.dropsExpected) {
    EXPECT_GT(dropped, 0);
  } else {
    EXPECT_EQ(dropped, 0);
  }
}

// The encoder thread stalls for 1.5 s (a loaded machine): the picture after the pause gets
// a few pictures' share of the target, not the pause's (45 shares), and the pictures after
// it still come out.
TEST_F(Vp8Encoder, PictureAfterAStallGetsAFewPicturesShare) {
  constexpr int kW = 640, kH = 360, kFps = 30, kTarget = 600000;
  EngineClock_SetMs(1000000);
  ASSERT_EQ(Vp8Init(0), 0);
  ASSERT_EQ(Vp8Param(kW, kH, kFps, kTarget), 0);
  DetailSource source(kW, kH);
  Bytes buf(131072);
  uint64_t now = 1000000000ull;
  std::vector<int> after;  // bytes of each picture from the pause on
  for (int i = 0; i < 4 * kFps; ++i) {
    now += i == 2 * kFps ? 1500000 : 1000000 / kFps;
    EngineClock_SetUs(now);
    VideoPicture p = source.At(uint32_t(i));
    int sec = 0;
    const int l = Vp8Encode(&p, buf.data(), int(buf.size()), 0, nullptr, &sec, 0);
    if (i >= 2 * kFps) after.push_back(l);
  }
  const int share = kTarget / 8 / kFps;
  std::string sizes;
  for (int l : after) sizes += " " + std::to_string(l);
  SCOPED_TRACE("bytes from the pause on:" + sizes);
  EXPECT_LE(*std::max_element(after.begin(), after.end()), 3 * share);
  EXPECT_LE(std::count(after.begin(), after.end(), 0), 2);
}

// After 5 s at 800 kbit/s the target falls to 250 kbit/s (a tighter link): what the encoder
// had in hand at the old target is not spent at the new one (350 kbit/s in its first second),
// which it keeps to from the first second.
TEST_F(Vp8Encoder, ALowerTargetHoldsFromItsFirstSecond) {
  constexpr int kW = 640, kH = 360, kFps = 30, kBefore = 800000, kAfter = 250000;
  EngineClock_SetMs(1000000);
  ASSERT_EQ(Vp8Init(0), 0);
  ASSERT_EQ(Vp8Param(kW, kH, kFps, kBefore), 0);
  DetailSource source(kW, kH);
  Bytes buf(131072);
  long bitsAfter = 0;
  for (int i = 0; i < 6 * kFps; ++i) {
    if (i == 5 * kFps) {
      ASSERT_EQ(Vp8Param(kW, kH, kFps, kAfter), 0);
    }
    EngineClock_SetUs(1000000000ull + uint64_t(i) * 1000000ull / kFps);
    VideoPicture p = source.At(uint32_t(i));
    int sec = 0;
    const int l = Vp8Encode(&p, buf.data(), int(buf.size()), 0, nullptr, &sec, 0);
    if (i >= 5 * kFps) bitsAfter += long(l) * 8;
  }
  EXPECT_NEAR(double(bitsAfter), kAfter, kAfter * 0.1);
}

const RateCase kRateCases[] = {
    // At 30 pictures a second the quantizer's ceiling still leaves ~320 kbit/s of this
    // detail at 1280x720: only dropped pictures keep it at 184 kbit/s.
    {"720p under the quantizer floor", 1280, 720, 30, 30, 184000, true},
    // More pictures than the encoder was told: each must have a share of the second, not of
    // a 1/20 s tick.
    {"30 pictures a second told 20", 640, 360, 20, 30, 600000, false},
    // Fewer pictures than told: the target is still spent.
    {"15 pictures a second told 30", 640, 360, 30, 15, 300000, false},
};

INSTANTIATE_TEST_SUITE_P(Detail, Vp8Rate, testing::ValuesIn(kRateCases));

// ---------------------------------------------------------------------------------------
// Key frames asked for at every picture

// What one encoded picture was: nothing (dropped), a key frame or an ordinary picture.
enum class Out { Dropped, Key, Ordinary };

Out EncodeOne(DetailSource &source, uint32_t counter, uint64_t atUs, int flags, Bytes &buf, long *bits) {
  EngineClock_SetUs(atUs);
  VideoPicture p = source.At(counter);
  int sec = 0;
  if (Vp8Encode(&p, buf.data(), int(buf.size()), flags, nullptr, &sec, 0) == 0) return Out::Dropped;
  bool key = false;
  for (const Bytes &payload : vt::Payloads(buf.data(), 0)) {
    *bits += (long(payload.size()) - 5) * 8;
    key = key || (payload[4] & 0x20) != 0;
  }
  return key ? Out::Key : Out::Ordinary;
}

// picture size, target (bit/s), seconds of requests, target it falls to 3 s into them (0: none)
using StormCase = std::tuple<std::pair<int, int>, int, int, int>;

class Vp8KeyFrameStorm : public Vp8Encoder, public testing::WithParamInterface<StormCase> {};

constexpr int kStormFps = 8;

// A peer asks for a key frame with every picture (8 a second, as a call at these targets
// sends them) for 1, 10 or 120 s, after 2 s of ordinary pictures. Each key frame costs several
// pictures' share of the target; at the high-detail pattern's sizes (2.4 KB at 320x180 and
// 64 kbit/s) the encoder used to owe seconds of the target when the requests stopped and
// dropped every picture until it was paid: 13 s after 10 s of requests, 3 min after 120 s.
// Now:
// - an ordinary picture comes out within a second (8 pictures) of the last request, and at
//   least half of the 2 s of pictures after it are ordinary ones;
// - the requests are answered: no second of them without a key frame, and a key frame within
//   a second of the last one;
// - the encoder keeps to its target over the requests (10 %, and its initial half second).
// A target that falls among the requests (from 1.5 Mbit/s: a key frame made just before the
// fall is worth seconds of the new target) keeps all of it; the rate is held against the
// targets in force and the key frame made at the old one.
TEST_P(Vp8KeyFrameStorm, OrdinaryPicturesComeBackWithinASecondOfTheLastRequest) {
  const auto [size, target, seconds, fallsTo] = GetParam();
  const auto [w, h] = size;
  EngineClock_SetMs(1000000);
  ASSERT_EQ(Vp8Init(0), 0);
  // The rate adaptation tells 1.5 x the send rate.
  ASSERT_EQ(Vp8Param(w, h, kStormFps * 3 / 2, target), 0);
  DetailSource source(w, h);
  Bytes buf(131072);
  uint32_t counter = 0;
  auto at = [&] { return 1000000000ull + uint64_t(counter) * 1000000ull / kStormFps; };
  long bits = 0;
  for (int i = 0; i < 2 * kStormFps; ++i, ++counter) EncodeOne(source, counter, at(), 0, buf, &bits);
  bits = 0;
  int keyFrames = 0, longestWithoutKey = 0, sinceKey = 0;
  for (int i = 0; i < seconds * kStormFps; ++i, ++counter) {
    if (fallsTo > 0 && i == 3 * kStormFps) {
      ASSERT_EQ(Vp8Param(w, h, kStormFps * 3 / 2, fallsTo), 0);
    }
    const Out out = EncodeOne(source, counter, at(), 1, buf, &bits);
    sinceKey = out == Out::Key ? 0 : sinceKey + 1;
    keyFrames += out == Out::Key;
    longestWithoutKey = std::max(longestWithoutKey, sinceKey);
  }
  const long stormBits = bits;
  int firstOrdinary = -1, answeredAt = sinceKey == 0 ? 0 : -1, ordinary = 0;
  for (int i = 0; i < 2 * kStormFps; ++i, ++counter) {
    const Out out = EncodeOne(source, counter, at(), 0, buf, &bits);
    if (out == Out::Key && answeredAt < 0) answeredAt = i + 1;
    if (out != Out::Ordinary) continue;
    ++ordinary;
    if (firstOrdinary < 0) firstOrdinary = i;
  }
  char figures[256];
  std::snprintf(figures, sizeof figures,
                "%dx%d, %d kbit/s (%d from 3 s), %d s of requests: %d key frames (%d pictures at most without one), %ld kbit/s; "
                "first ordinary picture %d pictures after, %d of 16 ordinary; last request answered %d pictures "
                "after",
                w, h, target / 1000, fallsTo / 1000, seconds, keyFrames, longestWithoutKey, stormBits / seconds / 1000, firstOrdinary,
                ordinary, answeredAt);
  std::printf("%s\n", figures);
  SCOPED_TRACE(figures);
  EXPECT_GE(firstOrdinary, 0);
  EXPECT_LT(firstOrdinary, kStormFps);
  EXPECT_GE(ordinary, kStormFps);
  EXPECT_LT(longestWithoutKey, kStormFps);
  EXPECT_GE(answeredAt, 0);
  EXPECT_LE(answeredAt, kStormFps);
  if (fallsTo == 0) {
    EXPECT_LE(stormBits, long(target * (1.1 * seconds + 0.5)));
  } else {
    EXPECT_LE(stormBits, long(1.1 * (3 * target + (seconds - 3) * fallsTo) + 0.5 * target));
  }
}

std::string StormName(const testing::TestParamInfo<StormCase> &info) {
  const auto [size, target, seconds, fallsTo] = info.param;
  return std::to_string(size.first) + "x" + std::to_string(size.second) + "_" + std::to_string(target / 1000) +
         "kbps_" + (fallsTo > 0 ? "to" + std::to_string(fallsTo / 1000) + "kbps_" : "") + std::to_string(seconds) +
         "s";
}

// 32 kbit/s is the emergency brake's target.
INSTANTIATE_TEST_SUITE_P(Detail, Vp8KeyFrameStorm,
                         testing::Combine(testing::Values(std::pair(320, 180), std::pair(640, 360)),
                                          testing::Values(32000, 64000, 384000), testing::Values(1, 10, 120),
                                          testing::Values(0)),
                         StormName);
INSTANTIATE_TEST_SUITE_P(FallingTarget, Vp8KeyFrameStorm,
                         testing::Combine(testing::Values(std::pair(640, 360)), testing::Values(1500000),
                                          testing::Values(20), testing::Values(32000, 64000, 100000)),
                         StormName);

// A key frame is asked for once at 1.5 Mbit/s; right after it the target falls (a link that
// tightened), and a receiver that lost a picture asks again after a quiet spell. What the old
// target already carried counts: the second request is answered within half a second at any
// target (it used to wait 0.93 s at 100 kbit/s and 2.57 s at 64 kbit/s: the key frame's size
// against the new target alone).
struct LateRequestCase {
  int fallsTo;     // bit/s
  int quietMs;     // from the first key frame to the second request
};

class Vp8LateKeyFrameRequest : public Vp8Encoder, public testing::WithParamInterface<LateRequestCase> {};

TEST_P(Vp8LateKeyFrameRequest, IsAnsweredWithinHalfASecondAfterTheTargetFell) {
  const LateRequestCase c = GetParam();
  constexpr int kW = 640, kH = 360, kFps = 15, kBefore = 1500000;
  EngineClock_SetMs(1000000);
  ASSERT_EQ(Vp8Init(0), 0);
  ASSERT_EQ(Vp8Param(kW, kH, kFps, kBefore), 0);
  DetailSource source(kW, kH);
  Bytes buf(131072);
  long bits = 0;
  uint32_t counter = 0;
  auto at = [&] { return 1000000000ull + uint64_t(counter) * 1000000ull / kFps; };
  for (; counter < uint32_t(kFps); ++counter) EncodeOne(source, counter, at(), 0, buf, &bits);
  // Asked for until it comes out (it may wait on the stream's first key frames).
  uint64_t keyUs = 0;
  for (int i = 0; i < 2 * kFps && keyUs == 0; ++i, ++counter)
    if (EncodeOne(source, counter, at(), 1, buf, &bits) == Out::Key) keyUs = at();
  ASSERT_NE(keyUs, 0u);
  ASSERT_EQ(Vp8Param(kW, kH, kFps, c.fallsTo), 0);
  while (at() < keyUs + uint64_t(c.quietMs) * 1000) EncodeOne(source, counter++, at(), 0, buf, &bits);
  const uint64_t askedUs = at();
  int64_t answeredMs = -1;
  for (int i = 0; i < 4 * kFps && answeredMs < 0; ++i, ++counter)
    if (EncodeOne(source, counter, at(), i == 0 ? 1 : 0, buf, &bits) == Out::Key)
      answeredMs = int64_t(at() - askedUs) / 1000;
  std::printf("%d kbit/s, asked %d ms after the key frame: answered after %lld ms\n", c.fallsTo / 1000, c.quietMs,
              static_cast<long long>(answeredMs));
  EXPECT_GE(answeredMs, 0);
  EXPECT_LE(answeredMs, 500);
}

INSTANTIATE_TEST_SUITE_P(FallingTarget, Vp8LateKeyFrameRequest,
                         testing::Values(LateRequestCase{100000, 2000}, LateRequestCase{64000, 2000},
                                         LateRequestCase{32000, 2000},
                                         // the shortest spell the promise holds for
                                         LateRequestCase{32000, 500}),
                         [](const testing::TestParamInfo<LateRequestCase> &info) {
                           return std::to_string(info.param.fallsTo / 1000) + "kbps_after_" +
                                  std::to_string(info.param.quietMs) + "ms";
                         });

}  // namespace

