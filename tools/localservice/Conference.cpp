/*
 * Runs one conference room: it turns what a participant's leg sends into what the others receive,
 * all output going through the RoomSink. Control packets enter at OnControl, are acknowledged and
 * stripped of duplicates, and reach Handle, whose sequenced replies stay pending until
 * acknowledged. Audio is decoded on arrival into a queue per participant, which Tick mixes, while
 * video is forwarded at once with rewritten headers and kept for OnRtcp to resend. The order of
 * floor_ decides whose picture each listener gets as its main one. Tick must run once per 20 ms,
 * as each call takes one queued frame per talker. Nothing here locks, so callers must serialize
 * their calls.
 */
#include "localservice/Conference.h"

#include <opus.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace localservice::conf {

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms
// At 20 ms a frame this holds at most 120 ms of a talker's sound; beyond it the oldest frame is
// dropped, which bounds the delay after a burst.
constexpr size_t kAudioQueue = 6;
constexpr uint8_t kAudioPt = 111;
constexpr uint8_t kRtxPt = 97;
// A talker takes the floor when twice as loud as the speaker for this long.
constexpr int kSwitchTicks = 15;
// Shortest time between two listener-driven key-frame requests to the same source, so that many
// listeners asking together cost it one key frame.
constexpr int64_t kKeyFrameGapMs = 300;

uint16_t Rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Wr16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void Wr32(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v); }
// Lengths inside control payloads are little-endian, unlike the RTP fields above; only the low 16
// bits of the size are written.
void PutLe16(std::vector<uint8_t> &v, size_t n) { v.push_back(uint8_t(n)), v.push_back(uint8_t(n >> 8)); }

// Length of the RTP header (fixed part, CSRCs, extension); 0 when it does not fit.
size_t RtpHeaderSize(const uint8_t *d, size_t n) {
  if (n < 12 || (d[0] >> 6) != 2) return 0;
  // The low four bits count the CSRCs, four bytes each. With none, and an extension of one word,
  // the header is 12 + 4 + 4 = 20 bytes.
  size_t h = 12 + 4 * size_t(d[0] & 0x0F);
  if (d[0] & 0x10) {
    if (n < h + 4) return 0;
    // The extension's length field counts 32-bit words after its own four-byte head.
    h += 4 + 4 * size_t(Rd16(d + h + 2));
  }
  return h <= n ? h : 0;
}

}  // namespace

bool ParsePacket(const uint8_t *data, size_t size, Packet *out) {
  // The first test must come first: with fewer than two bytes the unsigned subtraction would wrap.
  // A refused packet leaves the output untouched.
  if (size < 2 || size - 2 > kMaxPayload) return false;
  out->opcode = data[0];
  out->seq = data[1];
  out->payload.assign(data + 2, data + size);
  return true;
}

bool ParseClientPacket(const uint8_t *data, size_t size, Packet *out) {
  if (size < 1 || data[0] < 0x20 || data[0] > 0x3F) return false;
  return ParsePacket(data, size, out);
}

