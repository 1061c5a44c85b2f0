// A peer's compressed frame through the size checks and both call decoders, as the decoder
// thread hands it over: whatever the frame claims, no picture above the bound comes out
// (and none is allocated for: the smoke run's memory limit would catch it).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vuda/codec/h264_codec.h"
#include "vuda/codec/picture_limits.h"
#include "vuda/codec/vp8_codec.h"

namespace {

void Check(const VideoPicture &p) {
  if (p.y != nullptr && !PictureSizeAllowed(p.width, p.height)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = Vp8Init(0) == 0 && H264Init(0) == 0;
  if (!ready || size > 131072) return 0;
  // An exact-size copy, so a read one past the end is caught.
  uint8_t *frame = static_cast<uint8_t *>(std::malloc(size ? size : 1));
  if (size) std::memcpy(frame, data, size);
  const int n = static_cast<int>(size);
  int w = 0, h = 0;
  Vp8KeyFrameSize(frame, n, &w, &h);
  int64_t sw = 0, sh = 0;
  H264AccessUnitSizeAllowed(frame, n, &sw, &sh);
  H264SpsSize(frame, n, &sw, &sh);
  VideoPicture p{};
  Vp8Decode(0, frame, n, &p, 0);
  Check(p);
  p = VideoPicture{};
  H264Decode(0, frame, n, &p, 0);
  Check(p);
  std::free(frame);
  return 0;
}
