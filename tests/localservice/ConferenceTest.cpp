// The conference room on simulated time, with scripted participants of the test's own: the
// control packets and their acknowledgements, the host's controls, the audio mix (tones found
// by a Goertzel filter in what a listener gets), the speaker's video with its rewrite on a
// switch, the passive streams, NACK and FIR, a participant vanishing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <opus.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "localservice/ConfServer.h"
#include "localservice/Conference.h"

namespace localservice::conf {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- packet codecs ----

TEST(ConfPacket, ClientPacketLimits) {
  // A client packet needs at least two bytes, opcode then sequence number, so one byte alone is
  // refused while two with no payload pass. The opcode rows sit at the edges of the client range:
  // 0x1F just below it, 0x3F inside it, 0x40 already a server opcode.
  struct Case {
    const char *name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"empty", {}, false},
      {"opcode only", {0x21}, false},
      {"opcode and sequence", {0x21, 0x05}, true},
      {"server opcode", {0x40, 0x01, 0x00}, false},
      {"below the client range", {0x1F, 0x01}, false},
      {"ack", {0x3F, 0x09}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Packet p;
    EXPECT_EQ(ParseClientPacket(c.bytes.data(), c.bytes.size(), &p), c.ok);
  }
  // Two header bytes plus the largest payload is the longest packet accepted; the single byte
  // appended further down tips it over. 0x3E replaces the first filler byte because 0x41 would be
  // refused for its opcode before the length mattered.
  Bytes longest(2 + kMaxPayload, 0x41);
  longest[0] = 0x3E;
  Packet p;
  EXPECT_TRUE(ParseClientPacket(longest.data(), longest.size(), &p));
  EXPECT_EQ(p.payload.size(), kMaxPayload);
  longest.push_back(0);
  EXPECT_FALSE(ParseClientPacket(longest.data(), longest.size(), &p));
}

TEST(ConfPacket, MultiplexSpecAsTheClientFormsIt) {
  // header 1 1 4; uid "ann"; A6 02 06; conference "998123"; pid "99999"; mirror; mcu
  const Bytes golden = {1, 1, 4,                                      //
                        0xA5, 0, 3, 0, 'a', 'n', 'n',                 //
                        0xA6, 0, 2, 0, 0x02, 0x06,                    //
                        0xA9, 0, 6, 0, '9', '9', '8', '1', '2', '3',  //
                        0xAA, 0, 5, 0, '9', '9', '9', '9', '9',       //
                        0xA8, 0, 0, 0,                                //
                        0xAC, 0, 0, 0};
  // After the three header bytes an element is a type byte, a zero, a two-byte little-endian
  // length and that many bytes of value. The mirror and mcu elements have length 0: their presence
  // alone sets the flag.
  MultiplexSpec m;
  ASSERT_TRUE(ParseMultiplexSpec(golden, &m));
  EXPECT_EQ(m.header[2], 4);
  EXPECT_EQ(m.uid, "ann");
  EXPECT_EQ(m.conferenceNumber, "998123");
  EXPECT_EQ(m.pid, "99999");
  EXPECT_TRUE(m.mirror);
  EXPECT_TRUE(m.mcu);
  EXPECT_FALSE(m.broadcast);
  EXPECT_FALSE(m.callCentre);
  // Cut anywhere inside an element: refused.
  for (size_t cut : {size_t(2), size_t(5), size_t(8), size_t(12), size_t(golden.size() - 2)}) {
    // Worked cuts: 2 is short of the three-byte header, 5 stops inside the uid element's own
    // header, 8 leaves one of the three letters of "ann", 12 leaves two bytes of the A6 element,
    // and the last one halves the empty final element.
    SCOPED_TRACE(cut);
    EXPECT_FALSE(ParseMultiplexSpec(Bytes(golden.begin(), golden.begin() + long(cut)), &m));
  }
}

TEST(ConfPacket, ParticipantListRoundTripAndFitsThePayload) {
  // The second entry has an empty name, which must still be written as a zero length so that the
  // uid after it is found where the parser looks.
  std::vector<ListEntry> in = {{0, flag::kHost | flag::kWebrtc, "Ann", "ann"}, {2, flag::kMute, "", "bob"}};
  const Bytes wire = BuildParticipantList(in);
  // count, then index flags len(LE) name len(LE) uid
  const Bytes golden = {2, 0, 0x09, 3, 0, 'A', 'n', 'n', 3, 0, 'a', 'n', 'n', 2, 0x04, 0, 0, 3, 0, 'b', 'o', 'b'};
  EXPECT_EQ(wire, golden);
  std::vector<ListEntry> out;
  ASSERT_TRUE(ParseParticipantList(wire, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].uid, "bob");

  // Four participants with long names still fit 254 bytes; the uids stay whole.
  std::vector<ListEntry> big;
  // Written in full these entries would take 1 + 4 * (2 + 2 + 120 + 2 + 5) = 525 bytes. The
  // builder has to shorten the names, never the uids, because the uid is what identifies a
  // participant in the list.
  for (uint8_t i = 0; i < 4; ++i) big.push_back({i, 0, std::string(120, 'n'), "user" + std::to_string(i)});
  const Bytes fitted = BuildParticipantList(big);
  EXPECT_LE(fitted.size(), kMaxPayload);
  ASSERT_TRUE(ParseParticipantList(fitted, &out));
  ASSERT_EQ(out.size(), 4u);
  for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(out[i].uid, "user" + std::to_string(i));
}

TEST(ConfPacket, ConferenceNumbers) {
  // 998 marks the host's number and 999 an attendee's; the digits behind the prefix are the room,
  // so 998123 and 999123 lead to the same room 123. A prefix without a room, another prefix or a
  // letter among the digits is refused.
  struct Case {
    const char *text;
    bool ok, host;
    const char *room;
  } cases[] = {{"998123", true, true, "123"}, {"999123", true, false, "123"}, {"998", false, false, ""},
               {"997123", false, false, ""},  {"99912a", false, false, ""},    {"bob", false, false, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ConferenceNumber n;
    ASSERT_EQ(ParseConferenceNumber(c.text, &n), c.ok);
    if (c.ok) {
      EXPECT_EQ(n.host, c.host);
      EXPECT_EQ(n.room, c.room);
    }
  }
}

// ---- the room with scripted participants ----

struct Sent {
  std::vector<Packet> control;
  std::vector<Bytes> rtp;
};

// Stands in for the server towards the room: whatever the room sends is filed by leg, in sending
// order, and nothing is delivered. The room is called directly by the tests, so results can be
// read as soon as the call returns.
class RecordingSink : public RoomSink {
 public:
  void SendControl(uint64_t leg, Bytes packet) override {
    Packet p;
    // A packet that does not parse fails the test and is not recorded. ASSERT leaves just this
    // method, so the test itself runs on.
    ASSERT_TRUE(ParsePacket(packet.data(), packet.size(), &p));
    legs[leg].control.push_back(p);
  }
  // Indexing creates the leg's entry on its first packet, so an empty map after Clear means that
  // nobody was sent anything.
  void SendRtp(uint64_t leg, Bytes packet) override { legs[leg].rtp.push_back(std::move(packet)); }
  // RTCP lands in the same list as RTP; a test that counts a leg's rtp counts both.
  void SendRtcp(uint64_t leg, Bytes packet) override { legs[leg].rtp.push_back(std::move(packet)); }
  void Evict(uint64_t leg) override { evicted.push_back(leg); }
  void Note(uint64_t, const std::string &text) override { notes.push_back(text); }

  // Returns copies, oldest first, so back() is the newest. Looking the leg up with find keeps the
  // map unchanged for a leg that got nothing. Resends of unacknowledged packets are included,
  // which is why many tests call AckAll and Clear first.
  std::vector<Packet> Of(uint64_t leg, uint8_t opcode) const {
    std::vector<Packet> out;
    auto it = legs.find(leg);
    if (it == legs.end()) return out;
    for (const auto &p : it->second.control)
      if (p.opcode == opcode) out.push_back(p);
    return out;
  }
  // Evictions and notes are kept; a test that counts those clears them itself.
  void Clear() { legs.clear(); }

  std::map<uint64_t, Sent> legs;
  std::vector<uint64_t> evicted;
  std::vector<std::string> notes;
};

// Network byte order: the bytes 0, 0, 0x07, 0xDA read as 2010, the server's video SSRC for leg 2.
uint32_t Rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Builds a version 2 header with no extension and no contributing sources, so the payload starts
// at byte 12; the tests rely on that offset when they look at p[13] or decode from p.data() + 12.
// The marker is the top bit of the second byte, hence the 0x7F mask wherever a payload type is
// read.
Bytes Rtp(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, const Bytes &payload, bool marker = false) {
  Bytes b(12 + payload.size());
  b[0] = 0x80, b[1] = uint8_t(pt | (marker ? 0x80 : 0)), b[2] = uint8_t(seq >> 8), b[3] = uint8_t(seq);
  // One pass writes the timestamp to bytes 4 to 7 and the SSRC to bytes 8 to 11, highest byte
  // first: i = 0 shifts by 24, i = 3 by 0.
  for (int i = 0; i < 4; ++i) b[size_t(4 + i)] = uint8_t(ts >> (24 - 8 * i)), b[size_t(8 + i)] = uint8_t(ssrc >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), b.begin() + 12);
  return b;
}

// Three participants: leg 1 (host, index 0), legs 2 and 3. Client SSRCs 100 * leg (audio)
// and 100 * leg + 10 (video); the server's 1000 * leg and 1000 * leg + 10.
class RoomTest : public ::testing::Test {
 protected:
  // Leg 2, for example, has 200, 210, 2000 and 2010. Other streams are offsets from the video
  // numbers: + 1 carries the passive pictures, + 2 the resent packets, so the spacing must leave
  // room for them.
  static LegStreams Streams(uint64_t leg) {
    return {uint32_t(100 * leg), uint32_t(100 * leg + 10), uint32_t(1000 * leg), uint32_t(1000 * leg + 10)};
  }
  // Join returns the participant's index, which is the leg number minus one here. Control payloads
  // and floor lists name participants by that index, while the sink and the calls into the room
  // use the leg.
  void JoinThree() {
    for (uint64_t leg = 1; leg <= 3; ++leg)
      ASSERT_EQ(room.Join(leg, "user" + std::to_string(leg), "", leg == 1, Streams(leg), now), int(leg - 1));
  }
  void Control(uint64_t leg, Bytes bytes) { room.OnControl(leg, bytes.data(), bytes.size(), now); }
  // Stops the resends, so that a later Advance does not mix old packets with new ones. The loop
  // walks the same lists the sink appends to, so it depends on an acknowledgement bringing no
  // control packet in reply.
  void AckAll() {
    for (auto &[leg, sent] : sink.legs)
      for (const auto &p : sent.control)
        if (p.seq) Control(leg, {op::kClientAck, p.seq});
  }
  // Time moves in steps of 20 ms with one Tick for each, the length of one audio frame.
  // Advance(5000) is 250 ticks; a value that is not a multiple of 20 is rounded up.
  void Advance(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 20) {
      now += 20;
      room.Tick(now);
    }
  }
  // Takes the newest list sent to the leg, or returns an empty one if none was sent since the last
  // Clear.
  std::vector<ListEntry> LastList(uint64_t leg) {
    auto lists = sink.Of(leg, op::kParticipants);
    std::vector<ListEntry> out;
    if (!lists.empty()) {
      EXPECT_TRUE(ParseParticipantList(lists.back().payload, &out));
    }
    return out;
  }

