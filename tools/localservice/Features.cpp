// The feature desk's commands. Word values and bodies are those the client writes and
// reads; every scrambled field starts from the scrambler's initial state.
#include "localservice/Features.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "localservice/Session.h"
#include "localservice/Wire.h"

namespace localservice {

namespace {

namespace word {
// All these words stay below 0x8000: Refuse sets that bit to mark an error answer, so a word that
// already had it would look the same refused or served.
constexpr uint16_t kMpConfig = 0x0400, kMpControl = 0x0401, kMpList = 0x0402;
constexpr uint16_t kRosterAdd = 0x0290, kRosterRemove = 0x0291, kRosterClear = 0x0292, kWholeRoster = 0x0293;
constexpr uint16_t kRosterUpdated = 0x0294;
constexpr uint16_t kPresenceSet = 0x02A0, kPresenceGet = 0x02A1, kPresence = 0x02A2;
constexpr uint16_t kStateSet = 0x02A8, kStateGet = 0x02A9, kState = 0x02AA;
constexpr uint16_t kMessage = 0x02B0, kAck = 0x02B1, kMessageMpi = 0x02B2;
constexpr uint16_t kAcdGetUser = 0x02C0, kAcdGetUserList = 0x02C1, kAcdList = 0x02C2, kAcdGetWaiting = 0x02C3;
constexpr uint16_t kAcdWaiting = 0x02C4, kAcdCancel = 0x02C5, kAcdRequest = 0x02C6, kAcdPresence = 0x02C7;
constexpr uint16_t kAcdPriority = 0x02C8;
constexpr uint16_t kEmergency = 0x02D0;
constexpr uint16_t kChatGetAll = 0x0601, kChatGetForMid = 0x0602, kChatGetRooms = 0x0603;
constexpr uint16_t kChatSend = 0x0610, kChatStamp = 0x0611, kChatMetadata = 0x0612, kChatGetHistory = 0x0613;
constexpr uint16_t kChatDetails = 0x0621, kChatIncoming = 0x0622, kChatHistory = 0x0623;
}  // namespace word

constexpr size_t kMpIdSize = 32;
// The id fills 32 bytes, the fields up to offset 42 hold the action and two 32-bit values, and two
// 128-byte texts follow: 42 + 128 + 128 = 298.
constexpr size_t kMpConfigBody = 298;
// A 32-byte id, one action byte and three 128-byte texts: 32 + 1 + 3 * 128 = 417.
constexpr size_t kMpControlBody = 417;
constexpr size_t kRoomIdSize = 16;
constexpr size_t kIdMax = 127;  // what a client keeps of an id
constexpr size_t kStateMax = 3072;
// History answers carry the line's number and the count in one byte each, so 255 is the most that
// can be told.
constexpr size_t kHistoryMax = 255;

// Reads at most `n` bytes, so a fixed field filled to its last byte needs no NUL: a 16-byte room
// id without one comes back as all 16 characters.
std::string CutAtNul(const uint8_t *p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char *>(p), len);
}

// Low byte first, as with the wider writers below: 0x0290 goes out as 90 02.
void U16At(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void U32At(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void U64At(std::vector<uint8_t> &b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// The two halves are read in separate statements because the operands of one expression have no
// fixed evaluation order, and the low half must be taken first.
uint64_t U64(FieldReader &f) {
  const uint64_t lo = f.U32();
  const uint64_t hi = f.U32();
  return lo | (hi << 32);
}

// The smaller of the two sizes bounds the read, so a vector shorter than a room id is not read
// past its end.
std::string RoomId(const std::vector<uint8_t> &b) { return CutAtNul(b.data(), std::min(b.size(), kRoomIdSize)); }

// Appends exactly 16 bytes: the resize zero-fills the field, then the id is copied over it. An id
// of 16 characters leaves no NUL behind, which RoomId accepts.
void PutRoom(std::vector<uint8_t> &b, const std::string &id) {
  const size_t at = b.size();
  b.resize(at + kRoomIdSize, 0);
  std::memcpy(b.data() + at, id.data(), std::min(id.size(), kRoomIdSize));
}

}  // namespace

// ---- plumbing ----

bool FeatureDesk::Send(const Peer &to, uint16_t command, const std::vector<uint8_t> &fields) {
  // The command word leads the body, low byte first. The kind byte is passed to the connection
  // separately, hence the extra 1 in the length check below.
  std::vector<uint8_t> body{uint8_t(command), uint8_t(command >> 8)};
  body.insert(body.end(), fields.begin(), fields.end());
  // A client drops the connection on a record longer than it accepts: never send one.
  if (1 + body.size() > kMaxRecordLength) {
    char text[96];
    std::snprintf(text, sizeof text, "0x%04x of %zu bytes not sent: longer than a client accepts", command,
                  1 + body.size());
    out_->Note(to.connection, text);
    return false;
  }
  out_->Send(to.connection, 0x00, std::move(body));
  return true;
}

// `build` runs only once the recipient is found and gets that peer, because scrambled fields
// depend on the recipient's keys and cannot be shared between recipients. False means just one
// thing, a record that was too long; an absent user counts as success.
bool FeatureDesk::SendTo(const std::string &uid, uint16_t command,
                         const std::function<std::vector<uint8_t>(const Peer &)> &build) {
  std::optional<Peer> p = find_(uid);
  if (!p) return true;  // not registered now: nothing is kept for later
  return Send(*p, command, build(*p));
}

// Works from command_, which OnCommand sets before it dispatches, so handlers need not pass their
// word along. A refused 0x0610 is answered with 0x8610 and no fields; the reason goes to the note
// alone.
void FeatureDesk::Refuse(const Peer &from, const char *why) {
  char text[96];
  std::snprintf(text, sizeof text, "0x%04x refused: %s", command_, why);
  out_->Note(from.connection, text);
  // The command's word with the error bit, as a server answers what it cannot serve.
  Send(from, uint16_t(0x8000 | command_), {});
}

// Output is as long as the input, which lets callers write a length taken from the clear data
// before the scrambled bytes. Each call handles one whole field, so two fields must not be joined
// and scrambled together.
std::vector<uint8_t> FeatureDesk::Scrambled(const Peer &p, const std::vector<uint8_t> &clear) const {
  std::vector<uint8_t> out(clear.size());
  if (!clear.empty()) Scramble(scrambler_, p.key1, p.key2, clear.data(), out.data(), clear.size(), false);
  return out;
}

// Counterpart of Scrambled with the direction flag set. It needs the keys of the peer that sent
// the bytes, not those of whoever they are meant for.
std::vector<uint8_t> FeatureDesk::Clear(const Peer &p, const std::vector<uint8_t> &scrambled) const {
  std::vector<uint8_t> out(scrambled.size());
  if (!scrambled.empty()) Scramble(scrambler_, p.key1, p.key2, scrambled.data(), out.data(), scrambled.size(), true);
  return out;
}

// Cutting at the NUL makes an id sent with a terminator equal to the same id sent without one,
// which matters because ids are used as map keys and compared directly.
std::string FeatureDesk::ClearText(const Peer &p, const std::vector<uint8_t> &scrambled) const {
  const std::vector<uint8_t> c = Clear(p, scrambled);
  return CutAtNul(c.data(), c.size());
}

// The length byte is taken after the cut to 127, so it always matches the bytes that follow. "bob"
// becomes a 3 and three scrambled bytes; an empty id is a single 0.
void FeatureDesk::PutId(std::vector<uint8_t> &out, const Peer &to, const std::string &id) const {
  const std::string cut = id.substr(0, kIdMax);
  out.push_back(uint8_t(cut.size()));
  const std::vector<uint8_t> s = Scrambled(to, std::vector<uint8_t>(cut.begin(), cut.end()));
  out.insert(out.end(), s.begin(), s.end());
}

// Expects a count byte, then a length byte and scrambled id per entry. Empty ids are dropped, so
// the result can be shorter than the count. `end`, when given, receives the number of bytes used,
// which is how OnMessage finds the data behind the list.
std::vector<std::string> FeatureDesk::IdList(const Peer &from, const std::vector<uint8_t> &fields,
                                             size_t *end) const {
  FieldReader f(fields);
  const int count = f.U8();
  std::vector<std::string> ids;
  for (int i = 0; i < count && f.ok(); ++i) {
    const size_t n = f.U8();
    const std::vector<uint8_t> s = f.Bytes(n);
    // An entry that runs past the end stops the list but keeps the ids already read; the caller is
    // not told of the difference.
    if (!f.ok()) break;
    std::string id = ClearText(from, s);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  if (end) *end = fields.size() - f.Left();
  return ids;
}

// True means the word belongs to this desk, even when the handler refused it or had nothing to
// answer; false leaves the word to the caller.
bool FeatureDesk::OnCommand(const Peer &from, uint16_t command, const std::vector<uint8_t> &fields) {
  FieldReader f(fields);
  // Must come before the dispatch, since Refuse builds its answer from it.
  command_ = command;
  switch (command) {
    case word::kMpConfig: OnMpConfig(from, fields); return true;
    case word::kMpControl: OnMpControl(from, fields); return true;

    case word::kRosterAdd:
    case word::kRosterRemove: {
      // Indexing creates an empty roster on a user's first request, so removing from a roster that
      // never existed simply reports no updates.
      std::set<std::string> &roster = rosters_[from.uid];
      int16_t updates = 0;
      for (const std::string &id : IdList(from, fields)) {
        // Only real changes count. With {a} in the roster, adding a and b gives 1 update and a
        // size of 2; adding the same id twice in one request counts once.
        const bool changed = command == word::kRosterAdd ? roster.insert(id).second : roster.erase(id) > 0;
        if (changed) ++updates;
      }
      std::vector<uint8_t> b;
      U16At(b, uint16_t(updates));
      U16At(b, uint16_t(roster.size()));
      Send(from, word::kRosterUpdated, b);
      return true;
    }
    case word::kRosterClear: {
      std::set<std::string> &roster = rosters_[from.uid];
      std::vector<uint8_t> b;
      // The size has to be read before the clear: a roster of 5 is answered with 5 updates and 0
      // left.
      U16At(b, uint16_t(roster.size()));
      U16At(b, 0);
      roster.clear();
      Send(from, word::kRosterUpdated, b);
      return true;
    }
    case word::kWholeRoster: {
      const std::set<std::string> &roster = rosters_[from.uid];
      if (roster.empty()) {
        SendPresence(from, word::kPresence, std::string(), 0, 0);  // the empty roster
        return true;
      }
      uint16_t i = 0;
      // Each record carries the roster's size and its own zero-based index, so three ids go out as
      // (3,0), (3,1) and (3,2).
      for (const std::string &id : roster) SendPresence(from, word::kPresence, id, uint16_t(roster.size()), i++);
      return true;
    }
    case word::kPresenceSet: {
      // Stored before the loop, because SendPresence looks the value up again through PresenceOf
      // and would otherwise send the previous one.
      presence_[from.uid] = f.U8();
      // Everyone who keeps this user in a roster hears of the change.
      for (const auto &[owner, roster] : rosters_) {
        // The user's own roster is skipped even if it lists the user. Single updates go out with
        // length and index 0, unlike the numbered records of a whole roster.
        if (owner == from.uid || !roster.count(from.uid)) continue;
        if (std::optional<Peer> p = find_(owner)) SendPresence(*p, word::kPresence, from.uid, 0, 0);
      }
      return true;
    }
    case word::kPresenceGet:
      // Each id gets its own record, also one that is not registered, which is reported as 0.
      for (const std::string &id : IdList(from, fields)) SendPresence(from, word::kPresence, id, 0, 0);
      return true;

    case word::kStateSet: {
      const size_t n = f.U16();
      const size_t idLength = f.U8();
      // The id is stepped over only to reach the state bytes behind it. The state is filed under
      // the sender's uid, so this id cannot redirect it to another user.
      f.Bytes(idLength);
      const std::vector<uint8_t> s = f.Bytes(n);
      if (!f.ok()) return Refuse(from, "malformed"), true;
      // Kept in the clear, because each later reader needs it scrambled with its own keys.
      std::vector<uint8_t> clear = Clear(from, s);
      const std::string text = CutAtNul(clear.data(), std::min(clear.size(), kStateMax));
      states_[from.uid] = std::vector<uint8_t>(text.begin(), text.end());
      return true;
    }
    case word::kStateGet: {
      const std::vector<std::string> ids = IdList(from, fields);
      for (const std::string &id : ids) {
        auto it = states_.find(id);
        // A user without a stored state still gets a record, with length 0, so the requester has
        // one answer per id. The lookup does not depend on the user being registered now.
        const std::vector<uint8_t> state = it == states_.end() ? std::vector<uint8_t>() : it->second;
        std::vector<uint8_t> b;
        // The state's length stands in front of the id while its bytes come after it, the same
        // order kStateSet reads.
        U16At(b, uint16_t(state.size()));
        PutId(b, from, id);
        const std::vector<uint8_t> s = Scrambled(from, state);
        b.insert(b.end(), s.begin(), s.end());
        Send(from, word::kState, b);
      }
      return true;
    }

    case word::kMessage:
    case word::kMessageMpi: OnMessage(from, command, fields); return true;
    case word::kAck: OnAck(from, fields); return true;

    case word::kAcdGetUser:
    case word::kAcdGetUserList: OnAcdGetUser(from, command == word::kAcdGetUserList, fields); return true;
    case word::kAcdGetWaiting: {
      // The index is zero-based here and an empty queue sends no record at all.
      const uint16_t n = uint16_t(waiting_.size());
      for (uint16_t i = 0; i < n; ++i)
        SendAcdList(from, word::kAcdWaiting, 0, 0, n, i, waiting_[i].value, waiting_[i].mask, waiting_[i].uid);
      return true;
    }
    case word::kAcdCancel: {
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter &w) { return w.uid == from.uid; });
      if (it == waiting_.end()) return true;
      // Copied before the erase, which destroys the waiter, because TellAgents needs the mask to
      // reach the same agents that heard of the request.
      const uint64_t mask = it->mask;
      waiting_.erase(it);
      TellAgents(from.uid, mask, 0);
      SendQueuePositions();
      return true;
    }
    case word::kAcdRequest: OnAcdRequest(from, fields); return true;
    // A presence of 0 keeps the entry but takes the agent out of every match in TellAgents,
    // OnAcdGetUser and OnAcdRequest.
    case word::kAcdPresence: agentPresence_[from.uid] = U64(f); return true;
    case word::kAcdPriority: agentPriority_[from.uid] = f.U32(); return true;

    case word::kEmergency: {
      const uint8_t kind = f.U8();
      const size_t m = f.U8();
      const std::vector<uint8_t> s = f.Bytes(m);
      if (!f.ok()) return Refuse(from, "malformed"), true;
      const std::string contact = ClearText(from, s);
      emergency_[from.uid] = contact;
      // The service confirms the contact it now holds for this user.
      std::vector<uint8_t> b{kind};
      PutId(b, from, contact);
      Send(from, word::kEmergency, b);
      return true;
    }

    case word::kChatGetAll:
    case word::kChatGetForMid:
    case word::kChatGetRooms: OnChatGet(from, command, fields); return true;
    case word::kChatSend: OnChatMessage(from, fields); return true;
    case word::kChatStamp: OnChatStamp(from, fields); return true;
    case word::kChatMetadata: OnChatMetadata(from, fields); return true;
    case word::kChatGetHistory: OnChatHistory(from, fields); return true;
    default: return false;
  }
}

// ---- meeting points ----

void FeatureDesk::OnMpConfig(const Peer &from, const std::vector<uint8_t> &fields) {
  // A longer body is accepted, but only its first 298 bytes are unscrambled and read.
  if (fields.size() < kMpConfigBody) return Refuse(from, "malformed");
  std::vector<uint8_t> b = Clear(from, std::vector<uint8_t>(fields.begin(), fields.begin() + kMpConfigBody));
  const std::string mpid = CutAtNul(b.data(), kMpIdSize);
  // The action sits at offset 33 here, one byte further than in the control record, where it
  // directly follows the 32-byte id.
  const uint8_t action = b[33];
  FieldReader v(b.data() + 34, 8);
  const uint32_t a = v.U32();
  const uint32_t value = v.U32();
  // Indexing creates the meeting point when the id is new, so settings can arrive before anyone
  // hosts it, and a get for an unknown id is answered with an empty host and number.
  MeetingPoint &mp = meetingPoints_[mpid];
  if (action == 16) {
    // Configuration 170 is the automatic acceptance of attendees.
    if (a == 170) mp.autoAccept = value != 0;
    return;
  }
  if (action != 3) return;
  // The answer to a get: the id and host, then the whole configuration (action 5).
  auto record = [&](uint8_t act) {
    std::vector<uint8_t> r(kMpConfigBody, 0);
    std::memcpy(r.data(), mpid.data(), std::min(mpid.size(), kMpIdSize));
    r[33] = act;
    r[34] = mp.autoAccept ? 1 : 0;
    // Host and number each have 128 bytes, at 42 and 170. Copying at most 127 leaves the last byte
    // of each zero, so the text always ends in a NUL.
    std::memcpy(r.data() + 42, mp.host.data(), std::min(mp.host.size(), size_t(127)));
    std::memcpy(r.data() + 170, mp.number.data(), std::min(mp.number.size(), size_t(127)));
    return Scrambled(from, r);
  };
  // Both records have the same content apart from the action byte, and the order is 3 first, then
  // 5.
  Send(from, word::kMpConfig, record(3));
  Send(from, word::kMpConfig, record(5));
}

// Builds the fixed 417-byte record for one user, with texts at 33, 161 and 289, each cut to 127 so
// a NUL remains. If `to` is not registered the record is dropped silently, so callers need not
// check first.
void FeatureDesk::SendMpControl(const std::string &to, const std::string &mpid, uint8_t action,
                                const std::string &uid, const std::string &name, const std::string &number) {
  SendTo(to, word::kMpControl, [&](const Peer &p) {
    std::vector<uint8_t> r(kMpControlBody, 0);
    std::memcpy(r.data(), mpid.data(), std::min(mpid.size(), kMpIdSize));
    r[32] = action;
    std::memcpy(r.data() + 33, uid.data(), std::min(uid.size(), size_t(127)));
    std::memcpy(r.data() + 161, name.data(), std::min(name.size(), size_t(127)));
    std::memcpy(r.data() + 289, number.data(), std::min(number.size(), size_t(127)));
    return Scrambled(p, r);
  });
}

// Sends one record for each waiting user, numbered from 0. With nobody waiting, a single record
// with length 0 and an empty id still goes out, so the request is always answered. Length and
// index are single bytes, hence the limit of 255.
void FeatureDesk::SendMpList(const Peer &to, const std::string &mpid) {
  const MeetingPoint &mp = meetingPoints_[mpid];
  auto entry = [&](uint8_t length, uint8_t index, const std::string &uid) {
    std::vector<uint8_t> b{length, index};
    const size_t at = b.size();
    b.resize(at + kMpIdSize, 0);
    std::memcpy(b.data() + at, mpid.data(), std::min(mpid.size(), kMpIdSize));
    PutId(b, to, uid);
    Send(to, word::kMpList, b);
  };
  const size_t n = std::min(mp.waiting.size(), size_t(255));
  if (n == 0) entry(0, 0, std::string());
  for (size_t i = 0; i < n; ++i) entry(uint8_t(n), uint8_t(i), mp.waiting[i]);
}

void FeatureDesk::OnMpControl(const Peer &from, const std::vector<uint8_t> &fields) {
  if (fields.size() < kMpControlBody) return Refuse(from, "malformed");
  std::vector<uint8_t> b = Clear(from, std::vector<uint8_t>(fields.begin(), fields.begin() + kMpControlBody));
  const std::string mpid = CutAtNul(b.data(), kMpIdSize);
  const uint8_t action = b[32];
  // Whom the action is about: the host being asked for action 1, the requester being answered for
  // 2, 3, 4 and 18. The sender itself is always taken from `from`, not from the record.
  const std::string uid = CutAtNul(b.data() + 33, 128);
  // Only the list requests 10 and 26 may come without an id; for any other action an empty id is
  // dropped before the lookup below could create an entry for it.
  if (mpid.empty() && action != 10 && action != 26) return;
  MeetingPoint &mp = meetingPoints_[mpid];
  // Shows the uid when the user has gone or has no display name, so the name field is not left
  // blank for a known uid.
  auto nameOf = [&](const std::string &u) {
    std::optional<Peer> p = find_(u);
    return p && !p->displayName.empty() ? p->displayName : u;
  };
  // Removes every occurrence and does nothing when the user is absent, so callers can use it
  // without looking first.
  auto drop = [](std::vector<std::string> &v, const std::string &u) { v.erase(std::remove(v.begin(), v.end(), u), v.end()); };
  switch (action) {
    case 0:
    case 16:
      // A host that is no longer registered does not block the meeting point: the next user to ask
      // takes it over. The present host may also ask again and gets the same confirmation.
      // Refusals set the top bit of the action, so 16 is refused as 0x90.
      if (!mp.host.empty() && mp.host != from.uid && find_(mp.host)) {
        // Hosted by someone still here: the refusal carries its reason in the name field.
        SendMpControl(from.uid, mpid, uint8_t(0x80 | action), std::string(), "already hosted", std::string());
        return;
      }
      mp.host = from.uid;
      // Assigned once and then kept, so the number stays the same when the host asks again or
      // another user takes over.
      if (mp.number.empty()) mp.number = std::to_string(nextNumber_++);
      SendMpControl(from.uid, mpid, action, from.uid, nameOf(from.uid), mp.number);
      return;
    case 1: {
      // An empty uid means whoever hosts now; a named one must be the current host, or the request
      // is refused as 0x81.
      if (mp.host.empty() || !find_(mp.host) || (!uid.empty() && uid != mp.host)) {
        SendMpControl(from.uid, mpid, 0x81, std::string(), "not hosted", std::string());
        return;
      }
      // Automatic acceptance skips the waiting list and answers with action 2, the same action a
      // requester gets when a host accepts by hand.
      if (mp.autoAccept) {
        mp.attendees.push_back(from.uid);
        SendMpControl(from.uid, mpid, 2, mp.host, nameOf(mp.host), mp.number);
        return;
      }
      // Removing first keeps a user who asks repeatedly to a single entry, which moves to the end
      // of the list.
      drop(mp.waiting, from.uid);
      mp.waiting.push_back(from.uid);
      SendMpControl(from.uid, mpid, 1, std::string(), std::string(), std::string());  // pending
      SendMpControl(mp.host, mpid, 1, from.uid, nameOf(from.uid), std::string());    // asks the host
      return;
    }
    case 2:
    case 3:
    case 18: {
      // Only the host may answer, and only for someone still waiting. This also refuses a second
      // answer to the same request, because the first one took the user off the list.
      if (mp.host != from.uid || std::find(mp.waiting.begin(), mp.waiting.end(), uid) == mp.waiting.end()) {
        SendMpControl(from.uid, mpid, uint8_t(0x80 | action), std::string(), "no such request", std::string());
        return;
      }
      drop(mp.waiting, uid);
      // Action 3 is the rejection: the user leaves the waiting list without joining. Actions 2 and
      // 18 both admit, and the requester is sent whichever the host used.
      if (action != 3) mp.attendees.push_back(uid);
      SendMpControl(uid, mpid, action, from.uid, nameOf(from.uid), mp.number);
      return;
    }
    case 4:
      if (mp.host == from.uid) {
        // The host withdraws a request it had been asked.
        drop(mp.waiting, uid);
        SendMpControl(uid, mpid, 4, std::string(), std::string(), std::string());
      } else {
        // Someone leaving may still be waiting or already be attending, so both lists are cleared
        // before the sender gets its confirmation and the host is told.
        drop(mp.waiting, from.uid);
        drop(mp.attendees, from.uid);
        SendMpControl(from.uid, mpid, 4, std::string(), std::string(), std::string());
        if (!mp.host.empty()) SendMpControl(mp.host, mpid, 4, from.uid, nameOf(from.uid), std::string());
      }
      return;
    case 10:
    case 26:
      // A conference's host sends a list request for its conference when the call goes
      // active, naming no meeting point anyone hosts: nothing waits there, the list is empty.
      if (!mp.host.empty() && mp.host != from.uid) {
        SendMpControl(from.uid, mpid, 0x8A, std::string(), "not the host", std::string());
        return;
      }
      SendMpList(from, mpid);
      return;
    default:
      return;
  }
}

// ---- presence ----

uint8_t FeatureDesk::PresenceOf(const std::string &uid) const {
  // Registration is checked before the stored value, so a user who disconnected reads as 0
  // whatever was last set. The stored value is left alone and applies again once the user is back.
  if (!find_(uid)) return 0;  // away
  auto it = presence_.find(uid);
  return it == presence_.end() ? 1 : it->second;  // registered without a presence of its own: 1
}

void FeatureDesk::SendPresence(const Peer &to, uint16_t command, const std::string &uid, uint16_t length,
                               uint16_t index) {
  // An empty uid, used for the empty roster, gets 0 without a lookup.
  std::vector<uint8_t> b{uid.empty() ? uint8_t(0) : PresenceOf(uid)};
  U16At(b, length);
  U16At(b, index);
  PutId(b, to, uid);
  Send(to, command, b);
}

// ---- messages ----

void FeatureDesk::OnMessage(const Peer &from, uint16_t command, const std::vector<uint8_t> &fields) {
  // The fixed head takes 15 bytes: the count at 0, the code at 1, the data size at 5 and eight
  // bytes at 7. The id entries follow, then the data.
  size_t at = 0;
  FieldReader head(fields);
  head.U8();
  const uint32_t code = head.U32();
  const size_t size = head.U16();
  head.Bytes(8);
  if (!head.ok()) return Refuse(from, "malformed");
  // IdList wants the count directly before the entries, but here 14 bytes lie between them, so the
  // body is rebuilt without those. For one id "bob" the list uses 1 + 1 + 3 = 5 bytes, and the
  // data starts at rest[5], which was fields[19].
  std::vector<uint8_t> rest(fields.begin() + 15, fields.end());
  rest.insert(rest.begin(), fields[0]);  // the count in front of the entries
  const std::vector<std::string> ids = IdList(from, rest, &at);
  // Checked before the slice below, which would otherwise run past the end when the stated size is
  // larger than what arrived.
  if (rest.size() - at < size) return Refuse(from, "malformed");
  const std::vector<uint8_t> data = Clear(from, std::vector<uint8_t>(rest.begin() + at, rest.begin() + at + size));
  std::vector<std::string> to;
  if (command == word::kMessageMpi) {
    // Relayed to everyone at the meeting point but the sender.
    if (ids.empty()) return;
    // A lookup with find, not indexing, so a message to an unknown meeting point does not create
    // it. Only the first id is used.
    auto it = meetingPoints_.find(ids[0]);
    if (it == meetingPoints_.end()) return;
    to = it->second.attendees;
    // The host is not kept among the attendees and has to be added. It may be empty when nobody
    // hosts, which the loop below skips.
    to.push_back(it->second.host);
  } else {
    to = ids;
  }
  bool tooLong = false;
  for (const std::string &uid : to) {
    if (uid.empty() || uid == from.uid) continue;
    // `|=` evaluates the send for every recipient, so one record that is too long does not stop
    // the rest. Users who are not registered do not set the flag.
    tooLong |= !SendTo(uid, word::kMessage, [&](const Peer &p) {
      // Same layout as the incoming message with a count of 1, except that the one id now names
      // the sender. A message for a meeting point also goes out under kMessage.
      std::vector<uint8_t> b{1};
      U32At(b, code);
      U16At(b, uint16_t(size));
      b.resize(b.size() + 8, 0);
      PutId(b, p, from.uid);
      const std::vector<uint8_t> s = Scrambled(p, data);
      b.insert(b.end(), s.begin(), s.end());
      return b;
    });
  }
  if (tooLong) Refuse(from, "relayed record too long");
}

// Relays an acknowledgement back to the author of a message. The id names the recipient on the way
// in and is replaced by the sender's on the way out; code and byte pass through unchanged.
void FeatureDesk::OnAck(const Peer &from, const std::vector<uint8_t> &fields) {
  FieldReader f(fields);
  const uint32_t code = f.U32();
  const uint8_t byte = f.U8();
  const size_t m = f.U8();
  const std::vector<uint8_t> s = f.Bytes(m);
  if (!f.ok()) return Refuse(from, "malformed");
  const std::string to = ClearText(from, s);
  if (to.empty() || to == from.uid) return;
  SendTo(to, word::kAck, [&](const Peer &p) {
    std::vector<uint8_t> b;
    U32At(b, code);
    b.push_back(byte);
    PutId(b, p, from.uid);
    return b;
  });
}

// ---- agent queue ----

void FeatureDesk::SendAcdList(const Peer &to, uint16_t command, uint16_t userLength, uint16_t userIndex,
                              uint16_t waitLength, uint16_t waitIndex, uint64_t first, uint64_t second,
                              const std::string &uid) {
  // Two pairs of counters come first: the user pair numbers agents in a list, the waiting pair
  // numbers places in the queue, and callers set the pair that does not apply to 0. Two 64-bit
  // values and an id follow.
  std::vector<uint8_t> b;
  U16At(b, userLength);
  U16At(b, userIndex);
  U16At(b, waitLength);
  U16At(b, waitIndex);
  U64At(b, first);
  U64At(b, second);
  PutId(b, to, uid);
  Send(to, command, b);
}

// Has to run after every change to waiting_, since each waiter's place may have moved. Places are
// one-based here: the third of five gets length 5 and index 3. A waiter who is not registered is
// sent nothing but still holds a place.
void FeatureDesk::SendQueuePositions() {
  const uint16_t n = uint16_t(waiting_.size());
  for (uint16_t i = 0; i < n; ++i) {
    if (std::optional<Peer> p = find_(waiting_[i].uid))
      SendAcdList(*p, word::kAcdList, 0, 0, n, uint16_t(i + 1), 0, 0, std::string());
  }
}

void FeatureDesk::TellAgents(const std::string &uid, uint64_t mask, uint8_t action) {
  for (const auto &[agent, presence] : agentPresence_) {
    // A mask of 0 matches every agent whose presence is not 0; otherwise one shared bit is enough.
    // Presence 6 matches mask 2 but not mask 1. The requester is left out even if it is an agent
    // too.
    if (agent == uid || presence == 0 || (mask != 0 && (presence & mask) == 0)) continue;
    SendTo(agent, word::kAcdRequest, [&](const Peer &p) {
      std::vector<uint8_t> b{action};
      PutId(b, p, uid);
      return b;
    });
  }
}

void FeatureDesk::OnAcdGetUser(const Peer &from, bool list, const std::vector<uint8_t> &fields) {
  FieldReader f(fields);
  const uint64_t mask = U64(f);
  const uint64_t value = U64(f);
  if (!f.ok()) return Refuse(from, "malformed");
  if (list) {
    std::vector<std::pair<std::string, uint64_t>> agents;
    // Applies the same match as TellAgents and also requires the agent to be registered now, so
    // that the total sent with each record counts only agents that can be reached.
    for (const auto &[agent, presence] : agentPresence_)
      if (presence != 0 && (mask == 0 || (presence & mask) != 0) && find_(agent)) agents.emplace_back(agent, presence);
    const uint16_t n = uint16_t(std::min(agents.size(), size_t(0xFFFF)));
    for (uint16_t i = 0; i < n; ++i) SendAcdList(from, word::kAcdList, n, i, 0, 0, agents[i].second, 0, agents[i].first);
    return;
  }
  // One user asked for: the requester waits in the queue until an agent takes it or it
  // cancels; matching agents hear of the request.
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter &w) { return w.uid == from.uid; });
  // A repeated request overwrites the entry where it stands, so changing the mask does not cost
  // the user its place in the queue.
  if (it == waiting_.end()) waiting_.push_back({from.uid, value, mask});
  else *it = {from.uid, value, mask};
  // Follows the insertion, so the requester's own place is among those sent.
  SendQueuePositions();
  TellAgents(from.uid, mask, 1);
}

