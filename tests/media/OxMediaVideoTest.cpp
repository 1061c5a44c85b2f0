#include "media/OxMediaVideo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Camera.h"

namespace {

// ---------------------------------------------------------------------------------------
// FrameBufferState: every interleaving of one producer (pick a buffer, write it, publish)
// and the GUI (pick the buffer to draw, draw it, clear it), explored state by state.

// Spec: the table step as a plain read, then a store. TableCas: the table step as one
// atomic step. CasNoClaim: the compare-and-swap commit without the claim.
enum class Step { Spec, TableCas, CasNoClaim, ClaimAndCas };

struct World {
  uint8_t s = 0;
  int prod = 0;  // 0 idle, 1 writing, 2 read the state (Spec only: the store is separate)
  int k = -1;    // buffer being written
  uint8_t seen = 0;  // Spec: the state read before the store
  int cons = 0;  // 0 idle, 1 drawing
  int d = -1;    // buffer being drawn
  auto key() const { return std::tuple(s, prod, k, seen, cons, d); }
  bool operator<(const World &o) const { return key() < o.key(); }
};

int Bits(uint8_t s, int buffer) { return (s >> (buffer * 2)) & 3; }

struct ModelResult {
  std::string fault;  // first fault found, empty when none
  std::set<int> states;
};

ModelResult CheckModel(Step step) {
  ModelResult r;
  std::set<World> seen;
  std::deque<World> todo{World{}};
  auto fault = [&](const std::string &what, const World &w) {
    if (r.fault.empty())
      r.fault = what + " in state " + std::to_string(w.s);
  };
  while (!todo.empty() && r.fault.empty()) {
    const World w = todo.front();
    todo.pop_front();
    if (!seen.insert(w).second) continue;
    r.states.insert(w.s);
    if (w.prod == 1 && w.cons == 1 && w.k == w.d) fault("producer writes the buffer being drawn", w);
    std::vector<World> next;
    // Producer.
    if (w.prod == 0) {
      World n = w;
      if (step == Step::ClaimAndCas) {
        std::atomic<uint8_t> a{w.s};
        n.k = OxMediaVideo_FrameBufferClaim(&a);
        n.s = a.load();
      } else {
        n.k = frametofill[w.s];
        if (Bits(w.s, n.k) == 1) fault("producer picks a buffer waiting to be drawn", w);
      }
      n.prod = 1;
      next.push_back(n);
    } else if (w.prod == 1) {
      World n = w;
      if (step == Step::Spec) {
        n.prod = 2;
        n.seen = w.s;
      } else {
        if (step == Step::TableCas) {
          n.s = uint8_t(nextframestatus[w.s]);
        } else {
          std::atomic<uint8_t> a{w.s};
          OxMediaVideo_FrameBufferCommit(&a, w.k);
          n.s = a.load();
        }
        n.prod = 0;
        if (Bits(n.s, w.k) != 3) fault("the picture just written is not the newest", w);
      }
      next.push_back(n);
    } else {
      World n = w;
      n.s = uint8_t(nextframestatus[w.seen]);
      n.prod = 0;
      if (Bits(n.s, w.k) != 3) fault("the picture just written is not the newest", w);
      next.push_back(n);
    }
    // GUI.
    if (w.cons == 0) {
      const int d = frametodisplay[w.s];
      if (d >= 0) {
        if (Bits(w.s, d) == 0) fault("GUI draws an empty buffer", w);
        World n = w;
        n.cons = 1;
        n.d = d;
        next.push_back(n);
      }
    } else {
      World n = w;
      std::atomic<uint8_t> a{w.s};
      OxMediaVideo_FrameBufferClear(&a, w.d);
      n.s = a.load();
      n.cons = 0;
      n.d = -1;
      next.push_back(n);
    }
    for (const World &n : next) todo.push_back(n);
  }
  return r;
}

TEST(FrameBufferState, ClaimAndCompareAndSwapKeepProducerAndGuiApart) {
  const ModelResult ours = CheckModel(Step::ClaimAndCas);
  EXPECT_EQ(ours.fault, "");
  EXPECT_EQ(ours.states, (std::set<int>{0, 1, 3, 4, 7, 12, 13}));
  // Idle producer: the tables' own steps are what the compare-and-swap stores.
  for (int s : {0, 3, 7, 12, 13})
    EXPECT_EQ(OxMediaVideo_FrameBufferMarkNewest(uint8_t(s), frametofill[s]), nextframestatus[s])
        << s;
}

TEST(FrameBufferState, PlainStepsLoseOrTearPictures) {
  // The table step, plain or atomic, marks the wrong buffer newest once the GUI has
  // cleared one in between; a compare-and-swap without the claim lets the GUI draw the
  // buffer being rewritten once it has cleared the other one.
  const std::string lost = "the picture just written is not the newest";
  EXPECT_EQ(CheckModel(Step::Spec).fault.rfind(lost, 0), 0u) << CheckModel(Step::Spec).fault;
  EXPECT_EQ(CheckModel(Step::TableCas).fault.rfind(lost, 0), 0u);
  EXPECT_EQ(CheckModel(Step::CasNoClaim).fault.rfind("producer writes the buffer being drawn", 0),
            0u)
      << CheckModel(Step::CasNoClaim).fault;
}

// ---------------------------------------------------------------------------------------
// Camera picture to send picture.

struct Window {
  int x, y, w, h;
};

Window WindowOf(int W, int H, int profile) {
  const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[profile];
  OxMediaVideoCameraWindow win;
  const int crop = 2 * W / H == 2 ? 1 : 0;
  EXPECT_TRUE(OxMediaVideo_CameraWindow(W, H, p.width, p.height, crop, &win));
  Window r;
  OxMediaVideo_CameraWindowRect(W, win, &r.x, &r.y);
  r.w = win.convWidth;
  r.h = win.convHeight;
  return r;
}

struct WindowCase {
  const char *name;
  int W, H, profile;
  Window want;
};
const WindowCase kWindows[] = {
    {"profile 0: centred band of 640x480", 640, 480, 0, {0, 60, 640, 360}},
    {"profile 1: centred band of 640x480", 640, 480, 1, {0, 60, 640, 360}},
    {"profile 2: whole 1280x720", 1280, 720, 2, {0, 0, 1280, 720}},
    {"profile 3: whole 1280x720", 1280, 720, 3, {0, 0, 1280, 720}},
    {"profile 4: portrait band", 1280, 720, 4, {436, 0, 404, 720}},
    {"profile 3 from 1280x960", 1280, 960, 3, {0, 120, 1280, 720}},
    {"profile 2 from 1280x960", 1280, 960, 2, {0, 120, 1280, 720}},
    // Portrait from a near-4:3 picture: the band lies inside the kept rows.
    {"profile 4 from 1280x960", 1280, 960, 4, {436, 120, 404, 720}},
};

TEST(CameraToSend, WindowsAndTheirPixels) {
  for (const WindowCase &c : kWindows) {
    SCOPED_TRACE(c.name);
    const Window w = WindowOf(c.W, c.H, c.profile);
    EXPECT_EQ(w.x, c.want.x);
    EXPECT_EQ(w.y, c.want.y);
    EXPECT_EQ(w.w, c.want.w);
    EXPECT_EQ(w.h, c.want.h);

    // Inside the window luma 200, outside 40: every sent pixel must come from inside.
    std::vector<uint8_t> yuy2(size_t(c.W) * c.H * 2);
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) {
        const bool in = x >= c.want.x && x < c.want.x + c.want.w && y >= c.want.y &&
                        y < c.want.y + c.want.h;
        yuy2[(size_t(y) * c.W + x) * 2] = in ? 200 : 40;
        yuy2[(size_t(y) * c.W + x) * 2 + 1] = 128;
      }
    const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[c.profile];
    std::vector<uint8_t> work(OXMEDIA_VIDEO_WORKBUF_BYTES), send(OXMEDIA_VIDEO_SEND_BYTES);
    ASSERT_TRUE(OxMediaVideo_CameraToSend(yuy2.data(), c.W, c.H, p.width, p.height,
                                          2 * c.W / c.H == 2, work.data(), send.data()));
    int outside = 0;
    for (int i = 0; i < p.width * p.height; ++i) outside += send[i] != 200;
    EXPECT_EQ(outside, 0);
  }
}

