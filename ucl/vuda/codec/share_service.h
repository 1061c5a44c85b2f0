// The screen share of the call: in one direction at a time the engine either encodes the
// pictures the application's capture hands it (VP8) and sends them, or receives, decodes and
// hands pictures to the share viewer. Two transports: the legacy one (its own 22-byte
// header inside RTP, a handshake, a command channel and resend by packet counter) and the
// WebRTC one (RTP VP8 with NACK, FIR and RTX).
//
// Threads: the send thread (encoder, packetiser, pacing) and, legacy only, the command
// thread while sending; one receive thread while receiving. Start and stop run on the
// engine's state-machine thread, SHARE_Encode on the capture thread, the decoded-picture
// calls on the viewer's thread, the slot calls, key-frame and resend requests on the
// network thread.
//
// Every buffer has a fixed capacity: packets longer than a slot, frames longer than the
// assembly area and pictures larger than the picture area are dropped with a log line.
//
// The engine has one service (SHARE_*); a ShareService can also be made alone with its own
// neighbours (tests run a sender and a viewer back to back in one process).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vuda/codec/video_service.h"

struct NetMedia;

constexpr int kShareBufferBytes = 27395072;
constexpr int kShareFrameAreaBytes = 2097152;  // compressed frame (send) and assembly area (receive)
constexpr int kShareFrameDataOffset = 40;
constexpr int kSharePlaneY = 8432640;
constexpr int kSharePlaneUV = 2108160;
constexpr int kShareAssemblyOffset = 25297920;
constexpr int kShareSlotBytes = 1508;
constexpr int kShareSlotPacketMax = kShareSlotBytes - 8;
constexpr int kShareSlots = 288;
constexpr int kShareSendQueue = 32;
constexpr int kShareRecvQueue = 256;
constexpr int kShareHistory = 256;
constexpr int kShareLegacyHeader = 22;
constexpr int kShareViewerCommandBytes = 24;
constexpr int kShareVp8Descriptor = 4;
constexpr int kShareLegacyCut = 1278;
constexpr int kShareWebrtcCut = 1296;
constexpr int kShareFormatDoubleDensity = 16;
constexpr unsigned kShareHandshakeMs = 30000;

// Four signed values; -1 in an update leaves a field as it is.
struct ShareEncoderParams {
  int32_t pixelsPerKbps;
  int32_t frameRate;
  int32_t mode;  // bit 0 constant bit rate (else variable), bit 1 square-root rule
  int32_t overshoot;
};
constexpr ShareEncoderParams kShareDefaultParams[2] = {{3750, 5, 0, 40}, {1825, 20, 0, 40}};

// Target kbit/s of a width x height share with these parameters (0 for a divisor <= 0).
int SHARE_TargetKbps(const ShareEncoderParams &p, int width, int height);

// Viewer commands (legacy, byte 2 of a viewer packet).
enum : uint8_t {
  SHARECMD_READY = 0,
  SHARECMD_KEYFRAME = 2,
  SHARECMD_READYFORDATA = 4,
  SHARECMD_HELLO = 6,
  SHARECMD_PERIODIC = 7,
  SHARECMD_HELLOANS = 0xA0,
  SHARECMD_RESEND = 0xB0,
};

// The service's neighbours; `ctx` is passed back. Defaults: the engine's media record
// (share stream's RTP header, NET_SendShare, NACK and FIR of the share stream), the
// bandwidth manager and the application's share callback.
struct ShareHooks {
  void *ctx;
  // Writes the share stream's RTP header (at most 20 bytes) and returns its length.
  int (*writeHeader)(void *ctx, uint8_t *hdr, int marker, uint32_t timeMs, uint16_t seq);
  // The share stream's retransmission SSRC and payload type.
  void (*rtxIds)(void *ctx, uint32_t *ssrc, uint8_t *pt);
  // Sends one packet: `buf` holds 6 bytes of room, then `rtpLen` bytes of RTP packet, then
  // room for the SRTP trailer.
  int (*send)(void *ctx, uint8_t *buf, int rtpLen);
  void (*nack)(void *ctx, const uint16_t *seqs, int count);
  void (*fir)(void *ctx);
  void (*allocate)(void *ctx, int bps);
  // A request for the external screen-cast source (SHARE_SCREENCAST_KF, _RESEND with the
  // packet index, _RECONNECT); null drops it.
  void (*report)(void *ctx, int code, int param);
};

// What the external screen-cast source is told when the mode is switched on.
struct ShareScreenCastParams {
  int32_t participant;  // the share's participant index
};
ShareHooks SHARE_DefaultHooks(void);

