#include "app/VudaBridgeVideo.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "app/AppLinks.h"
#include "app/VudaBridge.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/SM.h"
#include "app/muclstr.h"
#include "gui/AnnotationText.h"
#include "media/OxMedia.h"
#include "media/OxShare.h"
#include "vuda/internal/vuda_codes.h"

OxMediaVideoParams_t CallVideoParams{};
OxMediaVideo_CameraParams_s OxMediaVideo_CameraParams;
std::atomic<int32_t> CallVideoCollimator[2]{};
std::atomic<uint8_t> videoinitialized{0};

namespace {

constexpr int kPreviewWidth = 208, kPreviewHeight = 117;

// The window the media threads show into. The lock is held across each callback, which
// only queues work to the GUI thread, so a detach waits for a callback in flight and the
// window is never reached after it.
std::mutex g_windowLock;
BridgeWindowCallbacks g_windowCallbacks{};
void *g_window = nullptr;
// Set at start-up and cleared at the end while media threads may read them.
struct {
  std::atomic<void (*)(int)> updateFrame{nullptr};
  std::atomic<void (*)(annotations_t *)> drawingPainter{nullptr};
  std::atomic<void (*)(int, int, int)> remotePointer{nullptr};
} g_shareViewer;

// The video module's start, stop and close. The engine's video callbacks come on its
// state-machine thread, the call's end on the call callback thread (or the program's close):
// a close in between would free the module's encode and decode locks under a callback
// waiting on them, which then waits for ever. Taken before `g_windowLock`; the media threads
// that a close joins never take it.
std::mutex g_videoLock;

// Display name per conference participant index, kept from the call's participant lists
// (call callback thread) for the subtitles (event callback thread).
std::mutex g_namesLock;
char plistdn[kParticipantNames][256];

int DisplayRelay(void *, OxMediaVideoParams_t *block, int flag, void *annotation) {
  std::lock_guard<std::mutex> lock(g_windowLock);
  if (g_window != nullptr && g_windowCallbacks.display != nullptr)
    g_windowCallbacks.display(g_window, block, flag, annotation);
  return 0;
}

// A received annotation without a share is drawn by the window over the call's picture. The
// share viewer and the shared screen draw the others; they come with the share module.
void AnnotationRelay(annotations_t *record) {
  // A peer shares to this side: drawn over its screen in the share viewer.
  if (std::atomic_ref<uint8_t>(ShareOngoing).load(std::memory_order_relaxed) != 0 &&
      std::atomic_ref<int32_t>(ShareDirection).load(std::memory_order_relaxed) == 0) {
    if (void (*painter)(annotations_t *) = g_shareViewer.drawingPainter.load()) painter(record);
    return;
  }
  if (std::atomic_ref<uint8_t>(ShareOngoing).load(std::memory_order_relaxed) != 0) {
    // Over the screen this side shares: the viewers' pointers (desktop pointers).
    if (std::atomic_ref<int32_t>(ShareDirection).load(std::memory_order_relaxed) == 1) {
      OxShare_UpdateReceiverPtr(ShareHandle, record);
      return;
    }
    LogWriteText("REPORT_OXSM : vuda_HandleNGA : annotation during a share dropped");
    return;
  }
  std::lock_guard<std::mutex> lock(g_windowLock);
  if (g_window != nullptr && g_windowCallbacks.display != nullptr)
    g_windowCallbacks.display(g_window, &CallVideoParams, 0, record);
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
      // The camera runs in the stored profile now: a restart marked by a profile change
      // before this first start has nothing left to do.
      v.restartRequest = 0;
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
    // The play thread writes these too, under the same lock.
    v.lastSourceWidth = 0;
    v.lastSourceHeight = 0;
    GlobalParams_Store(GlobalParams.remoteFrameSize[0], 0);
    GlobalParams_Store(GlobalParams.remoteFrameSize[1], 0);
    OxMediaVideo_UnlockDecode(1);
    // The window drops the remote picture.
    if (v.displayCallback != nullptr) v.displayCallback(v.displayContext, &v, -1, nullptr);
  }
}

}  // namespace

