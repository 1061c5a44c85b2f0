// A screen share between two media stacks in one process: a sending share service on stack
// A, a viewing one on stack B, joined by a fake wire that loses, reorders and duplicates
// A's share packets. Everything crosses the real send and receive paths (RTP headers,
// SRTP, the demultiplexer, RTCP NACK and RTX for the WebRTC transport, the legacy
// transport's own commands). The viewer's pictures are compared with the desktop sent.
//
// The wire is pumped by whichever share thread sends, under one lock, so the two stacks'
// receive paths run one at a time as on one network thread each.
#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../engine_media/MediaTestUtil.h"
#include "VideoTestUtil.h"
#include "vuda/codec/share_service.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/vuda_codes.h"

namespace {

constexpr uint32_t kA = 0x0A000000, kB = 0x0B000000;
constexpr uint32_t kShare = 32, kShareRtx = 34;
constexpr int kW = 640, kH = 360;

struct Impair {
  int lossPct = 0, reorderPct = 0, dupPct = 0;
};

std::recursive_mutex g_wire;
NetMedia *g_media[2] = {nullptr, nullptr};
ShareService *g_sender = nullptr;
ShareService *g_viewer = nullptr;
Impair g_impair;
std::mt19937 g_rng(7);
bool g_pumping = false;
mt::Bytes g_heldBack;  // one packet the wire delivers late
int g_lost = 0, g_reordered = 0, g_duplicated = 0, g_rtxSeen = 0, g_nacks = 0;

bool IsShareFromA(const mt::Bytes &d) {
  if (d.size() < 12 || (d[1] >= 192 && d[1] <= 223)) return false;
  const uint32_t ssrc = mt::Get32(d.data() + 8);
  return ssrc == kA + kShare || ssrc == kA + kShareRtx;
}

void Deliver(int to, mt::Bytes bytes) {
  mt::g_net[to].datagrams.emplace_back(std::move(bytes), mt::g_net[to].dest);
  NETMedia_Select(g_media[to]);
  uint8_t buf[2048];
  while (!mt::g_net[to].datagrams.empty()) TarvelBundleDeal(nullptr, buf, 0);
}

// Carries what either stack sent to the other until both are quiet.
void Pump() {
  if (g_pumping) return;  // a send from inside a delivery: the loop below takes it
  g_pumping = true;
  std::uniform_int_distribution<int> pct(0, 99);
  for (bool moved = true; moved;) {
    moved = false;
    for (int from = 0; from < 2; ++from) {
      std::vector<mt::Sent> out;
      out.swap(mt::g_net[from].sent);
      for (mt::Sent &s : out) {
        moved = true;
        if (from == 0 && IsShareFromA(s.bytes)) {
          if (mt::Get32(s.bytes.data() + 8) == kA + kShareRtx) ++g_rtxSeen;
          if (pct(g_rng) < g_impair.lossPct) {
            ++g_lost;
            continue;
          }
          if (g_heldBack.empty() && pct(g_rng) < g_impair.reorderPct) {
            ++g_reordered;
            g_heldBack = std::move(s.bytes);
            continue;
          }
          if (pct(g_rng) < g_impair.dupPct) {
            ++g_duplicated;
            Deliver(1, s.bytes);
          }
          Deliver(1, std::move(s.bytes));
          if (!g_heldBack.empty()) Deliver(1, std::move(g_heldBack)), g_heldBack.clear();
          continue;
        }
        Deliver(1 - from, std::move(s.bytes));
      }
    }
  }
  g_pumping = false;
}

int Side(void *ctx) { return ctx == &g_media[0] ? 0 : 1; }

int Header(void *ctx, uint8_t *h, int marker, uint32_t t, uint16_t seq) {
  std::lock_guard<std::recursive_mutex> g(g_wire);
  NetMedia *m = g_media[Side(ctx)];
  NETMedia_Select(m);
  StreamDescriptor &sd = m->streams[SD_SHARE_OUT];
  uint16_t s = seq;
  return NET_SetVideoHeader(&sd, h, marker, t, &s, sd.ssrc);
}
void RtxIds(void *ctx, uint32_t *ssrc, uint8_t *pt) {
  std::lock_guard<std::recursive_mutex> g(g_wire);
  const StreamDescriptor &sd = g_media[Side(ctx)]->streams[SD_SHARE_OUT];
  *ssrc = sd.ssrc3;
  *pt = sd.rtxPayloadType;
}
int Send(void *ctx, uint8_t *buf, int len) {
  std::lock_guard<std::recursive_mutex> g(g_wire);
  NETMedia_Select(g_media[Side(ctx)]);
  int rc = NET_SendShare(buf, len);
  Pump();
  return rc;
}
void Nack(void *ctx, const uint16_t *seqs, int count) {
  std::lock_guard<std::recursive_mutex> g(g_wire);
  g_nacks += count;
  NETMedia_Select(g_media[Side(ctx)]);
  NET_send_nack(1, seqs, count);
  Pump();
}
void Fir(void *ctx) {
  std::lock_guard<std::recursive_mutex> g(g_wire);
  NETMedia_Select(g_media[Side(ctx)]);
  NET_SendVideoFIR(1);
  Pump();
}
void Allocate(void *, int) {}

// What the sender asked the application's external screen-cast source for.
std::mutex g_reportLock;
std::vector<std::pair<int, int>> g_reports;
void Report(void *, int code, int param) {
  std::lock_guard<std::mutex> g(g_reportLock);
  g_reports.emplace_back(code, param);
}
std::vector<std::pair<int, int>> TakeReports() {
  std::lock_guard<std::mutex> g(g_reportLock);
  return std::exchange(g_reports, {});
}

// A desktop: a fixed background with text-like bars and a window that moves with `t`.
mt::Bytes Desktop(int t) {
  mt::Bytes b(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t *p = &b[(size_t(y) * kW + x) * 4];
      uint8_t v = uint8_t(40 + (x / 8 + y / 8) % 4 * 30);
      if (y % 20 < 3 && (x / 6) % 5 != 0) v = 220;
      const int wx = 40 + 8 * t, wy = 60 + 3 * t;
      if (x >= wx && x < wx + 200 && y >= wy && y < wy + 120) v = uint8_t(y - wy < 16 ? 90 : 235);
      p[0] = v;
      p[1] = uint8_t(v / 2 + 60);
      p[2] = uint8_t(255 - v);
      p[3] = 255;
    }
  return b;
}

mt::Bytes I420Of(const mt::Bytes &argb) {
  mt::Bytes i420(size_t(kW) * kH * 3 / 2);
  uint8_t *y = i420.data(), *u = y + kW * kH, *v = u + kW / 2 * kH / 2;
  libyuv::ARGBToI420(argb.data(), kW * 4, y, kW, u, kW / 2, v, kW / 2, kW, kH);
  return i420;
}

int LogIndex(uint64_t mark, const std::string &text) {
  char line[kLogLineSize];
  for (uint64_t n = mark, end = g_LogInd.load(); n < end; ++n) {
    LogReadSlot(LogSlotOf(n), line);
    if (std::string(line).find(text) != std::string::npos) return int(n - mark);
  }
  return -1;
}

class ShareLoopback : public testing::TestWithParam<int> {
 protected:
  std::unique_ptr<NetMedia> a = std::make_unique<NetMedia>(), b = std::make_unique<NetMedia>();
  std::unique_ptr<ShareService> sender, viewer;
  std::mutex picsLock;
  std::deque<mt::Bytes> sentPictures;  // the last pictures posted (I420)
  std::atomic<bool> viewing{true};
  std::atomic<int> good{0}, frames{0};
  std::atomic<double> worst{99}, last{0};
  std::thread viewerThread;

