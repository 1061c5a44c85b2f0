#include "localservice/Media.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "localservice/Session.h"

namespace localservice {
namespace {

constexpr uint8_t kTag[4] = {0x66, 0x1E, 0x0C, 0xC0};
constexpr size_t kHeader = 12;
constexpr uint32_t kRelayPriority = 0x00ffffff;
constexpr uint32_t kHostPriority = 0x7effffff;
constexpr size_t kIceParamsSize = 4 + 2 + 32 + 32 + 160;

bool SameAddr(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void PutAddr(std::vector<uint8_t> &out, const sockaddr_in &a) {
  const uint8_t *ip = reinterpret_cast<const uint8_t *>(&a.sin_addr.s_addr);
  const uint8_t *port = reinterpret_cast<const uint8_t *>(&a.sin_port);
  out.insert(out.end(), ip, ip + 4);
  out.insert(out.end(), port, port + 2);
}

sockaddr_in ReadAddr(const uint8_t *p) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr.s_addr, p, 4);
  std::memcpy(&a.sin_port, p + 4, 2);
  return a;
}

void PutLe32(std::vector<uint8_t> &out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(uint8_t(v >> (8 * b)));
}

uint32_t RandomSsrc() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v);
  return v;
}

// Every SSRC a side's streams put on the wire.
std::vector<uint32_t> WireSsrcs(const SendStreams &s) {
  return {s.audio, s.video, s.video + 1, s.videoRtx, s.share, s.shareRtx};
}

std::string FieldText(const std::array<uint8_t, 32> &field) {
  size_t n = 0;
  while (n < field.size() && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char *>(field.data()), n);
}

std::string AddrText(const sockaddr_in &a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

SendStreams NewSendStreams(const SendStreams &avoid) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  SendStreams s;
  std::vector<uint32_t> taken;
  if (avoid.audio) taken = WireSsrcs(avoid);
  for (;;) {
    s.audio = RandomSsrc();
    s.video = RandomSsrc();
    s.share = RandomSsrc();
    // The derived SSRCs are plain additions: keep them from wrapping through zero.
    if (s.video > 0xFFFFFFF0u || s.share > 0xFFFFFFF0u) continue;
    s.videoRtx = s.video + 2;
    s.shareRtx = s.share + 2;
    // The far end takes a report only from an SSRC it knows as one of this side's streams:
    // the REMB is about its video, so it comes from ours.
    s.remb = s.video;
    std::vector<uint32_t> all = WireSsrcs(s);
    all.insert(all.end(), taken.begin(), taken.end());
    std::sort(all.begin(), all.end());
    if (all.front() != 0 && std::adjacent_find(all.begin(), all.end()) == all.end()) break;
  }
  uint8_t raw[16];
  RAND_bytes(raw, sizeof raw);
  for (uint8_t b : raw) s.cname += kChars[b % 62];
  return s;
}

std::vector<uint8_t> CallParametersFields(const SendStreams &own, const SendStreams &peer) {
  std::vector<uint8_t> f;
  f.push_back(1);  // WebRTC
  PutLe32(f, peer.audio);
  PutLe32(f, own.audio);
  PutLe32(f, peer.video);
  PutLe32(f, own.video);
  PutLe32(f, peer.share);
  PutLe32(f, own.share);
  f.push_back(payload::kAudio);
  f.push_back(payload::kVideo);
  f.push_back(payload::kShare);
  f.resize(88, 0);  // 60 bytes the client does not read
  const size_t n = std::min<size_t>(own.cname.size(), 16);
  f.insert(f.end(), own.cname.begin(), own.cname.begin() + long(n));
  f.resize(104, 0);
  f.push_back(uint8_t(n));
  PutLe32(f, own.remb);
  return f;
}

std::vector<uint8_t> RtxParametersFields(uint32_t peerVideoRtx, uint32_t peerShareRtx, uint8_t rtxPayloadType) {
  std::vector<uint8_t> f;
  PutLe32(f, peerVideoRtx);
  PutLe32(f, peerShareRtx);
  f.push_back(rtxPayloadType);
  return f;
}

