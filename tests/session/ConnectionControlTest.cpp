// The state machine's connection control and call statuses on a running engine, over the
// in-memory transport, with the engine clock driven by the test.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "../vuda_core/EngineFixture.h"
#include "FakeNet.h"
#include "SessionFixture.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/modp_crypt.h"
#include "vuda/internal/network.h"
#include "vuda/internal/network_session.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/sm_session.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(KeepAliveDecision, CounterAndCallChooseTheAction) {
  struct Case {
    const char *name;
    int counter;
    bool call;
    uint32_t sincePing;
    int timeout;
    SM_KeepAliveAction action;
  };
  const Case cases[] = {
      {"budget used up, ping overdue", 1, false, 8000, 8000, KA_CONNECTION_LOST},
      {"budget used up, just past the margin", 1, true, 51, 250, KA_CONNECTION_LOST},
      {"budget used up, ping too recent", 1, false, 7800, 8000, KA_DISCARD},
      {"keep-alive off", 0, false, 99999, 8000, KA_DISABLED},
      {"outside calls, quiet ticks first", 5, false, 0, 8000, KA_COUNT},
      {"outside calls, fourth", 4, false, 0, 8000, KA_COUNT},
      {"outside calls, ping", 3, false, 0, 8000, KA_PING},
      {"outside calls, repeated ping", 2, false, 0, 8000, KA_PING},
      {"call, every tick pings", 24, true, 0, 250, KA_PING},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SM_KeepAliveDecide(c.counter, c.call, 100000 + c.sincePing, 100000, c.timeout), c.action);
  }
}

TEST(KeepAliveDecision, BudgetAfterAnAnswerFollowsTheCall) {
  struct Case {
    const char *name;
    bool call, registered, acd;
    int afterAnswer;
  };
  const Case answers[] = {
      {"idle, registered", false, true, false, 5},
      {"call", true, true, false, 24},
      {"not registered", false, false, false, 24},
      {"agent request pending", false, true, true, 24},
  };
  for (const Case &c : answers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SM_KeepAliveAfterAnswer(c.call, c.registered, c.acd, 24), c.afterAnswer);
  }
}

class ConnectionControlTest : public SessionEngineTest {
 protected:
  Bytes JwtAnswer(uint8_t result) {
    Bytes b = {0x04, 0x03, 0x02, 0x01, result};
    for (int i = 0; i < 32; i++) b.push_back(static_cast<uint8_t>(0x80 + i));
    for (int i = 0; i < 26; i++) b.push_back(static_cast<uint8_t>('A' + i));
    return b;
  }

  void Register() {
    Post(VUDA_REGISTERJWT);
    Post(0x0F41, JwtAnswer(0xAA));
    ASSERT_EQ(g_SMParam.registered, 1);
    WaitEvents();
  }

  // Connection statuses (value 1 of CONNECTION_STATUS) in the order they arrived.
  std::vector<int> Statuses() {
    WaitEvents();
    std::vector<int> out;
    for (const RecordedEvent &e : g_recorder.events())
      if (e.code == CONNECTION_STATUS) out.push_back(e.v1);
    return out;
  }
  std::vector<RecordedEvent> CallEvents() {
    WaitEvents();
    std::vector<RecordedEvent> out;
    for (const RecordedEvent &e : g_recorder.events())
      if (e.thread == "VUDA_CBCall") out.push_back(e);
    return out;
  }
  // Events travel on their own threads: wait until every slot handed to them came back.
  void WaitEvents() { ASSERT_TRUE(WaitUntil([] { return CmdPool_InUse() == 0; })); }

  void Tick(uint32_t ms) {
    EngineClock_AdvanceMs(ms);
    Post(VUDA_TIMEOUT);
  }
};

// The page's time-out, in 250 ms periods and without bound; 0 turns the pings off. Only the
// values that cannot work take the shortest working budget: a reload of 1 and a negative one.
TEST_F(ConnectionControlTest, CallTimeoutGivesTheReloadThePageChose) {
  struct Case {
    int ms;
    int reload;
  };
  const Case cases[] = {{6000, 24}, {0, 0},   {249, 0},     {250, 2},         {499, 2},          {500, 2},
                        {750, 3},   {-1, 2},  {-250, 2},    {60000, 240},     {60250, 241},      {1 << 30, 4294967},
                        {INT_MIN, 2}, {INT_MAX, 8589934}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ms);
    VUDA_SetCallTimeoutMs(c.ms);
    Drain();
    EXPECT_EQ(g_SMParam.keepAliveReload, c.reload);
  }
}

