// The video service of the one call the engine runs: pictures from the application's send
// thread go through two input slots to the encoder thread and the codec, whose
// FragmentChain goes to the sender; compressed frames that the receive path rebuilds go
// through per-decoder slot rings and one muxed queue to the decoder thread, whose pictures
// reach the play thread through two display buffers.
//
// Every buffer has a fixed capacity and everything that does not fit is dropped with a log
// line: input pictures larger than an input slot, payloads past a compressed-frame slot,
// decoded planes past a display buffer.
#pragma once

#include <cstdint>

#include "vuda/codec/video_codec.h"

constexpr int kVidDecoders = 5;
constexpr int kVidSlotsPerDecoder = 8;
constexpr int kVidMuxedQueue = 16;
constexpr int kVidSlotBytes = 131072;
constexpr int kVidSlotResetBytes = 129572;
constexpr int kVidInputSlotBytes = 1382400;  // 1280 x 720 I420
constexpr int kVidEncodeBufferBytes = 131072;
constexpr int kVidPlaneY = 2196480;
constexpr int kVidPlaneUV = 549120;
constexpr int kVidFormatI420 = 4;

enum VideoMode : int { VIDMODE_SEND = 1, VIDMODE_RECV = 2 };

struct CompressedFrameSlot {
  uint32_t length;
  uint8_t participant;   // 0 on the main stream
  uint8_t lastSeq;       // low byte of the last sequence number appended (receive path)
  uint8_t marker;        // 0xC0 main stream, 0xC1 secondary stream
  uint8_t restart;       // first slot of a newly assigned decoder
  uint8_t keyFrame;      // the depacketiser saw the start of a key frame
  uint8_t overflow;      // a payload did not fit: the frame is not decoded
  uint8_t reserved[8];
  uint8_t data[kVidSlotBytes];
};

#pragma pack(push, 1)
struct DecodedFrame {
  uint8_t *y, *u, *v;
  int32_t yStride, uStride, vStride;
  int32_t width, height;
  int32_t stream;  // 256 main stream, else the participant index
  int32_t reserved;
  int32_t participantKey;  // 4096 main stream, else the participant index
  uint8_t mainFlag;
};
#pragma pack(pop)
static_assert(sizeof(DecodedFrame) == 57);

// The neighbours the service calls. NULL entries are skipped. Defaults: NET_SendVideoSRTP,
// NET_SendVideoFIR, BWMGR_SetCurrentVideoBW, NET_BWEGetCurrentEstimate and the video send
// counter's rate; the engine fills in the rest (conference server, data channel, callbacks).
struct VideoHooks {
  int (*send)(uint8_t *chain, int bytes, uint8_t passive, int pacingMs);
  void (*requestFir)(void);
  void (*requestKfServer)(void);                    // MVS_RequestKF with the next sequence number
  void (*requestKfPassive)(uint8_t participant);    // MVS_RequestKFPassive
  int (*webrtcCall)(void);
  void (*dataChannelSend)(const uint8_t *frame, int len);
  void (*setCurrentVideoBW)(int bps);               // BWMGR_SetCurrentVideoBW
  void (*estimate)(int *bps, uint8_t *loss);        // NET_BWEGetCurrentEstimate
  int (*sentRate)(void);                            // BWS_Rate of the video stream
  int (*ownParticipantIndex)(void);
  void (*callNetworkEvent)(int value);              // CALL_NETWORK_EVENTS to the application
};
void VID_SetHooks(const VideoHooks *hooks);  // NULL restores the defaults

struct VideoStats {
  uint32_t lumaSum;
  int32_t largerSide, smallerSide;
  float receiveFps, sendFps, captureFps;
  // Pictures that VID_Encode took (returning 0) but dropped: both input slots were waiting.
  uint32_t droppedPictures;
};

