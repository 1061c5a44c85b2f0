// LuclSM's state table, registration, connection events and status relay, with the message
// engine running and recording machines in place of gSM, callSM and ConnectSM.
#include <cstdlib>
#include <atomic>
#include <thread>

#include "LuclSMTestSupport.h"
#include "app/GlobalParams.h"

namespace {

using namespace lucltest;
using enginetest::HasLogLine;

// One step of the state machine: a start state, one stimulus, and the statuses, posts and end
// state it must give. The answers and posts are compared as whole vectors, so an empty list states
// that nothing is sent, and an extra or reordered entry fails the row.
struct Row {
  const char *name;
  int from;             // ST_LUCL_NOTCONNECTED, ST_LUCL_CONNECTED or ST_LUCL_ACTIVE
  // Not read when command is set: the row then goes through Command() and msg only documents which
  // message that becomes.
  int msg;              // message posted to LuclSM
  // Null selects the other path, where msg is posted directly.
  const char *command;  // for MSG_LUCL_GETCMD
  // Id of the page connection the command comes from; message rows leave it 0 because it is not
  // passed on. It matters for a repeated connect in ST_LUCL_CONNECTED: id 1 gets no answer, while
  // id 2 gets error 5.
  int uniqId;
  std::vector<std::string> answers;                 // statuses, in order
  // Payloads are not compared here; the tests further down check those that matter.
  std::vector<std::pair<int, int>> posts;           // (machine id, message)
  int to;                                           // state afterwards
};

// The prefixes nc, c and a give the start state. The same command often differs by state: a poll
// is answered with error 4 when not connected, 6 when connected and 5 when active. A changed
// transition in LuclSM needs its row changed here, and a new one needs a row of its own.
const Row kRows[] = {
    // ST_LUCL_NOTCONNECTED: only the few commands of its table.
    {"nc poll", ST_LUCL_NOTCONNECTED, MSG_LUCL_GETCMD, "<poll/>", 1, {"<error>4</error>"}, {}, ST_LUCL_NOTCONNECTED},
    {"nc registeruserjwt", ST_LUCL_NOTCONNECTED, MSG_LUCL_GETCMD, "<registeruserjwt jwt='a.b.c'/>", 1,
     {"<error>4</error>"}, {}, ST_LUCL_NOTCONNECTED},
    {"nc checkcloudconnection", ST_LUCL_NOTCONNECTED, MSG_LUCL_GETCMD, "<checkcloudconnection/>", 1,
     {"<error>4</error>"}, {}, ST_LUCL_NOTCONNECTED},
    {"nc controlcall stop", ST_LUCL_NOTCONNECTED, MSG_LUCL_GETCMD, "<controlcall id='1'><call>stop</call></controlcall>",
     1, {"<error>4</error>"}, {}, ST_LUCL_NOTCONNECTED},
    {"nc coredumpmedia", ST_LUCL_NOTCONNECTED, MSG_LUCL_GETCMD, "<coredumpmedia/>", 1, {"<error>4</error>"}, {},
     ST_LUCL_NOTCONNECTED},
    {"nc blob", ST_LUCL_NOTCONNECTED, MSG_LUCL_GETCMD, "<blob type='vbpic' total='1' current='1' id='p'>AAAA</blob>", 1,
     {"<error>4</error>"}, {}, ST_LUCL_NOTCONNECTED},
    {"nc closedriver", ST_LUCL_NOTCONNECTED, MSG_LUCL_GETCMD, "<closedriver/>", 1, {}, {{0, MSG_CLOSE_REZUZUZ}},
     ST_LUCL_NOTCONNECTED},
    {"nc toast", ST_LUCL_NOTCONNECTED, MSG_LUCL_GETCMD, "<toast/>", 1, {}, {}, ST_LUCL_NOTCONNECTED},
    {"nc set other attribute", ST_LUCL_NOTCONNECTED, MSG_LUCL_GETCMD, "<set sid='1'/>", 1, {}, {},
     ST_LUCL_NOTCONNECTED},
    {"nc connect", ST_LUCL_NOTCONNECTED, MSG_LUCL_GETCMD, "<connect hap='h' jwt='a.b.c'/>", 1, {},
     {{3, MSG_MONITOR_STARTCONNECT}}, ST_LUCL_CONNECTED},
    {"nc wakeup", ST_LUCL_NOTCONNECTED, MSG_MONITOR_WAKEUP, nullptr, 0, {"<error>7</error>"}, {}, ST_LUCL_NOTCONNECTED},
    {"nc connected is undefined", ST_LUCL_NOTCONNECTED, MSG_MONITOR_CONNECTED, nullptr, 0, {}, {},
     ST_LUCL_NOTCONNECTED},
    {"nc close request", ST_LUCL_NOTCONNECTED, MSG_OXGUI_CLOSE_REQUEST, nullptr, 0, {}, {{0, MSG_SM_KILLSM}},
     ST_LUCL_ENDED},

    // ST_LUCL_CONNECTED.
    {"c poll", ST_LUCL_CONNECTED, MSG_LUCL_GETCMD, "<poll/>", 1, {"<error>6</error>"}, {}, ST_LUCL_CONNECTED},
    {"c registeruserjwt", ST_LUCL_CONNECTED, MSG_LUCL_GETCMD, "<registeruserjwt jwt='a.b.c'/>", 1, {"<error>6</error>"},
     {}, ST_LUCL_CONNECTED},
    {"c coredumpmedia", ST_LUCL_CONNECTED, MSG_LUCL_GETCMD, "<coredumpmedia/>", 1, {"<error>6</error>"}, {},
     ST_LUCL_CONNECTED},
    {"c connect same connection", ST_LUCL_CONNECTED, MSG_LUCL_GETCMD, "<connect hap='h' jwt='a.b.c'/>", 1, {}, {},
     ST_LUCL_CONNECTED},
    {"c connect other connection", ST_LUCL_CONNECTED, MSG_LUCL_GETCMD, "<connect hap='h' jwt='a.b.c'/>", 2,
     {"<error>5</error>"}, {}, ST_LUCL_CONNECTED},
    {"c controlcall stop", ST_LUCL_CONNECTED, MSG_LUCL_GETCMD, "<controlcall id='1'><call>stop</call></controlcall>", 1,
     {}, {{1, MSG_OXGUI_CALL_HANG_UP}}, ST_LUCL_CONNECTED},
    {"c controlcall other", ST_LUCL_CONNECTED, MSG_LUCL_GETCMD, "<controlcall id='1'><sound>mute</sound></controlcall>",
     1, {}, {}, ST_LUCL_CONNECTED},
    {"c closedriver", ST_LUCL_CONNECTED, MSG_LUCL_GETCMD, "<closedriver/>", 1, {}, {{0, MSG_CLOSE_REZUZUZ}},
     ST_LUCL_CONNECTED},
    {"c monitor connected", ST_LUCL_CONNECTED, MSG_MONITOR_CONNECTED, nullptr, 0, {"<readyforauthentication/>"}, {},
     ST_LUCL_ACTIVE},
    {"c config ok", ST_LUCL_CONNECTED, MSG_MONITOR_GETCONFIGPROV_OK, nullptr, 0, {"<verifieduser>ok</verifieduser>"}, {},
     ST_LUCL_ACTIVE},
    {"c bad auth", ST_LUCL_CONNECTED, MSG_MGMT_BAD_AUTH, nullptr, 0,
     {"<verifieduser>ko<error code='29' details='Invalid token'/></verifieduser>"}, {}, ST_LUCL_ACTIVE},
    {"c wakeup", ST_LUCL_CONNECTED, MSG_MONITOR_WAKEUP, nullptr, 0, {"<error>7</error>"}, {}, ST_LUCL_CONNECTED},
    {"c checkcloudconnection cannot start", ST_LUCL_CONNECTED, MSG_LUCL_GETCMD, "<checkcloudconnection/>", 1,
     {"<checkcloudconnection>ko</checkcloudconnection>"}, {}, ST_LUCL_CONNECTED},
    {"c reset is undefined", ST_LUCL_CONNECTED, MSG_MONITOR_RESET, nullptr, 0, {}, {}, ST_LUCL_CONNECTED},
    {"c standby is undefined", ST_LUCL_CONNECTED, MSG_MONITOR_STANDBY, nullptr, 0, {}, {}, ST_LUCL_CONNECTED},

    // ST_LUCL_ACTIVE.
    {"a poll", ST_LUCL_ACTIVE, MSG_LUCL_GETCMD, "<poll/>", 1, {"<error>5</error>"}, {}, ST_LUCL_ACTIVE},
    {"a editpicture", ST_LUCL_ACTIVE, MSG_LUCL_GETCMD, "<editpicture/>", 1, {"<error>5</error>"}, {}, ST_LUCL_ACTIVE},
    {"a connect", ST_LUCL_ACTIVE, MSG_LUCL_GETCMD, "<connect hap='h' jwt='a.b.c'/>", 1, {"<error>1</error>"}, {},
     ST_LUCL_ACTIVE},
    {"a reset", ST_LUCL_ACTIVE, MSG_LUCL_GETCMD, "<reset/>", 1, {"<reset/>"}, {{0, MSG_RESTART_REZUZUZ}},
     ST_LUCL_ACTIVE},
    {"a closedriver", ST_LUCL_ACTIVE, MSG_LUCL_GETCMD, "<closedriver/>", 1, {}, {{0, MSG_CLOSE_REZUZUZ}},
     ST_LUCL_ACTIVE},
    {"a verifyuser", ST_LUCL_ACTIVE, MSG_LUCL_GETCMD, "<verifyuser token='t'/>", 1, {}, {}, ST_LUCL_ACTIVE},
    {"a startprocess", ST_LUCL_ACTIVE, MSG_LUCL_GETCMD, "<startprocess/>", 1, {}, {}, ST_LUCL_ACTIVE},
    {"a toast", ST_LUCL_ACTIVE, MSG_LUCL_GETCMD, "<toast/>", 1, {}, {}, ST_LUCL_ACTIVE},
    {"a checkcloudconnection cannot start", ST_LUCL_ACTIVE, MSG_LUCL_GETCMD, "<checkcloudconnection/>", 1,
     {"<checkcloudconnection>ko</checkcloudconnection>"}, {}, ST_LUCL_ACTIVE},
    {"a rosterclear is not answered", ST_LUCL_ACTIVE, MSG_LUCL_GETCMD, "<rosterclear/>", 1, {}, {}, ST_LUCL_ACTIVE},
    {"a wakeup", ST_LUCL_ACTIVE, MSG_MONITOR_WAKEUP, nullptr, 0, {"<error>7</error>"}, {}, ST_LUCL_ACTIVE},
    {"a standby", ST_LUCL_ACTIVE, MSG_MONITOR_STANDBY, nullptr, 0, {"<error>7</error>"}, {}, ST_LUCL_CONNECTED},
    {"a monitor error", ST_LUCL_ACTIVE, MSG_MONITOR_ERROR, nullptr, 0, {"<error>7</error>"}, {}, ST_LUCL_CONNECTED},
    {"a monitor reset", ST_LUCL_ACTIVE, MSG_MONITOR_RESET, nullptr, 0, {}, {}, ST_LUCL_CONNECTED},
    {"a config ok", ST_LUCL_ACTIVE, MSG_MONITOR_GETCONFIGPROV_OK, nullptr, 0, {"<verifieduser>ok</verifieduser>"}, {},
     ST_LUCL_ACTIVE},
    {"a bad auth", ST_LUCL_ACTIVE, MSG_MGMT_BAD_AUTH, nullptr, 0,
     {"<verifieduser>ko<error code='29' details='Invalid token'/></verifieduser>"}, {}, ST_LUCL_ACTIVE},
    {"a register ok", ST_LUCL_ACTIVE, MSG_OXPHONE_REGISTER_OK, nullptr, 0,
     {"<status><audio>ko</audio></status>", "<status><sip>ok</sip></status>"}, {}, ST_LUCL_ACTIVE},
    {"a register ko", ST_LUCL_ACTIVE, MSG_OXPHONE_REGISTER_KO, nullptr, 0,
     {"<status><audio>ko</audio></status>", "<status><sip>ko</sip></status>"}, {}, ST_LUCL_ACTIVE},
    {"a device update", ST_LUCL_ACTIVE, MSG_OXMEDIAAUDIO_DEVICEUPDATE, nullptr, 0, {"<status><audio>ko</audio></status>"},
     {}, ST_LUCL_ACTIVE},
    {"a video saved", ST_LUCL_ACTIVE, MSG_OXGUI_VIDEOSAVE_COMPLETE, nullptr, 0,
     {"<blob total='0' current='0' type='video'>local</blob>"}, {}, ST_LUCL_ACTIVE},
    {"a share saved", ST_LUCL_ACTIVE, MSG_OXGUI_SHARESAVE_COMPLETE, nullptr, 0,
     {"<blob total='0' current='0' type='share'>local</blob>"}, {}, ST_LUCL_ACTIVE},
    {"a close request", ST_LUCL_ACTIVE, MSG_OXGUI_CLOSE_REQUEST, nullptr, 0, {}, {{0, MSG_SM_KILLSM}}, ST_LUCL_ENDED},
};

// Adds to the fixture a way to reach a start state by its number, so that table rows can name it
// as data.
class StateTableTest : public LuclSMFixture {
 protected:
  // Expects a machine that has just been set up. A state other than these three runs no transition
  // at all, which is why the table test asserts the state afterwards.
  void GoTo(int state) {
    if (state == ST_LUCL_NOTCONNECTED) ToNotConnected();
    if (state == ST_LUCL_CONNECTED) ToConnected();
    if (state == ST_LUCL_ACTIVE) ToActive();
    // The engine handles messages on its own, so the queue has to be empty before the recorder is
    // cleared. In the other order, a post made late on the way here would be counted as an effect
    // of the caller's stimulus.
    Drain();
    recorder_.Take();
  }
};

// Drives kRows: bring a new machine to the start state, give it the one stimulus, then compare
// answers, posts and state. SCOPED_TRACE puts the row's name into each failure message, since the
// rows share the same assertion lines.
TEST_F(StateTableTest, EveryRowAnswersPostsAndMoves) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    // A fresh machine per row: the engine and LuclSM start again.
    TearDown();
    // The calls stay paired with the framework's own: the first pass tears down what googletest
    // set up before the body, and the last SetUp is undone by googletest's TearDown after it.
    SetUp();
    GoTo(row.from);
    // A wrong start state makes the rest of the row meaningless. The assertion returns from the
    // whole test, so later rows do not run either.
    ASSERT_EQ(lucl_->state, row.from);
    if (row.command != nullptr) {
      Command(row.command, row.uniqId);
    } else {
      PostMsg(row.msg);
    }
    // Statuses are drained before the posts and the state are read, so that the stimulus has been
    // handled by the time those two are looked at.
    EXPECT_EQ(DrainStatuses(), row.answers);
    std::vector<std::pair<int, int>> posts;
    // Reduces each recorded message to machine id and message number, in the order they were
    // posted, to match the pairs of the table.
    for (const Posted &p : recorder_.Take()) posts.emplace_back(p.id, p.msg);
    EXPECT_EQ(posts, row.posts);
    EXPECT_EQ(lucl_->state, row.to);
  }
}

