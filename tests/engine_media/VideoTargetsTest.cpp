// The engine's media record wired to the video service: a main-video RTP packet sent by a
// peer stack enters TarvelBundleDeal on the default record, goes through the reorder
// buffer and reaches the service's decoder as the frame without its descriptor; a received
// REMB reaches both the send-side estimator and the service's rate adaptation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "MediaTestUtil.h"
#include "vuda/codec/h264_codec.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/bwe.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/media_estimators.h"
#include "vuda/internal/network.h"
#include "vuda/internal/video_targets.h"

using namespace mt;

namespace {

constexpr uint32_t kA = 0x0A000000, kB = 0x0B000000;

// A codec whose payloads carry a 1-byte descriptor (1 on a key frame's first packet).
std::mutex g_lock;
std::vector<Bytes> g_decoded;
std::vector<int> g_decoders;
std::atomic<bool> g_hold{false};  // the decoder thread waits inside its decode (a decoder behind)
int FInit(int) { return 0; }
int FParam(int, int, int, int) { return 0; }
int FChange(int) { return 0; }
int FEncode(const VideoPicture *, uint8_t *, int, int, uint8_t *, int *, int) { return 0; }
int FHeader(const uint8_t *p, int len, int *kf) {
  if (len < 2) return -1;
  *kf = p[0] == 1;
  return 1;
}
int FHandle(const uint8_t *p, int len, uint8_t *dst, int cap) {
  if (len > cap) return -1;
  std::memcpy(dst, p, static_cast<size_t>(len));
  return len;
}
int FDecode(int decoder, const uint8_t *data, int len, VideoPicture *, int) {
  {
    std::lock_guard<std::mutex> l(g_lock);
    g_decoded.emplace_back(data, data + len);
    g_decoders.push_back(decoder);
  }
  while (g_hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
void FClose() {}
const VideoCodecOps kFake = {FInit, FParam, FChange, FEncode, FHeader, FHandle, FDecode, FClose};
// The H.264 depacketiser in front of the recording decoder.
const VideoCodecOps kH264Depacketiser = {FInit,         FParam, FChange, FEncode, H264GetHeaderLen,
                                         H264HandleRTPPayload, FDecode, FClose};


class VideoTargets : public ::testing::Test {
 protected:
  std::unique_ptr<NetMedia> a = std::make_unique<NetMedia>();
  NetMedia *b = NETMedia_Default();

  void SetUp() override {
    SrtpInitOnce();
    EngineClock_SetMs(5000000);
    g_decoded.clear();
    g_decoders.clear();
    g_hold = false;
    const Bytes k1 = KeyBlock(5), k2 = KeyBlock(9);
    ConfigureStack<0>(a.get(), kA, kB, k1, k2, false);
    ConfigureStack<1>(b, kB, kA, k2, k1, false);
    g_net[0].dest = V4("127.0.0.2", 5002);
    g_net[1].dest = V4("127.0.0.1", 5001);
    // As the network layer's start does.
    MediaEstimators_Install(b);
    VideoTargets_Install(b);
    VideoHooks h{};
    VID_SetHooks(&h);
    ASSERT_EQ(VID_Init(), 0);
    ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
    ASSERT_EQ(VID_Start(VIDMODE_RECV, 0), 0);
  }
  void TearDown() override {
    g_hold = false;
    VID_Stop(VIDMODE_RECV);
    VID_Close();
    VID_SetHooks(nullptr);
    RBE_SetRembSender(nullptr);
    NETMedia_Select(nullptr);
    NETMedia_Release(a.get());
    NETMedia_Release(b);
    EngineClock_UseSystem();
  }

  void Carry(int from) {
    for (Sent &s : g_net[from].sent) g_net[1 - from].datagrams.emplace_back(std::move(s.bytes), g_net[1 - from].dest);
    g_net[from].sent.clear();
    NETMedia_Select(from == 0 ? b : a.get());
    uint8_t buf[2048];
    while (!g_net[1 - from].datagrams.empty()) TarvelBundleDeal(nullptr, buf, 0);
  }
  // A sends one frame in one packet: `payload` is the codec payload with its descriptor.
  void FrameFromA(const Bytes &payload, uint8_t passive = 0) {
    NETMedia_Select(a.get());
    const size_t hlen = 12 + static_cast<size_t>(NET_VideoExtensionLen());
    Bytes c(6 + hlen + payload.size() + 16 + kSrtpTrailerRoom, 0);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::memcpy(c.data() + 6 + hlen - 4, &n, sizeof n);
    std::memcpy(c.data() + 6 + hlen, payload.data(), payload.size());
    NET_SendVideoSRTP(c.data(), static_cast<int>(payload.size()), passive, 0);
    Carry(0);
  }
  // A sends one frame of these packets (codec payloads): they wait in A's sent list.
  void SendPacketsFromA(const std::vector<Bytes> &packets) {
    NETMedia_Select(a.get());
    const int ext = NET_VideoExtensionLen();
    Bytes c(65536, 0);
    FragmentChainWriter w(c.data(), int(c.size()) - kSrtpTrailerRoom, ext);
    for (const Bytes &p : packets) std::memcpy(w.Add(int(p.size())), p.data(), p.size());
    NET_SendVideoSRTP(c.data(), w.End(), 0, 0);
  }
  // A sends one frame of these packets (codec payloads); they reach B, or are lost.
  void PacketsFromA(const std::vector<Bytes> &packets, bool lost = false) {
    SendPacketsFromA(packets);
    if (lost) g_net[0].sent.clear();
    Carry(0);
  }
  // The same frame with its last packet lost.
  void PacketsFromAButTheLast(const std::vector<Bytes> &packets) {
    SendPacketsFromA(packets);
    // The last RTP packet (a report may follow it: RTCP types 200-207 in byte 1).
    auto &sent = g_net[0].sent;
    auto rtp = std::find_if(sent.rbegin(), sent.rend(),
                            [](const Sent &d) { return d.bytes.size() > 12 && (d.bytes[1] < 200 || d.bytes[1] > 207); });
    ASSERT_NE(rtp, sent.rend());
    sent.erase(std::next(rtp).base());
    Carry(0);
  }
  std::vector<Bytes> WaitDecoded(size_t count) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> l(g_lock);
        if (g_decoded.size() >= count) return g_decoded;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> l(g_lock);
    return g_decoded;
  }
};

TEST_F(VideoTargets, MainVideoPacketReachesTheDecoderWithoutItsDescriptor) {
  FrameFromA({1, 0xAB, 0x10, 0x20, 0x30});  // key frame
  FrameFromA({0, 0xCD, 0x40});
  std::vector<Bytes> got = WaitDecoded(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{0xAB, 0x10, 0x20, 0x30}));
  EXPECT_EQ(got[1], (Bytes{0xCD, 0x40}));
}

TEST_F(VideoTargets, PassiveFrameReachesItsParticipantsDecoder) {
  const int participants[] = {5, 6, 7};  // the second of the others gets decoder 1
  VID_SetVDecoderDemux(participants, 3);
  // Two packets: 0x80 in the third byte marks "more to come".
  FrameFromA({0xC1, 6, 0x80, 0x11, 0x22}, 1);
  FrameFromA({0xC1, 6, 0x00, 0x33}, 1);
  std::vector<Bytes> got = WaitDecoded(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{0x11, 0x22, 0x33}));
  EXPECT_EQ(g_decoders[0], 1);