  void SetUp() override {
    EngineClock_UseSystem();
    mt::SrtpInitOnce();
    const int webrtc = GetParam();
    g_media[0] = a.get();
    g_media[1] = b.get();
    g_impair = Impair{};
    g_rng.seed(7);
    g_lost = g_reordered = g_duplicated = g_rtxSeen = g_nacks = 0;
    g_heldBack.clear();
    const mt::Bytes k1 = mt::KeyBlock(3), k2 = mt::KeyBlock(41);
    std::lock_guard<std::recursive_mutex> g(g_wire);
    mt::ConfigureStack<0>(a.get(), kA, kB, k1, k2, webrtc != 0);
    ShareStreams(kA, kB, k1, k2, webrtc);
    mt::ConfigureStack<1>(b.get(), kB, kA, k2, k1, webrtc != 0);
    ShareStreams(kB, kA, k2, k1, webrtc);
    mt::g_net[0].dest = mt::V4("127.0.0.2", 5002);
    mt::g_net[1].dest = mt::V4("127.0.0.1", 5001);
    TakeReports();
    sender = std::make_unique<ShareService>(ShareHooks{&g_media[0], Header, RtxIds, Send, Nack, Fir, Allocate, Report});
    viewer = std::make_unique<ShareService>(ShareHooks{&g_media[1], Header, RtxIds, Send, Nack, Fir, Allocate, nullptr});
    g_sender = sender.get();
    g_viewer = viewer.get();
    a->targets.share = [](const uint8_t *p, int l, int h) { g_sender->QueuePacket(p, l, h); };
    a->targets.shareResend = [](uint16_t seq) { g_sender->ResendDataPacket(seq); };
    a->targets.generateKeyFrame = [](int medium) {
      if (medium == 2) g_sender->GenerateKF();
    };
    b->targets.share = [](const uint8_t *p, int l, int h) { g_viewer->QueuePacket(p, l, h); };
    // A desktop at a rate the test can send in seconds.
    sender->SetEncoderParameters(0, {150, 10, -1, -1});
  }
  void TearDown() override {
    viewing = false;
    if (viewerThread.joinable()) viewerThread.join();
    sender->Stop();
    viewer->Stop();
    sender.reset();
    viewer.reset();
    std::lock_guard<std::recursive_mutex> g(g_wire);
    NETMedia_Select(nullptr);
    NETMedia_Release(a.get());
    NETMedia_Release(b.get());
  }

