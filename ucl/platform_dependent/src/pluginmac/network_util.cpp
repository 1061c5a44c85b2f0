/*
 * Keeps the engine's one TCP connection to its server, sends and receives records on it, and picks
 * a server by timing echo exchanges with several at once. A connection is built in the order
 * Network_Init, Network_SetSSLCtx, Network_UpdateServer, Network_Connect, Network_TLSHandshake,
 * Network_Attach. With truessl set, writers append to a queue that Network_SSLQueueStep drains
 * through the TLS session; with it clear, they send on the bare socket under g_MutexWrite.
 * g_sessionLock keeps the session from being freed during a drain. The speed test borrows the TLS
 * context but opens its own sockets, on detached threads that a polling loop collects.
 */
#include "platform_dependent/src/pluginmac/network_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/LogStore.h"
#include "platform/Semaphore.h"
#include "platform/Thread.h"
#include "platform_dependent/src/pluginmac/network_prim.h"

// Peer for the next Network_Connect. Network_UpdateServer replaces it under g_MutexWrite and
// refuses while a socket is open.
struct sockaddr_storage g_Addr;
// Network_Connect stores the descriptor only once the connect has completed, so 0 or more means a
// connected socket, though not yet a finished TLS handshake.
std::atomic<int> g_Socket{-1};
// 1 from the moment the preamble is sent until a disconnect begins. Closing clears it before
// asking for g_sessionLock, so whoever gets that lock afterwards already sees 0.
std::atomic<uint8_t> TCPAttached{0};

namespace {

// Borrowed from Network_SetSSLCtx and also used by the speed test's probes, so it must outlive
// both.
SSL_CTX *sslctx = nullptr;
std::atomic<int> speedtestabort{0};  // set by the engine's stop
SSL *g_ssl = nullptr;
std::atomic<int> g_sslhandshaking{0};
// Nonzero: records lose their lead bytes and travel through the TLS session by way of the queue.
// Zero: whole records, lead bytes included, go straight to the socket.
std::atomic<int> truessl{1};
int g_corepf = 0;
// Borrowed, not copied: Network_Connect reads the block later, so it must stay alive until
// replaced or until Network_Init clears the pointer.
NetworkProxyBlock *proxyparams = nullptr;
char selectedmodpfqdn[256];
int selectedmodpport = 0;

// TLS write queue: records without their lead bytes. A record longer than a slot is kept in
// a heap block owned by its slot until it is sent (or the queue is emptied).
uint8_t sslwritequeue[kSSLQueueSlots][kSSLQueueSlotSize];
int sslwritequeuelen[kSSLQueueSlots];
// A non-null entry takes precedence over the slot's fixed buffer.
uint8_t *sslwritequeuebig[kSSLQueueSlots];
// Only inserters (under g_MutexSSLQueue) advance _in; only the drainer advances _out.
std::atomic<int> sslwritequeue_in{0};
// Both counters only grow until the queue is emptied; the slot is the counter modulo
// kSSLQueueSlots, and their difference is the number of records pending.
std::atomic<int> sslwritequeue_out{0};

// Local IPv4 address and mask in network byte order, filled by Network_getLocalAddr. A zero mask
// means unknown, and checksamelocalnetwork then answers 0.
uint32_t g_localaddr = 0;
uint32_t g_localnetmask = 0;

platform::Semaphore *g_MutexWrite = nullptr;
// Innermost lock: EmptyQueueLocked takes it while g_sessionLock is held, so code holding it must
// not go on to take g_sessionLock.
platform::Semaphore *g_MutexSSLQueue = nullptr;
// Held by whichever thread uses g_ssl / g_Socket for reading or draining, and by
// disconnect/connect while they close or free them. Order: g_MutexWrite, then this.
pthread_mutex_t g_sessionLock = PTHREAD_MUTEX_INITIALIZER;

// Set by the network layer while media threads may be writing.
std::atomic<void (*)(void)> g_emergencyBrake{nullptr};

// Longer than the 4 seconds Network_Connect may poll while it holds g_MutexWrite.
constexpr auto kWriteLockWait = std::chrono::seconds(10);

const uint8_t *QueuedRecord(int slot) {
  return sslwritequeuebig[slot] ? sslwritequeuebig[slot] : sslwritequeue[slot];
}

// Clearing the pointer matters as much as the free: a stale one would make QueuedRecord return the
// old block in place of a short record placed in the slot later.
void FreeQueuedRecord(int slot) {
  std::free(sslwritequeuebig[slot]);
  sslwritequeuebig[slot] = nullptr;
}

// Empties the queue. Inserters are held off by the queue lock, the drainer by the session
// lock, which the caller holds (or no thread runs).
void EmptyQueueLocked() {
  // The semaphores do not exist before Network_Init or after Network_Uninit, and the queue may be
  // emptied at those times too.
  if (g_MutexSSLQueue) g_MutexSSLQueue->wait();
  for (int i = 0; i < kSSLQueueSlots; i++) FreeQueuedRecord(i);
  sslwritequeue_in.store(0, std::memory_order_release);
  sslwritequeue_out.store(0, std::memory_order_release);
  if (g_MutexSSLQueue) g_MutexSSLQueue->signal();
}

// Queues one record (already without its lead bytes). -1 when more than 60 are pending.
int QueueRecord(const uint8_t *data, int len) {
  g_MutexSSLQueue->wait();
  int in = sslwritequeue_in.load(std::memory_order_relaxed);
  int out = sslwritequeue_out.load(std::memory_order_acquire);
  // The test comes before the insert, so a queue holding exactly kSSLQueueMaxPending records still
  // takes one more. kSSLQueueSlots must stay larger than that limit, or the new record would land
  // on a slot still waiting to be sent.
  if (in - out > kSSLQueueMaxPending) {
    g_MutexSSLQueue->signal();
    return -1;
  }
  int slot = in % kSSLQueueSlots;
  FreeQueuedRecord(slot);
  if (len > kSSLQueueSlotSize) {
    sslwritequeuebig[slot] = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(len)));
    if (!sslwritequeuebig[slot]) {
      g_MutexSSLQueue->signal();
      return -1;
    }
    std::memcpy(sslwritequeuebig[slot], data, static_cast<size_t>(len));
  } else {
    std::memcpy(sslwritequeue[slot], data, static_cast<size_t>(len));
  }
  sslwritequeuelen[slot] = len;
  // Published last, with release order: the drainer does not take the queue lock, so its acquire
  // load of this counter is what guarantees it sees the finished bytes and length.
  sslwritequeue_in.store(in + 1, std::memory_order_release);
  g_MutexSSLQueue->signal();
  Network_WakeWaiter();  // the network thread sends it now, not at the end of its wait
  return len;
}

