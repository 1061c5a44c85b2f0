// Inside the audio module: its serial queue, its flags, and the blocks (tests drive them
// with crafted buffer lists).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/AudioIO.h"

// A serial queue of delayed, cancellable tasks on a thread of its own. Time is the steady
// clock, or a manual clock that only advance() moves (tests).
class OxMediaAudioQueue {
 public:
  using Task = std::function<void()>;

  explicit OxMediaAudioQueue(const char *threadName);
  ~OxMediaAudioQueue();
  OxMediaAudioQueue(const OxMediaAudioQueue &) = delete;
  OxMediaAudioQueue &operator=(const OxMediaAudioQueue &) = delete;

  // Runs `task` on the queue's thread `delay` from now; returns its handle (never 0).
  uint64_t post(std::chrono::milliseconds delay, Task task);
  // A task that has not started yet will not run; one that ran or runs is not affected.
  void cancel(uint64_t handle);
  // Switches to the manual clock, starting at 0 (tests; before any task is posted).
  void useManualClock();
  // Manual clock: moves it on and returns once every task due by then has run (tasks that
  // those tasks post for the same moment included).
  void advance(std::chrono::milliseconds by);
  // Returns once every task due now has run.
  void drain();
  // Drops every task that has not started (tests).
  void clear();

 private:
  int64_t nowMs();  // mutex_ held
  void run();

  std::mutex mutex_;
  std::condition_variable cond_;
  std::condition_variable idle_;
  std::multimap<int64_t, std::pair<uint64_t, Task>> tasks_;  // due ms -> (handle, task)
  uint64_t nextHandle_ = 1;
  bool manual_ = false;
  int64_t manualMs_ = 0;
  bool running_ = false;  // a task runs now
  bool stop_ = false;
  std::chrono::steady_clock::time_point epoch_;
  std::thread thread_;
};

// The module's queue (created on first use, lives for the process).
OxMediaAudioQueue &OxMediaAudio_Queue();

// True while the graph is being built or rebuilt; device notices are dropped meanwhile.
extern std::atomic<bool> g_isStarting;
extern std::atomic<bool> g_isRestarting;

// The blocks, as the backend calls them.
void OxMediaAudio_CaptureBlock(uint32_t frames, const platform::AudioBufferList &list);
void OxMediaAudio_RenderBlock(bool *silence, uint32_t frames, platform::AudioBufferList &list);

// Total channels of a device in one scope; 0 for -1 or an unreadable configuration.
unsigned getDeviceChannelCount(int id, platform::AudioScope scope);

// Closes the audio and puts every static of the module back as at process start, the test
// loop included (tests only; nothing else runs).
void OxMediaAudio_ResetForTest();
