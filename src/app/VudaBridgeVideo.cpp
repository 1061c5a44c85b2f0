#include "app/VudaBridgeVideo.h"

#include <mutex>
#include <new>

#include "app/AppLinks.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/SM.h"
#include "app/muclstr.h"
#include "media/OxMedia.h"
#include "vuda/internal/vuda_codes.h"

OxMediaVideoParams_t CallVideoParams{};
OxMediaVideo_CameraParams_s OxMediaVideo_CameraParams;
std::atomic<uint8_t> videoinitialized{0};

namespace {

constexpr int kPreviewWidth = 208, kPreviewHeight = 117;

// The window the media threads show into. The lock is held across each callback, which
// only queues work to the GUI thread, so a detach waits for a callback in flight and the
// window is never reached after it.
std::mutex g_windowLock;
BridgeWindowCallbacks g_windowCallbacks{};
void *g_window = nullptr;

int DisplayRelay(void *, OxMediaVideoParams_t *block, int flag, void *annotation) {
  std::lock_guard<std::mutex> lock(g_windowLock);
  if (g_window != nullptr && g_windowCallbacks.display != nullptr)
    g_windowCallbacks.display(g_window, block, flag, annotation);
  return 0;
}

// Subtitle value: speaker index | kind << 8.
int SubtitleRelay(char *text, int value) {
  std::lock_guard<std::mutex> lock(g_windowLock);
  if (g_window != nullptr && g_windowCallbacks.subtitles != nullptr)
    g_windowCallbacks.subtitles(g_window, text, nullptr, value & 0xFF);
  return 0;
}

void StartVideo(int mode) {
  OxMediaVideoParams_t &v = CallVideoParams;
  OxMediaVideo_CameraParams_s &camera = OxMediaVideo_CameraParams;
  const int current = v.mode & 3;
  // A camera that could not start is not marked running, so a later start tries again
  // and the end of the call does not stop a camera it never had.
  if ((mode & 1) && !v.captureStarted && OxMediaVideo_StartCapture(&camera, v.profile) == 0)
    v.captureStarted = 1;
  if (videoinitialized == 0) {
    OxMediaVideo_CheckProfile(camera.sendProfile, &v.sendWidth, &v.sendHeight);
    if (OxMediaVideo_Init(&v, &camera) == 0) {
      OxMediaVideo_ChangeProfile(&camera, camera.sendProfile, 0);
      OxMediaVideo_RegisterVideoParams(&v);
      videoinitialized = 1;
    }
  }
  LogWrite("INFO_OXSM : VideoCB: VIDEO_START : prev mode %d -> new mode : %d", current, mode);
  if ((mode & 1) && !(current & 1)) {
    OxMediaVideo_LockEncode(&v);
    v.mode |= 1;
    OxMediaVideo_UnlockEncode(&v);
  }
  if ((mode & 2) && !(current & 2)) {
    OxMediaVideo_LockDecode(1);
    v.mode |= 2;
    OxMediaVideo_UnlockDecode(1);
  }
  Links().post(SM_ID_CALLSM, MSG_MUCLVIDEO_START, &mode, sizeof mode);
}

void StopVideo(int mode) {
  OxMediaVideoParams_t &v = CallVideoParams;
  const int current = v.mode & 3;
  LogWrite("INFO_OXSM : VideoCB: VIDEO_STOP : prev mode %d -> new mode : %d", current, mode);
  if ((current & 1) && (mode & 1)) {
    OxMediaVideo_LockEncode(&v);
    v.mode &= ~1;
    v.paused = 0;
    OxMediaVideo_UnlockEncode(&v);
  }
  if ((current & 2) && (mode & 2)) {
    OxMediaVideo_LockDecode(1);
    v.mode &= ~2;
    OxMediaVideo_UnlockDecode(1);
    // The window drops the remote picture.
    if (v.displayCallback != nullptr) v.displayCallback(v.displayContext, &v, -1, nullptr);
    v.lastSourceWidth = 0;
    v.lastSourceHeight = 0;
    GlobalParams.remoteFrameSize[0] = 0;
    GlobalParams.remoteFrameSize[1] = 0;
  }
  Links().post(SM_ID_CALLSM, MSG_MUCLVIDEO_STOP, &mode, sizeof mode);
}

}  // namespace

int VideoCB(int code, int parameter) {
  LogWrite("REPORT_OXSM : VideoCB : cmd:%s, param:%d", muclstr(code), parameter);
  const int mode = parameter & 3;
  if (code == VIDEO_START) StartVideo(mode);
  else if (code == VIDEO_STOP) StopVideo(mode);
  return 0;
}

void vuda_VideoCallCreated() {
  // Video of a call that ended without its status still runs: it stops first, so that no
  // thread works on the records while they start afresh.
  vuda_VideoCallEnded();
  OxMediaVideoParams_t &v = CallVideoParams;
  OxMediaVideo_CameraParams_s &camera = OxMediaVideo_CameraParams;
  v.~OxMediaVideoParams_t();
  new (&v) OxMediaVideoParams_t{};
  v.previewWidth = kPreviewWidth | OXMEDIA_PREVIEW_MARK;
  v.previewHeight = kPreviewHeight | OXMEDIA_PREVIEW_MARK;
  v.camera = &camera;
  if (OxMediaVideo_CheckProfile(GlobalParams.localVideoProfile, nullptr, nullptr) != 0)
    GlobalParams.localVideoProfile = 1;
  v.profile = GlobalParams.localVideoProfile;
  camera.~OxMediaVideo_CameraParams_s();
  new (&camera) OxMediaVideo_CameraParams_s();
  camera.sendProfile = GlobalParams.localVideoProfile;
  // Set before any media thread runs; the relay finds the window of the moment.
  std::lock_guard<std::mutex> lock(g_windowLock);
  if (g_windowCallbacks.display != nullptr) v.displayCallback = DisplayRelay;
}

void vuda_VideoCallEnded() {
  if (videoinitialized) OxMediaVideo_Close(&CallVideoParams, &OxMediaVideo_CameraParams);
  if (CallVideoParams.captureStarted) OxMediaVideo_StopCapture(&OxMediaVideo_CameraParams);
  CallVideoParams.captureStarted = 0;
  CallVideoParams.mode = 0;
  videoinitialized = 0;
}

void vuda_SetWindowCallbacks(const BridgeWindowCallbacks &callbacks) {
  {
    std::lock_guard<std::mutex> lock(g_windowLock);
    g_windowCallbacks = callbacks;
  }
  OxMedia_InbandRoutes routes{};
  routes.updateVideoSubtitles = callbacks.subtitles != nullptr ? SubtitleRelay : nullptr;
  OxMedia_SetInbandRoutes(routes);
}

void vuda_VideoUpdateCallBack(void *window) {
  std::lock_guard<std::mutex> lock(g_windowLock);
  g_window = window;
}

void vuda_VideoDetachWindow(void *window) {
  std::lock_guard<std::mutex> lock(g_windowLock);
  if (window == nullptr || g_window == window) g_window = nullptr;
}
