// The share service on its own, over recording neighbours: the bit-rate rule, the gates of
// SHARE_Encode, the packet queues' capacity, start and stop, resend from the history with
// its flow control, the cutting of frames into packets and their pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "VideoTestUtil.h"
#include "vuda/codec/datachannel.h"
#include "vuda/codec/encoder_threads.h"
#include "vuda/codec/share_service.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_records.h"
#include "vuda/internal/vuda_share_api.h"

using vt::Bytes;

namespace {

// What the service sent, and a gate that can hold its threads inside a send.
struct Recorder {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Bytes> packets;  // RTP packets as sent
  std::vector<std::chrono::steady_clock::time_point> sentAt;  // when each was sent
  bool hold = false;
  int held = 0;  // sends waiting at the gate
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
    ++r.held;
    r.cv.notify_all();
    r.cv.wait(g, [&] { return !r.hold; });
    --r.held;
    r.packets.emplace_back(buf + 6, buf + 6 + len);
    r.sentAt.push_back(std::chrono::steady_clock::now());
    r.cv.notify_all();
    return 0;
  }
  static void Nack(void *ctx, const uint16_t *, int) { ++Of(ctx).nacks; }
  static void Fir(void *ctx) { ++Of(ctx).firs; }
  static void Allocate(void *ctx, int bps) {
    std::lock_guard<std::mutex> g(Of(ctx).lock);
    Of(ctx).allocated = bps;
  }
  ShareHooks Hooks() { return ShareHooks{this, Header, Rtx, Send, Nack, Fir, Allocate, nullptr}; }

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

// The VP8 descriptor of a WebRTC share packet, each payload in a buffer of exactly its
// length: a descriptor that fills the packet (no frame byte behind it) is refused.
TEST(ShareVp8Payload, DescriptorMustLeaveAFrameByte) {
  struct Row {
    const char *name;
    Bytes payload;
    int result, descriptor;
    bool key;
  } rows[] = {
      {"empty", {}, -1, 0, false},
      {"descriptor alone", {0x10}, -1, 0, false},
      {"start of a key frame", {0x10, 0x00}, 0, 1, true},
      {"start of an inter frame", {0x10, 0x01}, 0, 1, false},
      {"not a partition's start", {0x00, 0x00}, 0, 1, false},
      {"second partition", {0x11, 0x00}, 0, 1, false},
      {"2-byte picture id cut", {0x80, 0x80, 0x81}, -1, 0, false},
      {"2-byte picture id, nothing behind", {0x90, 0x80, 0x81, 0x02}, -1, 0, false},
      {"2-byte picture id, one frame byte", {0x90, 0x80, 0x81, 0x02, 0x00}, 0, 4, true},
      {"all extensions, nothing behind", {0x90, 0xF0, 0x81, 0x02, 0x03, 0x04}, -1, 0, false},
      {"all extensions, one frame byte", {0x90, 0xF0, 0x81, 0x02, 0x03, 0x04, 0x01}, 0, 6, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // A heap buffer of exactly the payload's length: a read past it is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[r.payload.size() + (r.payload.empty() ? 1 : 0)]);
    std::copy(r.payload.begin(), r.payload.end(), exact.get());
    int descriptor = 0;
    bool key = false;
    ASSERT_EQ(ShareService::ParseVp8Payload(exact.get(), int(r.payload.size()), &descriptor, &key), r.result);
    if (r.result != 0) continue;
    EXPECT_EQ(descriptor, r.descriptor);
    EXPECT_EQ(key, r.key);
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
  // Halfway (state 2, the viewer answered HELLO): still refused; ready for data (3) takes it.
  ASSERT_TRUE(rec.WaitFor([](auto &p) { return !p.empty(); }));
  Queue(ViewerCommand(SHARECMD_HELLOANS));
  ASSERT_TRUE(Waits([&] { return s->Stats().handshakeState == 2; }));
  EXPECT_EQ(s->Encode(pic.data(), 64, 48, 64 * 4, 0), -1);
  Queue(ViewerCommand(SHARECMD_READYFORDATA));
  ASSERT_TRUE(Waits([&] { return s->Stats().handshakeState == 3; }));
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

// A picture posted right after the start, before the send thread's first pass, stays posted
// until that thread is done with it: a second one is refused while the first is encoded and
// sent, not written over its planes and size. Started again and again, since the first pass
// races the first post.
TEST_F(ShareSender, PictureStaysPostedUntilTheSendThreadIsDoneWithIt) {
  const Bytes first = Desktop(64, 48, 0x20), second = Desktop(96, 64, 0xE0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    rec.Hold(true);
    ASSERT_EQ(s->Start(1, 0, 1, 0), 0);
    ASSERT_EQ(s->Encode(first.data(), 64, 48, 64 * 4, 0), 0);
    ASSERT_TRUE(rec.WaitFor([&](auto &) { return rec.held > 0; }));  // inside the first picture's send
    EXPECT_EQ(s->Encode(second.data(), 96, 64, 96 * 4, 0), -1);
    rec.Hold(false);
    ASSERT_TRUE(Waits([&] { return s->Stats().framesSent >= 1; }));
    ASSERT_EQ(s->Stop(), 0);
  }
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

// The packets of a frame are spread over the time it takes at the target rate: D per packet
// (the last one's recorded), of which the sender sleeps D - 10 ms between two packets and
// spends the rest sending.
TEST_F(ShareSender, PacketsPacedDMinus10MsApart) {
  // About 400 kbit/s for 320 x 240: D of about 20 ms for packets of about 1000 bytes.
  s->SetEncoderParameters(0, {220, 5, 0, 40});
  ASSERT_EQ(s->Start(1, 0, 1, 0), 0);
  Bytes noise(size_t(320) * 240 * 4);
  uint32_t r = 12345;
  for (uint8_t &b : noise) b = uint8_t((r = r * 1103515245u + 12345u) >> 24);
  ASSERT_EQ(s->Encode(noise.data(), 320, 240, 320 * 4, 0), 0);
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 1; }));
  const int d = s->Stats().lastPacingMs;
  std::lock_guard<std::mutex> g(rec.lock);
  ASSERT_GE(rec.sentAt.size(), 3u);
  ASSERT_GT(d, 12) << "a frame too small to show the pacing";
  double shortest = 1e9;
  for (size_t i = 1; i < rec.sentAt.size(); ++i) {
    const double gap = std::chrono::duration<double, std::milli>(rec.sentAt[i] - rec.sentAt[i - 1]).count();
    EXPECT_GE(gap, d - 10 - 0.5) << "packet " << i << " of " << rec.sentAt.size() << ", D " << d;
    shortest = std::min(shortest, gap);
  }
  // A sleep overshoots at times, never on every packet.
  EXPECT_LT(shortest, d - 0.5) << "D " << d;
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
  // A request more than 128 behind the next packet's counter (low byte): flow control (the
  // next picture is skipped); the entry being someone else's, it is refused too.
  uint16_t next = 0;  // after the highest counter sent so far (handshake commands count too)
  {
    std::lock_guard<std::mutex> g(rec.lock);
    for (const Bytes &p : rec.packets) next = std::max<uint16_t>(next, uint16_t((p[12 + 10] | p[12 + 11] << 8) + 1));
  }
  struct Case {
    int age;
    bool flow;
  } cases[] = {{128, false}, {129, true}, {200 + 256, true}, {200, true}};
  int refused = 1;
  for (const Case &c : cases) {
    mark = vt::LogMark();
    Queue(ViewerCommand(SHARECMD_RESEND, 0, uint16_t(next - c.age)));
    ++refused;
    ASSERT_TRUE(Waits([&] { return s->Stats().resendsRefused == refused; })) << c.age;
    EXPECT_EQ(vt::LogHas(mark, "W/VIDEO_VUDA : OxShareCommandThread : too long - frame flow control " +
                                   std::to_string(next) + " - " + std::to_string(uint16_t(next - c.age))),
              c.flow)
        << c.age;
    EXPECT_EQ(s->Stats().flowControl, c.age > 128 ? 1 : 0) << c.age;
  }
  ASSERT_TRUE(Waits([&] { return s->Encode(pic.data(), 32, 32, 128, 0) == -1 && s->Stats().flowControl == 0; }));
  EXPECT_EQ(s->Stop(), 0);
}

TEST_F(ShareSender, KeyFrameCounterAskedOnce) {
  ASSERT_EQ(s->Start(1, 0, 0, 0), 0);
  Establish();
  const Bytes pic = Desktop(32, 32);
  ASSERT_EQ(s->Encode(pic.data(), 32, 32, 128, 0), 0);
  ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == 1; }));
  // Only the counter own + 1 asks (a restart of the encoder at the next picture); the same
  // counter again, or any other, asks nothing.
  struct Row {
    int counter;
    bool asks;
  } rows[] = {{2, false}, {255, false}, {0, false}, {1, true}, {1, false}, {3, false}, {0, false}, {2, true}};
  int own = 0, restarts = 1, sent = 1;  // the first picture's restart
  for (const Row &r : rows) {
    SCOPED_TRACE(r.counter);
    const uint64_t mark = vt::LogMark();
    Queue(ViewerCommand(SHARECMD_KEYFRAME, uint8_t(r.counter)));
    ASSERT_TRUE(Waits([&] { return vt::LogHas(mark, "OxShareCommandThread Received command"); }));
    if (r.asks) own = r.counter, ++restarts;
    EXPECT_EQ(s->Stats().keyFrameCounter, own);
    ASSERT_TRUE(Waits([&] { return s->Encode(pic.data(), 32, 32, 128, 0) == 0; }));
    ++sent;
    ASSERT_TRUE(Waits([&] { return s->Stats().framesSent == sent; }));
    EXPECT_EQ(s->Stats().encoderRestarts, restarts);
  }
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

