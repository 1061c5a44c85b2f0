// Our VP8 encode path (encode and cut into RTP payload records) and decode path beside
// bare libvpx with the same settings on the same 640 x 480 pictures, in one run.
#include <benchmark/benchmark.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cmath>
#include <cstdint>
#include <vector>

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
  c.g_threads = 2;
  c.g_w = W;
  c.g_h = H;
  c.g_timebase = {1, 1000000};
  c.g_error_resilient = 1;
  c.g_pass = VPX_RC_ONE_PASS;
  c.g_lag_in_frames = 0;
  c.rc_dropframe_thresh = 30;
  c.rc_resize_allowed = 0;
  c.rc_end_usage = VPX_CBR;
  c.rc_min_quantizer = 2;
  c.rc_max_quantizer = 56;
  c.rc_undershoot_pct = 75;
  c.rc_overshoot_pct = 10;
  c.rc_buf_sz = 1000;
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  c.kf_mode = VPX_KF_AUTO;
  c.kf_min_dist = 0;
  c.kf_max_dist = 1000;
  c.rc_target_bitrate = kBitrate / 1000;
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

}  // namespace

BENCHMARK(BM_OurVp8Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLibvpxEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurVp8Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLibvpxDecode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
