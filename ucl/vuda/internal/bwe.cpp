/*
 * Estimates available bandwidth in both directions. On the receive side each accepted packet feeds
 * a sliding rate counter and a delay chain: packets sent close together form groups, a filter
 * extracts the queueing trend from the deltas between groups, and a detector judges over-use,
 * under-use or normal. That verdict and the incoming rate drive a rate control whose result goes
 * out through the registered REMB sender. The send side holds its own rate, which follows reported
 * loss and is capped by the REMB values it is given. RBE_GlobalInit must run before an estimator
 * is initialised, because the filter copies its starting values from the options filled there.
 */
#include "vuda/internal/bwe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"

// Read on every filter initialisation, including the restart inside OE_Update, so a change here
// reaches a running estimator at its next restart.
OverUseDetectorOptions g_OverUseDetectorOptions;

namespace {

// The shift by 8 makes the 24-bit send time fill all 32 bits, so that uint32_t subtraction stays
// right across the wrap, which comes every 64 s.
constexpr double kAbsSendTimeToMs = 1000.0 / (1 << 26);  // send times shifted left by 8
constexpr uint32_t kAbsGroupLength = 335544;              // 5 ms of 2^-26 s
constexpr double kRtpToMs = 1.0 / 90;
constexpr uint32_t kRtpGroupLength = 450;                 // 5 ms at 90 kHz
// Equal to kStartBps, so in abs-send-time mode the rate control begins at its ceiling.
constexpr int kAbsModeMaxBps = 1000000;
constexpr int kStartBps = 1000000;
constexpr uint8_t kRembLogTag = 120;  // 'x'

// Atomic, so the sender can be set while another thread is sending an estimate.
std::atomic<RBE_RembSender_t> g_RembSender{nullptr};

int64_t Round64(double v) { return static_cast<int64_t>(std::llround(v)); }

// ================= inter-arrival grouping =================

bool Newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Tells whether a packet beyond the group length still belongs to the current group because it was
// delivered in one burst with it. Such packets waited together somewhere on the path, and the gaps
// between them say nothing about a growing queue.
bool BelongsToBurst(const InterArrival *ia, int64_t arrivalMs, uint32_t timestamp) {
  const IA_Group &g = ia->current;
  const int64_t arrivalDelta = arrivalMs - g.completeTimeMs;
  const int64_t tsDeltaMs = Round64(ia->timestampToMs * static_cast<double>(timestamp - g.lastTimestamp));
  if (tsDeltaMs == 0) return true;
  const int64_t propagationDelta = arrivalDelta - tsDeltaMs;
  // Sent 10 ms after the group's last packet but arriving 2 ms after it gives a propagation delta
  // of -8, so the packet joins. The 100 ms limit since the first arrival keeps an endless burst
  // from never closing its group.
  return propagationDelta < 0 && arrivalDelta <= 5 && arrivalMs - g.firstArrivalMs < 100;
}

// A completion time of -1 marks a group as empty. After a reset two groups must be completed again
// before deltas come out.
void IA_Reset(InterArrival *ia) {
  ia->current = IA_Group{0, 0, 0, -1, -1, -1};
  ia->previous = IA_Group{0, 0, 0, -1, -1, -1};
  ia->reorderedGroups = 0;
}

}  // namespace

void IA_Init(InterArrival *ia, uint32_t groupLengthTicks, double timestampToMs) {
  ia->groupLengthTicks = groupLengthTicks;
  ia->timestampToMs = timestampToMs;
  IA_Reset(ia);
}

// Returns 1 when this packet opens a new group and two finished ones lie before it; the deltas
// compare those two and leave this packet out. The first deltas therefore come with the first
// packet of the third group. On 0 the three outputs are not written.
int IA_ComputeDeltas(InterArrival *ia, uint32_t timestamp, int64_t arrivalMs, int64_t systemMs, int size,
                     uint32_t *timestampDelta, int64_t *arrivalDeltaMs, int *sizeDelta) {
  int haveDeltas = 0;
  IA_Group &cur = ia->current;
  if (cur.completeTimeMs < 0) {
    cur = IA_Group{0, timestamp, timestamp, -1, arrivalMs, -1};
  } else if (static_cast<int32_t>(timestamp - cur.firstTimestamp) < 0) {
    // The signed difference keeps the order right when the timestamp wraps.
    return 0;  // older than the group: ignored
  } else if (timestamp - cur.firstTimestamp <= ia->groupLengthTicks || BelongsToBurst(ia, arrivalMs, timestamp)) {
    // A reordered packet inside the group must not move its last timestamp back, since the deltas
    // are taken between last timestamps.
    if (Newer(timestamp, cur.lastTimestamp)) cur.lastTimestamp = timestamp;
  } else {
    IA_Group &prev = ia->previous;
    if (prev.completeTimeMs >= 0) {
      const uint32_t tsDelta = cur.lastTimestamp - prev.lastTimestamp;
      const int64_t arrDelta = cur.completeTimeMs - prev.completeTimeMs;
      const int64_t systemDelta = cur.lastSystemTimeMs - prev.lastSystemTimeMs;
      // Arrival time advanced at least 3 s more than the local clock did between the same two
      // groups, so the arrival delta cannot be taken as network delay. Both groups go, and this
      // packet is not counted in a new one.
      if (arrDelta - systemDelta >= 3000) {  // the arrival clock jumped
        IA_Reset(ia);
        return 0;
      }
      // The newer group finished before the older one. The packet is dropped and both groups stay,
      // so the next packet meets the same test; the third such result in a row resets the
      // grouping, without which it could stay stuck here.
      if (arrDelta < 0) {
        if (++ia->reorderedGroups >= 3) IA_Reset(ia);
        return 0;
      }
      ia->reorderedGroups = 0;
      *timestampDelta = tsDelta;
      *arrivalDeltaMs = arrDelta;
      *sizeDelta = static_cast<int>(cur.size - prev.size);
      haveDeltas = 1;
    }
    // Also reached when the very first group closes: it becomes the previous one, with no deltas
    // yet.
    prev = cur;
    cur = IA_Group{0, timestamp, timestamp, -1, arrivalMs, -1};
  }
  cur.size += size;
  // Makes the group non-empty and moves its completion to its latest packet.
  cur.completeTimeMs = arrivalMs;
  cur.lastSystemTimeMs = systemMs;
  return haveDeltas;
}

