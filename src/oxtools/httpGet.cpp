// httpGet: the object, its queue and engine thread, the public operations, splitURL and
// probeServer. The exchange is in httpExchange.cpp, the body reader in httpBody.cpp and TLS in
// httpTls.cpp.
#include "oxtools/httpGet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "app/LogStore.h"
#include "oxtools/httpInternal.h"
#include "platform/Thread.h"

namespace {

std::string Utf8(const QString &s) { return s.toUtf8().toStdString(); }

// Synchronous requests wait for their completion callback here. The callback notifies
// under the lock: the waiter frees this record as soon as it sees `done`.
struct LocalTransfer {
  // The record lives on the waiting caller's stack, so that caller must not return before the
  // callback has run.
  std::mutex mutex;
  std::condition_variable cond;
  // The wait tests this flag, so a callback that runs before wait() is reached is not lost.
  bool done = false;
  // For a transfer into a file this holds the marker value 1, so it may be compared with null but
  // not dereferenced.
  unsigned char *data = nullptr;
  unsigned size = 0;

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return done; });
  }
  // The request's result: 0 with data, else the result the callback carried.
  int result() const { return data ? 0 : static_cast<int>(size); }
};

// On failure data is null and size carries the result as unsigned: -1 arrives as 0xFFFFFFFF, and
// result() casts it back to -1.
int LocalTransferDone(void *arg, unsigned char *data, unsigned int size) {
  auto *t = static_cast<LocalTransfer *>(arg);
  std::lock_guard<std::mutex> lock(t->mutex);
  t->data = data;
  t->size = size;
  t->done = true;
  t->cond.notify_all();
  return 0;
}

// Hands r to the engine through `queue` and waits for its completion. A refused request
// logs `refused` and fails at once: nothing will call back.
template <class Queue>
int QueueAndWait(stackElement_t &r, const char *refused, Queue queue) {
  LocalTransfer t;
  r.callback = LocalTransferDone;
  r.callbackArg = &t;
  // An accepted request has been moved into the queue, so r must not be read after this call. The
  // engine now holds the address of t, which is why the function may leave only through wait().
  if (!queue(r)) {
    LogWriteText(refused);
    return -1;
  }
  t.wait();
  return t.result();
}

// Hands r to the engine through `queue`; the engine calls `cb` when it is done. A refused
// request logs `refused` and fails at once.
template <class Queue>
int QueueAsync(stackElement_t &r, httpCallback_t cb, void *arg, const char *refused, Queue queue) {
  r.callback = cb;
  r.callbackArg = arg;
  // On refusal cb is not called: the return value is the only report, so a caller frees what arg
  // refers to on -1 and leaves it to cb on 0.
  if (!queue(r)) {
    LogWriteText(refused);
    return -1;
  }
  return 0;
}

// Waits for an in-memory get that `start` queues with the completion argument it is given.
template <class Start>
int WaitInMemory(unsigned char **data, unsigned *size, Start start) {
  // `start` must lead to exactly one completion call even when the request is refused, or the wait
  // would not end. The addFile variants used here keep to that by calling back with -1 themselves.
  LocalTransfer t;
  start(&t);
  t.wait();
  LogWrite("INFO_OXGET : getFile in memory :done\n");
  *data = t.data;
  *size = t.size;
  // A failure gives 1, which a caller can tell from the -1 of a stack that was disabled at the
  // start. In that case *data is null and *size holds the result code as unsigned, not a length.
  return t.data ? 0 : 1;
}

// The synchronous getters refuse at once while the stack is disabled.
bool GetRefused(bool enabled) {
  // This is only an early way out. The stack can still be disabled before the request is queued,
  // so queueRequest tests the flag again under the lock.
  if (enabled) return false;
  LogWrite("WARNING_OXGET : httpGet::getFile error stack not enabled\n");
  return true;
}

}  // namespace

// The thread starts last, when the members it uses have their initial values. `enabled` is still
// false, so requests are refused until enable() is called.
httpGet::httpGet() {
  LogWrite("INFO_OXGET : httpGet::httpGet\n");
  if (platform::StartNamedPthread(&thread, "httpGet", &httpGet::httpGetThreadStart, this) == 0)
    threadStarted = true;
}

