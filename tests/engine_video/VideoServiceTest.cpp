// The video service over a fake codec: display-buffer hand-off, decoder assignment, full
// queues, key-frame request timing on the engine clock, send pacing and picture geometry.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "VideoTestUtil.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/engine_clock.h"

using vt::Bytes;

namespace {

// ---- fake codec: records what reaches it; decodes a frame into a flat picture ----
struct Fake {
  std::mutex m;
  std::vector<VideoPicture> encoded;
  std::vector<int> flags;
  std::vector<std::vector<int>> params;
  std::vector<int> restarts;
  int decodeWidth = 64, decodeHeight = 32;
  uint8_t plane[64 * 32 * 3 / 2];
} g_fake;

int FInit(int) { return 0; }
int FParam(int w, int h, int fps, int bps) {
  std::lock_guard<std::mutex> l(g_fake.m);
  g_fake.params.push_back({w, h, fps, bps});
  return 0;
}
int FChange(int) { return 0; }
std::atomic<int> g_encodeGate{1};
int FEncode(const VideoPicture *p, uint8_t *buf, int cap, int flags, uint8_t *, int *secLen, int ext) {
  while (!g_encodeGate) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> l(g_fake.m);
    g_fake.encoded.push_back(*p);
    g_fake.flags.push_back(flags);
  }
  if (secLen) *secLen = 0;
  FragmentChainWriter w(buf, cap, ext);
  uint8_t *d = w.Add(2);
  d[0] = p->y[0];
  d[1] = 0;
  return w.End();
}
int FHeader(const uint8_t *, int len, int *key) {
  *key = 0;
  return len > 0 ? 0 : -1;
}
int FHandle(const uint8_t *p, int len, uint8_t *dst, int cap) {
  if (len > cap) return -1;
  std::memcpy(dst, p, static_cast<size_t>(len));
  return len;
}
std::atomic<int> g_gate{1};
constexpr uint8_t kBigMark = 0xA5;
constexpr int kBigW = 1920, kBigH = 1080;
int FDecode(int, const uint8_t *data, int len, VideoPicture *pic, int restart) {
  pic->y = nullptr;
  if (data[0] == 0xBB)
    while (!g_gate) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> l(g_fake.m);
    g_fake.restarts.push_back(restart);
  }
  if (data[0] == 0xEE) return -2;
  if (data[0] == 0xDD) return 0;  // decoder buffering: no picture
  if (len >= 2 && data[1] == kBigMark) {
    // A full-HD picture whose every sample is data[0].
    static std::vector<uint8_t> big(kBigW * kBigH * 3 / 2);
    std::memset(big.data(), data[0], big.size());
    pic->y = big.data();
    pic->u = pic->y + kBigW * kBigH;
    pic->v = pic->u + kBigW * kBigH / 4;
    pic->yStride = kBigW;
    pic->uStride = pic->vStride = kBigW / 2;
    pic->width = kBigW;
    pic->height = kBigH;
    return 0;
  }
  int w = g_fake.decodeWidth, h = g_fake.decodeHeight;
  std::memset(g_fake.plane, data[0], sizeof g_fake.plane);
  pic->y = g_fake.plane;
  pic->u = pic->y + w * h;
  pic->v = pic->u + w * h / 4;
  pic->yStride = w;
  pic->uStride = pic->vStride = w / 2;
  pic->width = w;
  pic->height = h;
  return 0;
}
void FClose() {}
const VideoCodecOps kFake = {FInit, FParam, FChange, FEncode, FHeader, FHandle, FDecode, FClose};

std::atomic<int> g_firs{0}, g_serverKf{0}, g_dc{0};
int g_webrtc = 0;
void Fir() { ++g_firs; }
void ServerKf() { ++g_serverKf; }
void Dc(const uint8_t *f, int len) {
  if (len == 3 && f[0] == '#' && f[2] == 'K') ++g_dc;
}
int Webrtc() { return g_webrtc; }
int NoSend(uint8_t *, int, uint8_t, int) { return 0; }
int Own() { return 4; }
void Est(int *bps, uint8_t *loss) {
  *bps = 500000;
  *loss = 0;
}

