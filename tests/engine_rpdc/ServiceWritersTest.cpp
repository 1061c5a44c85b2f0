// Record bodies of the service-command writers, their refusals, and what the API makes of
// the writers' results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "app/LogStore.h"
#include "vuda/internal/network_service.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"

namespace {

// Builds with a builder; returns {word, body} or an empty word on refusal, after checking the
// record head.
struct Rec {
  // A refused build keeps word 0, which differs from every expected word, so a golden case cannot
  // pass by accident.
  int size = -1;
  uint16_t word = 0;
  std::vector<uint8_t> body;
};

// Splits a record into its 8-byte head and its body. A result below 8, such as the -1 of a
// refusal, returns before the buffer is read and stays in size for the caller to check.
Rec Parse(const std::vector<uint8_t> &buf, int size) {
  Rec r;
  r.size = size;
  if (size < 8) return r;
  EXPECT_EQ(buf[0], 0x17);
  EXPECT_EQ(buf[1], 0x03);
  EXPECT_EQ(buf[2], 0x03);
  // The length is high byte first and leaves out the 5 bytes up to and including itself. A record
  // with an empty body is 8 bytes long and carries 3.
  EXPECT_EQ((buf[3] << 8 | buf[4]), size - 5) << "length counts kind, word and body";
  EXPECT_EQ(buf[5], 0) << "kind 0: command";
  // Unlike the length, the command word is low byte first: 0x0290 arrives as 90 02.
  r.word = static_cast<uint16_t>(buf[6] | buf[7] << 8);
  r.body.assign(buf.begin() + 8, buf.begin() + size);
  return r;
}

// Being a template, it accepts lambdas with captures. The writer gets the full record capacity,
// and Parse copies the body out before the buffer goes away.
template <typename F>
Rec Build(F f) {
  std::vector<uint8_t> buf(kServiceRecordMax);
  int n = f(buf.data(), buf.size());
  return Parse(buf, n);
}

// The record is built while the table is initialised, so a failed head check in Parse is reported
// without the case name that the later loop adds.
struct GoldenCase {
  const char *name;
  Rec rec;
  uint16_t word;
  std::vector<uint8_t> body;
};

// Pins the exact bytes of each listed command. Where an argument selects the command, the variants
// stand side by side: roster operation 1 gives 0x0290 and 0 gives 0x0291, while a chat get with
// selector 0 gives 0x0601 and with 2 gives 0x0603.
TEST(ServiceWriters, GoldenBodies) {
  const char *roster[] = {"a", "bc", "def"};
  const std::string longId(200, 'q');
  const char *two[] = {"u1", "user2"};
  // Exactly fills the 16-byte room field, which therefore has no padding and no NUL; "r1" covers
  // the padded form with 14 zeros.
  const std::string room16 = "0123456789abcdef";
  const std::string rooms[] = {"r1", room16};
  const char *roomPtrs[] = {rooms[0].c_str(), rooms[1].c_str()};
  const GoldenCase cases[] = {
      {"roster add of ids of 1, 2 and 3 characters, each scrambled on its own",
       Build([&](uint8_t *o, size_t c) { return SVCREC_RosterOperation(o, c, 1, 3, roster, kNonce, kWord2); }),
       0x0290, Bytes().u8(3).u8(1).raw(Scr("a")).u8(2).raw(Scr("bc")).u8(3).raw(Scr("def")).b},
      {"roster remove", Build([&](uint8_t *o, size_t c) { return SVCREC_RosterOperation(o, c, 0, 1, roster, kNonce, kWord2); }),
       0x0291, Bytes().u8(1).u8(1).raw(Scr("a")).b},
      {"roster clear", Build([](uint8_t *o, size_t c) { return SVCREC_Empty(o, c, CMD_RPDC_ROSTER_CLEAR); }), 0x0292, {}},
      {"presence set", Build([](uint8_t *o, size_t c) { return SVCREC_PresenceSet(o, c, 7); }), 0x02A0, {7}},
      {"presence get", Build([&](uint8_t *o, size_t c) { return SVCREC_PresenceGet(o, c, 2, two, kNonce, kWord2); }),
       0x02A1, Bytes().u8(2).u8(2).raw(Scr("u1")).u8(5).raw(Scr("user2")).b},
      {"short state goes with its NUL",
       Build([](uint8_t *o, size_t c) { return SVCREC_StateSet(o, c, "hi", kNonce, kWord2); }), 0x02A8,
       Bytes().u16(3).u8(0).raw(ScrZ("hi")).b},
      {"state get", Build([](uint8_t *o, size_t c) { return SVCREC_StateGet(o, c, "zed", kNonce, kWord2); }), 0x02A9,
       Bytes().u8(1).u8(3).raw(Scr("zed")).b},
      {"message to two recipients, ids with their NUL",
       Build([&](uint8_t *o, size_t c) {
         // The fixed part takes 1 + 4 + 2 + 8 = 15 bytes. The ids follow with lengths 3 and 6,
         // which count the NUL, and the 4 payload bytes come last, for a body of 30. The ids and
         // the payload are scrambled separately.
         return SVCREC_Message(o, c, CMD_RPDC_MESSAGE, 2, two, 0x01020304, "data", 4, kNonce, kWord2);
       }),
       0x02B0,
       Bytes().u8(2).u32(0x01020304).u16(4).zeros(8).u8(3).raw(ScrZ("u1")).u8(6).raw(ScrZ("user2")).raw(Scr("data")).b},
      {"acknowledgement", Build([](uint8_t *o, size_t c) { return SVCREC_Ack(o, c, "bob", 300, 44, kNonce, kWord2); }),
       0x02B1, Bytes().u32(300).u8(44).u8(4).raw(ScrZ("bob")).b},
      {"agent-queue request with an id of 200: 128 bytes, no NUL",
       Build([&](uint8_t *o, size_t c) { return SVCREC_ACDRequest(o, c, 3, longId.c_str(), kNonce, kWord2); }), 0x02C6,
       Bytes().u8(3).u8(128).raw(Scr(longId.substr(0, 128))).b},
      {"agent-queue user list", Build([](uint8_t *o, size_t c) { return SVCREC_ACDGetUser(o, c, 5, 6, 1); }), 0x02C1,
       Bytes().u64(5).u64(6).b},
      {"agent-queue single user", Build([](uint8_t *o, size_t c) { return SVCREC_ACDGetUser(o, c, 5, 6, 0); }), 0x02C0,
       Bytes().u64(5).u64(6).b},
      {"agent-queue presence", Build([](uint8_t *o, size_t c) { return SVCREC_ACDSetPresence(o, c, 0x0102030405060708ull); }),
       0x02C7, Bytes().u64(0x0102030405060708ull).b},
      {"agent-queue priority", Build([](uint8_t *o, size_t c) { return SVCREC_ACDSetPriority(o, c, 9); }), 0x02C8,
       Bytes().u32(9).b},
      {"emergency contact", Build([](uint8_t *o, size_t c) { return SVCREC_EmergencyContact(o, c, 2, "112", kNonce, kWord2); }),
       0x02D0, Bytes().u8(2).u8(4).raw(ScrZ("112")).b},
      {"all my chat rooms: one byte", Build([](uint8_t *o, size_t c) { return SVCREC_ChatGet(o, c, 0, 0, nullptr); }),
       0x0601, {0}},
      {"chat rooms by id, a 16-character id without NUL",
       Build([&](uint8_t *o, size_t c) { return SVCREC_ChatGet(o, c, 2, 2, roomPtrs); }), 0x0603,
       Bytes().u8(2).fixed("r1", 16).str(room16).b},
      {"chat message to a 16-character room",
       Build([&](uint8_t *o, size_t c) {
         // The leading length counts the 3 text bytes alone. The room id goes in clear between it
         // and the scrambled text.
         return SVCREC_ChatData(o, c, CMD_CHAT_SEND, room16.c_str(), "hey", 3, kNonce, kWord2);
       }),
       0x0610, Bytes().u16(3).str(room16).raw(Scr("hey")).b},
      {"chat read mark", Build([](uint8_t *o, size_t c) { return SVCREC_ChatTS(o, c, "r", 0x01020304); }), 0x0611,
       Bytes().u32(0x01020304).fixed("r", 16).b},
      {"chat history", Build([](uint8_t *o, size_t c) { return SVCREC_ChatGetHistory(o, c, "r", 2, 10); }), 0x0613,
       Bytes().fixed("r", 16).u16(2).u16(10).b},
  };
  for (const GoldenCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rec.word, c.word);
    EXPECT_EQ(c.rec.body, c.body);
  }
}