  // Declared ahead of the room, which keeps a pointer to it: members are destroyed in reverse
  // order, so the sink outlives the room.
  RecordingSink sink;
  Room room{&sink};
  // Simulated milliseconds, handed to the room with the calls and moved by the tests alone.
  int64_t now = 1000;
};

TEST_F(RoomTest, JoinGivesHelloListAndFloor) {
  JoinThree();
  for (uint64_t leg = 1; leg <= 3; ++leg) {
    SCOPED_TRACE(leg);
    auto hello = sink.Of(leg, op::kHello);
    // Exactly one, although nothing was acknowledged: time has not moved, so no resend is due.
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].payload, Bytes{uint8_t(leg - 1)});
    auto list = LastList(leg);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].flags & flag::kHost, flag::kHost);
    EXPECT_EQ(list[1].flags & flag::kHost, 0);
    EXPECT_EQ(list[2].uid, "user3");
    // Legs carry desktop clients: video on, never the browser bit (a client shows a
    // browser participant's speaker tile without its picture).
    for (const auto &e : list) EXPECT_EQ(e.flags & (flag::kWebrtc | flag::kVideo), flag::kVideo) << e.uid;
    // The payload lists participant indices with the speaker first. The last floor is the one to
    // compare, since leg 1 was already there when the others joined.
    EXPECT_EQ(sink.Of(leg, op::kFloor).back().payload, (Bytes{0, 1, 2}));
  }
  // Every server packet is sequenced from 1.
  EXPECT_EQ(sink.Of(1, op::kHello)[0].seq, 1);
  // A second caller of the host's number attends: the room keeps one host.
  ASSERT_EQ(room.Join(4, "user4", "", true, Streams(4), now), 3);
  EXPECT_EQ(LastList(1)[3].flags & flag::kHost, 0);
  // A fifth participant finds the room full.
  EXPECT_EQ(room.Join(5, "user5", "", false, Streams(5), now), -1);
}

TEST_F(RoomTest, UnacknowledgedPacketsAreResentTwelveTimesThenDropped) {
  ASSERT_EQ(room.Join(1, "user1", "", true, Streams(1), now), 0);
  // These three take the sequence numbers 1, 2 and 3, which the acknowledgements below refer to.
  const size_t first = sink.legs[1].control.size();  // hello, list, floor
  ASSERT_EQ(first, 3u);
  Control(1, {op::kClientAck, sink.legs[1].control[0].seq});  // the hello only
  // From here on the sink holds resends alone, so the expected 12 does not include the first
  // sending. The hello's number had to be read before this call.
  sink.Clear();
  Advance(5000);
  // Two packets, each resent 12 times; the hello never again.
  EXPECT_EQ(sink.Of(1, op::kParticipants).size(), 12u);
  EXPECT_EQ(sink.Of(1, op::kFloor).size(), 12u);
  EXPECT_TRUE(sink.Of(1, op::kHello).empty());
  EXPECT_EQ(room.Stats().givenUp, 2u);
  // An ack for a packet given up only notes.
  sink.notes.clear();
  // Number 2 was the participant list, dropped after its last resend, so there is no waiting
  // packet for it to match.
  Control(1, {op::kClientAck, 2});
  EXPECT_EQ(sink.notes.size(), 1u);
}

TEST_F(RoomTest, ClientPacketsAckedEachTimeHandledOnce) {
  JoinThree();
  AckAll();
  sink.Clear();
  // Video off from leg 2, twice with the same number: two acks, one change.
  Control(2, {op::kVideoOff, 7});
  Control(2, {op::kVideoOff, 7});
  auto acks = sink.Of(2, op::kServerAck);
  // A repeat is acknowledged again because the first acknowledgement may have been lost; without a
  // second one the client would go on resending.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].seq, 7);
  EXPECT_TRUE(acks[0].payload.empty());
  auto changes = sink.Of(3, op::kChange);
  ASSERT_EQ(changes.size(), 1u);
  // A change carries the participant's index and then the complete new flags, so index 1 here is
  // leg 2.
  EXPECT_EQ(changes[0].payload[0], 1);
  EXPECT_EQ(changes[0].payload[1] & flag::kVideo, 0);
  // Sequence 0 is neither acknowledged nor checked for repeats.
  sink.Clear();
  Control(2, {op::kVideoOn, 0});
  Control(2, {op::kVideoOn, 0});
  EXPECT_TRUE(sink.Of(2, op::kServerAck).empty());
  // The second packet sets a flag that is already set and still produces a change: what suppresses
  // a repeat is its sequence number, not a comparison with the old state.
  EXPECT_EQ(sink.Of(3, op::kChange).size(), 2u);
  // Each number clears the one 64 ahead: 7 is new again once 199 came.
  for (int s = 8; s <= 198; ++s) Control(2, {op::kResetBwe, uint8_t(s)});
  sink.Clear();
  Control(2, {op::kVideoOff, 7});
  EXPECT_TRUE(sink.Of(3, op::kChange).empty());
  // 199 + 64 = 263, which wraps to 7 in a byte. After 198 the number cleared last was 262, that is
  // 6, so the 7 sent just above still counted as a repeat.
  Control(2, {op::kResetBwe, 199});
  sink.Clear();
  Control(2, {op::kVideoOff, 7});
  EXPECT_EQ(sink.Of(3, op::kChange).size(), 1u);
}

