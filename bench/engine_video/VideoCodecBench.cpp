// Our VP8 encode path (encode and cut into RTP payload records) and decode path beside
// bare libvpx with the same settings on the same 640 x 480 pictures, in one run; and the CPU
// a libvpx encoder costs a picture when pictures come at 30 a second, as in a call, at 1 and
// 2 threads (a waiting second thread spins, which back-to-back encoding does not show).
#include <benchmark/benchmark.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "vuda/codec/encoder_threads.h"
#include "vuda/codec/vp8_codec.h"
#include "vuda/internal/engine_clock.h"

namespace {

constexpr int W = 640, H = 480, kFrames = 30, kBitrate = 1000000;
constexpr uint64_t kFrameUs = 33333;  // both encoders see 30 pictures a second of video time

struct Pictures {
  std::vector<std::vector<uint8_t>> pics;
  Pictures() {
    for (int t = 0; t < kFrames; ++t) {
      std::vector<uint8_t> b(W * H * 3 / 2);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          b[size_t(y * W + x)] = uint8_t(128 + 60 * std::sin((x + 3 * t) / 23.0) * std::cos((y + t) / 17.0));
      for (size_t i = size_t(W * H); i < b.size(); ++i) b[i] = uint8_t(100 + (i + size_t(t)) % 50);
      pics.push_back(std::move(b));
    }
  }
  VideoPicture At(int i) {
    auto &b = pics[size_t(i % kFrames)];
    VideoPicture p{};
    p.y = b.data();
    p.u = p.y + W * H;
    p.v = p.u + W * H / 4;
    p.yStride = W;
    p.uStride = p.vStride = W / 2;
    p.width = W;
    p.height = H;
    return p;
  }
};
Pictures &P() {
  static Pictures p;
  return p;
}

// The settings our encoder uses (main stream of a direct call).
vpx_codec_enc_cfg_t RawConfig() {
  vpx_codec_enc_cfg_t c;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0);
  Vp8RateSettings(&c, 0);
  c.g_w = W;
  c.g_h = H;
  c.rc_target_bitrate = kBitrate / 1000;
  c.g_threads = unsigned(VpxEncoderThreads(W, H));  // what our encoder gets at this size
  return c;
}

void BM_OurVp8Encode(benchmark::State &st) {
  EngineClock_SetUs(1000000000ull);
  Vp8Init(0);
  Vp8Param(W, H, 30, kBitrate);
  std::vector<uint8_t> buf(131072);
  int i = 0;
  int64_t bytes = 0;
  for (auto _ : st) {
    EngineClock_AdvanceUs(kFrameUs);
    VideoPicture p = P().At(i++);
    int sl = 0;
    bytes += Vp8Encode(&p, buf.data(), int(buf.size()), 0, nullptr, &sl, 0);
    benchmark::DoNotOptimize(buf.data());
  }
  st.counters["bytes/frame"] = double(bytes) / double(st.iterations());
  Vp8Close();
  EngineClock_UseSystem();
}

void BM_RawLibvpxEncode(benchmark::State &st) {
  vpx_codec_enc_cfg_t c = RawConfig();
  vpx_codec_ctx_t ctx;
  vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &c, 0);
  vpx_codec_control(&ctx, VP8E_SET_CPUUSED, -4);
  vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1000u);
  vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 0u);
  vpx_image_t img;
  int i = 0;
  int64_t bytes = 0;
  for (auto _ : st) {
    VideoPicture p = P().At(i);
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, W, H, 1, p.y);
    vpx_codec_encode(&ctx, &img, vpx_codec_pts_t(i) * kFrameUs, kFrameUs, i < 2 ? VPX_EFLAG_FORCE_KF : 0,
                     VPX_DL_REALTIME);
    ++i;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&ctx, &it))
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) bytes += int64_t(pkt->data.frame.sz);
  }
  st.counters["bytes/frame"] = double(bytes) / double(st.iterations());
  vpx_codec_destroy(&ctx);
}

// The same compressed frames for both decoders: one key frame and inter frames.
std::vector<std::vector<uint8_t>> &Stream() {
  static std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> out;
    vpx_codec_enc_cfg_t c = RawConfig();
    vpx_codec_ctx_t ctx;
    vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &c, 0);
    vpx_image_t img;
    for (int i = 0; i < kFrames; ++i) {
      VideoPicture p = P().At(i);
      vpx_img_wrap(&img, VPX_IMG_FMT_I420, W, H, 1, p.y);
      vpx_codec_encode(&ctx, &img, vpx_codec_pts_t(i) * kFrameUs, kFrameUs, i == 0 ? VPX_EFLAG_FORCE_KF : 0,
                       VPX_DL_REALTIME);
      vpx_codec_iter_t it = nullptr;
      while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&ctx, &it))
        if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
          auto *d = static_cast<const uint8_t *>(pkt->data.frame.buf);
          out.emplace_back(d, d + pkt->data.frame.sz);
        }
    }
    vpx_codec_destroy(&ctx);
    return out;
  }();
  return frames;
}

