// A fixture that runs the engine's threads with recording callbacks and always leaves the
// engine's static state as it found it.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_records.h"

struct RecordedEvent {
  std::string thread;  // the callback thread's name
  int code;
  int v1, v2, v3;
  std::string text;  // copy of the pointed-to text (Event/Call pointer, RPDC text)
  std::string data;  // RPDC data copy
};

// Callback threads add while the test thread reads, so each method takes the lock, and events()
// returns a copy that later additions cannot change.
class Recorder {
 public:
  void add(RecordedEvent e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

inline Recorder g_recorder;
inline std::atomic<int> g_attaches{0};

inline std::string CurrentThreadName() {
  // Linux thread names have at most 15 characters plus the terminator.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

inline int RecordEvent(int code, int v1, int v2, void *data) {
  // The text is copied at once, so the record does not depend on how long the block lives; a null
  // pointer becomes an empty string.
  g_recorder.add({CurrentThreadName(), code, v1, v2, 0, data ? static_cast<char *>(data) : "", ""});
  return 0;
}

inline int RecordRPDC(int code, int value, int status, int param, char *text, int len, void *data) {
  // Here text must end in a zero byte, while data is taken by len and may contain zeros.
  g_recorder.add({CurrentThreadName(), code, value, status, param, text ? text : "",
                  data ? std::string(static_cast<char *>(data), static_cast<size_t>(len)) : ""});
  return 0;
}

inline void CountAttach(int on) { g_attaches += on ? 1 : -1; }

inline int NoMedia(int, int) { return 0; }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VUDA_ResetForTest();
    SM_SetDispatchForTest(nullptr);
    g_recorder.clear();
    g_attaches = 0;
    mark_ = LogMark();
  }
  void TearDown() override {
    // Media closes before the engine, and each only if still open, since a test may have shut it
    // down itself. The slot check sits between the shutdown and the reset, so it sees the pool as
    // the test left it.
    if (VUDA_MediaInitialized) VUDA_CloseMedia();
    if (VUDA_Initialized) VUDA_Destroy();
    EXPECT_EQ(CmdPool_InUse(), 0) << "slots leaked";
    SM_SetDispatchForTest(nullptr);
    VUDA_ResetForTest();
  }

  void StartEngine() {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(VUDA_Init(CountAttach, RecordEvent, CountAttach, RecordEvent, CountAttach, RecordRPDC,
                        nullptr),
              0);
    ASSERT_EQ(VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach), 0);
  }

  uint64_t mark_ = 0;
};