TEST_F(RoomTest, HostControlsReachEveryoneAndOthersAreRefused) {
  JoinThree();
  AckAll();
  sink.Clear();
  // The cases run in order on one room and build on each other: recording is paused after it was
  // started, the share is stopped by the leg that began it, and the last mute is refused because
  // the case before gave the host role away. Sequence numbers differ within a leg so that none is
  // dropped as a repeat.
  struct Case {
    const char *name;
    uint64_t from;
    Bytes packet;
    uint8_t expectOpcode;  // what leg 3 gets; 0: nothing
    Bytes expectPayload;
  } cases[] = {
      {"mute one by a participant", 2, {op::kMute, 1, 2}, 0, {}},
      {"mute one by the host", 1, {op::kMute, 2, 2}, op::kChange, {2, flag::kVideo | flag::kMute}},
      {"unmute one", 1, {op::kUnmute, 3, 2}, op::kChange, {2, flag::kVideo}},
      {"mute a participant who is not there", 1, {op::kMute, 4, 9}, 0, {}},
      {"start recording", 1, {op::kStartRecord, 5, 0, 4, 0, 'u', 'r', 'l', 0}, op::kRecordStarted, {0xA7, 0, 5, 0, 'r', 'e', 'c', '-', '1'}},
      {"recording with a lying length", 1, {op::kStartRecord, 6, 0, 9, 0, 'u', 0}, 0, {}},
      {"pause recording", 1, {op::kRecordPause, 7}, op::kRecordStopped, {0, 0, 'p', 'a', 'u', 's', 'e'}},
      {"bookmark", 1, {op::kBookmark, 8, 'h', 'i'}, op::kRecordBookmarked, {'h', 'i'}},
      {"empty bookmark", 1, {op::kBookmark, 9}, op::kRecordBookmarked, {}},
      {"bookmark by a participant", 2, {op::kBookmark, 3}, 0, {}},
      {"share start by anyone", 2, {op::kShareStart, 4}, op::kShareStarted, {1, 0}},
      {"share stop by another", 1, {op::kShareStop, 10}, 0, {}},
      {"share stop by the sharer", 2, {op::kShareStop, 5}, op::kShareStopped, {1}},
      {"hand the host over", 1, {op::kSwitchHost, 11, 0xAA, 1}, op::kChange, {1, flag::kVideo | flag::kHost}},
      {"old host is no longer host", 1, {op::kMute, 12, 2}, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sink.Clear();
    Control(c.from, c.packet);
    // Leg 3 is the observer. It sends nothing in any case, so no acknowledgement of its own can
    // appear among what it gets.
    auto got = c.expectOpcode ? sink.Of(3, c.expectOpcode) : std::vector<Packet>{};
    // A refused control must bring leg 3 no packet whatever. Changes from earlier cases are still
    // unacknowledged, but the clock stands still through the loop, so they are not resent here.
    if (!c.expectOpcode) {
      for (const auto &p : sink.legs[3].control) ADD_FAILURE() << "leg 3 got opcode " << int(p.opcode);
      continue;
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().payload, c.expectPayload);
  }
}

TEST_F(RoomTest, HostRemovesAParticipantAndTheOthersSeeItLeave) {
  JoinThree();
  AckAll();
  Control(1, {op::kRemove, 1, 1});
  // Removal by the host just reports the leg to be evicted; the participant is taken out of the
  // list by the Leave call below.
  ASSERT_EQ(sink.evicted, (std::vector<uint64_t>{2}));
  // The server's owner ends that call; the room then hears it left.
  sink.Clear();
  room.Leave(2, now);
  for (uint64_t leg : {uint64_t(1), uint64_t(3)}) {
    auto list = LastList(leg);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].uid, "user3");
    // Indices are not renumbered when someone goes: user3 moves up to second place in the list but
    // is still participant 2 in the floor.
    EXPECT_EQ(sink.Of(leg, op::kFloor).back().payload, (Bytes{0, 2}));
  }
  EXPECT_TRUE(sink.legs[2].control.empty());
  // The host leaving hands the room to the longest present.
  sink.Clear();
  room.Leave(1, now);
  auto list = LastList(3);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].flags & flag::kHost, flag::kHost);
  // A participant nobody knows leaving changes nothing.
  sink.Clear();
  room.Leave(42, now);
  // Holds because Clear emptied the map and no packet has put a leg back since.
  EXPECT_TRUE(sink.legs.empty());
}

// ---- audio ----

double Power(const std::vector<int16_t> &pcm, double hz) {
  // Goertzel's filter: a two-step recurrence tuned to hz, whose last two states give the energy at
  // that frequency. A sine of amplitude A over N samples comes out near A * A * N / 4, so results
  // are comparable only between buffers of equal length. The tones used here fit a whole number of
  // cycles into the buffers measured (440 Hz makes 176 in 0.4 s), which keeps one from leaking
  // into another.
  const double k = 2 * std::cos(2 * M_PI * hz / 48000);
  double s1 = 0, s2 = 0;
  for (int16_t x : pcm) {
    const double s = x + k * s1 - s2;
    // s2 has to take the old s1 before s1 is overwritten.
    s2 = s1, s1 = s;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(pcm.size());
}

// A source of one steady tone, encoded a 20 ms frame at a time. It owns its encoder, so a Talker
// must not be copied: both copies would destroy the same one. The arrays of them in the tests are
// built in place.
class Talker {
 public:
  explicit Talker(double hz) : hz_(hz) {
    int err = 0;
    enc_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  }
  ~Talker() { opus_encoder_destroy(enc_); }
  Bytes Next(uint32_t ssrc, int16_t amplitude = 8000) {
    int16_t pcm[960];
    // The phase counts samples from the first frame on, not from the start of this one: frame 1
    // begins at sample 960. A tone restarted in each frame would click at the edges and spread its
    // energy over other frequencies.
    for (int i = 0; i < 960; ++i) pcm[i] = int16_t(amplitude * std::sin(2 * M_PI * hz_ * double(n_ * 960 + i) / 48000));
    uint8_t out[400];
    const int len = opus_encode(enc_, pcm, 960, out, sizeof out);
    // Counted up before the header is made, so the first packet has sequence number 1 and
    // timestamp 960. From there they move by 1 and 960 per packet, as a receiver expects of
    // gapless 20 ms audio at 48 kHz.
    ++n_;
    return Rtp(111, uint16_t(n_), uint32_t(n_ * 960), ssrc, Bytes(out, out + len));
  }

 private:
  double hz_;
  OpusEncoder *enc_ = nullptr;
  int n_ = 0;
};

TEST_F(RoomTest, EachListenerHearsTheOthersButNotItself) {
  JoinThree();
  const double tones[3] = {440, 700, 1100};
  Talker talkers[3] = {Talker(tones[0]), Talker(tones[1]), Talker(tones[2])};
  sink.Clear();
  for (int frame = 0; frame < 50; ++frame) {
    for (uint64_t leg = 1; leg <= 3; ++leg) {
      Bytes p = talkers[leg - 1].Next(Streams(leg).clientAudio);
      room.OnRtp(leg, p.data(), p.size(), now);
    }
    // One tick per round: the three frames just handed in are due for mixing before the next three
    // arrive.
    Advance(20);
  }
  for (uint64_t leg = 1; leg <= 3; ++leg) {
    SCOPED_TRACE(leg);
    int err = 0;
    OpusDecoder *dec = opus_decoder_create(48000, 1, &err);
    std::vector<int16_t> pcm;
    uint16_t lastSeq = 0;
    for (const Bytes &p : sink.legs[leg].rtp) {
      ASSERT_EQ(Rd32(p.data() + 8), Streams(leg).serverAudio);
      ASSERT_EQ(p[1] & 0x7F, 111);
      // The mix must leave without gaps in its numbering; the first packet has no predecessor to
      // compare with.
      if (!pcm.empty()) {
        EXPECT_EQ(uint16_t(lastSeq + 1), Rd16(p.data() + 2));
      }
      lastSeq = Rd16(p.data() + 2);
      int16_t out[960];
      ASSERT_EQ(opus_decode(dec, p.data() + 12, int(p.size() - 12), out, 960, 0), 960);
      pcm.insert(pcm.end(), out, out + 960);
    }
    opus_decoder_destroy(dec);
    // Of the 50 frames sent at least 40 must come back, which leaves some slack for the start.
    ASSERT_GE(pcm.size(), 960u * 40);
    // The second half, once the codecs settled.
    std::vector<int16_t> tail(pcm.end() - 960 * 20, pcm.end());
    // The listener's own tone is the yardstick: whatever is measured there is codec noise if the
    // mix leaves the listener out. A factor of 50 in power is about 7 in amplitude.
    const double mine = Power(tail, tones[leg - 1]);
    for (int other = 0; other < 3; ++other) {
      if (other == int(leg - 1)) continue;
      EXPECT_GT(Power(tail, tones[other]), 50 * mine) << "tone " << tones[other];
    }
  }
}

TEST_F(RoomTest, MutedParticipantIsLeftOutOfTheMix) {
  JoinThree();
  Control(1, {op::kMute, 1, 1});  // user2 muted by the host
  Talker t2(700), t3(1100);
  sink.Clear();
  for (int frame = 0; frame < 30; ++frame) {
    Bytes a = t2.Next(Streams(2).clientAudio), b = t3.Next(Streams(3).clientAudio);
    room.OnRtp(2, a.data(), a.size(), now);
    room.OnRtp(3, b.data(), b.size(), now);
    Advance(20);
  }
  int err = 0;
  OpusDecoder *dec = opus_decoder_create(48000, 1, &err);
  std::vector<int16_t> pcm;
  for (const Bytes &p : sink.legs[1].rtp) {
    int16_t out[960];
    // Whatever does not decode to a full frame is passed over; the size check below makes sure
    // that enough was left to judge.
    if (opus_decode(dec, p.data() + 12, int(p.size() - 12), out, 960, 0) == 960) {
      pcm.insert(pcm.end(), out, out + 960);
    }
  }
  opus_decoder_destroy(dec);
  ASSERT_GE(pcm.size(), 960u * 20);
  std::vector<int16_t> tail(pcm.end() - 960 * 10, pcm.end());
  // Leg 1 listens and sends nothing, so the two tones can come from legs 2 and 3 alone: user3's
  // must stand out and the muted user2's must not.
  EXPECT_GT(Power(tail, 1100), 50 * Power(tail, 700));
}

// A mirror room (a mirror test) takes its caller alone and sends it its own tone and main
// picture back on the server's streams; a room of one that is not a mirror sends nothing.
TEST_F(RoomTest, MirrorRoomSendsItsOnlyParticipantItsOwnMedia) {
  for (bool mirror : {true, false}) {
    SCOPED_TRACE(mirror ? "mirror" : "plain");
    RecordingSink s;
    Room r(&s, mirror);
    ASSERT_EQ(r.Join(1, "user1", "", false, Streams(1), now), 0);
    EXPECT_EQ(r.Join(2, "user2", "", false, Streams(2), now), mirror ? -1 : 1);
    // Brings the plain room back to one participant, so that both rounds compare a room of one.
    if (!mirror) r.Leave(2, now);
    // The multiplex description and its mirror flag are kept.
    Bytes multiplex = {op::kMultiplex, 1, 1, 1, 4, 0xA8, 0, 0, 0};
    r.OnControl(1, multiplex.data(), multiplex.size(), now);
    MultiplexSpec described;
    ASSERT_TRUE(r.Described(1, &described));
    EXPECT_TRUE(described.mirror);
    s.Clear();
    Talker talker(440);
    for (int frame = 0; frame < 50; ++frame) {
      Bytes a = talker.Next(Streams(1).clientAudio);
      r.OnRtp(1, a.data(), a.size(), now);
      // The second payload byte is the frame number. It arrives at p[13], behind the 12-byte
      // header and the first payload byte, and lets the check below prove the order of the
      // pictures.
      Bytes v = Rtp(96, uint16_t(700 + frame), 3000u * uint32_t(frame), Streams(1).clientVideo, {0x10, uint8_t(frame)});
      r.OnRtp(1, v.data(), v.size(), now);
      now += 20;
      r.Tick(now);
    }
    int err = 0;
    OpusDecoder *dec = opus_decoder_create(48000, 1, &err);
    std::vector<int16_t> pcm;
    int pictures = 0;
    for (const Bytes &p : s.legs[1].rtp) {
      // Sound and picture arrive in one list and are told apart by SSRC; what is not the picture
      // stream has to be the audio stream.
      if (Rd32(p.data() + 8) == Streams(1).serverVideo) {
        EXPECT_EQ(p[13], uint8_t(pictures));  // each of its own pictures, in order
        ++pictures;
        continue;
      }
      ASSERT_EQ(Rd32(p.data() + 8), Streams(1).serverAudio);
      int16_t out[960];
      ASSERT_EQ(opus_decode(dec, p.data() + 12, int(p.size() - 12), out, 960, 0), 960);
      pcm.insert(pcm.end(), out, out + 960);
    }
    opus_decoder_destroy(dec);
    if (!mirror) {
      EXPECT_EQ(pictures, 0);
      EXPECT_TRUE(pcm.empty());
      continue;
    }
    EXPECT_EQ(pictures, 50);
    ASSERT_GE(pcm.size(), 960u * 40);
    std::vector<int16_t> tail(pcm.end() - 960 * 20, pcm.end());
    // Nobody plays 1000 Hz, so the power there is the background. The absolute limit on the next
    // line is needed as well, since a ratio alone could hold between two values that are both
    // close to silence.
    EXPECT_GT(Power(tail, 440), 50 * Power(tail, 1000));
    EXPECT_GT(Power(tail, 440), 1e5);
    // Its own picture is its main one: a picture loss asks itself for a key frame.
    s.Clear();
    // A picture loss indication is 12 bytes, so its length field is 12 / 4 - 1 = 2. Bytes 8 to 11
    // name the stream that lost the picture; the loop fills in the SSRC under which this leg
    // receives its main video.
    Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) pli[8 + i] = uint8_t(Streams(1).serverVideo >> (24 - 8 * i));
    r.OnRtcp(1, pli.data(), pli.size(), now);
    EXPECT_EQ(s.Of(1, op::kSendKeyFrame).size(), 1u);
  }
}

