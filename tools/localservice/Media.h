// Media side of the service: the own UDP relay, the media tunnel inside the signalling
// connection, the exchange of candidates and ICE parameters between the two sides of a
// call, and impairment knobs on both paths.
//
// Relay: every side of a call gets a UDP port of its own on the relay address; that port is
// the side's relay candidate. A side proves its address with the check
// "01 0A tag relay-id(16)" (answered "01 0A tag"); a forwarded packet
// "01 10 tag dst-ipv4 dst-port payload" from the side's proven address goes to the side
// that owns dst (its relay port or its host candidate), from the receiver's own relay port,
// with the header rewritten to name the sender's relay port.
//
// Tunnel: kind 5 from a client is "dst-ipv4 dst-port packet"; the owner of dst gets kind 4
// with the packet, and STUN with the sender's relay address appended (6 bytes). Kind 4 from
// a client (RTP, RTCP) goes to the other side as it is.
//
// Threads: the session desk calls in with the service lock held; one relay thread
// ("lsvc-relay") reads the relay sockets and sends what impairment delayed. It takes the
// service lock only to hand tunnel records to connections, never while holding its own.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include "localservice/Impair.h"
#include "localservice/Party.h"

namespace localservice {

class Outbox;

namespace cmd {
constexpr uint16_t kIceCandidate = 0x030A;
constexpr uint16_t kIceEndOfCandidates = 0x030B;
constexpr uint16_t kSelectedCandidate = 0x030C;
constexpr uint16_t kLocalCandidates = 0x0309;
constexpr uint16_t kIceParams = 0x0319;
constexpr uint16_t kCallParameters = 0x0141;
constexpr uint16_t kRtxParameters = 0x0142;
constexpr uint16_t kIceRestart = 0x0320;
constexpr uint16_t kFullRestart = 0x0321;
}  // namespace cmd

enum class MediaPath { Relay, Tunnel };

// Payload types the service gives every call; the client uses one per medium both ways.
namespace payload {
constexpr uint8_t kAudio = 111;  // Opus
constexpr uint8_t kVideo = 96;   // VP8
constexpr uint8_t kShare = 98;
constexpr uint8_t kRtx = 97;
}  // namespace payload

// Width of the certificate fingerprint field of the ICE parameters, and of the trailing
// field of the end of candidates that carries the peer's.
constexpr size_t kFingerprintField = 160;
// The end of candidates as the client reads it, before the peer's fingerprint.
constexpr size_t kEndOfCandidatesBase = 73;

// What one side of a call sends: its own SSRCs (the video passive layer is video + 1 and
// its retransmission stream video + 2, the share's retransmission share + 2), the SSRC it
// names as sender of its bandwidth reports (its video SSRC, known to the far end), and its
// RTCP CNAME.
struct SendStreams {
  uint32_t audio = 0, video = 0, share = 0, remb = 0;
  uint32_t videoRtx = 0, shareRtx = 0;  // video + 2 and share + 2 for a client
  std::string cname;  // at most 16 characters
};
// Fresh random SSRCs and CNAME: no SSRC on the wire zero or equal to another, nor to one of
// `avoid` (the other side's streams).
SendStreams NewSendStreams(const SendStreams &avoid = {});
// The call parameters for a side that sends `own` and receives `peer` (fields after the
// command word). `peerVideoRtx` and `peerShareRtx` are the peer's retransmission SSRCs.
std::vector<uint8_t> CallParametersFields(const SendStreams &own, const SendStreams &peer);
std::vector<uint8_t> RtxParametersFields(uint32_t peerVideoRtx, uint32_t peerShareRtx, uint8_t rtxPayloadType);
constexpr uint16_t kSctpPort = 5000;
// The fingerprint text of a fingerprint field: the characters before its first NUL.
std::string FingerprintText(const uint8_t *field, size_t size);

struct RelayStats {
  uint64_t checks = 0;
  uint64_t forwarded = 0;
  uint64_t refused = 0;  // not from the owner's proven address, or no owner for dst
};

class MediaDesk {
 public:
  // `relayAddress` is the IPv4 address the relay ports bind ("" or "0" disables the relay).
  MediaDesk(std::string relayAddress, Outbox *out, std::mutex *serviceMu);
  ~MediaDesk();
  MediaDesk(const MediaDesk &) = delete;
  MediaDesk &operator=(const MediaDesk &) = delete;

  void Stop();

