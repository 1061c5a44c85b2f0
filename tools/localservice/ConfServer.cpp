/*
 * Hosts conference rooms over UDP with one socket per participant, called a leg. OpenLeg creates a
 * leg and returns the parameters the client must use; a verified STUN check then proves the
 * client's address, DTLS follows from there, its keys start SRTP, and the leg joins its room. The
 * background Loop reads the sockets and passes packets to the room, which sends back through Sink.
 * The mutex mu_ guards legs, rooms, pending evictions and sockets waiting to be closed. Evictions
 * are handed to the callback after mu_ is released, because that callback closes legs through this
 * class again.
 */
#include "localservice/ConfServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace localservice {

namespace {

// The STUN magic cookie, required in requests and mixed into the mapped address of the answer.
constexpr uint32_t kCookie = 0x2112A442;
// Limits both the DTLS link MTU and the datagrams FlushDtls puts together.
constexpr size_t kMtu = 1200;
constexpr int64_t kTickMs = 20;

uint16_t Rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void Wr16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void Wr32(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v); }

std::string RandomText(size_t n) {
  static const char kSet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<uint8_t> r(n);
  RAND_bytes(r.data(), int(n));
  std::string s;
  for (uint8_t b : r) s += kSet[b % 62];
  return s;
}

// Zero entries in avoid stand for absent streams and are skipped.
uint32_t RandomSsrc(const std::vector<uint32_t> &avoid) {
  for (;;) {
    uint32_t v = 0;
    RAND_bytes(reinterpret_cast<uint8_t *>(&v), sizeof v);
    v &= 0x7FFFFFF0;  // room for + 1 and + 2 without wrapping
    if (v == 0) continue;
    bool clash = false;
    // Both sides are treated as blocks of three, v to v + 2. With a = 0x1002, v = 0x1000 clashes
    // because v + 2 reaches a; with a = 0x1003 it does not.
    for (uint32_t a : avoid)
      if (a && v <= a + 2 && a <= v + 2) clash = true;
    if (!clash) return v;
  }
}

// Gives the SHA-256 digest as upper-case hex pairs joined by colons, 95 characters. A null
// certificate or a failed digest gives an empty string, which OnDtls treats as a mismatch.
std::string FingerprintOf(X509 *cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || !X509_digest(cert, EVP_sha256(), md, &len)) return {};
  std::string out;
  char hex[4];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(hex, sizeof hex, "%02X", md[i]);
    if (i) out += ':';
    out += hex;
  }
  return out;
}

// Brings the client's fingerprint to the case FingerprintOf writes, so that the two can be
// compared as plain strings.
std::string Upper(std::string s) {
  for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int AcceptAnyCertificate(int, X509_STORE_CTX *) { return 1; }  // bound to the fingerprint after the handshake

// Makes a self-signed P-256 certificate and a context that the legs share. On failure it returns
// null, and OpenLeg then refuses every leg.
SSL_CTX *NewDtlsContext(std::string *fingerprint) {
  SSL_CTX *ctx = SSL_CTX_new(DTLS_method());
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  bool ok = ctx && key && cert;
  if (ok) {
    uint32_t serial = 0;
    RAND_bytes(reinterpret_cast<uint8_t *>(&serial), sizeof serial);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(serial & 0x7FFFFFFF));
    X509_set_version(cert, 2);
    // Starting an hour in the past tolerates a peer whose clock runs behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("conference"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // SSL_CTX_set_tlsext_use_srtp returns 0 on success, unlike the calls beside it.
    ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80") == 0;
  }
  if (ok) {
    // The server has to ask for a client certificate; otherwise OnDtls would have nothing to
    // compare with the announced fingerprint.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    *fingerprint = FingerprintOf(cert);
  }
  // The context holds its own references to the certificate and key, so these are released on
  // success as well.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok && ctx) {
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

void HmacSha1(const std::string &key, const uint8_t *data, size_t size, uint8_t out[20]) {
  unsigned int len = 20;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data, size, out, &len);
}

}  // namespace

