// The state machine's connection control (boots, keep-alive, connection errors, connection
// check, peer events) and its session and call-status handlers. All of it runs on the
// state-machine thread; the API functions at the end post to it or write from the caller's
// thread as noted.
#pragma once

#include <cstdint>

#include "vuda/internal/state_machine.h"

// Session nonce word 2 is the server's; word 1 is mixed by modp_key1 where it keys the
// scrambler.

// ---- connection control ----
int ColdBoot(SMParam *sm);
int WarmBoot(SMParam *sm);
int HAP_getAndParse(SMParam *sm, int refetch);
void ConnectionError(SMParam *sm, int reason, int mode);
void SendConnectionStatus(int reason);
int SM_checkCloudConnection(SMParam *sm);

// Refetches of the server list one cold boot may make before it leaves the next attempt to
// the retry timer (the not-connected count-down).
constexpr int kColdBootMaxRefetches = 2;
constexpr int kColdBootRetryMs = 8000;

// What a keep-alive tick does with counter K (pure: the caller acts).
enum SM_KeepAliveAction {
  KA_CONNECTION_LOST,  // K = 1 and the outstanding ping is overdue
  KA_DISCARD,          // K = 1 but the ping went out too recently
  KA_DISABLED,         // K = 0
  KA_COUNT,            // K >= 4 outside calls: count down without a ping
  KA_PING,             // send a ping and count down
};
SM_KeepAliveAction SM_KeepAliveDecide(int counter, bool activeCall, uint32_t now, uint32_t lastPing,
                                      int timeoutMs);
// Outside calls the connection counts as lost after this many quiet ticks.
constexpr int kKeepAliveIdleBudget = 5;
// The counter after a ping answer: the idle budget outside calls once registered, else (a
// call, a pending agent request, before registration) the reload the page set.
int SM_KeepAliveAfterAnswer(bool activeCall, bool registered, bool acdPending, int reload);

// ---- handlers (dispatch table) ----
int SMSDK_notconnected(SMParam *sm, CommandSlot *slot);
int SMSDK_timeout(SMParam *sm, CommandSlot *slot);
int SMSDK_pinganswered(SMParam *sm, CommandSlot *slot);
int SMSDK_networkerror(SMParam *sm, CommandSlot *slot);
int SMSDK_deadparty(SMParam *sm, CommandSlot *slot);
int SMSDK_silentwarmboot(SMParam *sm, CommandSlot *slot);
int SMSDK_registerjwt(SMParam *sm, CommandSlot *slot);
int SMSDK_checkconnection(SMParam *sm, CommandSlot *slot);
int SMSDK_setacdpending(SMParam *sm, CommandSlot *slot);   // u32 0 or 1
int SMSDK_setcalltimeout(SMParam *sm, CommandSlot *slot);  // u32 keep-alive reload
int SMSDK_setfastmode(SMParam *sm, CommandSlot *slot);     // u32 SM_FASTMODE_*
int SMSDK_peerevent(SMParam *sm, CommandSlot *slot);  // 0x0260 / 0x0261
int SMSDK_medialogrotate(SMParam *sm, CommandSlot *slot);

int SMSDK_ansjwt(SMParam *sm, CommandSlot *slot);
int SMSDK_answarm(SMParam *sm, CommandSlot *slot);
int SMSDK_paramset(SMParam *sm, CommandSlot *slot);
int SMSDK_setpres(SMParam *sm, CommandSlot *slot);
int SMSDK_callcreated2(SMParam *sm, CommandSlot *slot);
int SMSDK_callstatus(SMParam *sm, CommandSlot *slot);
int SMSDK_sipstatus(SMParam *sm, CommandSlot *slot);
int SMSDK_callsipid(SMParam *sm, CommandSlot *slot);
int SMSDK_disconnect(SMParam *sm, CommandSlot *slot);
int SMSDK_brutaldisconnect(SMParam *sm, CommandSlot *slot);

// Media-log header details from the session and the call; chunks uploaded by the engine
// (token with acu) or announced to the application. SM_Init installs them.
void SM_InstallMediaLogHooks();

// ---- helpers for other engine modules ----
// Posted to the state-machine thread (the keep-alive fields are its own); refused (-1) when
// the engine does not run.
int SM_SetACDPendingRequest(int on);
int SM_SetWBTimeout(int value);
// Fast mode on, off, or off with the last selected server forgotten.
enum { SM_FASTMODE_OFF = 0, SM_FASTMODE_ON = 1, SM_FASTMODE_RESET = 2 };
void SM_ApplyFastMode(int mode);
// The data-channel picture sender's JPEG encoder: the application's hook, or -1 without one.
int SM_JPEGEncode(const uint8_t *picture, int width, int height, int stride, uint8_t *out);
// Seconds without incoming audio before a call counts as dead (VUDA_SetDeadPartyTimeout), for
// the audio service; 0 when the application set none.
int SM_DeadPartyTimeoutSeconds();
int SM_forceNetworkError();
int SM_setCapabilities(int bits);
// Local IPv4 (network order) and port to announce for a call; 0 when unknown.
void SM_GetLocalAddrForCall(uint32_t *ipv4, uint16_t *port);
// Remote caps C masked by our own capability word (the header-extension nibble is kept).
uint32_t SM_MaskRemoteCaps(uint32_t caps);
