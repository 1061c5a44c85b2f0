// Before any Qt header: the video block has a member named like Qt's "slots" keyword.
#include "media/OxMediaVideo.h"

#include "gui/Callwindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "gui/AnnotationText.h"
#include "gui/CallwindowStates.h"
#include "gui/SharewindowSelection.h"
#include "gui/CallwindowVideo.h"
#include "gui/VideoInformation.h"
#include "gui/oxGui.h"
#include "platform/RaceDetector.h"
#include "platform/WindowHelpers.h"

namespace {

// The codes each of the four states is built for, and the codes that select it.
struct StateCodes {
  // The code handed to autoState when the state is built; it is also one of the codes below.
  int builtFor;
  int codes[4];
};
// The 0 in the last two rows is padding, which constructStates skips.
constexpr StateCodes kStateCodes[kCallwindowStates] = {
    {0x2106, {0x2006, 0x2106, 0x2206, 0x2306}},
    {0x4106, {0x4006, 0x4106, 0x4206, 0x4306}},
    {0x2706, {0x2506, 0x2606, 0x2706, 0}},
    {0x4706, {0x4506, 0x4606, 0x4706, 0}},
};

constexpr int kSharingBit = 0x4000000;
// Drops bits 0x0100, 0x0200 and 0x0800 and everything above bit 15 from the second session value
// before the state engine sees it.
constexpr int kSessionFlagsMask = 0xF4FF;

// Compares the exact class name, so a subclass with its own Q_OBJECT would not count as a video
// tile. Null gives false.
bool IsVideoTile(const QObject *tile) {
  return tile != nullptr && std::strcmp(tile->metaObject()->className(), "CallwindowVideoTitled") == 0;
}

void PostToCallSM(int message, const void *payload, int length) {
  Oxbo_SendMessage(SM_ID_CALLSM, message, payload, length);
}

void PostToCallSM_SM(boMessageType_t message) { Oxbo_SendMessageSM(SM_ID_CALLSM, message, nullptr, 0); }

// Can still return null when the application has no screen, which is why the callers test the
// result.
QScreen *ScreenOr(QScreen *screen) { return screen != nullptr ? screen : QGuiApplication::primaryScreen(); }

}  // namespace

// ---- pure layout rules ---------------------------------------------------------------------

int Callwindow_WideHeightAfterResize(int wideHeight, QSize oldSize, QSize newSize, QSize floorTile) {
  // The floor tile's shape decides which window side drives the wide height. The products are
  // computed in 64 bits so that large sizes cannot overflow.
  const int W = newSize.width(), H = newSize.height();
  const int W0 = oldSize.width(), H0 = oldSize.height();
  const long long tw = floorTile.width(), th = floorTile.height();
  long long wide = wideHeight;
  // A floor tile without area has no aspect to keep (and would divide by zero): treated as
  // no floor tile.
  if (!floorTile.isValid() || tw <= 0 || th <= 0) {
    wide = std::min(W, H);
  } else if (tw > th) {
    // Landscape tile: a pure height change sets the value directly, any width change adds its
    // share by the tile's aspect. With a 640x360 tile and a wide height of 360, growing from 1000
    // to 1160 wide adds 160 * 360 / 640 = 90, giving 450.
    if (W == W0 && H != H0)
      wide = H;
    else if (W != W0)
      wide += (static_cast<long long>(W) - W0) * th / tw;
  } else {
    // Portrait tile: the roles are swapped, and a width change wins when both sides changed.
    if (W != W0)
      wide = W;
    else if (H != H0)
      wide += (static_cast<long long>(H) - H0) * tw / th;
  }
  // The lower bound keeps a shrinking window from driving the value to zero or below; the upper
  // one keeps it within int.
  return int(std::clamp<long long>(wide, 90, 1 << 30));
}

