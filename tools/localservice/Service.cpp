/*
 * Runs a TLS service on several listeners and records its traffic in a transcript that callers can
 * read and wait on. One accept thread polls the listeners, starts a thread per served connection
 * and joins those that ended. A connection thread does the handshake, then answers one HTTP
 * request or reads a four-byte preamble that selects echo, TLS records or plain records. Records
 * go to the session desk, whose replies are queued in the outbox and written by the connection's
 * own thread. Impl::mu guards the shared state, and eventfds wake threads that wait in poll.
 */
#include "localservice/Service.h"

#include "localservice/ConfServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <map>
#include <mutex>
#include <thread>

#include "localservice/Pki.h"
#include "localservice/Session.h"

namespace localservice {

const char *ListenerRoleName(ListenerRole r) {
  switch (r) {
    case ListenerRole::Main: return "port";
    case ListenerRole::Port2: return "port2";
    case ListenerRole::Port3: return "port3";
    case ListenerRole::Alternate: return "alternate";
    case ListenerRole::Https: return "https";
  }
  return "?";
}

// For the two record modes the name is the preamble with which a peer selects them, not the name
// of the enumerator.
const char *ConnectionModeName(ConnectionMode m) {
  switch (m) {
    case ConnectionMode::Handshake: return "handshake";
    case ConnectionMode::Echo: return "echo";
    case ConnectionMode::Tls: return "VUDA";
    case ConnectionMode::Plain: return "ROR2";
    case ConnectionMode::Https: return "https";
    case ConnectionMode::Closed: return "closed";
  }
  return "?";
}

namespace {

using Clock = std::chrono::steady_clock;
// Limits in milliseconds. The preamble limit also covers the head of an HTTP request, and the
// write limit covers one whole queued item rather than each system call.
constexpr int kHandshakeMs = 5000;
constexpr int kPreambleMs = 10000;
constexpr int kWriteMs = 10000;
constexpr size_t kHttpRequestLimit = 8192;
// Largest POST body taken (a recording chunk is at most 2 MiB).
constexpr size_t kHttpPostLimit = size_t(4) << 20;

// Works in one pass over the input, so an ampersand it has written is not escaped again.
// Apostrophes stay as they are, which is enough because Document puts its values in double quotes.
std::string XmlEscape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

int RemainingMs(Clock::time_point deadline) {
  // A deadline in the past gives 0 and not a negative number, which poll would take as "wait
  // without limit".
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Binds and listens on addr:port; returns the socket or -1.
int OpenListener(const std::string &addr, uint16_t port, uint16_t *bound) {
  // The address must be numeric, since inet_pton looks up no host names; any other text gives -1
  // before a socket is made.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  SetNonBlocking(fd);
  // When port 0 was asked for, the system has picked a number, which is learned here.
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  getsockname(fd, reinterpret_cast<sockaddr *>(&got), &gl);
  *bound = ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&got)->sin_port
                                          : reinterpret_cast<sockaddr_in6 *>(&got)->sin6_port);
  return fd;
}

// Threads of the service carry a name, as every thread of the project does.
template <typename Fn>
std::thread NamedThread(const char *name, Fn fn) {
  // The name is captured as a pointer and used again when the thread fails, so callers must pass a
  // string literal or something else that outlives the thread.
  return std::thread([name, fn]() mutable {
    pthread_setname_np(pthread_self(), name);
    // TLS writes go through write(): a peer that left must give EPIPE, not end the
    // host process. The signal is blocked for this thread only.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // An exception must not end the process hosting the service (std::terminate).
    try {
      fn();
    } catch (const std::exception &ex) {
      std::fprintf(stderr, "localservice: %s ended: %s\n", name, ex.what());
    } catch (...) {
      std::fprintf(stderr, "localservice: %s ended by an exception\n", name);
    }
  });
}

void Wake(int efd) {
  // An eventfd is a counter: several wakes before a read add up and are taken by one DrainWake. A
  // waiter must therefore look at all of its state after a wake, not expect one wake per change.
  uint64_t one = 1;
  (void)!write(efd, &one, sizeof one);
}

void DrainWake(int efd) {
  uint64_t v;
  (void)!read(efd, &v, sizeof v);
}

// Asks `handlers` in order, from a copy taken under `mu` so that none runs with it held; the
// first that answers gives the answer.
template <typename Handler, typename Request>
bool FirstAnswer(std::mutex &mu, const std::vector<Handler> &handlers, const Request &request, HttpAnswer *answer) {
  std::vector<Handler> copy;
  {
    std::lock_guard<std::mutex> lock(mu);
    copy = handlers;
  }
  for (const auto &handler : copy) {
    // Each handler gets a fresh answer, so what one wrote before declining does not leak into the
    // answer of the next.
    HttpAnswer a;
    if (handler(request, &a)) {
      *answer = std::move(a);
      return true;
    }
  }
  return false;
}

}  // namespace

// The port keeps the number that was really bound, also while the listener refuses and has no
// sockets, so that it can be reopened under the same number.
struct Listener {
  ListenerRole role = ListenerRole::Main;
  size_t platform = 0;
  uint16_t port = 0;
  std::vector<int> fds;  // empty while refused
  Knobs knobs;
};

// The socket and the TLS object are used by the connection's own thread. Other threads leave
// requests in the guarded members and write to wakeFd; finished tells the accept thread that the
// thread can be joined.
struct Connection {
  uint64_t id = 0;
  int fd = -1;
  SSL *ssl = nullptr;
  uint16_t port = 0;
  ListenerRole role = ListenerRole::Main;
  ConnectionMode mode = ConnectionMode::Handshake;  // guarded by Impl::mu
  int wakeFd = -1;
  std::deque<std::vector<uint8_t>> outbox;  // guarded by Impl::mu
  bool closeRequested = false;              // guarded by Impl::mu
  bool dropRequested = false;               // guarded by Impl::mu
  std::atomic<bool> finished{false};
  std::thread thread;
};

