/*
 * Checks how processor load is worked out from tick counters, using a fake sampler whose counters
 * the test moves by hand. A sample compares the counters with the previous ones, publishes a load
 * in percent and feeds a running average, which cpuUsage reports as a fraction. The tests take
 * samples directly, except the last, where a background thread takes them. That thread shares the
 * fake machine with the test, so a mutex guards the counters, and teardown stops the thread before
 * removing the sampler.
 */
#include "platform_dependent/src/pluginmac/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

// A fake machine whose per-processor counters the test moves between samples.
struct FakeMachine {
  // Guards the counters and the thread set, which the load thread touches while the test changes
  // or reads them. The call count is atomic because the test polls it without the lock.
  std::mutex lock;
  PROC_CpuTicks_t ticks[4] = {};
  int cpus = 2;
  bool fail = false;
  std::atomic<int> calls{0};
  std::set<std::thread::id> threads;
};
FakeMachine *g_Fake = nullptr;

int FakeSampler(PROC_CpuTicks_t *out, int max) {
  std::lock_guard<std::mutex> l(g_Fake->lock);
  g_Fake->calls++;
  g_Fake->threads.insert(std::this_thread::get_id());
  if (g_Fake->fail) return -1;
  // Honours the caller's limit, so the copy cannot overrun the output array.
  const int n = g_Fake->cpus < max ? g_Fake->cpus : max;
  std::memcpy(out, g_Fake->ticks, sizeof(PROC_CpuTicks_t) * static_cast<size_t>(n));
  return n;
}

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Fake = &fake;
    PROC_SetTickSampler(FakeSampler);
    PROC_ResetForTest();
  }
  void TearDown() override {
    // The thread must be gone before g_Fake is cleared, since the sampler dereferences it.
    StopCPULoadThread();
    PROC_SetTickSampler(nullptr);
    g_Fake = nullptr;
  }
  // Moves every processor by `busy` user ticks and `idle` idle ticks.
  void Advance(uint64_t busy, uint64_t idle) {
    std::lock_guard<std::mutex> l(fake.lock);
    for (auto &t : fake.ticks) {
      t.user += busy;
      t.idle += idle;
    }
  }
  FakeMachine fake;
};

TEST_F(ProcessorTest, AverageReaches16480AfterSixteenFullSamples) {
  // 255 stands for no load measured yet; it cannot be confused with a real load, which is a
  // percentage.
  EXPECT_EQ(OxMedia_CPU_Load.load(), 255);
  EXPECT_EQ(OxMedia_CPU_Load_Avg.load(), 0);
  for (int i = 0; i < 16; ++i) {
    Advance(100, 0);
    PROC_SampleOnce();
  }
  EXPECT_EQ(OxMedia_CPU_Load.load(), 100);
  // The average lags behind the load: a steady 100 percent corresponds to 100 * 256 = 25600, and
  // sixteen samples reach 16480. Divided by 25600 that is the 0.64375 cpuUsage returns.
  EXPECT_EQ(OxMedia_CPU_Load_Avg.load(), 16480);
  float *p = nullptr;
  int count = 0;
  EXPECT_FLOAT_EQ(cpuUsage(&p, &count), 0.64375f);
  ASSERT_NE(p, nullptr);
  EXPECT_FLOAT_EQ(*p, 0.64375f);
  EXPECT_EQ(count, 1);
}

