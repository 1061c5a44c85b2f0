#include "localservice/Session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>

#include "localservice/Jwt.h"
#include "localservice/Scrambler.h"

namespace localservice {
namespace {

constexpr size_t kSidLength = 26;
constexpr size_t kStatsPieceLimit = 1 << 20;  // a piece is cut at 16384 bytes before gzip

std::string RandomSid() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t raw[kSidLength];
  RAND_bytes(raw, sizeof raw);
  std::string sid;
  for (uint8_t b : raw) sid += kChars[b % 62];
  return sid;
}

uint32_t RandomWord() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v);
  return v;
}

}  // namespace

bool Gunzip(const std::vector<uint8_t> &in, size_t limit, std::vector<uint8_t> *out) {
  out->clear();
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = uInt(in.size());
  uint8_t buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out->insert(out->end(), buf, buf + (sizeof buf - z.avail_out));
    if (out->size() > limit) rc = Z_MEM_ERROR;
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_DATA_ERROR;  // truncated member
  }
  // A member followed by stray bytes is as wrong as a truncated one.
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

void SessionDesk::SendCommand(uint64_t connection, uint16_t command, const std::vector<uint8_t> &fields) {
  std::vector<uint8_t> body{uint8_t(command), uint8_t(command >> 8)};
  body.insert(body.end(), fields.begin(), fields.end());
  out_->Send(connection, 0x00, std::move(body));
}

SessionDesk::Session *SessionDesk::BySid(const std::string &sid) {
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : &it->second;
}

SessionDesk::Session *SessionDesk::ByConnection(uint64_t connection) {
  auto it = connections_.find(connection);
  return it == connections_.end() ? nullptr : BySid(it->second);
}

std::string SessionDesk::UserOf(uint64_t connection) const {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return {};
  auto s = sessions_.find(it->second);
  return s == sessions_.end() ? std::string() : s->second.uid;
}

std::vector<std::string> SessionDesk::Users() const {
  std::vector<std::string> users;
  for (const auto &[uid, sid] : users_) users.push_back(uid);
  return users;
}

void SessionDesk::OnRecord(uint64_t connection, const Record &r, int64_t now) {
  const uint8_t kind = r.kind & 0x0F;
  if (kind == 0x01) {
    // The client's keep-alive ping (high nibble 0) gets its answer; a 0x11 from the
    // client is its cold-boot ping or its answer to ours and is never answered in kind,
    // or the two sides would ping each other for ever.
    if (r.kind == 0x01) out_->Send(connection, 0x01, {});
    return;
  }
  if (kind == 0x04 || kind == 0x05) {
    OnMediaRecord(connection, r);
    return;
  }
  if (!r.IsCommand()) return;
  const uint16_t command = r.Command();
  switch (command) {
    case cmd::kHello:
    case cmd::kHelloAcu: OnHello(connection, r, now); return;
    case cmd::kWarmHello: OnWarmHello(connection, r); return;
    default: break;
  }
  Session *s = ByConnection(connection);
  if (!s) {
    out_->Note(connection, "command before registration ignored");
    return;
  }
  switch (command) {
    case cmd::kClose: OnClose(connection); break;
    case cmd::kParameter: OnParameter(connection, s, r); break;
    case cmd::kStatsHeader:
    case cmd::kStatsChunk:
    case cmd::kStatsLast: OnStats(s, r); break;
    case cmd::kDisplayName: {
      const std::vector<uint8_t> fields = r.Fields();
  FieldReader f(fields);
      s->displayName = f.Text();
      break;
    }
    case cmd::kCallCreate:
    case cmd::kCallCreateAddr: OnCallCreate(s, r); break;
    case cmd::kCallControl: OnCallControl(s, r); break;
    case cmd::kIceParams:
    case cmd::kLocalCandidates: OnMediaRecord(connection, r); break;
    default: {
      Peer from;
      from.connection = connection;
      from.uid = s->uid;
      from.displayName = s->displayName;
      from.key1 = Key1(*s);
      from.key2 = s->serverWord;
      if (features_.OnCommand(from, command, r.Fields())) break;
      // ICE parameters, candidates and the other families are recorded in the
      // transcript; relaying them belongs to the media side of the router.
      break;
    }
  }
}