std::string FingerprintText(const uint8_t *field, size_t size) {
  // At most one byte short of the field, so that the text keeps its NUL when passed on.
  size = std::min(size, kFingerprintField - 1);
  size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char *>(field), n);
}

MediaDesk::MediaDesk(std::string relayAddress, Outbox *out, std::mutex *serviceMu)
    : relayAddress_(std::move(relayAddress)), out_(out), serviceMu_(serviceMu) {
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Loop(); });
}

MediaDesk::~MediaDesk() { Stop(); }

void MediaDesk::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    WakeLocked();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto &[id, call] : calls_) {
    for (Side &s : call.side) {
      if (s.fd >= 0) close(s.fd);
      s.fd = -1;
    }
  }
  calls_.clear();
  for (int fd : closing_) close(fd);
  closing_.clear();
  for (int &fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int64_t MediaDesk::NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void MediaDesk::WakeLocked() {
  if (wake_[1] >= 0) {
    const uint8_t b = 1;
    (void)!write(wake_[1], &b, 1);
  }
  cv_.notify_all();
}

MediaDesk::Allocation MediaDesk::Allocate(uint8_t callId, int side, uint64_t connection, const std::string &uid,
                                          bool external) {
  Allocation a;
  if (side < 0 || side > 1) return a;
  std::lock_guard<std::mutex> lock(mu_);
  Call &call = calls_[callId];
  Side &s = call.side[side];
  s.connection = connection;
  s.uid = uid;
  s.external = external;
  // An external side brings its own streams.
  if (!s.streams.audio && !external) s.streams = NewSendStreams(call.side[1 - side].streams);
  if (s.fd < 0 && !relayAddress_.empty() && relayAddress_ != "0") {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, relayAddress_.c_str(), &addr.sin_addr) == 1) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      socklen_t len = sizeof addr;
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        s.fd = fd;
        s.relay = addr;
        RAND_bytes(s.relayId, sizeof s.relayId);
        WakeLocked();
      } else if (fd >= 0) {
        close(fd);
      }
    }
  }
  a.relayIpv4 = ntohl(s.relay.sin_addr.s_addr);
  a.relayPort = ntohs(s.relay.sin_port);
  std::memcpy(a.relayId, s.relayId, 16);
  return a;
}

void MediaDesk::OnIceParams(uint8_t callId, int side, uint64_t connection, const std::vector<uint8_t> &fields,
                            bool localCandidates) {
  // Local candidates carry the reflexive and relay addresses between the host address and
  // the credentials; only the host address is passed on.
  const size_t skip = localCandidates ? 12 : 0;
  if (side < 0 || side > 1 || fields.size() < kIceParamsSize + skip) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) return;
  Side &s = it->second.side[side];
  s.connection = connection;
  s.host = ReadAddr(fields.data());
  std::memcpy(s.ufrag.data(), fields.data() + skip + 6, 32);
  std::memcpy(s.pwd.data(), fields.data() + skip + 38, 32);
  s.fingerprint = FingerprintText(fields.data() + skip + 70, kFingerprintField);
  s.hasParams = true;
  Call &call = it->second;
  if (call.side[0].hasParams && call.side[1].hasParams && !call.candidatesSent) {
    call.candidatesSent = true;
    SendCandidates(call);
  }
}

