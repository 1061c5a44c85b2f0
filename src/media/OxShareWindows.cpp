// What can be shared: the on-screen windows with titles and small snapshots plus one entry
// for the whole display, the browser window by title, window bounds and the mouse.
#include <libyuv.h>

#include <cmath>
#include <cstring>
#include <string>

#include "app/LogStore.h"
#include "media/OxShare.h"
#include "media/OxShareInternal.h"
#include "platform/ScreenCapture.h"

namespace {

// These limits match the snapshot array in OxShare_Win_t (176 x 106 x 4 bytes), so raising them
// here alone would let the scaler write past an entry.
constexpr int kSnapWidth = 176, kSnapHeight = 106;
// One byte less than the title field, which leaves room for the terminating zero.
constexpr size_t kTitleMax = 254;

namespace ScreenBackends = platform::ScreenBackends;

void BuildTitle(const platform::ScreenWindowInfo &w, char *title) {
  std::string text = w.name.empty() ? w.owner : w.owner + " - " + w.name;
  if (text.size() > kTitleMax) text.resize(kTitleMax);
  std::memcpy(title, text.c_str(), text.size() + 1);
}

}  // namespace

// With a null list this returns the window count plus one, an upper bound for sizing the array.
// Otherwise only the entries below the returned count are valid, since a rejected window can leave
// its data in the slot after them.
int OxShare_GetVisibleWindows(OxShare_Win_t *list, const char *pattern, int max, int snapshots) {
  const std::shared_ptr<platform::WindowList> lister = ScreenBackends::windows();
  std::vector<platform::ScreenWindowInfo> windows;
  // A failed listing drops partial results, yet the whole display is still offered.
  if (lister == nullptr || !lister->windows(&windows)) windows.clear();
  const int n = int(windows.size());
  if (list == nullptr) return n + 1;
  // One slot stays reserved for the display entry: with 10 windows and max 5, four windows are
  // visited.
  const int visit = n + 1 < max ? n : max - 1;
  int count = 0;
  for (int i = 0; i < visit; ++i) {
    const platform::ScreenWindowInfo &w = windows[size_t(i)];
    if (!w.shareable) continue;
    OxShare_Win_t &entry = list[count];
    // A window rejected further down does not advance count, so the next one reuses this slot and
    // must find it cleared.
    std::memset(&entry, 0, sizeof entry);
    if (w.owner.empty()) continue;
    BuildTitle(w, entry.title);
    if (pattern != nullptr && std::strstr(entry.title, pattern) == nullptr) continue;
    LogWrite("INFO_OXSHARE : WindowListApplierFunction : name:%s", entry.title);
    entry.shareable = 1;
    entry.window = w.number;
    // Asking for snapshots also filters: windows that are too small, off layer 0 or fail to
    // capture are dropped.
    if (snapshots && OxShareSnapshot(w.number, entry.snapshot, &entry.snapshotWidth, &entry.snapshotHeight) != 0)
      continue;
    ++count;
  }
  if (pattern != nullptr) return count;
  OxShare_Win_t &desk = list[count];
  std::memset(&desk, 0, sizeof desk);
  std::strcpy(desk.title, "Desktop");
  // Unlike a window, the display stays listed without a picture. The sizes are reset because
  // OxShareSnapshot sets them before it captures.
  if (snapshots && OxShareSnapshot(0, desk.snapshot, &desk.snapshotWidth, &desk.snapshotHeight) != 0)
    desk.snapshotWidth = desk.snapshotHeight = 0;
  return count + 1;
}

// Matches the window name only, not its owner, and takes the first hit. Check for 0 before using
// the result, because elsewhere 0 selects the whole display.
uint64_t OxShare_GetBrowserHandle(const char *pattern) {
  const std::shared_ptr<platform::WindowList> lister = ScreenBackends::windows();
  std::vector<platform::ScreenWindowInfo> windows;
  if (pattern == nullptr || lister == nullptr || !lister->windows(&windows)) return 0;
  for (const platform::ScreenWindowInfo &w : windows) {
    if (!w.shareable || w.name.empty()) continue;
    LogWrite("INFO_OXSHARE : GetBrowserHandleApplierFunction : name : %s pattern:%s", w.name.c_str(), pattern);
    if (w.name.find(pattern) != std::string::npos) {
      LogWrite("INFO_OXSHARE : GetBrowserHandleApplierFunction : found handle : %p",
               reinterpret_cast<void *>(static_cast<uintptr_t>(w.number)));
      return w.number;
    }
  }
  return 0;
}

