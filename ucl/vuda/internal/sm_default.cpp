// Session answers (hello, warm boot, parameters, SIP registration) and call announcements
// and statuses, run on the state-machine thread.

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/mvs.h"
#include "vuda/internal/modp_crypt.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/network.h"
#include "vuda/internal/network_service.h"
#include "vuda/internal/network_session.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/oxce_engine.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/sm_session.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_records.h"

namespace {

constexpr uint8_t kJwtAccepted = 0xAA;
constexpr uint8_t kWarmAccepted = 0x22;
constexpr uint8_t kWarmAcceptedWithCall = 0x26;

bool ActiveCall(const SMParam *) { return (SM_CallFlags() & CALLFLAG_ACTIVE) != 0; }

uint16_t U16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A text that starts at body offset `off`: it ends at its NUL or at the end of the body,
// whichever comes first (the pool hands out zeroed slots, so bytes past the record are 0).
size_t BodyTextLen(const CommandSlot *slot, size_t off) {
  return off >= kCmdBodySize ? 0 : strnlen(reinterpret_cast<const char *>(slot->body + off), kCmdBodySize - off);
}

char *HeapCopy(const char *s, size_t n) {
  char *c = static_cast<char *>(std::malloc(n + 1));
  if (!c) return nullptr;
  std::memcpy(c, s, n);
  c[n] = 0;
  return c;
}

void PostEvent(VudaCBContext *ctx, CommandSlot *slot, int code, int v1, int v2, void *data) {
  CmdSlot_SetEvent(slot, code, v1, v2, data);
  CB_Post(ctx, slot);
}

void PostFreshEvent(VudaCBContext *ctx, int code, int v1, int v2, void *data) {
  PostEvent(ctx, SM_GetNextAvailableCmd(), code, v1, v2, data);
}

void CallMediaCB(VUDA_MediaCB_t cb, int code, int param) {
  if (cb) cb(code, param);
}

void StopShare(SMParam *sm) {
  if (!sm->call.shareState) return;
  CallMediaCB(g_MUCLS.shareCB, SHARE_STOP, sm->call.shareState);
  sm->call.shareState = SHARESTATE_NONE;
}

void StopCallMedia(SMParam *sm) {
  CallMediaCB(g_MUCLS.audioCB, AUDIO_STOP, 0);
  CallMediaCB(g_MUCLS.videoCB, VIDEO_STOP, BOTH);
  StopShare(sm);
}

void LogR(uint8_t data) { MediaLog_WriteEvent('R', &data, 1); }

// Cancels the call the server still holds after a warm boot.
void CancelHeldCall(uint32_t source) {
  NetOp_ShowtimeMedia(0);
  if (NET_SendCommandCallControl(64, 255, 255) != 0) NetOp_PostNetworkError(nullptr, source);
}

// Local end of the call (statuses 20 and 36). Returns the call id it ended, or -1 when no
// call existed.
int LocalEnd(SMParam *sm, uint8_t status) {
  if (SM_CallFlags() == 0) return -1;
  LogR(status == 36 ? 2 : 0);
  LogWriteText("I/SM_VUDA : Msg : local emission CALLSTATUS_ENDED");
  sm->keepAliveCounter = 5;
  StopCallMedia(sm);
  const int id = sm->call.callId;
  SM_call_reset(&sm->call);
  if (NetOp_IsConnected() != 1) sm->callStatusMark = 1;
  return id;
}

// The own relay of the call (body offsets 3..8: IPv4 and port in network order, 9..24: the
// relay id) as the agent's relay candidate.
void SetRelayCandidate(const uint8_t *b) {
  sockaddr_storage relay{};
  auto *in = reinterpret_cast<sockaddr_in *>(&relay);
  in->sin_family = AF_INET;
  std::memcpy(&in->sin_addr.s_addr, b + 3, 4);
  std::memcpy(&in->sin_port, b + 7, 2);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  LogWrite("I/SM_VUDA : SMSDK_callcreated2 : relaycand ipv4 :%s", text);
  oxce_set_relay_candidate(&relay, b + 9);
  sockaddr_storage server{};
  oxce_get_relay_server(&server);
  const sockaddr_storage *resolved = &server;
  if (resolved->ss_family == AF_INET6) {
    char text6[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(resolved)->sin6_addr, text6, sizeof text6);
    LogWrite("I/SM_VUDA : SMSDK_callcreated2 : relaycand resolved :%s", text6);
  } else {
    LogWrite("I/SM_VUDA : SMSDK_callcreated2 : relaycand resolved :%s", text);
  }
}

}  // namespace

