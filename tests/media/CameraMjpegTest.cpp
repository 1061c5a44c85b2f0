// Motion-JPEG cameras: the decoder that turns a camera's MJPEG pictures into YUYV through
// the JPEG helpers (TurboJPEG makes the pictures, from the stamped test pattern, so a
// picture read back proves rows, chroma placement and order), and the V4L2 camera choosing
// MJPEG where its camera offers the asked size only that way.
#include "media/OxMediaCameraMjpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "../platform/FakeV4L2.h"
#include "JpegTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using jpegtest::StripHuffmanTables;

// YUYV keeps two pixels in four bytes, so an odd width is rounded up to a whole pair: 641 pixels
// give 321 pairs and 1284 bytes a row. The helpers and tests below work out their strides the same
// way and must stay in step with this.
Bytes Pattern(int w, int h, uint32_t counter) {
  Bytes yuyv(size_t((w + 1) / 2) * 4 * size_t(h));
  platform::CameraPatternStamp stamp;
  stamp.frameCounter = counter;
  platform::DrawCameraPattern(yuyv.data(), w, h, ((w + 1) / 2) * 4, stamp);
  return yuyv;
}

// The pattern as a JPEG of the given chroma sampling, as a camera would send it.
Bytes Mjpeg(const Bytes &yuyv, int w, int h, int subsamp) {
  const int stride = ((w + 1) / 2) * 4;
  // TurboJPEG reads whole blocks: planes padded to its sizes, edges repeated.
  const int yw = tjPlaneWidth(0, w, subsamp), yh = tjPlaneHeight(0, h, subsamp);
  const int cw = tjPlaneWidth(1, w, subsamp), ch = tjPlaneHeight(1, h, subsamp);
  // xStep and rowStep say how many source pixels and rows one chroma sample stands for. With 4:4:4
  // the step is 1, so two neighbouring samples read the same YUYV pair; with 4:2:0 the chroma
  // comes from the even rows, without averaging.
  const int xStep = subsamp == TJSAMP_444 ? 1 : 2, rowStep = subsamp == TJSAMP_420 ? 2 : 1;
  Bytes y(size_t(yw) * yh), u(size_t(cw) * ch), v(size_t(cw) * ch);
  for (int r = 0; r < yh; ++r)
    for (int x = 0; x < yw; ++x)
      y[size_t(r) * yw + x] = yuyv[size_t(std::min(r, h - 1)) * stride + size_t(std::min(x, w - 1)) * 2];
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) {
      const size_t row = size_t(std::min(r * rowStep, h - 1)) * stride;
      // Clamping comes before halving, so padded columns repeat the last real pixel's pair. With a
      // step of 2, c = 5 means pixel 10, pair 5, byte 20; with a step of 1 it means pixel 5, pair
      // 2, byte 8.
      const size_t pair = size_t(std::min(c * xStep, w - 1) / 2) * 4;
      u[size_t(r) * cw + c] = yuyv[row + pair + 1];
      v[size_t(r) * cw + c] = yuyv[row + pair + 3];
    }
  const unsigned char *planes[3] = {y.data(), u.data(), v.data()};
  int strides[3] = {yw, cw, cw};
  tjhandle tj = tjInitCompress();
  unsigned char *out = nullptr;
  unsigned long size = 0;
  // TurboJPEG allocates the output because out is null and size is 0, so the bytes are copied
  // before tjFree. On failure the result is an empty vector, which callers have to check for.
  const int rc = tjCompressFromYUVPlanes(tj, planes, w, strides, h, subsamp, &out, &size, 90, 0);
  tjDestroy(tj);
  Bytes jpeg;
  if (rc == 0) jpeg.assign(out, out + size);
  tjFree(out);
  return jpeg;
}

