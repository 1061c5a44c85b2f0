// Shared helpers of the engine-core tests: bounded waits and log-store searches.
#pragma once

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "app/LogStore.h"

// Polls `pred` until it holds or `limit` passes; returns its last value.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline uint64_t LogMark() { return g_LogInd.load(); }

// Number of log lines since `from` that equal `text` exactly.
inline int LogCount(uint64_t from, const char *text) {
  uint64_t to = g_LogInd.load();
  if (to - from > static_cast<uint64_t>(kLogKeptLines)) from = to - kLogKeptLines;
  int n = 0;
  char line[kLogLineSize];
  for (uint64_t i = from; i < to; i++) {
    LogReadSlot(LogSlotOf(i), line);
    n += std::strcmp(line, text) == 0;
  }
  return n;
}
