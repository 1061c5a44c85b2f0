// What gSM, ConnectSM and the configuration monitor call outside themselves: the message
// engine, the neighbouring machines, the engine bridge and the main thread.
//
// The base class does the real thing. Tests derive from it and record instead, so that a
// machine can be driven message by message with its neighbours faked and no thread running.
// The links are read on the engine thread (the machines) and on the monitor's threads; set
// them before anything runs and restore them after everything stopped.
#pragma once

#include <cstdint>

class SM;
class updater;
struct msg_Lucl_t;

class AppLinks {
 public:
  virtual ~AppLinks() = default;

  // Message engine.
  virtual int postSM(int dest, int message, const void *payload, int length);  // state-machine ring
  virtual int post(int dest, int message, const void *payload, int length);    // standard ring
  virtual SM *getSM(uint8_t id);
  virtual void registerSM(uint8_t id, SM *sm);
  virtual void watchdogReset();
  virtual void watchdogSpeed(int periodMs, int periods);

  // gSM's first message: the media buffer pool and the control machine.
  virtual void initMediaModules();
  // Constructs LuclSM (it registers itself as id 2). Returns false when this build has none.
  virtual bool createLuclSM();
  virtual void createConnectSM();
  virtual int monitorInit();
  // Main thread: leave the Qt event loop with `code`.
  virtual void quitEventLoop(int code);
  // Main thread: post MSG_MONITOR_STARTCONNECT to ConnectSM after `delayMs`.
  virtual void scheduleConnectRetry(int delayMs);
  // Writes a status to the page at once, not through LuclSM.
  virtual void sendStatusDirect(msg_Lucl_t *status);

  // Engine (through the engine bridge).
  virtual int engineInit();            // vuda_init
  virtual int engineInitConnection();  // vuda_initconnection
  virtual int engineClose();           // vuda_close
  virtual void engineDisconnect();
  virtual void logHAPEvent(int code, int value, const char *text);
  virtual void logProxyEvent(const char *host, int port, int value, int flags);
  virtual void buildStartupLog();
  // Connection statistics: round trip, transport mode text (8 bytes), selected server (256).
  virtual void getStats(int *rtt, char *mode, char *text);
  // Signalling settings for the next selection and connection.
  virtual void engineSetProxy(const char *host, int port);
  virtual void engineSetAlternatePort(int port);
  virtual void engineSetSSLMode(int mode);

  // Configuration monitor.
  virtual void fetchServerList();  // OxMonitor_GetConfigFromHAP

  // Self-update: starts a run of gSM's updater for `url` (UTF-8, already https).
  virtual void startUpdate(updater &u, const char *url);
};

// The links in force; the real ones unless a test set others.
AppLinks &Links();
// Null restores the real links. The object stays the caller's.
void SetLinks(AppLinks *links);
