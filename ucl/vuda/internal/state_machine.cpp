#include "vuda/internal/state_machine.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/LogStore.h"
#include "platform/Semaphore.h"
#include "platform/Thread.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/network_session.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/mvs.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/network.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/sm_callparams.h"
#include "vuda/internal/sm_ice.h"
#include "vuda/internal/sm_session.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_records.h"

SMParam g_SMParam;

namespace {

// The queue's lock. Static and never cleared, so a post racing with SM_Init or SM_Close
// always finds a valid lock and the `accepting` flag under it.
pthread_mutex_t g_queueLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_callLock = PTHREAD_MUTEX_INITIALIZER;
SM_Dispatch_t g_dispatchForTest = nullptr;

std::atomic_ref<int> RunFlag(SMParam *sm) { return std::atomic_ref<int>(sm->run); }

// ---- routing table ----
//
// Every command word the state machine knows, with its handler. A row whose handler is
// NULL is known but not built into this engine yet; it is dropped like an unknown word.
struct Route {
  uint16_t word;
  SM_Handler_t handler;
};

int Handle_CmdError(SMParam *sm, CommandSlot *slot) {
  const uint32_t failed = CmdSlot_GetU32(slot, 0);
  LogWrite("I/SM_VUDA : Msg : VUDA_CMDERROR : cmd %x\n", failed);
  if (failed != CMD_CALL_CREATE && failed != CMD_CALL_CREATE2) return 0;
  // The service refused the call we asked for. Until it reported one, the call record holds
  // only our request: clear it (a later request would be refused as "already ongoing") and
  // tell the application, whose caller waits for the call, with a call created without id.
  SM_LockCall();
  const bool asked = sm->call.flags == CALLFLAG_EXISTS && sm->call.callId < 0;
  SM_UnlockCall();
  if (!asked) return 0;
  SM_call_reset(&sm->call);
  CmdSlot_SetEvent(slot, CALL_CREATED, -1, 0, nullptr);
  CB_Post(&g_MUCLS.call, slot);
  return 0;
}

// A peer's share-stop frame and remote-stop request go straight to the application.
int Handle_ShareStop(SMParam *, CommandSlot *) {
  if (g_MUCLS.shareCB) g_MUCLS.shareCB(SHARE_STOP, RECV);
  return 0;
}

int Handle_ShareRemoteStop(SMParam *, CommandSlot *) {
  if (g_MUCLS.shareCB) g_MUCLS.shareCB(SHARE_REMOTESTOPREQUEST, 0);
  return 0;
}

const Route kRoutes[] = {
    // Conference server.
    {0x0040, SMMVS_hello},
    {0x0041, SMMVS_participantsList},
    {0x0042, SMMVS_floorlist},
    {0x0043, SMMVS_changeParticipant},
    {0x0045, SMMVS_sendKeyframe},
    {0x0046, SMMVS_sendKeyframePassive},
    {0x0047, SMMVS_shareStart},
    {0x0048, SMMVS_shareStop},
    {0x0049, SMMVS_shareLock},
    {0x004A, SMMVS_switchhostrequest},
    {0x004B, SMMVS_remotecapsupdate},
    {0x004C, SMMVS_broadcastmode},
    {0x0050, SMMVS_recordStarted},
    {0x0051, SMMVS_recordStopped},
    {0x0052, SMMVS_recordBookmarked},
    {0x007F, SMMVS_ack},
    // Call media parameters.
    {0x0100, SMSDK_audstart},
    {0x0101, SMSDK_audstop},
    {0x0110, SMSDK_vidstart},
    {0x0111, SMSDK_vidstop},
    {0x0113, SMSDK_vidsetup},
    {0x0114, SMSDK_vidprofile},
    {0x0141, SMSDK_callparameters},
    {0x0142, SMSDK_rtxparameters},
    {0x0150, SMSDK_sharestart},
    {0x0151, SMSDK_sharestop},
    // Session answers and call status.
    {0x0210, SMSDK_setpres},
    {0x0241, SMSDK_sipstatus},
    {0x0260, SMSDK_peerevent},  // peer disconnected
    {0x0261, SMSDK_peerevent},  // peer reconnected
    // Roster, presence, state, messages, agent queue, emergency.
    {0x0280, SMRPDC_registerStatus},
    {0x0281, SMRPDC_userDropped},
    {0x0294, SMRPDC_rosterUpdated},
    {0x02A2, SMRPDC_presenceUpdated},
    {0x02A3, SMRPDC_presenceUpdated},
    {0x02A4, SMRPDC_presenceUpdated},
    {0x02AA, SMRPDC_stateUpdated},
    {0x02B0, SMRPDC_message},
    {0x02B1, SMRPDC_messageAck},
    {0x02C2, SMRPDC_ACDlist},
    {0x02C4, SMRPDC_ACDlist},
    {0x02C6, SMRPDC_ACDrequest},
    {0x02D0, SMRPDC_EmergencyContact},
    // Calls.
    {0x0303, SMSDK_callstatus},
    {0x0307, SMSDK_callsipid},
    {0x030A, SMSDK_icecandidate},
    {0x030B, SMSDK_iceendofcandidate},
    {0x0311, SMSDK_callcreated2},
    {0x0320, SMSDK_icerestart},
    {0x0321, SMSDK_fullrestart},
    // Meeting points.
    {0x0400, SMSDK_MP_Config},
    {0x0401, SMSDK_MP_Control},
    {0x0402, SMSDK_MP_List},
    // Chat.
    {0x0621, SMChat_Details},
    {0x0622, SMChat_Message},
    {0x0623, SMChat_Message},
    // Session.
    {0x0F05, SMSDK_answarm},
    {0x0F30, SMSDK_paramset},
    {0x0F41, SMSDK_ansjwt},
    // Internal commands.
    {VUDA_NOTCONNECTED, SMSDK_notconnected},
    {VUDA_TIMEOUT, SMSDK_timeout},
    {VUDA_PINGANSWERED, SMSDK_pinganswered},
    {VUDA_CMDERROR, Handle_CmdError},
    {VUDA_NETWORKERROR, SMSDK_networkerror},
    {VUDA_DISCONNECT, SMSDK_disconnect},
    {VUDA_BRUTALDISCONNECT, SMSDK_brutaldisconnect},
    {VUDA_CALLPARAMETERSSRTP, SMSDK_callparametersSRTP},
    {VUDA_DATACHANNELREADY, SMSDK_datachannelready},
    {VUDA_DEADPARTY, SMSDK_deadparty},
    {VUDA_SHARESTOP, Handle_ShareStop},
    {VUDA_SILENTWARMBOOT, SMSDK_silentwarmboot},
    {VUDA_MEDIALOGROTATE, SMSDK_medialogrotate},
    {VUDA_MEDIALOGROTATE_LAST, SMSDK_medialogrotate},
    {VUDA_REGISTERJWT, SMSDK_registerjwt},
    {VUDA_JOINMVS, SMSDK_joinmvs},
    {VUDA_SHAREREMOTESTOP, Handle_ShareRemoteStop},
    {VUDA_CHECKCONNECTION, SMSDK_checkconnection},
    {VUDA_SETACDPENDING, SMSDK_setacdpending},
    {VUDA_SETCALLTIMEOUT, SMSDK_setcalltimeout},
    {VUDA_SETFASTMODE, SMSDK_setfastmode},
};

const Route *FindRoute(uint16_t word) {
  for (const Route &r : kRoutes)
    if (r.word == word) return &r;
  return nullptr;
}

// Takes the next queued slot; NULL on a wake without one.
CommandSlot *TakeQueued(SMParam *sm) {
  CommandSlot *slot = nullptr;
  pthread_mutex_lock(&g_queueLock);
  if (sm->readIndex != sm->writeIndex) {
    slot = sm->queue[sm->readIndex];
    if (!slot) sm->readIndex = (sm->readIndex + 1) % kSmQueueSize;
  }
  pthread_mutex_unlock(&g_queueLock);
  return slot;
}

void FinishQueued(SMParam *sm, CommandSlot *slot) {
  pthread_mutex_lock(&g_queueLock);
  sm->queue[sm->readIndex] = nullptr;
  sm->readIndex = (sm->readIndex + 1) % kSmQueueSize;
  pthread_mutex_unlock(&g_queueLock);
  // A callback thread may still hold it (CMD_CALLBACK); then that thread frees it.
  SM_CheckUnlockCmdPool(slot, CMD_TAKEN | CMD_QUEUED);
}

void *SMThread(void *arg) {
  auto *sm = static_cast<SMParam *>(arg);
  LogWriteText("I/VUDA_VUDA : SMThread START\n");
  std::srand(CurrentTimeMs());
  // Slots this thread takes come from the reserve: it never waits behind its own queue.
  CmdPool_UseReserveOnThisThread(true);
  VUDA_AttachCB_t attach = g_MUCLS.smAttach;
  if (attach) attach(1);
  // Without a server-list source there is nothing to connect to (engine-core tests).
  if (sm->getHAP) {
    SM_LockIdentity();
    const int corePlatform = VudaParams.corePlatform;
    SM_UnlockIdentity();
    // A destroy that came first refuses the start; then there is no list to fetch either.
    if (NetOp_Start(corePlatform) == 0 || !NetOp_Stopping()) {
      // Commands posted meanwhile wait in the queue.
      HAP_getAndParse(sm, 0);
    }
  }

  while (RunFlag(sm).load(std::memory_order_acquire) == 1) {
    sm->queueCount->wait();
    if (RunFlag(sm).load(std::memory_order_acquire) == 0) break;
    CommandSlot *slot = TakeQueued(sm);
    if (!slot) continue;
    sm->dispatch(sm, slot);
    FinishQueued(sm, slot);
  }

  CmdPool_UseReserveOnThisThread(false);
  // The DTLS context, certificate and key go with the engine; the next start makes them
  // again (the network thread, stopped before this one, no longer reads them).
  oxce_deinit();
  if (attach) attach(0);
  return nullptr;
}

}  // namespace