  static void ShareStreams(uint32_t own, uint32_t peer, const mt::Bytes &outKey, const mt::Bytes &inKey, int webrtc) {
    NET_SetStream(SD_SHARE_OUT, own + kShare, 0, own + kShareRtx, 98, 99, webrtc ? 0x32 : 0);
    NET_SetStream(SD_SHARE_IN, peer + kShare, 0, peer + kShareRtx, 98, 99, webrtc ? 3 : 0);
    NET_SetStreamKeys(SD_SHARE_OUT, outKey.data(), kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80);
    NET_SetStreamKeys(SD_SHARE_IN, inKey.data(), kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80);
    NET_SetWebrtcCall(1, webrtc);
  }

  void StartViewing() {
    viewerThread = std::thread([this] {
      while (viewing) {
        DecodedFrame f{};
        if (viewer->GetNextDecodedFrame(&f, 200) != 0) continue;
        double best = -1;
        if (f.width == kW && f.height == kH) {
          std::lock_guard<std::mutex> g(picsLock);
          // The luma of the best match whose colour planes match too (a swapped U and V
          // pair scores about 13 dB).
          for (const mt::Bytes &l : sentPictures) {
            const vt::PlanesPsnr q = vt::I420Psnr(l.data(), kW, kH, f.y, f.yStride, f.u, f.uStride, f.v, f.vStride);
            if (std::min(q.u, q.v) >= 20) best = std::max(best, q.y);
          }
        }
        viewer->ClearDecodedFrame(&f);
        ++frames;
        last = best;
        if (best >= 30) ++good;
      }
    });
  }