// One draining step; the caller holds the session lock.
void DrainStepLocked() {
  if (!g_ssl || g_Socket < 0) return;
  int out = sslwritequeue_out.load(std::memory_order_relaxed);
  int in = sslwritequeue_in.load(std::memory_order_acquire);
  int pending = in - out;
  if (pending <= 0) return;
  // A lone record is sent from where it lies, without the copy into the gather buffer.
  if (pending == 1) {
    int slot = out % kSSLQueueSlots;
    if (atomic_trysend_SSL(g_ssl, g_Socket, QueuedRecord(slot), sslwritequeuelen[slot]) > 0) {
      FreeQueuedRecord(slot);
      sslwritequeue_out.store(out + 1, std::memory_order_release);
    }
    return;
  }
  // Several waiting records are joined into one TLS write, at most kSSLQueueGather of them; the
  // rest wait for the next step.
  int n = std::min(pending, kSSLQueueGather);
  // Being static, this buffer is shared by all callers and relies on the session lock.
  static uint8_t gather[kSSLQueueGather * kSSLQueueSlotSize];
  size_t total = 0;
  for (int i = 0; i < n; i++) total += static_cast<size_t>(sslwritequeuelen[(out + i) % kSSLQueueSlots]);
  // The static buffer has room for kSSLQueueGather full slots, so the heap is needed only when
  // oversized records push the total above that. If the allocation fails, the queue is left as it
  // was and a later step tries again.
  uint8_t *buf = total <= sizeof gather ? gather : static_cast<uint8_t *>(std::malloc(total));
  if (!buf) return;
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    int slot = (out + i) % kSSLQueueSlots;
    std::memcpy(buf + at, QueuedRecord(slot), static_cast<size_t>(sslwritequeuelen[slot]));
    at += static_cast<size_t>(sslwritequeuelen[slot]);
  }
  int r = atomic_trysend_SSL(g_ssl, g_Socket, buf, static_cast<int>(total));
  if (buf != gather) std::free(buf);
  // The batch leaves the queue as a whole or not at all. Slots are freed before the counter moves,
  // because once it has moved an inserter may reuse them.
  if (r > 0) {
    for (int i = 0; i < n; i++) FreeQueuedRecord((out + i) % kSSLQueueSlots);
    sslwritequeue_out.store(out + n, std::memory_order_release);
  }
}

// Closes the socket and frees the session; the caller holds g_MutexWrite.
void CloseConnectionLocked() {
  TCPAttached.store(0, std::memory_order_release);
  // A read waiting on the socket ends now, so the session lock comes free quickly.
  if (g_Socket >= 0) shutdown(g_Socket, SHUT_RD);
  pthread_mutex_lock(&g_sessionLock);
  if (g_Socket >= 0) {
    shutdown(g_Socket, SHUT_RDWR);
    close(g_Socket);
    g_Socket = -1;
  }
  if (g_ssl) {
    SSL_free(g_ssl);
    g_ssl = nullptr;
  }
  pthread_mutex_unlock(&g_sessionLock);
}

// Closes a socket that never became g_Socket and hands back -1, so the caller can assign the
// result directly.
int ConnectFail(int s) {
  close(s);
  g_Socket = -1;
  return -1;
}

}  // namespace

// Sets both sockets to -1 without closing them and deletes the old semaphores, so an earlier
// connection must be closed and no thread may be using this layer. It also drops the TLS context
// and the proxy block, which therefore have to be set after this call. A speed test stop is lifted
// here.
int Network_Init(int corePlatform) {
  std::memset(&g_Addr, 0, sizeof g_Addr);
  delete g_MutexWrite;
  delete g_MutexSSLQueue;
  g_MutexWrite = new platform::Semaphore(1);
  g_MutexSSLQueue = new platform::Semaphore(1);
  proxyparams = nullptr;
  g_corepf = corePlatform;
  g_Socket = -1;
  g_SocketUDP = -1;
  TCPAttached.store(0);
  sslctx = nullptr;
  g_ssl = nullptr;
  speedtestabort.store(0);
  g_sslhandshaking.store(0);
  return 0;
}

