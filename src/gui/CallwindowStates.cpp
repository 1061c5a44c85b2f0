/*
 * Applies a call-window layout when a state code arrives. The engine looks up the state registered
 * for the code, and that state runs its elements in the order they were added. autoState builds
 * the usual sequence: size and place the window, set the background, then hide the child widgets.
 * Placement depends on the shared GlobalParams: a locked window is centred in the locked area
 * without a frame, while an unlocked one gets its title bar back and may move to a default
 * position.
 */
#include "gui/CallwindowStates.h"

#include <QWidget>

#include "app/GlobalParams.h"
#include "gui/Callwindow.h"
#include "gui/VideoInformation.h"

namespace {

constexpr Qt::WindowFlags kLockedFlags = Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint;
// Unlike at construction, no maximize button once a lock has ended.
constexpr Qt::WindowFlags kUnlockedFlags = Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint |
                                           Qt::WindowMinimizeButtonHint | Qt::WindowSystemMenuHint |
                                           Qt::WindowTitleHint;

// Changing the flags hides a window; a visible one is shown again.
void SetFlagsKeepingVisibility(QWidget *window, Qt::WindowFlags flags) {
  // Read before the flags change, because setWindowFlags itself hides the window.
  const bool visible = window->isVisible();
  window->setWindowFlags(flags);
  if (visible) window->show();
}

}  // namespace

void CallwindowStateDefaultAttributes::setElement(int code) {
  int w = 0, h = 0, mainW = 0, mainH = 0, partW = 0, partH = 0;
  VideoInformation::computeWindowSize(code, w, h, mainW, mainH, partW, partH);
  auto *gui = qobject_cast<CallwindowGui *>(window_);
  if (gui != nullptr) {
    gui->setRequestedSize(QSize(w, h));
    // A resize to the size the window has sends no event: a flag left set would swallow
    // the user's next resize.
    if (window_->size() != QSize(w, h)) gui->setProgrammaticResize(1);
  }
  window_->resize(w, h);
  if (GlobalParams.lockedWindowId != 0) {
    int x = 0, y = 0;
    VideoInformation::getBrowserRect(x, y);
    GlobalParams.lockedWindowSize[0] = w;
    GlobalParams.lockedWindowSize[1] = h;
    const int *area = GlobalParams.lockedWindowRect;
    // Centres the window in the locked area, relative to the browser's origin: an area of {100,
    // 50, 800, 600} and a 640x360 window give x + 180, y + 170.
    window_->move(x + area[0] + (area[2] - w) / 2, y + area[1] + (area[3] - h) / 2);
    if (!(window_->windowFlags() & Qt::FramelessWindowHint))
      SetFlagsKeepingVisibility(window_, kLockedFlags);
    if (GlobalParams_Load(GlobalParams.lockMode) == 3) {
      if (auto *call = qobject_cast<Callwindow *>(window_)) {
        VideoInformation::getBrowserRect(x, y);
        call->shareWindows()->updateLockedSizeAndPos(x, y);
      }
    }
    return;
  }
  if (window_->windowFlags() & Qt::FramelessWindowHint)
    SetFlagsKeepingVisibility(window_, kUnlockedFlags);
  // A -1 in either coordinate means no default position, so the window stays where it is.
  if (GlobalParams.defaultWindowPosition[0] == -1 || GlobalParams.defaultWindowPosition[1] == -1)
    return;
  GlobalParams.repositionOnce = 0;
  window_->move(VideoInformation::computeXOffset(w, GlobalParams.defaultWindowPosition[0]),
                VideoInformation::computeYOffset(h, GlobalParams.defaultWindowPosition[1]));
}

void CallwindowBackgroundElements::setElement(int) { window_->setPalette(palette_); }

void CallwindowStateHideAllElements::setElement(int) {
  // Direct children only: deeper widgets vanish with their parent and keep their own shown state
  // for its return.
  const QList<QWidget *> children = window_->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget *child : children) child->hide();
}

CallwindowState::~CallwindowState() { qDeleteAll(elements_); }

void CallwindowState::addElement(CallwindowStateAbstractElements *element) { elements_.append(element); }

void CallwindowState::autoState(QWidget *window, int code) {
  addElement(new CallwindowStateDefaultAttributes(window, code));
  QPalette palette = window->palette();
  palette.setColor(QPalette::All, QPalette::Window, QColor(62, 62, 62));
  addElement(new CallwindowBackgroundElements(window, palette));
  addElement(new CallwindowStateHideAllElements(window));
}

void CallwindowState::setElements(int code) {
  for (CallwindowStateAbstractElements *e : elements_) e->setElement(code);
}

// The code must fit in 16 bits, because sl_setState masks its key before the lookup.
void CallwindowStateEngine::addState(int code, CallwindowState *state) { states_.insert(code, state); }

void CallwindowStateEngine::sl_setState(int code, int) {
  const int key = int(unsigned(code) & 0xFFFFu);
  if (CallwindowState *s = states_.value(key, nullptr)) s->setElements(key);
}