// The mutex is not recursive. Send, Note, AddLocked and ListenerOf expect mu to be held by the
// caller, while Add, NoteOf and KnobsOf take it themselves and would deadlock if called with it
// held.
struct LocalService::Impl : Outbox {
  // Members are initialised in the order of declaration, so config is ready when desk receives it;
  // moving desk above config would break that.
  explicit Impl(ServiceConfig c) : config(std::move(c)), desk(config, this) {}

  ServiceConfig config;
  std::unique_ptr<Pki> pki;
  SSL_CTX *ctx = nullptr;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Listener> listeners;  // guarded by mu (fds: acceptor thread only after start)
  uint64_t knobGeneration = 0;      // guarded by mu
  uint64_t appliedGeneration = 0;   // guarded by mu
  int acceptWake = -1;
  std::thread acceptor;
  std::map<uint64_t, std::shared_ptr<Connection>> connections;  // guarded by mu
  uint64_t nextConnection = 1;                                   // guarded by mu
  Transcript transcript;                                         // guarded by mu
  uint64_t transcriptFirst = 0;  // number of the first kept entry; guarded by mu
  size_t transcriptSize = 0;     // bytes of wire and body kept; guarded by mu
  std::string documentOverride;                                  // guarded by mu
  std::vector<HttpHandler> httpHandlers;                         // guarded by mu
  std::vector<HttpPostHandler> postHandlers;                     // guarded by mu
  SessionDesk desk;                                              // guarded by mu
  std::atomic<bool> stopping{false};
  bool stopped = false;  // guarded by mu
  // Last, so that they stop (their threads take mu) before anything they use goes away.
  std::unique_ptr<MediaDesk> media;
  std::unique_ptr<ExternalDesk> external;
  std::unique_ptr<ConferenceServer> conference;

  // Outbox, called with mu held.
  void Send(uint64_t id, uint8_t kind, std::vector<uint8_t> body) override {
    // A reply for a connection that has gone, or that is not in a record mode, is dropped without
    // an entry in the transcript.
    auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection &c = *it->second;
    if (c.mode != ConnectionMode::Tls && c.mode != ConnectionMode::Plain) return;
    if (body.size() > kMaxEncodableBody) {
      // The length field cannot say it: never sent (and never thrown across a thread).
      TranscriptEntry e = Entry(c, EventType::Note, Direction::Out);
      e.text = "record of " + std::to_string(body.size()) + " bytes not sent: too long for its length field";
      AddLocked(std::move(e));
      return;
    }
    std::vector<uint8_t> wire =
        EncodeRecord(c.mode == ConnectionMode::Plain ? Framing::Plain : Framing::Tls, kind, body);
    TranscriptEntry e = Entry(c, EventType::Record, Direction::Out);
    e.wire = wire;
    e.kind = kind;
    e.body = std::move(body);
    // For these kinds the body starts with the command, low byte first: 0x34 0x12 is noted as
    // 0x1234. It is copied out for the transcript; the wire bytes are already built.
    if ((kind & 0x0F) == 0 && e.body.size() >= 2) e.command = uint16_t(e.body[0] | e.body[1] << 8);
    AddLocked(std::move(e));
    c.outbox.push_back(std::move(wire));
    Wake(c.wakeFd);
  }
  void Note(uint64_t id, std::string text) override {
    auto it = connections.find(id);
    // A note may concern a connection that is no longer in the map. The entry then carries its
    // number but no port or role.
    TranscriptEntry e;
    if (it != connections.end()) e = Entry(*it->second, EventType::Note, Direction::In);
    e.connection = id;
    e.type = EventType::Note;
    e.text = std::move(text);
    AddLocked(std::move(e));
  }

  static TranscriptEntry Entry(const Connection &c, EventType type, Direction dir) {
    TranscriptEntry e;
    e.connection = c.id;
    e.port = c.port;
    e.role = c.role;
    e.type = type;
    e.direction = dir;
    return e;
  }
  void AddLocked(TranscriptEntry e) {
    // The size counts the same three parts that trimming subtracts below; a part added on one side
    // must be added on the other, or the total drifts.
    transcriptSize += e.wire.size() + e.body.size() + e.text.size();
    transcript.push_back(std::move(e));
    if (transcript.size() > config.transcriptEntries || transcriptSize > config.transcriptBytes) {
      // Drop the oldest quarter at once, so that trimming costs little per entry.
      const size_t drop = std::max<size_t>(1, transcript.size() / 4);
      for (size_t i = 0; i < drop; ++i)
        transcriptSize -= transcript[i].wire.size() + transcript[i].body.size() + transcript[i].text.size();
      transcript.erase(transcript.begin(), transcript.begin() + long(drop));
      transcriptFirst += drop;
    }
    cv.notify_all();
  }
  void Add(TranscriptEntry e) {
    std::lock_guard<std::mutex> lock(mu);
    AddLocked(std::move(e));
  }
  const Listener *ListenerOf(uint16_t port) const {  // with mu held
    for (const auto &l : listeners)
      if (l.port == port) return &l;
    return nullptr;
  }
  Knobs KnobsOf(uint16_t port) {
    std::lock_guard<std::mutex> lock(mu);
    const Listener *l = ListenerOf(port);
    return l ? l->knobs : Knobs{};
  }

  bool BindAll();
  void ApplyRefusals();
  void AcceptLoop();
  void Accept(Listener &l, int fd);
  void Serve(std::shared_ptr<Connection> c);
  void ServeHttps(Connection &c);
  std::string Document();

  // I/O helpers of a connection thread. Poll result: 1 ready, 0 time-out, 2 woken, -1 error.
  int WaitIo(Connection &c, short events, int timeoutMs);
  bool Handshake(Connection &c);
  int TlsRead(Connection &c, uint8_t *buf, size_t n, int timeoutMs);  // >0, 0 closed, -1 error, -2 time-out
  bool TlsWriteAll(Connection &c, const uint8_t *p, size_t n);
  bool RawWriteAll(Connection &c, const uint8_t *p, size_t n);
  bool Flush(Connection &c);
  void Pause(int ms);
  bool ServeStream(Connection &c, ConnectionMode mode);
  void NoteOf(const Connection &c, std::string text) {
    TranscriptEntry e = Entry(c, EventType::Note, Direction::In);
    e.text = std::move(text);
    Add(std::move(e));
  }
};

