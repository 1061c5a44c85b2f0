// A small TLS client for the service's tests, written with OpenSSL directly: it checks
// the service's certificate against the generated CA and speaks both framings.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lstest {

class TestClient {
 public:
  ~TestClient() { Reset(); }

  // TCP connect to 127.0.0.1:port. Returns errno on failure, 0 on success.
  int ConnectTcp(uint16_t port, int timeoutMs = 3000) {
    Reset();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetTimeout(timeoutMs);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return errno;
    return 0;
  }

  // TLS handshake with verification of the chain against `caFile` and of the name.
  bool Handshake(const std::string &caFile, const std::string &host = "localhost") {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    SSL_set_fd(ssl_, fd_);
    ERR_clear_error();
    return SSL_connect(ssl_) == 1;
  }

  bool Open(uint16_t port, const std::string &caFile, const char *preamble) {
    return ConnectTcp(port) == 0 && Handshake(caFile) && SendTls(std::vector<uint8_t>(preamble, preamble + 4));
  }

  void SetTimeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool SendTls(const std::vector<uint8_t> &b) { return SSL_write(ssl_, b.data(), int(b.size())) == int(b.size()); }
  bool SendRaw(const std::vector<uint8_t> &b) {
    return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
  }

  // One SSL_read: the content of at most one TLS record.
  std::vector<uint8_t> ReadTlsOnce(size_t max = 65536) {
    std::vector<uint8_t> b(max);
    int n = SSL_read(ssl_, b.data(), int(b.size()));
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  std::optional<std::vector<uint8_t>> ReadTlsExactly(size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl_, b.data() + got, int(n - got));
      if (r <= 0) return std::nullopt;
      got += size_t(r);
    }
    return b;
  }
  std::optional<std::vector<uint8_t>> ReadRawExactly(size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) {
        lastErrno_ = r == 0 ? 0 : errno;
        return std::nullopt;
      }
      got += size_t(r);
    }
    return b;
  }

  // Reads one record (length, kind, body; plain framing with its lead) and returns it whole.
  std::optional<std::vector<uint8_t>> ReadRecord(bool plain) {
    auto head = plain ? ReadRawExactly(6) : ReadTlsExactly(3);
    if (!head) return std::nullopt;
    const size_t at = plain ? 3 : 0;
    const size_t length = size_t((*head)[at]) << 8 | (*head)[at + 1];
    if (length < 1) return std::nullopt;
    auto rest = plain ? ReadRawExactly(length - 1) : ReadTlsExactly(length - 1);
    if (!rest) return std::nullopt;
    head->insert(head->end(), rest->begin(), rest->end());
    return head;
  }

  int LastErrno() const { return lastErrno_; }
  int fd() const { return fd_; }

  void Reset() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }
  // Leaves without a word, as a client whose network vanished.
  void Abort() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Reset();
  }

 private:
  int fd_ = -1;
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  int lastErrno_ = 0;
};

inline std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

}  // namespace lstest
