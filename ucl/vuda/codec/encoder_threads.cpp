/*
 * Picks one or two encoder threads from picture size, core count and, for a share, frame rate.
 */
#include "vuda/codec/encoder_threads.h"

#include <unistd.h>

namespace {

int CoresOnline() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // A failed query counts as one core, which selects a single thread.
  return n > 0 ? static_cast<int>(n) : 1;
}

// Widened before multiplying, so large dimensions do not overflow an int.
long long Pixels(int width, int height) { return static_cast<long long>(width) * height; }

}  // namespace

int VpxEncoderThreadsFor(int width, int height, int cores) {
  if (cores < 4 || width <= 0 || height <= 0) return 1;
  return Pixels(width, height) > 1280LL * 720 ? 2 : 1;
}

int VpxEncoderThreads(int width, int height) { return VpxEncoderThreadsFor(width, height, CoresOnline()); }

int VpxShareEncoderThreadsFor(int width, int height, int framesPerSecond, int cores) {
  if (cores < 4 || width <= 0 || height <= 0 || framesPerSecond <= 15) return 1;
  // Exactly 640x480 at 16 pictures a second gets two.
  return Pixels(width, height) < 640LL * 480 ? 1 : 2;
}

int VpxShareEncoderThreads(int width, int height, int framesPerSecond) {
  return VpxShareEncoderThreadsFor(width, height, framesPerSecond, CoresOnline());
}
