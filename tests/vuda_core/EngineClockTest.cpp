/*
 * Checks the engine's clock in its two modes: set by hand, where time stands still between calls,
 * and following the system. The fixture returns to the system clock after each test, because the
 * mode is global and would carry over into the next one.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "vuda/internal/engine_clock.h"
#include "vuda/internal/vuda_timesrc.h"

namespace {

class EngineClockTest : public ::testing::Test {
 protected:
  void TearDown() override { EngineClock_UseSystem(); }
};

TEST_F(EngineClockTest, FakeTimeMovesOnlyWhenTold) {
  EngineClock_SetMs(5000);
  EXPECT_EQ(CurrentTimeMs(), 5000u);
  EXPECT_EQ(CurrentTimeMs(), 5000u);
  EngineClock_AdvanceMs(250);
  EXPECT_EQ(CurrentTimeMs64(), 5250u);
  // 5250 ms plus 1500 us is 5251.5 ms; the millisecond reading drops the fraction.
  EngineClock_AdvanceUs(1500);
  EXPECT_EQ(CurrentTimeUs(), 5251500u);
  EXPECT_EQ(CurrentTimeMs(), 5251u);
}

TEST_F(EngineClockTest, MillisecondsWrapAt32Bits) {
  const uint64_t ms = (uint64_t{1} << 32) + 7;
  EngineClock_SetMs(ms);
  EXPECT_EQ(CurrentTimeMs(), 7u);
  EXPECT_EQ(CurrentTimeMs64(), ms);
  // Differences across the wrap still come out right in 32-bit arithmetic.
  EngineClock_SetMs((uint64_t{1} << 32) - 100);
  uint32_t before = CurrentTimeMs();
  EngineClock_AdvanceMs(300);
  // The two readings are 4294967196 and 200; unsigned subtraction wraps and gives 300.
  EXPECT_EQ(CurrentTimeMs() - before, 300u);
}

TEST_F(EngineClockTest, SystemClockIsTheWallClock) {
  // Set by hand first, so that the test fails if EngineClock_UseSystem does nothing.
  EngineClock_SetMs(1);
  EngineClock_UseSystem();
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  EXPECT_NEAR(static_cast<double>(CurrentTimeMs64()), static_cast<double>(now), 5000.0);
}

TEST_F(EngineClockTest, AdvanceFromTheSystemClockStartsAtNow) {
  const uint64_t before = CurrentTimeMs64();
  EngineClock_AdvanceMs(60000);
  EXPECT_GE(CurrentTimeMs64(), before + 60000);
  // Leaves five seconds of slack for a slow run between the readings.
  EXPECT_LT(CurrentTimeMs64(), before + 65000);
}

}  // namespace

namespace {

// The primitives' time readings (media log, token, connection record) follow this clock.
TEST_F(EngineClockTest, PrimitivesReadTheEngineClock) {
  EngineClock_SetMs(86400000 + 17);
  EXPECT_EQ(VUDA_TimeWallMs(), 86400017u);
  EXPECT_EQ(VUDA_TimeNowMs(), 86400017u);
}

}  // namespace
