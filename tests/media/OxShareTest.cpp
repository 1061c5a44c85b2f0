// Share records over a scripted desktop and a recording engine: capture geometry, HiDPI,
// pointer texts, receive statuses, pictures and their size limits, shareable windows.
#include <turbojpeg.h>

#include <time.h>

#include <atomic>
#include <cstdio>

#include "ManyScansJpeg.h"
#include "OxShareTestSupport.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "gui/AnnotationText.h"
#include "vuda/codec/datachannel.h"
#include "vuda/codec/share_service.h"
#include "vuda/internal/datachannel_api.h"
#include "vuda/internal/engine_clock.h"

using namespace sharetest;

namespace {

std::atomic<int> g_updates{0};
void CountUpdate(int) { g_updates++; }

// A uniform JPEG of w x h with the given sampling, and EXIF orientation when not 0;
// progressive as encoders write it (libjpeg's simple progression) when asked.
std::vector<uint8_t> MakeJpeg(int w, int h, int subsamp, int orientation, bool progressive = false) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3, 0x60);
  tjhandle tj = tjInitCompress();
  unsigned char *out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, subsamp, 80,
                        progressive ? TJFLAG_PROGRESSIVE : 0), 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  if (orientation == 0) return jpeg;
  // APP1 "Exif", little-endian TIFF, IFD0 with the orientation only.
  std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                               1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation), 0, 0, 0,
                               0, 0, 0, 0, 0, 0};
  const size_t length = app1.size() + 2;
  std::vector<uint8_t> segment = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
  segment.insert(segment.end(), app1.begin(), app1.end());
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

struct Status {
  int code, sw, sh, w, h;
  uint8_t *pixels;
};
Status Query(int handle) {
  Status s{};
  s.code = OxShare_GetFrameStatus(handle, &s.sw, &s.sh, &s.pixels, &s.w, &s.h);
  return s;
}

class ShareRecordTest : public ShareFixture {};

TEST(ShareRegistry, SixteenSlotsAndReuse) {
  std::vector<int> handles;
  for (int i = 0; i < OXSHARE_MAX_SHARES; ++i) handles.push_back(OxShare_InitShare());
  for (int i = 0; i < OXSHARE_MAX_SHARES; ++i) EXPECT_EQ(handles[size_t(i)], i);
  EXPECT_EQ(OxShare_InitShare(), -1);
  EXPECT_EQ(OxShare_CloseShare(3), 0);
  EXPECT_EQ(OxShare_CloseShare(3), -1);
  EXPECT_EQ(OxShare_InitShare(), 3);
  for (int h : handles) EXPECT_EQ(OxShare_CloseShare(h), 0);
  // Every operation on an empty slot fails or reports a stop.
  EXPECT_EQ(OxShare_StartShare(5, 0), -1);
  EXPECT_EQ(OxShare_StopShare(5), -1);
  EXPECT_EQ(OxShare_GetFrameStatus(5, nullptr, nullptr, nullptr, nullptr, nullptr), SHARE_FRAME_STOPPED);
  EXPECT_EQ(OxShare_IncomingRACcmd(5, 8, 1, 0, 0), -1);
  EXPECT_EQ(OxShare_CloseShare(-1), -1);
  EXPECT_EQ(OxShare_CloseShare(16), -1);
}

TEST_F(ShareRecordTest, DisplayCaptureSizeIsCutToTheLimit) {
  struct Case {
    const char *name;
    double w, h;
    int frameW, frameH;
  } cases[] = {
      {"5K display", 5120, 2880, 5120, 1619},
      {"exactly 3840 x 2160", 3840, 2160, 3840, 2160},
      {"1280 x 720", 1280, 720, 1280, 720},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Engine().reset();
    desktop_->setDisplay(int(c.w), int(c.h));
    ASSERT_NO_FATAL_FAILURE(StartSendingDisplay());
    {
      std::lock_guard<std::mutex> g(Engine().m);
      EXPECT_EQ(Engine().frames[0].width, c.frameW);
      EXPECT_EQ(Engine().frames[0].height, c.frameH);
      EXPECT_EQ(Engine().frames[0].format, 1);
    }
    EXPECT_EQ(OxShare_StartShare(handle_, 1), -1);  // already running
    EXPECT_EQ(OxShare_CloseShare(handle_), -1);     // never freed under its threads
    EXPECT_EQ(OxShare_StopShare(handle_), 0);
  }
}