void FeatureDesk::OnAcdRequest(const Peer &from, const std::vector<uint8_t> &fields) {
  FieldReader f(fields);
  const uint8_t action = f.U8();
  const size_t m = f.U8();
  const std::vector<uint8_t> s = f.Bytes(m);
  if (!f.ok()) return Refuse(from, "malformed");
  const std::string uid = ClearText(from, s);
  // When two agents take the same request, the first removes the waiter and the second finds
  // nothing here, so the requester hears of one agent only.
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter &w) { return w.uid == uid; });
  if (it == waiting_.end()) return;
  if (action != 3) return;  // a decline leaves the request to the other agents
  // Needed after the erase to pick the agents to tell. `uid` is a separate string and outlives the
  // waiter as well.
  const uint64_t mask = it->mask;
  waiting_.erase(it);
  // Taken: the requester learns by whom, the other agents that it is gone.
  SendTo(uid, word::kAcdRequest, [&](const Peer &p) {
    std::vector<uint8_t> b{3};
    PutId(b, p, from.uid);
    return b;
  });
  // TellAgents would also notify the agent that just took the request, so the match is repeated
  // here with that agent left out.
  for (const auto &[agent, presence] : agentPresence_) {
    if (agent == from.uid || agent == uid || presence == 0 || (mask != 0 && (presence & mask) == 0)) continue;
    SendTo(agent, word::kAcdRequest, [&](const Peer &p) {
      std::vector<uint8_t> b{0};
      PutId(b, p, uid);
      return b;
    });
  }
  SendQueuePositions();
}