// Follows the machine from its disabled state: the first start message moves it on and announces
// readiness, the second finds it already in ST_LUCL_NOTCONNECTED and must neither answer nor move
// it.
TEST_F(StateTableTest, StartAnnouncesReadinessOnlyOnce) {
  EXPECT_EQ(lucl_->state, ST_LUCL_DISABLED);
  // Before the start, commands find no state that takes them.
  Command("<poll/>");
  EXPECT_TRUE(DrainStatuses().empty());
  PostMsg(MSG_LUCL_START);
  EXPECT_EQ(Next(), "<readyforconnection/>");
  PostMsg(MSG_LUCL_START);
  EXPECT_TRUE(DrainStatuses().empty());
  EXPECT_EQ(lucl_->state, ST_LUCL_NOTCONNECTED);
  // The repeated start is not in that state's table, so it ends in the branch for undefined
  // messages, which logs the state and the message number.
  EXPECT_TRUE(HasLogLine("ERROR_OXSM : LuclSM : ST_LUCL_NOTCONNECTED : Message : Undefined Message: 99"));
}

// Each attribute of the connect command lands in its own global setting: hap in hapPath, port in
// hapPortOverride, ssl in sslMode, core in corePlatform and jwt in registrationToken. Numbers are
// converted, so port '8443' is compared as the integer 8443.
TEST_F(StateTableTest, ConnectFillsTheConnectionSettings) {
  ToNotConnected();
  Command("<connect hap='k1' port='8443' ssl='1' core='7' jwt='h.p.s'/>");
  // The settings are written while the engine handles the command; reading them before the queue
  // is empty would race with it.
  Drain();
  EXPECT_STREQ(GlobalParams.hapPath, "k1");
  EXPECT_EQ(GlobalParams.hapPortOverride, 8443);
  EXPECT_EQ(GlobalParams.sslMode, 1);
  EXPECT_EQ(GlobalParams.corePlatform, 7);
  EXPECT_STREQ(GlobalParams.registrationToken, "h.p.s");
  // The machine remembers which connection it belongs to; here that is the id Command() uses when
  // none is given.
  EXPECT_EQ(lucl_->_ConnectedUniqId, 1);
  // The token never reaches the log.
  for (const auto &line : enginetest::LogLines()) EXPECT_EQ(line.find("h.p.s"), std::string::npos) << line;
}