TEST_F(ShareRecordTest, WindowShareSizeAndLoss) {
  addWindow(77, "Editor", "notes", {100, 50, 30, 10});
  addWindow(78, "Tiny", "", {0, 0, 19, 19});
  ASSERT_EQ(OxShare_SetSharedWindow(handle_, 77), 0);
  EXPECT_EQ(OxShare_IsSharingFullScreen(handle_), 0);
  ASSERT_EQ(OxShare_StartShare(handle_, 1), 0);
  ASSERT_TRUE(WaitFor([] { return Engine().frameCount() > 0; }));
  {
    std::lock_guard<std::mutex> g(Engine().m);
    EXPECT_EQ(Engine().frames[0].width, 30);
    EXPECT_EQ(Engine().frames[0].height, 10);
  }
  int x = 0, y = 0;
  EXPECT_EQ(OxShare_GetSharedCoordinates(handle_, &x, &y), 0);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 50);
  void *params = nullptr;
  EXPECT_EQ(OxShare_GetSharerParams(handle_, &params), 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(params), 77u);
  EXPECT_TRUE(Engine().postsOf(MSG_OXGUI_STOP_OXSHARE).empty());
  // The window vanishes: the capture thread asks callSM to stop the share.
  desktop_->removeWindow(77);
  EXPECT_TRUE(WaitFor([] { return Engine().postsOf(MSG_OXGUI_STOP_OXSHARE).size() == 1; }));
  EXPECT_EQ(OxShare_StopShare(handle_), 0);

  Engine().reset();
  ASSERT_EQ(OxShare_SetSharedWindow(handle_, 78), 0);
  ASSERT_EQ(OxShare_StartShare(handle_, 1), 0);
  EXPECT_TRUE(WaitFor([] { return Engine().postsOf(MSG_OXGUI_STOP_OXSHARE).size() == 1; }));
  EXPECT_EQ(Engine().frameCount(), 0u);
}

TEST_F(ShareRecordTest, HiDpiTogglesFormatAndSnapshotSize) {
  desktop_->setDisplay(640, 360, 2);
  ASSERT_NO_FATAL_FAILURE(StartSendingDisplay());
  auto lastFormat = [] {
    std::lock_guard<std::mutex> g(Engine().m);
    return Engine().frames.back().format;
  };
  ASSERT_TRUE(WaitFor([&] { return lastFormat() == 16; }));
  {
    std::lock_guard<std::mutex> g(Engine().m);
    EXPECT_EQ(Engine().frames.back().width, 640);  // the engine halves the doubled image
    EXPECT_EQ(Engine().frames.back().height, 360);
  }
  // A snapshot while doubled has twice the width and height; the viewer takes it as status 6.
  OxShare_SaveFrame(handle_);
  Status s{};
  ASSERT_TRUE(WaitFor([&] { return (s = Query(handle_)).code == SHARE_FRAME_SAVE_SENT; }));
  EXPECT_EQ(s.w, 1280);
  EXPECT_EQ(s.h, 720);
  std::free(s.pixels);
  EXPECT_EQ(Query(handle_).code, SHARE_FRAME_NONE);
  desktop_->setDisplay(640, 360, 1);
  EXPECT_TRUE(WaitFor([&] { return lastFormat() == 1; }));
}

TEST_F(ShareRecordTest, PointerTextsOnlyOnChange) {
  desktop_->setDisplay(1000, 500);
  desktop_->setMouseLocation(500, 250);  // bottom-left origin: y 250 from the top
  ASSERT_NO_FATAL_FAILURE(StartSendingDisplay());
  ASSERT_TRUE(WaitFor([] { return Engine().texts().size() == 1; }));
  // Same thousandths: nothing new, then a real move.
  desktop_->setMouseLocation(500.4, 250);
  const int reads = screen_->mouseReads;
  ASSERT_TRUE(WaitFor([&] { return screen_->mouseReads >= reads + 2; }));
  EXPECT_EQ(Engine().texts().size(), 1u);
  desktop_->setMouseLocation(600, 250);
  ASSERT_TRUE(WaitFor([] { return Engine().texts().size() == 2; }));
  desktop_->setMouseLocation(2000, 250);  // outside: one delete
  ASSERT_TRUE(WaitFor([] { return Engine().texts().size() == 3; }));
  desktop_->setMouseLocation(100, 400);
  ASSERT_TRUE(WaitFor([] { return Engine().texts().size() == 4; }));
  const std::vector<std::string> texts = Engine().texts();
  ASSERT_EQ(texts.size(), 4u);
  struct Want {
    uint32_t flags;
    int x, y;
  } want[] = {{0x49, 500, 500}, {0x08, 600, 500}, {0x02, 0, 0}, {0x49, 100, 200}};
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    std::string copy = texts[i];
    annotations_t a{};
    ASSERT_EQ(annotation_decode(copy.data(), &a), 0);
    EXPECT_EQ(a.flags, want[i].flags);
    if (want[i].flags != 0x02) {
      EXPECT_EQ(a.x, want[i].x);
      EXPECT_EQ(a.y, want[i].y);
    }
    annotation_free_text(&a);
  }
}

