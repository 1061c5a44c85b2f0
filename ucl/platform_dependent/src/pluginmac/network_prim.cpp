#include "platform_dependent/src/pluginmac/network_prim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/LogStore.h"
#include "platform_dependent/src/pluginmac/network_util.h"

std::atomic<int> g_SocketUDP{-1};

namespace {

int g_lastUDPError = 0;  // written without a lock: a lost update only changes what is logged

constexpr int kSendWaitMs = 10000;
constexpr int kHandshakeWaitMs = 5000;

// Waits for one descriptor. >0 ready (including error states, which the next call reports),
// 0 time-out, <0 failure.
int WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (p.revents & POLLNVAL)) {
      errno = EBADF;
      return -1;
    }
    return r;
  }
}

// ---- a socket BIO that never raises SIGPIPE ----
// OpenSSL's socket BIO writes with write(2); a peer that has gone would end the process.

struct NoSigBio {
  int fd;
  int eof;
};

int NoSigWrite(BIO *b, const char *data, int len) {
  auto *s = static_cast<NoSigBio *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r = send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int NoSigRead(BIO *b, char *data, int len) {
  auto *s = static_cast<NoSigBio *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r = recv(s->fd, data, static_cast<size_t>(len), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  if (r == 0) s->eof = 1;
  return static_cast<int>(r);
}

long NoSigCtrl(BIO *b, int cmd, long num, void *ptr) {
  auto *s = static_cast<NoSigBio *>(BIO_get_data(b));
  switch (cmd) {
    case BIO_C_SET_FD:
      s->fd = *static_cast<int *>(ptr);
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int *>(ptr) = s->fd;
      return s->fd;
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return s->eof;
    default:
      (void)num;
      return 0;
  }
}

int NoSigCreate(BIO *b) {
  auto *s = static_cast<NoSigBio *>(std::calloc(1, sizeof(NoSigBio)));
  if (!s) return 0;
  s->fd = -1;
  BIO_set_data(b, s);
  return 1;
}

int NoSigDestroy(BIO *b) {
  std::free(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD *NoSigMethod() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "engine socket");
    if (!m) return m;
    BIO_meth_set_write(m, NoSigWrite);
    BIO_meth_set_read(m, NoSigRead);
    BIO_meth_set_ctrl(m, NoSigCtrl);
    BIO_meth_set_create(m, NoSigCreate);
    BIO_meth_set_destroy(m, NoSigDestroy);
    return m;
  }();
  return method;
}

int AttachSocket(SSL *ssl, int fd) {
  BIO_METHOD *m = NoSigMethod();
  if (!m) return -1;
  BIO *b = BIO_new(m);
  if (!b) return -1;
  BIO_ctrl(b, BIO_C_SET_FD, 0, &fd);
  SSL_set_bio(ssl, b, b);
  return 0;
}

// ---- TLS error classification ----

enum class SslWait { Write, Read, Fail };

SslWait Classify(SSL *ssl, int ret, int savedErrno, int *errOut) {
  int e = SSL_get_error(ssl, ret);
  *errOut = e;
  if (e == SSL_ERROR_WANT_WRITE) return SslWait::Write;
  if (e == SSL_ERROR_WANT_READ) return SslWait::Read;
  if (e == SSL_ERROR_SYSCALL && ret == -1 && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK)) {
    if (SSL_want_write(ssl)) return SslWait::Write;
    if (SSL_want_read(ssl)) return SslWait::Read;
  }
  return SslWait::Fail;
}

// A TLS call that failed for good: its error code, then OpenSSL's queue. `fn` names the caller.
void LogSslFailure(const char *fn, int err) {
  LogWrite("E/NETWORK_VUDA : %s:error code %d\n", fn, err);
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    LogWrite("E/NETWORK_VUDA : %s: Error queue: %s\n", fn, text);
  }
}

// After a TLS read or write that did not finish: waits up to ms for what the session wants
// from the socket. 0: call again; -1 failure (logged); -2 time-out.
int WaitForSsl(const char *fn, SSL *ssl, int s, int ret, int savedErrno, int ms) {
  int err;
  SslWait w = Classify(ssl, ret, savedErrno, &err);
  if (w == SslWait::Fail) {
    LogSslFailure(fn, err);
    return -1;
  }
  int ready = WaitFd(s, w == SslWait::Write ? POLLOUT : POLLIN, ms);
  if (ready == 0) return -2;
  if (ready < 0) {
    LogWrite("E/NETWORK_VUDA : %s: socket failure :%d\n", fn, ready);
    return -1;
  }
  return 0;
}

