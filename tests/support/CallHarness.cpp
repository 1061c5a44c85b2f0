/*
 * Runs a call between two engines in two processes and collects what each side saw. RunCall starts
 * the service, launches its own binary again with a filter that selects the callee test at the
 * end, and runs the caller's engine itself. The two processes find the same scenario by name in a
 * registry filled at start-up, and the child gets its directory, scenario and expected path
 * through the environment. From then on they pace each other with files in that directory: "ready"
 * or "failed", "up", "probe", "callee" and "hangup". Changing when one side writes a file changes
 * what the other waits for.
 */
#include "CallHarness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "EngineClient.h"
#include "StackDump.h"
#include "TestService.h"
#include "app/LogStore.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/network_session.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/oxce_engine.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/sm_session.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_codes.h"

namespace callharness {
namespace {

using namespace std::chrono_literals;
using namespace engineclient;

// Both processes make their tokens from this secret and the service is configured with it, so it
// has to be the same in parent and child; being compiled in, it is.
constexpr const char *kSecret = "call harness secret";
constexpr const char *kDirEnv = "PLV_CALL_DIR";
constexpr const char *kScenarioEnv = "PLV_CALL_SCENARIO";
constexpr const char *kPathEnv = "PLV_CALL_PATH";
constexpr auto kEngineDeadline = 20000ms;

// Scenarios register from static initialisers in other source files, whose order is not fixed; a
// static inside the function exists by the first registration.
std::map<std::string, Scenario> &Scenarios() {
  static std::map<std::string, Scenario> s;
  return s;
}

// The call's end as its status reports it: the far end's hang-up, or our own.
bool Ended() {
  for (const RecordedEvent &e : g_recorder.events()) {
    // The status is in the low 16 bits; whatever the upper bits hold must not spoil the
    // comparison.
    const int status = e.v2 & 0xFFFF;
    if (e.code == CALL_STATUS && (status == CALLSTATUS_ENDED || status == CALLSTATUS_LOCALENDED ||
                                  status == CALLSTATUS_LOCALENDED_DEADPARTY))
      return true;
  }
  return false;
}

bool Exists(const std::string &path) { return std::filesystem::exists(path); }

// A file that does not exist reads as "", which RunCall relies on when it quotes a "failed" file
// that may never have been written.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SideResult Observe() {
  SideResult r;
  r.icePath = oxce_get_chosen_path();
  r.dtlsState = OXCE_DtlsState();
  // The field is a plain int, so it is read through atomic_ref in case another thread is writing
  // it.
  r.srtpOn = std::atomic_ref<int>(NETMedia_Default()->srtpOn).load();
  r.srtpProfile = OXCE_DtlsSrtpProfile();
  return r;
}

// The ICE path MediaUp insists on, or any when negative. RunCall sets it in the parent and hands
// it to the child, so both sides wait for the same path.
int g_expectPath = -1;

// With 8 expected, a pair already chosen on path 1 does not count, and the wait goes on until the
// choice moves.
bool MediaUp() {
  const SideResult r = Observe();
  return r.icePath >= 0 && (g_expectPath < 0 || r.icePath == g_expectPath) && r.dtlsState == 2 && r.srtpOn;
}

// The numbers fill the first line and the probe text is everything after it, so a probe may
// contain spaces and line breaks. endProbe is not included: it is known only after this file is
// written and travels in "callee.end".
std::string Serialise(const SideResult &r) {
  std::ostringstream o;
  o << r.icePath << ' ' << r.dtlsState << ' ' << r.srtpOn << ' ' << r.srtpProfile << ' ' << r.called << '\n' << r.probe;
  return o.str();
}

SideResult Parse(const std::string &text) {
  SideResult r;
  std::istringstream in(text);
  in >> r.icePath >> r.dtlsState >> r.srtpOn >> r.srtpProfile >> r.called;
  // Extraction stops before the line break; left unread, it would become the first character of
  // the probe.
  in.get();
  r.probe.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

// VUDA_Init, the scenario's set-up, media callbacks when it gave none, registration.
bool StartEngine(const std::string &uid, const Scenario &scenario, Side side) {
  const std::string token = testservice::EngineToken(kSecret, uid);
  if (!InitEngine(token).empty()) return false;
  // Runs before the media check, so that a VUDA_InitMedia made by the scenario counts and the
  // callbacks that do nothing are not installed over it.
  if (scenario.setUp) scenario.setUp(side);
  if (!VUDA_MediaInitialized && VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach) != 0) return false;
  if (VUDA_RegisterJWT(token.c_str()) != VUDA_USERTYPE_INTERNAL) return false;
  // The return value of the registration call is not enough; the side is ready once the
  // authenticated status has been recorded.
  return WaitFor(Authenticated, kEngineDeadline);
}

// A call-create as VUDA_CallCreate sends it, with the type and target as given: what a
// client that chooses its own fields sends.
int RawCallCreate(uint16_t type, const char *target) {
  uint32_t ip = 0;
  uint16_t port = 0;
  // The lock is held from reading the local address until the call is marked as existing, and the
  // mark is made only if the send reported no failure.
  SM_LockCall();
  SM_GetLocalAddrForCall(&ip, &port);
  const int failed = NET_SendCommandCallCreate2(type, target, ip, port);
  if (!failed) g_SMParam.call.flags = CALLFLAG_EXISTS;
  SM_UnlockCall();
  return failed ? -1 : 0;
}

bool IsIceOrDtlsLine(const std::string &l) {
  // The search is case-sensitive, which is why "DTLS" and "dtls" are both listed.
  static const char *const kMarks[] = {"oxce", "ICE_MSG", "ROREZAVU", "TarvelBundleDeal", "SMSDK_ice", "DTLS",
                                       "SRTP", "relaycand", "dtls", "callparameters"};
  for (const char *m : kMarks)
    if (l.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace

bool RegisterScenario(const std::string &name, const Scenario &scenario) {
  // A second registration under the same name replaces the first. The result is there so that the
  // macro can register from a variable's initialiser.
  Scenarios()[name] = scenario;
  return true;
}

std::string EngineLog() { return RecentLogLines(4000, IsIceOrDtlsLine); }

CallResult RunCall(const std::string &name, const CallOptions &options) {
  CallResult result;
  // Writing to a connection the other end has closed would otherwise kill the process. An ignored
  // signal stays ignored across exec, so this covers the child as well.
  signal(SIGPIPE, SIG_IGN);
  const auto found = Scenarios().find(name);
  if (found == Scenarios().end()) {
    result.failure = "no scenario " + name;
    return result;
  }
  const Scenario scenario = found->second;
  g_expectPath = options.expectPath == -2 ? (options.relayOn ? 8 : 1) : options.expectPath;

  char tmpl[] = "/tmp/plv-call-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  localservice::ServiceConfig c = testservice::EngineConfig(dir, kSecret);
  testservice::ServeOn(c, "127.0.0.1", "127.0.0.2");
  std::string error;
  std::unique_ptr<localservice::LocalService> service = testservice::StartForEngine(c, &error);
  if (!service) {
    result.failure = "service: " + error;
    std::filesystem::remove_all(dir);
    return result;
  }
  service->SetRelayOn(options.relayOn);
  for (const PathImpairment &i : options.impairments) service->SetImpairment(i.path, i.uid, i.impairment);
  // Must exist before the fork, as the child takes its server list from this file.
  testservice::WriteWhole(dir + "/list.xml", service->ServerListDocument());

  pid_t child = -1;
  if (!options.mirrorTest) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // Set here, not in the child: between fork and exec only async-signal-safe calls.
    setenv(kDirEnv, dir.c_str(), 1);
    setenv(kScenarioEnv, name.c_str(), 1);
    setenv(kPathEnv, std::to_string(g_expectPath).c_str(), 1);
    child = fork();
    if (child == 0) {
      // The new image runs its static initialisers afresh and so registers the scenarios again.
      // The callee test is disabled to keep it out of normal runs, hence the second flag.
      execl(self.c_str(), self.c_str(), "--gtest_filter=CallHarnessPeer.DISABLED_Callee",
            "--gtest_also_run_disabled_tests", static_cast<char *>(nullptr));
      // Reached only if exec failed; _exit leaves without running the exit handlers copied from
      // the parent.
      _exit(127);
    }
    unsetenv(kDirEnv);
    unsetenv(kScenarioEnv);
    unsetenv(kPathEnv);
  }

  // Keeps the first failure, since later ones are often just its consequences.
  auto fail = [&](const std::string &step) {
    if (result.failure.empty()) result.failure = step;
  };
  auto create = [&] {
    if (options.mirrorTest) return VUDA_CallCreate(CALLTYPE_MIRRORTEST, nullptr);
    if (options.rawCreateType) return RawCallCreate(options.rawCreateType, "bob");
    return VUDA_CallCreate(CALLTYPE_PHONE, "bob");
  };
  // Stays -1 until the call is created; hanging up, the end probe and afterEnd all depend on it.
  int callId = -1;
  // Each step is tried only if those before it succeeded. The callee comes first because it must
  // be registered before it can be called.
  if (!options.mirrorTest && child < 0) {
    fail("fork");
  } else if (!options.mirrorTest &&
             (!WaitFor([&] { return Exists(dir + "/ready") || Exists(dir + "/failed"); }, kEngineDeadline) ||
              Exists(dir + "/failed"))) {
    fail("callee engine did not register: " + ReadFile(dir + "/failed"));
  } else if (!StartEngine("alice", scenario, Side::Caller)) {
    fail("caller engine did not register");
  } else if (create() != 0 || !WaitFor([] { return HasEvent(CALL_CREATED, 0); }, 10000ms)) {
    fail("call not created");
  } else if (!options.calleeGetsCall) {
    callId = CallIdOf(CALL_CREATED);
  } else {
    callId = CallIdOf(CALL_CREATED);
    VUDA_CallControl(0x4100, callId, 0);
    if (!WaitFor(MediaUp, options.mediaDeadline)) fail("caller media not up");
    // A "callee" file without "up" means the child finished without media, for instance because no
    // call reached it; accepting either file ends the wait early.
    if (!options.mirrorTest &&
        (!WaitFor([&] { return Exists(dir + "/up") || Exists(dir + "/callee"); }, options.mediaDeadline) ||
         !Exists(dir + "/up")))
      fail("callee media not up");
  }
  if (result.failure.empty()) {
    result.mediaUp = options.calleeGetsCall;
    if (options.onMediaUp && result.mediaUp) options.onMediaUp(*service);
    std::this_thread::sleep_for(std::chrono::milliseconds(options.holdMs));
  }
  // Written even after a failure, so that a callee still waiting moves on to its result.
  testservice::WriteWhole(dir + "/probe", "probe");
  result.caller = Observe();
  if (result.mediaUp && scenario.probe) result.caller.probe = scenario.probe(Side::Caller);
  // The caller hangs up only after this wait, so that the callee observes and probes a call that
  // is still running.
  if (child > 0 && !WaitFor([&] { return Exists(dir + "/callee"); }, kEngineDeadline)) {
    fail("callee gave no result");
    for (pid_t pid : pagedriver::ProcessTree(child)) pagedriver::PrintStacks(pid, "the callee gave no result in time");
  }
  if (Exists(dir + "/callee")) result.callee = Parse(ReadFile(dir + "/callee"));
  if (!result.mediaUp) {
    result.callerLog = EngineLog();
    result.calleeLog = ReadFile(dir + "/callee.log");
  }
  if (callId >= 0) {
    VUDA_CallControl(0x4200, callId, 0);
    // The scenario tears its media down once the status says the call is over, as the program
    // does: the engine stops the call's media before that status.
    WaitFor(Ended, kEngineDeadline);
  }
  if (scenario.tearDown && VUDA_Initialized) scenario.tearDown(Side::Caller);
  if (callId >= 0 && scenario.endProbe) result.caller.endProbe = scenario.endProbe(Side::Caller);
  if (callId >= 0 && options.afterEnd) options.afterEnd(*service);
  // Releases a callee that is still waiting for a call or for the probe.
  testservice::WriteWhole(dir + "/hangup", "hangup");
  StopEngine();
  if (child > 0) {
    int status = 0;
    // Polling with WNOHANG keeps the wait bounded. After a kill, the blocking waitpid below reaps
    // the child.
    if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, options.calleeExitDeadline)) {
      for (pid_t pid : pagedriver::ProcessTree(child))
        pagedriver::PrintStacks(pid, "the callee did not exit after the hang-up; killing it");
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      fail("callee did not exit");
    } else {
      // The callee is a gtest run, so a failed assertion there gives a non-zero status and shows
      // up here as false.
      result.calleeExitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  // Read only now that the child is gone, so the file cannot still be in the making.
  if (Exists(dir + "/callee.end")) result.callee.endProbe = ReadFile(dir + "/callee.end");
  NetOps_Install(nullptr);
  VUDA_ResetForTest();
  service.reset();
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace callharness

// The callee's side, run only in the child that RunCall starts.
TEST(CallHarnessPeer, DISABLED_Callee) {
  using namespace callharness;
  const char *dirEnv = std::getenv(kDirEnv);
  const char *nameEnv = std::getenv(kScenarioEnv);
  ASSERT_TRUE(dirEnv && nameEnv) << "runs only as the callee of callharness::RunCall";
  const std::string dir = dirEnv;
  const auto found = Scenarios().find(nameEnv);
  ASSERT_NE(found, Scenarios().end());
  const Scenario scenario = found->second;
  testservice::ServeServerListFrom(dir + "/list.xml");
  g_expectPath = std::getenv(kPathEnv) ? std::atoi(std::getenv(kPathEnv)) : -1;
  if (!StartEngine("bob", scenario, Side::Callee)) {
    // Tells the parent at once, which otherwise would wait out its whole deadline for "ready".
    testservice::WriteWhole(dir + "/failed", "registration");
    StopEngine();
    FAIL() << "callee engine did not register";
  }
  testservice::WriteWhole(dir + "/ready", "ready");
  SideResult r;
  // Until the call comes, or the caller is through without one.
  WaitFor([&] { return HasEvent(CALL_CREATED, 0) || Exists(dir + "/probe") || Exists(dir + "/hangup"); },
          kEngineDeadline);
  r.called = HasEvent(CALL_CREATED, 0);
  if (r.called) {
    VUDA_CallControl(0x4100, CallIdOf(CALL_CREATED), 0);
    if (WaitFor(MediaUp, kEngineDeadline)) testservice::WriteWhole(dir + "/up", "up");
    // The caller probes at the end of its hold; the call still runs until then.
    WaitFor([&] { return Exists(dir + "/probe") || Exists(dir + "/hangup"); }, 60000ms);
    r = Observe();
    // Observe returns a new result with called unset, so it has to be set again.
    r.called = true;
    if (Exists(dir + "/up") && scenario.probe) r.probe = scenario.probe(Side::Callee);
  }
  // Written before "callee", the file the parent waits for, so the log is there when the parent
  // goes to read it.
  if (!Exists(dir + "/up")) testservice::WriteWhole(dir + "/callee.log", EngineLog());
  testservice::WriteWhole(dir + "/callee", Serialise(r));
  // Without a call there is no end to wait for, and the end probe is skipped.
  const bool ended = r.called && WaitFor(Ended, kEngineDeadline);
  if (scenario.tearDown) scenario.tearDown(Side::Callee);
  if (ended && scenario.endProbe) testservice::WriteWhole(dir + "/callee.end", scenario.endProbe(Side::Callee));
  StopEngine();
}
