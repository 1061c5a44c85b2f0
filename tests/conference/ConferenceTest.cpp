// The conference-server protocol on a running engine whose media go to a scripted
// conference server: the test plays the server through the receive path (over UDP from the
// media destination and inside the tunnel) and reads what the engine sends back.
//
// Covered: packet bytes of every writer, refusal of oversized texts, the 16 pending slots,
// resending on the engine clock, acknowledgements, duplicate server packets, payload length
// checks of the handlers, and a conference as the application sees it (hello, participants,
// floor, key frames, controls, recording, switch host).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../session/SessionFixture.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/modp_crypt.h"
#include "vuda/internal/mvs.h"
#include "vuda/internal/network.h"
#include "vuda/internal/network_session.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
  uint32_t ms;  // engine clock when sent
  bool tunnel;  // whole record on the signalling connection (else one datagram)
  Bytes bytes;
};

struct CallEvent {
  int code, v1, v2;
  Bytes data;
};

constexpr int kFlushMark = 0x7FFF0001;

std::mutex g_mu;
std::vector<Sent> g_sent;
std::vector<CallEvent> g_calls;
std::vector<std::pair<int, int>> g_media;
std::atomic<int> g_dest{MEDIADEST_UDP};
std::atomic<int> g_connected{1};

sockaddr_storage ServerAddress() {
  sockaddr_storage a{};
  auto *in = reinterpret_cast<sockaddr_in *>(&a);
  in->sin_family = AF_INET;
  in->sin_port = htons(5004);
  in->sin_addr.s_addr = htonl(0x7F000001);
  return a;
}

void UdpWrite(const void *data, int len, const sockaddr_storage *) {
  const auto *p = static_cast<const uint8_t *>(data);
  std::lock_guard<std::mutex> l(g_mu);
  g_sent.push_back({CurrentTimeMs(), false, Bytes(p, p + len)});
}
int PlainWrite(const uint8_t *record, int len) {
  std::lock_guard<std::mutex> l(g_mu);
  g_sent.push_back({CurrentTimeMs(), true, Bytes(record, record + len)});
  return len;
}
int IsConnected() { return g_connected.load(); }
int Destination(sockaddr_storage *addr) {
  *addr = ServerAddress();
  return g_dest.load();
}

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The call callback keeps the event data it knows the size of.
int RecordCall(int code, int v1, int v2, void *data) {
  CallEvent e{code, v1, v2, {}};
  const auto *d = static_cast<const uint8_t *>(data);
  if (d && code == CONFERENCE_FLOORLIST) e.data.assign(d, d + (v2 & 0xFF));
  if (d && code == CALL_STATUS && v2 == CALLSTATUS_RECORD_STARTED) e.data.assign(d, d + 4 + Le16(d + 2));
  if (d && code == CALL_STATUS && v2 == CALLSTATUS_RECORD_BOOKMARKED) e.data.assign(d, d + 4);
  std::lock_guard<std::mutex> l(g_mu);
  g_calls.push_back(std::move(e));
  return 0;
}

int RecordMedia(int code, int param) {
  std::lock_guard<std::mutex> l(g_mu);
  g_media.emplace_back(code, param);
  return 0;
}

class ConferenceTest : public SessionEngineTest {
 protected:
  void SetUp() override {
    SessionEngineTest::SetUp();
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_sent.clear();
      g_calls.clear();
      g_media.clear();
    }
    g_dest = MEDIADEST_UDP;
    g_connected = 1;
    {
      // Network errors are reported once per connection: the signalling connection is up.
      std::lock_guard<std::mutex> l(fakenet::g.mu);
      fakenet::g.connected = 1;
    }
    NetMedia *m = NETMedia_Default();
    savedIo_ = m->io;
    m->io.udpWrite = UdpWrite;
    m->io.plainWrite = PlainWrite;
    m->io.isConnected = IsConnected;
    m->io.destination = Destination;
    savedTargets_ = m->targets;
    MVS_InstallTargets(m);
    NET_ResetMVSTable();
    g_MUCLS.call.eventCB = RecordCall;
    g_MUCLS.shareCB = RecordMedia;
    g_MUCLS.videoCB = RecordMedia;
    std::strcpy(VudaParams.userId, "alice");
    std::strcpy(VudaParams.pid, "00042");
    VudaParams.mcu[0] = 0;
    g_SMParam.call.callId = 7;
    g_SMParam.call.inConference = 1;
    std::strcpy(g_SMParam.call.confNumber, "99912345");
  }
  void TearDown() override {
    SMMVS_DesinstallAcknowledger();
    MVS_PurgeAckqueue();
    NETMedia_Default()->io = savedIo_;
    NETMedia_Default()->targets = savedTargets_;
    SessionEngineTest::TearDown();
  }

  // The server sends one packet: over UDP from the media destination, or in the tunnel.
  void FromServer(const Bytes &pkt, int path = MEDIAPATH_DIRECT) {
    Bytes copy = pkt;
    sockaddr_storage from = ServerAddress();
    NET_BundlePacket(copy.data(), static_cast<int>(copy.size()), path, &from);
    Drain();
  }

  std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> l(g_mu);
    return std::exchange(g_sent, {});
  }
  // Packets sent, record heads taken off tunnel records.
  std::vector<Bytes> Packets() {
    std::vector<Bytes> out;
    for (Sent &s : TakeSent()) out.push_back(s.tunnel ? Bytes(s.bytes.begin() + 6, s.bytes.end()) : s.bytes);
    return out;
  }
  // The call events so far: a marker posted behind them shows the callback thread is through.
  std::vector<CallEvent> Calls() {
    static int marks = 0;
    const int mark = ++marks;
    CommandSlot *slot = SM_GetNextAvailableCmd();
    CmdSlot_SetEvent(slot, kFlushMark, mark, 0, nullptr);
    CB_Post(&g_MUCLS.call, slot);
    EXPECT_TRUE(WaitUntil([mark] {
      std::lock_guard<std::mutex> l(g_mu);
      return !g_calls.empty() && g_calls.back().code == kFlushMark && g_calls.back().v1 == mark;
    }));
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<CallEvent> out;
    for (const CallEvent &e : g_calls)
      if (e.code != kFlushMark) out.push_back(e);
    return out;
  }
  int CountLines(const std::string &line) { return LogCount(mark_, (line + "\n").c_str()); }
  std::vector<std::pair<int, int>> TakeMedia() {
    std::lock_guard<std::mutex> l(g_mu);
    return std::exchange(g_media, {});
  }
  int PendingSlots() {
    int n = 0;
    for (auto &slot : g_SMParam.call.mvsPending) n += slot[kMvsAckSeqByte] != 0;
    return n;
  }

  MediaIo savedIo_{};
  MediaTargets savedTargets_{};
};

