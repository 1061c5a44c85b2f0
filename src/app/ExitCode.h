// The process exit code. Start-up, gSM's close sequence and the watchdog all write it from
// different threads, so it is atomic and conditional updates are compare-and-swaps.
#pragma once

#include <atomic>

constexpr int kExitCodeInitial = 66;  // set at start-up
constexpr int kExitCodeUpdate = 34;   // an update is staged: hand over to the updater
constexpr int kExitCodeRestart = 50;  // the watchdog's code while the client is not closing
constexpr int kExitCodeNoDisplay = 69;  // no window system to show windows on: nothing started

inline std::atomic<int> TriskCloseError{kExitCodeInitial};

inline int TriskCloseErrorGet() { return TriskCloseError.load(); }
inline void TriskCloseErrorSet(int code) { TriskCloseError.store(code); }

// Stores `code` unless the current value is `keep`; one atomic step, so a concurrent store
// of `keep` is never overwritten. Returns true when `code` was stored.
inline bool TriskCloseErrorSetUnless(int code, int keep) {
  int current = TriskCloseError.load();
  while (current != keep) {
    if (TriskCloseError.compare_exchange_weak(current, code)) return true;
  }
  return false;
}
