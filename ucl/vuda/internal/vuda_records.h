// The engine's global records outside the state machine: the callback contexts and media
// callbacks (MUCLS) and the life-cycle flags. The connection record VudaParams is in
// vuda_params.h.
#pragma once

#include <cstdint>

#include "vuda/internal/callback_threads.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_params.h"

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

extern MUCLS g_MUCLS;
extern int VUDA_Initialized;
extern int VUDA_MediaInitialized;
extern uint32_t versionOverride;

// Puts the engine's static state back to its start: for tests that run several engines in
// one process. Stops nothing; call it only when no engine thread runs.
void VUDA_ResetForTest();
