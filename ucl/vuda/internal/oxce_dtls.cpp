/*
 * Runs a DTLS handshake over in-memory BIOs, so datagrams come in through
 * oxce_dtls_handle_incoming_msg and leave through the callbacks in the connection's io table. A
 * context is set up first with the process-wide certificate, then a connection is created, given
 * its role and the peer's fingerprint, and started with oxce_dtls_do_handshake. The connection's
 * state goes from 0 (idle) to 1 (handshaking) to 2 (finished); at 2 the SRTP keys are exported
 * into buffers the caller supplied, and later records are decrypted and passed on as application
 * data. The connection's mutex guards the SSL object and these fields. Sending happens with it
 * held, while the ready and application data callbacks run after its release.
 */
#include "vuda/internal/oxce_dtls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/LogStore.h"

namespace {

// The certificate and its key live beside the process-wide context.
X509 *dtlsCertificate = nullptr;
// mkcert sets certificate and key together or leaves both alone, and oxce_dtls_deinit clears both,
// so testing dtlsCertificate for null is enough to know whether the pair exists.
EVP_PKEY *dtlsKey = nullptr;

// Upper limit in bytes for records grouped into one datagram of a flight. A single record above it
// still goes out whole, in a datagram of its own.
constexpr int kFlightDatagram = 1024;
// Type (1), version (2), epoch (2), sequence number (6) and body length (2); the length therefore
// sits in bytes 11 and 12.
constexpr int kRecordHeader = 13;
// Two 16-byte keys and two 14-byte salts: 2 * 16 + 2 * 14 = 60.
constexpr int kKeyMaterial = 60;
// What the read BIO may hold before the handshake starts: a few flights, not a flood.
constexpr size_t kEarlyBytes = 65536;

// Writes three characters for each byte, the last one being the NUL, so `out` needs 3 * len bytes:
// 96 for a 32-byte digest. An empty digest still needs one byte for the NUL.
void fingerprint_text(const uint8_t *digest, unsigned len, char *out) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned i = 0; i < len; ++i) {
    out[i * 3] = hex[digest[i] >> 4];
    out[i * 3 + 1] = hex[digest[i] & 15];
    out[i * 3 + 2] = i + 1 < len ? ':' : '\0';
  }
  if (len == 0) out[0] = '\0';
}

// Anything but a 32-byte digest is refused, which is what keeps the text within the 96 bytes of
// `out`. On failure `out` is left unwritten.
int certificate_fingerprint(X509 *certificate, char out[96]) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &len) != 1 || len != 32) return -1;
  fingerprint_text(digest, len, out);
  return 0;
}

const char *ssl_error_kind(int kind) {
  // The position in the table is OpenSSL's numeric value of the error, so the order must not
  // change.
  static const char *const kinds[] = {"SSL_ERROR_NONE",        "SSL_ERROR_SSL",         "SSL_ERROR_WANT_READ",
                                      "SSL_ERROR_WANT_WRITE",  "SSL_ERROR_WANT_X509_LOOKUP", "SSL_ERROR_SYSCALL",
                                      "SSL_ERROR_ZERO_RETURN", "SSL_ERROR_WANT_CONNECT", "SSL_ERROR_WANT_ACCEPT"};
  return kind >= 0 && kind <= 8 ? kinds[kind] : "Unexpected error message";
}

// Only logs; the caller decides what the failure means. It also runs when a handshake step is
// merely waiting for the peer's next flight, because SSL_do_handshake returns less than 1 then
// too. The loop empties the thread's error queue, so no entry is left to be mistaken for the
// failure of a later call.
void oxce_handle_ssl_error(SSL *ssl, int ret) {
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    LogWrite("E/VUDA_VUDA : oxce_handle_ssl_error: Error queue: %s\n", text);
  }
  LogWrite("E/VUDA_VUDA : Error: %s\n", ssl_error_kind(SSL_get_error(ssl, ret)));
}

void dtls_callback(const SSL *ssl, int where, int value) {
  if (SSL_get_ex_data(ssl, 0) == nullptr) {
    LogWriteText("E/VUDA_VUDA : dtls_callback: No DTLS session related\n");
    return;
  }
  if (where & SSL_CB_ALERT) LogWrite("I/VUDA_VUDA : dtls_callback: DTLS ALERT: %s.\n", SSL_alert_desc_string_long(value));
}

