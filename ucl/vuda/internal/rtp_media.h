// The call's media on the wire: RTP headers written in place, SRTP/SRTCP protection, the
// retransmission ring, the RTCP the engine sends, and the receive demultiplexer
// (TarvelBundleDeal) with its statistics, RTCP handling and network-quality figures.
//
// Send buffer: every RTP packet sits behind 6 bytes of record room; after protection they
// become the SignalRecord header (17 03 03, protected length + 1, kind 4), so the tunnel
// writes the whole buffer and UDP writes from byte 6. Callers leave kSrtpTrailerRoom
// bytes behind the payload.
//
//   buffer  0      6                18 (or 26 with the extension)
//          +------+----------------+---------------+---------+----------+
//          | room | RTP header 12  | ext BE DE 00 01 id|2 ast| payload | tag room |
//          +------+----------------+---------------+---------+----------+
//
// State: one NetMedia record (current one selected by NETMedia_Select, so a test can run
// two stacks in one process). The network thread runs the receive side; audio, encoder
// and share threads send. Counters are plain memory as the engine's other send counters;
// SRTP sessions are guarded per session (srtp_session.h), the retransmission ring per slot.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vuda/internal/mediastats.h"
#include "vuda/internal/nackreorder.h"
#include "vuda/internal/srtp_session.h"

struct NetworkParam;

// Stream descriptors, in this order.
enum StreamIndex : int {
  SD_AUDIO_IN = 0,
  SD_AUDIO_OUT,
  SD_VIDEO_IN,
  SD_VIDEO_OUT,
  SD_SHARE_IN,
  SD_SHARE_OUT,
  SD_DC_IN,
  SD_DC_OUT,
  SD_COUNT
};

struct StreamDescriptor {
  SrtpSlot srtp;
  uint32_t ssrc;   // host order; video out: main; video in: remote main
  uint32_t ssrc2;  // video: passive (main + 1); share out: retransmission
  uint32_t ssrc3;  // video: retransmission
  uint8_t payloadType;
  uint8_t rtxPayloadType;
  uint32_t lastRemoteSsrc;  // inbound: last non-zero SSRC seen
  // Outbound: (id << 4) | 2, or 0 without abs-send-time; inbound: the plain id.
  uint8_t extWord;
};

// Media of the RTCP records.
enum RtcpMedium : int { MEDIUM_AUDIO = 0, MEDIUM_VIDEO = 1, MEDIUM_SHARE = 2, MEDIUM_VIDEO_RTX = 3 };

struct SrRingEntry {
  uint32_t ntpMiddle;
  uint32_t sentMs;
};

// Report state of one medium; zeroed when media starts or stops and by the estimator reset.
struct MediaRtcpRecord {
  uint32_t remoteSsrc;
  // Peer-reported.
  uint32_t peerCumulative;
  uint32_t peerJitter;
  uint8_t peerFraction;
  uint32_t lsr;
  uint64_t lsrArrivalUs;
  uint32_t peerExtSeq;
  SrRingEntry srRing[16];
  int srIndex;
  int32_t rttAvg;  // ms x 256
  // Send counters.
  uint32_t lastTimestamp;
  uint32_t packetsSent;
  uint32_t octetsSent;
  uint16_t lastSeqSent;
  // Receive statistics.
  uint32_t rxSsrc;
  uint16_t rxLastSeq;
  uint32_t rxCycles;  // in units of 65536
  uint32_t rxExtSeq;
  uint32_t rxBaseSeq;
  int32_t expectedPrior;
  int32_t receivedPrior;
  uint32_t rxPackets;
  uint32_t rxBytes;
  uint8_t fraction;  // of the last report sent
  int32_t cumulative;
  uint32_t jitter;  // timestamp units x 256
  uint32_t lastArrivalMs;
  int hasArrival;
  uint32_t rxLastTimestamp;
};