TEST_F(ShareRecordTest, ReceiveReportsFirstThenNextAndAcknowledgesStop) {
  g_updates = 0;
  ASSERT_EQ(OxShare_SetUpdateCallBack(handle_, CountUpdate), 0);
  ASSERT_EQ(OxShare_StartShare(handle_, 0), 0);
  EXPECT_EQ(Query(handle_).code, SHARE_FRAME_NONE);
  Engine().feed(640, 480);
  ASSERT_TRUE(WaitFor([] { return g_updates.load() == 1; }));
  Status s = Query(handle_);
  EXPECT_EQ(s.code, SHARE_FRAME_FIRST);
  EXPECT_EQ(s.sw, 640);
  EXPECT_EQ(s.sh, 480);
  EXPECT_EQ(s.w, 800);  // scaled to the receiving default
  EXPECT_EQ(s.h, 592);
  EXPECT_EQ(s.pixels, Pool());
  OxShare_ClearFrameStatus(handle_, s.pixels);
  EXPECT_EQ(Query(handle_).code, SHARE_FRAME_NONE);
  ASSERT_EQ(Engine().postsOf(MSG_OXSHARE_FRAMEOK).size(), 1u);
  // The viewer asks for actual size; the next frame comes at its own size, in buffer B.
  OxShare_SetCaptureMode(handle_, 1, 0, 0);
  Engine().feed(320, 240);
  ASSERT_TRUE(WaitFor([] { return g_updates.load() == 2; }));
  s = Query(handle_);
  EXPECT_EQ(s.code, SHARE_FRAME_NEXT);
  EXPECT_EQ(s.w, 320);
  EXPECT_EQ(s.pixels, Pool() + OXSHARE_BUFFER_BYTES);
  EXPECT_EQ(Engine().postsOf(MSG_OXSHARE_FRAMEOK).size(), 1u);  // only until the first was taken
  // A pointer of neither buffer changes nothing.
  OxShare_ClearFrameStatus(handle_, Pool() + 4);
  EXPECT_EQ(Query(handle_).code, SHARE_FRAME_NEXT);
  // The stop waits for the viewer's acknowledgement (status 3).
  std::thread stopper([&] { EXPECT_EQ(OxShare_StopShare(handle_), 0); });
  EXPECT_TRUE(WaitFor([&] { return Query(handle_).code == SHARE_FRAME_STOPPED; }));
  stopper.join();
  EXPECT_EQ(OxShare_UpdateFps(handle_, -1), -1);  // not sending
}

TEST_F(ShareRecordTest, ReceiveStopWithoutViewerIsBounded) {
  ASSERT_EQ(OxShare_SetUpdateCallBack(handle_, CountUpdate), 0);
  ASSERT_EQ(OxShare_StartShare(handle_, 0), 0);
  EXPECT_EQ(OxShare_StopShare(handle_), 0);  // returns after the bounded wait
  EXPECT_EQ(OxShare_CloseShare(handle_), 0);
  handle_ = OxShare_InitShare();
}

// The machine that stops a live receive share on the engine thread, as callSM's rows do.
class StoppingSM : public SM {
 public:
  explicit StoppingSM(int handle) : SM(0), handle_(handle) {}
  int message(int msg, void *) override {
    if (msg == MSG_OXGUI_STOP_OXSHARE_FROMURL) {
      result = OxShare_StopShare(handle_);
      done = true;
    }
    return 0;
  }
  std::atomic<bool> done{false};
  int result = -1;

 private:
  int handle_;
};

TEST_F(ShareRecordTest, ReceiveStopOnTheEngineThreadDoesNotWaitForTheViewer) {
  ASSERT_EQ(OxShare_SetUpdateCallBack(handle_, CountUpdate), 0);
  ASSERT_EQ(OxShare_StartShare(handle_, 0), 0);
  StoppingSM gsm(handle_);
  ASSERT_EQ(OxboEngineInit(&gsm), 0);
  const uint64_t firstLine = g_LogInd.load();
  ASSERT_EQ(Oxbo_SendMessage(SM_ID_GSM, MSG_OXGUI_STOP_OXSHARE_FROMURL, nullptr, 0), 0);
  EXPECT_TRUE(WaitFor([&] { return gsm.done.load(); }));
  OxboEngineClose();
  EXPECT_EQ(gsm.result, 0);
  // No viewer answered, and the engine thread did not wait for one.
  for (uint64_t n = firstLine; n < g_LogInd.load(); ++n) {
    char line[kLogLineSize];
    LogReadSlot(LogSlotOf(n), line);
    EXPECT_EQ(std::strstr(line, "no acknowledgement"), nullptr) << line;
  }
}

