// The geometry of a call: the call window's size for a state code, every tile's size and
// position inside it, the wide height from a screen percentage, and the browser-lock
// arithmetic that fits the call window or the share viewer into the page's chosen area.
//
// Everything works on statics (the screen and the last bounds of the locked browser
// window) and on GlobalParams. The call state machine runs the layout on its thread, the
// windows on the GUI thread; the values are plain numbers read without a lock.
#pragma once

#include <QPoint>
#include <QSize>
#include <functional>

class QScreen;
class callSM;

// The window list's answer for one window: its bounds in global coordinates.
struct VideoInformationBounds {
  double x, y, width, height;
};

class VideoInformation {
 public:
  VideoInformation() = default;

  static void SetScreen(QScreen *screen);
  static QScreen *Screen();

  static int computeWideHeight(int percent);
  static int computeXOffset(int windowWidth, int percent);
  static int computeYOffset(int windowHeight, int percent);

  // -1: no locked window or its bounds unreadable; 1: the y offset changed; 0: it did not.
  static int computeBrowserOffsets(int contentHeight);
  // 1 when the browser window moved (or a refresh was asked for), 0 otherwise; x and y
  // are left as they are when the window cannot be read.
  static int pollBrowserRect(int &x, int &y);
  static void getBrowserRect(int &x, int &y);

  static void computeWindowSize(int code, int &callW, int &callH, int &mainW, int &mainH, int &partW, int &partH);
  // -1 when no window is locked, else 0.
  static int computeLockedShareWindowSize(int width, int height, int &w, int &h);

  // The tile of a layout position: -2 self view, 0 main, 1-4 small conference tiles.
  // (-1, -1) means that the position has no tile.
  static QPoint VideoPos(callSM *call, int pos);
  static QSize VideoSize(callSM *call, int pos);
  // The same from the call's flags (low 16 bits: the state code) and participant count.
  static QPoint VideoPos(int callFlags, int participants, int pos);
  static QSize VideoSize(int callFlags, int participants, int pos);

  // How the layout reads a call's flags and participant count; set by the call state
  // machine's module. Unset or false: the call has no layout.
  static std::function<bool(callSM *call, int &flags, int &participants)> callLayoutReader;
  // The bounds of a window by its number (the shareable-window list). Unset or false: the
  // window cannot be read.
  static std::function<bool(unsigned windowNumber, VideoInformationBounds &bounds)> windowBoundsReader;

  // Tests only: forget the screen and the last browser bounds.
  static void ResetForTest();
};

class QWidget;
// The browser-lock poll's foreground check for the window locked to GlobalParams'
// browser window (see platform's checkForegroundWindow).
int checkForegroundWindow(QWidget *view, int state);
