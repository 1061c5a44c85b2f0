// Service-command handlers: slots posted to the running state-machine thread, observed at
// the application's Event and RPDC callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "app/LogStore.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/network.h"
#include "vuda/internal/network_service.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_records.h"

namespace {

// One callback as the application saw it, copied out so that the test thread can inspect it after
// the callback has returned. textNull and dataNull are kept beside the strings because a null
// pointer and an empty text both end up as an empty std::string, and the tests tell the two apart.
struct Seen {
  int code = 0, value = 0, status = 0, param = 0;
  bool textNull = true, dataNull = true;
  std::string text, data;
  int len = 0;
  ChatRoomDetails details{};
  std::vector<std::string> members;
  std::string metadata;
};

// Guards g_seen, g_words and g_written, which are filled from callbacks and hooks while the test
// thread polls or reads them. It is not recursive: a test that locks it to look at g_words or
// g_written must do so after Drain, which takes it too. g_stream and g_at do without it, since
// Receive calls the reader on the test's own thread.
std::mutex g_mu;
std::vector<Seen> g_seen;
std::vector<uint16_t> g_words;

// Copies the arguments into a Seen before taking the lock. For CHAT_DETAILS the record holds
// pointers to two heap blocks; their contents are copied into metadata and members and the blocks
// are then freed here. The pointers left in s.details are stale from then on, so a test may
// compare them with null but must not follow them.
int OnRPDC(int code, int value, int status, int param, char *text, int len, void *data) {
  Seen s;
  s.code = code, s.value = value, s.status = status, s.param = param, s.len = len;
  s.textNull = text == nullptr;
  if (text) s.text = text;
  s.dataNull = data == nullptr;
  if (code == CHAT_DETAILS && data) {
    std::memcpy(&s.details, data, sizeof s.details);
    if (s.details.metadata) s.metadata = s.details.metadata;
    // Member ids lie at a fixed stride of 128 bytes, each ended by a NUL: entry 2 starts at byte
    // 256. A null block stops the loop even if memberCount is not zero.
    for (int i = 0; i < s.details.memberCount && s.details.members; i++) s.members.emplace_back(s.details.members + 128 * i);
    std::free(s.details.metadata);  // the two blocks belong to the application
    std::free(s.details.members);
  } else if (data) {
    // Takes the length from the callback and does not look for a NUL, because the data can be
    // binary, such as the 16 bytes of the waiting list.
    s.data.assign(static_cast<char *>(data), static_cast<size_t>(len));
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_seen.push_back(std::move(s));
  return 0;
}

// The event callback receives no length, so the size to copy is worked out from the code and v1.
// It has to name the same record type the handler passes, or the copy reads past the record or
// cuts it short. A code not listed here leaves n at 0 and stores no data.
int OnEvent(int code, int v1, int v2, void *data) {
  Seen s;
  s.code = code, s.value = v1, s.status = v2;
  s.dataNull = data == nullptr;
  size_t n = 0;
  // The two error tests differ on purpose in effect: MP_CONFIG looks at bit 0x80 (0x83 is an
  // error, 5 and 3 are not), while MP_CONTROL compares with >= 0x80. An MP_CONTROL code of -1,
  // reported for an action past the table, has that bit set but is below 0x80, so it is copied as
  // an MPTextRecord.
  if (code == MP_LIST) n = sizeof(MPListRecord);
  else if (code == MP_CONFIG) n = (v1 & 0x80) ? sizeof(MPErrorRecord) : v1 == 5 ? sizeof(MPConfig5Record) : sizeof(MPTextRecord);
  else if (code == MP_CONTROL) n = v1 >= 0x80 ? sizeof(MPErrorRecord) : sizeof(MPTextRecord);
  if (data) s.data.assign(static_cast<char *>(data), n);
  std::lock_guard<std::mutex> lock(g_mu);
  g_seen.push_back(std::move(s));
  return 0;
}

// Notes the CommandWord before the real dispatcher gets the slot, so g_words lists commands in
// dispatch order, including those a handler posts itself. The lock is released before
// ProcessMessage because the callbacks it leads to take g_mu as well.
int RecordingDispatch(SMParam *sm, CommandSlot *slot) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_words.push_back(CmdSlot_Word(slot));
  }
  return ProcessMessage(sm, slot);
}

int NoMedia(int, int) { return 0; }

// A plain-framing stream for the network thread's record reader.
std::vector<uint8_t> g_stream;
// Read position in g_stream; Receive sets it back to 0 for a new record and uses it to tell
// whether the reader took the whole record.
size_t g_at = 0;
// Serves a request whole or not at all. At the end of the stream it answers -5 when asked without
// waiting (seconds == 0) and -1 otherwise. A request for more than is left uses up the rest and
// fails, so the position still reaches the end and the loop in Receive stops.
int StreamRead(void *buf, int size, int seconds) {
  const size_t left = g_stream.size() - g_at;
  if (left == 0) return seconds == 0 ? -5 : -1;
  if (left < static_cast<size_t>(size)) {
    g_at = g_stream.size();
    return -1;
  }
  std::memcpy(buf, g_stream.data() + g_at, static_cast<size_t>(size));
  g_at += static_cast<size_t>(size);
  return size;
}

