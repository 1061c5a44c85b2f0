/*
 * Makes a throw-away certificate authority with OpenSSL, signs one server certificate with it and
 * turns the result into TLS server contexts. Create works in a fixed order: both keys, the
 * self-signed CA certificate, the server certificate signed with the CA key, then ca.pem. A step
 * that fails returns null, and the destructor frees whatever had been made by then.
 * NewServerContext and CaPem read the finished object and change nothing in it.
 */
#include "localservice/Pki.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace localservice {
namespace {

// Takes the oldest queued OpenSSL error and clears the rest, so that a later failure is not
// reported with a stale reason. An empty queue gives the text "failed".
std::string LastSslError(const char *what) {
  char buf[256];
  unsigned long e = ERR_get_error();
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + (e ? buf : "failed");
}

bool AddExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // Values such as "hash" and "keyid:always" are worked out from the two certificates in the
  // context, so their public keys must be set before this call.
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509 *NewCert(EVP_PKEY *key, const char *commonName, long days) {
  X509 *cert = X509_new();
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial's DER form needs no extra zero byte to stay positive.
  serial[0] &= 0x7F;
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour back lets a client whose clock is slightly behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), days * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1,
                             -1, 0);
  return cert;
}

bool IsAddress(const std::string &s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::unique_ptr<Pki> Pki::Create(const std::vector<std::string> &names, const std::string &folder,
                                 std::string *error) {
  std::unique_ptr<Pki> pki(new Pki());
  pki->caKey_ = EVP_EC_gen("P-256");
  pki->key_ = EVP_EC_gen("P-256");
  if (!pki->caKey_ || !pki->key_) {
    *error = LastSslError("key generation");
    return nullptr;
  }
  pki->caCert_ = NewCert(pki->caKey_, "Local stand-in service CA", 30);
  if (!pki->caCert_) {
    *error = LastSslError("CA certificate");
    return nullptr;
  }
  X509_set_issuer_name(pki->caCert_, X509_get_subject_name(pki->caCert_));
  // The signature covers the extensions, so signing comes last. The subject key identifier must be
  // in the CA certificate before the server certificate derives its authority key identifier from
  // it.
  if (!AddExtension(pki->caCert_, pki->caCert_, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(pki->caCert_, pki->caCert_, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(pki->caCert_, pki->caCert_, NID_subject_key_identifier, "hash") ||
      X509_sign(pki->caCert_, pki->caKey_, EVP_sha256()) == 0) {
    *error = LastSslError("CA certificate");
    return nullptr;
  }

  // A name given as an address is listed both ways: as an address for clients that
  // check addresses and as a DNS name for clients that hand the text to a host check.
  std::string san;
  for (const auto &n : names) {
    if (n.empty() || n.find_first_of(", \t") != std::string::npos) continue;
    if (!san.empty()) san += ",";
    san += "DNS:" + n;
    if (IsAddress(n)) san += ",IP:" + n;
  }
  pki->cert_ = NewCert(pki->key_, names.empty() ? "localhost" : names.front().c_str(), 30);
  if (!pki->cert_ || san.empty()) {
    *error = "server certificate: no usable name";
    return nullptr;
  }
  X509_set_issuer_name(pki->cert_, X509_get_subject_name(pki->caCert_));
  if (!AddExtension(pki->cert_, pki->caCert_, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(pki->cert_, pki->caCert_, NID_key_usage, "critical,digitalSignature,keyAgreement") ||
      !AddExtension(pki->cert_, pki->caCert_, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(pki->cert_, pki->caCert_, NID_authority_key_identifier, "keyid:always") ||
      !AddExtension(pki->cert_, pki->caCert_, NID_subject_alt_name, san) ||
      X509_sign(pki->cert_, pki->caKey_, EVP_sha256()) == 0) {
    *error = LastSslError("server certificate");
    return nullptr;
  }

  pki->caFile_ = folder + "/ca.pem";
  FILE *f = std::fopen(pki->caFile_.c_str(), "w");
  if (!f) {
    *error = "cannot write " + pki->caFile_;
    return nullptr;
  }
  bool written = PEM_write_X509(f, pki->caCert_) == 1;
  // Buffered data may fail to reach the disk only at fclose, so its result counts too. It stands
  // first in the expression so that the file is closed even after a failed write.
  written = std::fclose(f) == 0 && written;
  if (!written) {
    *error = "cannot write " + pki->caFile_;
    return nullptr;
  }
  return pki;
}

// The OpenSSL free functions accept null, which a Pki abandoned halfway through Create relies on.
Pki::~Pki() {
  X509_free(cert_);
  X509_free(caCert_);
  EVP_PKEY_free(key_);
  EVP_PKEY_free(caKey_);
}

SSL_CTX *Pki::NewServerContext() const {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The ticket count governs TLS 1.3, where tickets follow the handshake; the option below covers
  // TLS 1.2.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_read_ahead(ctx, 0);
  // Lets a write that has to be retried come from another buffer address than the first try.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The context takes its own references, so the Pki keeps ownership of its certificates and key.
  if (SSL_CTX_use_certificate(ctx, cert_) != 1 || SSL_CTX_use_PrivateKey(ctx, key_) != 1 ||
      SSL_CTX_add1_chain_cert(ctx, caCert_) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

std::string Pki::CaPem() const {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, caCert_);
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and must be copied out before it is freed.
  std::string pem(data, size_t(n));
  BIO_free(bio);
  return pem;
}

}  // namespace localservice