// The flags must change before the signal: an engine woken while `running` was still true would go
// back to waiting and the join would hang. The join also waits out a transfer in progress, and
// requests still queued end with -1 on the engine thread. Only after the join is the connection
// free of its other user.
httpGet::~httpGet() {
  LogWrite("INFO_OXGET : httpGet::~httpGet begin.\n");
  running = false;
  enabled = false;
  workSemaphore.signal();
  if (threadStarted) pthread_join(thread, nullptr);
  // The kept-alive connection dies with its object.
  closeConnection();
  LogWrite("INFO_OXGET : httpGet::~httpGet destroyin semaphore.\n");
  LogWrite("INFO_OXGET : httpGet::~httpGet end.\n");
}

void *httpGet::httpGetThreadStart(void *self) {
  // A peer that closes while we write must give EPIPE, not end the process: the socket layer
  // raises SIGPIPE on the writing thread, so this thread keeps it blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static_cast<httpGet *>(self)->httpEngine();
  return nullptr;
}

// Idle signals can pile up, one for each pass of the engine that found the queue empty, so they
// are taken until none is left.
void httpGet::takeIdleSignals() {
  while (idleSemaphore.tryWait()) {
  }
}

// Ends a request that got no exchange, because the connection failed or the stack was disabled.
// The result is stored before the semaphore is signalled: the waiter reads it on waking and may
// then release both.
void httpGet::endRequest(stackElement_t &r, int result) {
  if (r.result) *r.result = result;
  if (r.doneSemaphore) r.doneSemaphore->signal();
  if (r.callback) r.callback(r.callbackArg, nullptr, static_cast<unsigned>(result));
}

// Reports a request that went through download(). As in endRequest, the result is stored before
// the signal, and nothing may touch r.result after it.
void httpGet::finishRequest(stackElement_t &r, int result) {
  if (r.result) *r.result = result;
  if (r.doneSemaphore) r.doneSemaphore->signal();
  if (!r.callback) return;
  // Receivers such as LocalTransfer tell success from failure by the data pointer alone. A file
  // transfer has no memory to hand over, so it passes 1 as a non-null marker together with the
  // size.
  if (result != 0)
    r.callback(r.callbackArg, nullptr, static_cast<unsigned>(result));
  else if (!r.localFile.empty())
    r.callback(r.callbackArg, reinterpret_cast<unsigned char *>(1), r.bufferSize);
  else
    r.callback(r.callbackArg, r.buffer, r.bufferSize);
}

// Returns a descriptor the caller owns, -2 when no socket could be created, or -1 when the
// connection failed. Each failure after socket() closes the descriptor first.
int httpGet::connectSocket(const sockaddr_storage &addr, bool withTimeout) {
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -2;
  socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (!withTimeout) {
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) != 0) {
      close(fd);
      return -1;
    }
  } else {
    // The socket is made non-blocking only for the connect, so that poll can limit it to 3000 ms;
    // a blocking connect would wait as long as the system allows.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) != 0) {
      if (errno != EINPROGRESS) {
        LogWrite("ERROR_OXGET : httpGet::run : could not do direct connection to tunnel socket : error %d\n",
                 errno);
        close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, 3000);
      int soError = 0;
      socklen_t soLen = sizeof(soError);
      // A refused connection also wakes the wait: only SO_ERROR tells it from a connected one.
      if (n <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0 || soError != 0) {
        LogWrite("ERROR_OXGET : httpGet::run : could not do direct connection to tunnel socket : timeout\n");
        close(fd);
        return -1;
      }
    }
    // Back to blocking mode: otherwise a read with no data yet would fail at once instead of
    // waiting up to the receive limit set below.
    fcntl(fd, F_SETFL, flags);
  }
  // Reads are bounded so a silent server cannot hold the engine thread (and the destructor
  // that joins it) for ever; TLS reads inherit the limit.
  timeval tv{kReadTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Called by the engine when no socket is open. TLS objects of an earlier connection are released
// first, then the endpoint is recorded in `current` before the handshake. Each failure goes to the
// error handler as well as to the return value.
int httpGet::connectServer() {
  cleanupSSL();
  int fd = connectSocket(serverAddress, true);
  if (fd == -2) {
    LogWrite("ERROR_OXGET : httpGet::run : ended: could not create the socket\n");
    if (errorHandler) errorHandler(errorHandlerArg, -2);
    return -2;
  }
  if (fd < 0) {
    LogWrite("ERROR_OXGET : httpGet::run : error can't connect\n");
    if (errorHandler) errorHandler(errorHandlerArg, -1);
    return -1;
  }
  setSocket(fd);
  current.hostName = host;
  current.hostHeader = hostHeader;
  current.port = port;
  current.tls = false;
  int family = serverAddress.ss_family;
  // This is the port really dialled, which differs from `port` when the address is that of a
  // proxy.
  int addrPort = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&serverAddress)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in *>(&serverAddress)->sin_port);
  // Either condition is enough: a direct server on port 443 gets TLS without the flag, while one
  // on 8443 gets it only if setServer was called with tls true.
  if ((family == AF_INET || family == AF_INET6) && (addrPort == 443 || tlsRequired)) {
    current.tls = true;
    if (startSSLhandshake() != 0) {
      LogWrite("ERROR_OXGET : httpGet::run : error SSL handshake\n");
      if (errorHandler) errorHandler(errorHandlerArg, -1);
      closeConnection();
      return -1;
    }
  }
  return 0;
}

