// Pictures through the whole video service and back: VID_Encode, the encoder thread, the
// codec, a sender that walks the FragmentChain and hands each payload to the receive side
// (VID_GetNextAvailableSlot, VID_HandleRTPPayload, VID_PostCompressedFrame), the decoder
// thread and VID_GetNextDecodedFrame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "VideoTestUtil.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/engine_clock.h"

using vt::Bytes;

namespace {

constexpr int kOwnIndex = 3;
constexpr int kPeerIndex = 9;  // the participant whose passive stream decoder 1 serves

std::atomic<int> g_estimate{1500000};
std::atomic<int> g_firs{0};
std::atomic<int> g_passiveFrames{0};
std::atomic<int> g_sent{0};
std::atomic<int> g_lossEvery{0};  // drop every n-th packet of the main stream (0: none)
std::atomic<int> g_packets{0};
std::atomic<int> g_own{kOwnIndex};  // the own index the conference server's hello gave
int g_ext = 0;

// The receive side of the loopback: one frame per chain.
int LoopSend(uint8_t *chain, int bytes, uint8_t passive, int /*pacing*/) {
  g_sent += bytes;
  if (passive) {
    CompressedFrameSlot *slot = VID_GetNextAvailableSlot(0, kPeerIndex);
    if (!slot) return 0;
    FragmentChain_Walk(chain, g_ext, [&](const uint8_t *p, int l) {
      EXPECT_EQ(p[0], 0xC1);
      EXPECT_EQ(p[1], g_own.load());
      int n = l - 3;
      if (slot->length + n > sizeof slot->data) return;
      std::memcpy(slot->data + slot->length, p + 3, static_cast<size_t>(n));
      slot->length += n;
    });
    slot->marker = 0xC1;
    slot->participant = kPeerIndex;
    VID_PostCompressedFrame(0, kPeerIndex);
    ++g_passiveFrames;
    return 0;
  }
  CompressedFrameSlot *slot = VID_GetNextAvailableSlot(1, 0);
  if (!slot) return 0;
  slot->length = 0;
  bool lost = false;
  FragmentChain_Walk(chain, g_ext, [&](const uint8_t *p, int l) {
    int n = ++g_packets;
    if (g_lossEvery && n % g_lossEvery == 0) {
      lost = true;
      return;
    }
    VID_HandleRTPPayload(p, l, slot);
  });
  if (lost) {
    // A frame with a hole is given up and a key frame asked for, as the receive path does.
    slot->length = 0;
    VID_RequestKF();
    return 0;
  }
  slot->marker = 0xC0;
  slot->participant = 0;
  VID_PostCompressedFrame(1, 0);
  return 0;
}

void Estimate(int *bps, uint8_t *loss) {
  *bps = g_estimate;
  *loss = 0;
}
// A full intra request comes back to our own encoder.
void Fir() {
  ++g_firs;
  VID_GenerateKF(0);
}
int OwnIndex() { return g_own; }

// Above this luma PSNR a decoded picture is taken for the picture compared with.
constexpr double kLate = 30.0;

class VideoLoopback : public testing::Test {
 protected:
  void SetUp() override {
    g_firs = 0;
    g_passiveFrames = 0;
    g_sent = 0;
    g_lossEvery = 0;
    g_packets = 0;
    g_own = kOwnIndex;
    VideoHooks h{};
    h.send = LoopSend;
    h.requestFir = Fir;
    h.estimate = Estimate;
    h.ownParticipantIndex = OwnIndex;
    VID_SetHooks(&h);
    ASSERT_EQ(VID_Init(), 0);
    VID_SetRTPExtHdrLen(g_ext);
  }
  void TearDown() override {
    VID_Stop(3);
    VID_Close();
    VID_SetHooks(nullptr);
    EngineClock_UseSystem();
  }

