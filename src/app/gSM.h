// gSM, machine 0: supervises the whole client. It sets the settings defaults and creates
// the other long-lived machines on its first message, follows the connection and the
// user's authentication, retries a failed connection after 5 s and drives the close of the
// client from the watchdog's ticks. Runs only on the engine thread.
#pragma once

#include <cstdint>

#include "app/SM.h"

class updater;

enum gSMState_t {
  ST_GSM_INIT = 0,
  ST_GSM_CONNECTING = 1,
  ST_GSM_CONNECTING_ANSWER = 2,
  ST_GSM_IDLE_OK = 3,
  ST_GSM_CLOSING = 4,
  ST_GSM_CLOSED = 5,
  ST_GSM_EXITED = 6,
};

// Size of the update URL that MSG_AUTO_UPDATE_START carries (zero-terminated).
constexpr int kUpdateUrlSize = 256;
// Delay of the connection retry after a failure outside the idle state.
constexpr int kGsmRetryDelayMs = 5000;

class gSM : public SM {
 public:
  explicit gSM(int state);
  ~gSM() override;
  int message(int message, void *payload) override;

  uint8_t registered;

  // Start-up, after the engine closed: ends an update run (joined) so that the hand-off at
  // exit never starts on a half-staged set.
  void stopUpdater();

 private:
  void watchdogTick();
  bool stateMessage(int message, void *payload);  // true: handling ended
  void anyState(int message, void *payload);
  void initialise();
  void closeRemaining();  // close requests to machines 1-3; logs each

  updater *Updater;  // owned; one for the life of gSM
};

const char *gSMStateName(int state);
