// The V4L2 camera backend through its seam: scripted nodes for the list (usable, metadata,
// busy, unreadable, wrong formats), recorded YUYV pictures carrying the test pattern's
// stamp (so a picture read back proves rows and order), drivers that answer odd sizes,
// broken pictures, a consumer that holds every picture, and a camera that vanishes.
#include "platform/CameraV4L2.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "FakeV4L2.h"

namespace {

using namespace std::chrono_literals;
using platform::CameraFrame;
using platform::CameraSize;
using platform::V4L2Camera;

// YUYV pictures of the test pattern, stamped 0..count-1, rows `stride` bytes apart.
std::vector<std::vector<uint8_t>> Recorded(int width, int height, int count, int extraStride = 0) {
  // YUYV stores two pixels in four bytes, so an odd width is rounded up to a whole pair: 641
  // pixels take 321 * 4 = 1284 bytes before any padding.
  const int stride = ((width + 1) / 2) * 4 + extraStride;
  std::vector<std::vector<uint8_t>> out;
  for (int k = 0; k < count; ++k) {
    // Bytes the drawing does not touch keep 0xAA, so padding has a content of its own and is not
    // simply zero.
    std::vector<uint8_t> picture(size_t(stride) * size_t(height), 0xAA);
    platform::CameraPatternStamp stamp;
    stamp.frameCounter = uint32_t(k);
    platform::DrawCameraPattern(picture.data(), width, height, stride, stamp);
    out.push_back(std::move(picture));
  }
  return out;
}

// Keeps the stamps of what arrives; gives pictures back unless told to hold them.
class Recorder : public platform::CameraSink {
 public:
  Recorder(V4L2Camera &camera, bool giveBack) : camera_(camera), giveBack_(giveBack) {}
  void cameraFrame(CameraFrame *frame) override {
    platform::CameraPatternStamp stamp;
    const bool read =
        platform::ReadCameraPatternStamp(frame->data, 2, frame->stride, frame->width, frame->height, {}, &stamp);
    std::lock_guard<std::mutex> lock(mutex_);
    sizes.push_back({frame->width, frame->height});
    strides.push_back(frame->stride);
    formats.push_back(frame->pixelFormat);
    stamps.push_back(read ? int64_t(stamp.frameCounter) : -1);
    // The picture is returned while mutex_ is held. The camera therefore must not hold a lock that
    // releaseFrame needs while it calls the sink, or the two would deadlock.
    if (giveBack_)
      camera_.releaseFrame(frame);
    else
      held.push_back(frame);
    cond_.notify_all();
  }
  void cameraError(const char *) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++errors;
    cond_.notify_all();
  }
  // The predicate runs with mutex_ held, so it may read the public fields directly but must not
  // lock the mutex itself. Outside of wait(), a test takes mutex_ before reading them while the
  // camera may still deliver.
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, pred);
  }
  std::mutex mutex_;
  std::vector<CameraSize> sizes;
  std::vector<int> strides;
  std::vector<uint32_t> formats;
  std::vector<int64_t> stamps;
  std::vector<CameraFrame *> held;
  int errors = 0;

 private:
  V4L2Camera &camera_;
  bool giveBack_;
  std::condition_variable cond_;
};

// Builds a node that offers YUYV only. What is not set here keeps the fake's defaults, such as the
// name "Test Camera" that the list test expects.
fakev4l2::Camera Yuyv(const std::string &path, const std::string &stableId, std::vector<CameraSize> sizes) {
  fakev4l2::Camera c;
  c.path = path;
  c.stableId = stableId;
  c.formats[V4L2_PIX_FMT_YUYV] = std::move(sizes);
  return c;
}