// The 3-byte prefix holds the 16-bit length and a zero byte. For a short state the length includes
// the NUL ("hi" gives 3), but here all 3073 bytes are text, so a reader cannot rely on a
// terminator.
TEST(ServiceWriters, StateOf5000CharactersIsCutAndGoesWithoutNul) {
  const std::string state(5000, 's');
  Rec r = Build([&](uint8_t *o, size_t c) { return SVCREC_StateSet(o, c, state.c_str(), kNonce, kWord2); });
  ASSERT_EQ(r.word, 0x02A8);
  ASSERT_EQ(r.body.size(), 3u + 3073u);
  EXPECT_EQ(r.body[0] | r.body[1] << 8, 3073);
  EXPECT_EQ(r.body[2], 0);
  EXPECT_EQ(Unscr(r.body.data() + 3, 3073), state.substr(0, 3073)) << "no NUL among the bytes sent";
}

// Both bodies have a constant size whatever the texts are, because the fields are padded and then
// scrambled together. They have to be unscrambled from the first byte before single fields can be
// looked at.
TEST(ServiceWriters, MeetingPointBodiesAreScrambledAsOneBlock) {
  Rec cfg = Build([](uint8_t *o, size_t c) {
    return SVCREC_ConfigMP(o, c, "mp-0123456789012345678901234567890", 0, 16, 170, 1, "first", nullptr, kNonce, kWord2);
  });
  ASSERT_EQ(cfg.word, 0x0400);
  // 32 for the id, 1 + 1 + 4 + 4 for the numbers and two texts of 128 make 298. The id passed has
  // 34 characters, so its last two are cut.
  ASSERT_EQ(cfg.body.size(), 298u);
  std::string clear = Unscr(cfg.body.data(), 298);
  EXPECT_EQ(clear.substr(0, 32), std::string("mp-0123456789012345678901234567890").substr(0, 32)) << "32 bytes, no NUL";
  EXPECT_EQ(std::vector<uint8_t>(clear.begin() + 32, clear.begin() + 42), Bytes().u8(0).u8(16).u32(170).u32(1).b);
  // Reading as a C string from offset 42 also shows that a NUL follows the text. The second text
  // starts at 42 + 128 = 170 and is all zeros for a null argument.
  EXPECT_EQ(std::string(clear.c_str() + 42), "first");
  EXPECT_EQ(clear.substr(170), std::string(128, '\0'));

  Rec ctl = Build([](uint8_t *o, size_t c) { return SVCREC_ControlMP(o, c, "mp1", 1, "host", kNonce, kWord2); });
  ASSERT_EQ(ctl.word, 0x0401);
  // 32 for the id, 1 for the action, 128 for the user and 256 zero bytes make 417.
  ASSERT_EQ(ctl.body.size(), 417u);
  std::vector<uint8_t> expect = Bytes().fixed("mp1", 32).u8(1).fixed("host", 128).zeros(256).b;
  std::string got = Unscr(ctl.body.data(), 417);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), expect);
}