// ---- chat ----

FeatureDesk::Room *FeatureDesk::RoomById(const std::string &id) {
  // Returns a pointer into rooms_, not a copy, so changes made by the callers stay. Null means no
  // such room.
  for (Room &r : rooms_)
    if (r.id == id) return &r;
  return nullptr;
}

// Finds the room by meeting id or makes one without members; joining is left to the caller.
// Meeting ids that agree in their first 16 characters share a room.
FeatureDesk::Room &FeatureDesk::RoomForMeeting(const std::string &meeting) {
  // Room ids and meeting ids travel in 16-byte fields.
  const std::string mid = meeting.substr(0, kRoomIdSize);
  for (Room &r : rooms_)
    if (r.mid == mid) return r;
  Room r;
  char id[kRoomIdSize + 1];
  // "room" and 12 digits make exactly 16 characters, the full width of the field; the buffer has
  // one more for the NUL. Counting from the number of rooms gives each a new id as long as rooms
  // are only added.
  std::snprintf(id, sizeof id, "room%012zu", rooms_.size() + 1);
  r.id = id;
  r.mid = mid;
  rooms_.push_back(std::move(r));
  return rooms_.back();
}

// Must follow the layout in SendRoomDetails, because OnChatMetadata relies on it to refuse
// metadata in time. The 53 bytes are stamp 4, two ids of 16, three single bytes, counters 4,
// length 2 and 8 reserved. With members "ann" and "bob" and 10 metadata bytes: 56 + 10 + 4 + 4 =
// 74.
size_t FeatureDesk::DetailsLength(const Room &room, size_t metadata) const {
  // Kind, word, 53 fixed bytes, metadata, then each member's length byte and id.
  size_t n = 1 + 2 + 53 + metadata;
  const size_t members = std::min(room.members.size(), size_t(255));
  for (size_t i = 0; i < members; ++i) n += 1 + std::min(room.members[i].size(), kIdMax);
  return n;
}