QPoint Callwindow_SelectionPosition(const QRect &available, const QRect &callwindow, QSize selection) {
  // Tries right of the call window, below it, left of it and above it, and takes the first place
  // with room. The order is the preference, and each test asks for some spare room beyond the
  // selection's size.
  const int L = available.left(), T = available.top();
  // QRect's right and bottom name the last pixel inside, hence the + 1 in each calculation. With R
  // = 1919 and a window from x = 100, 800 wide, the room at the right is 1920 - 900 - 20 = 1000,
  // so a selection 600 wide goes to x = 910.
  const int R = available.right(), B = available.bottom();  // inclusive
  const int x = callwindow.x(), y = callwindow.y(), w = callwindow.width(), h = callwindow.height();
  const int sw = selection.width(), sh = selection.height();
  if (sw < R + 1 - (x + w) - 20 && sh < B + 1 - y) return {x + w + 10, y};
  if (sw < R + 1 - x && sh < B + 1 - (y + h) - 50) return {x, y + h + 10};
  if (sw < x - 20 - L && sh < B + 1 - y) return {x - sw - 20, y};
  if (sw < R + 1 - x && sh < y - 50 - T) return {x, y - sh - 40};
  // No side has room: centred on the available area, over the call window if need be.
  return {L + (R + 1 - L - sw) / 2, T + (B + 1 - T - sh) / 2};
}

QPoint Callwindow_IndicatorPosition(const QRect &available, int indicatorWidth) {
  // Centred across the area: left 1920, width 1920 and an indicator of 200 give 1920 + 960 - 100 =
  // 2780.
  return {available.left() + available.width() / 2 - indicatorWidth / 2, 23};
}

// ---- CallwindowGui ---------------------------------------------------------------------------

CallwindowGui::CallwindowGui(QWidget *parent)
    : QWidget(parent, GlobalParams.lockedWindowId != 0 ? kCallwindowLockedFlags : kCallwindowFlags) {
  setWindowTitle(QString::fromStdString(GlobalParams_SharedText(GlobalParams.windowTitle)));
  if (GlobalParams.windowIcon != nullptr && GlobalParams.windowIconLength > 0) {
    QPixmap icon;
    if (icon.loadFromData(GlobalParams.windowIcon, uint(GlobalParams.windowIconLength))) setWindowIcon(icon);
  }
  // Has to exist before constructStates, which registers the states with it.
  engine_ = new CallwindowStateEngine(this);
  constructStates();
  // The public update methods only emit these signals. With Qt's automatic connection, an emit
  // from another thread is queued and the slot runs on this window's thread, where widgets may be
  // touched.
  connect(this, &CallwindowGui::si_updatePixmap, this, &CallwindowGui::sl_updatePixmap);
  connect(this, &CallwindowGui::si_updateRemotePaintingPointer, this,
          &CallwindowGui::sl_updateRemotePaintingPointer);
  connect(this, &CallwindowGui::si_updateSubTitles, this, &CallwindowGui::sl_updateSubTitles);
  RefreshBrowserLock();
}

CallwindowGui::~CallwindowGui() {
  // Deleted here, while this object's members are still alive, and not left to QWidget's
  // destructor, which runs after they are gone.
  for (auto &tile : tiles_) {
    delete tile;
    tile = nullptr;
  }
  for (auto &state : states_) {
    delete state;
    state = nullptr;
  }
}

// Builds one state per row and registers it under each of the row's codes, so 0x2006, 0x2106,
// 0x2206 and 0x2306 all select the same object. The engine's entries point to states owned by
// states_.
void CallwindowGui::constructStates() {
  for (int i = 0; i < kCallwindowStates; ++i) {
    delete states_[i];
    states_[i] = new CallwindowState;
    states_[i]->autoState(this, kStateCodes[i].builtFor);
    for (int code : kStateCodes[i].codes)
      if (code != 0) engine_->addState(code, states_[i]);
  }
}

// Maps a participant index to its place in tiles_: -2 becomes 0, 0 becomes 2 and 255 becomes 257.
// The floor constant is first replaced by the current floor index. Returns -1 for anything out of
// range, which slot and getVideo turn into null.
int CallwindowGui::slotIndex(int index) const {
  if (index == kCallwindowFloorIndex) index = floorIndex_;
  if (index < -2 || index > 255) return -1;
  return index + 2;
}

CallwindowAbstractVideo **CallwindowGui::slot(int index) {
  const int i = slotIndex(index);
  return i < 0 ? nullptr : &tiles_[i];
}