Bytes Str(const char *s) { return Bytes(s, s + std::strlen(s)); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- writers ----

TEST_F(ConferenceTest, WritersPutTheirBytesOnTheWire) {
  struct Case {
    const char *name;
    int (*write)();
    Bytes packet;
  };
  const Case cases[] = {
      {"ack carries the acknowledged sequence", [] { return MVS_SendAck(9); }, {0x3F, 9}},
      {"key frame", [] { return MVS_RequestKF(3); }, {0x21, 3}},
      {"passive key frame names its layer", [] { return MVS_RequestKFPassive(3, 5); }, {0x2F, 3, 5}},
      {"bandwidth estimate reset", [] { return MVS_ResetBWE(4); }, {0x39, 4}},
      {"control without value", [] { return MVS_SendControlCommand(5, 0x26, -1); }, {0x26, 5}},
      {"control with a participant", [] { return MVS_SendControlCommand(5, 0x2A, 3); }, {0x2A, 5, 3}},
      {"empty bookmark is two bytes", [] { return MVS_SendNamedBookmarkCommand(6, ""); }, {0x3E, 6}},
      {"bookmark name without its NUL", [] { return MVS_SendNamedBookmarkCommand(6, "ab"); }, {0x3E, 6, 'a', 'b'}},
      {"take the host role", [] { return MVS_SendSwitchHostCommand(8, 1, 2); }, {0x37, 8, 0xAA, 2}},
      {"hand the host role back", [] { return MVS_SendSwitchHostCommand(8, 0, 0); }, {0x37, 8, 0xBB, 0}},
      // mode, URL length with its NUL (little-endian), URL, NUL
      {"start record", [] { return MVS_SendStartRecordCommand(2, "rec://a", 1); },
       Cat({{0x3A, 2, 1, 8, 0}, Str("rec://a"), {0}})},
      // Golden bytes of the hello's multiplex description: 1 1 4, then type/length/value elements.
      {"multiplex description of a hello",
       [] { return MVS_SendMultiplexSpec(1, 1, 1, 4, "alice", 0, 0, "99912345", "00042", "", 0); },
       Cat({{0x20, 1, 1, 1, 4},
            {0xA5, 0, 5, 0}, Str("alice"),
            {0xA6, 0, 2, 0, 0x02, 0x06},
            {0xA9, 0, 8, 0}, Str("99912345"),
            {0xAA, 0, 5, 0}, Str("00042")})},
      {"flags and a non-empty mcu add empty elements only",
       [] { return MVS_SendMultiplexSpec(1, 1, 1, 4, "alice", 1, 1, nullptr, nullptr, "mcu-text", 1); },
       Cat({{0x20, 1, 1, 1, 4},
            {0xA5, 0, 5, 0}, Str("alice"),
            {0xA6, 0, 2, 0, 0x02, 0x06},
            {0xA8, 0, 0, 0}, {0xAB, 0, 0, 0}, {0xAC, 0, 0, 0}, {0xAD, 0, 0, 0}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MVS_PurgeAckqueue();
    EXPECT_EQ(c.write(), 0);
    EXPECT_EQ(Packets(), std::vector<Bytes>{c.packet});
  }
}

TEST_F(ConferenceTest, TunnelCarriesTheWholeRecordAndNothingWhileDisconnected) {
  g_dest = MEDIADEST_TUNNEL;
  EXPECT_EQ(MVS_SendControlCommand(3, 0x2E, 4), 0);
  std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].tunnel);
  // 17 03 03, big-endian length of the packet + 1, kind 4, packet
  EXPECT_EQ(sent[0].bytes, (Bytes{0x17, 0x03, 0x03, 0x00, 0x04, 0x04, 0x2E, 3, 4}));

  g_connected = 0;
  uint64_t mark = LogMark();
  EXPECT_EQ(MVS_SendControlCommand(4, 0x2E, 4), 0);  // kept for the acknowledger
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(LogCount(mark, "E/NETWORK_VUDA : MVS_SendPacket : Network not connected!\n"), 1);
  EXPECT_EQ(PendingSlots(), 2);
}

TEST_F(ConferenceTest, TextsThatDoNotFitAPacketAreRefusedWithoutTakingASlot) {
  const std::string name254(254, 'n'), name255(255, 'n');
  const std::string url250(250, 'u'), url251(251, 'u');
  struct Case {
    const char *name;
    int result;
    int (*write)(const std::string &);
    const std::string *text;
  };
  const Case cases[] = {
      {"bookmark at the limit", 0, [](const std::string &t) { return MVS_SendNamedBookmarkCommand(1, t.c_str()); },
       &name254},
      {"bookmark one past", MVS_ERR_TOOLONG,
       [](const std::string &t) { return MVS_SendNamedBookmarkCommand(1, t.c_str()); }, &name255},
      {"record URL at the limit", 0, [](const std::string &t) { return MVS_SendStartRecordCommand(1, t.c_str(), 0); },
       &url250},
      {"record URL one past", MVS_ERR_TOOLONG,
       [](const std::string &t) { return MVS_SendStartRecordCommand(1, t.c_str(), 0); }, &url251},
      {"user id too long for the multiplex description", MVS_ERR_TOOLONG,
       [](const std::string &t) {
         return MVS_SendMultiplexSpec(1, 1, 1, 4, t.c_str(), 0, 0, nullptr, nullptr, nullptr, 0);
       },
       &name254},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MVS_PurgeAckqueue();
    EXPECT_EQ(c.write(*c.text), c.result);
    std::vector<Bytes> sent = Packets();
    if (c.result == 0) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].size(), 256u);
      EXPECT_EQ(PendingSlots(), 1);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(PendingSlots(), 0);
    }
  }
  // The API reports a refused text as a failure, not as a broken connection.
  SM_TokenFlags.recordingAllowed = 1;
  g_SMParam.call.confHost = 1;
  EXPECT_EQ(VUDA_RecordingBookmark(name255.c_str()), -1);
  EXPECT_EQ(VUDA_StartRecording(url251.c_str(), 0), -1);
  Drain();
  EXPECT_EQ(CountLines("I/SM_VUDA : Msg : VUDA_NETWORKERROR : source : 109"), 0);
}

// ---- pending slots and resending ----