// Walks from active to connected and back. The answer to the next command shows which state's
// table is in force: registeruserjwt is refused with error 6 after the standby, and a poll gives
// error 5 once the monitor has connected again.
TEST_F(StateTableTest, StandbyLeavesOnlyTheConnectedCommands) {
  ToActive();
  PostMsg(MSG_MONITOR_STANDBY);
  EXPECT_EQ(Next(), "<error>7</error>");
  Command("<registeruserjwt jwt='a.b.c'/>");
  EXPECT_EQ(Next(), "<error>6</error>");
  PostMsg(MSG_MONITOR_CONNECTED);
  EXPECT_EQ(Next(), "<readyforauthentication/>");
  Command("<poll/>");
  EXPECT_EQ(Next(), "<error>5</error>");
  Drain();  // the log line follows the answer
  // In the active state a poll is answered and also logged as undefined, so both effects are
  // checked.
  EXPECT_TRUE(HasLogLine("ERROR_OXSM : LuclSM : ST_LUCL_ACTIVE : Message : Undefined Message: 100"));
}

// The end state still receives messages but does nothing with them beyond one log line each: no
// status, no post.
TEST_F(StateTableTest, AfterTheCloseRequestOnlyTheDefaultLineIsWritten) {
  ToActive();
  PostMsg(MSG_OXGUI_CLOSE_REQUEST);
  Drain();
  auto posts = recorder_.Take();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].msg, MSG_SM_KILLSM);
  // The kill message carries one byte, which the table rows do not look at.
  EXPECT_EQ(posts[0].payload, std::vector<unsigned char>{2});
  // Clears what was logged on the way here, so that the count below covers just the two messages
  // that follow.
  LogStoreResetForTest();
  Command("<poll/>");
  PostMsg(MSG_MONITOR_WAKEUP);
  EXPECT_TRUE(DrainStatuses().empty());
  char line[64];
  // The line ends with the machine's own address, so it has to be built at run time. The text
  // before it takes 36 characters; a 64-bit address printed as 0x and 16 digits makes 54, which
  // fits the buffer with its terminator.
  std::snprintf(line, sizeof line, "----------STATE: : LuclSM : default %p", static_cast<void *>(lucl_));
  // Two messages must give two lines. Counting by the shorter prefix also catches a line written
  // by another state's handler.
  EXPECT_EQ(enginetest::CountLogLines("----------STATE: : LuclSM : "), 2);
  EXPECT_TRUE(HasLogLine(line));
  EXPECT_TRUE(recorder_.Take().empty());
}