// Self-signed certificates never verify against a store; the peer is bound by the
// fingerprint it announced in signalling instead (RFC 5763).
int verify_callback(int, X509_STORE_CTX *store) {
  // Only the leaf certificate, at depth 0, is compared with the announced fingerprint; the result
  // for any other certificate in the chain is passed over.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  // The store leads to its SSL object, and ex-data slot 0 of that to the connection, as
  // oxce_dtls_create_cnx stored it. Without a connection there is nothing to compare with, so the
  // certificate is rejected.
  SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *cnx = ssl ? static_cast<DtlsConnection *>(SSL_get_ex_data(ssl, 0)) : nullptr;
  if (cnx == nullptr) return 0;
  if (cnx->expectedFingerprint[0] == '\0') {
    LogWriteText("I/VUDA_VUDA : verify_callback: No remote fingerprint, certificate accepted.\n");
    return 1;
  }
  char seen[96];
  X509 *certificate = X509_STORE_CTX_get_current_cert(store);
  // The comparison ignores case because the peer may announce lower-case hex digits while ours are
  // upper case. The mark "-" that oxce_dtls_set_remote_fingerprint leaves for an unreadable text
  // differs from every real fingerprint and so fails here.
  if (certificate == nullptr || certificate_fingerprint(certificate, seen) != 0 ||
      strcasecmp(seen, cnx->expectedFingerprint) != 0) {
    LogWriteText("E/VUDA_VUDA : verify_callback: Remote fingerprint mismatch.\n");
    return 0;
  }
  return 1;
}

// Makes a self-signed certificate valid for `days` days from now. A key already in *keyOut is
// reused, otherwise a P-256 key is generated. Returns 1 and hands both to the caller, or returns 0
// with both outputs untouched.
int mkcert(X509 **certificateOut, EVP_PKEY **keyOut, int days) {
  EVP_PKEY *key = *keyOut ? *keyOut : EVP_EC_gen("P-256");
  X509 *certificate = X509_new();
  uint32_t serial = 0;
  bool ok = key != nullptr && certificate != nullptr && RAND_bytes(reinterpret_cast<uint8_t *>(&serial), 4) == 1;
  X509_NAME *name = ok ? X509_get_subject_name(certificate) : nullptr;
  // The chain stops at the first step that fails. Version 2 is the encoded value for X.509 v3, and
  // the mask keeps the serial number within 31 bits, so it is not negative. Signing must stay
  // last, since the signature covers all the fields set before it.
  ok = ok && X509_set_version(certificate, 2) == 1 &&
       ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(serial & 0x7fffffff)) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(certificate), 0) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(certificate), 60L * 60 * 24 * days) != nullptr &&
       X509_set_pubkey(certificate, key) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("veskcloud"), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(certificate, name) == 1 && X509_sign(certificate, key, EVP_sha256()) > 0;
  if (!ok) {
    LogWriteText("E/VUDA_VUDA : mkcert: An error occured.\n");
    X509_free(certificate);
    // A key that was passed in still belongs to the caller; only one generated here is released.
    if (key != *keyOut) EVP_PKEY_free(key);
    return 0;
  }
  *certificateOut = certificate;
  *keyOut = key;
  return 1;
}

// Sends what OpenSSL left in the write BIO. Lock held.
void send_pending(DtlsConnection *cnx, int flight) {
  // The memory BIO joins everything OpenSSL wrote into one run of bytes, so the datagram
  // boundaries are lost. With `flight` set they are rebuilt by oxce_dtls_cut_flight; otherwise the
  // bytes go out in one piece. The flag is also handed to io.send as its last argument. That
  // callback runs under the connection's lock, which is not recursive, so it must not call a
  // function here that takes the lock.
  int pending = static_cast<int>(BIO_ctrl_pending(cnx->writeBio));
  if (pending <= 0) return;
  std::vector<uint8_t> bytes(pending);
  int got = BIO_read(cnx->writeBio, bytes.data(), pending);
  // The bytes have already left the BIO at this point, so without a send callback they are dropped
  // rather than kept for later.
  if (got <= 0 || cnx->io.send == nullptr) return;
  if (!flight) {
    cnx->io.send(cnx->io.user, bytes.data(), got, 0);
    return;
  }
  int lengths[64];
  int count = oxce_dtls_cut_flight(bytes.data(), got, lengths, 64);
  if (count < 0) {  // not whole records: still send, in one piece
    lengths[0] = got;
    count = 1;
  }
  int offset = 0;
  for (int i = 0; i < count; ++i) {
    cnx->io.send(cnx->io.user, bytes.data() + offset, lengths[i], 1);
    offset += lengths[i];
  }
}

