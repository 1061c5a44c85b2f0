/*
 * Turns cumulative per-processor tick counts into a machine-wide load percentage and a smoothed
 * value. A background thread, woken about once a second, has the sampler fill an array of ticks,
 * compares it with the previous array and publishes both results through atomics, which cpuUsage
 * reads without a lock. The previous sample is plain data, so only one thread may sample at a
 * time. Start and stop serialise on one mutex, and stop joins the thread before it frees the
 * semaphore.
 */
#include "platform_dependent/src/pluginmac/processor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/Semaphore.h"
#include "platform/Thread.h"

std::atomic<int> OxMedia_CPU_Load{255};
std::atomic<int> OxMedia_CPU_Load_Avg{0};

namespace {

std::atomic<PROC_TickSampler_t> g_Sampler{PROC_ReadProcStat};

PROC_CpuTicks_t g_Prev[PROC_MAX_CPUS];
int g_PrevCount = 0;  // 0: no previous sample

std::mutex g_ThreadLock;  // start and stop
bool g_Enabled = false;
std::atomic<bool> g_Run{false};
pthread_t g_Thread;
platform::Semaphore *g_StopSem = nullptr;

float g_Usage = 0.0f;

void *CpuLoadThread(void *) {
  OxMedia_CPU_Load.store(255, std::memory_order_relaxed);
  OxMedia_CPU_Load_Avg.store(0, std::memory_order_relaxed);
  // Forgetting the old sample on a restart keeps the stopped period out of the first difference;
  // that first sample uses the raw counts instead.
  g_PrevCount = 0;
  while (g_Run.load(std::memory_order_acquire)) {
    PROC_SampleOnce();
    g_StopSem->timedWait(std::chrono::seconds(1));
  }
  return nullptr;
}

}  // namespace

int PROC_ParseProcStat(const char *text, PROC_CpuTicks_t *ticks, int max) {
  int n = 0;
  const char *p = text;
  while (p && *p && n < max) {
    unsigned idx;
    unsigned long long user, nice, system, idle, iowait = 0, irq = 0, softirq = 0;
    // Only the "cpuN" lines: the aggregate "cpu " line has no index.
    const bool perCpu = std::strncmp(p, "cpu", 3) == 0 && p[3] >= '0' && p[3] <= '9';
    const int got = !perCpu ? 0 : std::sscanf(p, "cpu%u %llu %llu %llu %llu %llu %llu %llu", &idx, &user, &nice, &system, &idle,
                                &iowait, &irq, &softirq);
    // Five conversions mean the index, user, nice, system and idle were read; the three later
    // fields stay 0 when the line lacks them.
    if (got >= 5) {
      // Time waiting for I/O is idle time; interrupt service is system time.
      ticks[n].user = user;
      ticks[n].nice = nice;
      ticks[n].system = system + irq + softirq;
      ticks[n].idle = idle + iowait;
      ++n;
    }
    p = std::strchr(p, '\n');
    if (p) ++p;
  }
  return n > 0 ? n : -1;
}

int PROC_ReadProcStat(PROC_CpuTicks_t *ticks, int max) {
  FILE *f = std::fopen("/proc/stat", "re");
  if (!f) return -1;
  char buf[65536];
  const size_t got = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[got] = '\0';
  return PROC_ParseProcStat(buf, ticks, max);
}

void PROC_SetTickSampler(PROC_TickSampler_t sampler) {
  g_Sampler.store(sampler ? sampler : PROC_ReadProcStat, std::memory_order_release);
}

void PROC_SampleOnce(void) {
  PROC_CpuTicks_t cur[PROC_MAX_CPUS];
  const int n = g_Sampler.load(std::memory_order_acquire)(cur, PROC_MAX_CPUS);
  // A failed read keeps the previous sample and the published loads as they were.
  if (n <= 0) return;
  // A changed processor count makes the previous sample meaningless: use the raw counts.
  const bool havePrev = (g_PrevCount == n);
  float sum = 0.0f;
  int counted = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t busy = cur[i].user + cur[i].system + cur[i].nice;
    uint64_t idle = cur[i].idle;
    if (havePrev) {
      const uint64_t pbusy = g_Prev[i].user + g_Prev[i].system + g_Prev[i].nice;
      // A counter that went backwards counts as no progress, since the unsigned subtraction would
      // otherwise wrap to a huge value.
      busy = busy >= pbusy ? busy - pbusy : 0;
      idle = idle >= g_Prev[i].idle ? idle - g_Prev[i].idle : 0;
    }
    if (busy + idle == 0) continue;  // no tick since the last sample: nothing to divide
    sum += static_cast<float>(busy) / static_cast<float>(busy + idle);
    ++counted;
  }
  std::memcpy(g_Prev, cur, sizeof(PROC_CpuTicks_t) * static_cast<size_t>(n));
  g_PrevCount = n;
  if (counted == 0) return;
  // Each counted processor weighs the same: shares of 0.30 and 0.50 sum to 0.80, and 0.80 * 100 /
  // 2 gives 40.
  const int load = static_cast<int>(sum * 100.0f / static_cast<float>(counted));
  OxMedia_CPU_Load.store(load, std::memory_order_relaxed);
  const int avg = OxMedia_CPU_Load_Avg.load(std::memory_order_relaxed);
  // Moves one sixteenth of the way to the new load: from 0, a load of 80 gives 20480 / 16 = 1280,
  // or 5 percent. Integer division stops the approach once the gap is below 16.
  OxMedia_CPU_Load_Avg.store(avg + (static_cast<int8_t>(load) * 256 - avg) / 16, std::memory_order_relaxed);
}

void PROC_ResetForTest(void) {
  OxMedia_CPU_Load.store(255);
  OxMedia_CPU_Load_Avg.store(0);
  g_PrevCount = 0;
}

int StartCPULoadThread(void) {
  std::lock_guard<std::mutex> lock(g_ThreadLock);
  if (g_Enabled) return 0;
  g_StopSem = new (std::nothrow) platform::Semaphore(0);
  if (!g_StopSem) return -1;
  OxMedia_CPU_Load.store(255);
  OxMedia_CPU_Load_Avg.store(0);
  // Must be set before the thread exists, or its loop could end at once.
  g_Run.store(true, std::memory_order_release);
  if (platform::StartNamedPthread(&g_Thread, "CPULoad", CpuLoadThread, nullptr) != 0) {
    g_Run.store(false);
    delete g_StopSem;
    g_StopSem = nullptr;
    return -1;
  }
  g_Enabled = true;
  return 0;
}

void StopCPULoadThread(void) {
  std::lock_guard<std::mutex> lock(g_ThreadLock);
  if (!g_Enabled) return;
  g_Enabled = false;
  g_Run.store(false, std::memory_order_release);
  // Cuts the one-second wait short; the flag is already cleared, so the woken thread leaves its
  // loop.
  g_StopSem->signal();
  pthread_join(g_Thread, nullptr);
  delete g_StopSem;
  g_StopSem = nullptr;
}

float cpuUsage(float **out, int *count) {
  // 25600 is 100 percent in 1/256 units, so 1280 gives 0.05.
  g_Usage = static_cast<float>(OxMedia_CPU_Load_Avg.load(std::memory_order_relaxed)) / 25600.0f;
  if (out) *out = &g_Usage;
  if (count) *count = 1;
  return g_Usage;
}
