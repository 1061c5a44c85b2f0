#include "vuda/internal/vuda.h"

#include <srtp2/srtp.h>

#include <cstring>

#include "app/LogStore.h"
#include "platform_dependent/src/pluginmac/processor.h"
#include "vuda/codec/bwmanager.h"
#include "vuda/codec/share_service.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/oxce_engine.h"
#include "vuda/codec/audio_service.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_audio_api.h"
#include "vuda/internal/vuda_records.h"

MUCLS g_MUCLS = {VUDA_CBCONTEXT_INITIALIZER, VUDA_CBCONTEXT_INITIALIZER,
                 VUDA_CBCONTEXT_INITIALIZER, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
int VUDA_Initialized = 0;
int VUDA_MediaInitialized = 0;
uint32_t versionOverride = 0;

namespace {

// Serialises the four life-cycle calls with each other.
pthread_mutex_t g_lifeLock = PTHREAD_MUTEX_INITIALIZER;
// Process-wide libraries are set up once and kept across engine restarts.
bool g_processLibsReady = false;

class LifeGuard {
 public:
  LifeGuard() { pthread_mutex_lock(&g_lifeLock); }
  ~LifeGuard() { pthread_mutex_unlock(&g_lifeLock); }
  LifeGuard(const LifeGuard &) = delete;
  LifeGuard &operator=(const LifeGuard &) = delete;
};

// Clears a callback context but keeps its ring lock, which must outlive every post.
void ClearContext(VudaCBContext *ctx) {
  pthread_mutex_lock(&ctx->ringLock);
  ctx->kind = 0;
  ctx->thread = pthread_t{};
  ctx->running.store(0, std::memory_order_release);
  ctx->started = false;
  ctx->attach = nullptr;
  ctx->eventCB = nullptr;
  ctx->rpdcCB = nullptr;
  for (CommandSlot *&e : ctx->ring) e = nullptr;
  ctx->sem = nullptr;
  ctx->writeIndex = 0;
  ctx->readIndex = 0;
  pthread_mutex_unlock(&ctx->ringLock);
}

void ClearMUCLS() {
  ClearContext(&g_MUCLS.event);
  ClearContext(&g_MUCLS.call);
  ClearContext(&g_MUCLS.rpdc);
  g_MUCLS.audioCB = nullptr;
  g_MUCLS.videoCB = nullptr;
  g_MUCLS.shareCB = nullptr;
  g_MUCLS.smAttach = nullptr;
  g_MUCLS.audioFramesSent = 0;
  g_MUCLS.getHAP = nullptr;
}

void InitProcessLibs() {
  if (g_processLibsReady) return;
  g_processLibsReady = true;
  srtp_err_status_t err = srtp_init();
  if (err != srtp_err_status_ok) LogWrite("E/VUDA_VUDA : Error init srtp (%d)\n", static_cast<int>(err));
  oxsctp_globalinit();
}

}  // namespace

int VUDA_Init(VUDA_AttachCB_t eventAttach, VUDA_EventCB_t eventCB, VUDA_AttachCB_t callAttach,
              VUDA_EventCB_t callCB, VUDA_AttachCB_t rpdcAttach, VUDA_RPDCCB_t rpdcCB,
              VUDA_GetHAPCB_t getHAP) {
  LifeGuard guard;
  if (VUDA_Initialized) {
    LogWriteText("E/VUDA_VUDA : VUDA_Init : ALREADY INITIALIZED !\n");
    return -1;
  }
  InitProcessLibs();
  LogWrite("I/VUDA_VUDA : M-UCL %x : SDK %x %s %s %s %s\n", VUDA_VERSION, versionOverride, __DATE__,
           __TIME__, "RELEASE", "HEAD");

  ClearMUCLS();
  g_MUCLS.getHAP = getHAP;
  if (CB_Init(CB_KIND_EVENT, eventAttach, eventCB, nullptr, &g_MUCLS.event) != 0 ||
      CB_Init(CB_KIND_CALL, callAttach, callCB, nullptr, &g_MUCLS.call) != 0 ||
      CB_Init(CB_KIND_RPDC, rpdcAttach, nullptr, rpdcCB, &g_MUCLS.rpdc) != 0) {
    // Leave nothing half started: the caller sees a plain failure and may try again.
    CB_Close(&g_MUCLS.event);
    CB_Close(&g_MUCLS.call);
    CB_Close(&g_MUCLS.rpdc);
    return -1;
  }
  VUDA_Initialized = 1;
  return 0;
}

int VUDA_InitMedia(VUDA_MediaCB_t audioCB, VUDA_MediaCB_t videoCB, VUDA_MediaCB_t shareCB,
                   VUDA_AttachCB_t smAttach) {
  LifeGuard guard;
  if (VUDA_MediaInitialized) {
    LogWriteText("E/VUDA_VUDA : VUDA_InitMedia : ALREADY INITIALIZED !\n");
    return -1;
  }
  g_MUCLS.audioCB = audioCB;
  g_MUCLS.videoCB = videoCB;
  g_MUCLS.shareCB = shareCB;
  g_MUCLS.smAttach = smAttach;

  // The video and share services join here once they exist.
  AudioEngine_Attach();
  OXCE_AttachToEngine();
  if (StartCPULoadThread() != 0) return -1;
  // A close of the media side alone leaves the state-machine thread running (it belongs to
  // VUDA_Destroy); never start a second one.
  if (!g_SMParam.threadStarted && SM_Init(g_MUCLS.getHAP) != 0) {
    StopCPULoadThread();
    return -1;
  }
  // The video service stays for the life of the process once made: the application's
  // play thread may ask it for pictures at any time (a preview runs without a call).
  static bool videoServiceMade = false;
  if (!videoServiceMade) videoServiceMade = VID_Init() == 0;
  // What the bandwidth manager sets aside for a share or a data-channel picture stream
  // leaves the call video's send pacing, so the two do not together overrun the link.
  BWMGR_SetAllocator(VID_AllocateBandwidth);
  SHARE_Init();
  VUDA_MediaInitialized = 1;
  return 0;
}

int VUDA_CloseMedia() {
  LifeGuard guard;
  if (!VUDA_MediaInitialized) {
    LogWriteText("E/VUDA_VUDA : VUDA_CloseMedia : NOT INITIALIZED !\n");
    return -1;
  }
  LogWriteText("I/VUDA_VUDA : VUDA_CloseMedia : Stopping CPU Load Thread\n");
  StopCPULoadThread();
  LogWriteText("I/VUDA_VUDA : VUDA_CloseMedia : Closing Audio\n");
  AU_Close();
  LogWriteText("I/VUDA_VUDA : VUDA_CloseMedia : Closing Share\n");
  SHARE_Close();
  VUDA_MediaInitialized = 0;
  return 0;
}

int VUDA_Destroy() {
  LifeGuard guard;
  if (!VUDA_Initialized) {
    LogWriteText("E/VUDA_VUDA : VUDA_Destroy : NOT INITIALIZED !\n");
    return -1;
  }
  // Producers stop before consumers: the state-machine thread posts into the callback
  // threads, so it is joined first and a late post finds a closed ring (refused) instead of
  // a destroyed one.
  // The network thread posts into the state machine's queue: it stops first, then the
  // state-machine thread (a boot in progress gives up at its next step), and the network
  // layer is closed only once nothing uses it any more.
  LogWriteText("I/VUDA_VUDA : VUDA_Destroy : Stopping Network thread\n");
  NetOp_Stop();
  LogWriteText("I/VUDA_VUDA : VUDA_Destroy : Stopping SM thread\n");
  SM_Stop();
  LogWriteText("I/VUDA_VUDA : VUDA_Destroy : Closing SM thread\n");
  SM_Close();
  LogWriteText("I/VUDA_VUDA : VUDA_Destroy : Closing Network thread\n");
  NetOp_Close();
  LogWriteText("I/VUDA_VUDA : VUDA_Destroy : Closing Event CB\n");
  CB_Close(&g_MUCLS.event);
  LogWriteText("I/VUDA_VUDA : VUDA_Destroy : Closing Call CB\n");
  CB_Close(&g_MUCLS.call);
  LogWriteText("I/VUDA_VUDA : VUDA_Destroy : Closing RPDC CB\n");
  CB_Close(&g_MUCLS.rpdc);
  LogWriteText("I/VUDA_VUDA : VUDA_Destroy : Destroyed\n");
  VUDA_Initialized = 0;
  return 0;
}

VudaCBContext *VUDA_GetEventCB() { return &g_MUCLS.event; }
VudaCBContext *VUDA_GetCallCB() { return &g_MUCLS.call; }
VudaCBContext *VUDA_GetRPDCCB() { return &g_MUCLS.rpdc; }
VUDA_MediaCB_t VUDA_GetAudioCB() { return g_MUCLS.audioCB; }
VUDA_MediaCB_t VUDA_GetVideoCB() { return g_MUCLS.videoCB; }
VUDA_MediaCB_t VUDA_GetShareCB() { return g_MUCLS.shareCB; }
VUDA_AttachCB_t VUDA_GetInitMediaCB() { return g_MUCLS.smAttach; }
uint32_t VUDA_GetVersion() { return VUDA_VERSION; }

void VUDA_ResetForTest() {
  LifeGuard guard;
  ClearMUCLS();
  VUDA_ParamsResetForTest();
  std::memset(&g_SMParam, 0, sizeof g_SMParam);
  g_SMParam.call.callId = -1;
  VUDA_Initialized = 0;
  VUDA_MediaInitialized = 0;
  versionOverride = 0;
  CmdPool_ResetForTest();
}