// Each side hears its stream parameters first (its descriptors must exist before SRTP comes
// up), then the other's candidates, then the end of candidates with its own role, its own
// relay, the other's credentials and the other's certificate fingerprint.
void MediaDesk::SendCandidates(Call &call) {
  for (int i = 0; i < 2; ++i) {
    const Side &me = call.side[i];
    const Side &peer = call.side[1 - i];
    if (!me.connection) continue;
    SendCommandLocked(me.connection, cmd::kCallParameters, CallParametersFields(me.streams, peer.streams));
    SendCommandLocked(me.connection, cmd::kRtxParameters,
                      RtxParametersFields(peer.streams.videoRtx, peer.streams.shareRtx, payload::kRtx));
    auto candidate = [&](const sockaddr_in &a, uint32_t priority, uint8_t type) {
      std::vector<uint8_t> f;
      PutAddr(f, a);
      for (int b = 0; b < 4; ++b) f.push_back(uint8_t(priority >> (8 * b)));
      f.push_back(type);
      SendCommandLocked(me.connection, cmd::kIceCandidate, f);
    };
    if (peer.external) {
      for (const Side::Candidate &c : peer.candidates) candidate(c.addr, c.priority, c.type);
    } else if (peer.host.sin_addr.s_addr != 0 && peer.host.sin_port != 0) {
      candidate(peer.host, kHostPriority, 1);
    }
    if (peer.fd >= 0) candidate(peer.relay, kRelayPriority, 8);
    std::vector<uint8_t> f;
    f.push_back(call.iceControlling[i]);
    f.push_back(call.dtlsRole[i]);
    PutAddr(f, me.relay);
    f.push_back(0);
    f.insert(f.end(), peer.ufrag.begin(), peer.ufrag.end());
    f.insert(f.end(), peer.pwd.begin(), peer.pwd.end());
    // A peer that announced no fingerprint leaves the record at its base length: the client
    // then takes the certificate unchecked, as it would from an older service.
    if (!peer.fingerprint.empty()) {
      f.insert(f.end(), peer.fingerprint.begin(), peer.fingerprint.end());
      f.resize(kEndOfCandidatesBase + kFingerprintField, 0);
    }
    SendCommandLocked(me.connection, cmd::kIceEndOfCandidates, f);
  }
}

bool MediaDesk::SendRestart(uint8_t callId, int side, bool full) {
  if (side < 0 || side > 1) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) return false;
  const Side &from = it->second.side[side];
  const Side &to = it->second.side[1 - side];
  if (!to.connection) return false;
  std::vector<uint8_t> f;
  PutAddr(f, from.host);
  for (int b = 0; b < 4; ++b) f.push_back(uint8_t(kHostPriority >> (8 * b)));
  f.insert(f.end(), from.ufrag.begin(), from.ufrag.end());
  f.insert(f.end(), from.pwd.begin(), from.pwd.end());
  SendCommandLocked(to.connection, full ? cmd::kFullRestart : cmd::kIceRestart, f);
  // A full restart empties the receiver's stream descriptors: they come again.
  if (full) {
    SendCommandLocked(to.connection, cmd::kCallParameters, CallParametersFields(to.streams, from.streams));
    SendCommandLocked(to.connection, cmd::kRtxParameters,
                      RtxParametersFields(from.streams.videoRtx, from.streams.shareRtx, payload::kRtx));
  }
  return true;
}

int MediaDesk::OwnerOf(const Call &call, const sockaddr_in &addr) {
  for (int i = 0; i < 2; ++i) {
    const Side &s = call.side[i];
    if (s.fd >= 0 && SameAddr(addr, s.relay)) return i;
    if (s.hasParams && s.host.sin_port != 0 && SameAddr(addr, s.host)) return i;
    for (const Side::Candidate &c : s.candidates)
      if (SameAddr(addr, c.addr)) return i;
  }
  return -1;
}

bool MediaDesk::DescribeForExternal(uint8_t callId, int side, PartyParams *out) const {
  if (side < 0 || side > 1) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) return false;
  const Call &call = it->second;
  const Side &s = call.side[side];
  const Side &peer = call.side[1 - side];
  if (!s.hasParams) return false;
  PartyParams p;
  p.ufrag = FieldText(s.ufrag);
  p.pwd = FieldText(s.pwd);
  p.controlling = call.iceControlling[side] != 0;
  if (s.host.sin_addr.s_addr != 0 && s.host.sin_port != 0)
    p.candidates.push_back({AddrText(s.host), ntohs(s.host.sin_port), "host", kHostPriority});
  if (peer.fd >= 0) p.candidates.push_back({AddrText(peer.relay), ntohs(peer.relay.sin_port), "relay", kRelayPriority});
  p.fingerprint = s.fingerprint;
  p.dtlsClient = call.dtlsRole[side] == 2;
  p.audioSsrc = s.streams.audio;
  p.audioPt = payload::kAudio;
  p.videoSsrc = s.streams.video;
  p.videoPt = payload::kVideo;
  p.videoRtxSsrc = s.streams.videoRtx;
  p.rtxPt = payload::kRtx;
  p.shareSsrc = s.streams.share;
  p.sharePt = payload::kShare;
  p.shareRtxSsrc = s.streams.shareRtx;
  p.sctpPort = kSctpPort;
  *out = std::move(p);
  return true;
}