int VideoCB(int code, int parameter) {
  LogWrite("REPORT_OXSM : VideoCB : cmd:%s, param:%d", muclstr(code), parameter);
  const int mode = parameter & 3;
  if (code != VIDEO_START && code != VIDEO_STOP) return 0;
  {
    std::lock_guard<std::mutex> life(g_videoLock);
    if (code == VIDEO_START) StartVideo(mode);
    else StopVideo(mode);
  }
  // Outside the lock: a post may wait for room in the program's queue, whose thread may be
  // waiting for the lock.
  Links().post(SM_ID_CALLSM, code == VIDEO_START ? MSG_MUCLVIDEO_START : MSG_MUCLVIDEO_STOP, &mode, sizeof mode);
  return 0;
}

namespace {

// Both under g_videoLock.
void EndVideo() {
  if (videoinitialized) OxMediaVideo_Close(&CallVideoParams, &OxMediaVideo_CameraParams);
  if (CallVideoParams.captureStarted) OxMediaVideo_StopCapture(&OxMediaVideo_CameraParams);
  CallVideoParams.captureStarted = 0;
  CallVideoParams.mode = 0;
  videoinitialized = 0;
}

void CreateVideo() {
  // Video of a call that ended without its status still runs: it stops first, so that no
  // thread works on the records while they start afresh.
  EndVideo();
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

}  // namespace

void vuda_VideoCallCreated() {
  std::lock_guard<std::mutex> life(g_videoLock);
  CreateVideo();
}

void vuda_VideoCallEnded() {
  std::lock_guard<std::mutex> life(g_videoLock);
  EndVideo();
}

void vuda_ClearParticipantNames() {
  std::lock_guard<std::mutex> lock(g_namesLock);
  std::memset(plistdn, 0, sizeof plistdn);
}

void vuda_SetParticipantName(int index, const char *name) {
  if (index < 0 || index >= kParticipantNames || name == nullptr) return;
  std::lock_guard<std::mutex> lock(g_namesLock);
  const size_t n = strnlen(name, sizeof plistdn[0] - 1);
  std::memcpy(plistdn[index], name, n);
  plistdn[index][n] = '\0';
}

int vuda_UpdateVideoSubtitles(char *text, int value) {
  // The window gets the whole value: the kind above the low byte marks an interim line.
  // An index that no participant list can hold has no name.
  char name[sizeof plistdn[0]] = {};
  const int index = value & 0xFF;
  if (index < kParticipantNames) {
    std::lock_guard<std::mutex> lock(g_namesLock);
    std::memcpy(name, plistdn[index], sizeof name);
  }
  std::lock_guard<std::mutex> lock(g_windowLock);
  if (g_window != nullptr && g_windowCallbacks.subtitles != nullptr)
    g_windowCallbacks.subtitles(g_window, text, name, value);
  return 0;
}

void vuda_SetWindowCallbacks(const BridgeWindowCallbacks &callbacks) {
  {
    std::lock_guard<std::mutex> lock(g_windowLock);
    g_windowCallbacks = callbacks;
  }
  OxMedia_InbandRoutes routes{};
  routes.updateVideoSubtitles = callbacks.subtitles != nullptr ? vuda_UpdateVideoSubtitles : nullptr;
  routes.handleAnnotation = callbacks.display != nullptr ? AnnotationRelay : nullptr;
  OxMedia_SetInbandRoutes(routes);
}

void vuda_SetShareViewerCallbacks(const BridgeShareViewerCallbacks &callbacks) {
  g_shareViewer.updateFrame = callbacks.updateFrame;
  g_shareViewer.drawingPainter = callbacks.drawingPainter;
  g_shareViewer.remotePointer = callbacks.remotePointer;
}

void vuda_VideoUpdateCallBack(void *window) {
  {
    std::lock_guard<std::mutex> lock(g_windowLock);
    g_window = window;
  }
  OxShare_SetUpdateCallBack(ShareHandle, g_shareViewer.updateFrame.load());
  OxShare_SetUpdateRemoteMouseCallBack(ShareHandle, g_shareViewer.remotePointer.load());
}

void vuda_VideoDetachWindow(void *window) {
  std::lock_guard<std::mutex> lock(g_windowLock);
  if (window == nullptr || g_window == window) g_window = nullptr;
}

void vuda_SetVideoSize(int count, const int *indexes, const int *mainFlags, const uint32_t *widths,
                       const uint32_t *heights) {
  if (count <= 0 || indexes == nullptr || mainFlags == nullptr || widths == nullptr || heights == nullptr) return;
  OxMediaVideoParams_t &v = CallVideoParams;
  if (count == 1 && indexes[0] == -2) {
    LogWrite("REPORT_OXSM : vuda_SetVideoSize : index:%d, [%d-%d] Mainspkr:%d", indexes[0], int(widths[0]),
             int(heights[0]), mainFlags[0]);
    OxMediaVideo_CameraParams_s &camera = OxMediaVideo_CameraParams;
    const int w = int(widths[0] & 0xFFFF), h = int(heights[0] & 0xFFFF);
    camera.semaphore.wait();
    // A request the send thread has not taken yet still carries the mark: stored again.
    if (v.previewWidth.load() != w || v.previewHeight.load() != h) {
      v.previewWidth = w | OXMEDIA_PREVIEW_MARK;
      v.previewHeight = h | OXMEDIA_PREVIEW_MARK;
    }
    camera.semaphore.signal();
    return;
  }
  constexpr int kMain = 256;
  const bool receiving = (v.mode & 2) != 0;
  if (receiving) OxMediaVideo_LockDecode(1);
  for (int i = 0; i < count; ++i) {
    LogWrite("REPORT_OXSM : vuda_SetVideoSize : index:%d, [%d-%d] Mainspkr:%d", indexes[i], int(widths[i]),
             int(heights[i]), mainFlags[i]);
    // The tables hold streams 0..256; the display buffers bound the size at drawing time.
    if (indexes[i] < 0 || indexes[i] > kMain) continue;
    v.targetWidth[indexes[i]] = int(widths[i] & 0xFFFF);
    v.targetHeight[indexes[i]] = int(heights[i] & 0xFFFF);
    if (mainFlags[i] != 0) {
      v.targetWidth[kMain] = int(widths[i] & 0xFFFF);
      v.targetHeight[kMain] = int(heights[i] & 0xFFFF);
    }
  }
  if (receiving) OxMediaVideo_UnlockDecode(1);
}

int vuda_VideoChangeProfile(int profile) {
  OxMediaVideoParams_t &v = CallVideoParams;
  int w = 0, h = 0;
  if ((v.mode & 1) != 0) {
    if (profile == v.profile) return 0;
    if (OxMediaVideo_CheckProfile(profile, &w, &h) != 0) {
      LogWrite("ERROR_OXSM : vuda_VideoChangeProfile: profile:%d not available", profile);
      return -1;
    }
    OxMediaVideo_LockEncode(&v);
    v.profile = profile;
    v.sendWidth = w;
    v.sendHeight = h;
    GlobalParams.portraitMode = w < h ? 1 : 0;
    const int rc = OxMediaVideo_ChangeProfile(&OxMediaVideo_CameraParams, profile, 0);
    OxMediaVideo_UnlockEncode(&v);
    if (rc != 0) return -1;
    Links().postSM(SM_ID_CALLSM, MSG_OXGUI_REFRESH_STATE, nullptr, 0);
    return 0;
  }
  LogWrite("INFO_OXSM : vuda_VideoChangeProfile: sending not running. storing profile:%d", profile);
  if (OxMediaVideo_CheckProfile(profile, &w, &h) != 0) {
    LogWrite("ERROR_OXSM : vuda_VideoChangeProfile: profile:%d not available", profile);
    return -1;
  }
  v.profile = profile;
  v.sendWidth = w;
  v.sendHeight = h;
  // The video start of a call takes the profile from the camera record; once video runs,
  // the send thread switches the camera to it when sending resumes.
  OxMediaVideo_CameraParams.sendProfile = profile;
  v.restartRequest = 1;
  GlobalParams.portraitMode = w < h ? 1 : 0;
  return 0;
}

int vuda_CheckAutoPortraitProfile() {
  const int rw = GlobalParams_Load(GlobalParams.remoteFrameSize[0]);
  const int rh = GlobalParams_Load(GlobalParams.remoteFrameSize[1]);
  if (GlobalParams.autoPortraitProfile != 0 || rw == 0) return 0;
  const int current = CallVideoParams.profile;
  // A portrait profile the page asked for stays. Were it to follow the peer too, two sides
  // whose calls start in different orientations (one page kept "pmd" from an earlier call)
  // would each take the other's at the same moment, then swap back on the next pictures,
  // over and over. Only a side whose page did not ask for portrait follows.
  if (current == 4 && GlobalParams.localVideoProfile == 4) return 0;
  int target = -1;
  if (rh < rw && current == 4) target = 1;
  if (rw < rh && current == 1) target = 4;
  return target >= 0 && vuda_VideoChangeProfile(target) == 0 ? 1 : 0;
}

void vuda_PauseSendVideo(int pause) { CallVideoParams.paused = pause != 0 ? 2 : 0; }

int vuda_SendAnnotation(annotations_t *annotation) {
  if (annotation == nullptr) return -1;
  if (std::atomic_ref<uint8_t>(ShareOngoing).load(std::memory_order_relaxed) != 0) {
    annotation->source = static_cast<uint8_t>(GlobalParams.ownParticipantIndex & 0xFF);
    return OxShare_SendAnnotations(ShareHandle, annotation);
  }
  return OxMediaVideo_SendAnnotations(annotation);
}

int vuda_isVideoPaused() { return CallVideoParams.paused != 0 ? 1 : 0; }

void vuda_SetVideoNtoN(int flag) {
  // Read by the play thread under the decoder lock.
  const bool receiving = (CallVideoParams.mode & 2) != 0;
  if (receiving) OxMediaVideo_LockDecode(0);
  CallVideoParams.multiStream = flag;
  if (receiving) OxMediaVideo_UnlockDecode(0);
}

void vuda_ControlFlash(int) {}

void vuda_StartVideoPreview() {
  // A fresh block and camera record (a running one is closed first), then the camera and
  // the send side only.
  std::lock_guard<std::mutex> life(g_videoLock);
  CreateVideo();
  OxMediaVideoParams_t &v = CallVideoParams;
  OxMediaVideo_CameraParams_s &camera = OxMediaVideo_CameraParams;
  const int captureProfile = OxMediaVideo_CheckProfile(1, nullptr, nullptr) == 0 ? 1 : 0;
  if (OxMediaVideo_StartCapture(&camera, captureProfile) == 0) v.captureStarted = 1;
  OxMediaVideo_CheckProfile(camera.sendProfile, &v.sendWidth, &v.sendHeight);
  if (OxMediaVideo_Init(&v, &camera) == 0) {
    OxMediaVideo_ChangeProfile(&camera, camera.sendProfile, 0);
    OxMediaVideo_RegisterVideoParams(&v);
    videoinitialized = 1;
    OxMediaVideo_LockEncode(&v);
    v.mode = 1;
    OxMediaVideo_UnlockEncode(&v);
  }
  Links().postSM(SM_ID_CALLSM, MSG_OXGUI_SIZEWIDE, nullptr, 0);
}

void vuda_StopVideoPreview() {
  vuda_VideoCallEnded();
  const int32_t ended = CALLSTATUS_ENDED;
  Links().post(SM_ID_CALLSM, MSG_MUCLCALL_STATUS, &ended, sizeof ended);
}

namespace {
// value x 256, rounded half away from zero, within int32 (not a number: 0).
int32_t Fixed256(float value) {
  const double scaled = std::round(double(value) * 256.0);
  if (std::isnan(scaled)) return 0;
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return int32_t(scaled);
}
}  // namespace

void vuda_SetVideoCollimator(float area, float ratio) {
  CallVideoCollimator[0] = Fixed256(area);
  CallVideoCollimator[1] = Fixed256(ratio);
}