// ---- video ----

TEST_F(RoomTest, SpeakerVideoIsRewrittenAndRunsOnAcrossASwitch) {
  JoinThree();
  AckAll();
  sink.Clear();
  // Participant 0 is the speaker: legs 2 and 3 see its main video on their own SSRC.
  for (uint16_t s = 500; s < 510; ++s) {
    Bytes p = Rtp(96, s, 9000u * s, Streams(1).clientVideo, {0x10, uint8_t(s)});
    room.OnRtp(1, p.data(), p.size(), now);
  }
  // Participant 2's main video reaches nobody yet (it is nobody's main picture)...
  Bytes other = Rtp(96, 7, 0, Streams(3).clientVideo, {0x10, 0xEE});
  room.OnRtp(3, other.data(), other.size(), now);
  ASSERT_EQ(sink.legs[2].rtp.size(), 10u);
  // ...but the speaker sees the one before it, participant 1 (nothing yet), and then 2.
  EXPECT_EQ(sink.legs[1].rtp.size(), 0u);
  const Bytes &lastBefore = sink.legs[2].rtp.back();
  EXPECT_EQ(Rd32(lastBefore.data() + 8), Streams(2).serverVideo);
  // Copied out now because lastBefore refers into the sink, which is emptied before these values
  // are used.
  const uint16_t lastSeq = Rd16(lastBefore.data() + 2);
  const uint32_t lastTs = Rd32(lastBefore.data() + 4);

  // The host locks participant 2 as speaker: it is asked for a key frame, the floor moves.
  sink.Clear();
  Control(1, {op::kLockSpeaker, 3, 2});
  Advance(20);
  EXPECT_EQ(room.Speaker(), 2);
  EXPECT_EQ(sink.Of(3, op::kSendKeyFrame).size(), 1u);
  // The new speaker goes to the front and the others keep their order: 0, 1, 2 becomes 2, 0, 1.
  EXPECT_EQ(sink.Of(2, op::kFloor).back().payload, (Bytes{2, 0, 1}));
  sink.legs[2].rtp.clear();
  // The new source numbers its packets from 40000 and has an unrelated timestamp. A receiver that
  // saw those on the same SSRC would take them for a huge loss, hence the rewrite checked below.
  for (uint16_t s = 40000; s < 40003; ++s) {
    Bytes p = Rtp(96, s, 1234, Streams(3).clientVideo, {0x10, 0x77});
    room.OnRtp(3, p.data(), p.size(), now);
  }
  ASSERT_EQ(sink.legs[2].rtp.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Bytes &p = sink.legs[2].rtp[size_t(i)];
    EXPECT_EQ(Rd32(p.data() + 8), Streams(2).serverVideo);
    // Source number 40000 must leave as lastSeq + 1, 40001 as lastSeq + 2, and so on; the cast
    // keeps the comparison right across the wrap at 65535.
    EXPECT_EQ(Rd16(p.data() + 2), uint16_t(lastSeq + 1 + i));
    // All three packets share the source timestamp 1234, being parts of one picture, so they must
    // share the rewritten one too. The switch itself adds 3000, one picture at 30 per second on
    // the 90 kHz video clock.
    EXPECT_EQ(Rd32(p.data() + 4), lastTs + 3000);
    EXPECT_EQ(p[13], 0x77);
  }
}

