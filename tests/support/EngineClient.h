// The engine of this process as a client of the local service, with the recording callbacks
// of EngineFixture.h and the server list TestService hands over.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>

#include "../vuda_core/EngineFixture.h"
#include "TestService.h"
#include "app/LogStore.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/vuda_codes.h"

namespace engineclient {

// Polls every 20 ms: the recorder's copy of every event is not free, and a call takes seconds.
template <typename Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p();
}

// An event `code` was recorded, with second value `value` (0: any).
inline bool HasEvent(int code, int value = 0) {
  for (const RecordedEvent &e : g_recorder.events())
    if (e.code == code && (value == 0 || e.v2 == value)) return true;
  return false;
}

// The call id of the first event `code`; -1 when there is none.
inline int CallIdOf(int code) {
  for (const RecordedEvent &e : g_recorder.events())
    if (e.code == code) return e.v1;
  return -1;
}

inline bool Authenticated() {
  for (const RecordedEvent &e : g_recorder.events())
    if (e.code == CONNECTION_STATUS && e.v1 == STATUS_AUTHENTICATED) return true;
  return false;
}

// A fresh engine started as the application starts it: the token's claims (core platform
// among them) read first, then VUDA_Init with the recording callbacks. Media and
// registration are the caller's. Empty, or the step that failed.
inline std::string InitEngine(const std::string &token) {
  VUDA_ResetForTest();
  NetOps_Install(nullptr);
  g_recorder.clear();
  if (VUDA_ResetConnectionLogs(token.c_str(), 2) != 0) return "VUDA_ResetConnectionLogs";
  if (VUDA_Init(CountAttach, RecordEvent, CountAttach, RecordEvent, CountAttach, RecordRPDC,
                testservice::ServerListFromService) != 0)
    return "VUDA_Init";
  return "";
}

inline void StopEngine() {
  if (VUDA_MediaInitialized) VUDA_CloseMedia();
  if (VUDA_Initialized) VUDA_Destroy();
}

// Those of the engine's last `count` log lines that `keep` accepts, joined: what a failure
// message shows.
template <typename Keep>
std::string RecentLogLines(uint64_t count, Keep keep) {
  std::string out;
  const uint64_t n = g_LogInd.load();
  for (uint64_t i = n > count ? n - count : 0; i < n; ++i) {
    char line[kLogLineSize];
    LogReadSlot(LogSlotOf(i), line);
    const std::string l(line);
    if (keep(l)) out += l;
  }
  return out;
}

inline bool HasAnyOf(const std::string &line, std::initializer_list<const char *> marks) {
  for (const char *m : marks)
    if (line.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace engineclient