bool IsAddressText(const char *name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

int SetNonBlocking(int fd) {
  int on = 1;
  return ioctl(fd, FIONBIO, &on);
}

}  // namespace

// ---- plain TCP ----

int atomic_send_timeout(int s, const void *data, int len) {
  if (len < 1) return 0;
  const auto *p = static_cast<const uint8_t *>(data);
  int sent = 0;
  while (sent < len) {
    ssize_t r = send(s, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<int>(r);
      continue;
    }
    int result = r < 0 ? static_cast<int>(r) : -1;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int w = WaitFd(s, POLLOUT, kSendWaitMs);
      if (w == 0) return 0;
      if (w > 0) continue;
    }
    LogWrite("E/NETWORK_VUDA : Error: atomic_send_timeout error : %s on socket %d", strerror(errno), s);
    return result;
  }
  return sent;
}

int atomic_trysend(int s, const void *data, int len) {
  const auto *p = static_cast<const uint8_t *>(data);
  int sent = 0;
  while (sent < len) {
    ssize_t r = send(s, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<int>(r);
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return sent;
    LogWrite("E/NETWORK_VUDA : atomic_send error : %s", strerror(errno));
    return r < 0 ? static_cast<int>(r) : -1;
  }
  return sent;
}

int atomic_recv_timeout(int s, void *buf, int len, int t) {
  auto *p = static_cast<uint8_t *>(buf);
  int got = 0;
  if (t == 0) {
    ssize_t r = recv(s, p, static_cast<size_t>(len), 0);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
      LogWrite("E/NETWORK_VUDA : atomic_recv_timeout immediate error : %s (len : %d)\n", strerror(errno), len);
      return static_cast<int>(r);
    }
    if (r == 0 && len > 0) {
      LogWriteText("E/NETWORK_VUDA : atomic_recv_timeout : socket closed remotely \n");
      return 0;
    }
    got = static_cast<int>(r);
    t = 10;
  }
  while (got < len) {
    int w = WaitFd(s, POLLIN, t * 1000);
    if (w <= 0) {
      LogWrite("E/NETWORK_VUDA : atomic_recv_timeout : Timeout (%d) on socket %x (result:%d)\n", t, s, w);
      return -2;
    }
    ssize_t r = recv(s, p + got, static_cast<size_t>(len - got), 0);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      LogWrite("E/NETWORK_VUDA : atomic_recv_timeout error : %s (len : %d)\n", strerror(errno), len);
      return static_cast<int>(r);
    }
    if (r == 0) {
      LogWriteText("E/NETWORK_VUDA : atomic_recv_timeout : socket closed remotely \n");
      return 0;
    }
    got += static_cast<int>(r);
  }
  return got;
}

// ---- TLS ----

int atomic_send_SSL_timeout(SSL *ssl, int s, const void *data, int len) {
  for (;;) {
    ERR_clear_error();
    int r = SSL_write(ssl, data, len);
    if (r > 0) return len;
    int w = WaitForSsl("atomic_send_SSL_timeout", ssl, s, r, errno, kSendWaitMs);
    if (w != 0) return w;
  }
}

int atomic_trysend_SSL(SSL *ssl, int s, const void *data, int len) {
  int w = WaitFd(s, POLLOUT, 0);
  if (w <= 0) return w;
  return atomic_send_SSL_timeout(ssl, s, data, len);
}

int atomic_recv_SSL_timeout(SSL *ssl, int s, void *buf, int len, int t) {
  // What the session already decrypted (a record that shared a TLS record with the one
  // before) is there without the socket signalling anything.
  if (t == 0 && SSL_pending(ssl) <= 0 && !SSL_has_pending(ssl)) {
    int w = WaitFd(s, POLLIN, 0);
    if (w == 0) return -2;
    if (w < 0) return -1;
  }
  auto *p = static_cast<uint8_t *>(buf);
  int got = 0;
  while (got < len) {
    ERR_clear_error();
    int r = SSL_read(ssl, p + got, len - got);
    if (r > 0) {
      got += r;
      continue;
    }
    // Once part of the data is taken, the rest must follow: giving up would lose the part.
    int waitS = (t == 0 && got > 0) ? 10 : t;
    int w = WaitForSsl("atomic_recv_SSL_timeout", ssl, s, r, errno, waitS * 1000);
    if (w != 0) return w;
  }
  return got;
}