// Each pass of the outer loop takes one work signal and then serves requests until the queue is
// empty, the stack is disabled or a connection fails. A pass may serve several requests, so a
// later signal can find nothing to do, which is harmless.
void httpGet::httpEngine() {
  LogWrite("INFO_OXGET : httpGet::httpEngine started\n");
  {
    std::lock_guard<std::mutex> lock(lockSemaphore);
    lastResult = 0;
  }
  while (running) {
    {
      // Idle only when nothing is queued: a request queued after the last pop must not let
      // waitforcompletion return before it has been served (its work signal is pending).
      std::lock_guard<std::mutex> lock(lockSemaphore);
      if (requestQueue.empty()) idleSemaphore.signal();
    }
    workSemaphore.wait();
    LogWrite("INFO_OXGET : httpGet::httpEngine running\n");
    // The engine is busy again, so an idle signal posted before this work must not satisfy
    // waitforcompletion.
    takeIdleSignals();
    for (;;) {
      stackElement_t r;
      {
        std::lock_guard<std::mutex> lock(lockSemaphore);
        // Tested before each request, so disable() lets the current one finish and stops the next.
        if (!enabled || requestQueue.empty()) break;
        // The request is moved out and the lock released before the exchange, so other threads,
        // and callbacks, can queue while it runs.
        r = std::move(requestQueue.front());
        requestQueue.pop_front();
      }
      // Cleared for each request, so lastStatus() and lastVerifyError() do not show values left by
      // the one before.
      lastStatusCode = 0;
      lastVerifyResult = X509_V_OK;
      // A socket kept alive from the previous request is used again without a new connection.
      if (sock == -1) {
        int c = connectServer();
        // Only this request fails here. Those behind it stay queued, and their own work signals
        // bring the engine back to try a fresh connection for each.
        if (c != 0) {
          endRequest(r, -1);
          break;
        }
      }
      int res = download(r);
      // Stored before the completion is reported, so a caller woken by it already finds the new
      // value.
      lastResult = res;
      finishRequest(r, res);
    }
    // Takes over what was queued when the stack was disabled, so that each of those requests still
    // gets its end reported. If enable() was called again before this check, the requests stay
    // queued and are served.
    std::deque<stackElement_t> dropped;
    {
      std::lock_guard<std::mutex> lock(lockSemaphore);
      if (!enabled) dropped.swap(requestQueue);
    }
    // Ended outside the lock so a callback may queue again (it is refused while disabled).
    for (auto &r : dropped) endRequest(r, -1);
  }
  LogWrite("INFO_OXGET : httpGet::httpEngine : ended\n");
}