// ================= delay-gradient filter =================

void OE_Init(OveruseEstimator *oe) {
  const OverUseDetectorOptions &o = g_OverUseDetectorOptions;
  // Clears the delta history and numDeltas too; OE_Update puts numDeltas back when it restarts the
  // filter.
  std::memset(oe, 0, sizeof *oe);
  oe->slope = o.initialSlope;
  oe->offset = o.initialOffset;
  oe->prevOffset = o.initialOffset;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) oe->E[i][j] = o.initialE[i][j];
    oe->processNoise[i] = o.initialProcessNoise[i];
  }
  oe->avgNoise = o.initialAvgNoise;
  oe->varNoise = o.initialVarNoise;
}

// Models the arrival delta a as t + slope * sizeDelta + offset + noise, in ms. Slope is the time a
// byte takes on the link, and offset is the queueing trend that the detector reads. The hypothesis
// passed in is the verdict from before this delta.
void OE_Update(OveruseEstimator *oe, double t, double a, int sizeDelta, int hypothesis) {
  // 1. Minimum frame period over the last 60 timestamp deltas, this one included.
  double minFramePeriod = t;
  for (int i = 0; i < oe->historyCount; ++i) minFramePeriod = std::min(minFramePeriod, oe->tsDeltaHistory[i]);
  oe->tsDeltaHistory[oe->historyHead] = t;
  oe->historyHead = (oe->historyHead + 1) % OE_DELTA_HISTORY;
  if (oe->historyCount < OE_DELTA_HISTORY) oe->historyCount++;
  if (oe->numDeltas < OE_DELTAS_MAX) oe->numDeltas++;

  // 2. Process noise.
  double(&E)[2][2] = oe->E;
  E[0][0] += oe->processNoise[0];
  E[1][1] += oe->processNoise[1];
  // The offset is already moving back from the reported state. Raising its variance by eleven
  // times the usual step in all makes the filter follow new measurements faster and leave that
  // state sooner.
  if ((hypothesis == BWE_OVERUSING && oe->offset < oe->prevOffset) ||
      (hypothesis == BWE_UNDERUSING && oe->offset > oe->prevOffset)) {
    E[1][1] += 10 * oe->processNoise[1];
  }

  // 3. Residual; the noise estimate learns only in the normal state.
  const double s = sizeDelta;
  // What the model did not predict: with t = 10, a = 14, equal group sizes and an offset of 1, the
  // residual is 3 ms.
  const double r = a - t - oe->slope * s - oe->offset;
  if (hypothesis == BWE_NORMAL) {
    // Outliers count for at most three standard deviations, about 21 ms at the initial variance of
    // 50, so that one late group cannot inflate the noise estimate.
    const double maxResidual = 3.0 * std::sqrt(oe->varNoise);
    const double rc = std::clamp(r, -maxResidual, maxResidual);
    const double alpha = oe->numDeltas <= 300 ? 0.99 : 0.998;
    // The exponent is 1 for a 33.3 ms period and smaller for shorter ones, so the averages forget
    // by elapsed time and not by number of deltas. At 10 ms, 0.99 becomes about 0.997.
    const double beta = std::pow(alpha, minFramePeriod * 30.0 / 1000.0);
    oe->avgNoise = beta * oe->avgNoise + (1 - beta) * rc;
    oe->varNoise = beta * oe->varNoise + (1 - beta) * (oe->avgNoise - rc) * (oe->avgNoise - rc);
    // The floor keeps the divisor of the gains away from zero and leaves the residual clamp some
    // width.
    if (oe->varNoise < 1) oe->varNoise = 1;
  }

  // 4. Kalman update with h = (s, 1).
  const double Eh0 = E[0][0] * s + E[0][1];
  const double Eh1 = E[1][0] * s + E[1][1];
  const double denom = oe->varNoise + s * Eh0 + Eh1;
  const double K0 = Eh0 / denom, K1 = Eh1 / denom;
  // Copies of the old matrix: the four assignments below each need entries that an earlier one has
  // already overwritten.
  const double e00 = E[0][0], e01 = E[0][1], e10 = E[1][0], e11 = E[1][1];
  E[0][0] = (1 - K0 * s) * e00 - K0 * e10;
  E[0][1] = (1 - K0 * s) * e01 - K0 * e11;
  E[1][0] = -K1 * s * e00 + (1 - K1) * e10;
  E[1][1] = -K1 * s * e01 + (1 - K1) * e11;
  // Rounding can leave a matrix that is no longer a valid covariance. The filter then restarts
  // from the options without applying this residual, but keeps numDeltas so that the detector does
  // not go through its warm-up again.
  const bool psd = E[0][0] + E[1][1] >= 0 && E[0][0] >= 0 && E[0][0] * E[1][1] - E[0][1] * E[1][0] >= 0;
  if (!psd) {
    const int keep = oe->numDeltas;
    OE_Init(oe);
    oe->numDeltas = keep;
    return;
  }
  oe->slope += K0 * r;
  // Saved before the offset moves: the next call compares the two to see which way the trend goes.
  oe->prevOffset = oe->offset;
  oe->offset += K1 * r;
}

// ================= over-use detector =================

void OD_Init(OveruseDetector *od) {
  // The threshold falls faster than it rises, 0.039 against 0.0087 per ms of distance and time.
  od->gainUp = 0.0087;
  od->gainDown = 0.039;
  od->overusingTimeThresholdMs = 100;
  od->threshold = 12.5;
  od->lastUpdateMs = -1;
  od->prevOffset = 0;
  // -1 means no over-use is being timed, which differs from 0, the value after a verdict.
  od->timeOverUsing = -1;
  od->overuseCounter = 0;
  od->hypothesis = BWE_NORMAL;
}

