// The process-wide log store: every module, application and engine alike, writes its
// diagnostic lines here; nothing goes to a file until a dump is made.
//
// 8192 slots of 384 bytes. Lines 0-4095 of the run (start-up) fill slots 4096-8191 and stay
// for good; later lines cycle through slots 0-4095. From a call's start marker (LogCall) the
// first 1024 lines of the call are also copied to g_CallTab.
//
// A write costs one atomic increment, one bounded print and an uncontended per-slot flag
// (the flag keeps line n and line n + 4096 from garbling one slot, and lets dump readers
// copy a whole line).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

constexpr int kLogTabLines = 8192;
constexpr int kLogLineSize = 384;
constexpr int kLogKeptLines = 4096;  // start-up lines that are never overwritten
constexpr int kCallTabLines = 1024;

extern char g_LogTab[kLogTabLines][kLogLineSize];
// Lines written so far. 64-bit so a long run never wraps back into the start-up half.
extern std::atomic<uint64_t> g_LogInd;
extern char g_CallTab[kCallTabLines][kLogLineSize];
// Line number at which the current call's copy starts; 0 = no call.
extern std::atomic<uint64_t> LogCall;

// Slot of line n: (n & 0xFFF) | 0x1000 below 4096, n & 0xFFF from 4096 on.
constexpr unsigned LogSlotOf(uint64_t n) {
  return n < static_cast<uint64_t>(kLogKeptLines) ? static_cast<unsigned>((n & 0xFFF) | 0x1000)
                                                   : static_cast<unsigned>(n & 0xFFF);
}

// Writes one formatted line. A text of 384 bytes or more keeps its first 382 bytes and a
// newline (383 in all).
void LogWrite(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void LogWriteV(const char *fmt, va_list ap);
// Writes a fixed text as it stands (no format directives are interpreted).
void LogWriteText(const char *text);
// Writes a line already formatted by the caller (len bytes, no NUL needed), cut like a
// formatted one. For hot paths that format their few numbers themselves.
void LogWriteLine(const char *text, size_t len);

// Marks the start of a call's copy window at the next line number (0 clears it).
inline void LogCallStartHere() { LogCall.store(g_LogInd.load(std::memory_order_relaxed), std::memory_order_relaxed); }
inline void LogCallClear() { LogCall.store(0, std::memory_order_relaxed); }

// Consistent copies of one slot for the dump readers (out must hold kLogLineSize bytes).
void LogReadSlot(unsigned slot, char *out);
void LogReadCallSlot(unsigned slot, char *out);

// Empties the store (tests only: the store lives for the whole process otherwise).
void LogStoreResetForTest();
