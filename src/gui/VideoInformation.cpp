/*
 * Works out where a call's windows and pictures go and how big they are. computeWindowSize turns a
 * state code into window, main picture and tile sizes; Layout places one position from them, and
 * VideoPos and VideoSize return the parts of its answer. For a call locked to a browser window,
 * computeBrowserOffsets stores the page's offset, pollBrowserRect reads and remembers the window's
 * bounds, and getBrowserRect repeats the last position without reading. A copy of the screen's
 * free area gives the percentage offsets and the upper size limit.
 */
#include "gui/VideoInformation.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "platform/WindowHelpers.h"

std::function<bool(callSM *, int &, int &)> VideoInformation::callLayoutReader;
std::function<bool(unsigned, VideoInformationBounds &)> VideoInformation::windowBoundsReader;

namespace {

// The screen is set on the GUI thread, but the call machine computes offsets on the engine
// thread: it reads a copy of the available area kept under a lock, never the QScreen itself.
std::mutex g_screenLock;
QScreen *g_screen = nullptr;
bool g_haveScreen = false;
QRect g_available;
QMetaObject::Connection g_geometryWatch;
QMetaObject::Connection g_screenGone;
// Zero until the first successful poll; pollBrowserRect compares with it to detect a move.
VideoInformationBounds g_lastBounds{0, 0, 0, 0};

bool AvailableArea(QRect &area) {
  std::lock_guard<std::mutex> hold(g_screenLock);
  area = g_available;
  return g_haveScreen;
}

void ForgetScreen() {
  // Without the disconnects, a later geometry change of the old screen would overwrite the area of
  // the new one.
  QObject::disconnect(g_geometryWatch);
  QObject::disconnect(g_screenGone);
  std::lock_guard<std::mutex> hold(g_screenLock);
  g_screen = nullptr;
  g_haveScreen = false;
  g_available = QRect();
}

bool ReadLockedBounds(VideoInformationBounds &bounds) {
  if (GlobalParams.lockedWindowId == 0) return false;
  if (!VideoInformation::windowBoundsReader) {
    // Once: the browser-lock poll asks several times a second.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
      LogWriteText("REPORT_OXGUI : VideoInformation : no window list to read the browser window from\n");
    return false;
  }
  return VideoInformation::windowBoundsReader(static_cast<unsigned>(GlobalParams.lockedWindowId & 0xFFFFFFFFu), bounds);
}

// The remote picture's size; a size with a zero side counts as no known source, since
// every formula below divides by one side or the other.
struct Source {
  int w, h;
  bool known;
};
Source RemoteSource() {
  const int w = GlobalParams_Load(GlobalParams.remoteFrameSize[0]);
  const int h = GlobalParams_Load(GlobalParams.remoteFrameSize[1]);
  // While keepZOrder is set the source counts as unknown too, and computeWindowSize falls back to
  // 16:9.
  return {w, h, GlobalParams_Load(GlobalParams.keepZOrder) == 0 && h > 0 && w > 0};
}

}  // namespace

void VideoInformation::SetScreen(QScreen *screen) {
  ForgetScreen();
  if (screen == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_screenLock);
    g_screen = screen;
    g_haveScreen = true;
    g_available = screen->availableGeometry();
  }
  g_geometryWatch = QObject::connect(screen, &QScreen::availableGeometryChanged, [](const QRect &area) {
    std::lock_guard<std::mutex> hold(g_screenLock);
    g_available = area;
  });
  // Clears the pointer as the screen is destroyed, so that Screen() returns null and not a
  // dangling pointer.
  g_screenGone = QObject::connect(screen, &QObject::destroyed, [] { ForgetScreen(); });
}

QScreen *VideoInformation::Screen() {
  std::lock_guard<std::mutex> hold(g_screenLock);
  return g_screen;
}

void VideoInformation::ResetForTest() {
  ForgetScreen();
  g_lastBounds = {0, 0, 0, 0};
}

