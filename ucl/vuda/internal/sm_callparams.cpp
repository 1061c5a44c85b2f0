// The call's media parameters on the state-machine thread: SSRCs and payload types from the
// service, the SRTP sessions made from the DTLS-exported keys, the data channel's readiness,
// ICE and full restarts, the move into the conference server, and the start and stop of the
// audio, video and share services.
#include "vuda/internal/sm_callparams.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/codec/audio_service.h"
#include "vuda/codec/share_service.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/network.h"
#include "vuda/internal/network_service.h"
#include "vuda/internal/network_session.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/oxce_engine.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/srtp_session.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_records.h"

namespace {

constexpr uint32_t kJoinNetworkError = 37000;  // 0x9088
constexpr int kCnameMax = 16;

uint32_t U32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void MediaCB(VUDA_MediaCB_t cb, int code, int param) {
  if (cb) cb(code, param);
}

void PostCallStatus(int callId, int value) {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  if (!slot) return;
  CmdSlot_SetEvent(slot, CALL_STATUS, callId, value, nullptr);
  CB_Post(&g_MUCLS.call, slot);
}

StreamDescriptor &Stream(int index) { return NETMedia_Current()->streams[index]; }

// The inbound descriptors keep the primary SSRC as the remote one once it is known.
void Sticky(int index, uint32_t ssrc) {
  if (ssrc != 0) Stream(index).lastRemoteSsrc = ssrc;
}

uint8_t SendExtension(uint32_t x, bool on) { return x != 0 && on ? uint8_t(x << 4 | 2) : 0; }

void PrintCallParams(const uint8_t *b) {
  static const char *const kNames[6] = {"ain", "aou", "vin", "vou", "sin", "sou"};
  static const int kOrder[6] = {0, 2, 4, 1, 3, 5};  // ain vin sin aou vou sou
  LogWriteText("I/SM_VUDA : CallParameters:");
  LogWrite("I/SM_VUDA : webrtc\t\t%u", b[0]);
  for (int i : kOrder) {
    const uint32_t ssrc = U32(b + 1 + 4 * i);
    LogWrite("I/SM_VUDA : ssrc %s\t%u (%u)", kNames[i], ssrc, ntohl(ssrc));
  }
  LogWrite("I/SM_VUDA : payload a\t%u", b[25]);
  LogWrite("I/SM_VUDA : payload v\t%u", b[26]);
  LogWrite("I/SM_VUDA : payload s\t%u", b[27]);
}

// Remote ICE parameters of both restarts: relay IPv4 (4), port (2), priority (4), ufrag (32)
// at 10, password (32) at 42.
void ApplyRestartBody(const uint8_t *b) {
  char ufrag[33] = {}, pwd[33] = {};
  std::memcpy(ufrag, b + 10, 32);
  std::memcpy(pwd, b + 42, 32);
  NET_ResetEstimators();
  oxce_set_remote_credentials(ufrag, pwd);
  oxce_set_controlling(0);
}

void AddRestartCandidate(const uint8_t *b) {
  uint32_t ip;
  uint16_t port;
  std::memcpy(&ip, b, 4);
  std::memcpy(&port, b + 4, 2);
  if (ip == 0) return;
  IceCandidate c{};
  c.type = ICE_CAND_HOST;
  c.priority = U32(b + 6);
  auto *in = reinterpret_cast<sockaddr_in *>(&c.signalled);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = ip;
  in->sin_port = port;
  if (NET_ResolveCandidate(&c.signalled, &c.sending) != 0) c.sending = c.signalled;
  oxce_add_remote_candidate(&c);
}

void RestartChecksAndDecoders(bool webrtc) {
  oxce_form_candidate_pairs();
  oxce_connectivity_check();
  if (!webrtc) return;
  VID_ForceDecoderRestart();
  SHARE_ForceDecoderRestart();
}

int DirectionCode(int direction) {
  static const int kCodes[4] = {0, SEND, RECV, BOTH};
  return kCodes[direction & 3];
}

}  // namespace

// ---- call parameters ----