TEST_F(ShareRecordTest, JpegPictureOrientationAndSizeLimits) {
  struct Case {
    const char *name;
    int w, h, subsamp, orientation;
    int result, sourceW, sourceH;
  } cases[] = {
      {"4000 x 3000 turned by orientation 6", 4000, 3000, TJSAMP_420, 6, 0, 3000, 4000},
      {"orientation 3 keeps the size", 640, 480, TJSAMP_422, 3, 0, 640, 480},
      {"4:4:4 with an odd size", 333, 91, TJSAMP_444, 8, 0, 91, 333},
      {"exactly a display buffer", 3872, 2160, TJSAMP_420, 1, 0, 3872, 2160},
      {"one column more than a buffer holds", 3873, 2160, TJSAMP_420, 1, 0, 3873, 2160},
      {"4:4:4 planes larger than buffer B", 4000, 3000, TJSAMP_444, 1, -1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> jpeg = MakeJpeg(c.w, c.h, c.subsamp, c.orientation);
    ASSERT_EQ(OxShare_StartShareFromPicture(handle_, jpeg.data(), int(jpeg.size()), 1), c.result);
    if (c.result != 0) continue;
    Status s = Query(handle_);
    EXPECT_EQ(s.code, SHARE_FRAME_FIRST_OWN_PICTURE);
    EXPECT_EQ(s.sw, c.sourceW);
    EXPECT_EQ(s.sh, c.sourceH);
    // Shown at its own size, or reduced with its aspect kept when a buffer cannot hold it.
    EXPECT_LE(uint64_t(s.w) * uint64_t(s.h), OXSHARE_BUFFER_PIXELS);
    EXPECT_EQ(s.w < s.h, c.sourceW < c.sourceH);
    if (uint64_t(c.w) * uint64_t(c.h) <= OXSHARE_BUFFER_PIXELS) {
      EXPECT_EQ(s.w, c.sourceW);
    }
    // Actual size: a picture larger than a display buffer is reduced to what it holds.
    OxShare_SetCaptureMode(handle_, 1, c.sourceW, c.sourceH);
    s = Query(handle_);
    EXPECT_EQ(s.code, SHARE_FRAME_NEXT);
    EXPECT_LE(uint64_t(s.w) * uint64_t(s.h), OXSHARE_BUFFER_PIXELS);
    EXPECT_EQ(s.w < s.h, c.sourceW < c.sourceH);
    if (uint64_t(c.w) * uint64_t(c.h) <= OXSHARE_BUFFER_PIXELS) {
      EXPECT_EQ(s.w, c.sourceW);
      EXPECT_EQ(s.h, c.sourceH);
    } else {
      EXPECT_LT(s.w, c.sourceW);
    }
    // The picture is a uniform grey: every channel of the middle pixel is that grey.
    const uint8_t *mid = s.pixels + (size_t(s.h / 2) * s.w + s.w / 2) * 4;
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(mid[ch], 0x60, 6) << "channel " << ch;
    EXPECT_EQ(OxShare_StopShare(handle_), 0);
    EXPECT_EQ(Query(handle_).code, SHARE_FRAME_STOPPED);
  }
  EXPECT_EQ(OxShare_StartShareFromPicture(handle_, nullptr, 10, 1), -1);
  const uint8_t junk[] = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(OxShare_StartShareFromPicture(handle_, junk, sizeof junk, 0), -1);
}

// A peer or a page's fetch chooses the picture, and a thread that other work waits for
// decodes it: a file of thousands of 12-byte scans, each walking every luma block again, is
// refused once its scans have walked 32 passes over the largest picture a buffer holds,
// while what encoders write still shows. Measured in the thread's CPU time, so that a busy
// machine does not decide.
TEST_F(ShareRecordTest, PeerPictureScansCostBoundedWork) {
  struct Case {
    const char *name;
    std::vector<uint8_t> jpeg;
    bool shown;
  } cases[] = {
      {"20,000 scans at 1448 x 1448 (240 KB)", ManyScansJpeg(1448, 1448, 20000), false},
      {"an encoder's progressive picture at 1920 x 1080, 4:2:0", MakeJpeg(1920, 1080, TJSAMP_420, 0, true), true},
      {"an encoder's progressive picture of a display buffer's size, 4:4:4",
       MakeJpeg(3872, 2160, TJSAMP_444, 0, true), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t firstLine = g_LogInd.load();
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    const int result = OxShare_StartShareFromPicture(handle_, c.jpeg.data(), int(c.jpeg.size()), 0);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    const double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    std::printf("[ figures  ] %s: %zu bytes, %.1f ms\n", c.name, c.jpeg.size(), ms);
    if (c.shown) {
      ASSERT_EQ(result, 0);
      const Status s = Query(handle_);
      EXPECT_EQ(s.code, SHARE_FRAME_FIRST);
      const uint8_t *mid = s.pixels + (size_t(s.h / 2) * s.w + s.w / 2) * 4;
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(mid[ch], 0x60, 6) << "channel " << ch;
      EXPECT_EQ(OxShare_StopShare(handle_), 0);
      continue;
    }
    EXPECT_EQ(result, -1);
    // Unbounded, this picture took 19 s of CPU.
    EXPECT_LT(ms, 2000.0 * kInstrumentedSlowdown);
    bool refused = false;
    for (uint64_t n = firstLine; n < g_LogInd.load() && !refused; ++n) {
      char line[kLogLineSize];
      LogReadSlot(LogSlotOf(n), line);
      refused = std::strstr(line, "blocks walked") != nullptr;
    }
    EXPECT_TRUE(refused);
  }
}

TEST_F(ShareRecordTest, PictureDuringLiveShareStopsItFirst) {
  ASSERT_NO_FATAL_FAILURE(StartSendingDisplay());
  const std::vector<uint8_t> jpeg = MakeJpeg(64, 48, TJSAMP_420, 0);
  ASSERT_EQ(OxShare_StartShareFromPicture(handle_, jpeg.data(), int(jpeg.size()), 0), 0);
  const size_t frames = Engine().frameCount();
  EXPECT_EQ(Query(handle_).code, SHARE_FRAME_FIRST);
  // The capture thread was joined: no frame follows and the record may be closed.
  EXPECT_EQ(OxShare_StopShare(handle_), 0);
  EXPECT_EQ(Engine().frameCount(), frames);
}

TEST_F(ShareRecordTest, DataChannelPictureStopIsDeferredOnlyEarly) {
  struct Case {
    const char *name;
    uint32_t stopAfterMs;
    int stopResult;
  } cases[] = {{"stopped after 3 s", 3000, 2}, {"stopped after 12 s", 12000, 0}};
  Engine().dcPicture = {320, 240, std::vector<uint8_t>(320 * 240 * 3 / 2, 0x80)};
  const uint8_t piece[] = {1, 2, 3};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Engine().reset();
    EngineClock_SetMs(1000000);
    ASSERT_EQ(OxShare_StartShareFromDC(handle_, piece, sizeof piece), 0);
    ASSERT_EQ(OxShare_StartShareFromDC(handle_, piece, sizeof piece), 0);
    Status s = Query(handle_);
    EXPECT_EQ(s.code, SHARE_FRAME_FIRST);
    EXPECT_EQ(s.sw, 320);
    EngineClock_AdvanceMs(c.stopAfterMs);
    EXPECT_EQ(OxShare_StopShare(handle_), c.stopResult);
    if (c.stopResult == 2) {
      EXPECT_TRUE(Engine().postsOf(MSG_MUCLSHARE_STOP).empty());
      EXPECT_EQ(Query(handle_).code, SHARE_FRAME_NONE);
      const auto stops = Engine().postsOf(MSG_MUCLSHARE_STOP);
      ASSERT_EQ(stops.size(), 1u);
      int32_t value = 0;
      std::memcpy(&value, stops[0].payload.data(), sizeof value);
      EXPECT_EQ(value, 2);
    }
    EXPECT_EQ(Query(handle_).code, SHARE_FRAME_STOPPED);
    EXPECT_EQ(Engine().dcStops, 1);
  }
  EngineClock_UseSystem();
  const uint8_t bad[] = {0};
  EXPECT_EQ(OxShare_StartShareFromDC(handle_, bad, sizeof bad), -1);
}

TEST_F(ShareRecordTest, DataChannelPictureSnapshotWaitsForCompletionAndFitsTheBuffer) {
  // Larger than a display buffer: the snapshot (actual size) is reduced to what it holds.
  Engine().dcPicture = {4096, 2160, std::vector<uint8_t>(size_t(4096) * 2160 * 3 / 2, 0x80)};
  const uint8_t piece[] = {1};
  ASSERT_EQ(OxShare_StartShareFromDC(handle_, piece, sizeof piece), 0);
  ASSERT_EQ(OxShare_StartShareFromDC(handle_, piece, sizeof piece), 0);
  EXPECT_EQ(Query(handle_).code, SHARE_FRAME_FIRST);
  OxShare_SaveFrame(handle_);  // after 2 frames: served once the picture is complete
  for (int i = 0; i < 2; ++i) ASSERT_EQ(OxShare_StartShareFromDC(handle_, piece, sizeof piece), 0);
  EXPECT_EQ(Query(handle_).code, SHARE_FRAME_NEXT);
  ASSERT_EQ(OxShare_StartShareFromDC(handle_, piece, sizeof piece), 0);  // the fifth
  const Status s = Query(handle_);
  EXPECT_EQ(s.code, SHARE_FRAME_SAVE);
  EXPECT_EQ(s.sw, 4096);
  EXPECT_LE(uint64_t(s.w) * uint64_t(s.h), OXSHARE_BUFFER_PIXELS);
  EXPECT_GT(s.w, s.h);
  Engine().dcPicture = {};
}

// The first picture of a picture share shows at any size, the viewer size the start resets
// to included (800 x 592 for a JPEG, 800 x 600 for a data-channel picture).
TEST_F(ShareRecordTest, PictureShareShowsItsFirstPictureAtAnySize) {
  struct Case {
    const char *name;
    bool jpeg;
    int w, h;
  } cases[] = {
      {"data-channel picture of its reset size", false, 800, 600},
      {"data-channel picture of the JPEG reset size", false, 800, 592},
      {"JPEG of the reset size", true, 800, 592},
      {"JPEG one column wider", true, 801, 592},
      {"JPEG one row taller", true, 800, 593},
  };
  const uint8_t piece[] = {1};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each on a call's fresh record.
    ASSERT_EQ(OxShare_CloseShare(handle_), 0);
    handle_ = OxShare_InitShare();
    ASSERT_GE(handle_, 0);
    if (c.jpeg) {
      const std::vector<uint8_t> jpeg = MakeJpeg(c.w, c.h, TJSAMP_420, 0);
      ASSERT_EQ(OxShare_StartShareFromPicture(handle_, jpeg.data(), int(jpeg.size()), 0), 0);
    } else {
      // The grey of the JPEG rows: luma 0x60, neutral chroma.
      std::vector<uint8_t> i420(size_t(c.w) * c.h * 3 / 2, 0x80);
      std::fill(i420.begin(), i420.begin() + ptrdiff_t(size_t(c.w) * c.h), uint8_t(0x60));
      Engine().dcPicture = {c.w, c.h, std::move(i420)};
      ASSERT_EQ(OxShare_StartShareFromDC(handle_, piece, sizeof piece), 0);
    }
    const Status s = Query(handle_);
    EXPECT_EQ(s.code, SHARE_FRAME_FIRST);
    EXPECT_EQ(s.sw, c.w);
    EXPECT_EQ(s.sh, c.h);
    EXPECT_NE(s.pixels, nullptr);
    if (s.pixels != nullptr && s.w > 0 && s.h > 0) {
      const uint8_t *mid = s.pixels + (size_t(s.h / 2) * s.w + s.w / 2) * 4;
      EXPECT_NEAR(mid[1], 0x60, 6);
    }
    // An early stop of a data-channel picture is finished by the viewer's next query.
    if (OxShare_StopShare(handle_) == 2) Query(handle_);
    EXPECT_EQ(Query(handle_).code, SHARE_FRAME_STOPPED);
  }
  Engine().dcPicture = {};
}