TEST_F(RoomTest, PassiveStreamsReachTheOthersButTheirMainPictureOnOneStream) {
  JoinThree();
  sink.Clear();
  // Floor 0, 1, 2: participant 0 sees 1 as its main picture, 1 and 2 see 0. The passive
  // payload's own header (0xC1, the sender's index, more-bit) is left as it is.
  Bytes a = Rtp(96, 3, 0, Streams(2).clientVideo + 1, {0xC1, 1, 0x00, 0xAB});
  Bytes b = Rtp(96, 9, 0, Streams(3).clientVideo + 1, {0xC1, 2, 0x80, 0xCD});
  Bytes c = Rtp(96, 10, 0, Streams(3).clientVideo + 1, {0xC1, 2, 0x00, 0xEF});
  // The first packet comes from leg 2, the other two from leg 3. A participant whose main picture
  // a listener already gets is left out of that listener's passive stream, and so is the listener
  // itself.
  for (const Bytes *p : {&a, &b, &c}) room.OnRtp(p == &a ? 2 : 3, p->data(), p->size(), now);
  ASSERT_EQ(sink.legs[1].rtp.size(), 2u);  // participant 2's two packets, not 1's
  ASSERT_EQ(sink.legs[2].rtp.size(), 2u);  // participant 2's
  ASSERT_EQ(sink.legs[3].rtp.size(), 1u);  // participant 1's
  const Bytes &p0 = sink.legs[1].rtp[0], &p1 = sink.legs[1].rtp[1];
  EXPECT_EQ(Rd32(p0.data() + 8), Streams(1).serverVideo + 1);
  EXPECT_EQ(Rd32(p1.data() + 8), Streams(1).serverVideo + 1);
  // Source numbers 9 and 10 belong to another stream; the listener gets its own consecutive
  // numbering, since several participants share the one passive SSRC.
  EXPECT_EQ(uint16_t(Rd16(p0.data() + 2) + 1), Rd16(p1.data() + 2));
  EXPECT_EQ(Bytes(p0.begin() + 12, p0.end()), (Bytes{0xC1, 2, 0x80, 0xCD}));
  EXPECT_EQ(Bytes(p1.begin() + 12, p1.end()), (Bytes{0xC1, 2, 0x00, 0xEF}));
  const Bytes &q = sink.legs[3].rtp[0];
  EXPECT_EQ(Rd32(q.data() + 8), Streams(3).serverVideo + 1);
  EXPECT_EQ(Bytes(q.begin() + 12, q.end()), (Bytes{0xC1, 1, 0x00, 0xAB}));
}

TEST_F(RoomTest, KeyFrameSizesOfBothStreamsAreRead) {
  JoinThree();
  // A VP8 key frame's first bytes: tag (bit 0 clear), start code, width and height (LE).
  auto key = [](int w, int h) { return Bytes{0x50, 0x2A, 0x00, 0x9D, 0x01, 0x2A, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8)}; };
  auto with = [](Bytes head, const Bytes &frame) {
    head.insert(head.end(), frame.begin(), frame.end());
    return head;
  };
  // Main: descriptor X, S; I with a 15-bit picture id; T/K byte. Then the frame.
  const Bytes desc = {0x90, 0xB0, 0x80, 0x01, 0x20};
  // Passive: a frame in two packets; the second's bytes that look like a key frame are not one.
  const Bytes packets[][2] = {
      {Bytes{1}, with(desc, key(640, 480))},
      {Bytes{2}, with({0xC1, 1, 0x80}, key(160, 120))},
      {Bytes{2}, with({0xC1, 1, 0x00}, key(999, 999))},
      {Bytes{1}, with({0x80, 0xB0, 0x80, 0x02, 0x20}, key(1, 1))},  // no S bit: not a frame start
  };
  // The one-byte tag in front picks the stream: 1 for main, 2 for passive. The third packet
  // follows one with the more-bit set, so it continues that frame, and the fourth lacks the start
  // bit. Had either been read as a frame start, the sizes below would be 999 x 999 or 1 x 1.
  for (const auto &p : packets) {
    const uint32_t ssrc = Streams(2).clientVideo + (p[0][0] == 2 ? 1 : 0);
    Bytes rtp = Rtp(96, 1, 0, ssrc, p[1]);
    room.OnRtp(2, rtp.data(), rtp.size(), now);
  }
  SeenVideo seen;
  ASSERT_TRUE(room.Seen("user2", &seen));
  // Little-endian on the wire: 640 is 0x0280 and travels as 0x80, 0x02.
  EXPECT_EQ(seen.mainWidth, 640);
  EXPECT_EQ(seen.mainHeight, 480);
  EXPECT_EQ(seen.passiveWidth, 160);
  EXPECT_EQ(seen.passiveHeight, 120);
  EXPECT_FALSE(room.Seen("nobody", &seen));
  int w = 0, h = 0;
  Bytes inter = key(640, 480);
  // The lowest bit of the first byte is clear in a key frame. Setting it makes an inter frame,
  // which carries no size even though the bytes behind it still look like one.
  inter[0] |= 1;
  EXPECT_FALSE(Vp8KeyFrameSize(inter.data(), inter.size(), &w, &h));
  // The size ends at byte 10; with nine the high byte of the height is gone, so nothing may be
  // read.
  EXPECT_FALSE(Vp8KeyFrameSize(key(8, 8).data(), 9, &w, &h));
}

TEST_F(RoomTest, NackAnsweredFromHistoryAndFirAsksTheSource) {
  JoinThree();
  AckAll();
  sink.Clear();
  for (uint16_t s = 10; s < 20; ++s) {
    Bytes p = Rtp(96, s, 0, Streams(1).clientVideo, {uint8_t(s)});
    room.OnRtp(1, p.data(), p.size(), now);
  }
  // A copy, as the sink is cleared before the answers are compared with it.
  std::vector<Bytes> sent = sink.legs[2].rtp;
  ASSERT_EQ(sent.size(), 10u);
  const uint16_t first = Rd16(sent[0].data() + 2);
  sink.Clear();
  // NACK from leg 2 for first + 2 and (bit 1) first + 4, and one long gone.
  const uint32_t media = Streams(2).serverVideo;
  const uint16_t pid = uint16_t(first + 2);
  // After the 12-byte header come entries of two numbers: a packet lost and a mask in which bit n
  // stands for that packet + 1 + n. The mask 0x0002 therefore asks for pid + 2, which is first +
  // 4. The second entry asks for first - 300, which was never sent, and must be passed over
  // without spoiling the rest.
  Bytes nack = {0x81, 205, 0, 4, 0, 0, 0, 1, uint8_t(media >> 24), uint8_t(media >> 16), uint8_t(media >> 8), uint8_t(media),
                uint8_t(pid >> 8), uint8_t(pid), 0x00, 0x02, uint8_t((first - 300) >> 8), uint8_t(first - 300), 0, 0};
  nack[3] = 4;
  nack.resize(4 * (4 + 1));
  room.OnRtcp(2, nack.data(), nack.size(), now);
  auto &rtx = sink.legs[2].rtp;
  ASSERT_EQ(rtx.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const uint16_t want = uint16_t(first + 2 + 2 * i);
    EXPECT_EQ(rtx[i][1] & 0x7F, 97);
    EXPECT_EQ(Rd32(rtx[i].data() + 8), media + 2);
    // A resent packet travels on its own SSRC and payload type, with the original sequence number
    // in the first two payload bytes. The original payload moves to byte 14: source packets 12 and
    // 14 are the ones behind first + 2 and first + 4.
    EXPECT_EQ(Rd16(rtx[i].data() + 12), want);
    EXPECT_EQ(rtx[i][14], uint8_t(12 + 2 * i));
  }
  // A NACK for another SSRC is not answered.
  sink.Clear();
  // Flips the lowest bit of the media SSRC and leaves the rest of the request as it was.
  nack[11] ^= 1;
  room.OnRtcp(2, nack.data(), nack.size(), now);
  EXPECT_TRUE(sink.legs[2].rtp.empty());
  // FIR from leg 3: participant 0 (its main picture) makes a key frame, once per 300 ms.
  Bytes fir = {0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x03, 0xF2, 1, 0, 0, 0};
  // Moves well past the 300 ms limit, so that nothing asked for earlier can swallow the first of
  // the two requests.
  now += 1000;
  room.OnRtcp(3, fir.data(), fir.size(), now);
  room.OnRtcp(3, fir.data(), fir.size(), now);
  EXPECT_EQ(sink.Of(1, op::kSendKeyFrame).size(), 1u);
  // The client's own key-frame request and a passive one for participant 2.
  now += 1000;
  sink.Clear();
  // The plain request goes to whoever is the sender's main picture, participant 0 for leg 2. The
  // passive one names its participant in the payload, so index 2 reaches leg 3.
  Control(2, {op::kKeyFrame, 30});
  Control(1, {op::kKeyFramePassive, 31, 2});
  EXPECT_EQ(sink.Of(1, op::kSendKeyFrame).size(), 1u);
  EXPECT_EQ(sink.Of(3, op::kSendKeyFramePassive).size(), 1u);
}

