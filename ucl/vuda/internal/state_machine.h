// The engine's state-machine thread (SMThread) and its command dispatch.
//
// Every change of connection or call state happens on this one thread. It takes
// CommandSlots from its queue in post order and hands each to ProcessMessage, which routes
// the 16-bit command word: signalling commands put into slots by the network thread,
// internal commands 0x3000-0x3011 posted by engine threads and the API, and API calls that
// mimic a server command.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "vuda/internal/command_pool.h"
#include "vuda/internal/sm_identity.h"
#include "vuda/internal/sm_medialog.h"
#include "vuda/internal/vuda.h"

namespace platform {
class Semaphore;
}

// Internal commands (command words of slots posted inside the engine; arguments in the body).
enum : uint16_t {
  VUDA_NOTCONNECTED = 0x3000,
  VUDA_TIMEOUT = 0x3001,
  VUDA_PINGANSWERED = 0x3002,
  VUDA_CMDERROR = 0x3003,        // body: 32-bit failed command word
  VUDA_NETWORKERROR = 0x3004,    // body: 32-bit source number
  VUDA_DISCONNECT = 0x3005,
  VUDA_BRUTALDISCONNECT = 0x3006,
  // 0x3007 is not used: dispatched as unrecognised.
  VUDA_CALLPARAMETERSSRTP = 0x3008,
  VUDA_DATACHANNELREADY = 0x3009,
  VUDA_DEADPARTY = 0x300A,
  VUDA_SHARESTOP = 0x300B,
  VUDA_SILENTWARMBOOT = 0x300C,
  // 0x300D VUDA_MEDIALOGROTATE, 0x300E VUDA_MEDIALOGROTATE_LAST: sm_medialog.h
  VUDA_MEDIALOGROTATE_ENDCALL = 0x300E,
  // 0x300F VUDA_REGISTERJWT: sm_identity.h
  VUDA_JOINMVS = 0x3010,
  VUDA_SHAREREMOTESTOP = 0x3011,
  // A connection check asked by the application, run here so that it never races the
  // keep-alive handlers or a boot.
  VUDA_CHECKCONNECTION = 0x3012,
  // The keep-alive settings the application changes (agent-queue request pending, call
  // time-out), applied here for the same reason. Body: u32 value.
  VUDA_SETACDPENDING = 0x3013,
  VUDA_SETCALLTIMEOUT = 0x3014,
  // Fast mode from the application (body: u32 SM_FASTMODE_*).
  VUDA_SETFASTMODE = 0x3015,
};

constexpr int kSmQueueSize = 1024;
constexpr int kMeetingPoints = 16;
constexpr int kMvsAckSlots = 16;
constexpr int kMvsAckSlotSize = 263;
constexpr int kMvsAckSeqByte = 7;     // a pending slot is in use while this byte is non-zero
constexpr int kMvsAckTryByte = 262;   // try counter

constexpr uint32_t CALLFLAG_EXISTS = 0x01;
constexpr uint32_t CALLFLAG_INCOMING = 0x02;
constexpr uint32_t CALLFLAG_ACTIVE = 0x04;

constexpr int SHARESTATE_NONE = 0;
constexpr int SHARESTATE_SENDING = 0x9201;
constexpr int SHARESTATE_RECEIVING = 0x9202;

struct MeetingPointEntry {
  char id[128];
  char confNumber[128];
  char hostUid[128];
  int hosted;  // 1 when this client hosts it
};

// The call part of SMParam. The state-machine thread owns it; API functions read single
// words or bytes of it without a lock, and writes of `flags` from the API (call create) and
// from the call reset go through SM_LockCall.
struct CallRecord {
  uint32_t flags;  // CALLFLAG_*
  int16_t callId;  // -1 when none
  uint8_t webrtcPeer;
  uint8_t inConference;
  uint8_t confHost;
  char peerId[128];
  int srtpOn;
  uint8_t mvsPending[kMvsAckSlots][kMvsAckSlotSize];
  int shareState;     // SHARESTATE_*
  uint8_t mvsSeq;     // conference-server sequence; atomic (SM_GetNextMVSSeq)
  uint8_t ownIndex;   // own participant index
  uint8_t shareJpeg;  // share pictures go as JPEG: a WebRTC participant is in the conference
  uint8_t shareRtp;   // share over RTP
  uint8_t dcReady;    // data channel open
  uint32_t remoteCaps;     // peer's caps, masked by ours (low nibble: header-extension id)
  char confNumber[128];    // conference number of the call
  uint8_t confParticipants;  // participant count of the last conference list
  uint16_t createdType;      // the type VUDA_CallCreate asked for; 0 for a call we did not create
};
// `inConference` is the conference kind: 0 none, 1 conference server, 2 mirror test.
// `createdType` is written under the call lock (VUDA_CallCreate runs on its caller's thread).

