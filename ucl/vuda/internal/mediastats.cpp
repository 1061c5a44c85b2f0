/*
 * Measures traffic rates over a sliding window and writes the periodic statistics to the media
 * log. Senders and receivers add bytes with BWS_Update, which also drops expired buckets; BWS_Rate
 * computes bits per second without changing the counter, so it may run beside writers. BWS_Log
 * turns the counters and the shared statistics block into log records and, in a conference, a call
 * event. All shared values are relaxed atomics, so a reader may see an update half applied.
 */
#include "vuda/internal/mediastats.h"

#include <algorithm>
#include <cmath>

#include "platform_dependent/src/pluginmac/processor.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/command_pool.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Bucket index of `now`, + 1 so that 0 stays free to mean "empty".
uint32_t IndexOf(uint32_t now) { return now / BWS_BUCKET_MS + 1; }

// index - first as a signed distance. Indexes wrap with the 32-bit millisecond clock, at
// 2^28 (a multiple of 64, so bucket positions carry on across the wrap); a writer may also
// be a little behind the window.
int32_t Ahead(uint32_t index, uint32_t first) { return static_cast<int32_t>((index - first) << 4) >> 4; }

}  // namespace

void BWS_ResetCounter(BWS_Counter *counter) {
  if (counter == nullptr) return;
  counter->total.store(0, kRelaxed);
  for (auto &b : counter->buckets) b.store(0, kRelaxed);
  counter->sum.store(0, kRelaxed);
  // A start of 0 marks the window as unset, and the next update begins it at its own index.
  counter->first.store(0, kRelaxed);
}

// Lock-free for several writers. The window covers 64 buckets from `first`: with first = 100 and a
// new index of 165, buckets 100 and 101 are emptied and the window starts at 102. This must come
// before the add, because 165 uses the same slot as 101. The loop is bounded, since emptying every
// bucket brings the sum to 0.
void BWS_Update(BWS_Counter *counter, int bytes, uint32_t now) {
  if (counter == nullptr || bytes < 0) return;
  uint32_t index = IndexOf(now);
  // Move the window on: buckets more than 63 below the new index leave it. Once it holds
  // no bytes (after a long idle time too) it starts again here.
  for (int n = 0; n <= BWS_BUCKETS; ++n) {
    uint32_t first = counter->first.load(kRelaxed);
    if (first == 0 || counter->sum.load(kRelaxed) == 0) {
      counter->first.compare_exchange_strong(first, index, kRelaxed);
      break;
    }
    if (Ahead(index, first) < 0) index = first;  // a writer behind the window counts at its start
    if (Ahead(index, first) <= BWS_BUCKETS - 1) break;
    // Only the writer that wins this swap empties the bucket, so its bytes leave the sum once. A
    // loser goes round again with the new start.
    if (counter->first.compare_exchange_strong(first, first + 1, kRelaxed)) {
      counter->sum.fetch_sub(counter->buckets[first % BWS_BUCKETS].exchange(0, kRelaxed), kRelaxed);
    }
  }
  const uint32_t b = static_cast<uint32_t>(bytes);
  counter->buckets[index % BWS_BUCKETS].fetch_add(b, kRelaxed);
  counter->sum.fetch_add(b, kRelaxed);
  counter->total.fetch_add(b, kRelaxed);
}

