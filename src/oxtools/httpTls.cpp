// TLS on the client's connection: the trust store (built-in root plus the system roots),
// the certificate checks and the TLS error log.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/LogStore.h"
#include "oxtools/httpGet.h"
#include "plv_deployment.h"

namespace {

// Highest depth verify_callback lets through. The server's own certificate is depth 0, so an
// issuer at depth 5 passes and one at depth 6 is refused.
constexpr int kMaxChainDepth = 5;

// Application-data index under which each TLS connection carries its httpGet object.
int ExDataIndex() {
  // Reserved once per process on first use. Storing and fetching must use the same index, so both
  // go through this function.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A failure here is only logged: the handshake goes on and can still succeed with the system
// roots.
void AddBuiltinRoot(X509_STORE *store) {
  // The length -1 makes OpenSSL measure the text as a C string. The BIO reads it in place, without
  // a copy.
  BIO *bio = BIO_new_mem_buf(PLV_BUILTIN_ROOT_PEM, -1);
  X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (!cert || X509_STORE_add_cert(store, cert) != 1)
    LogWrite("ERROR_OXGET : httpGet::startSSLhandshake: could not add G2 certificate\n");
  // The store holds its own reference after a successful add, so this one is released either way.
  // Both free calls accept null, which covers the failure paths.
  X509_free(cert);
  BIO_free(bio);
  ERR_clear_error();
}

// The system roots: OpenSSL's default CA file and directory (SSL_CERT_FILE / SSL_CERT_DIR
// override them). The file is read whole; the directory is searched by hash when needed.
void AddSystemRoots(X509_STORE *store) {
  const char *file = getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as unset.
  if (!file || !*file) file = X509_get_default_cert_file();
  const char *dir = getenv(X509_get_default_cert_dir_env());
  if (!dir || !*dir) dir = X509_get_default_cert_dir();

  BIO *bio = BIO_new_file(file, "r");
  if (!bio) {
    LogWrite("ERROR_OXGET : Error: %s\n", strerror(errno));
  } else {
    long found = 0;
    int loaded = 0;
    // Ends at the first null, be it the end of the file or a block that does not parse. `found`
    // counts the certificates read and `loaded` those the store took, so the two logged numbers
    // differ when some are refused.
    while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      ++found;
      if (X509_STORE_add_cert(store, cert) == 1) {
        ++loaded;
      } else {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        LogWrite("ERROR_OXGET : Cannot store certificate. Error: %s.\n", text);
      }
      X509_free(cert);
    }
    BIO_free(bio);
    LogWrite("INFO_OXGET : %ld certificates in keyring\n", found);
    LogWrite("INFO_OXGET : Loaded %d certificates from CA store.\n", loaded);
  }
  // The store owns the lookup, so nothing is freed here.
  X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup) X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM);
  // The reading loop ends by leaving an error in the queue. SSL_get_error consults that queue, so
  // a leftover entry could make a later TLS call look failed.
  ERR_clear_error();
}

}  // namespace

int httpGet::startSSLhandshake() {
  LogWrite("INFO_OXGET : httpGet::startSSLhandshake\n");
  const SSL_METHOD *method = TLS_client_method();
  if (!method) {
    LogWrite("ERROR_OXGET : httpGet::startSSLhandshake: TLS_client_method error\n");
    return -1;
  }
  sslContext = SSL_CTX_new(method);
  if (sslContext) {
    // With SSL_VERIFY_PEER, a 0 from the callback aborts the handshake, so SSL_connect succeeds
    // only if the callback accepted the chain and the host name.
    SSL_CTX_set_verify(sslContext, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, &httpGet::verify_callback);
    ssl = SSL_new(sslContext);
  }
  if (!sslContext || !ssl) {
    LogWrite("ERROR_OXGET : httpGet::startSSLhandshake: Unable to create a new SSL context structure.\n");
    return -1;
  }
  // A borrowed pointer that belongs to the context. Roots added after SSL_new still count, because
  // the store is consulted during the handshake.
  X509_STORE *store = SSL_CTX_get_cert_store(sslContext);
  AddBuiltinRoot(store);
  AddSystemRoots(store);
  // The callback is static and finds its object only through this slot. It must be filled before
  // SSL_connect, or the depth 0 check refuses the certificate.
  SSL_set_ex_data(ssl, ExDataIndex(), this);
  SSL_set_tlsext_host_name(ssl, current.hostName.c_str());
  SSL_set_fd(ssl, sock);
  int ret = SSL_connect(ssl);
  if (ret != 1) {
    LogWrite("ERROR_OXGET : httpGet::startSSLhandshake: Could not build a SSL session.\n");
    // The verify result and the error details are both taken from `ssl`, so they are collected
    // before cleanupSSL.
    lastVerifyResult = SSL_get_verify_result(ssl);
    handlesslerror(ret);
    cleanupSSL();
    return -1;
  }
  LogWrite("INFO_OXGET : httpGet::startSSLhandshake done\n");
  return 0;
}