// Splits a dialled number: "9981234" is the host of room "1234", "9991234" another participant in
// the same room. At least four characters are needed so that the room is not empty. On failure out
// is left untouched.
bool ParseConferenceNumber(const std::string &text, ConferenceNumber *out) {
  if (text.size() < 4 || text.size() > 64) return false;
  const std::string prefix = text.substr(0, 3);
  if (prefix != "998" && prefix != "999") return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  out->room = text.substr(3);
  out->host = prefix == "998";
  return true;
}

struct ConferenceServer::Leg {
  uint64_t id = 0;
  std::string room, uid, name;
  bool host = false;
  int fd = -1;
  std::string ufrag, pwd;             // the leg's own
  std::string clientUfrag, clientFingerprint;
  conf::LegStreams streams;
  sockaddr_in remote{};  // where the leg sends: the client's relay port until a check proves another
  bool iceChecked = false;
  SSL *ssl = nullptr;
  BIO *rbio = nullptr, *wbio = nullptr;
  bool dtlsDone = false;
  srtp_t in = nullptr, out = nullptr;
  bool joined = false;
  // On the NowMs clock. Verified STUN checks and datagrams from the proven address renew it, and
  // Loop compares it with the silence limit.
  int64_t lastHeard = 0;
  bool closed = false;
  ConfLegInfo info;

  // The socket is not closed here: whoever drops a leg closes it or puts it in closing_.
  ~Leg() {
    if (ssl) SSL_free(ssl);  // frees both memory BIOs
    if (in) srtp_dealloc(in);
    if (out) srtp_dealloc(out);
  }
};

// The rooms send through the legs; evictions wait until the lock is let go.
class ConferenceServer::Sink : public conf::RoomSink {
 public:
  // The rooms are called with mu_ held, so these methods use the server's maps without locking.
  // Taking mu_ here would deadlock.
  explicit Sink(ConferenceServer *s) : s_(s) {}
  void SendControl(uint64_t leg, std::vector<uint8_t> packet) override {
    if (Leg *l = Get(leg)) s_->SendRaw(*l, packet.data(), packet.size());
  }
  void SendRtp(uint64_t leg, std::vector<uint8_t> packet) override { Protect(leg, std::move(packet), false); }
  void SendRtcp(uint64_t leg, std::vector<uint8_t> packet) override { Protect(leg, std::move(packet), true); }
  void Evict(uint64_t leg) override { s_->evictions_.push_back(leg); }
  void Note(uint64_t, const std::string &) override {}

 private:
  // A leg on its way out counts as absent, so the room cannot send to it while it leaves.
  Leg *Get(uint64_t leg) {
    auto it = s_->legs_.find(leg);
    return it == s_->legs_.end() || it->second->closed ? nullptr : it->second.get();
  }
  void Protect(uint64_t leg, std::vector<uint8_t> packet, bool rtcp) {
    Leg *l = Get(leg);
    if (!l || !l->out) return;
    // len keeps the plain size while the buffer grows by the trailer room. libsrtp then raises len
    // to the protected size, and just that many bytes are sent.
    int len = int(packet.size());
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    const srtp_err_status_t st = rtcp ? srtp_protect_rtcp(l->out, packet.data(), &len) : srtp_protect(l->out, packet.data(), &len);
    if (st != srtp_err_status_ok) return;
    s_->SendRaw(*l, packet.data(), size_t(len));
  }
  ConferenceServer *s_;
};

struct ConferenceServer::RoomBox {
  // The room holds a pointer to the sink. Members are destroyed in reverse order, so the sink,
  // declared first, outlives the room.
  std::unique_ptr<Sink> sink;
  std::unique_ptr<conf::Room> room;
};

ConferenceServer::ConferenceServer(std::string bindAddress, std::mutex *serviceMu, Evict evict)
    : bindAddress_(std::move(bindAddress)), serviceMu_(serviceMu), evict_(std::move(evict)) {
  static std::once_flag srtpOnce;
  std::call_once(srtpOnce, [] { srtp_init(); });
  ctx_ = NewDtlsContext(&fingerprint_);
  // If the pipe fails both ends are -1: poll ignores a negative descriptor, and changes are then
  // noticed at the next tick.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  // Started last, because Loop uses the members set up above.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "lsvc-conf");
    Loop();
  });
}