TEST_F(ConferenceTest, SeventeenthOutstandingPacketFailsAndSendsNothing) {
  for (int i = 1; i <= kMvsAckSlots; i++) ASSERT_EQ(MVS_RequestKF(static_cast<uint8_t>(i)), 0);
  EXPECT_EQ(Packets().size(), 16u);
  uint64_t mark = LogMark();
  EXPECT_EQ(MVS_RequestKF(17), MVS_ERR_NOSLOT);
  EXPECT_TRUE(Packets().empty());
  EXPECT_EQ(LogCount(mark, "E/SM_VUDA : SMMVS_GetNextPktToAck : no more packet available\n"), 1);
  // The API turns a full table into a network error (the server no longer answers).
  EXPECT_EQ(VUDA_ConfControl(0x26, -1), -1);
  // An acknowledgement frees one slot again.
  FromServer({0x7F, 5});
  EXPECT_EQ(MVS_RequestKF(18), 0);
}

TEST_F(ConferenceTest, SequenceZeroIsSentOnceAndNeverHeld) {
  EXPECT_EQ(MVS_RequestKF(0), 0);
  EXPECT_EQ(Packets(), std::vector<Bytes>{Bytes({0x21, 0})});
  EXPECT_EQ(PendingSlots(), 0);
}

TEST_F(ConferenceTest, UnacknowledgedPacketIsSentThirteenTimesOnTheEngineClock) {
  ASSERT_EQ(SMMVS_InstallAcknowledger(), 0);
  const uint32_t start = CurrentTimeMs();
  ASSERT_EQ(MVS_SendControlCommand(40, 0x38, -1), 0);
  // Ticks come every 300 ms of engine time; each advance waits for the tick it allows.
  for (int tick = 1; tick <= 14; tick++) {
    const uint64_t before = SMMVS_AcknowledgerTicks();
    EngineClock_AdvanceMs(kMvsResendIntervalMs);
    ASSERT_TRUE(WaitUntil([&] { return SMMVS_AcknowledgerTicks() > before; })) << "tick " << tick;
  }
  std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 13u);
  for (const Sent &s : sent) EXPECT_EQ(s.bytes, (Bytes{0x38, 40}));
  EXPECT_EQ(sent.front().ms, start);
  const uint32_t last = sent.back().ms - sent.front().ms;
  EXPECT_GE(last, 3300u);
  EXPECT_LE(last, 3600u);
  EXPECT_EQ(PendingSlots(), 0);  // given up without an error
  EXPECT_EQ(CountLines("I/VUDA_VUDA : Discarding packet to resend : index:0 seq:40"), 1);
}

// A discarded packet ends its tick: the pending packets after it wait for the next one.
TEST_F(ConferenceTest, DiscardingAPacketEndsItsTick) {
  ASSERT_EQ(SMMVS_InstallAcknowledger(), 0);
  auto tick = [&](int n) {
    const uint64_t before = SMMVS_AcknowledgerTicks();
    EngineClock_AdvanceMs(kMvsResendIntervalMs);
    ASSERT_TRUE(WaitUntil([&] { return SMMVS_AcknowledgerTicks() > before; })) << "tick " << n;
  };
  ASSERT_EQ(MVS_SendControlCommand(40, 0x38, -1), 0);
  tick(1);
  ASSERT_EQ(MVS_SendControlCommand(41, 0x38, -1), 0);  // one tick younger, in the next slot
  for (int n = 2; n <= 12; n++) tick(n);
  TakeSent();
  tick(13);  // 40 is given up; 41 would be due its twelfth resend
  EXPECT_EQ(CountLines("I/VUDA_VUDA : Discarding packet to resend : index:0 seq:40"), 1);
  EXPECT_TRUE(TakeSent().empty());
  tick(14);
  EXPECT_EQ(Packets(), std::vector<Bytes>{Bytes({0x38, 41})});
}

TEST_F(ConferenceTest, AcknowledgedPacketIsNotResentAndAnUnknownAckOnlyLogs) {
  ASSERT_EQ(SMMVS_InstallAcknowledger(), 0);
  ASSERT_EQ(MVS_RequestKF(11), 0);
  ASSERT_EQ(MVS_RequestKF(12), 0);
  TakeSent();
  FromServer({0x7F, 11}, MEDIAPATH_TUNNEL);
  EXPECT_EQ(CountLines("I/VUDA_VUDA : Ack received for packet index:0 seq:11"), 1);
  uint64_t mark = LogMark();
  FromServer({0x7F, 99});
  EXPECT_EQ(LogCount(mark, "E/SM_VUDA : SMMVS_ack : ack received for unknown command :99\n"), 1);
  EXPECT_EQ(PendingSlots(), 1);
  const uint64_t before = SMMVS_AcknowledgerTicks();
  EngineClock_AdvanceMs(kMvsResendIntervalMs);
  ASSERT_TRUE(WaitUntil([&] { return SMMVS_AcknowledgerTicks() > before; }));
  // Only the packet still pending went again; the acks themselves are never acknowledged.
  EXPECT_EQ(Packets(), std::vector<Bytes>{Bytes({0x21, 12})});
}

// A failed resend ends its tick: the packet pending behind it is neither counted as tried
// nor logged as re-sent.
TEST_F(ConferenceTest, FailedTunnelResendIsANetworkErrorAndEndsItsTick) {
  ASSERT_EQ(SMMVS_InstallAcknowledger(), 0);
  g_dest = MEDIADEST_TUNNEL;
  ASSERT_EQ(MVS_RequestKF(3), 0);
  ASSERT_EQ(MVS_RequestKF(4), 0);
  NetMedia *m = NETMedia_Default();
  m->io.plainWrite = [](const uint8_t *, int) { return 0; };
  const uint64_t before = SMMVS_AcknowledgerTicks();
  EngineClock_AdvanceMs(kMvsResendIntervalMs);
  ASSERT_TRUE(WaitUntil([&] { return SMMVS_AcknowledgerTicks() > before; }));
  Drain();
  EXPECT_EQ(CountLines("I/SM_VUDA : Msg : VUDA_NETWORKERROR : source : 2003"), 1);
  EXPECT_EQ(CountLines("I/VUDA_VUDA : Re-sending packet index:0 seq:3"), 1);
  EXPECT_EQ(CountLines("I/VUDA_VUDA : Re-sending packet index:1 seq:4"), 0);
  EXPECT_EQ(g_SMParam.call.mvsPending[0][kMvsAckTryByte], 1);
  EXPECT_EQ(g_SMParam.call.mvsPending[1][kMvsAckTryByte], 0);
}