// Body: WebRTC flag (1), six 32-bit little-endian SSRCs (audio in, audio out, video in,
// video out, share in, share out), payload types audio, video, share (1 each), 60 bytes not
// read, CNAME (16) at 88, its length (1) at 104, the REMB sender SSRC (4) at 105.
int SMSDK_callparameters(SMParam *sm, CommandSlot *slot) {
  const uint8_t *b = slot->body;
  const uint8_t webrtc = b[0];
  LogWrite("I/SM_VUDA : SMSDK_callparameters webrtc: %u", webrtc);
  PrintCallParams(b);
  const uint32_t ain = U32(b + 1), aou = U32(b + 5), vin = U32(b + 9), vou = U32(b + 13);
  const uint32_t sin = U32(b + 17), sou = U32(b + 21);
  const uint8_t pa = b[25], pv = b[26], ps = b[27];
  const uint32_t x = sm->call.remoteCaps & 0xF;
  // RTX payload types (0x0142) may have come first: keep them.
  const uint8_t vrtx = Stream(SD_VIDEO_OUT).rtxPayloadType, srtx = Stream(SD_SHARE_OUT).rtxPayloadType;
  const uint32_t vin3 = Stream(SD_VIDEO_IN).ssrc3, sin3 = Stream(SD_SHARE_IN).ssrc3;
  NET_SetStream(SD_AUDIO_IN, ain, 0, 0, pa, 0, 0);
  NET_SetStream(SD_AUDIO_OUT, aou, 0, 0, pa, 0, 0);
  NET_SetStream(SD_VIDEO_IN, vin, vin + 1, vin3, pv, 0, uint8_t(x));
  NET_SetStream(SD_VIDEO_OUT, vou, vou + 1, vou + 2, pv, vrtx, SendExtension(x, true));
  NET_SetStream(SD_SHARE_IN, sin, 0, sin3, ps, 0, webrtc ? uint8_t(x) : 0);
  NET_SetStream(SD_SHARE_OUT, sou, 0, sou + 2, ps, srtx, SendExtension(x, webrtc != 0));
  NET_SetStream(SD_DC_IN, 0, 0, 0, 0, 0, 0);
  NET_SetStream(SD_DC_OUT, 0, 0, 0, 0, 0, 0);
  Sticky(SD_AUDIO_IN, ain);
  Sticky(SD_VIDEO_IN, vin);
  Sticky(SD_SHARE_IN, sin);
  NET_SetRembSender(U32(b + 105));
  VID_SetRTPExtHdrLen(sm->call.remoteCaps != 0 ? 8 : 0);
  sm->call.webrtcPeer = webrtc;
  NET_SetWebrtcCall(webrtc, webrtc || (sm->call.remoteCaps & 0x800));
  if (webrtc) MediaLog_WriteEvent('$', nullptr, 0);
  // The length byte comes from the service: never past the 16-byte field.
  char cname[kCnameMax + 1] = {};
  const int cnameLen = b[104] > kCnameMax ? kCnameMax : b[104];
  std::memcpy(cname, b + 88, size_t(cnameLen));
  for (int medium = MEDIUM_AUDIO; medium <= MEDIUM_VIDEO_RTX; ++medium) NET_SetCname(medium, cname);
  return 0;
}

// Body: video RTX receive SSRC (4), share RTX receive SSRC (4), RTX payload type (1).
int SMSDK_rtxparameters(SMParam *, CommandSlot *slot) {
  const uint8_t *b = slot->body;
  const uint32_t vrtx = U32(b), srtx = U32(b + 4);
  const uint8_t pt = b[8];
  LogWriteText("I/SM_VUDA : SMSDK_rtxparameters");
  LogWrite("I/SM_VUDA : ssrc RTX vin\t%x", vrtx);
  LogWrite("I/SM_VUDA : ssrc RTX sin\t%x", srtx);
  LogWrite("I/SM_VUDA : payload RTX\t%u", pt);
  auto keep = [](int index, uint32_t ssrc3, int rtxPt) {
    const StreamDescriptor &s = Stream(index);
    NET_SetStream(index, s.ssrc, s.ssrc2, ssrc3, s.payloadType, uint8_t(rtxPt < 0 ? s.rtxPayloadType : rtxPt),
                  s.extWord);
  };
  keep(SD_VIDEO_IN, vrtx, -1);
  keep(SD_SHARE_IN, srtx, -1);
  keep(SD_VIDEO_OUT, Stream(SD_VIDEO_OUT).ssrc3, pt);
  keep(SD_SHARE_OUT, Stream(SD_SHARE_OUT).ssrc3, pt);
  if (vrtx != 0) NET_SetNRKFThreshold(32);
  return 0;
}

