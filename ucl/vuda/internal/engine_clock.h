// The engine's one clock. Every engine timer (keep-alive, ping time-outs, media-log stamps,
// RTCP times) reads it, so tests can set and advance time instead of sleeping.
//
// By default it reads the wall clock. EngineClock_Set switches it to a fake time that only
// moves when a test sets or advances it; EngineClock_UseSystem goes back to the wall clock.
#pragma once

#include <cstdint>

// Milliseconds, truncated to 32 bits (wraps about every 49 days; compare by difference).
uint32_t CurrentTimeMs();
uint64_t CurrentTimeMs64();
uint64_t CurrentTimeUs();

// Test control. Safe to call while engine threads read the clock.
void EngineClock_SetUs(uint64_t us);
void EngineClock_AdvanceUs(uint64_t us);
inline void EngineClock_SetMs(uint64_t ms) { EngineClock_SetUs(ms * 1000); }
inline void EngineClock_AdvanceMs(uint64_t ms) { EngineClock_AdvanceUs(ms * 1000); }
void EngineClock_UseSystem();
