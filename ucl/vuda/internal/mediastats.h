// Bandwidth statistics: bytes sent and received per traffic category, counted in a sliding
// window of 64 buckets of 16 ms, and the current rate of a category; every two seconds the
// rates, totals, video figures, audio levels and processor load go into the media log.
//
// Counters are written by the audio, video encoder, share and network threads and read by
// the network and encoder threads without a lock: every field is a relaxed atomic, so a
// concurrent update may land in a neighbouring bucket but nothing is torn or lost from the
// totals.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int BWS_BUCKETS = 64;
constexpr int BWS_BUCKET_MS = 16;
constexpr int BWS_RATE_CAP = 1500000;  // rates above it are reported as 0

// The twelve counters, in the order of the totals record.
enum BWS_CounterId : int {
  BWS_AUDIO_IN = 0,
  BWS_AUDIO_OUT,
  BWS_VIDEO_IN,          // main and retransmission
  BWS_VIDEO_OUT,         // main and retransmissions
  BWS_PASSIVE_VIDEO_IN,
  BWS_PASSIVE_VIDEO_OUT,
  BWS_SHARE_IN,
  BWS_SHARE_OUT,
  BWS_DTLS_IN,
  BWS_DTLS_OUT,          // nothing feeds it
  BWS_OTHER_IN,          // STUN, RTCP, conference-server and unknown packets
  BWS_OTHER_OUT,         // RTCP, conference-server, and the ICE agent's STUN and DTLS packets
  BWS_COUNTERS
};

struct BWS_Counter {
  std::atomic<uint32_t> total;                 // bytes since the counters were zeroed
  std::atomic<uint32_t> buckets[BWS_BUCKETS];  // by bucket index modulo 64
  std::atomic<uint32_t> sum;                   // bytes in the window
  std::atomic<uint32_t> first;                 // bucket index of the window's start + 1; 0 = empty
};

// Counts `bytes` at `now` (engine ms).
void BWS_Update(BWS_Counter *counter, int bytes, uint32_t now);
// Rate in bit/s over the window at `now`; 0 when unknown (nothing, or under two buckets
// of span) and when it exceeds BWS_RATE_CAP.
int BWS_Rate(const BWS_Counter *counter, uint32_t now);
// Zeroes one counter (not concurrent with its writers).
void BWS_ResetCounter(BWS_Counter *counter);

// The statistics block: the figures the periodic log writes beside the counters (which
// live in the media record, NetMedia). The audio service, the video service and the
// processor-load reading fill their fields from their own threads; the network thread
// reads them in BWS_Log.
struct BWS_StatsBlock {
  std::atomic<int> cpuLoad;          // percent
  std::atomic<int> totalInRate;      // bit/s, sums of the last log
  std::atomic<int> totalOutRate;
  // Audio service.
  std::atomic<int> audioFrames;
  std::atomic<int> audioFramesSilent;
  std::atomic<int> audioFrameCounter;
  std::atomic<float> audioLevelIn;   // received
  std::atomic<float> audioLevelOut;  // sent
  // Video service.
  std::atomic<int> sentWidth, sentHeight, recvWidth, recvHeight;
  // The video service's three frame-rate figures. The log writes them in reverse order and
  // its last byte is the received frame rate, so frameRate[0] holds the received one.
  std::atomic<float> frameRate[3];
  std::atomic<int> brightness;       // 16-bit figure
};

// The engine's one block.
BWS_StatsBlock *BWS_GetStats(void);
// Zeroes a block's figures: with the network record, and for a new call.
void BWS_ResetStats(BWS_StatsBlock *stats);

// Writes the periodic statistics records (totals and rates of the BWS_COUNTERS `counters`,
// in BWS_CounterId order; video figures; audio levels) and, during a conference-server call
// (`conference`, the call's conference kind, 1), reports a summary to the call callback.
// `peerJitter` is the audio jitter the peer reports, in 48 kHz units.
void BWS_Log(const BWS_Counter *counters, BWS_StatsBlock *stats, int conference, uint32_t peerJitter);
// Reads the processor load, keeps it in the block and logs it.
void BWS_UpdateCPUStats(BWS_StatsBlock *stats);

// How BWS_Log reports to the call callback; null restores the engine's Call callback thread.
typedef void (*BWS_CallEventFn_t)(int code, int value1, int value2);
void BWS_SetCallEventSink(BWS_CallEventFn_t sink);

// Media-log tags of the statistics records.
constexpr uint8_t BWS_TAG_TOTALS = 139;
constexpr uint8_t BWS_TAG_AUDIO = 128;
constexpr uint8_t BWS_TAG_VIDEO = 129;
constexpr uint8_t BWS_TAG_PASSIVE_VIDEO = 131;
constexpr uint8_t BWS_TAG_SHARE = 132;
constexpr uint8_t BWS_TAG_DTLS = 133;
constexpr uint8_t BWS_TAG_OTHER = 134;
constexpr uint8_t BWS_TAG_CPU = 135;
constexpr uint8_t BWS_TAG_VIDEO_FIGURES = 136;
constexpr uint8_t BWS_SUBTAG_LEVELS = 'P';