// Like io.send, this callback runs with the connection's lock held.
void stop_flight(DtlsConnection *cnx) {
  if (cnx->io.stopFlight) cnx->io.stopFlight(cnx->io.user);
}

// Handshake finished: export and split the keys. Lock held; returns 1 when the callbacks run.
int finish_handshake(DtlsConnection *cnx) {
  LogWriteText("I/VUDA_VUDA : oxce_dtls_handle_handshake_msg: DTLS established\n");
  // The state moves to 2 before the keys are exported, so it stays 2 even when the export fails.
  // The result is 1 with the keys in place, 0 without a peer certificate and -1 when the export
  // fails; only 1 leads to run_ready.
  cnx->state = 2;
  stop_flight(cnx);
  X509 *peer = SSL_get1_peer_certificate(cnx->ssl);
  if (peer == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_handle_handshake_msg: No remote certificate??\n");
    return 0;
  }
  X509_free(peer);
  const SRTP_PROTECTION_PROFILE *profile = SSL_get_selected_srtp_profile(cnx->ssl);
  cnx->srtpProfile = profile ? static_cast<int>(profile->id) : 0;
  uint8_t material[kKeyMaterial];
  static const char label[] = "EXTRACTOR-dtls_srtp";
  // The label is passed without its terminating NUL, and no context value is used. Both ends must
  // use exactly this label and length, or they derive different keys.
  if (SSL_export_keying_material(cnx->ssl, material, sizeof material, label, sizeof label - 1, nullptr, 0, 0) != 1) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_handle_handshake_msg: Couldn't extract SRTP keying material\n");
    return -1;
  }
  LogWriteText("I/VUDA_VUDA : oxce_dtls_handle_handshake_msg: Got SRTP keys\n");
  // client key | server key | client salt | server salt
  const uint8_t *clientKey = material, *serverKey = material + 16;
  // The offsets follow from the sizes: keys at 0 and 16, salts at 32 and 46, and 46 + 14 = 60.
  const uint8_t *clientSalt = material + 32, *serverSalt = material + 46;
  // Each side encrypts with its own half: a client takes the client key and salt as local and the
  // server's as remote, a server the reverse. Any role but 1 counts as client, matching
  // oxce_dtls_set_role. In each 30-byte block the key fills bytes 0 to 15 and the salt bytes 16 to
  // 29.
  bool client = cnx->role != 1;
  memcpy(cnx->localKeys, client ? clientKey : serverKey, 16);
  memcpy(cnx->localKeys + 16, client ? clientSalt : serverSalt, 14);
  memcpy(cnx->remoteKeys, client ? serverKey : clientKey, 16);
  memcpy(cnx->remoteKeys + 16, client ? serverSalt : clientSalt, 14);
  // Wipes the stack copy, leaving the keys only in the caller's two blocks; a plain memset on a
  // dying buffer could be optimised away.
  OPENSSL_cleanse(material, sizeof material);
  return 1;
}

// Must be called without the connection's lock, because the callbacks may send through this same
// connection. The context's srtpReady comes first, then the connection's own ready with the role.
void run_ready(DtlsConnection *cnx) {
  LogWrite("I/VUDA_VUDA : oxce_dtls_handle_handshake_msg: Calling SRTP Callback %p\n",
           reinterpret_cast<void *>(cnx->context->srtpReady));
  if (cnx->context->srtpReady) cnx->context->srtpReady();
  if (cnx->io.ready) cnx->io.ready(cnx->io.user, cnx->role);
}

}  // namespace

// Groups whole records into datagrams of at most 1024 bytes and returns the number of groups.
// Records of 600, 300 and 200 bytes give 900 and 200, since 900 + 200 would pass the limit. Empty
// input gives 0. A cut-off header, a length past the end of the data or more than `max` groups
// gives -1.
int oxce_dtls_cut_flight(const uint8_t *data, int len, int *lengths, int max) {
  int count = 0, offset = 0, current = 0;
  while (offset < len) {
    if (len - offset < kRecordHeader) return -1;
    int record = kRecordHeader + (data[offset + 11] << 8 | data[offset + 12]);
    if (record > len - offset) return -1;
    // The test for current > 0 keeps an empty group from being written when the very first record
    // is larger than the limit.
    if (current > 0 && current + record > kFlightDatagram) {
      if (count == max) return -1;
      lengths[count++] = current;
      current = 0;
    }
    current += record;
    offset += record;
  }
  if (current > 0) {
    if (count == max) return -1;
    lengths[count++] = current;
  }
  return count;
}

