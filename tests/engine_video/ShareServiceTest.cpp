// The share service on its own, over recording neighbours: the bit-rate rule, the gates of
// SHARE_Encode, the packet queues' capacity, start and stop, resend from the history with
// its flow control, the cutting of frames into packets and their pacing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "VideoTestUtil.h"
#include "vuda/codec/encoder_threads.h"
#include "vuda/codec/share_service.h"
#include "vuda/internal/engine_clock.h"

using vt::Bytes;

namespace {

// What the service sent, and a gate that can hold its threads inside a send.
struct Recorder {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Bytes> packets;  // RTP packets as sent
  bool hold = false;
  int allocated = -1;
  int nacks = 0, firs = 0;

  static Recorder &Of(void *ctx) { return *static_cast<Recorder *>(ctx); }
  static int Header(void *, uint8_t *h, int marker, uint32_t, uint16_t seq) {
    std::memset(h, 0, 12);
    h[0] = 0x80;
    h[1] = uint8_t(98 | (marker ? 0x80 : 0));
    h[2] = uint8_t(seq >> 8);
    h[3] = uint8_t(seq);
    h[11] = 0x5A;
    return 12;
  }
  static void Rtx(void *, uint32_t *ssrc, uint8_t *pt) {
    *ssrc = 0x1234;
    *pt = 99;
  }
  static int Send(void *ctx, uint8_t *buf, int len) {
    Recorder &r = Of(ctx);
    std::unique_lock<std::mutex> g(r.lock);
    r.cv.wait(g, [&] { return !r.hold; });
    r.packets.emplace_back(buf + 6, buf + 6 + len);
    r.cv.notify_all();
    return 0;
  }
  static void Nack(void *ctx, const uint16_t *, int) { ++Of(ctx).nacks; }
  static void Fir(void *ctx) { ++Of(ctx).firs; }
  static void Allocate(void *ctx, int bps) {
    std::lock_guard<std::mutex> g(Of(ctx).lock);
    Of(ctx).allocated = bps;
  }
  ShareHooks Hooks() { return ShareHooks{this, Header, Rtx, Send, Nack, Fir, Allocate}; }

  void Hold(bool on) {
    std::lock_guard<std::mutex> g(lock);
    hold = on;
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return packets.size();
  }
  // Waits until `pred(packets)` holds or 10 s pass.
  template <typename P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return pred(packets); });
  }
};

// A viewer's legacy command as the sender's queue receives it.
Bytes ViewerCommand(uint8_t cmd, uint8_t kf = 0, uint16_t index = 0) {
  Bytes p(kShareViewerCommandBytes, 0);
  p[0] = 0xC2;
  p[2] = cmd;
  p[3] = kf;
  p[8] = uint8_t(index);
  p[9] = uint8_t(index >> 8);
  return p;
}

// ARGB of a flat grey desktop.
Bytes Desktop(int w, int h, uint8_t grey = 0x80) {
  Bytes b(size_t(w) * h * 4, grey);
  for (size_t i = 3; i < b.size(); i += 4) b[i] = 0xFF;
  return b;
}

bool Waits(const std::function<bool()> &f) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

TEST(ShareBitrate, RuleTable) {
  struct Case {
    ShareEncoderParams p;
    int w, h, kbps;
  } cases[] = {
      {kShareDefaultParams[0], 1920, 1080, 600},
      {kShareDefaultParams[1], 1920, 1080, 1184},
      {{3750, 5, 2, 40}, 1920, 1080, 501},  // square-root rule
      {{3750, 5, 3, 40}, 1920, 1080, 501},  // constant bit rate does not change the rule
      {kShareDefaultParams[0], 2, 2, 48},
      {{0, 5, 0, 40}, 1920, 1080, 0},  // no division by zero
      {{1, 5, 0, 40}, 16383, 16383, INT32_MAX / 1000},  // bounded for the bandwidth manager
  };
  for (const Case &c : cases) EXPECT_EQ(SHARE_TargetKbps(c.p, c.w, c.h), c.kbps) << c.p.pixelsPerKbps << " " << c.p.mode;
}

