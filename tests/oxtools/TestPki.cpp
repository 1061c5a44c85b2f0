/*
 * Builds X.509 certificates in memory and turns them into PEM text or a TLS server context. A
 * chain is made from the top down: the root with a null issuer, then each further certificate with
 * the one above it, whose name and key sign it. Nothing checks that the issuer is a CA, so tests
 * can also build bad chains.
 */
#include "TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace oxtest {

namespace {
std::atomic<long> g_serial{1};

void AddExt(X509 *cert, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both certificates go into the context because "hash" is computed from the subject's public
  // key, which must be set by then.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace

Cert MakeCert(const CertSpec &req, const Cert *issuer) {
  Cert c;
  c.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  c.cert.reset(X509_new(), X509_free);
  X509 *x = c.cert.get();
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), g_serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), req.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(x), req.notAfterSeconds);
  X509_set_pubkey(x, c.key.get());
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Test"), -1, -1, 0);
  if (!req.commonName.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(req.commonName.c_str()), -1, -1, 0);
  X509 *issuerCert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  AddExt(x, issuerCert, NID_basic_constraints, req.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (req.ca) AddExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(x, issuerCert, NID_subject_key_identifier, "hash");
  if (!req.dnsNames.empty()) {
    std::string san;
    // Names "a" and "b" give "DNS:a,DNS:b".
    for (const auto &n : req.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    AddExt(x, issuerCert, NID_subject_alt_name, san);
  }
  // Signing comes last, since the signature covers all fields set above.
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

std::string ToPem(const Cert &c) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c.cert.get());
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// The context holds its own references to the certificates and key; the caller frees the context.
SSL_CTX *MakeServerContext(const Cert &leaf, const std::vector<Cert> &chain) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, leaf.cert.get());
  SSL_CTX_use_PrivateKey(ctx, leaf.key.get());
  for (const auto &c : chain) SSL_CTX_add1_chain_cert(ctx, c.cert.get());
  return ctx;
}

}  // namespace oxtest