std::vector<uint8_t> BuildPacket(uint8_t opcode, uint8_t seq, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> p{opcode, seq};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

bool ParseMultiplexSpec(const std::vector<uint8_t> &payload, MultiplexSpec *out) {
  if (payload.size() < 3) return false;
  MultiplexSpec m;
  std::memcpy(m.header, payload.data(), 3);
  size_t at = 3;
  while (at < payload.size()) {
    // The offset never passes the payload's end, so this subtraction cannot wrap, and testing what
    // remains avoids overflow in a sum.
    if (payload.size() - at < 4) return false;
    // Each item is a type, a length and that many bytes, both numbers little-endian: A5 00 03 00
    // followed by "bob" sets the uid to "bob" and moves on by 7.
    const uint16_t type = uint16_t(payload[at] | payload[at + 1] << 8);
    const size_t len = size_t(payload[at + 2] | payload[at + 3] << 8);
    at += 4;
    if (len > payload.size() - at) return false;
    const std::string text(reinterpret_cast<const char *>(payload.data() + at), len);
    switch (type) {
      case 0xA5: m.uid = text; break;
      case 0xA9: m.conferenceNumber = text; break;
      case 0xAA: m.pid = text; break;
      // For the flag types the item's mere presence counts; its value is skipped, whatever its
      // length.
      case 0xA8: m.mirror = true; break;
      case 0xAB: m.broadcast = true; break;
      case 0xAC: m.mcu = true; break;
      case 0xAD: m.callCentre = true; break;
      default: break;  // 0xA6 and anything newer
    }
    at += len;
  }
  *out = std::move(m);
  return true;
}

std::vector<uint8_t> BuildParticipantList(const std::vector<ListEntry> &entries) {
  // Works on a copy, so that shortening for the wire never cuts the names the room keeps.
  std::vector<ListEntry> e = entries;
  auto size = [&] {
    size_t n = 1;
    // The 6 bytes are the index, the flags and two 2-byte lengths; the 1 above is the leading
    // entry count.
    for (const auto &x : e) n += 6 + x.name.size() + x.uid.size();
    return n;
  };
  // Shorten the longest name (then the longest uid) a byte at a time until it fits.
  while (size() > kMaxPayload) {
    auto longest = [&](bool names) {
      ListEntry *best = nullptr;
      for (auto &x : e) {
        const size_t len = names ? x.name.size() : x.uid.size();
        // Empty strings are passed over, so a null result means nothing is left to shorten in that
        // column, and names are used up before any uid is touched.
        if (len && (!best || len > (names ? best->name.size() : best->uid.size()))) best = &x;
      }
      return best;
    };
    if (ListEntry *x = longest(true)) {
      x->name.pop_back();
    } else if (ListEntry *y = longest(false)) {
      y->uid.pop_back();
    } else {
      e.pop_back();  // more entries than fit: cannot happen with kMaxParticipants
    }
  }
  std::vector<uint8_t> out{uint8_t(e.size())};
  for (const auto &x : e) {
    out.push_back(x.index);
    out.push_back(x.flags);
    PutLe16(out, x.name.size());
    out.insert(out.end(), x.name.begin(), x.name.end());
    PutLe16(out, x.uid.size());
    out.insert(out.end(), x.uid.begin(), x.uid.end());
  }
  return out;
}

// The payload must be used up exactly. Bytes left after the last entry make the result false
// although the list has been filled in, so the result has to be checked before the list is used.
bool ParseParticipantList(const std::vector<uint8_t> &payload, std::vector<ListEntry> *out) {
  if (payload.empty()) return false;
  size_t at = 1;
  std::vector<ListEntry> list;
  auto text = [&](std::string *s) {
    if (payload.size() - at < 2) return false;
    const size_t len = size_t(payload[at] | payload[at + 1] << 8);
    at += 2;
    if (len > payload.size() - at) return false;
    s->assign(reinterpret_cast<const char *>(payload.data() + at), len);
    at += len;
    return true;
  };
  for (int i = 0; i < payload[0]; ++i) {
    ListEntry e;
    if (payload.size() - at < 2) return false;
    e.index = payload[at], e.flags = payload[at + 1];
    at += 2;
    if (!text(&e.name) || !text(&e.uid)) return false;
    list.push_back(std::move(e));
  }
  *out = std::move(list);
  return at == payload.size();
}

// The outputs are written only for a key frame, so a caller's stored size survives other packets.
// The low 14 bits of each field are the size and the top two a scaling hint: bytes 80 02 read as
// 0x0280, a width of 640.
bool Vp8KeyFrameSize(const uint8_t *f, size_t n, int *width, int *height) {
  // frame tag (3, bit 0 clear on key frames), start code 9D 01 2A, width (2 LE), height (2 LE)
  if (n < 10 || (f[0] & 1) != 0 || f[3] != 0x9D || f[4] != 0x01 || f[5] != 0x2A) return false;
  *width = (f[6] | f[7] << 8) & 0x3FFF;
  *height = (f[8] | f[9] << 8) & 0x3FFF;
  return true;
}

namespace {
// Length of the VP8 payload descriptor at `p`; 0 when it does not fit.
size_t Vp8DescriptorSize(const uint8_t *p, size_t n) {
  if (n < 1) return 0;
  // Without the extension bit the descriptor is this single byte.
  if (!(p[0] & 0x80)) return 1;
  if (n < 2) return 0;
  size_t d = 2;
  if (p[1] & 0x80) {
    if (n < 3) return 0;
    // The picture id takes two bytes when its own top bit is set, else one: 90 80 81 05 is a
    // descriptor of 4 bytes.
    d += (p[2] & 0x80) ? 2 : 1;
  }
  if (p[1] & 0x40) ++d;
  // The temporal layer and key index bits share one byte, so either or both add just one.
  if (p[1] & 0x30) ++d;
  return d <= n ? d : 0;
}
}  // namespace

// All the room keeps for one leg: its control window, its codecs and the running counters of the
// streams sent to it. It is held by unique_ptr, so its address stays good until Leave erases it.
struct Room::Participant {
  uint64_t leg = 0;
  int index = 0;
  std::string uid, name;
  uint8_t flags = 0;
  LegStreams s;
  // Control packets.
  uint8_t nextSeq = 1;
  // A sequenced packet awaiting its acknowledgement; the finished bytes are kept so that a resend
  // carries the same sequence number and the receiver can tell it is a repeat.
  struct Pending {
    std::vector<uint8_t> bytes;
    int64_t lastSent = 0;
    int resends = 0;
  };
  std::map<uint8_t, Pending> pending;
  // Sequence numbers already handled from this client; OnControl frees them again as the numbering
  // moves on.
  std::array<bool, 256> seen{};
  MultiplexSpec multiplex;
  bool described = false;  // a multiplex description came
  // Audio in: decoded frames waiting for the mix, and the talker's smoothed level.
  OpusDecoder *dec = nullptr;
  std::deque<std::array<int16_t, kFrame>> frames;
  // A running mean of absolute sample values, updated by Mix and compared by PickSpeaker.
  double level = 0;
  // Audio out.
  OpusEncoder *enc = nullptr;
  uint16_t audioSeq = 0;
  uint32_t audioTs = 0;
  // Main video out: the source whose packets are rewritten, and the offsets that keep the
  // sequence and the timestamp running across a switch.
  int mainFrom = -1;
  bool mainStarted = false;
  // The deltas are added to the source's numbers modulo their width; the last values sent are
  // where a new source has to continue.
  uint16_t seqDelta = 0, lastSeq = 0;
  uint32_t tsDelta = 0, lastTs = 0;
  uint16_t passiveSeq = 0, rtxSeq = 0;
  // Packets as sent to this listener, at their rewritten sequence number modulo kHistory; a newer
  // packet overwrites the older one in its slot.
  std::vector<std::vector<uint8_t>> history = std::vector<std::vector<uint8_t>>(kHistory);
  std::vector<int64_t> resentMs = std::vector<int64_t>(kHistory, -1000000);  // per history entry
  // Starts far in the past so that the first request is not held back by the minimum gap.
  int64_t lastKeyFrameAsked = -1000000;
  int64_t lastPassiveAsked = -1000000;
  SeenVideo video;
  bool passiveFrameStarts = true;  // the next passive packet begins a frame

  ~Participant() {
    if (dec) opus_decoder_destroy(dec);
    if (enc) opus_encoder_destroy(enc);
  }
};

Room::Room(RoomSink *sink, bool mirror) : sink_(sink), mirror_(mirror) {}
// Defined here because destroying the participants needs their complete type.
Room::~Room() = default;

Room::Participant *Room::Find(uint64_t leg) {
  for (auto &p : parts_)
    if (p->leg == leg) return p.get();
  return nullptr;
}

// Index -1 matches nobody, so a caller can pass the "no source" answer of MainSourceFor straight
// in and test for null.
Room::Participant *Room::ByIndex(int index) {
  for (auto &p : parts_)
    if (p->index == index) return p.get();
  return nullptr;
}

int Room::IndexOf(uint64_t leg) const {
  for (auto &p : parts_)
    if (p->leg == leg) return p->index;
  return -1;
}

std::vector<ListEntry> Room::List() const {
  std::vector<ListEntry> out;
  for (auto &p : parts_) out.push_back({uint8_t(p->index), p->flags, p->name, p->uid});
  return out;
}

bool Room::Seen(const std::string &uid, SeenVideo *out) const {
  for (auto &p : parts_) {
    if (p->uid == uid) {
      *out = p->video;
      return true;
    }
  }
  return false;
}

bool Room::Described(uint64_t leg, MultiplexSpec *out) const {
  for (auto &p : parts_) {
    if (p->leg == leg && p->described) {
      *out = p->multiplex;
      return true;
    }
  }
  return false;
}

// The indices in floor order, the current speaker first.
std::vector<uint8_t> Room::Floor() const {
  std::vector<uint8_t> f;
  for (int i : floor_) f.push_back(uint8_t(i));
  return f;
}

int Room::Join(uint64_t leg, const std::string &uid, const std::string &name, bool host, const LegStreams &streams,
               int64_t nowMs) {
  // A leg can join only once, and a mirror room holds a single participant.
  if (Find(leg) || int(parts_.size()) >= (mirror_ ? 1 : kMaxParticipants)) return -1;
  // The lowest free index is taken, so one who left frees its number: with 0 and 2 present the
  // next to join becomes 1.
  int index = 0;
  while (ByIndex(index)) ++index;
  auto p = std::make_unique<Participant>();
  p->leg = leg;
  p->index = index;
  p->uid = uid;
  p->name = name.empty() ? uid : name;
  p->s = streams;
  // One host per room: a second caller of the host's number joins as an attendee.
  bool hosted = false;
  for (auto &o : parts_) hosted = hosted || (o->flags & flag::kHost);
  if (host && hosted) sink_->Note(leg, "conference: the room has a host already; " + uid + " attends");
  // Every caller is a desktop client: the browser bit stays clear (clients show a browser
  // participant's speaker tile as its avatar and send shares to it as pictures).
  p->flags = flag::kVideo | (host && !hosted ? flag::kHost : 0);
  // A codec that cannot be created is left null and the join goes on; OnRtp then skips decoding
  // for this participant, or Mix skips sending to it.
  int err = 0;
  p->dec = opus_decoder_create(kRate, 1, &err);
  p->enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (p->enc) opus_encoder_ctl(p->enc, OPUS_SET_BITRATE(32000));
  // The leg's stream counters start anywhere, as any RTP sender's do.
  p->audioSeq = uint16_t(streams.serverAudio * 2654435761u >> 16);
  p->audioTs = streams.serverAudio * 40503u;
  // Taken before the move empties the pointer; the object itself does not move.
  Participant &ref = *p;
  parts_.push_back(std::move(p));
  floor_.push_back(index);
  // The newcomer learns its own index first, so it can find itself in the list and the floor that
  // follow.
  Send(ref, op::kHello, {uint8_t(index)}, nowMs);
  sink_->Note(leg, "conference: " + uid + " joined as participant " + std::to_string(index));
  // The first to join speaks at once. Its index is then the only one in floor_, which keeps the
  // rule that the speaker is the front of the floor.
  if (speaker_ < 0) speaker_ = index;
  SendList(nowMs);
  SendFloor(nowMs);
  return index;
}

void Room::Leave(uint64_t leg, int64_t nowMs) {
  auto it = std::find_if(parts_.begin(), parts_.end(), [&](auto &p) { return p->leg == leg; });
  if (it == parts_.end()) return;
  // Index and host flag are copied out because the erase below destroys the participant. Being
  // erased first, it also gets none of the messages sent from here on.
  const int index = (*it)->index;
  const bool wasHost = (*it)->flags & flag::kHost;
  parts_.erase(it);
  floor_.erase(std::remove(floor_.begin(), floor_.end(), index), floor_.end());
  if (locked_ == index) locked_ = -1;
  if (sharer_ == index) {
    sharer_ = -1;
    SendAll(op::kShareStopped, {uint8_t(index)}, nowMs);
  }
  // The one who spoke before is next on the floor and takes over; an empty room has speaker -1.
  if (speaker_ == index) speaker_ = floor_.empty() ? -1 : floor_.front();
  // A room never stays without a host while someone is left: the longest present takes it.
  if (wasHost && !parts_.empty()) parts_.front()->flags |= flag::kHost;
  // The index may be given to a later participant. Were it kept here, ForwardMain would take the
  // newcomer for the same source and apply the old offsets to its unrelated numbering.
  for (auto &p : parts_) {
    if (p->mainFrom == index) p->mainFrom = -1;
  }
  // The whole list is sent rather than a change, as it carries both the departure and a possible
  // new host.
  SendList(nowMs);
  SendFloor(nowMs);
  if (speaker_ >= 0)
    if (Participant *s = ByIndex(speaker_)) Send(*s, op::kSendKeyFrame, {}, nowMs);
}

// Sends one control packet to one participant. A sequenced one is remembered until OnControl sees
// its acknowledgement or Tick gives it up; an unsequenced one carries number 0 and is sent once.
// Payloads beyond kMaxPayload are cut.
void Room::Send(Participant &p, uint8_t opcode, std::vector<uint8_t> payload, int64_t nowMs, bool sequenced) {
  if (payload.size() > kMaxPayload) payload.resize(kMaxPayload);
  if (!sequenced) {
    sink_->SendControl(p.leg, BuildPacket(opcode, 0, payload));
    return;
  }
  // A client that stops acknowledging cannot make the room hold more than this; the refused packet
  // uses up no sequence number.
  if (p.pending.size() >= kMaxPending) {
    sink_->Note(p.leg, "conference: too many packets unacknowledged, dropped opcode " + std::to_string(opcode));
    return;
  }
  const uint8_t seq = p.nextSeq;
  // Wraps from 255 to 1, because 0 marks a packet that wants no acknowledgement.
  p.nextSeq = uint8_t(p.nextSeq == 255 ? 1 : p.nextSeq + 1);
  std::vector<uint8_t> bytes = BuildPacket(opcode, seq, payload);
  p.pending[seq] = {bytes, nowMs, 0};
  sink_->SendControl(p.leg, std::move(bytes));
}

// Each recipient gets its own sequence number and pending entry, so one slow client does not hold
// up the others.
void Room::SendAll(uint8_t opcode, const std::vector<uint8_t> &payload, int64_t nowMs, const Participant *except) {
  for (auto &p : parts_)
    if (p.get() != except) Send(*p, opcode, payload, nowMs);
}

void Room::SendList(int64_t nowMs) {
  const std::vector<uint8_t> list = BuildParticipantList(List());
  SendAll(op::kParticipants, list, nowMs);
}

void Room::SendFloor(int64_t nowMs) { SendAll(op::kFloor, Floor(), nowMs); }

void Room::SendChange(const Participant &p, int64_t nowMs) {
  SendAll(op::kChange, {uint8_t(p.index), p.flags}, nowMs);
}

void Room::OnControl(uint64_t leg, const uint8_t *data, size_t size, int64_t nowMs) {
  Participant *p = Find(leg);
  if (!p) return;
  ++stats_.controlIn;
  Packet pkt;
  if (!ParseClientPacket(data, size, &pkt)) {
    ++stats_.refused;
    sink_->Note(leg, "conference: malformed control packet of " + std::to_string(size) + " bytes");
    return;
  }
  if (pkt.opcode == op::kClientAck) {
    // An acknowledgement is never acknowledged itself. A second one for the same number finds
    // nothing to erase and is only noted.
    if (p->pending.erase(pkt.seq)) {
      ++stats_.acks;
    } else {
      sink_->Note(leg, "conference: ack for no packet, seq " + std::to_string(pkt.seq));
    }
    return;
  }
  if (pkt.seq != 0) {
    // Acknowledged before the duplicate test: a repeat usually means the first acknowledgement was
    // lost, and without another the client would go on resending.
    sink_->SendControl(leg, BuildPacket(op::kServerAck, pkt.seq));
    // Acknowledged again, handled once; the number is free again 64 numbers later.
    if (p->seen[pkt.seq]) {
      ++stats_.duplicates;
      return;
    }
    p->seen[pkt.seq] = true;
    // The window slides by clearing the number 64 ahead, modulo 256: handling 10 frees 74, and 10
    // itself is freed when 202 arrives.
    p->seen[uint8_t(pkt.seq + 64)] = false;
  }
  Handle(*p, pkt, nowMs);
}

void Room::Handle(Participant &p, const Packet &pkt, int64_t nowMs) {
  const auto &pl = pkt.payload;
  const bool host = p.flags & flag::kHost;
  // Counts and notes each refusal, so it is called once per control and before anything is
  // changed.
  auto hostOnly = [&] {
    if (host) return true;
    ++stats_.refused;
    sink_->Note(p.leg, "conference: host control " + std::to_string(pkt.opcode) + " from a participant who is not host, refused");
    return false;
  };
  // The participant a control names; null (noted) when none has that index.
  auto target = [&]() -> Participant * {
    Participant *t = pl.empty() ? nullptr : ByIndex(pl[0]);
    if (!t) {
      ++stats_.refused;
      sink_->Note(p.leg, "conference: control " + std::to_string(pkt.opcode) + " names no participant");
    }
    return t;
  };
  switch (pkt.opcode) {
    case op::kMultiplex: {
      MultiplexSpec m;
      if (!ParseMultiplexSpec(pl, &m)) {
        ++stats_.refused;
        sink_->Note(p.leg, "conference: malformed multiplex description");
        return;
      }
      // The participant is who its registration says, whatever uid its multiplex description names.
      if (m.uid != p.uid) sink_->Note(p.leg, "conference: multiplex description names another uid, kept " + p.uid);
      p.multiplex = m;
      p.described = true;
      if (mirror_ && !m.mirror) sink_->Note(p.leg, "conference: multiplex description of a mirror test without the mirror flag");
      // Whatever was sent before the client was ready, it has the room's state now.
      Send(p, op::kParticipants, BuildParticipantList(List()), nowMs);
      Send(p, op::kFloor, Floor(), nowMs);
      return;
    }
    case op::kKeyFrame: {
      const int from = MainSourceFor(p);
      // The request goes to the source of the asker's main picture. The gap is kept per source and
      // shared with OnRtcp: requests at 1000, 1100 and 1300 ms send the first and the third.
      if (Participant *src = ByIndex(from); src && nowMs - src->lastKeyFrameAsked >= kKeyFrameGapMs) {
        src->lastKeyFrameAsked = nowMs;
        ++stats_.keyFrameRequests;
        Send(*src, op::kSendKeyFrame, {}, nowMs);
      }
      return;
    }
    case op::kKeyFramePassive: {
      Participant *src = target();
      // Passive streams have their own clock, so a main key-frame request does not suppress one
      // for the small picture.
      if (src && src != &p && nowMs - src->lastPassiveAsked >= kKeyFrameGapMs) {
        src->lastPassiveAsked = nowMs;
        ++stats_.keyFrameRequests;
        Send(*src, op::kSendKeyFramePassive, {}, nowMs);
      }
      return;
    }
    case op::kVideoOn:
    case op::kVideoOff:
      p.flags = pkt.opcode == op::kVideoOn ? (p.flags | flag::kVideo) : (p.flags & ~flag::kVideo);
      SendChange(p, nowMs);
      return;
    case op::kMuteAll:
    case op::kUnmuteAll:
      if (!hostOnly()) return;
      for (auto &o : parts_) {
        // The host who mutes the room stays as it was.
        if (o.get() == &p) continue;
        o->flags = pkt.opcode == op::kMuteAll ? (o->flags | flag::kMute) : (o->flags & ~flag::kMute);
        SendChange(*o, nowMs);
      }
      return;
    case op::kMute:
    case op::kUnmute:
      if (!hostOnly()) return;
      if (Participant *t = target()) {
        t->flags = pkt.opcode == op::kMute ? (t->flags | flag::kMute) : (t->flags & ~flag::kMute);
        SendChange(*t, nowMs);
      }
      return;
    case op::kRemove:
      if (!hostOnly()) return;
      if (Participant *t = target(); t && t != &p) sink_->Evict(t->leg);
      return;
    case op::kRemoveAll:
      if (!hostOnly()) return;
      // Only asks for the evictions; the participants stay until Leave is called for them. The
      // sink must not call Leave from within Evict, since this loop is still walking parts_.
      for (auto &o : parts_)
        if (o.get() != &p) sink_->Evict(o->leg);
      return;
    case op::kLockSpeaker:
    case op::kUnlockSpeaker:
      if (!hostOnly()) return;
      if (Participant *t = target()) {
        const bool lock = pkt.opcode == op::kLockSpeaker;
        // At most one participant holds the lock, so it is taken from everyone first. The target's
        // change is sent once below, with its final flags.
        for (auto &o : parts_) {
          if (o->flags & flag::kLock) {
            o->flags &= ~flag::kLock;
            if (o.get() != t) SendChange(*o, nowMs);
          }
        }
        locked_ = lock ? t->index : -1;
        if (lock) t->flags |= flag::kLock;
        SendChange(*t, nowMs);
        // Switches now instead of waiting for the next Tick to enforce the lock.
        if (lock) SetSpeaker(t->index, nowMs);
      }
      return;
    case op::kSwitchHost: {
      // 0xAA: the host hands the room to the participant named; 0xBB answers a request.
      if (pl.size() < 2 || pl[0] != 0xAA) return;
      if (!hostOnly()) return;
      // The index is the second byte here, which is why the target helper, reading the first, is
      // not used.
      Participant *t = ByIndex(pl[1]);
      if (!t || t == &p) return;
      // Both flags change before either message goes out, so the room keeps exactly one host.
      p.flags &= ~flag::kHost;
      t->flags |= flag::kHost;
      SendChange(p, nowMs);
      SendChange(*t, nowMs);
      return;
    }
    case op::kShareStart:
      // One share at a time: the earlier sharer is announced as stopped before the new one starts.
      // The same sharer starting again only repeats the announcement.
      if (sharer_ >= 0 && sharer_ != p.index) SendAll(op::kShareStopped, {uint8_t(sharer_)}, nowMs);
      sharer_ = p.index;
      SendAll(op::kShareStarted, {uint8_t(p.index), 0}, nowMs);
      return;
    case op::kShareStop:
      if (sharer_ != p.index) return;
      sharer_ = -1;
      SendAll(op::kShareStopped, {uint8_t(p.index)}, nowMs);
      return;
    case op::kStartRecord:
    case op::kRecordResume: {
      if (!hostOnly()) return;
      if (pkt.opcode == op::kStartRecord) {
        // mode(1) length(2 LE, with the NUL) url with its NUL
        if (pl.size() < 4 || size_t(pl[1] | pl[2] << 8) != pl.size() - 3 || pl.back() != 0) {
          ++stats_.refused;
          sink_->Note(p.leg, "conference: malformed start-record command");
          return;
        }
        recordingId_ = "rec-" + std::to_string(++recordings_);
      } else if (recordingId_.empty()) {
        // A resume without a recording does nothing; with one, the same id is announced again.
        return;
      }
      // type 0xA7 (2 LE), length (2 LE), the recording id
      std::vector<uint8_t> v(4 + recordingId_.size());
      // For "rec-1" the payload is A7 00 05 00 and then the five characters; the vector's zero
      // fill supplies the second byte.
      v[0] = 0xA7, v[2] = uint8_t(recordingId_.size()), v[3] = uint8_t(recordingId_.size() >> 8);
      std::memcpy(v.data() + 4, recordingId_.data(), recordingId_.size());
      SendAll(op::kRecordStarted, v, nowMs);
      return;
    }
    case op::kRecordStop:
    case op::kRecordPause: {
      if (!hostOnly() || recordingId_.empty()) return;
      const std::string text = pkt.opcode == op::kRecordPause ? "pause" : "stop";
      std::vector<uint8_t> v(2 + text.size(), 0);
      std::memcpy(v.data() + 2, text.data(), text.size());
      // A stop forgets the id, so a later pause or resume has no effect, while a pause keeps it
      // for the resume.
      if (pkt.opcode == op::kRecordStop) recordingId_.clear();
      SendAll(op::kRecordStopped, v, nowMs);
      return;
    }
    case op::kBookmark:
      if (!hostOnly()) return;
      SendAll(op::kRecordBookmarked, pl, nowMs);
      return;
    case op::kResetBwe:
    case op::kHostless:
    default:
      sink_->Note(p.leg, "conference: control " + std::to_string(pkt.opcode) + " noted");
      return;
  }
}

// The listener's main picture: the speaker's, or for the speaker the one before; in a mirror
// room its own.
int Room::MainSourceFor(const Participant &listener) const {
  // With the floor 2, 0, 1 everyone sees 2, and 2 itself sees 0. Someone alone in an ordinary room
  // has no source and gets -1.
  for (int i : floor_)
    if (i != listener.index || mirror_) return i;
  return -1;
}

void Room::SetSpeaker(int index, int64_t nowMs) {
  if (index == speaker_) return;
  speaker_ = index;
  // Moves the index to the front and keeps the order of the rest: 0, 1, 2 becomes 2, 0, 1 when 2
  // speaks, so the previous speaker is next in line.
  floor_.erase(std::remove(floor_.begin(), floor_.end(), index), floor_.end());
  floor_.insert(floor_.begin(), index);
  SendFloor(nowMs);
  // The new main picture starts at a key frame.
  if (Participant *s = ByIndex(index)) {
    // Stamped so that the listeners' own requests right after the switch do not ask for a second
    // key frame.
    s->lastKeyFrameAsked = nowMs;
    Send(*s, op::kSendKeyFrame, {}, nowMs);
  }
}

void Room::OnRtp(uint64_t leg, const uint8_t *data, size_t size, int64_t nowMs) {
  (void)nowMs;
  Participant *p = Find(leg);
  const size_t h = RtpHeaderSize(data, size);
  // A packet from an unknown leg or with a broken header is dropped, and so, further down, is one
  // whose SSRC is none of the leg's announced streams.
  if (!p || h == 0) return;
  const uint32_t ssrc = Rd32(data + 8);
  if (ssrc == p->s.clientAudio) {
    ++stats_.audioIn;
    if (!p->dec) return;
    std::array<int16_t, kFrame> pcm{};
    const int n = opus_decode(p->dec, data + h, int(size - h), pcm.data(), kFrame, 0);
    // Errors come back negative, and other frame lengths are refused too, because Mix adds up
    // exactly one 20 ms frame per talker.
    if (n != kFrame) return;
    p->frames.push_back(pcm);
    if (p->frames.size() > kAudioQueue) p->frames.pop_front();
  } else if (ssrc == p->s.clientVideo) {
    ++stats_.videoIn;
    // A first packet (S bit) of a key frame tells the picture's size.
    const size_t d = Vp8DescriptorSize(data + h, size - h);
    if (d && (data[h] & 0x10)) Vp8KeyFrameSize(data + h + d, size - h - d, &p->video.mainWidth, &p->video.mainHeight);
    ForwardMain(*p, data, size);
  } else if (ssrc == p->s.clientVideo + 1) {
    ++stats_.videoIn;
    // 0xC1, the sender's index, the more-bit; then the frame's bytes.
    if (size - h >= 3) {
      if (p->passiveFrameStarts)
        Vp8KeyFrameSize(data + h + 3, size - h - 3, &p->video.passiveWidth, &p->video.passiveHeight);
      // A clear top bit in the third byte ends the frame, so the next packet starts one and may
      // hold a key frame's header.
      p->passiveFrameStarts = !(data[h + 2] & 0x80);
    }
    ForwardPassive(*p, data, size);
  }
}

// Sends the source's packet to each listener whose main picture it is, with sequence number,
// timestamp and SSRC rewritten so that the listener sees one unbroken stream whoever speaks.
void Room::ForwardMain(Participant &from, const uint8_t *data, size_t size) {
  const uint16_t inSeq = Rd16(data + 2);
  const uint32_t inTs = Rd32(data + 4);
  for (auto &lp : parts_) {
    Participant &l = *lp;
    if ((&l == &from && !mirror_) || MainSourceFor(l) != from.index) continue;
    if (l.mainFrom != from.index) {
      // A switch: the listener's stream runs on from where it was, one frame later.
      if (l.mainStarted) {
        // After sending 500, a new source at 9000 gives the delta 501 - 9000 = 57037 modulo 65536,
        // so its packet goes out as 501. The 3000 ticks are one frame of 30 per second on the 90
        // kHz video clock.
        l.seqDelta = uint16_t(l.lastSeq + 1 - inSeq);
        l.tsDelta = l.lastTs + 3000 - inTs;
      } else {
        // The first packet starts at a number derived from the listener's SSRC, and the source's
        // timestamps pass through unchanged.
        l.seqDelta = uint16_t(l.s.serverVideo * 40503u - inSeq);
        l.tsDelta = 0;
      }
      l.mainFrom = from.index;
    }
    std::vector<uint8_t> out(data, data + size);
    const uint16_t seq = uint16_t(inSeq + l.seqDelta);
    const uint32_t ts = inTs + l.tsDelta;
    Wr16(out.data() + 2, seq);
    Wr32(out.data() + 4, ts);
    Wr32(out.data() + 8, l.s.serverVideo);
    // The signed 16-bit difference keeps the order across the wrap, 0 counting as one after 65535.
    // A late packet is still forwarded but does not pull back the point where a switch continues.
    if (!l.mainStarted || int16_t(seq - l.lastSeq) > 0) {
      l.lastSeq = seq;
      l.lastTs = ts;
    }
    l.mainStarted = true;
    // Stored after rewriting, since a listener's NACK names the numbers it was sent, and before
    // the buffer is moved away.
    l.history[seq % kHistory] = out;
    l.resentMs[seq % kHistory] = -1000000;
    ++stats_.videoOut;
    sink_->SendRtp(l.leg, std::move(out));
  }
}

void Room::ForwardPassive(Participant &from, const uint8_t *data, size_t size) {
  for (auto &lp : parts_) {
    Participant &l = *lp;
    // The listener's main picture comes whole on its main stream; a second, smaller copy
    // would find no decoder there.
    if (&l == &from || MainSourceFor(l) == from.index) continue;
    std::vector<uint8_t> out(data, data + size);
    // One counter per listener runs over the packets of all passive sources, whose timestamps stay
    // as they came. These packets are not kept, so they cannot be resent.
    Wr16(out.data() + 2, l.passiveSeq++);
    Wr32(out.data() + 8, l.s.serverVideo + 1);
    ++stats_.passiveOut;
    sink_->SendRtp(l.leg, std::move(out));
  }
}

void Room::OnRtcp(uint64_t leg, const uint8_t *data, size_t size, int64_t nowMs) {
  Participant *p = Find(leg);
  if (!p) return;
  size_t at = 0;
  // Walks a compound packet. Each part is checked to fit before the offset advances, so the
  // remaining size never wraps.
  while (size - at >= 8) {
    const uint8_t *r = data + at;
    // The length field counts 32-bit words less one, so 7 means 32 bytes.
    const size_t len = (size_t(Rd16(r + 2)) + 1) * 4;
    if ((r[0] >> 6) != 2 || len > size - at) return;
    const uint8_t fmt = r[0] & 0x1F, pt = r[1];
    // Feedback parts need 12 bytes before the media SSRC can be read; other types are stepped
    // over.
    if (len >= 12 && (pt == 205 || pt == 206)) {
      const uint32_t media = Rd32(r + 8);
      if (pt == 205 && fmt == 1 && media == p->s.serverVideo) {
        AnswerNack(*p, r + 12, (len - 12) / 4, nowMs);
      } else if (pt == 206 && (fmt == 1 || fmt == 4)) {
        // PLI or FIR for the picture this listener sees: its source makes a key frame.
        if (Participant *src = ByIndex(MainSourceFor(*p)); src && nowMs - src->lastKeyFrameAsked >= kKeyFrameGapMs) {
          src->lastKeyFrameAsked = nowMs;
          ++stats_.keyFrameRequests;
          Send(*src, op::kSendKeyFrame, {}, nowMs);
        }
      }
    }
    at += len;
  }
}

// Each lost packet still in the history goes again on the retransmission stream: the
// original sequence number first, then the payload; once per gap, from the first entries.
void Room::AnswerNack(Participant &p, const uint8_t *fci, size_t count, int64_t nowMs) {
  // Bounds the work and the packets that a single NACK can cause.
  count = std::min(count, kMaxNackEntries);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t pid = Rd16(fci + 4 * i);
    const uint16_t blp = Rd16(fci + 4 * i + 2);
    // Bit -1 stands for the named packet itself, and bit n for the one n + 1 after it: 100 with
    // the mask 0x0005 asks for 100, 101 and 103.
    for (int bit = -1; bit < 16; ++bit) {
      if (bit >= 0 && !(blp & (1u << bit))) continue;
      const uint16_t seq = uint16_t(pid + 1 + bit);
      const std::vector<uint8_t> &orig = p.history[seq % kHistory];
      const size_t h = RtpHeaderSize(orig.data(), orig.size());
      // An empty slot has no valid header, and a slot used again holds another number; either way
      // the packet is gone and nothing is sent.
      if (h == 0 || Rd16(orig.data() + 2) != seq) continue;
      int64_t &resent = p.resentMs[seq % kHistory];
      if (nowMs - resent < kNackResendGapMs) continue;
      resent = nowMs;
      std::vector<uint8_t> rtx(orig.begin(), orig.begin() + long(h));
      // Keeps the marker bit and replaces only the payload type; the copied timestamp stays that
      // of the original.
      rtx[1] = uint8_t((rtx[1] & 0x80) | kRtxPt);
      Wr16(rtx.data() + 2, p.rtxSeq++);
      Wr32(rtx.data() + 8, p.s.serverVideo + 2);
      rtx.push_back(uint8_t(seq >> 8));
      rtx.push_back(uint8_t(seq));
      rtx.insert(rtx.end(), orig.begin() + long(h), orig.end());
      ++stats_.nacksAnswered;
      sink_->SendRtp(p.leg, std::move(rtx));
    }
  }
}

