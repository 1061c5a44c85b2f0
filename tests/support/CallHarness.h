// Two engines in a call through the local service, for end-to-end tests.
//
// The engine keeps static state, so each party needs a process of its own: the caller
// ("alice") runs in the test process, the callee ("bob") in a child that re-executes the test
// binary (fork + exec: the parent already runs the service's threads). Give each test its own
// ctest entry (plv_test ... PER_TEST), as one process can run one call.
//
// Use:
//
//   // Same code in both processes: found by name in the child.
//   std::string ProbeAudio(callharness::Side side) { return std::to_string(ReceivedPackets()); }
//   void SetUpAudio(callharness::Side) { VUDA_InitMedia(MyAudioCB, NoMedia, NoMedia, CountAttach); }
//   PLV_CALL_SCENARIO(Audio, SetUpAudio, ProbeAudio);
//
//   TEST(AudioCall, PacketsFlowBothWays) {
//     callharness::CallOptions o;
//     o.holdMs = 1500;
//     o.impairments.push_back({localservice::MediaPath::Tunnel, "*", {.lossPercent = 5}});
//     callharness::CallResult r = callharness::RunCall("Audio", o);
//     ASSERT_TRUE(r.mediaUp) << r.failure;
//     EXPECT_EQ(r.caller.probe, ...);  EXPECT_EQ(r.callee.probe, ...);
//   }
//
// Sequence (each step with a deadline; a missed one ends the run with `failure` set):
//  1. the service starts (relay off unless asked for, impairments applied);
//  2. the child starts bob's engine: VUDA_Init, the scenario's setUp (which may call
//     VUDA_InitMedia itself; otherwise the harness does, with callbacks that do nothing),
//     registration; then it waits for the call;
//  3. alice's engine starts the same way in the test process and calls bob; bob answers;
//  4. both wait for media: the expected ICE path chosen, DTLS finished, SRTP on;
//  5. `onMediaUp` runs in the parent (the service is at hand: change impairment, send an ICE
//     restart), then the call is held for holdMs;
//  6. each process runs the scenario's probe; bob's text comes back through a file;
//  7. alice hangs up, bob sees the end, each side runs the scenario's endProbe (bob's comes
//     back through a file), both engines stop, the child exits.
// A scenario without a probe reports "". The callee's engine log is kept in `calleeLog` when
// media did not come up. A mirror test (CallOptions::mirrorTest) runs the same steps with no
// child: alice's own media come back from the service's conference server.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "localservice/Impair.h"
#include "localservice/Media.h"
#include "localservice/Service.h"

namespace callharness {

enum class Side { Caller, Callee };

struct Scenario {
  // In the engine's process after VUDA_Init, before registration.
  void (*setUp)(Side side) = nullptr;
  // In the engine's process at the end of the hold, while the call still runs.
  std::string (*probe)(Side side) = nullptr;
  // In the engine's process after the hang-up, before the engine stops (may be NULL).
  void (*tearDown)(Side side) = nullptr;
  // In the engine's process once the call is over, after the tear-down: what the call's end
  // left there (may be NULL).
  std::string (*endProbe)(Side side) = nullptr;
};

// Registers a scenario under `name` (the PLV_CALL_SCENARIO macro does it at start-up).
bool RegisterScenario(const std::string &name, const Scenario &scenario);

#define PLV_CALL_SCENARIO(name, setUp, probe)                         \
  static const bool plv_call_scenario_##name = ::callharness::RegisterScenario( \
      #name, ::callharness::Scenario{setUp, probe, nullptr})

struct PathImpairment {
  localservice::MediaPath path;
  std::string uid;  // "alice", "bob" or "*": what goes to that party
  localservice::Impairment impairment;
};

struct CallOptions {
  int holdMs = 1000;
  // Off: the pair and the media go through the signalling tunnel. On: through the service's
  // UDP relay (impairments then go on MediaPath::Relay).
  bool relayOn = false;
  std::vector<PathImpairment> impairments;  // set before the call
  // The path media must settle on before the hold (aggressive nomination may choose a lower
  // pair first): -2 the relay (8) when it is on, else the tunnel (1); -1 any; or 0, 1, 8.
  int expectPath = -2;
  std::chrono::milliseconds mediaDeadline{15000};
  // How long the callee's process may take to end after the hang-up; past it the harness
  // prints the stacks of its threads and kills it.
  std::chrono::milliseconds calleeExitDeadline{20000};
  // In the parent once media are up at both ends, before the hold.
  std::function<void(localservice::LocalService &service)> onMediaUp;
  // In the parent once the caller's status says the call is over, before the engines stop:
  // what the service received of the call's end.
  std::function<void(localservice::LocalService &service)> afterEnd;
  // Non-zero: the caller sends its own call-create to "bob" with this type, as a hostile
  // client would (the engine's own create replaces a mirror test's target and notes the type).
  uint16_t rawCreateType = 0;
  // No callee: the caller runs its own mirror test (VUDA_CallCreate(CALLTYPE_MIRRORTEST)),
  // whose media the service's conference server sends back to it.
  bool mirrorTest = false;
  // False: the service is not to hand bob the call. The caller's call is held for holdMs
  // without waiting for media; bob only reports whether a call came (SideResult::called).
  bool calleeGetsCall = true;
};

struct SideResult {
  int icePath = -1;    // chosen pair's path: 0 direct, 1 tunnel, 8 relay; -1 none
  int dtlsState = 0;   // 2 finished
  int srtpOn = 0;
  int srtpProfile = 0;  // negotiated DTLS-SRTP profile
  std::string probe;
  std::string endProbe;  // the scenario's endProbe, once the call is over
  bool called = false;   // the callee: a call came
};

struct CallResult {
  bool mediaUp = false;  // both sides: pair chosen, DTLS finished, SRTP on
  SideResult caller, callee;
  std::string failure;    // the first step that missed its deadline
  std::string calleeLog;  // bob's engine lines about ICE and DTLS, when media did not come up
  std::string callerLog;
  bool calleeExitedCleanly = false;
};

// Runs the whole sequence above for the registered scenario `name`. Only in the parent.
CallResult RunCall(const std::string &name, const CallOptions &options = {});

// The caller's engine lines about ICE, DTLS and SRTP (for failure messages).
std::string EngineLog();

}  // namespace callharness
