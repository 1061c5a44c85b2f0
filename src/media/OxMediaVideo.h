// Video module: the profile tables, the video block of a call or preview, the camera's
// frame callback (camera picture into one of two hand-off slots), the double-buffer
// hand-off between a producer thread and the GUI (FrameBufferState), and the pure pixel
// rules of the send and play paths (camera crop and band, remote picture fit), and the
// send and play threads that run those rules against the engine while video runs.
//
// Locks: the send thread holds the encode lock only while it works on a picture, never
// while it waits for one or restarts the camera, so a call-side LockEncode waits at most
// one picture. The play thread holds the decode lock except while it waits for the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/Semaphore.h"

struct OxMediaVideo_CameraParams_s;

// ---------------------------------------------------------------------------------------
// Profiles. Heights, availability and crop flags change at run time (camera selection and
// the frame callback), so those fields are atomics.

struct OxMediaVideoHWProfile_t {
  std::atomic<int> width, height;
  int reserved;  // always 0
  std::atomic<int> available;
};
struct OxMediaVideoProfile_t {
  int width, height;
  int hwProfile;  // index into OxMediaVideoHWProfiles
  std::atomic<int> crop;  // 1: only the centred 3/4 of the capture height is used
};
constexpr int OXMEDIA_VIDEO_HW_PROFILES = 2;
constexpr int OXMEDIA_VIDEO_PROFILES = 5;
constexpr int OXMEDIA_VIDEO_PORTRAIT_PROFILE = 4;
extern OxMediaVideoHWProfile_t OxMediaVideoHWProfiles[OXMEDIA_VIDEO_HW_PROFILES];
extern OxMediaVideoProfile_t OxMediaVideoProfiles[OXMEDIA_VIDEO_PROFILES];
// Back to the start-up values (640 x 480 and 1280 x 720, nothing available, crop flags of
// a 4:3 and a 16:9 camera). For tests and camera detection.
void OxMediaVideo_ResetProfiles();

// Work buffers in the frame-buffer pool (bytes).
constexpr size_t OXMEDIA_VIDEO_SEND_BYTES = 1451520;
constexpr size_t OXMEDIA_VIDEO_WORKBUF_BYTES = 1451520;
constexpr size_t OXMEDIA_VIDEO_PREVIEW_BYTES = 3870720;
constexpr size_t OXMEDIA_VIDEO_DECODE_BYTES = 3870720;

// Bit 28 of previewWidth/previewHeight: a size the call side has just stored.
constexpr int OXMEDIA_PREVIEW_MARK = 0x10000000;

// ---------------------------------------------------------------------------------------
// FrameBufferState: buffers A and B between one producer and the GUI, 2 bits each
// (bits 0-1 A, bits 2-3 B): 0 free, 3 newest picture not yet taken, 1 older picture
// waiting for or being drawn. Reachable: 0, 3, 13, 12, 7, and while the producer writes,
// 1 and 4 (the buffer being written reads as free, so the GUI never draws it).

extern const int frametofill[16];
extern const int nextframestatus[16];
extern const int frametodisplay[16];

// Producer, before writing: the buffer to write (0 = A, 1 = B), marked free meanwhile.
int OxMediaVideo_FrameBufferClaim(std::atomic<uint8_t> *state);
// Producer, after writing `buffer`: it becomes the newest picture, the other one (if it
// held the newest) becomes the older one. A compare-and-swap loop, so a clear by the GUI
// in between is kept.
void OxMediaVideo_FrameBufferCommit(std::atomic<uint8_t> *state, int buffer);
// GUI, after drawing `buffer`.
void OxMediaVideo_FrameBufferClear(std::atomic<uint8_t> *state, int buffer);
// The state after writing `buffer` into `state` (no atomics): what Commit stores.
uint8_t OxMediaVideo_FrameBufferMarkNewest(uint8_t state, int buffer);

// ---------------------------------------------------------------------------------------
// The video block.