// The audio status follows what the last audio device test found, for both events that send it.
TEST_F(StateTableTest, AudioStatusFollowsTheDeviceTest) {
  // The values run 1, 0, 1 within one stay in the active state, so the status must be built from
  // the current value when each event is handled, not from one kept earlier.
  struct Case {
    int available;  // GlobalParams.audioDevicesAvailable
    int msg;
    const char *audio;
  } cases[] = {
      {1, MSG_OXMEDIAAUDIO_DEVICEUPDATE, "<status><audio>ok</audio></status>"},
      {0, MSG_OXMEDIAAUDIO_DEVICEUPDATE, "<status><audio>ko</audio></status>"},
      {1, MSG_OXPHONE_REGISTER_OK, "<status><audio>ok</audio></status>"},
  };
  ToActive();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.available);
    GlobalParams.audioDevicesAvailable = c.available;
    PostMsg(c.msg);
    const auto sent = DrainStatuses();
    // Guards the access to the first element. A successful registration sends the audio status
    // first and the sip status second, so just the first is compared.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], c.audio);
  }
  // GlobalParams is shared by the whole process, and rows such as "a register ok" expect the audio
  // status to be ko.
  GlobalParams.audioDevicesAvailable = 0;
}

// Registration tokens: header.payload.signature with the payload's claims.
std::string Token(const char *claims) {
  // Token segments use the URL alphabet of Base64 without the trailing equals signs, so the
  // payload has to be encoded the same way to be readable as one.
  QByteArray payload = QByteArray(claims).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  // Header and signature are the same for each token and the signature is not computed from the
  // claims. A different outcome between two tokens therefore comes from their claims.
  return "eyJhbGciOiJIUzI1NiJ9." + payload.toStdString() + ".c2ln";
}

