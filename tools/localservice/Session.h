// Session side of the service: registrations, warm boots, pings, parameters, statistics
// pieces and call routing. Pure logic: it sees records and sends records through an
// Outbox, so the transport's threads and locks stay out of it. The owner serialises
// every call (one lock).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "localservice/ConfServer.h"
#include "localservice/External.h"
#include "localservice/Features.h"
#include "localservice/Media.h"
#include "localservice/Service.h"
#include "localservice/Wire.h"

namespace localservice {

// Command words of the session and call families.
namespace cmd {
constexpr uint16_t kStatsHeader = 0x0134;
constexpr uint16_t kStatsChunk = 0x0135;
constexpr uint16_t kStatsLast = 0x0136;
constexpr uint16_t kDisplayName = 0x0240;
constexpr uint16_t kCallCreate = 0x0300;
constexpr uint16_t kCallControl = 0x0302;
constexpr uint16_t kCallStatus = 0x0303;
constexpr uint16_t kCallCreateAddr = 0x0310;
constexpr uint16_t kCallCreated = 0x0311;
constexpr uint16_t kWarmAnswer = 0x0F05;
constexpr uint16_t kClose = 0x0F06;
constexpr uint16_t kParameter = 0x0F30;
constexpr uint16_t kHello = 0x0F40;
constexpr uint16_t kHelloAnswer = 0x0F41;
constexpr uint16_t kWarmHello = 0x0F42;
constexpr uint16_t kHelloAcu = 0x0F43;
constexpr uint16_t kAudioStart = 0x0100;
constexpr uint16_t kAudioStop = 0x0101;
constexpr uint16_t kVideoStart = 0x0110;
constexpr uint16_t kVideoStop = 0x0111;
constexpr uint16_t kVideoSetup = 0x0113;
constexpr uint16_t kShareStart = 0x0150;
constexpr uint16_t kShareStop = 0x0151;
constexpr uint16_t kErrorBit = 0x8000;
}  // namespace cmd

// Call type of a direct call, the type under which the client reads a conference number.
constexpr uint16_t kConferenceCallType = 0xFFFC;
// A two-party call as its callee hears of it, whatever type the caller asked for.
constexpr uint16_t kPhoneCallType = 0xFFFF;
// The echo test against the conference server: the caller alone gets its own media back.
constexpr uint16_t kMirrorTestCallType = 0xFFF9;

// Values the client acts on.
namespace wire {
constexpr uint8_t kHelloAccepted = 0xAA;
constexpr uint8_t kHelloRefused = 0x00;
constexpr uint8_t kWarmAccepted = 0x22;
constexpr uint8_t kWarmAcceptedWithCall = 0x26;
constexpr uint8_t kWarmRefused = 0x00;
constexpr uint8_t kStatusRinging = 2;
constexpr uint8_t kStatusActive = 3;
constexpr uint8_t kStatusEnded = 4;
constexpr uint8_t kStatusProceeding = 7;
// End reasons as the page names them.
constexpr uint8_t kReasonRemoteHangup = 1;
constexpr uint8_t kReasonNetworkError = 2;
constexpr uint8_t kReasonBusy = 3;
constexpr uint8_t kReasonNotFound = 4;
// Call control types.
constexpr uint8_t kControlAnswer = 1;
constexpr uint8_t kControlHangUp = 2;
constexpr uint8_t kControlVideoStart = 3;
constexpr uint8_t kControlVideoStop = 4;
constexpr uint8_t kControlShareStart = 12;
constexpr uint8_t kControlShareStop = 13;
constexpr uint8_t kControlAnswerNoVideo = 14;
constexpr uint8_t kControlCancel = 64;
// Media commands: the audio start's byte is the rate in kHz (the client only logs it); the
// video set-up names the codec; video start and stop name the direction.
constexpr uint8_t kAudioRateKhz = 48;
constexpr uint8_t kCodecVp8 = 0;
constexpr uint8_t kDirectionSend = 1;
constexpr uint8_t kDirectionReceive = 2;
constexpr uint8_t kDirectionBoth = 3;
// Share start and stop: 1 this side shares, 0 it views.
constexpr uint8_t kShareSends = 1;
constexpr uint8_t kShareViews = 0;
}  // namespace wire

class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void Send(uint64_t connection, uint8_t kind, std::vector<uint8_t> body) = 0;
  virtual void Note(uint64_t connection, std::string text) = 0;
};

class SessionDesk {
 public:
  SessionDesk(const ServiceConfig &config, Outbox *out)
      : config_(config), out_(out), features_(config.scrambler, out, [this](const std::string &uid) { return PeerOf(uid); }) {}