TEST_F(ProcessorTest, LoadFromTickDifferences) {
  const struct {
    const char *name;
    // The order is user, system, idle, nice. In the second case 10 + 20 + 10 = 40 of 80 ticks are
    // busy, giving 50. In the fourth the idle-less, tickless processor is ignored and 30 of 40
    // gives 75.
    PROC_CpuTicks_t step[2];  // per-processor movement since the previous sample
    int load;                 // expected; -1 = the sample is skipped
  } cases[] = {
      {"half busy", {{50, 0, 50, 0}, {50, 0, 50, 0}}, 50},
      {"user, system and nice are busy", {{10, 20, 40, 10}, {10, 20, 40, 10}}, 50},
      {"one busy one idle", {{100, 0, 0, 0}, {0, 0, 100, 0}}, 50},
      {"a processor without ticks is left out", {{0, 0, 0, 0}, {30, 0, 10, 0}}, 75},
      {"no ticks anywhere: skipped", {{0, 0, 0, 0}, {0, 0, 0, 0}}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PROC_ResetForTest();
    // The counters keep growing from case to case, so this sample sets the baseline and the next
    // one sees just this case's step.
    PROC_SampleOnce();  // first sample: raw counts
    const int before = OxMedia_CPU_Load.load();
    const int avgBefore = OxMedia_CPU_Load_Avg.load();
    {
      std::lock_guard<std::mutex> l(fake.lock);
      for (int i = 0; i < 2; ++i) {
        fake.ticks[i].user += c.step[i].user;
        fake.ticks[i].system += c.step[i].system;
        fake.ticks[i].idle += c.step[i].idle;
        fake.ticks[i].nice += c.step[i].nice;
      }
    }
    PROC_SampleOnce();
    // A skipped sample must leave the average alone too, not count as zero load.
    if (c.load < 0) {
      EXPECT_EQ(OxMedia_CPU_Load.load(), before);
      EXPECT_EQ(OxMedia_CPU_Load_Avg.load(), avgBefore);
    } else {
      EXPECT_EQ(OxMedia_CPU_Load.load(), c.load);
    }
  }
}

TEST_F(ProcessorTest, FailedSampleChangesNothing) {
  fake.fail = true;
  PROC_SampleOnce();
  EXPECT_EQ(OxMedia_CPU_Load.load(), 255);
  EXPECT_EQ(OxMedia_CPU_Load_Avg.load(), 0);
}

TEST_F(ProcessorTest, ParsesProcStat) {
  const char text[] =
      "cpu  10 1 5 100 4 1 1 0 0 0\n"
      "cpu0 6 1 3 40 2 1 0 0 0 0\n"
      "cpu1 4 0 2 60 2 0 1 0 0 0\n"
      "intr 12345\n"
      "ctxt 999\n";
  PROC_CpuTicks_t t[4];
  // The summary line "cpu" is not counted as a processor, so two numbered lines give 2.
  ASSERT_EQ(PROC_ParseProcStat(text, t, 4), 2);
  EXPECT_EQ(t[0].user, 6u);
  EXPECT_EQ(t[0].nice, 1u);
  EXPECT_EQ(t[0].system, 4u);  // system + irq + softirq
  EXPECT_EQ(t[0].idle, 42u);   // idle + iowait
  EXPECT_EQ(t[1].system, 3u);
  EXPECT_EQ(PROC_ParseProcStat(text, t, 1), 1);
  // Text without a processor line is an error, not a machine with zero processors.
  EXPECT_EQ(PROC_ParseProcStat("intr 1\n", t, 4), -1);
  EXPECT_EQ(PROC_ParseProcStat("", t, 4), -1);
  // Reads the running system's own counters, so this check needs a Linux /proc.
  EXPECT_GT(PROC_ReadProcStat(t, 4), 0);
}

TEST_F(ProcessorTest, ThreadStartsOnceSamplesAndStops) {
  // Ticks are moved before the thread starts, so its first sample reads 100 percent busy. Later
  // samples see no movement and are skipped, which keeps the load at 100.
  Advance(100, 0);
  ASSERT_EQ(StartCPULoadThread(), 0);
  // A second start reports success but must not create another thread; the set of thread ids
  // checked below must hold one entry.
  ASSERT_EQ(StartCPULoadThread(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake.calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(fake.calls.load(), 0);
  // The reader on another thread sees a whole value.
  while (OxMedia_CPU_Load.load() == 255 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(OxMedia_CPU_Load.load(), 100);
  EXPECT_GT(cpuUsage(nullptr, nullptr), 0.0f);

  StopCPULoadThread();
  // Read after the stop has returned: the count must not move again, which shows the thread has
  // finished.
  const int calls = fake.calls.load();
  StopCPULoadThread();  // harmless when stopped
  {
    std::lock_guard<std::mutex> l(fake.lock);
    EXPECT_EQ(fake.threads.size(), 1u);
  }
  EXPECT_EQ(fake.calls.load(), calls);

  // It starts again after a stop.
  ASSERT_EQ(StartCPULoadThread(), 0);
  StopCPULoadThread();
}

}  // namespace