std::optional<Peer> SessionDesk::PeerOf(const std::string &uid) const {
  auto user = users_.find(uid);
  if (user == users_.end()) return std::nullopt;
  auto it = sessions_.find(user->second);
  if (it == sessions_.end() || it->second.connection == 0) return std::nullopt;
  const Session &s = it->second;
  return Peer{s.connection, s.uid, s.displayName, Key1(s), s.serverWord};
}

void SessionDesk::OnHello(uint64_t connection, const Record &r, int64_t now) {
  if (ByConnection(connection)) {
    out_->Note(connection, "second hello on a registered connection ignored");
    return;
  }
  const std::vector<uint8_t> fields = r.Fields();
  FieldReader f(fields);
  f.U8();  // connection flags
  const uint32_t nonce = f.U32();
  const uint32_t caps = f.U32();
  const std::string token = f.Text();
  std::string uid;
  TokenCheck check = f.ok() ? CheckToken(token, config_.jwtSecret, now, &uid) : TokenCheck::Malformed;
  if (knobs_.refuseTokens && check == TokenCheck::Ok) check = TokenCheck::BadSignature;
  out_->Note(connection, std::string("hello: token of ") + std::to_string(token.size()) + " characters, " +
                             TokenCheckName(check));
  // A client reads a caller text beginning 998 or 999 as a conference number and obeys the
  // far end as a conference server: no user may be known by such a name.
  const bool conferenceName = check == TokenCheck::Ok && (uid.rfind("998", 0) == 0 || uid.rfind("999", 0) == 0);
  if (conferenceName) out_->Note(connection, "hello: a user id that reads as a conference number is refused");
  if (check != TokenCheck::Ok || conferenceName) {
    FieldWriter w;
    w.U32(0).U8(wire::kHelloRefused);
    std::vector<uint8_t> zeros(32 + kSidLength, 0);
    w.Bytes(zeros);
    SendCommand(connection, cmd::kHelloAnswer, w.Take());
    return;
  }
  Session s;
  s.uid = uid;
  do s.sid = RandomSid();
  while (sessions_.count(s.sid));
  s.serverWord = RandomWord();
  s.nonce = nonce;
  s.caps = caps;
  RAND_bytes(s.warmToken.data(), int(s.warmToken.size()));
  s.connection = connection;

  // A newer registration of the same user replaces the older one.
  auto old = users_.find(uid);
  if (old != users_.end()) {
    Session *prev = BySid(old->second);
    if (prev) {
      if (prev->callId >= 0) EndCall(uint8_t(prev->callId), prev->sid, wire::kReasonNetworkError);
      if (prev->connection) connections_.erase(prev->connection);
      sessions_.erase(old->second);
    }
  }
  FieldWriter w;
  w.U32(s.serverWord).U8(wire::kHelloAccepted).Bytes(s.warmToken.data(), s.warmToken.size());
  w.Bytes(reinterpret_cast<const uint8_t *>(s.sid.data()), kSidLength);
  users_[uid] = s.sid;
  connections_[connection] = s.sid;
  const std::string sid = s.sid;
  sessions_.emplace(sid, std::move(s));
  SendCommand(connection, cmd::kHelloAnswer, w.Take());
}

void SessionDesk::OnWarmHello(uint64_t connection, const Record &r) {
  const std::vector<uint8_t> fields = r.Fields();
  FieldReader f(fields);
  const uint32_t nonce = f.U32();
  const std::vector<uint8_t> token = f.Bytes(32);
  Session *found = nullptr;
  if (f.ok() && !ByConnection(connection)) {
    for (auto &[sid, s] : sessions_) {
      if (CRYPTO_memcmp(s.warmToken.data(), token.data(), 32) == 0) {
        found = &s;
        break;
      }
    }
  }
  if (!found) {
    out_->Note(connection, "warm hello: unknown session");
    SendCommand(connection, cmd::kWarmAnswer, {wire::kWarmRefused});
    return;
  }
  if (found->connection && found->connection != connection) connections_.erase(found->connection);
  found->connection = connection;
  found->nonce = nonce;
  connections_[connection] = found->sid;
  const bool held = found->callId >= 0;
  out_->Note(connection, std::string("warm hello: ") + (held ? "call held" : "no call"));
  SendCommand(connection, cmd::kWarmAnswer, {held ? wire::kWarmAcceptedWithCall : wire::kWarmAccepted});
}

