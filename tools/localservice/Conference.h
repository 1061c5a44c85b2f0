// Conference room of the service: the control packets a conference client exchanges with the
// server, the participant list, acknowledgements and the server's own resends, the audio
// mix per listener and the forwarding of the speaker's video and everyone's passive stream.
//
// Pure logic on plain (unprotected) packets: the legs' transport (ICE-lite, DTLS, SRTP)
// lives in ConfServer. Time comes in as an argument; the owner serialises every call.
//
// Control packet: opcode(1) sequence(1) payload(0..254). Sequence 0 is never acknowledged.
//   client -> server 0x20..0x3F (0x3F acknowledges), server -> client 0x40..0x7F (0x7F acks).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace localservice::conf {

namespace op {
// From the client.
constexpr uint8_t kMultiplex = 0x20;
constexpr uint8_t kKeyFrame = 0x21;
constexpr uint8_t kVideoOn = 0x22;
constexpr uint8_t kVideoOff = 0x23;
constexpr uint8_t kHostless = 0x24;
constexpr uint8_t kMuteAll = 0x26;
constexpr uint8_t kUnmuteAll = 0x27;
constexpr uint8_t kMute = 0x2A;
constexpr uint8_t kUnmute = 0x2B;
constexpr uint8_t kRemove = 0x2E;
constexpr uint8_t kKeyFramePassive = 0x2F;
constexpr uint8_t kShareStart = 0x31;
constexpr uint8_t kShareStop = 0x32;
constexpr uint8_t kLockSpeaker = 0x35;
constexpr uint8_t kUnlockSpeaker = 0x36;
constexpr uint8_t kSwitchHost = 0x37;
constexpr uint8_t kRemoveAll = 0x38;
constexpr uint8_t kResetBwe = 0x39;
constexpr uint8_t kStartRecord = 0x3A;
constexpr uint8_t kRecordStop = 0x3B;
constexpr uint8_t kRecordPause = 0x3C;
constexpr uint8_t kRecordResume = 0x3D;
constexpr uint8_t kBookmark = 0x3E;
constexpr uint8_t kClientAck = 0x3F;
// From the server.
constexpr uint8_t kHello = 0x40;
constexpr uint8_t kParticipants = 0x41;
constexpr uint8_t kFloor = 0x42;
constexpr uint8_t kChange = 0x43;
constexpr uint8_t kSendKeyFrame = 0x45;
constexpr uint8_t kSendKeyFramePassive = 0x46;
constexpr uint8_t kShareStarted = 0x47;
constexpr uint8_t kShareStopped = 0x48;
constexpr uint8_t kRecordStarted = 0x50;
constexpr uint8_t kRecordStopped = 0x51;
constexpr uint8_t kRecordBookmarked = 0x52;
constexpr uint8_t kServerAck = 0x7F;
}  // namespace op

// Participant flags as the list and the change packets carry them.
namespace flag {
constexpr uint8_t kWebrtc = 0x01;
constexpr uint8_t kDeaf = 0x02;
constexpr uint8_t kMute = 0x04;
constexpr uint8_t kHost = 0x08;
constexpr uint8_t kVideo = 0x20;
constexpr uint8_t kTalking = 0x40;
constexpr uint8_t kLock = 0x80;
}  // namespace flag

constexpr size_t kMaxPayload = 254;
constexpr int kMaxParticipants = 4;
// The server resends an unacknowledged packet every 300 ms, 12 times at most.
constexpr int64_t kResendMs = 300;
constexpr int kMaxResends = 12;
// Outstanding packets per participant; a packet past this is dropped (noted).
constexpr size_t kMaxPending = 64;
// Packets kept per listener to answer its NACKs.
constexpr size_t kHistory = 256;
// A NACK is answered for its first 64 entries, and a kept packet goes again at most once in
// this long however often it is asked for: a small NACK must not bring megabytes.
constexpr size_t kMaxNackEntries = 64;
constexpr int64_t kNackResendGapMs = 100;

struct Packet {
  uint8_t opcode = 0;
  uint8_t seq = 0;
  std::vector<uint8_t> payload;
};
// A client packet: opcode 0x20..0x3F, at least opcode and sequence, payload at most 254.
bool ParseClientPacket(const uint8_t *data, size_t size, Packet *out);
// Any packet (server side too): the same checks without the opcode range.
bool ParsePacket(const uint8_t *data, size_t size, Packet *out);
std::vector<uint8_t> BuildPacket(uint8_t opcode, uint8_t seq, const std::vector<uint8_t> &payload = {});

// The multiplex description a client sends after the hello:
//   header(3), then elements type(2 LE) length(2 LE) value: 0xA5 uid, 0xA6 two bytes,
//   0xA9 conference number, 0xAA pid, 0xA8 mirror, 0xAB broadcast, 0xAC mcu, 0xAD call centre.
struct MultiplexSpec {
  uint8_t header[3] = {};
  std::string uid, conferenceNumber, pid;
  bool mirror = false, broadcast = false, mcu = false, callCentre = false;
};
// False when an element runs past the payload or the header bytes are missing; unknown
// elements are skipped.
bool ParseMultiplexSpec(const std::vector<uint8_t> &payload, MultiplexSpec *out);