int VideoInformation::computeWideHeight(int percent) {
  QRect area;
  if (!AvailableArea(area)) return GlobalParams.wideHeight;
  return area.height() * percent / 100;
}

int VideoInformation::computeXOffset(int windowWidth, int percent) {
  QRect area;
  if (!AvailableArea(area)) return 0;
  // Splits the free width that the window leaves over: 1920 - 1280 = 640 at 50 percent gives 320.
  // A window wider than the area gives a negative offset.
  return (area.width() - windowWidth) * percent / 100;
}

int VideoInformation::computeYOffset(int windowHeight, int percent) {
  QRect area;
  if (!AvailableArea(area)) return 0;
  return (area.height() - windowHeight) * percent / 100;
}

int VideoInformation::computeBrowserOffsets(int contentHeight) {
  VideoInformationBounds bounds{};
  if (!ReadLockedBounds(bounds)) return -1;
  // The content is taken to sit at the bottom of the browser window: a height of 900 with 780 of
  // content gives an offset of 120.
  const int y = static_cast<int>(bounds.height - contentHeight);
  const int changed = y != GlobalParams.lockOffset[1] ? 1 : 0;
  GlobalParams.lockOffset[0] = 0;
  GlobalParams.lockOffset[1] = y;
  // The base lets pollBrowserRect restore the offset if lockOffset[1] has been changed since.
  GlobalParams.lockOffsetBase = y;
  return changed;
}

int VideoInformation::pollBrowserRect(int &x, int &y) {
  VideoInformationBounds bounds{};
  if (!ReadLockedBounds(bounds)) return 0;
  int result = 0;
  // Position alone is compared, so a pure resize reports 0 unless changed is set.
  if (bounds.x != g_lastBounds.x || bounds.y != g_lastBounds.y || GlobalParams.lockedWindowState.changed != 0) {
    GlobalParams.lockOffset[1] = GlobalParams.lockOffsetBase;
    result = 1;
  }
  // Cleared only after a successful read; a failed one returns earlier and keeps the request for
  // the next poll.
  GlobalParams.lockedWindowState.changed = 0;
  x = static_cast<int>(bounds.x + GlobalParams.lockOffset[0]);
  y = static_cast<int>(bounds.y + GlobalParams.lockOffset[1]);
  LogWrite("INFO_OXSM : pollBrowserRect left:%f top:%f right:%f, bottom:%f x:%d, y:%d\n", bounds.x, bounds.y,
           bounds.width, bounds.height, x, y);
  g_lastBounds = bounds;
  return result;
}

void VideoInformation::getBrowserRect(int &x, int &y) {
  x = static_cast<int>(GlobalParams.lockOffset[0] + g_lastBounds.x);
  y = static_cast<int>(GlobalParams.lockOffset[1] + g_lastBounds.y);
}

