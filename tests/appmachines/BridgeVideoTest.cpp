// The engine's video callback driving the call's video records: which direction starts
// the camera, the send and play threads, the window's drop of the remote picture, and the
// call's end closing it all.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "FakeLinks.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/VudaBridge.h"
#include "app/VudaBridgeVideo.h"
#include "app/CallSession.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "gui/AnnotationText.h"
#include "media/OxMedia.h"
#include "platform/Camera.h"
#include "vuda/codec/video_codec.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using apptest::FakeLinks;

std::atomic<int> g_dropped{0};
int Display(void *, OxMediaVideoParams_t *block, int index, void *) {
  if (index == -1 && block == &CallVideoParams) ++g_dropped;
  return 0;
}

// Counts the local previews (index -2) in the std::atomic<int> at `ctx`, each picture given
// back unused.
int CountPreview(void *ctx, OxMediaVideoParams_t *b, int index, void *) {
  if (index != -2) return 0;
  ++*static_cast<std::atomic<int> *>(ctx);
  int i = -2, w = 0, h = 0;
  uint8_t *pixels = nullptr;
  OxMediaVideo_GetFrameStatus(b, &i, &pixels, &w, &h);
  OxMediaVideo_ClearFrameStatus(b, pixels);
  return 0;
}

bool LogHas(uint64_t mark, const std::string &text) {
  char line[kLogLineSize];
  for (uint64_t n = mark, end = g_LogInd.load(); n < end; ++n) {
    LogReadSlot(LogSlotOf(n), line);
    if (text == line) return true;
  }
  return false;
}

class BridgeVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    LogStoreResetForTest();
    GlobalParams_Clear();
    GlobalParams.maxFrameSize[0] = 1280;
    GlobalParams.maxFrameSize[1] = 720;
    GlobalParams.localVideoProfile = 1;
    ASSERT_EQ(OxMedia_Init(0), 0);
    camera_ = std::make_unique<platform::SyntheticCamera>();
    OxMediaVideo_SetCameraBackend(camera_.get());
    OxMediaVideo_ResetProfiles();
    OxMediaVideo_InitVideoDetection();
    OxMediaVideo_TestWebcam();
    g_dropped = 0;
  }
  void TearDown() override {
    vuda_VideoCallEnded();
    OxMediaVideo_SetCameraBackend(nullptr);
    OxMedia_Deinit();
  }
  // The direction bits each post to callSM carried, in order.
  std::vector<std::pair<int, int>> Posts() {
    std::vector<std::pair<int, int>> out;
    for (const apptest::Posted &p : links_.queue) {
      int mode = -1;
      if (p.payload.size() == sizeof mode) std::memcpy(&mode, p.payload.data(), sizeof mode);
      EXPECT_EQ(p.dest, SM_ID_CALLSM);
      out.emplace_back(p.message, mode);
    }
    links_.queue.clear();
    return out;
  }

  FakeLinks links_;
  std::unique_ptr<platform::SyntheticCamera> camera_;
};