// One registeruserjwt command and its effects. An empty plugin or updater is still sent, as an
// attribute with an empty value, and counts as not given.
struct RegistrationRow {
  const char *name;
  std::string plugin;
  std::string updater;
  std::string token;
  std::vector<std::string> answers;
  bool updatePosted;
  int externalUser;  // afterwards; starts at 1
};

// The plugin version is looked at before the token. An equal or empty version goes straight to
// registration; a different one with an updater posts the update and stops there; a different one
// without an updater reports the mismatch and then registers. The update row uses the refused
// token on purpose: the missing ko answer proves that registration was not tried.
TEST_F(StateTableTest, Registration) {
  const std::string internalUser = Token(R"({"uid":"alice","typ":"int"})");
  const std::string externalUser = Token(R"({"uid":"bob","typ":"ext"})");
  // The typ claim is neither int nor ext, the two kinds the other tokens use.
  const std::string refused = Token(R"({"uid":"carol","typ":"guest"})");
  const std::string ko = "<verifieduser>ko<error code='29' details='Invalid token'/></verifieduser>";
  const RegistrationRow rows[] = {
      {"own version, internal user", "9.6.4436", "", internalUser, {}, false, 0},
      {"no version, external user", "", "", externalUser, {}, false, 1},
      {"other version with updater: update, no registration", "9.0.1", "up/Updater.pkg", refused, {}, true, 1},
      {"other version without updater: mismatch, then registration", "9.0.1", "", internalUser,
       {"<pluginmismatch current='9.6.4436' required='9.0.1'/>"}, false, 0},
      {"refused token keeps the user kind", "", "", refused, {ko}, false, 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    ToActive();
    // Starting from 1 makes a change visible: an internal user must set it to 0, while a refused
    // token must leave the 1 in place.
    lucl_->externalUser = 1;
    std::string xml = "<registeruserjwt jwt='" + row.token + "' plugin='" + row.plugin + "' updater='" + row.updater + "'/>";
    Command(xml);
    EXPECT_EQ(DrainStatuses(), row.answers);
    auto posts = recorder_.Take();
    EXPECT_EQ(posts.size(), row.updatePosted ? 1u : 0u);
    // The count above is a non-fatal check, so an empty list has to be excluded again before its
    // first element is read.
    if (row.updatePosted && !posts.empty()) {
      EXPECT_EQ(posts[0].id, SM_ID_GSM);
      EXPECT_EQ(posts[0].msg, MSG_AUTO_UPDATE_START);
      // The address travels in a buffer of fixed size, filled up after its terminator. Its length
      // is asserted before the bytes are read as a string.
      ASSERT_EQ(posts[0].payload.size(), 256u);
      // The updater attribute is a path relative to the server: 'up/Updater.pkg' is appended to
      // the host part.
      EXPECT_STREQ(reinterpret_cast<const char *>(posts[0].payload.data()), "https://localhost/up/Updater.pkg");
    }
    EXPECT_EQ(lucl_->externalUser, row.externalUser);
  }
}

// ---- status relay ----

msg_Lucl_t StatusRecord(int type, int uniqId = -1) {
  // Clearing the whole record leaves the fields a test does not set at zero and the pointers null,
  // so the machine finds no stray heap part to free.
  msg_Lucl_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.type = type;
  rec.uniqId = uniqId;
  return rec;
}

// The same network event is posted in three states. The disabled and not connected machine drop
// it; after the connect command it arrives, so the first status read must be that last one.
TEST_F(StateTableTest, StatusesBeforeConnectNeverReachThePage) {
  msg_Lucl_t net = StatusRecord(lucl_NetEvent);
  net.body.netevent.id = 3;
  // A negative source leaves the attribute out: the expected text is netevent with an id alone,
  // whereas a source of 2 in the next test adds from='2'.
  net.body.netevent.from = -1;
  PostStatus(net);  // ST_LUCL_DISABLED
  ToNotConnected();
  // Heap parts of a dropped status are freed (the sanitizer build checks).
  msg_Lucl_t call = StatusRecord(lucl_StatusCall);
  call.body.statuscall.node = lucl_Conference;
  // Must come from the C heap, because posting the record hands the array over to the machine. The
  // test neither frees nor touches it afterwards.
  call.body.statuscall.participants = static_cast<lucl_Participant_t *>(std::calloc(2, sizeof(lucl_Participant_t)));
  PostStatus(call);
  PostStatus(net);
  EXPECT_TRUE(DrainStatuses().empty());
  Command("<connect hap='h' jwt='a.b.c'/>");
  PostStatus(net);
  EXPECT_EQ(Next(), "<netevent id='3'/>");
}

// In the active state the record's type decides whether it is relayed. The rows share one machine,
// so they also show that a relayed error does not leave the state: in ST_LUCL_CONNECTED the later
// updating record would have been forwarded.
TEST_F(StateTableTest, ActiveRelaysByType) {
  ToActive();
  struct RelayRow {
    const char *name;
    msg_Lucl_t rec;
    std::vector<std::string> answers;
  };
  msg_Lucl_t net = StatusRecord(lucl_NetEvent, 9);
  net.body.netevent.id = 4;
  net.body.netevent.from = 2;
  msg_Lucl_t error = StatusRecord(lucl_Error);
  error.body.error.code = 12;
  msg_Lucl_t contact = StatusRecord(lucl_EmergencyContact);
  std::strcpy(contact.body.emergencycontact.contact, "c1");
  contact.body.emergencycontact.status = 2;
  msg_Lucl_t set = StatusRecord(lucl_Set, 5);
  set.body.set.attribute = lucl_Attribute_Displayname;
  std::strcpy(set.body.set.value, "Al");
  msg_Lucl_t updating = StatusRecord(lucl_Updating);
  msg_Lucl_t blob = StatusRecord(lucl_Blob);
  RelayRow rows[] = {
      {"pass-through", net, {"<netevent id='4' from='2'/>"}},
      {"error is passed through", error, {"<error>12</error>"}},
      {"emergencycontact is passed through", contact, {"<emergencycontact status='2'>c1</emergencycontact>"}},
      {"set", set, {"<set displayname='Al'/>"}},
      {"other type dropped", updating, {}},
      {"a blob from elsewhere is dropped", blob, {}},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.name);
    PostStatus(row.rec);
    EXPECT_EQ(DrainStatuses(), row.answers);
  }
  // A type without a case of its own ends in the default branch, which sends nothing and logs the
  // type's number.
  EXPECT_TRUE(HasLogLine("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_SENDSTATUS : default : type : 18"));
}