int VID_Init(void);
int VID_Close(void);
int VID_SetupCodec(int codec);
// Installs another codec table under the number `codec` (tests run the service over a fake).
int VID_SetupCodecOps(int codec, const VideoCodecOps *ops);
int VID_GetCodec(void);
int VID_GetMode(void);
void VID_SetRTPExtHdrLen(int length);
void VID_SetMediaTransport(int inSignalling);
void VID_SetNbParticipant(int count);
int VID_Start(int mode, int configuration);
int VID_Stop(int mode);
int VID_PauseResume(int pause);
int VID_IsPaused(void);
int VID_ChangeConfiguration(int configuration);
int VID_OverrideEncodingParameters(int fps, int bitrate, int scale);
void VID_ForceDecoderRestart(void);
void VID_GenerateKF(int secondary);
void VID_RequestKF(void);
void VID_checkPendingKFRequest(void);
void VID_SetVDecoderDemux(const int *participants, int count);
// The call is over: its floor no longer comes back at the next codec set-up.
void VID_ForgetFloor(void);
CompressedFrameSlot *VID_GetNextAvailableSlot(int main, int participant);
// 1 while receiving and every slot of the main stream's decoder, or the decoder thread's
// queue of frames of all decoders, waits to be decoded (logged as VID_GetNextAvailableSlot or
// VID_PostCompressedFrame log it); 0 otherwise.
int VID_MainQueueFull(void);
int VID_PostCompressedFrame(int main, int participant);
int VID_GetHeaderLen(const uint8_t *payload, int length, int *keyFrame);
// Appends one received payload (with its codec descriptor) to `slot`, within the slot's
// capacity; a packet that starts a key frame marks the slot. The bytes appended, or -1
// when the payload is malformed or does not fit (the slot is then marked and its frame is
// not decoded). A slot whose length is 0 starts a new frame (its marks are cleared).
int VID_HandleRTPPayload(const uint8_t *payload, int length, CompressedFrameSlot *slot);
// The same for a payload whose descriptor the receive path already removed (its reorder
// buffer holds payloads without it); `keyFrame` marks the slot.
int VID_AppendPayload(const uint8_t *payload, int length, int keyFrame, CompressedFrameSlot *slot);
int VID_GetNextDecodedFrame(DecodedFrame *out, unsigned timeoutMs);
int VID_ClearDecodedFrame(const DecodedFrame *frame);
int VID_Encode(const uint8_t *data, int time, int width, int height, int stride, int rotation, int format);
void VID_AllocateBandwidth(int bps);
// Rate adaptation: capture pacing, congestion, receiver estimates and network events.
int VID_ReadyToEncode(void);
void VID_CheckCongestion(int rttMs, int referenceMs);
void VID_EmergencyBrake(void);
void VID_REMBReceived(int bps);
void VID_PostNetworkEvent(int value);
// Adaptation state (tests).
struct VideoAdaptation {
  int target, frameRateLimit, clamp, ds, zone, lossFree, rembTrend, emergencyTime, width, height;
};
VideoAdaptation VID_GetAdaptation(void);
int VID_GetTargetBitrate(void);
VideoStats VID_GetStats(void);

// Hand-off state of the display buffers (tests).
int VID_GetFrameBufferState(void);
// The decoders' own tables: the display pairs of the media layer have tables of their own
// with a claim state (src/media/OxMediaVideo.h), so these live in a namespace apart.
namespace vudavideo {
extern const uint8_t frametodisplay[16];
extern const uint8_t frametofill[16];
extern const uint8_t nextframestatus[16];
}  // namespace vudavideo
// Fill target and the state after filling it, given the state at the start and at the
// end of the fill (the consumer may free a buffer meanwhile).
int VID_FillTarget(int state);
int VID_StateAfterFill(int state, int filled);

// Pacing of one frame on the send path: ms per packet of the frame's average size.
int VID_PacingMs(int frameBytes, int packetBytes, int targetBps, int allocatedBps);
