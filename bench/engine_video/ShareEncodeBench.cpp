// The share sender's CPU per picture: a 1920x1080 desktop (a window moving over text-like
// bars) posted at the share's own rates (parameter set 0: 5 pictures a second; set 1: 20),
// through SHARE_Encode's conversion, the send thread's VP8 encoder (the share's thread rule)
// and the packetiser, with a send hook that discards; beside raw libvpx doing the same
// conversion and encode with the send thread's settings and thread count, paced alike.
// Process CPU time, so the encoder's own threads count (a waiting libvpx thread spins); the
// pacing sleep costs nothing. Compare cpu_ms/picture of the pairs with the same fps.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "vuda/codec/encoder_threads.h"
#include "vuda/codec/share_service.h"

namespace {

constexpr int kW = 1920, kH = 1080, kPictures = 8;

int Header(void *, uint8_t *h, int, uint32_t, uint16_t) {
  std::memset(h, 0, 12);
  h[0] = 0x80;
  return 12;
}
void Rtx(void *, uint32_t *s, uint8_t *pt) {
  *s = 1;
  *pt = 99;
}
// VP8 bytes sent: each packet less its 12-byte header and 4-byte payload descriptor.
std::atomic<int64_t> g_sentBytes{0};
int Send(void *, uint8_t *, int n) {
  g_sentBytes += n - 12 - kShareVp8Descriptor;
  return 0;
}
void Nack(void *, const uint16_t *, int) {}
void Fir(void *) {}
void Allocate(void *, int) {}

std::vector<uint8_t> Desktop(int t) {
  std::vector<uint8_t> b(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t v = uint8_t(40 + (x / 8 + y / 8) % 4 * 30);
      if (y % 20 < 3 && (x / 6) % 5 != 0) v = 220;
      const int wx = 100 + 24 * (t % 40), wy = 100 + 9 * (t % 40);
      if (x >= wx && x < wx + 600 && y >= wy && y < wy + 400) v = uint8_t(y - wy < 30 ? 90 : 235 - (x + t) % 7);
      uint8_t *p = &b[(size_t(y) * kW + x) * 4];
      p[0] = v;
      p[1] = uint8_t(v / 2 + 60);
      p[2] = uint8_t(255 - v);
      p[3] = 255;
    }
  return b;
}

const std::vector<std::vector<uint8_t>> &Desktops() {
  static const std::vector<std::vector<uint8_t>> pics = [] {
    std::vector<std::vector<uint8_t>> out;
    for (int t = 0; t < kPictures; ++t) out.push_back(Desktop(t));
    return out;
  }();
  return pics;
}

// The parameter set whose rate is `fps` (set 0: 5 a second, set 1: 20).
int SetFor(int fps) { return fps == kShareDefaultParams[1].frameRate ? 1 : 0; }

double ProcessCpuS() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU and VP8 bytes per picture (the same bytes show the same settings).
void Report(benchmark::State &state, double cpuS, int64_t bytes, int pictures, int threads) {
  const double n = double(pictures > 0 ? pictures : 1);
  state.counters["cpu_ms/picture"] = cpuS * 1000 / n;
  state.counters["bytes/picture"] = double(bytes) / n;
  state.counters["threads"] = threads;
}

// range(0): pictures a second.
void BM_SharePaced1080p(benchmark::State &state) {
  const int fps = int(state.range(0));
  const auto &pics = Desktops();
  ShareService s(ShareHooks{nullptr, Header, Rtx, Send, Nack, Fir, Allocate, nullptr});
  s.Start(1, 0, 1, 0);
  s.SetEncoderParametersSet(SetFor(fps));
  int t = 0;
  auto post = [&] {
    const int before = s.Stats().framesSent;
    while (s.Encode(pics[size_t(t % kPictures)].data(), kW, kH, kW * 4, 0) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (s.Stats().framesSent == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++t;
  };
  post();  // the encoder's creation and its key frame, before the measured pictures
  const int64_t bytes0 = g_sentBytes.load();
  const double cpu0 = ProcessCpuS();
  for (auto _ : state) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(1000000 / fps);
    post();
    std::this_thread::sleep_until(next);
  }
  const double cpu = ProcessCpuS() - cpu0;
  --t;
  const ShareStats stats = s.Stats();
  s.Stop();
  Report(state, cpu, g_sentBytes.load() - bytes0, t, stats.encoderThreads);
  state.counters["restarts"] = stats.encoderRestarts;
}

// The same work in raw libvpx: the conversion SHARE_Encode does and an encoder configured as
// the send thread configures it (real-time, one pass, the set's rate and target, screen
// content, speed -6), with the share's thread count at this size and rate (range(1) 0), or
// range(1) threads.
void BM_RawLibvpxSharePaced1080p(benchmark::State &state) {
  const int fps = int(state.range(0));
  const auto &pics = Desktops();
  const ShareEncoderParams p = kShareDefaultParams[SetFor(fps)];
  vpx_codec_enc_cfg_t c;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0);
  c.g_threads = unsigned(state.range(1) > 0 ? int(state.range(1)) : VpxShareEncoderThreads(kW, kH, p.frameRate));
  c.g_profile = 0;
  c.g_w = kW;
  c.g_h = kH;
  c.g_timebase.num = 1;
  c.g_timebase.den = p.frameRate;
  c.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  c.g_pass = VPX_RC_ONE_PASS;
  c.g_lag_in_frames = 0;
  c.rc_dropframe_thresh = 0;
  c.rc_resize_allowed = 0;
  c.rc_end_usage = (p.mode & 1) ? VPX_CBR : VPX_VBR;
  c.rc_target_bitrate = unsigned(SHARE_TargetKbps(p, kW, kH));
  c.rc_undershoot_pct = 80;
  c.rc_overshoot_pct = unsigned(p.overshoot);
  c.kf_mode = VPX_KF_AUTO;
  c.kf_min_dist = 0;
  c.kf_max_dist = 1000;
  vpx_codec_ctx_t ctx;
  vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &c, 0);
  vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1000);
  vpx_codec_control(&ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, 180);
  vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 0);
  vpx_codec_control(&ctx, VP8E_SET_CPUUSED, -6);
  vpx_codec_control(&ctx, VP8E_SET_SCREEN_CONTENT_MODE, 2);
  constexpr int kCw = (kW + 1) / 2, kCh = (kH + 1) / 2;
  std::vector<uint8_t> i420(size_t(kW) * kH + 2 * size_t(kCw) * kCh);
  std::vector<uint8_t> out(4 << 20);
  uint8_t *y = i420.data(), *u = y + size_t(kW) * kH, *v = u + size_t(kCw) * kCh;
  vpx_image_t img;
  vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1, y);
  int t = 0;
  int64_t bytes = 0;
  auto encode = [&] {
    libyuv::ARGBToI420(pics[size_t(t % kPictures)].data(), kW * 4, y, kW, u, kCw, v, kCw, kW, kH);
    vpx_codec_encode(&ctx, &img, t, 1, 0, VPX_DL_REALTIME);
    vpx_codec_iter_t it = nullptr;
    size_t total = 0;
    while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&ctx, &it))
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT && total + pkt->data.frame.sz <= out.size()) {
        std::memcpy(out.data() + total, pkt->data.frame.buf, pkt->data.frame.sz);
        total += pkt->data.frame.sz;
      }
    benchmark::DoNotOptimize(out.data());
    bytes += int64_t(total);
    ++t;
  };
  encode();  // the key frame, as above
  bytes = 0;
  const double cpu0 = ProcessCpuS();
  for (auto _ : state) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(1000000 / fps);
    encode();
    std::this_thread::sleep_until(next);
  }
  const double cpu = ProcessCpuS() - cpu0;
  --t;
  Report(state, cpu, bytes, t, int(c.g_threads));
  vpx_codec_destroy(&ctx);
}

}  // namespace

// For figures on a busy machine: --benchmark_repetitions=8
// --benchmark_enable_random_interleaving=true (each pass is 25 pictures); threads:0 is the rule's.
BENCHMARK(BM_SharePaced1080p)->ArgName("fps")->Arg(5)->Arg(20)->Iterations(25)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLibvpxSharePaced1080p)
    ->ArgNames({"fps", "threads"})
    ->Args({5, 0})
    ->Args({20, 0})
    ->Args({20, 1})  // what one thread would cost at set 1's rate
    ->Iterations(25)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
