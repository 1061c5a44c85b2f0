// The configuration monitor: the page's key check, the fetch against the local service, the
// engine's requests, power notices and the connection events.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../app/EngineTestSupport.h"
#include "FakeLinks.h"
#include "app/GlobalParams.h"
#include "app/OxMonitor.h"
#include "localservice/Service.h"
#include "platform/PowerEvents.h"

using apptest::FakeLinks;

namespace {

// Drives the monitor through its public functions, with FakeLinks collecting its posts and
// TestPowerEventSource supplying power notices. Fetch answers may come from another thread, so the
// tests poll the queue with WaitFor, which gives up after 20 seconds unless told otherwise. The
// fixture tests point the monitor at port 1, where no server answers; the OxMonitorFetchTest tests
// start a LocalService inside their own network namespace. A power source is installed before
// OxMonitor_Init and removed after OxMonitor_Close. Messages are never pumped, so the queue keeps
// the whole history of a test.
bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  // The steady clock isn't moved by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    // Checked after done() has failed, so the condition is tried at least once, even with a
    // deadline of zero.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Two dots are refused only as a whole path segment: "a/.." fails, while "a..b" and "..." pass.
// Characters that would change the meaning of the request are refused too, such as "?", "#", "%"
// or a line break, which could begin another header. An empty key passes.
TEST(OxMonitorTest, KeyCheck) {
  struct Case {
    const char *key;
    bool safe;
  } cases[] = {
      {"local", true},          {"", true},           {"a-b_c.d/e", true},   {"v1/key.xml", true},
      {"..", false},            {"../etc", false},    {"a/../b", false},     {"a/..", false},
      {"...", true},            {"a..b", true},       {"key?x=1", false},    {"key#f", false},
      {"a b", false},           {"a%2e", false},      {"a\\b", false},       {"k\r\nHost: x", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(OxMonitor_HapKeyIsSafe(c.key), c.safe);
  }
}

// links_ is a member, so it is installed before SetUp() runs and is still there when TearDown()
// closes the monitor.
class MonitorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    OxMonitor_SetPowerSource(&power_);
    GlobalParams_Clear();
    ASSERT_EQ(OxMonitor_Init(&conf_), 0);
  }
  void TearDown() override {
    OxMonitor_Close();
    OxMonitor_SetPowerSource(nullptr);
  }
  // Messages posted to ConnectSM so far, in order.
  std::vector<int> ToConnect() {
    // Locked because the monitor may be posting from its own thread meanwhile.
    std::lock_guard<std::mutex> g(links_.lock);
    std::vector<int> out;
    for (const auto &p : links_.queue)
      if (p.dest == SM_ID_CONNECTSM) out.push_back(p.message);
    return out;
  }

  FakeLinks links_;
  platform::TestPowerEventSource power_;
  OxMonitor_HAPConf_t conf_{"localhost", 1};
};

TEST_F(MonitorFixture, PowerNoticesPostOncePerChange) {
  using platform::PowerNotice;
  // posted is the whole history after the step, not just its own message. The second WillSleep
  // adds nothing, and HasPoweredOn adds a wake-up only when a standby came before it, so the very
  // first one posts nothing.
  struct Step {
    PowerNotice notice;
    std::vector<int> posted;
  } steps[] = {
      {PowerNotice::HasPoweredOn, {}},
      {PowerNotice::CanSleep, {}},
      {PowerNotice::WillSleep, {MSG_MONITOR_STANDBY}},
      {PowerNotice::WillSleep, {MSG_MONITOR_STANDBY}},
      {PowerNotice::HasPoweredOn, {MSG_MONITOR_STANDBY, MSG_MONITOR_WAKEUP}},
      {PowerNotice::HasPoweredOn, {MSG_MONITOR_STANDBY, MSG_MONITOR_WAKEUP}},
  };
  for (const Step &s : steps) {
    ASSERT_TRUE(power_.deliver(s.notice, 0x1234));
    EXPECT_EQ(ToConnect(), s.posted);
  }
}

