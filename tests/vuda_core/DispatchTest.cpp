/*
 * Checks how command words are routed. Some tests hand a slot on the stack to ProcessMessage on
 * their own thread and can read the result at once. The others start the engine and post through
 * SM_PostInternal, so the state-machine thread serves the command and the test has to wait for a
 * log line, an event or a counter. Log checks count from a mark, because the log is global and
 * earlier lines could match too.
 */
#include <thread>

#include "EngineFixture.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/vuda_codes.h"

namespace {

// LogCount compares whole lines, so the missing line break matters: unlike the other expected
// lines, this one is looked for without it.
constexpr const char *kUnrecognized = "I/SM_VUDA : ProcessMessage UNRECOGNIZED COMMAND";

class DispatchTest : public EngineTest {};

TEST_F(DispatchTest, WordsWithoutAHandlerAreLoggedAndDropped) {
  struct Case {
    const char *name;
    uint16_t word;
    const char *entryLine;
  };
  const Case cases[] = {
      {"unknown word", 0x1234, "I/SM_VUDA : ProcessMessage 0x1234\n"},
      {"unused internal word", 0x3007, "I/SM_VUDA : ProcessMessage 0x3007\n"},
      {"word past the internal range", 0x3016, "I/SM_VUDA : ProcessMessage 0x3016\n"},
      {"conference opcode the server does not send", 0x0044, "I/SM_VUDA : ProcessMessage 0x44\n"},
  };
  CommandSlot slot = {};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mark for each case: the unrecognized line has the same text each time, so counting
    // from mark_ would give 2 in the second case.
    uint64_t mark = LogMark();
    CmdSlot_SetWord(&slot, c.word);
    ProcessMessage(&g_SMParam, &slot);
    EXPECT_EQ(LogCount(mark, c.entryLine), 1);
    EXPECT_EQ(LogCount(mark, kUnrecognized), 1);
  }
}

TEST_F(DispatchTest, CommandErrorIsOnlyLogged) {
  CommandSlot slot = {};
  CmdSlot_SetWord(&slot, VUDA_CMDERROR);
  // The refused word travels as argument 0 and is logged in hex without padding, so 0x0141 reads
  // as cmd 141.
  CmdSlot_SetU32(&slot, 0, 0x0141);
  ProcessMessage(&g_SMParam, &slot);
  EXPECT_EQ(LogCount(mark_, "I/SM_VUDA : Msg : VUDA_CMDERROR : cmd 141\n"), 1);
  EXPECT_EQ(LogCount(mark_, kUnrecognized), 0);
}

