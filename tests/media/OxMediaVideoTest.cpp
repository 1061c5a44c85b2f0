#include "media/OxMediaVideo.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/GlobalParams.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "media/OxMedia.h"
#include "platform/Camera.h"

namespace {

// ---------------------------------------------------------------------------------------
// FrameBufferState: every interleaving of one producer (pick a buffer, write it, publish)
// and the GUI (pick the buffer to draw, draw it, clear it), explored state by state.

// PlainStep: the table step as a plain read, then a store. TableCas: the table step as one
// atomic step. CasNoClaim: the compare-and-swap commit without the claim.
enum class Step { PlainStep, TableCas, CasNoClaim, ClaimAndCas };

// One point in the interleaving: the shared state byte plus what both sides privately remember.
// Both k and seen keep their last value once the producer is idle again, which adds a few worlds
// but keeps the set finite.
struct World {
  uint8_t s = 0;
  int prod = 0;  // 0 idle, 1 writing, 2 read the state (PlainStep only: the store is separate)
  int k = -1;    // buffer being written
  uint8_t seen = 0;  // PlainStep: the state read before the store
  int cons = 0;  // 0 idle, 1 drawing
  int d = -1;    // buffer being drawn
  // Must name every field: the visited set compares worlds through it, and a field left out would
  // merge different worlds and skip some interleavings.
  auto key() const { return std::tuple(s, prod, k, seen, cons, d); }
  bool operator<(const World &o) const { return key() < o.key(); }
};

// Two bits per buffer, buffer 0 lowest: 0 is empty, 1 an older picture waiting, 3 the newest.
// State 7 is binary 01 11, so Bits(7, 0) is 3 and Bits(7, 1) is 1.
int Bits(uint8_t s, int buffer) { return (s >> (buffer * 2)) & 3; }

struct ModelResult {
  std::string fault;  // first fault found, empty when none
  std::set<int> states;
};

// Breadth-first search from the empty state. A world yields up to two successors, one producer
// step and one GUI step, so every order of the two is tried. It ends when no new world turns up or
// at the first fault, which breadth-first order reaches in as few steps as possible.
ModelResult CheckModel(Step step) {
  ModelResult r;
  std::set<World> seen;
  std::deque<World> todo{World{}};
  // Keeps the first fault only. The number appended is the state before the step under test, so
  // callers compare just the start of the text.
  auto fault = [&](const std::string &what, const World &w) {
    if (r.fault.empty())
      r.fault = what + " in state " + std::to_string(w.s);
  };
  while (!todo.empty() && r.fault.empty()) {
    const World w = todo.front();
    todo.pop_front();
    // Duplicates are dropped here rather than when queued; this is what makes the search end,
    // since the two sides cycle forever.
    if (!seen.insert(w).second) continue;
    r.states.insert(w.s);
    // Writing and drawing are separate positions in the model, so an overlap shows up as a world
    // in which both are under way on the same buffer. A PlainStep producer in position 2 has
    // finished writing and is not counted.
    if (w.prod == 1 && w.cons == 1 && w.k == w.d) fault("producer writes the buffer being drawn", w);
    std::vector<World> next;
    // Producer.
    if (w.prod == 0) {
      World n = w;
      if (step == Step::ClaimAndCas) {
        // The real function runs on a local atomic holding this world's state, so the model tests
        // the module's own code while treating the call as one indivisible step.
        std::atomic<uint8_t> a{w.s};
        n.k = OxMediaVideo_FrameBufferClaim(&a);
        n.s = a.load();
      } else {
        n.k = frametofill[w.s];
        // A waiting older picture is the one the GUI takes next, so with both buffers full the
        // table has to give up the newest instead.
        if (Bits(w.s, n.k) == 1) fault("producer picks a buffer waiting to be drawn", w);
      }
      n.prod = 1;
      next.push_back(n);
    } else if (w.prod == 1) {
      World n = w;
      // The read gets its own position so that the GUI can clear a buffer between it and the
      // store.
      if (step == Step::PlainStep) {
        n.prod = 2;
        n.seen = w.s;
      } else {
        if (step == Step::TableCas) {
          // The entry is looked up by the present state and marks the buffer the table would pick
          // in that state. That need not be w.k if the GUI has cleared a buffer since the pick.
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
      // Uses the remembered state, not the present one, so a clear made by the GUI since the read
      // is overwritten as well.
      n.s = uint8_t(nextframestatus[w.seen]);
      n.prod = 0;
      if (Bits(n.s, w.k) != 3) fault("the picture just written is not the newest", w);
      next.push_back(n);
    }
    // GUI.
    if (w.cons == 0) {
      // A negative entry means nothing is ready; the idle GUI then adds no successor and only the
      // producer moves on.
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
      // Drawing ends with the clear. Until then the buffer keeps its bits, which is how the
      // producer can tell it is still in use.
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
  // An exact set, so a change that adds or loses a reachable state fails even without a fault.
  // States 1 and 4 have an older picture waiting beside a buffer at 0: 4 is buffer 1 waiting while
  // buffer 0, the newest in state 7, has been claimed for rewriting.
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
  EXPECT_EQ(CheckModel(Step::PlainStep).fault.rfind(lost, 0), 0u) << CheckModel(Step::PlainStep).fault;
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

// Returns the part of a W x H camera picture that a profile sends, in camera pixels. EXPECT is
// used because ASSERT can only return from a void function.
Window WindowOf(int W, int H, int profile) {
  const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[profile];
  OxMediaVideoCameraWindow win;
  // Integer division sorts the shapes: 640x480 gives 1280 / 480 = 2 and is cropped, 1280x720 gives
  // 2560 / 720 = 3 and is not. Ratios from 1 up to just under 1.5 count as near 4:3.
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
// The bands are centred: 360 of 480 rows leaves (480 - 360) / 2 = 60 above. For portrait, 9:16 of
// 720 rows would be 405 columns; 404 and the start at 436 are both even, so the band begins and
// ends on whole YUY2 pixel pairs, which share their chroma.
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
        // YUY2 has luma in the even bytes and chroma in the odd ones, two bytes per pixel.
        yuy2[(size_t(y) * c.W + x) * 2] = in ? 200 : 40;
        yuy2[(size_t(y) * c.W + x) * 2 + 1] = 128;
      }
    const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[c.profile];
    std::vector<uint8_t> work(OXMEDIA_VIDEO_WORKBUF_BYTES), send(OXMEDIA_VIDEO_SEND_BYTES);
    ASSERT_TRUE(OxMediaVideo_CameraToSend(yuy2.data(), c.W, c.H, p.width, p.height,
                                          2 * c.W / c.H == 2, work.data(), send.data()));
    int outside = 0;
    // Exact equality works because the box filter averages: one outside pixel among four would
    // already give (3 * 200 + 40) / 4 = 160. Only the luma plane at the front of the send buffer
    // is looked at.
    for (int i = 0; i < p.width * p.height; ++i) outside += send[i] != 200;
    EXPECT_EQ(outside, 0);
  }
}

TEST(CameraToSend, StampReadsBackAtEverySendSize) {
  for (const WindowCase &c : kWindows) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> yuy2(size_t(c.W) * c.H * 2);
    // The counter differs by profile and the time needs 48 bits, so a value cut to 32 bits would
    // not read back equal.
    platform::CameraPatternStamp in{77u + uint32_t(c.profile), 0xABCDEF012345ull};
    platform::DrawCameraPattern(yuy2.data(), c.W, c.H, c.W * 2, in);
    const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[c.profile];
    std::vector<uint8_t> work(OXMEDIA_VIDEO_WORKBUF_BYTES), send(OXMEDIA_VIDEO_SEND_BYTES);
    ASSERT_TRUE(OxMediaVideo_CameraToSend(yuy2.data(), c.W, c.H, p.width, p.height,
                                          2 * c.W / c.H == 2, work.data(), send.data()));
    const Window w = WindowOf(c.W, c.H, c.profile);
    // Tells the reader which part of the camera picture the sent one shows, so it can find the
    // stamp after cropping and scaling.
    platform::CameraPatternView view{c.W, c.H, w.x, w.y, w.w, w.h};
    platform::CameraPatternStamp out;
    ASSERT_TRUE(platform::ReadCameraPatternStamp(send.data(), 1, p.width, p.width, p.height,
                                                 view, &out));
    EXPECT_EQ(out.frameCounter, in.frameCounter);
    EXPECT_EQ(out.captureTimeUs, in.captureTimeUs);
  }
}

// The specified steps, done in full: YUY2 to I420 over the window into the work buffer, then
// the box scale to the send size.
std::vector<uint8_t> SpecifiedSend(const std::vector<uint8_t> &yuy2, int W, int H, int w, int h, int crop) {
  OxMediaVideoCameraWindow win;
  EXPECT_TRUE(OxMediaVideo_CameraWindow(W, H, w, h, crop, &win));
  // Chroma sizes round up, so odd halves keep their last column and row: 646 x 362 has 323 x 181
  // chroma samples.
  const int uvStride = (W + 1) / 2, cw = (w + 1) / 2, ch = (h + 1) / 2;
  // The work planes keep the camera's width as their stride even when the window is narrower,
  // hence W here and convWidth in the calls below.
  std::vector<uint8_t> work(size_t(W) * win.convHeight + 2 * size_t(uvStride) * ((win.convHeight + 1) / 2));
  uint8_t *wy = work.data(), *wu = wy + size_t(W) * win.convHeight,
          *wv = wu + size_t(uvStride) * ((win.convHeight + 1) / 2);
  libyuv::YUY2ToI420(yuy2.data() + win.srcOffset, W * 2, wy, W, wu, uvStride, wv, uvStride, win.convWidth,
                     win.convHeight);
  std::vector<uint8_t> send(size_t(w) * h + 2 * size_t(cw) * ch);
  uint8_t *sy = send.data(), *su = sy + size_t(w) * h, *sv = su + size_t(cw) * ch;
  libyuv::I420Scale(wy, W, wu, uvStride, wv, uvStride, win.convWidth, win.convHeight, sy, w, su, cw, sv, cw, w,
                    h, libyuv::kFilterBox);
  return send;
}

// Where the window already has the send size the scale is left out; the bytes sent must be
// those of the full steps, for every window shape.
TEST(CameraToSend, SameSizeWindowGivesTheBytesOfTheFullSteps) {
  struct Case {
    const char *name;
    int W, H, w, h, crop;
  } cases[] = {
      {"cropped band, same size", 640, 480, 640, 360, 1},
      {"whole picture, same size", 1280, 720, 1280, 720, 0},
      {"portrait band, same size, 438 pixels in", 1280, 720, 404, 720, 0},
      {"odd chroma rows, same size", 646, 362, 646, 362, 0},
      {"cropped band scaled down", 640, 480, 320, 180, 1},
      {"whole picture scaled down", 1280, 720, 854, 480, 0},
      {"portrait band scaled", 1280, 720, 360, 640, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> yuy2(size_t(c.W) * c.H * 2);
    platform::DrawCameraPattern(yuy2.data(), c.W, c.H, c.W * 2, {1234u, 987654321ull});
    // Chroma that differs in every column and row, so a shifted or swapped plane shows.
    for (size_t i = 1; i < yuy2.size(); i += 2) yuy2[i] = uint8_t(yuy2[i] ^ (i * 7 / 3));
    const std::vector<uint8_t> want = SpecifiedSend(yuy2, c.W, c.H, c.w, c.h, c.crop);
    // The 0xEE fill makes bytes that were never written show up as differences.
    std::vector<uint8_t> work(OXMEDIA_VIDEO_WORKBUF_BYTES), send(OXMEDIA_VIDEO_SEND_BYTES, 0xEE);
    ASSERT_TRUE(OxMediaVideo_CameraToSend(yuy2.data(), c.W, c.H, c.w, c.h, c.crop, work.data(), send.data()));
    size_t differ = 0;
    for (size_t i = 0; i < want.size(); ++i) differ += send[i] != want[i];
    EXPECT_EQ(differ, 0u);
  }
}

TEST(CameraToSend, RefusesWindowsThatDoNotFit) {
  OxMediaVideoCameraWindow win;
  // The source is only 16 bytes, so the refusals below have to come before any camera pixel is
  // read.
  std::vector<uint8_t> src(16), work(OXMEDIA_VIDEO_WORKBUF_BYTES), send(OXMEDIA_VIDEO_SEND_BYTES);
  EXPECT_FALSE(OxMediaVideo_CameraWindow(0, 480, 640, 360, 1, &win));
  EXPECT_FALSE(OxMediaVideo_CameraWindow(640, 480, 0, 360, 1, &win));
  // A band wider than the picture (a very narrow camera picture in portrait).
  EXPECT_FALSE(OxMediaVideo_CameraWindow(100, 720, 360, 640, 0, &win));
  // 1280 x 800 uncropped does not fit the work buffer (1280 x 756 would).
  EXPECT_FALSE(OxMediaVideo_CameraWindow(1280, 800, 1280, 720, 0, &win));
  // The largest height accepted at this width: the limit itself still fits.
  EXPECT_TRUE(OxMediaVideo_CameraWindow(1280, 756, 1280, 720, 0, &win));
  EXPECT_FALSE(OxMediaVideo_CameraToSend(src.data(), 1280, 800, 1280, 720, 0, work.data(),
                                         send.data()));
  // A send size larger than the send buffer.
  EXPECT_FALSE(OxMediaVideo_CameraToSend(src.data(), 640, 480, 1920, 1080, 1, work.data(),
                                         send.data()));
}

// ---------------------------------------------------------------------------------------

TEST(RemoteFit, Cases) {
  // The longer side fills the target and divisions round down. Portrait: 180 * 480 / 640 = 135
  // wide, x = (320 - 135) / 2 = 92. Very wide: 320 * 200 / 1920 = 33 high, y = 73. In the huge
  // case 4000000 * 65535 exceeds 32 bits, so the products need a wider type; the height rounds
  // down to 0.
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

// ---------------------------------------------------------------------------------------
// Play side

namespace {

// Counts what reaches one machine; a barrier message tells when the ring is drained.
class CountingSM : public SM {
 public:
  CountingSM() : SM(0) {}
  int message(int msg, void *payload) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (msg == MSG_LUCL_START) {
      ++barriers_;
    } else if (msg == MSG_LUCL_SENDSTATUS) {
      auto status = std::make_unique<msg_Lucl_t>();
      std::memcpy(status.get(), payload, sizeof *status);
      // Status messages are filed under negative keys, -39 for lucl_VideoReceived and -1 for the
      // others, next to the counts kept by message number.
      ++counts_[status->type == lucl_VideoReceived ? -39 : -1];
      EXPECT_EQ(status->uniqId, -1);
    } else {
      ++counts_[msg];
    }
    return 0;
  }
  // Counts so far, once everything posted before has been handled.
  std::map<int, int> drain(int id) {
    int want;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Read before posting: afterwards the barrier might already be counted, and the wait would
      // be for one that never comes. The lock is released before the send because message() takes
      // it too.
      want = barriers_ + 1;
    }
    EXPECT_EQ(Oxbo_SendMessage(id, MSG_LUCL_START, nullptr, 0), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (barriers_ >= want) return counts_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no barrier";
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<int, int> counts_;
  int barriers_ = 0;
};

// Flat grey test picture; with chroma at 128 the converted green follows the luma. pic points into
// the three vectors, so it is valid only while this object lives and they keep their size. Index
// 256 is the main stream.
struct I420 {
  std::vector<uint8_t> y, u, v;
  OxMediaVideoPicture pic{};
  I420(int w, int h, uint8_t luma, int index = 256) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y.assign(size_t(w) * h, luma);
    u.assign(size_t(cw) * ch, 128);
    v.assign(size_t(cw) * ch, 128);
    pic = {y.data(), u.data(), v.data(), w, cw, cw, w, h, index};
  }
};

class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParams_Clear();
    GlobalParams.testMode = 1;
    GlobalParams.maxFrameSize[0] = 640;
    GlobalParams.maxFrameSize[1] = 480;
    OxMedia_ResetDebugPktCount();
    ASSERT_EQ(OxboEngineInit(&gsm_), 0);
    OxboEngine_RegisterSM(SM_ID_CALLSM, &call_);
    OxboEngine_RegisterSM(SM_ID_LUCLSM, &page_);
    for (int i = 0; i < 2; ++i) {
      // Room for 640x480 at four bytes per pixel, matching maxFrameSize. The 0xEE fill tells
      // untouched pixels from black borders, which are 0.
      remote_[i].assign(640 * 480 * 4, 0xEE);
      block_.remoteDisplay[i].pixels = remote_[i].data();
      local_[i].assign(16, 0);
      block_.localDisplay[i].pixels = local_[i].data();
    }
    decode_.resize(OXMEDIA_VIDEO_DECODE_BYTES);
    block_.decodeBuffer = decode_.data();
    for (int i = 0; i < 257; ++i) {
      block_.targetWidth[i] = 320;
      block_.targetHeight[i] = 180;
    }
    OxMediaVideo_RegisterVideoParams(&block_);
  }
  void TearDown() override {
    // The module and the engine hold pointers to members of this fixture, so they have to let go
    // of them before it is destroyed.
    OxMediaVideo_RegisterVideoParams(nullptr);
    OxboEngine_RegisterSM(SM_ID_CALLSM, nullptr);
    OxboEngine_RegisterSM(SM_ID_LUCLSM, nullptr);
    OxboEngineClose();
  }
  // The picture the GUI would draw now; the rows of its luma-like green channel.
  std::vector<uint8_t> Shown(int *w, int *h, int *index) {
    // Looks without clearing, so repeated calls return the same picture until ClearFrameStatus
    // frees its buffer. The index goes in as 0 and comes back as the picture's stream index; the
    // result is empty when nothing is ready.
    uint8_t *pixels = nullptr;
    *index = 0;
    OxMediaVideo_GetFrameStatus(&block_, index, &pixels, w, h);
    if (pixels == nullptr) return {};
    std::vector<uint8_t> g(size_t(*w) * *h);
    for (size_t i = 0; i < g.size(); ++i) g[i] = pixels[i * 4 + 1];
    return g;
  }

  CountingSM gsm_, call_, page_;
  OxMediaVideoParams_t block_{};
  std::vector<uint8_t> remote_[2], local_[2], decode_;
};

TEST_F(PlayTest, FitDrawsCentredAndSizeChangesAreReportedOnce) {
  I420 vga(640, 480, 235), hd(1280, 720, 235);
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(OxMediaVideo_PlayPicture(&block_, vga.pic), OxMediaVideoPlayResult::Shown);
  EXPECT_EQ(call_.drain(SM_ID_CALLSM)[MSG_OXMEDIAVIDEO_DISPLAYEDFRAMESIZE], 1);
  EXPECT_EQ(page_.drain(SM_ID_LUCLSM)[-39], 1);  // "videoreceived" at the fifth picture
  EXPECT_EQ(GlobalParams.displayedFrameSize[0], 240);
  EXPECT_EQ(GlobalParams.displayedFrameSize[1], 180);
  EXPECT_EQ(GlobalParams.remoteFrameSize[0], 640);

  // No GUI registered: the picture was taken at once; drawn 240 x 180 at x 40.
  block_.displayCallback = [](void *, OxMediaVideoParams_t *, int, void *) { return 0; };
  ASSERT_EQ(OxMediaVideo_PlayPicture(&block_, vga.pic), OxMediaVideoPlayResult::Shown);
  int w, h, index;
  std::vector<uint8_t> g = Shown(&w, &h, &index);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 180);
  EXPECT_EQ(index, 256);
  // First, middle and last row: the picture covers columns 40 to 279 (40 + 240 = 280), with black
  // on both sides.
  for (int y : {0, 90, 179}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(g[size_t(y) * 320 + 39], 0);
    EXPECT_GT(g[size_t(y) * 320 + 40], 200);
    EXPECT_GT(g[size_t(y) * 320 + 279], 200);
    EXPECT_EQ(g[size_t(y) * 320 + 280], 0);
  }
  uint8_t *pixels = nullptr;
  index = 0;
  OxMediaVideo_GetFrameStatus(&block_, &index, &pixels, &w, &h);
  OxMediaVideo_ClearFrameStatus(&block_, pixels);

  // 1280 x 720 fills the target: a second size message, once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(OxMediaVideo_PlayPicture(&block_, hd.pic), OxMediaVideoPlayResult::Shown);
    g = Shown(&w, &h, &index);
    EXPECT_GT(g[0], 200);
    EXPECT_GT(g[size_t(179) * 320 + 319], 200);
    OxMediaVideo_GetFrameStatus(&block_, &index, &pixels, &w, &h);
    OxMediaVideo_ClearFrameStatus(&block_, pixels);
  }
  // A running total: one message for 240 x 180 and one for 320 x 180, however many pictures of
  // each size were played.
  EXPECT_EQ(call_.drain(SM_ID_CALLSM)[MSG_OXMEDIAVIDEO_DISPLAYEDFRAMESIZE], 2);

  // After a quiet period with receiving off the count starts again.
  OxMediaVideo_PlayQuiet(&block_);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(OxMediaVideo_PlayPicture(&block_, hd.pic), OxMediaVideoPlayResult::Shown);
    OxMediaVideo_GetFrameStatus(&block_, &index, &pixels, &w, &h);
    OxMediaVideo_ClearFrameStatus(&block_, pixels);
  }
  EXPECT_EQ(page_.drain(SM_ID_LUCLSM)[-39], 2);
}

