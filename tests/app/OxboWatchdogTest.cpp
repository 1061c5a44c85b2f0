#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "EngineTestSupport.h"
#include "app/ExitCode.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "platform/Semaphore.h"

using enginetest::HasLogLine;
using enginetest::LogLines;
using enginetest::WaitFor;

namespace {

// A gSM whose first handler never returns: the engine thread is stuck from the start.
// Allocated and never freed, because the alarm ends the process while it is blocked.
class StuckSM : public SM {
 public:
  StuckSM() : SM(0) {}
  int message(int, void *) override {
    entered->signal();
    never->wait();
    return 0;
  }
  platform::Semaphore *entered = new platform::Semaphore(0);
  platform::Semaphore *never = new platform::Semaphore(0);
};

// Stands in for the dump writer: proves the alarm went through the hook, and on which count.
void DumpHook() {
  int lastCount = -1;
  bool alarmLogged = false;
  for (const auto &l : LogLines()) {
    if (std::sscanf(l.c_str(), "INFO_OXAN : boEngineWatchDog : %d\n", &lastCount) == 1) continue;
    if (l == "ERROR_OXAN : \n\n\n\tboEngineWatchDog : ALARM !!!\n\n\n") alarmLogged = true;
  }
  std::fprintf(stderr, "dump written at count %d%s\n", lastCount, alarmLogged ? " after the alarm line" : "");
}

[[noreturn]] void RunStuckEngine(int codeBefore, bool closing) {
  TriskCloseErrorSet(codeBefore);
  OxboEngine_SetWatchdogDumpHook(DumpHook);
  auto *gsm = new StuckSM();
  gsm->closing = closing ? 1 : 0;
  if (OxboEngineInit(gsm) != 0) std::_Exit(98);
  // The watchdog is started by the engine thread before it takes the first message.
  if (gsm->entered->timedWait(std::chrono::seconds(20)) != platform::Semaphore::WaitResult::Signalled) std::_Exit(97);
  boEngineWatchDogSpeed(1000, 3);
  gsm->never->wait();
  std::_Exit(96);
}

TEST(OxboWatchdogTest, StuckEngineEndsTheProcessWithTheExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *name;
    int codeBefore;
    bool closing;
    int exitCode;
  } cases[] = {
      {"running: restart code", kExitCodeInitial, false, kExitCodeRestart},
      {"update staged: kept", kExitCodeUpdate, false, kExitCodeUpdate},
      {"gSM closing: code left as it is", kExitCodeInitial, true, kExitCodeInitial},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(RunStuckEngine(c.codeBefore, c.closing), ::testing::ExitedWithCode(c.exitCode),
                "dump written at count 3 after the alarm line");
  }
}

class TickCounter : public SM {
 public:
  TickCounter() : SM(0) {}
  int message(int msg, void *) override {
    if (msg == MSG_ENGINE_WATCHDOG) ticks.fetch_add(1);
    if (msg == MSG_SM_INIT) started.store(true);
    return 0;
  }
  std::atomic<int> ticks{0};
  std::atomic<bool> started{false};
};

// A new speed ends the period under way: the count rises and a tick is posted at once,
// not after the (here one-minute) period.
TEST(OxboWatchdogTest, SpeedEndsThePeriodAtOnce) {
  LogStoreResetForTest();
  TickCounter gsm;
  ASSERT_EQ(OxboEngineInit(&gsm), 0);
  ASSERT_TRUE(WaitFor([&] { return gsm.started.load(); }));
  boEngineWatchDogSpeed(60000, 100);
  ASSERT_TRUE(WaitFor([&] { return gsm.ticks.load() >= 1; }));
  boEngineWatchDogSpeed(60000, 100);
  EXPECT_TRUE(WaitFor([&] { return gsm.ticks.load() >= 2; }, std::chrono::seconds(30)));
  OxboEngineClose();
  EXPECT_TRUE(HasLogLine("INFO_OXAN : boEngineWatchDog : 2\n"));
  EXPECT_TRUE(HasLogLine("INFO_OXAN : Leaving boEngineWatchDog\n"));
  EXPECT_FALSE(HasLogLine("ERROR_OXAN : \n\n\n\tboEngineWatchDog : ALARM !!!\n\n\n"));
}

// A replaced alarm action runs instead of the exit; a reset count and a disabled watchdog
// keep the alarm away.
TEST(OxboWatchdogTest, ReplacedAlarmActionAndReset) {
  static std::atomic<int> alarms{0};
  OxboEngine_SetWatchdogAlarmAction([] { alarms.fetch_add(1); });
  TriskCloseErrorSet(kExitCodeInitial);
  TickCounter gsm;
  ASSERT_EQ(OxboEngineInit(&gsm), 0);
  ASSERT_TRUE(WaitFor([&] { return gsm.started.load(); }));

  // Threshold 2, one-minute periods: every Speed call ends one period at once.
  boEngineWatchDogSpeed(60000, 2);
  ASSERT_TRUE(WaitFor([&] { return gsm.ticks.load() >= 1; }));
  OxboEngineWatchDogReset();
  boEngineWatchDogSpeed(60000, 2);
  ASSERT_TRUE(WaitFor([&] { return gsm.ticks.load() >= 2; }));
  EXPECT_EQ(alarms.load(), 0);  // count 1 after the reset
  OxboEngineWatchDogDisable();
  boEngineWatchDogSpeed(60000, 2);
  ASSERT_TRUE(WaitFor([&] { return gsm.ticks.load() >= 3; }));
  EXPECT_EQ(alarms.load(), 0);  // disabled: count 0
  OxboEngineWatchDogEnable();
  boEngineWatchDogSpeed(60000, 2);
  ASSERT_TRUE(WaitFor([&] { return gsm.ticks.load() >= 4; }));
  boEngineWatchDogSpeed(60000, 2);
  EXPECT_TRUE(WaitFor([&] { return alarms.load() == 1; }));  // counts 1, 2: alarm
  EXPECT_EQ(TriskCloseErrorGet(), kExitCodeRestart);

  OxboEngineClose();
  OxboEngine_SetWatchdogAlarmAction(nullptr);
  TriskCloseErrorSet(kExitCodeInitial);
}

}  // namespace
