// Connection control of the state machine: cold and warm boots, the server-list fetch, the
// keep-alive, connection errors, the connection check and the peer's connection events.

#include <cstdlib>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/modp_crypt.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/network.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/network.h"
#include "vuda/internal/network_session.h"
#include "vuda/internal/sm_identity.h"
#include "vuda/internal/sm_session.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_records.h"

namespace {

bool ActiveCall(const SMParam *) { return (SM_CallFlags() & CALLFLAG_ACTIVE) != 0; }

// During an active call the session is restored at once instead of at the next not-connected
// tick; never after a disconnect asked for no reconnection.
void WarmBootNowIfCall(SMParam *sm) {
  if (!ActiveCall(sm) || sm->reconnectMode == 0) return;
  NetOp_SetTimeout(4000);
  WarmBoot(sm);
}

uint32_t NewNonce() { return static_cast<uint32_t>(std::rand()); }

}  // namespace

// ---- pure decisions ----

SM_KeepAliveAction SM_KeepAliveDecide(int counter, bool activeCall, uint32_t now, uint32_t lastPing,
                                      int timeoutMs) {
  if (counter == 1) {
    const int64_t since = static_cast<int32_t>(now - lastPing);
    return since > static_cast<int64_t>(timeoutMs) - 200 ? KA_CONNECTION_LOST : KA_DISCARD;
  }
  if (counter <= 0) return KA_DISABLED;
  if (counter >= 4 && !activeCall) return KA_COUNT;
  return KA_PING;
}

int SM_KeepAliveAfterAnswer(bool activeCall, bool registered, bool acdPending, int reload) {
  if (!activeCall && registered && !acdPending) return kKeepAliveIdleBudget;
  return reload;
}

// ---- status reports ----

void SendConnectionStatus(int reason) {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetEvent(slot, CONNECTION_STATUS, reason, 0, nullptr);
  CB_Post(&g_MUCLS.event, slot);
}

void ConnectionError(SMParam *sm, int reason, int mode) {
  LogWrite("I/SM_VUDA : ConnectionError reason:0x%x, autoreco:old:%d new:%d\n", reason, sm->reconnectMode,
           mode);
  if (SM_CallFlags() == 0 && !sm->acdPending) mode = 1;
  SendConnectionStatus(reason);
  sm->keepAliveCounter = 0;
  NetOp_UpdateConnectionStatus(0);
  // A disconnect asked for no reconnection: errors never restart the connection.
  if (sm->reconnectMode != 0) sm->reconnectMode = mode;
  if (SM_CallFlags()) MediaLog_WriteEvent('S', nullptr, 0);
}

// ---- boots ----

int HAP_getAndParse(SMParam *sm, int refetch) {
  if (!refetch && VudaParams.fastMode && NetOp_HasLastServer()) {
    LogWriteText("I/VUDA_VUDA : HAP_getAndParse: Fast mode\n");
    // The application may reapply its proxy and port settings here.
    if (sm->getHAP) sm->getHAP(nullptr, 1);
    return NetOp_FastSelect();
  }
  if (refetch) NetOp_ForgetServer();
  if (NetOp_FetchList(sm->getHAP, refetch) != 0) {
    NetOp_SetTimeout(0);
    NetOp_ForgetServer();
    SendConnectionStatus(STATUS_CONNECTION_ERRORGETHAP);
    LogWriteText("I/VUDA_VUDA : SMThread: NO HAP\n");
    return -1;
  }
  if (NetOp_SpeedTest() == 0) return 0;
  SendConnectionStatus(STATUS_CONNECTION_ERRORSPEEDTEST);
  LogWriteText("I/VUDA_VUDA : SMThread: ERRORSPEEDTEST\n");
  NetOp_SetTimeout(0);
  return 0;
}

