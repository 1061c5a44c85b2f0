// Bandwidth estimation on both sides of a call, after the delay-based and loss-based
// congestion control of draft-ietf-rmcat-gcc.
//
// Receive side (`RBE_*`): watches the spacing of incoming video and share packets through
// inter-arrival grouping (IA_), a Kalman filter of the delay gradient (OE_), an over-use
// detector (OD_) and AIMD rate control (ARC_), and tells the peer by REMB what it may send.
// With the abs-send-time extension it uses the 24-bit send times and probe clusters;
// without, the RTP timestamps of each stream kind.
//
// Send side (`SSBE_*`): turns the peer's receiver reports and REMB into the video encoder's
// target rate.
//
// Threads: everything runs on the network thread, except that the video encoder thread
// reads the send side's current rate, last fraction lost and last RTT (atomic words, see
// SSBE_GetCurrentEstimate). All state sits in fixed arrays; nothing allocates per packet.
#pragma once

#include <atomic>
#include <cstdint>

// Hypotheses of the over-use detector, in order of precedence.
enum BWE_Hypothesis : int { BWE_NORMAL = 0, BWE_UNDERUSING = 1, BWE_OVERUSING = 2 };
// Rate control states.
enum ARC_State : int { ARC_HOLD = 0, ARC_INCREASE = 1, ARC_DECREASE = 2 };
// Stream kinds of the RTP-timestamp mode.
constexpr int RBE_KIND_VIDEO = 1;
constexpr int RBE_KIND_SHARE = 2;

constexpr int RBE_STREAM_TIMEOUT_MS = 2000;
constexpr int SSBE_START_BPS = 384000;
constexpr int SSBE_MIN_BPS = 64000;
constexpr int SSBE_MAX_BPS = 384000;  // until the first REMB sets the limits
constexpr int RBE_RTP_MODE_MAX_BPS = 2048000;

struct OverUseDetectorOptions {
  double initialSlope;
  double initialOffset;
  double initialE[2][2];
  double initialProcessNoise[2];
  double initialAvgNoise;
  double initialVarNoise;
  double initialThreshold;  // not used by the detector, which starts from its own 12.5
};
extern OverUseDetectorOptions g_OverUseDetectorOptions;

// ---- inter-arrival grouping ----
struct IA_Group {
  int64_t size;             // bytes
  uint32_t firstTimestamp;
  uint32_t lastTimestamp;
  int64_t completeTimeMs;   // arrival of the group's last packet; -1 = no group
  int64_t firstArrivalMs;
  int64_t lastSystemTimeMs;
};
struct InterArrival {
  IA_Group current, previous;
  double timestampToMs;
  uint32_t groupLengthTicks;
  int reorderedGroups;
};
void IA_Init(InterArrival *ia, uint32_t groupLengthTicks, double timestampToMs);
// One packet; returns 1 with the deltas of the group that just closed (timestamp units,
// ms, bytes), 0 when there are none.
int IA_ComputeDeltas(InterArrival *ia, uint32_t timestamp, int64_t arrivalMs, int64_t systemMs, int size,
                     uint32_t *timestampDelta, int64_t *arrivalDeltaMs, int *sizeDelta);

// ---- delay-gradient filter ----
constexpr int OE_DELTA_HISTORY = 60;
constexpr int OE_DELTAS_MAX = 1000;
struct OveruseEstimator {
  double slope, offset, prevOffset;
  double E[2][2];
  double processNoise[2];
  double avgNoise, varNoise;
  int numDeltas;
  double tsDeltaHistory[OE_DELTA_HISTORY];
  int historyCount, historyHead;
};
void OE_Init(OveruseEstimator *oe);
void OE_Update(OveruseEstimator *oe, double timestampDeltaMs, double arrivalDeltaMs, int sizeDelta, int hypothesis);

// ---- over-use detector ----
struct OveruseDetector {
  double gainUp, gainDown;
  double overusingTimeThresholdMs;
  double threshold;
  int64_t lastUpdateMs;    // -1 = none
  double prevOffset;
  double timeOverUsing;    // -1 = none
  int overuseCounter;
  int hypothesis;
};
void OD_Init(OveruseDetector *od);
// Returns the hypothesis.
int OD_Detect(OveruseDetector *od, double offset, double timestampDeltaMs, int numDeltas, int64_t nowMs);

// ---- AIMD rate control ----
struct AimdRateControl {
  int minBps, maxBps;
  int currentBps;
  int latestIncomingBps;
  double avgMaxBps;        // -1 = unknown
  double varMaxBps;
  int state;               // ARC_State
  int64_t lastChangeMs;    // -1 = none
  int64_t lastDecreaseMs;  // -1 = none
  int64_t firstIncomingMs; // -1 = none
  int initialised;
  double beta;
  int rttMs;
  int lastDecreaseBps;
};
void ARC_Init(AimdRateControl *rc, int maxBps, int startBps);
// Returns the new estimate.
int ARC_Update(AimdRateControl *rc, int hypothesis, int incomingBps, int64_t nowMs);
// 640,000 / (0.05 x estimate) ms, within 200..1000.
int ARC_FeedbackIntervalMs(const AimdRateControl *rc);