void FeatureDesk::SendRoomDetails(const Peer &to, const Room &room, uint8_t current, uint8_t total) {
  // A user who never set a mark counts from 0. With a mark of 7, lines stamped 5, 7 and 9 give one
  // unread.
  const uint32_t mark = room.readMark.count(to.uid) ? room.readMark.at(to.uid) : 0;
  uint16_t unread = 0;
  for (const ChatLine &l : room.lines)
    if (l.stamp > mark && unread < 0xFFFF) ++unread;
  const uint16_t totalmsg = uint16_t(std::min(room.lines.size(), size_t(0xFFFF)));
  std::vector<uint8_t> b;
  U32At(b, room.lines.empty() ? 0 : room.lines.back().stamp);
  PutRoom(b, room.id);
  PutRoom(b, room.mid);
  const size_t members = std::min(room.members.size(), size_t(255));
  b.push_back(current);
  b.push_back(total);
  b.push_back(uint8_t(members));
  // Both counters share one word, unread in the low half and total in the high half: 3 unread of
  // 10 is 0x000A0003. Capping each at 0xFFFF keeps one from spilling into the other.
  U32At(b, uint32_t(unread) | (uint32_t(totalmsg) << 16));
  U16At(b, uint16_t(room.metadata.size()));
  b.resize(b.size() + 8, 0);
  const std::vector<uint8_t> meta = Scrambled(to, room.metadata);
  b.insert(b.end(), meta.begin(), meta.end());
  // The order of the ids matters: chat lines name their sender by its position in this list.
  for (size_t i = 0; i < members; ++i) PutId(b, to, room.members[i]);
  Send(to, word::kChatDetails, b);
}