// One NACK of 1,200 bytes naming the kept packets over and over brings each of them once,
// only its first 64 entries count, and a packet goes again only after the gap.
TEST_F(RoomTest, NackAnswersAreBounded) {
  JoinThree();
  AckAll();
  sink.Clear();
  for (uint16_t s = 10; s < 20; ++s) {
    Bytes p = Rtp(96, s, 0, Streams(1).clientVideo, {uint8_t(s)});
    room.OnRtp(1, p.data(), p.size(), now);
  }
  ASSERT_EQ(sink.legs[2].rtp.size(), 10u);
  const uint16_t first = Rd16(sink.legs[2].rtp[0].data() + 2);
  const uint32_t media = Streams(2).serverVideo;
  // Builds a NACK for leg 2's main stream from (packet, mask) pairs. The length field counts
  // 32-bit words minus one: 297 pairs make 12 + 4 * 297 = 1200 bytes, so 299 is written.
  auto nack = [&](const std::vector<std::pair<uint16_t, uint16_t>> &fcis) {
    Bytes b = {0x81, 205, 0, 0, 0, 0, 0, 1, uint8_t(media >> 24), uint8_t(media >> 16), uint8_t(media >> 8),
               uint8_t(media)};
    for (auto [pid, blp] : fcis) b.insert(b.end(), {uint8_t(pid >> 8), uint8_t(pid), uint8_t(blp >> 8), uint8_t(blp)});
    b[2] = uint8_t((b.size() / 4 - 1) >> 8);
    b[3] = uint8_t(b.size() / 4 - 1);
    return b;
  };
  // Lies before the first packet sent, so such entries use up places in the request without
  // bringing an answer.
  const std::pair<uint16_t, uint16_t> gone{uint16_t(first - 300), 0};
  using Fcis = std::vector<std::pair<uint16_t, uint16_t>>;
  Fcis sixtyThreeGone(63, gone), sixtyFourGone(64, gone);
  // Puts the one answerable entry in 64th place here and in 65th place on the next line, on either
  // side of the limit.
  sixtyThreeGone.push_back({uint16_t(first + 3), 0});
  sixtyFourGone.push_back({uint16_t(first + 3), 0});
  // The cases share one room and one clock, and the waits add up: 99 ms after the full answer
  // nothing is resent, 1 ms later the gap of 100 ms is over and all ten go again. The pair first -
  // 1 with mask 0xFFFF covers first to first + 15, of which ten packets exist.
  struct Case {
    const char *name;
    Bytes packet;
    int64_t after;  // ms since the previous case
    size_t resent;
  } cases[] = {
      {"one packet asked 297 times", nack(Fcis(297, {first, 0})), 1000, 1},
      {"every kept packet asked 297 times", nack(Fcis(297, {uint16_t(first - 1), 0xFFFF})), 1000, 10},
      {"asked again within the gap", nack({{uint16_t(first - 1), 0xFFFF}}), 99, 0},
      {"asked again after the gap", nack({{uint16_t(first - 1), 0xFFFF}}), 1, 10},
      {"the 64th entry", nack(sixtyThreeGone), 1000, 1},
      {"the 65th entry", nack(sixtyFourGone), 1000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.packet.size(), 1200u);
    now += c.after;
    sink.Clear();
    room.OnRtcp(2, c.packet.data(), c.packet.size(), now);
    EXPECT_EQ(sink.legs[2].rtp.size(), c.resent);
  }
}

TEST_F(RoomTest, LouderTalkerTakesTheFloor) {
  JoinThree();
  Talker quiet(440), loud(700);
  sink.Clear();
  for (int frame = 0; frame < 40; ++frame) {
    // Both talk all the time, so the floor has to be decided by loudness: amplitude 300 against
    // 12000. The quiet one starts as speaker, which means the louder one must actually take it
    // over.
    Bytes a = quiet.Next(Streams(1).clientAudio, 300), b = loud.Next(Streams(3).clientAudio, 12000);
    room.OnRtp(1, a.data(), a.size(), now);
    room.OnRtp(3, b.data(), b.size(), now);
    Advance(20);
  }
  // Speaker gives a participant index, so 2 is leg 3.
  EXPECT_EQ(room.Speaker(), 2);
  EXPECT_EQ(sink.Of(2, op::kFloor).back().payload[0], 2);
}

TEST_F(RoomTest, HostileControlPacketsChangeNothing) {
  JoinThree();
  AckAll();
  sink.Clear();
  const std::vector<Bytes> hostile = {
      {},
      {op::kMute},
      {op::kMultiplex, 1, 1, 1},                     // description cut short
      {op::kMultiplex, 2, 1, 1, 4, 0xA5, 0, 200, 0},  // element past the end
      {op::kStartRecord, 3, 0},
      {op::kKeyFramePassive, 4},   // no layer
      {op::kSwitchHost, 5, 0xAA},  // no participant
      {0x40, 6, 0},                // a server opcode from a client
  };
  for (const Bytes &b : hostile) room.OnControl(2, b.data(), b.size(), now);
  // Only the other legs are looked at: leg 2 may well get acknowledgements for packets that were
  // well formed up to their payload.
  EXPECT_TRUE(sink.Of(1, op::kChange).empty());
  EXPECT_TRUE(sink.Of(3, op::kChange).empty());
  EXPECT_EQ(room.List().size(), 3u);
  // A short RTP packet, an RTCP packet whose length runs past the end.
  const Bytes shortRtp = {0x80, 96, 0};
  // The length field 40 announces 41 words, 164 bytes, where 8 are present.
  const Bytes longRtcp = {0x81, 205, 0, 40, 0, 0, 0, 1};
  room.OnRtp(2, shortRtp.data(), shortRtp.size(), now);
  room.OnRtcp(2, longRtcp.data(), longRtcp.size(), now);
  EXPECT_TRUE(sink.legs[1].rtp.empty());
}

}  // namespace
}  // namespace localservice::conf

// ---- the server's legs over loopback: ICE-lite, DTLS, SRTP ----

namespace localservice::conf {
namespace {

// A scripted client of the test's own: one UDP socket, a STUN check, a DTLS client
// handshake with OpenSSL and SRTP with libsrtp.
class ScriptedLeg {
 public:
  ScriptedLeg() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one. getsockname then reads it back:
    // Params announces it as the candidate and Check compares it with the address the server saw.
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    ctx_ = SSL_CTX_new(DTLS_method());
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    // Valid from a minute ago, so that a small difference in clocks cannot make the certificate
    // look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AES128_CM_SHA1_80");
    // The certificates are self-signed and have no chain to check, so the callback accepts what
    // the server presents. Asking for the certificate is still part of the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
    unsigned char md[32];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    char hex[4];
    for (unsigned i = 0; i < n; ++i) {
      snprintf(hex, sizeof hex, "%02X", md[i]);
      // Forms upper-case pairs joined by colons: 32 bytes give 32 * 2 + 31 = 95 characters, the
      // length the deliberately wrong fingerprint in Params also has.
      fingerprint_ += (i ? ":" : "") + std::string(hex);
    }
    // The context holds its own references to both, so the local ones are given back here.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~ScriptedLeg() {
    // Frees both memory BIOs too, as SSL_set_bio handed them over; they must not be freed
    // separately.
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (in_) srtp_dealloc(in_);
    if (out_) srtp_dealloc(out_);
    close(fd_);
  }

  PartyParams Params(uint32_t audio, uint32_t video, bool wrongFingerprint = false) const {
    PartyParams p;
    p.ufrag = "cliufrag";
    p.pwd = "clipasswordclipassword";
    p.fingerprint = wrongFingerprint ? std::string(95, 'A') : fingerprint_;
    p.candidates.push_back({"127.0.0.1", port_, "relay", 0});
    p.audioSsrc = audio;
    p.videoSsrc = video;
    return p;
  }
  // Has to come before Check, Handshake and any sending: it sets the address that Send uses and
  // the credentials that Check needs.
  void Peer(const PartyParams &server) {
    server_ = server;
    to_.sin_family = AF_INET;
    to_.sin_port = htons(server.candidates.at(0).port);
    inet_pton(AF_INET, server.candidates[0].ip.c_str(), &to_.sin_addr);
  }