// Compares the offset, scaled by up to 60 deltas, with a threshold that adapts: after 60 deltas an
// offset of 0.25 gives 15, which is over the initial 12.5. Above it, over-use must also last and
// not be easing before it is declared; falling below the negative threshold or returning between
// the two takes effect at once.
int OD_Detect(OveruseDetector *od, double offset, double t, int numDeltas, int64_t nowMs) {
  if (numDeltas < 2) return od->hypothesis;
  const double T = std::min(numDeltas, 60) * offset;
  if (T > od->threshold) {
    // The crossing lay somewhere within the first interval, so half of it counts. With deltas of
    // 30 ms the time goes 15, 45, 75, 105, and the fourth one can declare over-use.
    od->timeOverUsing = od->timeOverUsing == -1 ? t / 2 : od->timeOverUsing + t;
    const int before = od->overuseCounter++;
    if (od->timeOverUsing > od->overusingTimeThresholdMs && before >= 1 && offset >= od->prevOffset) {
      // The timing begins again, but the hypothesis stays at over-use until the scaled offset
      // drops back to the threshold or below.
      od->timeOverUsing = 0;
      od->overuseCounter = 0;
      od->hypothesis = BWE_OVERUSING;
    }
  } else if (T < -od->threshold) {
    od->timeOverUsing = -1;
    od->overuseCounter = 0;
    od->hypothesis = BWE_UNDERUSING;
  } else {
    od->timeOverUsing = -1;
    od->overuseCounter = 0;
    od->hypothesis = BWE_NORMAL;
  }
  od->prevOffset = offset;

  // Threshold adaptation; offsets far beyond it (spikes) do not move it.
  const double absT = std::fabs(T);
  if (od->lastUpdateMs == -1) od->lastUpdateMs = nowMs;
  if (absT <= od->threshold + 15) {
    const double k = absT < od->threshold ? od->gainDown : od->gainUp;
    // At most 100 ms count, so a pause cannot move the threshold in one leap. With threshold 12.5,
    // a scaled offset of 20 and 50 ms elapsed it rises by 0.0087 * 7.5 * 50, to about 15.8.
    const int64_t dt = std::min<int64_t>(nowMs - od->lastUpdateMs, 100);
    od->threshold = std::clamp(od->threshold + k * (absT - od->threshold) * static_cast<double>(dt), 12.0, 600.0);
  }
  // Set after a spike as well, so that the time the spike took is not charged to the next sample.
  od->lastUpdateMs = nowMs;
  return od->hypothesis;
}

// ================= AIMD rate control =================

void ARC_Init(AimdRateControl *rc, int maxBps, int startBps) {
  rc->minBps = 64000;
  rc->maxBps = maxBps;
  rc->currentBps = startBps;
  rc->latestIncomingBps = 0;
  // -1 means no link capacity is known; over-use sets it, and a rate far from it clears it again.
  rc->avgMaxBps = -1;
  rc->varMaxBps = 400;
  rc->state = ARC_HOLD;
  rc->lastChangeMs = -1;
  rc->lastDecreaseMs = -1;
  rc->firstIncomingMs = -1;
  rc->initialised = 0;
  rc->beta = 0.85;
  rc->rttMs = 200;
  rc->lastDecreaseBps = 0;
}

// Time between estimates, longer for low rates: 12800 bps gives 1000 ms, while 64000 bps and more
// give 200 ms. The inner maximum keeps the divisor above zero.
int ARC_FeedbackIntervalMs(const AimdRateControl *rc) {
  const double interval = 640000.0 / (0.05 * std::max(rc->currentBps, 1));
  return static_cast<int>(std::clamp(interval, 200.0, 1000.0));
}

namespace {

// Limits growth to one and a half times what really arrives, plus 10000, without lowering a rate
// that already stands higher. With 300000 current and 200000 incoming, a wish for 324000 becomes
// 310000; with 100000 incoming it stays at 300000. The minimum is applied last and wins over the
// maximum.
int Clamp(const AimdRateControl *rc, int64_t value, int incomingBps) {
  const int64_t ceiling = static_cast<int64_t>(1.5 * incomingBps) + 10000;
  if (value > rc->currentBps && value > ceiling) value = std::max<int64_t>(rc->currentBps, ceiling);
  value = std::min<int64_t>(value, rc->maxBps);
  value = std::max<int64_t>(value, rc->minBps);
  return static_cast<int>(value);
}

}  // namespace