// Retransmission ring: the last 32 main-video packets, as they will be resent (header
// with its extension, 2-byte original sequence number, payload).
constexpr int kResendSlots = 32;
constexpr int kResendSlotBytes = 1500;
struct ResendSlot {
  std::mutex lock;  // the encoder rewrites a slot while the network thread may resend it
  uint8_t data[kResendSlotBytes];
  uint32_t length;
  uint32_t seq;
  int used;
  // When a NACK last had it resent (engine ms); 0: not since it was written. A peer naming
  // the same packet many times gets it once per round trip, not once per mention.
  uint32_t resentMs;
};

// The share's packets are kept by its service: what was resent and when, by sequence number.
constexpr int kShareResendMarks = 64;
struct ResendMark {
  uint16_t seq;
  uint32_t resentMs;  // 0: free
};

// Where packets go and where they come from. Defaults: the engine's network layer.
struct MediaIo {
  void (*udpWrite)(const void *data, int len, const struct sockaddr_storage *to);
  int (*plainWrite)(const uint8_t *record, int len);                // RTCP records
  void (*mediaWrite)(const uint8_t *record, int len, int waitMs);  // media records
  int (*isConnected)(void);
  int (*readUdp)(void *buf, struct sockaddr_storage *from);  // buf of 2048 bytes
  int (*readStream)(void *buf, int size, int seconds);       // Network_Read_Timeout results
  // Destination kind (0, 1, 8) and its address (peer for 0, relay for 8).
  int (*destination)(struct sockaddr_storage *addr);
  int (*mediaShowtime)(void);   // 1 while media showtime is on
  int (*callInProgress)(void);  // 1 while the call flags are non-zero
  int (*joinPending)(void);     // 1 while a meeting-point join is pending
  // 1 while the call's far end is the service's conference server (a conference or the
  // mirror test): only then are conference-server commands taken from the media path.
  int (*conferenceServer)(void);
};

// Paths a received packet came by.
enum MediaPath : int { MEDIAPATH_DIRECT = 0, MEDIAPATH_TUNNEL = 1, MEDIAPATH_RELAY = 8 };

// What the receive path hands on, and the services and estimators it feeds. Each may be
// NULL: the packet is then logged and dropped, the figure not passed on.
struct MediaTargets {
  void (*stun)(const uint8_t *pkt, int len, int path, const struct sockaddr_storage *from);
  void (*dtls)(const uint8_t *pkt, int len, int path, const struct sockaddr_storage *from);
  // DTLS from outside the media destination: 1 when the source is the peer (the handshake
  // runs before the destination is set).
  int (*dtlsFromPeer)(int path, const struct sockaddr_storage *from);
  // Conference-server packet: payload is a heap block the target frees (NULL when empty).
  void (*mvs)(uint8_t opcode, uint8_t seq, uint8_t *payload, int len);
  void (*mvsAck)(uint8_t seq);
  void (*signOfLife)(void);  // AU_RTPPktReceived
  void (*dataChannelTick)(void);
  void (*audio)(const uint8_t *payload, int len, uint16_t seq);  // AU_PostCompressedFrame
  // Video: descriptor length and key-frame start of a payload (VID_GetHeaderLen); the
  // next in-order packet (VID_HandleRTPPayload, emptying the slot first when `restart`);
  // `more` clear ends the frame (VID_PostCompressedFrame).
  int (*videoHeaderLen)(const uint8_t *payload, int len, int *keyFrame);
  // 0 while the main stream's decoder has no free slot (VID_MainQueueFull): a packet leaves
  // the reorder buffer only when it is 1 (none set: always).
  int (*videoSlotReady)(void);
  void (*videoPacket)(const uint8_t *payload, int len, uint16_t seq, int more, int restart);
  void (*videoPassive)(uint8_t selector, const uint8_t *payload, int len, int last);
  void (*videoCheckPendingKF)(void);
  void (*share)(const uint8_t *pkt, int len, int headerLen);
  void (*requestKeyFrame)(void);     // VID_RequestKF
  void (*generateKeyFrame)(int medium);  // VID_GenerateKF (1) / SHARE_GenerateKF (2)
  void (*shareResend)(uint16_t seq);     // SHARE_ResendDataPacket
  void (*congestion)(int rttMs, int rttAvgMs);  // VID_CheckCongestion
  void (*rembReceived)(uint32_t bps);           // SSBE limits + estimate, VID_REMBReceived
  // Estimators.
  void (*rbeIncoming)(uint32_t arrivalMs, int payloadLen, uint32_t sendTime, int kind);
  void (*rbeRtt)(int rttMs);
  uint32_t (*rbeEstimate)(void);  // 0 when none
  void (*ssbeReceiverBlock)(uint8_t fraction, int rttMs, int expected, uint32_t nowMs);
  void (*resetEstimators)(void);
  // Send-side estimate: bit/s, loss fraction (256ths), its 64-bit companion value.
  void (*bweEstimate)(int *bps, uint8_t *loss, uint64_t *value);
  void (*rbeInit)(uint32_t bps);  // receive side only
  void (*bandwidthLog)(void);                             // BWS_Log
  void (*mediaLogRotate)(void);                           // command 0x300D
};