  // Submits one picture and waits for its main-stream picture; returns its luma PSNR, or
  // -1 when none came within the time-out. Passive pictures seen meanwhile are counted.
  // The first picture also waits for the encoder and decoder to be created, which under a
  // sanitizer on a loaded machine can take longer than a picture's time-out.
  // A main-stream picture that matches one of `earlier` (sent before, its answer given up on
  // when the machine was slow) is a late answer, not this picture's: it is skipped.
  double RoundTrip(const Bytes &pic, int w, int h, int t, int *passiveSeen = nullptr, unsigned waitMs = 1000,
                   const std::vector<Bytes> *earlier = nullptr) {
    if (first_) waitMs = std::max(waitMs, 10000u);
    first_ = false;
    EXPECT_EQ(VID_Encode(pic.data(), t * 33, w, h, w, 0, kVidFormatI420), 0);
    for (;;) {
      DecodedFrame f{};
      int rc = VID_GetNextDecodedFrame(&f, waitMs);
      if (rc != 0) return -1;
      if (!f.mainFlag) {
        VID_ClearDecodedFrame(&f);
        EXPECT_EQ(f.stream, kPeerIndex);
        EXPECT_EQ(f.width, w / 4);
        EXPECT_EQ(f.height, h / 4);
        if (passiveSeen) ++*passiveSeen;
        continue;
      }
      EXPECT_EQ(f.stream, 256);
      EXPECT_EQ(f.participantKey, 4096);
      // The buffer is ours until it is cleared.
      double psnr = (f.width == w && f.height == h) ? vt::LumaPsnr(pic.data(), w, h, f.y, f.yStride) : -1;
      if (psnr < kLate && earlier != nullptr && f.width == w && f.height == h &&
          std::any_of(earlier->begin(), earlier->end(),
                      [&](const Bytes &e) { return vt::LumaPsnr(e.data(), w, h, f.y, f.yStride) >= kLate; })) {
        VID_ClearDecodedFrame(&f);
        continue;
      }
      VID_ClearDecodedFrame(&f);
      return psnr;
    }
  }