TEST_F(MonitorFixture, EngineRequestsWithoutADocument) {
  char *doc = nullptr;
  // Asking with 1 while no list is held returns -1 but still hands out an allocated copy of the
  // empty document, which the caller must free. ConnectSM is told nothing.
  EXPECT_EQ(OxMonitor_VudaGetHAP(&doc, 1), -1);
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(doc, EmptyHAPFILE);
  free(doc);
  EXPECT_TRUE(ToConnect().empty());

  // Asking with -1 reports the list as stale: the result is 0, the document is again the empty
  // one, and ConnectSM is told to reconnect.
  EXPECT_EQ(OxMonitor_VudaGetHAP(&doc, -1), 0);
  EXPECT_STREQ(doc, EmptyHAPFILE);
  free(doc);
  EXPECT_EQ(ToConnect(), std::vector<int>{MSG_MONITOR_RECONNECT});
  // Without a place to put the document the call fails instead of writing through null.
  EXPECT_EQ(OxMonitor_VudaGetHAP(nullptr, 1), -1);
}

TEST_F(MonitorFixture, RefusedKeyIsNeverRequested) {
  // The ".." segment makes this key fail OxMonitor_HapKeyIsSafe.
  GlobalParams_CopyText(GlobalParams.hapPath, "../secret");
  OxMonitor_GetConfigFromHAP(nullptr);
  ASSERT_TRUE(WaitFor([&] { return !ToConnect().empty(); }));
  // A refused key ends in the same single message as a failed fetch, so ConnectSM needs no
  // separate case for it.
  EXPECT_EQ(ToConnect(), std::vector<int>{MSG_MONITOR_GETCONFIGHAP_NOANSWER});
  EXPECT_FALSE(OxMonitor_HasDocument());
}

TEST_F(MonitorFixture, NoServerMeansNoAnswer) {
  GlobalParams_CopyText(GlobalParams.hapPath, "local");
  OxMonitor_GetConfigFromHAP(nullptr);  // port 1: nothing listens
  ASSERT_TRUE(WaitFor([&] { return !ToConnect().empty(); }));
  EXPECT_EQ(ToConnect(), std::vector<int>{MSG_MONITOR_GETCONFIGHAP_NOANSWER});
  char *doc = nullptr;
  // The failed fetch left no document behind, so the engine's request gets -1 just as before a
  // fetch.
  EXPECT_EQ(OxMonitor_VudaGetHAP(&doc, 1), -1);
  free(doc);
}

TEST_F(MonitorFixture, NothingIsPostedAfterClose) {
  // TearDown() closes once more, so OxMonitor_Close has to bear being called twice.
  OxMonitor_Close();
  OxMonitor_GetConfigFromHAP(nullptr);
  power_.deliver(platform::PowerNotice::WillSleep);
  // Starts as null because the closed monitor may leave it untouched, and free() accepts null.
  char *doc = nullptr;
  OxMonitor_VudaGetHAP(&doc, -1);
  free(doc);
  EXPECT_TRUE(ToConnect().empty());
}

TEST_F(MonitorFixture, ConnectionEventTextIsCut) {
  std::string longText(600, 'x');
  OxMonitor_PostConnectionEvent(19, longText.c_str());
  // Checked without waiting: OxMonitor_PostConnectionEvent has to post before it returns.
  ASSERT_EQ(links_.queue.size(), 1u);
  msg_Lucl_t rec;
  ASSERT_EQ(links_.queue[0].payload.size(), sizeof rec);
  std::memcpy(&rec, links_.queue[0].payload.data(), sizeof rec);
  EXPECT_EQ(links_.queue[0].dest, SM_ID_LUCLSM);
  EXPECT_EQ(links_.queue[0].message, MSG_LUCL_SENDSTATUS);
  EXPECT_EQ(rec.type, lucl_ConnectEvent);
  EXPECT_EQ(rec.uniqId, -1);
  EXPECT_EQ(rec.body.connectevent.id, 19);
  // The 600 characters arrive as 511. strnlen is bounded by the field, so a lost terminator would
  // show up as a wrong length and not as a read beyond the record.
  EXPECT_EQ(strnlen(rec.body.connectevent.text, sizeof rec.body.connectevent.text), 511u);
}