TEST(CameraMjpeg, DecodesCameraPicturesToYuyv) {
  struct Case {
    const char *name;
    int w, h, subsamp;
    bool stripTables;
  } cases[] = {
      {"4:2:2 vga", 640, 480, TJSAMP_422, false},
      {"4:2:2 hd without tables", 1280, 720, TJSAMP_422, true},
      {"4:2:0 vga", 640, 480, TJSAMP_420, false},
      {"4:4:4 small", 320, 240, TJSAMP_444, false},
      {"4:2:2 odd size", 641, 481, TJSAMP_422, false},
  };
  // One decoder goes through the whole table, so changes of size, sampling and Huffman tables
  // between pictures are tested along with the pictures themselves.
  auto decoder = OxMediaCamera_NewMjpegDecoder();
  ASSERT_NE(decoder, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes source = Pattern(c.w, c.h, 77);
    Bytes jpeg = Mjpeg(source, c.w, c.h, c.subsamp);
    ASSERT_FALSE(jpeg.empty());
    if (c.stripTables) jpeg = StripHuffmanTables(jpeg);
    // The eight extra bytes make the output stride differ from the packed one (1288 against 1280
    // for 640 pixels), so a decoder that ignored the stride would put its rows in the wrong place.
    const int stride = ((c.w + 1) / 2) * 4 + 8;  // rows wider than the picture
    Bytes out(size_t(stride) * c.h, 0x55);
    ASSERT_TRUE(decoder->decode(jpeg.data(), jpeg.size(), c.w, c.h, out.data(), stride));
    platform::CameraPatternStamp stamp;
    ASSERT_TRUE(platform::ReadCameraPatternStamp(out.data(), 2, stride, c.w, c.h, {}, &stamp));
    EXPECT_EQ(stamp.frameCounter, 77u);
    // Every sample near its source: luma and both chroma bytes in their places.
    const int srcStride = ((c.w + 1) / 2) * 4;
    // JPEG is lossy, so the bytes are compared by their mean absolute difference instead of for
    // equality. The sum runs over the packed row width, which leaves the extra stride bytes out of
    // the mean.
    double diff = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < srcStride; ++x) diff += std::abs(int(out[size_t(y) * stride + x]) - int(source[size_t(y) * srcStride + x]));
    EXPECT_LT(diff / (double(srcStride) * c.h), 4.0);
    // The padding behind each row is left alone.
    EXPECT_EQ(out[size_t(srcStride)], 0x55);
  }
}

TEST(CameraMjpeg, RefusesPicturesItCannotShow) {
  auto decoder = OxMediaCamera_NewMjpegDecoder();
  ASSERT_NE(decoder, nullptr);
  const Bytes good = Mjpeg(Pattern(640, 480, 1), 640, 480, TJSAMP_422);
  Bytes garbage(4000);
  // The first byte comes out as 7 and the second as 138, so the buffer does not begin with the FF
  // D8 marker that opens a JPEG.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 131 + 7);
  Bytes out(size_t(1280) * 2 * 720);
  // Each row breaks one condition and keeps the rest valid: a good pointer with length 0, a null
  // pointer with a length of 100, or a stride of 1279 where 640 pixels need 1280 bytes.
  struct Case {
    const char *name;
    const uint8_t *data;
    size_t length;
    int w, h, stride;
  } cases[] = {
      {"another size than the session's", good.data(), good.size(), 320, 240, 640},
      {"not a JPEG", garbage.data(), garbage.size(), 640, 480, 1280},
      {"empty", good.data(), 0, 640, 480, 1280},
      {"no data", nullptr, 100, 640, 480, 1280},
      {"rows too short", good.data(), good.size(), 640, 480, 1279},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decoder->decode(c.data, c.length, c.w, c.h, out.data(), c.stride));
  }
  // And still decodes after them.
  EXPECT_TRUE(decoder->decode(good.data(), good.size(), 640, 480, out.data(), 1280));
}