// Roster counts and id lengths travel in one byte, so 255 is the largest value and 256 has to be
// refused, not wrapped to 0.
TEST(ServiceWriters, RefusesWhatTheWireCannotCarry) {
  const std::string id256(256, 'x');
  const char *bad[] = {id256.c_str()};
  // Holds a single id although one case claims 256, so the writer must refuse the count before it
  // walks the array.
  const char *one[] = {"a"};
  struct Case {
    const char *name;
    int size;
  } cases[] = {
      {"roster id of 256 characters", Build([&](uint8_t *o, size_t c) { return SVCREC_RosterOperation(o, c, 1, 1, bad, 1, 2); }).size},
      {"roster of 256 ids", Build([&](uint8_t *o, size_t c) { return SVCREC_RosterOperation(o, c, 1, 256, one, 1, 2); }).size},
      {"message without recipients", Build([&](uint8_t *o, size_t c) { return SVCREC_Message(o, c, CMD_RPDC_MESSAGE, 0, one, 1, "d", 1, 1, 2); }).size},
      {"chat data larger than a record", Build([&](uint8_t *o, size_t c) {
         // The payload alone is as large as a whole record, leaving no room for the 8-byte head,
         // the 2-byte length and the 16-byte room id.
         std::vector<uint8_t> big(kServiceRecordMax);
         return SVCREC_ChatData(o, c, CMD_CHAT_SEND, "r", big.data(), static_cast<int>(big.size()), 1, 2);
       }).size},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.size, -1);
  }
}