// Lists the listeners first and opens their sockets second. On false some sockets may already be
// open; Start closes them. The accept thread does not run yet, so no lock is needed.
bool LocalService::Impl::BindAll() {
  auto addListener = [&](ListenerRole role, size_t platform, uint16_t port) {
    Listener l;
    l.role = role;
    l.platform = platform;
    l.port = port;
    listeners.push_back(l);
  };
  for (size_t i = 0; i < config.platforms.size(); ++i) {
    const PlatformConfig &p = config.platforms[i];
    addListener(ListenerRole::Main, i, p.port);
    if (p.withPort2) addListener(ListenerRole::Port2, i, p.port2);
    if (p.withPort3) addListener(ListenerRole::Port3, i, p.port3);
  }
  if (config.withAlternate) addListener(ListenerRole::Alternate, 0, config.alternatePort);
  if (config.withHttps) addListener(ListenerRole::Https, 0, config.httpsPort);

  for (Listener &l : listeners) {
    const uint16_t wanted = l.port;
    // A free port of the first address may be taken on another; try a few times.
    for (int attempt = 0; attempt < 10 && l.fds.empty(); ++attempt) {
      uint16_t bound = 0;
      int first = OpenListener(config.bindAddresses.front(), wanted, &bound);
      // The first address is required. Another address that fails for a different reason, such as
      // a host without IPv6, is left out.
      if (first < 0) return false;
      l.fds.push_back(first);
      l.port = bound;
      for (size_t a = 1; a < config.bindAddresses.size(); ++a) {
        uint16_t same = 0;
        int fd = OpenListener(config.bindAddresses[a], bound, &same);
        if (fd >= 0) {
          l.fds.push_back(fd);
        } else if (errno == EADDRINUSE && wanted == 0) {
          for (int f : l.fds) close(f);
          l.fds.clear();
          break;
        }
      }
    }
    if (l.fds.empty()) return false;
  }
  return true;
}

// Brings the sockets in line with the refuse knob. Closing a listening socket is what makes the
// system refuse new connections; open connections go on. Runs on the accept thread, so no socket
// is closed while that thread polls it.
void LocalService::Impl::ApplyRefusals() {
  std::lock_guard<std::mutex> lock(mu);
  for (Listener &l : listeners) {
    if (l.knobs.refuse && !l.fds.empty()) {
      for (int fd : l.fds) close(fd);
      l.fds.clear();
    } else if (!l.knobs.refuse && l.fds.empty()) {
      for (const auto &addr : config.bindAddresses) {
        uint16_t same = 0;
        int fd = OpenListener(addr, l.port, &same);
        if (fd >= 0) l.fds.push_back(fd);
      }
    }
  }
  // Covers every change made up to now, so one pass can release several callers waiting in
  // SetKnobs or SetAllKnobs.
  appliedGeneration = knobGeneration;
  cv.notify_all();
}

void LocalService::Impl::AcceptLoop() {
  std::vector<std::shared_ptr<Connection>> finished;
  while (!stopping) {
    // The wake descriptor takes slot 0, so the socket in slot i belongs to owners[i - 1].
    std::vector<pollfd> fds{{acceptWake, POLLIN, 0}};
    std::vector<std::pair<size_t, int>> owners;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (size_t i = 0; i < listeners.size(); ++i) {
        for (int fd : listeners[i].fds) {
          fds.push_back({fd, POLLIN, 0});
          owners.emplace_back(i, fd);
        }
      }
    }
    // When nothing connects, the 1000 ms time-out is what brings the loop to the joining of ended
    // threads below.
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      DrainWake(acceptWake);
      if (stopping) break;
      ApplyRefusals();
      continue;  // the socket set may have changed
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) Accept(listeners[owners[i - 1].first], fd);
    }
    // Join the threads of connections that ended, so a long-running service does not
    // keep them.
    {
      // Ended connections leave the map under the lock but are joined after it is released. The
      // list keeps them alive until then: destroying a Connection whose thread is still joinable
      // would end the process.
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->second->finished) {
          finished.push_back(it->second);
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto &c : finished) {
      if (c->thread.joinable()) c->thread.join();
      close(c->wakeFd);
    }
    finished.clear();
  }
}

void LocalService::Impl::Accept(Listener &l, int fd) {
  int one = 1;
  // Small records go out at once instead of waiting to be merged with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_shared<Connection>();
  c->fd = fd;
  c->port = l.port;
  c->role = l.role;
  c->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    c->id = nextConnection++;
    closeNow = l.knobs.closeBeforeTls;
    // The entry and the map change under one lock, so a caller who sees the connection in the
    // transcript can also find it by number. A connection closed before TLS is logged as accepted
    // and closed and does not enter the map.
    AddLocked(Entry(*c, EventType::Accepted, Direction::In));
    if (closeNow) {
      AddLocked(Entry(*c, EventType::Closed, Direction::In));
    } else {
      connections[c->id] = c;
    }
  }
  if (closeNow || c->wakeFd < 0) {
    close(fd);
    if (c->wakeFd >= 0) close(c->wakeFd);
    if (!closeNow) {
      std::lock_guard<std::mutex> lock(mu);
      connections.erase(c->id);
    }
    return;
  }
  c->thread = NamedThread("lsvc-conn", [this, c] { Serve(c); });
}

int LocalService::Impl::WaitIo(Connection &c, short events, int timeoutMs) {
  pollfd fds[2] = {{c.fd, events, 0}, {c.wakeFd, POLLIN, 0}};
  int rc = poll(fds, 2, timeoutMs);
  // An interrupted poll looks like a time-out; TlsRead tells the two apart by checking the
  // deadline again.
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc == 0) return 0;
  // A wake is reported ahead of socket readiness. Nothing is lost by that, since the next poll
  // reports a ready socket again.
  if (fds[1].revents & POLLIN) {
    DrainWake(c.wakeFd);
    return 2;
  }
  return 1;
}