// Turns the detector's verdict and the measured rate into a new estimate: normal lets it grow,
// over-use cuts it below the incoming rate, under-use holds it while queues drain. An incoming
// rate of 0 means unknown, and the last known one stands in.
int ARC_Update(AimdRateControl *rc, int hypothesis, int incomingBps, int64_t nowMs) {
  // 1. Hold the starting value for 5 s of incoming rates; only over-use gets through.
  if (!rc->initialised) {
    if (rc->firstIncomingMs < 0) {
      if (incomingBps > 0) rc->firstIncomingMs = nowMs;
    } else if (nowMs - rc->firstIncomingMs > 5000 && incomingBps > 0) {
      // The measured rate replaces the starting value, and this same call then goes on to adjust
      // it.
      rc->currentBps = incomingBps;
      rc->initialised = 1;
    }
    if (!rc->initialised && hypothesis != BWE_OVERUSING) return rc->currentBps;
  }
  // 2.
  if (incomingBps == 0) incomingBps = rc->latestIncomingBps;
  else rc->latestIncomingBps = incomingBps;
  // 3.
  if (hypothesis == BWE_NORMAL) {
    // A decrease ends in hold, so growth resumes only with a later normal verdict. Its clock
    // starts here, which makes that first step the smallest one.
    if (rc->state == ARC_HOLD) {
      rc->state = ARC_INCREASE;
      rc->lastChangeMs = nowMs;
    }
  } else if (hypothesis == BWE_OVERUSING) {
    rc->state = ARC_DECREASE;
  } else {
    rc->state = ARC_HOLD;
  }

  int64_t next = rc->currentBps;
  if (rc->state == ARC_INCREASE) {
    // 4.
    if (rc->avgMaxBps >= 0 && incomingBps > rc->avgMaxBps + std::round(3 * rc->varMaxBps)) rc->avgMaxBps = -1;
    int64_t increase;
    // No known capacity: grow by 8 % a second, for at most one second at a time. At 500000 bps and
    // 200 ms elapsed the step is about 7750 bps; it is never under 1000.
    if (rc->avgMaxBps < 0) {
      double factor = 0.08;
      if (rc->lastChangeMs >= 0) {
        factor = std::pow(1.08, std::min<int64_t>(nowMs - rc->lastChangeMs, 1000) / 1000.0) - 1;
      }
      increase = std::max<int64_t>(1000, Round64(rc->currentBps * factor));
    } else {
      // Near the known capacity the step is about one average packet per response time. At 600000
      // bps a frame at 30 per second has 20000 bits in 3 packets, so a full step is 6667 bps; half
      // a response time gives 3333, raised to 4000.
      const double bitsPerFrame = rc->currentBps / 30.0;
      const double packetsPerFrame = std::ceil(bitsPerFrame / 9600.0);
      double fraction = 0;
      if (rc->lastChangeMs >= 0) {
        fraction = std::min(static_cast<double>(nowMs - rc->lastChangeMs) / (rc->rttMs + 100.0), 1.0);
      }
      increase = std::max<int64_t>(4000, Round64(bitsPerFrame / packetsPerFrame * fraction));
    }
    next = rc->currentBps + increase;
    rc->lastChangeMs = nowMs;
  } else if (rc->state == ARC_DECREASE) {
    // 5.
    next = Round64(rc->beta * incomingBps);
    // More arrives than the estimate allows, so the cut is taken from the known capacity instead,
    // and in no case ends above the current rate. With 500000 current, 700000 incoming and a
    // capacity of 550000, 595000 becomes 467500.
    if (next > rc->currentBps) {
      if (rc->avgMaxBps >= 0) next = Round64(rc->beta * rc->avgMaxBps);
      next = std::min<int64_t>(next, rc->currentBps);
    }
    if (rc->initialised && incomingBps < rc->currentBps) rc->lastDecreaseBps = static_cast<int>(rc->currentBps - next);
    // The link now carries clearly less than the remembered capacity, so the average restarts from
    // this measurement instead of drifting down to it.
    if (rc->avgMaxBps >= 0 && incomingBps < rc->avgMaxBps - 3 * rc->varMaxBps) rc->avgMaxBps = -1;
    if (rc->avgMaxBps < 0) {
      rc->avgMaxBps = incomingBps;
    } else {
      rc->avgMaxBps = 0.95 * rc->avgMaxBps + 0.05 * incomingBps;
    }
    const double d = rc->avgMaxBps - incomingBps;
    // The squared deviation is divided by the mean, with 1000 as the least divisor. For a mean of
    // 1000000 and a deviation of 50000 it adds 125, so 400 becomes 505. The limits keep the band
    // of three times this value between 1200 and 7500 bps.
    rc->varMaxBps = std::clamp(0.95 * rc->varMaxBps + 0.05 * d * d / std::max(rc->avgMaxBps, 1000.0), 400.0, 2500.0);
    // Over-use ends the starting phase early, before its 5 s are over.
    rc->initialised = 1;
    rc->state = ARC_HOLD;
    rc->lastChangeMs = nowMs;
    rc->lastDecreaseMs = nowMs;
  }
  // 6.
  rc->currentBps = Clamp(rc, next, incomingBps);
  return rc->currentBps;
}

// ================= rate statistics =================

void RS_Reset(RateStatistics *rs) {
  std::memset(rs->bytes, 0, sizeof rs->bytes);
  std::memset(rs->counts, 0, sizeof rs->counts);
  // This start value is the mark of an empty window that RS_Empty looks for.
  rs->windowStartMs = -RS_BUCKETS;
  rs->head = 0;
  rs->byteSum = 0;
  rs->sampleCount = 0;
  rs->avgSampleCount = 0;
}

namespace {

bool RS_Empty(const RateStatistics *rs) { return rs->windowStartMs == -RS_BUCKETS; }

// Drops buckets more than 999 ms before now.
void RS_EraseOld(RateStatistics *rs, int64_t nowMs) {
  if (RS_Empty(rs)) return;
  const int64_t oldest = nowMs - (RS_BUCKETS - 1);
  if (oldest <= rs->windowStartMs) return;
  // Nothing in the window survives, so it is wiped at once instead of being stepped through bucket
  // by bucket.
  if (oldest - rs->windowStartMs >= RS_BUCKETS) {
    std::memset(rs->bytes, 0, sizeof rs->bytes);
    std::memset(rs->counts, 0, sizeof rs->counts);
    rs->byteSum = 0;
    rs->sampleCount = 0;
    rs->head = 0;
  } else {
    // The head is the bucket of windowStartMs, so the two must advance together; the sums shed
    // each bucket before it is cleared for reuse.
    while (rs->windowStartMs < oldest) {
      rs->byteSum -= rs->bytes[rs->head];
      rs->sampleCount -= static_cast<int>(rs->counts[rs->head]);
      rs->bytes[rs->head] = 0;
      rs->counts[rs->head] = 0;
      rs->head = (rs->head + 1) % RS_BUCKETS;
      rs->windowStartMs++;
    }
  }
  rs->windowStartMs = oldest;
}

}  // namespace

void RS_Update(RateStatistics *rs, int bytes, int64_t nowMs) {
  if (!RS_Empty(rs) && nowMs < rs->windowStartMs) return;  // older than the window
  RS_EraseOld(rs, nowMs);
  // With no samples left the window starts at this packet, so that the rate is not spread over the
  // silence before it.
  if (RS_Empty(rs) || rs->sampleCount == 0) {
    rs->windowStartMs = nowMs;
    rs->head = 0;
  }
  // Each bucket holds one millisecond, counted from the head. The erase above keeps the distance
  // below RS_BUCKETS, so two different times in the window do not share a bucket.
  const int i = static_cast<int>((rs->head + (nowMs - rs->windowStartMs)) % RS_BUCKETS);
  rs->bytes[i] += static_cast<uint32_t>(bytes);
  rs->counts[i] += 1;
  rs->byteSum += bytes;
  rs->sampleCount += 1;
  // Smoothed fill of the window, which RS_Rate uses to notice a stream that has thinned out.
  // Erasing old buckets does not lower it.
  rs->avgSampleCount += 0.15 * (rs->sampleCount - rs->avgSampleCount);
}