void SessionDesk::OnClose(uint64_t connection) {
  Session *s = ByConnection(connection);
  if (!s) return;
  if (s->callId >= 0) EndCall(uint8_t(s->callId), s->sid, wire::kReasonRemoteHangup);
  auto u = users_.find(s->uid);
  if (u != users_.end() && u->second == s->sid) users_.erase(u);
  const std::string sid = s->sid;
  connections_.erase(connection);
  sessions_.erase(sid);
  out_->Note(connection, "session closed");
}

void SessionDesk::OnConnectionLost(uint64_t connection) {
  Session *s = ByConnection(connection);
  connections_.erase(connection);
  if (!s) return;
  s->connection = 0;
  if (s->callId >= 0 && !knobs_.holdCalls) EndCall(uint8_t(s->callId), s->sid, wire::kReasonNetworkError);
}

void SessionDesk::OnParameter(uint64_t connection, Session *s, const Record &r) {
  const std::vector<uint8_t> fields = r.Fields();
  FieldReader f(fields);
  const uint16_t type = f.U16();
  const uint16_t size = f.U16();
  std::vector<uint8_t> value = f.Bytes(size);
  if (!f.ok()) {
    out_->Note(connection, "parameter: short record");
    return;
  }
  Scramble(config_.scrambler, Key1(*s), s->serverWord, value.data(), value.data(), value.size(), true);
  out_->Note(connection, "parameter " + std::to_string(type) + ": " + Hex(value));
}

bool SessionDesk::SendParameter(uint64_t connection, uint16_t type, const std::vector<uint8_t> &value) {
  Session *s = ByConnection(connection);
  if (!s || value.size() > 0xFFFF) return false;
  std::vector<uint8_t> scrambled(value.size());
  Scramble(config_.scrambler, Key1(*s), s->serverWord, value.data(), scrambled.data(), value.size(), false);
  FieldWriter w;
  w.U16(type).U16(uint16_t(value.size())).Bytes(scrambled);
  SendCommand(connection, cmd::kParameter, w.Take());
  return true;
}

void SessionDesk::OnStats(Session *s, const Record &r) {
  std::vector<uint8_t> data = r.Fields();
  Scramble(config_.scrambler, Key1(*s), s->serverWord, data.data(), data.data(), data.size(), true);
  StatsPiece piece;
  piece.user = s->uid;
  piece.command = r.Command();
  piece.ok = Gunzip(data, kStatsPieceLimit, &piece.data);
  stats_.push_back(std::move(piece));
}

uint8_t SessionDesk::NewCallId() {
  // 255 means "no call" to the client; ids of running calls are not reused.
  for (int tries = 0; tries < 255; ++tries) {
    uint8_t id = nextCallId_;
    nextCallId_ = uint8_t(nextCallId_ % 254 + 1);
    if (!calls_.count(id)) return id;
  }
  return 0;
}

void SessionDesk::SendCreated(Session *to, const Call &call, const std::string &text, uint32_t peerCaps) {
  if (!to || !to->connection) return;
  CallMedia media;
  if (config_.callMedia) {
    media = config_.callMedia(call.id);
  } else {
    RAND_bytes(media.relayId, sizeof media.relayId);
  }
  if (media_) {
    const auto a = media_->Allocate(call.id, to->sid == call.callerSid ? 0 : 1, to->connection, to->uid);
    // A configured CallMedia wins (tests that name their relay); else the relay's own port.
    if (!config_.callMedia && a.relayPort != 0) {
      media.relayIpv4 = a.relayIpv4;
      media.relayPort = a.relayPort;
      std::memcpy(media.relayId, a.relayId, sizeof media.relayId);
    }
  }
  FieldWriter w;
  w.U8(call.id).U16(call.type);
  const uint8_t ip[4] = {uint8_t(media.relayIpv4 >> 24), uint8_t(media.relayIpv4 >> 16),
                         uint8_t(media.relayIpv4 >> 8), uint8_t(media.relayIpv4)};
  const uint8_t port[2] = {uint8_t(media.relayPort >> 8), uint8_t(media.relayPort)};
  w.Bytes(ip, 4).Bytes(port, 2).Bytes(media.relayId, 16).U32(peerCaps).Text(text);
  SendCommand(to->connection, cmd::kCallCreated, w.Take());
}