// Stop joins the thread and frees the legs' SSL objects before their context is released.
ConferenceServer::~ConferenceServer() {
  Stop();
  if (ctx_) SSL_CTX_free(ctx_);
  if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
}

// A second call returns at once. Do not call it with the service mutex held or from the evict
// callback: Loop may be waiting for that mutex, and the join would then not return.
void ConferenceServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Cuts the poll short. A full pipe does no harm, since the bytes already in it wake the thread
  // too.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  // Rooms go first, while the legs their sinks look up still exist.
  rooms_.clear();
  for (auto &[id, l] : legs_)
    if (l->fd >= 0) close(l->fd);
  legs_.clear();
  for (int fd : closing_) close(fd);
  closing_.clear();
}

int64_t ConferenceServer::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns the new leg's id, or 0 with *error set. The leg is built without the lock, as no other
// thread can see it until it enters legs_.
uint64_t ConferenceServer::OpenLeg(const std::string &room, const std::string &uid, const std::string &name, bool host,
                                   const PartyParams &client, PartyParams *server, std::string *error, bool mirror) {
  if (!ctx_) {
    *error = "conference server without DTLS context";
    return 0;
  }
  // Without a fingerprint the handshake could not be tied to this client.
  if (client.fingerprint.empty()) {
    *error = "the client announced no certificate fingerprint";
    return 0;
  }
  sockaddr_in bind{};
  bind.sin_family = AF_INET;
  if (inet_pton(AF_INET, bindAddress_.c_str(), &bind.sin_addr) != 1) {
    *error = "bad conference bind address";
    return 0;
  }
  auto leg = std::make_unique<Leg>();
  leg->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  socklen_t len = sizeof bind;
  // Port 0 lets the system choose. getsockname overwrites bind with the real port, which the
  // candidate below announces.
  if (leg->fd < 0 || ::bind(leg->fd, reinterpret_cast<sockaddr *>(&bind), sizeof bind) != 0 ||
      getsockname(leg->fd, reinterpret_cast<sockaddr *>(&bind), &len) != 0) {
    if (leg->fd >= 0) close(leg->fd);
    *error = std::string("conference socket: ") + std::strerror(errno);
    return 0;
  }
  leg->room = room;
  leg->uid = uid;
  leg->name = name;
  leg->host = host;
  leg->ufrag = RandomText(16);
  leg->pwd = RandomText(24);
  leg->clientUfrag = client.ufrag;
  leg->clientFingerprint = Upper(client.fingerprint);
  // Until a check arrives, the leg sends where the relay reaches the client.
  for (const auto &c : client.candidates) {
    // The first candidate is taken as a start and a relay replaces it. Given host, relay A, relay
    // B, the leg ends up with relay B; a host after a relay changes nothing.
    if (leg->remote.sin_port == 0 || c.type == "relay") {
      leg->remote.sin_family = AF_INET;
      leg->remote.sin_port = htons(c.port);
      inet_pton(AF_INET, c.ip.c_str(), &leg->remote.sin_addr);
    }
  }
  leg->streams.clientAudio = client.audioSsrc;
  leg->streams.clientVideo = client.videoSsrc;
  const std::vector<uint32_t> avoid{client.audioSsrc, client.videoSsrc, client.shareSsrc, client.videoRtxSsrc,
                                    client.shareRtxSsrc};
  leg->streams.serverAudio = RandomSsrc(avoid);
  std::vector<uint32_t> avoid2 = avoid;
  // The video SSRC must also keep clear of the audio one just drawn, including its + 2 for
  // retransmission.
  avoid2.push_back(leg->streams.serverAudio);
  leg->streams.serverVideo = RandomSsrc(avoid2);
  leg->ssl = SSL_new(ctx_);
  leg->rbio = BIO_new(BIO_s_mem());
  leg->wbio = BIO_new(BIO_s_mem());
  if (!leg->ssl || !leg->rbio || !leg->wbio) {
    close(leg->fd);
    *error = "DTLS set-up failed";
    return 0;
  }
  // An empty memory BIO now means "try again" instead of end of file, so a handshake waiting for
  // its next datagram reports WANT_READ.
  BIO_set_mem_eof_return(leg->rbio, -1);
  // Ownership of both BIOs passes to the SSL object.
  SSL_set_bio(leg->ssl, leg->rbio, leg->wbio);
  // A memory BIO has no path MTU to ask for, so the size is set by hand.
  SSL_set_options(leg->ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(leg->ssl, kMtu);
  // The leg accepts the handshake, matching dtlsClient = false in the parameters below.
  SSL_set_accept_state(leg->ssl);

  PartyParams p;
  p.ufrag = leg->ufrag;
  p.pwd = leg->pwd;
  p.controlling = false;
  p.dtlsClient = false;
  p.fingerprint = fingerprint_;
  p.candidates.push_back({bindAddress_, ntohs(bind.sin_port), "host", 2130706431});
  p.audioSsrc = leg->streams.serverAudio;
  p.audioPt = 111;
  p.videoSsrc = leg->streams.serverVideo;
  p.videoPt = 96;
  p.videoRtxSsrc = leg->streams.serverVideo + 2;
  p.rtxPt = 97;
  *server = p;

  std::lock_guard<std::mutex> lock(mu_);
  leg->id = nextLeg_++;
  leg->lastHeard = NowMs();
  leg->info.leg = leg->id;
  leg->info.room = room;
  leg->info.uid = uid;
  leg->info.mirror = mirror;
  const uint64_t id = leg->id;
  legs_[id] = std::move(leg);
  // Wakes Loop so that it polls the new socket now rather than after the current wait.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  return id;
}

void ConferenceServer::CloseLeg(uint64_t leg) {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLegLocked(leg, NowMs());
}

// The caller holds mu_. An unknown id is ignored, so closing a leg twice is harmless.
void ConferenceServer::CloseLegLocked(uint64_t id, int64_t now) {
  auto it = legs_.find(id);
  if (it == legs_.end()) return;
  Leg &leg = *it->second;
  auto room = rooms_.find(leg.room);
  // Marked first: what the room sends on the way out goes to the others only.
  leg.closed = true;
  if (room != rooms_.end()) {
    room->second->room->Leave(id, now);
    if (room->second->room->Empty()) rooms_.erase(room);
  }
  // Loop may be polling this descriptor without the lock. Closing it now could let the system
  // reuse the number for another socket, so Loop closes it before its next poll.
  closing_.push_back(leg.fd);
  legs_.erase(it);
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

// A limit of 0 or less turns off eviction for silence.
void ConferenceServer::SetSilenceLimitMs(int64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  silenceLimitMs_ = ms;
}

// Returns copies. The state flags are taken from the leg at this moment, and index is -1 while its
// room does not exist.
std::vector<ConfLegInfo> ConferenceServer::Legs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ConfLegInfo> out;
  for (const auto &[id, l] : legs_) {
    ConfLegInfo i = l->info;
    i.iceChecked = l->iceChecked;
    i.dtlsDone = l->dtlsDone;
    i.joined = l->joined;
    auto room = rooms_.find(l->room);
    i.index = room == rooms_.end() ? -1 : room->second->room->IndexOf(id);
    conf::MultiplexSpec m;
    if (room != rooms_.end() && room->second->room->Described(id, &m)) {
      i.described = true;
      i.describedMirror = m.mirror;
    }
    out.push_back(i);
  }
  return out;
}

// Null outputs are skipped. A room exists once a leg has completed DTLS and SRTP for it, so before
// that the answer is false.
bool ConferenceServer::RoomState(const std::string &room, std::vector<conf::ListEntry> *list,
                                 std::vector<uint8_t> *floor, conf::RoomStats *stats) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return false;
  if (list) *list = it->second->room->List();
  if (floor) *floor = it->second->room->Floor();
  if (stats) *stats = it->second->room->Stats();
  return true;
}

