// The engine against the local stand-in service over real TLS on loopback: registration,
// refusal, loss of a silent service, reconnection after a dropped connection, statistics
// pieces, and a call between this process and a second engine process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EngineClient.h"
#include "TestService.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/network.h"
#include "vuda/internal/network_session.h"
#include "vuda/internal/sm_identity.h"
#include "vuda/internal/vuda_codes.h"

// Runs the real engine in the test process against a local service and judges it by the events in
// g_recorder and by what the service saw. The fixture starts a fresh service for each test; the
// test then starts the engine, waits for STATUS_AUTHENTICATED and only then provokes a drop,
// silence, a disconnect or a call. Results arrive asynchronously, so the checks poll with
// WaitUntil. The two-party test re-executes this same binary as the callee and coordinates with it
// through environment variables, a ready file and the exit code.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using namespace engineclient;

constexpr const char *kSecret = "session test secret";

// Searches all the recorded events, so a status seen once keeps matching. To detect a repeat, use
// CountStatus.
bool HasStatus(int reason) {
  for (const RecordedEvent &e : g_recorder.events())
    if (e.code == CONNECTION_STATUS && e.v1 == reason) return true;
  return false;
}
int CountStatus(int reason) {
  int n = 0;
  for (const RecordedEvent &e : g_recorder.events()) n += e.code == CONNECTION_STATUS && e.v1 == reason;
  return n;
}

// Starts the engine as the application does; the state-machine thread fetches the list and
// selects the service.
void StartEngineAndRegister(const std::string &uid) {
  // The same token goes to both InitEngine and VUDA_RegisterJWT. Returning from here does not mean
  // the engine is registered, so callers wait for STATUS_AUTHENTICATED. A failed ASSERT leaves
  // only this helper, not the calling test.
  const std::string token = testservice::EngineToken(kSecret, uid);
  ASSERT_EQ(InitEngine(token), "");
  ASSERT_EQ(VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach), 0);
  ASSERT_EQ(VUDA_RegisterJWT(token.c_str()), VUDA_USERTYPE_INTERNAL);
}

// A second engine in a child process: the callee. It registers, answers the first call
// announced to it, and exits 0 once that call has ended. Disabled so it runs only when the
// test below starts it in the peer process.
TEST(SessionPeer, DISABLED_AnswersOneCall) {
  // Enabling disabled tests by hand also reaches this test; without the variable it stops here
  // with a message.
  const char *list = std::getenv("PLV_PEER_LIST");
  ASSERT_NE(list, nullptr) << "runs only as the peer process";
  testservice::ServeServerListFrom(list);
  StartEngineAndRegister(std::getenv("PLV_PEER_UID"));
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_AUTHENTICATED); }, 20000ms));
  // Written only after authentication: the caller polls for this file, so it cannot call before
  // this side is registered.
  std::ofstream(std::string(list) + ".ready") << "ready";
  ASSERT_TRUE(WaitUntil([] { return HasEvent(CALL_CREATED, 0); }, 20000ms));
  const int id = CallIdOf(CALL_CREATED);
  ASSERT_EQ(VUDA_CallControl(0x4100, id, 0), 0);
  // EXPECT rather than ASSERT from here on, so StopEngine still runs after a miss. The failure
  // still reaches the parent through the exit code.
  EXPECT_TRUE(WaitUntil([] { return HasEvent(CALL_STATUS, CALLSTATUS_ACTIVE); }, 20000ms));
  // The shift binds tighter than the or, so the expected value is CALLSTATUS_ENDED with bit 16
  // set.
  EXPECT_TRUE(WaitUntil([] { return HasEvent(CALL_STATUS, CALLSTATUS_ENDED | 1 << 16); }, 20000ms));
  StopEngine();
}

class SessionServiceTest : public ::testing::Test {
 protected:
  // Writing to a socket whose other end has closed raises SIGPIPE, which by default kills the
  // process. Ignored, it becomes an ordinary write error. The setting survives fork and exec, so
  // the peer process has it as well.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    // Keeps a peer process from starting a service of its own. TearDown still runs after a skip,
    // with folder_ empty and service_ null.
    if (std::getenv("PLV_PEER_LIST")) GTEST_SKIP();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/plv-session-XXXXXX";
    folder_ = mkdtemp(tmpl);
    std::string error;
    service_ = testservice::StartForEngine(testservice::EngineConfig(folder_, kSecret), &error);
    ASSERT_TRUE(service_) << error;
  }

  // The engine stops first, while its service still exists; the folder goes last, after the
  // service that was configured with it.
  void TearDown() override {
    StopEngine();
    NetOps_Install(nullptr);
    VUDA_ResetForTest();
    service_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Takes the first connection that has a user name. 0 stands for none registered, which the tests
  // rely on.
  uint64_t RegisteredConnection() {
    for (const auto &c : service_->Connections())
      if (!c.user.empty()) return c.id;
    return 0;
  }

  std::string folder_;
  std::unique_ptr<localservice::LocalService> service_;
};