void LocalService::Impl::Pause(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!stopping && Clock::now() < deadline) {
    // Sleeps in steps of 5 ms at most so that a stop is noticed soon. The added 1 avoids sleeps of
    // 0 ms during the last, rounded-down millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5, RemainingMs(deadline) + 1)));
  }
}

// Drives SSL_accept on the non-blocking socket until it succeeds, fails or 5 seconds have passed.
// The TLS object stays in the connection also on failure, and Serve frees it.
bool LocalService::Impl::Handshake(Connection &c) {
  c.ssl = SSL_new(ctx);
  if (!c.ssl) return false;
  SSL_set_fd(c.ssl, c.fd);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kHandshakeMs);
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a plain
    // "try again" into a failure.
    ERR_clear_error();
    int rc = SSL_accept(c.ssl);
    if (rc == 1) return true;
    int err = SSL_get_error(c.ssl, rc);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events || stopping) return false;
    int w = WaitIo(c, events, RemainingMs(deadline));
    if (w <= 0 || stopping) return false;
  }
}

int LocalService::Impl::TlsRead(Connection &c, uint8_t *buf, size_t n, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_read(c.ssl, buf, int(n));
    if (rc > 0) return rc;
    int err = SSL_get_error(c.ssl, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    // SSL_ERROR_SYSCALL with a zero result stands for a peer that ended the socket without a TLS
    // close alert; it counts as closed, not as an error.
    if (!events) return err == SSL_ERROR_SYSCALL && rc == 0 ? 0 : -1;
    if (stopping) return -1;
    int w = WaitIo(c, events, RemainingMs(deadline));
    if (w < 0 || stopping) return -1;
    // A wake or an interrupted poll goes round again with the time that is left; the deadline is
    // not extended.
    if (w == 0 && RemainingMs(deadline) == 0) return -2;
  }
}

bool LocalService::Impl::TlsWriteAll(Connection &c, const uint8_t *p, size_t n) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteMs);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_write(c.ssl, p, int(n));
    if (rc > 0) return true;  // partial writes are off: all of it went
    int err = SSL_get_error(c.ssl, rc);
    // TLS may need to read before it can go on writing, so the event to wait for comes from
    // OpenSSL and is not simply POLLOUT.
    short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : err == SSL_ERROR_WANT_READ ? POLLIN : 0;
    if (!events || stopping) return false;
    if (WaitIo(c, events, RemainingMs(deadline)) < 0 || RemainingMs(deadline) == 0) return false;
  }
}

bool LocalService::Impl::RawWriteAll(Connection &c, const uint8_t *p, size_t n) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteMs);
  while (n > 0) {
    // Plain framing bypasses OpenSSL, so a short write is normal here and the rest is sent in the
    // next round. The 10 second limit covers the whole item.
    ssize_t rc = send(c.fd, p, n, MSG_NOSIGNAL);
    if (rc > 0) {
      p += rc;
      n -= size_t(rc);
      continue;
    }
    if (rc < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (stopping || WaitIo(c, POLLOUT, RemainingMs(deadline)) < 0 || RemainingMs(deadline) == 0) return false;
  }
  return true;
}

bool LocalService::Impl::Flush(Connection &c) {
  for (;;) {
    std::vector<uint8_t> item;
    ConnectionMode mode;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (c.outbox.empty()) return true;
      // The item is taken out under the lock and sent without it, so that a slow peer or a
      // configured delay does not hold up other connections.
      item = std::move(c.outbox.front());
      c.outbox.pop_front();
      mode = c.mode;
    }
    // The knobs are read again for each item, so a change also applies to what was already queued.
    // A silent listener discards the item here, although Send has already logged it.
    const Knobs k = KnobsOf(c.port);
    if (k.silent) continue;
    if (k.delayMs > 0) Pause(k.delayMs);
    const bool ok = mode == ConnectionMode::Plain ? RawWriteAll(c, item.data(), item.size())
                                                  : TlsWriteAll(c, item.data(), item.size());
    if (!ok) return false;
  }
}

// Builds the server list from the ports that were bound. Callers hold mu. Alternate and HTTPS
// listeners do not appear, and refusing listeners do, because their port number stays set.
std::string LocalService::Impl::Document() {
  std::string doc = config.sorted ? "<hap sorted=\"1\">\n" : "<hap>\n";
  for (size_t i = 0; i < config.platforms.size(); ++i) {
    uint16_t ports[3] = {0, 0, 0};
    for (const Listener &l : listeners) {
      if (l.platform != i) continue;
      if (l.role == ListenerRole::Main) ports[0] = l.port;
      if (l.role == ListenerRole::Port2) ports[1] = l.port;
      if (l.role == ListenerRole::Port3) ports[2] = l.port;
    }
    doc += "  <dize name=\"" + XmlEscape(config.platforms[i].name) + "\" addr=\"" +
           XmlEscape(config.advertisedHost) + "\" port=\"" + std::to_string(ports[0]) + "\"";
    if (ports[1]) doc += " port2=\"" + std::to_string(ports[1]) + "\"";
    if (ports[2]) doc += " port3=\"" + std::to_string(ports[2]) + "\"";
    doc += "/>\n";
  }
  doc += "</hap>\n";
  return doc;
}

