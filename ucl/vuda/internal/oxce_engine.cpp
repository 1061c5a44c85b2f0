#include "vuda/internal/oxce_engine.h"

#include <atomic>
#include <mutex>
#include <string>

#include "vuda/internal/network.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/oxce_dtls.h"
#include "vuda/internal/rtp_media.h"

namespace {

DtlsContext g_dtlsContext;
DtlsConnection g_dtls;
// Every flight datagram sits in the agent's retransmitter under this key; an answer from
// the peer stops one of them.
constexpr uint8_t kFlightKey[12] = {'D', 'T', 'L', 'S', '-', 'F', 'L', 'I', 'G', 'H', 'T', 0};
constexpr int kFlightIntervalMs = 1000;
constexpr int kFlightMaxTries = 3;

// The fingerprint the peer announced for this call: a full restart's new connection is bound
// to it again (the peer keeps its certificate).
std::mutex g_fingerprintLock;
std::string g_remoteFingerprint;

std::mutex g_dcLock;  // the data channel's hooks change on its own thread
OxceDataChannelHooks g_dc{};

OxceDataChannelHooks DataChannel() {
  std::lock_guard<std::mutex> hold(g_dcLock);
  return g_dc;
}

void StunIn(const uint8_t *pkt, int len, int path, const struct sockaddr_storage *from) {
  oxce_handle_incoming_pkt(pkt, len, path, from);
}

// An unwrapped relay packet (DTLS, RTP, RTCP) goes through the receive path again.
void InnerIn(const uint8_t *pkt, int len, int path, const struct sockaddr_storage *from) {
  NET_BundlePacket(const_cast<uint8_t *>(pkt), len, path, from);
}

void ControlOut(int bytes) { NET_UpdateBWSControlOut(bytes); }

// The agent's retransmitter and OpenSSL's handshake timer both run on the engine's tick.
void IceTick() {
  oxce_check_retransmitter();
  oxce_dtls_handle_timeout(&g_dtls);
}

// ---- DTLS connection I/O ----

int DtlsSend(void *, const uint8_t *data, int len, int flight) {
  return oxce_send_to_chosen_pair(data, len, flight ? kFlightIntervalMs : 0, kFlightMaxTries, kFlightKey,
                                  sizeof kFlightKey);
}

void DtlsStopFlight(void *) { oxce_net_stop_retransmit(kFlightKey, sizeof kFlightKey); }

void DtlsAppData(void *, const uint8_t *data, int len) {
  const OxceDataChannelHooks dc = DataChannel();
  if (dc.appData) dc.appData(data, len);
}

void DtlsReady(void *, int role) {
  const OxceDataChannelHooks dc = DataChannel();
  if (dc.ready) dc.ready(role);
}

const DtlsIo kDtlsIo = {DtlsSend, DtlsStopFlight, DtlsAppData, DtlsReady, nullptr};

// ---- the agent's DTLS hooks ----

int DtlsInit(int (*srtpReady)(void)) { return oxce_dtls_init(&g_dtlsContext, srtpReady); }
void DtlsDeinit() { oxce_dtls_deinit(&g_dtlsContext); }

int DtlsCreate() {
  {
    std::lock_guard<std::mutex> hold(g_fingerprintLock);
    g_remoteFingerprint.clear();  // a new call: its end of candidates tells
  }
  oxce_dtls_destroy_cnx(&g_dtls);  // one left from an earlier call
  return oxce_dtls_create_cnx(&g_dtlsContext, &g_dtls, oxce.localKeys, oxce.remoteKeys, &kDtlsIo);
}

void DtlsDestroy() { oxce_dtls_destroy_cnx(&g_dtls); }
int DtlsGetState() { return g_dtls.state.load(); }
void DtlsSetState(int state) { g_dtls.state.store(state); }
void DtlsStartHandshake() { oxce_dtls_do_handshake(&g_dtls); }

void SctpDeinit() {
  const OxceDataChannelHooks dc = DataChannel();
  if (dc.deinit) dc.deinit();
}

void DtlsIn(const uint8_t *pkt, int len, int, const struct sockaddr_storage *) {
  oxce_dtls_handle_incoming_msg(pkt, len, &g_dtls);
}

// Before the media destination exists (it follows the keys), DTLS is taken from the peer's
// candidates: those the service signalled and those learned from authenticated checks.
int DtlsFromPeer(int path, const struct sockaddr_storage *from) {
  return path == 1 || (from && oxce_get_remote_candidate_from_addr(from) >= 0);
}

}  // namespace

void OXCE_AttachToEngine(void) {
  OxceHooks h = *oxce_default_hooks();
  h.sendStunDtls = NET_SendSTUNDTLS;
  h.deliverInner = InnerIn;
  h.controlOut = ControlOut;
  h.dtlsInit = DtlsInit;
  h.dtlsDeinit = DtlsDeinit;
  h.dtlsCreate = DtlsCreate;
  h.dtlsDestroy = DtlsDestroy;
  h.dtlsState = DtlsGetState;
  h.dtlsSetState = DtlsSetState;
  h.dtlsStartHandshake = DtlsStartHandshake;
  h.sctpDeinit = SctpDeinit;
  oxce_set_hooks(&h);
  NETMedia_Default()->targets.stun = StunIn;
  NETMedia_Default()->targets.dtls = DtlsIn;
  NETMedia_Default()->targets.dtlsFromPeer = DtlsFromPeer;
  NET_Hooks n = *NET_GetHooks();
  n.iceTick = IceTick;
  n.iceInit = oxce_init;
  n.iceResolveCandidates = oxce_resolvecandidates;
  NET_SetHooks(&n);
}

const char *OXCE_LocalFingerprint(void) { return g_dtlsContext.fingerprint; }

int OXCE_DtlsSetRole(int role) { return oxce_dtls_store_role(&g_dtls, role); }

int OXCE_DtlsSetRemoteFingerprint(const char *fingerprint) {
  {
    std::lock_guard<std::mutex> hold(g_fingerprintLock);
    g_remoteFingerprint = fingerprint ? fingerprint : "";
  }
  return oxce_dtls_set_remote_fingerprint(&g_dtls, fingerprint);
}

int OXCE_DtlsRemoteFingerprintBound(void) {
  std::lock_guard<std::mutex> hold(g_dtls.lock);
  return g_dtls.expectedFingerprint[0] != '\0';
}

int OXCE_DtlsSrtpProfile(void) { return oxce_dtls_get_srtp_profile(&g_dtls); }

int OXCE_DtlsState(void) { return g_dtls.state.load(); }

int OXCE_DtlsRecreate(void) {
  const OxceDataChannelHooks dc = DataChannel();
  if (dc.deinit) dc.deinit();
  std::string fingerprint;
  {
    std::lock_guard<std::mutex> hold(g_fingerprintLock);
    fingerprint = g_remoteFingerprint;
  }
  if (DtlsCreate() != 0) return -1;
  OXCE_DtlsSetRemoteFingerprint(fingerprint.c_str());
  return 0;
}

void OXCE_SetDataChannelHooks(const OxceDataChannelHooks *hooks) {
  std::lock_guard<std::mutex> hold(g_dcLock);
  g_dc = hooks ? *hooks : OxceDataChannelHooks{};
}

int OXCE_DtlsSendData(const uint8_t *data, int len) { return oxce_dtls_send_data_packet(&g_dtls, data, len); }