class VideoService : public testing::Test {
 protected:
  void SetUp() override {
    g_firs = g_serverKf = g_dc = 0;
    g_webrtc = 0;
    {
      std::lock_guard<std::mutex> l(g_fake.m);
      g_fake.encoded.clear();
      g_fake.flags.clear();
      g_fake.params.clear();
      g_fake.restarts.clear();
    }
    VideoHooks h{};
    h.send = NoSend;
    h.requestFir = Fir;
    h.requestKfServer = ServerKf;
    h.dataChannelSend = Dc;
    h.webrtcCall = Webrtc;
    h.ownParticipantIndex = Own;
    h.estimate = Est;
    VID_SetHooks(&h);
    EngineClock_SetMs(1000000);
    ASSERT_EQ(VID_Init(), 0);
    ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
  }
  void TearDown() override {
    VID_Stop(3);
    VID_Close();
    VID_SetHooks(nullptr);
    EngineClock_UseSystem();
  }
  // Posts one main-stream frame whose first byte is `b`.
  int Post(uint8_t b) {
    CompressedFrameSlot *s = VID_GetNextAvailableSlot(1, 0);
    if (!s) return -1;
    s->length = 0;
    uint8_t p[4] = {b, 1, 2, 3};
    EXPECT_EQ(VID_HandleRTPPayload(p, 4, s), 4);
    s->marker = 0xC0;
    return VID_PostCompressedFrame(1, 0);
  }
  // Posts a frame that decodes into a 1920 x 1080 picture filled with `b`.
  int PostBig(uint8_t b) {
    CompressedFrameSlot *s = VID_GetNextAvailableSlot(1, 0);
    if (!s) return -1;
    s->length = 0;
    uint8_t p[2] = {b, kBigMark};
    EXPECT_EQ(VID_HandleRTPPayload(p, 2, s), 2);
    s->marker = 0xC0;
    return VID_PostCompressedFrame(1, 0);
  }
  // Waits until the decoder thread has taken every posted frame.
  void WaitDecoded(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> l(g_fake.m);
        if (g_fake.restarts.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "decoder did not take " << n << " frames";
  }
};

TEST(FrameBufferStateTables, FillRuleMatchesTheTablesOnReachableStates) {
  for (int s : {0, 3, 7, 12, 13}) {
    EXPECT_EQ(VID_FillTarget(s), vudavideo::frametofill[s]) << s;
    EXPECT_EQ(VID_StateAfterFill(s, VID_FillTarget(s)), vudavideo::nextframestatus[s]) << s;
    // While the target is claimed (its bits cleared) the consumer is sent to the other one.
    const int x = VID_FillTarget(s), claimed = s & ~(3 << (2 * x));
    if (claimed != 0) {
      EXPECT_EQ(vudavideo::frametodisplay[claimed], 1 - x) << s;
    }
  }
  // The consumer frees the older buffer while the newest is being replaced: the new
  // picture is the only one held.
  EXPECT_EQ(VID_StateAfterFill(13 & 12, 1), 12);
  EXPECT_EQ(VID_StateAfterFill(7 & 3, 0), 3);
}

TEST_F(VideoService, DisplayBuffersHandOffOldestFirst) {
  ASSERT_EQ(VID_Start(2, 0), 0);
  DecodedFrame f{};
  EXPECT_EQ(Post(0x11), 0);
  ASSERT_EQ(VID_GetNextDecodedFrame(&f, 1000), 0);
  EXPECT_EQ(f.y[0], 0x11);
  EXPECT_EQ(VID_GetFrameBufferState(), 3);
  // The decoder thread files a picture after its decode returns: a frame without a picture
  // posted behind it and taken by the decoder shows that the picture before it is filed.
  EXPECT_EQ(Post(0x22), 0);  // into B
  EXPECT_EQ(Post(0xDD), 0);
  WaitDecoded(3);
  EXPECT_EQ(VID_GetFrameBufferState(), 13);
  EXPECT_EQ(Post(0x33), 0);  // replaces B: A is still held
  EXPECT_EQ(Post(0xDD), 0);
  WaitDecoded(5);
  EXPECT_EQ(VID_GetFrameBufferState(), 13);
  ASSERT_EQ(VID_GetNextDecodedFrame(&f, 1000), 0);
  EXPECT_EQ(f.y[0], 0x11);  // A, the older, still first
  VID_ClearDecodedFrame(&f);
  EXPECT_EQ(VID_GetFrameBufferState(), 12);
  ASSERT_EQ(VID_GetNextDecodedFrame(&f, 1000), 0);
  EXPECT_EQ(f.y[0], 0x33);
  EXPECT_EQ(f.mainFlag, 1);
  EXPECT_EQ(f.stream, 256);
  EXPECT_EQ(f.participantKey, 4096);
  VID_ClearDecodedFrame(&f);
  EXPECT_EQ(VID_GetFrameBufferState(), 0);
  // No picture out of the decoder: nothing changes.
  EXPECT_EQ(Post(0xDD), 0);
  WaitDecoded(6);
  EXPECT_EQ(VID_GetFrameBufferState(), 0);
  EXPECT_EQ(VID_GetNextDecodedFrame(&f, 50), -3);
}

// The play thread holds the picture it was given until it clears it, while the decoder
// thread goes on filling: whatever the timing, the held picture is never written. Each
// picture is one value throughout, so a picture being written shows different first and
// last bytes, and one overwritten while held changes under the holder.
TEST_F(VideoService, HeldPictureIsNeverWritten) {
  ASSERT_EQ(VID_Start(2, 0), 0);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    uint8_t b = 1;
    while (!stop) {
      if (PostBig(b) == 0) b = uint8_t(b % 0xB0 + 1);  // never one of the fake's special bytes
      else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int shown = 0, torn = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (shown < 3000 && std::chrono::steady_clock::now() < end) {
    DecodedFrame f{};
    if (VID_GetNextDecodedFrame(&f, 1000) != 0) continue;
    ASSERT_EQ(f.width, kBigW);
    ASSERT_EQ(f.height, kBigH);
    const size_t last = size_t(f.yStride) * size_t(f.height) - 1;
    const uint8_t first0 = f.y[0], last0 = f.y[last];
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    const uint8_t first1 = f.y[0], last1 = f.y[last];
    if (first0 != last0 || first1 != first0 || last1 != last0) ++torn;
    ++shown;
    VID_ClearDecodedFrame(&f);
  }
  stop = true;
  feeder.join();
  EXPECT_GE(shown, 30);
  EXPECT_EQ(torn, 0) << "of " << shown;
}

TEST_F(VideoService, DecodedPlanesAreBoundedByTheDisplayBuffers) {
  ASSERT_EQ(VID_Start(2, 0), 0);
  // Taller than the luma buffer holds at this stride: rows are cut, nothing overflows.
  g_fake.decodeWidth = 64;
  g_fake.decodeHeight = 32;
  EXPECT_EQ(Post(0x44), 0);
  DecodedFrame f{};
  ASSERT_EQ(VID_GetNextDecodedFrame(&f, 1000), 0);
  EXPECT_EQ(f.height, 32);
  EXPECT_EQ(f.width, 64);
  VideoStats st = VID_GetStats();
  EXPECT_EQ(st.largerSide, 64);
  EXPECT_EQ(st.smallerSide, 32);
  EXPECT_EQ(st.lumaSum, 256u * 0x44);
  // Each picture has its own sum, also one under 16 rows (row step 0).
  VID_ClearDecodedFrame(&f);
  g_fake.decodeHeight = 8;
  EXPECT_EQ(Post(0x21), 0);
  ASSERT_EQ(VID_GetNextDecodedFrame(&f, 1000), 0);
  EXPECT_EQ(f.height, 8);
  EXPECT_EQ(VID_GetStats().lumaSum, 256u * 0x21);
  g_fake.decodeHeight = 32;
}

TEST_F(VideoService, QueuesRefuseWhenFullAndOversizedFramesReset) {
  // Not running: no slot, posting does nothing.
  EXPECT_EQ(VID_GetNextAvailableSlot(1, 0), nullptr);
  EXPECT_EQ(VID_PostCompressedFrame(1, 0), 0);
  ASSERT_EQ(VID_Start(2, 0), 0);
  // A payload past the slot's capacity marks the frame; it is not decoded.
  CompressedFrameSlot *s = VID_GetNextAvailableSlot(1, 0);
  ASSERT_NE(s, nullptr);
  s->length = kVidSlotBytes - 2;
  uint8_t p[4] = {0x55, 0, 0, 0};
  EXPECT_EQ(VID_HandleRTPPayload(p, 3, s), -1);
  EXPECT_EQ(s->overflow, 1);
  EXPECT_EQ(s->length, uint32_t(kVidSlotBytes - 2));
  EXPECT_EQ(VID_HandleRTPPayload(p, 2, s), 2);  // exactly fills it
  EXPECT_EQ(s->length, uint32_t(kVidSlotBytes));
  // Taken again while it holds more than 129,572 bytes: emptied.
  uint64_t mark = vt::LogMark();
  s = VID_GetNextAvailableSlot(1, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->length, 0u);
  EXPECT_TRUE(vt::LogHas(mark, "E/VIDEO_VUDA : VID_GetNextAvailableSlot: frame full for decoder 0, resetting content"));
  // A frame given up (emptied by the receive path) leaves no key-frame mark behind.
  s->keyFrame = 1;
  s->overflow = 1;
  s->length = 0;
  EXPECT_EQ(VID_HandleRTPPayload(p, 2, s), 2);
  EXPECT_EQ(s->keyFrame, 0);
  EXPECT_EQ(s->overflow, 0);
  // A peer's unknown participant has no decoder.
  EXPECT_EQ(VID_GetNextAvailableSlot(0, 77), nullptr);
  EXPECT_EQ(VID_PostCompressedFrame(0, 77), -1);
  EXPECT_EQ(VID_GetNextAvailableSlot(0, 100000), nullptr);
}

TEST_F(VideoService, FullRingsRefuseFrames) {
  VID_SetNbParticipant(4);
  const int list[] = {4, 10, 11, 12};
  VID_SetVDecoderDemux(list, 4);  // 11 on decoder 1, 12 on decoder 2
  ASSERT_EQ(VID_Start(2, 1), 0);
  g_gate = 0;
  ASSERT_EQ(Post(0xBB), 0);  // the decoder thread stops inside Decode with it
  uint64_t mark = vt::LogMark();
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Post(0x10), 0);
  EXPECT_EQ(VID_GetNextAvailableSlot(1, 0), nullptr);  // 7 frames wait in ring 0
  EXPECT_TRUE(vt::LogHas(mark, "I/VIDEO_VUDA : VID_GetNextAvailableSlot: input queue full for decoder 0"));
  auto postFor = [](int p) {
    CompressedFrameSlot *s = VID_GetNextAvailableSlot(0, p);
    if (!s) return -9;
    s->length = 1;
    s->data[0] = 0x10;
    s->marker = 0xC1;
    s->participant = static_cast<uint8_t>(p);
    return VID_PostCompressedFrame(0, p);
  };
  for (int i = 0; i < 7; ++i) ASSERT_EQ(postFor(11), 0);
  ASSERT_EQ(postFor(12), 0);  // 15 entries: the muxed queue is full
  EXPECT_EQ(postFor(12), -1);
  EXPECT_TRUE(vt::LogHas(mark, "I/VIDEO_VUDA : VID_PostCompressedFrame: muxed input queue full"));
  g_gate = 1;
  WaitDecoded(15);
  // Everything drained: room again.
  EXPECT_EQ(Post(0x10), 0);
}

// The conference server's floor may come before the call's codec set-up, which starts the
// assignments afresh: it takes them from that floor again. A floor the call's end forgot
// does not come back.
TEST_F(VideoService, FloorBeforeTheCodecSetUpStillAssignsItsDecoders) {
  const int list[] = {4, 10, 11};
  VID_SetVDecoderDemux(list, 3);
  ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
  ASSERT_EQ(VID_Start(2, 1), 0);
  EXPECT_NE(VID_GetNextAvailableSlot(0, 11), nullptr);
  VID_Stop(3);
  VID_ForgetFloor();
  ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
  ASSERT_EQ(VID_Start(2, 1), 0);
  EXPECT_EQ(VID_GetNextAvailableSlot(0, 11), nullptr);
}

TEST_F(VideoService, DemuxAssignsSecondaryDecoders) {
  struct Case {
    std::vector<int> list;
    std::vector<int> decoders;  // entries 1-4
  } cases[] = {
      {{4, 10, 11}, {11, -1, -1, -1}},                     // place 0 (10) gets none
      {{4, 10, 11, 12, 13, 14}, {11, 12, 13, 14}},
      {{10, 11, 4, 12, 13, 14, 15}, {11, 12, 13, 14}},     // own index skipped
      {{4, 10}, {-1, -1, -1, -1}},                         // two entries: all cleared
  };
  for (const auto &c : cases) {
    VID_SetVDecoderDemux(c.list.data(), int(c.list.size()));
    for (int d = 1; d <= 4; ++d) {
      int p = c.decoders[size_t(d - 1)];
      if (p == -1) continue;
      VID_Start(2, 1);
      CompressedFrameSlot *s = VID_GetNextAvailableSlot(0, p);
      ASSERT_NE(s, nullptr) << p;
      EXPECT_EQ(s->restart, 1) << p;  // first slot of a new assignment
    }
  }
  // Keeping: a participant that stays keeps its decoder and is not new again.
  const int a[] = {4, 10, 11, 12};
  VID_SetVDecoderDemux(a, 4);
  CompressedFrameSlot *s = VID_GetNextAvailableSlot(0, 12);
  ASSERT_NE(s, nullptr);
  s->restart = 0;
  const int b[] = {4, 10, 12, 11};
  VID_SetVDecoderDemux(b, 4);
  s = VID_GetNextAvailableSlot(0, 12);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->restart, 0);
}