// Sizes derive from B, the main picture's height in landscape and its width in portrait. partW and
// partH are written for conferences alone, so a two-party caller must initialise them. With a
// locked window the call also overwrites GlobalParams.wideHeight.
void VideoInformation::computeWindowSize(int code, int &callW, int &callH, int &mainW, int &mainH, int &partW,
                                         int &partH) {
  const Source src = RemoteSource();
  const int Sw = src.w, Sh = src.h;
  const bool portrait = GlobalParams.portraitMode != 0;
  const bool conference = (code & 0x400) != 0;
  const bool video = (code & 0x100) != 0;

  int B;
  if (GlobalParams.lockedWindowId == 0) {
    B = (code & 0x4000) ? GlobalParams.wideHeight : 180;
  } else {
    // A nominal size built on a main picture with a short side of 720; only its proportions count
    // when it is fitted into the locked area.
    int nW, nH;
    if (!conference) {
      if (video && src.known) {
        if (Sw > Sh) {
          nW = Sw * 720 / Sh;
          nH = 720;
        } else {
          nW = 720;
          nH = Sh * 720 / Sw;
        }
      } else {
        nW = portrait ? 720 : 1280;
        nH = portrait ? 1280 : 720;
      }
    } else if (src.known) {
      if (Sw > Sh) {
        nW = Sw * 3600 / (4 * Sh) + 2;
        nH = 720;
      } else {
        nW = Sh * 720 / (4 * Sw) + 722;
        nH = Sh * 720 / Sw;
      }
    } else {
      nW = portrait ? 1042 : 1602;
      nH = portrait ? 1280 : 720;
    }
    const int areaW = GlobalParams.lockedWindowRect[2];
    const int areaH = GlobalParams.lockedWindowRect[3];
    if (areaW > 0 && areaH > 0) {
      const float q0 = static_cast<float>(nW) / static_cast<float>(nH);
      const float q1 = static_cast<float>(areaW) / static_cast<float>(areaH);
      // A shape narrower than the area is limited by the area's height, otherwise by its width.
      // For 1280 x 720 in 1000 x 800, 1.78 is above 1.25, so B = 1000 * 720 / 1280, cut to 562.
      if (nW > nH)
        B = q0 < q1 ? areaH : static_cast<int>(static_cast<float>(areaW) / q0);
      else
        B = q0 < q1 ? static_cast<int>(q0 * static_cast<float>(areaH)) : areaW;
    } else {
      // A page area without a size would give an infinite quotient: keep the stored height.
      B = GlobalParams.wideHeight;
    }
    // Kept for later calls, which may use it when the area has no size or the lock has ended.
    GlobalParams.wideHeight = B;
  }

  if (!conference) {
    if (video && src.known && Sw > Sh) {
      mainW = B * Sw / Sh;
      mainH = B;
    } else if (video && src.known) {
      mainW = B;
      mainH = B * Sh / Sw;
    } else if (!portrait) {
      mainW = 16 * B / 9;
      mainH = B;
    } else {
      mainW = B;
      mainH = 16 * B / 9;
    }
    callW = mainW;
    callH = mainH;
  } else if (src.known && Sw > Sh) {
    // With B = 720 and a 1920 x 1080 source: window 1602 x 720, main 1280 x 720, tiles 320 x 180.
    callW = 5 * Sw * B / (4 * Sh) + 2;
    callH = B;
    mainW = B * Sw / Sh;
    mainH = B;
    partW = mainW / 4;
    partH = mainH / 4;
  } else if (src.known) {
    // The tile column is as wide as a quarter of the main picture's height: 1080 x 1920 with B =
    // 720 gives 320 + 720 + 2 = 1042 by 1280, and 320 x 180 tiles.
    callW = Sh * B / (4 * Sw) + B + 2;
    callH = Sh * B / Sw;
    mainW = B;
    mainH = Sh * B / Sw;
    partW = Sh * B / (4 * Sw);
    partH = 9 * B * Sh / (64 * Sw);
  } else if (!portrait) {
    callW = 80 * B / 36 + 2;
    callH = B;
    mainW = 16 * B / 9;
    mainH = B;
    partW = mainW / 4;
    partH = B / 4;
  } else {
    callW = B + 16 * B / 36 + 2;
    callH = 16 * B / 9;
    mainW = B;
    mainH = 16 * B / 9;
    partW = 16 * B / 36;
    partH = B / 4;
  }
  // No window larger than the screen's free area: the height comes from the page ("set"
  // wideheight, callwindowposition, the locked area) and the proportions from the peer's
  // picture, and a window of thousands of pixels each way costs gigabytes of buffers.
  // Every size shrinks by the same factor so the layout keeps its proportions.
  QRect area;
  if (AvailableArea(area) && area.width() > 0 && area.height() > 0 && callW > 0 && callH > 0 &&
      (callW > area.width() || callH > area.height())) {
    // Cross-multiplied comparison of the two overshoots, in 64 bits against overflow. 2560 x 1440
    // in 1920 x 1040 is bound by the height and becomes 1848 x 1040.
    const bool widthBound = static_cast<long long>(callW) * area.height() > static_cast<long long>(callH) * area.width();
    const long long num = widthBound ? area.width() : area.height();
    // A copy taken before shrinking, since callW and callH are themselves changed by the loop
    // below.
    const long long den = widthBound ? callW : callH;
    const auto shrink = [&](int &v) { v = static_cast<int>(static_cast<long long>(v) * num / den); };
    for (int *v : {&callW, &callH, &mainW, &mainH}) shrink(*v);
    if (conference) {  // a two-party layout has no participant tiles
      shrink(partW);
      shrink(partH);
    }
  }
  LogWrite("INFO_OXSM : VideoInformation::computeWindowSize:call:(%d,%d), main:(%d,%d), participant:(%d,%d)\n", callW,
           callH, mainW, mainH, partW, partH);
}