// Covers both directions of a new call. An outgoing one is just reported to the page; an incoming
// one also needs a call machine, which is created on demand and then told about the call.
TEST_F(StateTableTest, CreatedCallRelay) {
  ToActive();
  Drain();
  // For a call the page asked for, this name wins over the one in the engine's record. The
  // accented letter also checks that the status is written as UTF-8.
  lucl_->callDisplayName = QString::fromUtf8("Zoë");
  lucl_->outgoingAsked = true;  // the engine took the page's "createcall"

  msg_Lucl_t out = StatusRecord(lucl_CreatedCall);
  out.body.createdcall.callId = 5;
  out.body.createdcall.direction = 1;
  std::strcpy(out.body.createdcall.displayname, "engine name");
  out.body.createdcall.callKind = 3;
  PostStatus(out);
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<createdcall direction='out' id='5' displayname='Zoë'/>"});
  // The outgoing call is reported without a message to another machine.
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_EQ(lucl_->callKind, 3);

  // An incoming call creates the call machine, which registers itself.
  static SM *s_Machine;
  // Static storage lets the lambda below reach the machine without a capture, which keeps it
  // convertible to a plain function pointer.
  s_Machine = &callSM_;
  LuclSM_Services services = services_;
  services.createCallSM = [](int) {
    OxboEngine_RegisterSM(SM_ID_CALLSM, s_Machine);
    return s_Machine;
  };
  LuclSM_SetServices(services);
  // Takes away the machine registered so far, so that the incoming call has to go through
  // createCallSM. The services are replaced before the record is posted, while the machine is
  // idle.
  OxboEngine_RegisterSM(SM_ID_CALLSM, nullptr);
  msg_Lucl_t in = StatusRecord(lucl_CreatedCall);
  in.body.createdcall.callId = 6;
  in.body.createdcall.direction = 0;
  std::strcpy(in.body.createdcall.remote, "sip:peer@example");
  std::strcpy(in.body.createdcall.displayname, "Peer");
  in.body.createdcall.callKind = 4;
  PostStatus(in);
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<createdcall direction='in' id='6' displayname='Peer'/>"});
  EXPECT_EQ(lucl_->callKind, 4);
  auto posts = recorder_.Take();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].id, SM_ID_CALLSM);
  EXPECT_EQ(posts[0].msg, MSG_GSM_CALL_IN);
  // Checked before the copy below, which reads the payload as one luclCallIn_t.
  ASSERT_EQ(posts[0].payload.size(), 520u);
  luclCallIn_t callIn;
  // Copied out instead of cast, because a byte vector gives no promise of the structure's
  // alignment.
  std::memcpy(&callIn, posts[0].payload.data(), sizeof callIn);
  EXPECT_STREQ(callIn.remote, "sip:peer@example");
  EXPECT_EQ(callIn.callId, 6);
  EXPECT_STREQ(callIn.displayname, "Peer");
  // The structure is sent as raw bytes, so parts that carry no value must be zeroed too.
  for (unsigned char c : callIn.reserved) EXPECT_EQ(c, 0);
}