TEST(ShareCut, Table) {
  struct Case {
    int total, webrtc, kbps, since;
    int packets, fragment, size, delay;
  } cases[] = {
      {100, 0, 600, 0, 1, 100, 101, 1},
      {2000, 1, 600, 0, 2, 1000, 1001, 13},
      {30000, 0, 600, 100, 24, 1250, 1251, 12},
      {1278, 0, 600, 0, 2, 639, 640, 8},
      {1277, 0, 600, 0, 1, 1277, 1278, 17},
      {10, 1, 0, 0, 1, 10, 11, 0},  // no target: no pacing
  };
  for (const Case &c : cases) {
    ShareService::Cut cut = ShareService::CutFrame(c.total, c.webrtc, c.kbps, c.since);
    EXPECT_EQ(cut.packets, c.packets) << c.total;
    EXPECT_EQ(cut.fragment, c.fragment) << c.total;
    EXPECT_EQ(cut.size, c.size) << c.total;
    EXPECT_EQ(cut.delayMs, c.delay) << c.total;
  }
}

TEST(ShareCut, PacketLengths) {
  struct Case {
    int total, webrtc;
    std::vector<int> lengths;
  } cases[] = {
      {100, 0, {79, 21}},
      {2000, 1, {997, 997, 6}},
      {23, 0, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}},  // S = 24: two data bytes beside the header
      {21, 0, {21}},  // S <= header: the frame goes whole
      {1, 0, {1}},
      {3, 1, {3}},
      {4, 1, {1, 1, 1, 1}},
      {0, 0, {}},
  };
  for (const Case &c : cases) EXPECT_EQ(ShareService::PacketLengths(c.total, c.webrtc), c.lengths) << c.total;
  // Larger frames: every packet fits a slot and the history, and the bytes add up.
  for (int total : {1277, 1278, 30000, 2097151}) {
    for (int webrtc : {0, 1}) {
      const std::vector<int> l = ShareService::PacketLengths(total, webrtc);
      int sum = 0;
      for (int n : l) {
        EXPECT_LE(n + (webrtc ? kShareVp8Descriptor : kShareLegacyHeader), 1300);
        sum += n;
      }
      EXPECT_EQ(sum, total);
    }
  }
}

class ShareSender : public testing::Test {
 protected:
  Recorder rec;
  std::unique_ptr<ShareService> s = std::make_unique<ShareService>(rec.Hooks());

  void TearDown() override {
    rec.Hold(false);
    s.reset();
  }
  void Queue(const Bytes &p) { ASSERT_EQ(s->QueuePacket(p.data(), int(p.size()), 0), 0); }
  // Legacy handshake as a viewer answers it.
  void Establish() {
    ASSERT_TRUE(rec.WaitFor([](auto &p) { return !p.empty(); }));  // HELLO
    Queue(ViewerCommand(SHARECMD_HELLOANS));
    ASSERT_TRUE(Waits([&] { return s->Stats().handshakeState == 2; }));
    Queue(ViewerCommand(SHARECMD_READYFORDATA));
    ASSERT_TRUE(Waits([&] { return s->Stats().handshakeState == 3; }));
  }
  // Data packets sent (legacy payload byte 12 with a position).
  std::vector<Bytes> DataPackets() {
    std::lock_guard<std::mutex> g(rec.lock);
    std::vector<Bytes> out;
    for (const Bytes &p : rec.packets)
      if (p.size() > 12 + kShareLegacyHeader && p[12 + 12] != SHARECMD_HELLO && p[12 + 12] != SHARECMD_PERIODIC)
        out.push_back(p);
    return out;
  }
};