bool ConferenceServer::Seen(const std::string &room, const std::string &uid, conf::SeenVideo *out) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = rooms_.find(room);
  return it != rooms_.end() && it->second->room->Seen(uid, out);
}

// The caller holds mu_. The socket does not block, so a full send buffer loses the packet instead
// of stalling the rooms; a failed send is not counted.
void ConferenceServer::SendRaw(Leg &leg, const uint8_t *data, size_t size) {
  if (leg.remote.sin_port == 0 || leg.closed) return;
  if (sendto(leg.fd, data, size, 0, reinterpret_cast<const sockaddr *>(&leg.remote), sizeof leg.remote) >= 0)
    ++leg.info.sent;
}

// Each pass lists the sockets under the lock, polls without it, then handles the results under it
// again. Other threads can thus open and close legs during the wait.
void ConferenceServer::Loop() {
  int64_t nextTick = NowMs() + kTickMs;
  std::vector<uint8_t> buf(2048);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      for (int fd : closing_) close(fd);
      closing_.clear();
      // The wake pipe takes slot 0, so the leg of fds[i] is ids[i - 1].
      fds.push_back({wake_[0], POLLIN, 0});
      for (const auto &[id, l] : legs_) {
        fds.push_back({l->fd, POLLIN, 0});
        ids.push_back(id);
      }
    }
    const int64_t wait = std::max<int64_t>(0, nextTick - NowMs());
    poll(fds.data(), fds.size(), int(wait));
    std::vector<uint64_t> evictions;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        // The pipe does not block, so the read fails once it is empty and ends the loop.
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      const int64_t now = NowMs();
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        auto it = legs_.find(ids[i - 1]);
        // A leg closed meanwhile: its socket waits in closing_ and is not read.
        if (it == legs_.end()) continue;
        // At most 64 datagrams per leg and pass, so a busy leg cannot hold back the others or the
        // tick.
        for (int n = 0; n < 64; ++n) {
          sockaddr_in from{};
          socklen_t flen = sizeof from;
          const ssize_t got = recvfrom(it->second->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
          if (got <= 0) break;
          OnDatagram(*it->second, buf.data(), size_t(got), from, now);
          // Looked up again because handling a datagram must not leave the iterator pointing at an
          // erased leg.
          if (legs_.find(ids[i - 1]) == legs_.end()) break;
        }
      }
      if (now >= nextTick) {
        // Counted from now, so ticks missed in a long pass are dropped rather than made up in a
        // burst.
        nextTick = now + kTickMs;
        for (auto &[id, l] : legs_) {
          // Resent handshake data lands in the memory BIO and leaves only through FlushDtls.
          // Before a check has proved the address there is nowhere to send it.
          if (l->ssl && !l->dtlsDone && l->iceChecked) {
            DTLSv1_handle_timeout(l->ssl);
            FlushDtls(*l);
          }
          // The search keeps a leg the room has already queued from being listed twice.
          if (l->joined && silenceLimitMs_ > 0 && now - l->lastHeard > silenceLimitMs_ &&
              std::find(evictions_.begin(), evictions_.end(), id) == evictions_.end()) {
            evictions_.push_back(id);
          }
        }
        for (auto &[name, r] : rooms_) r->room->Tick(now);
      }
      // Empties the shared queue under mu_. The callbacks run later without it, so the lock order
      // stays service mutex first, then mu_.
      evictions.swap(evictions_);
    }
    // The session desk ends these calls (and closes the legs) under the service lock.
    for (uint64_t leg : evictions) {
      if (serviceMu_) {
        std::lock_guard<std::mutex> lock(*serviceMu_);
        evict_(leg);
      } else if (evict_) {
        evict_(leg);
      }
    }
  }
}

