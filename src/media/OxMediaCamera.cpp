/*
 * Lists the cameras, keeps the current choice and runs one capture session at a time on a
 * replaceable backend. Detection fills the global list, selection picks an entry and works out
 * which capture sizes it can serve, and the capture calls start that entry through the single
 * VideoOut object. Pictures come back on the backend's thread and go to OxMediaVideo_cb with the
 * camera record as user pointer; the receiver gives each back through releaseframe. The list and
 * choice are guarded by g_selection, the capture calls are serialised by g_captureControl, and
 * VideoOut has its own lock beneath both. Detection and selection must come before a start, which
 * fails without a selected entry.
 */
#include "media/OxMediaCamera.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "media/OxShare.h"
#include "platform/Camera.h"

// A count of -1 means no detection has run yet, which TestWebcam tells apart from 0, a detection
// that found nothing.
OxMediaVideo_Devices_t OxMediaVideo_Devices{-1, {}};
// Index into the entries of the list, or -1 for none. It can outlive a shrinking list, so
// SelectedEntry checks it against the current count before use.
std::atomic<int> OxMediaVideo_SelectedCam{-1};
// Nonzero while a camera chosen by id takes precedence over the automatic choice; the path below
// then holds that camera's unique id.
uint8_t ManualOverrideCam = 0;
char ManualOverrideCamDevicePath[256] = {};