int VideoInformation::computeLockedShareWindowSize(int width, int height, int &w, int &h) {
  if (GlobalParams.lockedWindowId == 0) return -1;
  const int areaW = GlobalParams.lockedWindowRect[2];
  const int areaH = GlobalParams.lockedWindowRect[3];
  if (width <= 0 || height <= 0 || areaW <= 0 || areaH <= 0) {
    // Nothing to fit (or nowhere to fit it): no size rather than a division by zero.
    w = 0;
    h = 0;
  } else {
    const float q0 = static_cast<float>(width) / static_cast<float>(height);
    const float q1 = static_cast<float>(areaW) / static_cast<float>(areaH);
    if (width > height) {
      h = q0 < q1 ? areaH : static_cast<int>(static_cast<float>(areaW) / q0);
      // The second side follows from the rounded first one: 1920 x 1080 in 1000 x 800 gives h =
      // 562 and w = 999.
      w = h * width / height;
    } else {
      w = q0 < q1 ? static_cast<int>(q0 * static_cast<float>(areaH)) : areaW;
      h = w * height / width;
    }
  }
  LogWrite("INFO_OXSM : VideoInformation::computeLockedShareWindowSizeAndPos:Ori:(%d,%d), size:(%d,%d)\n", width,
           height, w, h);
  return 0;
}

namespace {

struct Tile {
  QPoint pos;
  QSize size;
};
const Tile kNoTile{QPoint(-1, -1), QSize(-1, -1)};

Tile Layout(int flags, int participants, int pos) {
  // The zeros matter for two-party calls, where partW and partH are not written.
  int callW = 0, callH = 0, mainW = 0, mainH = 0, partW = 0, partH = 0;
  VideoInformation::computeWindowSize(flags & 0xFFFF, callW, callH, mainW, mainH, partW, partH);
  const bool portrait = GlobalParams.portraitMode != 0;
  const bool keepZ = GlobalParams_Load(GlobalParams.keepZOrder) != 0;
  const int N = participants;
  // Insets have a long side of 8/45 of the main picture's longer side: 1280 gives 227, and 227 x
  // 127 at 16:9.
  const int s = 8 * std::max(mainW, mainH) / 45;
  const int s9 = 9 * s / 16;
  const Tile mainTile{QPoint(0, 0), QSize(mainW, mainH)};

  const QSize selfSize = portrait ? QSize(s9, s) : QSize(s, s9);
  const Tile selfInset{QPoint(mainW - selfSize.width(), mainH - selfSize.height()), selfSize};
  const int Sw = GlobalParams_Load(GlobalParams.remoteFrameSize[0]);
  const int Sh = GlobalParams_Load(GlobalParams.remoteFrameSize[1]);
  QSize remoteSize(s, s9);  // no known source: a landscape inset
  if (Sw > 0 && Sh > 0) remoteSize = Sw < Sh ? QSize(Sw * s / Sh, s) : QSize(s, Sh * s / Sw);
  const Tile remoteInset{QPoint(mainW - remoteSize.width(), mainH - remoteSize.height()), remoteSize};

  const int videoBits = flags & 0x300;
  if ((flags & 0x400) == 0) {
    // With both pictures the remote one fills the window and the self view is inset; keepZOrder
    // swaps them. A lone participant fills the window in either position.
    if (videoBits == 0x300 && !keepZ) {
      if (pos == 0) return mainTile;
      if (pos == -2) return N == 1 ? mainTile : selfInset;
    } else if (videoBits == 0x300) {
      if (pos == -2) return mainTile;
      if (pos == 0) return N == 1 ? mainTile : remoteInset;
    } else if (videoBits == 0x200) {
      if (pos == -2) return mainTile;
    } else if (pos == 0) {
      return mainTile;
    }
    return kNoTile;
  }

  const bool video = (flags & 0x100) != 0;
  if (pos >= 1) {
    if (N <= 2) return kNoTile;
    // Centres the N - 2 tiles in a column four tiles high; from six participants on it starts at
    // the top. With partH = 180 and N = 5 the tiles start at 90, 270 and 450.
    double y;
    if (N == 3)
      y = 1.5 * partH;
    else if (N == 4)
      y = static_cast<double>(pos) * partH;
    else if (N == 5)
      y = (pos - 0.5) * partH;
    else
      y = static_cast<double>(pos - 1) * partH;
    return {QPoint(callW - partW, static_cast<int>(y)), QSize(partW, partH)};
  }
  if (!keepZ) {
    if (pos == 0) return {QPoint(0, 0), video ? QSize(mainW, mainH) : QSize(-1, -1)};
    if (pos == -2 && (flags & 0x200)) return video ? selfInset : mainTile;
    return kNoTile;
  }
  if (pos == -2) return {QPoint(0, 0), video ? QSize(mainW, mainH) : QSize(-1, -1)};
  if (pos == 0) return remoteInset;
  return kNoTile;
}

}  // namespace

