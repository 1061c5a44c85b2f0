// The camera-to-encoder pass, the remote-picture step and the JPEG decoder, each beside
// the bare library calls they are built on.
#include <benchmark/benchmark.h>

#include <libyuv.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <vector>

#include "app/GlobalParams.h"
#include "media/OxMediaJPEG.h"
#include "media/OxMediaVideo.h"
#include "platform/Camera.h"

namespace {

// Owns the memory a send pass works on. `block` holds raw pointers into these vectors, and fill()
// stores `this` in a slot, so a copy would still point at the original's buffers and the vectors
// must not be resized after construction.
struct SendFixture {
  std::vector<uint8_t> yuy2, send, work, preview, local[2];
  OxMediaVideoParams_t block{};
  explicit SendFixture(int profile) {
    const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[profile];
    const OxMediaVideoHWProfile_t &hw = OxMediaVideoHWProfiles[p.hwProfile];
    // YUY2 takes two bytes per pixel, hence the row stride of width * 2 below; the cast makes the
    // product size_t before it can overflow int.
    yuy2.resize(size_t(hw.width) * hw.height * 2);
    platform::DrawCameraPattern(yuy2.data(), hw.width, hw.height, hw.width * 2, {1, 2});
    send.resize(OXMEDIA_VIDEO_SEND_BYTES);
    work.resize(OXMEDIA_VIDEO_WORKBUF_BYTES);
    preview.resize(OXMEDIA_VIDEO_PREVIEW_BYTES);
    // GlobalParams is shared by the whole process. Both fixtures write the same 1280x720, which is
    // also what their display buffers are sized for at four bytes per pixel.
    GlobalParams.maxFrameSize[0] = 1280;
    GlobalParams.maxFrameSize[1] = 720;
    for (int i = 0; i < 2; ++i) {
      local[i].resize(1280 * 720 * 4);
      block.localDisplay[i].pixels = local[i].data();
    }
    block.mode = 1;
    block.profile = profile;
    block.sendWidth = p.width;
    block.sendHeight = p.height;
    block.sendBuffer = send.data();
    block.workBuffer = work.data();
    block.previewBuffer = preview.data();
    block.previewWidth = 208;
    block.previewHeight = 117;
  }
  // Puts slot 0 back to the same frame and sequence before each pass. It runs inside the timed
  // loop, so its few stores are part of the measured time.
  void fill() {
    const OxMediaVideoHWProfile_t &hw = OxMediaVideoHWProfiles[OxMediaVideoProfiles[block.profile].hwProfile];
    VideoCaptureSlot &s = block.slots[0];
    s.data = yuy2.data();
    s.width = hw.width;
    s.height = hw.height;
    s.sequence = 0;
    s.pixelBuffer = this;  // given back to the camera layer, which ignores what it did not deliver
    block.slots[1].sequence = 0xFFFFFFFFu;
  }
};

// Always ready, and the sink only keeps the pointer alive, so no encoding cost enters the figures.
uint32_t Ready(void *) { return 1; }
void Sink(void *, const uint8_t *i420, uint32_t, int, int) { benchmark::DoNotOptimize(i420); }

void BM_SendPass(benchmark::State &state) {
  SendFixture f(int(state.range(0)));
  const OxMediaVideoEncoder enc{Ready, Sink, nullptr};
  for (auto _ : state) {
    f.fill();
    benchmark::DoNotOptimize(OxMediaVideo_SendPass(&f.block, &enc));
  }
}
// Each argument indexes OxMediaVideoProfiles unchecked. The baseline takes the same three, so the
// rows can be compared pair by pair.
BENCHMARK(BM_SendPass)->Arg(1)->Arg(3)->Arg(4);

// Baseline: the conversion and scale alone, no preview, no repacking.
void BM_SendBaselineLibyuv(benchmark::State &state) {
  SendFixture f(int(state.range(0)));
  const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[state.range(0)];
  const OxMediaVideoHWProfile_t &hw = OxMediaVideoHWProfiles[p.hwProfile];
  for (auto _ : state)
    benchmark::DoNotOptimize(OxMediaVideo_CameraToSend(f.yuy2.data(), hw.width, hw.height,
                                                       p.width, p.height, p.crop, f.work.data(),
                                                       f.send.data()));
}
BENCHMARK(BM_SendBaselineLibyuv)->Arg(1)->Arg(3)->Arg(4);

struct PlayFixture {
  std::vector<uint8_t> y, u, v, decode, remote[2];
  OxMediaVideoParams_t block{};
  OxMediaVideoPicture pic{};
  PlayFixture() {
    // Flat I420 planes: chroma is halved both ways, so 1280x720 luma goes with 640x360 for each of
    // u and v.
    y.assign(1280 * 720, 120);
    u.assign(640 * 360, 100);
    v.assign(640 * 360, 150);
    decode.resize(OXMEDIA_VIDEO_DECODE_BYTES);
    GlobalParams.maxFrameSize[0] = 1280;
    GlobalParams.maxFrameSize[1] = 720;
    for (int i = 0; i < 2; ++i) {
      remote[i].resize(1280 * 720 * 4);
      block.remoteDisplay[i].pixels = remote[i].data();
    }
    block.decodeBuffer = decode.data();
    // Index 256 is the same number that ends `pic` below; change them together.
    block.targetWidth[256] = 640;
    block.targetHeight[256] = 360;
    // The remembered sizes already equal the picture's 1280x720 and the 640x360 target, so the
    // first iteration brings no change of size.
    block.lastSourceWidth = 1280;
    block.lastSourceHeight = 720;
    block.lastFitWidth = 640;
    block.lastFitHeight = 360;
    pic = {y.data(), u.data(), v.data(), 1280, 640, 640, 1280, 720, 256};
  }
};

void BM_PlayPicture(benchmark::State &state) {
  PlayFixture f;
  // Clears both remote status entries as soon as a picture is shown, so neither stays set into the
  // next iteration.
  f.block.displayCallback = [](void *, OxMediaVideoParams_t *b, int, void *) {
    OxMediaVideo_FrameBufferClear(&b->remoteStatus, 0);
    OxMediaVideo_FrameBufferClear(&b->remoteStatus, 1);
    return 0;
  };
  for (auto _ : state) benchmark::DoNotOptimize(OxMediaVideo_PlayPicture(&f.block, f.pic));
}
BENCHMARK(BM_PlayPicture);

// Converts at full size into `decode`, then box-filters down to 640x360, a quarter of the pixels,
// in the first remote buffer.
void BM_PlayBaselineLibyuv(benchmark::State &state) {
  PlayFixture f;
  for (auto _ : state) {
    libyuv::I420ToARGB(f.y.data(), 1280, f.u.data(), 640, f.v.data(), 640, f.decode.data(),
                       1280 * 4, 1280, 720);
    libyuv::ARGBScale(f.decode.data(), 1280 * 4, 1280, 720, f.remote[0].data(), 640 * 4, 640,
                      360, libyuv::kFilterBox);
  }
}
BENCHMARK(BM_PlayBaselineLibyuv);

std::vector<uint8_t> Jpeg720() {
  std::vector<uint8_t> argb(1280 * 720 * 4);
  // A slow gradient that wraps at 256: one 5120-byte row further on, 5120 * 7 / 4096 gives 8, so
  // values rise by almost nine per row.
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = uint8_t(i * 7 / 4096);
  std::vector<uint8_t> out(OXMEDIA_JPEG_OUT_BYTES);
  const int n = OxMediaVideo_EncodeJPEG(argb.data(), 1280, 720, 1280 * 4, out.data());
  // Trims the buffer to the encoded length, which the decoders receive as size(); a result of zero
  // or less yields an empty vector.
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

void BM_JpegDecode(benchmark::State &state) {
  const std::vector<uint8_t> jpeg = Jpeg720();
  // 1382400 is 1280 * 720 * 3 / 2, one 4:2:0 picture, with 16384 bytes on top. The context is
  // given this buffer, so it is closed before `out` goes away.
  std::vector<uint8_t> out(1382400 + 16384);
  OxMediaJPEGDec_t *ctx = nullptr;
  OxMediaVideo_InitJPEG(&ctx, out.data(), out.size(), 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(OxMediaVideo_DecodeJPEG(ctx, jpeg.data(), unsigned(jpeg.size())));
  OxMediaVideo_CloseJPEG(ctx);
}
BENCHMARK(BM_JpegDecode);

void BM_JpegDecodeBaselineTurbo(benchmark::State &state) {
  const std::vector<uint8_t> jpeg = Jpeg720();
  // TurboJPEG writes planes in the JPEG's own subsampling, so these chroma sizes and strides fit
  // only 4:2:0 input.
  std::vector<uint8_t> y(1280 * 720), u(640 * 360 + 4096), v(640 * 360 + 4096);
  unsigned char *planes[3] = {y.data(), u.data(), v.data()};
  int strides[3] = {1280, 640, 640};
  tjhandle tj = tjInitDecompress();
  for (auto _ : state)
    benchmark::DoNotOptimize(tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, 1280,
                                                     strides, 720, TJFLAG_FASTDCT));
  tjDestroy(tj);
}
BENCHMARK(BM_JpegDecodeBaselineTurbo);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace; the BENCHMARK lines have
// registered themselves during static initialisation by then.
BENCHMARK_MAIN();