TEST_F(SessionServiceTest, RegistersWithConnectedProvisionnedAuthenticated) {
  StartEngineAndRegister("alice");
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_AUTHENTICATED); }, 20000ms));
  // Other statuses are filtered out, but the comparison is exact, so a repeated or misplaced one
  // of these three fails the test.
  std::vector<int> order;
  for (const RecordedEvent &e : g_recorder.events())
    if (e.code == CONNECTION_STATUS &&
        (e.v1 == STATUS_CONNECTED || e.v1 == STATUS_PROVISIONNED_SDK || e.v1 == STATUS_AUTHENTICATED))
      order.push_back(e.v1);
  EXPECT_EQ(order, (std::vector<int>{STATUS_CONNECTED, STATUS_PROVISIONNED_SDK, STATUS_AUTHENTICATED}));
  EXPECT_EQ(service_->RegisteredUsers(), std::vector<std::string>{"alice"});
  // Room for 26 characters and the terminating zero.
  char sid[27];
  ASSERT_EQ(VUDA_GetSID(sid, sizeof sid), 0);
  EXPECT_EQ(std::strlen(sid), 26u);
  EXPECT_EQ(VUDA_SetDisplayName("Alice A."), 0);
}

TEST_F(SessionServiceTest, RefusedTokenGivesBadAuthenticationAndClosesTheConnection) {
  // Set before the engine starts, so that its first registration already meets the refusal.
  service_->SetSessionKnobs({.refuseTokens = true});
  StartEngineAndRegister("mallory");
  ASSERT_TRUE(WaitUntil(
      [] {
        for (const RecordedEvent &e : g_recorder.events())
          if (e.code == AUTHENTICATION_NEEDED && e.v1 == AUTHNEEDED_BADAUTH) return true;
        return false;
      },
      20000ms));
  EXPECT_TRUE(WaitUntil([] { return NET_IsConnected() == 0; }));
  EXPECT_FALSE(HasStatus(STATUS_AUTHENTICATED));
}

TEST_F(SessionServiceTest, SilentServiceIsDetectedByTheKeepAlive) {
  StartEngineAndRegister("alice");
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_AUTHENTICATED); }, 20000ms));
  // Silenced only after authentication, so what is tested is the loss of a working connection and
  // not a failed registration.
  service_->SetAllKnobs({.silent = true});
  // A short period keeps the test quick; the count of quiet ticks is what is checked.
  NET_SetTimeout(250);
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_DISCONNECTED); }, 20000ms));
  // Outside calls the engine then registers again on its own (the service is still silent,
  // so the new hello goes unanswered).
  EXPECT_FALSE(HasStatus(STATUS_CONNECTION_NOK));
}

TEST_F(SessionServiceTest, DroppedConnectionIsReEstablished) {
  StartEngineAndRegister("alice");
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_AUTHENTICATED); }, 20000ms));
  const uint64_t first = RegisteredConnection();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(service_->Drop(first));
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_DISCONNECTED); }, 20000ms));
  // The first registration already counts as one, so only a count of two proves that the engine
  // authenticated again.
  EXPECT_TRUE(WaitUntil([] { return CountStatus(STATUS_AUTHENTICATED) == 2; }, 30000ms));
  EXPECT_TRUE(WaitUntil([&] { return RegisteredConnection() != 0 && RegisteredConnection() != first; }));
}

TEST_F(SessionServiceTest, DisconnectMeansNoReconnection) {
  StartEngineAndRegister("alice");
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_AUTHENTICATED); }, 20000ms));
  ASSERT_EQ(VUDA_Disconnect(), 0);
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_DISCONNECTED); }, 10000ms));
  // The inner wait has a zero timeout; the repetition comes from the outer WaitUntil.
  EXPECT_TRUE(WaitUntil([&] {
    return service_->WaitFor(
        [](const localservice::Transcript &t) {
          for (const auto &e : t)
            if (e.type == localservice::EventType::Record && e.command == CMD_CLOSE) return true;
          return false;
        },
        0ms);
  }));
  // Provokes a network error after the deliberate disconnect; the count must stay at the one
  // original authentication.
  ASSERT_EQ(VUDA_ForceNetworkError(), 0);
  std::this_thread::sleep_for(300ms);  // room for a reconnection that must not come
  EXPECT_EQ(CountStatus(STATUS_AUTHENTICATED), 1);
  EXPECT_EQ(RegisteredConnection(), 0u);
}