// Called with mu_ held. The first byte decides: below 4 STUN, 20 to 25 DTLS, 0x20 to 0x3F room
// control, 128 to 191 RTP or RTCP. What fits nowhere is counted as dropped.
void ConferenceServer::OnDatagram(Leg &leg, const uint8_t *data, size_t size, const sockaddr_in &from, int64_t now) {
  if (size == 0) return;
  const uint8_t b = data[0];
  if (b < 4) {
    OnStun(leg, data, size, from);
    return;
  }
  // Everything else only from the address a valid check proved.
  if (!leg.iceChecked || from.sin_addr.s_addr != leg.remote.sin_addr.s_addr || from.sin_port != leg.remote.sin_port) {
    ++leg.info.dropped;
    return;
  }
  // Renewed before the packet is examined, so even one that is dropped further down counts as a
  // sign of life.
  leg.lastHeard = now;
  if (b >= 20 && b <= 25) {
    OnDtls(leg, data, size, now);
    return;
  }
  auto room = rooms_.find(leg.room);
  if (b >= 0x20 && b <= 0x3F) {
    // Counted even before the join, but passed to the room only after it.
    ++leg.info.controlIn;
    if (leg.joined && room != rooms_.end()) room->second->room->OnControl(leg.id, data, size, now);
    return;
  }
  if (b >= 128 && b <= 191 && size >= 12 && leg.in && room != rooms_.end()) {
    // libsrtp decrypts in place and data is const, hence the copy.
    std::vector<uint8_t> pkt(data, data + size);
    int len = int(size);
    const uint8_t pt = data[1] & 0x7F;
    if (pt >= 64 && pt <= 95) {  // RTCP 192..223
      if (srtp_unprotect_rtcp(leg.in, pkt.data(), &len) != srtp_err_status_ok) {
        ++leg.info.dropped;
        return;
      }
      ++leg.info.rtcpIn;
      room->second->room->OnRtcp(leg.id, pkt.data(), size_t(len), now);
    } else {
      if (srtp_unprotect(leg.in, pkt.data(), &len) != srtp_err_status_ok) {
        ++leg.info.dropped;
        return;
      }
      ++leg.info.rtpIn;
      room->second->room->OnRtp(leg.id, pkt.data(), size_t(len), now);
    }
    return;
  }
  ++leg.info.dropped;
}