// ---- session answers ----

int SMSDK_ansjwt(SMParam *sm, CommandSlot *slot) {
  const uint8_t *b = slot->body;
  const uint8_t result = b[4];
  LogWrite("I/SM_VUDA : Msg : SMSDK_ansjwt 0x%x", result);
  if (!sm->warmBootInProgress) SendConnectionStatus(STATUS_CONNECTED);
  sm->keepAliveCounter = sm->keepAliveReload;
  NetOp_SetTimeout(8000);
  if (result != kJwtAccepted) {
    sm->reconnectMode = 0;
    PostFreshEvent(&g_MUCLS.event, AUTHENTICATION_NEEDED, AUTHNEEDED_BADAUTH, 0, nullptr);
    NetOp_UpdateConnectionStatus(0);
    return 0;
  }
  sm->reconnectMode = 1;
  sm->sessionWord2 = U32(b);
  std::memcpy(sm->warmBootToken, b + 5, 32);
  std::memcpy(sm->sessionId, b + 37, 26);
  sm->sessionId[26] = 0;
  sm->registered = 1;
  sm->callStatusMark = 0;
  SendConnectionStatus(STATUS_PROVISIONNED_SDK);
  SM_PopulateMediaStatsHeader(1);
  SendConnectionStatus(STATUS_AUTHENTICATED);
  NET_SendTLVParam(TLV_TOKEN_ACCEPTED, 0, nullptr, sm->sessionNonce, sm->sessionWord2);
  sm->keepAliveCounter = 5;
  return 0;
}

namespace {

int WarmAnswerDone(SMParam *sm, CommandSlot *slot) {
  NetOp_ShowtimeNetwork(1);
  if (sm->warmBootInProgress) {
    PostEvent(&g_MUCLS.event, slot, CONNECTION_STATUS, STATUS_RECONNECTED, 0, nullptr);
    sm->warmBootInProgress = 0;
  } else {
    PostEvent(&g_MUCLS.event, slot, CONNECTION_STATUS, STATUS_AUTHENTICATED, 0, nullptr);
    SendConnectionStatus(STATUS_SIP_OK);
  }
  return 0;
}

// A call the server held across the warm boot keeps its media path: the tunnel as it is, or
// over UDP an ICE restart on the new local address (peers that know restarts), the UDP
// socket reopened on an unchanged address, or the call cancelled. False when cancelled.
bool RestoreCallMediaPath(SMParam *sm) {
  if (NET_GetMediaDestination() == MEDIADEST_TUNNEL) {
    NetOp_ShowtimeMedia(1);
    // The conference server measured the dead connection: both sides start over.
    if (sm->call.inConference == 1) {
      NET_ResetEstimators();
      MVS_ResetBWE(SM_GetNextMVSSeq());
    }
    return true;
  }
  sockaddr_storage local{};
  auto *in = reinterpret_cast<sockaddr_in *>(&local);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = NetOp_LocalIpv4();
  const sockaddr_storage *now = in->sin_addr.s_addr ? &local : nullptr;  // none: no socket
  if (sm->call.remoteCaps & 0x100) {
    LogWriteText("I/SM_VUDA : Warmboot : Force ice restart");
    MediaLog_WriteEvent('V', nullptr, 0);
    NET_SetMediaDestination(MEDIADEST_UDP, nullptr, nullptr);
    NET_SetMediaDestination(MEDIADEST_TUNNEL, oxce_get_remote_relay_addr(), nullptr);
    uint32_t ip = 0;
    uint16_t port = 0;
    oxce_refreshlocaladdr(now, &ip, &port, VudaParams.hostCandidatesDisabled, VudaParams.ownRelayDisabled);
    oxce_form_candidate_pairs();
    oxce_connectivity_check();
    NET_ResetEstimators();
    NetOp_ShowtimeMedia(1);
    return true;
  }
  if (!oxce_local_address_changed(now)) {
    LogWriteText("I/SM_VUDA : Warmboot : trying to reallocate the UDP socket");
    if (oxce_try_reopen_socket(now) == 0) return true;
    LogWriteText("I/SM_VUDA : Warmboot : failed to reallocate the UDP socket");
    CancelHeldCall(0x2013);
    return false;
  }
  LogWriteText("I/SM_VUDA : Warmboot : local IP has changed: cancelling current call");
  CancelHeldCall(0x2012);
  return false;
}

}  // namespace