int BWS_Rate(const BWS_Counter *counter, uint32_t now) {
  if (counter == nullptr) return 0;
  const uint32_t index = IndexOf(now);
  uint32_t first = counter->first.load(kRelaxed);
  int64_t sum = counter->sum.load(kRelaxed);
  if (first == 0 || sum == 0) return 0;
  // The same expiry as an update, without changing the counter: buckets more than 63
  // below `index` no longer count.
  const int32_t ahead = Ahead(index, first);
  // The window starts after `now`, as when another thread has updated with a later time.
  if (ahead < 0) return 0;
  int32_t span = ahead;
  if (ahead > BWS_BUCKETS - 1) {
    // From a distance of 127 on, all 64 buckets would be dropped, so the loop is skipped. At 126,
    // 63 are dropped and the last one still counts.
    if (ahead >= 2 * BWS_BUCKETS - 1) return 0;  // every bucket expired
    for (; span > BWS_BUCKETS - 1; --span, ++first) sum -= counter->buckets[first % BWS_BUCKETS].load(kRelaxed);
  }
  // The sum and the buckets are read at different moments, so the difference can fall to 0 or
  // below.
  if (sum <= 0) return 0;
  // With 16 ms buckets, a full distance of 63 gives 62 * 16 = 992 ms; 10000 bytes in it are 80645
  // bits per second.
  const int64_t spanMs = (static_cast<int64_t>(span) - 1) * BWS_BUCKET_MS;
  // Distances of 0 to 2 give at most 16 ms. Returning here also keeps the divisor above zero.
  if (spanMs < 17) return 0;
  const int64_t rate = sum * 8000 / spanMs;
  // A rate above the cap is reported as 0, not as the cap.
  return rate > BWS_RATE_CAP ? 0 : static_cast<int>(rate);
}

// ---- statistics block and periodic log ----

namespace {

BWS_StatsBlock g_BwsStats;
std::atomic<BWS_CallEventFn_t> g_CallEventSink{nullptr};

// An installed sink replaces the callback queue. Without one, the event is dropped when no command
// slot is free.
void PostCallEvent(int code, int v1, int v2) {
  if (BWS_CallEventFn_t sink = g_CallEventSink.load()) {
    sink(code, v1, v2);
    return;
  }
  CommandSlot *slot = SM_GetNextAvailableCmd();
  if (slot == nullptr) return;
  CmdSlot_SetEvent(slot, code, v1, v2, nullptr);
  CB_Post(VUDA_GetCallCB(), slot);
}

void Put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t *p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
// Clamps before rounding, so out-of-range values cannot wrap: 300 becomes 255, and a NaN becomes 0
// through fmax.
uint8_t Byte(float v) { return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0f), 255.0f))); }
uint16_t Word(float v) { return static_cast<uint16_t>(std::lround(std::fmin(std::fmax(v, 0.0f), 65535.0f))); }

}  // namespace

BWS_StatsBlock *BWS_GetStats(void) { return &g_BwsStats; }

void BWS_SetCallEventSink(BWS_CallEventFn_t sink) { g_CallEventSink.store(sink); }

void BWS_ResetStats(BWS_StatsBlock *stats) {
  if (stats == nullptr) return;
  for (std::atomic<int> *f : {&stats->cpuLoad, &stats->totalInRate, &stats->totalOutRate, &stats->audioFrames,
                              &stats->audioFramesSilent, &stats->audioFrameCounter, &stats->sentWidth,
                              &stats->sentHeight, &stats->recvWidth, &stats->recvHeight, &stats->brightness}) {
    f->store(0, kRelaxed);
  }
  stats->audioLevelIn.store(0, kRelaxed);
  stats->audioLevelOut.store(0, kRelaxed);
  for (auto &f : stats->frameRate) f.store(0, kRelaxed);
}