// Serves one request and returns. If the head is too long, the peer leaves or time runs out, it
// returns without an answer and Serve closes the connection.
void LocalService::Impl::ServeHttps(Connection &c) {
  std::string request;
  uint8_t buf[2048];
  const auto deadline = Clock::now() + std::chrono::milliseconds(kPreambleMs);
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (request.size() > kHttpRequestLimit) return;
    int n = TlsRead(c, buf, sizeof buf, RemainingMs(deadline));
    if (n <= 0) return;
    request.append(reinterpret_cast<char *>(buf), size_t(n));
  }
  // Only the request line is kept: headers may carry credentials.
  const std::string line = request.substr(0, request.find("\r\n"));
  TranscriptEntry e = Entry(c, EventType::HttpRequest, Direction::In);
  e.text = line;
  Add(std::move(e));

  std::string method, path;
  size_t sp1 = line.find(' ');
  // A request line without two spaces leaves the method empty and so ends in the 405 answer.
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) {
    method = line.substr(0, sp1);
    path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  std::string status = "404 Not Found", type = "text/plain", body = "not found\n", location;
  bool sayClose = true;
  if (method == "POST") {
    HttpPost post;
    // Handlers see the path without its leading slash, so a prefix such as "rec/" matches
    // "/rec/name".
    post.path = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    const size_t headEnd = request.find("\r\n\r\n");
    size_t at = request.find("\r\n") + 2;
    // Each header line, the last one included, ends in a line break at or before headEnd, so the
    // search for eol succeeds. Names are lowered for lookup, and a repeated header keeps its last
    // value.
    while (at < headEnd) {
      size_t eol = request.find("\r\n", at);
      std::string h = request.substr(at, eol - at);
      at = eol + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon), value = h.substr(colon + 1);
      for (char &ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      post.headers[name] = value;
    }
    const auto cl = post.headers.find("content-length");
    char *stop = nullptr;
    const unsigned long long want = cl == post.headers.end() ? 0 : std::strtoull(cl->second.c_str(), &stop, 10);
    // The length must be present and be a whole number: "12" passes, while "12a" and an empty
    // value are refused. The limit is 4194304 bytes, checked before any more of the body is read.
    if (cl == post.headers.end() || stop == cl->second.c_str() || *stop != '\0' || want > kHttpPostLimit) {
      status = "413 Payload Too Large";
      body = "bad or missing length\n";
    } else {
      // The reads for the head may already have brought in the start of the body, so it begins
      // with those bytes.
      post.body = request.substr(headEnd + 4);
      while (post.body.size() < want) {
        // The body has 10 seconds beyond the head's deadline, 20 seconds in all from the start of
        // the request.
        int n = TlsRead(c, buf, sizeof buf, RemainingMs(deadline + std::chrono::seconds(10)));
        if (n <= 0) return;
        post.body.append(reinterpret_cast<char *>(buf), size_t(n));
      }
      // Bytes that arrived beyond the declared length are cut off, so handlers get exactly what
      // the header announced.
      post.body.resize(size_t(want));
      if (HttpAnswer answer; FirstAnswer(mu, postHandlers, post, &answer)) {
        status = answer.status;
        type = answer.type;
        body = std::move(answer.body);
        location = answer.location;
        sayClose = answer.sayClose;
      }
    }
  } else if (method != "GET") {
    status = "405 Method Not Allowed";
    body = "method not allowed\n";
  } else if (path == "/v4/" + config.serverListKey || path == "v4/" + config.serverListKey) {
    status = "200 OK";
    type = "text/xml";
    // Document and the override are read under mu; the lock ends with this branch, before the slow
    // write to the peer.
    std::lock_guard<std::mutex> lock(mu);
    body = documentOverride.empty() ? Document() : documentOverride;
  } else {
    const std::string relative = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    if (HttpAnswer answer; FirstAnswer(mu, httpHandlers, relative, &answer)) {
      status = answer.status;
      type = answer.type;
      body = std::move(answer.body);
      location = answer.location;
      sayClose = answer.sayClose;
    }
  }
  // One request per connection either way; a standard server need not say so.
  const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                               (location.empty() ? "" : "Location: " + location + "\r\n") +
                               (sayClose ? "Connection: close\r\n" : "") + "\r\n" + body;
  // The close alert is sent after a complete answer only, so that the peer can tell a full
  // response from a broken one.
  if (TlsWriteAll(c, reinterpret_cast<const uint8_t *>(response.data()), response.size())) SSL_shutdown(c.ssl);
}

// Echo or record traffic until the peer leaves, the service stops or a close or drop is
// asked for. False when the connection ends in error (or by a drop).
bool LocalService::Impl::ServeStream(Connection &c, ConnectionMode mode) {
  const Framing framing = mode == ConnectionMode::Plain ? Framing::Plain : Framing::Tls;
  RecordReader reader(framing);
  std::vector<uint8_t> buf(kMaxRecordLength + 64);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // A drop is looked at before a close and wins if both were asked for. A close leaves the
      // loop before Flush, so items still queued are not sent.
      if (c.dropRequested) return false;
      if (c.closeRequested) break;
    }
    if (stopping) break;
    if (!Flush(c)) return false;
    ssize_t n = 0;
    if (mode == ConnectionMode::Plain) {
      n = recv(c.fd, buf.data(), buf.size(), 0);
      if (n == 0) return true;
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return false;
        if (WaitIo(c, POLLIN, -1) < 0) return false;
        continue;
      }
    } else {
      // Whatever OpenSSL already holds is read before waiting on the socket.
      if (!SSL_has_pending(c.ssl)) {
        int w = WaitIo(c, POLLIN, -1);
        if (w < 0) return false;
        // After a wake the loop starts over, because the flags and the outbox are looked at only
        // at its top.
        if (w == 2) continue;
      }
      ERR_clear_error();
      int rc = SSL_read(c.ssl, buf.data(), int(buf.size()));
      if (rc <= 0) {
        int err = SSL_get_error(c.ssl, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        // A close alert from the peer is an orderly end; any other failure leads to a reset in
        // Serve.
        return err == SSL_ERROR_ZERO_RETURN;
      }
      n = rc;
    }
    if (mode == ConnectionMode::Echo) {
      std::vector<uint8_t> data(buf.begin(), buf.begin() + n);
      TranscriptEntry e = Entry(c, EventType::Echo, Direction::In);
      e.wire = data;
      std::lock_guard<std::mutex> lock(mu);
      AddLocked(std::move(e));
      // Flips the lowest bit of the first byte of the reply, 0x41 becoming 0x40. The transcript
      // entry was filled before and keeps the bytes as they came.
      if (const Listener *l = ListenerOf(c.port); l && l->knobs.corruptEcho) data[0] ^= 0x01;
      c.outbox.push_back(std::move(data));
      continue;
    }
    reader.Feed(buf.data(), size_t(n));
    // One read may bring several records or part of one, so complete records are taken until the
    // reader wants more. Its rest stays in the reader for the next read.
    for (;;) {
      Record r;
      RecordReader::Result res = reader.Next(&r);
      if (res == RecordReader::Result::NeedMore) break;
      // After bad lead bytes or a bad length the start of the next record is unknown, so the
      // connection ends instead of searching for it.
      if (res != RecordReader::Result::Record) {
        TranscriptEntry e = Entry(c, EventType::BadFraming, Direction::In);
        e.text = res == RecordReader::Result::BadLead ? "bad lead bytes" : "bad length";
        Add(std::move(e));
        return false;
      }
      TranscriptEntry e = Entry(c, EventType::Record, Direction::In);
      e.wire = r.wire;
      e.kind = r.kind;
      e.command = r.Command();
      e.body = r.body;
      // The lock is held over the log entry and the desk's work. The desk's calls to Send and Note
      // need it, and it places the replies directly after the record that caused them.
      std::lock_guard<std::mutex> lock(mu);
      AddLocked(std::move(e));
      // A silent listener still keeps the session state; Flush drops what it would say.
      // Whatever a handler throws ends this record only, never the service.
      try {
        desk.OnRecord(c.id, r, int64_t(std::time(nullptr)));
      } catch (const std::exception &ex) {
        TranscriptEntry note = Entry(c, EventType::Note, Direction::In);
        note.text = std::string("record not handled: ") + ex.what();
        AddLocked(std::move(note));
      }
    }
  }
  if (mode != ConnectionMode::Plain) {
    // No close_notify in plain framing: after the preamble the stream is not TLS.
    SSL_shutdown(c.ssl);
  }
  return true;
}

