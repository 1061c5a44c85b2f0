// VP8 video between two media stacks through the real send and receive paths: the video
// service's encoder sends through stack A (SRTP, retransmission ring), a link that loses
// 10 % of the main-video packets carries them to stack B (the engine's default record,
// wired to the same video service's decoder), whose reorder buffer NACKs the gaps; A
// answers with RTX. Once the loss stops, the decoded picture is back above the PSNR floor
// within 1 s of video.
//
// The link runs on the encoder thread inside the send hook: every step of both stacks'
// receive paths happens there, one after the other, as on one network thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "../engine_media/MediaTestUtil.h"
#include "VideoTestUtil.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/bwe.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/media_estimators.h"
#include "vuda/internal/network.h"
#include "vuda/internal/video_targets.h"

namespace {

constexpr uint32_t kA = 0x0A000000, kB = 0x0B000000;
constexpr int kW = 640, kH = 360;

NetMedia *g_a = nullptr;
NetMedia *g_b = nullptr;
std::atomic<int> g_lossEvery{0};
std::atomic<int> g_dropped{0}, g_rtxAtB{0}, g_firs{0};
int g_mainSent = 0;

bool IsMainVideo(const mt::Bytes &d) {
  return d.size() >= 12 && (d[1] & 0x7F) == 96 && mt::Get32(d.data() + 8) == kA + 16;
}

// What `from` sent reaches the other stack's receive path; main video from A may be lost.
int Carry(int from) {
  NetMedia *to = from == 0 ? g_b : g_a;
  int n = 0;
  for (mt::Sent &s : mt::g_net[from].sent) {
    if (from == 0 && IsMainVideo(s.bytes)) {
      const int every = g_lossEvery.load();
      if (every && ++g_mainSent % every == 0) {
        ++g_dropped;
        continue;
      }
    }
    mt::g_net[1 - from].datagrams.emplace_back(std::move(s.bytes), mt::g_net[1 - from].dest);
    ++n;
  }
  mt::g_net[from].sent.clear();
  NETMedia_Select(to);
  uint8_t buf[2048];
  while (!mt::g_net[1 - from].datagrams.empty()) TarvelBundleDeal(nullptr, buf, 0);
  return n;
}

int LinkSend(uint8_t *chain, int bytes, uint8_t passive, int pacingMs) {
  NETMedia_Select(g_a);
  int rc = NET_SendVideoSRTP(chain, bytes, passive, pacingMs);
  // A's packets to B, B's NACKs and reports to A, A's retransmissions to B, until quiet.
  for (int from = 0, round = 0; round < 8; ++round, from = 1 - from)
    if (Carry(from) == 0 && round > 0) break;
  NETMedia_Select(g_b);
  g_rtxAtB = static_cast<int>(NET_GetRTCPMgr(MEDIUM_VIDEO_RTX)->rxPackets);
  NETMedia_Select(nullptr);
  return rc;
}

// The decoder's key-frame request comes back to our own encoder.
void Fir() {
  ++g_firs;
  VID_GenerateKF(0);
}
void Estimate(int *bps, uint8_t *loss) {
  *bps = 1500000;
  *loss = 0;
}


class VideoRtxLoopback : public testing::Test {
 protected:
  std::unique_ptr<NetMedia> a = std::make_unique<NetMedia>();