SSL_CTX *NetPrim_NewClientCtx(void) {
  const SSL_METHOD *method = TLS_client_method();
  if (!method) return nullptr;
  SSL_CTX *ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

SSL *startSSLhandshake(SSL_CTX *ctx, int s, const char *name) {
  LogWriteText("I/NETWORK_VUDA : startSSLhandshake\n");
  SSL *ssl = SSL_new(ctx);
  if (!ssl) {
    LogWriteText("E/NETWORK_VUDA : startSSLhandshake: Unable to create a new SSL context structure.\n");
    return nullptr;
  }
  bool ok = AttachSocket(ssl, s) == 0;
  // Without a name the peer's certificate could not be matched to anything: refuse.
  if (ok && (!name || !*name)) {
    LogWriteText("E/NETWORK_VUDA : startSSLhandshake: no server name\n");
    ok = false;
  }
  if (ok) {
    if (IsAddressText(name)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
    }
  }
  while (ok) {
    LogWriteText("I/NETWORK_VUDA : startSSLhandshake : loop start\n");
    ERR_clear_error();
    int r = SSL_connect(ssl);
    int saved = errno;
    int err = SSL_get_error(ssl, r);
    LogWrite("I/NETWORK_VUDA : startSSLhandshake : SSL_connect : status:%d, err:%d\n", r, err);
    if (r == 1) {
      LogWriteText("I/NETWORK_VUDA : startSSLhandshake done\n");
      return ssl;
    }
    short events;
    if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_SYSCALL && r == -1 && (saved == EAGAIN || saved == EWOULDBLOCK) &&
               (SSL_want_write(ssl) || SSL_want_read(ssl))) {
      if (SSL_want_write(ssl)) {
        LogWriteText("E/NETWORK_VUDA : startSSLhandshake: SSL_ERROR_SYSCALL : SSL_want_write\n");
        events = POLLOUT;
      } else {
        LogWriteText("E/NETWORK_VUDA : startSSLhandshake: SSL_ERROR_SYSCALL : SSL_want_read\n");
        events = POLLIN;
      }
    } else {
      LogSslFailure("startSSLhandshake", err);
      break;
    }
    int w = WaitFd(s, events, kHandshakeWaitMs);
    if (w <= 0) {
      LogWrite("E/NETWORK_VUDA : startSSLhandshake : select error : %d\n", w);
      break;
    }
  }
  LogWriteText("E/NETWORK_VUDA : startSSLhandshake error\n");
  SSL_free(ssl);
  return nullptr;
}

// ---- addresses ----