// A participant newly given a secondary decoder starts it afresh: its first frame reaches
// the codec with the restart flag, the next one without.
TEST_F(VideoService, NewSecondaryDecoderRestartsOnItsFirstFrame) {
  VID_SetNbParticipant(3);
  const int list[] = {4, 10, 11};
  VID_SetVDecoderDemux(list, 3);  // 11 on decoder 1
  ASSERT_EQ(VID_Start(2, 1), 0);
  ASSERT_EQ(Post(0x10), 0);  // the main stream takes the start's restart
  WaitDecoded(1);
  auto postFor = [](int p) {
    CompressedFrameSlot *s = VID_GetNextAvailableSlot(0, p);
    if (!s) return -9;
    s->length = 1;
    s->data[0] = 0x10;
    s->marker = 0xC1;
    s->participant = static_cast<uint8_t>(p);
    return VID_PostCompressedFrame(0, p);
  };
  ASSERT_EQ(postFor(11), 0);
  ASSERT_EQ(postFor(11), 0);
  WaitDecoded(3);
  std::lock_guard<std::mutex> l(g_fake.m);
  EXPECT_EQ(g_fake.restarts, (std::vector<int>{1, 1, 0}));
}

// The decoder is handed to another participant while its ring is full (the decoder thread
// behind): the first frame of the new one, posted once there is room, still restarts it.
TEST_F(VideoService, DecoderReassignedWhileItsRingIsFullStillRestarts) {
  VID_SetNbParticipant(3);
  const int before[] = {4, 10, 11}, after[] = {4, 10, 13};
  VID_SetVDecoderDemux(before, 3);  // 11 on decoder 1
  ASSERT_EQ(VID_Start(2, 1), 0);
  auto postFor = [](int p, uint8_t b) {
    CompressedFrameSlot *s = VID_GetNextAvailableSlot(0, p);
    if (!s) return -9;
    s->length = 1;
    s->data[0] = b;
    s->marker = 0xC1;
    s->participant = static_cast<uint8_t>(p);
    return VID_PostCompressedFrame(0, p);
  };
  g_gate = 0;
  ASSERT_EQ(Post(0xBB), 0);  // the decoder thread stops inside Decode with it
  for (int i = 0; i < 7; ++i) ASSERT_EQ(postFor(11, 0x10), 0);
  VID_SetVDecoderDemux(after, 3);  // 13 takes decoder 1
  EXPECT_EQ(postFor(13, 0x13), -9);  // ring full: this frame is lost
  g_gate = 1;
  WaitDecoded(8);
  ASSERT_EQ(postFor(13, 0x13), 0);
  ASSERT_EQ(postFor(13, 0x13), 0);
  WaitDecoded(10);
  std::lock_guard<std::mutex> l(g_fake.m);
  EXPECT_EQ(std::vector<int>(g_fake.restarts.begin() + 8, g_fake.restarts.end()), (std::vector<int>{1, 0}));
}