  void SetKnobs(const SessionKnobs &k) { knobs_ = k; }
  // The media side (relay, tunnel, candidates); none: calls carry CallMedia only.
  void SetMedia(MediaDesk *media) { media_ = media; }
  // The file side of external parties; none: calls to them fail as to unknown users.
  void SetExternal(ExternalDesk *external) { external_ = external; }
  // The conference server; none: conference numbers are unknown users.
  void SetConference(ConferenceServer *conference) { conference_ = conference; }
  // The conference server removed a participant (the host's control, or its media
  // stopped): its call ends as if the far end hung up.
  void OnConferenceEvict(uint64_t leg);
  // A line from an external party's link.
  void OnExternalLine(uint64_t link, const std::string &line);
  // The call and side (0 caller, 1 callee) of a registered user; false without a call.
  bool CallOf(const std::string &uid, uint8_t *callId, int *side) const;
  void OnRecord(uint64_t connection, const Record &record, int64_t now);
  // The connection ended without a close command (drop, error, peer gone).
  void OnConnectionLost(uint64_t connection);

  bool SendParameter(uint64_t connection, uint16_t type, const std::vector<uint8_t> &value);
  std::string UserOf(uint64_t connection) const;
  std::vector<std::string> Users() const;
  const std::vector<StatsPiece> &StatsPieces() const { return stats_; }

 private:
  struct Session {
    std::string uid;
    std::string sid;
    uint32_t serverWord = 0;
    uint32_t nonce = 0;
    uint32_t caps = 0;
    std::array<uint8_t, 32> warmToken{};
    uint64_t connection = 0;  // 0 while the client is away
    int callId = -1;
    std::string displayName;
  };
  struct Call {
    uint8_t id = 0;
    uint16_t type = 0;
    std::string callerSid, calleeSid;
    bool callerStarted = false;
    bool calleeAnswered = false;
    bool active = false;
    int party = -1;       // index of the external party in place of the callee
    uint64_t link = 0;    // its link on the external desk
    bool offerSent = false;
    std::string sharerSid;  // the side sharing its screen; empty: no share
    bool conference = false;  // the callee side is a leg of the conference server
    std::string room;
    bool host = false;
    bool mirror = false;  // a mirror test: the caller alone in a room of its own
    uint64_t confLeg = 0;
  };

  void SendCommand(uint64_t connection, uint16_t command, const std::vector<uint8_t> &fields);
  void OnHello(uint64_t connection, const Record &r, int64_t now);
  void OnWarmHello(uint64_t connection, const Record &r);
  void OnClose(uint64_t connection);
  void OnParameter(uint64_t connection, Session *s, const Record &r);
  void OnStats(Session *s, const Record &r);
  void OnCallCreate(Session *s, const Record &r);
  void OnCallControl(Session *s, const Record &r);
  void OnMediaRecord(uint64_t connection, const Record &r);
  void SendCreated(Session *to, const Call &call, const std::string &text, uint32_t peerCaps);
  void SendStatus(Session *to, uint8_t callId, uint8_t status, uint8_t reason);
  // Share start or stop to both sides of `call`: the sharer sends, the other views.
  void SendShare(Call &call, bool start);
  // Ends a call: `except` does not hear about it (it hung up or left); its media is
  // stopped too when `stopExcept` (it hung up and is still connected).
  // An external party's link hears the end with `reason` (and `error`) unless it hung up.
  void EndCall(uint8_t callId, const std::string &except, uint8_t reason, bool stopExcept = false,
               bool partyHungUp = false, const std::string &error = {});
  void OnExternalCall(Session *s, Call call, size_t party);
  void OnExternalParams(Call &call, const std::string &line);
  void OnConferenceCall(Session *s, Call call, const std::string &number, const ConferenceNumber &n);
  void OnMirrorTest(Session *s, Call call, const std::string &target);
  void OnConferenceOffer(Call &call, Session *s, const PartyParams &offer);
  void MaybeActive(Call &call);
  void SendMediaStart(Session *to);
  void SendMediaStop(Session *to);
  uint8_t NewCallId();
  Session *BySid(const std::string &sid);
  Session *ByConnection(uint64_t connection);
  uint32_t Key1(const Session &s) const { return s.nonce ^ config_.scrambler.mix; }

  // The connected registration of `uid` as the feature desk sees it.
  std::optional<Peer> PeerOf(const std::string &uid) const;

  const ServiceConfig &config_;
  Outbox *out_;
  FeatureDesk features_;
  SessionKnobs knobs_;
  MediaDesk *media_ = nullptr;
  ExternalDesk *external_ = nullptr;
  ConferenceServer *conference_ = nullptr;
  std::map<std::string, Session> sessions_;       // by SID
  std::map<std::string, std::string> users_;      // uid -> SID of its latest registration
  std::map<uint64_t, std::string> connections_;   // connection -> SID
  std::map<uint8_t, Call> calls_;
  uint8_t nextCallId_ = 1;
  std::vector<StatsPiece> stats_;
};

// Inflates a gzip member; false on any error or when it would exceed `limit` bytes.
bool Gunzip(const std::vector<uint8_t> &in, size_t limit, std::vector<uint8_t> *out);

}  // namespace localservice
