// The process exit code. Start-up, gSM's close sequence and the watchdog all write it from
// different threads, so it is atomic and conditional updates are compare-and-swaps.
#pragma once

#include <atomic>
#include <mutex>

constexpr int kExitCodeInitial = 66;  // set at start-up
constexpr int kExitCodeUpdate = 34;   // an update is staged: hand over to the updater
constexpr int kExitCodeRestart = 50;  // the watchdog's code while the client is not closing
constexpr int kExitCodeNoDisplay = 69;  // no window system to show windows on: nothing started

inline std::atomic<int> TriskCloseError{kExitCodeInitial};

// gSM's closing flag and the code stored with it change together under this lock: the
// watchdog checks the flag and stores its restart code in one step, and the close sets the
// flag and stores its own code in one step, so a tick that found the flag clear cannot
// overwrite the code of a close made in between (a page's close at start ended with 50).
inline std::mutex TriskCloseLock;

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
