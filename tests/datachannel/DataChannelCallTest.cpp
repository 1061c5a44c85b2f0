// Two engines in a call through the local service: the data channel opens over the call's
// DTLS, a text goes each way, and a picture sent by the caller is decoded by the callee.
#include <gtest/gtest.h>

#include <cstdio>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CallHarness.h"
#include "CallEndWatch.h"
#include "../vuda_core/EngineFixture.h"
#include "vuda/codec/audio_service.h"
#include "vuda/codec/datachannel.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/datachannel_api.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using namespace std::chrono_literals;

constexpr int kW = 320, kH = 240;

// The same picture in both processes: a soft gradient with a bright square.
std::vector<uint8_t> TestPicture() {
  std::vector<uint8_t> p(size_t(kW) * kH * 3 / 2, 128);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      bool square = x >= 100 && x < 180 && y >= 60 && y < 140;
      p[size_t(y) * kW + x] = square ? 230 : uint8_t(30 + (x + y) * 150 / (kW + kH));
    }
  return p;
}

double LumaPsnr(const uint8_t *y, int stride) {
  auto ref = TestPicture();
  double se = 0;
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      double d = double(ref[size_t(r) * kW + c]) - y[size_t(r) * stride + c];
      se += d * d;
    }
  double mse = se / (kW * kH);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The application's JPEG encoder for pictures over the data channel.
int EncodeJpeg(const uint8_t *picture, int width, int height, int stride, uint8_t *out) {
  tjhandle tj = tjInitCompress();
  const unsigned char *planes[3] = {picture, picture + size_t(stride) * height, picture + size_t(stride) * height * 5 / 4};
  int strides[3] = {stride, stride / 2, stride / 2};
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  int r = tjCompressFromYUVPlanes(tj, planes, width, strides, height, TJSAMP_420, &buf, &size, 90, 0);
  tjDestroy(tj);
  if (r != 0 || size > DATACHANNEL_STREAM_MAX) {
    tjFree(buf);
    return -1;
  }
  std::memcpy(out, buf, size);
  tjFree(buf);
  return int(size);
}

std::mutex g_lock;
std::string g_text;
std::vector<uint8_t> g_picture;
int g_pictureCode = 0;
std::atomic<int> g_complete{0};

int DataChannelEvents(int code, int v1, int v2, void *data) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (code == INBAND_DC_MESSAGE && data) g_text.assign(static_cast<char *>(data), size_t(v1));
    if ((code == INBAND_JPEG_AVAILABLE || code == INBAND_PICTURE_AVAILABLE) && data) {
      auto *p = static_cast<uint8_t *>(data);
      g_picture.assign(p, p + v1);
      g_pictureCode = code;
    }
    if (code == INBAND_PICTURE_COMPLETE) ++g_complete;
  }
  return RecordEvent(code, v1, v2, data);
}

void SetUpDataChannel(callharness::Side) {
  VUDA_GetEventCB()->eventCB = DataChannelEvents;  // before registration: no event yet
  VUDA_SetJPEGEncodeCB(EncodeJpeg);
}

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Decodes what arrived: "<w>x<h> <psnr>", or why not.
std::string DecodeReceived() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_pictureCode == INBAND_PICTURE_AVAILABLE) {
    DecodedFrame *f = VUDA_DCShareDecode(g_picture.data(), int(g_picture.size()));
    if (!f) return "vp8-undecodable";
    return std::to_string(f->width) + "x" + std::to_string(f->height) + " " +
           std::to_string(int(LumaPsnr(f->y, f->yStride)));
  }
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, g_picture.data(), g_picture.size(), &w, &h, &sub, &cs) != 0) {
    tjDestroy(tj);
    return "jpeg-undecodable";
  }
  std::vector<uint8_t> gray(size_t(w) * h);
  tjDecompress2(tj, g_picture.data(), g_picture.size(), gray.data(), w, w, h, TJPF_GRAY, 0);
  tjDestroy(tj);
  uint16_t jw = 0, jh = 0;
  readJpegDimensions(g_picture.data(), g_picture.size(), &jw, &jh);
  if (jw != w || jh != h) return "jpeg-size-mismatch";
  return std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(int(LumaPsnr(gray.data(), w)));
}

