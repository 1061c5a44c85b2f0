#include "vuda/codec/encoder_threads.h"

#include <unistd.h>

int VpxEncoderThreadsFor(int width, int height, int cores) {
  if (cores < 4 || width <= 0 || height <= 0) return 1;
  if (static_cast<long long>(width) * height < 640LL * 480) return 1;
  return 2;
}

int VpxEncoderThreads(int width, int height) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return VpxEncoderThreadsFor(width, height, n > 0 ? static_cast<int>(n) : 1);
}