int add_ext(X509 *certificate, int nid, const char *value) {
  if (certificate == nullptr || value == nullptr) return 0;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return 0;
  // X509_add_ext stores a copy, so the extension built here is freed whether or not the call
  // succeeds.
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  return added == 1 ? 1 : 0;
}

// Returns 0 on success and -1 on failure. After a failure past SSL_CTX_new, context->ctx stays
// allocated until oxce_dtls_deinit frees it.
int oxce_dtls_init(DtlsContext *context, int (*srtpReady)(void)) {
  LogWriteText("I/VUDA_VUDA : oxce_dtls_init: Entering.\n");
  if (context == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_init: Invalid parameter.\n");
    return -1;
  }
  context->srtpReady = srtpReady;
  context->fingerprint[0] = '\0';
  // DTLS_method serves both ends, so one context fits whichever role a connection is given later.
  context->ctx = SSL_CTX_new(DTLS_method());
  if (context->ctx == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_init: SSL_CTX_new failed.\n");
    return -1;
  }
  SSL_CTX *ctx = context->ctx;
  // The result is not tested here because a failure leaves dtlsCertificate null, which the check
  // before SSL_CTX_use_certificate catches.
  if (dtlsCertificate == nullptr) mkcert(&dtlsCertificate, &dtlsKey, 365);  // one per process
  if (SSL_CTX_set1_groups_list(ctx, "P-256") != 1)
    LogWriteText("E/VUDA_VUDA : oxce_dtls_init: EC_KEY_new_by_curve_name\n");
  // Both flags matter in the server role: the first makes it ask the client for a certificate, the
  // second ends the handshake when none is sent. Without a certificate there would be no
  // fingerprint to compare.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
  // OpenSSL returns 0 on success here.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32") != 0) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_init: SSL_CTX_set_tlsext_use_srtp failed.\n");
    return -1;
  }
  if (dtlsCertificate == nullptr || SSL_CTX_use_certificate(ctx, dtlsCertificate) != 1) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_init: SSL_CTX_use_certificate error\n");
    return -1;
  }
  if (SSL_CTX_use_PrivateKey(ctx, dtlsKey) != 1) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_init: SSL_CTX_use_PrivateKey error\n");
    return -1;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_init: SSL_CTX_check_private_key error\n");
    return -1;
  }
  X509 *own = SSL_CTX_get0_certificate(ctx);
  if (own == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_init: Error reading certificate...\n");
    return -1;
  }
  // Taken from the certificate the context will actually present, so the announced text and the
  // handshake agree.
  if (certificate_fingerprint(own, context->fingerprint) != 0) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_init: Error converting X509 structure...\n");
    return -1;
  }
  LogWrite("I/VUDA_VUDA : Fingerprint of our certificate: %s\n", context->fingerprint);
  if (SSL_CTX_set_cipher_list(ctx, "ALL:!SHA256:!SHA384:!aPSK:!ECDSA+SHA1:!ADH:!LOW:!EXP:!MD5:!aNULL") != 1) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_init: SSL_CTX_set_cipher_list error\n");
    return -1;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return 0;
}

// Also drops the process-wide certificate and key. The next oxce_dtls_init generates a new pair,
// so a fingerprint announced earlier no longer applies. The free functions accept null, so a
// second call does nothing more.
void oxce_dtls_deinit(DtlsContext *context) {
  LogWriteText("I/VUDA_VUDA : oxce_dtls_deinit: Entering.\n");
  if (context == nullptr) return;
  SSL_CTX_free(context->ctx);
  context->ctx = nullptr;
  X509_free(dtlsCertificate);
  dtlsCertificate = nullptr;
  EVP_PKEY_free(dtlsKey);
  dtlsKey = nullptr;
}

const char *oxce_dtls_get_local_fingerprint(DtlsContext *context) {
  if (context == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_get_local_fingerprint: Invalid parameter.\n");
    return nullptr;
  }
  // Points into the context, so it is valid as long as the context is, and the next oxce_dtls_init
  // overwrites it.
  return context->fingerprint;
}