void SessionDesk::SendStatus(Session *to, uint8_t callId, uint8_t status, uint8_t reason) {
  if (!to || !to->connection) return;
  SendCommand(to->connection, cmd::kCallStatus, {callId, status, reason});
}

void SessionDesk::OnCallCreate(Session *s, const Record &r) {
  const std::vector<uint8_t> fields = r.Fields();
  FieldReader f(fields);
  Call call;
  call.type = f.U16();
  if (r.Command() == cmd::kCallCreateAddr) f.Bytes(6);  // the caller's media address
  const std::string target = f.Left() ? f.Text() : std::string();
  if (!f.ok()) return;
  if (s->callId >= 0) {
    SendCommand(s->connection, uint16_t(cmd::kErrorBit | r.Command()), {});
    return;
  }
  call.id = NewCallId();
  call.callerSid = s->sid;
  // A mirror test has no callee, whatever it names: it never reaches another user.
  if (call.type == kMirrorTestCallType) {
    OnMirrorTest(s, call, target);
    return;
  }
  ConferenceNumber number;
  if (conference_ && media_ && call.id != 0 && ParseConferenceNumber(target, &number)) {
    OnConferenceCall(s, call, target, number);
    return;
  }
  if (external_ && media_ && call.id != 0) {
    for (size_t i = 0; i < config_.externalParties.size(); ++i) {
      if (config_.externalParties[i].uid == target) {
        OnExternalCall(s, call, i);
        return;
      }
    }
  }
  auto u = users_.find(target);
  Session *callee = u == users_.end() ? nullptr : BySid(u->second);
  uint8_t failure = 0;
  if (!callee || callee == s || !callee->connection) {
    failure = wire::kReasonNotFound;
  } else if (callee->callId >= 0) {
    failure = wire::kReasonBusy;
  }
  if (failure || call.id == 0) {
    // The caller gets its call and at once its end, so the page sees why it failed.
    SendCreated(s, call, target, 0);
    // The relay port made for it goes with the call that never was.
    if (media_) media_->EndCall(call.id);
    SendStatus(s, call.id, wire::kStatusEnded, failure ? failure : wire::kReasonBusy);
    out_->Note(s->connection, "call to " + target + " failed: reason " + std::to_string(failure));
    return;
  }
  call.calleeSid = callee->sid;
  s->callId = call.id;
  callee->callId = call.id;
  calls_[call.id] = call;
  SendCreated(s, call, target, callee->caps);
  // The callee's type is the service's word, not the caller's: a type that makes a client
  // take its far end for a server (mirror test, conference) is never a caller's to choose.
  Call announced = call;
  announced.type = kPhoneCallType;
  SendCreated(callee, announced, s->uid, s->caps);
  SendStatus(s, call.id, wire::kStatusRinging, 0);
}

