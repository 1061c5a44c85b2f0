// Whether a window of played samples holds one tone: loud, and most of its energy at the
// tone's frequency. One Goertzel filter at that frequency against the window's energy (1 for
// a pure tone filling the window): cheap enough to run every 20 ms beside a call's audio.
#pragma once

#include <cmath>
#include <cstddef>

#include "platform/AudioSynthetic.h"

namespace callharness {

inline bool HoldsTone(const float *w, size_t n, double hz, double rate) {
  if (platform::SyntheticAudioSink::Level(w, n) <= 1000) return false;
  const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = w[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(w[i]) * w[i];
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * power / (double(n) * energy) >= 0.5;
}

}  // namespace callharness
