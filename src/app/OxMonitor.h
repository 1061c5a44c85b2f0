// The configuration monitor: sleep and wake of the machine as messages to ConnectSM, the
// server-list ("HAP") document fetched over HTTPS on a short-lived thread and handed to the
// engine when it asks, and the connection events reported to the page.
//
// Threads: power notices arrive on the power source's thread; each fetch runs on its own
// thread; the engine calls OxMonitor_VudaGetHAP on its threads. The held document is
// guarded by one lock. OxMonitor_Close ends all of it: after it returns nothing of the
// monitor posts to the message engine again.
#pragma once

#include <cstdint>

namespace platform {
class PowerEventSource;
}

struct OxMonitor_HAPConf_t {
  char hostName[32];  // zero-padded
  int32_t port;
};

// The built-in server-list host (deployment settings PLV_SERVERLIST_HOST / _PORT).
extern OxMonitor_HAPConf_t hapcfg;

// The empty server-list document given to the engine when none is held.
extern const char EmptyHAPFILE[];

// Stores the configuration, clears the proxy details and starts watching sleep and wake.
// 0, or -1 when the watching cannot start.
int OxMonitor_Init(OxMonitor_HAPConf_t *conf);
// Stops watching, refuses further posts and waits (bounded) for a running fetch. Safe to
// repeat; OxMonitor_Init may follow.
void OxMonitor_Close();

// Starts a fetch of "v4/" + GlobalParams.hapPath on its own thread; it posts
// MSG_MONITOR_GETCONFIGHAP_OK or _NOANSWER to ConnectSM. The argument is not read.
void OxMonitor_GetConfigFromHAP(void *unused);

// The engine's server-list request (mode -1: the list is stale, drop it). *out receives a
// heap copy (the engine frees it) when out is not null. 0, or -1 when no document is held.
int OxMonitor_VudaGetHAP(char **out, int mode);

// A "connectevent" status for the page (text cut to 512 bytes).
void OxMonitor_PostConnectionEvent(int code, const char *text);

int OxMonitor_Standby();
int OxMonitor_Wakeup();

// The page's key becomes part of the request path: letters, digits, "-", "_", ".", "/",
// and no ".." segment.
bool OxMonitor_HapKeyIsSafe(const char *key);

// Power notice handler (the power source calls it; tests too).
void OxMonitor_PowerCallback(uint32_t messageType, uintptr_t argument);

// The source OxMonitor_Init uses; null restores the system's. Set it before Init.
void OxMonitor_SetPowerSource(platform::PowerEventSource *source);
// Whether a document is held (tests).
bool OxMonitor_HasDocument();