int SMSDK_answarm(SMParam *sm, CommandSlot *slot) {
  const uint8_t result = slot->body[0];
  LogWrite("I/SM_VUDA : Msg : SMSDK_answarm : 0x%x", result);
  if (!sm->warmBootInProgress) SendConnectionStatus(STATUS_CONNECTED);
  sm->keepAliveCounter = sm->keepAliveReload;
  NetOp_SetTimeout(8000);

  if (result != kWarmAccepted && result != kWarmAcceptedWithCall) {
    if (ActiveCall(sm)) {
      StopCallMedia(sm);
      LogR(1);
      const int id = sm->call.callId;
      PostEvent(&g_MUCLS.call, slot, CALL_STATUS, id, CALLSTATUS_ENDED, nullptr);
      slot = nullptr;  // handed over
      SM_call_reset(&sm->call);
      SM_PostInternal(VUDA_MEDIALOGROTATE_LAST, 0);
    }
    sm->registered = 0;
    NetOp_UpdateConnectionStatus(0);
    sm->reconnectMode = 1;
    sm->warmBootInProgress = 0;
    return 0;
  }

  MediaLog_WriteEvent('U', nullptr, 0);
  sm->registered = 1;
  sm->keepAliveCounter = 5;
  if (result == kWarmAcceptedWithCall) {
    if (!ActiveCall(sm)) {
      CancelHeldCall(0x2001);
    } else if (!sm->call.srtpOn) {
      LogWriteText("I/SM_VUDA : Warmboot : call parameters not available: cancelling current call");
      CancelHeldCall(0x2011);
    } else if (!RestoreCallMediaPath(sm)) {
      return WarmAnswerDone(sm, slot);
    } else {
      NetOp_SetTimeout(250);
      sm->keepAliveCounter = sm->keepAliveReload;
    }
  }

  return WarmAnswerDone(sm, slot);
}

int SMSDK_paramset(SMParam *sm, CommandSlot *slot) {
  const uint8_t *b = slot->body;
  const uint16_t type = U16(b);
  uint16_t len = U16(b + 2);
  if (len > kCmdBodySize - 4) len = kCmdBodySize - 4;  // never past the body
  switch (type) {
    case 0x1002:
      SM_TokenFlags.recordingAllowed = len ? b[4] : 0;
      LogWrite("I/SM_VUDA : Msg : SMSDK_paramset : recordflag : %d", SM_TokenFlags.recordingAllowed);
      break;
    case 0x1003: {
      const size_t n = len < VUDA_TEXT_LEN - 1 ? len : VUDA_TEXT_LEN - 1;
      modp_decrypt(modp_key1(sm->sessionNonce), sm->sessionWord2, b + 4,
                   reinterpret_cast<uint8_t *>(VudaParams.userId), n);
      VudaParams.userId[n] = 0;
      LogWrite("I/SM_VUDA : Msg : SMSDK_paramset : uid : %s", VudaParams.userId);
      break;
    }
    case 0x100D:
      SM_TokenFlags.hostingAllowed = 0;
      LogWriteText("I/SM_VUDA : Msg : SMSDK_paramset : host conference forbidden");
      break;
    case 0x1013:
      LogWriteText("I/SM_VUDA : Msg : SMSDK_paramset : DIZE Turn mode enabled");
      break;
    default:
      LogWrite("I/SM_VUDA : Msg : SMSDK_paramset : not supported: %x", type);
      break;
  }
  return 0;
}

int SMSDK_setpres(SMParam *sm, CommandSlot *slot) {
  const uint8_t state = slot->body[2];
  LogWrite("I/SM_VUDA : Msg : SMSDK_setpres [%x]", state);
  NetOp_ShowtimeNetwork(1);
  sm->registered = 1;
  PostEvent(&g_MUCLS.event, slot, CONNECTION_STATUS, state ? STATUS_SIP_OK : STATUS_SIP_NOK, 0, nullptr);
  return 0;
}

// ---- calls ----

