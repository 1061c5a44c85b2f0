#include "vuda/internal/mediastats.h"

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
  counter->first.store(0, kRelaxed);
}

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
  if (ahead < 0) return 0;
  int32_t span = ahead;
  if (ahead > BWS_BUCKETS - 1) {
    if (ahead >= 2 * BWS_BUCKETS - 1) return 0;  // every bucket expired
    for (; span > BWS_BUCKETS - 1; --span, ++first) sum -= counter->buckets[first % BWS_BUCKETS].load(kRelaxed);
  }
  if (sum <= 0) return 0;
  const int64_t spanMs = (static_cast<int64_t>(span) - 1) * BWS_BUCKET_MS;
  if (spanMs < 17) return 0;
  const int64_t rate = sum * 8000 / spanMs;
  return rate > BWS_RATE_CAP ? 0 : static_cast<int>(rate);
}