bool VerifyBindingRequest(const uint8_t *d, size_t n, const std::string &user, const std::string &pwd) {
  // The length field excludes the 20-byte header: a 100-byte message must say 80.
  if (n < 20 || Rd16(d) != 0x0001 || size_t(Rd16(d + 2)) + 20 != n || (n & 3) != 0) return false;
  if ((uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7]) != kCookie) return false;
  std::string username;
  size_t mi = 0;
  // at cannot pass n, because the padded length is tested before each step; this keeps n - at from
  // wrapping.
  for (size_t at = 20; n - at >= 4;) {
    const uint16_t type = Rd16(d + at), len = Rd16(d + at + 2);
    // Attributes are padded to 4 bytes: a 9-byte name takes up 12.
    const size_t padded = (size_t(len) + 3) & ~size_t(3);
    if (padded > n - at - 4) return false;
    if (type == 0x0006) username.assign(reinterpret_cast<const char *>(d + at + 4), len);
    // The walk ends at the integrity attribute, so a username placed after it does not count.
    if (type == 0x0008 && len == 20) {
      mi = at;
      break;
    }
    at += 4 + padded;
  }
  // Attributes start at offset 20, so 0 can mean that no integrity was found.
  if (mi == 0 || username != user) return false;
  // The integrity covers the message up to itself, with the length ending right after it.
  std::vector<uint8_t> copy(d, d + mi);
  // 24 is the attribute's 4-byte header plus the 20-byte code. With mi = 60 the length becomes 64.
  Wr16(copy.data() + 2, uint16_t(mi + 24 - 20));
  uint8_t mac[20];
  HmacSha1(pwd, copy.data(), copy.size(), mac);
  return CRYPTO_memcmp(mac, d + mi + 4, 20) == 0;
}