struct NetMedia {
  StreamDescriptor streams[SD_COUNT];
  int srtpOn;
  // Set by the state machine when a share starts, read by the network thread's reports.
  std::atomic<int> webrtcCall;
  std::atomic<int> webrtcShare;
  // Set by the state machine when a share starts, taken by the receive path at the first
  // share packet.
  std::atomic<int> shareRemoveStreams;
  uint32_t rembSenderSsrc;

  // Send counters.
  uint32_t timeBase;  // ms; 0 = not set
  uint32_t audioTs;
  uint32_t lastVideoSendMs;
  uint16_t videoSeq;
  uint16_t passiveSeq;
  uint16_t rtxSeq;
  uint8_t firSeq[2];
  MediaRtcpRecord rtcp[4];
  char cname[4][18];  // outside the records: media start zeroes them
  uint32_t lastRemb;  // received
  int sendReceiveMode;
  // Audio loss simulation.
  std::mutex lossLock;  // the settings change on the API's thread, the audio thread reads them
  int lossPercent, burstPercent, burstMin, burstMax;
  int inBurst, burstLeft;
  uint8_t mvsSeen[256];  // duplicate table: the sequence number at its position
  int mvsRefusedLogged;  // a refused conference command was logged in this call (atomic access)
  ResendSlot ring[kResendSlots];
  ResendMark shareResent[kShareResendMarks];
  // Receive side of the retransmission stream.
  int rtxReceived;
  NackReorder videoReorder;  // main video (network thread)
  int nrkfThreshold;   // its key-frame threshold
  int reorderResetPending;  // set by the video service, applied by the network thread
  // The frame being handed to the service began at a key-frame mark and is not complete;
  // the sequence number of the last packet handed.
  int videoKeyOpen;
  uint16_t videoLastSeq;

  // Bandwidth statistics: bytes by category (BWS_CounterId).
  BWS_Counter counters[BWS_COUNTERS];

  MediaIo io;
  MediaTargets targets;
};

// ---- the current record ----
// The process's own record, used unless a test selects another.
NetMedia *NETMedia_Default(void);
void NETMedia_Select(NetMedia *m);
NetMedia *NETMedia_Current(void);
// Zeroes a record and gives it the network layer's io (sessions released).
void NETMedia_Init(NetMedia *m);
// Releases the sessions of a record.
void NETMedia_Release(NetMedia *m);

// ---- configuration (the call parameter handlers) ----
int NET_SetStream(int index, uint32_t ssrc, uint32_t ssrc2, uint32_t ssrc3, uint8_t pt, uint8_t rtxPt,
                  uint8_t extWord);
// Makes the stream's session from a key block; 0 or -1. NULL key drops the session.
int NET_SetStreamKeys(int index, const uint8_t *keyBlock, int len, int profile);
void NET_SetSrtpOn(int on);
void NET_SetCname(int medium, const char *cname);  // at most 17 characters kept
void NET_SetRembSender(uint32_t ssrc);
void NET_SetWebrtcCall(int call, int share);
// A share starts: its sender may number from anywhere, so the share streams leave the inbound
// SRTP session (with their replay windows) at the first share packet.
void NET_SetShareRemoveStreams(void);
// Whether video packets carry the 8-byte abs-send-time extension: the one test shared by
// the writer and by the layout callers give their buffers.
int NET_VideoExtensionLen(void);

