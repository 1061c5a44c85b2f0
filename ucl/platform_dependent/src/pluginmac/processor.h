// Processor load of the machine, sampled once a second by the CPU-load thread from the
// per-processor tick counters. The bandwidth statistics read it through cpuUsage.
#pragma once

#include <atomic>
#include <cstdint>

// Per-processor tick counters since boot.
struct PROC_CpuTicks_t {
  uint64_t user;
  uint64_t system;
  uint64_t idle;
  uint64_t nice;
};

constexpr int PROC_MAX_CPUS = 256;

// Fills up to `max` entries; returns the number of processors, or -1 when the counters
// cannot be read.
typedef int (*PROC_TickSampler_t)(PROC_CpuTicks_t *ticks, int max);

// The system's counters (/proc/stat).
int PROC_ReadProcStat(PROC_CpuTicks_t *ticks, int max);
// Parses the text of /proc/stat (the "cpuN" lines); same result as PROC_ReadProcStat.
int PROC_ParseProcStat(const char *text, PROC_CpuTicks_t *ticks, int max);

// NULL restores PROC_ReadProcStat. Set while the thread is stopped.
void PROC_SetTickSampler(PROC_TickSampler_t sampler);

// Last sampled load in percent (255 before the first sample), and the smoothed load in
// 1/256 percent. Written by the CPU-load thread only, read from any thread.
extern std::atomic<int> OxMedia_CPU_Load;
extern std::atomic<int> OxMedia_CPU_Load_Avg;

// 0 when started or already running; -1 when the thread cannot start.
int StartCPULoadThread(void);
void StopCPULoadThread(void);

// The smoothed load as a fraction 0..1, in a static float whose address goes to `out`;
// `count` gets 1. Returns the value.
float cpuUsage(float **out, int *count);

// One sampling step of the thread (tests drive it directly). Processors whose ticks did
// not move since the previous sample are left out; when none moved, the sample is skipped.
void PROC_SampleOnce(void);
// Back to the state before the first sample (tests).
void PROC_ResetForTest(void);