// Carries one connection from handshake to close on its own thread. Whatever path is taken, it
// reaches the common end below, which tells the desk, logs the close and releases the socket.
void LocalService::Impl::Serve(std::shared_ptr<Connection> cp) {
  Connection &c = *cp;
  bool orderly = true;
  auto setMode = [&](ConnectionMode m) {
    std::lock_guard<std::mutex> lock(mu);
    c.mode = m;
  };
  if (!Handshake(c)) {
    NoteOf(c, "TLS handshake failed");
    orderly = false;
  } else if (c.role == ListenerRole::Https) {
    setMode(ConnectionMode::Https);
    ServeHttps(c);
  } else {
    uint8_t pre[4];
    size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPreambleMs);
    while (got < 4) {
      // Exactly the preamble: in plain framing the bytes after it are not TLS.
      int n = TlsRead(c, pre + got, 4 - got, RemainingMs(deadline));
      // A preamble cut short matches none of the forms below and leaves the mode at Closed, but
      // what did arrive is still logged.
      if (n <= 0) break;
      got += size_t(n);
    }
    const std::string preamble(reinterpret_cast<char *>(pre), got);
    TranscriptEntry e = Entry(c, EventType::Preamble, Direction::In);
    e.wire.assign(pre, pre + got);
    e.text = preamble;
    Add(std::move(e));
    ConnectionMode mode = ConnectionMode::Closed;
    // "PRO" and the first character of the client's core-platform number in decimal: a
    // token without that claim gives -1, so the character may be a minus sign.
    if (got == 4 && preamble.compare(0, 3, "PRO") == 0) mode = ConnectionMode::Echo;
    if (preamble == "VUDA") mode = ConnectionMode::Tls;
    if (preamble == "ROR2") mode = ConnectionMode::Plain;
    // Plain records must arrive outside TLS. Bytes that OpenSSL still holds at this point would be
    // missing from the raw stream, so the connection is closed.
    if (mode == ConnectionMode::Plain && SSL_has_pending(c.ssl)) {
      NoteOf(c, "bytes inside TLS after the ROR2 preamble");
      mode = ConnectionMode::Closed;
    }
    if (mode == ConnectionMode::Closed) NoteOf(c, "unknown preamble");
    // Read after the preamble was logged, so a test with this knob can still see what the peer
    // asked for.
    if (KnobsOf(c.port).closeAfterPreamble) mode = ConnectionMode::Closed;
    if (mode != ConnectionMode::Closed) {
      setMode(mode);
      orderly = ServeStream(c, mode);
    }
  }
  {
    // These steps share one lock: once the mode is Closed, Send and Inject turn the connection
    // away, so nothing is queued after the outbox is cleared. A drop requested outside ServeStream
    // also ends in a reset through this check.
    std::lock_guard<std::mutex> lock(mu);
    orderly = orderly && !c.dropRequested;
    c.mode = ConnectionMode::Closed;
    c.outbox.clear();
    desk.OnConnectionLost(c.id);
    AddLocked(Entry(c, EventType::Closed, Direction::In));
  }
  if (!orderly) {
    linger l{1, 0};  // a reset, as from a vanished peer
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // SSL_set_fd does not hand over the descriptor, so freeing the TLS object leaves the socket open
  // for the shutdown and close below.
  if (c.ssl) SSL_free(c.ssl);
  c.ssl = nullptr;
  if (orderly) shutdown(c.fd, SHUT_RDWR);
  close(c.fd);
  c.fd = -1;
  // Must come after the last use of the connection's members: from here on the accept thread may
  // join this thread and close wakeFd. The service's own wake descriptor stays open until Stop has
  // joined this thread.
  c.finished = true;
  Wake(acceptWake);
}

// ---- public interface ----

LocalService::LocalService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalService::~LocalService() { Stop(); }