typedef int (*SM_Dispatch_t)(struct SMParam *sm, CommandSlot *slot);

struct SMParam {
  SM_Dispatch_t dispatch;  // ProcessMessage
  pthread_t thread;
  bool threadStarted;
  int run;  // atomic access only (std::atomic_ref)

  // Queue of posted slots. writeIndex, readIndex, queue and accepting are guarded by the
  // queue lock (command pool mutex order: queue lock first).
  CommandSlot *queue[kSmQueueSize];
  platform::Semaphore *queueCount;  // one signal per posted slot
  int writeIndex;
  int readIndex;
  bool accepting;  // posts are refused while false (before SM_Init, from SM_Stop on)

  uint32_t sessionNonce;  // drawn at every boot
  uint32_t sessionWord2;  // from the registration answer
  char sessionId[27];
  uint8_t warmBootToken[32];
  MeetingPointEntry meetingPoints[kMeetingPoints];
  int meetingPointNext;  // ring position of the next new entry
  char oneToOneMPI[128];

  CallRecord call;

  // Boot and keep-alive.
  int registered;
  int checkPending;
  int keepAliveCounter;
  int keepAliveReload;  // default 24
  uint32_t lastPingTime;
  int reconnectMode;  // 0 none, 1 cold boot, 2 warm boot
  int callStatusMark;
  int warmBootInProgress;
  // The token's recording and hosting flags live in SM_TokenFlags (vuda_params.h).
  int shareRequest;
  int acdPending;
  int coldBootRan;
  int mpJoinPending;  // video mode | 0x100 while a call moves into a conference

  VUDA_GetHAPCB_t getHAP;
  int audioSuspendedForMove;
  int confJoinRequested;
  int audioSamplingRate;
  uint16_t dcSeq;
};

extern SMParam g_SMParam;

// ---- life cycle ----
// Clears SMParam, resets the call, opens the queue and starts SMThread. -1 when the thread
// cannot be started (the queue is then closed again).
int SM_Init(VUDA_GetHAPCB_t getHAP);
// Refuses further posts and wakes the thread so it leaves (a running boot stops at its
// next step). The call is reset by SM_Close, once no handler can run.
void SM_Stop();
// Tests: the dispatcher that the next SM_Init installs in place of ProcessMessage (NULL
// restores it).
void SM_SetDispatchForTest(SM_Dispatch_t dispatch);
// Joins the thread, then resets the call; slots still queued are released undelivered.
void SM_Close();
// 1 while the state-machine thread is meant to run.
int SM_IsRunning();

// ---- queue ----
// Appends a taken slot to the state-machine queue. 0, or -1 when the queue is closed: the
// slot is then released and the command dropped.
int SM_PostCmd(CommandSlot *slot);
// Takes a slot, writes `word` and a 32-bit argument at body offset 0, posts it.
int SM_PostInternal(uint16_t word, uint32_t arg);

// ---- dispatch ----
int ProcessMessage(SMParam *sm, CommandSlot *slot);
// The handler a command word is routed to; NULL when the word is unknown or its handler is
// not part of this build (both log the unrecognised line).
typedef int (*SM_Handler_t)(SMParam *sm, CommandSlot *slot);
SM_Handler_t SM_RouteFor(uint16_t word);
// Whether the routing table lists the word at all.
bool SM_IsRoutedWord(uint16_t word);

// ---- call record ----
void SM_LockCall();
void SM_UnlockCall();
// The call flags read under the call lock (VUDA_CallCreate writes them on its caller's thread).
uint32_t SM_CallFlags();
void SM_call_reset(CallRecord *call);

// ---- helpers for other engine modules ----
uint8_t SM_GetNextMVSSeq();
uint8_t *SMMVS_GetNextPktToAck();
const char *SM_MPIDLookup(const char *id, int flag);
const char *SM_ConfNbLookup(const char *number);
// The meeting-point table and the one-to-one id are written under the call lock (the API
// reads the table in VUDA_CallCreate, and writes the id); SM_MPIDLookup runs under it on
// other threads than the state machine's.
void SM_StoreOneToOneMPI(const char *id);
void SM_CopyOneToOneMPI(char *out, size_t size);
void SM_AudioSetSamplingRate(int rate);
int SM_GetIOSScreenCastParameters(void *params);
uint16_t SM_GetNextDCSeq();