// Bits per second over the time the window really covers: 50000 bytes with a span of 499 ms give
// 800000. A result of 0 means that no rate can be given, not that nothing arrived.
int RS_Rate(RateStatistics *rs, int64_t nowMs) {
  RS_EraseOld(rs, nowMs);
  if (RS_Empty(rs) || rs->sampleCount == 0) return 0;
  const int64_t span = nowMs - rs->windowStartMs;
  if (span + 1 <= 1) return 0;
  // A lone packet says nothing about a rate until the whole window has passed.
  if (rs->sampleCount <= 1 && span < RS_BUCKETS - 1) return 0;
  // With a usual 100 samples, 59 are too few: the stream has stalled or thinned, and the figure
  // would be taken for a smaller link.
  if (rs->sampleCount < 0.6 * rs->avgSampleCount) {
    LogWrite("I/NETWORK_VUDA : RS_Rate: THR detected num_samples:%d, avg_numsamples:%f\n", rs->sampleCount,
             rs->avgSampleCount);
    return 0;
  }
  return static_cast<int>(std::min<int64_t>(rs->byteSum * 8000 / (span + 1), INT32_MAX));
}

// ================= receive side =================

void RBE_SetRembSender(RBE_RembSender_t sender) { g_RembSender.store(sender); }

void RBE_GlobalInit(void) {
  OverUseDetectorOptions &o = g_OverUseDetectorOptions;
  // In ms per byte: 8 bits at 512 bits per ms, the link speed assumed before anything is measured.
  o.initialSlope = 8.0 / 512.0;
  o.initialOffset = 0;
  o.initialE[0][0] = 100;
  o.initialE[0][1] = 0;
  o.initialE[1][0] = 0;
  o.initialE[1][1] = 1e-1;
  o.initialProcessNoise[0] = 1e-13;
  o.initialProcessNoise[1] = 1e-2;
  o.initialAvgNoise = 0;
  o.initialVarNoise = 50;
  o.initialThreshold = 25;
}

namespace {

// Restarts grouping, filter and detector together, since each one's state rests on the deltas of
// the one before.
void DetectorInit(RBE_Detector *d, uint32_t groupLength, double toMs) {
  d->active = 1;
  d->lastPacketMs = -1;
  IA_Init(&d->ia, groupLength, toMs);
  OE_Init(&d->oe);
  OD_Init(&d->od);
}

void StartRateControl(RemoteBitrateEstimator *rbe) {
  // ARC_Init puts the round-trip time back to its default, so a measured one is carried across the
  // restart.
  const int rtt = rbe->rc.rttMs;
  if (rbe->absSendTime) ARC_Init(&rbe->rc, kAbsModeMaxBps, kStartBps);
  else ARC_Init(&rbe->rc, rbe->rtpModeMaxBps, kStartBps);
  if (rtt > 0) rbe->rc.rttMs = rtt;
}

void SendRemb(RemoteBitrateEstimator *rbe, int64_t nowMs) {
  const int value = rbe->rc.currentBps;
  // Noted even when no sender is registered; the abs-send-time path measures its interval from
  // here.
  rbe->lastRembMs = nowMs;
  LogWrite("I/NETWORK_VUDA : [BWM] Max incoming bw (localREMB): %d bps\n", value);
  const uint32_t v = static_cast<uint32_t>(value);
  const uint8_t data[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 24)};
  MediaLog_WriteEvent(kRembLogTag, data, sizeof data);
  // Loaded once, so the pointer tested is the one called even if it is replaced meanwhile.
  if (RBE_RembSender_t send = g_RembSender.load()) send(value);
}

// Delay chain of one packet: grouping, filter, detector.
void RunChain(RBE_Detector *d, uint32_t timestamp, int64_t arrivalMs, int64_t nowMs, int size) {
  uint32_t tsDelta;
  int64_t arrDelta;
  int sizeDelta;
  if (IA_ComputeDeltas(&d->ia, timestamp, arrivalMs, nowMs, size, &tsDelta, &arrDelta, &sizeDelta)) {
    const double tsDeltaMs = tsDelta * d->ia.timestampToMs;
    // The filter gets the detector's previous verdict, and the detector then judges the offset
    // just updated; the order matters to both.
    OE_Update(&d->oe, tsDeltaMs, static_cast<double>(arrDelta), sizeDelta, d->od.hypothesis);
    OD_Detect(&d->od, d->oe.offset, tsDeltaMs, d->oe.numDeltas, arrivalMs);
  }
}

// Incoming rate: valid while RS_Rate gives one; a rate lost after being valid restarts
// the statistics. Then the packet is counted.
void CountIncoming(RemoteBitrateEstimator *rbe, int payloadSize, int64_t arrivalMs) {
  // Asked before this packet is counted. The restart also drops the average sample count, against
  // which a thinner stream could go on failing.
  if (RS_Rate(&rbe->incoming, arrivalMs) > 0) {
    rbe->incomingValid = 1;
  } else if (rbe->incomingValid) {
    RS_Reset(&rbe->incoming);
    rbe->incomingValid = 0;
  }
  RS_Update(&rbe->incoming, payloadSize, arrivalMs);
}

// Least time between two cuts during lasting over-use, about one round trip, so that the first cut
// can show its effect.
int ReductionIntervalMs(const AimdRateControl *rc) { return std::min(std::max(rc->rttMs, 10), 200); }

// A run of packets sent at nearly equal gaps. The means and the size hold sums while the cluster
// is open and become averages when it is closed.
struct Cluster {
  float sendMean, recvMean;
  int meanSize;
  int count;
  int aboveMinDelta;
};

// The slower of the sending and receiving rates: 1000 bytes every 4 ms sent and every 5 ms
// received give 1.6 Mbps. Both means must be above zero, which the caller checks.
int ClusterRate(const Cluster &c) {
  const float sendBps = c.meanSize * 8000.0f / c.sendMean;
  const float recvBps = c.meanSize * 8000.0f / c.recvMean;
  // Means of a few milliseconds or less: keep the figure within an int.
  return static_cast<int>(std::min({sendBps, recvBps, 2.0e9f}));
}