// ---- SRTP sessions ----

// Body bytes 30..59: the peer's key block (unprotects what we receive); 60..89: ours.
int SMSDK_callparametersSRTP(SMParam *sm, CommandSlot *slot) {
  uint8_t *remote = slot->body + 30;
  uint8_t *local = slot->body + 60;
  struct Wipe {  // the keys leave the slot with this handler
    uint8_t *p;
    ~Wipe() { OPENSSL_cleanse(p, 60); }
  } wipe{remote};
  // Keys handed over as the call ended belong to no call: installed after its reset they
  // would refuse the next call's own keys (one hand-over per call).
  if (sm->call.srtpOn || SM_CallFlags() == 0) return 0;
  int profile = OXCE_DtlsSrtpProfile();
  if (profile == 0) profile = SRTP_PROFILE_AES128_CM_SHA1_80;
  SrtpSession *in = SrtpSession_Create(remote, kSrtpKeyBlockLen, profile, 0);
  if (!in) {
    LogWrite("E/SM_VUDA : SMSDK_callparametersSRTP: error while setting the incoming session parameters (%d)", -1);
    return 0;
  }
  for (int index : {SD_AUDIO_IN, SD_VIDEO_IN, SD_SHARE_IN, SD_DC_IN})
    SrtpSlot_Set(&Stream(index).srtp, SrtpSession_Ref(in));
  SrtpSession_Unref(in);
  static const struct {
    int index;
    const char *name;
  } kOut[] = {{SD_AUDIO_OUT, "audio"}, {SD_VIDEO_OUT, "video"}, {SD_SHARE_OUT, "share"}, {SD_DC_OUT, "dc"}};
  for (const auto &o : kOut) {
    if (NET_SetStreamKeys(o.index, local, kSrtpKeyBlockLen, profile) != 0) {
      LogWrite("E/SM_VUDA : SMSDK_callparametersSRTP: error while setting the %s outgoing session parameters (%d)",
               o.name, -1);
      return 0;
    }
  }
  // The data channel's sender reads it on its own thread.
  std::atomic_ref<decltype(sm->call.srtpOn)>(sm->call.srtpOn).store(1, std::memory_order_relaxed);
  NET_SetSrtpOn(1);
  NetOp_ShowtimeMedia(1);
  return 0;
}

int SMSDK_datachannelready(SMParam *sm, CommandSlot *) {
  // Likewise a channel that opened as the call ended: no status for it, and the next call's
  // own is still to come.
  if (sm->call.dcReady || SM_CallFlags() == 0) return 0;
  sm->call.dcReady = 1;
  PostCallStatus(sm->call.callId, sm->call.webrtcPeer ? CALLSTATUS_ACTIVE_WEBRTC : CALLSTATUS_ACTIVE_DRIVER);
  return 0;
}

// ---- restarts ----

int SMSDK_icerestart(SMParam *sm, CommandSlot *slot) {
  const uint8_t *b = slot->body;
  LogWriteText("I/SM_VUDA : Msg : SMSDK_icerestart");
  const bool webrtc = sm->call.webrtcPeer != 0;
  if (webrtc) {
    if (oxce_get_ice_state() != 0) {
      NetOp_ShowtimeMedia(0);
      NET_SetMediaDestination(0, nullptr, nullptr);
      oxce_set_ice_state(0);
    }
    oxce_reset_remote_candidates();
  } else {
    NET_SetMediaDestination(0, nullptr, nullptr);
    NET_SetMediaDestination(1, oxce_get_remote_relay_addr(), nullptr);
    oxce_keep_only_remote_relay();
  }
  ApplyRestartBody(b);
  AddRestartCandidate(b);
  RestartChecksAndDecoders(webrtc);
  return 0;
}