// The connection must be new or destroyed, since its SSL pointer is overwritten. The two key
// blocks are kept as pointers and written when the handshake finishes, so they must outlive the
// connection. Role and fingerprint are reset here and therefore have to be set afterwards.
int oxce_dtls_create_cnx(DtlsContext *context, DtlsConnection *cnx, uint8_t localKeys[30], uint8_t remoteKeys[30],
                         const DtlsIo *io) {
  LogWriteText("I/VUDA_VUDA : oxce_dtls_create_cnx: Entering.\n");
  if (context == nullptr || context->ctx == nullptr || cnx == nullptr || localKeys == nullptr ||
      remoteKeys == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_create_cnx: SSL_new failed.\n");
    return -1;
  }
  std::lock_guard<std::mutex> hold(cnx->lock);
  cnx->context = context;
  cnx->role = 0;
  cnx->state = 0;
  cnx->srtpProfile = 0;
  cnx->localKeys = localKeys;
  cnx->remoteKeys = remoteKeys;
  cnx->expectedFingerprint[0] = '\0';
  cnx->io = io ? *io : DtlsIo{};
  cnx->ssl = SSL_new(context->ctx);
  if (cnx->ssl == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_create_cnx: SSL_new failed.\n");
    return -1;
  }
  // Slot 0 is how verify_callback and dtls_callback get from the SSL object back to the
  // connection.
  SSL_set_ex_data(cnx->ssl, 0, cnx);
  SSL_set_info_callback(cnx->ssl, dtls_callback);
  cnx->readBio = BIO_new(BIO_s_mem());
  // The write BIO is only tried when the read BIO exists, so a null writeBio covers the failure of
  // either.
  cnx->writeBio = cnx->readBio ? BIO_new(BIO_s_mem()) : nullptr;
  if (cnx->writeBio == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_create_cnx: BIO_new failed.\n");
    if (cnx->readBio && BIO_free(cnx->readBio) != 1)
      LogWriteText("E/VUDA_VUDA : oxce_dtls_create_cnx: BIO_free failed for readbio.\n");
    SSL_free(cnx->ssl);
    cnx->ssl = nullptr;
    cnx->readBio = nullptr;
    return -1;
  }
  // An empty memory BIO reports a retry, not an end of data.
  BIO_set_mem_eof_return(cnx->readBio, -1);
  BIO_set_mem_eof_return(cnx->writeBio, -1);
  // Ownership of both BIOs passes to the SSL object. The pointers kept in the connection are
  // borrowed and must not be freed separately from here on.
  SSL_set_bio(cnx->ssl, cnx->readBio, cnx->writeBio);
  SSL_set_mode(cnx->ssl, SSL_MODE_AUTO_RETRY);
  SSL_set_read_ahead(cnx->ssl, 1);
  cnx->initialised = 1;
  return 0;
}

int oxce_dtls_destroy_cnx(DtlsConnection *cnx) {
  LogWriteText("I/VUDA_VUDA : oxce_dtls_destroy_cnx: Entering.\n");
  if (cnx == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_destroy_cnx: Invalid parameter.\n");
    return -1;
  }
  std::lock_guard<std::mutex> hold(cnx->lock);
  cnx->initialised = 0;
  if (cnx->ssl) {
    // The peer is told (close_notify) while the call's pair still carries our datagrams.
    if (SSL_is_init_finished(cnx->ssl)) {
      // Only our close_notify is produced; the peer's answer is not awaited. It lands in the write
      // BIO, so send_pending must run before SSL_free releases that BIO.
      SSL_shutdown(cnx->ssl);
      send_pending(cnx, 0);
    }
    ERR_clear_error();
    SSL_free(cnx->ssl);  // frees both BIOs
    cnx->ssl = nullptr;
  }
  cnx->readBio = cnx->writeBio = nullptr;
  return 0;
}

// Takes no lock, because oxce_dtls_do_handshake calls it with the lock already held and locking
// again would deadlock. Any role other than 1 is set up as client.
int oxce_dtls_set_role(DtlsConnection *cnx, int role) {
  cnx->role = role;
  if (role == 1) {
    LogWriteText("I/VUDA_VUDA : oxce_dtls_set_role: SERVER\n");
    if (cnx->ssl) SSL_set_accept_state(cnx->ssl);
  } else {
    LogWriteText("I/VUDA_VUDA : oxce_dtls_set_role: CLIENT\n");
    if (cnx->ssl) SSL_set_connect_state(cnx->ssl);
  }
  return 0;
}