struct VideoCaptureSlot {
  const uint8_t *data;
  std::atomic<uint32_t> sequence;
  std::atomic<void *> pixelBuffer;  // set while the slot holds a frame
  int pixelFormat;
  int width, height;
};

struct VideoDisplayBuffer {
  uint8_t *pixels;  // ARGB rows, width x 4 bytes apart
  int width, height;
  int index;  // remote entries: 256 = main picture, else the participant
};

typedef int (*OxMediaVideoDisplayCallback)(void *context, struct OxMediaVideoParams_t *block,
                                           int index, void *annotation);

struct OxMediaVideoParams_t {
  std::atomic<int> mode;  // bit 0 sending, bit 1 receiving
  std::atomic<int> profile;
  int sendWidth, sendHeight;
  int lastSourceWidth, lastSourceHeight;
  std::atomic<int> previewWidth, previewHeight;  // bits 0-15, plus OXMEDIA_PREVIEW_MARK
  OxMediaVideo_CameraParams_s *camera;
  platform::Semaphore *frameReady;  // counts filled slots; made by the video start
  std::atomic<uint8_t> nextSlot;
  std::atomic<uint32_t> frameCounter;
  VideoCaptureSlot slots[2];
  uint8_t *sendBuffer, *workBuffer, *previewBuffer, *decodeBuffer;
  VideoDisplayBuffer localDisplay[2], remoteDisplay[2];
  std::atomic<uint8_t> localStatus, remoteStatus;
  std::atomic<uint8_t> active;
  std::atomic<int> acceptFrames;
  std::atomic<int> paused;
  std::thread sendThread, playThread;
  OxMediaVideoDisplayCallback displayCallback;
  void *displayContext;
  std::atomic<int> restartRequest;
  int captureStarted;
  int multiStream;
  // Tile sizes by stream: the call's thread sets them while the play thread draws.
  std::atomic<int> targetWidth[257], targetHeight[257];
  int lastFitWidth, lastFitHeight;
};

// Prepares the block in the frame-buffer pool (OxMedia_Init) and starts the send and
// play threads; no camera frame is taken before the first OxMediaVideo_UnlockEncode.
// 0, or -1 with nothing left running.
int OxMediaVideo_Init(OxMediaVideoParams_t *block, OxMediaVideo_CameraParams_s *camera);
// Stops and joins both threads, gives back camera pictures still held, tells the display
// callback that video ended. Does not stop the camera. 0.
int OxMediaVideo_Close(OxMediaVideoParams_t *block, OxMediaVideo_CameraParams_s *camera);
// The call side's brackets around changes of mode bit 0 and the send profile (encode), and
// of mode bit 1 and the display targets (decode). Without OxMediaVideo_Init they only log.
int OxMediaVideo_LockEncode(OxMediaVideoParams_t *block);
extern platform::Semaphore *OxMediaVideoEncodeMutex, *OxMediaVideoDecodeMutex;
int OxMediaVideo_UnlockEncode(OxMediaVideoParams_t *block);
int OxMediaVideo_LockDecode(int verbose);
int OxMediaVideo_UnlockDecode(int verbose);

// How long the send thread waits for a camera picture before it restarts the capture
// (4 s; tests shorten it; 0 or less restores it).
void OxMediaVideo_SetSilenceWaitMs(int ms);

// The block the frame-status calls accept; the camera selection asks it for a restart.
extern std::atomic<OxMediaVideoParams_t *> RegisteredVideoParams;
int OxMediaVideo_RegisterVideoParams(OxMediaVideoParams_t *block);
int OxMediaVideo_UnregisterVideoParams(OxMediaVideoParams_t *block);

// 0 and the profile's size, or -1 (bad index, no camera selected, not available).
int OxMediaVideo_CheckProfile(int index, int *width, int *height);

// The camera's frame callback (camera thread, one picture at a time). `camera` is the
// camera record; data null reports a capture failure. True when data is not null.
bool OxMediaVideo_cb(uint8_t *data, void *camera, void *pixelBuffer, int pixelFormat, int width,
                     int height);

