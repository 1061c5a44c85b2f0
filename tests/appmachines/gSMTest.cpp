// gSM driven with faked neighbours: other machines are recording machines (some end when
// asked to close), the engine bridge, the main thread and the watchdog are recorded, and
// the 5 s retry runs only when the test runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "FakeLinks.h"
#include "app/ExitCode.h"
#include "app/GlobalParams.h"
#include "app/Startup.h"
#include "app/gSM.h"

using apptest::FakeLinks;
using apptest::RecordingSM;

namespace {

// A neighbour that ends when asked to close, and as ConnectSM answers a disconnection
// with the clean-connection report.
class NeighbourSM : public RecordingSM {
 public:
  // With endsOnClose false the machine records a close request but reports no end, so it stays
  // registered and holds up the shutdown.
  NeighbourSM(uint8_t id, bool endsOnClose) : id_(id), endsOnClose_(endsOnClose) {}
  int message(int msg, void *p) override {
    RecordingSM::message(msg, p);
    if (msg == MSG_OXGUI_CLOSE_REQUEST && endsOnClose_ && !ended_) {
      // Set before the kill is posted, so a repeated close request, such as the one sent on a
      // watchdog tick, cannot report the same end twice.
      ended_ = true;
      SM_PostKill(id_, this);
    }
    // Without this answer the close scenarios would stall after MSG_MONITOR_DISCONNECT: gSM asks
    // the remaining machines to close only after the clean-connection report has come in.
    if (msg == MSG_MONITOR_DISCONNECT && id_ == SM_ID_CONNECTSM)
      Links().postSM(SM_ID_GSM, MSG_PLUGINCLEANCONNECTION, nullptr, 0);
    return 0;
  }