bool MediaDesk::SetExternalParams(uint8_t callId, int side, const PartyParams &p, std::string *error) {
  if (side < 0 || side > 1) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(callId);
  if (it == calls_.end() || !it->second.side[side].external) {
    *error = "no such external side";
    return false;
  }
  Call &call = it->second;
  Side &s = call.side[side];
  const Side &other = call.side[1 - side];
  // The client has one payload type per medium both ways, one SRTP profile and SCTP on 5000.
  if (p.srtpProfile != "SRTP_AES128_CM_SHA1_80") {
    *error = "SRTP profile must be SRTP_AES128_CM_SHA1_80";
    return false;
  }
  if (p.audioPt != payload::kAudio || p.videoPt != payload::kVideo || p.rtxPt != payload::kRtx) {
    *error = "payload types must be the offered ones (audio 111, video 96, RTX 97)";
    return false;
  }
  if (p.shareSsrc != 0 && p.sharePt != payload::kShare) {
    *error = "the share's payload type must be the offered one (98)";
    return false;
  }
  if (p.sctpPort != kSctpPort) {
    *error = "SCTP port must be 5000";
    return false;
  }
  SendStreams streams;
  streams.audio = p.audioSsrc;
  streams.video = p.videoSsrc;
  streams.videoRtx = p.videoRtxSsrc;
  streams.share = p.shareSsrc;
  streams.shareRtx = p.shareRtxSsrc;
  std::vector<uint32_t> mine = {streams.audio, streams.video, streams.video + 1, streams.videoRtx};
  if (streams.share != 0) mine.insert(mine.end(), {streams.share, streams.shareRtx});
  std::vector<uint32_t> all = WireSsrcs(other.streams);
  all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  if (std::adjacent_find(all.begin(), all.end()) != all.end()) {
    *error = "an SSRC collides with another stream of the call";
    return false;
  }
  std::vector<Side::Candidate> candidates;
  for (const PartyCandidate &c : p.candidates) {
    Side::Candidate k{};
    k.addr.sin_family = AF_INET;
    inet_pton(AF_INET, c.ip.c_str(), &k.addr.sin_addr);
    k.addr.sin_port = htons(c.port);
    k.priority = c.priority;
    k.type = uint8_t(CandidateTypeCode(c.type));
    candidates.push_back(k);
  }
  s.candidates = std::move(candidates);
  s.host = s.candidates.empty() ? sockaddr_in{} : s.candidates.front().addr;
  s.ufrag.fill(0);
  s.pwd.fill(0);
  std::memcpy(s.ufrag.data(), p.ufrag.data(), std::min<size_t>(p.ufrag.size(), 32));
  std::memcpy(s.pwd.data(), p.pwd.data(), std::min<size_t>(p.pwd.size(), 32));
  s.fingerprint = p.fingerprint.substr(0, kFingerprintField - 1);
  s.streams = streams;
  call.iceControlling[side] = p.controlling ? 1 : 0;
  call.iceControlling[1 - side] = p.controlling ? 0 : 1;
  call.dtlsRole[side] = p.dtlsClient ? 2 : 1;
  call.dtlsRole[1 - side] = p.dtlsClient ? 1 : 2;
  s.hasParams = true;
  if (other.hasParams && !call.candidatesSent) {
    call.candidatesSent = true;
    SendCandidates(call);
  }
  return true;
}

