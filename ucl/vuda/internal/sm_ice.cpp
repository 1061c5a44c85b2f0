#include "vuda/internal/sm_ice.h"

#include <arpa/inet.h>

#include <cstring>

#include "app/LogStore.h"
#include "platform_dependent/src/pluginmac/network_util.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/oxce_engine.h"
#include "vuda/internal/state_machine.h"

namespace {
constexpr int kFingerprintOffset = 73;
constexpr int kFingerprintField = 160;
}  // namespace

// Body: IPv4 (4, network order), port (2, network order), priority (32-bit), type (byte).
int SMSDK_icecandidate(SMParam *, CommandSlot *slot) {
  LogWriteText("I/SM_VUDA : Msg : SMSDK_icecandidate");
  const uint8_t *b = slot->body;
  uint32_t ip;
  uint16_t port;
  uint32_t priority;
  std::memcpy(&ip, b, 4);
  std::memcpy(&port, b + 4, 2);
  std::memcpy(&priority, b + 6, 4);
  if (ip == 0xFFFFFFFFu) return 0;
  IceCandidate c{};
  c.type = b[10];
  c.priority = priority;
  auto *in = reinterpret_cast<sockaddr_in *>(&c.signalled);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = ip;
  in->sin_port = port;
  if (NET_ResolveCandidate(&c.signalled, &c.sending) != 0) c.sending = c.signalled;
  oxce_add_remote_candidate(&c);
  return 0;
}

// Body: ICE role (1), DTLS role (1), relay IPv4 (4), relay port (2), one byte not read,
// remote ufrag (32), remote password (32), then optionally the peer's DTLS fingerprint
// (160 bytes, NUL-padded, as we send ours). Slots come zeroed, so a shorter record reads as
// an empty fingerprint.
int SMSDK_iceendofcandidate(SMParam *sm, CommandSlot *slot) {
  LogWriteText("I/SM_VUDA : Msg : SMSDK_iceendofcandidate");
  const uint8_t *b = slot->body;
  char fingerprint[kFingerprintField + 1] = {};
  std::memcpy(fingerprint, b + kFingerprintOffset, kFingerprintField);
  OXCE_DtlsSetRole(b[1]);
  if (fingerprint[0] == '\0') {
    LogWriteText("I/SM_VUDA : SMSDK_iceendofcandidate: no remote DTLS fingerprint");
  } else if (OXCE_DtlsSetRemoteFingerprint(fingerprint) != 0) {
    LogWriteText("E/SM_VUDA : SMSDK_iceendofcandidate: unreadable remote DTLS fingerprint");
  }
  char ufrag[33] = {}, pwd[33] = {};
  std::memcpy(ufrag, b + 9, 32);
  std::memcpy(pwd, b + 41, 32);
  uint32_t relay;
  uint16_t port;
  std::memcpy(&relay, b + 2, 4);
  std::memcpy(&port, b + 6, 2);
  // A peer that asks for it gets its checks once the call is active.
  const int defer = (SM_CallFlags() & CALLFLAG_INCOMING) && (sm->call.remoteCaps & 0x100);
  oxce_remote_candidates_done(ufrag, pwd, b[0], ntohl(relay), port, b[1], defer);
  return 0;
}
