// The share sender's CPU per picture: a 1920x1080 desktop (a window moving over text-like
// bars) posted at the share's own rate (parameter set 0: 5 pictures a second), through
// SHARE_Encode's conversion, the send thread's VP8 encoder (the thread rule's count) and
// the packetiser, with a send hook that discards. Process CPU time, so the encoder's own
// threads count; the pacing sleep costs nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "vuda/codec/encoder_threads.h"
#include "vuda/codec/share_service.h"

namespace {

constexpr int kW = 1920, kH = 1080;

int Header(void *, uint8_t *h, int, uint32_t, uint16_t) {
  std::memset(h, 0, 12);
  h[0] = 0x80;
  return 12;
}
void Rtx(void *, uint32_t *s, uint8_t *pt) {
  *s = 1;
  *pt = 99;
}
int Send(void *, uint8_t *, int) { return 0; }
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

void BM_SharePaced1080p(benchmark::State &state) {
  std::vector<std::vector<uint8_t>> pics;
  for (int t = 0; t < 8; ++t) pics.push_back(Desktop(t));
  ShareService s(ShareHooks{nullptr, Header, Rtx, Send, Nack, Fir, Allocate, nullptr});
  s.Start(1, 0, 1, 0);
  int t = 0;
  for (auto _ : state) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    const int before = s.Stats().framesSent;
    while (s.Encode(pics[size_t(t % 8)].data(), kW, kH, kW * 4, 0) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (s.Stats().framesSent == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++t;
    std::this_thread::sleep_until(next);
  }
  s.Stop();
  state.counters["threads"] = VpxEncoderThreads(kW, kH);
}
BENCHMARK(BM_SharePaced1080p)->Iterations(25)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