void SessionDesk::OnCallControl(Session *s, const Record &r) {
  const std::vector<uint8_t> fields = r.Fields();
  FieldReader f(fields);
  const uint8_t type = f.U8();
  const uint8_t callId = f.U8();
  f.U8();
  if (!f.ok() || s->callId < 0) return;
  // The client names its call; 255 (cancel after a warm boot) means "whatever I hold".
  if (callId != 255 && callId != s->callId) return;
  auto it = calls_.find(uint8_t(s->callId));
  if (it == calls_.end()) return;
  Call &call = it->second;
  const bool isCaller = call.callerSid == s->sid;
  Session *caller = BySid(call.callerSid);
  Session *callee = BySid(call.calleeSid);
  switch (type) {
    case wire::kControlAnswer:
    case wire::kControlAnswerNoVideo:
      if (isCaller) {
        call.callerStarted = true;
      } else if (!call.calleeAnswered) {
        call.calleeAnswered = true;
        if (caller) {
          SendCommand(caller->connection, cmd::kCallStatus,
                      FieldWriter().U8(call.id).U8(wire::kStatusProceeding).U32(callee ? callee->caps : 0).Take());
        }
      }
      MaybeActive(call);
      break;
    case wire::kControlHangUp: EndCall(call.id, s->sid, wire::kReasonRemoteHangup, true); break;
    case wire::kControlCancel: EndCall(call.id, s->sid, wire::kReasonNetworkError, true); break;
    case wire::kControlVideoStart:
    case wire::kControlVideoStop: {
      // A client's camera on or off: it sends or stops sending, its peer receives or stops.
      if (!call.active) break;
      Session *peer = isCaller ? callee : caller;
      const uint16_t command = type == wire::kControlVideoStart ? cmd::kVideoStart : cmd::kVideoStop;
      SendCommand(s->connection, command, {wire::kDirectionSend});
      if (peer && peer->connection) SendCommand(peer->connection, command, {wire::kDirectionReceive});
      break;
    }
    case wire::kControlShareStart:
    case wire::kControlShareStop: {
      // The client that asks shares (or stops); its peer views (or stops viewing). An
      // external party hears of it on its link.
      if (!call.active) break;
      if (type == wire::kControlShareStart) {
        // One share at a time: a new sharer takes over from the old one.
        if (!call.sharerSid.empty()) SendShare(call, false);
        call.sharerSid = s->sid;
        SendShare(call, true);
      } else if (call.sharerSid == s->sid) {
        SendShare(call, false);
      }
      break;
    }
    default:
      // The other controls steer media, which the router does not carry.
      break;
  }
}

void SessionDesk::MaybeActive(Call &call) {
  if (!call.callerStarted || !call.calleeAnswered || call.active) return;
  call.active = true;
  Session *caller = BySid(call.callerSid);
  Session *callee = BySid(call.calleeSid);
  SendStatus(caller, call.id, wire::kStatusActive, 0);
  SendStatus(callee, call.id, wire::kStatusActive, 0);
  SendMediaStart(caller);
  SendMediaStart(callee);
}

// The external party takes the callee's place: the caller hears of its call and the ringing
// at once; the party's parameters answer the call.
void SessionDesk::OnExternalCall(Session *s, Call call, size_t party) {
  const ExternalParty &p = config_.externalParties[party];
  for (const auto &[id, c] : calls_) {
    if (c.party == int(party)) {
      SendCreated(s, call, p.uid, 0);
      media_->EndCall(call.id);
      SendStatus(s, call.id, wire::kStatusEnded, wire::kReasonBusy);
      out_->Note(s->connection, "call to " + p.uid + " failed: the external party is in a call");
      return;
    }
  }
  call.party = int(party);
  s->callId = call.id;
  Call &stored = calls_[call.id] = call;
  SendCreated(s, stored, p.uid, p.caps);
  media_->Allocate(call.id, 1, 0, p.uid, /*external=*/true);
  stored.link = external_->Open(p);
  SendStatus(s, call.id, wire::kStatusRinging, 0);
  out_->Note(s->connection, "call " + std::to_string(call.id) + " to the external party " + p.uid);
}

void SessionDesk::OnExternalLine(uint64_t link, const std::string &line) {
  Call *call = nullptr;
  for (auto &[id, c] : calls_)
    if (c.party >= 0 && c.link == link) call = &c;
  if (!call) return;
  Session *caller = BySid(call->callerSid);
  const uint64_t note = caller ? caller->connection : 0;
  std::string event;
  if (!PartyEvent(line, &event)) event = "";
  if (event == "hangup") {
    out_->Note(note, "external party hung up");
    EndCall(call->id, "", wire::kReasonRemoteHangup, false, /*partyHungUp=*/true);
    return;
  }
  if (!event.empty()) {
    out_->Note(note, "external party: unknown event ignored");
    return;
  }
  OnExternalParams(*call, line);
}

