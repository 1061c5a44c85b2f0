/*
 * Plays the remote end of a call over one UDP socket, single-threaded. Start binds the socket and
 * sets up DTLS, OwnParams then describes the result as JSON, SetRemote takes in the client's
 * description, and Run drives the rest. Inside Run each datagram goes to OnDatagram, which sorts
 * it by its first byte into STUN, DTLS or RTP. STUN or an early DTLS message selects the address
 * to talk to, the DTLS keys feed two SRTP sessions, and the first good audio packet from the
 * client starts the outgoing test packets. Impl holds the shared state, with the counters in its
 * report.
 */
#include "ExtParty.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "vuda/internal/oxce_dtls.h"
#include "vuda/internal/oxce_stun.h"

namespace extparty {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The video and RTX numbers are merely announced in OwnParams; SendPacket builds audio packets.
constexpr uint8_t kAudioPt = 111, kVideoPt = 96, kRtxPt = 97;

// The modulus equals the number of characters in kChars, so its terminating zero cannot be picked.
std::string RandomText(size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<uint8_t> raw(n);
  RAND_bytes(raw.data(), int(n));
  std::string s;
  for (uint8_t b : raw) s += kChars[b % 62];
  return s;
}

uint32_t RandomSsrc() {
  // Zero and values above 0xFFFFFFF0 are drawn again, so videoSsrc + 2 in OwnParams cannot wrap:
  // the largest result is 0xFFFFFFF2.
  uint32_t v = 0;
  while (v == 0 || v > 0xFFFFFFF0u) RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v);
  return v;
}

