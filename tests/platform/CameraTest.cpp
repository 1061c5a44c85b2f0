/*
 * Drives the synthetic camera and the test pattern without any hardware. A script sets the
 * camera's speed and faults, a Recorder passed to open() collects what arrives, and the test waits
 * on the Recorder before it looks at the results. Each delivered picture carries a frame counter
 * in its stamp, which is how the tests prove order and spot gaps. The pattern tests then draw into
 * plain buffers and check the stamp, its error check and the high-detail variant directly.
 */
#include "platform/Camera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::CameraFrame;
using platform::CameraPatternStamp;
using platform::CameraPatternView;
using platform::SyntheticCamera;
using platform::SyntheticCameraScript;

// Keeps what the camera delivers; holds the pictures unless told to give them back.
class Recorder : public platform::CameraSink {
 public:
  // The camera keeps using the sink it was given in open(), so a test closes the camera before its
  // Recorder goes out of scope.
  explicit Recorder(SyntheticCamera &camera, bool giveBack) : camera_(camera), giveBack_(giveBack) {}
  void cameraFrame(CameraFrame *frame) override {
    CameraPatternStamp stamp;
    const bool read = platform::ReadCameraPatternStamp(frame->data, 2, frame->stride,
                                                       frame->width, frame->height, {}, &stamp);
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_.push_back({frame->width, frame->height});
    // The counter is widened to 64 bits so that -1 can mean "no readable stamp" without clashing
    // with any 32-bit counter.
    stamps_.push_back(read ? int64_t(stamp.frameCounter) : -1);
    // Without this the picture stays checked out of the camera's pool. The Recorder keeps no
    // pointer to it, so it cannot be returned later.
    if (giveBack_) camera_.releaseFrame(frame);
    cond_.notify_all();
  }
  void cameraError(const char *) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++errors_;
    cond_.notify_all();
  }
  bool waitFrames(size_t n, std::chrono::milliseconds limit = 2000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so pictures that arrived before the call count too.
    // False means the limit ran out, which some tests expect.
    return cond_.wait_for(lock, limit, [&] { return stamps_.size() >= n; });
  }
  bool waitError() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, 2000ms, [&] { return errors_ > 0; });
  }
  std::vector<int64_t> stamps() {
    // Returns a copy made under the lock, so the caller can walk it while pictures still arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_;
  }
  std::vector<platform::CameraSize> sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  SyntheticCamera &camera_;
  bool giveBack_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<int64_t> stamps_;
  std::vector<platform::CameraSize> sizes_;
  int errors_ = 0;
};

SyntheticCameraScript Fast() {
  SyntheticCameraScript s;
  // One picture every 5 ms: five take about 25 ms, far inside the 2000 ms limit, and a 100 ms wait
  // that expects nothing spans about twenty.
  s.framesPerSecond = 200;
  return s;
}

TEST(SyntheticCamera, DeliversTheStampedPatternAtTheAskedSize) {
  SyntheticCamera camera;
  camera.setScript(Fast());
  const auto devices = camera.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_FALSE(devices[0].inUseByOther);
  Recorder rec(camera, true);
  ASSERT_EQ(camera.open(devices[0].uniqueId, 1280, 720, &rec), 0);
  // -2 means a session is already open, as opposed to -1 for a camera that cannot be had. Opening
  // alone does not start delivery.
  EXPECT_EQ(camera.open(devices[0].uniqueId, 1280, 720, &rec), -2);
  EXPECT_FALSE(camera.running());
  camera.start();
  EXPECT_TRUE(camera.running());
  ASSERT_TRUE(rec.waitFrames(5));
  camera.close();
  EXPECT_FALSE(camera.running());
  const auto stamps = rec.stamps();
  // Counters must begin at 0 and have no gaps. The loop covers whatever arrived before close(),
  // which may be more than five.
  for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], int64_t(i));
  EXPECT_EQ(rec.sizes()[0].width, 1280);
  EXPECT_EQ(rec.sizes()[0].height, 720);
  EXPECT_EQ(camera.framesHeld(), 0);
}