CallwindowAbstractVideo *CallwindowGui::getVideo(int index) const {
  const int i = slotIndex(index);
  return i < 0 ? nullptr : tiles_[i];
}

// Null also when the floor holds a tile without video, so callers that need a picture to draw on
// fall back to the self view.
CallwindowAbstractVideo *CallwindowGui::floorVideo() const {
  CallwindowAbstractVideo *floor = getVideo(kCallwindowFloorIndex);
  return IsVideoTile(floor) ? floor : nullptr;
}

// Makes sure the slot holds a tile of the wanted kind and returns it. Negative indices get a
// button tile, rebuilt on every call whatever the kind; for the others kind 1 means video, and a
// tile that already matches is kept with its state. Earlier pointers to a replaced tile are dead
// afterwards. The stored annotations are loaded only when the slot was empty and was addressed
// through the floor constant.
CallwindowAbstractVideo *CallwindowGui::addVideo(int index, int kind) {
  CallwindowAbstractVideo **s = slot(index);
  if (s == nullptr) {
    LogWrite("WARNING_OXGUI : CallwindowGui::addVideo PID:%d out of range\n", index);
    return nullptr;
  }
  // The tile is given the real participant index, since the floor constant would point elsewhere
  // once the floor changes.
  const int own = index == kCallwindowFloorIndex ? floorIndex_ : index;
  if (own < 0) {
    const bool replace = *s != nullptr;
    delete *s;
    *s = new CallwindowVideoButtonTitled(own, this);
    // A replacement starts hidden even if its predecessor was visible; showing it is left to later
    // code.
    if (replace) (*s)->hide();
    return *s;
  }
  const bool wantVideo = kind == 1;
  if (*s != nullptr) {
    if (IsVideoTile(*s) == wantVideo) return *s;
    delete *s;
    *s = nullptr;
    *s = wantVideo ? static_cast<CallwindowAbstractVideo *>(new CallwindowVideoTitled(own, this))
                   : new CallwindowNoVideoTitled(own, this);
    (*s)->hide();
    return *s;
  }
  *s = wantVideo ? static_cast<CallwindowAbstractVideo *>(new CallwindowVideoTitled(own, this))
                 : new CallwindowNoVideoTitled(own, this);
  // The page's stored annotation scene belongs to the call's main picture.
  if (wantVideo && index == kCallwindowFloorIndex) static_cast<CallwindowVideo *>(*s)->loadStoredAnnotations();
  return *s;
}

void CallwindowGui::removeVideo(int index) {
  CallwindowAbstractVideo **s = slot(index);
  // Removing an absent or out-of-range participant does nothing.
  if (s == nullptr || *s == nullptr) return;
  delete *s;
  *s = nullptr;
}

void CallwindowGui::removeAllVideo() {
  for (auto &tile : tiles_) {
    delete tile;
    tile = nullptr;
  }
}

void CallwindowGui::setHostPid(int id) {
  hostPid_ = id;
  LogWrite("REPORT_OXGUI : CallwindowGui::setHostPid : %d\n", id);
}

// Only one picture takes the local user's pointer at a time: the floor video if there is one, and
// the self view is then switched off. Without a floor video the self view gets the mode.
void CallwindowGui::setCallPointerMode(int mode, int type, int colour, int size) {
  if (CallwindowAbstractVideo *floor = floorVideo()) {
    floor->setCallPointerMode(mode, type, colour, size);
    if (selfView() != nullptr) selfView()->disableAnnotations();
  } else if (selfView() != nullptr) {
    selfView()->setCallPointerMode(mode, type, colour, size);
  }
}

void CallwindowGui::updateAnnotationText(QString text) {
  CallwindowAbstractVideo *target = floorVideo();
  if (target == nullptr) target = selfView();
  if (target != nullptr) target->updateAnnotationText(text);
}

void CallwindowGui::saveVideo(int id, QString path) {
  // The cast gives null when the floor is empty or not a CallwindowVideo, and st_save is called
  // with that null.
  CallwindowVideo::st_save(qobject_cast<CallwindowVideo *>(getVideo(kCallwindowFloorIndex)), id, path);
}