int oxce_dtls_store_role(DtlsConnection *cnx, int role) {
  if (cnx == nullptr) return -1;
  std::lock_guard<std::mutex> hold(cnx->lock);
  // Once the handshake runs, its role also decides how the exported keys are split.
  if (cnx->state != 0) return -1;
  // Only noted here; the SSL object learns the role when the handshake starts. A non-zero role is
  // also what lets oxce_dtls_handle_incoming_msg keep records that arrive before that, so it
  // should be stored early.
  cnx->role = role;
  return 0;
}

int oxce_dtls_get_srtp_profile(DtlsConnection *cnx) {
  if (cnx == nullptr) return 0;
  std::lock_guard<std::mutex> hold(cnx->lock);
  return cnx->srtpProfile;
}

// Has to run before the handshake, since verify_callback reads the text while the handshake is
// under way. Returns -1 for a text that is not a fingerprint of 32 bytes.
int oxce_dtls_set_remote_fingerprint(DtlsConnection *cnx, const char *fingerprint) {
  if (cnx == nullptr) return -1;
  std::lock_guard<std::mutex> hold(cnx->lock);
  cnx->expectedFingerprint[0] = '\0';
  if (fingerprint == nullptr || fingerprint[0] == '\0') return 0;
  // 32 hex pairs joined by ':'. A text that is announced but unreadable binds the peer to
  // nothing it can present: the mark matches no certificate.
  bool readable = strnlen(fingerprint, 96) == 95;
  for (int i = 0; readable && i < 95; ++i) {
    // Counting from 0, colons stand at 2, 5 and so on up to 92, and the last index, 94, is a hex
    // digit.
    bool colon = i % 3 == 2;
    if (colon ? fingerprint[i] != ':' : !isxdigit(static_cast<unsigned char>(fingerprint[i]))) readable = false;
  }
  if (!readable) {
    memcpy(cnx->expectedFingerprint, "-", 2);
    return -1;
  }
  // 95 characters and the NUL, which the length test above has shown to be there.
  memcpy(cnx->expectedFingerprint, fingerprint, 96);
  return 0;
}

// The first call fixes the role and starts the handshake, which also consumes records kept in the
// read BIO, such as a ClientHello that reached a server early. Later calls only send what is
// pending. Store the role first: with role 0 the start is made as client, but incoming records are
// not processed. A result of 0 does not mean that the handshake is complete.
int oxce_dtls_do_handshake(DtlsConnection *cnx) {
  if (cnx == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_do_handshake: Invalid parameter.\n");
    return -1;
  }
  std::lock_guard<std::mutex> hold(cnx->lock);
  if (!cnx->initialised || cnx->ssl == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_do_handshake: not initialized\n");
    return -1;
  }
  if (cnx->state == 0) {
    oxce_dtls_set_role(cnx, cnx->role);
    cnx->state = 1;
    int ret = SSL_do_handshake(cnx->ssl);
    if (ret < 1) oxce_handle_ssl_error(cnx->ssl, ret);
  }
  send_pending(cnx, 1);
  return 0;
}

namespace {

// The smallest body a protected record can have with `cipher`: a shorter one is not a
// record of the connection, whatever its MAC. OpenSSL 3 takes an AEAD record shorter than
// its explicit nonce and tag as a fatal error, so such records never reach it.
int protected_minimum(const SSL_CIPHER *cipher) {
  // Before the cipher is known: every record protected during the handshake is a Finished
  // message (24 bytes of plaintext and the protection).
  if (cipher == nullptr) return 24;
  const int nid = SSL_CIPHER_get_cipher_nid(cipher);
  // An AES-GCM cipher gives 8 + 16 = 24 bytes, a CCM8 cipher 8 + 8 = 16.
  if (SSL_CIPHER_is_aead(cipher)) {
    if (nid == NID_chacha20_poly1305) return 16;  // tag only
    const char *name = SSL_CIPHER_get_name(cipher);
    const bool shortTag = name != nullptr && strstr(name, "CCM8") != nullptr;
    return 8 + (shortTag ? 8 : 16);  // explicit nonce and tag
  }
  const EVP_CIPHER *evp = EVP_get_cipherbynid(nid);
  const EVP_MD *md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  const int block = evp ? EVP_CIPHER_get_block_size(evp) : 1;
  // AES-CBC with SHA-1 gives 16 + 20 + 1 = 37. A cipher with block size 1 has neither IV nor
  // padding, so only the MAC counts.
  const int mac = md ? EVP_MD_get_size(md) : 0;
  // CBC: explicit IV, then MAC and at least one padding byte (or, MAC after encryption,
  // a block and the MAC).
  return block > 1 ? block + mac + 1 : mac;
}

}  // namespace