void FeatureDesk::OnChatGet(const Peer &from, uint16_t command, const std::vector<uint8_t> &fields) {
  FieldReader f(fields);
  const int count = f.U8();
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> id = f.Bytes(kRoomIdSize);
    // Unlike IdList, a list that is cut short refuses the whole request. These ids are fixed
    // 16-byte fields sent in the clear.
    if (!f.ok()) return Refuse(from, "malformed");
    ids.push_back(RoomId(id));
  }
  std::vector<const Room *> rooms;
  auto member = [&](const Room &r) {
    return std::find(r.members.begin(), r.members.end(), from.uid) != r.members.end();
  };
  if (command == word::kChatGetForMid) {
    if (ids.empty() || ids[0].empty()) return Refuse(from, "no meeting id");
    // The room of a meeting is made on first demand; asking for it joins it.
    Room &r = RoomForMeeting(ids[0]);
    // Remembered before the user is added, since the membership test would be true afterwards and
    // the other members would not be told.
    const bool joined = !member(r);
    if (joined) r.members.push_back(from.uid);
    if (joined) {
      for (const std::string &m : r.members)
        if (m != from.uid)
          if (std::optional<Peer> p = find_(m)) SendRoomDetails(*p, r, 1, 1);
    }
    rooms.push_back(&r);
  } else if (command == word::kChatGetRooms) {
    // Rooms that do not exist and rooms the user is not in are both left out without an error.
    for (const std::string &id : ids)
      if (const Room *r = RoomById(id); r && member(*r)) rooms.push_back(r);
  } else {
    for (const Room &r : rooms_)
      if (member(r)) rooms.push_back(&r);
  }
  // Position and total are single bytes, and the position is one-based: two rooms go out as 1 of 2
  // and 2 of 2. With no rooms nothing is sent.
  const size_t n = std::min(rooms.size(), size_t(255));
  for (size_t i = 0; i < n; ++i) SendRoomDetails(from, *rooms[i], uint8_t(i + 1), uint8_t(n));
}