// ---- life cycle ----

int SM_Init(VUDA_GetHAPCB_t getHAP) {
  SMParam *sm = &g_SMParam;
  pthread_mutex_lock(&g_queueLock);
  std::memset(sm, 0, sizeof *sm);
  RunFlag(sm).store(1, std::memory_order_release);
  sm->keepAliveReload = 24;
  pthread_mutex_unlock(&g_queueLock);
  VudaParams.capabilities = VUDA_DEFAULT_CAPABILITIES;
  SM_call_reset(&sm->call);
  sm->getHAP = getHAP;
  sm->dispatch = g_dispatchForTest ? g_dispatchForTest : ProcessMessage;
  SM_SetInternalCmdPoster([](uint16_t word) { return SM_PostInternal(word, 0); });
  SM_InstallMediaLogHooks();

  pthread_mutex_lock(&g_queueLock);
  sm->queueCount = new platform::Semaphore(0);
  sm->accepting = true;
  pthread_mutex_unlock(&g_queueLock);

  if (platform::StartNamedPthread(&sm->thread, "VUDA_SM", SMThread, sm) != 0) {
    RunFlag(sm).store(0, std::memory_order_release);
    SM_Close();
    return -1;
  }
  sm->threadStarted = true;
  return 0;
}

void SM_SetDispatchForTest(SM_Dispatch_t dispatch) { g_dispatchForTest = dispatch; }

