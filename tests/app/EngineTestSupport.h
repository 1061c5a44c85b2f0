// Shared by the message engine tests: reading the log store back and waiting for an outcome
// with a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/LogStore.h"

namespace enginetest {

// Every line still held by the store, oldest first.
inline std::vector<std::string> LogLines() {
  const uint64_t n = g_LogInd.load();
  std::vector<std::string> lines;
  auto read = [&lines](uint64_t line) {
    char buf[kLogLineSize];
    LogReadSlot(LogSlotOf(line), buf);
    lines.emplace_back(buf, strnlen(buf, kLogLineSize));
  };
  const uint64_t kept = std::min<uint64_t>(n, kLogKeptLines);
  for (uint64_t i = 0; i < kept; ++i) read(i);
  const uint64_t cycledFrom = std::max<uint64_t>(kLogKeptLines, n > uint64_t(kLogKeptLines) ? n - kLogKeptLines : 0);
  for (uint64_t i = cycledFrom; i < n; ++i) read(i);
  return lines;
}

inline int CountLogLines(const std::string &prefix) {
  int count = 0;
  for (const auto &l : LogLines())
    if (l.compare(0, prefix.size(), prefix) == 0) ++count;
  return count;
}

inline bool HasLogLine(const std::string &line) {
  const auto lines = LogLines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace enginetest