  // A participant without a decoder: dropped with its line.
  const uint64_t mark = LogMark();
  FrameFromA({0xC1, 9, 0x00, 0x44, 0x55}, 1);
  EXPECT_TRUE(LogHas(mark, "I/NETWORK_VUDA : TarvelBundleDeal: VID_GetNextAvailableSlot (passive) failure payloadlen=5\n"));
}

TEST_F(VideoTargets, PeerRembReachesTheEstimatorAndTheService) {
  NETMedia_Select(a.get());
  NET_send_remb(200000);
  Carry(0);
  NETMedia_Select(b);
  int bps;
  uint8_t loss;
  uint64_t value;
  NET_BWEGetCurrentEstimate(&bps, &loss, &value);
  EXPECT_EQ(bps, 200000);
  EXPECT_EQ(VID_GetAdaptation().rembTrend, 2);  // rising from none
}

// The decoder falls behind: it holds its first frame while its other seven slots fill. The
// frames that come meanwhile wait in the reorder buffer and reach it, in order, with the
// next packet once it has caught up; none is lost (nor asked for again).
TEST_F(VideoTargets, FramesWaitWhileTheDecodersSlotsAreFull) {
  g_hold = true;
  FrameFromA({1, 1});
  ASSERT_EQ(WaitDecoded(1).size(), 1u);
  for (uint8_t i = 2; i <= 10; ++i) FrameFromA({0, i});
  g_hold = false;
  ASSERT_GE(WaitDecoded(7).size(), 7u);
  FrameFromA({0, 11});
  const std::vector<Bytes> got = WaitDecoded(11);
  ASSERT_EQ(got.size(), 11u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Bytes{uint8_t(i + 1)}) << i;
}

