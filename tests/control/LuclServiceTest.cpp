// The service command rows against a recording engine table: which engine call each command
// makes, with which arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/LuclService.h"
#include "control/LuclVocabulary.h"

namespace {

// Shared log of the engine calls, one string per call in the order they were made. The captureless
// lambdas in kRecorder can reach a test only through globals like this one, so the log must be
// emptied before each command whose calls are compared.
std::vector<std::string> g_calls;
// What the recorder's check entry returns. The other entries return 0 whatever happens, so this is
// the one engine result a test can vary, and it has to be set before the command runs.
int g_checkResult = 0;

// Joins exactly count ids with commas: 3 gives "u0,u1,u2", and 0 gives an empty string without
// touching ids, which is why the row without rooms expects "rooms 0 " with a trailing space. Each
// id is read up to its NUL.
std::string Ids(int count, const char *const *ids) {
  std::string s;
  for (int i = 0; i < count; ++i) s += std::string(i ? "," : "") + ids[i];
  return s;
}
// Quotes the text so that a null pointer (null) and an empty string ("") stay apart in the log.
// Rows depend on this: attending without a host must pass null, while a control command with an
// empty uid passes "".
std::string Str(const char *s) { return s ? std::string("\"") + s + "\"" : "null"; }
// Takes exactly size bytes, so the data needs no NUL, and a NUL counted in size would end up
// inside the string. A zero or negative size gives an empty string instead of a huge size_t.
std::string Data(const void *data, int size) {
  return std::string(static_cast<const char *>(data), size_t(size > 0 ? size : 0));
}
void Rec(const std::string &s) { g_calls.push_back(s); }

// The entries are matched to the fields of LuclService_Engine by position alone, so their order
// must follow that struct. Neighbours with the same signature, such as acdaccept and acddecline,
// would still compile if swapped and would then log the wrong name.
const LuclService_Engine kRecorder = {
    [] { Rec("check"); return g_checkResult; },
    [](const char *id) { Rec("mpget " + Str(id)); return 0; },
    [](const char *id, int a, int b) { Rec("mpconf " + Str(id) + " " + std::to_string(a) + " " + std::to_string(b)); return 0; },
    [](const char *id, int action, const char *text) {
      Rec("mpctl " + Str(id) + " " + std::to_string(action) + " " + Str(text));
      return 0;
    },
    [](int n, const char *const *ids) { Rec("rosteradd " + std::to_string(n) + " " + Ids(n, ids)); return 0; },
    [](int n, const char *const *ids) { Rec("rosterremove " + std::to_string(n) + " " + Ids(n, ids)); return 0; },
    [] { Rec("rosterclear"); return 0; },
    [] { Rec("wholeroster"); return 0; },
    [](int p) { Rec("presenceset " + std::to_string(p)); return 0; },
    [](int n, const char *const *ids) { Rec("presenceget " + std::to_string(n) + " " + Ids(n, ids)); return 0; },
    [](int n, const char *const *ids, int code, const void *data, int size) {
      // The bytes are cut by size and the size is logged after them, so "hello 5" shows that the
      // text arrives without its NUL being counted.
      Rec("multi " + std::to_string(n) + " " + Ids(n, ids) + " " + std::to_string(code) + " " + Data(data, size) +
          " " + std::to_string(size));
      return 0;
    },
    [](const char *mpi, int code, const void *data, int size) {
      Rec("mpi " + Str(mpi) + " " + std::to_string(code) + " " + Data(data, size) + " " + std::to_string(size));
      return 0;
    },
    [](const char *text) { Rec("stateset " + Str(text)); return 0; },
    [](const char *id) { Rec("stateget " + Str(id)); return 0; },
    [](const char *id, int code, int byte) {
      // The value is logged as the int received, so any narrowing must have happened before the
      // call: an ack of 300 is expected here as 44 (300 - 256).
      Rec("ack " + Str(id) + " " + std::to_string(code) + " " + std::to_string(byte));
      return 0;
    },
    [](uint64_t mask) { Rec("acdpresence " + std::to_string(mask)); return 0; },
    [](int p) { Rec("acdpriority " + std::to_string(p)); return 0; },
    [](uint64_t mask, uint64_t value, int list) {
      // Mask is logged before value. The rows fill the two with different numbers, so exchanged
      // arguments show up as a mismatch.
      Rec("acdgetuser " + std::to_string(mask) + " " + std::to_string(value) + " " + std::to_string(list));
      return 0;
    },
    [] { Rec("acdcancel"); return 0; },
    [] { Rec("acdwaiting"); return 0; },
    [](const char *id) { Rec("acdaccept " + Str(id)); return 0; },
    [](const char *id) { Rec("acddecline " + Str(id)); return 0; },
    [](const char *c, int s) { Rec("emergency " + Str(c) + " " + std::to_string(s)); return 0; },
    [] { Rec("swap"); return 0; },
    [] { Rec("allrooms"); return 0; },
    [](const char *id) { Rec("roomformid " + Str(id)); return 0; },
    [](const char *const *ids, int n) { Rec("rooms " + std::to_string(n) + " " + Ids(n, ids)); return 0; },
    [](const char *room, const void *data, int size) {
      // Reads the data as a C string, unlike the multi and mpi entries, because here the size
      // includes the NUL: "hey" is logged with 4. Going through Data() would put that NUL into the
      // log string, and it would no longer equal the expected literal.
      Rec("chat " + Str(room) + " " + std::string(static_cast<const char *>(data)) + " " + std::to_string(size));
      return 0;
    },
    [](const char *room, uint32_t ts) { Rec("chatts " + Str(room) + " " + std::to_string(ts)); return 0; },
    [](const char *room, const void *data, int size) {
      Rec("chatmeta " + Str(room) + " " + std::string(static_cast<const char *>(data)) + " " + std::to_string(size));
      return 0;
    },
    [](const char *room, int from, int n) {
      Rec("history " + Str(room) + " " + std::to_string(from) + " " + std::to_string(n));
      return 0;
    },
    [](int a, int b, int c, int d) {
      Rec("pktloss " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d));
      return 0;
    },
};