// ---------------------------------------------------------------------------------------
// Pixel rules.

// A camera picture (YUY2, W x H, rows 2W bytes apart) to the send size w x h: where to
// start reading, what size to convert to I420 (strides W, W/2, W/2), then box-scale to
// w x h. False when the sizes are unusable or the window would leave the picture.
struct OxMediaVideoCameraWindow {
  size_t srcOffset;      // bytes into the picture
  int convWidth, convHeight;
};
bool OxMediaVideo_CameraWindow(int W, int H, int w, int h, int crop, OxMediaVideoCameraWindow *out);
// The window above, as a pixel rectangle of the camera picture.
void OxMediaVideo_CameraWindowRect(int W, const OxMediaVideoCameraWindow &win, int *x, int *y);
// Converts and scales; `work` holds at least OXMEDIA_VIDEO_WORKBUF_BYTES, `send` the I420
// send picture. False (nothing written) when the window or the work buffer does not fit.
bool OxMediaVideo_CameraToSend(const uint8_t *yuy2, int W, int H, int w, int h, int crop,
                               uint8_t *work, uint8_t *send);

// ---------------------------------------------------------------------------------------
// Send side: one pass over the hand-off slots (what the send thread does after each
// signal of frameReady). The older filled slot is converted to the send size, drawn into
// the local preview and, when the encoder asks for a picture, handed to it as I420; then
// the camera picture is given back. False when no slot held a picture.

struct OxMediaVideoEncoder {
  uint32_t (*readyToEncode)(void *context);  // a time stamp, or 0: no picture wanted now
  void (*sendFrame)(void *context, const uint8_t *i420, uint32_t timeStamp, int width,
                    int height);
  void *context;
};
bool OxMediaVideo_SendPass(OxMediaVideoParams_t *block, const OxMediaVideoEncoder *encoder);

// ---------------------------------------------------------------------------------------
// Play side: one decoded remote picture into the remote display buffers (what the play
// thread does with each picture the engine decodes), and the GUI's frame-status calls.

struct OxMediaVideoPicture {
  const uint8_t *y, *u, *v;
  int yStride, uStride, vStride;
  int width, height;
  int index;  // 256 = main stream, else the participant
};
enum class OxMediaVideoPlayResult {
  Shown,    // drawn; hand the picture back
  Refused,  // cannot be shown (size, index, no target); hand it back
  Kept,     // both buffers wait for the GUI; the engine offers the picture again
};
// Picture sizes: decoded at most OXMEDIA_VIDEO_DECODE_BYTES / 4 pixels, targets within
// GlobalParams.maxFrameSize. Posts "videoreceived" at the fifth picture in test mode and
// MSG_OXMEDIAVIDEO_DISPLAYEDFRAMESIZE once per change of the main picture's size.
OxMediaVideoPlayResult OxMediaVideo_PlayPicture(OxMediaVideoParams_t *block,
                                                const OxMediaVideoPicture &picture);
// A quiet wait with receiving off: the received count and the remembered size start over.
void OxMediaVideo_PlayQuiet(OxMediaVideoParams_t *block);

int OxMediaVideo_GetFrameStatus(void *handle, int *index, uint8_t **pixels, int *width,
                                int *height);
int OxMediaVideo_ClearFrameStatus(void *handle, const uint8_t *pixels);

// A local annotation drawn on the call window (no screen share) to the peer as an in-band
// text, only when the peer takes annotations. 0 sent or skipped; -1 when it could not be sent.
struct annotations_t;
int OxMediaVideo_SendAnnotations(annotations_t *annotation);

// A remote picture of width x height fitted into a target of tw x th: drawn fw x fh at
// (x, y), the rest left black. fw or fh 0: nothing to draw.
struct OxMediaVideoFit {
  unsigned fw, fh, x, y;
};
OxMediaVideoFit OxMediaVideo_Fit(unsigned width, unsigned height, unsigned tw, unsigned th);