// Builds the parts in order of need and starts the accept thread last. The config has been moved
// into impl, so the rest reads it from there.
std::unique_ptr<LocalService> LocalService::Start(ServiceConfig config, std::string *error) {
  if (config.certFolder.empty()) {
    *error = "no certificate folder";
    return nullptr;
  }
  if (config.bindAddresses.empty()) {
    *error = "no bind address";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(std::move(config));
  // The first name also becomes the certificate's common name. The loopback names are listed
  // whatever the configuration says, so local clients can connect by any of them.
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  if (impl->config.advertisedHost != "localhost") names.push_back(impl->config.advertisedHost);
  for (const auto &n : impl->config.certificateNames) names.push_back(n);
  impl->pki = Pki::Create(names, impl->config.certFolder, error);
  if (!impl->pki) return nullptr;
  impl->ctx = impl->pki->NewServerContext();
  if (!impl->ctx) {
    *error = "cannot make the TLS server context";
    return nullptr;
  }
  impl->acceptWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->acceptWake < 0 || !impl->BindAll()) {
    *error = std::string("cannot listen: ") + std::strerror(errno);
    // Impl closes no descriptors when destroyed, so whatever BindAll had opened is closed by hand
    // here, as is the TLS context.
    for (auto &l : impl->listeners)
      for (int fd : l.fds) close(fd);
    if (impl->acceptWake >= 0) close(impl->acceptWake);
    SSL_CTX_free(impl->ctx);
    return nullptr;
  }
  impl->media = std::make_unique<MediaDesk>(impl->config.relayAddress, impl.get(), &impl->mu);
  impl->desk.SetMedia(impl->media.get());
  // The plain pointer stays good when impl is moved into the service below, because the move
  // changes the owner and not the object.
  Impl *raw = impl.get();
  if (!impl->config.externalParties.empty()) {
    // The callback takes no lock of its own although desk is guarded by mu, so it has to be called
    // with mu held. The same goes for the conference callback below.
    impl->external = std::make_unique<ExternalDesk>(
        &impl->mu, [raw](uint64_t link, const std::string &line) { raw->desk.OnExternalLine(link, line); });
    impl->desk.SetExternal(impl->external.get());
  }
  // A conference server needs both its own address and the relay address. Otherwise none is made,
  // and Conference returns null.
  if (!impl->config.conferenceAddress.empty() && !impl->config.relayAddress.empty()) {
    impl->conference = std::make_unique<ConferenceServer>(
        impl->config.conferenceAddress, &impl->mu, [raw](uint64_t leg) { raw->desk.OnConferenceEvict(leg); });
    impl->desk.SetConference(impl->conference.get());
  }
  // Once this thread runs, records can reach the desk, so the desk's partners must be attached
  // before.
  impl->acceptor = NamedThread("lsvc-accept", [raw] { raw->AcceptLoop(); });
  return std::unique_ptr<LocalService>(new LocalService(std::move(impl)));
}

// Can be called more than once; the destructor calls it again after an explicit stop, and the
// stopped flag makes later calls return at once.
void LocalService::Stop() {
  Impl &d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.stopped) return;
    d.stopped = true;
  }
  // These are stopped without holding mu, because their threads take it and could otherwise not
  // finish.
  if (d.external) d.external->Stop();
  if (d.conference) d.conference->Stop();
  if (d.media) d.media->Stop();
  // Set before the wake, so that the woken accept loop sees it. After the join no connection is
  // added to the map and no other thread joins connection threads.
  d.stopping = true;
  Wake(d.acceptWake);
  if (d.acceptor.joinable()) d.acceptor.join();
  std::map<uint64_t, std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    conns = d.connections;
    // A connection thread may be waiting in poll without a time limit and would not notice
    // stopping without this wake.
    for (auto &[id, c] : conns) Wake(c->wakeFd);
  }
  // Connection threads take the lock on their way out: join without holding it.
  for (auto &[id, c] : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    for (auto &[id, c] : d.connections) close(c->wakeFd);
    d.connections.clear();
    for (auto &l : d.listeners) {
      for (int fd : l.fds) close(fd);
      l.fds.clear();
    }
  }
  // Each connection thread writes to this descriptor as it ends, and handshakes use the TLS
  // context, so both go after all the joins.
  close(d.acceptWake);
  SSL_CTX_free(d.ctx);
  d.ctx = nullptr;
}

const ServiceConfig &LocalService::Config() const { return impl_->config; }
std::string LocalService::CaFile() const { return impl_->pki->CaFile(); }

// Gives the port really bound, also when 0 was configured, and 0 if there is no such listener. The
// alternate and HTTPS listeners belong to no platform, so the platform is ignored for them.
uint16_t LocalService::Port(size_t platform, ListenerRole role) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto &l : impl_->listeners)
    if (l.role == role && (l.platform == platform || role == ListenerRole::Alternate || role == ListenerRole::Https))
      return l.port;
  return 0;
}
uint16_t LocalService::AlternatePort() const { return Port(0, ListenerRole::Alternate); }
uint16_t LocalService::HttpsPort() const { return Port(0, ListenerRole::Https); }

std::string LocalService::ServerListDocument() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->documentOverride.empty() ? impl_->Document() : impl_->documentOverride;
}

void LocalService::AddHttpPostHandler(HttpPostHandler handler) {
  // Handlers are asked in the order they were added, so an earlier one that answers hides later
  // ones for the same path.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->postHandlers.push_back(std::move(handler));
}

void LocalService::AddHttpHandler(HttpHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->httpHandlers.push_back(std::move(handler));
}

void LocalService::SetServerListDocument(std::string document) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // An empty document brings back the generated list.
  impl_->documentOverride = std::move(document);
}

// Sets the knobs and waits until the accept thread has opened or closed the sockets, for 5 seconds
// at most. After a normal return a refused port is really closed. It must not be called on the
// accept thread, which would then wait for itself.
void LocalService::SetKnobs(uint16_t port, const Knobs &knobs) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  for (auto &l : impl_->listeners)
    if (l.port == port) l.knobs = knobs;
  const uint64_t gen = ++impl_->knobGeneration;
  Wake(impl_->acceptWake);
  // The wait releases mu, which the accept thread needs in ApplyRefusals. Comparing with >= also
  // accepts a pass that already covered a later change.
  impl_->cv.wait_for(lock, std::chrono::seconds(5),
                     [&] { return impl_->appliedGeneration >= gen || impl_->stopping; });
}