void Room::Tick(int64_t nowMs) {
  // Resends: every 300 ms, at most 12 times, then the packet is given up.
  for (auto &p : parts_) {
    for (auto it = p->pending.begin(); it != p->pending.end();) {
      auto &pend = it->second;
      if (nowMs - pend.lastSent < kResendMs) {
        ++it;
        continue;
      }
      // The last resend comes about 3.6 s after the first sending, and the packet is dropped one
      // interval later, which frees its place in the pending limit.
      if (pend.resends >= kMaxResends) {
        ++stats_.givenUp;
        sink_->Note(p->leg, "conference: gave up packet seq " + std::to_string(it->first));
        it = p->pending.erase(it);
        continue;
      }
      ++pend.resends;
      pend.lastSent = nowMs;
      ++stats_.resends;
      sink_->SendControl(p->leg, pend.bytes);
      ++it;
    }
  }
  // Mixing comes first because it updates the levels that PickSpeaker compares.
  Mix(nowMs);
  PickSpeaker(nowMs);
}

void Room::Mix(int64_t nowMs) {
  (void)nowMs;
  if (parts_.size() < 2 && !mirror_) {
    // Nobody is there to hear it, and kept frames would reach the next to join as old sound.
    for (auto &p : parts_) p->frames.clear();
    return;
  }
  // One frame of each talker (silence when none came), muted ones left out.
  std::vector<std::array<int16_t, kFrame>> in(parts_.size());
  std::vector<bool> has(parts_.size(), false);
  for (size_t i = 0; i < parts_.size(); ++i) {
    Participant &p = *parts_[i];
    if (p.frames.empty()) {
      // A talker whose packets stop fades instead of keeping its last level: 1000 falls to 512 in
      // three ticks.
      p.level *= 0.8;
      continue;
    }
    in[i] = p.frames.front();
    p.frames.pop_front();
    double sum = 0;
    for (int16_t s : in[i]) sum += std::abs(int(s));
    p.level = 0.8 * p.level + 0.2 * (sum / kFrame);
    // A muted talker's frame is still taken and measured, so its queue does not hold old sound
    // when it is unmuted.
    has[i] = !(p.flags & flag::kMute);
  }
  for (size_t l = 0; l < parts_.size(); ++l) {
    Participant &lis = *parts_[l];
    std::array<int16_t, kFrame> out{};
    bool any = false;
    for (size_t i = 0; i < parts_.size(); ++i) {
      // Listeners do not hear themselves, so each one needs a sum and an encoding of its own; a
      // mirror room returns the own voice on purpose.
      if ((i == l && !mirror_) || !has[i]) continue;
      any = true;
      // Clamped after each talker, so loud sums flatten instead of wrapping: 30000 plus 10000
      // gives 32767.
      for (int k = 0; k < kFrame; ++k)
        out[size_t(k)] = int16_t(std::clamp(int(out[size_t(k)]) + in[i][size_t(k)], -32768, 32767));
    }
    (void)any;  // silence is sent too: the listener's audio keeps its clock
    if (!lis.enc) continue;
    // Room for the RTP header and up to 400 bytes of Opus; at 32000 bits per second a 20 ms frame
    // averages 80.
    std::vector<uint8_t> pkt(12 + 400);
    const int n = opus_encode(lis.enc, out.data(), kFrame, pkt.data() + 12, 400);
    if (n <= 0) continue;
    pkt.resize(12 + size_t(n));
    pkt[0] = 0x80;
    pkt[1] = kAudioPt;
    Wr16(pkt.data() + 2, lis.audioSeq++);
    Wr32(pkt.data() + 4, lis.audioTs);
    // The RTP clock counts samples, 960 per frame, and moves on in silence as well.
    lis.audioTs += kFrame;
    Wr32(pkt.data() + 8, lis.s.serverAudio);
    ++stats_.audioOut;
    sink_->SendRtp(lis.leg, std::move(pkt));
  }
}

void Room::PickSpeaker(int64_t nowMs) {
  if (locked_ >= 0) {
    // Brings the floor back to the locked participant, whatever the levels are.
    if (speaker_ != locked_) SetSpeaker(locked_, nowMs);
    return;
  }
  Participant *cur = ByIndex(speaker_);
  Participant *loud = nullptr;
  for (auto &p : parts_)
    if (!(p->flags & flag::kMute) && (!loud || p->level > loud->level)) loud = p.get();
  if (!loud || loud == cur) {
    candidateTicks_ = 0;
    return;
  }
  const double curLevel = cur ? cur->level : 0;
  // The fixed margin keeps faint noise from taking a quiet floor: against a speaker at 200 a
  // talker must exceed 500.
  if (loud->level > 2 * curLevel + 100) {
    // Another challenger starts its own count, so the 15 ticks, 300 ms, must belong to one
    // participant without a break.
    if (candidate_ != loud->index) candidate_ = loud->index, candidateTicks_ = 0;
    if (++candidateTicks_ >= kSwitchTicks) {
      candidateTicks_ = 0;
      SetSpeaker(loud->index, nowMs);
    }
  } else {
    candidateTicks_ = 0;
  }
}

}  // namespace localservice::conf