std::string AddrText(const sockaddr_in &a) {
  char t[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
  return std::string(t) + ":" + std::to_string(ntohs(a.sin_port));
}

bool SameAddr(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// The caller provides room for kTestPayload bytes. Sums are cut to a byte: packet 40 starts with
// 280 & 0xFF = 24.
void FillTestPayload(uint8_t *out, uint16_t seq) {
  for (int i = 0; i < kTestPayload; ++i) out[i] = uint8_t(seq * 7 + i);
}

// Rebuilds the expected bytes from the sequence number, so no record of sent packets is needed.
// The length is tested first, which keeps memcmp inside p.
bool IsTestPayload(const uint8_t *p, int len, uint16_t seq) {
  if (len != kTestPayload) return false;
  uint8_t want[kTestPayload];
  FillTestPayload(want, seq);
  return std::memcmp(p, want, kTestPayload) == 0;
}

struct Party::Impl {
  Options opt;
  int fd = -1;
  sockaddr_in local{};
  DtlsContext dtlsContext{};
  DtlsConnection dtls;
  bool dtlsMade = false;
  // Each holds a 16-byte AES key followed by a 14-byte salt. Start hands both buffers to the DTLS
  // connection, and MakeSrtp reads them once keysReady is set.
  uint8_t localKeys[30] = {}, remoteKeys[30] = {};
  bool keysReady = false;
  srtp_t inbound = nullptr, outbound = nullptr;

  std::string ufrag = RandomText(8), pwd = RandomText(24);
  uint32_t audioSsrc = RandomSsrc(), videoSsrc = RandomSsrc();

  // The client's.
  std::string remoteUfrag, remotePwd, remoteFingerprint;
  bool remoteControlling = true;
  uint32_t remoteAudioSsrc = 0;
  std::vector<sockaddr_in> remoteCandidates;
  bool haveRemote = false;

  // Set once: the callers of Select test hasSelected first, so a later check does not move the
  // media.
  sockaddr_in selected{};
  bool hasSelected = false;
  bool handshakeStarted = false;
  bool sending = false;
  // nextCheck starts at the clock's epoch, so the first pass of Run with remote parameters sends
  // checks at once.
  Clock::time_point nextCheck{}, nextPacket{};
  Report report;

  // Start can fail midway, so every resource is tested before release. The connection goes before
  // the context it was made from.
  ~Impl() {
    if (inbound) srtp_dealloc(inbound);
    if (outbound) srtp_dealloc(outbound);
    if (dtlsMade) oxce_dtls_destroy_cnx(&dtls);
    if (dtlsContext.ctx) oxce_dtls_deinit(&dtlsContext);
    if (fd >= 0) close(fd);
  }

  void SendTo(const sockaddr_in &to, const uint8_t *p, size_t n) {
    sendto(fd, p, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }

  // Callback for the DTLS code. It reports failure until a pair is selected, because there is no
  // destination yet; a DTLS server starts its handshake in SetRemote, before that point.
  static int DtlsSend(void *user, const uint8_t *data, int len, int) {
    auto *self = static_cast<Impl *>(user);
    if (!self->hasSelected) return -1;
    self->SendTo(self->selected, data, size_t(len));
    return 0;
  }
  static void DtlsReady(void *user, int) { static_cast<Impl *>(user)->keysReady = true; }

  // Both policies are zeroed first, which leaves their next pointer null and ends libsrtp's policy
  // list after one entry. The outbound policy is a copy of the inbound one with its own direction
  // and key.
  bool MakeSrtp() {
    srtp_policy_t in{}, out{};
    srtp_crypto_policy_set_rtp_default(&in.rtp);
    srtp_crypto_policy_set_rtcp_default(&in.rtcp);
    in.ssrc.type = ssrc_any_inbound;
    in.key = remoteKeys;
    in.window_size = 1024;
    out = in;
    out.ssrc.type = ssrc_any_outbound;
    out.key = localKeys;
    return srtp_create(&inbound, &in) == srtp_err_status_ok && srtp_create(&outbound, &out) == srtp_err_status_ok;
  }

  void OnStun(const uint8_t *p, size_t n, const sockaddr_in &from) {
    StunMessage m{};
    if (STUN_Parse(p, n, &m) != 0 || m.malformed) return;
    if (m.type == STUN_BINDING_REQUEST) {
      // Ours when it names us first and is keyed with our password.
      const std::string user(reinterpret_cast<const char *>(m.username ? m.username : p), m.username ? m.usernameLength : 0);
      // rfind from position 0 is a prefix test. A failed fingerprint is counted as refused too,
      // along with a wrong name or integrity.
      if (user.rfind(ufrag + ":", 0) != 0 || !STUN_CheckIntegrity(p, &m, pwd.c_str()) || !STUN_CheckFingerprint(p, &m)) {
        ++report.stunRefused;
        return;
      }
      // The builder takes a sockaddr_storage, so the IPv4 address is copied to its start.
      sockaddr_storage mapped{};
      std::memcpy(&mapped, &from, sizeof from);
      uint8_t out[128];
      const int len = STUN_BuildBindingSuccess(out, sizeof out, m.transactionId, &mapped, opt.controlling, pwd.c_str());
      if (len > 0) SendTo(from, out, size_t(len));
      ++report.stunAnswered;
      // Controlled: the pair the client nominates carries the media.
      if (!opt.controlling && m.useCandidate && !hasSelected) Select(from);
    } else if (m.type == STUN_BINDING_SUCCESS) {
      // The response is keyed with the client's password, the one SendChecks used for the request.
      if (!STUN_CheckIntegrity(p, &m, remotePwd.c_str())) return;
      if (opt.controlling && !hasSelected) Select(from);
    }
  }

  // The address is stored before the handshake starts, since DtlsSend needs it for the first
  // flight. For a DTLS server handshakeStarted is already true here, and the call just records the
  // address.
  void Select(const sockaddr_in &to) {
    selected = to;
    hasSelected = true;
    report.selected = AddrText(to);
    if (!handshakeStarted) {
      handshakeStarted = true;
      oxce_dtls_do_handshake(&dtls);
    }
  }

  void SendChecks() {
    // The receiver's name comes first, the reverse of what OnStun expects from the client. The
    // string must outlive the loop because f.username points into it.
    const std::string user = remoteUfrag + ":" + ufrag;
    for (const sockaddr_in &to : remoteCandidates) {
      StunRequestFields f{};
      RAND_bytes(f.transactionId, sizeof f.transactionId);
      f.username = user.c_str();
      f.controlling = opt.controlling;
      f.priority = 0x7effffff;
      f.password = remotePwd.c_str();
      uint8_t out[256];
      const int len = STUN_BuildBindingRequest(out, sizeof out, &f);
      if (len > 0) SendTo(to, out, size_t(len));
    }
  }

  // OnDatagram guarantees at least 12 bytes. Packets that arrive before MakeSrtp has run are
  // dropped uncounted, as there is no key for them.
  void OnRtp(uint8_t *p, int n) {
    if (!inbound) return;
    const uint8_t pt = p[1] & 0x7F;
    // With the top bit masked off, RTCP types 192 to 223 land in 64 to 95: a sender report, 200,
    // becomes 72.
    if (pt >= 64 && pt <= 95) {  // RTCP (RFC 5761): counted as nothing
      if (srtp_unprotect_rtcp(inbound, p, &n) != srtp_err_status_ok) ++report.unprotectFailed;
      return;
    }
    // Decrypts in place and lowers n to the plain length, which the tests below rely on.
    if (srtp_unprotect(inbound, p, &n) != srtp_err_status_ok) {
      ++report.unprotectFailed;
      return;
    }
    if (n < 12 || Be32(p + 8) != remoteAudioSsrc) {
      ++report.otherSsrc;
      return;
    }
    ++report.received;
    // Fixed header, then 4 bytes per CSRC, then the extension if its bit is set. With p[0] = 0x90
    // and an extension length of 1 word this gives 12 + 0 + 4 + 4 = 20.
    const int header = 12 + 4 * (p[0] & 0x0F) + ((p[0] & 0x10) && n >= 16 ? 4 + 4 * (p[14] << 8 | p[15]) : 0);
    const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
    if (header <= n && IsTestPayload(p + header, n - header, seq)) ++report.intact;
    if (!sending) {
      sending = true;
      nextPacket = Clock::now();
    }
  }

  // The sequence number is the count sent so far, so a packet that fails to protect leaves its
  // number to the next attempt. Packet 3 carries timestamp 2880.
  void SendPacket() {
    const uint16_t seq = uint16_t(report.sent);
    // srtp_protect appends its tag in place, hence the spare trailer bytes.
    uint8_t buf[12 + kTestPayload + SRTP_MAX_TRAILER_LEN];
    const uint32_t ts = uint32_t(seq) * 960;
    const uint8_t head[12] = {0x80, kAudioPt, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                              uint8_t(ts >> 8), uint8_t(ts), uint8_t(audioSsrc >> 24), uint8_t(audioSsrc >> 16),
                              uint8_t(audioSsrc >> 8), uint8_t(audioSsrc)};
    std::memcpy(buf, head, 12);
    FillTestPayload(buf + 12, seq);
    int len = 12 + kTestPayload;
    if (srtp_protect(outbound, buf, &len) != srtp_err_status_ok) return;
    SendTo(selected, buf, size_t(len));
    ++report.sent;
  }

  void OnDatagram(uint8_t *p, int n, const sockaddr_in &from) {
    if (n <= 0) return;
    if (p[0] < 2) {
      OnStun(p, size_t(n), from);
    } else if (p[0] >= 20 && p[0] <= 63) {
      // DTLS from the pair in use, or from a candidate before any was selected.
      if (!hasSelected) Select(from);
      // Once a pair is selected, DTLS from another address is ignored.
      if (!SameAddr(from, selected)) return;
      oxce_dtls_handle_incoming_msg(p, n, &dtls);
      // dtlsDone means that both SRTP sessions exist, not just that the handshake ended. Run's
      // sending loop relies on this, as SendPacket uses outbound without a test.
      if (keysReady && !report.dtlsDone) {
        report.dtlsDone = MakeSrtp();
      }
    } else if (p[0] >= 128 && p[0] <= 191 && n >= 12) {
      OnRtp(p, n);
    }
  }
};

// The ICE credentials and SSRCs are drawn while Impl is built; no socket is opened until Start.
Party::Party(const Options &o) : impl_(std::make_unique<Impl>()) { impl_->opt = o; }
// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header just
// declares it.
Party::~Party() = default;

bool Party::Start(std::string *error) {
  Impl &d = *impl_;
  // A static local runs srtp_init once per process; later parties reuse its result.
  static const bool srtpInit = srtp_init() == srtp_err_status_ok;
  if (!srtpInit) return *error = "srtp_init failed", false;
  d.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  d.local.sin_family = AF_INET;
  if (inet_pton(AF_INET, d.opt.bindIp.c_str(), &d.local.sin_addr) != 1) return *error = "bad bind address", false;
  socklen_t len = sizeof d.local;
  // The port is left at 0, so the system picks one, and getsockname writes it back into d.local
  // for OwnParams to announce.
  if (d.fd < 0 || bind(d.fd, reinterpret_cast<sockaddr *>(&d.local), sizeof d.local) != 0 ||
      getsockname(d.fd, reinterpret_cast<sockaddr *>(&d.local), &len) != 0)
    return *error = std::string("cannot bind: ") + std::strerror(errno), false;
  if (oxce_dtls_init(&d.dtlsContext, nullptr) != 0) return *error = "DTLS context", false;
  DtlsIo io{};
  io.send = &Impl::DtlsSend;
  io.ready = &Impl::DtlsReady;
  io.user = &d;
  if (oxce_dtls_create_cnx(&d.dtlsContext, &d.dtls, d.localKeys, d.remoteKeys, &io) != 0)
    return *error = "DTLS connection", false;
  d.dtlsMade = true;
  oxce_dtls_set_role(&d.dtls, d.opt.dtlsClient ? 2 : 1);
  return true;
}

// Needs a successful Start, which provides the port and the certificate fingerprint.
std::string Party::OwnParams() const {
  const Impl &d = *impl_;
  std::string fingerprint = d.dtlsContext.fingerprint;
  // Changes the last hex digit: a final 7 becomes 0, a final 0 becomes 1. The certificate itself
  // stays as it is, so the two disagree.
  if (d.opt.wrongFingerprint && !fingerprint.empty()) fingerprint.back() = fingerprint.back() == '0' ? '1' : '0';
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &d.local.sin_addr, ip, sizeof ip);
  // The extra brace level around the candidate makes an array of one object; without it the object
  // itself would be written.
  const json j = {
      {"ice",
       {{"ufrag", d.ufrag},
        {"pwd", d.pwd},
        {"role", d.opt.controlling ? "controlling" : "controlled"},
        {"candidates", {{{"ip", ip}, {"port", ntohs(d.local.sin_port)}, {"type", "host"}, {"priority", 0x7effffff}}}}}},
      {"dtls", {{"fingerprint", {{"algorithm", "sha-256"}, {"value", fingerprint}}}, {"role", d.opt.dtlsClient ? "client" : "server"}}},
      {"srtp", {{"profile", "SRTP_AES128_CM_SHA1_80"}}},
      {"audio", {{"ssrc", d.audioSsrc}, {"payloadType", kAudioPt}}},
      {"video", {{"ssrc", d.videoSsrc}, {"payloadType", kVideoPt}, {"rtxSsrc", d.videoSsrc + 2}, {"rtxPayloadType", kRtxPt}}},
      {"sctp", {{"port", 5000}}},
  };
  return j.dump();
}

bool Party::SetRemote(const std::string &text, std::string *error) {
  Impl &d = *impl_;
  const json j = json::parse(text, nullptr, false);
  try {
    // Parsing is set not to throw, so a bad text is turned into an exception here and shares the
    // exit of a missing or mistyped field.
    if (j.is_discarded()) throw std::runtime_error("not JSON");
    d.remoteUfrag = j.at("ice").at("ufrag").get<std::string>();
    d.remotePwd = j.at("ice").at("pwd").get<std::string>();
    d.remoteControlling = j.at("ice").at("role").get<std::string>() == "controlling";
    for (const json &c : j.at("ice").at("candidates")) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // Candidates that are not IPv4 literals are skipped rather than refused, so the list may end
      // up empty.
      if (inet_pton(AF_INET, c.at("ip").get<std::string>().c_str(), &a.sin_addr) != 1) continue;
      a.sin_port = htons(c.at("port").get<uint16_t>());
      d.remoteCandidates.push_back(a);
    }
    d.remoteFingerprint = j.at("dtls").at("fingerprint").at("value").get<std::string>();
    d.remoteAudioSsrc = j.at("audio").at("ssrc").get<uint32_t>();
  } catch (const std::exception &e) {
    *error = std::string("client parameters: ") + e.what();
    return false;
  }
  if (d.remoteControlling == d.opt.controlling) return *error = "both sides announce the same ICE role", false;
  // The client's certificate must be the one it announced.
  if (oxce_dtls_set_remote_fingerprint(&d.dtls, d.remoteFingerprint.c_str()) != 0)
    return *error = "client fingerprint is not sha-256", false;
  d.haveRemote = true;
  // A DTLS server waits for the client's hello from the moment it knows whom to expect.
  if (!d.opt.dtlsClient) {
    // Marks the handshake as begun, so Select does not start it again and Run serves its timer.
    d.handshakeStarted = true;
    oxce_dtls_do_handshake(&d.dtls);
  }
  return true;
}

// An empty done is allowed. Sockets, timers and callbacks are served on the calling thread.
void Party::Run(std::chrono::milliseconds limit, const std::function<bool(const Report &)> &done) {
  Impl &d = *impl_;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end && !(done && done(d.report))) {
    const auto now = Clock::now();
    // Checks repeat every 50 ms until DTLS is done, even after a selection, which covers lost
    // datagrams.
    if (d.haveRemote && !d.report.dtlsDone && now >= d.nextCheck) {
      d.SendChecks();
      d.nextCheck = now + std::chrono::milliseconds(50);
    }
    // UDP may lose a flight, so the DTLS timer has to be polled for resending.
    if (d.handshakeStarted && !d.report.dtlsDone) oxce_dtls_handle_timeout(&d.dtls);
    // The due time advances from its old value, not from now, so a late pass catches up: 35 ms
    // behind, it sends four packets.
    while (d.sending && d.report.dtlsDone && d.report.sent < d.opt.packets && Clock::now() >= d.nextPacket) {
      d.SendPacket();
      d.nextPacket += std::chrono::milliseconds(10);
    }
    pollfd p{d.fd, POLLIN, 0};
    // The short timeout brings the loop back to done, the checks and the packet timer when the
    // socket is quiet.
    if (poll(&p, 1, 5) <= 0) continue;
    uint8_t buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(d.fd, buf, sizeof buf - SRTP_MAX_TRAILER_LEN, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n > 0 && len == sizeof from) d.OnDatagram(buf, int(n), from);
  }
}

Report Party::GetReport() const { return impl_->report; }

}  // namespace extparty