TEST(SyntheticCamera, ScriptedFaults) {
  SyntheticCamera camera;
  const std::string id = "synthetic-camera-0";
  {
    SCOPED_TRACE("busy: listed as in use, refused");
    SyntheticCameraScript s = Fast();
    s.busy = true;
    camera.setScript(s);
    EXPECT_TRUE(camera.devices()[0].inUseByOther);
    Recorder rec(camera, true);
    EXPECT_EQ(camera.open(id, 640, 480, &rec), -1);
    EXPECT_EQ(camera.open("no-such-camera", 640, 480, &rec), -1);
  }
  {
    SCOPED_TRACE("odd size delivered");
    SyntheticCameraScript s = Fast();
    // Only the height differs from the size asked for, so the sink has to take the size from the
    // frame and not from its own request.
    s.deliverSize = {1280, 960};
    camera.setScript(s);
    Recorder rec(camera, true);
    ASSERT_EQ(camera.open(id, 1280, 720, &rec), 0);
    camera.start();
    ASSERT_TRUE(rec.waitFrames(1));
    camera.close();
    EXPECT_EQ(rec.sizes()[0].height, 960);
    EXPECT_EQ(rec.stamps()[0], 0);
  }
  {
    SCOPED_TRACE("sends nothing");
    SyntheticCameraScript s = Fast();
    s.sendNothing = true;
    camera.setScript(s);
    Recorder rec(camera, true);
    ASSERT_EQ(camera.open(id, 640, 480, &rec), 0);
    camera.start();
    EXPECT_FALSE(rec.waitFrames(1, 100ms));
    // A silent camera is not an error: it still counts as running, and only the absence of
    // pictures gives it away.
    EXPECT_TRUE(camera.running());
    camera.close();
  }
  {
    SCOPED_TRACE("dies after 3 pictures and stays open until closed");
    SyntheticCameraScript s = Fast();
    s.dieAfterFrames = 3;
    camera.setScript(s);
    Recorder rec(camera, true);
    ASSERT_EQ(camera.open(id, 640, 480, &rec), 0);
    camera.start();
    ASSERT_TRUE(rec.waitError());
    EXPECT_EQ(rec.stamps().size(), 3u);
    EXPECT_FALSE(camera.running());
    // The error ends delivery but not the session, so a new open() is refused until close() has
    // been called.
    EXPECT_EQ(camera.open(id, 640, 480, &rec), -2);
    camera.close();
    camera.setScript(Fast());
    EXPECT_EQ(camera.open(id, 640, 480, &rec), 0);
    camera.close();
  }
  {
    SCOPED_TRACE("a consumer holding every picture gets no more; held ones outlive close");
    camera.setScript(Fast());
    // Keep this block last: its pictures are never given back to the camera.
    Recorder rec(camera, false);
    ASSERT_EQ(camera.open(id, 640, 480, &rec), 0);
    camera.start();
    ASSERT_TRUE(rec.waitFrames(SyntheticCamera::kPoolFrames));
    EXPECT_FALSE(rec.waitFrames(SyntheticCamera::kPoolFrames + 1, 100ms));
    camera.close();
    EXPECT_EQ(camera.framesHeld(), SyntheticCamera::kPoolFrames);
  }
}