// The engine's picture decoder as the share module drives it: the data-channel decoder itself
// and its stop, which is the share service's stop. The other calls stay recorded.
const OxShareEngineOps &PictureEngineOps() {
  static OxShareEngineOps ops = [] {
    OxShareEngineOps o = RecordingOps();
    o.dcShareDecode = DATACHANNEL_DecodeFrame;
    o.dcShareDecodeStop = SHARE_Stop;
    o.dcShareSetDecodeFromJPEG = VUDA_DCShareSetDecodeFromJPEG;
    return o;
  }();
  return ops;
}

class SharePictureEngineTest : public ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    OxShare_SetEngineOps(&PictureEngineOps());
    SHARE_Init();
    DATACHANNEL_ResetDecoder();
  }
  void TearDown() override {
    ShareFixture::TearDown();
    SHARE_Close();
    DATACHANNEL_ResetDecoder();
  }
  // A VP8 key frame of a data-channel picture, as a peer sends it.
  static std::vector<uint8_t> Vp8Picture(int w, int h) {
    std::vector<uint8_t> i420(size_t(w) * h * 3 / 2, 0x80);
    const uint8_t *stream = DATACHANNEL_SendFrame(i420.data(), w, h, w, 4);
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr) return {};
    uint32_t length;
    std::memcpy(&length, stream + 3, 4);
    return std::vector<uint8_t>(stream + DATACHANNEL_ENTRY_HEADER, stream + DATACHANNEL_ENTRY_HEADER + length);
  }
};