TEST_F(VideoService, KeyFrameRequestsAreSpaced) {
  ASSERT_EQ(VID_Start(2, 0), 0);
  g_webrtc = 1;
  VID_RequestKF();
  EXPECT_EQ(g_firs.load(), 1);
  EngineClock_AdvanceMs(500);
  VID_RequestKF();
  EXPECT_EQ(g_firs.load(), 1);  // 500 ms later: only marked pending
  EngineClock_AdvanceMs(200);
  VID_checkPendingKFRequest();
  EXPECT_EQ(g_firs.load(), 2);
  EXPECT_EQ(g_dc.load(), 0);
  EngineClock_AdvanceMs(700);
  VID_checkPendingKFRequest();  // third unanswered request in a WebRTC call: 'K' too
  EXPECT_EQ(g_firs.load(), 3);
  EXPECT_EQ(g_dc.load(), 1);
  // A decoding error asks for a key frame (spacing permitting).
  EngineClock_AdvanceMs(700);
  EXPECT_EQ(Post(0xEE), 0);
  WaitDecoded(1);
  for (int i = 0; i < 1000 && g_firs.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g_firs.load(), 4);
}

TEST_F(VideoService, ConferenceRequestsGoToTheServer) {
  ASSERT_EQ(VID_Start(2, 1), 0);
  VID_RequestKF();
  EXPECT_EQ(g_serverKf.load(), 1);
  EXPECT_EQ(g_firs.load(), 0);
}