// In a conference the decoder thread's queue also holds the other participants' pictures:
// with it full, the main frames wait in the reorder buffer too, each reaching the decoder
// alone (not added to the one before it, which could not be posted).
TEST_F(VideoTargets, FramesWaitWhileTheDecodersSharedQueueIsFull) {
  const int participants[] = {5, 6, 7, 8, 9, 10};  // the others' decoders 1 to 4
  VID_SetVDecoderDemux(participants, 6);
  g_hold = true;
  FrameFromA({1, 1});
  ASSERT_EQ(WaitDecoded(1).size(), 1u);
  // 14 passive pictures fill the 15 places of the shared queue, the main slots stay free.
  for (int k = 0; k < 14; ++k) FrameFromA({0xC1, uint8_t(6 + k % 4), 0x00, uint8_t(0x50 + k)}, 1);
  FrameFromA({0, 2});
  FrameFromA({0, 3});
  g_hold = false;
  ASSERT_EQ(WaitDecoded(15).size(), 15u);
  FrameFromA({0, 4});
  const std::vector<Bytes> got = WaitDecoded(18);
  std::vector<Bytes> main;
  {
    std::lock_guard<std::mutex> l(g_lock);
    for (size_t i = 0; i < got.size(); ++i)
      if (g_decoders[i] == 0) main.push_back(got[i]);
  }
  EXPECT_EQ(main, (std::vector<Bytes>{{1}, {2}, {3}, {4}}));
}

// An H.264 peer that sends its key frame's NAL units alone (no STAP-A): SPS, PPS and the
// IDR picture as single NAL units or fragmented. After 40 lost packets (past the reorder
// buffer's threshold) delivery resumes at the key frame's first packet, the frame reaches
// the decoder whole (parameter sets before the IDR), and the key frame asked for is seen
// answered. Nothing of a key frame cut short by the loss sticks to the next one, and one
// that comes in order after other frames answers the request too.
TEST_F(VideoTargets, AnH264KeyFrameSentAsSeparateUnitsIsFoundAndAnswersTheRequest) {
  VID_Stop(VIDMODE_RECV);
  ASSERT_EQ(VID_SetupCodecOps(1, &kH264Depacketiser), 0);
  ASSERT_EQ(VID_Start(VIDMODE_RECV, 0), 0);
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80};
  const Bytes idr = {0x65, 0x88, 0x84, 0x21};
  const Bytes idrStart = {0x7C, 0x85, 0x88, 0x84}, idrEnd = {0x7C, 0x45, 0x21, 0x22};
  auto annexB = [](std::vector<Bytes> nals) {
    Bytes out;
    for (const Bytes &n : nals) {
      out.insert(out.end(), {0, 0, 1});
      out.insert(out.end(), n.begin(), n.end());
    }
    return out;
  };
  const Bytes fragmentedIdr = {0x65, 0x88, 0x84, 0x21, 0x22};
  const Bytes ordinary = {0x41, 0x9A, 0x05};
  struct Row {
    const char *what;
    std::vector<std::vector<Bytes>> before;  // frames decoded before the request
    std::vector<Bytes> cut;                  // a key frame whose last packet is lost
    int lost;                                // packets lost then
    std::vector<Bytes> packets;
    Bytes decoded;
  } rows[] = {
      {"SPS, PPS and IDR alone", {}, {}, 40, {sps, pps, idr}, annexB({sps, pps, idr})},
      {"SPS and PPS alone, IDR in FU-A", {}, {}, 40, {sps, pps, idrStart, idrEnd}, annexB({sps, pps, fragmentedIdr})},
      {"IDR in FU-A only", {}, {}, 40, {idrStart, idrEnd}, annexB({fragmentedIdr})},
      {"after a key frame cut short by the loss", {}, {sps, pps, idrStart, idrEnd}, 40, {sps, pps, idr},
       annexB({sps, pps, idr})},
      {"in order after a key frame and an ordinary frame", {{sps, pps, idr}, {ordinary}}, {}, 0, {sps, pps, idr},
       annexB({sps, pps, idr})},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    auto clear = [] {
      std::lock_guard<std::mutex> l(g_lock);
      g_decoded.clear();
    };
    clear();
    for (const auto &frame : r.before) PacketsFromA(frame);
    ASSERT_EQ(WaitDecoded(r.before.size()).size(), r.before.size());
    clear();
    if (!r.cut.empty()) PacketsFromAButTheLast(r.cut);
    VID_RequestKF();
    const uint64_t mark = LogMark();
    for (int i = 0; i < r.lost; ++i) PacketsFromA({{0x41, 0x9A, uint8_t(i)}}, true);
    PacketsFromA(r.packets);
    const std::vector<Bytes> got = WaitDecoded(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], r.decoded);
    EXPECT_TRUE(LogHas(mark, "I/VIDEO_VUDA : VideoDecoderThread:Requested KF received\n"));
    // The frames after it are delivered again.
    PacketsFromA({{0x41, 0x9A, 0x01}});
    EXPECT_EQ(WaitDecoded(2).size(), 2u);
  }
}

}  // namespace