int SMSDK_fullrestart(SMParam *sm, CommandSlot *slot) {
  const uint8_t *b = slot->body;
  LogWriteText("I/SM_VUDA : Msg : SMSDK_fullrestart");
  if (!sm->call.webrtcPeer) {
    LogWriteText("E/SM_VUDA : SMSDK_fullrestart not allowed for non WebRTC calls");
    return 0;
  }
  NetOp_ShowtimeMedia(0);
  NET_SetMediaDestination(0, nullptr, nullptr);
  if (sm->call.srtpOn) {
    std::atomic_ref<decltype(sm->call.srtpOn)>(sm->call.srtpOn).store(0, std::memory_order_relaxed);
    NET_SetSrtpOn(0);
    // A sender or the receive path still inside a session holds its own reference: the
    // session goes when the last of them lets go, not after a guessed delay.
    for (int i = 0; i < SD_COUNT; ++i) {
      NET_SetStreamKeys(i, nullptr, 0, 0);
      NET_SetStream(i, 0, 0, 0, 0, 0, 0);
      Stream(i).lastRemoteSsrc = 0;
    }
  }
  oxce_reset_srtp();
  if (OXCE_DtlsRecreate() != 0) LogWriteText("E/VUDA_VUDA : SMSDK_fullrestart: Couldn't create a new DTLS connection");
  // The call's data-channel-ready flag stays: the page learns once per call that it is active.
  oxce_reset_remote_candidates();
  ApplyRestartBody(b);
  OXCE_DtlsSetRole(2);
  AddRestartCandidate(b);
  RestartChecksAndDecoders(true);
  return 0;
}

// ---- conference server ----

int SMSDK_joinmvs(SMParam *sm, CommandSlot *) {
  LogWriteText("I/SM_VUDA : Msg : SMSDK_joinmvs");
  if (NET_SendCommandCallControl(5, sm->call.callId, 255) != 0) {
    NetOp_PostNetworkError(nullptr, kJoinNetworkError);
    return 0;
  }
  if (sm->confJoinRequested) return 0;
  char peer[sizeof sm->call.peerId + 1] = {};
  std::memcpy(peer, sm->call.peerId, sizeof sm->call.peerId);
  if (NET_SendRPDC_Ack(peer, kJoinCode, 'S', sm->sessionNonce, sm->sessionWord2) != 0) {
    LogWriteText("E/VUDA_VUDA : SMSDK_joinmvs : Call join MVS : cand't inform peer");
    NetOp_PostNetworkError(nullptr, kJoinNetworkError);
    return 0;
  }
  PostCallStatus(sm->call.callId, CALLSTATUS_JOINMVS);
  return 0;
}

// ---- audio, video and share ----

int SMSDK_audstart(SMParam *sm, CommandSlot *slot) {
  if (sm->mpJoinPending) return 0;
  LogWrite("I/SM_VUDA : Msg : SMSDK_audstart %d", slot->body[0]);
  const int rate = sm->audioSamplingRate > 0 ? sm->audioSamplingRate : 48000;
  AU_SetupCodec(rate, 1, 20);
  AU_Start();
  const VUDA_MediaCB_t cb = VUDA_GetAudioCB();
  MediaCB(cb, AUDIO_FRAMELEN, rate / 50);
  MediaCB(cb, AUDIO_FREQ, rate);
  MediaCB(cb, AUDIO_START, 0);
  return 0;
}

int SMSDK_audstop(SMParam *, CommandSlot *) {
  LogWriteText("I/SM_VUDA : Msg : SMSDK_audstop");
  MediaCB(VUDA_GetAudioCB(), AUDIO_STOP, 0);
  AU_Stop();
  return 0;
}

