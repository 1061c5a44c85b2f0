#pragma once
// DTLS-SRTP for a call (RFC 5764): one process-wide context with a self-signed certificate,
// one connection per call over two memory BIOs. The engine moves every datagram itself, so
// OpenSSL never owns a socket. After the handshake the connection carries SCTP packets as
// application data.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>

struct DtlsContext {
  SSL_CTX *ctx;
  int (*srtpReady)(void);
  char fingerprint[96];  // sha-256, "AB:CD:..." upper case
};

// What a connection calls outside itself. A NULL entry does nothing.
struct DtlsIo {
  // One datagram for the chosen pair; flight 1 for handshake flights (retransmitted by the
  // agent until stopped), 0 for application data (SCTP retransmits by itself).
  int (*send)(void *user, const uint8_t *data, int len, int flight);
  // The peer answered: one flight retransmission can stop.
  void (*stopFlight)(void *user);
  // Decrypted application data (SCTP input). Called without the connection's lock.
  void (*appData)(void *user, const uint8_t *data, int len);
  // Keys exported: the data channel starts with this role. Called without the lock.
  void (*ready)(void *user, int role);
  void *user;
};

struct DtlsConnection {
  DtlsContext *context;
  BIO *readBio;
  BIO *writeBio;
  SSL *ssl;
  int role;            // 0 not set, 1 server, 2 client
  uint8_t *localKeys;  // SrtpKeyBlock (30 bytes): protects what we send
  uint8_t *remoteKeys;
  // 0 idle, 1 handshake under way, 2 finished. Read without the lock by the ICE agent, which
  // holds its own lock then (lock order: DTLS, then the agent).
  std::atomic<int> state;
  int srtpProfile;  // negotiated DTLS-SRTP profile id, 0 until the handshake finished
  int initialised;
  // The fingerprint the peer announced in signalling; empty: not provided.
  char expectedFingerprint[96];
  DtlsIo io;
  // The network thread and SCTP senders share the SSL object.
  std::mutex lock;
};

int oxce_dtls_init(DtlsContext *context, int (*srtpReady)(void));
// Adds one X.509 v3 extension (`nid`, OpenSSL's configuration text `value`) to `certificate`,
// which is its own issuer and subject. 1, or 0 when the extension cannot be made or added.
int add_ext(X509 *certificate, int nid, const char *value);
void oxce_dtls_deinit(DtlsContext *context);
const char *oxce_dtls_get_local_fingerprint(DtlsContext *context);

int oxce_dtls_create_cnx(DtlsContext *context, DtlsConnection *cnx, uint8_t localKeys[30], uint8_t remoteKeys[30],
                         const DtlsIo *io);
int oxce_dtls_destroy_cnx(DtlsConnection *cnx);
int oxce_dtls_set_role(DtlsConnection *cnx, int role);
// Stores the role the remote ICE parameters gave (under the connection's lock); the
// handshake applies it when it starts. -1 once the handshake has started: the role stays.
int oxce_dtls_store_role(DtlsConnection *cnx, int role);
// The negotiated SRTP protection profile (1 AES128_CM_SHA1_80, 2 AES128_CM_SHA1_32); 0 before
// the handshake finished.
int oxce_dtls_get_srtp_profile(DtlsConnection *cnx);
// Before the handshake: the peer's announced sha-256 fingerprint (NULL or "": not provided,
// logged and any certificate accepted). -1 for a text that is not a fingerprint: no
// certificate matches then.
int oxce_dtls_set_remote_fingerprint(DtlsConnection *cnx, const char *fingerprint);
int oxce_dtls_do_handshake(DtlsConnection *cnx);
int oxce_dtls_handle_incoming_msg(const uint8_t *data, int len, DtlsConnection *cnx);
int oxce_dtls_send_data_packet(DtlsConnection *cnx, const uint8_t *data, int len);
// The handshake's own timer: resends the last flight when OpenSSL's timeout has expired.
// Returns the microseconds until the next timeout, -1 when no timer runs.
long oxce_dtls_handle_timeout(DtlsConnection *cnx);

// Copies the datagram's valid records to `out` (room for `len` bytes) and returns their
// length: whole records of a known type and version whose protected bodies (epoch not 0)
// have at least `protectedMinimum` bytes. A header cut short or a length past the datagram
// ends the walk.
int oxce_dtls_valid_records(const uint8_t *data, int len, int protectedMinimum, uint8_t *out);

// Splits pending write-BIO bytes into datagrams of whole DTLS records, at most 1024 bytes
// each unless a single record is longer. Writes up to `max` datagram lengths into `lengths`;
// returns the count, -1 when the bytes do not end on a record boundary or `max` is short.
int oxce_dtls_cut_flight(const uint8_t *data, int len, int *lengths, int max);
