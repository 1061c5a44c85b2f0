#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "EngineFixture.h"
#include "vuda/internal/callback_threads.h"

namespace {

class LifeCycleTest : public EngineTest {};

TEST_F(LifeCycleTest, HundredRoundsLeaveNothingBehind) {
  for (int round = 0; round < 100; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(VUDA_Init(CountAttach, RecordEvent, CountAttach, RecordEvent, CountAttach, RecordRPDC, nullptr), 0);
    ASSERT_EQ(VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach), 0);
    ASSERT_EQ(SM_PostInternal(VUDA_CMDERROR, static_cast<uint32_t>(round)), 0);
    ASSERT_EQ(VUDA_CloseMedia(), 0);
    ASSERT_EQ(VUDA_Destroy(), 0);
    ASSERT_EQ(g_attaches.load(), 0);  // every thread that attached has detached (joined)
    ASSERT_EQ(CmdPool_InUse(), 0);
  }
  EXPECT_EQ(LogCount(mark_, "I/VUDA_VUDA : VUDA_Destroy : Destroyed\n"), 100);
}

TEST_F(LifeCycleTest, SecondInitIsRefusedAndRestartsNothing) {
  StartEngine();
  ASSERT_TRUE(WaitUntil([] { return g_attaches.load() == 4; }));
  EXPECT_EQ(VUDA_Init(CountAttach, RecordEvent, CountAttach, RecordEvent, CountAttach, RecordRPDC, nullptr), -1);
  EXPECT_EQ(VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach), -1);
  EXPECT_EQ(LogCount(mark_, "E/VUDA_VUDA : VUDA_Init : ALREADY INITIALIZED !\n"), 1);
  EXPECT_EQ(LogCount(mark_, "E/VUDA_VUDA : VUDA_InitMedia : ALREADY INITIALIZED !\n"), 1);
  EXPECT_EQ(g_attaches.load(), 4);
}

TEST_F(LifeCycleTest, CloseWithoutInitOnlyLogs) {
  EXPECT_EQ(VUDA_CloseMedia(), -1);
  EXPECT_EQ(VUDA_Destroy(), -1);
  EXPECT_EQ(LogCount(mark_, "E/VUDA_VUDA : VUDA_CloseMedia : NOT INITIALIZED !\n"), 1);
  EXPECT_EQ(LogCount(mark_, "E/VUDA_VUDA : VUDA_Destroy : NOT INITIALIZED !\n"), 1);
}

TEST_F(LifeCycleTest, InitLogsTheVersionBanner) {
  StartEngine();
  // The build date and time in the middle differ per build: compare head and tail.
  bool found = false;
  char line[kLogLineSize];
  for (uint64_t i = mark_; i < g_LogInd.load(); i++) {
    LogReadSlot(LogSlotOf(i), line);
    found |= std::strncmp(line, "I/VUDA_VUDA : M-UCL 6fcea33 : SDK 0 ", 36) == 0 &&
             std::strstr(line, " RELEASE HEAD\n") != nullptr;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(VUDA_GetVersion(), 0x6FCEA33u);
}

TEST_F(LifeCycleTest, DestroyStopsTheStateMachineBeforeTheCallbackThreads) {
  StartEngine();
  ASSERT_EQ(VUDA_CloseMedia(), 0);
  ASSERT_EQ(VUDA_Destroy(), 0);
  const char *order[] = {
      "I/VUDA_VUDA : VUDA_Destroy : Stopping SM thread\n", "I/VUDA_VUDA : VUDA_Destroy : Closing SM thread\n",
      "I/VUDA_VUDA : VUDA_Destroy : Closing Event CB\n",   "I/VUDA_VUDA : VUDA_Destroy : Closing Call CB\n",
      "I/VUDA_VUDA : VUDA_Destroy : Closing RPDC CB\n",    "I/VUDA_VUDA : VUDA_Destroy : Destroyed\n",
  };
  size_t next = 0;
  char line[kLogLineSize];
  for (uint64_t i = mark_; i < g_LogInd.load() && next < std::size(order); i++) {
    LogReadSlot(LogSlotOf(i), line);
    if (std::strcmp(line, order[next]) == 0) next++;
  }
  EXPECT_EQ(next, std::size(order));
}

// Producers keep posting commands and events while the engine is destroyed: every post
// either lands or is refused, and a refused one leaks neither its slot nor its block.
TEST_F(LifeCycleTest, PostsDuringDestroyAreRefusedWithoutLeaks) {
  StartEngine();
  std::atomic<bool> stop{false};
  std::atomic<int> refusedCmds{0}, refusedEvents{0};
  std::thread commands([&] {
    while (!stop) refusedCmds += SM_PostInternal(VUDA_CMDERROR, 7) != 0;
  });
  std::thread events([&] {
    while (!stop) {
      CommandSlot *slot = SM_GetNextAvailableCmd();
      char *text = static_cast<char *>(std::malloc(8));
      std::strcpy(text, "status");
      CmdSlot_SetEvent(slot, 0x1100, 0x1110, 0, text);
      refusedEvents += CB_Post(VUDA_GetEventCB(), slot) != 0;
    }
  });
  ASSERT_TRUE(WaitUntil([] { return g_recorder.size() > 10; }));
  ASSERT_EQ(VUDA_CloseMedia(), 0);
  ASSERT_EQ(VUDA_Destroy(), 0);
  ASSERT_TRUE(WaitUntil([&] { return refusedCmds.load() > 0 && refusedEvents.load() > 0; }));
  stop = true;
  commands.join();
  events.join();
  EXPECT_EQ(CmdPool_InUse(), 0);
}


// A server-list source that never has a list: the state-machine thread starts the real
// network layer, asks for the list and finds none.
int NoList(char **, int) { return -1; }

// The engine is closed at once after it was started (as the connection machine does when a
// stand-by or disconnection follows the start), in every phase of the network layer's start.
// The destroy must come back every time; a hang ends the process instead of the test run.
TEST_F(LifeCycleTest, DestroyRightAfterStartWithTheNetworkLayerReturns) {
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(VUDA_Init(CountAttach, RecordEvent, CountAttach, RecordEvent, CountAttach, RecordRPDC, NoList), 0);
    ASSERT_EQ(VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach), 0);
    if (round % 8) std::this_thread::sleep_for(std::chrono::microseconds(round * 1000));
    std::atomic<bool> done{false};
    std::thread closer([&] {
      VUDA_CloseMedia();
      VUDA_Destroy();
      done = true;
    });
    if (!WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(10000))) {
      std::fprintf(stderr, "VUDA_Destroy hung in round %d\n", round);
      std::_Exit(1);
    }
    closer.join();
    ASSERT_EQ(g_attaches.load(), 0);
    ASSERT_EQ(CmdPool_InUse(), 0);
  }
}

}  // namespace
