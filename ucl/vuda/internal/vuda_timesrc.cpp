#include "vuda/internal/vuda_timesrc.h"

#include <time.h>

namespace {

uint32_t SystemNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t SystemWallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

VUDA_TimeSource_t g_Source{SystemNowMs, SystemWallMs};

}  // namespace

void VUDA_SetTimeSource(const VUDA_TimeSource_t *source) {
  g_Source.nowMs = (source && source->nowMs) ? source->nowMs : SystemNowMs;
  g_Source.wallMs = (source && source->wallMs) ? source->wallMs : SystemWallMs;
}

uint32_t VUDA_TimeNowMs(void) { return g_Source.nowMs(); }
uint64_t VUDA_TimeWallMs(void) { return g_Source.wallMs(); }
