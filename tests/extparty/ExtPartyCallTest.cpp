// The client's engine calls the local service's external party, played by the plv_extparty
// program in another process: ICE chooses the relay path (the tunnel with the relay off), DTLS finishes with each side bound
// to the fingerprint the other announced through the service, and SRTP-protected test
// packets arrive intact both ways (counted at both ends). A party that announces another
// fingerprint than its certificate's gets no keys from the client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "EngineClient.h"
#include "ExtParty.h"
#include "TestService.h"
#include "app/LogStore.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/oxce_engine.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using namespace std::chrono_literals;
using namespace engineclient;

constexpr const char *kSecret = "external party secret";
constexpr int kPackets = 50;
// Incremented by CountAudio while the test body polls them through WaitFor, hence atomic.
std::atomic<int> g_received{0}, g_intact{0};

// Installed as the audio target in StartEngine. Every delivered packet counts as received, but as
// intact only if its bytes match the test pattern for its sequence number, so a gap between the
// two totals means damaged payloads.
void CountAudio(const uint8_t *payload, int len, uint16_t seq) {
  ++g_received;
  if (extparty::IsTestPayload(payload, len, seq)) ++g_intact;
}

bool EngineLogHas(const std::string &text) {
  return !RecentLogLines(4000, [&](const std::string &l) { return l.find(text) != std::string::npos; }).empty();
}

// Attached to failed waits, so that a timeout shows how far the connection setup got.
std::string EngineLog() {
  return RecentLogLines(3000, [](const std::string &l) {
    return HasAnyOf(l, {"oxce", "DTLS", "dtls", "SRTP", "SMSDK_ice", "callparameters"});
  });
}

// True once a path is chosen (the index is negative until then), DTLS is in state 2 and SRTP is
// switched on. srtpOn is a plain int, so it is read through atomic_ref.
bool MediaUp() {
  return oxce_get_chosen_path() >= 0 && OXCE_DtlsState() == 2 && std::atomic_ref<int>(NETMedia_Default()->srtpOn).load();
}

struct Case {
  const char *name;
  bool wrongFingerprint;
  bool relayOn;
  int path;  // the client's chosen path: 8 relay, 1 tunnel
};
// gtest finds this by overload and prints the case's name instead of the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ExtPartyCall : public ::testing::TestWithParam<Case> {
 protected:
  // Without this, a write to a socket or pipe whose other end has gone would kill the whole test
  // process instead of returning an error.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/plv-extparty-XXXXXX";
    dir_ = mkdtemp(tmpl);
    localservice::ServiceConfig c = testservice::EngineConfig(dir_, kSecret);
    testservice::ServeOn(c, "127.0.0.1", "127.0.0.2");
    // "ext" is the name the test calls. The two file names must match those StartParty passes as
    // --in and --out.
    c.externalParties = {{"ext", dir_ + "/to.json", dir_ + "/from.json", 0x190D}};
    std::string error;
    service_ = testservice::StartForEngine(c, &error);
    ASSERT_TRUE(service_) << error;
  }

  // The engine stops while the service is still there, and the directory goes last, after its
  // users. child_ is still positive only if PartyReport did not reap the party, for example after
  // a failed assertion; waitpid then clears the zombie.
  void TearDown() override {
    StopEngine();
    NetOps_Install(nullptr);
    VUDA_ResetForTest();
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartParty(bool wrongFingerprint) {
    const std::string in = dir_ + "/to.json", out = dir_ + "/from.json", report = dir_ + "/report.json";
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      // Without the flag, the conditional's null already ends the argument list; with it, the last
      // null does. The casts matter because a variadic call needs a null of pointer type.
      execl(PLV_EXTPARTY_BIN, PLV_EXTPARTY_BIN, "--in", in.c_str(), "--out", out.c_str(), "--report", report.c_str(),
            "--packets", std::to_string(kPackets).c_str(), "--seconds", "20",
            wrongFingerprint ? "--wrong-fingerprint" : static_cast<char *>(nullptr), static_cast<char *>(nullptr));
      // Reached only if execl fails. _exit keeps the forked copy from running the test process's
      // exit handlers.
      _exit(127);
    }
  }

  void StartEngine() {
    const std::string token = testservice::EngineToken(kSecret, "alice");
    ASSERT_EQ(InitEngine(token), "");
    ASSERT_EQ(VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach), 0);
    NETMedia_Default()->targets.audio = CountAudio;
    ASSERT_EQ(VUDA_RegisterJWT(token.c_str()), VUDA_USERTYPE_INTERNAL);
    ASSERT_TRUE(WaitFor(Authenticated, 20000ms));
  }

  // The party's exit status and report, once it has left.
  nlohmann::json PartyReport(int *status) {
    *status = -1;
    int st = 0;
    // WNOHANG lets the wait give up at its deadline. Status stays -1 on a timeout and becomes 128
    // if a signal ended the party.
    if (WaitFor([&] { return waitpid(child_, &st, WNOHANG) == child_; }, 15000ms)) {
      // Already reaped: TearDown must not signal a pid the system may have reused.
      child_ = -1;
      *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    std::ifstream in(dir_ + "/report.json");
    // With exceptions off, a missing or malformed report gives a discarded value, which fails the
    // callers' is_object check.
    return nlohmann::json::parse(in, nullptr, false);
  }

  std::string dir_;
  pid_t child_ = -1;
  std::unique_ptr<localservice::LocalService> service_;
};

