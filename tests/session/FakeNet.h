// An in-memory transport for the session code: records every record written, scripts the
// results of connects, list fetches and speed tests, and keeps a connection state the way
// the network layer does (one network error per connection).
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "vuda/internal/net_ops.h"
#include "vuda/internal/state_machine.h"

namespace fakenet {

// The single record shared by the fake operations and the tests. A test scripts the result fields
// and later reads writes and calls, while the lambdas from Ops() read the script and append to the
// record, each under mu. Code that touches the fields directly while an engine thread is running
// needs mu too.
struct State {
  std::mutex mu;
  int connected = 0;  // 0, 1 or 2 (error)
  bool writesFail = false;
  std::deque<int> connectResults;  // front first; empty: connectDefault
  int connectDefault = 0;
  int fetchResult = 0;
  int speedTestResult = 0;
  bool selected = true;
  int timeoutMs = 0;
  int mediaFlowing = 0;  // media showtime
  std::vector<std::vector<uint8_t>> writes;
  std::vector<std::string> calls;  // "connect", "fetch", "speedtest", "disconnect", "down", "up", "arm"
};

inline State g;

// Takes no lock itself, so the caller must already hold g.mu; locking here would deadlock, since
// std::mutex is not recursive.
inline void Call(const char *what) { g.calls.push_back(what); }

inline NetOps Ops() {
  NetOps o{};
  o.isConnected = [] {
    std::lock_guard<std::mutex> l(g.mu);
    // The error state 2 also reads as not connected.
    return g.connected == 1 ? 1 : 0;
  };
  o.write = [](const uint8_t *rec, int len) {
    std::lock_guard<std::mutex> l(g.mu);
    // A failing write returns before the record is stored, so writes holds accepted records only.
    if (g.writesFail) return -1;
    g.writes.emplace_back(rec, rec + len);
    return len;
  };
  o.connect = [] {
    std::lock_guard<std::mutex> l(g.mu);
    Call("connect");
    // Scripted results are used up first. With connectResults {-1, 0} and connectDefault 5,
    // successive calls return -1, 0, 5, 5. The connection state stays as it was until
    // updateConnectionStatus is called.
    int r = g.connectDefault;
    if (!g.connectResults.empty()) {
      r = g.connectResults.front();
      g.connectResults.pop_front();
    }
    return r;
  };
  o.disconnect = [] {
    std::lock_guard<std::mutex> l(g.mu);
    Call("disconnect");
    return 0;
  };
  o.updateConnectionStatus = [](int up) {
    std::lock_guard<std::mutex> l(g.mu);
    Call(up ? "up" : "down");
    g.connected = up ? 1 : 0;
    return 0;
  };
  o.showtimeMedia = [](int on) {
    std::lock_guard<std::mutex> l(g.mu);
    g.mediaFlowing = on ? 1 : 0;
    return 0;
  };
  o.mediaFlowing = [] {
    std::lock_guard<std::mutex> l(g.mu);
    return g.mediaFlowing;
  };
  o.setTimeout = [](int ms) {
    std::lock_guard<std::mutex> l(g.mu);
    g.timeoutMs = ms;
    return 0;
  };
  o.getTimeout = [] {
    std::lock_guard<std::mutex> l(g.mu);
    return g.timeoutMs;
  };
  o.armReconnectTimer = [](int) {
    std::lock_guard<std::mutex> l(g.mu);
    Call("arm");
    return 0;
  };
  o.postNetworkError = [](CommandSlot *slot, uint32_t source) {
    {
      std::lock_guard<std::mutex> l(g.mu);
      // Only the first error on a live connection gets through: it moves 1 to 2, and a second one
      // finds 2, posts nothing and returns 2. A slot passed in is released here because it will
      // not be posted.
      if (g.connected != 1) {
        if (slot) SM_CheckUnlockCmdPool(slot, CMD_TAKEN | CMD_QUEUED);
        return g.connected;
      }
      g.connected = 2;
    }
    // Reached with g.mu released, so command handling that calls back into these operations does
    // not block on it.
    if (!slot) slot = SM_GetNextAvailableCmd();
    CmdSlot_SetWord(slot, VUDA_NETWORKERROR);
    CmdSlot_SetU32(slot, 0, source);
    return SM_PostCmd(slot);
  };
  o.serverSelected = [] {
    std::lock_guard<std::mutex> l(g.mu);
    return g.selected ? 1 : 0;
  };
  o.forgetServer = [] {
    std::lock_guard<std::mutex> l(g.mu);
    g.selected = false;
  };
  o.fetchList = [](VUDA_GetHAPCB_t, int) {
    std::lock_guard<std::mutex> l(g.mu);
    Call("fetch");
    return g.fetchResult;
  };
  o.speedTest = [] {
    std::lock_guard<std::mutex> l(g.mu);
    Call("speedtest");
    // A non-zero result also clears an earlier selection.
    g.selected = g.speedTestResult == 0;
    return g.speedTestResult;
  };
  o.serverShortName = [] { return "LP1"; };
  return o;
}

// Fields are reset one by one because the mutex makes State non-assignable. A field added to State
// must be added here, or its value carries over into the next test.
inline void Reset() {
  std::lock_guard<std::mutex> l(g.mu);
  g.connected = 0;
  g.writesFail = false;
  g.connectResults.clear();
  g.connectDefault = 0;
  g.fetchResult = 0;
  g.speedTestResult = 0;
  g.selected = true;
  g.timeoutMs = 0;
  g.mediaFlowing = 0;
  g.writes.clear();
  g.calls.clear();
}

inline std::vector<std::vector<uint8_t>> Writes() {
  std::lock_guard<std::mutex> l(g.mu);
  return g.writes;
}
inline std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> l(g.mu);
  return g.calls;
}
inline int Count(const char *what) {
  std::lock_guard<std::mutex> l(g.mu);
  int n = 0;
  for (auto &c : g.calls) n += c == what;
  return n;
}
// Command word of a written record; 0xFFFF for a ping.
inline uint16_t WordOf(const std::vector<uint8_t> &rec) {
  // The word is stored low byte first at offsets 6 and 7: bytes 0x35, 0x01 give 0x0135.
  if (rec.size() < 8) return 0xFFFF;
  return static_cast<uint16_t>(rec[6] | rec[7] << 8);
}
inline int CountWord(uint16_t word) {
  int n = 0;
  for (auto &r : Writes()) n += WordOf(r) == word;
  return n;
}

}  // namespace fakenet