// A share that ran, sent or received, leaves the data channel's pictures in no mode: a
// receiver the peer had put in JPEG mode decodes the VP8 pictures that follow.
TEST_F(ShareViewer, AShareThatRanLeavesNoDataChannelModeBehind) {
  const Bytes picture = vt::MakePicture(160, 120, 0x40);
  uint8_t *stream = DATACHANNEL_SendFrame(picture.data(), 160, 120, 160, kVidFormatI420);
  ASSERT_NE(stream, nullptr);
  uint32_t length = 0;
  std::memcpy(&length, stream + 3, 4);
  const Bytes keyFrame(stream + DATACHANNEL_ENTRY_HEADER, stream + DATACHANNEL_ENTRY_HEADER + length);
  for (const int direction : {0, 1}) {
    SCOPED_TRACE(direction);
    DATACHANNEL_ResetDecoder();
    DATACHANNEL_SetDecodeFromJPEG();
    ASSERT_EQ(s->Start(direction, 0, 1, 0), 0);
    ASSERT_EQ(s->Stop(), 0);
    EXPECT_EQ(DATACHANNEL_DecodeMode(), DATACHANNEL_DECODE_NONE);
    EXPECT_NE(DATACHANNEL_DecodeFrame(keyFrame.data(), int(keyFrame.size())), nullptr);
  }
  DATACHANNEL_ResetDecoder();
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

// A decoded picture whose height is not the one its packets' header gives: two are let go,
// the third asks the sender for a key frame. The stream is a legacy sender's own, with the
// header's height of some pictures changed.
TEST_F(ShareViewer, ThirdSizeMismatchAsksAKeyFrame) {
  Recorder out;
  ShareService sender(out.Hooks());
  ASSERT_EQ(sender.Start(1, 0, 0, 0), 0);
  ASSERT_TRUE(out.WaitFor([](auto &p) { return !p.empty(); }));  // HELLO
  for (const uint8_t cmd : {SHARECMD_HELLOANS, SHARECMD_READYFORDATA}) {
    const Bytes c = ViewerCommand(cmd);
    ASSERT_EQ(sender.QueuePacket(c.data(), int(c.size()), 0), 0);
    ASSERT_TRUE(Waits([&] { return sender.Stats().handshakeState == (cmd == SHARECMD_HELLOANS ? 2 : 3); }));
  }
  const bool mismatched[] = {true, true, false, true, false};
  const Bytes pic = Desktop(32, 32);
  for (int k = 1; k <= 5; ++k) {
    ASSERT_TRUE(Waits([&] { return sender.Encode(pic.data(), 32, 32, 128, 0) == 0; }));
    ASSERT_TRUE(Waits([&] { return sender.Stats().framesSent == k; }));
  }
  ASSERT_EQ(sender.Stop(), 0);

  ASSERT_EQ(s->Start(0, 0, 0, 0), 0);
  int picture = -1, decoded = 0;
  const auto keyFrameAsks = [&] {
    std::lock_guard<std::mutex> g(rec.lock);
    int n = 0;
    for (const Bytes &p : rec.packets) n += p.size() == 12 + 24 && p[12 + 2] == SHARECMD_KEYFRAME;
    return n;
  };
  for (Bytes p : out.packets) {
    p.erase(p.begin(), p.begin() + 12);  // the sender's RTP header
    const bool data = p[12] != SHARECMD_HELLO && p[12] != SHARECMD_PERIODIC;
    if (data && (p[12] & 0x0F) <= 1) ++picture;
    if (data && mismatched[picture]) p[4] = 48;  // height 48 for a 32-high picture
    ASSERT_EQ(s->QueuePacket(p.data(), int(p.size()), 0), 0);
    if (p[12] == SHARECMD_HELLO) {
      ASSERT_TRUE(Waits([&] { return s->Stats().handshakeState == 22; }));
    }
    // A picture of the right height shows that the ones before it were decoded.
    if (data && !mismatched[picture] && ((p[12] & 0x0F) == 0 || (p[12] & 0x0F) == 2)) {
      ++decoded;
      ASSERT_TRUE(Waits([&] { return s->Stats().framesDecoded == decoded; })) << picture;
      EXPECT_EQ(keyFrameAsks(), picture < 3 ? 0 : 1) << picture;
    }
  }
  EXPECT_EQ(decoded, 2);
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

namespace {

std::vector<std::pair<int, int>> g_shareCalls;
int RecordShareCall(int code, int param) {
  g_shareCalls.emplace_back(code, param);
  return 0;
}

// The engine's share service in external-source mode reaches the application's share
// callback through the engine API, until the reset.
TEST(ShareExternalSource, EngineServiceReportsToTheShareCallback) {
  using Calls = std::vector<std::pair<int, int>>;
  SHARE_SetHooks(nullptr);
  ASSERT_EQ(SHARE_Init(), 0);
  g_MUCLS.shareCB = RecordShareCall;
  g_shareCalls.clear();
  // Off: a key-frame request stays inside the service, a resend needs a running sender.
  SHARE_GenerateKF();
  EXPECT_EQ(SHARE_ResendDataPacket(9), -1);
  SHARE_WarnIOSExtensionToReconnect();
  EXPECT_EQ(g_shareCalls, Calls{});

  ShareScreenCastParams params{-1};
  EXPECT_EQ(VUDA_GetIOSScreenCastParameters(&params), 0);
  EXPECT_EQ(params.participant, 0);
  EXPECT_EQ(VUDA_GetIOSScreenCastParameters(nullptr), -1);
  SHARE_GenerateKF();
  EXPECT_EQ(SHARE_ResendDataPacket(9), 0);
  EXPECT_EQ(SHARE_ResendDataPacket(0xFFFF), 0);
  SHARE_WarnIOSExtensionToReconnect();
  EXPECT_EQ(g_shareCalls, (Calls{{SHARE_SCREENCAST_KF, 0},
                                 {SHARE_SCREENCAST_RESEND, 9},
                                 {SHARE_SCREENCAST_RESEND, 0xFFFF},
                                 {SHARE_SCREENCAST_RECONNECT, 0}}));

  g_shareCalls.clear();
  SHARE_ResetParams();
  SHARE_GenerateKF();
  SHARE_WarnIOSExtensionToReconnect();
  EXPECT_EQ(SHARE_ResendDataPacket(9), -1);
  EXPECT_EQ(g_shareCalls, Calls{});

  g_MUCLS.shareCB = nullptr;
  SHARE_Close();
  EXPECT_EQ(VUDA_GetIOSScreenCastParameters(&params), -1);  // no service
}

}  // namespace