TEST_F(PlayTest, FullBuffersWaitForTheGuiAndBadPicturesAreHandedBack) {
  int draws = 0;
  // A lambda that converts to a plain function pointer cannot capture, so the counter travels
  // through the context pointer.
  block_.displayContext = &draws;
  block_.displayCallback = [](void *ctx, OxMediaVideoParams_t *, int index, void *) {
    EXPECT_EQ(index, 0);
    ++*static_cast<int *>(ctx);
    return 0;
  };
  I420 dark(640, 360, 16), light(640, 360, 235);
  ASSERT_EQ(OxMediaVideo_PlayPicture(&block_, dark.pic), OxMediaVideoPlayResult::Shown);
  ASSERT_EQ(OxMediaVideo_PlayPicture(&block_, light.pic), OxMediaVideoPlayResult::Shown);
  // Both buffers hold undrawn pictures, so this one is not taken and the GUI is not called: draws
  // stays at 2.
  EXPECT_EQ(OxMediaVideo_PlayPicture(&block_, light.pic), OxMediaVideoPlayResult::Kept);
  EXPECT_EQ(draws, 2);
  int w, h, index;
  EXPECT_LT(Shown(&w, &h, &index)[90 * 320 + 160], 40);  // the older picture first
  uint8_t *pixels = nullptr;
  OxMediaVideo_GetFrameStatus(&block_, &index, &pixels, &w, &h);
  OxMediaVideo_ClearFrameStatus(&block_, pixels);
  EXPECT_GT(Shown(&w, &h, &index)[90 * 320 + 160], 200);
  EXPECT_EQ(OxMediaVideo_PlayPicture(&block_, light.pic), OxMediaVideoPlayResult::Shown);

  // Another handle, or the local preview while paused, gives no picture.
  int other = 0;
  index = 0;
  // pixels still holds the address from the call above, so a null afterwards shows that the call
  // itself wrote it.
  OxMediaVideo_GetFrameStatus(&other, &index, &pixels, &w, &h);
  EXPECT_EQ(pixels, nullptr);
  block_.localStatus = 3;
  block_.paused = 2;
  index = -2;
  OxMediaVideo_GetFrameStatus(&block_, &index, &pixels, &w, &h);
  EXPECT_EQ(pixels, nullptr);

  struct Case {
    const char *name;
    int w, h, index, tw, th;
  } cases[] = {
      {"index past the main stream", 64, 64, 257, 320, 180},
      {"negative index", 64, 64, -1, 320, 180},
      {"larger than the decode buffer", 1600, 800, 256, 320, 180},
      {"target of 0", 64, 64, 256, 0, 0},
      {"target past the display buffer", 64, 64, 256, 1280, 720},
  };
  // Empties both buffers first, so that the results below come from the bad picture and not from a
  // lack of room.
  OxMediaVideo_ClearFrameStatus(&block_, block_.remoteDisplay[0].pixels);
  OxMediaVideo_ClearFrameStatus(&block_, block_.remoteDisplay[1].pixels);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    I420 pic(c.w, c.h, 100, c.index);
    // Indexes 257 and -1 lie outside the target arrays, so those cases must not store a target.
    if (c.index >= 0 && c.index <= 256) {
      block_.targetWidth[c.index] = c.tw;
      block_.targetHeight[c.index] = c.th;
    }
    // A refused picture must leave the state byte as it was, with no buffer claimed or marked.
    const uint8_t before = block_.remoteStatus;
    EXPECT_EQ(OxMediaVideo_PlayPicture(&block_, pic.pic), OxMediaVideoPlayResult::Refused);
    EXPECT_EQ(block_.remoteStatus, before);
  }
}

TEST_F(PlayTest, ParticipantTilesKeepTheirIndexAndSendNoSizeMessage) {
  block_.multiStream = 1;
  // A tile has its own target: 320x240 into 160x90 gives 90 * 320 / 240 = 120 wide, with (160 -
  // 120) / 2 = 20 black columns on the left.
  block_.targetWidth[3] = 160;
  block_.targetHeight[3] = 90;
  block_.displayCallback = [](void *, OxMediaVideoParams_t *, int, void *) { return 0; };
  I420 pic(320, 240, 235, 3);
  ASSERT_EQ(OxMediaVideo_PlayPicture(&block_, pic.pic), OxMediaVideoPlayResult::Shown);
  int w, h, index;
  const std::vector<uint8_t> g = Shown(&w, &h, &index);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(w, 160);
  EXPECT_EQ(g[45 * 160 + 19], 0);  // 120 x 90 at x 20
  EXPECT_GT(g[45 * 160 + 20], 200);
  EXPECT_EQ(call_.drain(SM_ID_CALLSM)[MSG_OXMEDIAVIDEO_DISPLAYEDFRAMESIZE], 0);
}

}  // namespace