// Probe clusters of the list; returns 1 when a winner became the estimate.
int ProcessProbes(RemoteBitrateEstimator *rbe, int64_t nowMs) {
  Cluster clusters[RBE_PROBES_MAX];
  int n = 0;
  Cluster cur{0, 0, 0, 0, 0};
  auto close = [&](Cluster &c) {
    // Fewer than four gaps are too few to trust and are discarded; the cluster starts afresh
    // either way.
    if (c.count > 3) {
      c.sendMean /= c.count;
      c.recvMean /= c.count;
      c.meanSize /= c.count;
      clusters[n++] = c;
    }
    c = Cluster{0, 0, 0, 0, 0};
  };
  for (int i = 1; i < rbe->probeCount; ++i) {
    const RBE_Probe &p = rbe->probes[i], &q = rbe->probes[i - 1];
    const int sendDelta = static_cast<int>(p.sendMs - q.sendMs);
    const int recvDelta = static_cast<int>(p.recvMs - q.recvMs);
    if (sendDelta >= 1 && recvDelta >= 1) cur.aboveMinDelta++;
    // A send gap 2.5 ms or more off the running mean belongs to a different sending rate and
    // begins a new cluster.
    if (cur.count > 0 && std::fabs(sendDelta - cur.sendMean / cur.count) >= 2.5f) close(cur);
    cur.sendMean += sendDelta;
    cur.recvMean += recvDelta;
    cur.meanSize += p.size;
    cur.count++;
  }
  close(cur);

  int winner = 0;
  for (int i = 0; i < n; ++i) {
    const Cluster &c = clusters[i];
    if (c.sendMean <= 0 || c.recvMean <= 0) continue;
    // Rejects a cluster whose gaps are mostly under 1 ms, or which arrived more than 2 ms wider or
    // 5 ms tighter than it was sent. The search ends there, but a winner found earlier still
    // counts.
    if (c.aboveMinDelta <= c.count / 2 || c.recvMean - c.sendMean > 2.0f || c.sendMean - c.recvMean > 5.0f) break;
    winner = std::max(winner, ClusterRate(c));
  }
  int used = 0;
  AimdRateControl *rc = &rbe->rc;
  // Before initialisation any winner replaces the starting value, even a lower one; afterwards a
  // probe can only raise the estimate.
  if ((!rc->initialised && winner > 0) || (winner > rc->currentBps)) {
    const int before = rc->currentBps;
    // With the winner as its own incoming rate the growth ceiling cannot bind, so only the
    // configured minimum and maximum apply.
    rc->currentBps = Clamp(rc, winner, winner);
    rc->lastChangeMs = nowMs;
    if (rc->currentBps < before) rc->lastDecreaseMs = nowMs;
    rc->initialised = 1;
    used = 1;
  }
  // Three usable clusters finish a round, and the next probes must not be matched with these.
  if (n >= 3) rbe->probeCount = 0;
  return used;
}

// An inactive detector is initialised again by its next packet, so clearing the flag is enough.
void ResetDetectors(RemoteBitrateEstimator *rbe) {
  for (RBE_Detector &d : rbe->kinds) d.active = 0;
}

}  // namespace

// Wipes the whole estimator, so it must not run while another thread uses it. The sendSide pointer
// is kept, not copied: its object has to outlive the estimator. The mode must be set before
// StartRateControl, which picks the maximum by it.
void RBE_Init(RemoteBitrateEstimator *rbe, SendSideBWE *sendSide, int absSendTime, int rtpModeMaxBps) {
  std::memset(static_cast<void *>(rbe), 0, sizeof *rbe);
  rbe->absSendTime = absSendTime ? 1 : 0;
  rbe->rtpModeMaxBps = rtpModeMaxBps;
  rbe->sendSide = sendSide;
  DetectorInit(&rbe->chain, kAbsGroupLength, kAbsSendTimeToMs);
  ResetDetectors(rbe);
  RS_Reset(&rbe->incoming);
  rbe->incomingValid = 0;
  rbe->firstPacketMs = -1;
  rbe->lastPacketMs = -1;
  rbe->probeCount = 0;
  rbe->rc.rttMs = 200;
  StartRateControl(rbe);
  rbe->lastRembMs = -1;
  rbe->lastProcessMs = -1;
  rbe->processIntervalMs = 1000;
}

void RBE_OnRTTUpdate(RemoteBitrateEstimator *rbe, int rttMs) {
  if (rbe) rbe->rc.rttMs = rttMs;
}

// Returns 0 and leaves the output alone until the rate control has a real estimate. After that it
// returns 1, with 0 bps when no packet or active stream backs the figure.
int RBE_LatestEstimate(const RemoteBitrateEstimator *rbe, int *bitrateBps) {
  if (rbe == nullptr || !rbe->rc.initialised) return 0;
  bool any = rbe->absSendTime ? rbe->lastPacketMs >= 0 : false;
  if (!rbe->absSendTime) {
    for (const RBE_Detector &d : rbe->kinds) any = any || d.active;
  }
  if (bitrateBps) *bitrateBps = any ? rbe->rc.currentBps : 0;
  return 1;
}

// Takes the worst verdict of the streams still active, so one congested stream is enough to cut
// the shared estimate.
void RBESS_UpdateEstimate(RemoteBitrateEstimator *rbe, int64_t nowMs) {
  int hypothesis = -1;
  for (RBE_Detector &d : rbe->kinds) {
    if (!d.active) continue;
    if (nowMs - d.lastPacketMs > RBE_STREAM_TIMEOUT_MS) {
      d.active = 0;
      continue;
    }
    hypothesis = std::max(hypothesis, d.od.hypothesis);  // over-using > under-using > normal
  }
  if (hypothesis < 0) {
    LogWriteText("I/NETWORK_VUDA : REMB:UpdateEstimate: empty detector. resetting\n");
    // With no stream left the old estimate has no basis: the starting value returns and nothing is
    // sent.
    StartRateControl(rbe);
    return;
  }
  ARC_Update(&rbe->rc, hypothesis, RS_Rate(&rbe->incoming, nowMs), nowMs);
  if (rbe->rc.initialised) {
    rbe->processIntervalMs = ARC_FeedbackIntervalMs(&rbe->rc);
    SendRemb(rbe, nowMs);
  }
}

