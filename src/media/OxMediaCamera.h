// Camera layer: the camera list built at start-up, the choice of camera (first one, or the
// page's), its largest capture size, and capture for a call or preview record that counts
// its users, so that a preview and a call share one running camera. Pictures go to the
// video module's frame callback (OxMediaVideo_cb) and come back through releaseframe.
//
// The plain entries (startcam, stopcam, ...) drive one capture object over a
// platform::CameraBackend; the synthetic camera is the default backend.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/LuclDeviceLists.h"
#include "media/OxMediaVideo.h"
#include "platform/Semaphore.h"

namespace platform {
class CameraBackend;
}

constexpr int OXMEDIA_MAX_CAMERAS = 8;

// OxMediaVideo_Device_t / OxMediaVideo_Devices_t: the layout the page's peripherals
// status shares (control/LuclDeviceLists.h).
static_assert(sizeof(OxMediaVideo_Devices_t::entries) / sizeof(OxMediaVideo_Device_t) ==
              OXMEDIA_MAX_CAMERAS);

extern OxMediaVideo_Devices_t OxMediaVideo_Devices;
extern std::atomic<int> OxMediaVideo_SelectedCam;  // -1 = none
extern uint8_t ManualOverrideCam;                  // 1: the page chose a present camera
extern char ManualOverrideCamDevicePath[256];      // the id the page asked for last

// The capture record of a call or preview (kept by the engine bridge).
struct OxMediaVideo_CameraParams_s {
  std::atomic<int> users{0};
  platform::Semaphore semaphore{1};  // guards videoParams and the block's preview size
  int sendProfile = 0;
  int startedProfile = -1;           // -1 while not running
  OxMediaVideoParams_t *videoParams = nullptr;
  std::atomic<int> capturing{0};
};

// Plain entries over the capture object.
int startcam(void *user, int width, int height, const char *uniqueId);  // 0, -1, -2, -3
bool iscamrunning();
void stopcam();
void releaseframe(void *pixelBuffer);
int checkcam(OxMediaVideo_Devices_t *devices);
int getcammaxresolution(const char *uniqueId, int *width, int *height);
// The mouse in global screen coordinates, origin at the bottom left of the main display;
// 0, 0 without a display (either pointer may be null). Returns 0.
int OxMedia_GetMousePos(int *x, int *y);

// Camera list and selection.
int OxMediaVideo_InitVideoDetection();
int OxMediaVideo_DeinitVideoDetection();
int OxMediaVideo_DetectWebCamChanges();
int OxMediaVideo_TestWebcam();       // -1 none usable, 1 the set changed, 0 otherwise
int OxMediaVideo_DetectionWebcam();  // 0 cameras found, -1 none
int OxMediaVideo_WebcamSelect();
int OxMediaVideo_GetAttachedWebcam(OxMediaVideo_Devices_t **list, int *selected);
int OxMediaVideo_SetWebcam(const char *uniqueId);

// Capture control of a record.
int OxMediaVideo_StartCapture(OxMediaVideo_CameraParams_s *camera, int profile);
int OxMediaVideo_StopCapture(OxMediaVideo_CameraParams_s *camera);
int OxMediaVideo_RestartCapture(OxMediaVideo_CameraParams_s *camera, int profile);
int OxMediaVideo_ChangeProfile(OxMediaVideo_CameraParams_s *camera, int profile, int force);

// The backend the capture object uses (null: the built-in synthetic camera). Set while
// no capture runs.
void OxMediaVideo_SetCameraBackend(platform::CameraBackend *backend);
platform::CameraBackend *OxMediaVideo_GetCameraBackend();
// How long a start waits for its first picture (5 s; tests shorten it).
void OxMediaVideo_SetFirstFrameWaitMs(int ms);