// Closes nothing: disconnect first. Once g_MutexWrite is null, connecting, writing and
// disconnecting return at once, which covers late calls but not a thread already waiting on a
// semaphore.
int Network_Uninit(void) {
  delete g_MutexWrite;
  delete g_MutexSSLQueue;
  g_MutexWrite = nullptr;
  g_MutexSSLQueue = nullptr;
  std::memset(&g_Addr, 0, sizeof g_Addr);
  return 0;
}

// Switching the mode discards what is queued, since those records were prepared for the framing
// used before. The context is stored without taking a reference.
int Network_SetSSLCtx(SSL_CTX *ctx, int mode) {
  sslctx = ctx;
  truessl.store(mode);
  pthread_mutex_lock(&g_sessionLock);
  EmptyQueueLocked();
  pthread_mutex_unlock(&g_sessionLock);
  return 0;
}

int Network_IsTLSFraming(void) { return truessl.load() != 0 ? 1 : 0; }

// A null entry keeps the server name chosen earlier. The copy always reads the full size of
// selectedmodpfqdn, so entry->host must be at least that large; the last byte is then forced to
// zero. The name is the one Network_TLSHandshake checks the certificate against.
int Network_SetProxyParams(NetworkProxyBlock *proxy, const ServerEntry *entry) {
  proxyparams = proxy;
  if (entry) {
    std::memcpy(selectedmodpfqdn, entry->host, sizeof selectedmodpfqdn);
    selectedmodpfqdn[sizeof selectedmodpfqdn - 1] = 0;
    selectedmodpport = entry->port;
  }
  return 0;
}

int Network_UpdateServer(const struct sockaddr_storage *addr, int *familyChanged) {
  if (!g_MutexWrite) return -1;
  g_MutexWrite->wait();
  if (g_Socket >= 0) {
    LogWriteText("E/NETWORK_VUDA : Network_UpdateServer : socket is already connected.\n");
    g_MutexWrite->signal();
    return -1;
  }
  // Compared before g_Addr is overwritten. After Network_Init the stored family is 0, so the first
  // IPv4 or IPv6 server counts as a change.
  if (familyChanged) *familyChanged = g_Addr.ss_family != addr->ss_family;
  g_Addr = *addr;
  g_MutexWrite->signal();
  return 0;
}

int Network_Connect(void) {
  if (!g_MutexWrite) return -1;
  g_MutexWrite->wait();
  // Any connection still open is dropped first, so a reconnect needs no separate
  // Network_Disconnect.
  CloseConnectionLocked();
  // Records left from an earlier connection belong to its session; none may precede the
  // next preamble.
  pthread_mutex_lock(&g_sessionLock);
  EmptyQueueLocked();
  pthread_mutex_unlock(&g_sessionLock);

  int s = socket(g_Addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    LogWrite("E/NETWORK_VUDA : Network_Connect : socket error : %s.\n", strerror(errno));
    g_MutexWrite->signal();
    return -1;
  }
  int on = 1;
  // No SO_NOSIGPIPE on this platform: every send passes MSG_NOSIGNAL instead.
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    LogWrite("E/NETWORK_VUDA : Network_Connect : setsockopt TCP_NODELAY error : %s.\n", strerror(errno));
  // Non-blocking mode must be set before connect, or the connect could block far beyond the
  // 4-second poll below while holding g_MutexWrite.
  if (ioctl(s, FIONBIO, &on) != 0)
    LogWrite("E/NETWORK_VUDA : Network_Connect : ioctl error : %s.\n", strerror(errno));
  if (proxyparams && proxyparams->proxyEnabled) {
    LogWriteText("E/NETWORK_VUDA : Network_Connect: proxy not supported\n");
    ConnectFail(s);
    g_MutexWrite->signal();
    return -1;
  }
  int result = 0;
  if (connect(s, reinterpret_cast<const sockaddr *>(&g_Addr), NetPrim_AddrLen(&g_Addr)) != 0) {
    if (errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      int w;
      // A signal restarts the wait with the full 4 seconds.
      do {
        w = poll(&p, 1, 4000);
      } while (w < 0 && errno == EINTR);
      if (w <= 0) {
        LogWriteText("E/NETWORK_VUDA : Network_Connect : timeout or error.\n");
        result = ConnectFail(s);
      } else {
        // A writable socket only says that the attempt has ended; SO_ERROR tells whether it
        // succeeded, and 0 means connected.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          LogWrite("E/NETWORK_VUDA : Network_Connect : Error in getsockopt() %d - %s\n", errno, strerror(errno));
          result = ConnectFail(s);
        } else if (err != 0) {
          LogWriteText("E/NETWORK_VUDA : Network_Connect : error in delayed connection.\n");
          result = ConnectFail(s);
        }
      }
    } else {
      LogWrite("E/NETWORK_VUDA : Network_Connect : non EINPROGRESS, %s.\n", strerror(errno));
      result = ConnectFail(s);
    }
  }
  if (result == 0) g_Socket = s;
  g_MutexWrite->signal();
  return result;
}