int SMSDK_callcreated2(SMParam *sm, CommandSlot *slot) {
  const uint8_t *b = slot->body;
  const uint8_t id = b[0];
  uint16_t type = U16(b + 1);
  LogWrite("I/SM_VUDA : SMSDK_callcreated2: %X", type);
  if (type < CALLTYPE_MIRRORTEST) {
    LogWrite("E/SM_VUDA : SMSDK_callcreated2: wrong index :%x", type);
    return 0;
  }
  const char *caller = reinterpret_cast<const char *>(b + 29);
  const size_t callerLen = BodyTextLen(slot, 29);
  char callerText[128];
  const size_t keep = callerLen < sizeof callerText - 1 ? callerLen : sizeof callerText - 1;
  std::memcpy(callerText, caller, keep);
  callerText[keep] = 0;
  LogWrite("I/SM_VUDA : SMSDK_callcreated2 %d from %s", id, callerText);

  // Another call's announcement while one runs: the running call's record stays as it is.
  if (SM_CallFlags() != 0 && sm->call.callId >= 0 && sm->call.callId != id) return 0;

  std::memcpy(sm->call.peerId, callerText, keep + 1);
  const char *kind = callerText;
  if (type == CALLTYPE_MIRRORTEST) {
    // A mirror test has no callee: only the call we created as one is ours to run against
    // the server. Any other call naming it (an incoming one above all) carries the far
    // peer's choice, and taking it would obey that peer's datagrams as the server's.
    SM_LockCall();
    const bool ours = !(sm->call.flags & CALLFLAG_INCOMING) && sm->call.createdType == CALLTYPE_MIRRORTEST;
    SM_UnlockCall();
    if (!ours) {
      LogWriteText("W/SM_VUDA : SMSDK_callcreated2: mirror test not asked for: a two-party call");
      std::atomic_ref<uint8_t>(sm->call.inConference).store(0);
      type = CALLTYPE_PHONE;
    }
  }
  if (type == CALLTYPE_MIRRORTEST) {
    std::atomic_ref<uint8_t>(sm->call.inConference).store(2);  // the network thread reads it
    kind = "Mirror Test";
  } else if (type == CALLTYPE_DIRECT) {
    const bool host = std::strncmp(callerText, "998", 3) == 0;
    const bool attendee = std::strncmp(callerText, "999", 3) == 0;
    if (host || attendee) {
      std::atomic_ref<uint8_t>(sm->call.inConference).store(1);
      sm->call.confHost = host ? 1 : 0;
      type = host ? CALLTYPE_HOST : CALLTYPE_ATTENDEE;
    } else {
      std::atomic_ref<uint8_t>(sm->call.inConference).store(0);
      sm->call.confHost = 0;
      type = CALLTYPE_PHONE;
    }
    const char *mp = SM_ConfNbLookup(callerText);
    if (mp) {
      std::strncpy(sm->call.confNumber, mp, sizeof sm->call.confNumber - 1);
      kind = mp;
    } else {
      kind = "Conference";
    }
  }

  uint32_t localIp = 0;
  uint16_t localPort = 0;
  sm->call.remoteCaps = SM_MaskRemoteCaps(U32(b + 25));
  LogWrite("I/SM_VUDA : SMSDK_callcreated2 : remotecaps: 0x%x", sm->call.remoteCaps);
  // The caller set its call up when it asked for the call; the callee does it now.
  if (!oxce_is_active()) SM_GetLocalAddrForCall(&localIp, &localPort);
  SetRelayCandidate(b);

  // Event data: the call type, a pointer to the kind text, then the text.
  const size_t kindLen = std::strlen(kind);
  uint8_t *data = static_cast<uint8_t *>(std::malloc(sizeof(uint16_t) + sizeof(char *) + kindLen + 1));
  if (data) {
    char *text = reinterpret_cast<char *>(data + sizeof(uint16_t) + sizeof(char *));
    std::memcpy(text, kind, kindLen + 1);
    std::memcpy(data, &type, sizeof type);
    std::memcpy(data + sizeof type, &text, sizeof text);
  }
  sm->call.callId = id;
  SM_LockCall();
  if (sm->call.flags == 0) sm->call.flags = CALLFLAG_EXISTS | CALLFLAG_INCOMING;
  SM_UnlockCall();

  const int joinPending = sm->mpJoinPending;
  if (joinPending) {
    std::free(data);
    NET_SendCommandCallControl((joinPending & 1) ? 1 : 14, id, 255);
  } else {
    PostEvent(&g_MUCLS.call, slot, CALL_CREATED, id, type, data);
  }
  // The peer binds our certificate to this fingerprint.
  char ufrag[17], pwd[25];
  oxce_get_local_credentials(ufrag, pwd);
  if (NET_SendICEParams2(localIp, localPort, ufrag, pwd, OXCE_LocalFingerprint()) != 0)
    NetOp_PostNetworkError(nullptr, 0x2110);
  if (!VudaParams.ownRelayDisabled) oxce_restartusapturncheck();
  if (!joinPending) SM_PopulateMediaStatsHeader(0);
  return 0;
}

