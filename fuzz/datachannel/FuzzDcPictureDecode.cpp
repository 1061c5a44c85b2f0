// Pictures a peer sends on the data channel through the picture decoder, one after the
// other as a share goes: [16-bit length, low byte first][bytes], repeated. Every picture
// the decoder hands back is read whole, planes as its size and strides say.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vuda/codec/datachannel.h"

namespace {

volatile uint8_t g_sink;

void ReadPlane(const uint8_t *p, int stride, int width, int rows) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < width; ++c) g_sink = g_sink ^ p[size_t(r) * size_t(stride) + size_t(c)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 200000) return 0;
  DATACHANNEL_ResetDecoder();
  size_t off = 0;
  while (off + 2 <= size) {
    size_t len = size_t(data[off]) | size_t(data[off + 1]) << 8;
    off += 2;
    if (len > size - off) len = size - off;
    // An exact-size block: one byte read too many is caught.
    uint8_t *pic = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    if (len) std::memcpy(pic, data + off, len);
    off += len;
    DecodedFrame *f = DATACHANNEL_DecodeFrame(pic, int(len));
    std::free(pic);
    if (f == nullptr) continue;
    if (f->y == nullptr || f->width <= 0 || f->height <= 0) std::abort();
    ReadPlane(f->y, f->yStride, f->width, f->height);
    ReadPlane(f->u, f->uStride, (f->width + 1) / 2, (f->height + 1) / 2);
    ReadPlane(f->v, f->vStride, (f->width + 1) / 2, (f->height + 1) / 2);
  }
  return 0;
}