// Periodic update for RTP-timestamp mode, to be called more often than the interval; the first
// call goes through at once. In the other mode the packets themselves trigger updates.
void RBE_Process(RemoteBitrateEstimator *rbe) {
  if (rbe == nullptr || rbe->absSendTime) return;
  const int64_t now = static_cast<int64_t>(CurrentTimeMs64());
  if (rbe->lastProcessMs >= 0 && now - rbe->lastProcessMs < rbe->processIntervalMs) return;
  rbe->lastProcessMs = now;
  RBESS_UpdateEstimate(rbe, now);
}

// Takes an RTP timestamp at 90 kHz or a 24-bit absolute send time, depending on the mode; kind
// selects the stream in the first and is ignored in the second. Grouping uses arrivalMs, while
// timeouts and intervals use the local clock.
void RBE_IncomingPacket(RemoteBitrateEstimator *rbe, int64_t arrivalMs, int payloadSize, uint32_t sendTime,
                        int kind) {
  if (rbe == nullptr || payloadSize < 0) return;
  const int64_t now = static_cast<int64_t>(CurrentTimeMs64());

  if (!rbe->absSendTime) {
    if (kind < RBE_KIND_VIDEO || kind > RBE_KIND_SHARE) return;
    RBE_Detector *d = &rbe->kinds[kind];
    if (!d->active) DetectorInit(d, kRtpGroupLength, kRtpToMs);
    d->lastPacketMs = now;
    CountIncoming(rbe, payloadSize, arrivalMs);
    const int before = d->od.hypothesis;
    RunChain(d, sendTime, arrivalMs, now, payloadSize);
    // Other verdicts wait for RBE_Process; over-use cannot.
    if (d->od.hypothesis != BWE_OVERUSING) return;
    // Lasting over-use waits out the reduction interval unless the incoming rate has collapsed.
    // With a round trip of 80 ms, a change 50 ms ago and an estimate of 600000, an incoming 250000
    // still triggers the update.
    if (before == BWE_OVERUSING && now - rbe->rc.lastChangeMs < ReductionIntervalMs(&rbe->rc)) {
      const int incoming = RS_Rate(&rbe->incoming, arrivalMs);
      if (!rbe->rc.initialised || incoming >= rbe->rc.currentBps / 2) return;
    }
    RBESS_UpdateEstimate(rbe, now);
    return;
  }

  // abs-send-time mode
  const uint32_t timestamp = (sendTime & 0xFFFFFF) << 8;
  const int64_t sendMs = Round64(timestamp * kAbsSendTimeToMs);
  CountIncoming(rbe, payloadSize, arrivalMs);
  if (rbe->firstPacketMs < 0) rbe->firstPacketMs = now;
  // After a long silence the old groups would yield a meaningless delta, so the chain restarts and
  // the send side returns to its starting values. The receive estimate itself is kept.
  if (rbe->lastPacketMs >= 0 && now - rbe->lastPacketMs > RBE_STREAM_TIMEOUT_MS) {
    DetectorInit(&rbe->chain, kAbsGroupLength, kAbsSendTimeToMs);
    if (rbe->sendSide) SSBE_Init(rbe->sendSide);
  }
  rbe->lastPacketMs = now;

  int updateNow = 0;
  // Small packets are left out, since their gaps say little about capacity. Probing goes on for
  // the first 2 s, or longer while there is no estimate.
  if (payloadSize > 200 && (!rbe->rc.initialised || now - rbe->firstPacketMs < 2000)) {
    if (rbe->probeCount == RBE_PROBES_MAX) {
      std::memmove(&rbe->probes[0], &rbe->probes[1], sizeof rbe->probes[0] * (RBE_PROBES_MAX - 1));
      rbe->probeCount--;
    }
    rbe->probes[rbe->probeCount++] = RBE_Probe{sendMs, arrivalMs, payloadSize};
    updateNow = ProcessProbes(rbe, now);
    // Leaves room for the next probe by dropping the oldest.
    if (rbe->probeCount == RBE_PROBES_MAX) {
      std::memmove(&rbe->probes[0], &rbe->probes[1], sizeof rbe->probes[0] * (RBE_PROBES_MAX - 1));
      rbe->probeCount--;
    }
  }

  RunChain(&rbe->chain, timestamp, arrivalMs, now, payloadSize);

  const int hypothesis = rbe->chain.od.hypothesis;
  int update = updateNow;
  if (!update) {
    // A probe result is sent at once, otherwise the interval decides. Over-use may cut in earlier,
    // given a valid incoming rate and either a full reduction interval since the last change or a
    // rate under half the estimate.
    if (rbe->lastRembMs < 0 || now - rbe->lastRembMs >= ARC_FeedbackIntervalMs(&rbe->rc)) {
      update = 1;
    } else if (hypothesis == BWE_OVERUSING) {
      const int incoming = RS_Rate(&rbe->incoming, arrivalMs);
      if (incoming > 0 && (now - rbe->rc.lastChangeMs >= ReductionIntervalMs(&rbe->rc) ||
                           incoming < rbe->rc.currentBps / 2)) {
        update = 1;
      }
    }
  }
  if (!update) return;
  ARC_Update(&rbe->rc, hypothesis, RS_Rate(&rbe->incoming, arrivalMs), now);
  if (rbe->rc.initialised) SendRemb(rbe, now);
}

// ================= send side =================

namespace {

// Equal indexes mean empty, so the ring holds one entry less than its size.
void SSBE_HistoryClear(SendSideBWE *ss) { ss->head = ss->tail = 0; }

void SSBE_HistoryPush(SendSideBWE *ss, int64_t t, int bps) {
  ss->history[ss->tail].timeMs = t;
  ss->history[ss->tail].bps = bps;
  ss->tail = (ss->tail + 1) % SSBE_HISTORY;
  if (ss->tail == ss->head) ss->head = (ss->head + 1) % SSBE_HISTORY;  // full: the oldest goes
}

// Applies the receiver's limit, then the maximum, then the minimum, which wins over both: a REMB
// below the configured minimum does not push the rate under it. A lastRembBps of 0 means no limit
// was received.
int SSBE_Cap(SendSideBWE *ss, int bps) {
  if (ss->lastRembBps > 0 && bps > ss->lastRembBps) bps = ss->lastRembBps;
  if (bps > ss->maxBps) bps = ss->maxBps;
  if (bps < ss->minBps) {
    LogWrite("W/NETWORK_VUDA : Estimated available bandwidth :%d kbps is below configured min bitrate %d kbps.",
             bps / 1000, ss->minBps / 1000);
    bps = ss->minBps;
  }
  return bps;
}

}  // namespace

