// Mouth-to-ear latency of the call's audio on loopback: the synthetic microphone starts a
// tone, and the time until the tone's first sample reaches the synthetic speaker is taken
// over the whole path (capture block, Opus, SRTP, UDP, jitter buffer, decoder, render
// block). Prints each onset and the median and 95th percentile.
//
//   plv_mouth_to_ear [--onsets N] [--loss PERCENT] [--delay MS] [--jitter MS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AudioLoopback.h"

namespace {

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest rank.
  size_t rank = size_t(std::ceil(p / 100.0 * double(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

int Usage() {
  std::fprintf(stderr, "usage: plv_mouth_to_ear [--onsets N] [--loss PERCENT] [--delay MS] [--jitter MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace std::chrono_literals;
  int onsets = 20;
  localservice::Impairment imp;
  for (int i = 1; i < argc; ++i) {
    auto value = [&](double lo, double hi, double *out) {
      if (i + 1 >= argc) return false;
      char *end = nullptr;
      double v = std::strtod(argv[++i], &end);
      if (!end || *end || v < lo || v > hi) return false;
      *out = v;
      return true;
    };
    double v = 0;
    if (!std::strcmp(argv[i], "--onsets") && value(1, 1000, &v)) onsets = int(v);
    else if (!std::strcmp(argv[i], "--loss") && value(0, 100, &v)) imp.lossPercent = v;
    else if (!std::strcmp(argv[i], "--delay") && value(0, 2000, &v)) imp.delayMs = int(v);
    else if (!std::strcmp(argv[i], "--jitter") && value(0, 2000, &v)) imp.jitterMs = int(v);
    else return Usage();
  }

  audioloop::AudioLoopback loop;
  std::string error;
  if (!loop.Start(imp, &error)) {
    std::fprintf(stderr, "loopback: %s\n", error.c_str());
    return 1;
  }
  std::printf("mouth-to-ear on UDP loopback: %d onsets, loss %.1f %%, delay %d ms, jitter %d ms\n", onsets,
              imp.lossPercent, imp.delayMs, imp.jitterMs);
  // Let the jitter buffer settle on a steady stream of silence first.
  std::this_thread::sleep_for(500ms);
  std::vector<double> ms;
  int missed = 0;
  for (int k = 0; k < onsets; ++k) {
    double t = loop.ToneOnsetMs(440, 2000ms);
    if (t < 0) {
      ++missed;
      std::printf("onset %2d: not heard\n", k + 1);
    } else {
      ms.push_back(t);
      std::printf("onset %2d: %6.1f ms\n", k + 1, t);
    }
    std::this_thread::sleep_for(150ms);
    loop.backend().setSource(platform::SyntheticAudioSource::Silence());
    loop.WaitForQuiet(2000ms);
    std::this_thread::sleep_for(200ms);
  }
  loop.Stop();
  if (ms.empty()) {
    std::printf("no onset heard\n");
    return 1;
  }
  std::printf("mouth-to-ear p50 %.1f ms, p95 %.1f ms (%zu onsets heard, %d missed)\n", Percentile(ms, 50),
              Percentile(ms, 95), ms.size(), missed);
  return missed ? 1 : 0;
}
