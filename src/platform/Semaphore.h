// Counting semaphore with a timed wait on the steady clock.
// Stands in for the Mach semaphores the runtime's queues and timers were designed around:
// same counts, same wait/signal pairs, a wait that can end early when signalled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class Semaphore {
 public:
  enum class WaitResult { Signalled, TimedOut };

  explicit Semaphore(long initial = 0) : count_(initial) {}
  Semaphore(const Semaphore &) = delete;
  Semaphore &operator=(const Semaphore &) = delete;

  // Notifies under the lock: a waiter may destroy the semaphore as soon as its wait
  // returns, so nothing here may touch it after the lock is released.
  void signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cond_.notify_one();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }

  // Waits at most `timeout` (steady clock) for a count.
  WaitResult timedWait(std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, timeout, [this] { return count_ > 0; }))
      return WaitResult::TimedOut;
    --count_;
    return WaitResult::Signalled;
  }

  bool tryWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ <= 0) return false;
    --count_;
    return true;
  }

  long value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  long count_;
};

}  // namespace platform
