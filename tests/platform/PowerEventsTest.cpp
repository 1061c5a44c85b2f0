/*
 * Drives the test power event source through deliver() and checks what its handler saw. A
 * Collector supplies a handler that records each notice with its argument and the name of the
 * thread it ran on. The checks read that record as soon as deliver() returns, so they hold only if
 * deliver() waits for the handler to finish. Further tests cover a failed registration, several
 * posters at once and a stop() that races a poster.
 */
#include "platform/PowerEvents.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

using platform::PowerNotice;

namespace {

struct Delivered {
  PowerNotice notice;
  uintptr_t argument;
  std::string thread;
  bool operator==(const Delivered &o) const {
    return notice == o.notice && argument == o.argument && thread == o.thread;
  }
};

class Collector {
 public:
  platform::PowerEventSource::Handler handler() {
    // The lambda keeps a bare `this`, so it must not be called once the Collector is gone. The
    // lock covers handler calls on the source's thread against seen() on the test's thread.
    return [this](PowerNotice n, uintptr_t a) {
      // Linux thread names take at most 16 bytes with the terminator; a smaller buffer would make
      // the call fail.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> g(mutex_);
      seen_.push_back({n, a, name});
    };
  }
  std::vector<Delivered> seen() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Delivered> seen_;
};

TEST(TestPowerEventSource, DeliversInOrderOnItsOwnThread) {
  platform::TestPowerEventSource source;
  Collector c;
  EXPECT_FALSE(source.deliver(PowerNotice::WillSleep));  // not started
  ASSERT_TRUE(source.start(c.handler()));
  EXPECT_FALSE(source.start(c.handler()));  // once
  EXPECT_TRUE(source.deliver(PowerNotice::CanSleep, 7));
  EXPECT_TRUE(source.deliver(PowerNotice::WillSleep, 8));
  EXPECT_TRUE(source.deliver(PowerNotice::HasPoweredOn));
  // The third delivery passed no argument, so the handler must see 0.
  const std::vector<Delivered> want = {{PowerNotice::CanSleep, 7, "PowerTest"},
                                       {PowerNotice::WillSleep, 8, "PowerTest"},
                                       {PowerNotice::HasPoweredOn, 0, "PowerTest"}};
  EXPECT_EQ(c.seen(), want);

  source.stop();
  // A second stop() must do nothing.
  source.stop();
  EXPECT_FALSE(source.deliver(PowerNotice::WillSleep));
  EXPECT_EQ(c.seen().size(), 3u);
}

TEST(TestPowerEventSource, FailedRegistrationStaysSilent) {
  platform::TestPowerEventSource source;
  source.failRegistration();
  Collector c;
  EXPECT_FALSE(source.start(c.handler()));
  EXPECT_FALSE(source.deliver(PowerNotice::WillSleep));
  EXPECT_TRUE(c.seen().empty());
}

TEST(TestPowerEventSource, ConcurrentDeliveriesRunOneAtATime) {
  platform::TestPowerEventSource source;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
  ASSERT_TRUE(source.start([&](PowerNotice, uintptr_t) {
    // fetch_add returns the value before the addition: 0 for a lone call, 1 or more when another
    // call is still inside.
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::yield();
    inside.fetch_sub(1);
    calls.fetch_add(1);
  }));
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(source.deliver(PowerNotice::WillSleep));
    });
  for (auto &t : posters) t.join();
  // 4 posters times 50 notices.
  EXPECT_EQ(calls.load(), 200);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(TestPowerEventSource, StopWhileAnotherThreadDelivers) {
  // A deliver() racing stop() either ran its handler or returns false; none runs after.
  for (int round = 0; round < 20; ++round) {
    platform::TestPowerEventSource source;
    std::atomic<bool> stopped{false};
    std::atomic<int> lateCalls{0};
    ASSERT_TRUE(source.start([&](PowerNotice, uintptr_t) {
      if (stopped.load()) lateCalls.fetch_add(1);
    }));
    std::thread poster([&] {
      // Ends only when deliver() returns false, which needs the stop() below.
      while (source.deliver(PowerNotice::HasPoweredOn)) {
      }
    });
    std::this_thread::yield();
    source.stop();
    // Set only after stop() has returned, so a handler call that reads true ran too late.
    stopped.store(true);
    poster.join();
    EXPECT_EQ(lateCalls.load(), 0);
  }
}

}  // namespace
