// Shared by the audio engine and audio device tests: a fresh synthetic backend per test,
// the module's queue on the manual clock, the engine's frame calls recorded, log lookups and
// a stand-in for the two state machines the device lists post to.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaAudioInternal.h"
#include "platform/AudioSynthetic.h"

namespace audiotest {

// Lines the store holds that equal `line`.
inline int CountLogLines(const std::string &line) {
  const uint64_t n = g_LogInd.load();
  const uint64_t ringFrom = n > 2 * uint64_t(kLogKeptLines) ? n - kLogKeptLines : kLogKeptLines;
  int count = 0;
  for (uint64_t i = 0; i < n; i = (i + 1 == uint64_t(kLogKeptLines) ? ringFrom : i + 1)) {
    char buf[kLogLineSize];
    LogReadSlot(LogSlotOf(i), buf);
    if (line == buf) ++count;
  }
  return count;
}
inline bool HasLogLine(const std::string &line) { return CountLogLines(line) > 0; }

// The engine's side of the frames: what was sent, and what to play.
struct EngineFrames {
  std::mutex mutex;
  std::vector<std::vector<int16_t>> sent;
  int gets = 0;
  bool running = true;  // false: getNextFrame refuses, as a stopped audio service does
  double toneHz = 0;    // what getNextFrame plays (0: a ramp of frame numbers)
  long phase = 0;
};
inline EngineFrames *g_frames;

inline int RecordSend(int16_t *frame) {
  std::lock_guard<std::mutex> lock(g_frames->mutex);
  g_frames->sent.emplace_back(frame, frame + 960);
  return 0;
}

inline int PlayNext(int16_t *frame) {
  std::lock_guard<std::mutex> lock(g_frames->mutex);
  if (!g_frames->running) return -1;
  ++g_frames->gets;
  for (int i = 0; i < 960; ++i) {
    if (g_frames->toneHz > 0)
      frame[i] = int16_t(10000 * std::sin(2 * M_PI * g_frames->toneHz * double(g_frames->phase++) / 48000));
    else
      frame[i] = int16_t(g_frames->gets * 10 + i % 7);
  }
  return 0;
}

class AudioFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    OxMediaAudio_ResetForTest();
    GlobalParams_Clear();
    LogStoreResetForTest();
    backend_ = std::make_shared<platform::SyntheticAudioBackend>();
    platform::AudioBackends::add(backend_);
    ASSERT_TRUE(platform::AudioBackends::select("synthetic"));
    OxMediaAudio_Queue().useManualClock();
    g_frames = &frames_;
    OxMediaAudio_SetEngineRoutes({RecordSend, PlayNext});
  }
  void TearDown() override {
    OxMediaAudio_ResetForTest();
    g_frames = nullptr;
  }
  void advanceQueue(std::chrono::milliseconds by) { OxMediaAudio_Queue().advance(by); }
  size_t sentCount() {
    std::lock_guard<std::mutex> lock(frames_.mutex);
    return frames_.sent.size();
  }

  std::shared_ptr<platform::SyntheticAudioBackend> backend_;
  EngineFrames frames_;
};

// Stands in for gSM and LuclSM: counts the messages each receives.
class MessageRecorder : public SM {
 public:
  MessageRecorder() : SM(0) {}
  int message(int msg, void *) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (msg == MSG_LUCL_START)
      ++barriers_;
    else
      received_.push_back(msg);
    return 0;
  }
  // Everything posted to `id` before this call has been handled when it returns.
  std::vector<int> drain(int id) {
    int want;
    {
      std::lock_guard<std::mutex> g(mutex_);
      want = barriers_ + 1;
    }
    EXPECT_EQ(Oxbo_SendMessage(id, MSG_LUCL_START, nullptr, 0), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (barriers_ >= want) {
          std::vector<int> out;
          out.swap(received_);
          return out;
        }
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the engine did not deliver the barrier";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::mutex mutex_;
  std::vector<int> received_;
  int barriers_ = 0;
};

}  // namespace audiotest