// ---- frames, annotations, subtitles ---------------------------------------------------------

void CallwindowGui::updatePixmap(void *handle, int flag) { emit si_updatePixmap(handle, flag); }
// Ownership of the record travels with the signal: sl_updateRemotePaintingPointer frees it, so the
// caller must not touch it after the emit.
void CallwindowGui::updateRemotePaintingPointer(void *annotation) {
  emit si_updateRemotePaintingPointer(annotation);
}
void CallwindowGui::updateSubTitles(QString text, QString from, int pid) {
  emit si_updateSubTitles(text, from, pid);
}

// Fetches the pending frame from the media block, gives it to its tile and returns the buffer,
// then decides whether this event makes the window appear for the first time.
void CallwindowGui::sl_updatePixmap(void *handle, int flag) {
  if (flag == -1) return;
  // A starting value only: the call below receives its address, and the tile is looked up after it
  // returns.
  int index = flag != 0 ? -2 : 0;
  uint8_t *buffer = nullptr;
  int width = 0, height = 0;
  OxMediaVideo_GetFrameStatus(handle, &index, &buffer, &width, &height);
  CallwindowAbstractVideo *tile = getVideo(index);
  if (buffer != nullptr) {
    if (tile != nullptr)
      tile->updatePixmap(buffer, width, height);
    else
      LogWrite("WARNING_OXGUI : CallwindowGui::sl_updatePixmap PID:%d don't exist\n", index);
    // Done even when no tile took the picture; the buffer is not used past this point.
    OxMediaVideo_ClearFrameStatus(handle, buffer);
  } else if (flag != 0 && tile != nullptr) {
    // No new picture, but a nonzero flag still asks for a repaint of the tile.
    tile->update();
  }
  // Holds back the first show() until the awaited event: mode 1 takes any event, 2 one with a
  // nonzero flag, 4 one that brought a picture. The mode is reset to 0 before show(), so later
  // frames do not show a window hidden meanwhile.
  switch (GlobalParams.firstFrameMode) {
    case 1:
      GlobalParams.firstFrameMode = 0;
      show();
      break;
    case 2:
      if (flag != 0) {
        GlobalParams.firstFrameMode = 0;
        show();
      }
      break;
    case 4:
      if (buffer != nullptr) {
        GlobalParams.firstFrameMode = 0;
        show();
      }
      break;
    case 6:
      // Lets one event pass and then waits for another sort: after flag 0 it waits for a nonzero
      // flag (2), after a nonzero flag for a picture (4).
      GlobalParams.firstFrameMode = flag != 0 ? 4 : 2;
      break;
    default:
      break;
  }
}

void CallwindowGui::sl_updateRemotePaintingPointer(void *annotation) {
  auto *copy = static_cast<annotations_t *>(annotation);
  // Counterpart of the HandOver in UpdateVideoDisplay, called before the record is first read on
  // this thread.
  if (copy != nullptr) platform::TakeOver(copy);
  CallwindowAbstractVideo *target = floorVideo();
  if (target == nullptr) target = selfView();
  if (target != nullptr && copy != nullptr) target->updateRemoteDrawingPainter(copy);
  // Freed on every path, also when no tile could take it. The record came from malloc and its text
  // from strdup, so free is the matching release, and the painter must not keep either pointer.
  if (copy != nullptr) std::free(copy->text);
  std::free(copy);
}

// Uses one tile only, the floor if visible, otherwise the self view; with neither visible the
// subtitle is dropped. Unlike floorVideo, a floor tile without video qualifies too. The last
// argument is 1 when the chosen tile is the only visible one of the two.
void CallwindowGui::sl_updateSubTitles(QString text, QString from, int pid) {
  CallwindowAbstractVideo *floor = getVideo(kCallwindowFloorIndex);
  CallwindowAbstractVideo *self = selfView();
  const bool selfVisible = self != nullptr && self->isVisible();
  if (floor != nullptr && floor->isVisible())
    floor->setSubtitles(text, from, pid, selfVisible ? 0 : 1);
  else if (selfVisible)
    self->setSubtitles(text, from, pid, 1);
}