 private:
  bool first_ = true;
};

TEST_F(VideoLoopback, Vp8SixtyPictures) {
  ASSERT_EQ(VID_SetupCodec(0), 0);
  ASSERT_EQ(VID_Start(3, 0), 0);
  double worst = 99;
  for (int t = 0; t < 60; ++t) {
    Bytes pic = vt::MakePicture(640, 360, t);
    double psnr = RoundTrip(pic, 640, 360, t);
    ASSERT_GE(psnr, 0) << "picture " << t;
    worst = std::min(worst, psnr);
  }
  EXPECT_GE(worst, 30.0);
  EXPECT_EQ(VID_GetTargetBitrate(), 1500000);
  VideoStats s = VID_GetStats();
  EXPECT_EQ(s.largerSide, 640);
  EXPECT_EQ(s.smallerSide, 360);
}

TEST_F(VideoLoopback, Vp8PassiveStreamOnDecoder1InConference) {
  ASSERT_EQ(VID_SetupCodec(0), 0);
  VID_SetNbParticipant(3);
  const int list[] = {kOwnIndex, 5, kPeerIndex};
  VID_SetVDecoderDemux(list, 3);
  ASSERT_EQ(VID_Start(3, 1), 0);
  int passive = 0;
  for (int t = 0; t < 20; ++t) {
    Bytes pic = vt::MakePicture(640, 360, t);
    ASSERT_GE(RoundTrip(pic, 640, 360, t, &passive), 0) << "picture " << t;
  }
  EXPECT_EQ(g_passiveFrames.load(), 10);  // every other picture
  EXPECT_GE(passive, 1);
}

// The usual order in a call: video runs as in a two-party call (own index still 0) before
// the conference server's hello names this client and turns the passive stream on.
TEST_F(VideoLoopback, Vp8PassivePacketsNameTheIndexOfAHelloThatCameAfterVideoStarted) {
  ASSERT_EQ(VID_SetupCodec(0), 0);
  g_own = 0;
  ASSERT_EQ(VID_Start(3, 0), 0);
  ASSERT_GE(RoundTrip(vt::MakePicture(640, 360, 0), 640, 360, 0), 0);
  EXPECT_EQ(g_passiveFrames.load(), 0);
  // An index no other case here uses: the codec's copy outlives a case.
  g_own = 6;
  VID_SetNbParticipant(3);
  const int list[] = {6, 5, kPeerIndex};
  VID_SetVDecoderDemux(list, 3);
  VID_ChangeConfiguration(1);
  int passive = 0;
  for (int t = 1; t < 9; ++t) ASSERT_GE(RoundTrip(vt::MakePicture(640, 360, t), 640, 360, t, &passive), 0) << t;
  EXPECT_GT(g_passiveFrames.load(), 0);
  EXPECT_GE(passive, 1);
}

TEST_F(VideoLoopback, Vp8RecoversWithinOneSecondAfterLoss) {
  // Video time: the engine clock moves 33 ms per picture, however fast the test runs.
  EngineClock_SetMs(1000000);
  ASSERT_EQ(VID_SetupCodec(0), 0);
  ASSERT_EQ(VID_Start(3, 0), 0);
  int t = 0;
  for (; t < 10; ++t) {
    EngineClock_AdvanceMs(33);
    Bytes pic = vt::MakePicture(640, 360, t);
    ASSERT_GE(RoundTrip(pic, 640, 360, t), 30.0);
  }
  g_lossEvery = 10;  // 10 % of the packets
  // The answers given up on here (lost, or slow on a loaded machine) may still come later.
  std::vector<Bytes> lossy;
  for (; t < 40; ++t) {
    EngineClock_AdvanceMs(33);
    lossy.push_back(vt::MakePicture(640, 360, t));
    RoundTrip(lossy.back(), 640, 360, t, nullptr, 100);
  }
  EXPECT_GE(g_firs.load(), 1);
  g_lossEvery = 0;
  // Within 1 s of video (30 pictures) the picture is back above the floor and stays there.
  int firstGood = -1;
  std::vector<int> seen;
  for (int k = 0; k < 45; ++k, ++t) {
    EngineClock_AdvanceMs(33);
    Bytes pic = vt::MakePicture(640, 360, t);
    double psnr = RoundTrip(pic, 640, 360, t, nullptr, 1000, &lossy);
    seen.push_back(int(psnr));
    if (psnr >= 30.0) {
      if (firstGood < 0) firstGood = k;
    } else if (firstGood >= 0) {
      ADD_FAILURE() << "picture " << k << " fell to " << psnr;
    }
  }
  ASSERT_GE(firstGood, 0) << testing::PrintToString(seen);
  EXPECT_LT(firstGood, 30);
}

TEST_F(VideoLoopback, Vp8BrakeAtTwoFramesPerSecondInConference) {
  ASSERT_EQ(VID_SetupCodec(0), 0);
  VID_SetNbParticipant(3);
  const int list[] = {kOwnIndex, 5, kPeerIndex};
  VID_SetVDecoderDemux(list, 3);
  ASSERT_EQ(VID_Start(3, 1), 0);
  int t = 1;
  for (; t <= 24; ++t) {  // 500 ms apart: 2 fps
    Bytes pic = vt::MakePicture(640, 360, t);
    ASSERT_EQ(VID_Encode(pic.data(), 500 * t, 640, 360, 640, 0, kVidFormatI420), 0);
    DecodedFrame f{};
    while (VID_GetNextDecodedFrame(&f, 1000) == 0) {
      VID_ClearDecodedFrame(&f);
      if (f.mainFlag) break;
    }
  }
  ASSERT_EQ(VID_GetStats().sendFps, 2.0f);
  VID_EmergencyBrake();
  ASSERT_EQ(VID_GetAdaptation().target, 32000);
  // The encoder goes on at half size and 2 fps; the passive stream at a quarter of that.
  bool halfSize = false;
  for (int k = 0; k < 12; ++k, ++t) {
    Bytes pic = vt::MakePicture(640, 360, t);
    ASSERT_EQ(VID_Encode(pic.data(), 500 * t, 640, 360, 640, 0, kVidFormatI420), 0);
    DecodedFrame f{};
    while (VID_GetNextDecodedFrame(&f, 1000) == 0) {
      VID_ClearDecodedFrame(&f);
      if (f.mainFlag) {
        halfSize = halfSize || (f.width == 320 && f.height == 180);
        break;
      }
    }
  }
  EXPECT_TRUE(halfSize);
}

TEST_F(VideoLoopback, H264SixtyPicturesAndADetailedIdrDropped) {
  ASSERT_EQ(VID_SetupCodec(1), 0);
  ASSERT_EQ(VID_Start(3, 0), 0);
  double worst = 99;
  int decoded = 0;
  for (int t = 0; t < 60; ++t) {
    Bytes pic = vt::MakePicture(640, 360, t);
    double psnr = RoundTrip(pic, 640, 360, t);
    if (psnr < 0) continue;  // a picture the rate control skipped
    ++decoded;
    worst = std::min(worst, psnr);
  }
  EXPECT_GE(decoded, 55);
  EXPECT_GE(worst, 30.0);

  // A detailed 720p key frame does not fit the 128 KiB encode buffer: dropped whole.
  g_estimate = 8000000;
  uint64_t mark = vt::LogMark();
  Bytes noise = vt::MakePicture(1280, 720, 0, true);
  int sentBefore = g_sent;
  ASSERT_EQ(VID_Encode(noise.data(), 3000, 1280, 720, 1280, 0, kVidFormatI420), 0);
  // The encoder thread takes its time over such a picture on a loaded machine: its refusal
  // is waited for, then nothing of it may have been sent or shown.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = vt::LogHas(mark, "E/VIDEO_VUDA : H264Encode: encoded frame too big : ");
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused);
  DecodedFrame f{};
  EXPECT_EQ(VID_GetNextDecodedFrame(&f, 200), -3);
  EXPECT_EQ(g_sent.load(), sentBefore);
}

}  // namespace