// One participant of the list: index, flags, name length(2 LE), name, uid length(2 LE), uid.
struct ListEntry {
  uint8_t index = 0, flags = 0;
  std::string name, uid;
};
// The list payload: count, then the entries. Names are shortened (then uids) until it fits
// 254 bytes.
std::vector<uint8_t> BuildParticipantList(const std::vector<ListEntry> &entries);
bool ParseParticipantList(const std::vector<uint8_t> &payload, std::vector<ListEntry> *out);

// The streams of one leg: what the client sends (its audio, its main video, passive = video
// + 1) and what the server sends it (mixed audio, forwarded main video, passive video =
// video + 1, retransmissions = video + 2).
struct LegStreams {
  uint32_t clientAudio = 0, clientVideo = 0;
  uint32_t serverAudio = 0, serverVideo = 0;
};

// What the room sends, to the leg it names.
class RoomSink {
 public:
  virtual ~RoomSink() = default;
  virtual void SendControl(uint64_t leg, std::vector<uint8_t> packet) = 0;
  virtual void SendRtp(uint64_t leg, std::vector<uint8_t> packet) = 0;
  virtual void SendRtcp(uint64_t leg, std::vector<uint8_t> packet) = 0;
  // The host removed this participant: its call is to end.
  virtual void Evict(uint64_t leg) = 0;
  virtual void Note(uint64_t leg, const std::string &text) = 0;
};

// The picture sizes of a participant's key frames as they pass (0 until one did).
struct SeenVideo {
  int mainWidth = 0, mainHeight = 0, passiveWidth = 0, passiveHeight = 0;
};
// Width and height of a VP8 key frame that starts at `frame`; false for anything else.
bool Vp8KeyFrameSize(const uint8_t *frame, size_t size, int *width, int *height);

struct RoomStats {
  uint64_t controlIn = 0, refused = 0, duplicates = 0, acks = 0, resends = 0, givenUp = 0;
  uint64_t audioIn = 0, audioOut = 0, videoIn = 0, videoOut = 0, passiveOut = 0, nacksAnswered = 0;
  uint64_t keyFrameRequests = 0;
};

class Room {
 public:
  // A mirror room (a mirror test) takes one participant and sends it its own media back:
  // its audio in its mix, its main video as its main picture.
  explicit Room(RoomSink *sink, bool mirror = false);
  ~Room();
  Room(const Room &) = delete;
  Room &operator=(const Room &) = delete;

  // A participant's media is up: it gets its index and the hello; everyone the new list.
  // -1 when the room is full.
  int Join(uint64_t leg, const std::string &uid, const std::string &name, bool host, const LegStreams &streams,
           int64_t nowMs);
  // The participant is gone (hung up, vanished, evicted): the others get the new list.
  void Leave(uint64_t leg, int64_t nowMs);
  bool Empty() const { return parts_.empty(); }

  void OnControl(uint64_t leg, const uint8_t *data, size_t size, int64_t nowMs);
  // Unprotected RTP and RTCP from the leg.
  void OnRtp(uint64_t leg, const uint8_t *data, size_t size, int64_t nowMs);
  void OnRtcp(uint64_t leg, const uint8_t *data, size_t size, int64_t nowMs);
  // Every 20 ms: the audio mix, the speaker, resends.
  void Tick(int64_t nowMs);

  // ---- read by tests and the server's notes ----
  int IndexOf(uint64_t leg) const;
  int Speaker() const { return speaker_; }
  std::vector<ListEntry> List() const;
  std::vector<uint8_t> Floor() const;
  const RoomStats &Stats() const { return stats_; }
  // What key frames of the participant with `uid` showed; false without that participant.
  bool Seen(const std::string &uid, SeenVideo *out) const;
  // The multiplex description the leg's participant sent; false before one came.
  bool Described(uint64_t leg, MultiplexSpec *out) const;

 private:
  struct Participant;
  Participant *Find(uint64_t leg);
  Participant *ByIndex(int index);
  void Send(Participant &p, uint8_t opcode, std::vector<uint8_t> payload, int64_t nowMs, bool sequenced = true);
  void SendAll(uint8_t opcode, const std::vector<uint8_t> &payload, int64_t nowMs, const Participant *except = nullptr);
  void SendList(int64_t nowMs);
  void SendFloor(int64_t nowMs);
  void SendChange(const Participant &p, int64_t nowMs);
  void Handle(Participant &p, const Packet &pkt, int64_t nowMs);
  void SetSpeaker(int index, int64_t nowMs);
  void PickSpeaker(int64_t nowMs);
  void ForwardMain(Participant &from, const uint8_t *data, size_t size);
  void ForwardPassive(Participant &from, const uint8_t *data, size_t size);
  void AnswerNack(Participant &p, const uint8_t *fci, size_t count, int64_t nowMs);
  void Mix(int64_t nowMs);
  int MainSourceFor(const Participant &listener) const;

  RoomSink *sink_;
  const bool mirror_;
  std::vector<std::unique_ptr<Participant>> parts_;
  std::vector<int> floor_;  // indexes, the speaker first
  int speaker_ = -1;
  int locked_ = -1;
  int sharer_ = -1;
  std::string recordingId_;
  unsigned recordings_ = 0;
  int candidate_ = -1;  // a talker louder than the speaker, and for how many ticks
  int candidateTicks_ = 0;
  RoomStats stats_;
};

}  // namespace localservice::conf