int ColdBoot(SMParam *sm) {
  int refetches = 0;
  for (;;) {
    sm->registered = 0;
    sm->keepAliveCounter = 0;
    sm->sessionNonce = NewNonce();
    LogWriteText("I/SM_VUDA : ColdBoot started\n");
    if (NetOp_ServerSelected()) {
      NetOp_SetTimeout(8000);
      sm->coldBootRan = 1;
      bool ok = NetOp_Connect() == 0;
      if (ok) {
        NetOp_UpdateConnectionStatus(1);
        // The application may register a new token meanwhile: send a consistent copy.
        static char token[VUDA_TOKEN_MAX + 1];
        SM_LockIdentity();
        std::memcpy(token, VudaParams.token, sizeof token);
        const int flags = VudaParams.connectionFlags & 0xFF;
        const uint32_t caps = VudaParams.capabilities;
        const int acu = SM_TokenFlags.acu;
        SM_UnlockIdentity();
        ok = NET_SendCommandColdBootHelloJWT(sm->sessionNonce, flags, token, caps, acu) == 0 && NET_SendPing(1) == 0;
      }
      if (ok) {
        VudaParams.coldBootFailures = 0;
        return 0;
      }
      ConnectionError(sm, STATUS_SERVERUNREACHABLE, 1);
      if (VudaParams.coldBootFailures++ < 3) return -1;
      NetOp_SetTimeout(0);
    }
    // The list is fetched again (no server, or the fourth failure in a row). While every
    // speed test fails, each fetch "succeeds" without a server: bound the refetches and
    // leave the next attempt to the not-connected count-down.
    if (!SM_IsRunning() || refetches >= kColdBootMaxRefetches) {
      NetOp_SetTimeout(kColdBootRetryMs);
      return -1;
    }
    refetches++;
    if (HAP_getAndParse(sm, 1) != 0) return -1;
    VudaParams.coldBootFailures = 0;
  }
}

int WarmBoot(SMParam *sm) {
  sm->warmBootInProgress = 1;
  sm->keepAliveCounter = 0;
  sm->sessionNonce = NewNonce();
  LogWriteText("I/SM_VUDA : WarmBoot started\n");
  MediaLog_WriteEvent('T', nullptr, 0);
  if (NetOp_Connect() == 0) {
    NetOp_UpdateConnectionStatus(1);
    if (NET_SendCommandWarmBootHelloJWT(sm->sessionNonce, sm->warmBootToken) == 0) return 0;
  }
  ConnectionError(sm, STATUS_SERVERUNREACHABLE, 2);
  NetOp_ArmReconnectTimer(1000);
  return -1;
}

// ---- internal commands ----

int SMSDK_notconnected(SMParam *sm, CommandSlot *) {
  LogWriteText("I/SM_VUDA : Msg : VUDA_NOTCONNECTED\n");
  if (sm->reconnectMode == 2) return WarmBoot(sm);
  if (sm->reconnectMode == 1) return ColdBoot(sm);
  return 0;
}

int SMSDK_timeout(SMParam *sm, CommandSlot *) {
  LogWriteText("I/SM_VUDA : StateMachine : ProcessMessage_SDK : VUDA_TIMEOUT\n");
  const int k = sm->keepAliveCounter;
  const uint32_t now = CurrentTimeMs();
  switch (SM_KeepAliveDecide(k, ActiveCall(sm), now, sm->lastPingTime, NetOp_GetTimeout())) {
    case KA_CONNECTION_LOST:
      LogWriteText("I/SM_VUDA : StateMachine : ProcessMessage_SDK : Ping Timeout\n");
      NetOp_SetTimeout(8000);
      if (sm->checkPending) {
        sm->checkPending = 0;
        SendConnectionStatus(STATUS_CONNECTION_NOK);
      }
      ConnectionError(sm, STATUS_DISCONNECTED, 2);
      WarmBootNowIfCall(sm);
      break;
    case KA_DISCARD:
      LogWriteText("I/SM_VUDA : StateMachine : ProcessMessage_SDK : discarding Ping Timeout\n");
      break;
    case KA_DISABLED:
      LogWriteText("I/SM_VUDA : Msg : VUDA_TIMEOUT (PING disabled)\n");
      break;
    case KA_COUNT:
      LogWriteText("I/SM_VUDA : Msg : VUDA_TIMEOUT\n");
      sm->keepAliveCounter--;
      break;
    case KA_PING:
      LogWrite("I/SM_VUDA : StateMachine : ProcessMessage_SDK : Ping from VUDA (%d)\n", k);
      sm->lastPingTime = now;
      {
        const int failed = NET_SendPing(0);
        sm->keepAliveCounter--;
        if (failed) {
          ConnectionError(sm, STATUS_DISCONNECTED, 2);
          WarmBootNowIfCall(sm);
        }
      }
      break;
  }
  return 0;
}

int SMSDK_pinganswered(SMParam *sm, CommandSlot *) {
  LogWriteText("I/SM_VUDA : StateMachine : ProcessMessage_SDK : VUDA_PINGANSWERED\n");
  if (sm->checkPending) {
    sm->checkPending = 0;
    NetOp_SetTimeout(ActiveCall(sm) ? 250 : 8000);
    SendConnectionStatus(STATUS_CONNECTION_OK);
  }
  sm->keepAliveCounter = SM_KeepAliveAfterAnswer(ActiveCall(sm), sm->registered != 0, sm->acdPending != 0,
                                                 sm->keepAliveReload);
  return 0;
}