void BM_OurVp8Decode(benchmark::State &st) {
  auto &s = Stream();
  Vp8Init(0);
  size_t i = 0;
  for (auto _ : st) {
    auto &f = s[i++ % s.size()];
    VideoPicture out{};
    Vp8Decode(0, f.data(), int(f.size()), &out, 0);
    benchmark::DoNotOptimize(out.y);
  }
  Vp8Close();
}

void BM_RawLibvpxDecode(benchmark::State &st) {
  auto &s = Stream();
  vpx_codec_ctx_t ctx;
  vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), nullptr, VPX_CODEC_USE_POSTPROC);
  vp8_postproc_cfg_t pp = {VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_MFQE, 4, 0};
  vpx_codec_control(&ctx, VP8_SET_POSTPROC, &pp);
  size_t i = 0;
  for (auto _ : st) {
    auto &f = s[i++ % s.size()];
    vpx_codec_decode(&ctx, f.data(), unsigned(f.size()), nullptr, 0);
    vpx_codec_iter_t it = nullptr;
    vpx_image_t *last = nullptr;
    while (vpx_image_t *img = vpx_codec_get_frame(&ctx, &it)) last = img;
    benchmark::DoNotOptimize(last);
  }
  vpx_codec_destroy(&ctx);
}

double CpuS(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One libvpx encoder with our rate settings, fed a moving picture every 33.3 ms of real time:
// range(0) x range(1) pixels, range(2) threads, range(3) the speed setting. Each iteration is
// one picture; the counter is the process CPU (all the encoder's threads, including what
// they spend waiting between pictures) per picture. The number of pictures follows the
// minimum time: for figures run --benchmark_filter=Paced --benchmark_min_time=3.
void BM_PacedVp8Encode(benchmark::State &st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  vpx_codec_enc_cfg_t c;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0);
  Vp8RateSettings(&c, 0);
  c.g_w = unsigned(w);
  c.g_h = unsigned(h);
  c.g_threads = unsigned(st.range(2));
  c.rc_target_bitrate = unsigned(std::max<int64_t>(32, int64_t(w) * h * 1000 / (640 * 360)));
  vpx_codec_ctx_t ctx;
  vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &c, 0);
  vpx_codec_control(&ctx, VP8E_SET_CPUUSED, int(st.range(3)));
  vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1000u);
  vpx_image_t *img = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, unsigned(w), unsigned(h), 1);
  const auto period = std::chrono::microseconds(kFrameUs);
  auto next = std::chrono::steady_clock::now();
  int i = 0;
  const double cpu0 = CpuS(CLOCK_PROCESS_CPUTIME_ID);
  double drawing = 0;
  for (auto _ : st) {
    const double d0 = CpuS(CLOCK_THREAD_CPUTIME_ID);  // this thread only: the picture's drawing
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        img->planes[0][y * img->stride[0] + x] =
            uint8_t(128 + 60 * std::sin((x + 3 * i) / 23.0) * std::cos((y + i) / 17.0));
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < (h + 1) / 2; ++y)
        for (int x = 0; x < (w + 1) / 2; ++x) img->planes[p][y * img->stride[p] + x] = uint8_t(100 + (x + y + i) % 50);
    drawing += CpuS(CLOCK_THREAD_CPUTIME_ID) - d0;
    vpx_codec_encode(&ctx, img, vpx_codec_pts_t(i) * kFrameUs, kFrameUs, 0, VPX_DL_REALTIME);
    vpx_codec_iter_t it = nullptr;
    while (vpx_codec_get_cx_data(&ctx, &it) != nullptr) {
    }
    ++i;
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double cpu = CpuS(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - drawing;
  st.counters["cpu_ms/picture"] = cpu * 1000 / double(std::max(1, i));
  vpx_img_free(img);
  vpx_codec_destroy(&ctx);
}

}  // namespace

// The encoders the client creates: the main stream at the call sizes (speed -2 below 353
// pixels, else -4) and the conference's quarter-size passive stream (speed -10).
BENCHMARK(BM_PacedVp8Encode)
    ->ArgNames({"w", "h", "threads", "speed"})
    ->Args({640, 360, 1, -4})
    ->Args({640, 360, 2, -4})
    ->Args({1280, 720, 1, -4})
    ->Args({1280, 720, 2, -4})
    ->Args({160, 90, 1, -10})
    ->Args({160, 90, 2, -10})
    ->Args({320, 180, 1, -2})
    ->Args({320, 180, 2, -2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurVp8Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLibvpxEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurVp8Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLibvpxDecode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