// A list of shareable windows becomes one status per entry, not one status for the list. Two
// entries give two statuses, with the window handle in hexadecimal as id and an index that counts
// from 1.
TEST_F(StateTableTest, ShareListIsSentOneWindowAtATime) {
  ToActive();
  auto *list = static_cast<lucl_ShareListEntry_t *>(std::calloc(2, sizeof(lucl_ShareListEntry_t)));
  list[0].window = 0x10;
  std::strcpy(list[0].title, "Editor");
  list[1].window = 0x20;
  std::strcpy(list[1].title, "Terminal");
  msg_Lucl_t rec = StatusRecord(lucl_StatusCall);
  rec.body.statuscall.callId = 1;
  rec.body.statuscall.node = lucl_ShareList;
  rec.body.statuscall.itemCount = 2;
  // For this kind of record the handle field carries the address of the list, and itemCount says
  // how many entries may be read from it.
  rec.body.statuscall.windowHandle = reinterpret_cast<uintptr_t>(list);
  PostStatus(rec);
  auto sent = DrainStatuses();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("<app id='0x10' index='1'>Editor</app>"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("<app id='0x20' index='2'>Terminal</app>"), std::string::npos) << sent[1];

  // An empty list sends nothing; the list is freed all the same.
  msg_Lucl_t empty = rec;
  empty.body.statuscall.itemCount = 0;
  // The copied record still holds the address of the first list, which the machine has already
  // released. It needs a new allocation of its own, or the same memory would be freed twice.
  empty.body.statuscall.windowHandle = reinterpret_cast<uintptr_t>(std::calloc(1, sizeof(lucl_ShareListEntry_t)));
  PostStatus(empty);
  EXPECT_TRUE(DrainStatuses().empty());
}