class ServiceRows : public ::testing::Test {
 protected:
  // Runs before each test, not before each row or case, so the loops in the tests clear g_calls
  // again themselves.
  void SetUp() override {
    g_calls.clear();
    g_checkResult = 0;
    LuclService_SetEngine(&kRecorder);
  }
  void TearDown() override { LuclService_SetEngine(nullptr); }
};

// Copies at most N - 1 characters and never writes the last byte, so the terminator of a text that
// fills the field comes from the zeroed record made by Command(). N is deduced from the array, so
// passing a plain pointer does not compile.
template <size_t N>
void Put(char (&field)[N], const char *text) {
  std::strncpy(field, text, N - 1);
}

// One command and the complete list of calls it must make, in order; an empty list means that the
// engine must not be called. As fill is a plain function pointer, its lambdas cannot capture
// anything.
struct Row {
  const char *name;
  void (*fill)(msg_Lucl_t &);
  std::vector<std::string> calls;
};

// Zeroes the whole record first, so that every field a test leaves alone reads as 0 or as an empty
// string. Rows such as the one attending without a host rely on that.
msg_Lucl_t Command(int type) {
  msg_Lucl_t c;
  std::memset(&c, 0, sizeof c);
  c.type = type;
  c.uniqId = 1;
  return c;
}

// Sets the type as well, replacing the 0 the record was made with. The action stays text here;
// turning it into the engine's number is what the rows check, for example "accept" to 2 and
// "acceptonetoone" to 18.
void Control(msg_Lucl_t &c, const char *id, const char *action, const char *uid) {
  c.type = lucl_ControlMeetingPoint;
  Put(c.body.controlmeetingpoint.meetingpointid, id);
  Put(c.body.controlmeetingpoint.action, action);
  Put(c.body.controlmeetingpoint.uid, uid);
}

// Fills ten ids whatever count says and stores count unchecked. A count of 3 must therefore yield
// only u0 to u2, and a count of 40 must be cut to the ten ids that exist.
void Users(msg_Lucl_t &c, int type, int count) {
  c.type = type;
  c.body.roster.count = count;
  for (int i = 0; i < 10; ++i) std::snprintf(c.body.roster.uid[i], 128, "u%d", i);
}

