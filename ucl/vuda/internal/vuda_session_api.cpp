// Engine API functions of the session and of calls. Those that change the connection post a
// command to the state-machine thread; the others write their command from the caller's
// thread and report a failed write as a network error so the engine reconnects.

#include <atomic>
#include <cctype>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/network_service.h"
#include "vuda/internal/network_session.h"
#include "vuda/internal/mvs.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/sm_session.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_records.h"

namespace {

// The shortest working budget: a ping, then a tick that judges its answer. A reload of 1
// would declare the connection lost with no ping sent; a negative time-out means nothing.
constexpr int kReloadMin = 2;

int PostWord(uint16_t word) { return SM_PostInternal(word, 0) == 0 ? 0 : -1; }

// A command the API posts as if it had come from the server.
void PostAsServer(uint16_t word, int byteAt, uint8_t value) {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetWord(slot, word);
  slot->body[byteAt] = value;
  SM_PostCmd(slot);
}

int NetworkError(uint32_t source) {
  NetOp_PostNetworkError(nullptr, source);
  return -1;
}

int CallControl(int type, int b, int c) {
  return NET_SendCommandCallControl(type, b & 0xFF, c & 0xFF) == 0 ? 0 : NetworkError(8);
}

// A conference-server writer's result: a packet refused for its size is the caller's
// mistake, not a broken connection.
int ConfResult(int rc, uint32_t source) {
  if (rc == 0) return 0;
  if (rc == MVS_ERR_TOOLONG) return -1;
  return NetworkError(source);
}

int ConfOpcode(uint8_t opcode, uint32_t source) {
  return ConfResult(MVS_SendControlCommand(SM_GetNextMVSSeq(), opcode, -1), source);
}

bool InConference() { return std::atomic_ref<uint8_t>(g_SMParam.call.inConference).load() == 1; }

// Recording is steered by the conference's host alone, and only when the token allows it.
bool RecordingControlAllowed(const char *notHost, const char *notEnabled) {
  if (!std::atomic_ref<uint8_t>(g_SMParam.call.confHost).load()) {
    LogWriteText(notHost);
    return false;
  }
  if (!SM_TokenFlags.recordingAllowed) {
    LogWriteText(notEnabled);
    return false;
  }
  return true;
}

// out: VUDA_TEXT_LEN + 1 bytes.
void UserId(char *out) {
  SM_LockIdentity();
  std::memcpy(out, VudaParams.userId, VUDA_TEXT_LEN);
  SM_UnlockIdentity();
  out[VUDA_TEXT_LEN] = 0;
}

}  // namespace

int VUDA_Disconnect() { return PostWord(VUDA_DISCONNECT); }
int VUDA_BrutalDisconnect() { return PostWord(VUDA_BRUTALDISCONNECT); }

int VUDA_checkCloudConnection() {
  LogWriteText("I/VUDA_VUDA : VUDA_checkCloudConnection\n");
  if (NetOp_IsConnected() == 1) {
    // The check itself runs on the state-machine thread, serialised with the keep-alive.
    return PostWord(VUDA_CHECKCONNECTION);
  }
  LogWriteText("I/VUDA_VUDA : VUDA_checkCloudConnection not connected\n");
  if (NetOp_GetTimeout() != 0 || !g_SMParam.coldBootRan) return -1;
  LogWriteText("I/VUDA_VUDA : VUDA_checkCloudConnection : Timeout = 0, refetching HAP\n");
  NetOp_SetTimeout(8000);
  PostWord(VUDA_REGISTERJWT);
  return -1;
}

int VUDA_ForceNetworkError() {
  SM_forceNetworkError();
  return 0;
}

int VUDA_SetCallTimeoutMs(int ms) {
  // The page's choice, unbounded; 0 (under 250 ms) turns the pings off.
  int reload = ms / 250;
  if (ms < 0 || reload == 1) reload = kReloadMin;
  // The state-machine thread counts with it: it takes the new value between two handlers.
  SM_PostInternal(VUDA_SETCALLTIMEOUT, static_cast<uint32_t>(reload));
  return 0;
}

int VUDA_SetWarmbootTimeout(int value) { return SM_SetWBTimeout(value); }

int VUDA_setCapabilities(int bits) { return SM_setCapabilities(bits); }

int VUDA_SetDisplayName(const char *name) {
  if (!name) {
    LogWriteText("I/VUDA_VUDA : No display name set.");
    return -1;
  }
  return NET_SendDisplayName(name) == 0 ? 0 : NetworkError(0x22);
}

int VUDA_SwapFathers() { return NET_SendSwapFathers(); }

