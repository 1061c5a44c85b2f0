// ConnectSM, machine 3: the connection sequence. Fetch the server list, initialise the
// engine (which selects a server by speed test), report the connection to gSM; on any
// failure report MSG_MONITOR_ERROR to gSM, which owns the retry. Runs only on the engine
// thread.
#pragma once

#include <cstdint>

#include "app/SM.h"

enum ConnectSMState_t {
  ST_MONITOR_CLOSED = -1,
  ST_MONITOR_INIT = 0,
  ST_MONITOR_NOTCONNECTED = 1,
  ST_MONITOR_CONNECTED = 2,
  ST_MONITOR_GET_HAP_CONFIG_DIRECT = 10,
  ST_MONITOR_SPEEDTEST = 13,
  ST_MONITOR_STANDBY = 200,
};

// Proxy endpoint found by proxy discovery (none on this platform).
struct ConnectProxy_t {
  char host[256];
  char port[128];
  char extra[256];
};

class ConnectSM : public SM {
 public:
  explicit ConnectSM(int state);
  ~ConnectSM() override;
  int message(int message, void *payload) override;

  int proxyMode;
  int proxyEventFlags;
  int startupLogBuilt;
  ConnectProxy_t proxy;
  // Standby came during a call: the engine is closed once the call machine has ended.
  bool engineClosePending;

 private:
  bool preHandle(int message);  // true: the message was one of the pre-handled ones
  bool stateMessage(int message);
  void anyState(int message);
  void proxyDiscovery();
  void proxyNotFound(int event, const char *eventText, const char *hapText, int flagBits);
  void fatalError();
};

// Proxy discovery: each logs that this platform has none and finds nothing.
int GetProxyParam(ConnectProxy_t *proxy);
int GetProxyParamFromWindows(ConnectProxy_t *proxy);
int GetProxyParamOldSchool(ConnectProxy_t *proxy);