// ---- window events and the browser lock ------------------------------------------------------

bool CallwindowGui::isUserResize(const QResizeEvent *event) const {
  // Qt's own resize events (a resize() of the program, the pending one sent when the window
  // is shown) are not spontaneous; the window system's confirmation of the size the program
  // asked for is. Only what is left is the user's.
  return event->spontaneous() && isVisible() && event->oldSize().isValid() && event->size() != requestedSize_;
}

void CallwindowGui::resizeEvent(QResizeEvent *event) {
  const bool flagged = programmaticResize_ != 0;
  // Cleared at once, so the mark covers a single resize event and cannot swallow a later one by
  // the user.
  programmaticResize_ = 0;
  if (flagged || !isUserResize(event)) {
    QWidget::resizeEvent(event);
    return;
  }
  CallwindowAbstractVideo *floor = getVideo(kCallwindowFloorIndex);
  // Stored before the message is posted, because the message has no payload to carry the new
  // height.
  GlobalParams.wideHeight = Callwindow_WideHeightAfterResize(
      GlobalParams.wideHeight, event->oldSize(), event->size(), floor != nullptr ? floor->size() : QSize());
  PostToCallSM_SM(MSG_OXGUI_SIZEWIDE);
  QWidget::resizeEvent(event);
}

void CallwindowGui::moveEvent(QMoveEvent *event) {
  CallwindowPos = pos();
  QWidget::moveEvent(event);
}

// The timer's existence records whether the lock is active, so repeated calls without a change do
// nothing. The state refresh is posted only when the lock is switched on or off.
void CallwindowGui::RefreshBrowserLock() {
  if (GlobalParams.lockedWindowId != 0 && lockTimer_ == nullptr) {
    foregroundState_ = 0;
    lockTimer_ = new QTimer(this);
    connect(lockTimer_, &QTimer::timeout, this, &CallwindowGui::sl_lockWindowPoll);
    lockTimer_->start(100);
    PostToCallSM_SM(MSG_OXGUI_REFRESH_STATE);
  } else if (GlobalParams.lockedWindowId == 0 && lockTimer_ != nullptr) {
    lockTimer_->stop();
    delete lockTimer_;
    lockTimer_ = nullptr;
    PostToCallSM_SM(MSG_OXGUI_REFRESH_STATE);
  }
}

void CallwindowGui::sl_lockWindowPoll() {
  int x = 0, y = 0;
  if (VideoInformation::pollBrowserRect(x, y) != 0) {
    const int *area = GlobalParams.lockedWindowRect;
    // Centres the locked window within the area, whose last two values act as width and height.
    // With x = 100, an area of {10, 20, 800, 600} and a window 640 wide, the new x is 100 + 10 +
    // (800 - 640) / 2 = 190.
    move(x + area[0] + (area[2] - GlobalParams.lockedWindowSize[0]) / 2,
         y + area[1] + (area[3] - GlobalParams.lockedWindowSize[1]) / 2);
    if (GlobalParams_Load(GlobalParams.lockMode) == 3) lockedShareViewerMoved(x, y);
  }
  // Checked on every tick, moved or not; the previous result goes in and the new one is kept for
  // the next tick.
  QWidget *native = lockedNativeWindow();
  if (native != nullptr)
    foregroundState_ = checkForegroundWindow(native, foregroundState_);
}

// ---- Callwindow ---------------------------------------------------------------------------------

Callwindow::Callwindow(WindowContextEmitter *, QWidget *parent) : CallwindowGui(parent) {
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  receiver_ = new WindowContextReceiver;
  receiver_->registerMasterWindow(this);
  share_ = Callwindow_CreateShareWindows();
  if (QWidget *indicator = share_->indicator()) indicator->hide();
  if (QWidget *viewer = share_->viewerWindow()) viewer->hide();
  // The payload is the pointer's own bytes, hence the address of a local and sizeof self. Posted
  // after the receiver and the share windows exist, since the window can be addressed from then
  // on.
  Callwindow *self = this;
  PostToCallSM(MSG_OXGUI_INIT_WINDOW_OK, &self, int(sizeof self));
  GlobalParams.holdFlag = 0;
}

