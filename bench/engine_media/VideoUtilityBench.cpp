// Our rotation and halving of a 1280 x 720 I420 picture beside libyuv's I420Rotate and
// I420Scale (box filter) on the same picture, in one run.
#include <benchmark/benchmark.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vuda/codec/video_utility.h"

namespace {

// Each pair of benchmarks works on a Picture built from the same seed, so both sides read
// identical pixels. The rotations and libyuv's halving read src and write dst, while our halving
// works inside src alone. Building the picture stays outside the timed loops. The planes lie back
// to back as Y, U, V, with chroma at half the width and height.
constexpr int W = 1280, H = 720;
constexpr size_t kY = static_cast<size_t>(W) * H, kC = kY / 4;

struct Picture {
  std::vector<uint8_t> src, dst;
  // 921600 luma bytes plus twice 230400 of chroma, 1382400 in all; rotation keeps the area, so dst
  // needs no more.
  Picture() : src(kY + 2 * kC), dst(kY + 2 * kC) {
    std::mt19937 rng(1);
    for (auto &v : src) v = static_cast<uint8_t>(rng());
  }
  const uint8_t *sy() const { return src.data(); }
  const uint8_t *su() const { return src.data() + kY; }
  const uint8_t *sv() const { return src.data() + kY + kC; }
  uint8_t *dy() { return dst.data(); }
  uint8_t *du() { return dst.data() + kY; }
  uint8_t *dv() { return dst.data() + kY + kC; }
};

void Ours_Rotate(benchmark::State &state, int degrees) {
  Picture p;
  for (auto _ : state) {
    if (degrees == 90) {
      BlockRotate90(p.dy(), p.sy(), W, W, H);
      BlockRotate90(p.du(), p.su(), W / 2, W / 2, H / 2);
      BlockRotate90(p.dv(), p.sv(), W / 2, W / 2, H / 2);
    } else if (degrees == 270) {
      BlockRotate270(p.dy(), p.sy(), W, W, H);
      BlockRotate270(p.du(), p.su(), W / 2, W / 2, H / 2);
      BlockRotate270(p.dv(), p.sv(), W / 2, W / 2, H / 2);
    } else {
      // Reached for every angle other than 90 and 270, not just 180.
      BlockRotate180(p.dy(), p.sy(), W, W, H);
      BlockRotate180(p.du(), p.su(), W / 2, W / 2, H / 2);
      BlockRotate180(p.dv(), p.sv(), W / 2, W / 2, H / 2);
    }
    benchmark::ClobberMemory();
  }
}

void Libyuv_Rotate(benchmark::State &state, libyuv::RotationMode mode) {
  Picture p;
  const bool turned = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
  // Output rows are as long as the source is high after a quarter turn: stride 720 and 360 for
  // chroma, against 1280 and 640 at 180 degrees.
  const int dw = turned ? H : W;
  for (auto _ : state) {
    libyuv::I420Rotate(p.sy(), W, p.su(), W / 2, p.sv(), W / 2, p.dy(), dw, p.du(), dw / 2, p.dv(), dw / 2, W, H,
                       mode);
    benchmark::ClobberMemory();
  }
}

// Ours halves in place; every pass reads and writes the same bytes whatever they hold, so
// the buffer is not refilled between passes.
void Ours_Halve(benchmark::State &state) {
  Picture p;
  for (auto _ : state) {
    YUV_ScaleDown2(p.src.data(), W, H, W);
    benchmark::ClobberMemory();
  }
}

void Libyuv_Halve(benchmark::State &state) {
  Picture p;
  for (auto _ : state) {
    // The 640 x 360 result is packed by its own strides, but each plane starts at its full-size
    // offset, so luma fills just the first 230400 bytes of its area.
    libyuv::I420Scale(p.sy(), W, p.su(), W / 2, p.sv(), W / 2, W, H, p.dy(), W / 2, p.du(), W / 4, p.dv(), W / 4,
                      W / 2, H / 2, libyuv::kFilterBox);
    benchmark::ClobberMemory();
  }
}

// The first 90 is the suffix of the benchmark's name, the second the degrees passed in.
BENCHMARK_CAPTURE(Ours_Rotate, 90, 90);
BENCHMARK_CAPTURE(Libyuv_Rotate, 90, libyuv::kRotate90);
BENCHMARK_CAPTURE(Ours_Rotate, 180, 180);
BENCHMARK_CAPTURE(Libyuv_Rotate, 180, libyuv::kRotate180);
BENCHMARK_CAPTURE(Ours_Rotate, 270, 270);
BENCHMARK_CAPTURE(Libyuv_Rotate, 270, libyuv::kRotate270);
BENCHMARK(Ours_Halve);
BENCHMARK(Libyuv_Halve);

}  // namespace

BENCHMARK_MAIN();
