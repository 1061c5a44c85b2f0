// Joins the ICE agent to the engine: the network thread's ICE tick, set-up and candidate
// re-resolution, the receive path's STUN target, and the agent's own sends through the
// signalling tunnel and back into the receive path.
//
// It also owns the call's DTLS: the process-wide context and the one connection, created
// with each call's ICE set-up. Flights go out on the agent's chosen pair (retransmitted by
// the agent's retransmitter under one fixed key), received DTLS datagrams come from the
// receive path, OpenSSL's own handshake timer runs on the network thread's tick, and the
// exported keys reach the state machine as 0x3008 through the agent.
#pragma once

#include <cstdint>

// Idempotent; called before the state-machine thread starts.
void OXCE_AttachToEngine(void);

// ---- the call's DTLS ----
// Our certificate's sha-256 fingerprint ("AB:CD:..."), "" before the context exists.
const char *OXCE_LocalFingerprint(void);
// The role from the remote ICE parameters (1 server, 2 client), applied when the handshake
// starts.
int OXCE_DtlsSetRole(int role);
// The fingerprint the peer announced; NULL or "" when none was. -1 for an unreadable text
// (no certificate matches it then).
int OXCE_DtlsSetRemoteFingerprint(const char *fingerprint);
// 1 when the current connection checks the peer's certificate against an announced one.
int OXCE_DtlsRemoteFingerprintBound(void);
// The negotiated SRTP protection profile (srtp_session.h numbers); 0 before the handshake
// finished.
int OXCE_DtlsSrtpProfile(void);
// 0 idle, 1 handshake under way, 2 finished.
int OXCE_DtlsState(void);
// A new connection in place of the current one (full restart): the data channel is torn
// down, the peer's announced fingerprint binds the new connection too. -1 when it cannot be
// made.
int OXCE_DtlsRecreate(void);

// ---- application data (SCTP) ----
// What the data channel plugs in. Each entry may be NULL. appData and ready run on the
// network thread without DTLS's lock held; deinit when the call's ICE state is deleted.
struct OxceDataChannelHooks {
  void (*appData)(const uint8_t *data, int len);  // one decrypted SCTP packet
  void (*ready)(int role);                        // keys exported: the association may start
  void (*deinit)(void);
};
void OXCE_SetDataChannelHooks(const OxceDataChannelHooks *hooks);  // NULL: none
// One SCTP packet out as DTLS application data on the chosen pair (no retransmission).
int OXCE_DtlsSendData(const uint8_t *data, int len);