// The service refuses a command with its word and the error bit. A refused call request
// clears the call we asked for and reports it to the application, which waits for the call,
// as a call created without id; any other refusal, or a call the service already reported,
// is only logged.
TEST_F(DispatchTest, RefusedCallRequestIsReportedAndForgotten) {
  struct Case {
    const char *name;
    uint32_t failed;
    uint32_t flags;
    int16_t callId;
    bool reported;
    uint32_t flagsAfter;
  };
  const Case cases[] = {
      {"call request refused", 0x0310, CALLFLAG_EXISTS, -1, true, 0},
      {"first form of the call request refused", 0x0300, CALLFLAG_EXISTS, -1, true, 0},
      {"another command refused", 0x0141, CALLFLAG_EXISTS, -1, false, CALLFLAG_EXISTS},
      {"refusal after the call was created", 0x0310, CALLFLAG_EXISTS, 4, false, CALLFLAG_EXISTS},
      {"refusal while an incoming call runs", 0x0310, CALLFLAG_EXISTS | CALLFLAG_INCOMING, 4, false,
       CALLFLAG_EXISTS | CALLFLAG_INCOMING},
      {"refusal without a call", 0x0310, 0, -1, false, 0},
  };
  StartEngine();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_recorder.clear();
    // The state-machine thread is already running, so the call record is changed under its lock,
    // and before the post, since the outcome depends on the flags and id set here.
    SM_LockCall();
    g_SMParam.call.flags = c.flags;
    g_SMParam.call.callId = c.callId;
    SM_UnlockCall();
    const uint64_t mark = LogMark();
    ASSERT_EQ(SM_PostInternal(VUDA_CMDERROR, c.failed), 0);
    char line[64];
    std::snprintf(line, sizeof line, "I/SM_VUDA : Msg : VUDA_CMDERROR : cmd %x\n", c.failed);
    ASSERT_TRUE(WaitUntil([&] { return LogCount(mark, line) == 1; }));
    if (c.reported) {
      // The event reaches the recorder through a callback thread, so it may come later than the
      // log line and needs its own wait.
      ASSERT_TRUE(WaitUntil([] { return g_recorder.size() == 1; }));
      const RecordedEvent e = g_recorder.events()[0];
      EXPECT_EQ(e.code, CALL_CREATED);
      EXPECT_EQ(e.v1, -1);
    } else {
      // A later command's log line shows the refusal was served without an event.
      const uint64_t after = LogMark();
      ASSERT_EQ(SM_PostInternal(VUDA_CMDERROR, 0x7777), 0);
      ASSERT_TRUE(WaitUntil([&] { return LogCount(after, "I/SM_VUDA : Msg : VUDA_CMDERROR : cmd 7777\n") == 1; }));
      EXPECT_EQ(g_recorder.size(), 0u);
    }
    EXPECT_EQ(SM_CallFlags(), c.flagsAfter);
  }
  SM_LockCall();
  g_SMParam.call.flags = 0;
  g_SMParam.call.callId = -1;
  SM_UnlockCall();
}

// Needs no lock: the test using it does not start the engine, and the callback runs inside
// ProcessMessage on the test thread.
std::vector<std::pair<int, int>> g_shareCalls;
int RecordShare(int code, int param) {
  g_shareCalls.emplace_back(code, param);
  return 0;
}

TEST_F(DispatchTest, ShareStopsGoStraightToTheShareCallback) {
  struct Case {
    const char *name;
    uint16_t word;
    int code, param;
  };
  const Case cases[] = {
      {"peer stopped its share", VUDA_SHARESTOP, SHARE_STOP, RECV},
      {"peer asks to stop ours", VUDA_SHAREREMOTESTOP, SHARE_REMOTESTOPREQUEST, 0},
  };
  g_MUCLS.shareCB = RecordShare;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_shareCalls.clear();
    CommandSlot slot = {};
    CmdSlot_SetWord(&slot, c.word);
    ProcessMessage(&g_SMParam, &slot);
    ASSERT_EQ(g_shareCalls.size(), 1u);
    EXPECT_EQ(g_shareCalls[0], std::make_pair(c.code, c.param));
  }
  EXPECT_EQ(LogCount(mark_, kUnrecognized), 0);
}

TEST_F(DispatchTest, RoutingTableKnowsEveryCommandFamily) {
  const uint16_t routed[] = {0x0040, 0x004C, 0x0052, 0x007F, 0x0100, 0x0114, 0x0142, 0x0151,
                             0x0210, 0x0241, 0x0260, 0x0261, 0x0280, 0x02A2, 0x02A3, 0x02A4,
                             0x02C2, 0x02C4, 0x02D0, 0x0303, 0x0311, 0x0321, 0x0400, 0x0402,
                             0x0621, 0x0623, 0x0F05, 0x0F30, 0x0F41, 0x3000, 0x3006, 0x3008,
                             0x3011};
  for (uint16_t w : routed) EXPECT_TRUE(SM_IsRoutedWord(w)) << std::hex << w;
  // Holes inside a family count too: 0x3006 and 0x3008 are routed but 0x3007 between them is not,
  // so a plain range check in the table would fail here.
  const uint16_t unrouted[] = {0x0000, 0x0044, 0x0112, 0x0262, 0x02A5, 0x0F40, 0x3007, 0x3016, 0xFFFF};
  for (uint16_t w : unrouted) EXPECT_FALSE(SM_IsRoutedWord(w)) << std::hex << w;
}