void SM_Stop() {
  SMParam *sm = &g_SMParam;
  pthread_mutex_lock(&g_queueLock);
  sm->accepting = false;
  RunFlag(sm).store(0, std::memory_order_release);
  if (sm->queueCount) sm->queueCount->signal();
  pthread_mutex_unlock(&g_queueLock);
}

int SM_IsRunning() { return RunFlag(&g_SMParam).load(std::memory_order_acquire); }

void SM_Close() {
  SMParam *sm = &g_SMParam;
  if (sm->threadStarted) {
    pthread_join(sm->thread, nullptr);
    sm->threadStarted = false;
  }
  SM_SetInternalCmdPoster(nullptr);
  // Only now: no handler runs any more that could touch the call at the same time.
  SM_call_reset(&sm->call);
  // Commands still queued are dropped, but their slots go back to the pool.
  pthread_mutex_lock(&g_queueLock);
  sm->accepting = false;
  while (sm->readIndex != sm->writeIndex) {
    CommandSlot *slot = sm->queue[sm->readIndex];
    sm->queue[sm->readIndex] = nullptr;
    sm->readIndex = (sm->readIndex + 1) % kSmQueueSize;
    if (slot) SM_CheckUnlockCmdPool(slot, CMD_TAKEN | CMD_QUEUED);
  }
  delete sm->queueCount;
  sm->queueCount = nullptr;
  pthread_mutex_unlock(&g_queueLock);
}

