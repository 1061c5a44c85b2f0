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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/GlobalParams.h"
#include "media/OxShare.h"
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

// Pixel (x, y) of a patterned picture, BGRA.
inline uint32_t Pattern(int x, int y) { return 0xFF000000u | uint32_t((x * 7) & 0xFF) << 16 | uint32_t((y * 3) & 0xFF) << 8 | uint32_t((x + y) & 0xFF); }

class FakeDesktop : public OxShareDesktop {
 public:
  std::mutex m;
  OxShareRect display{0, 0, 1280, 720};
  std::vector<OxShareWindowInfo> list;  // front-most first
  int scale = 1;                        // 2: images of twice the bounds
  bool pattern = false;
  double mouseX = -100, mouseY = -100;
  std::atomic<int> mouseReads{0};

  bool mainDisplayBounds(OxShareRect *out) override {
    std::lock_guard<std::mutex> g(m);
    *out = display;
    return true;
  }
  bool windows(std::vector<OxShareWindowInfo> &out) override {
    std::lock_guard<std::mutex> g(m);
    out = list;
    return true;
  }
  bool captureDisplay(OxShareImage *out) override {
    std::lock_guard<std::mutex> g(m);
    Fill(out, int(display.width) * scale, int(display.height) * scale);
    return true;
  }
  bool captureWindow(uint64_t window, OxShareImage *out) override {
    std::lock_guard<std::mutex> g(m);
    for (const OxShareWindowInfo &w : list)
      if (w.number == window) {
        Fill(out, int(w.bounds.width) * scale, int(w.bounds.height) * scale);
        return true;
      }
    return false;
  }
  bool mouseLocation(double *x, double *y) override {
    std::lock_guard<std::mutex> g(m);
    *x = mouseX;
    *y = mouseY;
    mouseReads++;
    return true;
  }
  void setMouse(double x, double y) {
    std::lock_guard<std::mutex> g(m);
    mouseX = x;
    mouseY = y;
  }
  OxShareWindowInfo &add(uint64_t number, std::string owner, std::string name, OxShareRect bounds) {
    std::lock_guard<std::mutex> g(m);
    OxShareWindowInfo w;
    w.number = number;
    w.owner = std::move(owner);
    w.name = std::move(name);
    w.bounds = bounds;
    list.push_back(w);
    return list.back();
  }

 private:
  void Fill(OxShareImage *out, int w, int h) {
    out->width = w;
    out->height = h;
    out->stride = size_t(w) * 4 + 64;  // rows with a gap, as real captures have
    out->pixels.assign(out->stride * size_t(h), 0);
    if (!pattern) return;
    for (int y = 0; y < h; ++y) {
      auto *row = reinterpret_cast<uint32_t *>(out->pixels.data() + out->stride * size_t(y));
      for (int x = 0; x < w; ++x) row[x] = Pattern(x, y);
    }
  }
};

struct InjectedEvent {
  std::string what;  // "move", "down", "up", "wheel", "key", "char"
  int a, b, c;
  bool operator==(const InjectedEvent &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const InjectedEvent &e) {
  return os << e.what << "(" << e.a << "," << e.b << "," << e.c << ")";
}

class RecordingInjector : public OxShareInjector {
 public:
  std::mutex m;
  std::vector<InjectedEvent> events;
  void mouseMove(int x, int y) override { add({"move", x, y, 0}); }
  void mouseButton(int button, bool down, int x, int y) override {
    add({down ? "down" : "up", button, x, y});
  }
  void wheel(int lines) override { add({"wheel", lines, 0, 0}); }
  void key(int code, bool down, unsigned mods) override { add({down ? "key" : "keyup", code, int(mods), 0}); }
  void character(uint32_t ch, bool down) override { add({down ? "char" : "charup", int(ch), 0, 0}); }
  std::vector<InjectedEvent> take() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(events, {});
  }

 private:
  void add(InjectedEvent e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(std::move(e));
  }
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
    OxShare_SetDesktop(&desktop_);
    OxShare_SetInjector(&injector_);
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
    OxShare_SetDesktop(nullptr);
    OxShare_SetInjector(nullptr);
    OxShare_SetEngineOps(nullptr);
  }
  // Starts sending the whole display and waits for the first frame (geometry known).
  void StartSendingDisplay() {
    ASSERT_EQ(OxShare_SetSharedWindow(handle_, 0), 0);
    ASSERT_EQ(OxShare_StartShare(handle_, 1), 0);
    ASSERT_TRUE(WaitFor([] { return Engine().frameCount() > 0; }));
  }
  FakeDesktop desktop_;
  RecordingInjector injector_;
  int handle_ = -1;
};

}  // namespace sharetest