TEST_F(ServiceRows, EachCommandMakesItsEngineCalls) {
  // Several inputs are picked for their edges. Mode "bx" must still give 32, as only its first
  // letter matters there; "Accept" gives -1 because actions are case-sensitive; presence 258 is
  // 256 + 2 and must arrive as 2; the mask 0x8000000000000001 has its top and bottom bits set, so
  // losing either half changes the logged number.
  const Row rows[] = {
      {"getmeetingpoint", [](msg_Lucl_t &c) { c.type = lucl_GetMeetingPoint; Put(c.body.getmeetingpoint.meetingpointid, "mp1"); },
       {"mpget \"mp1\""}},
      {"host mode 1", [](msg_Lucl_t &c) { c.type = lucl_HostMeetingPoint; Put(c.body.hostmeetingpoint.meetingpointid, "mp"); Put(c.body.hostmeetingpoint.mode, "1"); },
       {"mpctl \"mp\" 16 null"}},
      {"host mode b", [](msg_Lucl_t &c) { c.type = lucl_HostMeetingPoint; Put(c.body.hostmeetingpoint.meetingpointid, "mp"); Put(c.body.hostmeetingpoint.mode, "bx"); },
       {"mpctl \"mp\" 32 null"}},
      {"host mode n", [](msg_Lucl_t &c) { c.type = lucl_HostMeetingPoint; Put(c.body.hostmeetingpoint.meetingpointid, "mp"); Put(c.body.hostmeetingpoint.mode, "n"); },
       {"mpctl \"mp\" 0 null"}},
      {"attend without host", [](msg_Lucl_t &c) { c.type = lucl_AttendMeetingPoint; Put(c.body.attendmeetingpoint.meetingpointid, "mp"); },
       {"mpctl \"mp\" 1 null"}},
      {"attend with host", [](msg_Lucl_t &c) { c.type = lucl_AttendMeetingPoint; Put(c.body.attendmeetingpoint.meetingpointid, "mp"); Put(c.body.attendmeetingpoint.host, "h"); },
       {"mpctl \"mp\" 1 \"h\""}},
      {"autoaccept", [](msg_Lucl_t &c) { Control(c, "mp", "autoaccept", "u"); }, {"mpconf \"mp\" 170 1", "mpctl \"mp\" -1 \"u\""}},
      {"resetautoaccept", [](msg_Lucl_t &c) { Control(c, "mp", "resetautoaccept", ""); }, {"mpconf \"mp\" 170 0", "mpctl \"mp\" -1 \"\""}},
      {"list2", [](msg_Lucl_t &c) { Control(c, "", "list2", ""); }, {"mpctl \"\" 26 \"\""}},
      {"list", [](msg_Lucl_t &c) { Control(c, "mp", "list", ""); }, {"mpctl \"mp\" 10 \"\""}},
      {"accept", [](msg_Lucl_t &c) { Control(c, "mp", "accept", "u"); }, {"mpctl \"mp\" 2 \"u\""}},
      {"acceptonetoone", [](msg_Lucl_t &c) { Control(c, "mp", "acceptonetoone", "u"); }, {"mpctl \"mp\" 18 \"u\""}},
      {"deny", [](msg_Lucl_t &c) { Control(c, "mp", "deny", "u"); }, {"mpctl \"mp\" 3 \"u\""}},
      {"cancel", [](msg_Lucl_t &c) { Control(c, "mp", "cancel", "u"); }, {"mpctl \"mp\" 4 \"u\""}},
      {"unknown action", [](msg_Lucl_t &c) { Control(c, "mp", "Accept", "u"); }, {"mpctl \"mp\" -1 \"u\""}},
      {"rosteradd", [](msg_Lucl_t &c) { Users(c, lucl_RosterAdd, 3); }, {"rosteradd 3 u0,u1,u2"}},
      {"rosterremove", [](msg_Lucl_t &c) { Users(c, lucl_RosterRemove, 1); }, {"rosterremove 1 u0"}},
      {"presenceget past the record", [](msg_Lucl_t &c) { Users(c, lucl_PresenceGet, 40); },
       {"presenceget 10 u0,u1,u2,u3,u4,u5,u6,u7,u8,u9"}},
      {"rosterclear", [](msg_Lucl_t &c) { c.type = lucl_RosterClear; }, {"rosterclear"}},
      {"rosterget", [](msg_Lucl_t &c) { c.type = lucl_RosterGet; }, {"wholeroster"}},
      {"presenceset low byte", [](msg_Lucl_t &c) { c.type = lucl_PresenceSet; c.body.presenceset.presence = 258; }, {"presenceset 2"}},
      {"presencemessage", [](msg_Lucl_t &c) { c.type = lucl_PresenceMessage; c.body.presencemessage.id = 7; Put(c.body.presencemessage.to, "bob"); Put(c.body.presencemessage.message, "hello"); },
       {"multi 1 bob 7 hello 5"}},
      {"mpimessage", [](msg_Lucl_t &c) { c.type = lucl_MPIMessage; c.body.presencemessage.id = 9; Put(c.body.presencemessage.to, "mp"); Put(c.body.presencemessage.message, "hi"); },
       {"mpi \"mp\" 9 hi 2"}},
      {"stateset", [](msg_Lucl_t &c) { c.type = lucl_StateSet; Put(c.body.state.state, "{a:1}"); }, {"stateset \"{a:1}\""}},
      {"stateget", [](msg_Lucl_t &c) { c.type = lucl_StateGet; Put(c.body.stateget.uid, "bob"); }, {"stateget \"bob\""}},
      {"messageack low byte", [](msg_Lucl_t &c) { c.type = lucl_MessageAck; c.body.messageack.id = 4; Put(c.body.messageack.to, "bob"); c.body.messageack.ack = 300; },
       {"ack \"bob\" 4 44"}},
      {"acdpresenceset 64 bits", [](msg_Lucl_t &c) { c.type = lucl_AcdPresenceSet; c.body.acdpresenceset.mask = 0x8000000000000001ULL; },
       {"acdpresence 9223372036854775809"}},
      {"acdpriorityset", [](msg_Lucl_t &c) { c.type = lucl_AcdPrioritySet; c.body.acdpriorityset.priority = 5; }, {"acdpriority 5"}},
      {"acdgetsingleuser mask first", [](msg_Lucl_t &c) { c.type = lucl_AcdGetSingleUser; c.body.acdgetuser.value = 1; c.body.acdgetuser.mask = 2; },
       {"acdgetuser 2 1 0"}},
      {"acdgetuserlist", [](msg_Lucl_t &c) { c.type = lucl_AcdGetUserList; c.body.acdgetuser.value = 3; c.body.acdgetuser.mask = 4; },
       {"acdgetuser 4 3 1"}},
      {"acdcancel", [](msg_Lucl_t &c) { c.type = lucl_AcdCancel; }, {"acdcancel"}},
      {"acdgetwaitinglist", [](msg_Lucl_t &c) { c.type = lucl_AcdGetWaitingList; }, {"acdwaiting"}},
      {"acdaccept", [](msg_Lucl_t &c) { c.type = lucl_AcdAccept; Put(c.body.acduid.uid, "agent"); }, {"acdaccept \"agent\""}},
      {"acddecline", [](msg_Lucl_t &c) { c.type = lucl_AcdDecline; Put(c.body.acduid.uid, "agent"); }, {"acddecline \"agent\""}},
      {"emergencycontact", [](msg_Lucl_t &c) { c.type = lucl_EmergencyContact; Put(c.body.emergencycontact.contact, "112"); c.body.emergencycontact.status = 1; },
       {"emergency \"112\" 1"}},
      {"swapfathers", [](msg_Lucl_t &c) { c.type = lucl_SwapFathers; }, {"swap"}},
      {"getchatroom all", [](msg_Lucl_t &c) { c.type = lucl_GetChatRoom; c.body.getchatroom.kind = 0; }, {"allrooms"}},
      {"getchatroom for mid", [](msg_Lucl_t &c) { c.type = lucl_GetChatRoom; c.body.getchatroom.kind = 1; Put(c.body.getchatroom.ids[0], "mid"); },
       {"roomformid \"mid\""}},
      {"getchatroom none", [](msg_Lucl_t &c) { c.type = lucl_GetChatRoom; c.body.getchatroom.kind = 2; }, {"rooms 0 "}},
      {"chatmessage with NUL", [](msg_Lucl_t &c) { c.type = lucl_ChatMessage; Put(c.body.chatmessage.cid, "room"); Put(c.body.chatmessage.message, "hey"); },
       {"chat \"room\" hey 4"}},
      {"chatroomupdate both", [](msg_Lucl_t &c) { c.type = lucl_ChatRoomUpdate; Put(c.body.chatroomupdate.cid, "room"); c.body.chatroomupdate.ts = 99; Put(c.body.chatroomupdate.metadata, "m"); },
       {"chatts \"room\" 99", "chatmeta \"room\" m 2"}},
      {"chatroomupdate neither", [](msg_Lucl_t &c) { c.type = lucl_ChatRoomUpdate; Put(c.body.chatroomupdate.cid, "room"); }, {}},
      {"getchatroomhistory", [](msg_Lucl_t &c) { c.type = lucl_GetChatRoomHistory; Put(c.body.getchatroomhistory.cid, "room"); c.body.getchatroomhistory.from = 3; c.body.getchatroomhistory.nmsg = 20; },
       {"history \"room\" 3 20"}},
      {"audiopktlossparams", [](msg_Lucl_t &c) { c.type = lucl_AudioPktLossParams; for (int i = 0; i < 4; ++i) c.body.audiopktlossparams.v[i] = i + 1; },
       {"pktloss 1 2 3 4"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp ran once for the whole table, so without this the calls of earlier rows would be
    // compared with this row's list.
    g_calls.clear();
    msg_Lucl_t c = Command(0);
    row.fill(c);
    // False is the result for a command that needs no answer. The checks are EXPECT, so one
    // failing row does not stop the rest.
    EXPECT_FALSE(LuclService_Run(&c, "ST_LUCL_ACTIVE"));
    // Compares the whole list, so a missing, extra or reordered call fails too: "autoaccept" must
    // make its mpconf call before its mpctl call.
    EXPECT_EQ(g_calls, row.calls);
  }
}

TEST_F(ServiceRows, GetChatRoomAsksForAtMostSixteenRooms) {
  msg_Lucl_t c = Command(lucl_GetChatRoom);
  c.body.getchatroom.kind = 2;
  // Asks for four more rooms than the 16 ids filled below.
  c.body.getchatroom.count = 20;
  // Every id fills its 17 bytes: each must still end where its field ends.
  for (int i = 0; i < 16; ++i) std::memset(c.body.getchatroom.ids[i], 'a' + i, 17);
  LuclService_Run(&c, "ST_LUCL_ACTIVE");
  // Must stop the test on failure, since g_calls[0] is read further down.
  ASSERT_EQ(g_calls.size(), 1u);
  // The limit is written back into the caller's record, not just applied to the call.
  EXPECT_EQ(c.body.getchatroom.count, 16);
  std::string expect = "rooms 16 ";
  // Builds 17 times 'a' up to 17 times 'p'. An id that ran on into its neighbour would be logged
  // longer than 17 characters and break the match.
  for (int i = 0; i < 16; ++i) expect += std::string(i ? "," : "") + std::string(17, char('a' + i));
  EXPECT_EQ(g_calls[0], expect);
}

TEST_F(ServiceRows, CheckCloudConnectionAnswersOnlyWhenTheCheckCannotStart) {
  // Pairs the check's result with the expected return: 0 means it started and nothing is answered
  // yet, -1 means it could not start and the command must be answered.
  struct { int engine; bool answer; } cases[] = {{0, false}, {-1, true}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.engine);
    g_calls.clear();
    g_checkResult = k.engine;
    msg_Lucl_t c = Command(lucl_CheckCloudConnection);
    EXPECT_EQ(LuclService_Run(&c, "ST_LUCL_CONNECTED"), k.answer);
    // The check is attempted exactly once in both cases; only the return value differs.
    EXPECT_EQ(g_calls, std::vector<std::string>{"check"});
  }
}

}  // namespace