// Copies the acceptable records to `out`, which needs room for `len` bytes, and returns their
// total size. With a minimum of 24, a datagram holding an epoch 1 record with a 5-byte body (18
// bytes) and one with a 40-byte body (53 bytes) yields 53: the first is skipped, the second kept.
int oxce_dtls_valid_records(const uint8_t *data, int len, int protectedMinimum, uint8_t *out) {
  int kept = 0;
  for (int offset = 0; offset < len;) {
    // A header cut short or a length past the datagram: the rest has no record boundary.
    if (len - offset < kRecordHeader) break;
    const uint8_t *r = data + offset;
    const int body = r[11] << 8 | r[12];
    if (body > len - offset - kRecordHeader) break;
    const int record = kRecordHeader + body;
    // Advanced before the checks, so that each `continue` skips just this record and goes on with
    // the next.
    offset += record;
    // Change cipher spec, alert, handshake, application data; DTLS 1.0 or 1.2.
    if (r[0] < 20 || r[0] > 23 || r[1] != 0xFE || (r[2] != 0xFF && r[2] != 0xFD)) continue;
    // Bytes 3 and 4 hold the epoch. Epoch 0 is the unprotected start of the handshake, so the
    // minimum size does not apply there.
    const bool protectedEpoch = r[3] != 0 || r[4] != 0;
    if (protectedEpoch && body < protectedMinimum) continue;
    if (!protectedEpoch && r[0] == 23) continue;  // application data is never in the clear
    memmove(out + kept, r, static_cast<size_t>(record));
    kept += record;
  }
  return kept;
}

namespace {

int handle_handshake_msg(const uint8_t *data, int len, DtlsConnection *cnx, int *ready) {
  if (SSL_is_init_finished(cnx->ssl)) {
    LogWriteText(
        "E/VUDA_VUDA : oxce_dtls_handle_handshake_msg: DTLS handshake is already finished, we shouldn't receive DTLS "
        "messages.\n");
    return -1;
  }
  // A message from the peer is taken as its answer to our last flight, so repeating that flight
  // ends before the new one is sent.
  stop_flight(cnx);
  if (cnx->state == 0) {  // kept in the read BIO until the handshake starts
    // Records that would take the BIO past 65536 bytes are dropped and the call still returns 0; a
    // DTLS peer repeats a flight that goes unanswered.
    if (BIO_ctrl_pending(cnx->readBio) + static_cast<size_t>(len) <= kEarlyBytes) BIO_write(cnx->readBio, data, len);
    return 0;
  }
  BIO_write(cnx->readBio, data, len);
  int ret = SSL_do_handshake(cnx->ssl);
  if (ret < 1) oxce_handle_ssl_error(cnx->ssl, ret);
  send_pending(cnx, 1);
  if (!SSL_is_init_finished(cnx->ssl)) return 0;
  int done = finish_handshake(cnx);
  if (done < 0) return -1;
  *ready = done;
  return 0;
}

// Decrypts into `plain` instead of calling io.appData directly, because the lock is held here and
// the callback has to run without it. A datagram without application data, such as a repeated
// handshake flight, gives -1.
int recv_data_packet(DtlsConnection *cnx, const uint8_t *data, int len, std::vector<std::vector<uint8_t>> &plain) {
  BIO_write(cnx->readBio, data, len);
  // Plaintext is not longer than the record that carried it, so the datagram's size is enough for
  // each read.
  std::vector<uint8_t> buffer(len);
  int got = SSL_read(cnx->ssl, buffer.data(), len);
  // A retransmitted final flight of the peer makes OpenSSL resend ours (its last flight got lost).
  send_pending(cnx, 1);
  if (got < 1) {
    oxce_handle_ssl_error(cnx->ssl, got);
    return -1;
  }
  // A datagram may hold several records: each is one SCTP packet.
  do {
    plain.emplace_back(buffer.data(), buffer.data() + got);
  } while ((got = SSL_read(cnx->ssl, buffer.data(), len)) > 0);
  // The read that ended the loop may have queued an error; left there, it could be blamed on a
  // later call.
  ERR_clear_error();
  return 0;
}

}  // namespace