struct Rig {
  // Shared with the fake system calls handed to the camera, so a test can still look at open nodes
  // and mappings after the session is closed.
  std::shared_ptr<fakev4l2::State> state = std::make_shared<fakev4l2::State>();
  std::unique_ptr<V4L2Camera> camera;
  explicit Rig(std::vector<fakev4l2::Camera> cameras, bool withJpeg = false) {
    state->cameras = std::move(cameras);
    platform::CameraJpegDecoderFactory factory;
    // The decoder this factory returns is null. The list test needs no more, since having a
    // factory at all is what makes MJPEG count as usable; opening an MJPEG camera would need a
    // real one.
    if (withJpeg) factory = [] { return std::unique_ptr<platform::CameraJpegDecoder>(); };
    camera = std::make_unique<V4L2Camera>(std::make_unique<fakev4l2::Calls>(state), factory);
  }
};

// Eight nodes go in and six cameras come out: the metadata node and the output node are left out
// altogether, while nodes that cannot be used now stay listed with the reason in their flags.
TEST(V4L2Camera, ListsCaptureNodesWithTheirState) {
  std::vector<fakev4l2::Camera> cams;
  cams.push_back(Yuyv("/dev/video0", "usb-Acme_Cam_1234-video-index0", {{640, 480}, {1280, 720}}));
  cams.back().card = "Acme Cam";
  // The same camera's metadata node: no camera.
  cams.push_back(cams.back());
  cams.back().path = "/dev/video1";
  cams.back().stableId = "usb-Acme_Cam_1234-video-index1";
  cams.back().caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  // No by-id link: the bus and the card name it. MJPEG only.
  cams.push_back(fakev4l2::Camera{});
  cams.back().path = "/dev/video2";
  cams.back().card = "Cam Two";
  cams.back().busInfo = "usb-3";
  cams.back().formats[V4L2_PIX_FMT_MJPEG] = {{1280, 720}, {640, 480}};
  cams.push_back(Yuyv("/dev/video3", "busy-cam", {{640, 480}}));
  // Busy here means the node still opens and answers questions, so the name and the formats are
  // known although another program has the camera.
  cams.back().busy = true;
  cams.push_back(Yuyv("/dev/video4", "locked-cam", {{640, 480}}));
  // A node that refuses to open cannot be asked for its name, so the list falls back to its path.
  // -EACCES makes it not connected; -EBUSY below makes it connected but in use.
  cams.back().openError = -EACCES;
  cams.push_back(Yuyv("/dev/video5", "held-at-open", {{640, 480}}));
  cams.back().openError = -EBUSY;
  cams.push_back(fakev4l2::Camera{});
  cams.back().path = "/dev/video6";
  cams.back().stableId = "h264-only";
  // A format the camera code cannot take: the node is listed as connected, but without video and
  // with no sizes.
  cams.back().formats[V4L2_PIX_FMT_H264] = {{1280, 720}};
  // An output node (a loopback's writer side).
  cams.push_back(Yuyv("/dev/video7", "output-node", {{640, 480}}));
  cams.back().caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;

  struct Expect {
    const char *uniqueId, *name;
    bool connected, inUse, hasVideo;
    std::vector<CameraSize> formats;
  };
  // Only the MJPEG camera changes between the two rounds: without a decoder it has no video and no
  // sizes, with one it has both, in the order the driver gave them.
  for (bool withJpeg : {false, true}) {
    SCOPED_TRACE(withJpeg ? "with a JPEG decoder" : "without a JPEG decoder");
    const std::vector<Expect> expected = {
        {"usb-Acme_Cam_1234-video-index0", "Acme Cam", true, false, true, {{640, 480}, {1280, 720}}},
        {"v4l2:usb-3:Cam Two", "Cam Two", true, false, withJpeg,
         withJpeg ? std::vector<CameraSize>{{1280, 720}, {640, 480}} : std::vector<CameraSize>{}},
        {"busy-cam", "Test Camera", true, true, true, {{640, 480}}},
        {"locked-cam", "/dev/video4", false, false, false, {}},
        {"held-at-open", "/dev/video5", true, true, false, {}},
        {"h264-only", "Test Camera", true, false, false, {}},
    };
    Rig rig(cams, withJpeg);
    const auto list = rig.camera->devices();
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(expected[i].uniqueId);
      EXPECT_EQ(list[i].uniqueId, expected[i].uniqueId);
      EXPECT_EQ(list[i].name, expected[i].name);
      EXPECT_EQ(list[i].connected, expected[i].connected);
      EXPECT_EQ(list[i].inUseByOther, expected[i].inUse);
      EXPECT_EQ(list[i].hasVideo, expected[i].hasVideo);
      // Has to be an ASSERT: the loop below indexes both lists with the same k.
      ASSERT_EQ(list[i].formats.size(), expected[i].formats.size());
      for (size_t k = 0; k < list[i].formats.size(); ++k) {
        EXPECT_EQ(list[i].formats[k].width, expected[i].formats[k].width);
        EXPECT_EQ(list[i].formats[k].height, expected[i].formats[k].height);
      }
    }
    // Nothing is left open by the listing.
    std::lock_guard<std::mutex> lock(rig.state->mutex);
    // Listing opens nodes to query them, and a descriptor left behind could keep the camera busy
    // for others.
    EXPECT_TRUE(rig.state->open.empty());
  }
}

