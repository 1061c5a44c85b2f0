// The runtime's hot paths beside their plain baselines, in the same run:
// - one log line against a bare bounded snprintf of the same text;
// - a post plus its dispatch on the engine thread against a mutex + condition-variable queue
//   with one consumer thread, both copying the same payload into a fixed slot; the queue once
//   bare and once writing the two log-store lines a message costs the engine (the post's
//   line and the dispatch's), the like-for-like baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"

namespace {

constexpr const char kLine[] = "INFO_OXAN : Oxbo_SendMessage Dest:%d, Mess:%d (in:%d,out:%d)\n";

void BM_LogLine(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    LogWrite(kLine, 2, 101, i & 1023, (i + 7) & 1023);
    ++i;
  }
}
BENCHMARK(BM_LogLine);

void BM_BareSnprintf(benchmark::State &state) {
  static char line[kLogLineSize];
  int i = 0;
  for (auto _ : state) {
    std::snprintf(line, sizeof line, kLine, 2, 101, i & 1023, (i + 7) & 1023);
    benchmark::DoNotOptimize(line);
    ++i;
  }
}
BENCHMARK(BM_BareSnprintf);

constexpr int kPayload = 64;
// Posts run ahead of the handler by at most this many messages (the rings hold 1023).
constexpr int kWindow = 512;

class CountingSM : public SM {
 public:
  CountingSM() : SM(0) {}
  int message(int msg, void *payload) override {
    if (msg == MSG_OXGUI_PIPONOFF) {
      benchmark::DoNotOptimize(payload);
      handled.fetch_add(1, std::memory_order_release);
    }
    return 0;
  }
  std::atomic<long> handled{0};
};

void WaitHandled(const std::atomic<long> &handled, long upto) {
  while (handled.load(std::memory_order_acquire) < upto) std::this_thread::yield();
}

void BM_EnginePostDispatch(benchmark::State &state) {
  CountingSM gsm;
  OxboEngineInit(&gsm);
  unsigned char payload[kPayload] = {1, 2, 3};
  long posted = 0;
  for (auto _ : state) {
    if (posted - gsm.handled.load(std::memory_order_acquire) >= kWindow) WaitHandled(gsm.handled, posted - kWindow / 2);
    if (Oxbo_SendMessage(SM_ID_GSM, MSG_OXGUI_PIPONOFF, payload, kPayload) == 0) ++posted;
  }
  WaitHandled(gsm.handled, posted);
  OxboEngineClose();
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_EnginePostDispatch)->UseRealTime();

// The plain baseline: a bounded queue of fixed slots under one mutex, one consumer thread.
class CvQueue {
 public:
  struct Slot {
    int dest;
    int message;
    int length;
    unsigned char payload[OXBO_MAX_PAYLOAD];
  };

  explicit CvQueue(bool logged) : logged_(logged), slots_(OXBO_MQ_SLOTS) {}

  bool post(int dest, int message, const void *payload, int length) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ == OXBO_MQ_SLOTS) return false;
    Slot &s = slots_[(head_ + count_) % OXBO_MQ_SLOTS];
    s.dest = dest;
    s.message = message;
    s.length = length;
    std::memcpy(s.payload, payload, static_cast<size_t>(length));
    ++count_;
    const int in = (head_ + count_) % OXBO_MQ_SLOTS, out = head_;
    lock.unlock();
    cond_.notify_one();
    if (logged_) LogWrite("INFO_OXAN : Oxbo_SendMessage Dest:%d, Mess:%d (in:%d,out:%d)\n", dest, message, in, out);
    return true;
  }

  void run(std::atomic<long> &handled) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return count_ > 0 || stop_; });
      if (stop_) return;
      Slot &s = slots_[head_];
      const int index = head_;
      lock.unlock();
      if (logged_) LogWrite("INFO_OXAN : Received Message #%d [%d] to %s\n", index, s.message, SMStr[s.dest]);
      benchmark::DoNotOptimize(s.payload);
      handled.fetch_add(1, std::memory_order_release);
      lock.lock();
      head_ = (head_ + 1) % OXBO_MQ_SLOTS;
      --count_;
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    cond_.notify_one();
  }

 private:
  const bool logged_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Slot> slots_;
  int head_ = 0;
  int count_ = 0;
  bool stop_ = false;
};

// range(0): 1 writes the engine's two log lines per message, 0 writes none.
void BM_MutexCvPostDispatch(benchmark::State &state) {
  CvQueue queue(state.range(0) != 0);
  std::atomic<long> handled{0};
  std::thread consumer([&] { queue.run(handled); });
  unsigned char payload[kPayload] = {1, 2, 3};
  long posted = 0;
  for (auto _ : state) {
    if (posted - handled.load(std::memory_order_acquire) >= kWindow) WaitHandled(handled, posted - kWindow / 2);
    if (queue.post(SM_ID_GSM, MSG_OXGUI_PIPONOFF, payload, kPayload)) ++posted;
  }
  WaitHandled(handled, posted);
  queue.stop();
  consumer.join();
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_MutexCvPostDispatch)->ArgName("logged")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