// A null rect makes this a pure test that the window exists on layer 0.
int OxShareUtil_GetWindowSize(uint64_t window, OxShareRect *rect) {
  const std::shared_ptr<platform::ScreenSource> screen = ScreenBackends::screen();
  platform::ScreenRect bounds;
  int layer = 0;
  if (window == 0 || screen == nullptr || !screen->windowBounds(window, &bounds, &layer) || layer != 0) return -1;
  if (rect) *rect = OxShareRect{bounds.x, bounds.y, bounds.width, bounds.height};
  return 0;
}

int OxShareSnapshot(uint64_t window, uint8_t *pixels, int *width, int *height) {
  const std::shared_ptr<platform::ScreenSource> screen = ScreenBackends::screen();
  if (screen == nullptr || pixels == nullptr) return -1;
  OxShareRect bounds{};
  if (window == 0) {
    platform::ScreenRect main;
    if (!screen->mainDisplayBounds(&main)) return -1;
    bounds = {main.x, main.y, main.width, main.height};
  } else if (OxShareUtil_GetWindowSize(window, &bounds) != 0) {
    return -1;
  }
  if (bounds.width < 25 || bounds.height < 25) {
    LogWrite("INFO_OXSHARE : OxShareSnapshot :discarding : window too small %f,%f", bounds.width, bounds.height);
    return -1;
  }
  const int w = int(bounds.width), h = int(bounds.height);
  LogWrite("INFO_OXSHARE : OxShareSnapshot : %d,%d", w, h);
  int ow = w, oh = h;
  // The larger ratio wins, so both sides fit and the shape is kept: 1920 x 1080 gives f = 10.91
  // and a 176 x 99 picture. Smaller windows are not enlarged. The clamp keeps a very thin window
  // at least one pixel high.
  if (w > kSnapWidth || h > kSnapHeight) {
    float f = 0;
    if (w > kSnapWidth) f = float(w) / float(kSnapWidth);
    if (h > kSnapHeight) f = std::max(f, float(h) / float(kSnapHeight));
    ow = int(std::lround(w / f));
    oh = int(std::lround(h / f));
    ow = std::clamp(ow, 1, kSnapWidth);
    oh = std::clamp(oh, 1, kSnapHeight);
  }
  if (width) *width = ow;
  if (height) *height = oh;
  platform::ScreenImage image;
  const bool ok = window == 0 ? screen->captureDisplay(&image) : screen->captureWindow(window, &image);
  LogWrite("INFO_OXSHARE : OxShareSnapshot: wcap:%d; hcap:%d", image.width, image.height);
  // The scaler trusts its sizes, so a short image or stride must be refused here or it would read
  // beyond the pixels.
  if (!ok || image.width < w || image.height < h || image.stride < image.width * 4 ||
      image.pixels.size() < size_t(image.stride) * size_t(image.height)) {
    LogWriteText("ERROR_OXSHARE : OxShareSnapshot : Image size smaller than computed scaler : discarding\n");
    return -1;
  }
  // A high-density capture has two pixels per point: an 800 x 600 window arriving as 1600 x 1200
  // is read in full.
  const bool doubled = image.height == 2 * h && image.width >= 2 * w;
  const int sw = doubled ? 2 * w : w, sh = doubled ? 2 * h : h;
  libyuv::ARGBScale(image.pixels.data(), image.stride, sw, sh, pixels, ow * 4, ow, oh, libyuv::kFilterBox);
  return 0;
}

void OxShare_GetMousePos(int *x, int *y) {
  double mx = 0, my = 0;
  const std::shared_ptr<platform::ScreenSource> screen = ScreenBackends::screen();
  if (screen != nullptr) screen->mouseLocation(&mx, &my);
  if (x) *x = int(mx);
  if (y) *y = int(my);
}

uint64_t OxShare_NativeWindowInfoForSingleWindow(uint64_t view) {
  const std::shared_ptr<platform::WindowList> lister = ScreenBackends::windows();
  const uint64_t number = lister != nullptr ? lister->holder(view) : 0;
  // Passing 0 on would make OxShareSnapshot capture the whole display.
  return number != 0 ? number : OXSHARE_NO_WINDOW;
}