std::vector<std::vector<uint8_t>> g_written;
int Connected() { return 1; }
// Keeps a copy of the outgoing record and reports all n bytes as written, so the sender sees a
// complete write.
int Write(const uint8_t *r, int n) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_written.emplace_back(r, r + n);
  return n;
}
int NoError(uint32_t) { return 0; }

// Brings the client up afresh for a test, with the transport and the dispatcher replaced by the
// recorders above. A test feeds commands in with Feed (straight into a slot) or Receive (through
// the record reader), waits with Drain or Settle, and then checks the callbacks, the log and
// g_SMParam.
class ServiceHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    VUDA_ResetForTest();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_seen.clear();
      g_words.clear();
      g_written.clear();
    }
    // Static, so the address given to SVC_SetTransport is still valid after SetUp returns.
    static const SVC_Transport t{Connected, Write, NoError};
    SVC_SetTransport(&t);
    SM_SetBroadcastMode(0);
    SM_SetDispatchForTest(RecordingDispatch);
    ASSERT_EQ(VUDA_Init(nullptr, OnEvent, nullptr, OnEvent, nullptr, OnRPDC, nullptr), 0);
    ASSERT_EQ(VUDA_InitMedia(NoMedia, NoMedia, NoMedia, nullptr), 0);
    g_SMParam.sessionNonce = kNonce;
    g_SMParam.sessionWord2 = kWord2;
    // Log lines written before this point, by set-up or by an earlier test, do not count for
    // Logged.
    mark_ = g_LogInd.load();
  }
  void TearDown() override {
    VUDA_CloseMedia();
    VUDA_Destroy();
    // Checked after VUDA_Destroy but before VUDA_ResetForTest, so a slot that was not given back
    // is counted before the state is reset.
    EXPECT_EQ(CmdPool_InUse(), 0) << "slots leaked";
    SM_SetDispatchForTest(nullptr);
    SVC_SetTransport(nullptr);
    VUDA_ResetForTest();
  }

  // Posts one command as the network thread would; `heapAt` >= 0 stores `heap` there.
  void Feed(uint16_t word, const std::vector<uint8_t> &body, int heapAt = -1, void *heap = nullptr) {
    CommandSlot *slot = SM_GetNextAvailableCmd();
    CmdSlot_SetWord(slot, word);
    // Slots are reused, so the body is cleared first: a field the test leaves out reads as zero
    // and not as a remnant of an earlier command. A body longer than the slot is cut to
    // kCmdBodySize.
    std::memset(slot->body, 0, kCmdBodySize);
    if (!body.empty()) std::memcpy(slot->body, body.data(), std::min(body.size(), static_cast<size_t>(kCmdBodySize)));
    // Comes after the body copy, because the pointer is stored inside the body and would otherwise
    // be overwritten by it.
    if (heapAt >= 0) CmdSlot_SetPtr(slot, static_cast<size_t>(heapAt), heap);
    ASSERT_EQ(SM_PostCmd(slot), 0);
  }
  // Hands one command (CommandWord and body) to the network thread's record reader, which
  // allocates what a long command needs and posts it to the handler.
  void Receive(uint16_t word, const std::vector<uint8_t> &body) {
    // The length counts the 0x00 byte, the two bytes of the word and the body. A 3000-byte body
    // gives 3003 = 0x0BBB, sent high byte first as 0B BB, whereas the word goes low byte first:
    // 0x02AA is sent as AA 02.
    const size_t len = 3 + body.size();
    g_stream = {0x17, 0x03, 0x03, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xFF), 0x00,
                static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
    g_stream.insert(g_stream.end(), body.begin(), body.end());
    g_at = 0;
    NET_ResetForTest(1, CONSTATE_CONNECTED);
    NET_SetRecordSourceForTest(StreamRead, 0);
    // One call need not finish the record, so the reader is called until the stream is used up.
    // The limit of 100 turns a reader that makes no progress into a failed assertion below instead
    // of a hang.
    for (int i = 0; i < 100 && g_at < g_stream.size(); i++) NET_ReadRecord();
    // Put back before the assertion, which returns from this function when it fails and would
    // otherwise leave the test source installed.
    NET_SetRecordSourceForTest(nullptr, 1);
    ASSERT_EQ(g_at, g_stream.size());
  }
  // Waits until `word` has been dispatched and the callbacks are idle, then returns what
  // they saw.
  std::vector<Seen> Drain(size_t expected) {
    // On time-out the loop simply ends and whatever has arrived is returned; the caller's check of
    // the size then reports the failure.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(g_mu);
        // Both conditions are needed. The count alone could be reached while a handler is still at
        // work and about to report more, and an empty pool alone says nothing about how many
        // callbacks came. With expected == 0 this waits for the pool only, which is how tests show
        // that a command produced no callback.
        if (g_seen.size() >= expected && CmdPool_InUse() == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(g_mu);
    // Hands over what was seen and clears the list, so the next Drain starts from nothing. The
    // result may hold more than `expected` entries, which is why callers compare the size exactly.
    std::vector<Seen> out = g_seen;
    g_seen.clear();
    return out;
  }
  // Waits until every posted slot is back in the pool.
  void Settle() {
    // Gives up silently after ten seconds. For a handler that posts a follow-up command this waits
    // for both only if the second slot is taken before the first is given back; otherwise the
    // count could touch zero in between.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CmdPool_InUse() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Compares whole lines, so the text must include the level and tag prefix and the final newline.
  // The search runs from mark_ to the present end of the log; call Settle or Drain first, or the
  // line may not have been written yet.
  bool Logged(const char *line) {
    char buf[kLogLineSize];
    for (uint64_t i = mark_; i < g_LogInd.load(); i++) {
      LogReadSlot(LogSlotOf(i), buf);
      if (std::strcmp(buf, line) == 0) return true;
    }
    return false;
  }
  // Log position where Logged starts. A test that repeats a scenario moves it forward, so a line
  // from an earlier round cannot satisfy a later one.
  uint64_t mark_ = 0;
};

// A command and the callback arguments it must produce. The fields code, value, status and param
// follow the order of OnRPDC's parameters, not the order of the fields in the body.
struct RpdcCase {
  const char *name;
  uint16_t word;
  std::vector<uint8_t> body;
  int code, value, status, param;
  bool textNull;
  std::string text;
  bool dataNull;
  std::string data;
};

// Sends one command at a time and compares every argument of the single callback it causes. In
// "presence" the body's 3, 4 and 2 come out as status 3, param 4 and value 2. The roster's 0xFFFF
// must arrive as -1, so it is read as a signed 16-bit number. In "message" the id's length byte is
// 6 because it counts the NUL after "carol", while the data length 5 covers "hello" without one.
TEST_F(ServiceHandlers, RpdcEvents) {
  const std::string id200(200, 'i');
  const uint8_t sixteen[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const RpdcCase cases[] = {
      {"registration", 0x0280, Bytes().u8(2).u16(0x1234).b, USER_REGISTRATION, 0, 2, 0x1234, true, "", true, ""},
      {"roster updated, signed update count", 0x0294, Bytes().u16(0xFFFF).u16(5).b, ROSTER_UPDATED, 0, -1, 5, true, "",
       true, ""},
      {"presence", 0x02A2, Bytes().u8(3).u16(4).u16(2).u8(3).raw(Scr("bob")).b, PRESENCE_UPDATED, 2, 3, 4, false, "bob",
       true, ""},
      {"presence burst", 0x02A3, Bytes().u8(1).u16(9).u16(8).u8(1).raw(Scr("z")).b, PRESENCE_BURSTUPDATED, 8, 1, 9,
       false, "z", true, ""},
      {"presence without id gives a null id", 0x02A4, Bytes().u8(1).u16(0).u16(0).u8(0).b, PRESENCE_UPDATED, 0, 1, 0,
       true, "", true, ""},
      {"state", 0x02AA, Bytes().u16(3).u8(2).raw(Scr("al")).raw(Scr("xyz")).b, STATE_UPDATED, 0, 0, 0, false, "al",
       false, "xyz"},
      {"own state: empty id gives an empty text", 0x02AA, Bytes().u16(1).u8(0).raw(Scr("q")).b, STATE_UPDATED, 0, 0, 0,
       false, "", false, "q"},
      {"message", 0x02B0, Bytes().u8(1).u32(77).u16(5).zeros(8).u8(6).raw(ScrZ("carol")).raw(Scr("hello")).b,
       DC_MESSAGE, 77, 0, 0, false, "carol", false, "hello"},
      {"message without data", 0x02B0, Bytes().u8(1).u32(1).u16(0).zeros(8).u8(2).raw(ScrZ("c")).b, DC_MESSAGE, 1,
       0, 0, false, "c", true, ""},
      {"acknowledgement", 0x02B1, Bytes().u32(300).u8(7).u8(5).raw(ScrZ("dave")).b, DC_ACK, 300, 7, 0, false,
       "dave", true, ""},
      {"JOIN from someone other than the call's peer", 0x02B1, Bytes().u32(kJoinCode).u8('S').u8(2).raw(ScrZ("x")).b,
       DC_ACK, static_cast<int>(kJoinCode), 'S', 0, false, "x", true, ""},
      {"acknowledgement id past 128 characters keeps 128", 0x02B1,
       Bytes().u32(1).u8(1).u8(200).raw(Scr(id200)).b, DC_ACK, 1, 1, 0, false, id200.substr(0, 128), true, ""},
      {"agent-queue waiting list", 0x02C4, Bytes().u16(1).u16(2).u16(3).u16(4).raw(std::vector<uint8_t>(sixteen, sixteen + 16)).u8(2).raw(Scr("w1")).b,
       ACD_WAITINGLIST, 4, 0, 3, false, "w1", false, std::string(reinterpret_cast<const char *>(sixteen), 16)},
      {"agent-queue position update", 0x02C2, Bytes().u16(1).u16(2).u16(3).u16(4).zeros(16).u8(0).b,
       ACD_WAITINGLISTUPDATE, 4, 0, 3, true, "", true, ""},
      {"agent-queue user list: 8 data bytes", 0x02C2, Bytes().u16(5).u16(6).u16(3).u16(0).raw(std::vector<uint8_t>(sixteen, sixteen + 16)).u8(1).raw(Scr("u")).b,
       ACD_USERLIST, 6, 0, 5, false, "u", false, std::string(reinterpret_cast<const char *>(sixteen), 8)},
      {"agent-queue request", 0x02C6, Bytes().u8(1).u8(3).raw(Scr("eve")).b, ACD_REQUEST, 0, 0, 1, false, "eve", true, ""},
      {"emergency contact", 0x02D0, Bytes().u8(2).u8(4).raw(ScrZ("112")).b, EMERGENCY_CONTACT, 0, 0, 0, false,
       "112", true, ""},
  };
  for (const RpdcCase &c : cases) {
    SCOPED_TRACE(c.name);
    Feed(c.word, c.body);
    std::vector<Seen> seen = Drain(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, c.code);
    EXPECT_EQ(seen[0].value, c.value);
    EXPECT_EQ(seen[0].status, c.status);
    EXPECT_EQ(seen[0].param, c.param);
    EXPECT_EQ(seen[0].textNull, c.textNull);
    EXPECT_EQ(seen[0].text, c.text);
    EXPECT_EQ(seen[0].dataNull, c.dataNull);
    EXPECT_EQ(seen[0].data, c.data);
  }
}

// The length fields claim more than the body holds and no block is attached, so the handler has to
// log the error and report nothing. The two chat cases both claim data up to byte 513 of the body:
// 33 fixed bytes plus 480 for the message, 53 plus 460 for the details. A change of layout needs
// these numbers worked out again.
TEST_F(ServiceHandlers, LengthsPastTheSlotDropTheCommand) {
  const struct {
    const char *name;
    uint16_t word;
    std::vector<uint8_t> body;
    const char *line;
  } cases[] = {
      {"state longer than the slot", 0x02AA, Bytes().u16(600).u8(1).raw(Scr("a")).b,
       "E/SM_VUDA : SMRPDC_stateUpdated : bad length\n"},
      {"message data past the slot", 0x02B0, Bytes().u8(1).u32(1).u16(500).zeros(8).u8(2).raw(ScrZ("c")).b,
       "E/SM_VUDA : SMRPDC_message : bad length\n"},
      {"chat message past the slot", 0x0622, Bytes().u32(0).fixed("r", 16).u8(0).u16(0).u16(480).b,
       "E/SM_VUDA : SMChat_Message : bad length\n"},
      {"chat metadata past the slot", 0x0621, Bytes().u32(0).fixed("r", 16).fixed("s", 16).u8(0).u8(0).u8(0).u32(0).u16(460).b,
       "E/SM_VUDA : SMChat_Details : bad length\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Feed(c.word, c.body);
    // The handler must have finished before the log is searched and before a missing callback
    // means anything.
    Settle();
    EXPECT_TRUE(Logged(c.line));
    EXPECT_TRUE(Drain(0).empty());
  }
}

TEST_F(ServiceHandlers, JoinFromTheCallsPeerStartsTheConferenceJoin) {
  // The sender's id is compared with this one. The same code from "x" in RpdcEvents, where no peer
  // is set, is passed on as an ordinary DC_ACK.
  std::strcpy(g_SMParam.call.peerId, "peer");
  Feed(0x02B1, Bytes().u32(kJoinCode).u8('S').u8(5).raw(ScrZ("peer")).b);
  Settle();
  // The acknowledgement itself is not passed on; the join reports the move of the call.
  const std::vector<Seen> seen = Drain(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, CALL_STATUS);
  EXPECT_EQ(seen[0].status, CALLSTATUS_JOINMVS);
  // g_words[0] is the acknowledgement itself and g_words[1] the command its handler posted.
  std::lock_guard<std::mutex> lock(g_mu);
  ASSERT_EQ(g_words.size(), 2u);
  EXPECT_EQ(g_words[1], VUDA_JOINMVS);
}

TEST_F(ServiceHandlers, UserDroppedStopsReconnection) {
  // Set to a non-zero mode first, so the zero checked below must come from handling the command.
  g_SMParam.reconnectMode = 2;
  Feed(0x0281, {});
  std::vector<Seen> seen = Drain(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, USER_DROPPED);
  EXPECT_EQ(g_SMParam.reconnectMode, 0);
}

TEST_F(ServiceHandlers, MessageDataFromTheNetworkThreadsBlock) {
  std::string big(700, 'b');
  std::vector<uint8_t> scr = Scr(big);
  // Handed over together with the slot, so the test does not free it. The 700 bytes do not fit in
  // the slot; the handler finds them through the pointer stored at kRpdcMessageHeapAt.
  auto *heap = static_cast<uint8_t *>(std::malloc(scr.size()));
  std::memcpy(heap, scr.data(), scr.size());
  Feed(0x02B0, Bytes().u8(1).u32(9).u16(700).zeros(8).u8(2).raw(ScrZ("s")).b, kRpdcMessageHeapAt, heap);
  std::vector<Seen> seen = Drain(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data, big);
  EXPECT_EQ(seen[0].len, 700);
}

TEST_F(ServiceHandlers, ChatMessagesAndHistory) {
  // Exactly as long as its 16-byte field, so no NUL follows it there; the byte after it is the 5
  // that must come out as value. A handler that looked for a NUL would run on into that byte.
  const std::string room = "0123456789abcdef";
  Feed(0x0622, Bytes().u32(4).str(room).u8(5).u16(6).u16(2).zeros(8).raw(Scr("hi")).b);
  Feed(0x0623, Bytes().u32(1).fixed("r2", 16).u8(0).u16(0).u16(0).zeros(8).b);
  std::vector<Seen> seen = Drain(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, CHAT_MESSAGE);
  EXPECT_EQ(seen[0].text, room) << "a 16-character room id comes back whole";
  EXPECT_EQ(seen[0].value, 5);
  EXPECT_EQ(seen[0].status, 4);
  EXPECT_EQ(seen[0].param, 6);
  EXPECT_EQ(seen[0].data, "hi");
  EXPECT_EQ(seen[1].code, CHAT_HISTORY);
  EXPECT_EQ(seen[1].text, "r2");
  EXPECT_TRUE(seen[1].dataNull) << "a history message without data";
}

TEST_F(ServiceHandlers, ChatRoomDetails) {
  // Two members in the slot after the metadata.
  Feed(0x0621, Bytes().u32(42).fixed("room", 16).fixed("mid", 16).u8(1).u8(2).u8(2).u32(99).u16(4).zeros(8)
                   .raw(Scr("meta")).u8(5).raw(Scr("alice")).u8(3).raw(Scr("bob")).b);
  // No members and no metadata.
  Feed(0x0621, Bytes().u32(1).fixed("empty", 16).zeros(16).u8(0).u8(0).u8(0).u32(0).u16(0).zeros(8).b);
  // Both commands are handled in the order they were posted, so seen[0] is the full room and
  // seen[1] the empty one.
  std::vector<Seen> seen = Drain(2);
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen &s : seen) {
    EXPECT_EQ(s.code, CHAT_DETAILS);
    EXPECT_EQ(s.len, 64);
  }
  EXPECT_EQ(seen[0].details.number, 42u);
  EXPECT_STREQ(seen[0].details.roomId, "room");
  EXPECT_STREQ(seen[0].details.secondId, "mid");
  EXPECT_EQ(seen[0].details.flag1, 1);
  EXPECT_EQ(seen[0].details.flag2, 2);
  EXPECT_EQ(seen[0].details.value, 99u);
  EXPECT_EQ(seen[0].metadata, "meta");
  EXPECT_EQ(seen[0].members, (std::vector<std::string>{"alice", "bob"}));
  // With nothing to carry, the blocks are null pointers and not empty allocations. Checking this
  // is possible after the callback because null needs no memory behind it.
  EXPECT_EQ(seen[1].details.metadata, nullptr);
  EXPECT_EQ(seen[1].details.members, nullptr);
}

// Commands longer than a slot, through the network thread's reader into their handlers.
TEST_F(ServiceHandlers, LongRoomDetailsArriveWhole) {
  std::string meta(2000, 'm');
  // A repeating alphabet in place of a single letter, so a piece copied from or to the wrong
  // offset shows up as a mismatch.
  for (size_t i = 0; i < meta.size(); i++) meta[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char *name;
    std::string meta;
    int announced;                  // member entries announced
    std::vector<std::string> sent;  // entries on the wire
    bool cutLast;                   // the last entry's id runs past the record
    std::vector<std::string> members;
  };
  // The number of members reported must follow what was received, not the count announced. In
  // "long ids" the text is cut to 127 characters plus a NUL to fit its 128-byte entry, yet the
  // reader of the list must step over all 250 bytes on the wire; stepping by 127 would lose the
  // second id.
  const Case cases[] = {
      {"2000 bytes of metadata", meta, 2, {"alice", "bob"}, false, {"alice", "bob"}},
      {"460 bytes of metadata", meta.substr(0, 460), 1, {"carol"}, false, {"carol"}},
      // Three announced, one sent: the rest of the block was never received and is not read.
      {"fewer entries than announced", meta, 3, {"c"}, false, {"c"}},
      {"entry cut short", meta, 2, {"dave", "eve"}, true, {"dave"}},
      // Long ids make the record long with little metadata; ids keep 127 characters.
      {"long ids, fewer than announced", "tiny", 4, {std::string(250, 'x'), std::string(250, 'y')}, false,
       {std::string(127, 'x'), std::string(127, 'y')}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body;
    body.u32(7).fixed("room", 16).zeros(16).u8(0).u8(0).u8(static_cast<uint8_t>(c.announced)).u32(0)
        .u16(static_cast<uint16_t>(c.meta.size())).zeros(8).raw(Scr(c.meta));
    for (size_t i = 0; i < c.sent.size(); i++) {
      // Adds 40 to the length byte of the last entry without adding bytes: "eve" claims 43 and has
      // 3. That entry must be dropped while "dave" before it stays.
      const bool cut = c.cutLast && i + 1 == c.sent.size();
      body.u8(static_cast<uint8_t>(c.sent[i].size() + (cut ? 40 : 0))).raw(Scr(c.sent[i]));
    }
    Receive(0x0621, body.b);
    std::vector<Seen> seen = Drain(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, CHAT_DETAILS);
    EXPECT_STREQ(seen[0].details.roomId, "room");
    EXPECT_EQ(seen[0].metadata, c.meta);
    EXPECT_EQ(seen[0].members, c.members);
  }
}

TEST_F(ServiceHandlers, LongStateArrivesWhole) {
  std::string state(3000, 's');
  // The pattern reveals a shifted or partly copied state, which a run of equal letters would hide.
  for (size_t i = 0; i < state.size(); i++) state[i] = static_cast<char>('A' + i % 26);
  Receive(0x02AA, Bytes().u16(3000).u8(5).raw(Scr("alice")).raw(Scr(state)).b);
  std::vector<Seen> seen = Drain(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, STATE_UPDATED);
  EXPECT_EQ(seen[0].text, "alice");
  EXPECT_EQ(seen[0].len, 3000);
  EXPECT_EQ(seen[0].data, state);
  // A short record that claims a state longer than the slot holds no block: dropped.
  Receive(0x02AA, Bytes().u16(3000).u8(5).raw(Scr("alice")).raw(std::vector<uint8_t>(20, 0xAB)).b);
  Settle();
  EXPECT_TRUE(Drain(0).empty());
  EXPECT_TRUE(Logged("E/SM_VUDA : SMRPDC_stateUpdated : bad length\n"));
}

// ---- meeting points ----

std::vector<uint8_t> ControlBody(const std::string &id, int action, const std::string &uid, const std::string &name,
                                 const std::string &number) {
  // The fields have fixed widths and are scrambled together as one block, 32 + 1 + 3 * 128 = 417
  // bytes. The action is at offset 32 and the user id starts at 33; MeetingPointErrorAndHostAnswer
  // relies on these offsets when it reads the reply.
  std::vector<uint8_t> clear =
      Bytes().fixed(id, 32).u8(static_cast<uint8_t>(action)).fixed(uid, 128).fixed(name, 128).fixed(number, 128).b;
  return Scr(clear.data(), clear.size());
}

std::vector<uint8_t> ConfigBody(const std::string &id, int action, const std::string &t1, const std::string &t2) {
  // 32 + 1 + 1 + 4 + 4 + 2 * 128 = 298 bytes, scrambled as one block. The 9 comes before the
  // action and is expected back in MPConfig5Record::first.
  std::vector<uint8_t> clear = Bytes().fixed(id, 32).u8(9).u8(static_cast<uint8_t>(action)).u32(0x01020304).u32(5)
                                   .fixed(t1, 128).fixed(t2, 128).b;
  return Scr(clear.data(), clear.size());
}

// The action picks the shape of the record the application gets: 0x83 an MPErrorRecord, 5 an
// MPConfig5Record, 3 an MPTextRecord. OnEvent makes the same choice when it copies, so the casts
// below have to agree with it.
TEST_F(ServiceHandlers, MeetingPointConfiguration) {
  Feed(0x0400, ConfigBody("mp1", 0x83, "no such meeting point", "x"));
  Feed(0x0400, ConfigBody("mp1", 5, "one", "two"));
  Feed(0x0400, ConfigBody("0123456789abcdef0123456789abcdef", 3, "one", "two"));
  std::vector<Seen> seen = Drain(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].code, MP_CONFIG);
  EXPECT_EQ(seen[0].value, 0x83);
  MPErrorRecord err;
  std::memcpy(&err, seen[0].data.data(), sizeof err);
  EXPECT_STREQ(err.text, "no such meeting point") << "the error text is the body's first text";
  // The id may fill its 32 bytes without a NUL, as the third command shows, so its length is
  // bounded with strnlen here.
  EXPECT_EQ(std::string(err.mpid, strnlen(err.mpid, 32)), "mp1");

  MPConfig5Record five;
  std::memcpy(&five, seen[1].data.data(), sizeof five);
  EXPECT_EQ(five.first, 9);
  EXPECT_EQ(five.action, 5);
  const uint32_t value1 = five.value1, value2 = five.value2;  // packed fields: copy before comparing
  EXPECT_EQ(value1, 0x01020304u);
  EXPECT_EQ(value2, 5u);
  EXPECT_STREQ(five.text1, "one");
  EXPECT_STREQ(five.text2, "two");

  MPTextRecord other;
  std::memcpy(&other, seen[2].data.data(), sizeof other);
  EXPECT_EQ(std::string(other.mpid, strnlen(other.mpid, 32)), "0123456789abcdef0123456789abcdef")
      << "a 32-character id fills its field";
  EXPECT_STREQ(other.text1, "one");
}

TEST_F(ServiceHandlers, MeetingPointControlCodesAndValues) {
  // The order of the rows matters, because the meeting points stay known from one row to the next.
  // The first row makes "h1" hosted, which is why the later rows with "h1" expect value 1. "a1" is
  // known but not hosted and gives 0, and "nope" is unknown and gives -1.
  const struct {
    const char *name;
    bool broadcast;
    std::string id;
    int action;
    int code, value;
  } cases[] = {
      {"host", false, "h1", 0, 1, 1},
      {"host in broadcast mode", true, "h2", 0, 0x20, 1},
      {"accept: known, not hosted", false, "a1", 2, 2, 0},
      {"deny of an unknown meeting point", false, "nope", 3, 3, -1},
      {"one-to-one accept", false, "o1", 18, 8, 0},
      {"list", false, "h1", 12, 48, 1},
      {"action past the table", false, "h1", 40, -1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SM_SetBroadcastMode(c.broadcast);
    Feed(0x0401, ControlBody(c.id, c.action, "host-uid", "Host Name", "123456"));
    std::vector<Seen> seen = Drain(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, MP_CONTROL);
    EXPECT_EQ(seen[0].value, c.code);
    EXPECT_EQ(seen[0].status, c.value);
    MPTextRecord r;
    std::memcpy(&r, seen[0].data.data(), sizeof r);
    EXPECT_STREQ(r.text1, "host-uid");
    EXPECT_STREQ(r.text2, "Host Name");
  }
  // Looks at the table the loop left behind. The second argument of SM_MPIDLookup selects the
  // result: 1 gives the conference number, 0 the host's user id. The rows share the number 123456,
  // and the lookup by number returns "h1", the first one entered.
  EXPECT_STREQ(g_SMParam.oneToOneMPI, "o1");
  EXPECT_STREQ(SM_MPIDLookup("h1", 1), "123456");
  EXPECT_STREQ(SM_MPIDLookup("a1", 0), "host-uid");
  EXPECT_STREQ(SM_ConfNbLookup("123456"), "h1");
}

TEST_F(ServiceHandlers, SeventeenthMeetingPointOverwritesTheFirst) {
  // The ids mp0 to mp15 fill the 16 entries; mp16 wraps round to entry 0, so mp0 can no longer be
  // found while mp1 stays in place.
  for (int i = 0; i < 17; i++) Feed(0x0401, ControlBody("mp" + std::to_string(i), 0, "u", "n", "c" + std::to_string(i)));
  ASSERT_EQ(Drain(17).size(), 17u);
  EXPECT_STREQ(g_SMParam.meetingPoints[0].id, "mp16");
  EXPECT_STREQ(g_SMParam.meetingPoints[1].id, "mp1");
  EXPECT_EQ(SM_MPIDLookup("mp0", 1), nullptr);
}

// The application creates calls and stores the one-to-one meeting while the server rewrites
// the meeting-point table: the two threads never touch an entry or the id at the same time
// (the thread sanitizer checks it).
TEST_F(ServiceHandlers, MeetingPointTableIsSharedUnderOneLock) {
  std::atomic<bool> stop{false};
  std::thread app([&] {
    while (!stop) {
      // No meeting point has this name, so the call fails after searching the table, and that
      // search is what has to overlap with the server's writes.
      EXPECT_EQ(VUDA_CallCreate(CALLTYPE_ATTENDEE, "nowhere"), -1);
      VUDA_MeetingPointControl("mine", 18, nullptr);
    }
  });
  // Twenty different ids for sixteen entries, so entries keep being overwritten while the other
  // thread searches. Action 18 also rewrites the one-to-one id that the application thread is
  // storing.
  for (int i = 0; i < 40; i++) Feed(0x0401, ControlBody("mp" + std::to_string(i % 20), 18, "u", "n", "c"));
  Drain(40);
  // Stopped only after the commands have been waited for, so both threads are busy at the same
  // time. The last Settle follows the join, when the application thread can post nothing more.
  stop = true;
  app.join();
  Settle();
}

// Accepting a one-to-one meeting (call status 8) calls its conference and logs both texts as
// media-log records of letter, text and NUL.
TEST_F(ServiceHandlers, OneToOneJoinLogsTheMeetingAndItsConference) {
  Feed(0x0401, ControlBody("one2one", 18, "host", "n", "777"));
  ASSERT_EQ(Drain(1).size(), 1u);
  // Comes after the meeting has been stored, so the chunk closed below holds what was logged from
  // the accepted call onwards.
  MediaLog_Reset();
  Feed(0x0303, {5, 8});
  Settle();
  MediaLog_Closed_t closed = MediaLog_CloseChunk(0);
  std::vector<std::string> texts;
  MediaLog_Walk(
      closed.chunk, closed.len,
      [](const MediaLog_Record_t *r, void *arg) {
        // Other records may share the chunk; those without this tag or with another first letter
        // are passed over. The vector arrives through `arg` because the lambda captures nothing.
        if (r->tag == 0xAA && r->payloadLen > 0 && (r->payload[0] == 'B' || r->payload[0] == 'C'))
          static_cast<std::vector<std::string> *>(arg)->emplace_back(reinterpret_cast<const char *>(r->payload),
                                                                     r->payloadLen);
        return 0;
      },
      &texts);
  // The lengths are given so that the final NUL is part of the comparison: 'B', seven characters
  // and a NUL make 9, and 'C', three digits and a NUL make 5. Built from the literal alone, the
  // strings would end before the NUL.
  EXPECT_EQ(texts, (std::vector<std::string>{std::string("Bone2one\0", 9), std::string("C777\0", 5)}));
  EXPECT_EQ(g_SMParam.call.flags, CALLFLAG_EXISTS) << "the conference is called";
}

// The one-to-one meeting's wait holds the video service until the conference's video
// set-up resumes it, and the conference is confirmed with video (call control 1) when video
// was being sent, without it (14) otherwise. A conference call that ends before its video
// set-up does not leave the video held for the calls after it.
TEST_F(ServiceHandlers, OneToOneJoinHoldsTheVideoAndConfirmsTheConferenceByItsMode) {
  ASSERT_EQ(VID_SetupCodec(0), 0);
  Feed(0x0401, ControlBody("one2one", 18, "host", "n", "777"));
  ASSERT_EQ(Drain(1).size(), 1u);
  struct Case {
    const char *name;
    int mode;
    int pending;
    int control;
  };
  // The pending value is 0x100 with the video mode in the low bits, so sending and receiving
  // together give 0x103. The control depends on the sending bit alone: "receiving only" is
  // confirmed with 14 just like "no video".
  const Case cases[] = {
      {"no video", 0, 0x100, 14},
      {"sending", VIDMODE_SEND, 0x101, 1},
      {"receiving only", VIDMODE_RECV, 0x102, 14},
      {"both ways", VIDMODE_SEND | VIDMODE_RECV, 0x103, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode) {
      ASSERT_EQ(VID_Start(c.mode, 0), 0);
    }
    // Moved for each round, since "sending" and "both ways" expect the same call-control line and
    // the second could otherwise be satisfied by the first.
    mark_ = g_LogInd.load();
    const std::string mode = std::to_string(c.mode) + "\n";
    Feed(0x0303, {5, 8});
    Settle();
    EXPECT_TRUE(Logged(("I/VIDEO_VUDA : VID_PauseResume: 1 VideoParam.Mode:" + mode).c_str()));
    EXPECT_EQ(g_SMParam.mpJoinPending, c.pending);
    // The leading 9 identifies the conference call: it comes back in the call-control log line and
    // is the first byte of the command that ends the call below. "777" is the number stored with
    // the one-to-one meeting.
    Feed(0x0311, Bytes().u8(9).u16(0xFFFC).zeros(26).str("777").u8(0).b);
    Settle();
    EXPECT_TRUE(Logged(("I/NETWORK_VUDA : NET_SendCommandCallControl " + std::to_string(c.control) + " 9 255\n").c_str()));
    Feed(0x0303, {9, 4, 1});  // the conference call ends before its video set-up
    Settle();
    EXPECT_EQ(g_SMParam.call.flags, 0u);
    EXPECT_TRUE(Logged(("I/VIDEO_VUDA : VID_PauseResume: 0 VideoParam.Mode:" + mode).c_str()));
    // Leaves the video idle for the next round, which starts it in another mode. The round without
    // video never started it.
    if (c.mode) VID_Stop(c.mode);
  }
}

TEST_F(ServiceHandlers, MeetingPointControlResetsACallBeingSetUp) {
  // The call state is shared with the state-machine thread, so it is changed under the call lock.
  // The non-zero flags stand for a call still being set up, which the command has to clear.
  SM_LockCall();
  g_SMParam.call.flags = 1;
  SM_UnlockCall();
  Feed(0x0401, ControlBody("unknown", 1, "u", "n", "c"));
  std::vector<Seen> seen = Drain(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value, 6);
  EXPECT_EQ(seen[0].status, -1);
  EXPECT_EQ(g_SMParam.call.flags, 0u);
  EXPECT_TRUE(Logged("I/SM_VUDA : SMSDK_MP_Control:Resetting previous call state (6digits to MPI)\n"));
}

// An action with 0x80 set reports an error whose text comes from the name field, here "refused",
// not from the user id before it. Action 16 reaches the application and also causes a record to be
// sent to the server.
TEST_F(ServiceHandlers, MeetingPointErrorAndHostAnswer) {
  Feed(0x0401, ControlBody("bad", 0x81, "u", "refused", "c"));
  Feed(0x0401, ControlBody("cfg", 16, "me", "n", "777"));
  std::vector<Seen> seen = Drain(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].value, 0x81);
  MPErrorRecord err;
  std::memcpy(&err, seen[0].data.data(), sizeof err);
  EXPECT_STREQ(err.text, "refused");
  EXPECT_EQ(seen[1].value, 16);
  EXPECT_EQ(seen[1].status, 1);
  std::lock_guard<std::mutex> lock(g_mu);
  ASSERT_EQ(g_written.size(), 1u) << "action 16 is answered with action 10";
  // Skips 8 bytes: the five-byte record header, one byte and the two-byte word, as laid out in
  // Receive. The remaining 417 bytes have the layout of ControlBody, so byte 32 is the action and
  // a zero at 33 means an empty user id.
  std::string clear = Unscr(g_written[0].data() + 8, 417);
  EXPECT_EQ(clear.substr(0, 4), std::string("cfg\0", 4));
  EXPECT_EQ(clear[32], 10);
  EXPECT_EQ(clear[33], 0) << "empty user id";
}

TEST_F(ServiceHandlers, MeetingPointListEntry) {
  // Unlike the control and configuration bodies, this one carries the 32-byte id in clear; the
  // user id alone is scrambled, with its length 4 in front. The leading 3 and 1 come out as value
  // and status.
  Feed(0x0402, Bytes().u8(3).u8(1).fixed("mp-list", 32).u8(4).raw(Scr("user")).b);
  std::vector<Seen> seen = Drain(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, MP_LIST);
  EXPECT_EQ(seen[0].value, 3);
  EXPECT_EQ(seen[0].status, 1);
  MPListRecord r;
  std::memcpy(&r, seen[0].data.data(), sizeof r);
  EXPECT_EQ(std::string(r.mpid, strnlen(r.mpid, 32)), "mp-list");
  EXPECT_STREQ(r.uid, "user");
}

}  // namespace