// The enabled test and the push share the lock that disable() takes, so nothing is added once
// disable() has returned. r is moved from only on success; after a refusal the caller still has it
// whole.
bool httpGet::queueRequest(stackElement_t &r, bool takeIdle) {
  std::lock_guard<std::mutex> lock(lockSemaphore);
  if (!enabled) return false;
  // The limit is fixed at queueing time, so a later setMemoryLimit leaves this request alone.
  r.memoryLimit = memoryLimit.load();
  requestQueue.push_back(std::move(r));
  // Dropping old idle signals under the same lock makes a following waitforcompletion wait for
  // this request. The synchronous puts pass false, as they wait for their own callback.
  if (takeIdle) takeIdleSignals();
  workSemaphore.signal();
  return true;
}

int httpGet::setServer(QString hostName, int serverPort, ServerDetails_t *proxyDetails, bool tls) {
  std::lock_guard<std::mutex> lock(lockSemaphore);
  std::string h = Utf8(hostName);
  LogWrite("INFO_OXGET : httpGet::setServer %s\n", h.c_str());
  closeConnection();
  // Cleared first so that a failed lookup leaves address family 0 and not the previous server's
  // address; no socket can be created for that family, so a later connect gives -2.
  memset(&serverAddress, 0, sizeof(serverAddress));
  host = h;
  port = serverPort;
  tlsRequired = tls;
  // The default ports are left out of the Host value: port 80 gives "h", port 8080 gives "h:8080".
  hostHeader = (serverPort == 80 || serverPort == 443) ? h : h + ":" + std::to_string(serverPort);
  // A call without a proxy clears an earlier one: one proxied request must not leave the
  // object refusing everything afterwards.
  proxy = proxyDetails;
  // With a proxy its address is the one dialled and the server name is not looked up; the name
  // still goes into the Host value. The address is copied here, but `proxy` keeps the caller's
  // pointer.
  if (proxyDetails) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&serverAddress);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(proxyDetails->port));
    // One byte longer than the source field, so the text is terminated even if the field is
    // completely filled.
    char ip[sizeof(proxyDetails->ipAddress) + 1];
    memcpy(ip, proxyDetails->ipAddress, sizeof(proxyDetails->ipAddress));
    ip[sizeof(proxyDetails->ipAddress)] = 0;
    inet_pton(AF_INET, ip, &sin->sin_addr);
    return 0;
  }
  addrinfo *list = nullptr;
  std::string service = std::to_string(serverPort);
  int rc = getaddrinfo(h.c_str(), service.c_str(), nullptr, &list);
  if (rc != 0) {
    LogWrite("ERROR_OXGET : httpGet::setServer : Could not getaddrinfo (%s)!\n", gai_strerror(rc));
    return -1;
  }
  // Takes the first address for which this machine can create a socket, which passes over, for
  // example, IPv6 results where IPv6 is not available. Nothing is connected here, so a returned 0
  // does not mean the server answers.
  for (addrinfo *ai = list; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    close(fd);
    if (ai->ai_addrlen > sizeof(serverAddress)) continue;
    memcpy(&serverAddress, ai->ai_addr, ai->ai_addrlen);
    char text[64];
    LogWrite("INFO_OXGET : httpGet::setServer : %s -> %s\n", h.c_str(),
             dumpaddr_text(reinterpret_cast<sockaddr *>(&serverAddress), text));
    freeaddrinfo(list);
    return 0;
  }
  freeaddrinfo(list);
  LogWrite("INFO_OXGET : httpGet::setServer : Could not getaddrinfo\n");
  return -1;
}

// Takes lockSemaphore before socketLock, the same order as cancel(); reversing it in one of them
// could deadlock the two. The signal wakes the engine for requests that are still queued.
void httpGet::enable() {
  std::lock_guard<std::mutex> lock(lockSemaphore);
  {
    std::lock_guard<std::mutex> socketGuard(socketLock);
    cancelled = false;
  }
  enabled = true;
  workSemaphore.signal();
}

// Does not wake or interrupt the engine: the current transfer runs to its end, after which the
// engine ends the queued ones with -1. New requests are refused at once.
void httpGet::disable() {
  std::lock_guard<std::mutex> lock(lockSemaphore);
  LogWrite("INFO_OXGET : httpGet::disable\n");
  enabled = false;
}