// ---- queue ----

int SM_PostCmd(CommandSlot *slot) {
  SMParam *sm = &g_SMParam;
  pthread_mutex_lock(&g_queueLock);
  if (!sm->accepting) {
    pthread_mutex_unlock(&g_queueLock);
    SM_CheckUnlockCmdPool(slot, CMD_TAKEN | CMD_QUEUED);
    return -1;
  }
  CmdPool_SetFlags(slot, CMD_QUEUED);
  sm->queue[sm->writeIndex] = slot;
  sm->writeIndex = (sm->writeIndex + 1) % kSmQueueSize;
  sm->queueCount->signal();
  pthread_mutex_unlock(&g_queueLock);
  return 0;
}

int SM_PostInternal(uint16_t word, uint32_t arg) {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetWord(slot, word);
  CmdSlot_SetU32(slot, 0, arg);
  return SM_PostCmd(slot);
}

// ---- dispatch ----

int ProcessMessage(SMParam *sm, CommandSlot *slot) {
  uint16_t word = CmdSlot_Word(slot);
  LogWrite("I/SM_VUDA : ProcessMessage 0x%X\n", word);
  SM_Handler_t handler = SM_RouteFor(word);
  if (!handler) {
    LogWriteText("I/SM_VUDA : ProcessMessage UNRECOGNIZED COMMAND");
    return 0;
  }
  return handler(sm, slot);
}

SM_Handler_t SM_RouteFor(uint16_t word) {
  const Route *r = FindRoute(word);
  return r ? r->handler : nullptr;
}

bool SM_IsRoutedWord(uint16_t word) { return FindRoute(word) != nullptr; }

// ---- call record ----

void SM_LockCall() { pthread_mutex_lock(&g_callLock); }
void SM_UnlockCall() { pthread_mutex_unlock(&g_callLock); }
uint32_t SM_CallFlags() {
  SM_LockCall();
  const uint32_t flags = g_SMParam.call.flags;
  SM_UnlockCall();
  return flags;
}