TEST_F(ConnectionControlTest, AgentQueueRequestKeepsTheShortPeriodUntilCancelled) {
  Register();
  NetOp_SetTimeout(8000);
  ASSERT_EQ(VUDA_ACDGetUser(1, 2, 1), 0);
  Drain();
  EXPECT_EQ(g_SMParam.acdPending, 0) << "a list request is not pending";
  ASSERT_EQ(VUDA_ACDGetUser(1, 2, 0), 0);
  Drain();
  EXPECT_EQ(g_SMParam.acdPending, 1);
  EXPECT_EQ(NetOp_GetTimeout(), 250);
  ASSERT_EQ(VUDA_ACDCancelWait(), 0);
  Drain();
  EXPECT_EQ(g_SMParam.acdPending, 0);
  EXPECT_EQ(NetOp_GetTimeout(), 8000);
}

// An agent request given up outside a call hands the keep-alive back to the idle rhythm, also
// when the page turned the call pings off: a server that dies afterwards is still noticed.
TEST_F(ConnectionControlTest, AgentRequestEndedOutsideACallKeepsTheIdleKeepAlive) {
  struct Case {
    const char *name;
    int timeoutMs;
    int ticksToLoss;
  };
  // The reload counts down without pings (4 and above outside calls), then two pings.
  const Case cases[] = {{"reload 24", 6000, 24}, {"reload 2", 500, 2}, {"call pings off", 0, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VUDA_SetCallTimeoutMs(c.timeoutMs);
    Register();
    ASSERT_EQ(VUDA_ACDGetUser(1, 2, 0), 0);
    ASSERT_EQ(VUDA_ACDCancelWait(), 0);
    Drain();
    ASSERT_EQ(NetOp_GetTimeout(), 8000);
    g_recorder.clear();
    int ticks = 0;
    while (ticks < 40 && Statuses().empty()) {
      Tick(8000);
      ticks++;
    }
    EXPECT_EQ(ticks, c.ticksToLoss);
    EXPECT_EQ(Statuses(), std::vector<int>{STATUS_DISCONNECTED});
    fakenet::g.connected = 1;
  }
}

// The application changes the keep-alive settings while the engine counts ticks and answers:
// the two must never touch the same fields at once (the thread sanitizer checks it).
TEST_F(ConnectionControlTest, KeepAliveSettingsRaceNoHandler) {
  Register();
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      SM_PostInternal(VUDA_TIMEOUT, 0);
      SM_PostInternal(VUDA_PINGANSWERED, 0);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; i++) {
    VUDA_SetCallTimeoutMs(250 * (2 + i % 40));
    VUDA_ACDGetUser(1, 2, 0);
    VUDA_ACDCancelWait();
  }
  stop = true;
  ticker.join();
  Drain();
  EXPECT_EQ(g_SMParam.acdPending, 0);
  EXPECT_EQ(g_SMParam.keepAliveReload, 2 + 199 % 40);
}

