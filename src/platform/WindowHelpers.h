// Window levels, ordering and file reveal for the client's top-level windows, with Qt
// window flags (which the X11 platform turns into _NET_WM_STATE_ABOVE and stacking
// requests). A level above 0 keeps the window above normal windows; 0 is a normal window.
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace platform {

// The window level last given to a window (0 when none was given).
int WindowLevel(const QWidget *view);
void SetWindowLevel(QWidget *view, int level);
// 0 regular (a task-bar entry), 2 none; what was asked last.
int AppIconPolicy();

// One on-screen window, front to back: its layer (0 = normal windows) and number.
struct ScreenWindow {
  int layer;
  uint32_t number;
};
// Reads the on-screen windows front to back; false when they cannot be read. Set by the
// shareable-window list; unset, the list cannot be read.
extern std::function<bool(std::vector<ScreenWindow> &)> screenWindowLister;
// The on-screen windows of the desktop backend (ScreenBackends::windows()): what the program
// puts into screenWindowLister. Any thread.
bool ReadScreenWindows(std::vector<ScreenWindow> &out);

// Shows a file in the desktop's file manager. The default opens the file's folder with
// the desktop's opener; tests put a recorder here.
extern std::function<void(const std::string &path)> fileRevealer;

}  // namespace platform

void MacStayOnTop(QWidget *view);            // level 25
void MacStayNotOnTop(QWidget *view);         // level 0
void MacSetWindowOnTop(QWidget *view);       // to the front, even over other applications
void MacSetWindowOnSuperTop(QWidget *view);  // level 101
void MacSetMiniaturizable(QWidget *view);
void MacShowAppIcon();
void MacHideAppIcon();
void MacOpenFinder(const char *path);  // UTF-8
// Keeps a window locked to the browser window (lockedWindowNumber) just above it while
// the browser is the frontmost normal window. Returns the new state (1 above, 0 not).
int checkForegroundWindow(QWidget *view, int state, uint32_t lockedWindowNumber);
