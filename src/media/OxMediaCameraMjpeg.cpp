/*
 * Turns one Motion-JPEG picture into packed YUYV rows: the JPEG helpers decode it into planes in a
 * buffer they own, then a loop interleaves those two pixels at a time into the caller's buffer.
 * One context serves picture after picture until the object goes.
 */
#include "media/OxMediaCameraMjpeg.h"

#include <climits>

#include "media/OxMediaJPEG.h"

namespace {

class MjpegDecoder final : public platform::CameraJpegDecoder {
 public:
  // The decoder keeps a buffer of its own that grows to the camera's size once.
  MjpegDecoder() { OxMediaVideo_InitJPEG(&ctx_, nullptr, 0, 0); }
  ~MjpegDecoder() override { OxMediaVideo_CloseJPEG(ctx_); }

  bool ok() const { return ctx_ != nullptr; }

  bool decode(const uint8_t *jpeg, size_t length, int width, int height, uint8_t *yuy2,
              int stride) override {
    // A row holds 4 bytes per pair of pixels with an odd width rounded up: width 5 needs a stride
    // of at least 12. The helper takes an unsigned length, hence the UINT_MAX bound.
    if (jpeg == nullptr || length == 0 || length > UINT_MAX || width <= 0 || height <= 0 ||
        stride < ((width + 1) / 2) * 4)
      return false;
    const uint8_t *planes = OxMediaVideo_DecodeJPEG(ctx_, jpeg, unsigned(length));
    if (planes == nullptr) return false;
    unsigned w = 0, h = 0, hf = 0, vf = 0;
    OxMediaVideo_GetLastDecodedSize(ctx_, &w, &h, &hf, &vf);
    // A picture of another size than the session's is not shown.
    if (int(w) != width || int(h) != height || hf == 0 || vf == 0) return false;
    const OxMediaJPEGLayout l = OxMediaVideo_GetLastLayout(ctx_);
    const uint8_t *yPlane = planes;
    const uint8_t *uPlane = yPlane + size_t(l.yStride) * l.yRows;
    const uint8_t *vPlane = uPlane + size_t(l.cStride) * l.cRows;
    for (int y = 0; y < height; ++y) {
      const uint8_t *yr = yPlane + size_t(y) * l.yStride;
      // With vFactor 2, rows 0 and 1 both read chroma row 0; with 1, each row has its own.
      const uint8_t *ur = uPlane + size_t(unsigned(y) / l.vFactor) * l.cStride;
      const uint8_t *vr = vPlane + size_t(unsigned(y) / l.vFactor) * l.cStride;
      uint8_t *out = yuy2 + size_t(y) * size_t(stride);
      for (int x = 0; x < width; x += 2) {
        const unsigned c = unsigned(x) / l.hFactor;
        out[2 * x] = yr[x];
        out[2 * x + 1] = ur[c];
        // At an odd width the last pair has no second pixel, so its luma is repeated.
        out[2 * x + 2] = x + 1 < width ? yr[x + 1] : yr[x];
        out[2 * x + 3] = vr[c];
      }
    }
    return true;
  }

 private:
  OxMediaJPEGDec_t *ctx_ = nullptr;
};

}  // namespace

std::unique_ptr<platform::CameraJpegDecoder> OxMediaCamera_NewMjpegDecoder() {
  auto decoder = std::make_unique<MjpegDecoder>();
  if (!decoder->ok()) return nullptr;
  return decoder;
}