TEST_F(ConnectionControlTest, RegistrationReportsConnectedProvisionnedAuthenticated) {
  Register();
  EXPECT_EQ(Statuses(), (std::vector<int>{STATUS_CONNECTED, STATUS_PROVISIONNED_SDK, STATUS_AUTHENTICATED}));
  auto writes = fakenet::Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(fakenet::WordOf(writes[0]), CMD_HELLO);
  EXPECT_EQ(writes[1], (Bytes{0x17, 0x03, 0x03, 0x00, 0x01, 0x11}));  // cold-boot ping
  EXPECT_EQ(fakenet::WordOf(writes[2]), CMD_TLV);
  char sid[27];
  ASSERT_EQ(VUDA_GetSID(sid, 27), 0);
  EXPECT_STREQ(sid, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(VUDA_GetSID(sid, 26), -1);
  EXPECT_EQ(g_SMParam.keepAliveCounter, 5);
  EXPECT_EQ(g_SMParam.reconnectMode, 1);
  EXPECT_EQ(LogCount(mark_, "I/SM_VUDA : Msg : SMSDK_registerjwt\n"), 1);
}

TEST_F(ConnectionControlTest, RefusedTokenGivesBadAuthenticationAndCloses) {
  Post(VUDA_REGISTERJWT);
  Post(0x0F41, JwtAnswer(0x00));
  WaitEvents();
  bool badAuth = false;
  for (const RecordedEvent &e : g_recorder.events())
    badAuth |= e.code == AUTHENTICATION_NEEDED && e.v1 == AUTHNEEDED_BADAUTH;
  EXPECT_TRUE(badAuth);
  EXPECT_EQ(fakenet::g.connected, 0);
  EXPECT_EQ(g_SMParam.reconnectMode, 0);
  EXPECT_EQ(Statuses(), std::vector<int>{STATUS_CONNECTED});
}

TEST_F(ConnectionControlTest, SilentServiceIsLostOnTheFifthQuietTick) {
  Register();
  NetOp_SetTimeout(8000);
  g_recorder.clear();
  for (int tick = 1; tick <= 4; tick++) {
    SCOPED_TRACE(tick);
    Tick(8000);
    EXPECT_EQ(fakenet::g.connected, 1);
    EXPECT_TRUE(Statuses().empty());
  }
  int pings = 0;
  for (const Bytes &w : fakenet::Writes()) pings += w == Bytes{0x17, 0x03, 0x03, 0x00, 0x01, 0x01};
  EXPECT_EQ(pings, 2);  // on the third and fourth tick
  Tick(8000);
  EXPECT_EQ(Statuses(), std::vector<int>{STATUS_DISCONNECTED});
  EXPECT_EQ(fakenet::g.connected, 0);
  // Outside calls the next not-connected tick registers again.
  const int connects = fakenet::Count("connect");
  Post(VUDA_NOTCONNECTED);
  EXPECT_EQ(fakenet::Count("connect"), connects + 1);
}

TEST_F(ConnectionControlTest, AnsweredPingsKeepTheConnection) {
  Register();
  NetOp_SetTimeout(8000);
  for (int tick = 0; tick < 12; tick++) {
    Tick(8000);
    Post(VUDA_PINGANSWERED);
  }
  EXPECT_EQ(fakenet::g.connected, 1);
}

TEST_F(ConnectionControlTest, FourRefusedConnectsRefetchTheListAndTryAFifthTime) {
  fakenet::g.connectDefault = -1;
  const int fetchesAtStart = fakenet::Count("fetch");
  Post(VUDA_REGISTERJWT);  // first failure
  for (int i = 0; i < 3; i++) Post(VUDA_NOTCONNECTED);
  EXPECT_EQ(fakenet::Count("connect"), 5);
  EXPECT_EQ(fakenet::Count("fetch"), fetchesAtStart + 1);
  EXPECT_EQ(VudaParams.coldBootFailures, 1);
  int unreachable = 0;
  for (int s : Statuses()) unreachable += s == STATUS_SERVERUNREACHABLE;
  EXPECT_EQ(unreachable, 5);
}

TEST_F(ConnectionControlTest, FailingSpeedTestsBoundTheRefetchesOfOneBoot) {
  fakenet::g.connectDefault = -1;
  fakenet::g.speedTestResult = -1;
  const int fetchesAtStart = fakenet::Count("fetch");
  Post(VUDA_REGISTERJWT);
  for (int i = 0; i < 3; i++) Post(VUDA_NOTCONNECTED);
  EXPECT_EQ(fakenet::Count("fetch"), fetchesAtStart + kColdBootMaxRefetches);
  // The next attempt is left to the not-connected count-down.
  EXPECT_EQ(NetOp_GetTimeout(), kColdBootRetryMs);
  Post(VUDA_NOTCONNECTED);
  EXPECT_EQ(fakenet::Count("fetch"), fetchesAtStart + 2 * kColdBootMaxRefetches);
}

TEST_F(ConnectionControlTest, AfterDisconnectNoErrorReconnects) {
  Register();
  // A call is running: errors would warm-boot at once.
  ASSERT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), 0);
  Post(0x0311, {7, 0xFF, 0xFF, 127, 0, 0, 1, 0, 0});
  Post(CMD_CALL_STATUS, {7, 3});
  ASSERT_TRUE(g_SMParam.call.flags & CALLFLAG_ACTIVE);
  ASSERT_EQ(VUDA_Disconnect(), 0);
  Drain();
  EXPECT_EQ(fakenet::CountWord(CMD_CLOSE), 1);
  WaitEvents();
  g_recorder.clear();
  const int connects = fakenet::Count("connect");
  Post(VUDA_NETWORKERROR, {0x88, 0x88});
  Post(VUDA_NOTCONNECTED);
  Post(VUDA_SILENTWARMBOOT);
  EXPECT_EQ(Statuses(), std::vector<int>{STATUS_DISCONNECTED});
  EXPECT_EQ(fakenet::Count("connect"), connects);
}