// ---- writers and API over a capturing transport ----

std::vector<std::vector<uint8_t>> g_written;
int g_connected = 1;
int g_writeResult = 1;  // 1: pass the length through; else this value
std::vector<uint32_t> g_netErrors;

int Connected() { return g_connected; }
// Copies the record, since the pointer belongs to the caller, and does so even when a failure is
// to be returned.
int Write(const uint8_t *r, int n) {
  g_written.emplace_back(r, r + n);
  return g_writeResult == 1 ? n : g_writeResult;
}
int NetError(uint32_t source) {
  g_netErrors.push_back(source);
  return 0;
}

// Runs the API functions against the capturing transport. The captures, the session keys and the
// broadcast mode are process-wide, so they are set again before each test.
class ServiceApi : public ::testing::Test {
 protected:
  void SetUp() override {
    g_written.clear();
    g_netErrors.clear();
    g_connected = 1;
    g_writeResult = 1;
    // The transport is registered by address, so it is static to stay valid after SetUp returns.
    static const SVC_Transport t{Connected, Write, NetError};
    SVC_SetTransport(&t);
    g_SMParam.sessionNonce = kNonce;
    g_SMParam.sessionWord2 = kWord2;
    SM_SetBroadcastMode(0);
  }
  void TearDown() override { SVC_SetTransport(nullptr); }
};

// Makes every call twice: once with the write succeeding, to check the command word, and once with
// a write result of 0, to check the -1 and the source number reported.
TEST_F(ServiceApi, ResultsAndNetworkErrorSources) {
  struct Case {
    const char *name;
    // A plain function pointer takes only lambdas without captures, which is why the id arrays are
    // declared inside them.
    int (*call)();
    uint16_t word;
    uint32_t source;
  } cases[] = {
      {"meeting-point get", [] { return VUDA_MeetingPointGet("m"); }, 0x0400, 15},
      {"meeting-point control", [] { return VUDA_MeetingPointControl("m", 2, "u"); }, 0x0401, 17},
      {"roster add", [] { const char *i[] = {"a"}; return VUDA_RosterAdd(1, i); }, 0x0290, 18},
      {"roster clear", [] { return VUDA_RosterClear(); }, 0x0292, 20},
      {"whole roster", [] { return VUDA_PresenceWholeRoster(); }, 0x0293, 23},
      {"state set", [] { return VUDA_StateSet("s"); }, 0x02A8, 0xA15},
      {"message", [] { const char *i[] = {"a"}; return VUDA_SendDCMessageMulti(1, i, 1, "x", 1); }, 0x02B0, 24},
      {"message to a meeting point", [] { return VUDA_SendDCMessageMPI("m", 1, "x", 1); }, 0x02B2, 24},
      {"ack", [] { return VUDA_SendDCAck("a", 1, 2); }, 0x02B1, 25},
      {"agent-queue decline", [] { return VUDA_ACDDecline("r"); }, 0x02C6, 32},
      {"emergency", [] { return VUDA_EmergencyContact("t", 1); }, 0x02D0, 0x1F0},
      {"chat history", [] { return VUDA_Chat_GetHistory("r", 0, 5); }, 0x0613, 0x607},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_written.clear();
    g_netErrors.clear();
    g_writeResult = 1;
    EXPECT_EQ(c.call(), 0);
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0][6] | g_written[0][7] << 8, c.word);
    EXPECT_TRUE(g_netErrors.empty());

    g_writeResult = 0;  // the connection took nothing
    EXPECT_EQ(c.call(), -1);
    // The list was still empty after the successful call, so equality proves exactly one report,
    // with this source.
    EXPECT_EQ(g_netErrors, std::vector<uint32_t>{c.source});
  }
}

