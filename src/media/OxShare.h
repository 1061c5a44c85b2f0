// Screen share: one registered record per call that sends the local desktop (a capture
// thread and a pointer thread), receives a peer's live share (a receive thread filling two
// display buffers in the share part of the media pool) or shows a still picture (JPEG or a
// data-channel picture). The viewer reads frames through OxShare_GetFrameStatus. Remote
// control of a sending share (commands, grant and revoke, injection through the event
// broker) and the list of shareable windows live here too.
//
// Handles are 0-15; every call with an empty slot fails (-1) or does nothing. The desktop
// and the input injector are the platform's (platform/ScreenCapture.h); the user's consent
// and the engine are reached through the seams at the end of this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct annotations_t;

constexpr int OXSHARE_MAX_SHARES = 16;
constexpr size_t OXSHARE_BUFFER_BYTES = 33454080;  // one display buffer, and the scratch
constexpr size_t OXSHARE_POOL_BYTES = 2 * OXSHARE_BUFFER_BYTES;
constexpr size_t OXSHARE_BUFFER_PIXELS = OXSHARE_BUFFER_BYTES / 4;
constexpr uint32_t OXSHARE_SAVE_BIT = 0x4000000;  // in a buffer's rowPixels: the frame to save
constexpr int OXSHARE_MAX_CAPTURE_PIXELS = 8294400;  // 3840 x 2160; taller areas are cut

// Codes of OxShare_GetFrameStatus.
enum ShareFrameStatus : int {
  SHARE_FRAME_NONE = 0,
  SHARE_FRAME_FIRST = 1,
  SHARE_FRAME_FIRST_OWN_PICTURE = 2,
  SHARE_FRAME_STOPPED = 3,
  SHARE_FRAME_NEXT = 4,
  SHARE_FRAME_SAVE = 5,
  SHARE_FRAME_SAVE_SENT = 6,  // sending side: a copy of the own screen to save and free
  SHARE_FRAME_SAVE_CLOSING = 7,
};

// The buffer-pair tables, indexed by the state (buffer A's bits 0-1, B's bits 2-3; low bit:
// a frame not drawn yet, high bit: the newest frame).
extern const uint8_t OxShare_FrameToFill[16];
extern const uint8_t OxShare_NextFrameStatus[16];
extern const int8_t OxShare_FrameToDisplay[16];

// Start-up: nothing to do, the pool's share part size, the pool (once the media pool exists).
void OxShare_Init();
int OxShare_GetNeededMemorySize();
void OxShare_SetFBPool(uint8_t *pool);

int OxShare_InitShare();
// Refused (-1) while the record's threads run: stop it first.
int OxShare_CloseShare(int handle);
int OxShare_SetSharedWindow(int handle, uint64_t window);
int OxShare_StartShare(int handle, int sendNotReceive);
// 0, 2 when the stop of an incomplete data-channel picture is deferred, or -1.
int OxShare_StopShare(int handle);
// `own` 1: a picture the client loaded itself. The bytes are read, not kept.
int OxShare_StartShareFromPicture(int handle, const uint8_t *jpeg, int length, int own);
int OxShare_StartShareFromDC(int handle, const uint8_t *frame, int length);
void OxShare_SetCaptureMode(int handle, int crop, int width, int height);
void OxShare_SaveFrame(int handle);
// The viewer's query: a ShareFrameStatus, and the buffer to draw (pixels 32-bit ARGB,
// rows of `width` pixels). Status 3 acknowledges a stop.
int OxShare_GetFrameStatus(int handle, int *sourceWidth, int *sourceHeight, uint8_t **pixels, int *width,
                           int *height);
