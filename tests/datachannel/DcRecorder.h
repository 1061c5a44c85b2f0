// What data channels report (commands, Event/Call/Share callbacks), recorded per channel,
// and the log lines a test waits for.
#pragma once

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/LogStore.h"
#include "vuda/internal/oxsctp.h"

namespace dctest {

// Hook functions turn the channels' callbacks into Report entries in one process-wide list, and
// tests read them back by channel, kind and code. Writers and readers both take g_lock, and
// readers get copies that stay valid after it is released. Entries pile up until Clear, so a test
// clears first to see just what follows. The log helpers work apart from the list: take LogMark
// before an action, then count or join the lines written since.
enum Kind { COMMAND, EVENT, CALL, SHARE };

struct Report {
  SctpChannel *ch;
  Kind kind;
  int code;
  int value1;
  int value2;
  std::vector<uint8_t> data;  // Event data (copied before it is freed)
  bool hasData;
};

inline std::mutex g_lock;
inline std::vector<Report> g_reports;

inline void OnCommand(SctpChannel *ch, uint16_t word) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_reports.push_back({ch, COMMAND, word, 0, 0, {}, false});
}
inline void OnEvent(SctpChannel *ch, int code, int v1, int v2, void *data) {
  std::lock_guard<std::mutex> hold(g_lock);
  // hasData keeps a non-null pointer with a zero length apart from no pointer at all; both leave
  // `data` empty.
  Report r{ch, EVENT, code, v1, v2, {}, data != nullptr};
  // Texts carry a NUL beyond the length; pictures and avatars exactly the length.
  if (data && v1 > 0) {
    auto *p = static_cast<uint8_t *>(data);
    r.data.assign(p, p + v1);
  }
  g_reports.push_back(std::move(r));
  // The hook owns the event's buffer, so it is freed here once copied; free accepts null.
  std::free(data);
}
inline void OnCall(SctpChannel *ch, int code, int v1, int v2) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_reports.push_back({ch, CALL, code, v1, v2, {}, false});
}
inline void OnShare(SctpChannel *ch, int code, int param) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_reports.push_back({ch, SHARE, code, param, 0, {}, false});
}
inline const OxsctpHooks kRecorder{OnCommand, OnEvent, OnCall, OnShare};

inline void Clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_reports.clear();
}
// Matches come in arrival order; a negative `code` matches every code of that kind.
inline std::vector<Report> Of(SctpChannel *ch, Kind kind, int code = -1) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<Report> out;
  for (const auto &r : g_reports)
    if (r.ch == ch && r.kind == kind && (code < 0 || r.code == code)) out.push_back(r);
  return out;
}
inline std::vector<Report> All() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_reports;
}

inline uint64_t LogMark() { return g_LogInd.load(); }
inline int LogCount(uint64_t from, const char *text) {
  uint64_t to = g_LogInd.load();
  // Only the last kLogKeptLines lines can be read back, so an older mark moves up: with 10 kept,
  // mark 0 and 25 written, reading starts at 15.
  if (to - from > uint64_t(kLogKeptLines)) from = to - kLogKeptLines;
  int n = 0;
  char line[kLogLineSize];
  for (uint64_t i = from; i < to; ++i) {
    LogReadSlot(LogSlotOf(i), line);
    if (std::strstr(line, text)) ++n;
  }
  return n;
}

inline std::string LogSince(uint64_t from) {
  uint64_t to = g_LogInd.load();
  if (to - from > uint64_t(kLogKeptLines)) from = to - kLogKeptLines;
  std::string out;
  char line[kLogLineSize];
  for (uint64_t i = from; i < to; ++i) {
    LogReadSlot(LogSlotOf(i), line);
    out += line;
  }
  return out;
}

}  // namespace dctest