int VUDA_GetSID(char *buf, int size) {
  if (!buf || size < 27) return -1;
  std::memcpy(buf, g_SMParam.sessionId, 26);
  buf[26] = 0;
  return 0;
}

int VUDA_GetUID(char *buf, int size) {
  if (!buf || size < VUDA_TEXT_LEN + 1) return -1;
  std::memcpy(buf, VudaParams.userId, VUDA_TEXT_LEN);
  buf[VUDA_TEXT_LEN] = 0;
  return 0;
}

int VUDA_CallCreate(int type, const char *id) {
  LogWrite("I/VUDA_VUDA : VUDA_CallCreate: 0x%X %s\n", type, id ? id : "");
  uint32_t ip = 0;
  uint16_t port = 0;
  char mirror[9] = {};
  const char *target = id;
  uint16_t sendType = static_cast<uint16_t>(type);

  // The call flags are taken here and written only after the create command was sent, both
  // under the call lock, so a call reset on the state-machine thread never interleaves.
  SM_LockCall();
  if (g_SMParam.call.flags != 0) {
    SM_UnlockCall();
    LogWriteText("E/VUDA_VUDA : A call is already ongoing\n");
    return -1;
  }
  SM_GetLocalAddrForCall(&ip, &port);
  if (type == CALLTYPE_ATTENDEE || type == CALLTYPE_HOST) {
    target = SM_MPIDLookup(id, 0);
    if (!target) {
      SM_UnlockCall();
      LogWrite("E/VUDA_VUDA : Meeting Point id %s not found!\n", id ? id : "");
      return -1;
    }
    sendType = CALLTYPE_DIRECT;
  } else if (type == CALLTYPE_MIRRORTEST) {
    const char *name = NetOp_ServerShortName();
    for (size_t i = 0; i < 8 && name[i]; i++) mirror[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    target = mirror;
  }
  // A longer target cannot be sent whole; calling a cut name could reach someone else.
  if (target && std::strlen(target) > static_cast<size_t>(kCallTarget2Max)) {
    SM_UnlockCall();
    return -1;
  }
  const int failed = NET_SendCommandCallCreate2(sendType, target, ip, port);
  if (!failed) {
    g_SMParam.call.flags = CALLFLAG_EXISTS;
    // What we asked for: the service's answer may name the mirror test only for our own.
    g_SMParam.call.createdType = static_cast<uint16_t>(type);
  }
  SM_UnlockCall();
  return failed ? NetworkError(2) : 0;
}

int VUDA_CallControl(int code, int b, int c) {
  SMParam *sm = &g_SMParam;
  switch (code) {
    case 0x4100: return CallControl(1, b, c);
    case 0x41F0: return CallControl(14, b, c);
    case 0x4200:
      // The peer hears the end on the media path first: once the service has the hang-up,
      // its relay leg is gone and the peer's own end may close the socket.
      oxce_end_media_path();
      PostAsServer(CMD_CALL_STATUS, 1, 0x14);
      return CallControl(2, b, c);
    case 0x4300:
    case 0x4400:
      if (InConference()) {
        // The server switches what it forwards; our own sending follows as a video start or
        // stop in the send direction.
        if (ConfOpcode(code == 0x4300 ? 0x22 : 0x23, code == 0x4300 ? 3 : 4) != 0) return -1;
        PostAsServer(code == 0x4300 ? 0x0110 : 0x0111, 0, 1);
        return 0;
      }
      return CallControl(code == 0x4300 ? 3 : 4, b, c);
    case 0x4500: {
      SM_LockIdentity();
      const int userType = VudaParams.userType;
      SM_UnlockIdentity();
      if (std::atomic_ref<uint8_t>(sm->call.inConference).load() != 0 || userType != VUDA_USERTYPE_INTERNAL) {
        LogWriteText("E/VUDA_VUDA : VUDA_CallControl : Call join MVS : already in conference, or bad user type\n");
        return -1;
      }
      sm->confJoinRequested = 1;
      char peer[sizeof sm->call.peerId + 1] = {};
      SM_LockCall();
      std::memcpy(peer, sm->call.peerId, sizeof sm->call.peerId);
      SM_UnlockCall();
      if (NET_SendRPDC_Ack(peer, kJoinCode, 'S', sm->sessionNonce, sm->sessionWord2) != 0) {
        LogWriteText("E/VUDA_VUDA : VUDA_CallControl : Call join MVS : cand't inform peer\n");
        return -1;
      }
      return 0;
    }
    case 0x4700: return CallControl(7, b, c);
    case 0x4800: return CallControl(8, b, c);
    case 0x4900: return CallControl(9, b, c);
    case 0x4710: PostAsServer(0x0114, 0, 0); return 0;
    case 0x4810: PostAsServer(0x0114, 0, 1); return 0;
    case 0x4910: PostAsServer(0x0114, 0, 2); return 0;
    case 0x4980:
    case 0x4990:
      LogWriteText("E/VUDA_VUDA : VUDA_CallControl : lock/unlock profile control deprecated !\n");
      return 0;
    case 0x4C00:
      if (sm->call.shareState == SHARESTATE_SENDING) {
        LogWriteText("E/VUDA_VUDA : VUDA_CallControl : share send already on going.\n");
        return -1;
      }
      if (sm->call.shareState == SHARESTATE_RECEIVING) {
        // The peer shares: ask it to stop; bit 7 starts ours when its stop arrives. A request
        // that never left must not wait for that stop.
        static const uint8_t kRemoteStop[3] = {'#', 0x20, 's'};
        if (oxsctp_send_data_channel(kRemoteStop, sizeof kRemoteStop, 1) != 0) return -1;
        sm->shareRequest = c | 0x80;
        return 0;
      }
      sm->shareRequest = c;
      return InConference() ? ConfOpcode(0x31, 5) : CallControl(12, b, c);
    case 0x4D00:
      if (sm->call.shareState == SHARESTATE_NONE) {
        LogWriteText("E/VUDA_VUDA : VUDA_CallControl : share not started.\n");
        return -1;
      }
      return InConference() ? ConfOpcode(0x32, 6) : CallControl(13, b, c);
    case 0x4E3B:
    case 0x4E3C:
    case 0x4E3D:
    case 0x4E3E:
      if (!RecordingControlAllowed("E/VUDA_VUDA : VUDA_CallControl : Record control not possible when not conf call host.\n",
                                   "E/VUDA_VUDA : VUDA_CallControl : Recording not enabled.\n"))
        return -1;
      return ConfOpcode(static_cast<uint8_t>(code & 0xFF), 7);
    default:
      LogWriteText("E/VUDA_VUDA : VUDA_CallControl : unknown control.\n");
      return -1;
  }
}

int VUDA_StartRecording(const char *url, int mode) {
  if (!RecordingControlAllowed("E/VUDA_VUDA : VUDA_StartRecording : Record start not possible when not conf call host.\n",
                               "E/VUDA_VUDA : VUDA_StartRecording : Recording not enabled.\n"))
    return -1;
  if (!url) return -1;
  if (std::strncmp(url, "jwt://", 6) == 0) return oxsctp_send_recording_jwt(url, mode) == 0 ? 0 : -1;
  return ConfResult(MVS_SendStartRecordCommand(SM_GetNextMVSSeq(), url, static_cast<uint8_t>(mode)), 9);
}

int VUDA_RecordingBookmark(const char *name) {
  return ConfResult(MVS_SendNamedBookmarkCommand(SM_GetNextMVSSeq(), name), 0x109);
}

int VUDA_ConfControl(int opcode, int value) {
  return ConfResult(MVS_SendControlCommand(SM_GetNextMVSSeq(), static_cast<uint8_t>(opcode), value), 10);
}

int VUDA_ChangeMultiplex(int flags, int layer1, int layer2) {
  if ((flags & 0x03) == 0x03 || (flags & 0x0C) == 0x0C) return -1;
  if ((flags & 0x30) && ((flags & 0x30) == 0x30 || (layer2 & 0xFF) < (layer1 & 0xFF))) return -1;
  char uid[VUDA_TEXT_LEN + 1];
  UserId(uid);
  return ConfResult(MVS_SendMultiplexSpec(SM_GetNextMVSSeq(), static_cast<uint8_t>(flags), static_cast<uint8_t>(layer1),
                                          static_cast<uint8_t>(layer2), uid, 0, 0, nullptr, nullptr, nullptr, 0),
                    11);
}

int VUDA_SetMirrorMode(int mode) {
  char uid[VUDA_TEXT_LEN + 1];
  UserId(uid);
  return ConfResult(
      MVS_SendMultiplexSpec(SM_GetNextMVSSeq(), 1, 1, 4, uid, mode, 0, nullptr, nullptr, nullptr, 0), 0x10B);
}

int VUDA_SwitchHost(int participant) {
  return ConfResult(MVS_SendSwitchHostCommand(SM_GetNextMVSSeq(), 1, static_cast<uint8_t>(participant)), 0xAC);
}

void VUDA_LogInCoredump(const char *text) { LogWrite("R/VUDA_VUDA : LogInCoredump:%s\n", text ? text : ""); }