// Body byte 0: the direction, 0 none, 1 send, 2 receive, 3 both.
int SMSDK_vidstart(SMParam *sm, CommandSlot *slot) {
  const int direction = slot->body[0] & 3;
  if (sm->mpJoinPending) {
    VID_PauseResume(0);
  } else {
    LogWrite("I/SM_VUDA : Msg : SMSDK_vidstart : %d", slot->body[0]);
    const int mode = SM_GetBroadcastMode() ? 2 : sm->call.inConference ? 1 : 0;
    if (VID_Start(direction, mode) != 0)
      LogWriteText("I/SM_VUDA : Msg : SMSDK_vidstart CMD_VIDEO_START decoder failed to start");
  }
  MediaCB(VUDA_GetVideoCB(), VIDEO_START, DirectionCode(direction));
  return 0;
}

int SMSDK_vidstop(SMParam *, CommandSlot *slot) {
  const int direction = slot->body[0] & 3;
  LogWrite("I/SM_VUDA : Msg : SMSDK_vidstop : %d", slot->body[0]);
  if (VID_Stop(direction) == 0) MediaCB(VUDA_GetVideoCB(), VIDEO_STOP, DirectionCode(direction));
  return 0;
}

// Body: codec (0 VP8, 1 H.264), then a byte that is only logged.
int SMSDK_vidsetup(SMParam *sm, CommandSlot *slot) {
  if (sm->mpJoinPending) return 0;
  LogWrite("I/SM_VUDA : Msg : SMSDK_vidsetup %d", slot->body[1]);
  VID_SetupCodec(slot->body[0]);
  return 0;
}

int SMSDK_vidprofile(SMParam *, CommandSlot *slot) {
  LogWrite("I/SM_VUDA : Msg : SMSDK_vidprofile => %d", slot->body[0]);
  MediaCB(VUDA_GetVideoCB(), VIDEO_PROFILE, slot->body[0]);
  return 0;
}

// Body byte 0: 0 this client receives, otherwise it sends.
int SMSDK_sharestart(SMParam *sm, CommandSlot *slot) {
  const bool sending = slot->body[0] != 0;
  LogWrite("I/SM_VUDA : Msg : SMSDK_sharestart : %d", slot->body[0]);
  const int transport = sm->call.webrtcPeer || (sm->call.remoteCaps & 0x800) ? 1 : 0;
  NET_SetWebrtcCall(sm->call.webrtcPeer, transport);
  NET_SetShareRemoveStreams();
  if (SHARE_Start(sending ? 1 : 0, 0, transport, SM_GetBroadcastMode() ? 1 : 0) != 0) {
    LogWriteText("I/SM_VUDA : Msg : SMSDK_sharestart failed to start");
    return 0;
  }
  sm->call.shareState = sending ? SHARESTATE_SENDING : SHARESTATE_RECEIVING;
  MediaCB(VUDA_GetShareCB(), SHARE_START, sm->call.shareState);
  if (sending) {
    // The peer learns what our share lets it do (remote control, annotations).
    const uint8_t caps[4] = {'#', uint8_t(sm->call.ownIndex << 4), 'P', uint8_t(sm->shareRequest)};
    oxsctp_send_data_channel(caps, sizeof caps, 1);
  }
  return 0;
}

int SMSDK_sharestop(SMParam *sm, CommandSlot *slot) {
  const bool sending = slot->body[0] != 0;
  LogWrite("I/SM_VUDA : Msg : SMSDK_sharestop : %d", slot->body[0]);
  MediaCB(VUDA_GetShareCB(), SHARE_STOP, sending ? SEND : RECV);
  SHARE_Stop();
  sm->call.shareState = SHARESTATE_NONE;
  // The peer stopped sharing while we asked to take over: ask now.
  if (!sending && (sm->shareRequest & 0x80)) {
    sm->shareRequest &= ~0x80;
    VUDA_CallControl(0x4C00, sm->call.callId, sm->shareRequest);
  }
  return 0;
}
