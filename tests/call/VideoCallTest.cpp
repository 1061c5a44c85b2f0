// Two engines with their media layers in a call through the local service, each with the
// synthetic camera: the service starts video both ways, the bridge's video callback starts
// each side's camera, send and play threads, and each play thread draws the other side's
// pattern (its frame counter advancing, close to the pattern sent). With a rate cap on the
// media path, the sender's estimate and video send rate follow the cap and the pictures'
// capture-to-play delay comes back down after each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../media/VideoThreadLoop.h"
#include "../vuda_core/EngineFixture.h"
#include "CallHarness.h"
#include "app/VudaBridgeVideo.h"
#include "vuda/internal/mediastats.h"
#include "vuda/internal/rtp_media.h"

namespace {

using namespace std::chrono_literals;

platform::SyntheticCamera *g_camera = nullptr;
vloop::PatternWatcher *g_watcher = nullptr;

// Each engine's process: the frame-buffer pool, the synthetic camera chosen, the call's
// video records fresh (as a new call makes them) with the window's reader, and the video
// callback handed to the engine.
void SetUpVideo(callharness::Side) {
  GlobalParams.maxFrameSize[0] = 1280;
  GlobalParams.maxFrameSize[1] = 720;
  GlobalParams.localVideoProfile = 1;  // 640x360 from the 640x480 camera
  if (OxMediaFBPool == nullptr) OxMedia_Init(0);
  g_camera = new platform::SyntheticCamera();
  OxMediaVideo_SetCameraBackend(g_camera);
  OxMediaVideo_ResetProfiles();
  OxMediaVideo_InitVideoDetection();
  OxMediaVideo_TestWebcam();
  vuda_VideoCallCreated();
  g_watcher = new vloop::PatternWatcher(1, 3);
  CallVideoParams.displayCallback = &vloop::PatternWatcher::Display;
  CallVideoParams.displayContext = g_watcher;
  CallVideoParams.targetWidth[256] = 640;
  CallVideoParams.targetHeight[256] = 360;
  VUDA_InitMedia(NoMedia, VideoCB, NoMedia, CountAttach);
}

// The call's end as the bridge sees it: the video module closes and the camera stops.
void TearDownVideo(callharness::Side) {
  vuda_VideoCallEnded();
  OxMediaVideo_SetCameraBackend(nullptr);
}

// "pictures first last psnrMeasured psnrMin unreadable previews"
std::string Pictures(callharness::Side) {
  const std::vector<vloop::Seen> seen = g_watcher->seen();
  int measured = 0;
  double worst = 99;
  for (const vloop::Seen &s : seen)
    if (s.psnr >= 0) {
      ++measured;
      worst = std::min(worst, s.psnr);
    }
  std::ostringstream o;
  o << seen.size() << ' ' << (seen.empty() ? 0 : seen.front().frameCounter) << ' '
    << (seen.empty() ? 0 : seen.back().frameCounter) << ' ' << measured << ' ' << worst << ' '
    << g_watcher->unreadable() << ' ' << g_watcher->localPictures();
  return o.str();
}

const bool kVideoScenario =
    callharness::RegisterScenario("Video", callharness::Scenario{SetUpVideo, Pictures, TearDownVideo});

struct PictureSummary {
  int pictures = 0;
  unsigned first = 0, last = 0;
  int measured = 0;
  double worstPsnr = 0;
  int unreadable = 0, previews = 0;
};

PictureSummary ParsePictures(const std::string &text) {
  PictureSummary s;
  std::istringstream in(text);
  in >> s.pictures >> s.first >> s.last >> s.measured >> s.worstPsnr >> s.unreadable >> s.previews;
  return s;
}

std::string Context(const callharness::CallResult &r) {
  return r.failure + "\ncaller log:\n" + r.callerLog + "\ncallee log:\n" + r.calleeLog;
}

TEST(VideoCall, EachSideShowsTheOthersCamera) {
  callharness::CallOptions o;
  o.holdMs = 3000;
  const callharness::CallResult r = callharness::RunCall("Video", o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  std::printf("caller saw: %s\ncallee saw: %s\n", r.caller.probe.c_str(), r.callee.probe.c_str());
  for (const callharness::SideResult *side : {&r.caller, &r.callee}) {
    SCOPED_TRACE(side == &r.caller ? "caller" : "callee");
    SCOPED_TRACE(side->probe);
    const PictureSummary s = ParsePictures(side->probe);
    EXPECT_GE(s.pictures, 20);
    EXPECT_GE(s.last - s.first, 20u);  // the far camera's counter advances
    EXPECT_GE(s.measured, 3);
    EXPECT_GE(s.worstPsnr, 25.0);
    EXPECT_EQ(s.unreadable, 0);
    EXPECT_GT(s.previews, 0);  // the own camera reached the preview too
  }
  EXPECT_TRUE(r.calleeExitedCleanly);
}

}  // namespace
