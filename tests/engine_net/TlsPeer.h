// Loopback peers for the signalling tests: a throw-away CA and server certificate made at
// test time, and TLS listeners that play the service's side (echo for the speed test,
// record capture for the signalling connection). Written from the wire description only;
// nothing here uses the client's code.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/LogStore.h"

namespace testpeer {

// ---- certificates ----

struct Certs {
  EVP_PKEY *caKey = nullptr;
  X509 *ca = nullptr;
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  std::string caFile;
};

inline X509 *MakeCert(EVP_PKEY *key, EVP_PKEY *signer, X509 *issuer, const char *cn, bool isCa) {
  X509 *x = X509_new();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, key);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char *value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (isCa) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  X509_sign(x, signer, EVP_sha256());
  return x;
}

// Made once per process; OpenSSL's default trust configuration is pointed at the CA, so the
// client code under test verifies as it does in service.
inline Certs &TestCerts() {
  static Certs c = [] {
    Certs k;
    k.caKey = EVP_EC_gen("P-256");
    k.ca = MakeCert(k.caKey, k.caKey, nullptr, "plv test CA", true);
    k.key = EVP_EC_gen("P-256");
    k.cert = MakeCert(k.key, k.caKey, k.ca, "localhost", false);
    char path[] = "/tmp/plv-net-ca-XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "w");
    PEM_write_X509(f, k.ca);
    fclose(f);
    k.caFile = path;
    setenv("SSL_CERT_FILE", path, 1);
    // The file goes with the process that made it.
    static struct Remover {
      std::string path;
      ~Remover() { unlink(path.c_str()); }
    } remover{path};
    return k;
  }();
  return c;
}

// A CA nobody trusts, with its own "localhost" certificate.
inline Certs &UntrustedCerts() {
  static Certs c = [] {
    Certs k;
    k.caKey = EVP_EC_gen("P-256");
    k.ca = MakeCert(k.caKey, k.caKey, nullptr, "plv untrusted CA", true);
    k.key = EVP_EC_gen("P-256");
    k.cert = MakeCert(k.key, k.caKey, k.ca, "localhost", false);
    return k;
  }();
  return c;
}

inline SSL_CTX *ServerCtx(bool untrusted = false) {
  Certs &c = untrusted ? UntrustedCerts() : TestCerts();
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, c.cert);
  SSL_CTX_use_PrivateKey(ctx, c.key);
  // Plain framing reads the bare stream after the preamble: nothing may follow on it.
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

// ---- listener ----

inline bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes from the session (blocking socket); false on failure.
inline bool SslReadAll(SSL *ssl, void *buf, int n) {
  auto *p = static_cast<uint8_t *>(buf);
  int got = 0;
  while (got < n) {
    int r = SSL_read(ssl, p + got, n - got);
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

// One TCP listener on 127.0.0.1 with a handler per accepted connection (run on its own
// thread; the socket is blocking with a receive time-out so nothing hangs a test).
class Listener {
 public:
  using Handler = std::function<void(int fd)>;

  explicit Listener(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Run(); });
  }
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto &t : workers_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Run() {
    while (!stop_) {
      if (!WaitReadable(fd_, 50)) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      connections_++;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      workers_.emplace_back([this, c] {
        handler_(c);
        close(c);
      });
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Speed-test peer: TLS, the 4-byte preamble, then every byte echoed after `delayMs`
// (corrupted when asked).
struct EchoPeer {
  int delayMs = 0;
  bool corrupt = false;
  std::mutex mu;
  std::vector<std::string> preambles;

  void Serve(int fd) {
    SSL_CTX *ctx = ServerCtx();
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    char pre[4];
    if (SSL_accept(ssl) == 1 && SslReadAll(ssl, pre, 4)) {
      {
        std::lock_guard<std::mutex> lock(mu);
        preambles.emplace_back(pre, 4);
      }
      uint8_t buf[2048];
      for (;;) {
        int r = SSL_read(ssl, buf, sizeof buf);
        if (r <= 0) break;
        if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (corrupt) buf[0] ^= 0xFF;
        if (SSL_write(ssl, buf, r) <= 0) break;
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

// Signalling peer: TLS and the preamble, then captures what the client sends. In TLS
// framing every SSL_read result is kept apart (one per TLS record written by the client);
// in plain framing the bare stream is kept. The test sends through `send`.
class SignallingPeer {
 public:
  // `untrusted`: the peer shows a certificate from a CA the client does not trust.
  explicit SignallingPeer(bool untrusted = false) : untrusted_(untrusted), listener_([this](int fd) { Serve(fd); }) {}
  ~SignallingPeer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  int port() const { return listener_.port(); }

  // Waits until the preamble has arrived; returns it.
  std::string WaitPreamble(int ms = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !preamble_.empty(); });
    return preamble_;
  }
  // Waits until at least `bytes` bytes were received after the preamble.
  std::vector<std::string> WaitReceived(size_t bytes, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return total_ >= bytes; });
    return chunks_;
  }
  // Sends bytes to the client: inside TLS (one SSL_write) or on the bare stream.
  void Send(const std::vector<uint8_t> &bytes, bool insideTls) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back({bytes, insideTls});
    cv_.notify_all();
  }

 private:
  void Serve(int fd) {
    SSL_CTX *ctx = ServerCtx(untrusted_);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    char pre[4];
    if (SSL_accept(ssl) == 1 && SslReadAll(ssl, pre, 4)) {
      bool plain = std::memcmp(pre, "ROR2", 4) == 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        preamble_.assign(pre, 4);
      }
      cv_.notify_all();
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mu_);
          if (done_) break;
          for (auto &p : pending_) {
            if (p.second)
              SSL_write(ssl, p.first.data(), static_cast<int>(p.first.size()));
            else
              ::send(fd, p.first.data(), p.first.size(), MSG_NOSIGNAL);
          }
          pending_.clear();
        }
        bool readable = SSL_pending(ssl) > 0 || WaitReadable(fd, 10);
        if (!readable) continue;
        uint8_t buf[65536];
        int r = plain ? static_cast<int>(recv(fd, buf, sizeof buf, 0)) : SSL_read(ssl, buf, sizeof buf);
        if (r <= 0) break;
        {
          std::lock_guard<std::mutex> lock(mu_);
          chunks_.emplace_back(reinterpret_cast<char *>(buf), static_cast<size_t>(r));
          total_ += static_cast<size_t>(r);
        }
        cv_.notify_all();
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string preamble_;
  std::vector<std::string> chunks_;
  size_t total_ = 0;
  std::vector<std::pair<std::vector<uint8_t>, bool>> pending_;
  bool untrusted_ = false;
  Listener listener_;  // last: its threads stop before the members they use go
};

// ---- log store ----

inline int CountLogLines(const char *needle) {
  int n = 0;
  char line[kLogLineSize];
  uint64_t end = g_LogInd.load();
  uint64_t begin = end > static_cast<uint64_t>(kLogTabLines / 2) ? end - kLogTabLines / 2 : 0;
  for (uint64_t i = begin; i < end; i++) {
    LogReadSlot(LogSlotOf(i), line);
    if (std::strstr(line, needle)) n++;
  }
  return n;
}

inline sockaddr_storage Loopback(int port) {
  sockaddr_storage s{};
  auto *a = reinterpret_cast<sockaddr_in *>(&s);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(static_cast<uint16_t>(port));
  return s;
}

}  // namespace testpeer