int oxce_dtls_handle_incoming_msg(const uint8_t *data, int len, DtlsConnection *cnx) {
  // A first look at the first record only: at least a 13-byte header and a DTLS 1.0 or 1.2
  // version. The records after it are checked under the lock, once the cipher is known.
  if (data == nullptr || len <= 12 || data[1] != 0xFE || (data[2] != 0xFF && data[2] != 0xFD)) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_handle_incoming_msg: Invalid packet.\n");
    return -1;
  }
  if (cnx == nullptr) return -1;
  int ready = 0, ret;
  std::vector<std::vector<uint8_t>> plain;
  std::vector<uint8_t> valid(static_cast<size_t>(len));
  {
    std::lock_guard<std::mutex> hold(cnx->lock);
    if (!cnx->initialised || cnx->ssl == nullptr) {
      LogWriteText("E/VUDA_VUDA : oxce_dtls_handle_incoming_msg: not initialized.\n");
      return -1;
    }
    // Invalid records are dropped silently (RFC 6347 4.1.2.7): none of them may reach
    // OpenSSL, which ends the connection with a fatal alert on some.
    const SSL_CIPHER *cipher = SSL_get_current_cipher(cnx->ssl);
    // During the handshake a cipher may be agreed but not yet in use; its minimum size already
    // fits the protected records about to arrive.
    if (cipher == nullptr) cipher = SSL_get_pending_cipher(cnx->ssl);
    len = oxce_dtls_valid_records(data, len, protected_minimum(cipher), valid.data());
    // From here on `data` and `len` mean the filtered copy, not the datagram as received.
    data = valid.data();
    if (len == 0) return 0;
    if (cnx->state == 2) {
      if (SSL_is_init_finished(cnx->ssl)) {
        ret = recv_data_packet(cnx, data, len, plain);
      } else {
        ret = handle_handshake_msg(data, len, cnx, &ready);
      }
    } else if (cnx->role != 0) {
      ret = handle_handshake_msg(data, len, cnx, &ready);
    } else {
      LogWriteText("E/VUDA_VUDA : oxce_dtls_handle_incoming_msg: role not set.\n");
      return 0;
    }
  }
  // Outside the lock: SCTP and the agent may send through this connection.
  if (ready) run_ready(cnx);
  // The packets are delivered in the order they were decrypted. `plain` and `ready` are not both
  // set by one call, as each comes from a different branch above.
  if (cnx->io.appData)
    for (const auto &packet : plain) cnx->io.appData(cnx->io.user, packet.data(), static_cast<int>(packet.size()));
  return ret;
}

// Returns -1 only for invalid parameters. The result is 0 also before the handshake has finished
// or when SSL_write fails, so it does not tell whether the data went out.
int oxce_dtls_send_data_packet(DtlsConnection *cnx, const uint8_t *data, int len) {
  if (cnx == nullptr || data == nullptr || len <= 0) {
    LogWrite("E/VUDA_VUDA : oxce_dtls_send_data_packet: Invalid parameters %p - %p - %d.\n",
             static_cast<void *>(cnx), static_cast<const void *>(data), len);
    return -1;
  }
  std::lock_guard<std::mutex> hold(cnx->lock);
  if (!cnx->initialised || cnx->ssl == nullptr || !SSL_is_init_finished(cnx->ssl)) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_send_data_packet: SSL_write failed.\n");
    return 0;
  }
  int ret = SSL_write(cnx->ssl, data, len);
  if (ret < 1) {
    LogWriteText("E/VUDA_VUDA : oxce_dtls_send_data_packet: SSL_write failed.\n");
    oxce_handle_ssl_error(cnx->ssl, ret);
  }
  send_pending(cnx, 0);
  return 0;
}

// Drives OpenSSL's own handshake timer and returns the microseconds until it is next due, for
// example 250000 for a quarter of a second. Returns -1 when no timer runs or the connection is not
// handshaking.
long oxce_dtls_handle_timeout(DtlsConnection *cnx) {
  if (cnx == nullptr) return -1;
  std::lock_guard<std::mutex> hold(cnx->lock);
  if (!cnx->initialised || cnx->ssl == nullptr || cnx->state != 1) return -1;
  struct timeval left {};
  if (DTLSv1_get_timeout(cnx->ssl, &left) != 1) return -1;
  // Zero time left means the timer has expired: OpenSSL writes the last flight again, send_pending
  // carries it out, and the timer is read anew so that the caller gets the next wait instead of 0.
  if (left.tv_sec == 0 && left.tv_usec == 0) {
    DTLSv1_handle_timeout(cnx->ssl);
    send_pending(cnx, 1);
    if (DTLSv1_get_timeout(cnx->ssl, &left) != 1) return -1;
  }
  return left.tv_sec * 1000000L + left.tv_usec;
}
