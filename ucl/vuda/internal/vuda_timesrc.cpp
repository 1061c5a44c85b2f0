/*
 * Serves the engine's time readings through two replaceable function pointers, which start out on
 * the engine clock.
 */
#include "vuda/internal/vuda_timesrc.h"

#include "vuda/internal/engine_clock.h"

namespace {

uint32_t SystemNowMs() { return CurrentTimeMs(); }

uint64_t SystemWallMs() { return CurrentTimeMs64(); }

VUDA_TimeSource_t g_Source{SystemNowMs, SystemWallMs};

}  // namespace

void VUDA_SetTimeSource(const VUDA_TimeSource_t *source) {
  // Each pointer falls back on its own, so a source may replace just one.
  g_Source.nowMs = (source && source->nowMs) ? source->nowMs : SystemNowMs;
  g_Source.wallMs = (source && source->wallMs) ? source->wallMs : SystemWallMs;
}

uint32_t VUDA_TimeNowMs(void) { return g_Source.nowMs(); }
uint64_t VUDA_TimeWallMs(void) { return g_Source.wallMs(); }
