/*
 * Checks how the bandwidth manager splits the video bitrate between a data-channel stream and a
 * share. The fixture records what reaches the allocator and pacing callbacks, and the tests
 * compare those lists, the return values and the last log line. The manager's state outlives a
 * single call, so table tests run SetUp again for each case.
 */
#include "vuda/codec/bwmanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/LogStore.h"

namespace {

// The callbacks capture nothing, so they reach the running fixture's vectors through these
// pointers.
std::vector<int> *g_Allocations;
std::vector<int> *g_Pacings;

std::string LastLine() {
  char line[kLogLineSize];
  // g_LogInd is the next index to be written, so the newest line is one before it.
  LogReadSlot(LogSlotOf(g_LogInd.load() - 1), line);
  return line;
}

class BwManager : public ::testing::Test {
 protected:
  std::vector<int> allocations, pacings;
  void SetUp() override {
    g_Allocations = &allocations;
    g_Pacings = &pacings;
    BWMGR_Init();
    BWMGR_DCAllocate(0, nullptr);
    // On a repeated SetUp the allocator is still installed, so stopping the stream may have
    // recorded an entry.
    allocations.clear();
    BWMGR_SetAllocator([](int bps) { g_Allocations->push_back(bps); });
  }
  void TearDown() override { BWMGR_SetAllocator(nullptr); }
  static void Pacing(int p) { g_Pacings->push_back(p); }
};

TEST_F(BwManager, DataChannelStreamTable) {
  // Pacing matches 1,000,000 / videoBps, truncated and kept within 1..5: 300,000 gives 3. The
  // reserve is half the video rate.
  struct Case {
    int videoBps;
    int reserve, pacing;
  } cases[] = {
      {300000, 150000, 3},   {100000, 50000, 5},     {50000, 25000, 5},  // capped at 5
      {1000000, 500000, 1},  {2000000, 1000000, 1},  // above 1 Mbit/s: every frame, and not "no stream"
      {250000, 125000, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.videoBps);
    SetUp();
    BWMGR_SetCurrentVideoBW(c.videoBps);
    EXPECT_EQ(BWMGR_DCAllocate(1, &BwManager::Pacing), c.pacing);
    EXPECT_EQ(allocations, std::vector<int>{c.reserve});
    EXPECT_EQ(LastLine(), "I/VIDEO_VUDA : [BWM] BWMGR_DCAllocate (1) :" + std::to_string(c.pacing) + " pkt\n");
    EXPECT_EQ(BWMGR_DCAllocate(0, nullptr), 0);
    EXPECT_EQ(allocations.back(), 0);
  }
}

TEST_F(BwManager, StreamFollowsTheVideoBandwidth) {
  EXPECT_EQ(BWMGR_DCAllocate(1, &BwManager::Pacing), 1);  // bandwidth unknown: nothing reserved
  EXPECT_TRUE(allocations.empty());
  BWMGR_SetCurrentVideoBW(300000);
  BWMGR_SetCurrentVideoBW(300000);  // same pacing: the callback is not told again
  BWMGR_SetCurrentVideoBW(2000000);
  BWMGR_SetCurrentVideoBW(2000000);
  // Zero adds neither a reservation nor a pacing call.
  BWMGR_SetCurrentVideoBW(0);
  BWMGR_SetCurrentVideoBW(100000);
  EXPECT_EQ(pacings, (std::vector<int>{3, 1, 5}));
  EXPECT_EQ(allocations, (std::vector<int>{150000, 150000, 1000000, 1000000, 50000}));
  // Stopped: the bandwidth no longer moves it.
  BWMGR_DCAllocate(0, nullptr);
  BWMGR_SetCurrentVideoBW(300000);
  EXPECT_EQ(BWMGR_GetPacing(), 0);
}

TEST_F(BwManager, ShareTable) {
  // The reserve is the request, capped at a quarter of the video rate; a zero result is still
  // reported.
  struct Case {
    int videoBps, request, reserve;
  } cases[] = {{1000000, 500000, 250000}, {1000000, 100000, 100000}, {0, 500000, 0}, {1000000, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    SetUp();
    BWMGR_SetCurrentVideoBW(c.videoBps);
    BWMGR_ShareAllocate(c.request);
    EXPECT_EQ(allocations, std::vector<int>{c.reserve});
    EXPECT_EQ(LastLine(), "I/VIDEO_VUDA : [BWM] BWMGR_ShareAllocate (" + std::to_string(c.request) + ") :" +
                              std::to_string(c.reserve) + " bps\n");
  }
}

TEST_F(BwManager, ShareReservationReplacesTheStreamsOne) {
  BWMGR_DCAllocate(1, &BwManager::Pacing);
  BWMGR_ShareAllocate(500000);
  allocations.clear();
  BWMGR_SetCurrentVideoBW(1000000);
  EXPECT_EQ(allocations, (std::vector<int>{500000, 250000}));  // the last one holds
}

}  // namespace
