// Two engines in a call through the local service's relay: the caller asks to share (call
// control 0x4C00), the service starts the share at both ends, the caller's share callback
// starts posting a synthetic desktop through VUDA_ShareSendFrame, and the callee's viewer
// takes the decoded pictures with VUDA_ShareGetNextFrame and compares them with the desktop.
// With 5 % loss on the relay towards the callee, the share keeps completing frames.
#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../engine_video/VideoTestUtil.h"
#include "../vuda_core/EngineFixture.h"
#include "CallHarness.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_share_api.h"

namespace {

using namespace std::chrono_literals;

constexpr int kW = 640, kH = 360;
constexpr int kPictures = 8;  // the desktop cycles through these

std::atomic<bool> g_sharing{false}, g_viewing{false};
std::thread g_capture, g_view;
std::atomic<int> g_posted{0}, g_shown{0}, g_good{0}, g_unmatched{0};
std::atomic<int> g_startCode{0};

// Desktop picture k: background, text-like bars and a window at a position of its own.
std::vector<uint8_t> Desktop(int k) {
  std::vector<uint8_t> b(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t v = uint8_t(40 + (x / 8 + y / 8) % 4 * 30);
      if (y % 20 < 3 && (x / 6) % 5 != 0) v = 220;
      const int wx = 30 + 50 * k, wy = 40 + 20 * k;
      if (x >= wx && x < wx + 200 && y >= wy && y < wy + 120) v = uint8_t(y - wy < 16 ? 90 : 235);
      uint8_t *p = &b[(size_t(y) * kW + x) * 4];
      p[0] = v;
      p[1] = uint8_t(v / 2 + 60);
      p[2] = uint8_t(255 - v);
      p[3] = 255;
    }
  return b;
}

std::vector<uint8_t> I420(const std::vector<uint8_t> &argb) {
  std::vector<uint8_t> i420(size_t(kW) * kH * 3 / 2);
  uint8_t *y = i420.data(), *u = y + kW * kH, *v = u + kW / 2 * kH / 2;
  libyuv::ARGBToI420(argb.data(), kW * 4, y, kW, u, kW / 2, v, kW / 2, kW, kH);
  return i420;
}

// The capture side: a new desktop picture every 200 ms, offered until the service takes it.
void Capture() {
  std::vector<std::vector<uint8_t>> pics;
  for (int k = 0; k < kPictures; ++k) pics.push_back(Desktop(k));
  for (int t = 0; g_sharing; ++t) {
    const auto &pic = pics[size_t(t % kPictures)];
    for (int i = 0; i < 50 && g_sharing; ++i) {
      if (VUDA_ShareSendFrame(pic.data(), kW, kH, kW * 4, 0) == 0) {
        ++g_posted;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
  }
}

// The viewer: every picture against the desktop pictures, all three planes (the best match
// counts).
void View() {
  std::vector<std::vector<uint8_t>> pictures;
  for (int k = 0; k < kPictures; ++k) pictures.push_back(I420(Desktop(k)));
  while (g_viewing) {
    DecodedFrame f{};
    if (VUDA_ShareGetNextFrame(&f, 0) != 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    double best = -1;
    if (f.width == kW && f.height == kH)
      // The luma of the best match whose colour planes match too (a swapped U and V pair
      // scores about 13 dB).
      for (const auto &l : pictures) {
        const vt::PlanesPsnr q = vt::I420Psnr(l.data(), kW, kH, f.y, f.yStride, f.u, f.uStride, f.v, f.vStride);
        if (std::min(q.u, q.v) >= 20) best = std::max(best, q.y);
      }
    VUDA_ShareClearDecodedFrame(&f);
    ++g_shown;
    if (best >= 30) ++g_good;
    else ++g_unmatched;
  }
}

int ShareCB(int code, int param) {
  if (code == SHARE_START) {
    g_startCode = param;
    if (param == SEND && !g_sharing.exchange(true)) g_capture = std::thread(Capture);
    if (param == RECV && !g_viewing.exchange(true)) g_view = std::thread(View);
  }
  return 0;
}

void SetUpShare(callharness::Side) { VUDA_InitMedia(NoMedia, NoMedia, ShareCB, CountAttach); }

void TearDownShare(callharness::Side) {
  g_sharing = false;
  g_viewing = false;
  if (g_capture.joinable()) g_capture.join();
  if (g_view.joinable()) g_view.join();
}

// "startCode posted shown good unmatched"
std::string Probe(callharness::Side) {
  std::ostringstream o;
  o << g_startCode.load() << ' ' << g_posted.load() << ' ' << g_shown.load() << ' ' << g_good.load() << ' '
    << g_unmatched.load();
  return o.str();
}

const bool kShareScenario =
    callharness::RegisterScenario("Share", callharness::Scenario{SetUpShare, Probe, TearDownShare});

struct Summary {
  int startCode = 0, posted = 0, shown = 0, good = 0, unmatched = 0;
};
Summary Parse(const std::string &text) {
  Summary s;
  std::istringstream in(text);
  in >> s.startCode >> s.posted >> s.shown >> s.good >> s.unmatched;
  return s;
}

std::string Context(const callharness::CallResult &r) {
  return r.failure + "\ncaller log:\n" + r.callerLog + "\ncallee log:\n" + r.calleeLog;
}

TEST(ShareCall, CalleeSeesTheCallersDesktopThroughALossyRelay) {
  callharness::CallOptions o;
  o.relayOn = true;
  localservice::Impairment loss;
  loss.lossPercent = 5;
  o.impairments = {{localservice::MediaPath::Relay, "bob", loss}};
  o.holdMs = 6000;
  o.onMediaUp = [](localservice::LocalService &) {
    // Alice's engine runs in this process: she asks to share.
    VUDA_CallControl(0x4C00, g_SMParam.call.callId, 0);
  };
  const callharness::CallResult r = callharness::RunCall("Share", o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  std::printf("caller: %s\ncallee: %s\n", r.caller.probe.c_str(), r.callee.probe.c_str());
  const Summary caller = Parse(r.caller.probe), callee = Parse(r.callee.probe);
  EXPECT_EQ(caller.startCode, SEND);
  EXPECT_EQ(callee.startCode, RECV);
  EXPECT_GE(caller.posted, 10);
  // Pictures keep completing through the loss, and they are the desktop sent.
  EXPECT_GE(callee.shown, 8);
  EXPECT_GE(callee.good, 6);
  EXPECT_TRUE(r.calleeExitedCleanly);
}

}  // namespace
