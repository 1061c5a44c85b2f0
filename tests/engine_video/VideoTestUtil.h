// Shared by the video tests: synthetic pictures, PSNR, FragmentChain reading and a look
// into the log store.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/LogStore.h"
#include "vuda/codec/video_codec.h"

namespace vt {

using Bytes = std::vector<uint8_t>;

inline uint64_t LogMark() { return g_LogInd.load(); }
inline bool LogHas(uint64_t mark, const std::string &text) {
  char line[kLogLineSize];
  for (uint64_t n = mark, end = g_LogInd.load(); n < end; ++n) {
    LogReadSlot(LogSlotOf(n), line);
    if (std::string(line).find(text) != std::string::npos) return true;
  }
  return false;
}

// A packed I420 picture: smooth moving gradients (camera-like) or, with `noise`, pseudo
// random samples that no encoder can squeeze.
inline Bytes MakePicture(int w, int h, int t, bool noise = false) {
  Bytes b(static_cast<size_t>(w * h * 3 / 2));
  uint32_t r = 12345u + static_cast<uint32_t>(t);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (noise) {
        r = r * 1103515245u + 12345u;
        b[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(r >> 16);
      } else {
        b[static_cast<size_t>(y * w + x)] =
            static_cast<uint8_t>(128 + 60 * std::sin((x + 2 * t) / 23.0) * std::cos((y + t) / 17.0));
      }
    }
  uint8_t *u = b.data() + w * h, *v = u + (w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      u[y * (w / 2) + x] = static_cast<uint8_t>(noise ? (x * 7 + y * 13 + t) : 100 + (x + t) % 40);
      v[y * (w / 2) + x] = static_cast<uint8_t>(noise ? (x * 11 ^ y * 5) : 140 + (y + t) % 30);
    }
  return b;
}

inline VideoPicture PictureOf(Bytes &b, int w, int h) {
  VideoPicture p{};
  p.y = b.data();
  p.u = p.y + w * h;
  p.v = p.u + (w / 2) * (h / 2);
  p.yStride = w;
  p.uStride = p.vStride = w / 2;
  p.width = w;
  p.height = h;
  return p;
}

// Luma PSNR of a decoded plane against the packed original.
inline double LumaPsnr(const uint8_t *orig, int w, int h, const uint8_t *dec, int decStride) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double d = double(orig[y * w + x]) - double(dec[y * decStride + x]);
      se += d * d;
    }
  double mse = se / (double(w) * h);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Each plane's PSNR of a decoded I420 picture against the I420 picture `orig` (w x h, planes
// packed). The colour planes of a screen picture blur more than its luma; swapped or lost,
// they score far below a true match.
struct PlanesPsnr {
  double y, u, v;
};
inline PlanesPsnr I420Psnr(const uint8_t *orig, int w, int h, const uint8_t *y, int yStride, const uint8_t *u,
                           int uStride, const uint8_t *v, int vStride) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint8_t *ou = orig + size_t(w) * h, *ov = ou + size_t(cw) * ch;
  return {LumaPsnr(orig, w, h, y, yStride), LumaPsnr(ou, cw, ch, u, uStride), LumaPsnr(ov, cw, ch, v, vStride)};
}

inline std::vector<Bytes> Payloads(const uint8_t *chain, int extLen) {
  std::vector<Bytes> out;
  FragmentChain_Walk(chain, extLen, [&](const uint8_t *p, int l) { out.emplace_back(p, p + l); });
  return out;
}

}  // namespace vt