TEST_F(ShareSender, EncodeGates) {
  const Bytes pic = Desktop(64, 48);
  // Not started: refused.
  EXPECT_EQ(s->Encode(pic.data(), 64, 48, 64 * 4, 0), -1);
  ASSERT_EQ(s->Start(1, 0, 0, 0), 0);
  uint64_t mark = vt::LogMark();
  EXPECT_EQ(s->Encode(pic.data(), 64, 48, 64 * 4, 0), -1);  // legacy before the handshake
  EXPECT_TRUE(vt::LogHas(mark, "I/VIDEO_VUDA : SHARE_Encode : discarding"));
  Establish();
  // Hold the send thread inside its first send: the posted picture stays posted.
  rec.Hold(true);
  EXPECT_EQ(s->Encode(pic.data(), 64, 48, 64 * 4, 0), 0);
  mark = vt::LogMark();
  EXPECT_EQ(s->Encode(pic.data(), 64, 48, 64 * 4, 0), -1);
  EXPECT_TRUE(vt::LogHas(mark, "I/VIDEO_VUDA : SHARE_Encode : discarding"));
  rec.Hold(false);
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 1; }));
  // Bad geometry is refused, not read.
  struct Bad {
    int w, h, stride, format;
  } bad[] = {{0, 48, 256, 0}, {64, 0, 256, 0}, {64, 48, 255, 0}, {64, 48, 256, 16}, {16384, 2, 65536, 0}, {-2, 2, 8, 0}};
  for (const Bad &b : bad) EXPECT_EQ(s->Encode(pic.data(), b.w, b.h, b.stride, b.format), -1) << b.w << "x" << b.h;
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareSender, WebRtcAcceptsAtOnceAndAllocates) {
  ASSERT_EQ(s->Start(1, 0, 1, 0), 0);
  const Bytes pic = Desktop(1920, 1080);
  ASSERT_EQ(s->Encode(pic.data(), 1920, 1080, 1920 * 4, 0), 0);
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 1; }));
  EXPECT_EQ(s->Stats().lastTargetKbps, 600);
  EXPECT_EQ(s->Stats().encoderThreads, 1);  // 5 pictures a second: one thread at any size
  {
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ(rec.allocated, 600000);
  }
  // A new size restarts the encoder; the parameter set 1 too, at its own rate.
  ASSERT_TRUE(Waits([&] { return s->Encode(pic.data(), 960, 540, 1920 * 4, 0) == 0; }));
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 2; }));
  EXPECT_EQ(s->Stats().encoderRestarts, 2);
  EXPECT_EQ(s->SetEncoderParametersSet(1), 0);
  EXPECT_EQ(s->CurrentSet(), 1);
  ASSERT_TRUE(Waits([&] { return s->Encode(pic.data(), 960, 540, 1920 * 4, 0) == 0; }));
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 3; }));
  EXPECT_EQ(s->Stats().encoderRestarts, 3);
  EXPECT_EQ(s->Stats().lastTargetKbps, 518400 / 1825 + 48);
  // 20 a second: the share's rule at this set's rate, a second thread where cores allow.
  EXPECT_EQ(s->Stats().encoderThreads, VpxShareEncoderThreads(960, 540, 20));
  EXPECT_EQ(s->Stop(), 0);
  std::lock_guard<std::mutex> g(rec.lock);
  EXPECT_EQ(rec.allocated, 0);  // given back when the send thread ends
}

TEST_F(ShareSender, DoubleDensitySourceIsScaled) {
  ASSERT_EQ(s->Start(1, 0, 1, 0), 0);
  const Bytes pic = Desktop(128, 96);
  ASSERT_EQ(s->Encode(pic.data(), 64, 48, 128 * 4, kShareFormatDoubleDensity), 0);
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 1; }));
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareSender, QueueFullAfter31) {
  rec.Hold(true);  // the command thread waits inside its first HELLO: nothing is taken
  ASSERT_EQ(s->Start(1, 0, 0, 0), 0);
  const Bytes p = ViewerCommand(SHARECMD_READY);
  for (int i = 0; i < kShareSendQueue - 1; ++i) ASSERT_EQ(s->QueuePacket(p.data(), int(p.size()), 0), 0) << i;
  uint64_t mark = vt::LogMark();
  EXPECT_EQ(s->GetNextAvailableSlot(), nullptr);
  EXPECT_EQ(s->QueuePacket(p.data(), int(p.size()), 0), -1);
  EXPECT_TRUE(vt::LogHas(mark, "E/VIDEO_VUDA : SHARE_GetNextAvailableSlot: input queue full"));
  rec.Hold(false);
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareSender, PacketsLongerThanASlotAreDropped) {
  rec.Hold(true);
  ASSERT_EQ(s->Start(1, 0, 0, 0), 0);
  Bytes p(kShareSlotPacketMax + 1, 0xC2);
  EXPECT_EQ(s->QueuePacket(p.data(), int(p.size()), 0), -1);
  EXPECT_EQ(s->QueuePacket(p.data(), kShareSlotPacketMax, 0), 0);
  EXPECT_EQ(s->QueuePacket(p.data(), 20, 30), -1);  // header past the packet
  rec.Hold(false);
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareSender, StopTwiceAndRestartOverRunning) {
  ASSERT_EQ(s->Start(1, 0, 1, 0), 0);
  // A start over a running share ends it first: one user of the buffer.
  uint64_t mark = vt::LogMark();
  ASSERT_EQ(s->Start(0, 0, 1, 0), 0);
  EXPECT_TRUE(vt::LogHas(mark, "I/VIDEO_VUDA : SHARE_Stop : Stopping sending"));
  EXPECT_EQ(s->IsSending(), 0);
  EXPECT_EQ(s->Stop(), 0);
  mark = vt::LogMark();
  EXPECT_EQ(s->Stop(), -1);
  EXPECT_TRUE(vt::LogHas(mark, "E/VIDEO_VUDA : SHARE_Stop : Share not started"));
  // The queue survives a reset: a new session queues again.
  rec.Hold(true);
  ASSERT_EQ(s->Start(1, 0, 0, 0), 0);
  const Bytes p = ViewerCommand(SHARECMD_READY);
  EXPECT_EQ(s->QueuePacket(p.data(), int(p.size()), 0), 0);
  rec.Hold(false);
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareSender, ParameterUpdates) {
  ShareEncoderParams keep{-1, -1, -1, -1};
  EXPECT_EQ(s->SetEncoderParameters(0, keep), 0);
  EXPECT_EQ(s->EncoderParameters(0).pixelsPerKbps, 3750);
  EXPECT_EQ(s->SetEncoderParameters(1, {2000, -1, 2, -1}), 0);
  ShareEncoderParams p = s->EncoderParameters(1);
  EXPECT_EQ(p.pixelsPerKbps, 2000);
  EXPECT_EQ(p.frameRate, 20);
  EXPECT_EQ(p.mode, 2);
  EXPECT_EQ(s->SetEncoderParameters(2, keep), -1);
  EXPECT_EQ(s->SetEncoderParametersSet(-1), -1);
  // Not sending: the set does not change.
  EXPECT_EQ(s->SetEncoderParametersSet(1), 0);
  EXPECT_EQ(s->CurrentSet(), 0);
}