int SMSDK_networkerror(SMParam *sm, CommandSlot *slot) {
  LogWrite("I/SM_VUDA : Msg : VUDA_NETWORKERROR : source : %x\n", CmdSlot_GetU32(slot, 0));
  ConnectionError(sm, STATUS_DISCONNECTED, sm->registered ? 2 : 1);
  WarmBootNowIfCall(sm);
  return 0;
}

int SMSDK_deadparty(SMParam *sm, CommandSlot *) {
  if (!ActiveCall(sm)) return 0;
  LogWriteText("I/SM_VUDA : Msg : VUDA_DEADPARTY (active call) -> hanging up\n");
  CommandSlot *status = SM_GetNextAvailableCmd();
  CmdSlot_SetWord(status, CMD_CALL_STATUS);
  status->body[0] = static_cast<uint8_t>(sm->call.callId);
  status->body[1] = 0x24;
  SM_PostCmd(status);
  if (NET_SendCommandCallControl(2, sm->call.callId & 0xFF, 222) != 0)
    ConnectionError(sm, STATUS_DISCONNECTED, sm->registered ? 2 : 1);
  return 0;
}

int SMSDK_silentwarmboot(SMParam *sm, CommandSlot *) {
  LogWriteText("I/SM_VUDA : StateMachine : ProcessMessage_SDK : VUDA_SILENTWARMBOOT\n");
  NetOp_UpdateConnectionStatus(0);
  if (sm->reconnectMode == 0) return 0;  // disconnected on purpose: stay down
  sm->reconnectMode = 2;
  sm->warmBootInProgress = 1;
  NetOp_SetTimeout(4000);
  return WarmBoot(sm);
}

int SMSDK_registerjwt(SMParam *sm, CommandSlot *) {
  LogWriteText("I/SM_VUDA : Msg : SMSDK_registerjwt\n");
  sm->reconnectMode = 1;
  return ColdBoot(sm);
}

int SMSDK_medialogrotate(SMParam *, CommandSlot *slot) {
  SM_MediaLogRotate(CmdSlot_Word(slot));
  return 0;
}

int SM_checkCloudConnection(SMParam *sm) {
  LogWrite("I/SM_VUDA : SM_checkCloudConnection : checkingconnection %d\n", sm->checkPending);
  if (sm->checkPending) return 0;
  sm->checkPending = 1;
  NetOp_SetTimeout(2000);
  sm->lastPingTime = CurrentTimeMs();
  const int failed = NET_SendPing(0);
  sm->keepAliveCounter = 1;
  if (!failed) return 0;
  // The check runs on this thread, so its caller has no result to hand on: the failed check
  // is answered here, as a ping time-out answers it.
  sm->checkPending = 0;
  SendConnectionStatus(STATUS_CONNECTION_NOK);
  ConnectionError(sm, STATUS_DISCONNECTED, 2);
  WarmBootNowIfCall(sm);
  return -1;
}

int SMSDK_checkconnection(SMParam *sm, CommandSlot *) { return SM_checkCloudConnection(sm); }

// Peer disconnected (0x0260) / reconnected (0x0261): 128 scrambled bytes of text.
int SMSDK_peerevent(SMParam *sm, CommandSlot *slot) {
  const uint16_t word = CmdSlot_Word(slot);
  char *text = static_cast<char *>(std::malloc(128));
  if (text) {
    modp_decrypt(modp_key1(sm->sessionNonce), sm->sessionWord2, slot->body, reinterpret_cast<uint8_t *>(text),
                 128);
    text[127] = 0;
  }
  const bool lost = word == 0x0260;
  CmdSlot_SetEvent(slot, CALL_STATUS, sm->call.callId, lost ? CALLSTATUS_PEER_DISCONNECTED : CALLSTATUS_PEER_RECONNECTED,
                   text);
  if (lost && sm->call.webrtcPeer) {
    // The peer comes back through a new ICE exchange: nothing goes to its old address meanwhile.
    NetOp_ShowtimeMedia(0);
    NET_SetMediaDestination(MEDIADEST_UDP, nullptr, nullptr);
    oxce_set_ice_state(ICE_STATE_GATHERING);
  }
  MediaLog_WriteText(lost ? 'N' : 'O', text);
  CB_Post(&g_MUCLS.call, slot);
  // The rates measured during the outage say nothing about the path now.
  if (!lost && !sm->call.inConference) NET_ResetEstimators();
  return 0;
}