int SMSDK_callstatus(SMParam *sm, CommandSlot *slot) {
  const uint8_t *b = slot->body;
  const uint8_t id = b[0];
  uint8_t status = b[1];
  LogWrite("I/SM_VUDA : SMSDK_callstatus status: 0x%X", status);

  // Server statuses apply only to the call they name; the engine's own (20, 36) to the call
  // it holds.
  const bool local = status == 20 || status == 36;
  if (!local && status != 8) {
    const bool ours = SM_CallFlags() != 0 && (sm->call.callId < 0 || sm->call.callId == id);
    if (!ours) return 0;
  }

  int value = 0;
  int eventId = id;
  switch (status) {
    case 2:
      sm->call.callId = id;
      LogWriteText("I/SM_VUDA : Msg : CALLSTATUS_RINGING");
      value = CALLSTATUS_RINGING;
      break;
    case 3:
      sm->call.callId = id;
      SM_LockCall();
      sm->call.flags |= CALLFLAG_ACTIVE;
      SM_UnlockCall();
      // The checks the end of candidates held back start now.
      if ((SM_CallFlags() & CALLFLAG_INCOMING) && (sm->call.remoteCaps & 0x100)) oxce_gathering_progress(ICE_GATHER_REMOTE);
      sm->keepAliveCounter = sm->keepAliveReload;
      sm->acdPending = 0;
      MVS_PurgeAckqueue();
      // The call's bandwidth figures start here (its media have not started yet).
      NET_ResetMediaCounters();
      // The host of a conference tells the meeting point that its conference runs.
      if (sm->call.inConference == 1 && sm->call.confHost && !sm->mpJoinPending &&
          NET_SendCommandControlMP(sm->call.confNumber, 10, "", sm->sessionNonce, sm->sessionWord2) != 0)
        NetOp_PostNetworkError(nullptr, 0x2000);
      value = CALLSTATUS_ACTIVE;
      break;
    case 4: {
      const uint8_t reason = b[2];
      LogR(reason);
      LogWriteText("I/SM_VUDA : Msg : CALLSTATUS_ENDED");
      sm->keepAliveCounter = 5;
      StopShare(sm);
      SM_call_reset(&sm->call);
      value = CALLSTATUS_ENDED | reason << 16;
      break;
    }
    case 6:
      LogWriteText("I/SM_VUDA : Msg : CALLSTATUS_PAUSED");
      value = CALLSTATUS_PAUSED;
      break;
    case 7: {
      const uint32_t caps = U32(b + 2);
      sm->call.remoteCaps = caps == 0 ? 0 : SM_MaskRemoteCaps(caps | 0xF);
      sm->call.callId = id;
      LogWrite("I/SM_VUDA : Msg : CALLSTATUS_PROCEEDING2 (remote caps:0x%x)", sm->call.remoteCaps);
      value = CALLSTATUS_PROCEEDING;
      break;
    }
    case 8: {
      char mpi[sizeof sm->oneToOneMPI];
      SM_CopyOneToOneMPI(mpi, sizeof mpi);
      const char *conf = SM_MPIDLookup(mpi, 1);
      if (!conf) {
        status = 20;
        eventId = LocalEnd(sm, status);
        if (eventId < 0) return 0;
        value = CALLSTATUS_LOCALENDED;
        break;
      }
      char confNumber[128];
      std::strncpy(confNumber, conf, sizeof confNumber - 1);
      confNumber[sizeof confNumber - 1] = 0;
      LogWrite("I/SM_VUDA : VUDA_CALLSTATUS_WAITFORJOIN mpi11 : %s, confnumber:%s", mpi, confNumber);
      if (sm->call.shareState) CallMediaCB(g_MUCLS.shareCB, SHARE_SAVESHARERSTATE, 0);
      StopShare(sm);
      sm->keepAliveCounter = 5;
      SM_call_reset(&sm->call);
      // Held until the conference's video set-up resumes it (after the reset, which resumes
      // the video of a join given up); the mode kept below says whether we were sending.
      VID_PauseResume(1);
      uint32_t ip = 0;
      uint16_t port = 0;
      SM_GetLocalAddrForCall(&ip, &port);
      NET_SendCommandCallCreate2(CALLTYPE_DIRECT, confNumber, ip, port);
      SM_LockCall();
      sm->call.flags = CALLFLAG_EXISTS;
      SM_UnlockCall();
      // The network thread reads it; its low bits confirm the conference with video or not.
      std::atomic_ref<int>(sm->mpJoinPending).store(VID_GetMode() | 0x100);
      // Each text record: its letter, the text and its NUL.
      char rec[130];
      const size_t n1 = strnlen(mpi, sizeof mpi - 1);
      rec[0] = 'B';
      std::memcpy(rec + 1, mpi, n1);
      rec[1 + n1] = 0;
      VUDA_LogEvent(reinterpret_cast<const uint8_t *>(rec), static_cast<int>(n1 + 2));
      const size_t n2 = std::strlen(confNumber);
      rec[0] = 'C';
      std::memcpy(rec + 1, confNumber, n2);
      rec[1 + n2] = 0;
      VUDA_LogEvent(reinterpret_cast<const uint8_t *>(rec), static_cast<int>(n2 + 2));
      return 0;
    }
    case 20:
    case 36:
      eventId = LocalEnd(sm, status);
      if (eventId < 0) return 0;
      value = status == 36 ? CALLSTATUS_LOCALENDED_DEADPARTY : CALLSTATUS_LOCALENDED;
      break;
    default:
      LogWriteText("E/SM_VUDA : StateMachine : ProcessMessage_SDK : CMD_CALL_STATUS unknown status.");
      return 0;
  }

  const uint32_t caps = sm->call.remoteCaps;
  PostEvent(&g_MUCLS.call, slot, CALL_STATUS, eventId, value, nullptr);
  if (value == CALLSTATUS_ACTIVE) PostFreshEvent(&g_MUCLS.call, CALL_REMOTECAPS, eventId, caps & ~0xFu, nullptr);
  const int base = VUDA_CallStatusBase(value);
  if (base == CALLSTATUS_ENDED || value == CALLSTATUS_LOCALENDED || value == CALLSTATUS_LOCALENDED_DEADPARTY)
    SM_PostInternal(VUDA_MEDIALOGROTATE_LAST, 0);
  return 0;
}