TEST_F(SessionServiceTest, ConnectionCheckAnswersOk) {
  StartEngineAndRegister("alice");
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_AUTHENTICATED); }, 20000ms));
  ASSERT_EQ(VUDA_checkCloudConnection(), 0);
  EXPECT_TRUE(WaitUntil([] { return HasStatus(STATUS_CONNECTION_OK); }, 10000ms));
  // Leaves time for a surplus answer to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CountStatus(STATUS_CONNECTION_OK), 1);
  service_->SetAllKnobs({.silent = true});
  ASSERT_EQ(VUDA_checkCloudConnection(), 0);
  EXPECT_TRUE(WaitUntil([] { return HasStatus(STATUS_CONNECTION_NOK); }, 10000ms));
  EXPECT_EQ(CountStatus(STATUS_CONNECTION_NOK), 1);
}

TEST_F(SessionServiceTest, StatisticsPiecesArriveEqualToTheInput) {
  StartEngineAndRegister("alice");
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_AUTHENTICATED); }, 20000ms));
  std::vector<uint8_t> data(40000);
  // i * 7 alone repeats every 256 bytes; i / 100 breaks that up. Byte 0 is 0, while byte 256 is
  // (1792 + 2) mod 256 = 2, so shifted or swapped pieces show up in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + i / 100);
  ASSERT_EQ(NET_SendStatsChunk(data.data(), data.size(), 2, g_SMParam.sessionNonce, g_SMParam.sessionWord2), 0);
  std::vector<localservice::StatsPiece> pieces;
  ASSERT_TRUE(WaitUntil([&] {
    // The lambda runs once per poll, so it must start from an empty list or pieces would be
    // counted again.
    pieces.clear();
    // Pieces of 1000 bytes or fewer are left out, so small statistics do not disturb the count of
    // three.
    for (auto &p : service_->GetStatsPieces())
      if (p.data.size() > 1000) pieces.push_back(p);
    return pieces.size() == 3;
  }));
  std::vector<uint16_t> words;
  std::vector<uint8_t> joined;
  for (const auto &p : pieces) {
    EXPECT_TRUE(p.ok);
    words.push_back(p.command);
    joined.insert(joined.end(), p.data.begin(), p.data.end());
  }
  // The final piece has a different command word from the ones before it, so this checks both the
  // split and the order.
  EXPECT_EQ(words, (std::vector<uint16_t>{0x0135, 0x0135, 0x0136}));
  EXPECT_EQ(joined, data);
}

TEST_F(SessionServiceTest, TwoEnginesCallEachOther) {
  // The callee runs in its own process: the engine keeps static state.
  const std::string list = folder_ + "/list.xml";
  testservice::WriteWhole(list, service_->ServerListDocument());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // Forked before this process starts its own engine. The exec then gives the child fresh static
  // state, which fork alone would have copied.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("PLV_PEER_LIST", list.c_str(), 1);
    setenv("PLV_PEER_UID", "bob", 1);
    execl(self.c_str(), self.c_str(), "--gtest_filter=SessionPeer.DISABLED_AnswersOneCall",
          "--gtest_also_run_disabled_tests", static_cast<char *>(nullptr));
    // Reached only if exec fails. _exit skips the exit handlers inherited from the parent, and 127
    // then fails the exit code check at the end.
    _exit(127);
  }
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(list + ".ready"); }, 30000ms));

  StartEngineAndRegister("alice");
  ASSERT_TRUE(WaitUntil([] { return HasStatus(STATUS_AUTHENTICATED); }, 20000ms));
  ASSERT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), 0);
  ASSERT_TRUE(WaitUntil([] { return HasEvent(CALL_CREATED, 0); }, 10000ms));
  const int id = CallIdOf(CALL_CREATED);
  EXPECT_TRUE(WaitUntil([] { return HasEvent(CALL_STATUS, CALLSTATUS_RINGING); }, 10000ms));
  // The caller starts its side once its window would be ready.
  ASSERT_EQ(VUDA_CallControl(0x4100, id, 0), 0);
  EXPECT_TRUE(WaitUntil([] { return HasEvent(CALL_STATUS, CALLSTATUS_PROCEEDING); }, 10000ms));
  ASSERT_TRUE(WaitUntil([] { return HasEvent(CALL_STATUS, CALLSTATUS_ACTIVE); }, 10000ms));
  ASSERT_EQ(VUDA_CallControl(0x4200, id, 0), 0);
  EXPECT_TRUE(WaitUntil([] { return HasEvent(CALL_STATUS, CALLSTATUS_LOCALENDED); }, 10000ms));

  int status = 0;
  // Blocks until the callee has exited. Its code is 0 only if its own checks passed, so this
  // carries the callee's verdict into this test.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