TEST(CameraToSend, StampReadsBackAtEverySendSize) {
  for (const WindowCase &c : kWindows) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> yuy2(size_t(c.W) * c.H * 2);
    platform::CameraPatternStamp in{77u + uint32_t(c.profile), 0xABCDEF012345ull};
    platform::DrawCameraPattern(yuy2.data(), c.W, c.H, c.W * 2, in);
    const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[c.profile];
    std::vector<uint8_t> work(OXMEDIA_VIDEO_WORKBUF_BYTES), send(OXMEDIA_VIDEO_SEND_BYTES);
    ASSERT_TRUE(OxMediaVideo_CameraToSend(yuy2.data(), c.W, c.H, p.width, p.height,
                                          2 * c.W / c.H == 2, work.data(), send.data()));
    const Window w = WindowOf(c.W, c.H, c.profile);
    platform::CameraPatternView view{c.W, c.H, w.x, w.y, w.w, w.h};
    platform::CameraPatternStamp out;
    ASSERT_TRUE(platform::ReadCameraPatternStamp(send.data(), 1, p.width, p.width, p.height,
                                                 view, &out));
    EXPECT_EQ(out.frameCounter, in.frameCounter);
    EXPECT_EQ(out.captureTimeUs, in.captureTimeUs);
  }
}