// Needs a connected socket and a context. It holds g_MutexWrite throughout, which is why
// Network_KillSocketifHandshaking works without that lock. On failure g_Socket stays set, so the
// caller still has to disconnect.
int Network_TLSHandshake(void) {
  if (!g_MutexWrite) return -1;
  g_MutexWrite->wait();
  pthread_mutex_lock(&g_sessionLock);
  if (g_ssl) {
    SSL_free(g_ssl);
    g_ssl = nullptr;
  }
  pthread_mutex_unlock(&g_sessionLock);
  SSL *ssl = nullptr;
  if (g_Socket >= 0 && sslctx) {
    g_sslhandshaking.store(1);
    ssl = startSSLhandshake(sslctx, g_Socket, selectedmodpfqdn);
    g_sslhandshaking.store(0);
  }
  g_ssl = ssl;
  g_MutexWrite->signal();
  if (!ssl) {
    LogWriteText("E/NETWORK_VUDA : Network_TLSHandshake: could not perform SSL handshake\n");
    return -1;
  }
  return 0;
}

// The preamble goes through the TLS session in both modes and tells the server which framing
// follows: VUDA for records inside TLS, ROR2 for records on the bare socket. Until this succeeds,
// plain writes are refused, while TLS-framed ones wait in the queue.
int Network_Attach(void) {
  if (!g_MutexWrite) return -1;
  g_MutexWrite->wait();
  const char *preamble = truessl.load() ? "VUDA" : "ROR2";
  int r = (g_ssl && g_Socket >= 0) ? atomic_send_SSL_timeout(g_ssl, g_Socket, preamble, 4) : -1;
  // The network thread starts watching (and draining the queue) only after the preamble, so
  // no record can overtake it.
  if (r == 4) TCPAttached.store(1, std::memory_order_release);
  g_MutexWrite->signal();
  if (r != 4) {
    LogWriteText("E/NETWORK_VUDA : Network_Attach SSL: could not send VUDA/ROR2\n");
    return -1;
  }
  return 0;
}

// Meant for another thread while Network_TLSHandshake is blocked. The socket is shut down, not
// closed, so the descriptor cannot be reused under the handshake; closing it remains the job of
// the disconnect. Returns -1 when a handshake was interrupted and 0 when there was none.
int Network_KillSocketifHandshaking(void) {
  if (g_sslhandshaking.load() != 1) return 0;
  LogWriteText("E/NETWORK_VUDA : Network_KillSocketifHandshaking: shutdown socket !! \n");
  int s = g_Socket;
  if (s >= 0) shutdown(s, SHUT_RDWR);
  return -1;
}

// In TLS framing a positive result means queued, not sent, and counts the bytes without the lead;
// in plain framing it is the byte count from the send. A record with nothing after its lead bytes
// is refused.
int Network_Write(const uint8_t *record, int length) {
  if (!g_MutexWrite || length <= kRecordLeadSize) return -1;
  if (truessl.load()) {
    length -= kRecordLeadSize;
    if (g_Socket < 0) return -1;
    return QueueRecord(record + kRecordLeadSize, length);
  }
  if (g_MutexWrite->timedWait(kWriteLockWait) != platform::Semaphore::WaitResult::Signalled) {
    LogWriteText("E/NETWORK_VUDA : Network_Write_Timeout : Mutex timeout.\n");
    return -1;
  }
  // Checked again under the lock, since a disconnect may have finished while this thread waited.
  if (g_Socket < 0 || !TCPAttached.load()) {
    LogWriteText("E/NETWORK_VUDA : Network_Write : not connected.\n");
    g_MutexWrite->signal();
    return -1;
  }
  int r = atomic_send_timeout(g_Socket, record, length);
  if (r > 0) {
    g_MutexWrite->signal();
    return r;
  }
  LogWrite("E/NETWORK_VUDA : Network_Write : error send :%d - %s.\n", r, strerror(errno));
  g_MutexWrite->signal();
  return -1;
}

// Media may be dropped rather than delay the caller: a full queue, a busy lock or a congested
// socket loses the record. A full queue and a failed first send also call the emergency brake.
void Network_Write_Media(const uint8_t *record, int length, int ms) {
  if (!g_MutexWrite || length <= kRecordLeadSize) return;
  if (g_Socket < 0) {
    LogWriteText("E/NETWORK_VUDA : Network_Write_Media : not connected.\n");
    return;
  }
  if (truessl.load()) {
    if (QueueRecord(record + kRecordLeadSize, length - kRecordLeadSize) < 0)
      if (auto brake = g_emergencyBrake.load()) brake();
    return;
  }
  if (g_MutexWrite->timedWait(std::chrono::milliseconds(ms)) != platform::Semaphore::WaitResult::Signalled) {
    LogWriteText("E/NETWORK_VUDA : Network_Write_Media : Timeout\n");
    return;
  }
  if (g_Socket < 0 || !TCPAttached.load()) {
    LogWriteText("E/NETWORK_VUDA : Network_Write_Media : not connected.\n");
    g_MutexWrite->signal();
    return;
  }
  // One attempt without waiting. If nothing went out, the record can be dropped whole and the
  // stream stays in step.
  int r = atomic_trysend(g_Socket, record, length);
  if (r == length) {
    g_MutexWrite->signal();
    return;
  }
  if (r <= 0) {
    LogWrite("E/NETWORK_VUDA : Network_Write_Media : congestion or error : %s.\n", strerror(errno));
    g_MutexWrite->signal();
    // Called after g_MutexWrite is released, so the callback may itself use functions that take
    // that lock.
    if (auto brake = g_emergencyBrake.load()) brake();
    return;
  }
  // Once part of a record is out, the rest must follow before anyone else writes, or the receiver
  // would lose the record boundaries. If 300 of 1000 bytes went out, the remaining 700 are sent
  // from offset 300 with the lock still held.
  int rest = atomic_send_timeout(g_Socket, record + r, length - r);
  if (rest <= 0) LogWrite("E/NETWORK_VUDA : Network_Write_Media : error send :%d - %s.\n", rest, strerror(errno));
  g_MutexWrite->signal();
}

