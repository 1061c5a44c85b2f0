// Time readings of the engine primitives (media log, identity token, connection record).
// Tests replace them; the engine clock replaces the defaults once it exists.
#pragma once

#include <cstdint>

struct VUDA_TimeSource_t {
  uint32_t (*nowMs)(void);   // monotonic milliseconds (low 32 bits)
  uint64_t (*wallMs)(void);  // Unix time in milliseconds
};

// NULL restores the system clocks. Not thread-safe: set before the engine starts.
void VUDA_SetTimeSource(const VUDA_TimeSource_t *source);

uint32_t VUDA_TimeNowMs(void);
uint64_t VUDA_TimeWallMs(void);
inline uint32_t VUDA_TimeUnix(void) { return static_cast<uint32_t>(VUDA_TimeWallMs() / 1000); }