void MediaDesk::OnTunnel(uint8_t callId, int side, uint64_t connection, uint8_t kind, const std::vector<uint8_t> &body) {
  if (side < 0 || side > 1 || body.empty()) return;
  const bool media = (kind & 0x0F) == 0x04;  // RTP, RTCP: no destination in front
  Delayed d{};
  std::string toUid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(callId);
    if (it == calls_.end()) return;
    Call &call = it->second;
    Side &me = call.side[side];
    me.connection = connection;
    const Side &peer = call.side[1 - side];
    if (!media && (body.size() < 7 || OwnerOf(call, ReadAddr(body.data())) != 1 - side)) {
      ++relayStats_.refused;
      return;
    }
    toUid = peer.uid;
    if (peer.external) {
      // The party hears it bare from its relay port, as if it had come through the relay.
      if (peer.fd < 0 || (!peer.hasProven && peer.candidates.empty())) return;
      me.towardPartyByTunnel = true;
      d.udp = true;
      d.fd = peer.fd;
      d.to = peer.hasProven ? peer.proven : peer.candidates.front().addr;
      d.bytes.assign(body.begin() + (media ? 0 : 6), body.end());
    } else {
      if (!peer.connection) return;
      d.connection = peer.connection;
      d.kind = 0x04;
      d.bytes.assign(body.begin() + (media ? 0 : 6), body.end());
      // STUN names its sender: the sender's relay address, as the receiver knows it.
      if (!media && d.bytes[0] < 2) PutAddr(d.bytes, me.relay);
    }
  }
  Emit(MediaPath::Tunnel, toUid, std::move(d), true);
}

void MediaDesk::EndCall(uint8_t callId) {
  // What either side sent before the call ended (a hang-up's closing records among it) is
  // passed on before the ports close, as a relay forwards in the order it receives: the
  // session desk ends the media before it tells the parties.
  std::vector<std::pair<int, int>> ports;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(callId);
    if (it == calls_.end()) return;
    for (int i = 0; i < 2; ++i)
      if (it->second.side[i].fd >= 0) ports.push_back({i, it->second.side[i].fd});
  }
  for (const auto &[side, fd] : ports)
    for (int n = 0; n < 256 && ReadRelay(callId, side, fd, MSG_DONTWAIT, true); ++n) {
    }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) return;
  // The relay thread may be polling these sockets: it closes them itself.
  for (Side &s : it->second.side) {
    if (s.fd >= 0) closing_.push_back(s.fd);
  }
  calls_.erase(it);
  // Delayed packets of the call still leave from sockets that are gone: drop them.
  queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                              [&](const Delayed &d) {
                                if (!d.udp) return false;
                                for (const auto &[id, c] : calls_)
                                  for (const Side &s : c.side)
                                    if (s.fd == d.fd) return false;
                                return true;
                              }),
               queue_.end());
  std::make_heap(queue_.begin(), queue_.end(), std::greater<Delayed>());
  WakeLocked();
}

void MediaDesk::SetImpairment(MediaPath path, const std::string &uid, const Impairment &imp) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key = (path == MediaPath::Relay ? "r:" : "t:") + uid;
  impairers_[key].Set(imp, NowUs());
}

ImpairStats MediaDesk::GetImpairStats(MediaPath path, const std::string &uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = impairers_.find((path == MediaPath::Relay ? "r:" : "t:") + uid);
  return it == impairers_.end() ? ImpairStats{} : it->second.Stats();
}

void MediaDesk::SetRelayOn(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  relayOn_ = on;
}

RelayStats MediaDesk::GetRelayStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return relayStats_;
}

void MediaDesk::Emit(MediaPath path, const std::string &toUid, Delayed d, bool serviceLocked) {
  const int64_t now = NowUs();
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string prefix = path == MediaPath::Relay ? "r:" : "t:";
    auto it = impairers_.find(prefix + toUid);
    if (it == impairers_.end() || !it->second.Get().Any()) it = impairers_.find(prefix + "*");
    if (it != impairers_.end() && it->second.Get().Any()) {
      int64_t at = now;
      if (!it->second.Admit(d.bytes.size(), now, &at)) return;
      if (at > now) {
        d.atUs = at;
        d.seq = seq_++;
        queue_.push_back(std::move(d));
        std::push_heap(queue_.begin(), queue_.end(), std::greater<Delayed>());
        WakeLocked();
        return;
      }
    }
  }
  if (d.udp) {
    sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&d.to), sizeof d.to);
  } else if (serviceLocked) {
    SendRecordLocked(d.connection, d.kind, std::move(d.bytes));
  } else {
    std::lock_guard<std::mutex> lock(*serviceMu_);
    SendRecordLocked(d.connection, d.kind, std::move(d.bytes));
  }
}