// OpenSSL calls this during SSL_connect for the certificates of the chain, and also for each
// problem found, with preverifyOk 0. No failure is ever overridden: 0 stays 0, and two more rules
// are added, the depth limit and the host name at depth 0.
int httpGet::verify_callback(int preverifyOk, X509_STORE_CTX *store) {
  X509 *cert = X509_STORE_CTX_get_current_cert(store);
  int err = X509_STORE_CTX_get_error(store);
  int depth = X509_STORE_CTX_get_error_depth(store);
  if (depth > kMaxChainDepth) {
    preverifyOk = 0;
    err = X509_V_ERR_CERT_CHAIN_TOO_LONG;
    X509_STORE_CTX_set_error(store, err);
  }
  if (!preverifyOk) {
    char subject[256] = "";
    if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    LogWrite("ERROR_OXGET : verify error:num=%d:%s:depth=%d:%s\n", err, X509_verify_cert_error_string(err), depth,
             subject);
    return 0;
  }
  // Issuers have passed once the chain checks hold; only the server's own certificate has to name
  // the host.
  if (depth != 0) return 1;
  if (!cert) return 0;
  SSL *s = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *self = s ? static_cast<httpGet *>(SSL_get_ex_data(s, ExDataIndex())) : nullptr;
  if (!self) return 0;
  // The host actually connected to (a redirection target has its own name).
  const char *hostName = self->current.hostName.c_str();
  X509_NAME *subjectName = X509_get_subject_name(cert);
  // Starting from -1 finds the first common name only. A match there accepts at once; otherwise
  // the alternative names decide.
  int cnIndex = X509_NAME_get_index_by_NID(subjectName, NID_commonName, -1);
  if (cnIndex >= 0) {
    ASN1_STRING *cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subjectName, cnIndex));
    if (cn && compare_cert_names(cn, hostName) == 0) return 1;
  }
  // A decoded copy owned by this function. It is null when the extension is absent or unreadable;
  // the loop then does not run and the certificate is refused.
  auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  int accepted = 0;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !accepted; ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS && compare_cert_names(name->d.dNSName, hostName) == 0) accepted = 1;
  }
  GENERAL_NAMES_free(names);
  // Named, so the handshake's failure says why (a wrong host, not an unspecified error).
  if (!accepted) X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return accepted;
}

// Returns 0 for a match and -1 for anything else, like a string comparison, so callers must test
// for == 0.
int httpGet::compare_cert_names(ASN1_STRING *certName, const char *hostName) {
  unsigned char *utf8 = nullptr;
  // OpenSSL allocates the converted text; it is copied into `name` and then freed.
  int len = ASN1_STRING_to_UTF8(&utf8, certName);
  if (len < 0) {
    LogWrite("ERROR_OXGET : CN conversion error\n");
    return -1;
  }
  // The name keeps its encoded length: an embedded NUL cannot shorten it.
  std::string name(reinterpret_cast<char *>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  LogWrite("INFO_OXGET : checking CN:%s vs server:%s\n", name.c_str(), hostName);
  std::string h(hostName);
  if (name.find('\0') != std::string::npos || h.empty()) return -1;
  if (name[0] == '*') {
    // A wildcard is the whole left-most label and stands for exactly one label.
    if (name.size() < 3 || name[1] != '.') return -1;
    std::string suffix = name.substr(1);
    if (suffix.find('*') != std::string::npos) return -1;
    size_t dot = h.find('.');
    if (dot == std::string::npos || dot == 0) return -1;
    return h.compare(dot, std::string::npos, suffix) == 0 ? 0 : -1;
  }
  // A star anywhere but in front, as in "w*.example.com", is refused rather than compared
  // literally.
  if (name.find('*') != std::string::npos) return -1;
  return name == h ? 0 : -1;
}

// `ret` must be the value of the TLS call that just failed, with no other OpenSSL call disturbing
// the error queue in between, since SSL_get_error judges by both.
void httpGet::handlesslerror(int ret) {
  if (!ssl) {
    LogWrite("ERROR_OXGET : httpGet::handlesslerror: null ssl\n");
    return;
  }
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_NONE:
      LogWrite("ERROR_OXGET : httpGet::handlesslerror : SSL_ERROR_NONE\n");
      return;
    case SSL_ERROR_SSL:
      LogWrite("ERROR_OXGET : httpGet::handlesslerror : SSL_ERROR_SSL\n");
      break;
    case SSL_ERROR_WANT_READ:
      LogWrite("ERROR_OXGET : httpGet::handlesslerror : SSL_ERROR_WANT_READ\n");
      break;
    case SSL_ERROR_WANT_WRITE:
      LogWrite("ERROR_OXGET : httpGet::handlesslerror : SSL_ERROR_WANT_WRITE\n");
      break;
    case SSL_ERROR_WANT_X509_LOOKUP:
      LogWrite("ERROR_OXGET : httpGet::handlesslerror : SSL_ERROR_WANT_X509_LOOKUP\n");
      break;
    case SSL_ERROR_SYSCALL:
      LogWrite("ERROR_OXGET : httpGet::handlesslerror : SSL_ERROR_SYSCALL\n");
      break;
    case SSL_ERROR_ZERO_RETURN:
      LogWrite("ERROR_OXGET : httpGet::handlesslerror : SSL_ERROR_ZERO_RETURN\n");
      break;
    case SSL_ERROR_WANT_CONNECT:
      LogWrite("ERROR_OXGET : httpGet::handlesslerror : SSL_ERROR_WANT_CONNECT\n");
      break;
    case SSL_ERROR_WANT_ACCEPT:
      LogWrite("ERROR_OXGET : httpGet::handlesslerror : SSL_ERROR_WANT_ACCEPT\n");
      break;
    default:
      LogWrite("ERROR_OXGET : httpGet::handlesslerror : Unexpected error message\n");
      break;
  }
  // SSL_get_error leaves the queue untouched, so the details are still there. They are logged
  // oldest first, and the emptied queue cannot mislead the next TLS call.
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    LogWrite("ERROR_OXGET : httpGet::handlesslerror : Error queue: %s \n", text);
  }
}
