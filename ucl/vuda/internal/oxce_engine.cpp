#include "vuda/internal/oxce_engine.h"

#include "vuda/internal/network.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/rtp_media.h"

namespace {

void StunIn(const uint8_t *pkt, int len, int path, const struct sockaddr_storage *from) {
  oxce_handle_incoming_pkt(pkt, len, path, from);
}

// An unwrapped relay packet (DTLS, RTP, RTCP) goes through the receive path again.
void InnerIn(const uint8_t *pkt, int len, int path, const struct sockaddr_storage *from) {
  NET_BundlePacket(const_cast<uint8_t *>(pkt), len, path, from);
}

void ControlOut(int bytes) { NET_UpdateBWSControlOut(bytes); }

void IceTick() { oxce_check_retransmitter(); }

}  // namespace

void OXCE_AttachToEngine(void) {
  OxceHooks h = *oxce_default_hooks();
  h.sendStunDtls = NET_SendSTUNDTLS;
  h.deliverInner = InnerIn;
  h.controlOut = ControlOut;
  oxce_set_hooks(&h);
  NETMedia_Default()->targets.stun = StunIn;
  NET_Hooks n = *NET_GetHooks();
  n.iceTick = IceTick;
  n.iceInit = oxce_init;
  n.iceResolveCandidates = oxce_resolvecandidates;
  NET_SetHooks(&n);
}