// The layout is fixed: header 0 to 19, mapped address 20 to 31, integrity 32 to 55, fingerprint 56
// to 63.
std::vector<uint8_t> BindingSuccess(const uint8_t *request, const sockaddr_in &from, const std::string &pwd) {
  // XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT
  std::vector<uint8_t> v(20 + 12 + 24 + 8, 0);
  uint8_t *r = v.data();
  Wr16(r, 0x0101);
  // Copies the cookie and the transaction id, by which the client matches the answer to its
  // request.
  std::memcpy(r + 4, request + 4, 16);
  uint8_t *x = r + 20;
  Wr16(x, 0x0020), Wr16(x + 2, 8);
  x[5] = 1;
  // The port is mixed with the cookie's upper half: 5000 is 0x1388, and XOR 0x2112 gives 0x329A.
  Wr16(x + 6, uint16_t(ntohs(from.sin_port) ^ (kCookie >> 16)));
  Wr32(x + 8, ntohl(from.sin_addr.s_addr) ^ kCookie);
  // The length has to end after the integrity (36) while the HMAC is computed, and after the
  // fingerprint (44) before the CRC. Reordering these steps would make one of the two invalid.
  Wr16(r + 2, 12 + 24);
  Wr16(r + 32, 0x0008), Wr16(r + 34, 20);
  HmacSha1(pwd, r, 32, r + 36);
  Wr16(r + 2, 12 + 24 + 8);
  Wr16(r + 56, 0x8028), Wr16(r + 58, 4);
  Wr32(r + 60, uint32_t(crc32(0, r, 56)) ^ 0x5354554E);
  return v;
}

// ICE-lite: a binding request named "<leg ufrag>:<client ufrag>" and keyed with the leg's
// password is answered from where it came; that address becomes the leg's peer.
void ConferenceServer::OnStun(Leg &leg, const uint8_t *d, size_t n, const sockaddr_in &from) {
  if (!VerifyBindingRequest(d, n, leg.ufrag + ":" + leg.clientUfrag, leg.pwd)) {
    ++leg.info.dropped;
    return;
  }
  const std::vector<uint8_t> r = BindingSuccess(d, from, leg.pwd);
  // Set before the answer, since SendRaw sends to leg.remote. A later verified check from another
  // address moves the leg, and the address filter in OnDatagram moves with it.
  leg.remote = from;
  leg.iceChecked = true;
  leg.lastHeard = NowMs();  // checks keep a quiet leg alive too
  SendRaw(leg, r.data(), r.size());
}

// Feeds one datagram to OpenSSL. The call that completes the handshake also checks the
// certificate, starts SRTP and joins the room.
void ConferenceServer::OnDtls(Leg &leg, const uint8_t *data, size_t size, int64_t now) {
  if (!leg.ssl) return;
  BIO_write(leg.rbio, data, int(size));
  if (!leg.dtlsDone) {
    const int rc = SSL_do_handshake(leg.ssl);
    // Flushed whatever the result, because a handshake step that is waiting or has failed may have
    // left a flight or an alert to send.
    FlushDtls(leg);
    if (rc != 1) {
      const int err = SSL_get_error(leg.ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // SSL_get_error also looks at the thread's error queue, so leftovers would spoil the
        // verdict on the next leg.
        ERR_clear_error();
        ++leg.info.dropped;
      }
      return;
    }
    X509 *peer = SSL_get1_peer_certificate(leg.ssl);
    const std::string fp = FingerprintOf(peer);
    X509_free(peer);
    // The handshake only counts for the certificate the client announced.
    if (fp.empty() || fp != leg.clientFingerprint) {
      SSL_free(leg.ssl);
      // The leg stays open without DTLS: further DTLS datagrams are ignored, and the null keeps
      // the destructor from freeing it twice.
      leg.ssl = nullptr;
      ++leg.info.dropped;
      return;
    }
    leg.dtlsDone = true;
    if (!StartSrtp(leg)) return;
    // The lookup inserts an empty entry for a new room. The leg that creates the room decides its
    // mirror setting.
    auto &box = rooms_[leg.room];
    if (!box) {
      box = std::make_unique<RoomBox>();
      box->sink = std::make_unique<Sink>(this);
      box->room = std::make_unique<conf::Room>(box->sink.get(), leg.info.mirror);
    }
    leg.joined = box->room->Join(leg.id, leg.uid, leg.name, leg.host, leg.streams, now) >= 0;
    if (!leg.joined) evictions_.push_back(leg.id);  // the room is full
    return;
  }
  // Data after the handshake (the data channel) is read and set aside.
  uint8_t sink[2048];
  // Reading also lets OpenSSL process alerts and repeated handshake messages, which may produce
  // output for the flush below.
  while (SSL_read(leg.ssl, sink, sizeof sink) > 0) {
  }
  ERR_clear_error();
  FlushDtls(leg);
}

