/*
 * Stores a level on each top-level window as a dynamic Qt property and derives the stays-on-top
 * flag from it, where only "above 0" matters. The functions outside the namespace apply fixed
 * levels through SetWindowLevel. checkForegroundWindow reads the window list through the
 * replaceable screenWindowLister and switches its window between levels 3 and 0.
 */
#include "platform/WindowHelpers.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include "platform/ScreenCapture.h"

namespace platform {

std::function<bool(std::vector<ScreenWindow> &)> screenWindowLister;

bool ReadScreenWindows(std::vector<ScreenWindow> &out) {
  out.clear();
  std::vector<ScreenWindowInfo> windows;
  if (!ScreenBackends::windows()->windows(&windows)) return false;
  for (const ScreenWindowInfo &w : windows) out.push_back({w.layer, static_cast<uint32_t>(w.number)});
  return true;
}

std::function<void(const std::string &)> fileRevealer = [](const std::string &path) {
  // No portable "select this file" request on a Linux desktop: open its folder.
  const QFileInfo info(QString::fromStdString(path));
  QDesktopServices::openUrl(QUrl::fromLocalFile(info.isDir() ? info.absoluteFilePath() : info.absolutePath()));
};

namespace {
constexpr char kLevelProperty[] = "plvWindowLevel";
int g_appIconPolicy = 0;
}  // namespace

int WindowLevel(const QWidget *view) {
  if (view == nullptr) return 0;
  // A window that was never given a level has no such property; the invalid QVariant converts to
  // 0.
  return view->window()->property(kLevelProperty).toInt();
}

void SetWindowLevel(QWidget *view, int level) {
  if (view == nullptr) return;
  QWidget *w = view->window();
  w->setProperty(kLevelProperty, level);
  const bool above = level > 0;
  // Going from 25 to 101 changes the stored level alone, so a window already created is not hidden
  // and shown again for nothing.
  if (w->testAttribute(Qt::WA_WState_Created) && (w->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == above))
    return;
  // Changing the flags of a shown window hides it; show it again where it was.
  const bool visible = w->isVisible();
  w->setWindowFlag(Qt::WindowStaysOnTopHint, above);
  if (visible) w->show();
}

int AppIconPolicy() { return g_appIconPolicy; }

}  // namespace platform

void MacStayOnTop(QWidget *view) { platform::SetWindowLevel(view, 25); }

void MacStayNotOnTop(QWidget *view) { platform::SetWindowLevel(view, 0); }

void MacSetWindowOnTop(QWidget *view) {
  if (view == nullptr) return;
  // The high level is held just while the window is raised and activated. It ends at 0, even if it
  // had a higher level before.
  platform::SetWindowLevel(view, 1000);
  QWidget *w = view->window();
  w->raise();
  w->activateWindow();
  platform::SetWindowLevel(view, 0);
}

void MacSetWindowOnSuperTop(QWidget *view) { platform::SetWindowLevel(view, 101); }

void MacSetMiniaturizable(QWidget *view) {
  if (view == nullptr) return;
  QWidget *w = view->window();
  const bool visible = w->isVisible();
  w->setWindowFlag(Qt::WindowMinimizeButtonHint, true);
  if (visible) w->show();
}

void MacShowAppIcon() { platform::g_appIconPolicy = 0; }
void MacHideAppIcon() { platform::g_appIconPolicy = 2; }

void MacOpenFinder(const char *path) {
  if (path == nullptr || !platform::fileRevealer) return;
  platform::fileRevealer(path);
}

int checkForegroundWindow(QWidget *view, int state, uint32_t lockedWindowNumber) {
  std::vector<platform::ScreenWindow> windows;
  // An unreadable list says nothing about the front window, so the caller's state and the level
  // stay as they are.
  if (!platform::screenWindowLister || !platform::screenWindowLister(windows)) return state;
  uint32_t front = 0;
  for (const platform::ScreenWindow &w : windows) {
    if (w.layer == 0) {
      front = w.number;
      break;
    }
  }
  // Front is still 0 when no normal window was found, so a locked number of 0 cannot match.
  if (front != 0 && front == lockedWindowNumber) {
    // The level changes on the step from 0 to 1 alone; repeated calls in state 1 leave the window
    // flags untouched.
    if (state == 0) platform::SetWindowLevel(view, 3);
    return 1;
  }
  if (state == 1) {
    platform::SetWindowLevel(view, 0);
    if (view != nullptr) view->window()->raise();
  }
  return 0;
}
