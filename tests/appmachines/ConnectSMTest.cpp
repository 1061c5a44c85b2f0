// ConnectSM driven message by message with faked neighbours: what it calls and posts, in
// order, and the state it ends in.
#include <gtest/gtest.h>

#include "FakeLinks.h"
#include "app/ConnectSM.h"
#include "app/GlobalParams.h"

using apptest::FakeLinks;
using apptest::RecordingSM;

namespace {

// One message with everything it may cause. The call list is compared as a whole, so an empty list
// asserts that the machine touched nothing outside, and an extra or reordered call fails the step.
struct Step {
  int message;
  // Says whether a call machine is registered while this step runs; it is set anew for each step,
  // so a call can vanish halfway through a scenario.
  bool callExists;
  std::vector<std::string> calls;  // every outside call, in order
  int state;
};

// The steps share one ConnectSM, so flags set by an early step still act in a later one. The start
// state and proxy mode are written straight into the machine, which spares a scenario the steps
// that would lead there.
struct Scenario {
  const char *name;
  int startState;
  int proxyMode;
  std::vector<Step> steps;
};

// What an unanswered server list causes, up to the error post. The start-up log is left out
// because it is built on the first failure and not on the second, so the scenarios append it where
// it is due.
const std::vector<std::string> kProxyPath = {
    "hapEvent 18 0",
    "post 2 MSG_LUCL_SENDSTATUS connectevent 6 Error finding proxy for HAP id-1",
    "hapEvent 17 0",
    "hapEvent 19 0 No proxy found",
    "proxyEvent -1 0x8001",
    "postSM 0 MSG_MONITOR_ERROR",
};

// Takes the first list by value and extends that copy, which leaves kProxyPath unchanged for the
// other scenarios.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Must stay below kProxyPath: both are built at start-up in the order they are defined, and these
// rows copy from it. Several rows repeat a message to show that its effect happens once. In the
// standby during a call, the first message asks the call to close, the second does nothing, the
// third finds the call gone and closes the engine, and the fourth is silent again.
const Scenario kScenarios[] = {
    {"happy path, then start while connected",
     ST_MONITOR_NOTCONNECTED,
     0,
     {
         {MSG_MONITOR_STARTCONNECT, false,
          {"engineClose", "engineInitConnection", "hapEvent 16 0",
           "post 2 MSG_LUCL_SENDSTATUS connectevent 1 Getting HAP file id-1", "fetchServerList"},
          ST_MONITOR_GET_HAP_CONFIG_DIRECT},
         {MSG_MONITOR_GETCONFIGHAP_OK, false,
          {"post 2 MSG_LUCL_SENDSTATUS connectevent 2 VUDA Init id-1", "engineInit"},
          ST_MONITOR_SPEEDTEST},
         {MSG_MONITOR_SPEEDTEST_OK, false,
          {"postSM 0 MSG_MONITOR_CONNECTED", "post 2 MSG_LUCL_SENDSTATUS connectevent 15 Speed Test Ok id-1",
           "post 2 MSG_LUCL_SENDSTATUS set realtime=tls id-1",
           "post 2 MSG_LUCL_SENDSTATUS selectedrtp 1234 vuda.local:4433 id-1"},
          ST_MONITOR_CONNECTED},
         {MSG_MONITOR_STARTCONNECT, false, {"postSM 0 MSG_MONITOR_CONNECTED"}, ST_MONITOR_CONNECTED},
     }},
    {"server list unanswered: proxy path, start-up log built once",
     ST_MONITOR_GET_HAP_CONFIG_DIRECT,
     0,
     {
         {MSG_MONITOR_GETCONFIGHAP_NOANSWER, false, Cat(kProxyPath, {"buildStartupLog"}), ST_MONITOR_NOTCONNECTED},
         {MSG_MONITOR_STARTCONNECT, false,
          {"engineClose", "engineInitConnection", "hapEvent 16 0",
           "post 2 MSG_LUCL_SENDSTATUS connectevent 1 Getting HAP file id-1", "fetchServerList"},
          ST_MONITOR_GET_HAP_CONFIG_DIRECT},
         {MSG_MONITOR_GETCONFIGHAP_NOANSWER, false, kProxyPath, ST_MONITOR_NOTCONNECTED},
     }},
    {"speed test fails without proxy: one detour through the proxy path",
     ST_MONITOR_SPEEDTEST,
     0,
     {
         {MSG_MONITOR_SPEEDTEST_KO, false,
          {"engineClose", "post 2 MSG_LUCL_SENDSTATUS connectevent 16 Speed Test NOK - retrying with proxy id-1",
           "postSM 3 MSG_MONITOR_GETCONFIGHAP_NOANSWER"},
          ST_MONITOR_GET_HAP_CONFIG_DIRECT},
         {MSG_MONITOR_GETCONFIGHAP_NOANSWER, false, Cat(kProxyPath, {"buildStartupLog"}), ST_MONITOR_NOTCONNECTED},
     }},
    {"speed test fails through a proxy: fatal",
     ST_MONITOR_SPEEDTEST,
     1,
     {
         {MSG_MONITOR_SPEEDTEST_KO, false,
          {"postSM 0 MSG_MONITOR_ERROR", "buildStartupLog",
           "post 2 MSG_LUCL_SENDSTATUS connectevent 17 Fatal:Speed Test NOK id-1"},
          ST_MONITOR_NOTCONNECTED},
     }},
    {"proxy fetch refused",
     ST_MONITOR_GET_HAP_CONFIG_DIRECT,
     0,
     {
         {MSG_MONITOR_GETCONFIGHAPPROXY_KO, false,
          {"post 2 MSG_LUCL_SENDSTATUS connectevent 14 Error finding proxy for HAP - 2 id-1", "hapEvent 17 0",
           "hapEvent 19 0 No proxy found - 2", "proxyEvent -1 0xa000", "postSM 0 MSG_MONITOR_ERROR",
           "buildStartupLog"},
          ST_MONITOR_NOTCONNECTED},
     }},
    {"engine drops its server list during selection",
     ST_MONITOR_SPEEDTEST,
     0,
     {
         {MSG_MONITOR_RECONNECT, false,
          {"postSM 0 MSG_MONITOR_RESET", "postSM 0 MSG_MONITOR_ERROR", "buildStartupLog"},
          ST_MONITOR_NOTCONNECTED},
     }},
    {"speed test state ignores other messages",
     ST_MONITOR_SPEEDTEST,
     0,
     {{MSG_MONITOR_STARTCONNECT, false, {}, ST_MONITOR_SPEEDTEST}}},
    {"standby and wake without a call",
     ST_MONITOR_CONNECTED,
     0,
     {
         {MSG_MONITOR_STANDBY, false, {"engineClose", "postSM 2 MSG_MONITOR_STANDBY"}, ST_MONITOR_STANDBY},
         {MSG_MONITOR_WAKEUP, false,
          {"engineInit", "postSM 2 MSG_MONITOR_WAKEUP", "postSM 0 MSG_MONITOR_WAKEUP"},
          ST_MONITOR_SPEEDTEST},
     }},
    {"standby during a call: call closed first, engine once the call is gone",
     ST_MONITOR_CONNECTED,
     0,
     {
         {MSG_MONITOR_STANDBY, true, {"postSM 1 MSG_OXGUI_CLOSE_REQUEST", "postSM 2 MSG_MONITOR_STANDBY"},
          ST_MONITOR_STANDBY},
         {MSG_MONITOR_STANDBY, true, {}, ST_MONITOR_STANDBY},
         {MSG_MONITOR_STANDBY, false, {"engineClose"}, ST_MONITOR_STANDBY},
         {MSG_MONITOR_STANDBY, false, {}, ST_MONITOR_STANDBY},
     }},
    {"disconnect without and with a call",
     ST_MONITOR_CONNECTED,
     0,
     {
         {MSG_MONITOR_DISCONNECT, false, {"engineClose", "postSM 0 MSG_PLUGINCLEANCONNECTION"},
          ST_MONITOR_NOTCONNECTED},
         {MSG_MONITOR_DISCONNECT, true, {"postSM 0 MSG_PLUGINCLEANCONNECTION"}, ST_MONITOR_NOTCONNECTED},
     }},
    {"reset from any state; authentication news only traced",
     ST_MONITOR_SPEEDTEST,
     0,
     {
         {MSG_MGMT_BAD_AUTH, false, {}, ST_MONITOR_SPEEDTEST},
         {MSG_MONITOR_RESET, false, {}, ST_MONITOR_NOTCONNECTED},
         {MSG_MONITOR_GETCONFIGPROV_OK, false, {}, ST_MONITOR_CONNECTED},
     }},
    {"close request posts the end once",
     ST_MONITOR_CONNECTED,
     0,
     {
         {MSG_OXGUI_CLOSE_REQUEST, false, {"postSM 0 MSG_SM_KILLSM 3"}, ST_MONITOR_CLOSED},
         {MSG_OXGUI_CLOSE_REQUEST, false, {}, ST_MONITOR_CLOSED},
     }},
};

TEST(ConnectSMTest, Scenarios) {
  for (const Scenario &sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    // GlobalParams is shared by the whole process, so values left by one scenario would reach the
    // next.
    GlobalParams_Clear();
    // Created before the machine, because the constructor already registers itself through the
    // links, as the assertion on getSM shows. Being declared first, it is also destroyed after the
    // machine.
    FakeLinks links;
    ConnectSM cs(1);
    ASSERT_EQ(cs.state, ST_MONITOR_NOTCONNECTED);
    ASSERT_EQ(links.getSM(SM_ID_CONNECTSM), &cs);
    // Throws away what construction recorded; otherwise those calls would turn up in the first
    // step's list.
    links.TakeCalls();
    // Set after the constructor, which leaves the machine in ST_MONITOR_NOTCONNECTED and would
    // overwrite an earlier value.
    cs.state = sc.startState;
    cs.proxyMode = sc.proxyMode;
    RecordingSM call;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step &st = sc.steps[i];
      // Adds the step number and message name to a failure, since all rows fail on the same two
      // lines below.
      SCOPED_TRACE("step " + std::to_string(i) + " " + boMessageTypeName(st.message));
      // Adds or removes the call machine before the message is sent, as its presence decides the
      // path: a standby with a call posts a close request, and one without closes the engine
      // directly.
      if (st.callExists)
        links.machines[SM_ID_CALLSM] = &call;
      else
        links.machines.erase(SM_ID_CALLSM);
      // No payload is passed, so a message whose handler reads data cannot be driven from this
      // table.
      cs.message(st.message, nullptr);
      // Taking the calls also clears them, so each step is compared with its own calls alone.
      // EXPECT lets the remaining steps run after a mismatch, but they then start from the wrong
      // state, so look at the first failure.
      EXPECT_EQ(links.TakeCalls(), st.calls);
      EXPECT_EQ(cs.state, st.state);
    }
  }
}