void httpGet::cancel() {
  std::lock_guard<std::mutex> lock(lockSemaphore);
  LogWrite("INFO_OXGET : httpGet::cancel\n");
  enabled = false;
  // Holding this lock keeps the engine from closing the socket between the test and the shutdown,
  // when the same number could already belong to another descriptor.
  std::lock_guard<std::mutex> socketGuard(socketLock);
  cancelled = true;
  // Wakes a read or write in progress on the engine thread; the engine thread closes it.
  if (sock >= 0) shutdown(sock, SHUT_RDWR);
}

// Each call uses up the idle signal it waits for. It must not be called from a callback: the
// engine posts that signal only after the callback has returned. The value is the result of the
// last request that reached download().
int httpGet::waitforcompletion() {
  LogWrite("INFO_OXGET : httpGet::waitforcompletion\n");
  idleSemaphore.wait();
  return lastResult;
}

// Set the handler before queueing requests: the engine thread reads both fields without a lock.
void httpGet::setErrorHandler(httpErrorHandler_t handler, void *arg) {
  errorHandler = handler;
  errorHandlerArg = arg;
}

// Runs on the calling thread with a socket of its own, so the queue and the kept-alive connection
// are left alone. It tests only that a TCP connection can be made, without TLS or a request, and
// takes at most about 3 seconds.
int httpGet::probeServer() {
  sockaddr_storage addr;
  {
    // The address is copied so that the lock is not held during the connect, which would block
    // queueing meanwhile.
    std::lock_guard<std::mutex> lock(lockSemaphore);
    addr = serverAddress;
  }
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LogWrite("ERROR_OXGET : httpGet::probeServer :could not create the socket\n");
    return -1;
  }
  // Nothing is written on the probe, so there is no broken-pipe signal to suppress here.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    LogWrite("ERROR_OXGET : httpGet::probeServer :could not set the socket non blocking\n");
    close(fd);
    return -1;
  }
  socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int result = -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0) {
    LogWrite("INFO_OXGET : httpGet::probeServer :connect 1st time success!\n");
    result = 0;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int soError = 0;
    socklen_t soLen = sizeof(soError);
    // Becoming writable is not enough, as a refused connection does that too. On a timeout soError
    // keeps its initial 0, which is how the branches below tell a timeout from an error.
    if (poll(&p, 1, 3000) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) == 0 && soError == 0) {
      LogWrite("INFO_OXGET : httpGet::probeServer :connect success!\n");
      result = 0;
    } else if (soError != 0) {
      LogWrite("ERROR_OXGET : httpGet::probeServer :connect error!\n");
    } else {
      LogWrite("ERROR_OXGET : httpGet::probeServer :connect timeout!\n");
    }
  } else {
    LogWrite("ERROR_OXGET : httpGet::probeServer :connect error!\n");
  }
  close(fd);
  return result;
}

// Leaves the socket open and sends no TLS closing message. Setting the pointers to null makes a
// repeated call harmless.
int httpGet::cleanupSSL() {
  if (ssl) SSL_free(ssl);
  if (sslContext) SSL_CTX_free(sslContext);
  ssl = nullptr;
  sslContext = nullptr;
  return 0;
}

void httpGet::splitURL(char *url, char *hostOut, char *path) {
  char *slash = strchr(url, '/');
  const char *after;
  if (slash) {
    char *p = slash;
    while (*p == '/') *p++ = 0;
    after = p;
  } else {
    after = url + strlen(url);
  }
  // The whole rest of the url is copied before it is cut at the next slash, so hostOut needs room
  // for host and path together.
  memmove(hostOut, after, strlen(after) + 1);
  char *hs = strchr(hostOut, '/');
  if (hs) {
    char *p = hs;
    while (*p == '/') *p++ = 0;
    memmove(path, p, strlen(p) + 1);
  } else {
    path[0] = 0;
  }
  char *cut = strpbrk(path, "\r\n");
  if (cut && cut != path) *cut = 0;
}

// ---- asynchronous operations ----