TEST_F(BridgeVideo, DirectionsStartAndStopTheirParts) {
  vuda_VideoCallCreated();
  EXPECT_EQ(CallVideoParams.previewWidth, 208 | OXMEDIA_PREVIEW_MARK);
  EXPECT_EQ(CallVideoParams.camera, &OxMediaVideo_CameraParams);
  CallVideoParams.displayCallback = Display;
  struct Step {
    const char *name;
    int code, parameter;
    int mode;         // CallVideoParams' direction bits after the step
    int camera;       // the call started the camera
    int posted;       // message to callSM, 0: none
    int dropped;      // the window was told to drop the remote picture (total)
    bool remoteReset; // the remote picture's size is forgotten
    bool unpaused;
  } steps[] = {
      {"receive only: no camera", VIDEO_START, 2, 2, 0, MSG_MUCLVIDEO_START, 0, false, false},
      {"send too: the camera starts", VIDEO_START, 1, 3, 1, MSG_MUCLVIDEO_START, 0, false, false},
      {"a running direction again: only the report", VIDEO_START, 3, 3, 1, MSG_MUCLVIDEO_START, 0, false, false},
      {"other codes only log", VIDEO_PROFILE, 3, 3, 1, 0, 0, false, false},
      {"receive stops: the window drops the picture", VIDEO_STOP, 2, 1, 1, MSG_MUCLVIDEO_STOP, 1, true, false},
      {"receive again stopped: nothing to drop", VIDEO_STOP, 2, 1, 1, MSG_MUCLVIDEO_STOP, 1, false, false},
      {"send stops: the camera keeps running", VIDEO_STOP, 0x101, 0, 1, MSG_MUCLVIDEO_STOP, 1, false, true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    const uint64_t mark = g_LogInd.load();
    CallVideoParams.lastSourceWidth = 640;
    GlobalParams.remoteFrameSize[0] = 640;
    CallVideoParams.paused = 2;
    const bool running = videoinitialized != 0;  // the first start prepares the block afresh
    EXPECT_EQ(VideoCB(s.code, s.parameter), 0);
    EXPECT_EQ(CallVideoParams.mode & 3, s.mode);
    EXPECT_EQ(CallVideoParams.captureStarted, s.camera);
    EXPECT_EQ(g_dropped, s.dropped);
    const auto posts = Posts();
    if (s.posted) {
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].first, s.posted);
      EXPECT_EQ(posts[0].second, s.parameter & 3);
      EXPECT_TRUE(LogHas(mark, std::string("REPORT_OXSM : VideoCB : cmd:") +
                                   (s.code == VIDEO_START ? "VIDEO_START" : "VIDEO_STOP") +
                                   ", param:" + std::to_string(s.parameter)));
    } else {
      EXPECT_TRUE(posts.empty());
    }
    if (running) {
      EXPECT_EQ(CallVideoParams.lastSourceWidth, s.remoteReset ? 0 : 640);
    }
    EXPECT_EQ(GlobalParams.remoteFrameSize[0], s.remoteReset ? 0 : 640);
    EXPECT_EQ(CallVideoParams.paused, s.unpaused ? 0 : 2);
  }
  EXPECT_EQ(videoinitialized, 1);
  EXPECT_TRUE(CallVideoParams.sendThread.joinable());
  EXPECT_EQ(OxMediaVideo_CameraParams.capturing, 1);

  // The call's end closes the threads and stops the camera the call started.
  vuda_VideoCallEnded();
  EXPECT_EQ(videoinitialized, 0);
  EXPECT_FALSE(CallVideoParams.sendThread.joinable());
  EXPECT_FALSE(CallVideoParams.playThread.joinable());
  EXPECT_EQ(OxMediaVideo_CameraParams.capturing, 0);
  EXPECT_FALSE(iscamrunning());
}