// A server that dies during a call is noticed after the page's reload budget of quiet ticks,
// whatever the period (8000 ms before the media flow, 250 ms once they do); a time-out of 0
// turns the pings off.
TEST_F(ConnectionControlTest, SilentServiceDuringACallIsLostAfterTheReloadBudget) {
  struct Case {
    const char *name;
    bool media;
    bool answered;  // a ping answer came after the call turned active
    int period;
    int timeoutMs;
    int ticksToLoss;  // 40: not lost
  };
  const Case cases[] = {{"before media", false, false, 8000, 6000, 24},
                        {"before media, after an answer", false, true, 8000, 6000, 24},
                        {"media flowing", true, true, 250, 6000, 24},
                        {"media flowing, shortest budget", true, true, 250, 500, 2},
                        {"pings off", true, true, 250, 0, 40}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VUDA_SetCallTimeoutMs(c.timeoutMs);
    Register();
    ASSERT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), 0);
    Post(0x0311, {7, 0xFF, 0xFF, 127, 0, 0, 1, 0, 0});
    Post(CMD_CALL_STATUS, {7, 3});
    if (c.media) NetOp_ShowtimeMedia(1);
    NetOp_SetTimeout(c.period);
    if (c.answered) Post(VUDA_PINGANSWERED);
    g_recorder.clear();
    int ticks = 0;
    // During a call the lost connection is warm-booted at once: count to the status.
    while (ticks < 40 && Statuses().empty()) {
      Tick(static_cast<uint32_t>(c.period));
      ticks++;
    }
    EXPECT_EQ(ticks, c.ticksToLoss);
    EXPECT_EQ(Statuses(), c.ticksToLoss < 40 ? std::vector<int>{STATUS_DISCONNECTED} : std::vector<int>{});
    // The call ends and the connection comes back for the next case.
    Post(CMD_CALL_STATUS, {7, 0x14});
    SM_call_reset(&g_SMParam.call);
    NetOp_ShowtimeMedia(0);
    Post(0x0F05, {0x22});
    fakenet::g.connected = 1;
  }
}

