/*
 * Passes injected notices one at a time from a calling thread to a handler on a worker thread.
 * deliver() fills a single slot guarded by mutex_ and waits until run() has called the handler and
 * raised the delivered count. One condition variable serves both directions, so each wait rechecks
 * its own predicate.
 */
#include "platform/PowerEvents.h"

#include "platform/Thread.h"

namespace platform {

TestPowerEventSource::~TestPowerEventSource() { stop(); }

bool TestPowerEventSource::start(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ || failRegistration_ || !handler) return false;
  handler_ = std::move(handler);
  running_ = true;
  stopping_ = false;
  thread_ = StartNamedThread("PowerTest", [this] { run(); });
  return true;
}

void TestPowerEventSource::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    stopping_ = true;
  }
  // The lock is released before the join because run() must take mutex_ again to see stopping_ and
  // leave.
  cond_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  handler_ = nullptr;
}

bool TestPowerEventSource::deliver(PowerNotice notice, uintptr_t argument) {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return !pending_ || stopping_ || !running_; });
  if (!running_ || stopping_) return false;
  notice_ = notice;
  argument_ = argument;
  pending_ = true;
  const uint64_t mine = delivered_ + 1;
  cond_.notify_all();
  cond_.wait(lock, [&] { return delivered_ >= mine || stopping_; });
  return delivered_ >= mine;
}

void TestPowerEventSource::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cond_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) break;
    const PowerNotice notice = notice_;
    const uintptr_t argument = argument_;
    // The handler runs unlocked but with pending_ still set, so another deliver() waits its turn.
    lock.unlock();
    handler_(notice, argument);
    lock.lock();
    pending_ = false;
    ++delivered_;
    cond_.notify_all();
  }
  pending_ = false;
  cond_.notify_all();
}

}  // namespace platform