// The engine stops the call's video on its state-machine thread while the call's end comes
// on the call callback thread: the end waits for the stop in progress. Closing the module
// under it freed the decoder lock the stop still used, and the stop then waited on it for
// ever (the engine's close hung joining that thread).
TEST_F(BridgeVideo, CallEndWaitsForAVideoStopInProgress) {
  vuda_VideoCallCreated();
  struct Gate {
    std::atomic<std::thread::id> stopper{};
    std::atomic<bool> inside{false}, release{false};
  } gate;
  // The stop tells the window to drop the remote picture: it stays there until released.
  CallVideoParams.displayContext = &gate;
  CallVideoParams.displayCallback = [](void *ctx, OxMediaVideoParams_t *, int index, void *) {
    auto *g = static_cast<Gate *>(ctx);
    if (index != -1 || std::this_thread::get_id() != g->stopper.load()) return 0;
    g->inside = true;
    while (!g->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  };
  VideoCB(VIDEO_START, 3);
  ASSERT_EQ(videoinitialized, 1);
  auto within = [](std::chrono::milliseconds limit, auto done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  std::thread stop([&] {
    gate.stopper = std::this_thread::get_id();
    VideoCB(VIDEO_STOP, 3);
  });
  const bool stopping = within(std::chrono::seconds(10), [&] { return gate.inside.load(); });
  EXPECT_TRUE(stopping);
  std::thread end([] { vuda_VideoCallEnded(); });
  // Given time to start, the end has not begun closing the module under the stop.
  if (stopping) {
    EXPECT_FALSE(within(std::chrono::milliseconds(300), [] { return CallVideoParams.active == 0; }));
  }
  gate.release = true;
  stop.join();
  end.join();
  EXPECT_EQ(videoinitialized, 0);
  EXPECT_FALSE(CallVideoParams.playThread.joinable());
  EXPECT_EQ(OxMediaVideoDecodeMutex, nullptr);
}

// The engine's decoder with nothing to decode: the play thread's waits for a picture time
// out, as in a call whose far camera is off.
const VideoCodecOps kNoPictures = {
    [](int) { return 0; },
    [](int, int, int, int) { return 0; },
    [](int) { return 0; },
    [](const VideoPicture *, uint8_t *, int, int, uint8_t *, int *, int) { return 0; },
    [](const uint8_t *, int, int *) { return -1; },
    [](const uint8_t *, int, uint8_t *, int) { return -1; },
    [](int, const uint8_t *, int, VideoPicture *, int) { return -1; },
    [] {},
};

// Receiving stops while the play thread waits for pictures: the stop and the play thread's
// quiet passes both forget the far picture's size, each under the decoder lock (run under
// the thread sanitizer, which reports them when the stop writes after its unlock).
TEST_F(BridgeVideo, ReceiveStopForgetsThePictureSizeUnderTheDecoderLock) {
  VideoHooks hooks{};
  VID_SetHooks(&hooks);
  ASSERT_EQ(VID_Init(), 0);
  struct Decoder {
    ~Decoder() {
      VID_Stop(VIDMODE_RECV);
      VID_Close();
      VID_SetHooks(nullptr);
    }
  } decoder;
  ASSERT_EQ(VID_SetupCodecOps(0, &kNoPictures), 0);
  ASSERT_EQ(VID_Start(VIDMODE_RECV, 0), 0);
  vuda_VideoCallCreated();
  VideoCB(VIDEO_START, 2);
  VideoCB(VIDEO_STOP, 2);
  // Nothing to wait for: the play thread makes a quiet pass after each timed-out wait
  // (50 ms), and the sanitizer judges the accesses.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  OxMediaVideo_LockDecode(0);
  const int width = CallVideoParams.lastSourceWidth, remoteWidth = GlobalParams.remoteFrameSize[0];
  OxMediaVideo_UnlockDecode(0);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(remoteWidth, 0);
  vuda_VideoCallEnded();
}

TEST_F(BridgeVideo, CameraPicturesReachTheEncoderSideOnlyWhileSending) {
  vuda_VideoCallCreated();
  std::atomic<int> previews{0};
  CallVideoParams.displayContext = &previews;
  CallVideoParams.displayCallback = CountPreview;
  VideoCB(VIDEO_START, 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (previews < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(previews, 3);
  VideoCB(VIDEO_STOP, 1);
  const int stopped = previews;
  // The camera runs on; its pictures are given back unused.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(previews, stopped);
  EXPECT_TRUE(iscamrunning());
}

// A profile change while sending is off takes effect as sending resumes: the camera is
// switched to the new capture size at once, not when the send thread's silence time-out
// (made long here) would restart it.
TEST_F(BridgeVideo, PicturesFlowWithinHalfASecondOfResumingAfterAProfileChange) {
  OxMediaVideo_SetSilenceWaitMs(20000);
  vuda_VideoCallCreated();
  std::atomic<int> previews{0};
  CallVideoParams.displayContext = &previews;
  CallVideoParams.displayCallback = CountPreview;
  auto waitForPreviews = [&](int count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (previews < count && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return previews >= count;
  };
  // Profile 1 is landscape from the 640 x 480 capture, 4 portrait from the 1280 x 720 one.
  // Chosen before the video's first start, it needs no restart: the start takes it.
  const uint64_t mark = g_LogInd.load();
  ASSERT_EQ(vuda_VideoChangeProfile(1), 0);
  VideoCB(VIDEO_START, 1);
  ASSERT_TRUE(waitForPreviews(3, std::chrono::seconds(10)));
  EXPECT_FALSE(LogHas(mark, "REPORT_OXMEDIA : OxMediaVideo_SendStream: restarting video chain\n"));
  for (int profile : {4, 1}) {
    SCOPED_TRACE(profile);
    VideoCB(VIDEO_STOP, 1);
    ASSERT_EQ(vuda_VideoChangeProfile(profile), 0);
    const int before = previews;
    const auto resumed = std::chrono::steady_clock::now();
    VideoCB(VIDEO_START, 1);
    EXPECT_TRUE(waitForPreviews(before + 1, std::chrono::seconds(10)));
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed);
    EXPECT_LT(gap.count(), 500);
    EXPECT_EQ(CallVideoParams.restartRequest.load(), 0);
  }
  VideoCB(VIDEO_STOP, 1);
  OxMediaVideo_SetSilenceWaitMs(0);
}

}  // namespace

namespace {

struct WindowSeen {
  std::vector<std::pair<void *, int>> frames;
  std::vector<std::string> subtitles;
};
WindowSeen g_seen;
int WindowDisplay(void *window, OxMediaVideoParams_t *, int flag, void *) {
  g_seen.frames.emplace_back(window, flag);
  return 0;
}
void WindowSubtitles(void *window, char *text, char *, int pid) {
  g_seen.subtitles.push_back(std::to_string(reinterpret_cast<uintptr_t>(window)) + " " + std::to_string(pid) + " " + text);
}

// Pictures and subtitles reach the window of the moment, and nothing reaches one that was
// detached (the call window is deleted right after) or replaced.
TEST_F(BridgeVideo, PicturesAndSubtitlesReachOnlyTheAttachedWindow) {
  int a = 0, b = 0;
  struct Case {
    const char *name;
    void *attach;
    void *detach;  // after attaching; the sentinel `none` skips it
    void *expected;
  };
  void *const none = &g_seen;
  const Case cases[] = {
      {"attached", &a, none, &a},
      {"detached", &a, &a, nullptr},
      {"another window's detach leaves it", &a, &b, &a},
      {"detach of every window", &a, nullptr, nullptr},
      {"none attached", nullptr, none, nullptr},
  };
  vuda_SetWindowCallbacks({WindowDisplay, WindowSubtitles});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vuda_VideoCallCreated();
    ASSERT_NE(CallVideoParams.displayCallback, nullptr);
    vuda_VideoUpdateCallBack(c.attach);
    if (c.detach != none) vuda_VideoDetachWindow(c.detach);
    g_seen = {};
    CallVideoParams.displayCallback(CallVideoParams.displayContext, &CallVideoParams, 0, nullptr);
    char line[] = "MVST07:hello";
    OxMedia_HandleInBandMsg(line, int(sizeof line - 1));
    if (c.expected == nullptr) {
      EXPECT_TRUE(g_seen.frames.empty());
      EXPECT_TRUE(g_seen.subtitles.empty());
    } else {
      EXPECT_EQ(g_seen.frames, (std::vector<std::pair<void *, int>>{{c.expected, 0}}));
      EXPECT_EQ(g_seen.subtitles,
                std::vector<std::string>{std::to_string(reinterpret_cast<uintptr_t>(c.expected)) + " 7 hello"});
    }
  }
  vuda_VideoDetachWindow(nullptr);
  vuda_SetWindowCallbacks({});
  // Without the window's callbacks a new call's block has no display callback at all.
  vuda_VideoCallCreated();
  EXPECT_EQ(CallVideoParams.displayCallback, nullptr);
}

}  // namespace

namespace {

// Requested display sizes: the self view's size is marked for the send thread once per
// change; stream entries fill their slot (and the main one with the main flag); indexes the
// tables do not hold are skipped.
TEST_F(BridgeVideo, DisplaySizesGoToTheirSlotsOnly) {
  vuda_VideoCallCreated();
  OxMediaVideoParams_t &v = CallVideoParams;
  const int self = -2, flag0 = 0;
  const uint32_t w = 320, h = 180;
  vuda_SetVideoSize(1, &self, &flag0, &w, &h);
  EXPECT_EQ(v.previewWidth.load(), int(320 | OXMEDIA_PREVIEW_MARK));
  // Taken by the send thread: the same size again changes nothing.
  v.previewWidth = 320;
  v.previewHeight = 180;
  vuda_SetVideoSize(1, &self, &flag0, &w, &h);
  EXPECT_EQ(v.previewWidth.load(), 320);

  const int indexes[] = {0, 3, -1, 257, 100000};
  const int mains[] = {0, 1, 1, 1, 1};
  const uint32_t widths[] = {640, 400, 1, 2, 3}, heights[] = {360, 300, 1, 2, 3};
  v.targetWidth[256] = 0;
  vuda_SetVideoSize(5, indexes, mains, widths, heights);
  EXPECT_EQ(v.targetWidth[0], 640);
  EXPECT_EQ(v.targetHeight[0], 360);
  EXPECT_EQ(v.targetWidth[3], 400);
  EXPECT_EQ(v.targetWidth[256], 400);
  EXPECT_EQ(v.targetHeight[256], 300);
  vuda_SetVideoSize(5, nullptr, mains, widths, heights);  // no crash, nothing stored
}

TEST_F(BridgeVideo, ProfileChangesStoreAcceptedProfilesOnly) {
  vuda_VideoCallCreated();
  OxMediaVideoParams_t &v = CallVideoParams;
  GlobalParams.portraitMode = 0;
  struct Case {
    int profile;
    int result;
  };
  const Case cases[] = {{-1, -1}, {OXMEDIA_VIDEO_PROFILES, -1}, {1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.profile);
    const int before = v.profile;
    EXPECT_EQ(vuda_VideoChangeProfile(c.profile), c.result);
    EXPECT_EQ(v.profile, c.result == 0 ? c.profile : before);
  }
  int w = 0, h = 0;
  ASSERT_EQ(OxMediaVideo_CheckProfile(1, &w, &h), 0);
  EXPECT_EQ(v.sendWidth, w);
  EXPECT_EQ(GlobalParams.portraitMode, w < h ? 1 : 0);

  vuda_PauseSendVideo(7);
  EXPECT_EQ(v.paused.load(), 2);
  EXPECT_EQ(vuda_isVideoPaused(), 1);
  vuda_PauseSendVideo(0);
  EXPECT_EQ(vuda_isVideoPaused(), 0);
}

// Each side follows the orientation of the picture it receives, but a portrait profile its
// page asked for stays: two sides whose calls start in different orientations must settle
// instead of taking each other's at the same moment, over and over.
TEST_F(BridgeVideo, PortraitFollowsThePeerAndSettles) {
  vuda_VideoCallCreated();
  OxMediaVideoParams_t &v = CallVideoParams;
  int lw = 0, lh = 0, pw = 0, ph = 0;
  ASSERT_EQ(OxMediaVideo_CheckProfile(1, &lw, &lh), 0);
  ASSERT_EQ(OxMediaVideo_CheckProfile(4, &pw, &ph), 0);
  ASSERT_GT(lw, lh);
  ASSERT_LT(pw, ph);
  struct Side {
    int pageProfile;  // what the page asked for (startup profile or a profile command)
    int profile;      // what is sent
    int seen;         // the profile of the peer's picture decoded last; 0: none yet
  };
  // A side checks when the picture it decodes changes size (and at the first picture), with
  // the bridge's records.
  const auto decode = [&](Side &self, int peerProfile) {
    if (peerProfile == self.seen) return;
    self.seen = peerProfile;
    GlobalParams.localVideoProfile = self.pageProfile;
    v.profile = self.profile;
    GlobalParams.remoteFrameSize[0] = peerProfile == 4 ? pw : lw;
    GlobalParams.remoteFrameSize[1] = peerProfile == 4 ? ph : lh;
    vuda_CheckAutoPortraitProfile();
    self.profile = v.profile;
  };
  struct Case {
    const char *name;
    Side a, b;
    int settled;  // the profile both send in the end
  };
  const Case cases[] = {
      {"page kept portrait from an earlier call, peer landscape", {4, 4, 0}, {1, 1, 0}, 4},
      {"both pages landscape", {1, 1, 0}, {1, 1, 0}, 1},
      {"both pages portrait", {4, 4, 0}, {4, 4, 0}, 4},
      // The peer's page went back to landscape after this side had followed its portrait.
      {"a side that followed portrait goes back with its peer", {1, 4, 4}, {1, 1, 4}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Side a = c.a, b = c.b;
    int switches = 0;
    for (int round = 0; round < 6; ++round) {
      // Both decode the other's latest picture at the same moment.
      const int sentA = a.profile, sentB = b.profile;
      decode(a, sentB);
      decode(b, sentA);
      switches += (a.profile != sentA) + (b.profile != sentB);
    }
    EXPECT_EQ(a.profile, c.settled);
    EXPECT_EQ(b.profile, c.settled);
    EXPECT_LE(switches, 1);
  }
  // No decoded picture yet: nothing to follow.
  GlobalParams.localVideoProfile = 1;
  v.profile = 1;
  GlobalParams.remoteFrameSize[0] = 0;
  GlobalParams.remoteFrameSize[1] = 0;
  EXPECT_EQ(vuda_CheckAutoPortraitProfile(), 0);
  EXPECT_EQ(v.profile, 1);
}

// The preview runs the camera and the send side only, and its stop ends it like a call.
TEST_F(BridgeVideo, PreviewStartsSendingOnlyAndItsStopEndsLikeACall) {
  vuda_StartVideoPreview();
  EXPECT_EQ(CallVideoParams.mode.load(), 1);
  EXPECT_EQ(videoinitialized.load(), 1);
  EXPECT_EQ(CallVideoParams.captureStarted, 1);
  vuda_StopVideoPreview();
  EXPECT_EQ(videoinitialized.load(), 0);
  EXPECT_EQ(CallVideoParams.captureStarted, 0);
  bool sizeWide = false, ended = false;
  for (const apptest::Posted &p : links_.queue) {
    if (p.message == MSG_OXGUI_SIZEWIDE) sizeWide = true;
    if (p.message == MSG_MUCLCALL_STATUS && p.payload.size() == 4) {
      int32_t code = 0;
      std::memcpy(&code, p.payload.data(), 4);
      ended = code == CALLSTATUS_ENDED;
    }
  }
  EXPECT_TRUE(sizeWide);
  EXPECT_TRUE(ended);
}

}  // namespace

namespace {

TEST(BridgeCollimator, StoredIn256thsRoundedHalfAwayFromZero) {
  const struct {
    float area, ratio;
    int32_t a, r;
  } cases[] = {
      {0.5f, -0.5f, 128, -128},
      {1.001f, 0.0f, 256, 0},
      {-1.001f, 1.0f, -256, 256},
      {1e30f, -1e30f, INT32_MAX, INT32_MIN},
      {std::nanf(""), 2.0f, 0, 512},
  };
  for (const auto &c : cases) {
    vuda_SetVideoCollimator(c.area, c.ratio);
    EXPECT_EQ(CallVideoCollimator[0].load(), c.a) << c.area;
    EXPECT_EQ(CallVideoCollimator[1].load(), c.r) << c.ratio;
  }
}

std::vector<std::pair<void *, uint16_t>> g_annotated;
int AnnotationDisplay(void *window, OxMediaVideoParams_t *, int flag, void *annotation) {
  if (annotation != nullptr && flag == 0)
    g_annotated.emplace_back(window, static_cast<annotations_t *>(annotation)->itemId);
  return 0;
}

// A received annotation goes to the call window without a share, and nowhere during one
// (the share's own windows draw those).
TEST_F(BridgeVideo, AnnotationsReachTheWindowOutsideAShare) {
  int window = 0;
  GlobalParams.annotationFlags = 0x02;
  vuda_SetWindowCallbacks({AnnotationDisplay, nullptr});
  vuda_VideoCallCreated();
  vuda_VideoUpdateCallBack(&window);
  annotations_t record{};
  record.source = 1;
  record.itemId = 42;
  char text[512];
  ASSERT_GT(annotation_encode(&record, text, sizeof text), 0);
  for (uint8_t share : {0, 1}) {
    SCOPED_TRACE(int(share));
    ShareOngoing = share;
    g_annotated.clear();
    OxMedia_HandleInBandMsg(text, int(std::strlen(text)));
    if (share == 0)
      EXPECT_EQ(g_annotated, (std::vector<std::pair<void *, uint16_t>>{{&window, 42}}));
    else
      EXPECT_TRUE(g_annotated.empty());
  }
  ShareOngoing = 0;
  vuda_VideoDetachWindow(nullptr);
  vuda_SetWindowCallbacks({});
}

}  // namespace

namespace {

// Stands in for LuclSM: the in-band texts handed to the page, in order.
class InbandPage : public SM {
 public:
  InbandPage() : SM(0) {}
  int message(int msg, void *payload) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (msg == MSG_LUCL_SENDSTATUS) {
      auto status = std::make_unique<msg_Lucl_t>();  // the ring's payloads are unaligned
      std::memcpy(status.get(), payload, sizeof *status);
      if (status->type == lucl_InbandReceived) texts_.emplace_back(status->body.inbandreceived.message);
    } else if (msg == MSG_LUCL_START) {
      ++barriers_;
    }
    return 0;
  }
  // What the page received of everything posted before the call.
  std::vector<std::string> Drain() {
    int want;
    {
      std::lock_guard<std::mutex> g(mutex_);
      want = barriers_ + 1;
    }
    Oxbo_SendMessage(SM_ID_LUCLSM, MSG_LUCL_START, nullptr, 0);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      std::lock_guard<std::mutex> g(mutex_);
      if (barriers_ >= want) return std::exchange(texts_, {});
    }
    ADD_FAILURE() << "the message engine did not deliver the barrier";
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  int barriers_ = 0;
};

class IdleGsm : public SM {
 public:
  IdleGsm() : SM(0) {}
};

struct SubtitleSeen {
  void *window;
  std::string text, name;
  int value;
  bool operator==(const SubtitleSeen &) const = default;
};
std::vector<SubtitleSeen> g_lines;
void RecordLine(void *window, char *text, char *name, int value) {
  g_lines.push_back({window, text != nullptr ? text : "(null)", name != nullptr ? name : "(null)", value});
}

using Entry = std::pair<uint8_t, std::string>;

// A participant list as the engine hands it to CallCB: count byte, then per entry index,
// flags, 16-bit name length and name, 16-bit uid length and uid.
std::vector<uint8_t> ListBytes(const std::vector<Entry> &entries) {
  std::vector<uint8_t> b = {uint8_t(entries.size())};
  for (const Entry &e : entries) {
    const std::string &n = e.second;
    b.insert(b.end(), {e.first, 0, uint8_t(n.size()), uint8_t(n.size() >> 8)});
    b.insert(b.end(), n.begin(), n.end());
    b.insert(b.end(), {1, 0, 'u'});
  }
  return b;
}

class BridgeSubtitles : public BridgeVideo {
 protected:
  void SetUp() override {
    BridgeVideo::SetUp();
    ASSERT_EQ(OxboEngineInit(&gsm_), 0);
    OxboEngineWatchDogDisable();
    OxboEngine_RegisterSM(SM_ID_LUCLSM, &page_);
    vuda_SetWindowCallbacks({WindowDisplay, RecordLine});
    vuda_VideoUpdateCallBack(&window_);
    g_lines.clear();
  }
  void TearDown() override {
    vuda_VideoDetachWindow(nullptr);
    vuda_SetWindowCallbacks({});
    OxboEngineClose();
    BridgeVideo::TearDown();
  }
  void List(const std::vector<Entry> &entries) {
    std::vector<uint8_t> data = ListBytes(entries);
    CallCB(CONFERENCE_PARTICIPANTLIST, 0, int(entries.size()), data.data());
    for (const apptest::Posted &p : links_.queue)
      if (p.message == MSG_OXMVS_CONFERENCE_EVENT) {
        ConferenceEvent e;
        std::memcpy(&e, p.payload.data(), sizeof e);
        std::free(e.u.list.list);
      }
    links_.queue.clear();
  }

  IdleGsm gsm_;
  InbandPage page_;
  int window_ = 0;
};

// The speaker's kept name and the whole value reach the window (the kind marks an interim
// line); the page gets the lines that are not interim. Names live for the call only.
TEST_F(BridgeSubtitles, LinesCarryTheSpeakersNameAndTheWholeValue) {
  const std::string longName(200, 'n');
  struct Case {
    const char *name;
    std::vector<std::vector<Entry>> lists;
    bool newCallAfter;
    const char *inband;
    const char *text;
    std::string speaker;
    int value;
    std::vector<std::string> page;
  };
  const Case cases[] = {
      {"final line", {{{3, "Bob"}}}, false, "MVST03:hello", "hello", "Bob", 3, {"MVST03:hello"}},
      {"interim line keeps its kind", {{{3, "Bob"}}}, false, "MVST23:hel", "hel", "Bob", 515, {}},
      {"kind 1", {{{3, "Bob"}}}, false, "MVST13:hi", "hi", "Bob", 259, {"MVST13:hi"}},
      {"quoted name as kept", {{{2, "\"Al\""}, {3, "Bob"}}}, false, "MVST02:x", "x", "Al", 2, {"MVST02:x"}},
      {"long name as kept (127 bytes)", {{{4, longName}}}, false, "MVST04:x", "x", longName.substr(0, 127), 4,
       {"MVST04:x"}},
      {"index 0", {{{0, "Zero"}}}, false, "MVST00:x", "x", "Zero", 0, {"MVST00:x"}},
      {"index 31, the last kept", {{{31, "Last"}}}, false, "MVST031:x", "x", "Last", 31, {"MVST031:x"}},
      {"index 32 is not kept", {{{32, "Over"}}}, false, "MVST032:x", "x", "", 32, {"MVST032:x"}},
      {"speaker not in the list", {{{3, "Bob"}}}, false, "MVST05:x", "x", "", 5, {"MVST05:x"}},
      {"a later list renames", {{{3, "Bob"}}, {{3, "Carol"}}}, false, "MVST03:x", "x", "Carol", 3, {"MVST03:x"}},
      {"a new call forgets", {{{3, "Bob"}}}, true, "MVST03:x", "x", "", 3, {"MVST03:x"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CallCB(CALL_CREATED, 0, 0, nullptr);
    links_.queue.clear();
    for (const auto &list : c.lists) List(list);
    if (c.newCallAfter) {
      CallCB(CALL_CREATED, 0, 0, nullptr);
      links_.queue.clear();
    }
    g_lines.clear();
    OxMedia_HandleInBandMsg(c.inband, int(std::strlen(c.inband)));
    EXPECT_EQ(g_lines, (std::vector<SubtitleSeen>{{&window_, c.text, c.speaker, c.value}}));
    EXPECT_EQ(page_.Drain(), c.page);
  }
}

}  // namespace