// The host of a conference tells its meeting point that the conference runs (control action
// 10) when the call turns active; an attendee does not.
TEST_F(ConnectionControlTest, ConferenceHostAnnouncesItsMeetingPointWhenActive) {
  struct Case {
    const char *name;
    const char *caller;
    int announced;
  };
  const Case cases[] = {{"host", "998123", 1}, {"attendee", "999123", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Register();
    const uint32_t key1 = modp_key1(g_SMParam.sessionNonce), key2 = g_SMParam.sessionWord2;
    // The meeting point "mpA" whose conference number the call comes from.
    Bytes mp(32 + 1 + 128 * 3, 0);
    std::memcpy(mp.data(), "mpA", 3);
    mp[32] = 0;  // hosted
    std::memcpy(mp.data() + 33 + 256, c.caller, std::strlen(c.caller));
    Bytes scrambled(mp.size());
    modp_encrypt(key1, key2, mp.data(), scrambled.data(), mp.size());
    Post(0x0401, scrambled);
    Bytes created = {7, 0xFC, 0xFF, 127, 0, 0, 1, 0, 0};
    created.resize(29, 0);
    for (const char *ch = c.caller; *ch; ch++) created.push_back(static_cast<uint8_t>(*ch));
    Post(0x0311, created);
    const int before = fakenet::CountWord(0x0401);
    BWS_Update(NET_GetBWSCounter(BWS_AUDIO_IN), 1200, CurrentTimeMs());
    Post(CMD_CALL_STATUS, {7, 3});
    EXPECT_EQ(fakenet::CountWord(0x0401) - before, c.announced);
    EXPECT_EQ(NET_GetBWSCounter(BWS_AUDIO_IN)->total.load(), 0u) << "the call's statistics start at zero";
    if (c.announced) {
      const Bytes w = fakenet::Writes().back();
      ASSERT_GE(w.size(), 8u + 33u);
      Bytes clear(33);
      modp_decrypt(key1, key2, w.data() + 8, clear.data(), clear.size());
      EXPECT_EQ(std::string(reinterpret_cast<char *>(clear.data())), "mpA");
      EXPECT_EQ(clear[32], 10) << "control action 10";
    }
    Post(CMD_CALL_STATUS, {7, 4, 0});
  }
}

TEST_F(ConnectionControlTest, NetworkErrorDuringACallWarmBootsAtOnce) {
  Register();
  ASSERT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), 0);
  Post(0x0311, {7, 0xFF, 0xFF, 127, 0, 0, 1, 0, 0});
  Post(CMD_CALL_STATUS, {7, 3});
  const int connects = fakenet::Count("connect");
  ASSERT_EQ(VUDA_ForceNetworkError(), 0);
  Drain();
  EXPECT_EQ(fakenet::Count("connect"), connects + 1);
  EXPECT_EQ(fakenet::CountWord(CMD_WARM_HELLO), 1);
  EXPECT_EQ(NetOp_GetTimeout(), 4000);
  Post(0x0F05, {0x22});
  WaitEvents();
  EXPECT_EQ(Statuses().back(), STATUS_RECONNECTED);
}

TEST_F(ConnectionControlTest, ConnectionCheckReportsOkOnceAndNokOnce) {
  Register();
  g_recorder.clear();
  auto pings = [] {
    int n = 0;
    for (const Bytes &w : fakenet::Writes()) n += w == Bytes{0x17, 0x03, 0x03, 0x00, 0x01, 0x01};
    return n;
  };
  EXPECT_EQ(VUDA_checkCloudConnection(), 0);
  EXPECT_EQ(VUDA_checkCloudConnection(), 0);
  Drain();
  EXPECT_EQ(pings(), 1);
  EXPECT_EQ(NetOp_GetTimeout(), 2000);
  Post(VUDA_PINGANSWERED);
  Post(VUDA_PINGANSWERED);
  EXPECT_EQ(Statuses(), std::vector<int>{STATUS_CONNECTION_OK});

  g_recorder.clear();
  EXPECT_EQ(VUDA_checkCloudConnection(), 0);
  Drain();
  Tick(2000);
  EXPECT_EQ(Statuses(), (std::vector<int>{STATUS_CONNECTION_NOK, STATUS_DISCONNECTED}));
  // Not connected and retrying: no check can be made.
  EXPECT_EQ(VUDA_checkCloudConnection(), -1);
}

// The check runs on the state-machine thread, so its caller returns before the ping is
// written: a ping that cannot be written answers the check at once (the page's "ko"), ahead of
// the connection error.
TEST_F(ConnectionControlTest, ConnectionCheckWhosePingCannotBeWrittenReportsNok) {
  Register();
  g_recorder.clear();
  {
    std::lock_guard<std::mutex> l(fakenet::g.mu);
    fakenet::g.writesFail = true;
  }
  EXPECT_EQ(VUDA_checkCloudConnection(), 0);
  Drain();
  EXPECT_EQ(Statuses(), (std::vector<int>{STATUS_CONNECTION_NOK, STATUS_DISCONNECTED}));
  EXPECT_EQ(g_SMParam.checkPending, 0);
}

