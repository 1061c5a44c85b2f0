// The service's own certificate authority: made at start-up, never stored with its keys.
// Only the CA certificate is written (as "ca.pem" in the folder the caller names) so that
// clients can trust it through OpenSSL's SSL_CERT_FILE.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace localservice {

class Pki {
 public:
  // Makes a CA and one server certificate whose subject alternative names are `names`
  // (DNS names; entries that parse as IPv4/IPv6 addresses are added as addresses too).
  // Writes the CA certificate to <folder>/ca.pem. Null and `error` on failure.
  static std::unique_ptr<Pki> Create(const std::vector<std::string> &names, const std::string &folder,
                                     std::string *error);
  ~Pki();
  Pki(const Pki &) = delete;
  Pki &operator=(const Pki &) = delete;

  const std::string &CaFile() const { return caFile_; }
  // A server context with the certificate, TLS 1.2 or later, no session tickets (a
  // plain-framing peer reads the raw stream right after the handshake, so nothing may
  // follow it inside TLS) and no read-ahead. The caller frees it.
  SSL_CTX *NewServerContext() const;
  // The CA certificate in PEM form.
  std::string CaPem() const;

 private:
  Pki() = default;
  EVP_PKEY *caKey_ = nullptr;
  X509 *caCert_ = nullptr;
  EVP_PKEY *key_ = nullptr;
  X509 *cert_ = nullptr;
  std::string caFile_;
};

}  // namespace localservice