TEST_F(DispatchTest, ThreadServesPostedCommandsInOrder) {
  StartEngine();
  ASSERT_TRUE(WaitUntil([] { return g_attaches.load() == 4; }));  // 3 callback threads + SM
  EXPECT_EQ(LogCount(mark_, "I/VUDA_VUDA : SMThread START\n"), 1);
  ASSERT_EQ(SM_PostInternal(VUDA_CMDERROR, 1), 0);
  ASSERT_EQ(SM_PostInternal(0x3007, 0), 0);
  ASSERT_EQ(SM_PostInternal(VUDA_CMDERROR, 2), 0);
  // Commands are served in posting order, so once the line for cmd 2 is there, the two before it
  // are done and the counts below need no wait.
  ASSERT_TRUE(WaitUntil([&] { return LogCount(mark_, "I/SM_VUDA : Msg : VUDA_CMDERROR : cmd 2\n") == 1; }));
  EXPECT_EQ(LogCount(mark_, "I/SM_VUDA : Msg : VUDA_CMDERROR : cmd 1\n"), 1);
  EXPECT_EQ(LogCount(mark_, kUnrecognized), 1);
  EXPECT_TRUE(WaitUntil([] { return CmdPool_InUse() == 0; }));
}

// The thread must never wait on its own queue for a slot: with every ring slot queued
// behind the command it is serving, a handler still gets a fresh slot for its event.
std::atomic<bool> g_gateOpen{false};
std::atomic<bool> g_inGate{false};
std::atomic<int> g_served{0};

// Takes the dispatcher's place. 0x0F41 blocks the state-machine thread until the gate opens, then
// asks for another slot on that same thread. Each command, held or not, adds one to g_served at
// its end.
int GateThenReport(SMParam *, CommandSlot *slot) {
  if (CmdSlot_Word(slot) == 0x0F41) {
    g_inGate = true;
    while (!g_gateOpen.load()) std::this_thread::yield();
    CommandSlot *event = SM_GetNextAvailableCmd();
    CmdSlot_SetEvent(event, 0x1100, 0x1160, 0, nullptr);
    CB_Post(VUDA_GetEventCB(), event);
  }
  g_served++;
  return 0;
}

TEST_F(DispatchTest, HandlerTakesAFreshSlotWhileTheRingIsFull) {
  g_gateOpen = false;
  g_inGate = false;
  g_served = 0;
  SM_SetDispatchForTest(GateThenReport);
  StartEngine();

  ASSERT_EQ(SM_PostInternal(0x0F41, 0), 0);  // slot 1, held in the handler
  ASSERT_TRUE(WaitUntil([] { return g_inGate.load(); }));
  // The held command keeps one slot, so kCmdPoolSlots - 1 more posts fill the ring. One more on
  // this thread would block for good, as the gate is still shut.
  for (int i = 0; i < kCmdPoolSlots - 1; i++) ASSERT_EQ(SM_PostInternal(VUDA_CMDERROR, i), 0);
  EXPECT_EQ(CmdPool_InUse(), kCmdPoolSlots);
  // One more producer waits for slot 1 of the next turn.
  std::thread late([] { EXPECT_EQ(SM_PostInternal(VUDA_CMDERROR, 999), 0); });
  // Without this wait the gate could open before the late producer meets the full ring, and its
  // blocking would go untested.
  ASSERT_TRUE(WaitUntil([] { return CmdPool_WaitCount() >= 1; }));

  // The gate opens before the join, because the late producer gets its slot only after the held
  // command is finished.
  g_gateOpen = true;
  late.join();
  // One held command, kCmdPoolSlots - 1 queued ones and the late one. The event goes to a callback
  // queue and is not counted.
  ASSERT_TRUE(WaitUntil([] { return g_served.load() == kCmdPoolSlots + 1; }));
  ASSERT_TRUE(WaitUntil([] { return g_recorder.size() == 1; }));
  EXPECT_EQ(g_recorder.events()[0].v1, 0x1160);
  EXPECT_TRUE(WaitUntil([] { return CmdPool_InUse() == 0; }));
}

}  // namespace