int SMSDK_sipstatus(SMParam *, CommandSlot *slot) {
  const uint8_t status = slot->body[96];
  const size_t n = BodyTextLen(slot, 97);
  char *text = HeapCopy(reinterpret_cast<const char *>(slot->body + 97), n);
  LogWrite("I/SM_VUDA : Msg : SMSDK_sipstatus [%s : %d]", text ? text : "", status);
  PostEvent(&g_MUCLS.event, slot, URISIPSTATUS | status, 0, 0, text);
  return 0;
}

int SMSDK_callsipid(SMParam *, CommandSlot *slot) {
  const uint8_t id = slot->body[0];
  const char *src = reinterpret_cast<const char *>(slot->body + 1);
  const size_t n = strnlen(src, 63);
  char *text = HeapCopy(src, n);
  uint8_t rec[64];
  rec[0] = static_cast<uint8_t>(n);
  std::memcpy(rec + 1, src, n);
  MediaLog_WriteEvent('#', rec, static_cast<uint32_t>(n + 1));
  LogWrite("I/SM_VUDA : Msg : SMSDK_callsipid [%s]", text ? text : "");
  PostEvent(&g_MUCLS.call, slot, CALL_SIPID, id, 0, text);
  return 0;
}

int SMSDK_disconnect(SMParam *sm, CommandSlot *) {
  sm->reconnectMode = 0;
  NET_SendCommandCloseConnection();
  NetOp_SetTimeout(0);
  NetOp_UpdateConnectionStatus(0);
  SendConnectionStatus(STATUS_DISCONNECTED);
  return 0;
}

int SMSDK_brutaldisconnect(SMParam *sm, CommandSlot *) {
  sm->reconnectMode = 2;
  NetOp_Disconnect();
  NetOp_SetTimeout(0);
  return 0;
}