Callwindow::~Callwindow() {
  delete receiver_;
  receiver_ = nullptr;
  if (selection_ != nullptr) {
    // Disconnected before the close, so that the selection's destruction cannot call back into a
    // window that is itself being destroyed.
    disconnect(selection_, &QObject::destroyed, this, &Callwindow::sl_launchShareClose);
    selection_->close();
    selection_ = nullptr;
  }
  // Must come before the reset, as it goes through share_. The closing message is posted last,
  // when the share windows are gone.
  share_->cleanUpDesktopPointers();
  share_.reset();  // closes the share viewer, deletes the indicator
  PostToCallSM(MSG_OXGUI_CLOSE_WINDOW_OK, nullptr, 0);
}

// An ignored close leaves the window open, so WA_DeleteOnClose does not take effect through a
// user's close request.
void Callwindow::closeEvent(QCloseEvent *event) { event->ignore(); }

// Runs when the selection window is destroyed, however that came about, and keeps selection_ from
// dangling.
void Callwindow::sl_launchShareClose() { selection_ = nullptr; }

// In lock mode 3 the foreground check follows the share viewer instead of this window. The result
// may be null, and the poll then skips the check.
QWidget *Callwindow::lockedNativeWindow() {
  if (GlobalParams_Load(GlobalParams.lockMode) == 3) return share_->viewerWindow();
  return this;
}

void Callwindow::lockedShareViewerMoved(int x, int y) { share_->updateLockedSizeAndPos(x, y); }

void Callwindow::placeIndicator() {
  QWidget *indicator = share_->indicator();
  if (indicator == nullptr) return;
  QPoint topLeft;
  QScreen *screen = nullptr;
  // screenAt gives null for a point outside every screen; the primary screen is used then, as it
  // is when there are no shared coordinates.
  if (share_->sharedCoordinates(&topLeft)) screen = QGuiApplication::screenAt(topLeft);
  screen = ScreenOr(screen);
  if (screen == nullptr) return;
  indicator->move(Callwindow_IndicatorPosition(screen->availableGeometry(), indicator->width()));
  indicator->show();
}

void Callwindow::placeSelection() {
  // windowHandle is null until the native window has been created, so the primary screen stands
  // in.
  QScreen *screen = windowHandle() != nullptr ? windowHandle()->screen() : nullptr;
  screen = ScreenOr(screen);
  if (screen == nullptr || selection_ == nullptr) return;
  selection_->move(Callwindow_SelectionPosition(screen->availableGeometry(), QRect(pos(), size()),
                                                selection_->size()));
}