TEST_F(ServiceApi, DisconnectedDropsTheRecordAndSucceeds) {
  g_connected = 0;
  // The log index before the call limits the search to lines written since. Other lines may lie
  // among them, so one match is enough.
  uint64_t mark = g_LogInd.load();
  EXPECT_EQ(VUDA_RosterClear(), 0);
  EXPECT_TRUE(g_written.empty());
  EXPECT_TRUE(g_netErrors.empty());
  bool found = false;
  char line[kLogLineSize];
  for (uint64_t i = mark; i < g_LogInd.load(); i++) {
    LogReadSlot(LogSlotOf(i), line);
    found |= std::strcmp(line, "E/NETWORK_VUDA : Network not connected!\n") == 0;
  }
  EXPECT_TRUE(found);
}

TEST_F(ServiceApi, MessageSizeLimitsAndRefusedArguments) {
  const char *ids[] = {"a"};
  // One buffer of 4097 bytes serves all three calls, so the length argument alone decides: 0 and
  // 4097 are refused and 4096 passes.
  std::vector<char> data(4097, 'd');
  EXPECT_EQ(VUDA_SendDCMessageMulti(1, ids, 1, data.data(), 0), -1);
  EXPECT_EQ(VUDA_SendDCMessageMulti(1, ids, 1, data.data(), 4097), -1);
  EXPECT_EQ(VUDA_SendDCMessageMulti(1, ids, 1, data.data(), 4096), 0);
  const std::string id256(256, 'x');
  const char *bad[] = {id256.c_str()};
  EXPECT_EQ(VUDA_RosterAdd(1, bad), -1);
  EXPECT_TRUE(g_netErrors.empty()) << "refused arguments are not a broken connection";
}

// Some actions also change local state: 32 turns broadcast mode on, 16 turns it off, and 18 stores
// the meeting-point name as the one-to-one meeting point.
TEST_F(ServiceApi, MeetingPointControlActions) {
  EXPECT_EQ(VUDA_MeetingPointControl("bc", 32, nullptr), 0);
  EXPECT_EQ(SM_GetBroadcastMode(), 1);
  ASSERT_EQ(g_written.size(), 1u);
  // Skips the 8-byte head; 33 bytes reach just past the 32-byte id to the action at index 32.
  EXPECT_EQ(Unscr(g_written[0].data() + 8, 33)[32], 0) << "action 32 goes out as action 0";
  EXPECT_EQ(VUDA_MeetingPointControl("bc", 16, nullptr), 0);
  EXPECT_EQ(SM_GetBroadcastMode(), 0);
  EXPECT_EQ(VUDA_MeetingPointControl("one2one", 18, nullptr), 0);
  EXPECT_STREQ(g_SMParam.oneToOneMPI, "one2one");
}

}  // namespace