void OxShare_ClearFrameStatus(int handle, const uint8_t *drawn);
int OxShare_SetUpdateCallBack(int handle, void (*callback)(int handle));
int OxShare_SetUpdateRemoteMouseCallBack(int handle, void (*callback)(int x, int y, int participant));
int OxShare_UpdateFps(int handle, int rateIndex);
int OxShare_GetSharerParams(int handle, void **params);
int OxShare_IsSharingFullScreen(int handle);
int OxShare_GetSharedCoordinates(int handle, int *x, int *y);
int OxShare_UpdateReceiverPtr(int handle, const annotations_t *annotation);
int OxShare_SendAnnotations(int handle, annotations_t *annotation);
// Participants of the call (0 without a call): above 2, only the controller annotates.
void OxShare_SetCallParticipants(int count);
void OxShare_StartExternalProcess();
void OxShare_GetExternalProcessTitle();

// Remote control.
int OxShare_RequestRACStartStop(int handle, int startNotStop);
int OxShare_RACStatusChange(int handle, int startNotStop);
int OxShare_RACParticipantListChange(int handle, int participant, int present);
int OxShare_IncomingRACcmd(int handle, int kind, int sender, int x, int y);
int OxEventBrokerStart(int handle, int unused);
int OxEventBrokerStop();
int OxEventBrokerSendKeyboardEvent(int character, int upNotDown, int y);
int OxEventBrokerSendMouseEvent(int x, int y, int buttons);

// Shareable windows.
struct OxShare_Win_t {
  uint64_t window;  // 0: the whole display
  char title[255];
  uint8_t icon[32 * 32 * 4];
  int shareable;
  uint8_t snapshot[176 * 106 * 4];
  int snapshotWidth, snapshotHeight;
};
int OxShare_GetVisibleWindows(OxShare_Win_t *list, const char *pattern, int max, int snapshots);
uint64_t OxShare_GetBrowserHandle(const char *pattern);
struct OxShareRect {
  double x, y, width, height;
};
int OxShareUtil_GetWindowSize(uint64_t window, OxShareRect *rect);
// `pixels` holds at least 176 x 106 x 4 bytes.
int OxShareSnapshot(uint64_t window, uint8_t *pixels, int *width, int *height);
void OxShare_GetMousePos(int *x, int *y);
// The window that holds a native view (an X window id, such as a Qt widget's winId()): the
// number OxShare_GetVisibleWindows and OxShareSnapshot use for its top-level window, or
// OXSHARE_NO_WINDOW (neither a window number nor 0, the whole display) when none is listed.
constexpr uint64_t OXSHARE_NO_WINDOW = ~uint64_t{0};
uint64_t OxShare_NativeWindowInfoForSingleWindow(uint64_t view);

// ---- Seams ----

// Asks the local user whether `participant` may take control (kind 8) or asks for a
// whole-screen share (kind 40). The asker answers once, from any thread; unanswered it
// must answer false. Without an asker every request is denied.
using OxShareConsentAsker = std::function<void(int kind, int participant, std::function<void(bool)> answer)>;
void OxShare_SetConsentAsker(OxShareConsentAsker asker);

// The engine and the message engine as the share uses them; tests record or feed them.
struct OxShareEngineOps {
  int (*racSend)(int kind, int x, int y);
  int (*sendFrame)(const uint8_t *pixels, int width, int height, int stride, int format);
  int (*getNextFrame)(struct DecodedFrame *frame, unsigned waitMs);
  int (*clearDecodedFrame)(struct DecodedFrame *frame);
  int (*sendInband)(const char *text, int length);
  int (*setEncoderParametersSet)(int set);
  struct DecodedFrame *(*dcShareDecode)(const uint8_t *picture, int length);
  int (*dcShareDecodeStop)();
  int (*dcShareSetDecodeFromJPEG)();
  int (*post)(int dest, int message, const void *payload, int length);
};
// Null restores the engine's own calls.
void OxShare_SetEngineOps(const OxShareEngineOps *ops);
// How long a live receive stop waits for the viewer's acknowledgement.
constexpr int OXSHARE_STOP_ACK_WAIT_MS = 2000;