TEST(V4L2Camera, OpenRefusals) {
  std::vector<fakev4l2::Camera> cams = {Yuyv("/dev/video0", "cam", {{640, 480}}),
                                        Yuyv("/dev/video1", "busy", {{640, 480}}),
                                        Yuyv("/dev/video2", "gone", {{640, 480}})};
  cams[1].busy = true;
  cams[2].openError = -ENODEV;
  Rig rig(cams);
  Recorder sink(*rig.camera, true);
  // All these refusals share the result -1; only a second open during a session gives -2.
  struct Case {
    const char *name, *uniqueId;
    platform::CameraSink *sink;
    int result;
  } cases[] = {
      {"unknown camera", "nope", &sink, -1},
      {"busy camera", "busy", &sink, -1},
      {"vanished camera", "gone", &sink, -1},
      {"no sink", "cam", nullptr, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.camera->open(c.uniqueId, 640, 480, c.sink), c.result);
    EXPECT_FALSE(rig.camera->running());
  }
  ASSERT_EQ(rig.camera->open("cam", 640, 480, &sink), 0);
  EXPECT_EQ(rig.camera->open("cam", 640, 480, &sink), -2) << "a second session";
  rig.camera->close();
  std::lock_guard<std::mutex> lock(rig.state->mutex);
  EXPECT_TRUE(rig.state->open.empty());
  // Covers the refused attempts as well as the closed session: none of them may leave a node open
  // or a buffer mapped.
  EXPECT_EQ(rig.state->maps, 0);
}