// Carries out one command for the window; the meaning of each value depends on the type. A value
// missing from the list reads as 0 or as an empty string, because QList::value returns a default
// QVariant there.
void Callwindow::setDataContext(WindowInfoType_t type, QList<QVariant> values) {
  auto v = [&values](int i) { return values.value(i).toInt(); };
  switch (type) {
    case WindowInfoType_SessionState: {
      stateEngine()->sl_setState(v(0), v(1) & kSessionFlagsMask);
      QWidget *indicator = share_->indicator();
      if (v(0) & kSharingBit) {
        // Placed only when it was hidden, so repeated state updates during sharing leave it where
        // it is.
        if (indicator != nullptr && !indicator->isVisible()) placeIndicator();
      } else {
        if (indicator != nullptr) indicator->hide();
        share_->cleanUpDesktopPointers();
      }
      break;
    }
    case WindowInfoType_ParticipantAdd:
      if (CallwindowAbstractVideo *tile = addVideo(v(0), v(1)); tile != nullptr && GlobalParams_Load(GlobalParams.keepZOrder) == 0)
        tile->lower();
      break;
    case WindowInfoType_ParticipantRemove:
      removeVideo(v(0));
      break;
    case WindowInfoType_ParticipantAvatar:
      share_->createDesktopPointer(v(0));
      share_->loadRemoteAvatar(v(0));
      break;
    case WindowInfoType_ParticipantMainSpeaker:
      setIndexFloor(v(0));
      break;
    case WindowInfoType_ConfParticipant:
      setHostPid(v(0));
      break;
    case WindowInfoType_CallPointerMode:
      setCallPointerMode(v(0), v(1), v(2), v(3));
      break;
    case WindowInfoType_ShareSelection: {
      // Zero asks for closing, any other count for opening or bringing the existing window to the
      // front.
      const int count = v(0);
      if (count != 0) {
        if (selection_ != nullptr) {
          // The open window keeps its own list: the one handed over now is not kept.
          const quint64 list = quint64(values.value(1).toLongLong());
          if (list != 0 && Sharewindow_ListServices().release) Sharewindow_ListServices().release(list);
          selection_->show();
          selection_->raise();
          MacStayOnTop(selection_);
        } else if ((selection_ = share_->createSelection(share_->indicator(), count,
                                                         quint64(values.value(1).toLongLong()))) != nullptr) {
          // Shown before it is placed, because placeSelection works with the window's actual size.
          selection_->show();
          selection_->raise();
          MacStayOnTop(selection_);
          connect(selection_, &QObject::destroyed, this, &Callwindow::sl_launchShareClose);
          placeSelection();
        }
      } else if (selection_ != nullptr) {
        // selection_ is not cleared here; that happens in sl_launchShareClose once the window is
        // destroyed.
        selection_->close();
      }
      break;
    }
    case WindowInfoType_SharePointerMode:
      share_->setSharePointerMode(v(0), v(1), v(2), v(3));
      break;
    case WindowInfoType_AnnotationText:
      updateAnnotationText(values.value(0).toString());
      break;
    case WindowInfoType_ShareAnnotationText:
      share_->updateAnnotationText(values.value(0).toString());
      break;
    case WindowInfoType_ShareSave:
      share_->save(v(0), values.value(1).toString());
      break;
    case WindowInfoType_ShareRaise:
      share_->bringBackOnTop();
      break;
    case WindowInfoType_ShareControlRAC:
      share_->controlRAC(v(0));
      break;
    case WindowInfoType_ShareStatusRAC:
      share_->statusRAC(v(0));
      break;
    case WindowInfoType_VideoSave:
      saveVideo(v(0), values.value(1).toString());
      break;
    case WindowInfoType_RefreshBrowserLock:
      RefreshBrowserLock();
      break;
    default:  // names, speaker and self-view geometry: the tiles act
      break;
  }
}

// ---- callbacks of other threads --------------------------------------------------------------

int Callwindow::UpdateVideoDisplay(void *window, void *handle, int flag, annotations_t *annotation) {
  // Called on another thread, so it touches no widget: both the frame and the annotation go
  // through signals. Returns 0 in every case.
  if (window == nullptr) return 0;
  auto *gui = static_cast<CallwindowGui *>(window);
  gui->updatePixmap(handle, flag);
  if (annotation != nullptr) {
    auto *copy = static_cast<annotations_t *>(std::malloc(sizeof(annotations_t)));
    // The frame has already been passed on at this point; only the annotation is lost.
    if (copy == nullptr) return 0;
    *copy = *annotation;
    // The text belongs to the media thread's record: the GUI thread gets its own.
    copy->text = annotation->text != nullptr ? strdup(annotation->text) : nullptr;
    // Has to precede the emit, since the GUI thread may take the record over as soon as the signal
    // is queued.
    platform::HandOver(copy);
    gui->updateRemotePaintingPointer(copy);
  }
  return 0;
}

int Callwindow::VideoDisplayCallback(void *window, OxMediaVideoParams_t *block, int flag, void *annotation) {
  return UpdateVideoDisplay(window, block, flag, static_cast<annotations_t *>(annotation));
}

void Callwindow::UpdateVideoSubtitles(void *window, char *text, char *name, int pid) {
  if (window == nullptr) return;
  // Null strings become empty ones. The conversion makes QString copies here, so the caller's
  // buffers need not outlive the call.
  static_cast<CallwindowGui *>(window)->updateSubTitles(QString::fromUtf8(text != nullptr ? text : ""),
                                                        QString::fromUtf8(name != nullptr ? name : ""), pid);
}