QPoint VideoInformation::VideoPos(int callFlags, int participants, int pos) {
  const Tile t = Layout(callFlags, participants, pos);
  // Layout has already run by now, so a locked window's wideHeight is rewritten even when no
  // position is returned.
  if ((callFlags & 0x6000) == 0) return QPoint(-1, -1);
  return t.pos;
}

QSize VideoInformation::VideoSize(int callFlags, int participants, int pos) {
  // With at most one picture in a two-party call, the main size is returned for any position, even
  // one for which VideoPos gives (-1, -1).
  if ((callFlags & 0x400) == 0 && (callFlags & 0x300) != 0x300) {
    int callW = 0, callH = 0, mainW = 0, mainH = 0, partW = 0, partH = 0;
    computeWindowSize(callFlags & 0xFFFF, callW, callH, mainW, mainH, partW, partH);
    return QSize(mainW, mainH);
  }
  return Layout(callFlags, participants, pos).size;
}

namespace {
bool ReadCall(callSM *call, int &flags, int &participants) {
  if (call == nullptr || !VideoInformation::callLayoutReader) return false;
  return VideoInformation::callLayoutReader(call, flags, participants);
}
}  // namespace

QPoint VideoInformation::VideoPos(callSM *call, int pos) {
  int flags = 0, participants = 0;
  if (!ReadCall(call, flags, participants)) return QPoint(-1, -1);
  LogWrite("INFO_OXSM : VideoInformation::VideoPos:session%p, state:%x, pos:%d\n", static_cast<void *>(call), flags,
           pos);
  return VideoPos(flags, participants, pos);
}

QSize VideoInformation::VideoSize(callSM *call, int pos) {
  int flags = 0, participants = 0;
  if (!ReadCall(call, flags, participants)) return QSize(-1, -1);
  return VideoSize(flags, participants, pos);
}

int checkForegroundWindow(QWidget *view, int state) {
  if (!platform::screenWindowLister) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) LogWriteText("REPORT_OXGUI : checkForegroundWindow : no window list\n");
  }
  // The missing window list is only logged; the check still runs, with the low 32 bits of the
  // locked window's id.
  return checkForegroundWindow(view, state, static_cast<uint32_t>(GlobalParams.lockedWindowId & 0xFFFFFFFFu));
}