// The type dropped in the active state is forwarded here: the connected state does not filter by
// type.
TEST_F(StateTableTest, ConnectedForwardsStatusesUnchanged) {
  ToConnected();
  msg_Lucl_t rec = StatusRecord(lucl_Updating, 1);
  PostStatus(rec);
  EXPECT_EQ(Next(), "<updating/>");
}

}  // namespace

// A burst of page commands through the real channel, engine and machine: the reader waits
// for room in the engine's ring instead of dropping a command, so every one is answered.
TEST_F(StateTableTest, BurstOfTenThousandPollsIsAnsweredWhole) {
  constexpr int kBurst = 10000;
  // In this state a poll gets the short fixed answer error 4, which the loop below counts.
  GoTo(ST_LUCL_NOTCONNECTED);
  std::thread sender([&] {
    for (int i = 0; i < kBurst; ++i)
      if (!page_->SendCommand("<poll/>")) return;
  });
  // The page reads only once it has sent them all: meanwhile the answers fill the pipe and
  // the commands the engine's ring.
  sender.join();
  int answers = 0;
  // Ends at the full count or at the first read that brings nothing. Other statuses are read but
  // not counted, and the 10 seconds apply to each read, not to the burst as a whole.
  while (answers < kBurst) {
    auto s = page_->ReadStatus(10s);
    if (!s) break;
    if (*s == "<error>4</error>") ++answers;
  }
  EXPECT_EQ(answers, kBurst) << page_->LastError();
  EXPECT_FALSE(HasLogLine("ERROR_OXAN : Oxbo_SendMessage : Message fifo full\n"));
}

// The page's JSON reader refuses a message that is not UTF-8, and so does the driver: the
// end-to-end tests see a cut character as a broken answer.
TEST(PageDriverAnswers, OnlyUtf8IsAccepted) {
  // The broken cases each violate one rule of UTF-8. C0 AF spells U+002F in two bytes though one
  // is enough, ED A0 80 gives U+D800, a surrogate, and F4 90 80 80 gives U+110000, one past the
  // last code point. They are ordinary literals because a raw string would keep the \x escapes as
  // text.
  struct Case {
    const char *name;
    std::string json;
    bool ok;
  } cases[] = {
      {"ascii", R"({"text":"<poll/>"})", true},
      {"two-byte", "{\"text\":\"\xC3\xA9\"}", true},
      {"four-byte", "{\"text\":\"\xF0\x9F\x98\x80\"}", true},
      {"cut two-byte", "{\"text\":\"\xC3\"}", false},
      {"cut three-byte", "{\"text\":\"\xE2\x82\"}", false},
      {"lone continuation", "{\"text\":\"\x80\"}", false},
      {"overlong", "{\"text\":\"\xC0\xAF\"}", false},
      {"surrogate", "{\"text\":\"\xED\xA0\x80\"}", false},
      {"past U+10FFFF", "{\"text\":\"\xF4\x90\x80\x80\"}", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Just acceptance is compared; the decoded text is not looked at.
    EXPECT_EQ(pagedriver::DecodeAnswer(c.json).has_value(), c.ok);
  }
}

// A deadline that falls inside an answer (its length read, its body not yet) loses nothing:
// the next read returns that answer whole. The demo's driver reads with short deadlines
// while it waits, to print statuses as they arrive.
TEST(PageDriverAnswers, AnswerCutByTheDeadlineIsReadWholeLater) {
  // The test plays the driver: it writes into fds[1], and the page reads its answers from fds[0].
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Attach also wants a descriptor to write to. This test sends no command, so the reading end can
  // be closed at once.
  int unused[2];
  ASSERT_EQ(pipe(unused), 0);
  close(unused[0]);
  auto page = pagedriver::PageDriver::Attach(unused[1], fds[0], pagedriver::Framing::FourByte);
  const std::string body = R"({"text":"<poll/>"})";
  // The frame starts with the body's length as a 32-bit number in the machine's byte order. The
  // body is 18 bytes here, so the frame has 22.
  const int32_t length = int32_t(body.size());
  std::string frame(reinterpret_cast<const char *>(&length), 4);
  frame += body;
  // Ten bytes are the 4 of the length and the first 6 of the body, so the reader knows how much to
  // expect when its time runs out.
  ASSERT_EQ(write(fds[1], frame.data(), 10), 10);
  EXPECT_FALSE(page->ReadStatus(std::chrono::milliseconds(50)));
  EXPECT_EQ(page->LastError(), "timed out");
  // Sends the remaining 12 bytes. Had the reader discarded the first ten, it would now take four
  // bytes of body text for a length.
  ASSERT_EQ(write(fds[1], frame.data() + 10, frame.size() - 10), ssize_t(frame.size() - 10));
  // The fallback text turns a missing answer into a plain mismatch instead of an access to an
  // empty optional.
  EXPECT_EQ(page->ReadStatus(std::chrono::milliseconds(1000)).value_or("nothing"), "<poll/>");
  close(fds[1]);
}
