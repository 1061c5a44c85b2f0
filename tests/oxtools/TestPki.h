// Certificates made at test time: a CA, intermediates and leaves with chosen names, dates
// and issuers (EC P-256 keys, fast to make).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace oxtest {

struct Cert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

struct CertSpec {
  std::string commonName;
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries
  bool ca = false;
  long notBeforeSeconds = -3600;      // relative to now
  long notAfterSeconds = 86400;
};

// Issued by `issuer`, or self-signed when issuer is null.
Cert MakeCert(const CertSpec &req, const Cert *issuer);
std::string ToPem(const Cert &c);

// A server context presenting `leaf` with `chain` (intermediates, leaf's issuer first).
SSL_CTX *MakeServerContext(const Cert &leaf, const std::vector<Cert> &chain);

}  // namespace oxtest