  // Posts pictures t0..t1-1 at 10 per second (a picture still in flight is offered again).
  void Share(int t0, int t1) {
    for (int t = t0; t < t1; ++t) {
      mt::Bytes pic = Desktop(t);
      {
        std::lock_guard<std::mutex> g(picsLock);
        sentPictures.push_back(I420Of(pic));
        if (sentPictures.size() > 4) sentPictures.pop_front();
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (sender->Encode(pic.data(), kW, kH, kW * 4, 0) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  bool WaitFrames(int n) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (frames >= n) return true;
    return false;
  }
};

TEST_P(ShareLoopback, PicturesArriveThroughLossReorderAndDuplication) {
  const int webrtc = GetParam();
  const uint64_t mark = g_LogInd.load();
  ASSERT_EQ(viewer->Start(0, 0, webrtc, 0), 0);
  ASSERT_EQ(sender->Start(1, 0, webrtc, 0), 0);
  StartViewing();
  if (!webrtc) {
    // The handshake, in order, before any picture is taken.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         sender->Stats().handshakeState != 3 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sender->Stats().handshakeState, 3);
    const int hello = LogIndex(mark, "I/VIDEO_VUDA : OxShareRecvThread handshake : HELLO received");
    const int answer = LogIndex(mark, "I/VIDEO_VUDA : OxShareCommandThread handshake : HELLOANS received");
    ASSERT_GE(hello, 0);
    ASSERT_GE(answer, 0);
    EXPECT_LT(hello, answer);
    const int started = LogIndex(mark, "I/VIDEO_VUDA : OxShareCommandThread started");
    EXPECT_LT(started, hello);
  }
  // Clean wire first.
  Share(0, 10);
  ASSERT_TRUE(WaitFrames(5));
  EXPECT_GE(good.load(), 3);
  // Then 8 % loss, 5 % reordering and 5 % duplication of the share packets.
  {
    std::lock_guard<std::recursive_mutex> g(g_wire);
    g_impair = Impair{8, 5, 5};
  }
  const int before = frames.load();
  Share(10, 40);
  {
    std::lock_guard<std::recursive_mutex> g(g_wire);
    g_impair = Impair{};
  }
  // A packet whose retransmission is lost too is given up only once the reorder buffer is
  // far enough past it (then a key frame): share on for that.
  Share(40, 75);
  const bool arrived = WaitFrames(before + 15);
  const ShareStats ss = sender->Stats(), vs = viewer->Stats();
  ASSERT_TRUE(arrived) << "frames " << frames.load() << " (before the loss " << before << "), sent " << ss.framesSent
                       << ", packets " << ss.packetsSent << ", resends " << ss.resends << " refused " << ss.resendsRefused
                       << "; viewer decoded " << vs.framesDecoded << ", errors " << vs.decodeErrors
                       << ", key-frame requests " << vs.keyFrameRequests << ", dropped " << vs.framesDropped
                       << "; sender restarts " << ss.encoderRestarts << "; lost " << g_lost << " nacks " << g_nacks;
  std::lock_guard<std::recursive_mutex> g(g_wire);
  EXPECT_GT(g_lost, 0);
  EXPECT_GT(g_reordered, 0);
  EXPECT_GT(g_duplicated, 0);
  // Lost packets were asked for and resent (0xB0 commands, or NACK answered with RTX).
  EXPECT_GT(ss.resends, 0);
  if (webrtc) {
    EXPECT_GT(g_nacks, 0);
    EXPECT_GT(g_rtxSeen, 0);
  }
  EXPECT_GE(LogIndex(mark, "I/VIDEO_VUDA : SHARE:interpktdelay"), 0);
  // Once the wire is clean again the picture is back above the floor.
  EXPECT_GE(last.load(), 30.0);
  EXPECT_GT(good.load(), 10);
}

// A viewer's key-frame and resend requests, as each transport carries them: legacy viewer
// commands (key-frame counter one ahead, 0xB0 with the packet index) or RTCP FIR and NACK.
void ViewerAsks(int webrtc, uint8_t senderKfCounter, uint16_t index) {
  static uint16_t seq = 900;  // SRTP refuses a sequence number twice
  std::lock_guard<std::recursive_mutex> g(g_wire);
  NETMedia_Select(g_media[1]);
  if (webrtc) {
    NET_send_nack(1, &index, 1);
    NET_SendVideoFIR(1);
  } else {
    for (const uint8_t cmd : {uint8_t(SHARECMD_KEYFRAME), uint8_t(SHARECMD_RESEND)}) {
      uint8_t buf[128] = {};
      uint8_t *h = buf + 6;  // the record room every send keeps in front
      const int hl = Header(&g_media[1], h, 1, CurrentTimeMs(), seq++);
      uint8_t *p = h + hl;
      p[0] = 0xC2;
      p[2] = cmd;
      p[3] = cmd == SHARECMD_KEYFRAME ? uint8_t(senderKfCounter + 1) : senderKfCounter;
      p[8] = uint8_t(index);
      p[9] = uint8_t(index >> 8);
      NETMedia_Select(g_media[1]);
      NET_SendShare(buf, hl + kShareViewerCommandBytes);
    }
  }
  Pump();
}

bool WaitReports(size_t n, std::vector<std::pair<int, int>> *out) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);; ) {
    {
      std::lock_guard<std::mutex> g(g_reportLock);
      if (g_reports.size() >= n) break;
    }
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  *out = TakeReports();
  return out->size() >= n;
}

// Once an external source feeds the share, the viewer's key-frame and resend requests go to
// the application instead of this side's encoder and packet history; the reset at the stop
// ends the mode.
TEST_P(ShareLoopback, ExternalSourceGetsTheViewersRequests) {
  const int webrtc = GetParam();
  ASSERT_EQ(viewer->Start(0, 0, webrtc, 0), 0);
  ASSERT_EQ(sender->Start(1, 4, webrtc, 0), 0);
  if (!webrtc) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         sender->Stats().handshakeState != 3 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sender->Stats().handshakeState, 3);
  }
  // Without the mode the service answers itself: the resend is tried (and refused, as the
  // packet was never sent).
  ViewerAsks(webrtc, sender->Stats().keyFrameCounter, 17);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       sender->Stats().resendsRefused == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sender->Stats().resendsRefused, 1);
  EXPECT_TRUE(TakeReports().empty());

  ShareScreenCastParams params{-1};
  EXPECT_EQ(sender->GetIOSScreenCastParameters(&params), 0);
  EXPECT_EQ(params.participant, 4);
  EXPECT_EQ(sender->GetIOSScreenCastParameters(nullptr), -1);
  const ShareStats before = sender->Stats();
  constexpr uint16_t kIndex = 18;  // the receive path passes one NACK per packet and interval
  ViewerAsks(webrtc, before.keyFrameCounter, kIndex);
  std::vector<std::pair<int, int>> reports;
  ASSERT_TRUE(WaitReports(2, &reports)) << reports.size();
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{SHARE_SCREENCAST_KF, 0}, {SHARE_SCREENCAST_RESEND, kIndex}}));
  const ShareStats after = sender->Stats();
  EXPECT_EQ(after.resends, before.resends);
  EXPECT_EQ(after.resendsRefused, before.resendsRefused);
  EXPECT_EQ(after.keyFrameCounter, before.keyFrameCounter);  // the request is not adopted
  sender->WarnIOSExtensionToReconnect();
  EXPECT_EQ(TakeReports(), (std::vector<std::pair<int, int>>{{SHARE_SCREENCAST_RECONNECT, 0}}));

  ASSERT_EQ(sender->Stop(), 0);
  EXPECT_EQ(sender->ExternalSource(), 0);
  sender->GenerateKF();
  sender->WarnIOSExtensionToReconnect();
  EXPECT_TRUE(TakeReports().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, ShareLoopback, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) { return i.param ? "WebRTC" : "Legacy"; });

}  // namespace