struct ShareStats {
  int handshakeState;
  int framesSent, packetsSent, resends, resendsRefused;
  int framesDecoded, decodeErrors, keyFrameRequests, framesDropped;
  int encoderRestarts, lastPacingMs, lastTargetKbps;
  int encoderThreads;  // the last (re)started encoder's thread count
  uint8_t keyFrameCounter;
  int flowControl;
};

class ShareServiceImpl;

class ShareService {
 public:
  explicit ShareService(const ShareHooks &hooks);
  ~ShareService();
  ShareService(const ShareService &) = delete;
  ShareService &operator=(const ShareService &) = delete;

  int Start(int direction, int participant, int webrtc, int broadcast);
  int Stop();
  void ResetParams();
  int IsSending() const;
  int IsRunning() const;
  int SetEncoderParameters(int set, const ShareEncoderParams &values);
  int SetEncoderParametersSet(int set);
  ShareEncoderParams EncoderParameters(int set) const;
  int CurrentSet() const;
  int Encode(const uint8_t *pixels, int width, int height, int stride, int format);
  // A packet from the peer (the receive path's target): `len` bytes, `headerLen` the RTP
  // header length (WebRTC) or 0 (legacy payload). 0, or -1 when dropped.
  int QueuePacket(const uint8_t *pkt, int len, int headerLen);
  uint8_t *GetNextAvailableSlot();
  int PostCompressedFrame();
  int GetNextDecodedFrame(DecodedFrame *out, unsigned timeoutMs);
  int ClearDecodedFrame(const DecodedFrame *frame);
  void ForceDecoderRestart();
  void GenerateKF();
  int ResendDataPacket(unsigned index);
  // External-source mode (a screen cast made outside the engine), on until the next reset:
  // key-frame and resend requests go to the report hook instead. 0, -1 for a null record.
  int GetIOSScreenCastParameters(ShareScreenCastParams *params);
  // In external-source mode, asks the source to reconnect (report hook); else nothing.
  void WarnIOSExtensionToReconnect();
  int ExternalSource() const;
  ShareStats Stats() const;
  int FrameBufferState() const;
  // Packets the receive thread took from the queue once past the legacy handshake's first
  // phase (fuzzing waits on it).
  int PacketsHandled() const;

  // The payload (after the RTP header) of a WebRTC share packet: 0 with the VP8 descriptor's
  // length in *descriptor and whether the packet starts a key frame in *key, -1 when the
  // descriptor is malformed or leaves no frame byte. Reads no byte past `length`.
  static int ParseVp8Payload(const uint8_t *payload, int length, int *descriptor, bool *key);
  // Packet cutting and pacing of one frame of `total` bytes (tests and the send thread).
  struct Cut {
    int packets, fragment, size, delayMs;
  };
  static Cut CutFrame(int total, int webrtc, int targetKbps, int sinceLastMs);
  // Frame bytes each packet of a frame of `total` bytes carries, in order.
  static std::vector<int> PacketLengths(int total, int webrtc);

 private:
  std::unique_ptr<ShareServiceImpl> impl_;
};

// ---- the engine's service ----
int SHARE_Init(void);
int SHARE_Close(void);
int SHARE_Start(int direction, int participant, int webrtc, int broadcast);
int SHARE_Stop(void);
void SHARE_ResetParams(void);
int SHARE_isSending(void);
int SHARE_SetEncoderParameters(int set, const ShareEncoderParams *values);
int SHARE_SetEncoderParametersSet(int set);
int SHARE_Encode(const uint8_t *pixels, int width, int height, int stride, int format);
uint8_t *SHARE_GetNextAvailableSlot(void);
int SHARE_PostCompressedFrame(void);
int SHARE_GetNextDecodedFrame(DecodedFrame *out, unsigned timeoutMs);
int SHARE_ClearDecodedFrame(const DecodedFrame *frame);
void SHARE_ForceDecoderRestart(void);
void SHARE_GenerateKF(void);
int SHARE_ResendDataPacket(unsigned index);
int SHARE_GetIOSScreenCastParameters(ShareScreenCastParams *params);
void SHARE_WarnIOSExtensionToReconnect(void);
// Neighbours of the engine's service (tests); NULL restores the defaults. Takes effect at
// the next SHARE_Init.
void SHARE_SetHooks(const ShareHooks *hooks);
ShareService *SHARE_Current(void);

// Installs the share targets on `m` (received share packets, share NACKs, share key-frame
// requests), before the video targets, which keep another medium's generator.
void ShareTargets_Install(NetMedia *m);