socklen_t NetPrim_AddrLen(const struct sockaddr_storage *addr) {
  if (addr->ss_family == AF_INET) return sizeof(sockaddr_in);
  if (addr->ss_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

void NetPrim_SetPort(struct sockaddr_storage *addr, int port) {
  if (addr->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(static_cast<uint16_t>(port));
  else if (addr->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(static_cast<uint16_t>(port));
}

int Network_ResolveIPAddr(const char *host, int port, struct sockaddr_storage *out) {
  std::memset(out, 0, sizeof *out);
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int r = getaddrinfo(host, service, &hints, &res);
  if (r != 0) {
    LogWrite("E/NETWORKEX_VUDA : Network_ResolveIPAddr : getaddrinfo errror : %s\n", gai_strerror(r));
    return -1;
  }
  int result = -1;
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof *out) continue;
    int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s < 0) continue;
    close(s);
    std::memcpy(out, ai->ai_addr, ai->ai_addrlen);
    result = 0;
    break;
  }
  freeaddrinfo(res);
  if (result != 0) LogWrite("E/NETWORKEX_VUDA : Network_ResolveIPAddr : no usable address for %s\n", host);
  return result;
}

const char *dumpaddr(const struct sockaddr_storage *addr) {
  static char buf[128];
  return dumpaddr_r(addr, buf);
}

char *dumpaddr_r(const struct sockaddr_storage *addr, char *buf) {
  if (!addr) {
    std::snprintf(buf, 128, "[undefined]");
    return buf;
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (addr->ss_family == AF_INET6) {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    std::snprintf(buf, 128, "%s:%d", text, ntohs(a->sin6_port));
  } else {
    const auto *a = reinterpret_cast<const sockaddr_in *>(addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    std::snprintf(buf, 128, "[%s]:%d", text, ntohs(a->sin_port));
  }
  return buf;
}

const char *dumpaddrshort(const struct sockaddr_storage *addr) {
  static char buf[64];
  buf[0] = 0;
  if (addr->ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, buf, sizeof buf);
  return buf;
}

// ---- UDP ----

namespace {

// A socket bound to addr (address reuse on), non-blocking; -1 after logging. `fn` names the
// caller in the log.
int OpenBoundUDPSocket(const char *fn, const struct sockaddr_storage *addr) {
  const int fd = socket(addr->ss_family, SOCK_DGRAM, 0);
  if (fd < 0) {
    LogWrite("E/NETWORKEX_VUDA : %s : socket error : %s.\n", fn, strerror(errno));
    return -1;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    LogWrite("E/NETWORKEX_VUDA : %s : can't setsockopt:errno:%x\n", fn, errno);
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr *>(addr), NetPrim_AddrLen(addr)) != 0) {
    LogWrite("E/NETWORKEX_VUDA : %s : Fail to bind rtp socket\n", fn);
    close(fd);
    return -1;
  }
  if (SetNonBlocking(fd) != 0) {
    LogWrite("E/NETWORKEX_VUDA : %s : ioctl error : %s.\n", fn, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The network thread reads the socket and the media threads write it while the state-machine
// thread replaces or closes it at a call's start and end. Each use holds this lock (the socket
// is non-blocking, so briefly), so a descriptor is never closed - and its number never reused
// by another socket - in the middle of a read or a write.
std::mutex g_udpUse;

// A new socket is published only once ready, and the one it replaces is closed, not leaked.
void PublishUDPSocket(int fd) {
  std::lock_guard<std::mutex> hold(g_udpUse);
  const int old = g_SocketUDP.exchange(fd);
  if (old >= 0) close(old);
}

}  // namespace

int Network_CreateUDPSocket(const struct sockaddr_storage *addr, int *port) {
  const int fd = OpenBoundUDPSocket("Network_CreateUDPSocket", addr);
  if (fd < 0) return -1;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0) {
    LogWriteText("E/NETWORKEX_VUDA : Network_CreateUDPSocket: Error in getsockname\n");
    close(fd);
    return -1;
  }
  PublishUDPSocket(fd);
  if (port)
    *port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  return 0;
}

int Network_RecreateUDPSocket(const struct sockaddr_storage *addr, int port) {
  // The port is taken again: the old socket goes first.
  Network_CloseUDPSocket();
  sockaddr_storage a = *addr;
  NetPrim_SetPort(&a, port);
  const int fd = OpenBoundUDPSocket("Network_RecreateUDPSocket", &a);
  if (fd < 0) return -1;
  PublishUDPSocket(fd);
  return 0;
}

int Network_CloseUDPSocket(void) {
  std::lock_guard<std::mutex> hold(g_udpUse);
  const int old = g_SocketUDP.exchange(-1);
  if (old >= 0) close(old);
  return 0;
}

void Network_WriteUDP(const void *data, int len, const struct sockaddr_storage *to) {
  std::lock_guard<std::mutex> hold(g_udpUse);
  int s = g_SocketUDP;
  if (!to || s < 0) return;
  if (sendto(s, data, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to),
             NetPrim_AddrLen(to)) < 0) {
    int e = errno;
    if (e == g_lastUDPError) return;
    char text[128];
    LogWrite("E/NETWORK_VUDA : Network_WriteUDP address: %s, error: %s\n", dumpaddr_r(to, text), strerror(e));
    g_lastUDPError = e;
    return;
  }
  g_lastUDPError = 0;
}

int Network_ReadUDP(void *buf, struct sockaddr_storage *from) {
  socklen_t len = sizeof(sockaddr_storage);
  std::lock_guard<std::mutex> hold(g_udpUse);
  const int s = g_SocketUDP;
  if (s < 0) return -1;
  ssize_t r = recvfrom(s, buf, 2048, 0, reinterpret_cast<sockaddr *>(from), &len);
  if (r < 0) LogWrite("E/NETWORK_VUDA : Network_ReadUDP error: %s\n", strerror(errno));
  return r > 0 ? static_cast<int>(r) : -1;
}

void NetPrim_ResetForTest(void) { g_lastUDPError = 0; }

// ---- the network thread's wait ----

namespace {

// Wakes the network thread's wait when a record joins the TLS write queue, so the wait can
// span the whole time-out instead of waking every 5 ms to look at the queue. Made once and
// kept for the life of the process (the wait and the writers may run at any time).
int WakeFd() {
  static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void ClearWake(int fd) {
  uint64_t n;
  while (read(fd, &n, sizeof n) > 0) {
  }
}

}  // namespace

void Network_WakeWaiter(void) {
  const int fd = WakeFd();
  const uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // The counter is saturated: the waiter is already due to wake.
  }
}

int Network_WaitForBytes2(int t) {
  using WaitClock = std::chrono::steady_clock;
  const auto deadline = WaitClock::now() + std::chrono::milliseconds(t > 0 ? t : 0);
restart:
  bool attached = TCPAttached.load(std::memory_order_acquire) != 0;
  int tcp = attached ? g_Socket.load() : -1;
  int udp = g_SocketUDP;
  if (udp < 0 && !attached) {
    LogWriteText("E/NETWORKEX_VUDA : Network_WaitForBytes2 : socket error.\n");
    return -2;
  }
  bool tls = Network_IsTLSFraming() != 0;
  const int wake = tls && attached ? WakeFd() : -1;
  pollfd fds[3];
  int n = 0;
  int tcpIdx = -1, udpIdx = -1, wakeIdx = -1;
  if (tcp >= 0) {
    tcpIdx = n;
    fds[n++] = pollfd{tcp, POLLIN, 0};
  }
  if (udp >= 0) {
    udpIdx = n;
    fds[n++] = pollfd{udp, POLLIN, 0};
  }
  if (wake >= 0) {
    wakeIdx = n;
    fds[n++] = pollfd{wake, POLLIN, 0};
  }
  for (;;) {
    if (tls) {
      // Whole milliseconds left, rounded up: the wait never ends before its time-out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
      t = left > 0 ? static_cast<int>(left) : 0;
    }
    if (t < 1) return -5;
    int wait = t;
    if (tls && attached) {
      // Cleared before the step: a record queued from here on wakes the wait below.
      if (wake >= 0) ClearWake(wake);
      Network_SSLQueueStep();
      if (Network_SSLHasPending()) return 0;
      // Records the socket could not take yet are tried again every 5 ms; without a wake-up
      // descriptor the queue is looked at every 5 ms as well.
      if (wake < 0 || Network_SSLQueuePending() > 0) wait = std::min(t, 5);
    }
    for (int i = 0; i < n; i++) fds[i].revents = 0;
    int r = poll(fds, static_cast<nfds_t>(n), wait);
    if (r == 0) {
      if (!tls) return -5;
      continue;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      LogWrite("E/NETWORKEX_VUDA : Network_WaitForBytes2 : error select : %s.\n", strerror(errno));
      return -1;
    }
    bool bad = false;
    for (int i = 0; i < n; i++) bad = bad || (fds[i].revents & POLLNVAL);
    if (bad) {
      LogWriteText("W/NETWORKEX_VUDA : Network_WaitForBytes2 : restarting because of bad file descriptor\n");
      if (!tls) t = std::max(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                     deadline - WaitClock::now()).count()));
      goto restart;
    }
    const short ready = POLLIN | POLLERR | POLLHUP;
    if (tcpIdx >= 0 && TCPAttached.load(std::memory_order_acquire) && (fds[tcpIdx].revents & ready)) return 0;
    if (udpIdx >= 0 && g_SocketUDP >= 0 && (fds[udpIdx].revents & ready)) return 1;
    if (wakeIdx >= 0 && (fds[wakeIdx].revents & POLLIN)) continue;  // a record was queued
    LogWrite("E/NETWORKEX_VUDA : Network_WaitForBytes2 : no matching sockets in select result : %d : %s.\n", r,
             strerror(errno));
    if (!tls) t = std::max(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                   deadline - WaitClock::now()).count()));
    goto restart;
  }
}