void httpGet::addFile(QString url, QString localFile, platform::Semaphore *doneSemaphore, int *result) {
  std::string u = Utf8(url), f = Utf8(localFile);
  LogWrite("INFO_OXGET : httpGet::addFile %s(%s)\n", u.c_str(), f.c_str());
  stackElement_t r;
  r.kind = 0;
  r.url = u;
  r.localFile = f;
  r.doneSemaphore = doneSemaphore;
  r.result = result;
  // A refused request never reaches the engine, so its result and signal are given here; otherwise
  // a caller waiting on the semaphore would not wake.
  if (!queueRequest(r, true)) {
    LogWrite("WARNING_OXGET : httpGet::addFile error stack not enabled\n");
    if (result) *result = -1;
    if (doneSemaphore) doneSemaphore->signal();
  }
}

// Only the pointer is queued, so the buffer, the semaphore and the result must stay valid until
// the semaphore is signalled.
void httpGet::addFile(QString url, unsigned char *buffer, unsigned capacity, platform::Semaphore *doneSemaphore,
                      int *result) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::addFile %s (%p : %d)\n", u.c_str(), static_cast<void *>(buffer),
           static_cast<int>(capacity));
  stackElement_t r;
  r.url = u;
  r.buffer = buffer;
  r.bufferSize = capacity;
  r.doneSemaphore = doneSemaphore;
  r.result = result;
  if (!queueRequest(r, true)) {
    LogWrite("WARNING_OXGET : httpGet::addFile error stack not enabled\n");
    if (result) *result = -1;
    if (doneSemaphore) doneSemaphore->signal();
  }
}

// The plain in-memory get is the authenticated one without a header.
void httpGet::addFile(QString url, httpCallback_t cb, void *arg) { addFileAuthenticated(url, cb, arg, QString()); }

void httpGet::addFile(QString url, QString localFile, httpCallback_t cb, void *arg) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::addFile %s\n", u.c_str());
  stackElement_t r;
  r.url = u;
  r.localFile = Utf8(localFile);
  r.callback = cb;
  r.callbackArg = arg;
  // A refusal is reported through the callback too, but on the calling thread and before addFile
  // returns, so the caller must not hold a lock that cb takes.
  if (!queueRequest(r, true)) {
    LogWrite("WARNING_OXGET : httpGet::addFile error stack not enabled\n");
    if (cb) cb(arg, nullptr, static_cast<unsigned>(-1));
  }
}

void httpGet::addFileAuthenticated(QString url, httpCallback_t cb, void *arg, QString extraHeader) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::addFile %s\n", u.c_str());
  stackElement_t r;
  r.url = u;
  r.extraHeader = Utf8(extraHeader);
  // kClientMemory with a null buffer asks for the answer in newly allocated memory, which the
  // callback then owns.
  r.bufferSize = kClientMemory;
  r.callback = cb;
  r.callbackArg = arg;
  if (!queueRequest(r, true)) {
    LogWrite("WARNING_OXGET : httpGet::addFile error stack not enabled\n");
    if (cb) cb(arg, nullptr, static_cast<unsigned>(-1));
  }
}

int httpGet::putFile(QString url, QString param, httpCallback_t cb, void *arg) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::putFile async %s\n", u.c_str());
  stackElement_t r;
  r.kind = 1;
  r.url = u;
  r.param = Utf8(param);
  r.bufferSize = kClientMemory;
  return QueueAsync(r, cb, arg, "WARNING_OXGET : httpGet::putFile error stack not enabled\n",
                    [this](stackElement_t &e) { return queueRequest(e, true); });
}

int httpGet::putFileMultiForm(QString url, QString name, QString fileName, unsigned char *data, unsigned size,
                              httpCallback_t cb, void *arg) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::putFileMultiForm async %s\n", u.c_str());
  stackElement_t r;
  r.kind = 2;
  r.url = u;
  r.param = Utf8(name);
  r.localFile = Utf8(fileName);
  // For this kind the buffer is the content to send, not room for the answer. It is not copied and
  // must stay valid until the callback.
  r.buffer = data;
  r.bufferSize = size;
  return QueueAsync(r, cb, arg, "WARNING_OXGET : httpGet::putFile error stack not enabled\n",
                    [this](stackElement_t &e) { return queueRequest(e, true); });
}