TEST(VideoPacing, PerPacketTimes) {
  struct Case {
    int bytes, target, allocated, ms;
  } cases[] = {
      {2700, 500000, 0, 14},      // 900-byte packets
      {2700, 0, 0, 0},            // no target: no pacing
      {1000, 20000, 10000, 250},  // raised to 32,000 bit/s: (1000 x 8000 + 8000) / 32000
      {1349, 32001, 0, 337},
      {3, 32000, 0, 1},  // a packet's worth of rounding up: (3 x 8000 + 8000) / 32000
      {4, 40000, 0, 1},
  };
  for (const auto &c : cases) EXPECT_EQ(VID_PacingMs(c.bytes, 1350, c.target, c.allocated), c.ms) << c.bytes;
}

TEST_F(VideoService, PictureGeometryReachesTheEncoder) {
  ASSERT_EQ(VID_Start(1, 0), 0);
  auto waitEncoded = [](size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> l(g_fake.m);
        if (g_fake.encoded.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  Bytes big = vt::MakePicture(1280, 720, 0);
  VID_OverrideEncodingParameters(0, 0, 2);
  ASSERT_EQ(VID_Encode(big.data(), 10, 1280, 720, 1280, 0, kVidFormatI420), 0);
  waitEncoded(1);
  Bytes small = vt::MakePicture(64, 48, 0);
  VID_OverrideEncodingParameters(0, 0, 1);
  ASSERT_EQ(VID_Encode(small.data(), 40, 64, 48, 64, 90, kVidFormatI420), 0);
  waitEncoded(2);
  std::lock_guard<std::mutex> l(g_fake.m);
  ASSERT_EQ(g_fake.encoded.size(), 2u);
  EXPECT_EQ(g_fake.encoded[0].width, 640);
  EXPECT_EQ(g_fake.encoded[0].height, 360);
  EXPECT_EQ(g_fake.encoded[0].yStride, 640);
  EXPECT_EQ(g_fake.flags[0], 1);  // the first picture after a send start is a key frame
  EXPECT_EQ(g_fake.encoded[1].width, 48);  // turned: width and height swapped
  EXPECT_EQ(g_fake.encoded[1].height, 64);
  EXPECT_EQ(g_fake.encoded[1].yStride, 48);
  ASSERT_GE(g_fake.params.size(), 2u);
  EXPECT_EQ(g_fake.params[0], (std::vector<int>{640, 360, 30, 500000}));
  // Bad input is refused.
  EXPECT_EQ(VID_Encode(small.data(), 50, 64, 48, 64, 0, 3), -1);
  EXPECT_EQ(VID_Encode(big.data(), 50, 1280, 721, 1280, 0, kVidFormatI420), -1);
}

// A picture submitted while both input slots wait is dropped: VID_Encode still answers 0,
// and the drop shows in the statistics.
TEST_F(VideoService, DropWhileBothSlotsWaitIsCounted) {
  ASSERT_EQ(VID_Start(1, 0), 0);
  auto encoded = [] {
    std::lock_guard<std::mutex> l(g_fake.m);
    return g_fake.encoded.size();
  };
  auto waitEncoded = [&](size_t n) {
    for (int i = 0; i < 5000 && encoded() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(encoded(), n);
  };
  Bytes pic = vt::MakePicture(64, 48, 0);
  g_encodeGate = 0;  // the encoder stops inside Encode with the first picture
  ASSERT_EQ(VID_Encode(pic.data(), 10, 64, 48, 64, 0, kVidFormatI420), 0);
  ASSERT_EQ(VID_Encode(pic.data(), 43, 64, 48, 64, 0, kVidFormatI420), 0);
  EXPECT_EQ(VID_GetStats().droppedPictures, 0u);
  EXPECT_EQ(VID_Encode(pic.data(), 76, 64, 48, 64, 0, kVidFormatI420), 0);  // both slots wait
  EXPECT_EQ(VID_GetStats().droppedPictures, 1u);
  g_encodeGate = 1;
  waitEncoded(2);
  ASSERT_EQ(VID_Encode(pic.data(), 109, 64, 48, 64, 0, kVidFormatI420), 0);
  waitEncoded(3);
  EXPECT_EQ(VID_GetStats().droppedPictures, 1u);
}

// True while thread `tid` of this process is blocked (state S in its /proc stat line).
bool ThreadSleeping(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may hold blanks: the state follows its closing parenthesis.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST_F(VideoService, StartStopAndWaitingConsumer) {
  EXPECT_EQ(VID_Stop(3), -1);  // nothing runs
  DecodedFrame f{};
  EXPECT_EQ(VID_GetNextDecodedFrame(&f, 10), -1);
  ASSERT_EQ(VID_Start(2, 0), 0);
  EXPECT_EQ(VID_SetupCodec(1), -1);  // no codec change while running
  std::atomic<int> rc{99};
  std::atomic<pid_t> tid{0};
  std::thread consumer([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    rc = VID_GetNextDecodedFrame(&f, 5000);
  });
  // The stop must find the consumer inside its wait: a consumer that comes after the stop is
  // told that nothing runs instead. Blocking in that wait is the only sleep on its way.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ThreadSleeping(tid.load()) && rc.load() == 99 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ThreadSleeping(tid.load())) << "the consumer never waited";
  EXPECT_EQ(VID_Stop(2), 0);
  consumer.join();
  EXPECT_EQ(rc.load(), -2);
  EXPECT_EQ(VID_GetMode(), 0);
  // Close with threads running stops them first.
  ASSERT_EQ(VID_Start(3, 0), 0);
  EXPECT_EQ(VID_Close(), 0);
  ASSERT_EQ(VID_Init(), 0);
  ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
}

}  // namespace