void SessionDesk::OnExternalParams(Call &call, const std::string &line) {
  Session *caller = BySid(call.callerSid);
  const uint64_t note = caller ? caller->connection : 0;
  if (call.calleeAnswered) {
    out_->Note(note, "external party: repeated parameters ignored");
    return;
  }
  PartyParams p;
  std::string error;
  if (!PartyFromJson(line, &p, &error) || !media_->SetExternalParams(call.id, 1, p, &error)) {
    // The call cannot carry media: both ends hear why.
    out_->Note(note, "external party: bad parameters: " + error);
    EndCall(call.id, "", wire::kReasonNetworkError, false, false, error);
    return;
  }
  call.calleeAnswered = true;
  if (caller) {
    SendCommand(caller->connection, cmd::kCallStatus,
                FieldWriter().U8(call.id).U8(wire::kStatusProceeding).U32(config_.externalParties[size_t(call.party)].caps).Take());
  }
  MaybeActive(call);
}

// A call to a conference number: the conference server's leg takes the callee's place,
// as an external party would. The caller's text comes back as it dialled it, which the
// client reads as a conference (998 host, 999 attendee).
void SessionDesk::OnConferenceCall(Session *s, Call call, const std::string &number, const ConferenceNumber &n) {
  call.conference = true;
  call.room = n.room;
  call.host = n.host;
  call.type = kConferenceCallType;
  s->callId = call.id;
  Call &stored = calls_[call.id] = call;
  SendCreated(s, stored, number, 0);
  media_->Allocate(call.id, 1, 0, "conference", /*external=*/true);
  SendStatus(s, call.id, wire::kStatusRinging, 0);
  out_->Note(s->connection, "call " + std::to_string(call.id) + " to conference room " + n.room + (n.host ? " (host)" : ""));
}

// A mirror test: the conference server takes the caller alone in a room of its own and sends
// its media back to it. Without a conference server it fails as a call to nobody.
void SessionDesk::OnMirrorTest(Session *s, Call call, const std::string &target) {
  if (!conference_ || !media_ || call.id == 0) {
    SendCreated(s, call, target, 0);
    if (media_) media_->EndCall(call.id);
    SendStatus(s, call.id, wire::kStatusEnded, call.id == 0 ? wire::kReasonBusy : wire::kReasonNotFound);
    out_->Note(s->connection, call.id == 0 ? "mirror test refused: no call id free" : "mirror test refused: no conference server");
    return;
  }
  call.conference = true;
  call.mirror = true;
  call.room = "mirror-" + s->sid;  // never a conference number: those are digits only
  s->callId = call.id;
  Call &stored = calls_[call.id] = call;
  SendCreated(s, stored, target, 0);
  media_->Allocate(call.id, 1, 0, "conference", /*external=*/true);
  SendStatus(s, call.id, wire::kStatusRinging, 0);
  out_->Note(s->connection, "call " + std::to_string(call.id) + ": mirror test");
}

// The client's ICE parameters are in: the server opens its leg and answers the call.
void SessionDesk::OnConferenceOffer(Call &call, Session *s, const PartyParams &offer) {
  PartyParams leg;
  std::string error;
  const uint64_t id = conference_->OpenLeg(call.room, s->uid, s->displayName, call.host, offer, &leg, &error, call.mirror);
  if (id == 0 || !media_->SetExternalParams(call.id, 1, leg, &error)) {
    if (id) conference_->CloseLeg(id);
    out_->Note(s->connection, "conference: leg refused: " + error);
    EndCall(call.id, "", wire::kReasonNetworkError);
    return;
  }
  call.confLeg = id;
  call.calleeAnswered = true;
  SendCommand(s->connection, cmd::kCallStatus, FieldWriter().U8(call.id).U8(wire::kStatusProceeding).U32(0).Take());
  MaybeActive(call);
}

void SessionDesk::OnConferenceEvict(uint64_t leg) {
  for (auto &[id, c] : calls_) {
    if (c.confLeg == leg) {
      EndCall(id, "", wire::kReasonRemoteHangup);
      return;
    }
  }
}