TEST_F(ShareSender, LegacyCutsAHundredByteFrameAsTheHeaderAllows) {
  // Drive the packetiser through a real frame: flat grey at 16x16 gives a small key frame.
  ASSERT_EQ(s->Start(1, 5, 0, 0), 0);
  Establish();
  const Bytes pic = Desktop(16, 16);
  ASSERT_EQ(s->Encode(pic.data(), 16, 16, 64, 0), 0);
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 1; }));
  std::vector<Bytes> data = DataPackets();
  ASSERT_FALSE(data.empty());
  int total = 0;
  for (const Bytes &p : data) total += int(p.size()) - 12 - kShareLegacyHeader;
  ShareService::Cut cut = ShareService::CutFrame(total, 0, 48, 0);
  const int chunk = cut.size - kShareLegacyHeader;
  // Every packet but the last carries S - 22 data bytes; positions 1, 3..., 2 (or 0 alone).
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t *h = data[i].data() + 12;
    EXPECT_EQ(h[0], 0xC2);
    EXPECT_EQ(h[1], 5);
    EXPECT_EQ(h[2] | h[3] << 8, 16);
    EXPECT_EQ(h[4] | h[5] << 8, 16);
    const int pos = h[12] & 0x0F;
    const int n = int(data[i].size()) - 12 - kShareLegacyHeader;
    if (data.size() == 1) {
      EXPECT_EQ(pos, 0);
    } else if (i + 1 < data.size()) {
      EXPECT_EQ(n, chunk);
      EXPECT_EQ(pos, i == 0 ? 1 : 3);
      EXPECT_EQ(data[i][1] & 0x80, 0);  // marker only on the last
    } else {
      EXPECT_EQ(pos, 2);
      EXPECT_LE(n, chunk);
      EXPECT_EQ(data[i][1] & 0x80, 0x80);
    }
  }
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareSender, ResendFromHistoryWithFlowControl) {
  ASSERT_EQ(s->Start(1, 0, 0, 0), 0);
  Establish();
  const Bytes pic = Desktop(32, 32);
  ASSERT_EQ(s->Encode(pic.data(), 32, 32, 128, 0), 0);
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 1; }));
  std::vector<Bytes> data = DataPackets();
  ASSERT_FALSE(data.empty());
  const uint16_t index = uint16_t(data[0][12 + 10] | data[0][12 + 11] << 8);
  // Resent once, with the same payload; the second request is refused.
  size_t before = rec.Count();
  Queue(ViewerCommand(SHARECMD_RESEND, 0, index));
  ASSERT_TRUE(rec.WaitFor([&](auto &p) { return p.size() > before; }));
  {
    std::lock_guard<std::mutex> g(rec.lock);
    const Bytes &r = rec.packets.back();
    ASSERT_EQ(r.size(), data[0].size());
    EXPECT_EQ(0, std::memcmp(r.data() + 12, data[0].data() + 12, r.size() - 12));
  }
  uint64_t mark = vt::LogMark();
  Queue(ViewerCommand(SHARECMD_RESEND, 0, index));
  ASSERT_TRUE(Waits([&] { return s->Stats().resendsRefused == 1; }));
  EXPECT_TRUE(vt::LogHas(mark, "E/VIDEO_VUDA : OxShare_ResendDataPacket: Error pktindex mismatch"));
  // A request far behind the counter: flow control (the next picture is skipped) and,
  // the entry being someone else's, refused.
  struct Case {
    int age;
    int refused;
  } cases[] = {{200 + 256, 2}, {200, 3}};
  for (const Case &c : cases) {
    mark = vt::LogMark();
    Queue(ViewerCommand(SHARECMD_RESEND, 0, uint16_t(index - c.age)));
    ASSERT_TRUE(Waits([&] { return s->Stats().resendsRefused == c.refused; })) << c.age;
    EXPECT_TRUE(vt::LogHas(mark, "W/VIDEO_VUDA : OxShareCommandThread : too long - frame flow control")) << c.age;
  }
  EXPECT_EQ(s->Stats().flowControl, 1);
  ASSERT_TRUE(Waits([&] { return s->Encode(pic.data(), 32, 32, 128, 0) == -1 && s->Stats().flowControl == 0; }));
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareSender, KeyFrameCounterAskedOnce) {
  ASSERT_EQ(s->Start(1, 0, 0, 0), 0);
  Establish();
  const Bytes pic = Desktop(32, 32);
  ASSERT_EQ(s->Encode(pic.data(), 32, 32, 128, 0), 0);
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 1; }));
  // Counter own + 1 asks; the same counter again asks nothing more.
  Queue(ViewerCommand(SHARECMD_KEYFRAME, 1));
  Queue(ViewerCommand(SHARECMD_KEYFRAME, 1));
  ASSERT_TRUE(Waits([&] { return s->Stats().keyFrameCounter == 1; }));
  ASSERT_TRUE(Waits([&] { return s->Encode(pic.data(), 32, 32, 128, 0) == 0; }));
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 2; }));
  ASSERT_TRUE(Waits([&] { return s->Encode(pic.data(), 32, 32, 128, 0) == 0; }));
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 3; }));
  EXPECT_EQ(s->Stats().encoderRestarts, 2);  // the first picture's and the one request's
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareSender, HandshakeTimesOutOnTheEngineClock) {
  EngineClock_SetMs(5000000);
  ASSERT_EQ(s->Start(1, 0, 0, 0), 0);
  ASSERT_TRUE(rec.WaitFor([](auto &p) { return !p.empty(); }));
  uint64_t mark = vt::LogMark();
  // Past the time-out at every look: a command thread that read the clock for its wait only
  // after this test's first step (a loaded machine) sees it pass as well. Real time stays
  // within seconds, far from the 30 s.
  EXPECT_TRUE(Waits([&] {
    EngineClock_AdvanceMs(kShareHandshakeMs + 1000);
    return vt::LogHas(mark, "E/VIDEO_VUDA : OxShareCommandThread handshake : timeout 1");
  }));
  const Bytes pic = Desktop(32, 32);
  EXPECT_EQ(s->Encode(pic.data(), 32, 32, 128, 0), -1);
  EXPECT_EQ(s->Stop(), 0);
  EngineClock_UseSystem();
}

