// Two engines in a call through the local service reach a chosen pair: through the relay
// (path 8 once the relay answered), through the signalling tunnel (relay off: path 1), and
// directly between two network namespaces in different subnets joined by a veth pair
// (path 0). The callee is a second process (the engine keeps static state); it writes the
// path it chose into a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CallEndWatch.h"
#include "EngineClient.h"
#include "ForgedConference.h"
#include "TestService.h"
#include "app/LogStore.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using namespace std::chrono_literals;
using namespace engineclient;

constexpr const char *kSecret = "ice test secret";

// The engine's ICE lines, shown when a path is not the one expected.
std::string IceLog() {
  return RecentLogLines(4000, [](const std::string &l) {
    return HasAnyOf(l, {"oxce", "ICE_MSG", "ROREZAVU", "TarvelBundleDeal", "SMSDK_ice", "relaycand", "UDPSocket"});
  });
}

void StartEngine(const std::string &uid) {
  const std::string token = testservice::EngineToken(kSecret, uid);
  ASSERT_EQ(InitEngine(token), "");
  ASSERT_EQ(VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach), 0);
  ASSERT_EQ(VUDA_RegisterJWT(token.c_str()), VUDA_USERTYPE_INTERNAL);
  ASSERT_TRUE(WaitFor(Authenticated, 20000ms));
}

// The callee: answers the first call, reports the path of its chosen pair, waits for the end.
TEST(IcePeer, DISABLED_AnswersAndReportsItsPath) {
  const char *list = std::getenv("PLV_PEER_LIST");
  ASSERT_NE(list, nullptr) << "runs only as the peer process";
  testservice::ServeServerListFrom(list);
  StartEngine("bob");
  callendwatch::Install();
  testservice::WriteWhole(std::string(list) + ".ready", "ready");
  ASSERT_TRUE(WaitFor([] { return HasEvent(CALL_CREATED, 0); }, 20000ms));
  ASSERT_EQ(VUDA_CallControl(0x4100, CallIdOf(CALL_CREATED), 0), 0);
  // Aggressive nomination may choose a lower pair first; the best one follows.
  const int expect = std::atoi(std::getenv("PLV_PEER_EXPECT_PATH") ? std::getenv("PLV_PEER_EXPECT_PATH") : "0");
  WaitFor([&] { return oxce_get_chosen_path() == expect; }, 15000ms);
  const int path = oxce_get_chosen_path();
  // The data channel's association too, so that the hang-up has one to end.
  WaitFor([] { return g_sctpChannel.sock.load() != nullptr && g_sctpChannel.state.load() != OXSCTP_CLOSED; }, 5000ms);
  // The log first: the test reads it once the path says -1.
  if (path < 0) testservice::WriteWhole(std::string(list) + ".log", IceLog());
  testservice::WriteWhole(std::string(list) + ".path", std::to_string(path));
  if (std::getenv("PLV_PEER_FORGE")) {
    // A hostile peer: plain datagrams in the conference server's command range, beside the
    // call's real media, on the chosen pair.
    // Paced: a burst into the tunnel would delay the real media behind it, and the engine
    // answers a long round trip there with its emergency brake and a warm boot.
    for (const auto &f : forged::ConferenceCommands()) {
      oxce_send_to_chosen_pair(f.data(), static_cast<int>(f.size()), 0, 0, nullptr, 0);
      std::this_thread::sleep_for(5ms);
    }
    testservice::WriteWhole(std::string(list) + ".forged", "forged");
  }
  if (const char *moved = std::getenv("PLV_PEER_MOVE_TO")) {
    // The network changed under us (the test moved our address): the agent refreshes its
    // local address, as the warm-boot answer does, and checks again.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(std::string(list) + ".move"); }, 20000ms));
    sockaddr_storage local{};
    auto *in = reinterpret_cast<sockaddr_in *>(&local);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, moved, &in->sin_addr);
    uint32_t ip = 0;
    uint16_t port = 0;
    oxce_refreshlocaladdr(&local, &ip, &port, 0, 0);
    oxce_form_candidate_pairs();
    oxce_connectivity_check();
    WaitFor([] { return oxce_get_chosen_path() == 0; }, 15000ms);
    sockaddr_storage chosenLocal{};
    oxce_get_chosen_addresses(&chosenLocal, nullptr);
    char text[INET_ADDRSTRLEN] = "none";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&chosenLocal)->sin_addr, text, sizeof text);
    const int after = oxce_get_chosen_path();
    if (after < 0) testservice::WriteWhole(std::string(list) + ".log", IceLog());
    testservice::WriteWhole(std::string(list) + ".moved", std::to_string(after) + " " + text);
    StopEngine();  // its signalling connection went with the old address
    return;
  }
  EXPECT_TRUE(WaitFor([] { return HasEvent(CALL_STATUS, CALLSTATUS_ENDED | 1 << 16); }, 20000ms))
      << RecentLogLines(300, [](const std::string &) { return true; });
  testservice::WriteWhole(std::string(list) + ".end", callendwatch::Received());
  if (std::getenv("PLV_PEER_FORGE")) {
    // Whatever came back in the command range (an acknowledgement of the forged commands).
    testservice::WriteWhole(std::string(list) + ".answers", RecentLogLines(20000, [](const std::string &l) {
      return HasAnyOf(l, {"NET_HandleMVSStatus", "conference command 0x"});
    }));
  }
  StopEngine();
}

class IceCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void TearDown() override { EndAll(); }

  // The engine, the peer and the service of one call gone: the state of a fresh test.
  void EndAll() {
    StopEngine();
    NetOps_Install(nullptr);
    VUDA_ResetForTest();
    if (child_ > 0) {
      kill(child_, SIGTERM);
      waitpid(child_, nullptr, 0);
    }
    child_ = -1;
    service_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    folder_.clear();
  }

  void StartService(const std::string &address, const std::string &relay) {
    char tmpl[] = "/tmp/plv-ice-XXXXXX";
    folder_ = mkdtemp(tmpl);
    localservice::ServiceConfig c = testservice::EngineConfig(folder_, kSecret);
    testservice::ServeOn(c, address, relay);
    std::string error;
    service_ = testservice::StartForEngine(c, &error);
    ASSERT_TRUE(service_) << error;
    list_ = folder_ + "/list.xml";
    testservice::WriteWhole(list_, service_->ServerListDocument());
    setenv("PLV_PEER_LIST", list_.c_str(), 1);
  }

  // The peer process, in this namespace or (with a script) in one of its own.
  void StartPeer(int expect, const std::string &netnsScript = "") {
    setenv("PLV_PEER_EXPECT_PATH", std::to_string(expect).c_str(), 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      if (netnsScript.empty()) {
        execl(self.c_str(), self.c_str(), "--gtest_filter=IcePeer.DISABLED_AnswersAndReportsItsPath",
              "--gtest_also_run_disabled_tests", static_cast<char *>(nullptr));
      } else {
        const std::string script = netnsScript + " && exec '" + self +
                                   "' --gtest_filter=IcePeer.DISABLED_AnswersAndReportsItsPath "
                                   "--gtest_also_run_disabled_tests";
        execlp("unshare", "unshare", "--net", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
      }
      _exit(127);
    }
  }

  // Calls bob, waits for both chosen pairs and returns {ours, bob's}; hangs up unless `keep`.
  std::pair<int, int> CallAndGetPaths(int expect, bool keep = false) {
    std::pair<int, int> paths{-1, -1};
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(list_ + ".ready"); }, 30000ms));
    StartEngine("alice");
    EXPECT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "bob"), 0);
    EXPECT_TRUE(WaitFor([] { return HasEvent(CALL_CREATED, 0); }, 10000ms));
    const int id = CallIdOf(CALL_CREATED);
    EXPECT_EQ(VUDA_CallControl(0x4100, id, 0), 0);
    EXPECT_TRUE(WaitFor([] { return HasEvent(CALL_STATUS, CALLSTATUS_ACTIVE); }, 10000ms));
    WaitFor([&] { return oxce_get_chosen_path() == expect; }, 15000ms);
    paths.first = oxce_get_chosen_path();
    if (paths.first < 0) ADD_FAILURE() << "caller's ICE log:\n" << IceLog();
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(list_ + ".path"); }, 20000ms));
    std::ifstream(list_ + ".path") >> paths.second;
    if (paths.second < 0) {
      std::ifstream log(list_ + ".log");
      ADD_FAILURE() << "callee's ICE log:\n" << std::string(std::istreambuf_iterator<char>(log), {});
    }
    if (keep) return paths;
    HangUp();
    return paths;
  }

  void HangUp() {
    EXPECT_EQ(VUDA_CallControl(0x4200, CallIdOf(CALL_CREATED), 0), 0);
    int status = 0;
    EXPECT_EQ(waitpid(child_, &status, 0), child_);
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // The peer sends forged conference-server commands once its pair is chosen: in this
  // two-party call none is acknowledged or acted on, and the call goes on to a normal end.
  // (The peer forges when PLV_PEER_FORGE was set before it started.)
  void ExpectForgedCommandsIgnored(int expect) {
    const uint64_t mark = g_LogInd.load();
    const auto [ours, theirs] = CallAndGetPaths(expect, true);
    unsetenv("PLV_PEER_FORGE");
    ASSERT_EQ(ours, expect);
    ASSERT_EQ(theirs, expect);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(list_ + ".forged"); }, 10000ms));
    auto since = [mark](std::initializer_list<const char *> marks) {
      return RecentLogLines(g_LogInd.load() - mark, [&](const std::string &l) { return HasAnyOf(l, marks); });
    };
    // The first refusal shows they arrived; a moment more for anything they would set off.
    EXPECT_TRUE(WaitFor([&] { return !since({forged::kRefusedLine}).empty(); }, 5000ms))
        << since({"TarvelBundleDeal", "NET_HandleMVSStatus"});
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(since({"NET_HandleMVSStatus", "SMMVS_", "I/SM_VUDA : Msg : SMMVS"}), "");
    // Logged once a call, not once a packet (the call's start may come between two of them).
    const std::string refused = since({forged::kRefusedLine});
    size_t lines = 0;
    for (size_t at = 0; (at = refused.find("dropped:", at)) != std::string::npos; ++at) ++lines;
    EXPECT_LE(lines, 2u) << refused;
    EXPECT_FALSE(HasEvent(CALL_STATUS, CALLSTATUS_ENDED));
    EXPECT_TRUE(HasEvent(CALL_STATUS, CALLSTATUS_ACTIVE));
    HangUp();
    std::ifstream answers(list_ + ".answers");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(answers), {}), "") << "the peer heard back";
  }

  std::string folder_, list_;
  pid_t child_ = -1;
  std::unique_ptr<localservice::LocalService> service_;
};