// Result codes: -1 not connected or receive error, -4 size below 1, -5 time-out, -2 plain
// connection closed by the peer. The primitives report a time-out as -2, so it is translated
// before that value can be mistaken for a close.
int Network_Read_Timeout(void *buf, int size, int seconds) {
  if (g_Socket < 0) {
    LogWriteText("E/NETWORK_VUDA : Network_Read_Timeout : not connected.\n");
    return -1;
  }
  if (size < 1) {
    LogWrite("E/NETWORK_VUDA : Network_Read_Timeout : invalid size : %d\n", size);
    return -4;
  }
  if (truessl.load()) {
    if (!g_ssl) {
      LogWriteText("E/NETWORK_VUDA : Network_Read_Timeout : not connected.\n");
      return -1;
    }
    int r = atomic_recv_SSL_timeout(g_ssl, g_Socket, buf, size, seconds);
    if (r == -2) return -5;
    if (r < 0) {
      LogWrite("E/NETWORK_VUDA : Network_Read_Timeout : error recv : %s.\n", strerror(errno));
      return -1;
    }
    return r;
  }
  int r = atomic_recv_timeout(g_Socket, buf, size, seconds);
  if (r == -2) return -5;
  if (r == 0) {
    LogWriteText("W/NETWORK_VUDA : Network_Read_Timeout : network disconnected.\n");
    return -2;
  }
  if (r < 0) {
    LogWrite("E/NETWORK_VUDA : Network_Read_Timeout : error recv : %s.\n", strerror(errno));
    return -1;
  }
  return r;
}

int Network_Disconnect(void) {
  if (!g_MutexWrite) return -1;
  g_MutexWrite->wait();
  if (g_Socket < 0) {
    LogWriteText("E/NETWORK_VUDA : Network_Disconnect : socket already equals to -1.\n");
    g_MutexWrite->signal();
    return -1;
  }
  TCPAttached.store(0, std::memory_order_release);
  // Only the receiving half is shut, which ends a waiting read but leaves the sending half usable
  // for the drain step.
  shutdown(g_Socket, SHUT_RD);
  pthread_mutex_lock(&g_sessionLock);
  // Last chance for what is queued (one step, no retry).
  DrainStepLocked();
  pthread_mutex_unlock(&g_sessionLock);
  CloseConnectionLocked();
  g_MutexWrite->signal();
  return 0;
}

// Bit 0 stands for the UDP socket and bit 1 for TCP, so 3 means both are open.
int Network_IsConnected(void) { return (g_SocketUDP >= 0 ? 1 : 0) | (g_Socket >= 0 ? 2 : 0); }