  void SetUp() override {
    mt::SrtpInitOnce();
    EngineClock_SetMs(1000000);
    g_a = a.get();
    g_b = NETMedia_Default();
    g_lossEvery = 0;
    g_dropped = g_rtxAtB = g_firs = 0;
    g_mainSent = 0;
    const mt::Bytes k1 = mt::KeyBlock(3), k2 = mt::KeyBlock(41);
    mt::ConfigureStack<0>(g_a, kA, kB, k1, k2, false);
    mt::ConfigureStack<1>(g_b, kB, kA, k2, k1, false);
    mt::g_net[0].dest = mt::V4("127.0.0.2", 5002);
    mt::g_net[1].dest = mt::V4("127.0.0.1", 5001);
    // B as the network layer's start leaves it; A's FIR handling reaches our encoder.
    MediaEstimators_Install(g_b);
    VideoTargets_Install(g_b);
    g_a->targets.generateKeyFrame = [](int medium) {
      if (medium == 1) VID_GenerateKF(0);
    };
    NETMedia_Select(g_a);
    const int ext = NET_VideoExtensionLen();
    NETMedia_Select(nullptr);
    VideoHooks h{};
    h.send = LinkSend;
    h.requestFir = Fir;
    h.estimate = Estimate;
    VID_SetHooks(&h);
    ASSERT_EQ(VID_Init(), 0);
    VID_SetRTPExtHdrLen(ext);
    ASSERT_EQ(VID_SetupCodec(0), 0);
    ASSERT_EQ(VID_Start(VIDMODE_SEND | VIDMODE_RECV, 0), 0);
  }
  void TearDown() override {
    VID_Stop(VIDMODE_SEND | VIDMODE_RECV);
    VID_Close();
    VID_SetHooks(nullptr);
    RBE_SetRembSender(nullptr);
    NETMedia_Select(nullptr);
    NETMedia_Release(g_a);
    NETMedia_Release(g_b);
    EngineClock_UseSystem();
  }

  // Submits picture t and returns the best luma PSNR of the main-stream pictures decoded
  // meanwhile against the last three originals (a repaired frame may come a picture
  // late), or -1 when none came.
  double Step(int t, unsigned waitMs) {
    pics_[t % 3] = vt::MakePicture(kW, kH, t);
    EngineClock_AdvanceMs(33);
    EXPECT_EQ(VID_Encode(pics_[t % 3].data(), t * 33, kW, kH, kW, 0, kVidFormatI420), 0);
    double best = -1;
    for (unsigned wait = waitMs;; wait = 0) {
      DecodedFrame f{};
      if (VID_GetNextDecodedFrame(&f, wait) != 0) break;
      if (f.mainFlag && f.width == kW && f.height == kH)
        for (int k = 0; k < 3 && k <= t; ++k)
          best = std::max(best, vt::LumaPsnr(pics_[(t - k) % 3].data(), kW, kH, f.y, f.yStride));
      VID_ClearDecodedFrame(&f);
    }
    return best;
  }

  mt::Bytes pics_[3];
};

TEST_F(VideoRtxLoopback, LostPacketsAreRepairedAndThePictureRecoversWithinOneSecond) {
  // Before any loss the picture comes through clean. The first key frame may take longer
  // than a picture interval on a loaded machine: a late one is waited for (and the
  // engine's log shown), not taken as a failure.
  const uint64_t mark = mt::LogMark();
  int t = 0;
  for (int late = 0; t < 10; ++t) {
    double psnr = Step(t, 1000);
    if (psnr < 0 && late++ < 3) {
      for (const std::string &l : mt::LogSince(mark)) std::printf("  %s", l.c_str());
      std::printf("picture %d: nothing decoded within 1 s\n", t);
      continue;
    }
    ASSERT_GE(psnr, 30.0) << "picture " << t;
  }
  g_lossEvery = 10;  // 10 % of the main-video packets
  for (; t < 40; ++t) Step(t, 100);
  g_lossEvery = 0;
  EXPECT_GT(g_dropped.load(), 0);
  EXPECT_GT(g_rtxAtB.load(), 0) << "no loss was repaired by retransmission";
  // Within 1 s of video (30 pictures) the picture is back above the floor and stays there.
  int firstGood = -1;
  std::vector<int> seen;
  for (int k = 0; k < 45; ++k, ++t) {
    double psnr = Step(t, 1000);
    seen.push_back(static_cast<int>(psnr));
    if (psnr >= 30.0) {
      if (firstGood < 0) firstGood = k;
    } else if (firstGood >= 0) {
      ADD_FAILURE() << "picture " << k << " fell to " << psnr;
    }
  }
  ASSERT_GE(firstGood, 0) << testing::PrintToString(seen);
  EXPECT_LT(firstGood, 30);
  RecordProperty("dropped", g_dropped.load());
  RecordProperty("repaired", g_rtxAtB.load());
  std::printf("dropped %d, repaired by RTX %d, key-frame requests %d, back after %d pictures\n", g_dropped.load(),
              g_rtxAtB.load(), g_firs.load(), firstGood);
}

}  // namespace