// The scenario table sees the end message as text with an id. This test reads the payload itself,
// because the receiver needs the machine's address too, to tell it from another one registered
// under the same id.
TEST(ConnectSMTest, EndCarriesTheMachine) {
  FakeLinks links;
  ConnectSM cs(1);
  // Removes anything construction may have queued, so the size check below counts just the end
  // message.
  links.queue.clear();
  cs.message(MSG_OXGUI_CLOSE_REQUEST, nullptr);
  // ASSERT, not EXPECT: indexing an empty queue on the next lines would be undefined. The size
  // check after it protects the memcpy in the same way.
  ASSERT_EQ(links.queue.size(), 1u);
  SmKillMsg kill;
  ASSERT_EQ(links.queue[0].payload.size(), sizeof kill);
  std::memcpy(&kill, links.queue[0].payload.data(), sizeof kill);
  EXPECT_EQ(kill.id, SM_ID_CONNECTSM);
  EXPECT_EQ(kill.sm, &cs);
}

// Covers a side effect that the call lists do not show: after a speed test passed in proxy mode,
// the host and port from the machine's own record are found in GlobalParams.
TEST(ConnectSMTest, SpeedTestThroughProxyKeepsTheProxyRecord) {
  // Without this, values left by an earlier test could satisfy the checks even if nothing were
  // copied.
  GlobalParams_Clear();
  FakeLinks links;
  ConnectSM cs(1);
  // Entering the speed test state directly skips the steps before it, so the proxy mode and record
  // have to be filled in by hand.
  cs.state = ST_MONITOR_SPEEDTEST;
  cs.proxyMode = 1;
  strcpy(cs.proxy.host, "10.0.0.8");
  strcpy(cs.proxy.port, "3128");
  cs.message(MSG_MONITOR_SPEEDTEST_OK, nullptr);
  EXPECT_STREQ(GlobalParams.proxyHost, "10.0.0.8");
  EXPECT_STREQ(GlobalParams.proxyPort, "3128");
  // Confirms that storing the proxy does not replace the normal outcome: the machine ends
  // connected, as it does without a proxy.
  EXPECT_EQ(cs.state, ST_MONITOR_CONNECTED);
}

}  // namespace
