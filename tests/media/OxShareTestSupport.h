// Fakes around the share module: a scripted desktop, a recording engine and a recording
// injector, reset by the fixture of each test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/GlobalParams.h"
#include "media/OxShare.h"
#include "platform/ScreenCapture.h"
#include "vuda/codec/video_service.h"

namespace sharetest {

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The synthetic desktop, counting the pointer thread's reads of the mouse.
class CountingScreen : public platform::ScreenSource {
 public:
  explicit CountingScreen(std::shared_ptr<platform::SyntheticDesktop> desktop) : d_(std::move(desktop)) {}
  const char *name() const override { return "counting"; }
  int displayCount() override { return d_->displayCount(); }
  bool mainDisplayBounds(platform::ScreenRect *out) override { return d_->mainDisplayBounds(out); }
  bool captureDisplay(platform::ScreenImage *out) override { return d_->captureDisplay(out); }
  bool windowBounds(uint64_t window, platform::ScreenRect *out, int *layer) override {
    return d_->windowBounds(window, out, layer);
  }
  bool captureWindow(uint64_t window, platform::ScreenImage *out) override { return d_->captureWindow(window, out); }
  bool mouseLocation(double *x, double *y) override {
    mouseReads++;
    return d_->mouseLocation(x, y);
  }
  std::atomic<int> mouseReads{0};

 private:
  std::shared_ptr<platform::SyntheticDesktop> d_;
};

// What the share module sends and posts, and the decoded pictures it is fed.
struct EngineRecorder {
  struct Frame {
    int width, height, stride, format;
  };
  struct Posted {
    int dest, message;
    std::vector<uint8_t> payload;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::array<int, 3>> rac;
  std::vector<Frame> frames;
  std::vector<std::string> inband;
  std::vector<Posted> posts;
  std::vector<int> encoderSets;
  int dcStops = 0;
  // Decoded pictures for the receive thread (I420 planes kept alive here).
  struct Picture {
    int width, height;
    std::vector<uint8_t> data;
  };
  std::deque<Picture> pending;
  std::deque<Picture> handedOut;
  // Data-channel pictures: a first byte of 0 does not decode.
  Picture dcPicture;
  DecodedFrame dcFrame{};

  void reset() {
    std::lock_guard<std::mutex> g(m);
    rac.clear();
    frames.clear();
    inband.clear();
    posts.clear();
    encoderSets.clear();
    pending.clear();
    handedOut.clear();
    dcStops = 0;
  }
  void feed(int w, int h) {
    std::lock_guard<std::mutex> g(m);
    Picture p{w, h, std::vector<uint8_t>(size_t(w) * h * 3 / 2 + w, 0x80)};
    pending.push_back(std::move(p));
    cv.notify_all();
  }
  std::vector<Posted> postsOf(int message) {
    std::lock_guard<std::mutex> g(m);
    std::vector<Posted> out;
    for (const Posted &p : posts)
      if (p.message == message) out.push_back(p);
    return out;
  }
  size_t frameCount() {
    std::lock_guard<std::mutex> g(m);
    return frames.size();
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> g(m);
    return inband;
  }
  std::vector<std::array<int, 3>> racSent() {
    std::lock_guard<std::mutex> g(m);
    return rac;
  }
};

EngineRecorder &Engine();
const OxShareEngineOps &RecordingOps();

// One share record over the fakes; the pool is allocated once per process.
class ShareFixture : public ::testing::Test {
 protected:
  static uint8_t *Pool() {
    static uint8_t *pool = static_cast<uint8_t *>(std::malloc(OXSHARE_POOL_BYTES));
    return pool;
  }
  void SetUp() override {
    Engine().reset();
    OxShare_SetEngineOps(&RecordingOps());
    const auto synthetic = platform::ScreenBackends::useSynthetic();
    desktop_ = synthetic.desktop;
    injector_ = synthetic.injector;
    screen_ = std::make_shared<CountingScreen>(desktop_);
    platform::ScreenBackends::set(screen_, nullptr, nullptr);
    OxShare_SetFBPool(Pool());
    GlobalParams.shareFps[0] = GlobalParams.shareFps[1] = 50;
    GlobalParams.ownParticipantIndex = 0;
    handle_ = OxShare_InitShare();
    ASSERT_GE(handle_, 0);
  }
  void TearDown() override {
    OxShare_SetUpdateCallBack(handle_, nullptr);
    OxShare_StopShare(handle_);
    EXPECT_EQ(OxShare_CloseShare(handle_), 0);
    OxShare_SetConsentAsker(nullptr);
    OxShare_SetEngineOps(nullptr);
    platform::ScreenBackends::useSynthetic();
  }
  // Starts sending the whole display and waits for the first frame (geometry known).
  void StartSendingDisplay() {
    ASSERT_EQ(OxShare_SetSharedWindow(handle_, 0), 0);
    ASSERT_EQ(OxShare_StartShare(handle_, 1), 0);
    // The first picture of a 5K display takes seconds under a sanitizer on a loaded machine.
    ASSERT_TRUE(WaitFor([] { return Engine().frameCount() > 0; }, std::chrono::milliseconds(30000)));
  }
  // Adds a window behind those already there.
  void addWindow(uint64_t number, const char *owner, const char *name, platform::ScreenRect bounds, int layer = 0) {
    platform::ScreenWindowInfo w;
    w.number = number;
    w.owner = owner;
    w.name = name;
    w.bounds = bounds;
    w.layer = layer;
    windows_.push_back(w);
    desktop_->setWindows(windows_);
  }
  std::vector<std::string> injected() {
    std::vector<std::string> out;
    for (const platform::InputEvent &e : injector_->events()) out.push_back(platform::ToString(e));
    return out;
  }
  std::shared_ptr<platform::SyntheticDesktop> desktop_;
  std::shared_ptr<platform::RecordingInjector> injector_;
  std::shared_ptr<CountingScreen> screen_;
  std::vector<platform::ScreenWindowInfo> windows_;
  int handle_ = -1;
};

}  // namespace sharetest