// ---- incoming rate statistics (1 ms buckets over one second) ----
constexpr int RS_BUCKETS = 1000;
struct RateStatistics {
  uint32_t bytes[RS_BUCKETS];
  uint32_t counts[RS_BUCKETS];
  int64_t windowStartMs;   // -1000 = empty
  int head;                // bucket of windowStartMs
  int64_t byteSum;
  int sampleCount;
  double avgSampleCount;
};
void RS_Reset(RateStatistics *rs);
void RS_Update(RateStatistics *rs, int bytes, int64_t nowMs);
// Bit/s over the window, 0 when unknown or on a throughput drop.
int RS_Rate(RateStatistics *rs, int64_t nowMs);

// ---- receive side ----
struct SendSideBWE;

constexpr int RBE_PROBES_MAX = 15;
struct RBE_Probe {
  int64_t sendMs, recvMs;
  int size;
};
struct RBE_Detector {
  int active;
  int64_t lastPacketMs;
  InterArrival ia;
  OveruseEstimator oe;
  OveruseDetector od;
};
struct RemoteBitrateEstimator {
  int absSendTime;
  RBE_Detector kinds[3];   // RTP-timestamp mode, by stream kind (1 video, 2 share)
  RBE_Detector chain;      // abs-send-time mode
  RateStatistics incoming;
  int incomingValid;
  int64_t firstPacketMs, lastPacketMs;  // -1 = none
  RBE_Probe probes[RBE_PROBES_MAX];
  int probeCount;
  AimdRateControl rc;
  int rtpModeMaxBps;
  int64_t lastRembMs;       // -1 = none sent
  int64_t lastProcessMs;    // -1 = never
  int processIntervalMs;
  SendSideBWE *sendSide;
};

// Where a REMB value goes (the network module's REMB sender); null sends nothing.
typedef void (*RBE_RembSender_t)(int bitrateBps);
void RBE_SetRembSender(RBE_RembSender_t sender);

void RBE_GlobalInit(void);
void RBE_Init(RemoteBitrateEstimator *rbe, SendSideBWE *sendSide, int absSendTime, int rtpModeMaxBps);
// `sendTime` is the 24-bit abs-send-time value or the RTP timestamp; `kind` RBE_KIND_*.
void RBE_IncomingPacket(RemoteBitrateEstimator *rbe, int64_t arrivalMs, int payloadSize, uint32_t sendTime,
                        int kind);
void RBE_Process(RemoteBitrateEstimator *rbe);
void RBE_OnRTTUpdate(RemoteBitrateEstimator *rbe, int rttMs);
// 0 while the rate control is not initialised; else 1 with the estimate (0 while no
// detector has run).
int RBE_LatestEstimate(const RemoteBitrateEstimator *rbe, int *bitrateBps);
// The single-stream update of the RTP-timestamp mode.
void RBESS_UpdateEstimate(RemoteBitrateEstimator *rbe, int64_t nowMs);

// ---- send side ----
constexpr int SSBE_HISTORY = 512;
struct SendSideBWE {
  struct {
    int64_t timeMs;
    int bps;
  } history[SSBE_HISTORY];  // monotonic queue: the minimum rate over the last second
  int head, tail;           // head == tail: empty
  int64_t lostQ8;           // lost packets x 256
  int64_t expected;
  std::atomic<int> currentBps;
  int minBps, maxBps;
  int64_t lastLossReportMs;  // -1 = none
  std::atomic<int> lastFractionLost;  // 0..255
  std::atomic<int> lastRttMs;
  int lastRembBps;
  int64_t lastDecreaseMs;    // -1 = none
  int64_t firstReportMs;     // -1 = none
};
void SSBE_Init(SendSideBWE *ss);
void SSBE_SetMinMaxBitrate(SendSideBWE *ss, int minBps, int maxBps);
void SSBE_UpdateReceiverEstimate(SendSideBWE *ss, int rembBps);
void SSBE_UpdateReceiverBlock(SendSideBWE *ss, int fractionLost, int rttMs, int expectedPackets, int64_t nowMs);
void SSBE_UpdateEstimate(SendSideBWE *ss, int64_t nowMs);
// The encoder thread's read: current rate, last fraction lost (0..255), last RTT (ms).
void SSBE_GetCurrentEstimate(const SendSideBWE *ss, int *bitrateBps, int *fractionLost, int *rttMs);