// On one loopback the direct pair is refused (same subnet): the relay carries the call.
TEST_F(IceCallTest, ThroughTheRelay) {
  StartService("127.0.0.1", "127.0.0.2");
  StartPeer(8);
  const auto [ours, theirs] = CallAndGetPaths(8);
  EXPECT_EQ(ours, 8);
  EXPECT_EQ(theirs, 8);
  EXPECT_GT(service_->GetRelayStats().forwarded, 0u);
}

// The relay answers nothing: the relay candidates stay in the signalling tunnel.
TEST_F(IceCallTest, ThroughTheTunnel) {
  StartService("127.0.0.1", "127.0.0.2");
  service_->SetRelayOn(false);
  StartPeer(1);
  const auto [ours, theirs] = CallAndGetPaths(1);
  EXPECT_EQ(ours, 1);
  EXPECT_EQ(theirs, 1);
}

TEST_F(IceCallTest, ForgedConferenceCommandsThroughTheRelayAreIgnored) {
  StartService("127.0.0.1", "127.0.0.2");
  setenv("PLV_PEER_FORGE", "1", 1);
  StartPeer(8);
  ExpectForgedCommandsIgnored(8);
}

TEST_F(IceCallTest, ForgedConferenceCommandsThroughTheTunnelAreIgnored) {
  StartService("127.0.0.1", "127.0.0.2");
  service_->SetRelayOn(false);
  setenv("PLV_PEER_FORGE", "1", 1);
  StartPeer(1);
  ExpectForgedCommandsIgnored(1);
}

// Two namespaces, 10.1.0.1/24 here and 10.2.0.1/24 for the peer, one veth pair between.
class IceDirectTest : public IceCallTest {
 protected:
  void SetUpNamespaces() {
    const char *setup =
        "for i in $(seq 200); do ip link show vethB >/dev/null 2>&1 && break; sleep 0.05; done; "
        "ip link set lo up && ip addr add 10.2.0.1/24 dev vethB && ip link set vethB up && "
        "ip route add 10.1.0.0/24 dev vethB";
    // Both ends here first, so that the service can bind its address; then vethB moves into
    // the peer's namespace, where its script configures it.
    // An earlier call's pair goes first: it leaves with the peer's namespace, but not at once.
    ASSERT_EQ(std::system("ip link del vethA 2>/dev/null; "
                          "ip link set lo up && ip link add vethA type veth peer name vethB && "
                          "ip addr add 10.1.0.1/24 dev vethA && ip link set vethA up && "
                          "ip route add 10.2.0.0/24 dev vethA"),
              0);
    StartService("10.1.0.1", "10.1.0.1");
    StartPeer(0, setup);
    const std::string mine = std::filesystem::read_symlink("/proc/self/ns/net");
    ASSERT_TRUE(WaitFor([&] {
      std::error_code ec;
      const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(child_) + "/ns/net", ec);
      return !ec && theirs.string() != mine;
    }, 5000ms));
    ASSERT_EQ(std::system(("ip link set vethB netns " + std::to_string(child_)).c_str()), 0);
  }
};

