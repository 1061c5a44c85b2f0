// The conference server's transport: one UDP socket per participant's leg, terminated as a
// client expects of its server: ICE-lite (answers checks keyed with the leg's password,
// sends none), DTLS as server bound to the fingerprint the client announced, SRTP both ways
// with the exported keys. What a leg carries in the clear goes to its room (Conference.h).
//
// The session desk opens a leg with the client's parameters and hands the leg's parameters
// back to the client as an external party's (Media.h relays between the client and the
// leg's socket, with the same impairment knobs as any call).
//
// Threads: one thread ("lsvc-conf") reads the sockets, runs the DTLS timers and ticks the
// rooms every 20 ms, all under the server's own lock. The session desk calls in with the
// service lock held (service lock, then server lock); the thread takes the service lock
// only to hand over evictions, after letting go of its own.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include "localservice/Conference.h"
#include "localservice/Party.h"

namespace localservice {

// Conference numbers as a caller dials them: "998<room>" hosts, "999<room>" attends.
struct ConferenceNumber {
  std::string room;
  bool host = false;
};
// False for a text that is not a conference number (no digits after the prefix, or any
// character that is not a digit).
bool ParseConferenceNumber(const std::string &text, ConferenceNumber *out);

// ICE-lite's two halves: a binding request named `user` whose MESSAGE-INTEGRITY verifies
// with `pwd` (anything malformed is false), and the 64-byte success response to it for a
// request from `from`, keyed with `pwd`.
bool VerifyBindingRequest(const uint8_t *data, size_t size, const std::string &user, const std::string &pwd);
std::vector<uint8_t> BindingSuccess(const uint8_t *request, const sockaddr_in &from, const std::string &pwd);

struct ConfLegInfo {
  uint64_t leg = 0;
  std::string room, uid;
  bool iceChecked = false, dtlsDone = false, joined = false;
  int index = -1;
  uint64_t controlIn = 0, rtpIn = 0, rtcpIn = 0, dropped = 0, sent = 0;
  bool mirror = false;          // the leg of a mirror test
  bool described = false;       // its participant sent a multiplex description,
  bool describedMirror = false;  // with the mirror flag
};

class ConferenceServer {
 public:
  // `evict(leg)` runs on the server's thread with `serviceMu` held: the leg's call is to end
  // (the host removed the participant, or its media stopped for good).
  using Evict = std::function<void(uint64_t leg)>;
  // `bindAddress`: the IPv4 address the legs' sockets bind.
  ConferenceServer(std::string bindAddress, std::mutex *serviceMu, Evict evict);
  ~ConferenceServer();
  ConferenceServer(const ConferenceServer &) = delete;
  ConferenceServer &operator=(const ConferenceServer &) = delete;
  bool ok() const { return ctx_ != nullptr; }
  void Stop();

  // ---- with the service lock held (or none, in tests) ----
  // A leg for `uid` in `room` with the client's parameters (its credentials, fingerprint,
  // candidates and send SSRCs). Fills the leg's own (controlled, DTLS server, one host
  // candidate, SSRCs none of the client's). 0 with `error` when it cannot be made.
  // `mirror`: the room made for this leg is a mirror room (a mirror test, Conference.h).
  uint64_t OpenLeg(const std::string &room, const std::string &uid, const std::string &name, bool host,
                   const PartyParams &client, PartyParams *server, std::string *error, bool mirror = false);
  // The participant leaves its room (hang-up, lost connection); nothing is sent to it.
  void CloseLeg(uint64_t leg);

  // ---- any thread ----
  std::vector<ConfLegInfo> Legs() const;
  // A copy of a room's list, floor and counters; false without that room.
  bool RoomState(const std::string &room, std::vector<conf::ListEntry> *list, std::vector<uint8_t> *floor,
                 conf::RoomStats *stats) const;
  // The key-frame sizes the participant `uid` of `room` sent; false without it.
  bool Seen(const std::string &room, const std::string &uid, conf::SeenVideo *out) const;
  // Media silence after which a joined leg is evicted.
  void SetSilenceLimitMs(int64_t ms);

 private:
  struct Leg;
  struct RoomBox;
  class Sink;

  void Loop();
  void OnDatagram(Leg &leg, const uint8_t *data, size_t size, const sockaddr_in &from, int64_t now);
  void OnStun(Leg &leg, const uint8_t *data, size_t size, const sockaddr_in &from);
  void OnDtls(Leg &leg, const uint8_t *data, size_t size, int64_t now);
  void FlushDtls(Leg &leg);
  bool StartSrtp(Leg &leg);
  void SendRaw(Leg &leg, const uint8_t *data, size_t size);
  void CloseLegLocked(uint64_t leg, int64_t now);
  static int64_t NowMs();

  const std::string bindAddress_;
  std::mutex *const serviceMu_;
  Evict evict_;
  SSL_CTX *ctx_ = nullptr;
  std::string fingerprint_;

  mutable std::mutex mu_;
  std::map<uint64_t, std::unique_ptr<Leg>> legs_;        // guarded by mu_
  std::map<std::string, std::unique_ptr<RoomBox>> rooms_;  // guarded by mu_
  std::vector<uint64_t> evictions_;                      // guarded by mu_
  std::vector<int> closing_;                             // guarded by mu_: closed by the thread
  uint64_t nextLeg_ = 1;                                 // guarded by mu_
  int64_t silenceLimitMs_ = 30000;                       // guarded by mu_
  bool stopping_ = false;                                // guarded by mu_
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace localservice