TEST(CameraPattern, StampSurvivesWindowsAndIsCheckedOnRead) {
  const int w = 640, h = 480, stride = w * 2;
  std::vector<uint8_t> yuy2(size_t(stride) * h);
  CameraPatternStamp in;
  in.frameCounter = 0xA5C30F17;
  in.captureTimeUs = 0x123456789ABCull;
  platform::DrawCameraPattern(yuy2.data(), w, h, stride, in);
  CameraPatternStamp out;
  ASSERT_TRUE(platform::ReadCameraPatternStamp(yuy2.data(), 2, stride, w, h, {}, &out));
  EXPECT_EQ(out.frameCounter, in.frameCounter);
  EXPECT_EQ(out.captureTimeUs, in.captureTimeUs);
  // 500 us after capture gives an age of 500. The next line crosses the 48-bit wrap: 10 us up to
  // 2^48 and 20 us beyond it make 30, not a huge negative number.
  EXPECT_EQ(platform::CameraPatternAgeUs(out, 0x123456789ABC + 500), 500);
  EXPECT_EQ(platform::CameraPatternAgeUs(CameraPatternStamp{0, (1ull << 48) - 10}, 20), 30);

  // The centred 640 x 360 band read as a plane of its own.
  std::vector<uint8_t> band(size_t(w) * 360);
  // In YUY2 every second byte is luma, so x * 2 picks the luma alone. The band starts at row (480
  // - 360) / 2 = 60, and the view tells the reader where this window lay in the full picture.
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < w; ++x) band[size_t(y) * w + x] = yuy2[size_t(y + 60) * stride + x * 2];
  CameraPatternView view{w, h, 0, 60, w, 360};
  ASSERT_TRUE(platform::ReadCameraPatternStamp(band.data(), 1, w, w, 360, view, &out));
  EXPECT_EQ(out.frameCounter, in.frameCounter);

  // One flipped cell fails the check; a picture too small for the cells is refused.
  const int cell = h / 20, x0 = (w - 8 * cell) / 2, y0 = (h - 12 * cell) / 2;
  // With h = 480 a cell is 24 pixels wide and the 8 x 12 grid starts at (224, 96), so this points
  // at the luma in the middle of the first cell, pixel (236, 108).
  uint8_t *first = &yuy2[size_t(y0 + cell / 2) * stride + size_t(x0 + cell / 2) * 2];
  const uint8_t flipped = *first > 128 ? 16 : 235;
  // Repaints a square of 17 x 17 pixels, 8 to each side of the centre. It stays within the
  // 24-pixel cell, so exactly one cell changes its value.
  for (int dy = -cell / 3; dy <= cell / 3; ++dy)
    for (int dx = -cell / 3; dx <= cell / 3; ++dx) first[dy * stride + dx * 2] = flipped;
  EXPECT_FALSE(platform::ReadCameraPatternStamp(yuy2.data(), 2, stride, w, h, {}, &out));
  EXPECT_FALSE(platform::ReadCameraPatternStamp(yuy2.data(), 2, stride, 20, 20, {}, &out));
}

// The high-detail pattern: the stamp still reads, the same seed and counter give the same
// picture, and the detail is new in every picture (not the plain bars shifted), which is
// what keeps an encoder from predicting it.
TEST(CameraPattern, HighDetailIsDeterministicNewEachPictureAndKeepsTheStamp) {
  const int w = 640, h = 480, stride = w * 2;
  // The capture time is fixed at 77, so two pictures can differ only through the counter and the
  // seed. Seed 0 gives the plain bars, 9 and 10 the detail.
  auto draw = [&](uint32_t counter, uint32_t seed) {
    std::vector<uint8_t> yuy2(size_t(stride) * h);
    platform::DrawCameraPattern(yuy2.data(), w, h, stride, CameraPatternStamp{counter, 77}, seed);
    return yuy2;
  };
  // Mean absolute luma step between neighbouring pixels: near zero inside flat bars, about
  // 5 with the detail (+-8 luma).
  auto roughness = [&](const std::vector<uint8_t> &p) {
    double sum = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 1; x < w; ++x)
        sum += std::abs(int(p[size_t(y) * stride + x * 2]) - int(p[size_t(y) * stride + (x - 1) * 2]));
    // Each row has w - 1 steps between neighbours, so the mean is taken over 480 * 639 of them.
    return sum / double(h * (w - 1));
  };
  const std::vector<uint8_t> plain = draw(5, 0), detailed = draw(5, 9);
  EXPECT_LT(roughness(plain), 2.0);
  EXPECT_GT(roughness(detailed), 4.0);
  EXPECT_EQ(draw(5, 9), detailed);
  EXPECT_NE(draw(5, 10), detailed);
  CameraPatternStamp out;
  ASSERT_TRUE(platform::ReadCameraPatternStamp(detailed.data(), 2, stride, w, h, {}, &out));
  EXPECT_EQ(out.frameCounter, 5u);

  // The next picture against this one moved by the bars' own scroll: the detail differs in
  // most pixels, so no motion vector predicts it.
  const std::vector<uint8_t> next = draw(6, 9);
  // Nor is it a fixed texture the bars move over.
  for (const int moved : {4, 0}) {
    // Every seventh row is enough: 69 rows of 636 pixels give 43884 comparisons, of which fewer
    // than 10971 may match. The bound x + 4 < w keeps the shifted read inside its row.
    int same = 0, compared = 0;
    for (int y = 0; y < h; y += 7)
      for (int x = 0; x + 4 < w; ++x, ++compared)
        same += next[size_t(y) * stride + x * 2] == detailed[size_t(y) * stride + (x + moved) * 2];
    EXPECT_LT(same, compared / 4) << "moved " << moved;
  }
}

}  // namespace
