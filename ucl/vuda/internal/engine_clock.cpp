/*
 * Supplies wall-clock or fake time in microseconds, from which the millisecond readings are
 * derived by division. A flag picks the source on each read.
 */
#include "vuda/internal/engine_clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<bool> g_fake{false};
std::atomic<uint64_t> g_fakeUs{0};

uint64_t WallUs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

uint64_t CurrentTimeUs() {
  if (g_fake.load(std::memory_order_acquire)) return g_fakeUs.load(std::memory_order_acquire);
  return WallUs();
}

uint64_t CurrentTimeMs64() { return CurrentTimeUs() / 1000u; }

uint32_t CurrentTimeMs() { return static_cast<uint32_t>(CurrentTimeMs64()); }

void EngineClock_SetUs(uint64_t us) {
  // The time is stored before the flag, so a reader that sees the flag set also sees this time and
  // not an older one.
  g_fakeUs.store(us, std::memory_order_release);
  g_fake.store(true, std::memory_order_release);
}

void EngineClock_AdvanceUs(uint64_t us) {
  if (!g_fake.load(std::memory_order_acquire)) {
    // Freeze at the present wall time first, so an advance is always relative to "now".
    g_fakeUs.store(WallUs(), std::memory_order_release);
    g_fake.store(true, std::memory_order_release);
  }
  g_fakeUs.fetch_add(us, std::memory_order_acq_rel);
}

// The fake time stays stored but is no longer read.
void EngineClock_UseSystem() { g_fake.store(false, std::memory_order_release); }
