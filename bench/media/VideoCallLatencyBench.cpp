// Capture-to-play latency and delivered frames per second of a 640x480@30 camera through
// the send thread, the engine's video service (VP8) on a loopback and the play thread,
// read from the capture time the pattern carries; beside it, bare libvpx encoding and
// decoding one picture of the same size, the part of the latency no thread adds.
//
//   plv_video_call_latency_bench [--seconds=N] [benchmark flags]   (N: seconds of call measured, 1)
#include <benchmark/benchmark.h>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/media/VideoThreadLoop.h"

namespace {

double g_seconds = 1.0;  // the smoke pass under ctest; measure with --seconds=20

double Percentile(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
  return double(v[i]) / 1000.0;
}

void BM_CallLoopback640x480At30(benchmark::State &state) {
  for (auto _ : state) {
    vloop::Loop::Options o;  // profile 1: 640x360 band of the 640x480 camera
    vloop::Loop loop(o);
    if (!loop.start()) {
      state.SkipWithError("video did not start");
      return;
    }
    // The first pictures wait for the first key frame: measure after them.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t from = loop.seenCount();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
    const std::vector<vloop::Seen> seen = loop.seen();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    loop.stop();
    std::vector<int64_t> ages;
    for (size_t i = from; i < seen.size(); ++i) ages.push_back(seen[i].ageUs);
    const double p50 = Percentile(ages, 0.50), p95 = Percentile(ages, 0.95);
    const double fps = double(ages.size()) / elapsed;
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = p95;
    state.counters["fps"] = fps;
    std::printf("capture-to-play latency over %.1f s: p50 %.1f ms, p95 %.1f ms; %.1f frames/s delivered "
                "(%zu pictures, %d unreadable)\n",
                elapsed, p50, p95, fps, ages.size(), loop.unreadable());
  }
}
BENCHMARK(BM_CallLoopback640x480At30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Bare libvpx, real-time settings, one 640x360 picture encoded and decoded per iteration.
void BM_BaselineLibvpxEncodeDecode640x360(benchmark::State &state) {
  const int w = 640, h = 360;
  vpx_codec_enc_cfg_t cfg;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.rc_target_bitrate = 1500;
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 2;
  cfg.rc_end_usage = VPX_CBR;
  vpx_codec_ctx_t enc, dec;
  vpx_codec_enc_init(&enc, vpx_codec_vp8_cx(), &cfg, 0);
  vpx_codec_control(&enc, VP8E_SET_CPUUSED, 4);
  vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0);
  vpx_image_t img;
  vpx_img_alloc(&img, VPX_IMG_FMT_I420, w, h, 1);
  std::vector<uint8_t> yuy2(size_t(640) * 480 * 2), work(OXMEDIA_VIDEO_WORKBUF_BYTES), send(OXMEDIA_VIDEO_SEND_BYTES);
  uint32_t n = 0;
  for (auto _ : state) {
    platform::DrawCameraPattern(yuy2.data(), 640, 480, 1280, {n, 0});
    OxMediaVideo_CameraToSend(yuy2.data(), 640, 480, w, h, 1, work.data(), send.data());
    for (int y = 0; y < h; ++y) std::memcpy(img.planes[0] + y * img.stride[0], send.data() + y * w, w);
    for (int y = 0; y < h / 2; ++y) {
      std::memcpy(img.planes[1] + y * img.stride[1], send.data() + w * h + y * (w / 2), w / 2);
      std::memcpy(img.planes[2] + y * img.stride[2], send.data() + w * h * 5 / 4 + y * (w / 2), w / 2);
    }
    vpx_codec_encode(&enc, &img, n++, 1, 0, VPX_DL_REALTIME);
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&enc, &it)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      vpx_codec_decode(&dec, static_cast<const uint8_t *>(pkt->data.frame.buf),
                       static_cast<unsigned>(pkt->data.frame.sz), nullptr, 0);
      vpx_codec_iter_t dit = nullptr;
      while (vpx_image_t *out = vpx_codec_get_frame(&dec, &dit)) benchmark::DoNotOptimize(out->planes[0][0]);
    }
  }
  vpx_img_free(&img);
  vpx_codec_destroy(&enc);
  vpx_codec_destroy(&dec);
}
BENCHMARK(BM_BaselineLibvpxEncodeDecode640x360)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      g_seconds = std::max(0.5, std::atof(argv[i] + 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