// Once a JPEG picture was shown and closed, a peer's VP8 picture shows again: every picture's
// end resets the decoder, not only a data-channel picture's.
TEST_F(SharePictureEngineTest, Vp8PictureShowsAfterAJpegPictureEnded) {
  const std::vector<uint8_t> vp8 = Vp8Picture(320, 240);
  const std::vector<uint8_t> jpeg = MakeJpeg(64, 48, TJSAMP_420, 0);
  EngineClock_SetMs(1000000);
  ASSERT_EQ(OxShare_StartShareFromPicture(handle_, jpeg.data(), int(jpeg.size()), 0), 0);
  EXPECT_EQ(DATACHANNEL_DecodeMode(), DATACHANNEL_DECODE_JPEG);
  ASSERT_EQ(OxShare_StopShare(handle_), 0);
  EXPECT_EQ(DATACHANNEL_DecodeMode(), DATACHANNEL_DECODE_NONE);
  ASSERT_EQ(OxShare_StartShareFromDC(handle_, vp8.data(), int(vp8.size())), 0);
  EXPECT_EQ(Query(handle_).sw, 320);

  // The same when the JPEG picture is closed by the viewer's query: a VP8 picture stopped
  // early leaves its close pending, and a JPEG picture that follows it takes that close.
  ASSERT_EQ(OxShare_StopShare(handle_), 2);
  ASSERT_EQ(OxShare_StartShareFromPicture(handle_, jpeg.data(), int(jpeg.size()), 0), 0);
  EXPECT_EQ(Query(handle_).code, SHARE_FRAME_NONE);
  EXPECT_EQ(Query(handle_).code, SHARE_FRAME_STOPPED);
  EngineClock_UseSystem();
  EXPECT_EQ(DATACHANNEL_DecodeMode(), DATACHANNEL_DECODE_NONE);
  ASSERT_EQ(OxShare_StartShareFromDC(handle_, vp8.data(), int(vp8.size())), 0);
  EXPECT_EQ(Query(handle_).sw, 320);
}

