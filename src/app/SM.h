// Base of the client's state machines and their ids.
//
// The four machines run only on the message engine's thread (app/OxboEngine.h) and are
// reached only through posted messages, addressed by the ids below.
#pragma once

#include <atomic>
#include <cstdint>

// Machine ids: the index into the message engine's registry.
constexpr int SM_ID_GSM = 0;        // global machine, lives for the whole run
constexpr int SM_ID_CALLSM = 1;     // one per call or video preview
constexpr int SM_ID_LUCLSM = 2;     // the page's commands and statuses
constexpr int SM_ID_CONNECTSM = 3;  // the connection sequence
constexpr int SM_COUNT = 4;

// Names of the machines by id, for the engine's reception log lines (16-byte entries,
// zero-padded).
extern const char SMStr[SM_COUNT][16];

class SM {
 public:
  explicit SM(int initialState);
  virtual ~SM();
  SM(const SM &) = delete;
  SM &operator=(const SM &) = delete;

  // Handles one message on the engine thread. `payload` is null when the message carries
  // none and points into the engine's ring otherwise: it is valid only during this call,
  // so a handler that needs the data later copies it. Returns 0.
  virtual int message(int message, void *payload);

  int state;
  // Set to 1 by gSM when the client's close starts. The watchdog thread reads it on
  // machine 0, hence atomic.
  std::atomic<uint8_t> closing;
};