// A call exists only once the service has its request. A request that is not written (the
// connection down, or the write refused) is refused to the caller and leaves the call record
// as it was, so the next create, once the connection is back, goes out.
TEST_F(ConnectionControlTest, CallCreateThatIsNotWrittenLeavesNoCall) {
  struct Case {
    const char *name;
    int connected;
    bool writesFail;
  } cases[] = {{"connection down", 0, false}, {"write refused", 1, true}};
  Register();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(fakenet::g.mu);
      fakenet::g.connected = c.connected;
      fakenet::g.writesFail = c.writesFail;
    }
    const int written = fakenet::CountWord(CMD_CALL_CREATE2);
    EXPECT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), -1);
    EXPECT_EQ(g_SMParam.call.flags, 0u);
    EXPECT_EQ(fakenet::CountWord(CMD_CALL_CREATE2), written);
    Drain();  // the refused write's network error, if any
    {
      std::lock_guard<std::mutex> l(fakenet::g.mu);
      fakenet::g.connected = 1;
      fakenet::g.writesFail = false;
    }
    EXPECT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), 0);
    EXPECT_EQ(g_SMParam.call.flags, static_cast<uint32_t>(CALLFLAG_EXISTS));
    SM_call_reset(&g_SMParam.call);
  }
}

TEST_F(ConnectionControlTest, CallStatusesApplyOnlyToTheCallTheyName) {
  Register();
  g_recorder.clear();
  ASSERT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), 0);
  EXPECT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "carol"), -1);  // one call at a time
  EXPECT_EQ(fakenet::CountWord(CMD_CALL_CREATE2), 1);
  Bytes created = {7, 0xFF, 0xFF, 127, 0, 0, 1, 0x30, 0x39};
  created.resize(29, 0x11);
  for (char ch : std::string("bob")) created.push_back(static_cast<uint8_t>(ch));
  Post(0x0311, created);
  Bytes other = created;
  other[0] = 9;
  other[30] = 'X';
  Post(0x0311, other);  // someone else's announcement while ours runs
  EXPECT_STREQ(g_SMParam.call.peerId, "bob");
  EXPECT_EQ(g_SMParam.call.callId, 7);

  Post(CMD_CALL_STATUS, {7, 2});
  Post(CMD_CALL_STATUS, {9, 3});  // not our call
  Post(CMD_CALL_STATUS, {7, 7, 0x0F, 0x01, 0, 0});
  Post(CMD_CALL_STATUS, {7, 3});
  Post(CMD_CALL_STATUS, {7, 4, 1});
  Post(CMD_CALL_STATUS, {7, 3});  // late: the call is gone
  Post(CMD_CALL_STATUS, {7, 4, 1});

  std::vector<std::pair<int, int>> got;
  for (const RecordedEvent &e : CallEvents()) got.emplace_back(e.code, e.v2);
  const std::vector<std::pair<int, int>> want = {
      {CALL_CREATED, CALLTYPE_PHONE},
      {CALL_STATUS, CALLSTATUS_RINGING},
      {CALL_STATUS, CALLSTATUS_PROCEEDING},
      {CALL_STATUS, CALLSTATUS_ACTIVE},
      {CALL_REMOTECAPS, 0x100 & static_cast<int>(VudaParams.capabilities)},
      {CALL_STATUS, CALLSTATUS_ENDED | 1 << 16},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(g_SMParam.call.flags, 0u);
  EXPECT_EQ(g_SMParam.call.callId, -1);
}

TEST_F(ConnectionControlTest, HangUpAndDeadPartyEndTheCallLocally) {
  Register();
  Post(VUDA_DEADPARTY);  // no call: nothing
  EXPECT_EQ(fakenet::CountWord(CMD_CALL_CONTROL), 0);
  struct Case {
    const char *name;
    void (*end)();
    int status;
    Bytes control;
  };
  const Case cases[] = {
      {"hang-up", [] { VUDA_CallControl(0x4200, 7, 0); }, CALLSTATUS_LOCALENDED, {0x02, 7, 0}},
      {"dead party", [] { SM_PostInternal(VUDA_DEADPARTY, 0); }, CALLSTATUS_LOCALENDED_DEADPARTY, {0x02, 7, 222}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakenet::g.writes.clear();
    ASSERT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), 0);
    Post(0x0311, {7, 0xFF, 0xFF, 127, 0, 0, 1, 0, 0});
    Post(CMD_CALL_STATUS, {7, 3});
    WaitEvents();
    g_recorder.clear();
    c.end();
    Drain();
    Drain();
    auto events = CallEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].code, CALL_STATUS);
    EXPECT_EQ(events[0].v1, 7);
    EXPECT_EQ(events[0].v2, c.status);
    Bytes control;
    for (const Bytes &w : fakenet::Writes())
      if (fakenet::WordOf(w) == CMD_CALL_CONTROL) control.assign(w.begin() + 8, w.end());
    EXPECT_EQ(control, c.control);
    EXPECT_EQ(g_SMParam.call.flags, 0u);
  }
}