 private:
  uint8_t id_;
  bool endsOnClose_;
  bool ended_ = false;
};

// One message given to gSM and its expected outcome. The steps of a scenario share one machine, so
// a step starts in the state the previous one left.
struct Step {
  int message;
  // Empty sends a null payload, which is not the same as sending a code of 0.
  std::optional<int> code;         // 4-byte payload
  std::vector<std::string> calls;  // everything done until the queue is empty
  int state;
};

// startState is written into the machine directly, withCall decides whether a call machine is
// registered, and exitCode is compared once, after the last step.
struct Scenario {
  const char *name;
  int startState;
  bool withCall;
  std::vector<Step> steps;
  int exitCode;
};

const std::vector<std::string> kTickIdle = {"watchdogReset"};

// In the call strings the number after postSM is the receiver: 0 gSM, 1 the call, 2 LuclSM, 3
// ConnectSM. A close without a call runs: disconnect to 3, clean-connection report to 0, gSM's own
// second close message, close requests to 2 and 3, their kills, both unregistered; one tick then
// gives ST_GSM_CLOSED and the next quits with 66. With a call, machine 1 must end first, and only
// then come engineDisconnect and a second disconnect. The later close with 9 does nothing, so the
// loop quits with 7.
const Scenario kScenarios[] = {
    {"connection and authentication; registration relayed once per change",
     ST_GSM_CONNECTING,
     false,
     {
         {MSG_OXPHONE_REGISTER_OK, {}, {}, ST_GSM_CONNECTING},
         {MSG_MONITOR_CONNECTED, {}, {"postSM 2 MSG_MONITOR_CONNECTED"}, ST_GSM_CONNECTING_ANSWER},
         {MSG_MONITOR_CONNECTED, {}, {"postSM 2 MSG_MONITOR_CONNECTED"}, ST_GSM_CONNECTING_ANSWER},
         {MSG_MONITOR_GETCONFIGPROV_OK, {}, {"postSM 2 MSG_MONITOR_GETCONFIGPROV_OK"}, ST_GSM_IDLE_OK},
         {MSG_OXPHONE_REGISTER_OK, {}, {"postSM 2 MSG_OXPHONE_REGISTER_OK"}, ST_GSM_IDLE_OK},
         {MSG_OXPHONE_REGISTER_OK, {}, {}, ST_GSM_IDLE_OK},
         {MSG_OXPHONE_REGISTER_KO, {}, {"postSM 2 MSG_OXPHONE_REGISTER_KO"}, ST_GSM_IDLE_OK},
         {MSG_OXPHONE_REGISTER_OK, {}, {"postSM 2 MSG_OXPHONE_REGISTER_OK"}, ST_GSM_IDLE_OK},
         {MSG_ENGINE_WATCHDOG, {}, kTickIdle, ST_GSM_IDLE_OK},
         {MSG_MONITOR_GETCONFIGPROV_OK, {},
          {"postSM 3 MSG_MONITOR_GETCONFIGPROV_OK", "postSM 2 MSG_MONITOR_GETCONFIGPROV_OK"}, ST_GSM_IDLE_OK},
         {MSG_MONITOR_ERROR, {}, {"postSM 2 MSG_MONITOR_ERROR"}, ST_GSM_IDLE_OK},
     },
     kExitCodeInitial},
    {"failure while connecting is retried; a refused registration too",
     ST_GSM_CONNECTING,
     false,
     {
         {MSG_MONITOR_ERROR, {}, {"postSM 2 MSG_MONITOR_ERROR", "retry 5000"}, ST_GSM_CONNECTING},
         {MSG_MONITOR_CONNECTED, {}, {"postSM 2 MSG_MONITOR_CONNECTED"}, ST_GSM_CONNECTING_ANSWER},
         {MSG_OXPHONE_REGISTER_KO, {},
          {"postSM 0 MSG_MONITOR_ERROR", "postSM 2 MSG_MONITOR_ERROR", "retry 5000"}, ST_GSM_CONNECTING_ANSWER},
         {MSG_MGMT_BAD_AUTH, {}, {"postSM 3 MSG_MGMT_BAD_AUTH", "postSM 2 MSG_MGMT_BAD_AUTH"}, ST_GSM_CONNECTING_ANSWER},
     },
     kExitCodeInitial},
    {"reset, wake and lost connection go back to connecting",
     ST_GSM_IDLE_OK,
     false,
     {
         {MSG_MONITOR_RESET, {}, {"postSM 3 MSG_MONITOR_RESET", "postSM 2 MSG_MONITOR_RESET"}, ST_GSM_CONNECTING},
         {MSG_MONITOR_CONNECTED, {}, {"postSM 2 MSG_MONITOR_CONNECTED"}, ST_GSM_CONNECTING_ANSWER},
         {MSG_MONITOR_WAKEUP, {}, {}, ST_GSM_CONNECTING},
         {MSG_PLUGINCLEANCONNECTION, {}, {}, ST_GSM_CONNECTING},
     },
     kExitCodeInitial},
    {"update news: statuses straight to the page",
     ST_GSM_CONNECTING_ANSWER,
     false,
     {
         {MSG_AUTO_UPDATE_START, {}, {"direct startupdating id-1"}, ST_GSM_CONNECTING_ANSWER},
         {MSG_AUTO_UPDATE_OK, {}, {"direct updating id-1"}, ST_GSM_IDLE_OK},
     },
     kExitCodeInitial},
    {"close without a call ends the event loop on the second tick",
     ST_GSM_IDLE_OK,
     false,
     {
         {MSG_CLOSE_REZUZUZ, {},
          {"postSM 3 MSG_MONITOR_DISCONNECT", "watchdogSpeed 1000 15", "postSM 0 MSG_PLUGINCLEANCONNECTION",
           "postSM 0 MSG_CLOSE_REZUZUZ", "postSM 2 MSG_OXGUI_CLOSE_REQUEST", "postSM 3 MSG_OXGUI_CLOSE_REQUEST",
           "postSM 0 MSG_SM_KILLSM 2", "postSM 0 MSG_SM_KILLSM 3", "register 2 null", "register 3 null"},
          ST_GSM_CLOSING},
         {MSG_ENGINE_WATCHDOG, {}, {}, ST_GSM_CLOSED},
         {MSG_ENGINE_WATCHDOG, {}, {"quit 66"}, ST_GSM_EXITED},
     },
     kExitCodeInitial},
    {"close with a call: the call ends first, then the engine is disconnected",
     ST_GSM_IDLE_OK,
     true,
     {
         {MSG_CLOSE_REZUZUZ, 7,
          {"postSM 3 MSG_MONITOR_DISCONNECT", "watchdogSpeed 1000 15", "postSM 0 MSG_PLUGINCLEANCONNECTION",
           "postSM 1 MSG_OXGUI_CLOSE_REQUEST", "postSM 0 MSG_SM_KILLSM 1", "register 1 null", "engineDisconnect",
           "postSM 3 MSG_MONITOR_DISCONNECT", "postSM 0 MSG_PLUGINCLEANCONNECTION", "postSM 0 MSG_CLOSE_REZUZUZ",
           "postSM 2 MSG_OXGUI_CLOSE_REQUEST", "postSM 3 MSG_OXGUI_CLOSE_REQUEST", "postSM 0 MSG_SM_KILLSM 2",
           "postSM 0 MSG_SM_KILLSM 3", "register 2 null", "register 3 null"},
          ST_GSM_CLOSING},
         {MSG_CLOSE_REZUZUZ, 9, {}, ST_GSM_CLOSING},
         {MSG_ENGINE_WATCHDOG, {}, {}, ST_GSM_CLOSED},
         {MSG_ENGINE_WATCHDOG, {}, {"quit 7"}, ST_GSM_EXITED},
     },
     7},
    {"restart closes with 50",
     ST_GSM_IDLE_OK,
     false,
     {
         {MSG_RESTART_REZUZUZ, {},
          {"postSM 0 MSG_CLOSE_REZUZUZ 50", "postSM 3 MSG_MONITOR_DISCONNECT", "watchdogSpeed 1000 15",
           "postSM 0 MSG_PLUGINCLEANCONNECTION", "postSM 0 MSG_CLOSE_REZUZUZ", "postSM 2 MSG_OXGUI_CLOSE_REQUEST",
           "postSM 3 MSG_OXGUI_CLOSE_REQUEST", "postSM 0 MSG_SM_KILLSM 2", "postSM 0 MSG_SM_KILLSM 3",
           "register 2 null", "register 3 null"},
          ST_GSM_CLOSING},
     },
     kExitCodeRestart},
};

TEST(gSMTest, Scenarios) {
  for (const Scenario &sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    // The exit code and DoNotRestart are globals that outlive gSM. Without this reset the 7 left
    // by one scenario would be the starting value of the next.
    TriskCloseErrorSet(kExitCodeInitial);
    DoNotRestart.store(0);
    FakeLinks links;
    gSM g(ST_GSM_INIT);
    // Overwriting the state takes the machine past its first-message setup, which would otherwise
    // add initMedia and the rest to the first step's calls.
    g.state = sc.startState;
    NeighbourSM call(SM_ID_CALLSM, true), lucl(SM_ID_LUCLSM, true), connect(SM_ID_CONNECTSM, true);
    links.machines = {{SM_ID_GSM, &g}, {SM_ID_LUCLSM, &lucl}, {SM_ID_CONNECTSM, &connect}};
    // The call machine exists in each scenario but counts only once registered; its presence is
    // what makes gSM end the call before the other machines.
    if (sc.withCall) links.machines[SM_ID_CALLSM] = &call;
    // Drops whatever was recorded during construction, so that the first step sees only its own
    // calls.
    links.TakeCalls();
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step &st = sc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " " + boMessageTypeName(st.message));
      if (st.code) {
        // A local copy, because the step is const and message() takes a plain void pointer. It is
        // gone before Pump runs, so gSM has to take the value while message() runs.
        int code = *st.code;
        g.message(st.message, &code);
      } else {
        g.message(st.message, nullptr);
      }
      // Delivers the posted messages and those they cause in turn, so a whole chain such as close,
      // kill and unregister belongs to one step.
      links.Pump();
      // An exact comparison, order included: an extra, missing or swapped call fails the step.
      EXPECT_EQ(links.TakeCalls(), st.calls);
      EXPECT_EQ(g.state, st.state);
    }
    EXPECT_EQ(TriskCloseErrorGet(), sc.exitCode);
  }
}