void SM_call_reset(CallRecord *call) {
  const uint8_t *whole = nullptr;
  LogWrite("I/VUDA_VUDA : SM_call_reset: log index : %d\n", VUDA_GetMediaStats(&whole));
  if (call->flags) NetOp_ShowtimeMedia(0);
  SM_LockCall();
  call->flags = 0;
  call->callId = -1;
  std::memset(call->peerId, 0, sizeof call->peerId);
  std::memset(call->confNumber, 0, sizeof call->confNumber);
  call->remoteCaps = 0;
  std::atomic_ref<decltype(call->srtpOn)>(call->srtpOn).store(0, std::memory_order_relaxed);
  call->dcReady = 0;
  call->shareRtp = 0;
  std::atomic_ref<uint8_t>(call->inConference).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint8_t>(call->mvsSeq).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint8_t>(call->ownIndex).store(0, std::memory_order_relaxed);
  call->confParticipants = 0;
  std::atomic_ref<uint8_t>(call->shareJpeg).store(0, std::memory_order_relaxed);
  call->confHost = 0;
  call->webrtcPeer = 0;
  call->createdType = 0;
  // Read without the call lock by the audio thread and the network thread.
  std::atomic_ref<int>(g_SMParam.audioSuspendedForMove).store(0);
  g_SMParam.confJoinRequested = 0;
  std::atomic_ref<int>(g_SMParam.mpJoinPending).store(0);
  SM_UnlockCall();
  // Only a meeting-point join pauses the video service, and the conference's video set-up
  // resumes it: a join that never got there must not leave it paused for later calls.
  if (VID_IsPaused()) VID_PauseResume(0);
  // The conference protocol of the call ends with it; joined outside the call lock, which
  // the acknowledger's sends never take.
  SMMVS_DesinstallAcknowledger();
  // The server of the next call numbers its commands from 1 again: a call that ended before
  // it went active must not leave its numbers behind as "already treated".
  NET_ResetMVSTable();
  VID_ForgetFloor();
  // The call's keys go with it, also where a failed set-up left some sessions without
  // switching SRTP on: the next call's media never meet them.
  NET_SetSrtpOn(0);
  for (int i = 0; i < SD_COUNT; ++i) NET_SetStreamKeys(i, nullptr, 0, 0);
  oxce_reset_srtp();
  // Until the next call's retransmission parameters, every gap asks for a key frame.
  NET_SetNRKFThreshold(0);
  oxce_delete_call();
  NET_SetMediaDestination(MEDIADEST_UDP, nullptr, nullptr);
}

// ---- helpers ----

uint8_t SM_GetNextMVSSeq() {
  return std::atomic_ref<uint8_t>(g_SMParam.call.mvsSeq).fetch_add(1, std::memory_order_relaxed);
}

uint8_t *SMMVS_GetNextPktToAck() {
  for (uint8_t *pkt : g_SMParam.call.mvsPending) {
    // Claim the slot in one step (several threads send conference commands); the writer
    // then stores the packet's sequence byte over the claim mark.
    uint8_t expected = 0;
    if (std::atomic_ref<uint8_t>(pkt[kMvsAckSeqByte])
            .compare_exchange_strong(expected, 0xFF, std::memory_order_acq_rel)) {
      pkt[kMvsAckTryByte] = 0;
      return pkt;
    }
  }
  LogWriteText("E/SM_VUDA : SMMVS_GetNextPktToAck : no more packet available\n");
  return nullptr;
}

const char *SM_MPIDLookup(const char *id, int flag) {
  if (!id || !id[0]) return nullptr;  // unused entries have an empty id
  for (const MeetingPointEntry &e : g_SMParam.meetingPoints) {
    if (std::strncmp(e.id, id, sizeof e.id) != 0) continue;
    if (flag == 0 && e.hostUid[0]) return e.hostUid;
    return e.confNumber;
  }
  return nullptr;
}

const char *SM_ConfNbLookup(const char *number) {
  if (!number || !number[0]) return nullptr;
  for (const MeetingPointEntry &e : g_SMParam.meetingPoints)
    if (e.id[0] && std::strncmp(e.confNumber, number, sizeof e.confNumber) == 0) return e.id;
  return nullptr;
}

// Written by the API (meeting-point control) and the state-machine thread: under the call
// lock, like the meeting-point table.
void SM_StoreOneToOneMPI(const char *id) {
  SM_LockCall();
  std::memset(g_SMParam.oneToOneMPI, 0, sizeof g_SMParam.oneToOneMPI);
  if (id) std::strncpy(g_SMParam.oneToOneMPI, id, sizeof g_SMParam.oneToOneMPI - 1);
  SM_UnlockCall();
}

void SM_CopyOneToOneMPI(char *out, size_t size) {
  if (!out || size == 0) return;
  SM_LockCall();
  std::strncpy(out, g_SMParam.oneToOneMPI, size - 1);
  out[size - 1] = 0;
  SM_UnlockCall();
}

void SM_AudioSetSamplingRate(int rate) { g_SMParam.audioSamplingRate = rate; }

int SM_GetIOSScreenCastParameters(void *) { return 0; }

uint16_t SM_GetNextDCSeq() {
  return std::atomic_ref<uint16_t>(g_SMParam.dcSeq).fetch_add(1, std::memory_order_relaxed);
}