TEST(CameraToSend, RefusesWindowsThatDoNotFit) {
  OxMediaVideoCameraWindow win;
  std::vector<uint8_t> src(16), work(OXMEDIA_VIDEO_WORKBUF_BYTES), send(OXMEDIA_VIDEO_SEND_BYTES);
  EXPECT_FALSE(OxMediaVideo_CameraWindow(0, 480, 640, 360, 1, &win));
  EXPECT_FALSE(OxMediaVideo_CameraWindow(640, 480, 0, 360, 1, &win));
  // A band wider than the picture (a very narrow camera picture in portrait).
  EXPECT_FALSE(OxMediaVideo_CameraWindow(100, 720, 360, 640, 0, &win));
  // 1280 x 800 uncropped does not fit the work buffer (1280 x 756 would).
  EXPECT_FALSE(OxMediaVideo_CameraWindow(1280, 800, 1280, 720, 0, &win));
  EXPECT_TRUE(OxMediaVideo_CameraWindow(1280, 756, 1280, 720, 0, &win));
  EXPECT_FALSE(OxMediaVideo_CameraToSend(src.data(), 1280, 800, 1280, 720, 0, work.data(),
                                         send.data()));
  // A send size larger than the send buffer.
  EXPECT_FALSE(OxMediaVideo_CameraToSend(src.data(), 640, 480, 1920, 1080, 1, work.data(),
                                         send.data()));
}

// ---------------------------------------------------------------------------------------

TEST(RemoteFit, Cases) {
  struct Case {
    const char *name;
    unsigned w, h, tw, th;
    OxMediaVideoFit want;
  } cases[] = {
      {"4:3 into 16:9", 640, 480, 320, 180, {240, 180, 40, 0}},
      {"16:9 fills 16:9", 1280, 720, 320, 180, {320, 180, 0, 0}},
      {"portrait", 480, 640, 320, 180, {135, 180, 92, 0}},
      {"very wide", 1920, 200, 320, 180, {320, 33, 0, 73}},
      {"no target", 640, 480, 0, 0, {0, 0, 0, 0}},
      {"no picture", 0, 480, 320, 180, {0, 0, 0, 0}},
      {"huge sizes do not wrap", 4000000, 3, 65535, 65535, {65535, 0, 0, 32767}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const OxMediaVideoFit f = OxMediaVideo_Fit(c.w, c.h, c.tw, c.th);
    EXPECT_EQ(f.fw, c.want.fw);
    EXPECT_EQ(f.fh, c.want.fh);
    EXPECT_EQ(f.x, c.want.x);
    EXPECT_EQ(f.y, c.want.y);
  }
}

}  // namespace
