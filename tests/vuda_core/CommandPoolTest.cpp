#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "vuda/internal/command_pool.h"

namespace {

class CommandPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { CmdPool_ResetForTest(); }
  void TearDown() override { CmdPool_ResetForTest(); }

  // Takes a whole turn of the ring and gives back every slot but slot 1, so the next take
  // must wait for slot 1 although 511 others are free.
  std::vector<CommandSlot *> TakeTurnKeepingSlotOne() {
    std::vector<CommandSlot *> taken;
    for (int i = 0; i < kCmdPoolSlots; i++) taken.push_back(SM_GetNextAvailableCmd());
    for (int i = 1; i < kCmdPoolSlots; i++) SM_CheckUnlockCmdPool(taken[i], CMD_TAKEN);
    return taken;
  }
};

TEST_F(CommandPoolTest, RingOrderStartsAtSlotOneAndWraps) {
  CommandSlot *first = SM_GetNextAvailableCmd();
  EXPECT_EQ(CmdPool_IndexOf(first), 1);
  EXPECT_EQ(CmdPool_Flags(first), CMD_TAKEN);
  for (int i = 2; i < kCmdPoolSlots; i++) SM_GetNextAvailableCmd();
  EXPECT_EQ(CmdPool_IndexOf(SM_GetNextAvailableCmd()), 0);
  EXPECT_EQ(CmdPool_InUse(), kCmdPoolSlots);
}

TEST_F(CommandPoolTest, TakeWaitsForItsOwnSlotEvenWhenOthersAreFree) {
  std::vector<CommandSlot *> taken = TakeTurnKeepingSlotOne();
  ASSERT_EQ(CmdPool_IndexOf(taken[0]), 1);

  std::atomic<CommandSlot *> got{nullptr};
  std::thread taker([&] { got = SM_GetNextAvailableCmd(); });
  ASSERT_TRUE(WaitUntil([] { return CmdPool_WaitCount() >= 1; }));
  EXPECT_EQ(got.load(), nullptr);

  // A release of some other slot wakes the taker, which goes back to waiting for slot 1.
  SM_CheckUnlockCmdPool(taken[7], CMD_TAKEN);
  ASSERT_TRUE(WaitUntil([] { return CmdPool_WaitCount() >= 2; }));
  EXPECT_EQ(got.load(), nullptr);

  SM_CheckUnlockCmdPool(taken[0], CMD_TAKEN);
  taker.join();
  EXPECT_EQ(got.load(), taken[0]);
}

// A slot handed on to a callback thread is reused only after both holders released it.
TEST_F(CommandPoolTest, SlotHeldByTwoThreadsIsFreedByTheLastInEitherOrder) {
  struct Case {
    const char *name;
    uint8_t firstRelease;
    uint8_t secondRelease;
  };
  const Case cases[] = {
      {"state-machine thread first", CMD_TAKEN | CMD_QUEUED, CMD_CALLBACK | CMD_TAKEN},
      {"callback thread first", CMD_CALLBACK | CMD_TAKEN, CMD_TAKEN | CMD_QUEUED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CmdPool_ResetForTest();
    std::vector<CommandSlot *> taken = TakeTurnKeepingSlotOne();
    CommandSlot *shared = taken[0];
    CmdPool_SetFlags(shared, CMD_QUEUED | CMD_CALLBACK);

    std::atomic<CommandSlot *> got{nullptr};
    std::thread taker([&] { got = SM_GetNextAvailableCmd(); });
    ASSERT_TRUE(WaitUntil([] { return CmdPool_WaitCount() >= 1; }));

    SM_CheckUnlockCmdPool(shared, c.firstRelease);
    EXPECT_NE(CmdPool_Flags(shared), 0);  // still held: the taker is not even woken
    EXPECT_EQ(got.load(), nullptr);

    SM_CheckUnlockCmdPool(shared, c.secondRelease);
    taker.join();
    EXPECT_EQ(got.load(), shared);
    EXPECT_EQ(CmdPool_Flags(shared), CMD_TAKEN);
  }
}

// The take of a thread its owner may join: it takes a free slot as any take does, and a
// wait for a busy one ends with nothing once the owner stops it; the ring goes on past it.
TEST_F(CommandPoolTest, TakeWhileRunningGivesUpWhenStoppedInsteadOfWaiting) {
  std::atomic<int> run{1};
  CommandSlot *first = SM_GetNextAvailableCmdWhile(&run);
  EXPECT_EQ(CmdPool_IndexOf(first), 1);
  EXPECT_EQ(CmdPool_Flags(first), CMD_TAKEN);

  CmdPool_ResetForTest();
  std::vector<CommandSlot *> taken = TakeTurnKeepingSlotOne();
  std::atomic<bool> returned{false};
  CommandSlot *got = first;
  std::thread taker([&] {
    got = SM_GetNextAvailableCmdWhile(&run);
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([] { return CmdPool_WaitCount() >= 1; }));
  EXPECT_FALSE(returned.load());
  run = 0;
  CmdPool_WakeTakers();
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(3000)));
  taker.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(CmdPool_Flags(taken[0]), CMD_TAKEN);  // still its holder's
  EXPECT_EQ(CmdPool_IndexOf(SM_GetNextAvailableCmd()), 2);
  // Stopped before any wait: a busy slot is not waited for at all.
  SM_CheckUnlockCmdPool(taken[0], CMD_TAKEN);
  CmdPool_ResetForTest();
  TakeTurnKeepingSlotOne();
  EXPECT_EQ(SM_GetNextAvailableCmdWhile(&run), nullptr);
}

TEST_F(CommandPoolTest, AccessorsReadUnalignedFieldsBack) {
  CommandSlot *s = SM_GetNextAvailableCmd();  // slot 1: its body starts at an odd address
  char text[] = "t";
  int data = 0;
  CmdSlot_SetWord(s, 0x3004);
  CmdSlot_SetRPDC(s, 0x2060, -7, 3, 12, text, 99, &data);
  EXPECT_EQ(CmdSlot_Word(s), 0x3004);
  EXPECT_EQ(CmdSlot_GetI32(s, RPDC_OFF_CODE), 0x2060);
  EXPECT_EQ(CmdSlot_GetI32(s, RPDC_OFF_VALUE), -7);
  EXPECT_EQ(CmdSlot_GetI32(s, RPDC_OFF_STATUS), 3);
  EXPECT_EQ(CmdSlot_GetI32(s, RPDC_OFF_PARAM), 12);
  EXPECT_EQ(CmdSlot_GetPtr(s, RPDC_OFF_TEXT), text);
  EXPECT_EQ(CmdSlot_GetI32(s, RPDC_OFF_LEN), 99);
  EXPECT_EQ(CmdSlot_GetPtr(s, RPDC_OFF_DATA), &data);
  // The flag byte sits right after the body and is untouched by body writes.
  EXPECT_EQ(CmdPool_Flags(s), CMD_TAKEN);
}

TEST_F(CommandPoolTest, ReserveServesOnlyTheMarkedThread) {
  std::atomic<int> index{-1};
  std::thread marked([&] {
    CmdPool_UseReserveOnThisThread(true);
    index = CmdPool_IndexOf(SM_GetNextAvailableCmd());
  });
  marked.join();
  EXPECT_GE(index.load(), kCmdPoolSlots);
  EXPECT_EQ(CmdPool_IndexOf(SM_GetNextAvailableCmd()), 1);  // the ring did not move
}

}  // namespace