std::string ProbeDataChannel(callharness::Side side) {
  const bool caller = side == callharness::Side::Caller;
  if (!WaitFor([] { return g_sctpChannel.state.load() != OXSCTP_CLOSED; }, 5000ms)) return "channel-closed";
  const std::string mine = caller ? "text from the caller" : "text from the callee";
  int sent = VUDA_SendInbandDCMessage(mine.c_str(), int(mine.size()));
  std::string result = "sent=" + std::to_string(sent);
  if (caller) {
    auto picture = TestPicture();
    int queued = VUDA_DCShareSend(picture.data(), kW, kH, kW, kVidFormatI420, 1);
    result += " picture=" + std::to_string(queued);
    // The audio capture paces the pieces: one per encoded 20 ms frame.
    if (!AU_IsRunning()) {
      AU_SetupCodec(48000, 1, 20);
      AU_Start();
    }
    int16_t silence[960] = {};
    uint8_t packet[1500];
    int len = 0;
    for (int i = 0; i < 500 && AU_GetDataChannelStream() != nullptr; ++i) {
      AU_Encode(silence, packet, sizeof packet, &len);
      std::this_thread::sleep_for(2ms);
    }
    WaitFor([] { return g_complete > 0; }, 2000ms);
    result += " complete=" + std::to_string(g_complete.load());
  } else {
    bool got = WaitFor([] { std::lock_guard<std::mutex> h(g_lock); return !g_picture.empty(); }, 8000ms);
    result += got ? " decoded=" + DecodeReceived() : " decoded=none";
  }
  WaitFor([] { std::lock_guard<std::mutex> h(g_lock); return !g_text.empty(); }, 5000ms);
  std::lock_guard<std::mutex> hold(g_lock);
  return result + " text=" + g_text;
}

PLV_CALL_SCENARIO(DataChannel, SetUpDataChannel, ProbeDataChannel);

TEST(DataChannelCall, OpensCarriesATextEachWayAndAPicture) {
  callharness::CallOptions o;
  o.holdMs = 300;
  const callharness::CallResult r = callharness::RunCall("DataChannel", o);
  ASSERT_TRUE(r.mediaUp) << r.failure << "\n" << r.callerLog << "\n" << r.calleeLog;
  EXPECT_EQ(r.caller.probe, "sent=0 picture=0 complete=1 text=text from the callee");
  // "decoded=<w>x<h> <luma PSNR dB>"
  int w = 0, h = 0, psnr = 0;
  char text[64] = {};
  ASSERT_EQ(std::sscanf(r.callee.probe.c_str(), "sent=0 decoded=%dx%d %d text=%63[^\n]", &w, &h, &psnr, text), 4)
      << r.callee.probe;
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  EXPECT_GE(psnr, 35);
  EXPECT_STREQ(text, "text from the caller");
  EXPECT_TRUE(r.calleeExitedCleanly);
  RecordProperty("callee", r.callee.probe);
}

// The end of a call reaches the far end on the media path: the caller's last datagrams
// through the tunnel are the data channel's end (the SCTP abort, application data) and then
// DTLS's close_notify (an alert record, protected).
std::string ProbeAssociation(callharness::Side) {
  const bool up = WaitFor([] { return g_sctpChannel.sock.load() != nullptr && g_sctpChannel.state.load() != OXSCTP_CLOSED; },
                          5000ms);
  return up ? "association" : "no association";
}
PLV_CALL_SCENARIO(CallEnd, nullptr, ProbeAssociation);