void MediaDesk::SendRecordLocked(uint64_t connection, uint8_t kind, std::vector<uint8_t> body) {
  if (out_) out_->Send(connection, kind, std::move(body));
}

void MediaDesk::SendCommandLocked(uint64_t connection, uint16_t command, const std::vector<uint8_t> &fields) {
  std::vector<uint8_t> body{uint8_t(command), uint8_t(command >> 8)};
  body.insert(body.end(), fields.begin(), fields.end());
  SendRecordLocked(connection, 0x00, std::move(body));
}

bool MediaDesk::ReadRelay(uint8_t callId, int sideIndex, int fd, int flags, bool serviceLocked) {
  uint8_t buf[4096];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = recvfrom(fd, buf, sizeof buf, flags, reinterpret_cast<sockaddr *>(&from), &len);
  if (n < 0) return false;
  if (n == 0 || len != sizeof from) return true;
  Delayed d{};
  std::string toUid;
  MediaPath path = MediaPath::Relay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!RouteRelayLocked(callId, sideIndex, fd, buf, size_t(n), from, &d, &toUid, &path)) return true;
  }
  Emit(path, toUid, std::move(d), serviceLocked);
  return true;
}

// What arrived on a side's relay port: answered here (checks), or made into `d` for `toUid`
// (true). The relay port of side `me` hears:
//  - from a client: its check; "01 10" forwarded packets from its proven address; media
//    without the header from its proven address (for the other side) or from the other
//    side's proven address (aimed at this side: media destination names this port);
//  - on an external party's port: the party's plain UDP from its announced addresses, and
//    the other side's media aimed at the party.
bool MediaDesk::RouteRelayLocked(uint8_t callId, int sideIndex, int fd, const uint8_t *buf, size_t n,
                                 const sockaddr_in &from, Delayed *d, std::string *toUid, MediaPath *path) {
  auto it = calls_.find(callId);
  if (it == calls_.end()) return false;
  Call &call = it->second;
  Side &me = call.side[sideIndex];
  Side &peer = call.side[1 - sideIndex];
  // Off, the relay drops what clients send it; a party's port is its only way in.
  if (!relayOn_ && !me.external) return false;
  auto toParty = [&](const Side &party, const uint8_t *p, size_t size) {
    d->udp = true;
    d->fd = party.fd;
    d->to = party.hasProven ? party.proven : party.candidates.front().addr;
    d->bytes.assign(p, p + size);
    *toUid = party.uid;
  };
  // A forwarded packet for a client, from its own relay port, naming the sender's relay port.
  auto toClient = [&](const Side &client, const sockaddr_in &senderRelay, const uint8_t *p, size_t size) {
    d->udp = true;
    d->fd = client.fd;
    d->to = client.proven;
    d->bytes = {0x01, 0x10, kTag[0], kTag[1], kTag[2], kTag[3]};
    PutAddr(d->bytes, senderRelay);
    d->bytes.insert(d->bytes.end(), p, p + size);
    *toUid = client.uid;
  };

  if (me.external) {
    bool announced = false;
    for (const Side::Candidate &c : me.candidates) announced |= SameAddr(from, c.addr);
    if (!announced && peer.hasProven && SameAddr(from, peer.proven) && !me.candidates.empty()) {
      // The other side's media aimed at the party's relay port: to the party, bare.
      peer.towardPartyByTunnel = false;
      ++relayStats_.forwarded;
      toParty(me, buf, n);
      return true;
    }
    // From the party: the way the other side last sent towards it, through the relay or
    // through the tunnel (as a second client's packets would come, STUN with its source).
    const bool tunnel = peer.connection && (peer.towardPartyByTunnel || !peer.hasProven || peer.fd < 0);
    if (!announced || (!tunnel && (!peer.hasProven || peer.fd < 0))) {
      ++relayStats_.refused;
      return false;
    }
    me.proven = from;
    me.hasProven = true;
    ++relayStats_.forwarded;
    if (tunnel) {
      *path = MediaPath::Tunnel;
      d->connection = peer.connection;
      d->kind = 0x04;
      d->bytes.assign(buf, buf + n);
      if (d->bytes[0] < 2) PutAddr(d->bytes, me.relay);
      *toUid = peer.uid;
    } else {
      toClient(peer, me.relay, buf, n);
    }
    return true;
  }

  const bool relayPacket = n >= 6 && buf[0] == 0x01 && std::memcmp(buf + 2, kTag, 4) == 0;
  if (!relayPacket) {
    if (me.hasProven && !peer.external && peer.hasProven && SameAddr(from, peer.proven)) {
      ++relayStats_.forwarded;
      toClient(me, peer.relay, buf, n);
      return true;
    }
    const bool reachable = peer.fd >= 0 && (peer.hasProven || (peer.external && !peer.candidates.empty()));
    if (!me.hasProven || !SameAddr(from, me.proven) || !reachable) {
      ++relayStats_.refused;
      return false;
    }
    ++relayStats_.forwarded;
    if (peer.external) {
      me.towardPartyByTunnel = false;
      toParty(peer, buf, n);
    } else {
      toClient(peer, me.relay, buf, n);
    }
    return true;
  }
  if (buf[1] == 0x0A) {
    if (n < 22 || CRYPTO_memcmp(buf + 6, me.relayId, 16) != 0) {
      ++relayStats_.refused;
      return false;
    }
    me.proven = from;
    me.hasProven = true;
    ++relayStats_.checks;
    const uint8_t answer[6] = {0x01, 0x0A, kTag[0], kTag[1], kTag[2], kTag[3]};
    sendto(fd, answer, sizeof answer, 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    return false;
  }
  if (buf[1] != 0x10 || n <= kHeader) return false;
  // Only the side that proved this port may send through it.
  const int owner = OwnerOf(call, ReadAddr(buf + 6));
  const Side &to = call.side[owner < 0 ? 0 : owner];
  const bool reachable = to.fd >= 0 && (to.hasProven || (to.external && !to.candidates.empty()));
  if (!me.hasProven || !SameAddr(from, me.proven) || owner != 1 - sideIndex || !reachable) {
    ++relayStats_.refused;
    return false;
  }
  ++relayStats_.forwarded;
  if (to.external) {
    // The party hears the bare packet from its relay port, at the address it last used (its
    // first announced one until it has sent).
    me.towardPartyByTunnel = false;
    toParty(to, buf + kHeader, n - kHeader);
  } else {
    toClient(to, me.relay, buf + kHeader, n - kHeader);
  }
  return true;
}

void MediaDesk::Loop() {
  pthread_setname_np(pthread_self(), "lsvc-relay");
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<uint8_t, int>> owners;
    std::vector<Delayed> due;
    int timeoutMs = 1000;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      for (int fd : closing_) close(fd);
      closing_.clear();
      const int64_t now = NowUs();
      while (!queue_.empty() && queue_.front().atUs <= now) {
        std::pop_heap(queue_.begin(), queue_.end(), std::greater<Delayed>());
        due.push_back(std::move(queue_.back()));
        queue_.pop_back();
      }
      if (!queue_.empty()) timeoutMs = int(std::max<int64_t>(0, (queue_.front().atUs - now + 999) / 1000));
      fds.push_back({wake_[0], POLLIN, 0});
      owners.push_back({0, -1});
      for (const auto &[id, call] : calls_) {
        for (int i = 0; i < 2; ++i) {
          if (call.side[i].fd < 0) continue;
          fds.push_back({call.side[i].fd, POLLIN, 0});
          owners.push_back({id, i});
        }
      }
    }
    for (Delayed &d : due) {
      if (d.udp) {
        sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&d.to), sizeof d.to);
      } else {
        std::lock_guard<std::mutex> lock(*serviceMu_);
        SendRecordLocked(d.connection, d.kind, std::move(d.bytes));
      }
    }
    if (!due.empty()) continue;
    if (poll(fds.data(), fds.size(), timeoutMs) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint8_t b[64];
      while (read(wake_[0], b, sizeof b) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) ReadRelay(owners[i].first, owners[i].second, fds[i].fd, 0, false);
    }
  }
}

}  // namespace localservice