// Audio first, then the video codec and the video in both directions.
void SessionDesk::SendMediaStart(Session *to) {
  if (!to || !to->connection) return;
  SendCommand(to->connection, cmd::kAudioStart, {wire::kAudioRateKhz});
  SendCommand(to->connection, cmd::kVideoSetup, {wire::kCodecVp8, 0});
  SendCommand(to->connection, cmd::kVideoStart, {wire::kDirectionBoth});
}

// The reverse of the start; before the end status, while the client still has its call.
void SessionDesk::SendShare(Call &call, bool start) {
  const uint16_t command = start ? cmd::kShareStart : cmd::kShareStop;
  for (const std::string &sid : {call.callerSid, call.calleeSid}) {
    Session *p = BySid(sid);
    if (p && p->connection) SendCommand(p->connection, command, {sid == call.sharerSid ? wire::kShareSends : wire::kShareViews});
  }
  // An external party hears of it on its link.
  if (call.party >= 0 && external_)
    external_->Write(call.link, start ? R"({"event":"share","state":"start"})" : R"({"event":"share","state":"stop"})");
  if (!start) call.sharerSid.clear();
}

void SessionDesk::SendMediaStop(Session *to) {
  if (!to || !to->connection) return;
  SendCommand(to->connection, cmd::kVideoStop, {wire::kDirectionBoth});
  SendCommand(to->connection, cmd::kAudioStop, {});
}

void SessionDesk::EndCall(uint8_t callId, const std::string &except, uint8_t reason, bool stopExcept,
                          bool partyHungUp, const std::string &error) {
  auto it = calls_.find(callId);
  if (it == calls_.end()) return;
  Call call = it->second;
  calls_.erase(it);
  // A share still running ends with the call, before the media stop.
  if (call.active && !call.sharerSid.empty()) SendShare(call, false);
  if (media_) media_->EndCall(callId);
  if (call.party >= 0 && external_) external_->Close(call.link, partyHungUp ? std::string() : EndedJson(reason, error));
  if (call.confLeg && conference_) conference_->CloseLeg(call.confLeg);
  for (const std::string &sid : {call.callerSid, call.calleeSid}) {
    Session *p = BySid(sid);
    if (!p) continue;
    p->callId = -1;
    if (call.active && (sid != except || stopExcept)) SendMediaStop(p);
    if (sid != except) SendStatus(p, callId, wire::kStatusEnded, reason);
  }
}

}  // namespace localservice

namespace localservice {

bool SessionDesk::CallOf(const std::string &uid, uint8_t *callId, int *side) const {
  auto user = users_.find(uid);
  if (user == users_.end()) return false;
  auto s = sessions_.find(user->second);
  if (s == sessions_.end() || s->second.callId < 0) return false;
  auto c = calls_.find(uint8_t(s->second.callId));
  if (c == calls_.end()) return false;
  *callId = c->first;
  *side = c->second.callerSid == s->second.sid ? 0 : 1;
  return true;
}

// ICE parameters and tunnelled media of a call go to the media side.
void SessionDesk::OnMediaRecord(uint64_t connection, const Record &r) {
  Session *s = ByConnection(connection);
  if (!media_ || !s) return;
  uint8_t callId = 0;
  int side = 0;
  if (!CallOf(s->uid, &callId, &side)) return;
  if (r.IsCommand() && (r.kind & 0x0F) == 0) {
    media_->OnIceParams(callId, side, connection, r.Fields(), r.Command() == cmd::kLocalCandidates);
    // An external party hears the client's parameters once.
    Call &call = calls_[callId];
    PartyParams offer;
    if (call.party >= 0 && external_ && !call.offerSent && media_->DescribeForExternal(callId, side, &offer)) {
      call.offerSent = true;
      external_->Write(call.link, PartyToJson(offer));
    }
    if (call.conference && conference_ && !call.offerSent && media_->DescribeForExternal(callId, side, &offer)) {
      call.offerSent = true;
      OnConferenceOffer(call, s, offer);
    }
  } else {
    media_->OnTunnel(callId, side, connection, r.kind, r.body);
  }
}

}  // namespace localservice