  // ---- with the service lock held ----
  struct Allocation {
    uint32_t relayIpv4 = 0;  // host order
    uint16_t relayPort = 0;
    uint8_t relayId[16] = {};
  };
  // Side 0 is the caller (ICE controlling, DTLS client), side 1 the callee. An external
  // side (no connection) speaks plain UDP with its relay port: the relay wraps what it
  // receives from the party's announced addresses for the other side and unwraps what that
  // side sends towards it.
  Allocation Allocate(uint8_t callId, int side, uint64_t connection, const std::string &uid, bool external = false);
  // The parameters of `side` as its external peer gets them: the side's credentials, roles,
  // streams, its host candidate and the peer's relay port (where the relay reaches the side).
  // False until the side's ICE parameters are known.
  bool DescribeForExternal(uint8_t callId, int side, PartyParams *out) const;
  // The external side's parameters; its roles win (the other side takes the opposite ones).
  // False with a reason when they cannot serve the call: another SRTP profile, payload types
  // or SCTP port than the client's, or an SSRC the other side uses.
  bool SetExternalParams(uint8_t callId, int side, const PartyParams &p, std::string *error);
  // The side's ICE parameters (0x0319) or local candidates (0x0309, `localCandidates`).
  void OnIceParams(uint8_t callId, int side, uint64_t connection, const std::vector<uint8_t> &fields,
                   bool localCandidates = false);
  void OnTunnel(uint8_t callId, int side, uint64_t connection, uint8_t kind, const std::vector<uint8_t> &body);
  void EndCall(uint8_t callId);
  // Sends the peer of `side` an ICE restart (0x0320, or 0x0321 when full) with `side`'s
  // current host candidate and credentials. False without such a call.
  bool SendRestart(uint8_t callId, int side, bool full);

  // ---- any thread ----
  // Impairs what goes to `uid` ("*": everyone without a setting of their own) on `path`.
  void SetImpairment(MediaPath path, const std::string &uid, const Impairment &imp);
  ImpairStats GetImpairStats(MediaPath path, const std::string &uid) const;
  RelayStats GetRelayStats() const;
  // A relay that is off reads and drops everything: checks go unanswered, so clients keep
  // their relay candidates in the tunnel.
  void SetRelayOn(bool on);

 private:
  struct Side {
    uint64_t connection = 0;
    std::string uid;
    int fd = -1;
    sockaddr_in relay{};     // the side's relay port
    sockaddr_in proven{};    // its address as the relay check showed it
    bool hasProven = false;
    uint8_t relayId[16] = {};
    bool hasParams = false;
    sockaddr_in host{};      // host candidate from the ICE parameters (port 0: none)
    std::array<uint8_t, 32> ufrag{}, pwd{};
    std::string fingerprint;  // the text of the 160-byte field, "" when none
    SendStreams streams;
    bool external = false;
    bool towardPartyByTunnel = false;  // this side last reached its external peer by the tunnel
    struct Candidate {
      sockaddr_in addr;
      uint32_t priority;
      uint8_t type;
    };
    std::vector<Candidate> candidates;  // an external side's, as announced
  };
  struct Call {
    Side side[2];
    bool candidatesSent = false;
    uint8_t iceControlling[2] = {1, 0};  // the caller controls
    uint8_t dtlsRole[2] = {2, 1};        // 1 server, 2 client: the caller is the client
  };
  struct Delayed {
    int64_t atUs;
    uint64_t seq;
    bool udp;
    int fd;
    sockaddr_in to;
    uint64_t connection;
    uint8_t kind;
    std::vector<uint8_t> bytes;
    bool operator>(const Delayed &o) const { return atUs != o.atUs ? atUs > o.atUs : seq > o.seq; }
  };

  void Loop();
  // One datagram from a side's relay port routed on; false when none could be read
  // (`flags` MSG_DONTWAIT: none waiting). `serviceLocked`: the caller holds the service lock.
  bool ReadRelay(uint8_t callId, int sideIndex, int fd, int flags, bool serviceLocked);
  bool RouteRelayLocked(uint8_t callId, int sideIndex, int fd, const uint8_t *buf, size_t n, const sockaddr_in &from,
                        Delayed *d, std::string *toUid, MediaPath *path);
  void SendCandidates(Call &call);
  // Owner of an address among the sides of a call: side index or -1.
  static int OwnerOf(const Call &call, const sockaddr_in &addr);
  // Queues or sends at once. Udp: from `fd` to `to`. Record: to `connection`.
  void Emit(MediaPath path, const std::string &toUid, Delayed d, bool serviceLocked);
  void SendRecordLocked(uint64_t connection, uint8_t kind, std::vector<uint8_t> body);
  void SendCommandLocked(uint64_t connection, uint16_t command, const std::vector<uint8_t> &fields);
  void WakeLocked();
  static int64_t NowUs();

  const std::string relayAddress_;
  Outbox *const out_;
  std::mutex *const serviceMu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint8_t, Call> calls_;                      // guarded by mu_
  std::map<std::string, Impairer> impairers_;          // guarded by mu_ ("r:" / "t:" + uid)
  std::vector<Delayed> queue_;                         // guarded by mu_, a min-heap
  uint64_t seq_ = 0;                                   // guarded by mu_
  RelayStats relayStats_;                              // guarded by mu_
  std::vector<int> closing_;                           // guarded by mu_: closed by the relay thread
  bool relayOn_ = true;                                // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace localservice