// The engine starts its share, then tells the share module, which finds a VP8 picture on
// screen: the picture gives way and the engine's share goes on.
TEST_F(SharePictureEngineTest, LiveShareStartedOverAVp8PictureKeepsRunning) {
  const std::vector<uint8_t> vp8 = Vp8Picture(320, 240);
  ASSERT_EQ(OxShare_StartShareFromDC(handle_, vp8.data(), int(vp8.size())), 0);
  ASSERT_EQ(SHARE_Start(1, 0, 1, 0), 0);
  ASSERT_EQ(SHARE_isSending(), 1);
  ASSERT_EQ(OxShare_SetSharedWindow(handle_, 0), 0);
  ASSERT_EQ(OxShare_StartShare(handle_, 1), 0);
  EXPECT_EQ(SHARE_isSending(), 1);
  EXPECT_TRUE(WaitFor([] { return Engine().frameCount() > 0; }, std::chrono::milliseconds(30000)));
  EXPECT_EQ(OxShare_StopShare(handle_), 0);
  EXPECT_EQ(SHARE_Stop(), 0);
}

TEST_F(ShareRecordTest, ReceiverPointerIsClampedToTheSharedArea) {
  static std::vector<std::array<int, 3>> calls;
  calls.clear();
  desktop_->setDisplay(1000, 500);
  ASSERT_EQ(OxShare_SetUpdateRemoteMouseCallBack(handle_, [](int x, int y, int p) { calls.push_back({x, y, p}); }), 0);
  ASSERT_NO_FATAL_FAILURE(StartSendingDisplay());
  struct Case {
    int16_t x, y;
    uint32_t flags;
    std::array<int, 3> want;
  } cases[] = {
      {500, 500, 0x08, {500, 250, 3}},
      {5000, -20, 0x08, {1000, 0, 3}},
      {0, 0, 0x02, {-1, -1, 3}},
  };
  for (const Case &c : cases) {
    annotations_t a{};
    a.source = 3;
    a.x = c.x;
    a.y = c.y;
    a.flags = c.flags;
    calls.clear();
    EXPECT_EQ(OxShare_UpdateReceiverPtr(handle_, &a), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.want);
  }
}

// ---- Shareable windows ----

class ShareWindowsTest : public ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    addWindow(11, "Browser", "Meeting room", {0, 0, 1000, 500});
    addWindow(12, "Terminal", "", {10, 10, 100, 50});
    addWindow(13, "Panel", "narrow", {0, 0, 24, 100});
  }
};