class Recorder : public platform::CameraSink {
 public:
  explicit Recorder(platform::CameraBackend &camera) : camera_(camera) {}
  // The stamp is read before releaseFrame hands the frame back, since the data belongs to the
  // camera again afterwards. A picture whose stamp cannot be read is kept as -1, so it fails the
  // sequence check instead of going unnoticed.
  void cameraFrame(platform::CameraFrame *frame) override {
    platform::CameraPatternStamp stamp;
    const bool read =
        platform::ReadCameraPatternStamp(frame->data, 2, frame->stride, frame->width, frame->height, {}, &stamp);
    std::lock_guard<std::mutex> lock(mutex);
    stamps.push_back(read ? int64_t(stamp.frameCounter) : -1);
    camera_.releaseFrame(frame);
    cond.notify_all();
  }
  void cameraError(const char *) override {}
  // Returns true once at least n pictures have come, counting unreadable ones, and false after
  // five seconds without them.
  bool waitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, 5s, [&] { return stamps.size() >= n; });
  }
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<int64_t> stamps;

 private:
  platform::CameraBackend &camera_;
};

TEST(CameraMjpeg, V4L2CameraTakesMjpegWhereOnlyItHasTheSize) {
  struct Case {
    const char *name;
    std::vector<platform::CameraSize> yuyv, mjpeg;
    platform::CameraSize asked;
    // The pixel format the session must settle on; it also decides whether the fake camera's
    // recorded pictures are JPEGs or raw YUYV.
    uint32_t format;
  } cases[] = {
      {"yuyv has it", {{640, 480}, {1280, 720}}, {{1280, 720}}, {1280, 720}, V4L2_PIX_FMT_YUYV},
      {"only mjpeg has hd", {{640, 480}}, {{640, 480}, {1280, 720}}, {1280, 720}, V4L2_PIX_FMT_MJPEG},
      {"mjpeg-only camera", {}, {{640, 480}}, {640, 480}, V4L2_PIX_FMT_MJPEG},
      {"neither lists it: yuyv at the driver's size", {{640, 480}}, {{1280, 720}}, {800, 600}, V4L2_PIX_FMT_YUYV},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<fakev4l2::State>();
    fakev4l2::Camera cam;
    cam.stableId = "cam";
    // A camera without YUYV sizes gets no entry for that format, instead of an entry with an empty
    // list.
    if (!c.yuyv.empty()) cam.formats[V4L2_PIX_FMT_YUYV] = c.yuyv;
    cam.formats[V4L2_PIX_FMT_MJPEG] = c.mjpeg;
    const bool mjpeg = c.format == V4L2_PIX_FMT_MJPEG;
    for (uint32_t k = 0; k < 4; ++k) {
      const Bytes yuyv = Pattern(c.asked.width, c.asked.height, k);
      cam.recorded.push_back(mjpeg ? Mjpeg(yuyv, c.asked.width, c.asked.height, TJSAMP_422) : yuyv);
    }
    // The recording becomes 0, 1, broken, 2, 3. The broken picture must be dropped without ending
    // the session or reaching the sink.
    if (mjpeg) cam.recorded.insert(cam.recorded.begin() + 2, Bytes(5000, 0xFF));  // a broken picture
    state->cameras = {cam};
    platform::V4L2Camera camera(std::make_unique<fakev4l2::Calls>(state), OxMediaCamera_NewMjpegDecoder);
    Recorder sink(camera);
    ASSERT_EQ(camera.open("cam", c.asked.width, c.asked.height, &sink), 0);
    EXPECT_EQ(camera.sessionFormat(), c.format);
    camera.start();
    // Six pictures are more than one pass over the four good ones, so the camera has to get past
    // the broken picture and start the recording again.
    ASSERT_TRUE(sink.waitFrames(6));
    camera.close();
    std::lock_guard<std::mutex> lock(sink.mutex);
    // The recording repeats, so the stamps run 0, 1, 2, 3, 0, 1. A broken picture that got through
    // would shift the sequence or leave a -1 in it.
    for (size_t i = 0; i < sink.stamps.size(); ++i) EXPECT_EQ(sink.stamps[i], int64_t(i % 4)) << "picture " << i;
    EXPECT_EQ(camera.framesDropped() > 0, mjpeg);
  }
}

}  // namespace
