// Pictures from peers and files: whatever the header claims, the decoder writes only
// inside the output it was given, and what it reports fits that output.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/OxMediaJPEG.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One context for the whole run, as the callers keep theirs: state must not carry over.
  static std::vector<uint8_t> output(1 << 20);
  static OxMediaJPEGDec_t *ctx = [] {
    OxMediaJPEGDec_t *c = nullptr;
    if (OxMediaVideo_InitJPEG(&c, output.data(), output.size(), 0) != 0) std::abort();
    return c;
  }();
  if (size > (1u << 20)) return 0;
  uint8_t *out = OxMediaVideo_DecodeJPEG(ctx, data, static_cast<unsigned>(size));
  if (out != nullptr) {
    if (out != output.data()) std::abort();
    unsigned w = 0, h = 0, hf = 0, vf = 0;
    OxMediaVideo_GetLastDecodedSize(ctx, &w, &h, &hf, &vf);
    const OxMediaJPEGLayout l = OxMediaVideo_GetLastLayout(ctx);
    if (l.bytes > output.size() || l.yStride < w || l.yRows < h || hf < 1 || hf > 2 ||
        vf < 1 || vf > 2 || l.cStride * hf < w)
      std::abort();
  }
  return 0;
}
