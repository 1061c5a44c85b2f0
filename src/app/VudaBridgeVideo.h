// The call's video records that the engine bridge keeps, and the engine's video callback
// that starts and stops the video module's send and play threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/OxMediaCamera.h"
#include "media/OxMediaVideo.h"

// The one call's (or preview's) video block and camera record.
extern OxMediaVideoParams_t CallVideoParams;
extern OxMediaVideo_CameraParams_s OxMediaVideo_CameraParams;
// The camera picture's crop (area, ratio) in 1/256 units.
extern std::atomic<int32_t> CallVideoCollimator[2];
// 1 once the video module runs for this call.
extern std::atomic<uint8_t> videoinitialized;

// Engine's state-machine thread: VIDEO_START / VIDEO_STOP with the direction bits (1 send,
// 2 receive). Returns 0.
int VideoCB(int code, int parameter);

// A new call: a video module left running is closed, then the records start afresh with
// the default preview size and the checked start-up send profile.
void vuda_VideoCallCreated();
// The call ended: the video module closes, then the camera this call started stops.
void vuda_VideoCallEnded();

// The call window's callbacks (any thread), installed by the program that has a GUI. Without
// them nothing is shown; the media threads reach the window only through the bridge, which
// keeps them away from a window that is going.
struct BridgeWindowCallbacks {
  int (*display)(void *window, OxMediaVideoParams_t *block, int flag, void *annotation);
  void (*subtitles)(void *window, char *text, char *name, int pid);
};
void vuda_SetWindowCallbacks(const BridgeWindowCallbacks &callbacks);
// The share viewer's entries (any thread), installed by the program that has a GUI: the
// share's frame signal, a peer's annotation while a peer shares to this side (copied by the
// callee), and a viewer's pointer over this side's shared screen. Unset: dropped.
struct BridgeShareViewerCallbacks {
  void (*updateFrame)(int handle);
  void (*drawingPainter)(annotations_t *annotation);
  void (*remotePointer)(int x, int y, int participant);
};
void vuda_SetShareViewerCallbacks(const BridgeShareViewerCallbacks &callbacks);
// Display names of the conference participants by index (0-31): cleared when a call is
// created, set from each participant list (any thread). Names are cut to 255 bytes; other
// indexes are ignored.
constexpr int kParticipantNames = 32;
void vuda_ClearParticipantNames();
void vuda_SetParticipantName(int index, const char *name);
// One subtitle line for the call window: `value` is the speaker's index | kind << 8 (kind 2:
// an interim line the next replaces). The window gets the text, the speaker's kept name
// (empty when none) and the whole value. The text stays the caller's. Returns 0.
int vuda_UpdateVideoSubtitles(char *text, int value);
// The window that shows the call's pictures and subtitles from now on (null: none); the
// call's share reports its frames and the peers' pointers to the share viewer.
void vuda_VideoUpdateCallBack(void *window);
// The window is going: once this returns no picture or subtitle reaches it (any thread).
void vuda_VideoDetachWindow(void *window);

// Sends one annotation record of the local user to the peers (the caller's thread; the
// record is only read). Without a share it goes on the call's data channel when the peer
// takes in-band annotations; 0 sent or skipped, -1 refused.
int vuda_SendAnnotation(annotations_t *annotation);

// Wrappers over the call's video records (the caller's thread; the video module's locks).
// Requested display sizes: index -2 alone is the self view; other indexes are streams
// 0..256 (256 the main picture, which an entry with its main flag also sets). Others are
// skipped.
void vuda_SetVideoSize(int count, const int *indexes, const int *mainFlags, const uint32_t *widths,
                       const uint32_t *heights);
// 0 done, -1 refused (an unknown profile or a camera that did not switch).
int vuda_VideoChangeProfile(int profile);
// Follows the remote picture's orientation; 1 when it switched the profile.
int vuda_CheckAutoPortraitProfile();
void vuda_PauseSendVideo(int pause);
int vuda_isVideoPaused();
void vuda_SetVideoNtoN(int flag);
void vuda_ControlFlash(int on);
void vuda_SetVideoCollimator(float area, float ratio);
// Local preview without a call; the stop ends it like a call (CALLSTATUS_ENDED to callSM).
void vuda_StartVideoPreview();
void vuda_StopVideoPreview();