  // A binding check keyed with `pwd`: true when a success response keyed with it comes back
  // naming this socket's address.
  bool Check(const std::string &pwd) {
    // The receiver's name comes first in a check, so the server's ufrag stands in front of the
    // client's.
    const std::string user = server_.ufrag + ":cliufrag";
    Bytes m = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 12; ++i) m.push_back(uint8_t(i * 7));
    m.push_back(0x00), m.push_back(0x06), m.push_back(0), m.push_back(uint8_t(user.size()));
    m.insert(m.end(), user.begin(), user.end());
    while (m.size() % 4) m.push_back(0);
    const size_t mi = m.size();
    // The header's length must already count the 24 bytes of the integrity attribute when the HMAC
    // is taken, although they are appended afterwards; the 20 header bytes are not counted. A
    // length filled in later would make the server compute another HMAC.
    m[2] = uint8_t((mi + 24 - 20) >> 8), m[3] = uint8_t(mi + 24 - 20);
    unsigned char mac[20];
    unsigned int ml = 20;
    HMAC(EVP_sha1(), pwd.data(), int(pwd.size()), m.data(), m.size(), mac, &ml);
    m.push_back(0x00), m.push_back(0x08), m.push_back(0), m.push_back(20);
    m.insert(m.end(), mac, mac + 20);
    Send(m);
    Bytes r;
    // STUN is recognised by a first byte below 4. Silence for 500 ms gives false, which is how a
    // check with the wrong password shows.
    if (!Receive(&r, 500, [](const Bytes &b) { return !b.empty() && b[0] < 4; })) return false;
    // The 64 bytes are a 20-byte header, 12 of mapped address, 24 of integrity and 8 more. The
    // HMAC covers the first 32, computed with a length of 12 + 24 that leaves the last 8 out, so
    // the copy's length field is set to that.
    if (r.size() != 64 || Rd16(r.data()) != 0x0101) return false;
    Bytes copy(r.begin(), r.begin() + 32);
    copy[2] = 0, copy[3] = 12 + 24;
    HMAC(EVP_sha1(), server_.pwd.data(), int(server_.pwd.size()), copy.data(), copy.size(), mac, &ml);
    // The port is sent XORed with the upper half of the magic cookie; undoing it must give this
    // socket's own port.
    const uint16_t mapped = uint16_t(Rd16(r.data() + 26) ^ 0x2112);
    return std::memcmp(mac, r.data() + 36, 20) == 0 && mapped == port_;
  }

  bool Handshake() {
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty buffer must read as "try again". Reported as end of file, it would end the
    // handshake while the next datagram is still on its way.
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const int rc = SSL_do_handshake(ssl_);
      // Sent before the result is looked at: the step that completes the handshake may have
      // written a last message the server still needs.
      Flush();
      if (rc == 1) break;
      Bytes r;
      // First bytes 20 to 25 are DTLS records. Other datagrams that arrive meanwhile go through
      // Receive's own handling and are not given to OpenSSL.
      if (Receive(&r, 50, [](const Bytes &b) { return !b.empty() && b[0] >= 20 && b[0] <= 25; })) {
        BIO_write(rbio_, r.data(), int(r.size()));
      } else {
        // Nothing came within 50 ms: if OpenSSL's timer has run out it writes its last flight
        // again, and the Flush of the next round sends it.
        DTLSv1_handle_timeout(ssl_);
      }
    }
    if (!SSL_is_init_finished(ssl_)) return false;
    // Two 16-byte keys and two 14-byte salts, 60 bytes in all, in the order client key, server
    // key, client salt, server salt. That is why a salt is picked up at offset 32 or 46, well
    // apart from its key; libsrtp wants the two joined.
    uint8_t km[60];
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    SSL_export_keying_material(ssl_, km, 60, kLabel, sizeof kLabel - 1, nullptr, 0, 0);
    uint8_t c[30], s[30];
    std::memcpy(c, km, 16), std::memcpy(c + 16, km + 32, 14);
    std::memcpy(s, km + 16, 16), std::memcpy(s + 16, km + 46, 14);
    auto make = [](srtp_t *t, uint8_t *key, srtp_ssrc_type_t type) {
      srtp_policy_t pol{};
      srtp_crypto_policy_set_rtp_default(&pol.rtp);
      srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
      pol.ssrc.type = type;
      pol.key = key;
      pol.window_size = 128;
      return srtp_create(t, &pol) == srtp_err_status_ok;
    };
    // This side is the DTLS client, so it protects with the client's key and unprotects with the
    // server's. Swapped, nothing would authenticate in either direction.
    return make(&out_, c, ssrc_any_outbound) && make(&in_, s, ssrc_any_inbound);
  }

  void SendRtp(Bytes rtp) {
    int len = int(rtp.size());
    // Protection works in place and appends an authentication tag, so room is made first and the
    // real length, returned in len, is cut to afterwards.
    rtp.resize(rtp.size() + SRTP_MAX_TRAILER_LEN);
    ASSERT_EQ(srtp_protect(out_, rtp.data(), &len), srtp_err_status_ok);
    rtp.resize(size_t(len));
    Send(rtp);
  }
  void Send(const Bytes &b) {
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to_), sizeof to_);
  }
  // Reads until `want` matches a datagram or the time is up; control packets are
  // acknowledged and kept, SRTP is unprotected and kept.
  bool Receive(Bytes *out, int ms, const std::function<bool(const Bytes &)> &want) {
    // The deadline is fixed once, so datagrams that do not match use up the time instead of
    // renewing it. The first byte tells the kinds apart: 0x40 to 0x7F control, 128 and up SRTP,
    // anything else is shown to want as it came.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      Bytes b(2048);
      const ssize_t n = recv(fd_, b.data(), b.size(), 0);
      if (n <= 0) continue;
      b.resize(size_t(n));
      if (b[0] >= 0x40 && b[0] <= 0x7F && b.size() >= 2) {
        // Answers with the client's acknowledgement opcode and the same sequence number, which
        // stops the server's resends. Sequence 0 asks for none, and opcode 0x7F is not
        // acknowledged.
        if (b[1] != 0 && b[0] != 0x7F) Send({0x3F, b[1]});
        control.push_back(b);
      } else if (b[0] >= 128 && in_) {
        int len = int(b.size());
        // RTCP types 192 to 223 become 64 to 95 once the top bit is masked off: 206, for example,
        // becomes 78. The two kinds need different unprotect calls.
        const bool rtcp = (b[1] & 0x7F) >= 64 && (b[1] & 0x7F) <= 95;
        if ((rtcp ? srtp_unprotect_rtcp(in_, b.data(), &len) : srtp_unprotect(in_, b.data(), &len)) != srtp_err_status_ok) continue;
        b.resize(size_t(len));
        rtp.push_back(b);
      }
      // By now an SRTP packet is in the clear and cut to its real length, so want can look at the
      // header and payload directly.
      if (want(b)) {
        *out = b;
        return true;
      }
    }
  }
  bool WaitControl(uint8_t opcode, int ms, Bytes *out = nullptr) {
    Bytes b;
    // Packets kept earlier are searched first, since another wait, even the handshake's, may
    // already have taken this one off the socket. The oldest match wins, so this does not suit
    // waiting for a newer packet of an opcode already received.
    for (const Bytes &c : control)
      if (c[0] == opcode) {
        if (out) *out = c;
        return true;
      }
    if (!Receive(&b, ms, [&](const Bytes &x) { return !x.empty() && x[0] == opcode; })) return false;
    if (out) *out = b;
    return true;
  }

  std::vector<Bytes> control, rtp;

 private:
  // Whatever OpenSSL has written goes out as one datagram, then the buffer is emptied so that
  // nothing is sent twice.
  void Flush() {
    char *p = nullptr;
    const long n = BIO_get_mem_data(wbio_, &p);
    if (n > 0) Send(Bytes(reinterpret_cast<uint8_t *>(p), reinterpret_cast<uint8_t *>(p) + n));
    (void)BIO_reset(wbio_);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  BIO *rbio_ = nullptr, *wbio_ = nullptr;
  srtp_t in_ = nullptr, out_ = nullptr;
  std::string fingerprint_;
  PartyParams server_;
  sockaddr_in to_{};
};

// A binding request named `user`, keyed with `pwd`.
Bytes BindingRequest(const std::string &user, const std::string &pwd) {
  Bytes m = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.push_back(0x00), m.push_back(0x06), m.push_back(0), m.push_back(uint8_t(user.size()));
  m.insert(m.end(), user.begin(), user.end());
  while (m.size() % 4) m.push_back(0);
  // Only the low length byte is set, enough for the short names used. With "srv:cli" the name is
  // padded from 7 to 8 bytes, so the message is 32 bytes long here and the length becomes 32 + 24
  // - 20 = 36.
  m[3] = uint8_t(m.size() + 24 - 20);
  unsigned char mac[20];
  unsigned int ml = 20;
  HMAC(EVP_sha1(), pwd.data(), int(pwd.size()), m.data(), m.size(), mac, &ml);
  m.push_back(0x00), m.push_back(0x08), m.push_back(0), m.push_back(20);
  m.insert(m.end(), mac, mac + 20);
  return m;
}