void LocalService::SetAllKnobs(const Knobs &knobs) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // HTTPS listeners keep their knobs, so the server list stays reachable while the other ports
  // misbehave.
  for (auto &l : impl_->listeners)
    if (l.role != ListenerRole::Https) l.knobs = knobs;
  const uint64_t gen = ++impl_->knobGeneration;
  Wake(impl_->acceptWake);
  impl_->cv.wait_for(lock, std::chrono::seconds(5),
                     [&] { return impl_->appliedGeneration >= gen || impl_->stopping; });
}

void LocalService::SetSessionKnobs(const SessionKnobs &knobs) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->desk.SetKnobs(knobs);
}

Transcript LocalService::GetTranscript() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->transcript;
}

// Entries are numbered from the start of the service. With 751 entries kept from number 250, a
// reader at 100 gets all 751, skipped grows by 150 and next becomes 1001. Skipped adds up over
// calls and may be null.
Transcript LocalService::TranscriptSince(uint64_t *next, uint64_t *skipped) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const uint64_t first = impl_->transcriptFirst;
  const uint64_t end = first + impl_->transcript.size();
  uint64_t from = *next;
  if (from < first) {
    if (skipped) *skipped += first - from;
    from = first;
  }
  *next = end;
  if (from >= end) return {};
  return Transcript(impl_->transcript.begin() + long(from - first), impl_->transcript.end());
}

void LocalService::ClearTranscript() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The numbering goes on after a clear, so a reader's position stays meaningful; entries it had
  // not yet read count as skipped.
  impl_->transcriptFirst += impl_->transcript.size();
  impl_->transcript.clear();
  impl_->transcriptSize = 0;
}

// The condition runs with mu held, at the start and after each notification, so it must not call
// methods of the service that take the lock. It sees the kept entries, which trimming may have
// shortened. False means time-out.
bool LocalService::WaitFor(const std::function<bool(const Transcript &)> &done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return done(impl_->transcript); });
}

std::vector<ConnectionInfo> LocalService::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<ConnectionInfo> out;
  for (const auto &[id, c] : impl_->connections) {
    // A closed connection stays in the map until its thread is joined, and is left out here.
    if (c->mode == ConnectionMode::Closed) continue;
    out.push_back({id, c->port, c->role, c->mode, impl_->desk.UserOf(id)});
  }
  return out;
}

// True says that the connection is in a record mode, not that the bytes have left: writing happens
// later on the connection's thread.
bool LocalService::Inject(uint64_t connection, uint8_t kind, const std::vector<uint8_t> &body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->connections.find(connection);
  if (it == impl_->connections.end()) return false;
  const ConnectionMode m = it->second->mode;
  if (m != ConnectionMode::Tls && m != ConnectionMode::Plain) return false;
  impl_->Send(connection, kind, body);
  return true;
}

bool LocalService::InjectRaw(uint64_t connection, const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->connections.find(connection);
  if (it == impl_->connections.end()) return false;
  Connection &c = *it->second;
  // Raw bytes skip the record encoder, so they may be malformed on purpose. Echo connections are
  // allowed here, unlike in Inject, because no framing has to be chosen.
  if (c.mode != ConnectionMode::Tls && c.mode != ConnectionMode::Plain && c.mode != ConnectionMode::Echo) return false;
  TranscriptEntry e = Impl::Entry(c, EventType::Note, Direction::Out);
  e.wire = bytes;
  e.text = "raw bytes injected";
  impl_->AddLocked(std::move(e));
  c.outbox.push_back(bytes);
  Wake(c.wakeFd);
  return true;
}

bool LocalService::Close(uint64_t connection) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->connections.find(connection);
  if (it == impl_->connections.end()) return false;
  // Only asks: the connection's thread sees the flag in ServeStream and ends in an orderly way. A
  // true result therefore does not mean that the connection is closed yet.
  it->second->closeRequested = true;
  Wake(it->second->wakeFd);
  return true;
}

bool LocalService::Drop(uint64_t connection) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->connections.find(connection);
  if (it == impl_->connections.end()) return false;
  // Works like Close, but the thread ends the socket with a reset, and a drop wins over a close
  // that is also pending.
  it->second->dropRequested = true;
  Wake(it->second->wakeFd);
  return true;
}

bool LocalService::SendServerPing(uint64_t connection) { return Inject(connection, 0x11, {}); }

bool LocalService::SendParameter(uint64_t connection, uint16_t type, const std::vector<uint8_t> &value) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->desk.SendParameter(connection, type, value);
}

std::vector<StatsPiece> LocalService::GetStatsPieces() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->desk.StatsPieces();
}

std::vector<std::string> LocalService::RegisteredUsers() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->desk.Users();
}

}  // namespace localservice

namespace localservice {

void LocalService::SetImpairment(MediaPath path, const std::string &uid, const Impairment &imp) {
  impl_->media->SetImpairment(path, uid, imp);
}

ImpairStats LocalService::GetImpairStats(MediaPath path, const std::string &uid) const {
  return impl_->media->GetImpairStats(path, uid);
}

RelayStats LocalService::GetRelayStats() const { return impl_->media->GetRelayStats(); }
// The service keeps ownership, so the pointer must not be used after the service is destroyed.
ConferenceServer *LocalService::Conference() const { return impl_->conference.get(); }

void LocalService::SetRelayOn(bool on) { impl_->media->SetRelayOn(on); }

bool LocalService::SendIceRestart(const std::string &uid, bool full) {
  // The lock spans the lookup and the sending, so the call and side found for the user still hold
  // when the restart goes out. A user without a call gives false.
  std::lock_guard<std::mutex> lock(impl_->mu);
  uint8_t callId = 0;
  int side = 0;
  if (!impl_->desk.CallOf(uid, &callId, &side)) return false;
  return impl_->media->SendRestart(callId, side, full);
}

}  // namespace localservice