// Runs on live counters, so the records of one pass are not an exact snapshot. Their sizes must
// stay in step with MediaLog_TagForm.
void BWS_Log(const BWS_Counter *counters, BWS_StatsBlock *stats, int conference, uint32_t peerJitter) {
  if (counters == nullptr || stats == nullptr) return;
  const uint32_t now = CurrentTimeMs();

  // Totals, in counter order.
  static_assert(4 * BWS_COUNTERS == 48, "the media-log reader expects 48 bytes of totals");
  uint8_t totals[4 * BWS_COUNTERS];
  for (int i = 0; i < BWS_COUNTERS; ++i) Put32(totals + 4 * i, counters[i].total.load(kRelaxed));
  MediaLog_WriteEvent(BWS_TAG_TOTALS, totals, sizeof totals);

  // Incoming and outgoing rate per category.
  static const struct {
    uint8_t tag;
    int in, out;
  } kRates[] = {{BWS_TAG_AUDIO, BWS_AUDIO_IN, BWS_AUDIO_OUT},
                {BWS_TAG_VIDEO, BWS_VIDEO_IN, BWS_VIDEO_OUT},
                {BWS_TAG_PASSIVE_VIDEO, BWS_PASSIVE_VIDEO_IN, BWS_PASSIVE_VIDEO_OUT},
                {BWS_TAG_SHARE, BWS_SHARE_IN, BWS_SHARE_OUT},
                {BWS_TAG_DTLS, BWS_DTLS_IN, BWS_DTLS_OUT},
                {BWS_TAG_OTHER, BWS_OTHER_IN, BWS_OTHER_OUT}};
  int64_t totalIn = 0, totalOut = 0;
  int videoIn = 0, videoOut = 0;
  for (const auto &r : kRates) {
    const int in = BWS_Rate(&counters[r.in], now);
    const int out = BWS_Rate(&counters[r.out], now);
    uint8_t data[8];
    Put32(data, static_cast<uint32_t>(in));
    Put32(data + 4, static_cast<uint32_t>(out));
    MediaLog_WriteEvent(r.tag, data, sizeof data);
    totalIn += in;
    totalOut += out;
    if (r.tag == BWS_TAG_VIDEO) {
      videoIn = in;
      videoOut = out;
    }
  }
  stats->totalInRate.store(static_cast<int>(totalIn), kRelaxed);
  stats->totalOutRate.store(static_cast<int>(totalOut), kRelaxed);

  // Video figures.
  uint8_t video[11];
  Put16(video, static_cast<uint32_t>(stats->recvWidth.load(kRelaxed)));
  Put16(video + 2, static_cast<uint32_t>(stats->recvHeight.load(kRelaxed)));
  Put16(video + 4, static_cast<uint32_t>(stats->sentWidth.load(kRelaxed)));
  Put16(video + 6, static_cast<uint32_t>(stats->sentHeight.load(kRelaxed)));
  // Frame rates are stored in reverse order, so video[9] is frameRate[1], which the conference
  // event below uses.
  for (int i = 0; i < 3; ++i) video[8 + i] = Byte(stats->frameRate[2 - i].load(kRelaxed));
  MediaLog_WriteEvent(BWS_TAG_VIDEO_FIGURES, video, sizeof video);

  // Audio levels and brightness.
  uint8_t levels[11] = {MEDIALOG_TAG_EXTENDED, 9, BWS_SUBTAG_LEVELS};
  Put16(levels + 3, now);
  Put16(levels + 5, Word(stats->audioLevelIn.load(kRelaxed)));
  Put16(levels + 7, Word(stats->audioLevelOut.load(kRelaxed)));
  Put16(levels + 9, static_cast<uint32_t>(stats->brightness.load(kRelaxed)));
  MediaLog_Write(levels, sizeof levels);

  if (conference == 1) {
    // The frame rate takes the top byte: 30 frames and a jitter of 960 give 30 << 24 | 20.
    const uint32_t first = static_cast<uint32_t>(video[9]) << 24 | (peerJitter / 48);
    PostCallEvent(CALL_MEDIA_STATS, static_cast<int>(first), videoIn + videoOut);
  }
}

void BWS_UpdateCPUStats(BWS_StatsBlock *stats) {
  if (stats == nullptr) return;
  float *values = nullptr;
  int count = 0;
  cpuUsage(&values, &count);
  double sum = 0;
  for (int i = 0; values != nullptr && i < count; ++i) sum += values[i];
  // The mean of the values as a percentage: 0.25 and 0.75 give 50. No values give 0. The block
  // keeps the unclamped figure, while the log byte is limited to 255.
  const int percent = count > 0 ? static_cast<int>(std::lround(sum / count * 100)) : 0;
  stats->cpuLoad.store(percent, kRelaxed);
  const uint8_t b = static_cast<uint8_t>(std::min(std::max(percent, 0), 255));
  MediaLog_WriteEvent(BWS_TAG_CPU, &b, 1);
}