int Network_SetResetNoDelay(int flag) {
  if (g_Socket < 0) return -1;
  int on = flag ? 1 : 0;
  return setsockopt(g_Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

// Inferred from the configured server address: an IPv6 server is taken to mean that IPv4
// candidates need translating.
int Network_IsNAT64(void) { return g_Addr.ss_family == AF_INET6 ? 1 : 0; }

// Old results are cleared first, so a failure leaves the mask unknown instead of stale. The port
// in the result is zeroed. Returning 0 does not promise a mask: IPv6, or an interface list without
// the address, also ends with 0.
int Network_getLocalAddr(struct sockaddr_storage *out) {
  g_localnetmask = 0;
  g_localaddr = 0;
  std::memset(out, 0, sizeof *out);
  socklen_t len = sizeof *out;
  if (g_Socket < 0 || getsockname(g_Socket, reinterpret_cast<sockaddr *>(out), &len) != 0) {
    LogWriteText("E/NETWORKEX_VUDA : Network_getLocalAddr: Error in getsockname\n");
    return -1;
  }
  LogWrite("I/NETWORK_VUDA : Network_getLocalAddr : local addr : %s\n", dumpaddr(out));
  NetPrim_SetPort(out, 0);
  if (out->ss_family != AF_INET) return 0;
  uint32_t local = reinterpret_cast<sockaddr_in *>(out)->sin_addr.s_addr;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    char a[INET_ADDRSTRLEN], m[INET_ADDRSTRLEN];
    uint32_t addr = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
    uint32_t mask = reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
    inet_ntop(AF_INET, &addr, a, sizeof a);
    inet_ntop(AF_INET, &mask, m, sizeof m);
    LogWrite("I/NETWORK_VUDA : Network_getLocalAddr : finding mask for local addr : %s\n", a);
    LogWrite("I/NETWORK_VUDA : Network_getLocalAddr : netmask : %s\n", m);
    if (addr == local) {
      g_localnetmask = mask;
      g_localaddr = addr;
      LogWriteText("I/NETWORK_VUDA : Network_getLocalAddr : netmask found !\n");
      break;
    }
  }
  freeifaddrs(list);
  return 0;
}

// Answers 1 only if a is this host's recorded address and b lies in the same subnet. With a 24-bit
// mask, hosts 10 and 77 match when their first three octets agree. Both sides are in network byte
// order, so masking needs no conversion.
int checksamelocalnetwork(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
  if (!a || !b || a->ss_family != AF_INET || b->ss_family != AF_INET || g_localnetmask == 0) return 0;
  uint32_t x = reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr;
  uint32_t y = reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
  if (x != g_localaddr) return 0;
  return (x & g_localnetmask) == (y & g_localnetmask) ? 1 : 0;
}

int NET_ResolveCandidate(const struct sockaddr_storage *candidate, struct sockaddr_storage *out) {
  if (!Network_IsNAT64()) {
    *out = *candidate;
    return 0;
  }
  // From here on the candidate is read as IPv4, whatever its family field says. Its text and
  // host-order port go through the resolver, which fills out.
  const auto *in = reinterpret_cast<const sockaddr_in *>(candidate);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return Network_ResolveIPAddr(text, ntohs(in->sin_port), out);
}

void Network_SSLQueueStep(void) {
  pthread_mutex_lock(&g_sessionLock);
  // Tested under the lock, because the connection may have been closed while this thread waited
  // for it.
  if (TCPAttached.load(std::memory_order_acquire)) DrainStepLocked();
  pthread_mutex_unlock(&g_sessionLock);
}

// Reads without a lock, so the number is a snapshot that may be outdated on return.
int Network_SSLQueuePending(void) {
  return sslwritequeue_in.load(std::memory_order_acquire) - sslwritequeue_out.load(std::memory_order_acquire);
}

// Tells whether the TLS session already holds received bytes. Polling the socket would not show
// them, and a wait could sleep although data is there to read.
int Network_SSLHasPending(void) {
  pthread_mutex_lock(&g_sessionLock);
  int r = (g_ssl && TCPAttached.load() && (SSL_pending(g_ssl) > 0 || SSL_has_pending(g_ssl))) ? 1 : 0;
  pthread_mutex_unlock(&g_sessionLock);
  return r;
}

// The mutex is not recursive: a thread holding it must not call Network_SSLQueueStep,
// Network_SSLHasPending or anything that closes the connection.
void Network_LockSession(void) { pthread_mutex_lock(&g_sessionLock); }
void Network_UnlockSession(void) { pthread_mutex_unlock(&g_sessionLock); }

void Network_SetEmergencyBrake(void (*brake)(void)) { g_emergencyBrake.store(brake); }

void Network_ResetForTest(void) {
  if (g_MutexWrite) {
    g_MutexWrite->wait();
    CloseConnectionLocked();
    g_MutexWrite->signal();
  }
  pthread_mutex_lock(&g_sessionLock);
  EmptyQueueLocked();
  pthread_mutex_unlock(&g_sessionLock);
  truessl.store(1);
  g_emergencyBrake.store(nullptr);
}

// ---- server speed test ----

namespace {

// Set once a probe has succeeded in the current round; the others then stop at their next check.
std::atomic<uint8_t> speedtestok{0};
// One bit for each probe not yet ready to start timing; zero releases them all.
std::atomic<uint32_t> speedtestready{0};

bool Aborted() { return speedtestabort.load(std::memory_order_acquire) != 0; }

// The probe's socket as the stop sees it; -1 once the probe let go of it.
void PublishProbeSocket(SpeedTestProbe *p, int s) {
  std::lock_guard<std::mutex> lock(p->sockLock);
  p->sock = s;
}

// Waits for a connect in progress in short slices, so that a stop is seen within one.
int WaitConnect(int s, int timeoutMs) {
  pollfd pf{s, POLLOUT, 0};
  // A 4000 ms limit gives at most 40 polls of 100 ms, and an interrupted poll uses up its slice.
  // The result is positive when the socket has an outcome, 0 on time-out or stop, negative on
  // error.
  for (int waited = 0; waited < timeoutMs; waited += 100) {
    if (Aborted()) return 0;
    int w = poll(&pf, 1, 100);
    if (w < 0 && errno == EINTR) continue;
    if (w != 0) return w;
  }
  return 0;
}
// Bytes sent in each pass. The largest, 605, must fit the 640-byte buffers in RunProbe.
const int speedpktsize[kSpeedTestPasses] = {602, 604, 603, 605, 604, 602, 601, 600, 605, 599, 602, 600};

// Ready-mask bit of a probe. A group holds at most 8 entries per selector; beyond that,
// entries share bits (which only loosens the common start) instead of shifting out of range.
uint32_t ReadyBit(int selector, int index) { return 1u << (selector * 8 + (index & 7)); }

// An alternate port in the proxy block overrides whatever the selector would choose.
int ProbePort(const SpeedTestProbe *p) {
  if (p->net && p->net->alternatePort) return p->net->alternatePort;
  if (p->selector == 1) return p->entry->port2;
  if (p->selector == 2) return p->entry->port3;
  return p->entry->probePort;
}

// Runs the probe up to its result (the socket and session are released by the caller).
int RunProbe(SpeedTestProbe *p, sockaddr_storage *addr, int *sock, SSL **ssl) {
  if (speedtestok.load()) return -1;
  int s = socket(addr->ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    LogWriteText("E/NETWORK_VUDA : Network_DoSpeedTest: could not create the tunnel socket\n");
    return -1;
  }
  *sock = s;
  // Published before the stop is checked: a stop either finds the socket here and shuts it down,
  // or is seen by the check that follows.
  PublishProbeSocket(p, s);
  if (Aborted()) return -1;
  int on = 1;
  ioctl(s, FIONBIO, &on);
  if (speedtestok.load()) return -1;
  if (p->net && p->net->proxyEnabled && p->net->alternatePort == 0) {
    LogWriteText("E/NETWORK_VUDA : Network_DoSpeedTest: proxy not supported\n");
    return -1;
  }
  LogWrite("I/NETWORK_VUDA : Network_DoSpeedTest: starting direct connection to %s\n", p->entry->probeHost);
  if (connect(s, reinterpret_cast<const sockaddr *>(addr), NetPrim_AddrLen(addr)) != 0) {
    if (errno != EINPROGRESS) {
      LogWriteText("E/NETWORK_VUDA : Network_DoSpeedTest: could not do direct connection to tunnel socket : error\n");
      return 1;
    }
    LogWriteText("I/NETWORK_VUDA : Network_DoSpeedTest: Non blocking operation on going...\n");
    int w = WaitConnect(s, 4000);
    int err = 0;
    socklen_t len = sizeof err;
    if (w <= 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      LogWriteText("E/NETWORK_VUDA : Network_DoSpeedTest: could not do direct connection to tunnel socket : timeout\n");
      return 1;
    }
  }
  LogWriteText("I/NETWORK_VUDA : Network_DoSpeedTest: tunnel socket connected\n");
  if (speedtestok.load()) return -1;
  *ssl = startSSLhandshake(sslctx, s, p->entry->probeHost);
  if (!*ssl) {
    LogWriteText("E/NETWORK_VUDA : Network_DoSpeedTest: could not perform SSL handshake\n");
    return 6;
  }
  char preamble[16];
  // Exactly four bytes are sent, so platform 2 announces itself as PRO2.
  std::snprintf(preamble, sizeof preamble, "PRO%d", g_corepf);
  if (atomic_send_SSL_timeout(*ssl, s, preamble, 4) != 4) {
    LogWriteText("E/NETWORK_VUDA : Network_DoSpeedTest SSL: could not send PROB\n");
    return 2;
  }
  // Everyone waits here until all are connected or have failed, so connect and handshake times
  // stay out of the measurement and the exchanges start together.
  speedtestready.fetch_and(~ReadyBit(p->selector, p->index));
  while (speedtestready.load() != 0) {
    if (Aborted()) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  LogWriteText("I/NETWORK_VUDA : Network_DoSpeedTest: all tests ready.\n");
  auto start = std::chrono::steady_clock::now();
  uint8_t out[640], in[640];
  for (int pass = 0; pass < kSpeedTestPasses; pass++) {
    if (Aborted()) return -1;
    // Another probe has already won. With at least kSpeedTestMinPasses passes done, the mean so
    // far still competes; with fewer, the probe is discarded.
    if (speedtestok.load()) {
      LogWrite("E/NETWORK_VUDA : Network_DoSpeedTest: abort. pass:%d\n", pass);
      return pass >= kSpeedTestMinPasses ? 0 : -1;
    }
    int size = speedpktsize[pass];
    for (int i = 0; i < size; i++) out[i] = static_cast<uint8_t>(std::rand() & 0xFF);
    if (atomic_send_SSL_timeout(*ssl, s, out, size) != size) {
      LogWrite("E/NETWORK_VUDA : Network_DoSpeedTest SSL: could not send testpkt # %d\n", pass);
      return 2;
    }
    if (atomic_recv_SSL_timeout(*ssl, s, in, size, 2) != size) {
      LogWrite("E/NETWORK_VUDA : Network_DoSpeedTest: error while getting answer to test packet # %d\n", pass);
      return 2;
    }
    if (std::memcmp(in, out, static_cast<size_t>(size)) != 0) {
      LogWrite("E/NETWORK_VUDA : Network_DoSpeedTest: error comparing test # %d\n", pass);
      return 2;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // Running average in microseconds over all passes so far: three passes in 90000 microseconds
    // give 30000.
    p->mean = static_cast<float>(us.count()) / static_cast<float>(pass + 1);
  }
  return 0;
}

}  // namespace

void *Network_SpeedTestThread(void *arg) {
  auto *p = static_cast<SpeedTestProbe *>(arg);
  // Works on a copy, since probes for port2 and port3 of one entry share its address.
  sockaddr_storage addr = p->entry->probeAddr;
  NetPrim_SetPort(&addr, ProbePort(p));
  int s = -1;
  SSL *ssl = nullptr;
  int result = RunProbe(p, &addr, &s, &ssl);
  // Withdrawn before the close, so a stop cannot shut down a descriptor number that has since been
  // reused elsewhere.
  PublishProbeSocket(p, -1);
  if (ssl) SSL_free(ssl);
  if (s >= 0) close(s);
  p->result = result;
  // Repeated for probes that failed before the common start; without it the others would wait for
  // them until a stop. Clearing a bit twice does no harm.
  speedtestready.fetch_and(~ReadyBit(p->selector, p->index));
  char text[128];
  LogWrite("I/NETWORK_VUDA : OxMonitor_SpeedTestThread : result : %d, VPNDetails (%s,%s): %s, Proxy Enabled: %d => %f\n",
           result, p->entry->name, p->entry->probeHost, dumpaddr_r(&addr, text),
           p->net ? p->net->proxyEnabled : 0, static_cast<double>(p->mean));
  // Must be the last use of p: once this is seen, Network_SpeedTest may delete the probes.
  p->done.store(1, std::memory_order_release);
  return nullptr;
}

// Blocks until a server is chosen, all rounds fail or a stop is seen. An alternate port, if set,
// is tried first, then each entry's normal port, then port2 and port3. Falling back writes 0 to
// the caller's alternatePort. best may be null and is written only on success.
int Network_SpeedTest(ServerEntry *entries, int n, float *best, NetworkProxyBlock *net) {
  LogWrite("I/NETWORK_VUDA : Network_SpeedTest : %d pfs to test\n", n);
  bool extra = false;
  int phase = 0;
  for (;;) {
    float bestMean = FLT_MAX;
    int result = -1;
    speedtestok.store(0);
    speedtestready.store(0);
    int count = 0;
    // The last round can start two probes per entry, hence the doubled size.
    auto *probes = new SpeedTestProbe[static_cast<size_t>(n > 0 ? n * 2 : 1)]();
    bool *started = new bool[static_cast<size_t>(n > 0 ? n * 2 : 1)]();
    auto add = [&](int j, int sel) {
      SpeedTestProbe &p = probes[count++];
      p.entry = &entries[j];
      p.index = j;
      p.mean = 0;
      p.net = net;
      p.result = -1;
      p.done.store(0);
      p.selector = sel;
    };
    for (int j = 0; j < n; j++) {
      if (!extra) {
        add(j, 0);
      } else {
        if (entries[j].port2) add(j, 1);
        if (entries[j].port3) add(j, 2);
      }
    }
    uint32_t mask = 0;
    for (int i = 0; i < count; i++) mask |= ReadyBit(probes[i].selector, probes[i].index);
    // The complete mask is stored before any thread starts; otherwise an early probe could find it
    // empty and begin timing alone.
    speedtestready.store(mask);
    for (int i = 0; i < count; i++) {
      SpeedTestProbe &p = probes[i];
      if (platform::StartNamedPthread(&p.thread, "VUDA_Probe", Network_SpeedTestThread, &p) != 0) {
        LogWriteText(p.selector == 0   ? "E/NETWORK_VUDA : Network_SpeedTest : can't create speed test thread\n"
                     : p.selector == 1 ? "E/NETWORK_VUDA : Network_SpeedTest : can't create speed test thread - alt port 1\n"
                                       : "E/NETWORK_VUDA : Network_SpeedTest : can't create speed test thread - alt port 2\n");
        // No thread will clear this bit, so it is cleared here to keep the others from waiting for
        // it.
        speedtestready.fetch_and(~ReadyBit(p.selector, p.index));
        continue;
      }
      pthread_detach(p.thread);
      started[i] = true;
    }
    bool shut = false;
    for (;;) {
      // A stop ends the waits of the probes still running: their sockets are shut down
      // (each probe closes its own), so none waits out its timeouts.
      if (!shut && Aborted()) {
        shut = true;
        for (int i = 0; i < count; i++) {
          if (!started[i]) continue;
          std::lock_guard<std::mutex> lock(probes[i].sockLock);
          if (probes[i].sock >= 0) shutdown(probes[i].sock, SHUT_RDWR);
        }
      }
      bool running = false;
      for (int i = 0; i < count; i++) {
        if (!started[i]) continue;
        SpeedTestProbe &p = probes[i];
        // 0 means running, 1 finished, 2 already counted, so each result is weighed once.
        int d = p.done.load(std::memory_order_acquire);
        if (d == 0) {
          running = true;
        } else if (d == 1) {
          p.done.store(2);
          if (p.result == 0 && p.mean < bestMean) {
            bestMean = p.mean;
            int port = (net && net->alternatePort) ? net->alternatePort : (p.selector ? ProbePort(&p) : 0);
            // Ports above 32767 fill the top bit: build the word unsigned.
            result = static_cast<int>(static_cast<uint32_t>(p.index) | (static_cast<uint32_t>(port) << 16));
            speedtestok.store(1);
          }
        }
      }
      if (!running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    delete[] probes;
    delete[] started;
    // A stop outranks a result that was already found.
    if (Aborted()) {
      LogWriteText("I/NETWORK_VUDA : Network_SpeedTest : stopped\n");
      return kSpeedTestNone;
    }
    if (speedtestok.load()) {
      LogWrite("I/NETWORK_VUDA : Network_SpeedTest : done selected %d: RTT %f\n", result, static_cast<double>(bestMean));
      if (best) *best = bestMean;
      return result;
    }
    LogWrite("I/NETWORK_VUDA : OxMonitor_SpeedTest: no platform available: test phase :%d \n", phase);
    if (!extra) {
      if (net && net->alternatePort) {
        net->alternatePort = 0;
        phase = 0;
        continue;
      }
      extra = true;
      phase = 1;
      continue;
    }
    LogWriteText("E/NETWORK_VUDA : Network_SpeedTest : no platform selected !\n");
    return kSpeedTestNone;
  }
}

// Stays in force until Network_Init, so a speed test begun before then also ends as stopped.
void Network_AbortSpeedTest(void) { speedtestabort.store(1, std::memory_order_release); }
int Network_SpeedTestAborted(void) { return Aborted() ? 1 : 0; }
