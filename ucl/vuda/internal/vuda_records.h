// The engine's global records outside the state machine: the connection record
// (VudaParams), the callback contexts and media callbacks (MUCLS), and the life-cycle flags.
#pragma once

#include <cstdint>

#include "vuda/internal/callback_threads.h"
#include "vuda/internal/vuda.h"

constexpr uint32_t VUDA_DEFAULT_CAPABILITIES = 0x1B0D;

// The connection record: cleared by VUDA_ResetConnectionLogs at the start of every
// connection; the media-log header reads all of it.
struct VudaParams {
  uint32_t startTimeMs;   // wall clock
  uint32_t capabilities;  // default VUDA_DEFAULT_CAPABILITIES
  int corePlatform;
  int fastMode;
  int coldBootFailures;  // consecutive
  char uid[129];         // token "uid"
  char token[3073];      // registration token
  char ftr[128];
  char mpi[128];
  char dcu[128];
  char mcu[128];
  char startupDetails[3][128];
  char networkDetails[2][128];
  char jsDetails[2][128];
  char peripheralDetails[3][128];
  char pid[6];  // token "pid", 5 digits
  int userType;  // 1 agent or external, 0 internal, 0x66 test
  int connectionFlags;
  char hapOverride[384];
  char bundleId[384];
  int localHostCandidatesDisabled;
  int ownRelayDisabled;
  char language[16];  // 15 characters
  struct {
    uint32_t startTime;
    uint32_t lastEventTime;
    uint8_t result;
    uint8_t noAnswer;
    char text[255];
  } hapEvent;
  struct {
    uint32_t time;
    uint16_t status;
    uint16_t port;
    char host[256];
    char text[256];
  } proxyEvent;
};

// Callback contexts and media callbacks; VUDA_Init clears it.
struct MUCLS {
  VudaCBContext event;
  VudaCBContext call;
  VudaCBContext rpdc;
  VUDA_MediaCB_t audioCB;
  VUDA_MediaCB_t videoCB;
  VUDA_MediaCB_t shareCB;
  VUDA_AttachCB_t smAttach;
  uint32_t audioFramesSent;
  VUDA_GetHAPCB_t getHAP;
};

extern VudaParams g_VudaParams;
extern MUCLS g_MUCLS;
extern int VUDA_Initialized;
extern int VUDA_MediaInitialized;
extern uint32_t versionOverride;

// Puts the engine's static state back to its start: for tests that run several engines in
// one process. Stops nothing; call it only when no engine thread runs.
void VUDA_ResetForTest();