int httpGet::postBinary(QString url, unsigned char *data, unsigned size, QString extraHeader, httpCallback_t cb,
                        void *arg) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::postBinary %s (%u bytes)\n", u.c_str(), size);
  stackElement_t r;
  r.kind = 4;
  r.url = u;
  r.extraHeader = Utf8(extraHeader);
  // The body has fields of its own because bufferSize describes the answer here. Only the pointer
  // is queued.
  r.body = data;
  r.bodySize = size;
  r.bufferSize = kClientMemory;
  return QueueAsync(r, cb, arg, "WARNING_OXGET : httpGet::postBinary error stack not enabled\n",
                    [this](stackElement_t &e) { return queueRequest(e, true); });
}

// ---- synchronous operations ----

int httpGet::getFile(QString url, QString localFile) {
  std::string u = Utf8(url), f = Utf8(localFile);
  LogWrite("INFO_OXGET : httpGet::getFile %s(%s)\n", u.c_str(), f.c_str());
  if (GetRefused(enabled)) return -1;
  LocalTransfer t;
  // If the stack is disabled after the test above, addFile itself calls LocalTransferDone with -1,
  // so the wait still ends.
  addFile(url, localFile, LocalTransferDone, &t);
  t.wait();
  return t.result();
}

int httpGet::getFile(QString url, unsigned char *buffer, unsigned capacity) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::getFile %s (%p : %d)\n", u.c_str(), static_cast<void *>(buffer),
           static_cast<int>(capacity));
  if (GetRefused(enabled)) return -1;
  LogWrite("INFO_OXGET : httpGet::addFile %s (%p : %d)\n", u.c_str(), static_cast<void *>(buffer),
           static_cast<int>(capacity));
  stackElement_t r;
  r.url = u;
  r.buffer = buffer;
  r.bufferSize = capacity;
  return QueueAndWait(r, "WARNING_OXGET : httpGet::addFile error stack not enabled\n",
                      [this](stackElement_t &e) { return queueRequest(e, true); });
}

// On 0 the caller owns *data and must free it. A refusal at the start returns -1 and leaves *data
// and *size unchanged.
int httpGet::getFile(QString url, unsigned char **data, unsigned *size) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::getFile %s in memory (%p - %p)\n", u.c_str(), static_cast<void *>(data),
           static_cast<void *>(size));
  if (GetRefused(enabled)) return -1;
  return WaitInMemory(data, size, [&](void *arg) { addFile(url, LocalTransferDone, arg); });
}

int httpGet::getFileAuthenticated(QString url, unsigned char **data, unsigned *size, QString extraHeader) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::getFileAuthenticated %s in memory\n", u.c_str());
  if (GetRefused(enabled)) return -1;
  return WaitInMemory(data, size,
                      [&](void *arg) { addFileAuthenticated(url, LocalTransferDone, arg, extraHeader); });
}

int httpGet::putFile(QString url, QString param, unsigned char *answer, unsigned capacity) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::putFile %s\n", u.c_str());
  stackElement_t r;
  r.kind = 1;
  r.url = u;
  r.param = Utf8(param);
  r.buffer = answer;
  r.bufferSize = capacity;
  // There is no early test as in the getters: a disabled stack is noticed by queueRequest, which
  // makes this return -1.
  return QueueAndWait(r, "WARNING_OXGET : httpGet::putFile error stack not enabled\n",
                      [this](stackElement_t &e) { return queueRequest(e, false); });
}

int httpGet::putFileAuthenticated(QString url, QString param, unsigned char *answer, unsigned capacity,
                                  QString extraHeader) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXGET : httpGet::putFileAuthenticated %s\n", u.c_str());
  stackElement_t r;
  // Kind 3 differs from kind 1 only in the extra header lines that BuildRequest adds.
  r.kind = 3;
  r.url = u;
  r.param = Utf8(param);
  r.extraHeader = Utf8(extraHeader);
  r.buffer = answer;
  r.bufferSize = capacity;
  return QueueAndWait(r, "WARNING_OXGET : httpGet::putFile error stack not enabled\n",
                      [this](stackElement_t &e) { return queueRequest(e, false); });
}