void FeatureDesk::OnChatMessage(const Peer &from, const std::vector<uint8_t> &fields) {
  FieldReader f(fields);
  const size_t size = f.U16();
  const std::vector<uint8_t> id = f.Bytes(kRoomIdSize);
  const std::vector<uint8_t> s = f.Bytes(size);
  if (!f.ok()) return Refuse(from, "malformed");
  Room *room = RoomById(RoomId(id));
  if (!room || std::find(room->members.begin(), room->members.end(), from.uid) == room->members.end())
    return Refuse(from, "not a member of the room");
  // Incoming line: stamp, room, sender, two words, length, 8 reserved, data.
  if (1 + 2 + 33 + size > kMaxRecordLength) return Refuse(from, "line too long to relay");
  // One clock serves all rooms and is raised before use, so a later line always has a higher
  // stamp, which the unread count depends on. The text is kept in the clear to be scrambled anew
  // for each reader.
  ChatLine line{from.uid, ++clock_, Clear(from, s)};
  room->lines.push_back(line);
  room->readMark[from.uid] = line.stamp;  // the sender has read its own line
  // Position in the member list, matching the order of ids in the room details. New members are
  // added at the end, so earlier positions stay as they were.
  const uint8_t sender = uint8_t(std::find(room->members.begin(), room->members.end(), from.uid) - room->members.begin());
  // The sender is included and gets its own line back, which is how it learns the stamp.
  for (const std::string &m : room->members) {
    SendTo(m, word::kChatIncoming, [&](const Peer &p) {
      std::vector<uint8_t> b;
      U32At(b, line.stamp);
      PutRoom(b, room->id);
      b.push_back(sender);
      // History records put the line number and count in this word; a live line has neither and
      // sends 0.
      U16At(b, 0);
      U16At(b, uint16_t(line.data.size()));
      b.resize(b.size() + 8, 0);
      const std::vector<uint8_t> d = Scrambled(p, line.data);
      b.insert(b.end(), d.begin(), d.end());
      return b;
    });
  }
}