TEST(ConfStun, OnlyWellFormedChecksKeyedWithThePasswordPass) {
  const Bytes good = BindingRequest("srv:cli", "secretsecretsecretsecret");
  // Each change touches a fresh copy of the good request without recomputing its HMAC. Byte 4
  // begins the cookie, byte 23 is the low length byte of the user name and byte 24 its first
  // letter. The shortened request lowers the length field in step, so what is wrong there is the
  // integrity attribute itself.
  struct Case {
    const char *name;
    std::function<void(Bytes &)> change;
    bool ok;
  } cases[] = {
      {"as made", [](Bytes &) {}, true},
      {"another user", [](Bytes &m) { m[24] = 'x'; }, false},
      {"a bit of the integrity", [](Bytes &m) { m.back() ^= 1; }, false},
      {"another cookie", [](Bytes &m) { m[4] = 0; }, false},
      {"a response, not a request", [](Bytes &m) { m[1] = 0x01, m[0] = 0x01; }, false},
      {"length says more", [](Bytes &m) { m[3] += 4; }, false},
      {"cut short", [](Bytes &m) { m.resize(m.size() - 4), m[3] -= 4; }, false},
      {"attribute past the end", [](Bytes &m) { m[23] = 200; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes m = good;
    c.change(m);
    EXPECT_EQ(VerifyBindingRequest(m.data(), m.size(), "srv:cli", "secretsecretsecretsecret"), c.ok);
  }
  EXPECT_FALSE(VerifyBindingRequest(good.data(), good.size(), "srv:cli", "another password"));
  // The answer names the source and verifies with the same password.
  sockaddr_in from{};
  from.sin_port = htons(40000);
  from.sin_addr.s_addr = htonl(0x7F000002);
  const Bytes r = BindingSuccess(good.data(), from, "secretsecretsecretsecret");
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(Rd16(r.data()), 0x0101);
  // The answer repeats the request's transaction id, by which the sender matches it to its check.
  EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 20), Bytes(good.begin() + 8, good.begin() + 20));
  // 40000 is 0x9C40 and goes out as 0x9C40 ^ 0x2112 = 0xBD52. The address on the next line is
  // XORed with the whole cookie.
  EXPECT_EQ(uint16_t(Rd16(r.data() + 26) ^ 0x2112), 40000);
  EXPECT_EQ(Rd32(r.data() + 28) ^ 0x2112A442u, 0x7F000002u);
}

class ConfServerTest : public ::testing::Test {
 protected:
  std::vector<uint64_t> Evicted() {
    // Hands back a copy made under the lock, so a test can examine it while the server's thread
    // runs on.
    std::lock_guard<std::mutex> lock(mu);
    return evicted;
  }
  // The mutex and the list are declared before the server, so they are still there while the
  // server is being destroyed.
  std::mutex mu;
  std::vector<uint64_t> evicted;  // guarded by mu: written on the server's thread
  // The callback takes no lock itself, so it counts on its caller holding mu. Locking here as well
  // would block for good if the mutex were already held.
  ConferenceServer server{"127.0.0.1", &mu, [this](uint64_t leg) { evicted.push_back(leg); }};

  uint64_t Open(ScriptedLeg &leg, const std::string &uid, bool host, uint32_t audio, uint32_t video,
                bool wrongFingerprint = false) {
    PartyParams mine;
    std::string error;
    const uint64_t id = server.OpenLeg("7", uid, uid, host, leg.Params(audio, video, wrongFingerprint), &mine, &error);
    EXPECT_NE(id, 0u) << error;
    // The server answers checks instead of leading them and waits for the client's first handshake
    // message, which is why ScriptedLeg begins both.
    EXPECT_FALSE(mine.controlling);
    EXPECT_FALSE(mine.dtlsClient);
    EXPECT_NE(mine.audioSsrc, audio);
    EXPECT_EQ(mine.videoRtxSsrc, mine.videoSsrc + 2);
    leg.Peer(mine);
    // Kept by leg id, so a test can look up the password and the SSRCs the server chose for that
    // leg.
    server_params[id] = mine;
    return id;
  }
  std::map<uint64_t, PartyParams> server_params;
};

TEST_F(ConfServerTest, ChecksAreAnsweredOnlyWithTheLegsPassword) {
  ASSERT_TRUE(server.ok());
  ScriptedLeg a;
  Open(a, "ann", true, 11, 21);
  EXPECT_FALSE(a.Check("not the password at all!"));
  EXPECT_TRUE(a.Check(server_params.begin()->second.pwd));
}

TEST_F(ConfServerTest, TwoLegsJoinAndHearEachOther) {
  ScriptedLeg a, b;
  Open(a, "ann", true, 11, 21);
  Open(b, "bob", false, 12, 22);
  for (ScriptedLeg *leg : {&a, &b}) {
    // Relies on ids being given out from 1 in the order of opening. The check comes before the
    // handshake for each leg, and Ann finishes both before Bob begins.
    ASSERT_TRUE(leg->Check(server_params[leg == &a ? 1 : 2].pwd));
    ASSERT_TRUE(leg->Handshake());
  }
  Bytes hello;
  ASSERT_TRUE(a.WaitControl(op::kHello, 2000, &hello));
  // Byte 2 is the first payload byte, after opcode and sequence number: the participant's index.
  // Ann's handshake was complete first, so she is 0 and Bob 1.
  EXPECT_EQ(hello[2], 0);
  ASSERT_TRUE(b.WaitControl(op::kHello, 2000, &hello));
  EXPECT_EQ(hello[2], 1);
  std::vector<ListEntry> list;
  conf::RoomStats stats;
  ASSERT_TRUE(server.RoomState("7", &list, nullptr, &stats));
  EXPECT_EQ(list.size(), 2u);

  // Ann's tone reaches Bob in his mix on his own stream.
  Talker tone(660);
  for (int i = 0; i < 50; ++i) {
    a.SendRtp(tone.Next(11));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing, not an assertion
  }
  const uint32_t bobAudio = server_params[2].audioSsrc;
  int err = 0;
  OpusDecoder *dec = opus_decoder_create(48000, 1, &err);
  std::vector<int16_t> pcm;
  Bytes got;
  // Listens for at most 60 frames and leaves early once the latest ten carry the tone clearly. The
  // first frames may be silence from before it arrived, which is why just the tail is measured.
  while (pcm.size() < 960u * 60 &&
         b.Receive(&got, 3000, [&](const Bytes &x) { return x.size() > 12 && x[0] >= 128 && Rd32(x.data() + 8) == bobAudio; })) {
    int16_t out[960];
    if (opus_decode(dec, got.data() + 12, int(got.size() - 12), out, 960, 0) == 960) {
      pcm.insert(pcm.end(), out, out + 960);
    }
    if (pcm.size() >= 960 * 10) {
      std::vector<int16_t> tail(pcm.end() - 960 * 10, pcm.end());
      if (Power(tail, 660) > 50 * Power(tail, 1000) && Power(tail, 660) > 1e5) break;
    }
  }
  opus_decoder_destroy(dec);
  ASSERT_GE(pcm.size(), 960u * 10);
  // Measured again outside the loop, because the loop can also end by the time limit or the frame
  // count, without the tone having been found.
  std::vector<int16_t> tail(pcm.end() - 960 * 10, pcm.end());
  EXPECT_GT(Power(tail, 660), 50 * Power(tail, 1000));
  EXPECT_GT(Power(tail, 660), 1e5);

  // Ann hangs up: Bob's list shrinks to himself.
  // (A resend of an older list may still be on its way: wait for the new one.)
  server.CloseLeg(1);
  Bytes listPacket;
  // Receive and not WaitControl: the latter would return at once with an older list of two that is
  // already kept. The condition parses each new list until one has a single entry.
  ASSERT_TRUE(b.Receive(&listPacket, 2000, [&](const Bytes &x) {
    return x.size() > 2 && x[0] == op::kParticipants && ParseParticipantList(Bytes(x.begin() + 2, x.end()), &list) &&
           list.size() == 1;
  }));
  EXPECT_EQ(list[0].uid, "bob");
}

TEST_F(ConfServerTest, AnotherCertificateThanAnnouncedNeverJoins) {
  ScriptedLeg a;
  Open(a, "ann", true, 11, 21, /*wrongFingerprint=*/true);
  ASSERT_TRUE(a.Check(server_params.begin()->second.pwd));
  // The result is not checked: what counts is whether the server lets the leg into the room, and
  // that is asked next.
  a.Handshake();
  EXPECT_FALSE(a.WaitControl(op::kHello, 500));
  auto legs = server.Legs();
  ASSERT_EQ(legs.size(), 1u);
  // The leg is still known to the server after the failed identity check, but it was never given
  // to a room.
  EXPECT_FALSE(legs[0].joined);
}

TEST_F(ConfServerTest, SilentLegIsEvicted) {
  // Set before the leg opens, in place of the usual limit, to keep the test short.
  server.SetSilenceLimitMs(300);
  ScriptedLeg a;
  const uint64_t id = Open(a, "ann", true, 11, 21);
  ASSERT_TRUE(a.Check(server_params[id].pwd));
  ASSERT_TRUE(a.Handshake());
  // Waiting for the hello makes sure that the leg has joined, so its eviction is due to the
  // silence that follows.
  ASSERT_TRUE(a.WaitControl(op::kHello, 2000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The client sends nothing from here on, not even acknowledgements, as those go out only within
  // Receive. The lock is taken anew for each look and is free during the sleep, so the server's
  // thread can report the eviction.
  while (Evicted().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Evicted(), (std::vector<uint64_t>{id}));
}

}  // namespace
}  // namespace localservice::conf