TEST_F(IceDirectTest, DirectBetweenTwoNamespaces) {
  if (!std::getenv("PLV_TEST_NETNS")) GTEST_SKIP() << "needs a network namespace of its own (ctest runs it in one)";
  // The hang-up reaches the peer on the direct path too. The peer is our own engine, which
  // closes its socket as soon as the service tells it the call ended: on a starved machine
  // that can come before its network thread read the last datagram, already there. One more
  // call then; records sent after the hang-up (the fault) are missing every time.
  std::string end;
  for (int attempt = 1; attempt <= 2 && end != "association-end close-notify"; ++attempt) {
    if (attempt > 1) {
      std::printf("call %d: the callee read \"%s\"\n", attempt - 1, end.c_str());
      EndAll();
    }
    SetUpNamespaces();
    const auto [ours, theirs] = CallAndGetPaths(0);
    EXPECT_EQ(ours, 0);
    EXPECT_EQ(theirs, 0);
    end.clear();
    std::getline(std::ifstream(list_ + ".end"), end);
  }
  EXPECT_EQ(end, "association-end close-notify");
}

TEST_F(IceDirectTest, ForgedConferenceCommandsOnTheDirectPathAreIgnored) {
  if (!std::getenv("PLV_TEST_NETNS")) GTEST_SKIP() << "needs a network namespace of its own (ctest runs it in one)";
  setenv("PLV_PEER_FORGE", "1", 1);
  SetUpNamespaces();
  ExpectForgedCommandsIgnored(0);
}

// The peer's address is removed and another one given: its agent restarts (the network
// change counter in its checks), ours drops the old pairs and a new direct pair is chosen.
TEST_F(IceDirectTest, NetworkChangeRestartsAndFindsANewPair) {
  if (!std::getenv("PLV_TEST_NETNS")) GTEST_SKIP() << "needs a network namespace of its own (ctest runs it in one)";
  setenv("PLV_PEER_MOVE_TO", "10.2.0.9", 1);
  SetUpNamespaces();
  const auto [ours, theirs] = CallAndGetPaths(0, true);
  ASSERT_EQ(ours, 0);
  ASSERT_EQ(theirs, 0);
  const std::string ns = "nsenter --net=/proc/" + std::to_string(child_) + "/ns/net ";
  // The new address takes over when the old one goes (not removed with it as a secondary).
  ASSERT_EQ(std::system((ns + "sh -c 'echo 1 > /proc/sys/net/ipv4/conf/vethB/promote_secondaries'").c_str()), 0);
  ASSERT_EQ(std::system((ns + "ip addr add 10.2.0.9/24 dev vethB").c_str()), 0);
  ASSERT_EQ(std::system((ns + "ip addr del 10.2.0.1/24 dev vethB").c_str()), 0);
  std::ofstream(list_ + ".move") << "move";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(list_ + ".moved"); }, 25000ms));
  int peerPath = -1;
  std::string peerLocal;
  std::ifstream(list_ + ".moved") >> peerPath >> peerLocal;
  EXPECT_EQ(peerPath, 0);
  EXPECT_EQ(peerLocal, "10.2.0.9");
  if (peerPath < 0) {
    std::ifstream log(list_ + ".log");
    ADD_FAILURE() << "callee's ICE log:\n" << std::string(std::istreambuf_iterator<char>(log), {});
  }
  sockaddr_storage remote{};
  ASSERT_TRUE(WaitFor([&] {
    if (oxce_get_chosen_addresses(nullptr, &remote) != 0) return false;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&remote)->sin_addr, text, sizeof text);
    return std::string(text) == "10.2.0.9";
  }, 10000ms)) << IceLog();
  EXPECT_EQ(oxce.remoteNetworkChange, 1);
  int status = 0;
  EXPECT_EQ(waitpid(child_, &status, 0), child_);
  child_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  unsetenv("PLV_PEER_MOVE_TO");
}

}  // namespace
