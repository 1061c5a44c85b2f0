// Media core: the process-wide frame-buffer pool, the decoded-picture counter of the
// page's test mode, the audio record shared by the audio engine and its users, and the
// dispatch of the texts the peer sends on the call's data channel (in-band messages).
//
// Pool layout (one block for the life of the process; W x H = GlobalParams.maxFrameSize,
// S = what the screen-share module asked for):
//
//   +-----------------------------+----------------------------+------------------+
//   | 4 ARGB display buffers      | video work buffers         | share part       |
//   | W x H x 16 bytes            | OXMEDIA_VIDEO_WORK_BYTES   | S bytes          |
//   +-----------------------------+----------------------------+------------------+
//   ^ OxMediaFBPool                                            ^ OxMedia_GetBufferPoolPtr()
//
// In-band messages (OxMedia_HandleInBandMsg, on the engine's event callback thread):
//   "MVST" K N ":" text   subtitle of speaker N, kind K; value = N | (K - '0') << 8.
//                         Also handed to the page unless bit 9 (512) of the value is set.
//   "VESKSTARTEDHOLD"     the peer put the call on hold (holdFlag 1); also to the page
//   "VESKSTOPPEDHOLD"     the peer resumed the call (holdFlag 0); also to the page
//   "@..."                an annotation text, while the peer sends annotations in-band
//                         (GlobalParams.annotationFlags bit 0x02)
//   anything else         to the page as an "inbandreceived" status
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct annotations_t;
struct SpeexResamplerState_;

// One use of the audio devices (the call's, or the audio test's).
struct OxMediaAudioParams_t {
  int initialised;       // 1 while the audio engine runs for this record
  uint32_t frameLength;  // samples per frame the engine reported (logged only)
  uint32_t sampleRate;   // Hz the engine reported (logged only)
  uint8_t mute;          // non-zero: send silence instead of the microphone
  SpeexResamplerState_ *resampler;  // capture-path resampler; null while audio is closed
  int audioTest;         // non-zero: loop microphone to speaker and measure its level
  float testLevel;       // smoothed capture level of the audio test
};

constexpr size_t OXMEDIA_DISPLAY_BUFFERS = 4;        // ARGB buffers of the largest frame
constexpr size_t OXMEDIA_VIDEO_WORK_BYTES = 10644480;

// The pool; null before OxMedia_Init and after OxMedia_Deinit.
extern uint8_t *OxMediaFBPool;
// Decoded remote pictures since the last reset (the play thread counts, the page resets).
extern std::atomic<unsigned> tracercvdpktokvideo;

// Allocates the pool with `shareBytes` for the screen-share module at its end. 0, or -1
// when it cannot be allocated (shareBytes negative, a frame size that is not positive, no
// memory, or a pool already held: the share module may point into it).
int OxMedia_Init(int shareBytes);
// The share module's part of the pool; null without a pool.
uint8_t *OxMedia_GetBufferPoolPtr();
// Frees the pool. Returns 0. The process normally ends without calling it.
int OxMedia_Deinit();
// Bytes of the video part for the current GlobalParams.maxFrameSize; 0 when not positive.
size_t OxMedia_VideoPartSize();

void OxMedia_ResetDebugPktCount();

// `text` holds `length` bytes (a NUL before that ends it). The text stays the caller's.
// Returns 0.
int OxMedia_HandleInBandMsg(const char *text, int length);

// Device preferences are not stored on this platform: both do nothing and return 0.
int OxMedia_LoadPreferenceFile();
int OxMedia_WritePreferenceFile();

// Where in-band subtitles and annotations go. The engine bridge, which owns the call window
// and the share state, registers them at start-up; the media module sits below it.
//   updateVideoSubtitles(text, value): value = speaker index | kind << 8; text stays ours
//   handleAnnotation(record): routes one decoded record; its text is freed by us afterwards
// Until an annotation route is set, annotation texts go to the page as text; until a
// subtitle route is set, subtitles are not shown. Null fields remove a route.
struct OxMedia_InbandRoutes {
  int (*updateVideoSubtitles)(char *text, int value);
  void (*handleAnnotation)(annotations_t *record);
};
void OxMedia_SetInbandRoutes(const OxMedia_InbandRoutes &routes);