// A WebRTC peer that drops comes back through a new ICE exchange: its disconnection stops
// the media, forgets where they went and puts the agent back to gathering. A peer's return
// outside a conference starts the bandwidth estimates afresh: what they fell to during the
// outage says nothing about the path now.
TEST_F(ConnectionControlTest, PeerEventsActOnTheMediaPathAndTheEstimates) {
  Register();
  ASSERT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), 0);
  Post(0x0311, {7, 0xFF, 0xFF, 127, 0, 0, 1, 0, 0});
  sockaddr_storage relay{};
  auto *in = reinterpret_cast<sockaddr_in *>(&relay);
  in->sin_family = AF_INET;
  in->sin_port = htons(443);
  in->sin_addr.s_addr = htonl(0x7F000001);
  struct Case {
    const char *name;
    uint16_t word;
    uint8_t webrtc, conference;
    bool pathReset, estimatesReset;
  };
  const Case cases[] = {
      {"WebRTC peer lost", 0x0260, 1, 0, true, false},
      {"other peer lost", 0x0260, 0, 0, false, false},
      {"peer back in a two-party call", 0x0261, 0, 0, false, true},
      {"WebRTC peer back", 0x0261, 1, 0, false, true},
      {"peer back in a conference", 0x0261, 0, 1, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_SMParam.call.webrtcPeer = c.webrtc;
    g_SMParam.call.inConference = c.conference;
    {
      std::lock_guard<std::mutex> l(fakenet::g.mu);
      fakenet::g.mediaFlowing = 1;
    }
    NET_SetMediaDestination(MEDIADEST_TUNNEL, &relay, nullptr);
    oxce_set_ice_state(ICE_STATE_CHOSEN);
    std::atomic_ref<uint32_t>(NETMedia_Default()->lastRemb).store(500000);
    Post(c.word, Bytes(128, 0));
    EXPECT_EQ(NET_GetMediaDestination(), c.pathReset ? MEDIADEST_UDP : MEDIADEST_TUNNEL);
    sockaddr_storage to{};
    EXPECT_EQ(NET_GetMediaAddress(&to), c.pathReset ? 0 : 1);
    EXPECT_EQ(oxce_get_ice_state(), c.pathReset ? ICE_STATE_GATHERING : ICE_STATE_CHOSEN);
    {
      std::lock_guard<std::mutex> l(fakenet::g.mu);
      EXPECT_EQ(fakenet::g.mediaFlowing, c.pathReset ? 0 : 1);
    }
    EXPECT_EQ(std::atomic_ref<uint32_t>(NETMedia_Default()->lastRemb).load() == 0, c.estimatesReset);
  }
  g_SMParam.call.inConference = 0;
  NET_SetMediaDestination(MEDIADEST_UDP, nullptr, nullptr);
}

TEST_F(ConnectionControlTest, PeerEventsCarryTheUnscrambledText) {
  Register();
  ASSERT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), 0);
  Post(0x0311, {7, 0xFF, 0xFF, 127, 0, 0, 1, 0, 0});
  WaitEvents();
  g_recorder.clear();
  uint8_t text[128] = "bob lost his network";
  modp_encrypt(modp_key1(g_SMParam.sessionNonce), g_SMParam.sessionWord2, text, text, sizeof text);
  Post(0x0260, Bytes(text, text + 128));
  Post(0x0261, Bytes(128, 0x55));
  auto events = CallEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].v1, 7);
  EXPECT_EQ(events[0].v2, CALLSTATUS_PEER_DISCONNECTED);
  EXPECT_EQ(events[0].text, "bob lost his network");
  EXPECT_EQ(events[1].v2, CALLSTATUS_PEER_RECONNECTED);
  EXPECT_LT(events[1].text.size(), 128u);
}

}  // namespace