// ---- helpers ----

int SM_SetACDPendingRequest(int on) { return SM_PostInternal(VUDA_SETACDPENDING, on ? 1 : 0); }

int SMSDK_setacdpending(SMParam *sm, CommandSlot *slot) {
  const int on = CmdSlot_GetU32(slot, 0) != 0;
  sm->acdPending = on;
  NetOp_SetTimeout(on || ActiveCall(sm) ? 250 : 8000);
  sm->keepAliveCounter = sm->keepAliveReload;
  // A reload of 0 turns the call pings off; outside a call nothing would turn the idle ones
  // back on, so a server lost afterwards would never be noticed.
  if (!on && sm->keepAliveCounter == 0 && !ActiveCall(sm) && sm->registered)
    sm->keepAliveCounter = kKeepAliveIdleBudget;
  return 0;
}

void SM_ApplyFastMode(int mode) {
  SM_LockIdentity();
  VudaParams.fastMode = mode == SM_FASTMODE_ON ? 1 : 0;
  SM_UnlockIdentity();
  if (mode == SM_FASTMODE_RESET) NetOp_ForgetServer();
}

int SMSDK_setfastmode(SMParam *, CommandSlot *slot) {
  SM_ApplyFastMode(static_cast<int>(CmdSlot_GetU32(slot, 0)));
  return 0;
}

int SMSDK_setcalltimeout(SMParam *sm, CommandSlot *slot) {
  sm->keepAliveReload = static_cast<int>(CmdSlot_GetU32(slot, 0));
  return 0;
}

int SM_SetWBTimeout(int value) {
  const uint32_t v = static_cast<uint32_t>(value);
  if (NET_SendTLVParam(TLV_WARMBOOT_TIMEOUT, 4, &v, g_SMParam.sessionNonce, g_SMParam.sessionWord2) != 0)
    NetOp_PostNetworkError(nullptr, 0x2100);
  return 0;
}

int SM_forceNetworkError() { return NetOp_PostNetworkError(nullptr, 0x8888); }

int SM_setCapabilities(int bits) {
  VudaParams.capabilities = (static_cast<uint32_t>(bits) & 0x600) | 0x190D;
  const uint32_t caps = VudaParams.capabilities;
  return NET_SendTLVParam(TLV_CAPABILITIES, 4, &caps, g_SMParam.sessionNonce, g_SMParam.sessionWord2);
}

void SM_GetLocalAddrForCall(uint32_t *ipv4, uint16_t *port) {
  // The call's ICE set-up: credentials, the UDP socket on the signalling connection's
  // address and the host candidate announced (none when host candidates are disabled).
  sockaddr_storage local{};
  const uint32_t ip = NetOp_LocalIpv4();
  if (ip) {
    auto *in = reinterpret_cast<sockaddr_in *>(&local);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = ip;
  }
  oxce_getlocaladdr2(ip ? &local : nullptr, ipv4, port, VudaParams.hostCandidatesDisabled);
}

uint32_t SM_MaskRemoteCaps(uint32_t c) {
  return (c & VudaParams.capabilities & ~0xFu) | (c & 0xFu);
}

// ---- media statistics log ----

namespace {

void HeaderContext(SM_MediaLogHeaderCtx_t *ctx) {
  const SMParam *sm = &g_SMParam;
  std::memcpy(ctx->sessionId, sm->sessionId, sizeof ctx->sessionId);
  std::strncpy(ctx->serverName, NetOp_ServerShortName(), sizeof ctx->serverName - 1);
  ctx->serverRtt = static_cast<uint32_t>(NET_GetStatsPtr()->rtt);
  ctx->callFlags = SM_CallFlags();
  ctx->inConference = sm->call.inConference;
  std::memcpy(ctx->peerId, sm->call.peerId, sizeof sm->call.peerId);
  std::memcpy(ctx->callText, sm->call.confNumber, sizeof sm->call.confNumber);
}

int UploadChunk(const uint8_t *chunk, uint32_t len, int type) {
  return NET_SendStatsChunk(chunk, len, type, g_SMParam.sessionNonce, g_SMParam.sessionWord2);
}

void ChunkAvailable(int value1) {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetEvent(slot, MEDIALOGCHUNKAVAILABLE, value1, 0, nullptr);
  CB_Post(&g_MUCLS.event, slot);
}

}  // namespace

void SM_InstallMediaLogHooks() {
  const SM_MediaLogHooks_t hooks = {HeaderContext, UploadChunk, ChunkAvailable};
  SM_SetMediaLogHooks(&hooks);
}