void SSBE_Init(SendSideBWE *ss) {
  if (ss == nullptr) return;
  SSBE_HistoryClear(ss);
  ss->lostQ8 = 0;
  ss->expected = 0;
  ss->currentBps.store(SSBE_START_BPS, std::memory_order_relaxed);
  ss->minBps = SSBE_MIN_BPS;
  ss->maxBps = SSBE_MAX_BPS;
  ss->lastLossReportMs = -1;
  ss->lastFractionLost.store(0, std::memory_order_relaxed);
  ss->lastRttMs.store(0, std::memory_order_relaxed);
  ss->lastRembBps = 0;
  ss->lastDecreaseMs = -1;
  ss->firstReportMs = -1;
}

void SSBE_SetMinMaxBitrate(SendSideBWE *ss, int minBps, int maxBps) {
  if (ss == nullptr) return;
  ss->minBps = minBps;
  ss->maxBps = maxBps;
}

// A lower REMB takes effect at once, a higher one only permits later growth. Clearing the history
// lets that growth start from the rate then current, not from an older minimum.
void SSBE_UpdateReceiverEstimate(SendSideBWE *ss, int rembBps) {
  if (ss == nullptr) return;
  ss->lastRembBps = rembBps;
  ss->currentBps.store(SSBE_Cap(ss, ss->currentBps.load(std::memory_order_relaxed)), std::memory_order_relaxed);
  SSBE_HistoryClear(ss);
}

void SSBE_UpdateReceiverBlock(SendSideBWE *ss, int fractionLost, int rttMs, int expectedPackets, int64_t nowMs) {
  if (ss == nullptr) return;
  if (ss->firstReportMs < 0) ss->firstReportMs = nowMs;
  ss->lastRttMs.store(rttMs, std::memory_order_relaxed);
  // A block that expected nothing (our video paused, a reordered report) measured nothing:
  // the rate must not climb on it.
  if (expectedPackets <= 0) return;
  // Weights each fraction, in 1/256, by its packets until at least 20 are covered. A fraction of
  // 10 over 10 packets waits; 40 over 30 more gives 1300 / 40, so 32. Without this one loss in a
  // tiny block would look like heavy loss.
  ss->lostQ8 += static_cast<int64_t>(fractionLost & 0xFF) * expectedPackets;
  ss->expected += expectedPackets;
  if (ss->expected < 20) return;
  ss->lastFractionLost.store(static_cast<int>(ss->lostQ8 / ss->expected), std::memory_order_relaxed);
  ss->lostQ8 = 0;
  ss->expected = 0;
  ss->lastLossReportMs = nowMs;
  SSBE_UpdateEstimate(ss, nowMs);
}

void SSBE_UpdateEstimate(SendSideBWE *ss, int64_t nowMs) {
  if (ss == nullptr) return;
  int rate = ss->currentBps.load(std::memory_order_relaxed);
  const int fraction = ss->lastFractionLost.load(std::memory_order_relaxed);
  const bool startPhase = ss->firstReportMs < 0 || (fraction == 0 && nowMs - ss->firstReportMs < 2000);
  if (startPhase && ss->lastRembBps > rate) {
    SSBE_HistoryClear(ss);
    SSBE_HistoryPush(ss, nowMs, rate);
    return;
  }
  // The minimum over the last second: old entries leave the head, higher ones the tail.
  while (ss->head != ss->tail && nowMs - ss->history[ss->head].timeMs > 1000) {
    ss->head = (ss->head + 1) % SSBE_HISTORY;
  }
  // Entries not below the new rate can never again be the minimum, so they go. Rates then rise
  // from head to tail, and the head is the minimum.
  while (ss->head != ss->tail) {
    const int last = (ss->tail + SSBE_HISTORY - 1) % SSBE_HISTORY;
    if (ss->history[last].bps < rate) break;
    ss->tail = last;
  }
  SSBE_HistoryPush(ss, nowMs, rate);

  if (ss->lastLossReportMs >= 0) {
    // Up to 5 of 256, about 2 %, lets the rate grow; from 27, about 10 %, it is cut; in between it
    // holds.
    if (fraction <= 5) {
      // Growth starts from the last second's minimum, so frequent calls do not compound it: with
      // 300000 at the head each gives 325000.
      rate = static_cast<int>(std::llround(ss->history[ss->head].bps * 1.08)) + 1000;
    } else if (fraction >= 27) {
      const int64_t rtt = ss->lastRttMs.load(std::memory_order_relaxed);
      // Reports still on their way describe loss from before the last cut, so the next cut waits
      // 300 ms plus a round trip.
      if (ss->lastDecreaseMs < 0 || nowMs - ss->lastDecreaseMs >= 300 + rtt) {
        // Cuts by half the loss: a fraction of 64, a quarter lost, turns 800000 into 700000. The
        // 64-bit product avoids overflow.
        rate = static_cast<int>(static_cast<int64_t>(rate) * (512 - fraction) / 512);
        ss->lastDecreaseMs = nowMs;
      }
    }
  }
  ss->currentBps.store(SSBE_Cap(ss, rate), std::memory_order_relaxed);
}

// Each value is loaded separately, so a reader on another thread can get them from different
// updates. With a null estimator the outputs stay as they were.
void SSBE_GetCurrentEstimate(const SendSideBWE *ss, int *bitrateBps, int *fractionLost, int *rttMs) {
  if (ss == nullptr) return;
  if (bitrateBps) *bitrateBps = ss->currentBps.load(std::memory_order_relaxed);
  if (fractionLost) *fractionLost = ss->lastFractionLost.load(std::memory_order_relaxed);
  if (rttMs) *rttMs = ss->lastRttMs.load(std::memory_order_relaxed);
}