TEST_P(ExtPartyCall, MediaBothWaysOnlyWithTheAnnouncedFingerprint) {
  const Case c = GetParam();
  service_->SetRelayOn(c.relayOn);
  StartParty(c.wrongFingerprint);
  StartEngine();
  ASSERT_EQ(VUDA_CallCreate(CALLTYPE_PHONE, "ext"), 0);
  ASSERT_TRUE(WaitFor([] { return HasEvent(CALL_CREATED); }, 10000ms));
  const int id = CallIdOf(CALL_CREATED);
  ASSERT_EQ(VUDA_CallControl(0x4100, id, 0), 0);

  if (c.wrongFingerprint) {
    // The client checks the party's certificate against what the party announced: no keys.
    EXPECT_TRUE(WaitFor([] { return EngineLogHas("fingerprint mismatch"); }, 10000ms)) << EngineLog();
    EXPECT_NE(OXCE_DtlsState(), 2);
    EXPECT_EQ(std::atomic_ref<int>(NETMedia_Default()->srtpOn).load(), 0);
    ASSERT_EQ(VUDA_CallControl(0x4200, id, 0), 0);
    int status = 0;
    const nlohmann::json report = PartyReport(&status);
    EXPECT_EQ(status, 1);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["received"], 0);
    return;
  }

  ASSERT_TRUE(WaitFor(MediaUp, 15000ms)) << EngineLog();
  EXPECT_EQ(oxce_get_chosen_path(), c.path);
  // The payload starts at 6 + 12 = 18, behind room for headers, and is followed by room for the
  // SRTP trailer.
  uint8_t buf[6 + 12 + extparty::kTestPayload + kSrtpTrailerRoom];
  int sent = 0;
  for (int n = 0; n < kPackets; ++n) {
    extparty::FillTestPayload(buf + 18, uint16_t(n));
    if (NET_SendAudio(buf, uint16_t(n), extparty::kTestPayload) == 0) ++sent;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sent, kPackets);
  // Waits before the call is ended below, so packets still on their way are counted. The exact
  // comparisons after it also catch duplicates.
  EXPECT_TRUE(WaitFor([] { return g_intact.load() >= kPackets; }, 10000ms)) << g_received.load() << " received";
  EXPECT_EQ(g_received.load(), kPackets);
  EXPECT_EQ(g_intact.load(), kPackets);
  ASSERT_EQ(VUDA_CallControl(0x4200, id, 0), 0);
  int status = 0;
  const nlohmann::json report = PartyReport(&status);
  EXPECT_EQ(status, 0) << report.dump();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["dtls"], true);
  EXPECT_EQ(report["sent"], kPackets);
  EXPECT_EQ(report["received"], kPackets);
  EXPECT_EQ(report["intact"], kPackets);
  EXPECT_EQ(report["unprotectFailed"], 0);
  // rfind from position 0 is a prefix test: the address must match, the port may be any.
  EXPECT_EQ(report["selected"].get<std::string>().rfind("127.0.0.2:", 0), 0u) << "through its relay port";
}

// The path in "Other" is never compared, since that case returns before media is expected.
INSTANTIATE_TEST_SUITE_P(Fingerprints, ExtPartyCall,
                         ::testing::Values(Case{"Announced", false, true, 8}, Case{"AnnouncedTunnel", false, false, 1},
                                           Case{"Other", true, true, 8}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