void FeatureDesk::OnChatStamp(const Peer &from, const std::vector<uint8_t> &fields) {
  FieldReader f(fields);
  const uint32_t stamp = f.U32();
  const std::vector<uint8_t> id = f.Bytes(kRoomIdSize);
  if (!f.ok()) return Refuse(from, "malformed");
  Room *room = RoomById(RoomId(id));
  if (!room || std::find(room->members.begin(), room->members.end(), from.uid) == room->members.end())
    return Refuse(from, "not a member of the room");
  // Taken as given, so the mark can move back as well as forward. The details sent next carry the
  // unread count for the new mark, and only to this user.
  room->readMark[from.uid] = stamp;
  SendRoomDetails(from, *room, 1, 1);
}

void FeatureDesk::OnChatMetadata(const Peer &from, const std::vector<uint8_t> &fields) {
  FieldReader f(fields);
  const size_t size = f.U16();
  const std::vector<uint8_t> id = f.Bytes(kRoomIdSize);
  const std::vector<uint8_t> s = f.Bytes(size);
  if (!f.ok()) return Refuse(from, "malformed");
  Room *room = RoomById(RoomId(id));
  if (!room || std::find(room->members.begin(), room->members.end(), from.uid) == room->members.end())
    return Refuse(from, "not a member of the room");
  const std::vector<uint8_t> clear = Clear(from, s);
  const std::string text = CutAtNul(clear.data(), clear.size());  // kept without its NUL
  // The room's details must stay within what every member accepts, or the update would cut
  // them all off: such metadata is refused and the old one kept.
  if (DetailsLength(*room, text.size()) > kMaxRecordLength) return Refuse(from, "metadata too long for the room");
  // Replaces the old metadata as a whole; an empty text clears it. Every registered member then
  // gets new details, the sender too, for whom they serve as the confirmation.
  room->metadata.assign(text.begin(), text.end());
  for (const std::string &m : room->members)
    if (std::optional<Peer> p = find_(m)) SendRoomDetails(*p, *room, 1, 1);
}

