/*
 * Runs posted tasks one at a time on a dedicated thread, in order of due time. post() files a task
 * under its due time and wakes the thread, which sleeps until the earliest one is due, takes it
 * out and runs it unlocked. mutex_ guards all shared state, cond_ wakes the thread, and idle_
 * wakes drain() and advance() when nothing due is left. Those two must not be called from a task,
 * since they wait for that task to end.
 */
#include "media/OxMediaAudioInternal.h"

#include <algorithm>

#include "platform/Thread.h"

OxMediaAudioQueue::OxMediaAudioQueue(const char *threadName)
    : epoch_(std::chrono::steady_clock::now()) {
  thread_ = platform::StartNamedThread(threadName, [this] { run(); });
}

OxMediaAudioQueue::~OxMediaAudioQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    cond_.notify_all();
  }
  thread_.join();
}

int64_t OxMediaAudioQueue::nowMs() {
  if (manual_) return manualMs_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               epoch_)
      .count();
}

uint64_t OxMediaAudioQueue::post(std::chrono::milliseconds delay, Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t handle = nextHandle_++;
  // Tasks with equal due times run in posting order, because a multimap inserts equal keys after
  // the existing ones.
  tasks_.emplace(nowMs() + delay.count(), std::make_pair(handle, std::move(task)));
  cond_.notify_all();
  return handle;
}

void OxMediaAudioQueue::cancel(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->second.first == handle) {
      tasks_.erase(it);
      break;
    }
  }
  idle_.notify_all();
}

void OxMediaAudioQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.clear();
  idle_.notify_all();
}

void OxMediaAudioQueue::useManualClock() {
  std::lock_guard<std::mutex> lock(mutex_);
  manual_ = true;
  manualMs_ = 0;
  cond_.notify_all();
}

void OxMediaAudioQueue::advance(std::chrono::milliseconds by) {
  // Step from one due time to the next, so that a task posted by another one runs at its
  // own due time, measured from when its poster ran.
  drain();
  int64_t target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = manualMs_ + by.count();
  }
  // With tasks at 30 and 200, advance(100) from 0 stops at 30, then at 100, and leaves the second
  // pending.
  for (;;) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      int64_t next = tasks_.empty() ? target + 1 : tasks_.begin()->first;
      last = next > target;
      manualMs_ = last ? target : std::max(manualMs_, next);
      cond_.notify_all();
    }
    drain();
    if (last) return;
  }
}

void OxMediaAudioQueue::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] {
    return !running_ && (tasks_.empty() || tasks_.begin()->first > nowMs());
  });
}

void OxMediaAudioQueue::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (tasks_.empty()) {
      idle_.notify_all();
      cond_.wait(lock);
      continue;
    }
    int64_t due = tasks_.begin()->first;
    int64_t now = nowMs();
    if (due > now) {
      idle_.notify_all();
      if (manual_)
        cond_.wait(lock);
      else
        cond_.wait_for(lock, std::chrono::milliseconds(due - now));
      continue;
    }
    Task task = std::move(tasks_.begin()->second.second);
    tasks_.erase(tasks_.begin());
    running_ = true;
    lock.unlock();
    task();
    // Destroys the captures while unlocked, so their destructors may use the queue, and before
    // drain() can see the task as finished.
    task = nullptr;
    lock.lock();
    running_ = false;
  }
  idle_.notify_all();
}