TEST_F(ShareWindowsTest, ListWithAndWithoutPattern) {
  const int needed = OxShare_GetVisibleWindows(nullptr, nullptr, 0, 0);
  EXPECT_EQ(needed, 4);
  std::vector<OxShare_Win_t> list(size_t(needed) + 1);
  // With a pattern: only matching windows, no desktop entry.
  EXPECT_EQ(OxShare_GetVisibleWindows(list.data(), "Meeting", needed, 1), 1);
  EXPECT_STREQ(list[0].title, "Browser - Meeting room");
  EXPECT_EQ(list[0].window, 11u);
  EXPECT_EQ(list[0].shareable, 1);
  // No pattern: the window too small for a snapshot is left out, "Desktop" comes last.
  EXPECT_EQ(OxShare_GetVisibleWindows(list.data(), nullptr, needed + 1, 1), 3);
  EXPECT_STREQ(list[1].title, "Terminal");  // no name: the owner alone
  EXPECT_STREQ(list[2].title, "Desktop");
  EXPECT_EQ(list[2].window, 0u);
  EXPECT_EQ(list[2].shareable, 0);
  // The display only.
  EXPECT_EQ(OxShare_GetVisibleWindows(list.data(), nullptr, -1, 1), 1);
  EXPECT_STREQ(list[0].title, "Desktop");
  EXPECT_EQ(list[0].snapshotWidth, 176);
  EXPECT_EQ(list[0].snapshotHeight, 99);
  // Without snapshots every shareable window is listed.
  EXPECT_EQ(OxShare_GetVisibleWindows(list.data(), nullptr, needed + 1, 0), 4);
}

TEST_F(ShareWindowsTest, SnapshotSizes) {
  struct Case {
    const char *name;
    uint64_t window;
    int result, w, h;
  } cases[] = {
      {"1000 x 500 fits in 176 x 88", 11, 0, 176, 88},
      {"100 x 50 kept", 12, 0, 100, 50},
      {"24 x 100 refused", 13, -1, 0, 0},
      {"gone", 99, -1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pixels(176 * 106 * 4);
    int w = 0, h = 0;
    EXPECT_EQ(OxShareSnapshot(c.window, pixels.data(), &w, &h), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    if (c.window == 12) {  // same size: the window's own pixels
      uint32_t px;
      std::memcpy(&px, pixels.data() + (size_t(20) * 100 + 30) * 4, 4);
      EXPECT_EQ(px, platform::SyntheticWindowPixel(12, 30, 20));
    }
  }
  // A double-density window image is scaled from the whole image.
  desktop_->setDisplay(1920, 1080, 2);
  std::vector<uint8_t> pixels(176 * 106 * 4);
  int w = 0, h = 0;
  EXPECT_EQ(OxShareSnapshot(12, pixels.data(), &w, &h), 0);
  EXPECT_EQ(w, 100);
}

// On the synthetic desktop a native view is a listed window or nothing: an unknown view gets
// a number that is neither a window nor the whole display.
TEST_F(ShareWindowsTest, NativeViewGivesItsListedWindow) {
  struct Case {
    const char *name;
    uint64_t view, window;
  } cases[] = {
      {"listed window", 12, 12},
      {"unknown view", 99, OXSHARE_NO_WINDOW},
      {"no view", 0, OXSHARE_NO_WINDOW},
      {"the unknown value itself", OXSHARE_NO_WINDOW, OXSHARE_NO_WINDOW},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OxShare_NativeWindowInfoForSingleWindow(c.view), c.window);
  }
  std::vector<uint8_t> pixels(176 * 106 * 4);
  int w = 0, h = 0;
  EXPECT_EQ(OxShareSnapshot(OXSHARE_NO_WINDOW, pixels.data(), &w, &h), -1);
}

TEST_F(ShareWindowsTest, BoundsBrowserAndMouse) {
  addWindow(14, "Dock", "floating", {0, 0, 300, 300}, 8);
  addWindow(15, "Browser", "Meeting two", {0, 0, 300, 300});
  OxShareRect r{};
  EXPECT_EQ(OxShareUtil_GetWindowSize(12, &r), 0);
  EXPECT_EQ(r.width, 100);
  EXPECT_EQ(OxShareUtil_GetWindowSize(14, &r), -1);  // not a normal window
  EXPECT_EQ(OxShareUtil_GetWindowSize(99, &r), -1);
  EXPECT_EQ(OxShare_GetBrowserHandle("Meeting"), 11u);  // front-most first
  EXPECT_EQ(OxShare_GetBrowserHandle("Browser"), 0u);   // names only, not owners
  desktop_->setMouseLocation(12.7, 30.2);
  int x = 0, y = 0;
  OxShare_GetMousePos(&x, &y);
  EXPECT_EQ(x, 12);
  EXPECT_EQ(y, 30);
}

}  // namespace