class ShareViewer : public testing::Test {
 protected:
  Recorder rec;
  std::unique_ptr<ShareService> s = std::make_unique<ShareService>(rec.Hooks());
  void TearDown() override {
    rec.Hold(false);
    s.reset();
  }
};

TEST_F(ShareViewer, QueueFullAfter255) {
  rec.Hold(true);  // the legacy viewer waits inside its first ready command
  ASSERT_EQ(s->Start(0, 0, 0, 0), 0);
  const Bytes p = ViewerCommand(SHARECMD_READY);
  for (int i = 0; i < kShareRecvQueue - 1; ++i) ASSERT_EQ(s->QueuePacket(p.data(), int(p.size()), 0), 0) << i;
  uint64_t mark = vt::LogMark();
  EXPECT_EQ(s->QueuePacket(p.data(), int(p.size()), 0), -1);
  EXPECT_TRUE(vt::LogHas(mark, "E/VIDEO_VUDA : SHARE_GetNextAvailableSlot: input queue full"));
  rec.Hold(false);
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareViewer, LegacyHandshakeSteps) {
  ASSERT_EQ(s->Start(0, 0, 0, 0), 0);
  // Three ready commands at start.
  ASSERT_TRUE(rec.WaitFor([](auto &p) { return p.size() >= 3; }));
  EXPECT_EQ(s->Stats().handshakeState, 21);
  Bytes hello(kShareLegacyHeader, 0);
  hello[0] = 0xC2;
  hello[12] = SHARECMD_HELLO;
  ASSERT_EQ(s->QueuePacket(hello.data(), int(hello.size()), 0), 0);
  ASSERT_TRUE(Waits([&] { return s->Stats().handshakeState == 22; }));
  ASSERT_TRUE(rec.WaitFor([](auto &p) { return p.back().size() == 12 + 24 && p.back()[12 + 2] == SHARECMD_HELLOANS; }));
  Bytes periodic = hello;
  periodic[12] = SHARECMD_PERIODIC;
  periodic[10] = 1;
  ASSERT_EQ(s->QueuePacket(periodic.data(), int(periodic.size()), 0), 0);
  ASSERT_TRUE(Waits([&] { return s->Stats().handshakeState == 23; }));
  ASSERT_TRUE(rec.WaitFor([](auto &p) {
    const Bytes &b = p.back();
    // Ready for data, with the largest picture it takes (little-endian as the sender's).
    return b[12 + 2] == SHARECMD_READYFORDATA && (b[12 + 12] | b[12 + 13] << 8) == 1920 &&
           (b[12 + 14] | b[12 + 15] << 8) == 1080;
  }));
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareViewer, WebRtcDropsBadDescriptorsAndGarbage) {
  ASSERT_EQ(s->Start(0, 0, 1, 0), 0);
  struct Case {
    Bytes pkt;
    int headerLen;
  } cases[] = {
      {{0x80, 0x62, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x80}, 12},              // X bit, nothing behind
      {{0x80, 0x62, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0x90, 0x80, 0x80}, 12},  // 2-byte picture id cut
      {{0x80, 0xE2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0x00, 0x01, 0x02}, 12},  // not VP8
      {{0x80, 0xE2, 0, 4}, 2},                                                 // header too short
  };
  for (const Case &c : cases) s->QueuePacket(c.pkt.data(), int(c.pkt.size()), c.headerLen);
  // A key frame that declares 16383 x 16383 is refused before the decoder sees it; one that
  // just fits a display buffer (4096 x 2058) reaches it.
  struct Key {
    int w, h, dropped;
  } keys[] = {{16383, 16383, 1}, {4096, 2059, 2}, {4096, 2058, 2}};
  uint16_t seq = 4;  // next after the one packet above that reached the reorder buffer
  const uint64_t start = vt::LogMark();
  for (const Key &k : keys) {
    uint64_t mark = vt::LogMark();
    Bytes p = {0x80, 0xE2, 0, uint8_t(seq++), 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0x00, 0x00, 0x00, 0x9d, 0x01, 0x2a,
               uint8_t(k.w), uint8_t(k.w >> 8), uint8_t(k.h), uint8_t(k.h >> 8), 0, 0, 0};
    s->QueuePacket(p.data(), int(p.size()), 12);
    EXPECT_TRUE(Waits([&] { return s->Stats().framesDropped == k.dropped; })) << k.w << "x" << k.h;
    EXPECT_EQ(vt::LogHas(mark, "picture too large"), k.h != 2058 || k.w != 4096) << k.w << "x" << k.h;
  }
  // The one that reaches the decoder carries no picture: refused there, logged for this
  // path, and a key frame asked for.
  EXPECT_TRUE(Waits([&] { return s->Stats().decodeErrors == 1; }));
  EXPECT_TRUE(vt::LogHas(start, "E/VIDEO_VUDA : OxShareRecvThreadWebRTC : Vp8Decode: error decode (seq "));
  EXPECT_EQ(s->Stats().keyFrameRequests, 1);
  DecodedFrame f{};
  EXPECT_EQ(s->GetNextDecodedFrame(&f, 300), -3);
  EXPECT_EQ(s->Stop(), 0);
  EXPECT_EQ(s->GetNextDecodedFrame(&f, 10), -1);
}

}  // namespace