TEST(V4L2Camera, DeliversRecordedYuyvInOrderAtTheDriversSize) {
  struct Case {
    const char *name;
    CameraSize asked, answer;
    uint32_t extraStride;
  } cases[] = {
      {"profile size", {640, 480}, {}, 0},
      {"padded rows", {640, 480}, {}, 64},
      {"hd", {1280, 720}, {}, 0},
      {"driver answers another size", {1280, 720}, {800, 600}, 0},
      {"odd width and height", {640, 480}, {641, 481}, 0},
      {"odd width, padded", {640, 480}, {643, 359}, 6},
      {"tiny", {640, 480}, {2, 2}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An answer of {} has width 0 and means the driver accepts the size asked for. Otherwise the
    // driver's size wins, and the session and every picture must report that one.
    const CameraSize size = c.answer.width ? c.answer : c.asked;
    fakev4l2::Camera cam = Yuyv("/dev/video0", "cam", {c.asked});
    cam.answer = c.answer;
    cam.extraStride = c.extraStride;
    // The recording uses the driver's row length, padding included, so the camera has to step
    // through it by that stride to find the rows.
    cam.recorded = Recorded(size.width, size.height, 6, int(c.extraStride));
    Rig rig({cam});
    Recorder sink(*rig.camera, true);
    ASSERT_EQ(rig.camera->open("cam", c.asked.width, c.asked.height, &sink), 0);
    EXPECT_EQ(rig.camera->sessionSize().width, size.width);
    EXPECT_EQ(rig.camera->sessionSize().height, size.height);
    EXPECT_EQ(rig.camera->sessionFormat(), uint32_t(V4L2_PIX_FMT_YUYV));
    rig.camera->start();
    EXPECT_TRUE(rig.camera->running());
    // Eight pictures from a recording of six make sure it has started over: picture 6 must carry
    // stamp 0 again and picture 7 stamp 1.
    ASSERT_TRUE(sink.wait([&] { return sink.stamps.size() >= 8; }));
    // Close before taking the sink's mutex: a callback still under way needs that mutex to finish,
    // and a close() that waits for it would hang.
    rig.camera->close();
    std::lock_guard<std::mutex> lock(sink.mutex_);
    for (size_t i = 0; i < sink.stamps.size(); ++i) {
      EXPECT_EQ(sink.sizes[i].width, size.width);
      EXPECT_EQ(sink.sizes[i].height, size.height);
      // Delivered rows are packed, whatever the driver's padding: 643 pixels arrive with a stride
      // of 322 * 4 = 1288, though the driver's rows are 1294 bytes long.
      EXPECT_EQ(sink.strides[i], ((size.width + 1) / 2) * 4);
      EXPECT_EQ(sink.formats[i], platform::kCameraFormatYuy2);
      // Too small to carry a stamp: only the size counts.
      if (size.height >= 120) {
        EXPECT_EQ(sink.stamps[i], int64_t(i % 6)) << "picture " << i;
      }
    }
    EXPECT_EQ(rig.camera->framesDropped(), 0);
  }
}

TEST(V4L2Camera, BrokenPicturesAreDroppedNotShown) {
  fakev4l2::Camera cam = Yuyv("/dev/video0", "cam", {{640, 480}});
  cam.recorded = Recorded(640, 480, 4);
  // Half of the 614400 bytes are left, so a camera that passed the buffer on would show a picture
  // with its lower part missing.
  cam.recorded[1].resize(cam.recorded[1].size() / 2);  // the transport lost its end
  cam.recorded[3].clear();                              // nothing at all
  cam.errorFlagEvery = 5;                               // the driver marks one in five
  Rig rig({cam});
  Recorder sink(*rig.camera, true);
  ASSERT_EQ(rig.camera->open("cam", 640, 480, &sink), 0);
  rig.camera->start();
  // Only pictures 0 and 2 of each four are whole, so six arrivals take at least eleven pictures
  // from the driver, five of them broken. Pictures with the error flag add to that.
  ASSERT_TRUE(sink.wait([&] { return sink.stamps.size() >= 6; }));
  rig.camera->close();
  std::lock_guard<std::mutex> lock(sink.mutex_);
  // A torn picture let through would most likely fail the stamp check and appear here as -1.
  for (int64_t s : sink.stamps) EXPECT_TRUE(s == 0 || s == 2) << s;
  EXPECT_GT(rig.camera->framesDropped(), 0);
}

TEST(V4L2Camera, AConsumerHoldingEveryPictureDoesNotStarveTheDriver) {
  fakev4l2::Camera cam = Yuyv("/dev/video0", "cam", {{640, 480}});
  cam.recorded = Recorded(640, 480, 8);
  Rig rig({cam});
  Recorder sink(*rig.camera, false);
  ASSERT_EQ(rig.camera->open("cam", 640, 480, &sink), 0);
  rig.camera->start();
  ASSERT_TRUE(sink.wait([&] { return sink.held.size() == size_t(V4L2Camera::kPoolFrames); }));
  // Pictures keep coming from the driver and are dropped while every slot is held.
  const int dropped = rig.camera->framesDropped();
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Polls with a deadline, since a dropped picture never reaches the sink and so cannot wake its
  // condition variable.
  while (rig.camera->framesDropped() <= dropped + 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_GT(rig.camera->framesDropped(), dropped + 3);
  EXPECT_EQ(rig.camera->framesHeld(), V4L2Camera::kPoolFrames);
  size_t arrived;
  {
    // The count and the release happen under one lock. The picture that takes the freed slot
    // cannot be recorded in between, so it is sure to be the one after `arrived`, and the front of
    // `held` is still the picture just released.
    std::lock_guard<std::mutex> lock(sink.mutex_);
    arrived = sink.stamps.size();
    rig.camera->releaseFrame(sink.held.front());
    rig.camera->releaseFrame(sink.held.front());  // twice: the second does nothing
    sink.held.erase(sink.held.begin());
  }
  // The freed slot takes the next picture, and only that one.
  EXPECT_TRUE(sink.wait([&] { return sink.stamps.size() == arrived + 1; }));
  // Back at the full pool. If the second release had counted, another slot would have been free
  // and more than one picture could have come in.
  EXPECT_EQ(rig.camera->framesHeld(), V4L2Camera::kPoolFrames);
  rig.camera->close();
  // Held pictures outlive the session: their memory is ours, not the driver's.
  std::lock_guard<std::mutex> lock(sink.mutex_);
  for (CameraFrame *f : sink.held) {
    platform::CameraPatternStamp stamp;
    // Reads the whole stamp out of each held picture after close(), when the driver's buffers are
    // gone. A frame that pointed into them would fail here or crash.
    EXPECT_TRUE(platform::ReadCameraPatternStamp(f->data, 2, f->stride, f->width, f->height, {}, &stamp));
    rig.camera->releaseFrame(f);
  }
  EXPECT_EQ(rig.camera->framesHeld(), 0);
}

TEST(V4L2Camera, AVanishingCameraReportsOnceAndLeavesTheList) {
  fakev4l2::Camera cam = Yuyv("/dev/video0", "cam", {{640, 480}});
  cam.recorded = Recorded(640, 480, 3);
  // More than the three recorded pictures, so the recording wraps once before the camera
  // disappears.
  cam.vanishAfter = 5;
  Rig rig({cam, Yuyv("/dev/video2", "other", {{640, 480}})});
  Recorder sink(*rig.camera, true);
  ASSERT_EQ(rig.camera->open("cam", 640, 480, &sink), 0);
  rig.camera->start();
  // Waiting for the error is enough to know that delivery is over; the exact count of five
  // pictures is checked after the pause.
  ASSERT_TRUE(sink.wait([&] { return sink.errors > 0; }));
  EXPECT_FALSE(rig.camera->running());
  // Gives a repeated error report or a late picture time to arrive, so that the two counts below
  // mean something.
  std::this_thread::sleep_for(200ms);  // nothing more may come; not a timing assertion
  {
    std::lock_guard<std::mutex> lock(sink.mutex_);
    EXPECT_EQ(sink.errors, 1);
    EXPECT_EQ(sink.stamps.size(), 5u);
  }
  rig.camera->close();
  // The list is read anew from the nodes, so the lost camera is gone from it and opening it by its
  // old id fails like any unknown one.
  const auto list = rig.camera->devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uniqueId, "other");
  EXPECT_EQ(rig.camera->open("cam", 640, 480, &sink), -1);
  // The other camera still opens.
  ASSERT_EQ(rig.camera->open("other", 640, 480, &sink), 0);
  rig.camera->close();
  std::lock_guard<std::mutex> lock(rig.state->mutex);
  // Neither the session that lost its camera nor the one opened after it may leave a mapping
  // behind.
  EXPECT_EQ(rig.state->maps, 0);
}

}  // namespace