// DTLS record types of the datagrams the user's connection sent through the tunnel.
std::vector<int> TunnelledDtlsTypes(const localservice::Transcript &t, uint64_t connection) {
  std::vector<int> types;
  for (const auto &e : t) {
    if (e.connection != connection || e.type != localservice::EventType::Record ||
        e.direction != localservice::Direction::In || (e.kind & 0x0F) != 5 || e.body.size() < 6 + 13)
      continue;
    const uint8_t *d = e.body.data() + 6;
    const size_t n = e.body.size() - 6;
    if (d[0] < 20 || d[0] > 63) continue;  // STUN
    for (size_t off = 0; off + 13 <= n; off += 13 + (size_t(d[off + 11]) << 8 | d[off + 12]))
      types.push_back(d[off] | (d[off + 3] << 8 | d[off + 4]) << 8);  // type | epoch << 8
  }
  return types;
}

TEST(DataChannelCall, HangUpSendsTheAssociationEndAndCloseNotify) {
  callharness::CallOptions o;
  o.holdMs = 200;
  uint64_t alice = 0;
  o.onMediaUp = [&](localservice::LocalService &service) {
    for (const auto &c : service.Connections())
      if (c.user == "alice") alice = c.id;
  };
  std::vector<int> types;
  o.afterEnd = [&](localservice::LocalService &service) {
    // The last datagram carries the alert: wait for it, then read the tail.
    service.WaitFor(
        [&](const localservice::Transcript &t) {
          auto seen = TunnelledDtlsTypes(t, alice);
          return !seen.empty() && (seen.back() & 0xFF) == 21;
        },
        5000ms);
    types = TunnelledDtlsTypes(service.GetTranscript(), alice);
  };
  const callharness::CallResult r = callharness::RunCall("CallEnd", o);
  ASSERT_TRUE(r.mediaUp) << r.failure << "\n" << r.callerLog << "\n" << r.calleeLog;
  ASSERT_NE(alice, 0u);
  EXPECT_EQ(r.caller.probe, "association");
  EXPECT_EQ(r.callee.probe, "association");
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], 23 | 1 << 8) << "the SCTP abort, protected";
  EXPECT_EQ(types.back(), 21 | 1 << 8) << "close_notify, protected";
}

// What the far end received of the caller's hang-up, on each media path.
void SetUpEndWatch(callharness::Side side) {
  VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach);
  if (side == callharness::Side::Callee) callendwatch::Install();
}

std::string ReceivedEnd(callharness::Side side) {
  return side == callharness::Side::Callee ? callendwatch::Received() : "";
}

const bool g_endWatch = callharness::RegisterScenario(
    "EndWatch", callharness::Scenario{SetUpEndWatch, ProbeAssociation, nullptr, ReceivedEnd});

class HangUpReachesTheFarEnd : public testing::TestWithParam<bool> {};

TEST_P(HangUpReachesTheFarEnd, AssociationEndAndCloseNotify) {
  callharness::CallOptions o;
  o.relayOn = GetParam();
  o.holdMs = 200;
  // The far end is our own engine, which closes its socket as soon as the service tells it
  // the call ended: on a starved machine that can come before its network thread read the
  // last datagram, already there. One more call then; records sent after the hang-up (the
  // fault) are missing every time.
  callharness::CallResult r;
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = callharness::RunCall("EndWatch", o);
    ASSERT_TRUE(r.mediaUp) << r.failure << "\n" << r.callerLog << "\n" << r.calleeLog;
    if (r.callee.endProbe == "association-end close-notify") break;
    std::printf("call %d: the callee read \"%s\"\n", attempt + 1, r.callee.endProbe.c_str());
  }
  EXPECT_EQ(r.caller.probe, "association");
  EXPECT_EQ(r.callee.probe, "association");
  EXPECT_EQ(r.callee.endProbe, "association-end close-notify");
  EXPECT_TRUE(r.calleeExitedCleanly);
}

INSTANTIATE_TEST_SUITE_P(Paths, HangUpReachesTheFarEnd, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Relay" : "Tunnel"; });

}  // namespace
