// Bandwidth statistics: bytes sent and received per traffic category, counted in a sliding
// window of 64 buckets of 16 ms, and the current rate of a category.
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