namespace {

// Built-in cameras whose largest size is known without opening them.
struct AppleCameraRow {
  char name[256];
  int maxWidth, maxHeight;
};
const AppleCameraRow AppleCamera[7] = {
    {"UVC Camera VendorID_1452 ProductID_34055", 640, 480},
    {"UVC Camera VendorID_1452 ProductID_34056", 640, 480},
    {"UVC Camera VendorID_1452 ProductID_34057", 1280, 720},
    {"UVC Camera VendorID_1452 ProductID_34058", 640, 480},
    {"UVC Camera VendorID_1452 ProductID_34064", 1280, 720},
    {"UVC Camera VendorID_1452 ProductID_34050", 640, 480},
    {"UVC Camera VendorID_1452 ProductID_34053", 640, 480},
};

// The list and the choice are written by detection and the page's choice and read by
// capture control, on different threads: one lock keeps a read from meeting a write.
std::recursive_mutex g_selection;

platform::CameraBackend *DefaultBackend() {
  static platform::SyntheticCamera synthetic;
  return &synthetic;
}

std::atomic<platform::CameraBackend *> g_backend{nullptr};
std::atomic<int> g_firstFrameWaitMs{5000};

// Never returns null: without an installed backend the synthetic camera answers, created on first
// use.
platform::CameraBackend *Backend() {
  platform::CameraBackend *b = g_backend.load();
  return b != nullptr ? b : DefaultBackend();
}

// Keeps at most 255 bytes and always terminates: a 300-byte name is cut to its first 255. Bytes
// after the terminator are left as they were, so a caller that compares whole entries must zero
// them first.
void CopyText(char (&dst)[256], const std::string &src) {
  const size_t n = src.size() < 255 ? src.size() : 255;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// The capture object: one session at a time on the current backend. Control calls come
// from the engine bridge's threads and the video send thread (one at a time, under
// control_); pictures and errors arrive on the backend's thread.
class VideoOut final : public platform::CameraSink {
 public:
  int startCapture(void *user, int width, int height, const char *uniqueId);
  void stopCapture();
  bool checkCapture();
  int getMaxResolution(int *width, int *height, const char *uniqueId);
  void releaseFrame(void *pixelBuffer);

  // The session broke at run time (set before the failure reaches the frame callback).
  bool broken() const { return broken_.load(); }

  void cameraFrame(platform::CameraFrame *frame) override;
  void cameraError(const char *description) override;

 private:
  int configureFor(const char *uniqueId, int width, int height);
  void teardown();

  std::mutex control_;
  platform::CameraBackend *backend_ = nullptr;  // of the open session; null without one
  // Atomic because a start writes it on the control thread while pictures and errors read it on
  // the backend's thread.
  std::atomic<void *> userparam_{nullptr};
  // 0 from the opening of a session until its first picture has been through the callback, then 1.
  std::atomic<int> runonce_{0};
  std::atomic<bool> broken_{false};
  // Guards didItStart_ alone. It is separate from control_, which a start holds while it waits; a
  // picture that needed control_ could never wake that start.
  std::mutex startMutex_;
  platform::Semaphore *didItStart_ = nullptr;  // exists only while a start waits
  std::atomic<int> videoWidth_{0}, videoHeight_{0};
};

VideoOut g_videoOut;

// Opens the camera but does not start it. Returns 0, -1 when the camera is absent, in use
// elsewhere or cannot be opened, and -2 when a session is already open. The caller holds control_.
int VideoOut::configureFor(const char *uniqueId, int width, int height) {
  if (backend_ != nullptr) {
    LogWrite("ERROR_OXMEDIA : %s Session already started ?\n", "-[VideoOut configureFor:andSize:]");
    return -2;
  }
  // The device list is read again here, since the camera may have gone or been taken since
  // detection filled the global list.
  platform::CameraBackend *backend = Backend();
  bool present = false;
  for (const platform::CameraDevice &d : backend->devices())
    if (d.uniqueId == uniqueId && !d.inUseByOther) present = true;
  if (!present) {
    LogWrite("ERROR_OXMEDIA : %s No video device available or not in use.",
             "-[VideoOut configureFor:andSize:]");
    return -1;
  }
  const int r = backend->open(uniqueId, width, height, this);
  if (r == -2) {
    LogWrite("ERROR_OXMEDIA : %s Session already started ?\n", "-[VideoOut configureFor:andSize:]");
    return -2;
  }
  if (r != 0) {
    LogWrite("ERROR_OXMEDIA : %s Could not create captureDevice input",
             "-[VideoOut configureFor:andSize:]");
    return -1;
  }
  // Set only after a successful open, so teardown never closes a session that was not opened.
  backend_ = backend;
  return 0;
}

// Closes the session and clears the broken mark with it, so the next session starts unmarked. Does
// nothing without a session. The caller holds control_.
void VideoOut::teardown() {
  if (backend_ == nullptr) return;
  backend_->close();
  backend_ = nullptr;
  broken_ = false;
}

// Returns 0 only once a first picture has arrived, so it blocks for up to the first-frame wait,
// 5000 ms by default. Failures give the codes of configureFor, or -3 when no picture came in time;
// in that last case the session is closed again.
int VideoOut::startCapture(void *user, int width, int height, const char *uniqueId) {
  std::lock_guard<std::mutex> lock(control_);
  // A session that broke at run time is released here, so the camera can start again.
  if (backend_ != nullptr && broken_) teardown();
  // Stored before the session opens, because the backend may call back as soon as it runs.
  userparam_ = user;
  const int r = configureFor(uniqueId, width, height);
  if (r != 0) return r;
  runonce_ = 0;
  platform::Semaphore started(0);
  {
    // The semaphore must be in place before start(), or a very early first picture would find
    // nothing to signal and the start would time out.
    std::lock_guard<std::mutex> g(startMutex_);
    didItStart_ = &started;
  }
  LogWriteText("INFO_OXMEDIA : startCapture: start running\n");
  backend_->start();
  const bool got = started.timedWait(std::chrono::milliseconds(g_firstFrameWaitMs.load())) ==
                   platform::Semaphore::WaitResult::Signalled;
  {
    // The semaphore lives on this stack frame. Clearing the pointer under the lock that
    // cameraFrame holds while signalling means no later picture can touch it after this function
    // returns.
    std::lock_guard<std::mutex> g(startMutex_);
    didItStart_ = nullptr;
  }
  if (got) return 0;
  LogWriteText("ERROR_OXMEDIA : No media captured - stopping");
  teardown();
  return -3;
}

// Waits for at most 100 rounds of 10 ms, about one second, and only while no picture has been
// handed on and the session is not broken. Without an open session it returns at once.
void VideoOut::stopCapture() {
  std::lock_guard<std::mutex> lock(control_);
  if (backend_ == nullptr) return;
  LogWriteText("REPORT_OXMEDIA : stopCapture\n");
  // A started session has handed on its first picture; the bound only guards a session
  // that broke before that.
  for (int i = 0; i < 100 && runonce_ == 0 && !broken_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  teardown();
}

// True only if a session is open and the backend reports it running. It takes control_, so during
// a start it blocks until the first picture arrives or the wait runs out.
bool VideoOut::checkCapture() {
  std::lock_guard<std::mutex> lock(control_);
  const bool running = backend_ != nullptr && backend_->running();
  LogWrite("INFO_OXMEDIA : %s: returns %s", "-[VideoOut checkCapture]", running ? "YES" : "NO");
  return running;
}

// Answers from the advertised formats without opening the camera, and refuses with -2 while a
// session is open. The outputs are written only on success, which WebcamSelect relies on to notice
// a failure.
int VideoOut::getMaxResolution(int *width, int *height, const char *uniqueId) {
  std::lock_guard<std::mutex> lock(control_);
  if (backend_ != nullptr) {
    LogWrite("ERROR_OXMEDIA : %s Session already started ?\n",
             "-[VideoOut getMaxResolution:forCamera:]");
    return -2;
  }
  for (const platform::CameraDevice &d : Backend()->devices()) {
    if (d.uniqueId != uniqueId || d.inUseByOther) continue;
    bool hd = false;
    // Only an exact 1280 x 720 format counts as HD. A camera offering 640x480 and 1280x720 yields
    // 1280x720; one offering only 1920x1080 yields 640x480.
    for (const platform::CameraSize &s : d.formats) hd |= s.width == 1280 && s.height == 720;
    *width = hd ? 1280 : 640;
    *height = hd ? 720 : 480;
    return 0;
  }
  LogWrite("ERROR_OXMEDIA : %s No video device available or not in use.",
           "-[VideoOut getMaxResolution:forCamera:]");
  return -1;
}

void VideoOut::releaseFrame(void *pixelBuffer) {
  if (pixelBuffer == nullptr) return;
  // Pictures belong to the backend that delivered them, which outlives its sessions.
  Backend()->releaseFrame(static_cast<platform::CameraFrame *>(pixelBuffer));
}

// Runs on the backend's thread for each picture. The frame pointer goes to the callback as the
// handle that releaseframe later takes back.
void VideoOut::cameraFrame(platform::CameraFrame *frame) {
  videoWidth_ = frame->width;
  videoHeight_ = frame->height;
  OxMediaVideo_cb(const_cast<uint8_t *>(frame->data), userparam_.load(), frame,
                  int(frame->pixelFormat), frame->width, frame->height);
  // Set and signalled only after the callback returns, so by the time startCapture succeeds the
  // first picture has already been handed on.
  runonce_ = 1;
  std::lock_guard<std::mutex> g(startMutex_);
  if (didItStart_ != nullptr) didItStart_->signal();
}

// Reports a failure at run time as a callback with no data and zero sizes. The session stays open
// here; the next stop, or the next start, closes it.
void VideoOut::cameraError(const char *description) {
  LogWrite("ERROR_OXMEDIA : AVFoundation thrown error: %s\n", description);
  broken_ = true;
  OxMediaVideo_cb(nullptr, userparam_.load(), nullptr, 0, 0, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Plain entries

int startcam(void *user, int width, int height, const char *uniqueId) {
  // A null id becomes an empty string, because the device ids are compared as std::string, which
  // must not be given a null pointer.
  return g_videoOut.startCapture(user, width, height, uniqueId != nullptr ? uniqueId : "");
}

bool iscamrunning() { return g_videoOut.checkCapture(); }

void stopcam() { g_videoOut.stopCapture(); }

void releaseframe(void *pixelBuffer) { g_videoOut.releaseFrame(pixelBuffer); }

// Fills the list with the usable cameras and returns 0 even when there are none; -1 only means a
// null argument. Callers therefore look at the count.
int checkcam(OxMediaVideo_Devices_t *devices) {
  if (devices == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lock(g_selection);
  // Zeroes every byte, unused entries and text tails included, so that TestWebcam can compare two
  // lists with memcmp.
  std::memset(devices, 0, sizeof *devices);
  devices->count = 0;
  for (const platform::CameraDevice &d : Backend()->devices()) {
    const bool usable = d.connected && !d.inUseByOther && (d.hasVideo || d.hasMuxed);
    if (!usable) {
      LogWrite(
          "REPORT_OXMEDIA : %s: CaptureDevice discarded : %s (isconnected:%d, isinuse:%d, "
          "mediatypevideo:%d, mediatypemuxed:%d)\n",
          "checkcam", d.name.c_str(), d.connected ? 1 : 0, d.inUseByOther ? 1 : 0,
          d.hasVideo ? 1 : 0, d.hasMuxed ? 1 : 0);
      continue;
    }
    if (d.name == "VeskVCam") {
      LogWriteText("REPORT_OXMEDIA : checkcam : Skipping VeskVCam\n");
      continue;
    }
    // Cameras beyond the capacity of the list are left out without a log line.
    if (devices->count < OXMEDIA_MAX_CAMERAS) {
      OxMediaVideo_Device_t &e = devices->entries[devices->count];
      CopyText(e.name, d.name);
      CopyText(e.uniqueId, d.uniqueId);
      e.index = devices->count;  // the entry's own position
      ++devices->count;
    }
  }
  return 0;
}

int getcammaxresolution(const char *uniqueId, int *width, int *height) {
  if (uniqueId == nullptr || width == nullptr || height == nullptr) return -1;
  // The table is searched before the running check, so a camera listed here gets its size even
  // during a capture. Others get -1 while the camera runs, as VideoOut answers only without a
  // session.
  for (const AppleCameraRow &row : AppleCamera) {
    if (std::strcmp(row.name, uniqueId) == 0) {
      *width = row.maxWidth;
      *height = row.maxHeight;
      return 0;
    }
  }
  if (iscamrunning()) return -1;
  return g_videoOut.getMaxResolution(width, height, uniqueId);
}

int OxMedia_GetMousePos(int *x, int *y) {
  OxShare_GetMousePos(x, y);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Camera list and selection

int OxMediaVideo_InitVideoDetection() {
  std::lock_guard<std::recursive_mutex> lock(g_selection);
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_InitVideoDetection\n");
  // Fills the entries with 0xFF so that stale cameras do not remain. The selected index is not
  // reset, but with a count of -1 SelectedEntry rejects any index.
  std::memset(&OxMediaVideo_Devices, 0xFF, sizeof OxMediaVideo_Devices);
  OxMediaVideo_Devices.count = -1;
  ManualOverrideCamDevicePath[0] = '\0';
  ManualOverrideCam = 0;
  return 0;
}

int OxMediaVideo_DeinitVideoDetection() { return 0; }
int OxMediaVideo_DetectWebCamChanges() { return 0; }

// Refreshes the list and returns 0 if it holds at least one camera, otherwise -1. It does not
// touch the selection; TestWebcam does that afterwards.
int OxMediaVideo_DetectionWebcam() {
  std::lock_guard<std::recursive_mutex> lock(g_selection);
  const int before = OxMediaVideo_Devices.count;
  checkcam(&OxMediaVideo_Devices);
  if (OxMediaVideo_Devices.count > 0) {
    LogWrite("REPORT_OXMEDIA : OxMediaVideo_DetectionWebcam : new Device found : after %d before %d\n",
             OxMediaVideo_Devices.count, before);
    return 0;
  }
  // Puts the earlier count back so that TestWebcam can see whether the list was already known to
  // be empty or has just become so.
  OxMediaVideo_Devices.count = before;
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_DetectionWebcam : no cam found\n");
  return -1;
}

namespace {

// Maps unique id to name, so two lists compare equal when they hold the same cameras in a
// different order. A count of -1 gives an empty map.
std::map<std::string, std::string> IdsToNames(const OxMediaVideo_Devices_t &list) {
  std::map<std::string, std::string> m;
  for (int i = 0; i < list.count && i < OXMEDIA_MAX_CAMERAS; ++i) {
    const OxMediaVideo_Device_t &e = list.entries[i];
    m[std::string(e.uniqueId, strnlen(e.uniqueId, sizeof e.uniqueId))] =
        std::string(e.name, strnlen(e.name, sizeof e.name));
  }
  return m;
}

}  // namespace

// Detects again and brings selection and camera count up to date. Returns 1 when the set of
// cameras changed, 0 when it did not or this was the first detection, and -1 when there is no
// camera. The lock must be recursive, as the detection and selection called here take it too.
int OxMediaVideo_TestWebcam() {
  std::lock_guard<std::recursive_mutex> lock(g_selection);
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_TestWebcam\n");
  // The copy has to be made before detection, which overwrites the global list in place.
  const auto before = std::make_unique<OxMediaVideo_Devices_t>(OxMediaVideo_Devices);
  if (OxMediaVideo_DetectionWebcam() != 0) {
    LogWrite("INFO_OXMEDIA : OxMediaVideo_Devices.NDevices:%d\n", OxMediaVideo_Devices.count);
    if (OxMediaVideo_Devices.count != 0) {
      OxMediaVideo_Devices.count = 0;
      GlobalParams.cameraCount = 0;
    }
    LogWriteText("INFO_OXMEDIA : OxMediaVideo_TestWebcam end (no webcam)\n");
    return -1;
  }
  if (std::memcmp(before->entries, OxMediaVideo_Devices.entries, sizeof before->entries) == 0 &&
      before->count == OxMediaVideo_Devices.count) {
    LogWriteText("INFO_OXMEDIA : OxMediaVideo_TestWebcam end : no change\n");
    return 0;
  }
  OxMediaVideo_WebcamSelect();
  GlobalParams.cameraCount = OxMediaVideo_Devices.count;
  // The entries can differ in bytes although the cameras are the same: WebcamSelect writes the
  // maximum size into the chosen entry, and detection zeroes it again. So the result rests on ids
  // and names only.
  if (before->count != -1 && IdsToNames(*before) != IdsToNames(OxMediaVideo_Devices)) {
    LogWriteText("INFO_OXMEDIA : OxMediaVideo_TestWebcam end : configuration change detected\n");
    return 1;
  }
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_TestWebcam end : no change\n");
  return 0;
}

// Chooses the camera set by hand if it is in the list, otherwise the first entry, then records its
// maximum size and marks which capture profiles it can serve. Returns -1 and selects nothing when
// the list is empty.
int OxMediaVideo_WebcamSelect() {
  std::lock_guard<std::recursive_mutex> lock(g_selection);
  OxMediaVideo_Devices_t &list = OxMediaVideo_Devices;
  int chosen = -1;
  // The override stays set when its camera is missing, so a later selection returns to that camera
  // once it is listed again.
  if (ManualOverrideCam) {
    for (int i = 0; i < list.count && i < OXMEDIA_MAX_CAMERAS; ++i) {
      if (std::strncmp(list.entries[i].uniqueId, ManualOverrideCamDevicePath, 256) == 0) {
        LogWrite("REPORT_OXMEDIA : OxMediaVideo_WebcamSelect : Manual override Webcam Device Found : %d : %s\n",
                 i, list.entries[i].name);
        chosen = i;
        break;
      }
    }
  }
  // A list never detected (count -1) holds no camera.
  if (chosen < 0 && list.count > 0) chosen = 0;
  if (chosen < 0) {
    OxMediaVideo_SelectedCam = -1;
    LogWriteText("WARNING_OXMEDIA : OxMediaVideo_WebcamSelect : no suitable device found\n");
    return -1;
  }
  OxMediaVideo_SelectedCam = chosen;
  OxMediaVideo_Device_t &e = list.entries[chosen];
  LogWrite("REPORT_OXMEDIA : OxMediaVideo_WebcamSelect : device %s selected with uniqueID %s\n",
           e.name, e.uniqueId);
  int w = 0, h = 0;
  getcammaxresolution(e.uniqueId, &w, &h);
  // w is still 0 when the lookup failed, for instance because a capture is running; 640 x 480 is
  // then assumed.
  if (w == 0) {
    w = 640;
    h = 480;
  }
  e.maxWidth = w;
  e.maxHeight = h;
  LogWrite("REPORT_OXMEDIA : OxMediaVideo_WebcamSelect : device %s max resolution %d x %d\n",
           e.name, w, h);
  // Both dimensions must fit: a 640 x 480 camera serves a 640 x 480 profile but not a 1280 x 720
  // one.
  for (auto &hw : OxMediaVideoHWProfiles) hw.available = w >= hw.width && h >= hw.height ? 1 : 0;
  for (int p = 0; p < OXMEDIA_VIDEO_PROFILES; ++p) {
    const OxMediaVideoProfile_t &sp = OxMediaVideoProfiles[p];
    const OxMediaVideoHWProfile_t &hw = OxMediaVideoHWProfiles[sp.hwProfile];
    LogWrite("REPORT_OXMEDIA : OxMediaVideo_WebcamSelect : profile %d : [%d,%d]->[%d,%d] : available : %d\n",
             p, hw.width.load(), hw.height.load(), sp.width, sp.height, hw.available.load());
  }
  return 0;
}

// Hands out the live list, not a copy, so later detections change what the caller sees through the
// pointer.
int OxMediaVideo_GetAttachedWebcam(OxMediaVideo_Devices_t **list, int *selected) {
  if (list == nullptr || selected == nullptr) return -1;
  *list = &OxMediaVideo_Devices;
  *selected = OxMediaVideo_SelectedCam;
  return 0;
}

// Makes the camera with this id the manual choice. An id not in the list drops any earlier manual
// choice and goes back to the automatic one. Returns 0 in either case.
int OxMediaVideo_SetWebcam(const char *uniqueId) {
  if (uniqueId == nullptr) uniqueId = "";
  std::lock_guard<std::recursive_mutex> lock(g_selection);
  LogWrite("REPORT_OXMEDIA : OxMediaVideo_SetWebcam : %s\n", uniqueId);
  const bool wasManual = ManualOverrideCam != 0;
  const int before = OxMediaVideo_SelectedCam;
  ManualOverrideCam = 0;
  // Clearing all 256 bytes and copying at most 255 keeps the text terminated, which strncpy alone
  // does not do for a long id.
  std::memset(ManualOverrideCamDevicePath, 0, sizeof ManualOverrideCamDevicePath);
  std::strncpy(ManualOverrideCamDevicePath, uniqueId, sizeof ManualOverrideCamDevicePath - 1);
  bool found = false;
  for (int i = 0; i < OxMediaVideo_Devices.count && i < OXMEDIA_MAX_CAMERAS; ++i) {
    if (std::strncmp(OxMediaVideo_Devices.entries[i].uniqueId, ManualOverrideCamDevicePath, 256) == 0) {
      OxMediaVideo_SelectedCam = i;
      ManualOverrideCam = 1;
      found = true;
      break;
    }
  }
  // Choosing the camera that is already selected only sets the override and leaves a running
  // capture alone. A new index, or a dropped override, selects again and asks the registered block
  // for a restart.
  if (OxMediaVideo_SelectedCam != before || (!found && wasManual)) {
    OxMediaVideo_WebcamSelect();
    OxMediaVideoParams_t *block = RegisteredVideoParams.load();
    if (block != nullptr && (block->mode & 1)) block->restartRequest = 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Capture control

namespace {

// Maps a send profile to the size the camera captures at. Different send profiles can share one
// capture profile, in which case switching between them may need no camera restart. Out-of-range
// profiles count as 0.
const OxMediaVideoHWProfile_t &CaptureOf(int profile) {
  if (profile < 0 || profile >= OXMEDIA_VIDEO_PROFILES) profile = 0;
  return OxMediaVideoHWProfiles[OxMediaVideoProfiles[profile].hwProfile];
}

// Copies the selected camera's entry under the selection lock; false when none.
bool SelectedEntry(int *selected, OxMediaVideo_Device_t *entry) {
  // The entry is copied so that the lock is free again before the camera starts, which can take
  // seconds.
  std::lock_guard<std::recursive_mutex> lock(g_selection);
  const int s = OxMediaVideo_SelectedCam;
  if (s < 0 || s >= OXMEDIA_MAX_CAMERAS || s >= OxMediaVideo_Devices.count) return false;
  *selected = s;
  *entry = OxMediaVideo_Devices.entries[s];
  return true;
}

// The capture calls of a record (call side, send thread's restarts) one at a time.
std::recursive_mutex g_captureControl;

// Gives back any picture still in the block's hand-off slots and empties them.
void EmptySlots(OxMediaVideo_CameraParams_s *camera) {
  // The semaphore guards the record's pointer to its block. Each picture is taken out with an
  // atomic exchange, so it can be given back only once even if another thread empties the same
  // slot.
  camera->semaphore.wait();
  if (OxMediaVideoParams_t *block = camera->videoParams) {
    for (VideoCaptureSlot &slot : block->slots) {
      if (void *pb = slot.pixelBuffer.exchange(nullptr)) releaseframe(pb);
      slot.sequence = 0xFFFFFFFFu;
    }
  }
  camera->semaphore.signal();
}

void MarkPreview(OxMediaVideo_CameraParams_s *camera) {
  camera->semaphore.wait();
  // The mark is OR-ed in, which keeps the width bits and makes repeated marking harmless.
  if (OxMediaVideoParams_t *block = camera->videoParams) block->previewWidth |= OXMEDIA_PREVIEW_MARK;
  camera->semaphore.signal();
}

// A camera that broke right after its first picture may have reported it before the
// record was marked capturing; the mark must not outlive that report.
void SettleAfterStart(OxMediaVideo_CameraParams_s *camera) {
  if (g_videoOut.broken()) {
    camera->users = 0;
    camera->capturing = 0;
  }
}

}  // namespace

// Starts the selected camera for this record, or adds a user if it already captures at a suitable
// width. Each successful call is meant to be matched by one StopCapture.
int OxMediaVideo_StartCapture(OxMediaVideo_CameraParams_s *camera, int profile) {
  std::lock_guard<std::recursive_mutex> control(g_captureControl);
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_StartCapture\n");
  int selected;
  OxMediaVideo_Device_t entry;
  if (camera == nullptr || !SelectedEntry(&selected, &entry)) {
    LogWriteText("INFO_OXMEDIA : OxMediaVideo_StartCapture: no webcam selected\n");
    return -1;
  }
  if (profile < 0 || profile >= OXMEDIA_VIDEO_PROFILES) profile = 0;
  if (camera->capturing) {
    // Only the capture width is compared. On a match the running profile stays as it is and just
    // the user count grows; on a mismatch the camera is stopped and started at the new size.
    if (CaptureOf(profile).width == CaptureOf(camera->sendProfile).width) {
      ++camera->users;
      return 0;
    }
    stopcam();
    camera->capturing = 0;
  }
  camera->sendProfile = profile;
  const int w = CaptureOf(profile).width, h = CaptureOf(profile).height;
  if (startcam(camera, w, h, entry.uniqueId) != 0) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_StartCapture: error starting cam -> restarting once\n");
    // A start that timed out has closed its session, so a second attempt can open the camera
    // again. With the default wait, two timeouts hold the caller for about 10 seconds.
    if (startcam(camera, w, h, entry.uniqueId) != 0) {
      LogWriteText("ERROR_OXMEDIA : OxMediaVideo_StartCapture: error restarting cam -> abort\n");
      return -1;
    }
  }
  camera->capturing = 1;
  ++camera->users;
  camera->startedProfile = profile;
  // Must come after the marks above, which would otherwise overwrite the zeros it sets for a
  // broken camera.
  SettleAfterStart(camera);
  LogWrite("REPORT_OXMEDIA : OxMediaVideo_StartCapture done : cam:%d (real:%d) [%d x %d]\n",
           selected, entry.index, w, h);
  return 0;
}

// Drops one user and stops the camera with the last one: with 2 users the first call leaves 1 and
// keeps it running, the second stops it. Returns -1 and leaves the record unchanged if the camera
// is not running.
int OxMediaVideo_StopCapture(OxMediaVideo_CameraParams_s *camera) {
  std::lock_guard<std::recursive_mutex> control(g_captureControl);
  if (camera == nullptr) return -1;
  LogWrite("INFO_OXMEDIA : OxMediaVideo_StopCapture : ref : %d\n", camera->users.load());
  if (!iscamrunning()) {
    LogWriteText("WARNING_OXMEDIA : OxMediaVideo_StopCapture: capture not running\n");
    return -1;
  }
  if (--camera->users > 0) return 0;
  // Brings a count that fell below zero back to 0.
  camera->users = 0;
  camera->startedProfile = -1;
  stopcam();
  camera->capturing = 0;
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_StopCapture done\n");
  return 0;
}

int OxMediaVideo_RestartCapture(OxMediaVideo_CameraParams_s *camera, int profile) {
  // StartCapture takes this lock again below, which works because it is recursive.
  std::lock_guard<std::recursive_mutex> control(g_captureControl);
  if (camera == nullptr) return 0;
  const int users = camera->users;
  LogWrite("INFO_OXMEDIA : OxMediaVideo_ReStartCapture : ref : %d\n", users);
  if (camera->capturing) {
    camera->startedProfile = -1;
    stopcam();
    camera->capturing = 0;
    camera->users = 0;
  }
  // StartCapture counts a single user, so the saved number is put back: 3 users go to 0, then 1,
  // then 3 again. If there were none before, the one just counted stays.
  if (OxMediaVideo_StartCapture(camera, profile) == 0 && users > 0) camera->users = users;
  return 0;
}

// Switches a capturing record to another send profile, restarting the camera only where needed.
// The user count is kept unless the restart fails. Returns -1 when nothing is selected or
// capturing, or when the camera does not start.
int OxMediaVideo_ChangeProfile(OxMediaVideo_CameraParams_s *camera, int profile, int force) {
  std::lock_guard<std::recursive_mutex> control(g_captureControl);
  LogWrite("INFO_OXMEDIA : OxMediaVideo_ChangeProfile to profile :%d\n", profile);
  int selected;
  OxMediaVideo_Device_t entry;
  if (camera == nullptr || !SelectedEntry(&selected, &entry) || !camera->capturing) {
    LogWriteText("INFO_OXMEDIA : OxMediaVideo_ChangeProfile: no webcam selected or capture not started\n");
    return -1;
  }
  if (profile < 0 || profile >= OXMEDIA_VIDEO_PROFILES) profile = 0;
  // A nonzero force only skips this shortcut; it does not by itself lead to a camera restart.
  if (force == 0 && profile == camera->sendProfile && profile == camera->startedProfile) {
    LogWriteText("INFO_OXMEDIA : OxMediaVideo_ChangeProfile: no profile change\n");
    return 0;
  }
  const OxMediaVideoHWProfile_t &cap = CaptureOf(profile);
  // Read under the semaphore for the log lines only; both stay 0 when the record has no block.
  int sendW = 0, sendH = 0;
  camera->semaphore.wait();
  if (OxMediaVideoParams_t *block = camera->videoParams) {
    sendW = block->sendWidth;
    sendH = block->sendHeight;
  }
  camera->semaphore.signal();
  // The camera can keep running if the width is the same and the send profile is still the started
  // one. This path leaves startedProfile alone, so after going from 2 to a same-width 3 the two
  // differ, and the next change restarts the camera.
  if (cap.width == CaptureOf(camera->sendProfile).width &&
      camera->sendProfile == camera->startedProfile) {
    if (profile == OXMEDIA_VIDEO_PORTRAIT_PROFILE ||
        camera->sendProfile == OXMEDIA_VIDEO_PORTRAIT_PROFILE)
      MarkPreview(camera);
    camera->sendProfile = profile;
    EmptySlots(camera);
    LogWrite("REPORT_OXMEDIA : OxMediaVideo_ChangeProfile done (no restart): [%d x %d] => [%d x %d]\n",
             cap.width.load(), cap.height.load(), sendW, sendH);
    return 0;
  }
  // The camera stops before the slots are emptied, as a running session could fill them again with
  // pictures of the old size.
  stopcam();
  camera->capturing = 0;
  camera->sendProfile = profile;
  EmptySlots(camera);
  // Set before the start because the first pictures reach the callback before startcam returns; a
  // failed start takes it back.
  camera->startedProfile = profile;
  MarkPreview(camera);
  // A start that fails leaves the record not capturing, so the next start tries afresh
  // instead of counting a user of a camera that does not run.
  if (startcam(camera, cap.width, cap.height, entry.uniqueId) != 0) {
    camera->startedProfile = -1;
    camera->users = 0;
    return -1;
  }
  camera->capturing = 1;
  SettleAfterStart(camera);
  LogWrite("REPORT_OXMEDIA : OxMediaVideo_ChangeProfile done : cam:%d (real:%d) mode [%d x %d] => [%d x %d]\n",
           selected, entry.index, cap.width.load(), cap.height.load(), sendW, sendH);
  return 0;
}

// Null returns to the synthetic camera. An open session keeps the backend it was opened on, while
// picture release goes to the current one, so swap only with no session open and no picture
// outstanding.
void OxMediaVideo_SetCameraBackend(platform::CameraBackend *backend) { g_backend = backend; }

platform::CameraBackend *OxMediaVideo_GetCameraBackend() { return Backend(); }

// Read at each start, so it affects the next start and not one already waiting.
void OxMediaVideo_SetFirstFrameWaitMs(int ms) { g_firstFrameWaitMs = ms; }