void FeatureDesk::OnChatHistory(const Peer &from, const std::vector<uint8_t> &fields) {
  FieldReader f(fields);
  const std::vector<uint8_t> id = f.Bytes(kRoomIdSize);
  const size_t first = f.U16();
  size_t count = f.U16();
  if (!f.ok()) return Refuse(from, "malformed");
  Room *room = RoomById(RoomId(id));
  if (!room || std::find(room->members.begin(), room->members.end(), from.uid) == room->members.end())
    return Refuse(from, "not a member of the room");
  // `first` counts from 0 at the oldest line. A start at or past the end gets no record, and the
  // check keeps the subtraction below from wrapping.
  if (first >= room->lines.size()) return;
  // A count of 0 asks for everything from `first`; one answer holds at most 255 lines.
  const size_t left = room->lines.size() - first;
  // With 300 lines, first 100 and count 0, all 200 remaining lines are sent; from first 0 the 300
  // are cut to 255, and the client has to ask again from 255.
  if (count == 0 || count > left) count = left;
  count = std::min(count, kHistoryMax);
  for (size_t i = 0; i < count; ++i) {
    const ChatLine &line = room->lines[first + i];
    const uint8_t sender =
        uint8_t(std::find(room->members.begin(), room->members.end(), line.sender) - room->members.begin());
    std::vector<uint8_t> b;
    U32At(b, line.stamp);
    PutRoom(b, room->id);
    b.push_back(sender);
    // The one-based line number is the low byte and the count the high byte, so the second of five
    // is 0x0502. The limit of 255 keeps both within their bytes.
    U16At(b, uint16_t((i + 1) | (count << 8)));
    U16At(b, uint16_t(line.data.size()));
    b.resize(b.size() + 8, 0);
    const std::vector<uint8_t> d = Scrambled(from, line.data);
    b.insert(b.end(), d.begin(), d.end());
    Send(from, word::kChatHistory, b);
  }
}

}  // namespace localservice