// ---- clocks ----
void updateCurrentTime(void);
uint32_t getAbsSendTime(void);

// ---- sending ----
int NET_SendAudio(uint8_t *buf, uint16_t seq, int payloadLen);
int NET_SendVideoSRTP(uint8_t *chain, int frameBytes, uint8_t passive, int pacingMs);
int NET_SetVideoHeader(StreamDescriptor *sd, uint8_t *hdr, int marker, uint32_t timeMs, uint16_t *seq,
                       uint32_t ssrc);
int NET_SendShare(uint8_t *buf, int rtpLen);
// 0 sent, -1 not in the ring, 1 already resent within the last round trip.
int NET_ResendVideoPacket(uint16_t seq);
// How long a resent packet is not sent again: the medium's round trip, 100 ms before one
// is known, kept within 20..1000 ms.
uint32_t NET_ResendIntervalMs(int medium);
int NET_SendVideoFIR(int index);
int NET_send_nack(int flag, const uint16_t *seqs, int count);
void NET_Videorequestresend(void *ctx, const uint16_t *seqs, int count);
int NET_send_remb(uint32_t bps);
int NET_sendRTCPreport(NetworkParam *np, int sr, int medium);
int NET_SendRTCP(uint8_t *buf, int len, int sessionIndex);
int NET_ProtectAndPrepareToSend(uint8_t *buf, int rtpLen, SrtpSlot *slot);
int NET_SendSTUNDTLS(const uint8_t *pkt, int len, const struct sockaddr_storage *peer);
int NET_SetAudioPktLossParams(int loss, int burst, int burstMin, int burstMax);
int NET_SetNRKFThreshold(int threshold);
int NET_SetSendReceiveMode(int bits);
int NET_ResetSendReceiveMode(int bits);
int NET_GetSendReceiveMode(void);
// Media start or stop: the RTCP records, time base, audio timestamp and passive sequence.
void NET_ResetMediaRecords(void);

// ---- receiving ----
int TarvelBundleDeal(NetworkParam *np, uint8_t *buf, int length);
// A packet already read (the ICE agent re-demultiplexes the inner packet of a relay frame).
void NET_BundlePacket(uint8_t *pkt, int len, int path, const struct sockaddr_storage *from);
void NET_UpdateBWManagement(MediaRtcpRecord *r, const uint8_t *pkt, int len, uint32_t arrivalMs, int factor);
int NET_parse_rtp_hdr_extensions(const uint8_t *pkt, int len, uint32_t *absSendTime, int extId);
void NET_HandleVideoPayload(NetworkParam *np, uint16_t seq, int len, int more, const uint8_t *payload);
void NET_HandleRTCP(NetworkParam *np, const uint8_t *pkt, int len, int medium);
void NET_HandleMVSStatus(NetworkParam *np, uint8_t opcode, uint8_t seq, uint8_t *payload, int len);
int ComputeLocalNetworkQuality(NetworkParam *np, int medium);
int ComputeRemoteNetworkQuality(NetworkParam *np, int medium);
int NET_GetNetworkQualityIndicator(int *local, int *remote);
// Drops up to `count` bytes (at most kNetFlushMax) of the signalling connection, waiting up to
// 10 s for them. With `skip` set it reads nothing and returns 0; otherwise 1 when nothing
// could be read, else 0.
constexpr int kNetFlushMax = 2008;
int NET_Flush(int count, int skip);
// The send-side estimator's current figures; zeros without one.
void NET_BWEGetCurrentEstimate(int *bps, uint8_t *loss, uint64_t *value);
MediaRtcpRecord *NET_GetRTCPMgr(int medium);
BWS_Counter *NET_GetBWSCounter(int id);  // BWS_CounterId; NULL out of range
// The ICE agent's STUN and DTLS packets: counted as "other out".
int NET_UpdateBWSControlOut(int bytes);
// Zeroes the byte counters (the statistics reset).
void NET_ResetMediaCounters(void);
// The conference-server duplicate table starts empty (call active).
void NET_ResetMVSTable(void);
// Estimator reset: the four RTCP records, the last REMB, then the estimators.
void NET_ResetMediaEstimatorState(void);