// A resend fails while every slot of the command ring is out, so the acknowledger sleeps
// on a slot to report it. The call's end, which joins the acknowledger from the state
// machine (the ring's only consumer), still returns; the report is given up without leaving
// the connection marked as failed, so a later network error is still reported.
TEST_F(ConferenceTest, CallEndStopsAnAcknowledgerWaitingForASlotToReportAFailedResend) {
  ASSERT_EQ(SMMVS_InstallAcknowledger(), 0);
  g_dest = MEDIADEST_TUNNEL;
  ASSERT_EQ(MVS_RequestKF(3), 0);
  NETMedia_Default()->io.plainWrite = [](const uint8_t *, int) { return 0; };
  std::vector<CommandSlot *> held;
  for (int i = 0; i < kCmdPoolSlots; i++) held.push_back(SM_GetNextAvailableCmd());
  const uint64_t waits = CmdPool_WaitCount();
  EngineClock_AdvanceMs(kMvsResendIntervalMs);
  ASSERT_TRUE(WaitUntil([&] {
    return CountLines("I/VUDA_VUDA : Re-sending packet index:0 seq:3") == 1 && CmdPool_WaitCount() > waits;
  }));

  std::atomic<bool> ended{false};
  std::thread end([&] {
    SM_call_reset(&g_SMParam.call);
    ended = true;
  });
  const bool joined = WaitUntil([&] { return ended.load(); }, std::chrono::milliseconds(3000));
  // Handing the slots back ends a hang too, so that the case can finish either way.
  for (CommandSlot *slot : held) SM_CheckUnlockCmdPool(slot, CMD_TAKEN);
  end.join();
  EXPECT_TRUE(joined) << "the call's end waited for the acknowledger, which waited for a slot";
  EXPECT_EQ(CountLines("I/VUDA_VUDA : MVSAcknowledgerThread : stopped"), 1);
  Drain();
  EXPECT_EQ(CountLines("I/SM_VUDA : Msg : VUDA_NETWORKERROR : source : 2003"), 0);
  NetOp_PostNetworkError(nullptr, 0x8888);
  Drain();
  EXPECT_EQ(CountLines("I/SM_VUDA : Msg : VUDA_NETWORKERROR : source : 8888"), 1);
}

// ---- receiving ----

TEST_F(ConferenceTest, DuplicateServerPacketIsHandledOnceAndAcknowledgedTwice) {
  const Bytes floor = {0x42, 21, 3, 1};
  FromServer(floor);
  FromServer(floor, MEDIAPATH_TUNNEL);
  EXPECT_EQ(Packets(), (std::vector<Bytes>{{0x3F, 21}, {0x3F, 21}}));
  int floors = 0;
  for (const CallEvent &e : Calls()) floors += e.code == CONFERENCE_FLOORLIST;
  EXPECT_EQ(floors, 1);
  // Unsequenced packets are neither acknowledged nor tested for duplicates.
  FromServer({0x42, 0, 3});
  FromServer({0x42, 0, 3});
  EXPECT_TRUE(Packets().empty());
  floors = 0;
  for (const CallEvent &e : Calls()) floors += e.code == CONFERENCE_FLOORLIST;
  EXPECT_EQ(floors, 3);
}

// The server sends hello, list and floor back to back. The floor sets up the secondary
// decoders on the receiving thread at once, while the hello waits for the state machine:
// the decoders still leave out the own index the hello gave, and serve the other
// participant. Here the state machine is held up until both packets are in.
TEST_F(ConferenceTest, FloorRightAfterTheHelloGivesTheDecoderToTheOtherParticipant) {
  SM_LockCall();
  CommandSlot *blocker = SM_GetNextAvailableCmd();
  CmdSlot_SetWord(blocker, 0x0303);
  blocker->body[0] = 7;
  blocker->body[1] = 6;  // a call status the state machine reads the call flags for
  SM_PostCmd(blocker);
  const bool held = WaitUntil([&] { return LogCount(mark_, "I/SM_VUDA : SMSDK_callstatus status: 0x6") == 1; });
  auto fromServer = [](Bytes pkt) {
    sockaddr_storage from = ServerAddress();
    NET_BundlePacket(pkt.data(), static_cast<int>(pkt.size()), MEDIAPATH_DIRECT, &from);
  };
  fromServer({0x40, 1, 2});
  fromServer({0x42, 2, 0, 1, 2});
  SM_UnlockCall();
  ASSERT_TRUE(held);
  Drain();
  EXPECT_EQ(CountLines("I/VIDEO_VUDA : VID_SetVDecoderDemux : final Decoder LUT: ffffffff,1,ffffffff,ffffffff,ffffffff"),
            1);
  EXPECT_EQ(g_SMParam.call.ownIndex, 2);
}

TEST_F(ConferenceTest, ServerPacketsFromElsewhereAreDropped) {
  Bytes pkt = {0x42, 5, 1};
  sockaddr_storage other = ServerAddress();
  reinterpret_cast<sockaddr_in *>(&other)->sin_port = htons(6000);
  NET_BundlePacket(pkt.data(), static_cast<int>(pkt.size()), MEDIAPATH_DIRECT, &other);
  Drain();
  EXPECT_TRUE(Packets().empty());
  EXPECT_TRUE(Calls().empty());
}

// Every handler reads only what the payload holds; a short one is dropped and logged.
TEST_F(ConferenceTest, ShortPayloadsAreDroppedWithoutReadingPastThem) {
  const Bytes cases[] = {
      {0x40, 0},           // hello without the own index
      {0x41, 0},           // participant list without its count
      {0x43, 0, 1},        // change without flags
      {0x47, 0, 1},        // share start without its parameter
      {0x48, 0},           // share stop without the sharer
      {0x4B, 0, 1, 2, 3},  // caps of three bytes
  };
  for (const Bytes &pkt : cases) {
    SCOPED_TRACE(pkt[0]);
    const uint64_t before = MVS_MalformedCount();
    FromServer(pkt);
    EXPECT_EQ(MVS_MalformedCount(), before + 1);
  }
  EXPECT_FALSE(SMMVS_AcknowledgerRunning());
  EXPECT_TRUE(TakeMedia().empty());
  // Recording notices with too little data still reach the application, without data.
  FromServer({0x50, 0, 0xA7});
  FromServer({0x51, 0, 0, 0, 'p', 'a', 'u', 's'});
  FromServer({0x52, 0, 1});
  std::vector<CallEvent> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].v2, CALLSTATUS_RECORD_STARTED);
  EXPECT_TRUE(calls[0].data.empty());
  EXPECT_EQ(calls[1].v2, CALLSTATUS_RECORD_STOPPED);
  EXPECT_EQ(calls[2].v2, CALLSTATUS_RECORD_BOOKMARKED);
  EXPECT_EQ(calls[2].data, (Bytes{1, 0, 0, 0}));  // padded to the word the application reads
}

