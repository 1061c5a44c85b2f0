// A page's close against the watchdog's tick: the real watchdog thread ticks while gSM (with
// faked neighbours) takes the close, the close landing around the moment the tick looks at
// gSM's closing flag. Whatever the order, the close's code must be the one left. Its own
// process: it runs the engine's watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "FakeLinks.h"
#include "app/ExitCode.h"
#include "app/LogStore.h"
#include "app/OxboEngine.h"
#include "app/gSM.h"

namespace {

// A period no run comes near and no alarm: the watchdog ticks when the test asks.
constexpr int kPeriodMs = 60000;
constexpr int kNoAlarm = 1 << 30;

// Waits (with a deadline) for the watchdog's line of tick `count` among the lines written
// from `from` on. A line's number is taken before its text is written, so the lines not yet
// matched are read again until the one wanted is there.
bool WaitForTick(uint64_t &from, int count) {
  const std::string want = "INFO_OXAN : boEngineWatchDog : " + std::to_string(count) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (uint64_t at = from, end = g_LogInd.load(); at < end; ++at) {
      char line[kLogLineSize];
      LogReadSlot(LogSlotOf(at), line);
      if (want == line) {
        from = at + 1;
        return true;
      }
    }
  }
  return false;
}

TEST(gSMCloseRace, PageCloseDuringAWatchdogTickEndsWith66) {
  apptest::FakeLinks links;
  gSM machine(ST_GSM_CONNECTING);
  OxboEngine_RegisterSM(SM_ID_GSM, &machine);
  OxboEngineWatchDogStart();
  uint64_t seen = 0;
  int tick = 0;
  boEngineWatchDogSpeed(kPeriodMs, kNoAlarm);
  ASSERT_TRUE(WaitForTick(seen, ++tick));
  std::mt19937 random(67);
  std::uniform_int_distribution<int> delayNs(0, 600);
  constexpr int kRuns = 10000;
  int restartCodeLeft = 0;
  for (int run = 0; run < kRuns; ++run) {
    machine.closing = 0;  // the same machine closes again
    TriskCloseErrorSet(kExitCodeInitial);
    const uint64_t before = g_LogInd.load();
    boEngineWatchDogSpeed(kPeriodMs, kNoAlarm);
    // The tick's count line is taken just before the tick looks at the closing flag: the
    // close lands somewhere around that look.
    while (g_LogInd.load() == before) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(delayNs(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    machine.message(MSG_CLOSE_REZUZUZ, nullptr);
    ASSERT_TRUE(WaitForTick(seen, ++tick));
    // The next tick starts only once this one has ended.
    boEngineWatchDogSpeed(kPeriodMs, kNoAlarm);
    ASSERT_TRUE(WaitForTick(seen, ++tick));
    if (TriskCloseErrorGet() != kExitCodeInitial) ++restartCodeLeft;
    links.queue.clear();
  }
  OxboEngineWatchDogClose();
  OxboEngine_RegisterSM(SM_ID_GSM, nullptr);
  EXPECT_EQ(restartCodeLeft, 0) << "closes of " << kRuns << " that ended with the watchdog's code";
}

}  // namespace