// The page's update URL: the page is told first, then the run starts over https whatever
// the page wrote; a URL filling the whole field is cut at its end, never read past.
TEST(gSMTest, UpdateStartRunsTheUpdaterOverHttps) {
  struct Case {
    const char *name;
    std::string url;
    std::vector<std::string> calls;
  };
  // Already https, so no change of scheme shifts the text and the expected URL is simply its first
  // kUpdateUrlSize characters.
  const std::string longUrl = "https://u.example/" + std::string(300, 'a');
  const Case cases[] = {
      {"http becomes https", "http://u.example/up/",
       {"direct startupdating id-1", "startUpdate https://u.example/up/"}},
      {"https kept", "https://u.example/up/", {"direct startupdating id-1", "startUpdate https://u.example/up/"}},
      {"empty URL: status only", "", {"direct startupdating id-1"}},
      {"full field", longUrl, {"direct startupdating id-1", "startUpdate " + longUrl.substr(0, kUpdateUrlSize)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinks links;
    gSM g(ST_GSM_IDLE_OK);
    links.machines = {{SM_ID_GSM, &g}};
    links.TakeCalls();
    char payload[kUpdateUrlSize];
    std::memset(payload, 0, sizeof payload);
    // A shorter URL keeps zeros after it from the memset. One at least as long as the field
    // overwrites them all and leaves no terminator, so gSM must stop at the field's size.
    std::memcpy(payload, c.url.data(), std::min(c.url.size(), sizeof payload));
    g.message(MSG_AUTO_UPDATE_START, payload);
    links.Pump();
    EXPECT_EQ(links.TakeCalls(), c.calls);
    EXPECT_EQ(g.state, ST_GSM_IDLE_OK);
  }
}

TEST(gSMTest, FirstMessageSetsUpTheClient) {
  // The parameters are global; clearing them first proves that the title and frame size checked
  // below were set by this message.
  GlobalParams_Clear();
  FakeLinks links;
  gSM g(ST_GSM_INIT);
  links.TakeCalls();
  g.message(MSG_SM_INIT, nullptr);
  // There is no Pump before this check, so the setup runs inside message() itself, in this order,
  // and MSG_LUCL_START is only posted.
  EXPECT_EQ(links.TakeCalls(), (std::vector<std::string>{"initMedia", "createLuclSM", "createConnectSM", "monitorInit",
                                                         "watchdogSpeed 5000 3", "postSM 2 MSG_LUCL_START"}));
  EXPECT_EQ(g.state, ST_GSM_CONNECTING);
  EXPECT_STREQ(GlobalParams.windowTitle, "Plenvox");
  EXPECT_EQ(GlobalParams.maxFrameSize[0], 2560);
}

// The failed connection hands a callback to the links instead of posting MSG_MONITOR_STARTCONNECT
// at once, so ConnectSM hears nothing until that callback is run.
TEST(gSMTest, RetryReachesConnectSMWhenTheTestRunsIt) {
  FakeLinks links;
  gSM g(ST_GSM_CONNECTING);
  RecordingSM connect;
  links.machines = {{SM_ID_GSM, &g}, {SM_ID_CONNECTSM, &connect}};
  g.message(MSG_MONITOR_ERROR, nullptr);
  links.Pump();
  EXPECT_TRUE(connect.received.empty());
  // An ASSERT, since the next line would index an empty vector if no retry had been recorded.
  ASSERT_EQ(links.retries.size(), 1u);
  links.retries[0]();  // 5 s later, on the main thread
  links.Pump();
  EXPECT_EQ(connect.received, std::vector<int>{MSG_MONITOR_STARTCONNECT});
}

// Two machines can share an id when a new one is registered before the old one's kill arrives. gSM
// must compare the machine pointer as well as the id, or the late kill of older would remove
// newer.
TEST(gSMTest, AnEndingMachineUnregistersOnlyItself) {
  FakeLinks links;
  gSM g(ST_GSM_IDLE_OK);
  RecordingSM older, newer;
  links.machines = {{SM_ID_GSM, &g}, {SM_ID_CALLSM, &newer}};
  SmKillMsg kill{SM_ID_CALLSM, &older};
  g.message(MSG_SM_KILLSM, &kill);
  EXPECT_EQ(links.getSM(SM_ID_CALLSM), &newer);
  kill.sm = &newer;
  g.message(MSG_SM_KILLSM, &kill);
  EXPECT_EQ(links.getSM(SM_ID_CALLSM), nullptr);
}

TEST(gSMTest, ExitCodeRules) {
  struct Case {
    const char *name;
    int before;
    // An empty first still sends a close, with a null payload; an empty second sends no second
    // close.
    std::optional<int> first, second;
    int after;
  } cases[] = {
      {"no code: 66", 50, {}, {}, 66},
      {"given code", 66, 7, {}, 7},
      {"update staged keeps 34", 34, 7, {}, 34},
      {"second close keeps the first code", 66, 7, 9, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinks links;
    gSM g(ST_GSM_IDLE_OK);
    // Set before the close because the rule depends on it: 34 survives a close with 7, while 66 is
    // replaced by it.
    TriskCloseErrorSet(c.before);
    DoNotRestart.store(0);
    int code;
    if (c.first) {
      code = *c.first;
      g.message(MSG_CLOSE_REZUZUZ, &code);
    } else {
      g.message(MSG_CLOSE_REZUZUZ, nullptr);
    }
    if (c.second) {
      // Reuses the variable whose address the first close received, so a result of 7 also shows
      // that gSM kept the value and not the pointer.
      code = *c.second;
      g.message(MSG_CLOSE_REZUZUZ, &code);
    }
    EXPECT_EQ(TriskCloseErrorGet(), c.after);
    EXPECT_EQ(DoNotRestart.load(), 1);
    EXPECT_EQ(g.closing.load(), 1);
  }
}

// ConnectSM starts in state 200 and is sent MSG_MONITOR_STANDBY once the call's kill has been
// handled.
TEST(gSMTest, StandbyWaitingForTheCallIsResumedWhenTheCallEnds) {
  FakeLinks links;
  gSM g(ST_GSM_IDLE_OK);
  RecordingSM call, connect(200 /* standby */);
  links.machines = {{SM_ID_GSM, &g}, {SM_ID_CALLSM, &call}, {SM_ID_CONNECTSM, &connect}};
  SmKillMsg kill{SM_ID_CALLSM, &call};
  g.message(MSG_SM_KILLSM, &kill);
  links.Pump();
  EXPECT_EQ(connect.received, std::vector<int>{MSG_MONITOR_STANDBY});
}

TEST(gSMTest, ClosingWaitsForAMachineThatDoesNotEnd) {
  FakeLinks links;
  gSM g(ST_GSM_IDLE_OK);
  NeighbourSM stuck(SM_ID_LUCLSM, false);
  links.machines = {{SM_ID_GSM, &g}, {SM_ID_LUCLSM, &stuck}};
  g.message(MSG_CLOSE_REZUZUZ, nullptr);
  links.Pump();
  // Drops the calls of the close itself, so the loop sees only what each tick does.
  links.TakeCalls();
  // Two ticks are enough to quit once the machines are gone. Here three ticks each repeat the
  // close request to the machine still registered, and the state does not move on to
  // ST_GSM_CLOSED.
  for (int tick = 0; tick < 3; ++tick) {
    g.message(MSG_ENGINE_WATCHDOG, nullptr);
    EXPECT_EQ(links.TakeCalls(), std::vector<std::string>{"postSM 2 MSG_OXGUI_CLOSE_REQUEST"});
    EXPECT_EQ(g.state, ST_GSM_CLOSING);
  }
}

}  // namespace