// The recording id's length field is cut to what the payload holds before the
// application reads the id by it.
TEST_F(ConferenceTest, RecordingIdLengthNeverClaimsMoreThanThePayload) {
  struct Case {
    uint8_t declared;
    const char *held;
    uint8_t posted;
  } cases[] = {{3, "r-1", 3}, {200, "r-1", 3}, {4, "r-1", 3}, {2, "r-1", 2}, {0, "r-1", 0}, {9, "", 0}};
  uint8_t seq = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.declared) + " over " + c.held);
    const size_t before = Calls().size();
    FromServer(Cat({{0x50, seq++, 0xA7, 0, c.declared, 0}, Str(c.held)}));
    std::vector<CallEvent> calls = Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().v2, CALLSTATUS_RECORD_STARTED);
    EXPECT_EQ(calls.back().data, Cat({{0xA7, 0, c.posted, 0}, Bytes(c.held, c.held + c.posted)}));
  }
}

Bytes Participant(uint8_t index, uint8_t flags, const char *name, const char *uid) {
  Bytes b = {index, flags, static_cast<uint8_t>(std::strlen(name)), 0};
  b.insert(b.end(), name, name + std::strlen(name));
  b.push_back(static_cast<uint8_t>(std::strlen(uid)));
  b.push_back(0);
  b.insert(b.end(), uid, uid + std::strlen(uid));
  return b;
}

TEST_F(ConferenceTest, ParticipantListWalkStopsAtThePayloadEnd) {
  Bytes list = Cat({{0x41, 0, 3}, Participant(0, 0x01, "Ann", "ann"), Participant(1, 0x08, "Bob", "bob")});
  // A third entry whose uid runs past the end.
  list.insert(list.end(), {2, 0, 1, 0, 'C', 9, 0, 'c'});
  const uint64_t before = MVS_MalformedCount();
  FromServer(list);
  EXPECT_EQ(MVS_MalformedCount(), before + 1);
  std::vector<CallEvent> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, CONFERENCE_PARTICIPANTLIST);
  EXPECT_EQ(calls[0].v2, 2);  // own index 0, two participants
  EXPECT_EQ(g_SMParam.call.shareJpeg, 1);  // Ann is a WebRTC client
  EXPECT_EQ(g_SMParam.call.confHost, 0);   // Bob hosts
}

// ---- a conference ----

TEST_F(ConferenceTest, ConferenceReachesTheApplicationAsTheServerTellsIt) {
  SM_TokenFlags.hostingAllowed = 1;
  SM_TokenFlags.recordingAllowed = 1;
  std::strcpy(VudaParams.mcu, "m1");
  // Hello: own index 2; the engine answers with its multiplex description as packet 1.
  FromServer({0x40, 1, 2}, MEDIAPATH_TUNNEL);
  EXPECT_TRUE(SMMVS_AcknowledgerRunning());
  EXPECT_EQ(g_SMParam.call.ownIndex, 2);
  std::vector<Bytes> sent = Packets();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Bytes{0x3F, 1}));
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 5), (Bytes{0x20, 1, 1, 1, 4}));
  EXPECT_EQ(sent[1].back(), 0);  // ends with the empty mcu element AC 00 00 00
  FromServer({0x7F, 1});
  EXPECT_EQ(PendingSlots(), 0);
  // A second hello keeps the one acknowledger (counted once the call's end joined it).
  FromServer({0x40, 2, 2});
  Packets();
  MVS_PurgeAckqueue();

  // Participants: this client (2) hosts.
  FromServer(Cat({{0x41, 3, 2}, Participant(2, 0x08, "\"Al\"", "alice"), Participant(4, 0x20, "Dee", "dee")}));
  EXPECT_EQ(g_SMParam.call.confHost, 1);
  EXPECT_EQ(g_SMParam.call.shareJpeg, 0);
  FromServer({0x42, 4, 4, 2});
  FromServer({0x43, 5, 4, 0x24});
  FromServer({0x4B, 6, 0x05, 0x01, 0, 0});
  // Recording: started with its id, paused, bookmarked, stopped.
  FromServer(Cat({{0x50, 7, 0xA7, 0, 3, 0}, Str("r-1")}));
  FromServer(Cat({{0x51, 8, 0, 0}, Str("pause")}));
  FromServer({0x52, 9, 0x10, 0x20, 0, 0});
  FromServer({0x51, 10, 0, 0});
  std::vector<CallEvent> calls = Calls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].code, CONFERENCE_PARTICIPANTLIST);
  EXPECT_EQ(calls[0].v1, 7);
  EXPECT_EQ(calls[0].v2, 2 << 8 | 2);
  EXPECT_EQ(calls[1].code, CONFERENCE_FLOORLIST);
  EXPECT_EQ(calls[1].v2, 2 << 8 | 2);
  EXPECT_EQ(calls[1].data, (Bytes{4, 2}));
  EXPECT_EQ(calls[2].code, CONFERENCE_PARTICIPANTCHANGE);
  EXPECT_EQ(calls[2].v2, 4 << 8 | 0x24);
  EXPECT_EQ(calls[3].code, CALL_REMOTECAPS);
  EXPECT_EQ(calls[3].v2, static_cast<int>(0x105 & VudaParams.capabilities & ~0xFu));
  EXPECT_EQ(calls[4].v2, CALLSTATUS_RECORD_STARTED);
  EXPECT_EQ(calls[4].data, Cat({{0xA7, 0, 3, 0}, Str("r-1")}));
  EXPECT_EQ(calls[5].v2, CALLSTATUS_RECORD_PAUSED);
  EXPECT_EQ(calls[6].v2, CALLSTATUS_RECORD_BOOKMARKED);
  EXPECT_EQ(calls[6].data, (Bytes{0x10, 0x20, 0, 0}));
  EXPECT_EQ(calls[7].v2, CALLSTATUS_RECORD_STOPPED);
  Packets();

  // The application's controls go out as conference opcodes with fresh sequence numbers.
  const uint8_t seq = g_SMParam.call.mvsSeq;
  EXPECT_EQ(VUDA_ConfControl(0x2A, 4), 0);
  EXPECT_EQ(VUDA_CallControl(0x4E3B, 7, 0), 0);
  EXPECT_EQ(VUDA_SwitchHost(4), 0);
  EXPECT_EQ(VUDA_CallControl(0x4300, 7, 0), 0);
  Drain();
  EXPECT_EQ(Packets(), (std::vector<Bytes>{{0x2A, seq, 4},
                                           {0x3B, uint8_t(seq + 1)},
                                           {0x37, uint8_t(seq + 2), 0xAA, 4},
                                           {0x22, uint8_t(seq + 3)}}));
  std::vector<std::pair<int, int>> media = TakeMedia();
  ASSERT_FALSE(media.empty());
  EXPECT_EQ(media.back(), std::make_pair(static_cast<int>(VIDEO_START), static_cast<int>(SEND)));

  // The server asks this client to hand the host role back.
  FromServer({0x4A, 11});
  EXPECT_EQ(Packets(), (std::vector<Bytes>{{0x3F, 11}, {0x37, uint8_t(seq + 4), 0xBB, 0}}));
  SM_TokenFlags.hostingAllowed = 0;
  FromServer({0x4A, 12});
  EXPECT_EQ(Packets(), std::vector<Bytes>{Bytes({0x3F, 12})});

  // Key-frame requests reach the video service; an unknown server opcode is only logged.
  FromServer({0x45, 13});
  FromServer({0x46, 14});
  uint64_t mark = LogMark();
  FromServer({0x44, 15});
  EXPECT_EQ(LogCount(mark, "I/SM_VUDA : ProcessMessage UNRECOGNIZED COMMAND"), 1);

  // Recording controls belong to the host with recording allowed.
  g_SMParam.call.confHost = 0;
  EXPECT_EQ(VUDA_CallControl(0x4E3C, 7, 0), -1);
  EXPECT_EQ(VUDA_StartRecording("rec://x", 1), -1);
  EXPECT_EQ(CountLines("E/VUDA_VUDA : VUDA_CallControl : Record control not possible when not conf call host."), 1);

  // The end of the call stops the acknowledger.
  SM_call_reset(&g_SMParam.call);
  EXPECT_FALSE(SMMVS_AcknowledgerRunning());
  EXPECT_EQ(CountLines("I/VUDA_VUDA : MVSAcknowledgerThread : stopped"), 1);
  EXPECT_EQ(CountLines("I/VUDA_VUDA : MVSAcknowledgerThread : started"), 1);
}