// What OpenSSL wrote goes out cut at record boundaries, at most one MTU a datagram.
void ConferenceServer::FlushDtls(Leg &leg) {
  char *p = nullptr;
  const long pending = BIO_get_mem_data(leg.wbio, &p);
  if (pending <= 0) return;
  // Copied before the reset, since p points into the BIO's own memory.
  std::vector<uint8_t> all(reinterpret_cast<uint8_t *>(p), reinterpret_cast<uint8_t *>(p) + pending);
  (void)BIO_reset(leg.wbio);
  size_t at = 0;
  while (at < all.size()) {
    // A DTLS record has a 13-byte header with its length in bytes 11 and 12. Records of 100, 900
    // and 300 bytes leave as 1000 and 300, as together they would exceed 1200. A single record
    // above the limit still goes out alone.
    size_t end = at;
    while (end + 13 <= all.size()) {
      const size_t rec = 13 + size_t(Rd16(all.data() + end + 11));
      if (end + rec > all.size() || (end > at && end + rec - at > kMtu)) break;
      end += rec;
    }
    // Bytes that do not form a whole record are sent as they are, so the loop makes progress.
    if (end == at) end = all.size();
    SendRaw(leg, all.data() + at, end - at);
    at = end;
  }
}

bool ConferenceServer::StartSrtp(Leg &leg) {
  // Two 16-byte keys and two 14-byte salts make 60 bytes.
  uint8_t km[60];
  static const char kLabel[] = "EXTRACTOR-dtls_srtp";
  // The label is passed without its terminating zero; counting it would derive different keys from
  // the client's.
  if (SSL_export_keying_material(leg.ssl, km, sizeof km, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) return false;
  // client key, server key, client salt, server salt; the server sends with its own.
  uint8_t clientKey[30], serverKey[30];
  std::memcpy(clientKey, km, 16), std::memcpy(clientKey + 16, km + 32, 14);
  std::memcpy(serverKey, km + 16, 16), std::memcpy(serverKey + 16, km + 46, 14);
  auto make = [](srtp_t *s, uint8_t *key, srtp_ssrc_type_t type) {
    srtp_policy_t pol{};
    srtp_crypto_policy_set_rtp_default(&pol.rtp);
    srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
    pol.ssrc.type = type;
    pol.key = key;
    pol.window_size = 1024;
    // Lets the same sequence number be protected again, so a packet can be resent; otherwise
    // libsrtp would refuse it as a replay.
    pol.allow_repeat_tx = 1;
    return srtp_create(s, &pol) == srtp_err_status_ok;
  };
  // What arrives was protected with the client's key. If the second session fails, the first is
  // released by ~Leg.
  const bool ok = make(&leg.in, clientKey, ssrc_any_inbound) && make(&leg.out, serverKey, ssrc_any_outbound);
  // OPENSSL_cleanse is used because a plain memset on buffers about to go out of scope may be
  // optimised away.
  OPENSSL_cleanse(km, sizeof km);
  OPENSSL_cleanse(clientKey, sizeof clientKey);
  OPENSSL_cleanse(serverKey, sizeof serverKey);
  return ok;
}

}  // namespace localservice