// The document fetched over HTTPS from the local service, handed to the engine as a copy.
// The list is fetched over TLS whatever its port; 443 is fixed, so the test takes a network
// namespace of its own.
TEST(OxMonitorFetchTest, FetchesTheServerListOverHttps) {
  // A new network namespace starts with its loopback interface down, so it is brought up before
  // localhost can be reached. unshare() acts on the calling thread, and threads started later
  // inherit the namespace, which is why this precedes the service and the monitor.
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
    GTEST_SKIP() << "needs its own network namespace (root)";
  for (int port : {443, 8443}) {
    SCOPED_TRACE(port);
    // The process id keeps test runs in parallel out of each other's certificate folder.
    const std::string dir = std::filesystem::temp_directory_path() / ("oxmon-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    localservice::ServiceConfig cfg;
    cfg.certFolder = dir;
    cfg.httpsPort = port;
    cfg.serverListKey = "local";
    std::string error;
    auto svc = localservice::LocalService::Start(cfg, &error);
    ASSERT_TRUE(svc) << error;
    // Points OpenSSL's default trust file at the service's own authority. It must be set before
    // the fetch, or the certificate check would refuse the server.
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);

    // Made anew for each port, so queue[0] below is this round's answer.
    FakeLinks links;
    platform::TestPowerEventSource power;
    OxMonitor_SetPowerSource(&power);
    OxMonitor_HAPConf_t conf{"localhost", svc->HttpsPort()};
    ASSERT_EQ(OxMonitor_Init(&conf), 0);
    // Clearing comes before the key is copied in, as it would wipe the key otherwise.
    GlobalParams_Clear();
    GlobalParams_CopyText(GlobalParams.hapPath, "local");
    OxMonitor_GetConfigFromHAP(nullptr);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(links.lock);
      return !links.queue.empty();
    }));
    ASSERT_EQ(links.queue[0].message, MSG_MONITOR_GETCONFIGHAP_OK);
    // Set after the fetch: the values are picked up when the engine asks for the list, not when
    // the list is loaded.
    GlobalParams.hapPortOverride = 4443;
    GlobalParams.sslMode = 1;
    char *doc = nullptr;
    EXPECT_EQ(OxMonitor_VudaGetHAP(&doc, 1), 0);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(std::string(doc), svc->ServerListDocument());
    free(doc);
    // With the list the engine gets the connection settings (no proxy was detected here).
    std::vector<std::string> settings;
    // Other recorded calls are left out; rfind with position 0 matches only at the start of the
    // line.
    for (const auto &c : links.TakeCalls())
      if (c.rfind("engineSet", 0) == 0) settings.push_back(c);
    EXPECT_EQ(settings, (std::vector<std::string>{"engineSetAlternatePort 4443", "engineSetSSLMode 1"}));

    // Stale list: dropped, ConnectSM told, the engine gets the empty document.
    EXPECT_EQ(OxMonitor_VudaGetHAP(&doc, -1), 0);
    EXPECT_STREQ(doc, EmptyHAPFILE);
    free(doc);
    EXPECT_FALSE(OxMonitor_HasDocument());
    OxMonitor_Close();
    OxMonitor_SetPowerSource(nullptr);
    svc->Stop();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace

namespace {

// Each failed fetch names its cause beside "no answer from HAP !"; the line for Starter.log
// comes when a cause appears or changes, not at every retry, and a success forgets it.
TEST(OxMonitorFetchTest, FailureCauseIsShownWhenItAppearsOrChanges) {
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
    GTEST_SKIP() << "needs its own network namespace (root)";
  const std::string dir = std::filesystem::temp_directory_path() / ("oxmon-cause-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  localservice::ServiceConfig cfg;
  cfg.certFolder = dir;
  cfg.httpsPort = 8443;
  cfg.serverListKey = "local";
  std::string error;
  auto svc = localservice::LocalService::Start(cfg, &error);
  ASSERT_TRUE(svc) << error;
  FakeLinks links;
  platform::TestPowerEventSource power;
  OxMonitor_SetPowerSource(&power);
  OxMonitor_HAPConf_t conf{"localhost", svc->HttpsPort()};
  ASSERT_EQ(OxMonitor_Init(&conf), 0);
  GlobalParams_Clear();

  // Counts over the log collected so far, so the expected numbers below grow from step to step.
  auto linesWith = [](const std::string &text) {
    int n = 0;
    for (const auto &l : enginetest::LogLines()) n += l.find(text) != std::string::npos;
    return n;
  };
  // The start of the Starter.log line; the next two strings pick out its cause.
  const std::string shown = "WARNING_OXMONITOR : no server list from https://localhost:";
  const std::string notFound = "(HTTP status 404): retrying";
  const std::string untrusted = "(certificate check: ";
  // The 404 line is shown once for the first two steps, the certificate line once for the next
  // two. Going back to 404 is a change, giving 2, and the 404 after the successful fetch counts as
  // new again, giving 3.
  struct Step {
    const char *name;
    const char *key;
    bool trusted;
    int posted;
    int notFoundShown, untrustedShown;  // Starter.log lines so far
  } steps[] = {
      {"unknown key", "nosuchkey", true, MSG_MONITOR_GETCONFIGHAP_NOANSWER, 1, 0},
      {"the same again", "nosuchkey", true, MSG_MONITOR_GETCONFIGHAP_NOANSWER, 1, 0},
      {"certificate not trusted", "local", false, MSG_MONITOR_GETCONFIGHAP_NOANSWER, 1, 1},
      {"the same again", "local", false, MSG_MONITOR_GETCONFIGHAP_NOANSWER, 1, 1},
      {"back to the unknown key", "nosuchkey", true, MSG_MONITOR_GETCONFIGHAP_NOANSWER, 2, 1},
      {"fetched", "local", true, MSG_MONITOR_GETCONFIGHAP_OK, 2, 1},
      {"unknown key after a success", "nosuchkey", true, MSG_MONITOR_GETCONFIGHAP_NOANSWER, 3, 1},
  };
  int failures = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    // Set in every step because the variable persists; the other path provides no authority that
    // vouches for the service, so the certificate check fails.
    setenv("SSL_CERT_FILE", (dir + (s.trusted ? "/ca.pem" : "/no-ca.pem")).c_str(), 1);
    GlobalParams_CopyText(GlobalParams.hapPath, s.key);
    // The queue isn't emptied between steps, so a new answer shows as growth beyond this size.
    const size_t before = links.queue.size();
    OxMonitor_GetConfigFromHAP(nullptr);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(links.lock);
      return links.queue.size() > before;
    }));
    EXPECT_EQ(links.queue.back().message, s.posted);
    failures += s.posted == MSG_MONITOR_GETCONFIGHAP_NOANSWER;
    // Read as soon as the answer is queued, so the monitor has to write its log lines before it
    // posts.
    EXPECT_EQ(linesWith("OxMonitor_GetConfigFromHAP : no answer from HAP !"), failures);
    // Each failure logs one of the two causes, repeated or not, so both counts together equal the
    // failures.
    EXPECT_EQ(linesWith("OxMonitor_GetConfigFromHAP : HTTP status 404") +
                  linesWith("OxMonitor_GetConfigFromHAP : certificate check: "),
              failures);
    // Zero means that each line shown for Starter.log names one of the two known causes.
    EXPECT_EQ(linesWith(shown) - linesWith(notFound) - linesWith(untrusted), 0);
    EXPECT_EQ(linesWith(notFound), s.notFoundShown);
    EXPECT_EQ(linesWith(untrusted), s.untrustedShown);
  }
  OxMonitor_Close();
  OxMonitor_SetPowerSource(nullptr);
  svc->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