TEST_F(ConferenceTest, MultiplexChangesAreCheckedBeforeSending) {
  struct Case {
    int flags, layer1, layer2, result;
  };
  const Case cases[] = {
      {0x03, 1, 4, -1}, {0x0C, 1, 4, -1}, {0x30, 1, 4, -1}, {0x10, 4, 1, -1},
      {0x15, 1, 4, 0},  {0x14, 1, 4, 0},  {0x20, 4, 4, 0},  {0x01, 9, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    MVS_PurgeAckqueue();
    EXPECT_EQ(VUDA_ChangeMultiplex(c.flags, c.layer1, c.layer2), c.result);
    std::vector<Bytes> sent = Packets();
    if (c.result != 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin() + 2, sent[0].begin() + 5),
              (Bytes{uint8_t(c.flags), uint8_t(c.layer1), uint8_t(c.layer2)}));
  }
}

}  // namespace

namespace {

TEST_F(ConferenceTest, CallControlsTakeTheConferencePathInAConference) {
  struct Case {
    const char *name;
    int code;
    uint8_t inConference, host, recording;
    int shareState;
    int result;
    Bytes packet;  // without the sequence byte; empty: none sent
  };
  const Case cases[] = {
      {"video off", 0x4400, 1, 0, 0, SHARESTATE_NONE, 0, {0x23}},
      {"share start", 0x4C00, 1, 0, 0, SHARESTATE_NONE, 0, {0x31}},
      {"share stop while sharing", 0x4D00, 1, 0, 0, SHARESTATE_SENDING, 0, {0x32}},
      {"share stop without a share", 0x4D00, 1, 0, 0, SHARESTATE_NONE, -1, {}},
      {"recording control by the host", 0x4E3D, 1, 1, 1, SHARESTATE_NONE, 0, {0x3D}},
      {"recording control not allowed", 0x4E3E, 1, 1, 0, SHARESTATE_NONE, -1, {}},
      {"join while in a conference", 0x4500, 1, 0, 0, SHARESTATE_NONE, -1, {}},
      {"video on outside a conference", 0x4300, 0, 0, 0, SHARESTATE_NONE, 0, {}},
      {"join from a two-party call", 0x4500, 0, 0, 0, SHARESTATE_NONE, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MVS_PurgeAckqueue();
    g_SMParam.call.inConference = c.inConference;
    g_SMParam.call.confHost = c.host;
    g_SMParam.call.shareState = c.shareState;
    SM_TokenFlags.recordingAllowed = c.recording;
    const uint8_t seq = g_SMParam.call.mvsSeq;
    EXPECT_EQ(VUDA_CallControl(c.code, 7, 0), c.result);
    Drain();
    std::vector<Bytes> sent = Packets();
    if (c.packet.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(sent, std::vector<Bytes>{Bytes({c.packet[0], seq})});
    }
  }
  g_SMParam.call.shareState = SHARESTATE_NONE;
  EXPECT_EQ(g_SMParam.confJoinRequested, 1);  // the join asked for through the API
}

TEST_F(ConferenceTest, MirrorModeSendsTheSpecWithTheMirrorElement) {
  const uint8_t seq = g_SMParam.call.mvsSeq;
  EXPECT_EQ(VUDA_SetMirrorMode(1), 0);
  EXPECT_EQ(Packets(), std::vector<Bytes>{Cat({{0x20, seq, 1, 1, 4},
                                               {0xA5, 0, 5, 0}, Str("alice"),
                                               {0xA6, 0, 2, 0, 0x02, 0x06},
                                               {0xA8, 0, 0, 0}})});
}

TEST_F(ConferenceTest, CallActiveStartsTheProtocolAfresh) {
  ASSERT_EQ(MVS_RequestKF(3), 0);
  FromServer({0x42, 30, 1});
  FromServer({0x42, 30, 1});
  Packets();
  ASSERT_EQ(Calls().size(), 1u);
  SM_LockCall();
  g_SMParam.call.flags = CALLFLAG_EXISTS;
  SM_UnlockCall();
  Post(0x0303, {7, 3, 0});  // call status: active
  EXPECT_EQ(PendingSlots(), 0);
  // The same sequence is a new packet in the new call.
  FromServer({0x42, 30, 1});
  int floors = 0;
  for (const CallEvent &e : Calls()) floors += e.code == CONFERENCE_FLOORLIST;
  EXPECT_EQ(floors, 2);
}

// Which announcement of a call ("call created") makes this engine take conference-server
// commands: the mirror test only for the call this engine created as one; a conference number
// (998..., 999...) under the direct type, as the service assigns those; nothing else. An
// incoming call (flags 0 on arrival) or our own plain call naming the mirror test is a
// two-party call: a forged hello from its far end is neither acknowledged nor handled, over
// UDP from the media destination or in the tunnel.
TEST_F(ConferenceTest, OnlyOurOwnMirrorTestOrAConferenceNumberTakesServerCommands) {
  SM_call_reset(&g_SMParam.call);  // the fixture's conference call
  const int asked[] = {0, CALLTYPE_PHONE, CALLTYPE_MIRRORTEST};  // 0: an incoming call
  const char *const texts[] = {"bob", "998123", "999123"};
  int row = 0;
  for (int ask : asked) {
    for (uint16_t type = CALLTYPE_MIRRORTEST; type != 0; ++type) {
      for (const char *text : texts) {
        SCOPED_TRACE(std::string("asked ") + std::to_string(ask) + ", announced " + std::to_string(type) + " from " +
                     text);
        const int path = ++row % 2 ? MEDIAPATH_TUNNEL : MEDIAPATH_DIRECT;
        if (ask) {
          ASSERT_EQ(VUDA_CallCreate(ask, "bob"), 0);
        }
        Bytes created = {7, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 127, 0, 0, 1, 0, 0};
        created.resize(29, 0);
        created.insert(created.end(), text, text + std::strlen(text) + 1);
        Post(0x0311, created);
        const bool conferenceNumber = type == CALLTYPE_DIRECT && text[0] == '9';
        const int kind = ask == CALLTYPE_MIRRORTEST && type == CALLTYPE_MIRRORTEST ? 2 : conferenceNumber ? 1 : 0;
        EXPECT_EQ(g_SMParam.call.inConference, kind);
        EXPECT_EQ(g_SMParam.call.flags, ask ? CALLFLAG_EXISTS : CALLFLAG_EXISTS | CALLFLAG_INCOMING);

        const uint64_t mark = LogMark();
        NET_ResetMVSTable();
        TakeSent();
        FromServer({0x40, 1, 0}, path);
        int acks = 0;
        for (const Bytes &p : Packets()) acks += p == Bytes{0x3F, 1};
        EXPECT_EQ(acks, kind ? 1 : 0);
        EXPECT_EQ(LogCount(mark, "I/SM_VUDA : SMMVS_hello"), kind ? 1 : 0);
        EXPECT_EQ(LogCount(mark, "W/NETWORK_VUDA : TarvelBundleDeal: conference command 0x40 dropped: the call has "
                                 "no conference server\n"),
                  kind ? 0 : 1);
        Post(CMD_CALL_STATUS, {7, 4, 1});  // the call ends: a fresh record for the next row
        ASSERT_EQ(g_SMParam.call.flags, 0u);
      }
    }
  }
}

// A call that ends before it goes active (a mirror test hung up while it rings, a
// conference call the service ends) leaves nothing of its server's numbering: the next
// call's server starts again from sequence 1, and its hello and floor are handled and
// answered, not dropped as already treated.
TEST_F(ConferenceTest, CallEndedBeforeActiveLeavesTheNextCallsServerCommandsToIt) {
  SM_call_reset(&g_SMParam.call);  // the fixture's conference call
  struct Case {
    const char *name;
    int ask;
    uint16_t type;
    const char *text;
    uint8_t end;  // call status: 20 hung up here, 4 ended by the service
  };
  const Case cases[] = {
      {"mirror test hung up while it rings", CALLTYPE_MIRRORTEST, CALLTYPE_MIRRORTEST, "bob", 20},
      {"conference call ended by the service", CALLTYPE_PHONE, CALLTYPE_DIRECT, "999123", 4},
  };
  for (const Case &c : cases) {
    for (int call = 1; call <= 2; call++) {
      SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(call));
      ASSERT_EQ(VUDA_CallCreate(c.ask, "bob"), 0);
      Bytes created = {7, static_cast<uint8_t>(c.type), static_cast<uint8_t>(c.type >> 8), 127, 0, 0, 1, 0, 0};
      created.resize(29, 0);
      created.insert(created.end(), c.text, c.text + std::strlen(c.text) + 1);
      Post(0x0311, created);
      ASSERT_NE(g_SMParam.call.inConference, 0);
      TakeSent();
      const uint64_t mark = LogMark();
      const size_t floorsBefore = Calls().size();
      FromServer({0x40, 1, 2});
      FromServer({0x42, 2, 0, 1, 2});
      EXPECT_EQ(LogCount(mark, "I/SM_VUDA : SMMVS_hello"), 1);
      int described = 0;
      for (const Bytes &p : Packets()) described += !p.empty() && p[0] == 0x20;
      EXPECT_EQ(described, 1) << "the hello is answered with the multiplex description";
      std::vector<CallEvent> calls = Calls();
      int floors = 0;
      for (size_t i = floorsBefore; i < calls.size(); i++) floors += calls[i].code == CONFERENCE_FLOORLIST;
      EXPECT_EQ(floors, 1);
      for (const char *seq : {"1", "2"})
        EXPECT_EQ(LogCount(mark, (std::string("I/NETWORK_VUDA : NET_HandleMVSStatus : This command (seq ") + seq +
                                  ") was already treated\n")
                                     .c_str()),
                  0);
      Post(CMD_CALL_STATUS, {7, c.end, 1});
      ASSERT_EQ(g_SMParam.call.flags, 0u);
    }
  }
}

// Our mirror test given up before its announcement leaves nothing that makes the next
// incoming call announced as a mirror test ours: ended by the service (the record's reset),
// or dropped by the meeting-point control, which clears the call flags of a call being set
// up without the reset (a meeting point not found; one that is not hosted here).
TEST_F(ConferenceTest, MirrorTestGivenUpLeavesTheNextIncomingCallATwoPartyCall) {
  SM_call_reset(&g_SMParam.call);  // the fixture's conference call
  g_SMParam.sessionNonce = 0x11223344;
  g_SMParam.sessionWord2 = 0xA5A55A5A;
  // Meeting-point control body: id (32), action, user id, name, number (128 each), scrambled.
  auto control = [](const char *id, uint8_t action) {
    Bytes b(417, 0);
    std::memcpy(b.data(), id, std::strlen(id));
    b[32] = action;
    std::memcpy(b.data() + 33, "host", 4);
    std::memcpy(b.data() + 289, "777", 3);
    modp_encrypt(modp_key1(g_SMParam.sessionNonce), g_SMParam.sessionWord2, b.data(), b.data(), b.size());
    return b;
  };
  struct Case {
    const char *name;
    uint16_t word;
    Bytes body;
  };
  const Case cases[] = {
      {"ended by the service", CMD_CALL_STATUS, {7, 4, 1}},
      {"meeting point not found", 0x0401, control("nowhere", 1)},
      {"meeting point not hosted here", 0x0401, control("mp-2", 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(VUDA_CallCreate(CALLTYPE_MIRRORTEST, "bob"), 0);
    Post(c.word, c.body);
    ASSERT_EQ(g_SMParam.call.flags, 0u);
    Bytes created = {7, 0xF9, 0xFF, 127, 0, 0, 1, 0, 0};
    created.resize(29, 0);
    created.insert(created.end(), {'b', 'o', 'b', 0});
    Post(0x0311, created);
    EXPECT_EQ(g_SMParam.call.inConference, 0);
    EXPECT_EQ(g_SMParam.call.flags, CALLFLAG_EXISTS | CALLFLAG_INCOMING);
    const uint64_t mark = LogMark();
    TakeSent();
    FromServer({0x40, 1, 0});
    EXPECT_TRUE(Packets().empty()) << "a forged hello is not acknowledged";
    EXPECT_EQ(LogCount(mark, "I/SM_VUDA : SMMVS_hello"), 0);
    Post(CMD_CALL_STATUS, {7, 4, 1});
    ASSERT_EQ(g_SMParam.call.flags, 0u);
  }
}

}  // namespace

namespace {

// A warm boot that keeps a tunnelled conference call asks the server to start its estimate
// over with the call's next sequence number; other calls send nothing to it.
TEST_F(ConferenceTest, WarmBootKeepingATunnelledConferenceResetsTheServersEstimate) {
  const uint8_t kinds[] = {1, 0};
  for (uint8_t kind : kinds) {
    SCOPED_TRACE(kind);
    SM_LockCall();
    g_SMParam.call.flags = CALLFLAG_EXISTS | CALLFLAG_ACTIVE;
    SM_UnlockCall();
    g_SMParam.call.srtpOn = 1;
    g_SMParam.call.inConference = kind;
    g_SMParam.warmBootInProgress = 1;
    const sockaddr_storage relay = ServerAddress();
    NET_SetMediaDestination(MEDIADEST_TUNNEL, &relay, nullptr);
    g_dest = MEDIADEST_TUNNEL;
    const uint8_t seq = g_SMParam.call.mvsSeq;
    Post(0x0F05, {0x26});  // accepted, the server still holds the call
    std::vector<Bytes> sent = Packets();
    if (kind == 1)
      EXPECT_EQ(sent, std::vector<Bytes>{Bytes({0x39, seq})});
    else
      EXPECT_TRUE(sent.empty());
    MVS_PurgeAckqueue();
  }
  NET_SetMediaDestination(MEDIADEST_UDP, nullptr, nullptr);
}

}  // namespace

namespace {

// In broadcast mode a client that lost the active-speaker lock stops sending its video.
TEST_F(ConferenceTest, BroadcastClientStopsItsVideoWhenItLosesTheSpeakerLock) {
  SM_SetBroadcastMode(1);
  FromServer({0x40, 0, 2});
  MVS_PurgeAckqueue();
  Packets();
  struct Case {
    const char *name;
    Bytes change;
    bool stops;
  };
  const Case cases[] = {
      {"own video on, lock lost", {0x43, 0, 2, 0x20}, true},
      {"own video on, lock kept", {0x43, 0, 2, 0xA0}, false},
      {"another participant", {0x43, 0, 3, 0x20}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t seq = g_SMParam.call.mvsSeq;
    FromServer(c.change);
    std::vector<Bytes> sent = Packets();
    if (c.stops)
      EXPECT_EQ(sent, std::vector<Bytes>{Bytes({0x23, seq})});
    else
      EXPECT_TRUE(sent.empty());
    MVS_PurgeAckqueue();
  }
  EXPECT_EQ(LogCount(mark_, "I/SM_VUDA : Stop sending video in broadcast mode on ASlock loss"), 1);
  SM_SetBroadcastMode(0);
}

}  // namespace

namespace {

TEST_F(ConferenceTest, ShareStartAndStopNameTheSharer) {
  FromServer({0x40, 0, 2});
  TakeMedia();
  FromServer({0x47, 0, 3, 1});  // participant 3 shares over RTP
  EXPECT_EQ(g_SMParam.call.shareState, SHARESTATE_RECEIVING);
  EXPECT_EQ(NETMedia_Default()->shareRemoveStreams.exchange(0), 1) << "the previous share's SRTP streams go";
  EXPECT_EQ(g_SMParam.call.shareRtp, 1);
  FromServer({0x48, 0, 3});
  EXPECT_EQ(g_SMParam.call.shareState, SHARESTATE_NONE);
  using P = std::pair<int, int>;
  EXPECT_EQ(TakeMedia(), (std::vector<P>{{SHARE_SHARERPID, 3}, {SHARE_START, RECV}, {SHARE_SHARERPID, 3},
                                         {SHARE_STOP, RECV}}));
  FromServer({0x47, 0, 2, 0});  // this client shares
  FromServer({0x48, 0, 2});
  EXPECT_EQ(TakeMedia(), (std::vector<P>{{SHARE_START, SEND}, {SHARE_STOP, SEND}}));
}

}  // namespace

namespace {

// The media log keeps each participant as index, flags and the SHA-1 of its user id in hex.
TEST_F(ConferenceTest, ParticipantListGoesToTheMediaLogAsUserIdDigests) {
  FromServer({0x40, 0, 2});
  MediaLog_CloseChunk(0);  // start from an empty chunk
  FromServer(Cat({{0x41, 0, 2}, Participant(2, 0x08, "Al", "alice"), Participant(4, 0x20, "Dee", "dee")}));
  const MediaLog_Closed_t c = MediaLog_CloseChunk(0);
  const Bytes chunk(c.chunk, c.chunk + c.len);
  // sha1sum of "alice" and of "dee"
  const Bytes entries = Cat({{2, 2, 0x08}, Str("522b276a356bdf39013dfabea2cd43e141ecc9e8"), {0, 4, 0x20},
                             Str("7fe54080e26dd169ccbffba947dbc5958e26ecea"), {0}});
  bool found = false;
  for (size_t at = 0; !found && at + 3 + entries.size() <= chunk.size(); at++)
    found = chunk[at] == 0x60 && std::equal(entries.begin(), entries.end(), chunk.begin() + at + 3);
  EXPECT_TRUE(found);
}

}  // namespace

namespace {

// The engine clock follows the wall clock, which may be set back: resending goes on.
TEST_F(ConferenceTest, ResendingGoesOnAfterTheClockIsSetBack) {
  ASSERT_EQ(SMMVS_InstallAcknowledger(), 0);
  ASSERT_EQ(MVS_RequestKF(8), 0);
  TakeSent();
  EngineClock_SetMs(CurrentTimeMs() - 3600 * 1000);
  // The thread counts the interval from when it sees the clock go back: at most two
  // intervals later it resends again.
  const uint64_t before = SMMVS_AcknowledgerTicks();
  for (int step = 0; step < 4 && SMMVS_AcknowledgerTicks() == before; step++) {
    EngineClock_AdvanceMs(kMvsResendIntervalMs);
    WaitUntil([&] { return SMMVS_AcknowledgerTicks() > before; }, std::chrono::milliseconds(2000));
  }
  EXPECT_GT(SMMVS_AcknowledgerTicks(), before);
  EXPECT_FALSE(Packets().empty());
}

}  // namespace
