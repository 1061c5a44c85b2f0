// Grabs of the programs' top-level windows on the X server of DISPLAY (the runs under
// xvfb-run), for the end-to-end test and the call benchmark. The screen's windows are
// redirected off screen (Composite), so each window's own pixels can be read even where
// another window covers it; the call windows of two programs open at the same place.
//
// Also: PNG files of grabs, and reading the synthetic camera's pattern in a grabbed tile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Camera.h"

namespace wingrab {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// 32-bit pixels 0x00RRGGBB, `stride` pixels a row.
struct Picture {
  int width = 0, height = 0, stride = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(stride) + size_t(x)]; }
};

class Screen {
 public:
  // Opens DISPLAY and redirects its top-level windows; call it before the programs map
  // theirs. Null with `error` when there is no display or no Composite.
  static std::unique_ptr<Screen> Open(std::string *error);
  ~Screen();
  Screen(const Screen &) = delete;
  Screen &operator=(const Screen &) = delete;

  // The largest viewable top-level window that process `pid` owns (_NET_WM_PID); 0 when none.
  unsigned long WindowOf(int pid);
  // The window's pixels; false when it is gone or not viewable.
  bool Grab(unsigned long window, Picture *out);

 private:
  struct Impl;
  explicit Screen(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

bool SavePng(const Picture &picture, const std::string &path, std::string *error);

// The synthetic camera's pattern as a tile shows it: the camera picture's window the tile
// shows (scaled to the tile), the stamp read from it, and the PSNR of the luma of the
// tile's middle against the same picture drawn anew from the stamp's frame counter.
struct PatternMatch {
  platform::CameraPatternStamp stamp;
  platform::CameraPatternView view;
  double psnr = 0;
};
// Looks for the pattern in `area` of the picture, trying the windows the send profiles cut
// from the camera's sizes; false when no stamp reads there.
bool FindCameraPattern(const Picture &picture, const Rect &area, PatternMatch *out);
// The stamp alone, for a known view (the fast path of repeated reads).
bool ReadStamp(const Picture &picture, const Rect &area, const platform::CameraPatternView &view,
               platform::CameraPatternStamp *out);

}  // namespace wingrab
