/*
 * Shows a remote share in a top-level window and carries the local user's annotations, mouse and
 * keys back. Share threads enter through the static st_ functions, which emit queued signals on
 * the single Instance; on the GUI thread sl_updateFrame then reads the frame behind the handle,
 * acts on its status and clears it. Window, scroll area and picture share one context with the
 * video mode, frame size, user rectangle and remote control status. A new frame size goes through
 * placeAndLayOut: first the window rectangle is computed, then the picture area is centred in it.
 * A snapshot takes two steps, the request in sl_save and the picture in a later frame status.
 */
#include "gui/Sharewindow.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "app/TextHelpers.h"
#include "control/LuclBlob.h"
#include "gui/AnnotationLayer.h"
#include "gui/CallwindowSnapshot.h"
#include "gui/VideoInformation.h"
#include "gui/WindowContext.h"
#include "gui/myPushButton.h"
#include "gui/oxGui.h"
#include "platform/KeyboardLayout.h"
#include "platform/RaceDetector.h"
#include "platform/WindowHelpers.h"
#include "vuda/internal/engine_clock.h"

// One table for the whole process, built on first use. Entries may be unset, so the code here
// tests each one before it calls it.
SharewindowServices &Sharewindow_Services() {
  static SharewindowServices services;
  return services;
}

// A postToCallSM entry replaces the engine's own sending completely; smRing chooses between the
// two engine calls only when there is no such entry.
void Sharewindow_PostToCallSM(int message, const void *payload, int length, bool smRing) {
  SharewindowServices &services = Sharewindow_Services();
  if (services.postToCallSM)
    services.postToCallSM(message, payload, length, smRing);
  else if (smRing)
    Oxbo_SendMessageSM(SM_ID_CALLSM, boMessageType_t(message), payload, length);
  else
    Oxbo_SendMessage(SM_ID_CALLSM, message, payload, length);
}

// The viewer the static entry points emit on. While it is null they do nothing.
Sharewindow_Mainwindow *Sharewindow_Mainwindow::Instance = nullptr;

namespace {

// Held while a share thread emits on the viewer and while the viewer goes, so that no
// emission reaches a viewer being destroyed.
std::mutex g_instanceLock;

// Marks that no snapshot is pending. Negative ids mean a file and ids from 0 up mean the page, so
// neither -1 nor 0 could serve as the empty value.
constexpr int kNoSave = 0x7FFFFFFF;
constexpr Qt::WindowFlags kFramedFlags = Qt::WindowFlags(0x200F000);
constexpr Qt::WindowFlags kFramelessOnTopFlags = Qt::WindowFlags(0x40800);
// Far beyond any share the pool holds; keeps width * 4 and the copy's size in range.
constexpr int kMaxFrameSide = 16384;


// a * b / c to the nearest integer (halves up), for sizes.
int MulDivRound(int a, int b, int c) { return c == 0 ? 0 : int((2 * int64_t(a) * b + c) / (2 * int64_t(c))); }

// `size` scaled into `box` keeping its ratio, the other side to the nearest pixel.
QSize ScaledInto(QSize size, QSize box) {
  // A frame without a size has no ratio to keep, so the box itself is the result.
  if (size.width() <= 0 || size.height() <= 0) return box;
  // Compares the two ratios by 64-bit cross products instead of dividing. For 1920x1080 into
  // 800x600, 800 * 1080 = 864000 is not above 600 * 1920 = 1152000, so the width fills the box and
  // the height becomes 800 * 1080 / 1920 = 450.
  if (int64_t(box.width()) * size.height() <= int64_t(box.height()) * size.width())
    return QSize(box.width(), MulDivRound(box.width(), size.height(), size.width()));
  return QSize(MulDivRound(box.height(), size.width(), size.height()), box.height());
}

// The smallest size with the same ratio whose width is at least 120 and height at least 40.
QSize CoverMinimum(QSize size) {
  if (size.width() >= 120 && size.height() >= 40) return size;
  if (size.width() <= 0 || size.height() <= 0) return QSize(120, 40);
  // The side that falls further short is raised to its minimum and the other follows. 60x30 gives
  // 3600 >= 2400 and becomes 120x60; 200x20 gives 2400 < 8000 and becomes 400x40.
  if (int64_t(120) * size.height() >= int64_t(40) * size.width())
    return QSize(120, MulDivRound(120, size.height(), size.width()));
  return QSize(MulDivRound(40, size.width(), size.height()), 40);
}

}  // namespace

// ---- placement rule ------------------------------------------------------------------------

QRect Sharewindow_ComputeRect(const SharewindowPlacementInput &in) {
  // Works from its input alone, apart from the log lines, so a placement can be computed without a
  // window or a screen.
  const QRect &a = in.available;
  const int L = a.left(), T = a.top(), R = a.right();
  const int availW = a.width(), availH = a.height();
  const int U = availH - 21;  // a band at the top is left free
  const int maxW = std::min(in.frameSize.width(), availW);
  const int maxH = std::min(in.frameSize.height(), U);
  (void)L;
  LogWrite("REPORT_OXGUI : Sharewindow_Mainwindow::computeMoveAndResize:WindowMaximumSize(%d,%d) (%d,%d) \n", maxW,
           maxH, availW, U);
  QSize size;
  // The frame's own size is used as long as it leaves 120 pixels free in both directions. On a
  // 1920x1040 area a 1920x1080 frame does not, so it is scaled into 1800x920: the height limits it
  // and the result is 1636x920.
  if (in.videoMode == Sharewindow_VideoMode_Fit && !in.userResized) {
    size = in.frameSize;
    if (size.width() > availW - 120 || size.height() > availH - 120)
      size = ScaledInto(in.frameSize, QSize(availW - 120, availH - 120));
  } else if (in.videoMode == Sharewindow_VideoMode_Fit) {
    // The user's size and the upper limit are both brought to the frame's ratio first. Taking the
    // smaller width and height afterwards therefore keeps the ratio, up to rounding.
    const QSize requested = ScaledInto(in.frameSize, in.userRect.size());
    const QSize maximum = ScaledInto(in.frameSize, QSize(maxW, maxH));
    LogWrite("REPORT_OXGUI : VideoMaximumSize(%d,%d), VideoRequestedSize(%d,%d)\n", maximum.width(), maximum.height(),
             requested.width(), requested.height());
    size = QSize(std::min(requested.width(), maximum.width()), std::min(requested.height(), maximum.height()));
    LogWrite("REPORT_OXGUI : OldSize;(%d,%d),NewSize:(%d,%d)\n", in.userRect.width(), in.userRect.height(), size.width(),
             size.height());
  } else if (in.videoMode == Sharewindow_VideoMode_Actual && !in.userResized) {
    // Width and height are limited separately here, so the ratio may be lost: in Actual mode the
    // window can show a part of the picture, and the scroll area reaches the rest.
    size = QSize(std::min(in.frameSize.width(), availW - 120), std::min(in.frameSize.height(), availH - 120));
  } else if (in.videoMode == Sharewindow_VideoMode_Actual) {
    size = QSize(std::min(in.userRect.width(), maxW), std::min(in.userRect.height(), maxH));
  } else {
    // With no mode set there is no picture to fit, so the window gets a fixed size.
    size = QSize(120, 120);
  }
  // Applied after the limits above, so on a very small screen the minimum size wins over them. It
  // also catches an empty or negative size, which becomes 120x40.
  size = CoverMinimum(size);
  QPoint at;
  // A window the user has placed keeps its corner. Otherwise it goes to the right edge with a gap
  // of 9 and is centred below the top band: 1636x920 on a 1920x1040 area at (0,0) has R = 1919, so
  // x = 1919 - 1636 - 9 = 274 and y = 21 + (1019 - 920) / 2 = 70.
  if (in.userPlaced)
    at = in.userRect.topLeft();
  else
    at = QPoint(R - size.width() - 9, T + 21 + (U - size.height()) / 2);
  return QRect(at, size);
}

int Sharewindow_ButtonKind(Qt::MouseButtons buttons) {
  // Left wins when both buttons are down. Other buttons count as none, so they give 0 just as a
  // move without buttons does.
  if (buttons & Qt::LeftButton) return 11;
  if (buttons & Qt::RightButton) return 12;
  return 0;
}

// ---- scroll area ---------------------------------------------------------------------------

Sharewindow_VideoScrollArea::Sharewindow_VideoScrollArea(Sharewindow_Context *context, QWidget *parent)
    : QScrollArea(parent), context_(context) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
}

Sharewindow_VideoScrollArea::~Sharewindow_VideoScrollArea() = default;

void Sharewindow_VideoScrollArea::updateVideoMode() {
  // Expects context_->videoMode to hold the new mode already, because both the move below and the
  // scroll bar policy depend on it.
  setCursor(Qt::ArrowCursor);
  moveVideo(QPoint(0, 0));
  const Qt::ScrollBarPolicy policy =
      context_->videoMode == Sharewindow_VideoMode_Actual ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
  setHorizontalScrollBarPolicy(policy);
  setVerticalScrollBarPolicy(policy);
}

void Sharewindow_VideoScrollArea::moveVideo(QPoint delta) {
  QWidget *picture = widget();
  // The area has no widget until the viewer has set the picture, and then there is nothing to
  // move.
  if (picture == nullptr) return;
  QPoint at = picture->pos() - delta;
  // Negative when the picture is larger than the area: 800 pixels for a 1920 wide picture give
  // -1120, so x may run from -1120 to -1.
  const QSize room = viewport()->size() - picture->size();
  // The lower limit first: when the picture is smaller than the area, -1 wins.
  at.setX(std::min(std::max(at.x(), room.width()), -1));
  at.setY(std::min(std::max(at.y(), room.height()), -1));
  // A zero delta works as a reset: outside Actual mode it puts the picture at the origin, while in
  // Actual mode it only brings the position back within the limits.
  if (delta == QPoint(0, 0) && context_->videoMode != Sharewindow_VideoMode_Actual) at = QPoint(0, 0);
  picture->move(at);
}

void Sharewindow_VideoScrollArea::mousePressEvent(QMouseEvent *event) {
  // The press gets here when the picture ignores it, as forwardMouse does while remote control is
  // off. Only the right button in Actual mode starts a drag.
  if (event->button() == Qt::RightButton && context_->videoMode == Sharewindow_VideoMode_Actual) {
    setCursor(Qt::ClosedHandCursor);
    dragging_ = 1;
    lastPos_ = event->localPos().toPoint();
  } else {
    dragging_ = 0;
  }
}

void Sharewindow_VideoScrollArea::mouseReleaseEvent(QMouseEvent *) {
  dragging_ = 0;
  if (context_->videoMode == Sharewindow_VideoMode_Actual) {
    setCursor(Qt::ArrowCursor);
    moveVideo(lastDelta_);
  }
}

void Sharewindow_VideoScrollArea::mouseDoubleClickEvent(QMouseEvent *) {}

void Sharewindow_VideoScrollArea::mouseMoveEvent(QMouseEvent *event) {
  if (dragging_) {
    const QPoint point = event->localPos().toPoint();
    // Previous point minus new point, since moveVideo subtracts it: 10 pixels to the right give a
    // delta of -10 and move the picture 10 to the right.
    const QPoint delta = lastPos_ - point;
    lastDelta_ = delta;
    lastPos_ = point;
    moveVideo(delta);
  }
  event->ignore();
}

void Sharewindow_VideoScrollArea::resizeEvent(QResizeEvent *event) {
  QScrollArea::resizeEvent(event);
  // The viewer's layout places the area itself (centred); moving it here would undo that
  // when the resize event comes late, as it does for a hidden window.
  if (context_->videoMode == Sharewindow_VideoMode_Actual) moveVideo(QPoint(0, 0));
}

// ---- picture -------------------------------------------------------------------------------

Sharewindow_Video::Sharewindow_Video(Sharewindow_Context *context, QWidget *parent)
    : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_MouseTracking);
  // Together with the next attribute this tells Qt to erase nothing before paintEvent, which
  // avoids flicker but leaves the whole area to the picture.
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Key events reach a widget only while it has the focus; a click or the Tab key can give it to
  // the picture.
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(0, 0);
  setMaximumSize(16777215, 16777215);
  raise();
}

Sharewindow_Video::~Sharewindow_Video() = default;

void Sharewindow_Video::updatePixmap(unsigned char *pixels, int width, int height) {
  // A missing, empty or oversized frame is dropped and the previous picture stays on screen.
  if (pixels == nullptr || width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) return;
  // A copy: the share's buffer is refilled as soon as the frame is marked drawn.
  image_ = QImage(pixels, width, height, width * 4, QImage::Format_RGB32).copy();
  // paintEvent draws the picture unscaled, so the widget takes exactly its size. When that size
  // changes, resizeEvent follows and fits the annotation layer to it.
  setFixedSize(width, height);
  update();
}

void Sharewindow_Video::paintEvent(QPaintEvent *event) {
  if (!image_.isNull()) {
    QPainter painter(this);
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.drawImage(0, 0, image_);
  }
  event->accept();
}

void Sharewindow_Video::resizeEvent(QResizeEvent *event) {
  const QSize size = event->size();
  LogWrite("REPORT_OXGUI : Sharewindow_Video::resizeEvent : %d %d received size: %d %d\n", width(), height(),
           size.width(), size.height());
  // The annotation layer is built on the first resize, so the other methods have to expect a null
  // scene_ and view_ until then.
  if (scene_ == nullptr) {
    LogWriteText("REPORT_OXGUI : Sharewindow_Video::resizeEvent : NGA\n");
    scene_ = new AnnotationScene(this, 0);
    scene_->setAvatarLabels(1);
    if (GlobalParams.shareRemoteCaps & 8) scene_->pixmapPointers = 1;
    scene_->setSceneRect(0, 0, 1920, 1080);
    // The callbacks look the service up on each call, so an entry filled in after the scene was
    // built is still used.
    scene_->send = [](annotations_t *record) {
      if (Sharewindow_Services().sendAnnotation) Sharewindow_Services().sendAnnotation(record);
    };
    scene_->avatarImage = [](int index) {
      return Sharewindow_Services().avatar ? Sharewindow_Services().avatar(index) : QImage();
    };
    scene_->avatarChangeCount = [](int index) {
      return Sharewindow_Services().avatarChangeCount ? Sharewindow_Services().avatarChangeCount(index) : 0;
    };
    view_ = new AnnotationView(scene_, this);
    view_->setStyleSheet(QStringLiteral("background: transparent"));
    view_->setMouseTracking(true);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view_->setTransformationAnchor(QGraphicsView::NoAnchor);
    view_->setResizeAnchor(QGraphicsView::NoAnchor);
    view_->show();
    // With this flag setSharePointerMode keeps pointer and drawing settings apart, so the
    // pointer's own type, colour and scale are loaded first.
    if (GlobalParams.annotationFlags & 4)
      scene_->SetAnnotationMode(1, pointerType_, pointerColour_, pointerScale_);
    else
      scene_->SetAnnotationMode(9, -1, int(GlobalParams.annotationColour), -1);
    // Applies a tool that was chosen while there was no scene yet; setSharePointerMode had only
    // stored it.
    if (mode_ != 1) scene_->SetAnnotationMode(mode_, drawType_, drawColour_, drawScale_);
    updateMouseCursorState();
  }
  // At least 1, because both sides are used as divisors below.
  const int w = std::max(size.width(), 1), h = std::max(size.height(), 1);
  view_->setSceneRect(0, 0, w, h);
  // scale() multiplies onto the present transform, so without the reset the factors of successive
  // resizes would add up.
  view_->resetTransform();
  // The longer side counts as 640 units and the shorter follows the ratio. 1920x1080 gives 640x360
  // with a view scale of 3, so a scene position falls on the same part of the picture at any size.
  if (h < w) {
    scene_->pictureWidth = 640;
    scene_->pictureHeight = h * 640 / w;
  } else {
    scene_->pictureWidth = w * 640 / h;
    scene_->pictureHeight = 640;
  }
  const double factor = double(std::max(w, h)) / 640.0;
  view_->scale(factor, factor);
  view_->resize(size);
  // Annotations drawn over another picture size no longer point at the same places.
  if (lastFrameSize_.width() >= 0 && lastFrameSize_ != context_->frameSize && !scene_->items().isEmpty())
    setSharePointerMode(15, -1, -1, -1);
  // This is the size of the share's source, not of this widget, so annotations survive a window
  // that is merely made smaller or larger.
  lastFrameSize_ = context_->frameSize;
  QWidget::resizeEvent(event);
}

void Sharewindow_Video::leaveEvent(QEvent *event) {
  if (scene_ != nullptr) scene_->MouseLeft();
  QWidget::leaveEvent(event);
}

// Selects the annotation tool or runs a command: 14 checks the rights again, 15 deletes all
// annotations here and at the peers. mode_ is the tool in use and desiredMode_ the one last asked
// for, so a tool lost together with a right can come back through restoreAnnotationMode. For type,
// colour and scale, -1 leaves the stored value as it is.
void Sharewindow_Video::setSharePointerMode(int mode, int type, int colour, int scale) {
  LogWrite("REPORT_OXGUI : Sharewindow_Video::setSharePointerMode : %d, type:%d, color:0x%x scale:%d _mode;%d, "
           "_desiredmode:%d\n",
           mode, type, unsigned(colour), scale, mode_, desiredMode_);
  const int caps = GlobalParams.shareRemoteCaps;
  const bool pointers = (caps & 1) != 0, drawings = (caps & 2) != 0;
  if (mode == 14) {
    // Only mode_ follows the rights; desiredMode_ keeps the user's choice. With caps 1, pointers
    // but no drawings, a drawing mode 3 falls back to 1 while desiredMode_ stays 3.
    if (!pointers)
      mode_ = 0;
    else if (!drawings)
      mode_ = 1;
    LogWrite("REPORT_OXGUI : Sharewindow_Video::setSharePointerMode : refresh: new _mode;%d, _desiredmode:%d\n", mode_,
             desiredMode_);
    if (mode_ != desiredMode_) {
      if (scene_ != nullptr) scene_->SetAnnotationMode(mode_, -1, -1, -1);
      updateMouseCursorState();
    }
    return;
  }
  if (mode == 15) {
    if (scene_ != nullptr) {
      // The record is a local variable, so the send entry may use it only during the call. Before
      // the scene exists nothing is sent or cleared.
      annotations_t record{};
      record.itemId = ANNOTATION_ITEM_ALL;
      record.flags = ANNOTATION_DELETE;
      if (Sharewindow_Services().sendAnnotation) Sharewindow_Services().sendAnnotation(&record);
      scene_->ClearAll();
    }
    return;
  }
  // A pointer request without the right is dropped and the present tool stays, whereas a drawing
  // request without its right is turned into mode 1.
  if ((mode == 1 || mode == 5) && !pointers) return;
  if ((mode == 2 || mode == 3 || mode == 4) && !drawings) mode = 1;
  if (scene_ != nullptr) scene_->SetAnnotationMode(mode, type, colour, scale);
  if (!(GlobalParams.annotationFlags & 4)) {
    mode_ = desiredMode_ = mode;
  } else {
    // Mode 5 only updates the stored pointer settings and leaves the present tool selected; mode 1
    // updates them and selects the pointer as well.
    if (mode == 1 || mode == 5) {
      if (type != -1) pointerType_ = type;
      if (colour != -1) pointerColour_ = colour;
      if (scale != -1) pointerScale_ = scale;
      if (mode == 1) mode_ = 1;
    } else {
      if (type != -1) drawType_ = type;
      if (colour != -1) drawColour_ = colour;
      if (scale != -1) drawScale_ = scale;
      mode_ = mode;
    }
    desiredMode_ = mode_;
  }
  updateMouseCursorState();
}

void Sharewindow_Video::restoreAnnotationMode() {
  LogWrite("REPORT_OXGUI : Sharewindow_Video::restoreAnnotationMode : _mode;%d, _desiredmode:%d\n", mode_, desiredMode_);
  // Brings back the tool that mode 14 had replaced. Type, colour and scale are passed as -1, since
  // only the mode changes.
  if (mode_ != desiredMode_) {
    mode_ = desiredMode_;
    if (scene_ != nullptr) scene_->SetAnnotationMode(mode_, -1, -1, -1);
    updateMouseCursorState();
  }
}

void Sharewindow_Video::UpdateSharePointerModeWithRAC(int status) {
  if (status != 0) {
    // Remote control and annotating exclude each other. The scene is emptied and put in mode 0,
    // but mode_ keeps its value, so the branch below can select the same tool again when control
    // ends.
    if (scene_ != nullptr) {
      scene_->ClearAll();
      scene_->SetAnnotationMode(0, -1, -1, -1);
      scene_->keysEnabled = 0;
    }
    // forwardMouse measures its interval from here, so moves in the first 40 ms of remote control
    // are not sent.
    lastMoveTime_ = CurrentTimeMs();
  } else {
    setSharePointerMode(mode_, drawType_, drawColour_, drawScale_);
    if (scene_ != nullptr) scene_->keysEnabled = 1;
  }
  updateMouseCursorState();
}

void Sharewindow_Video::updateMouseCursorState() {
  LogWrite("REPORT_OXGUI : updateMouseCursorState : mode:%d, rac:%d\n", mode_, context_->racStatus);
  const bool arrow = mode_ == 0 || context_->racStatus != 0;
  setCursor(arrow ? Qt::ArrowCursor : Qt::BlankCursor);
  // The view lies over the picture and its viewport has a cursor of its own, so setting the
  // picture's cursor alone would not show.
  if (view_ != nullptr) view_->viewport()->setCursor(arrow ? Qt::ArrowCursor : Qt::BlankCursor);
  // While remote control runs the view lets the mouse through to the picture.
  if (view_ != nullptr) view_->setAttribute(Qt::WA_TransparentForMouseEvents, context_->racStatus != 0);
}

bool Sharewindow_Video::forwardMouse(QMouseEvent *event, bool move) {
  // Without remote control the event is left unaccepted, so Qt offers it to the scroll area, which
  // can drag the picture with it.
  if (context_->racStatus == 0) {
    event->ignore();
    return false;
  }
  event->accept();
  if (move) {
    const uint32_t now = CurrentTimeMs();
    // Limits moves to one per 40 ms. A skipped move still counts as handled, and presses and
    // releases are not held back.
    if (now - lastMoveTime_ <= 40) return true;
    lastMoveTime_ = now;
  }
  // Positions are sent in thousandths of the picture, so the peer needs no knowledge of the size
  // shown here: x 480 in a width of 1920 gives 480 * 1000 / 1920 = 250.
  const int w = std::max(width(), 1), h = std::max(height(), 1);
  const int x = int(std::lround(event->localPos().x())) * 1000 / w;
  const int y = int(std::lround(event->localPos().y())) * 1000 / h;
  // buttons() holds what is still down after the event, so releasing the only pressed button sends
  // kind 0.
  if (Sharewindow_Services().racSend) Sharewindow_Services().racSend(Sharewindow_ButtonKind(event->buttons()), x, y);
  return true;
}

void Sharewindow_Video::mousePressEvent(QMouseEvent *event) { forwardMouse(event, false); }
void Sharewindow_Video::mouseReleaseEvent(QMouseEvent *event) { forwardMouse(event, false); }
void Sharewindow_Video::mouseMoveEvent(QMouseEvent *event) { forwardMouse(event, true); }

void Sharewindow_Video::wheelEvent(QWheelEvent *event) {
  if (context_->racStatus == 0) {
    event->ignore();
    return;
  }
  event->accept();
  // The wheel angle travels in the place of x, and y is unused.
  if (Sharewindow_Services().racSend) Sharewindow_Services().racSend(13, event->angleDelta().y(), 0);
}

// Turns one key event into racSend calls, kind 6 for down and 7 for up. Printable characters go
// out as their character value plus key code and modifiers; special keys send 0 as the character.
// pendingKey remembers the last special key that is still down, -1 for none, so that the peer is
// always sent its release. Modifier keys are sent but not remembered.
void Sharewindow_Video::sendKey(QKeyEvent *event, bool press) {
  auto send = [](int kind, int x, int y) {
    if (Sharewindow_Services().racSend) Sharewindow_Services().racSend(kind, x, y);
  };
  const QString text = event->text();
  const int c = text.isEmpty() ? 0 : text.at(0).unicode();
  // Moves Qt's modifier flags down but above the low eight bits: Shift, 0x02000000, becomes 0x200
  // and can be combined with a key code by OR.
  const int m = int(event->modifiers()) >> 16;
  // The key's own code: the X key code is the Linux code plus 8. A code outside the
  // tables gives no key rather than a read past them.
  int k = 0;
  const int table = platform::KeyboardLayout_LinuxToTable(int(event->nativeScanCode()) - 8);
  if (event->nativeScanCode() >= 8 && table >= 0 && table < 256) k = VKMAC2PCLUT[table];
  const int key = event->key();
  const bool modifierKey = key == Qt::Key_Shift || key == Qt::Key_Alt || key == Qt::Key_Control;
  const int modifierCode = key == Qt::Key_Shift ? 16 : key == Qt::Key_Alt ? 18 : 17;
  // Keys without text, such as arrows and function keys, have c = 0 and so count as special, as
  // does any key held with Ctrl or Alt.
  const bool special = c < 32 || c == '+' || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
  int &pending = context_->pendingKey;
  if (!special) {
    send(press ? 6 : 7, c, k | m);
    return;
  }
  if (press) {
    // The remembered key goes up before the next special key goes down, also when it is the same
    // one repeating.
    if (pending != -1) {
      send(7, 0, pending);
      pending = -1;
    }
    if (modifierKey) {
      send(6, 0, m | modifierCode);
    } else if (k != 0) {
      send(6, 0, m | k);
      pending = m | k;
    }
  } else {
    // The modifiers may have changed since the press. If Ctrl goes up before a letter pressed with
    // it, the stored code differs from Ctrl's own, so the letter is released here with the
    // modifiers it was sent with. Otherwise it would stay down at the peer.
    if (pending != -1 && pending != (m | k)) send(7, 0, pending);
    pending = -1;
    if (modifierKey)
      send(7, 0, m | modifierCode);
    else if (k != 0)
      send(7, 0, m | k);
  }
}

void Sharewindow_Video::keyPressEvent(QKeyEvent *event) {
  if (context_->racStatus == 0) {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  sendKey(event, true);
}

void Sharewindow_Video::keyReleaseEvent(QKeyEvent *event) {
  if (context_->racStatus == 0) {
    QWidget::keyReleaseEvent(event);
    return;
  }
  event->accept();
  sendKey(event, false);
}

// Encodes the picture with its annotations as a JPEG. A negative id writes a file, and -1 also
// calls MacOpenFinder on it; 0 or more sends the data to the page. In both cases true also
// requires that the closing message was posted.
bool Sharewindow_Video::save(int id, QString path, QImage image) {
  if (image.isNull()) return false;
  QImage copy = image.convertToFormat(QImage::Format_RGB32);
  // The image passed in may wrap the share's buffer, and a conversion to the format it already has
  // shares the pixels. detach() gives the copy its own to paint on.
  copy.detach();
  if (scene_ != nullptr && view_ != nullptr && !scene_->items().isEmpty()) {
    QPainter painter(&copy);
    // Pointers are left out of the snapshot: they are hidden just for the rendering and must be
    // shown again right after it.
    scene_->HidePointers();
    view_->render(&painter, QRectF(copy.rect()), QRect(), Qt::KeepAspectRatio);
    scene_->ShowPointers();
  }
  const QByteArray jpeg = Snapshot_EncodeJpeg(copy, id < 0 ? 85 : -1);
  if (jpeg.isEmpty()) return false;
  if (id < 0) {
    const QString pictures = Sharewindow_Services().picturesFolder ? Sharewindow_Services().picturesFolder() : QString();
    static constexpr SnapshotFileNames kShareNames{"Sharewindow_Video", "Share", "share"};
    const QString written = Snapshot_WriteFile(pictures, path, jpeg, kShareNames);
    // An empty name means that nothing was written, so no completion message goes out.
    if (written.isEmpty()) return false;
    if (id == -1) MacOpenFinder(written.toUtf8().constData());
    return Oxbo_SendMessage(SM_ID_LUCLSM, MSG_OXGUI_SHARESAVE_COMPLETE, nullptr, 0) == 0;
  }
  char randomId[20] = {};
  GenerateRandomAlphaNumString(randomId, 16);
  const QByteArray base64 = jpeg.toBase64();
  char *block = static_cast<char *>(std::malloc(size_t(base64.size()) + 16));
  if (block == nullptr) return false;
  std::memcpy(block, base64.constData(), size_t(base64.size()));
  msg_SaveDataToJS_t message{};
  message.kind = 2;  // a share snapshot: the page tells it from a call window's (1)
  message.uniqId = id;
  message.length = base64.size();
  std::memcpy(message.id, randomId, sizeof randomId);
  message.data = block;
  // The message carries only the pointer. Once it is posted the block belongs to the receiver; it
  // is freed here only when posting failed.
  if (Oxbo_SendMessage(SM_ID_LUCLSM, MSG_OXGUI_SAVEDATATOJS, &message, sizeof message) != 0) {
    std::free(block);
    return false;
  }
  return true;
}

// ---- main window ---------------------------------------------------------------------------

Sharewindow_Mainwindow::Sharewindow_Mainwindow() : QWidget(nullptr) {
  // Created without a parent, so the destructor has to delete it.
  receiver_ = new WindowContextReceiver;
  receiver_->registerMasterWindow(this);
  context_ = new Sharewindow_Context(this);
  Instance = this;
  // Closing destroys the viewer and thereby clears Instance. Hiding it, as stopped() does, keeps
  // it for the next share.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(kFramedFlags);
  resizeTimer_ = new QTimer(this);
  resizeTimer_->setSingleShot(true);
  connect(resizeTimer_, &QTimer::timeout, this, &Sharewindow_Mainwindow::resizeFinished);

  scroll_ = new Sharewindow_VideoScrollArea(context_, this);
  // No parent is given because setWidget makes the picture a child of the scroll area's viewport,
  // which then owns it.
  video_ = new Sharewindow_Video(context_, nullptr);
  scroll_->setWidget(video_);

  buttonBar_ = new QLabel(this);
  auto *layout = new QHBoxLayout(buttonBar_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  static const char *const kPixmaps[8] = {
      ":/callwindow/Buttons/Fit_Wide_NoBackground_Standard_Disabled.png",
      ":/callwindow/Buttons/Fit_Wide_NoBackground_Standard_Highlighted.png",
      ":/callwindow/Buttons/Fit_Wide_NoBackground_Standard_Normal.png",
      ":/callwindow/Buttons/Fit_Wide_NoBackground_Standard_Pressed.png",
      ":/callwindow/Buttons/Fit_Wide_NoBackground_Activated_Disabled.png",
      ":/callwindow/Buttons/Fit_Wide_NoBackground_Activated_Highlighted.png",
      ":/callwindow/Buttons/Fit_Wide_NoBackground_Activated_Normal.png",
      ":/callwindow/Buttons/Fit_Wide_NoBackground_Activated_Pressed.png"};
  for (int i = 0; i < 8; ++i) pixmaps_[i] = new QPixmap(QString::fromLatin1(kPixmaps[i]));
  button_ = new myPushButton(buttonBar_);
  button_->setMaxState(2);
  button_->setAttribute(Qt::WA_LayoutUsesWidgetRect);
  // The files are listed as disabled, highlighted, normal, pressed, while load is given normal,
  // pressed, highlighted, disabled; hence the indexes 2, 3, 1, 0.
  button_->load(0, pixmaps_[2], pixmaps_[3], pixmaps_[1], pixmaps_[0]);
  button_->load(1, pixmaps_[6], pixmaps_[7], pixmaps_[5], pixmaps_[4]);
  // State 0 is set in Fit mode and state 1 in Actual mode, so the tool tip names the mode a click
  // leads to.
  button_->setToolTips(0, QStringLiteral("Actual"));
  button_->setToolTips(1, QStringLiteral("Fit"));
  layout->addWidget(button_);

  QPalette pal = palette();
  pal.setColor(QPalette::All, QPalette::Window, QColor(62, 62, 62));
  setPalette(pal);
  setAutoFillBackground(true);

  connect(button_, &QPushButton::released, this, &Sharewindow_Mainwindow::sl_changeVideoMode);
  // Explicitly queued, so that even an emission from the GUI thread returns before the slot runs;
  // st_updateFrame therefore holds its lock only for the emission.
  connect(this, &Sharewindow_Mainwindow::si_updateFrame, this, &Sharewindow_Mainwindow::sl_updateFrame,
          Qt::QueuedConnection);
  connect(this, &Sharewindow_Mainwindow::si_updateDrawingPainter, this,
          &Sharewindow_Mainwindow::sl_updateDrawingPainter, Qt::QueuedConnection);
}

Sharewindow_Mainwindow::~Sharewindow_Mainwindow() {
  for (QPixmap *&p : pixmaps_) {
    delete p;
    p = nullptr;
  }
  delete receiver_;
  receiver_ = nullptr;
  std::lock_guard<std::mutex> lock(g_instanceLock);
  // Another viewer may have taken Instance over in the meantime, and then it must stay.
  if (Instance == this) Instance = nullptr;
}

void Sharewindow_Mainwindow::st_updateFrame(void *handle) {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (Instance != nullptr) emit Instance->si_updateFrame(handle);
}

void Sharewindow_Mainwindow::st_updateDrawingPainter(annotations_t *annotation) {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (Instance == nullptr || annotation == nullptr || GlobalParams.shareOverlayOff) return;
  // A deep copy: the caller frees its record and text as soon as this returns.
  auto *copy = static_cast<annotations_t *>(std::malloc(sizeof(annotations_t)));
  if (copy == nullptr) return;
  *copy = *annotation;
  // The text is copied with strdup and the record with malloc because the slot releases both with
  // free.
  copy->text = annotation->text != nullptr ? strdup(annotation->text) : nullptr;
  platform::HandOver(copy);
  emit Instance->si_updateDrawingPainter(copy);
}

void Sharewindow_Mainwindow::updateFrame(void *handle) { emit si_updateFrame(handle); }
// Passes the pointer on without a copy. The slot frees the record and its text, so the caller has
// to hand over a malloc'ed record and must not touch it afterwards.
void Sharewindow_Mainwindow::updateDrawingPainter(void *annotation) { emit si_updateDrawingPainter(annotation); }

void Sharewindow_Mainwindow::sl_updateDrawingPainter(void *annotation) {
  auto *record = static_cast<annotations_t *>(annotation);
  if (record == nullptr) return;
  platform::TakeOver(record);
  // Before the picture's first resize there is no scene; the record is then dropped, but still
  // freed below.
  if (video_->scene() != nullptr) video_->scene()->ManageRemoteItem(record);
  std::free(record->text);
  std::free(record);
}

void Sharewindow_Mainwindow::sl_updateFrame(void *handle) {
  SharewindowServices &services = Sharewindow_Services();
  SharewindowFrame frame;
  // A failed or missing query counts as status 0, which the switch ignores. The handle is cleared
  // at the end all the same.
  if (!services.getFrameStatus || !services.getFrameStatus(handle, &frame)) frame.status = 0;
  // Outside input sizes: nothing beyond the pool's largest picture is drawn.
  if (frame.sourceWidth < 0 || frame.sourceHeight < 0 || frame.sourceWidth > kMaxFrameSide ||
      frame.sourceHeight > kMaxFrameSide)
    frame.sourceWidth = frame.sourceHeight = 0;
  switch (frame.status) {
    case 1:
    case 2:
      context_->shareHandle = handle;
      firstFrame(frame);
      break;
    case 3:
      stopped();
      break;
    case 4:
      // The new source size is stored before the picture is passed on, because the picture's
      // resizeEvent compares it with the last one to drop annotations that no longer fit.
      if (QSize(frame.sourceWidth, frame.sourceHeight) != context_->frameSize) {
        context_->frameSize = QSize(frame.sourceWidth, frame.sourceHeight);
        placeAndLayOut(false);
      }
      video_->updatePixmap(frame.pixels, frame.width, frame.height);
      break;
    case 5:
    case 6:
    case 7:
      // Snapshot pictures can arrive while none is pending. They are not saved then, but a buffer
      // that came with status 6 is still released below.
      if (pendingSaveId_ != kNoSave) {
        if (frame.pixels != nullptr && frame.width > 0 && frame.height > 0 && frame.width <= kMaxFrameSide &&
            frame.height <= kMaxFrameSide) {
          // Wraps the buffer without copying it, so save() has to be finished before the pixels
          // are freed or cleared further down.
          const QImage image(frame.pixels, frame.width, frame.height, frame.width * 4, QImage::Format_RGB32);
          video_->save(pendingSaveId_, savePath_, image);
        }
        // Forced, so the capture mode is sent again although the area has not changed.
        updateElementsPositions(true);
        pendingSaveId_ = kNoSave;
      }
      // The sharer's copy is ours to free, also when nobody asked for it any more.
      if (frame.status == 6 && services.freeSnapshot) {
        services.freeSnapshot(frame.pixels);
        // Set to null so that the closing clearFrameStatus is not handed a pointer that was just
        // freed.
        frame.pixels = nullptr;
      }
      if (frame.status == 7 && services.getFrameStatus) {
        SharewindowFrame again;
        services.getFrameStatus(handle, &again);
      }
      break;
    default:
      break;
  }
  // Runs for every status and comes last, because the cases above read the pixels until then.
  if (services.clearFrameStatus) services.clearFrameStatus(handle, frame.pixels);
}

void Sharewindow_Mainwindow::firstFrame(const SharewindowFrame &frame) {
  // Each share starts without the placement the user gave the previous one, and in Fit mode.
  context_->userPlaced = context_->userResized = 0;
  context_->userRect = QRect();
  context_->frameSize = QSize(0, 0);
  if (context_->videoMode != Sharewindow_VideoMode_Fit) {
    context_->videoMode = Sharewindow_VideoMode_Fit;
    scroll_->updateVideoMode();
    button_->setState(0);
  }
  if (!GlobalParams.shareMostTop) MacStayNotOnTop(this);
  video_->updatePixmap(frame.pixels, frame.width, frame.height);
  const int sw = frame.sourceWidth, sh = frame.sourceHeight;
  const int lockMode = GlobalParams_Load(GlobalParams.lockMode);
  // In lock mode 2 the window is laid out but not shown: this branch returns before show(), and
  // changing window flags hides a visible window.
  if (lockMode == 2) {
    setWindowFlags(kFramedFlags);
    context_->frameSize = QSize(sw, sh);
    placeAndLayOut(false);
    return;
  }
  if (lockMode == 3) {
    context_->userPlaced = context_->userResized = 1;
    if (GlobalParams.lockedWindowId != 0) {
      int w = 0, h = 0;
      VideoInformation::computeLockedShareWindowSize(sw, sh, w, h);
      GlobalParams.lockedWindowSize[0] = w;
      GlobalParams.lockedWindowSize[1] = h;
      int x = 0, y = 0;
      VideoInformation::getBrowserRect(x, y);
      const int32_t *area = GlobalParams.lockedWindowRect;
      // Centres the window in the locked area, which is relative to the browser's origin. With the
      // origin at (20,30), an area of (100,50,800,600) and a size of 640x360, x = 20 + 100 + 80 =
      // 200 and y = 30 + 50 + 120 = 200.
      context_->userRect = QRect(x + area[0] + (area[2] - w) / 2, y + area[1] + (area[3] - h) / 2, w, h);
      setWindowFlags(kFramelessOnTopFlags);
      // The share takes the call window's place; stopped() sends the same message with the stored
      // show setting to undo this.
      int hide = 0;
      Sharewindow_PostToCallSM(MSG_OXGUI_SHOWHIDECALLWINDOW, &hide, int(sizeof hide), true);
    } else {
      const QPoint at = CallwindowPos;
      const int wide = GlobalParams.wideHeight;
      QSize size;
      // wideHeight becomes the shorter side. With 300, a 1600x900 share gives 1600 * 300 / 900 =
      // 533 by 300.
      if (sh > 0 && sw > 0 && sh < sw)
        size = QSize(sw * wide / sh, wide);
      else if (sw > 0)
        size = QSize(wide, sh * wide / sw);
      context_->userRect = QRect(at, size);
      setWindowFlags(kFramedFlags);
    }
  } else if (frame.status == 2) {
    // Status 2 opens at half the source size, as though the user had chosen it. userPlaced stays
    // 0, so the corner still follows the default rule.
    context_->userRect = QRect(0, 0, sw / 2, sh / 2);
    context_->userResized = 1;
  }
  context_->frameSize = QSize(sw, sh);
  // Placed before it is shown: the window appears where it belongs, and the window system
  // reports no size of its own first.
  placeAndLayOut(false);
  show();
  showNormal();
  raise();
  MacStayOnTop(this);
  // The window comes up on top of the others and gives that up after 200 ms, unless a setting, a
  // locked window or lock mode 2 or 3 (both have bit 2) keeps it there. With `this` as the
  // context, the call is dropped if the viewer is gone by then.
  if (!GlobalParams.shareMostTop && GlobalParams.lockedWindowId == 0 && !(lockMode & 2))
    QTimer::singleShot(200, this, &Sharewindow_Mainwindow::sl_setNotTopMost);
}

void Sharewindow_Mainwindow::stopped() {
  if (isMinimized()) {
    // A minimised window is restored first, and the hiding waits 10 ms for that to take effect.
    showNormal();
    QTimer::singleShot(10, this, &QWidget::hide);
  } else {
    hide();
  }
  // With an empty area the first layout of the next share counts as changed, so its capture mode
  // is sent.
  scroll_->resize(0, 0);
  // Deletes the annotations here and at the peers first; the next line then brings back the tool
  // the user had chosen, ready for the next share.
  video_->setSharePointerMode(15, -1, -1, -1);
  video_->restoreAnnotationMode();
  if (context_->videoMode != Sharewindow_VideoMode_None) {
    // While the mode is None the mode button does nothing; firstFrame goes back to Fit.
    context_->videoMode = Sharewindow_VideoMode_None;
    scroll_->updateVideoMode();
    button_->setState(1);
  }
  if (GlobalParams_Load(GlobalParams.lockMode) == 3 && GlobalParams.lockedWindowId != 0) {
    int show = GlobalParams.showCallWindow;
    Sharewindow_PostToCallSM(MSG_OXGUI_SHOWHIDECALLWINDOW, &show, int(sizeof show), true);
  }
}

void Sharewindow_Mainwindow::placeAndLayOut(bool force) {
  // The window comes first, because the second step centres the picture area in the window's
  // current size.
  computeMoveAndResize();
  updateElementsPositions(force);
}

void Sharewindow_Mainwindow::computeMoveAndResize() {
  const QRect &u = context_->userRect;
  LogWrite("REPORT_OXGUI : Sharewindow_Mainwindow::computeMoveAndResize:(%d,%d,%d,%d)\n", u.x(), u.y(), u.width(),
           u.height());
  LogWrite("REPORT_OXGUI : Sharewindow_Mainwindow::computeMoveAndResize:prevsize(%d,%d)\n", width(), height());
  // There is no native window before the first show, so the primary screen stands in. Without any
  // screen the window stays as it is.
  QScreen *screen = windowHandle() != nullptr ? windowHandle()->screen() : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  SharewindowPlacementInput in;
  in.available = screen->availableGeometry();
  in.frameSize = context_->frameSize;
  in.userRect = context_->userRect;
  in.userPlaced = context_->userPlaced != 0;
  in.userResized = context_->userResized != 0;
  in.videoMode = context_->videoMode;
  const QRect rect = Sharewindow_ComputeRect(in);
  LogWrite("REPORT_OXGUI : Sharewindow_Mainwindow::computeMoveAndResize:NewRect(%d->%d,%d->%d,%d->%d,%d->%d)\n", x(),
           rect.x(), y(), rect.y(), width(), rect.width(), height(), rect.height());
  // Recorded before resize(), because resizeEvent can run inside that call and has to recognise
  // the size as the viewer's own.
  requestSize(rect.size());
  move(rect.topLeft());
  resize(rect.size());
}

void Sharewindow_Mainwindow::updateElementsPositions(bool force) {
  buttonBar_->setGeometry(0, 0, width(), 27);
  buttonBar_->raise();
  const QSize frame = context_->frameSize;
  // Never larger than the frame, so a small share is not blown up but centred. In Fit mode the
  // ratio is restored next: a 1920x1080 frame in an 800x600 window gets 800x450 at offset (0,75).
  QSize area(std::min(width(), frame.width()), std::min(height(), frame.height()));
  if (context_->videoMode == Sharewindow_VideoMode_Fit && frame.width() > 0 && frame.height() > 0)
    area = ScaledInto(frame, area);
  area = area.expandedTo(QSize(0, 0));
  const QPoint offset((width() - area.width()) / 2, (height() - area.height()) / 2);
  LogWrite("REPORT_OXGUI : Sharewindow_Mainwindow::updateElementsPositions:_VideoArea(%d,%d,%d,%d)\n", offset.x(),
           offset.y(), area.width(), area.height());
  const bool changed = scroll_->size() != area;
  scroll_->resize(area);
  scroll_->move(offset);
  // Sent only when the area changed or the caller forces it, so repeating a layout costs the share
  // nothing.
  if ((force || changed) && Sharewindow_Services().setCaptureMode)
    Sharewindow_Services().setCaptureMode(context_->shareHandle, context_->videoMode == Sharewindow_VideoMode_Actual,
                                          area.width(), area.height());
}

// The viewer's own resizes are told from the user's by their size: the window system may
// report one of ours more than once, or late (an older one after a newer), and a one-shot
// flag would then take the user's next resize for ours, or ours for the user's.
void Sharewindow_Mainwindow::requestSize(QSize size) {
  // A ring: once kOwnSizes sizes are stored, the oldest is overwritten.
  ownSizes_[ownSizeNext_] = size;
  ownSizeNext_ = (ownSizeNext_ + 1) % kOwnSizes;
}

bool Sharewindow_Mainwindow::isOwnSize(QSize size) const {
  return std::find(std::begin(ownSizes_), std::end(ownSizes_), size) != std::end(ownSizes_);
}

void Sharewindow_Mainwindow::resizeEvent(QResizeEvent *event) {
  // Each event restarts the timer, so resizeFinished runs once, 250 ms after the last resize of a
  // drag.
  resizeTimer_->start(250);
  const QSize now = event->size();
  if (!isOwnSize(now) && isVisible()) {
    userResizing_ = true;
    const QSize frame = context_->frameSize;
    if (frame.width() > 0 && frame.height() > 0) {
      // The other side follows the frame's aspect ratio.
      QSize kept = now;
      // An unchanged width means the top or bottom edge was pulled, so the height leads; otherwise
      // the width does, also at a corner. For a 1920x1080 frame a new width of 960 gives a height
      // of 1080 * 960 / 1920 = 540.
      if (now.width() == event->oldSize().width())
        kept.setWidth(frame.width() * now.height() / frame.height());
      else
        kept.setHeight(frame.height() * now.width() / frame.width());
      // The corrected size is recorded first, so the event caused by the resize below is not taken
      // for another one by the user.
      requestSize(kept);
      if (kept != now) resize(kept);
    }
  }
  QWidget::resizeEvent(event);
  updateElementsPositions(false);
}

void Sharewindow_Mainwindow::resizeFinished() {
  // The timer also runs out after the viewer's own resizes, and those must not become the user's
  // chosen size.
  if (!userResizing_) return;
  userResizing_ = false;
  context_->userPlaced = context_->userResized = 1;
  // Takes only the size from the window; moveEvent keeps the corner up to date.
  context_->userRect = QRect(context_->userRect.topLeft(), size());
  placeAndLayOut(false);
}

void Sharewindow_Mainwindow::moveEvent(QMoveEvent *event) {
  // Qt reports the viewer's own moves here as well, so a window placed once keeps its corner in
  // later layouts until firstFrame clears the flag.
  context_->userPlaced = 1;
  context_->userRect.moveTopLeft(pos());
  QWidget::moveEvent(event);
}

void Sharewindow_Mainwindow::updateLockedSizeAndPos(int x, int y) {
  // Same calculation as in firstFrame, but with the origin passed in, so the window can follow
  // when that origin moves. The flags make the placement take this rectangle's corner.
  context_->userPlaced = context_->userResized = 1;
  int w = 0, h = 0;
  VideoInformation::computeLockedShareWindowSize(context_->frameSize.width(), context_->frameSize.height(), w, h);
  GlobalParams.lockedWindowSize[0] = w;
  GlobalParams.lockedWindowSize[1] = h;
  const int32_t *area = GlobalParams.lockedWindowRect;
  context_->userRect = QRect(x + area[0] + (area[2] - w) / 2, y + area[1] + (area[3] - h) / 2, w, h);
  placeAndLayOut(false);
}

void Sharewindow_Mainwindow::setOxShareHandler(void *handle) { context_->shareHandle = handle; }

void Sharewindow_Mainwindow::setWindowFrameStyle(int frameless) {
  // Qt hides a visible window when its flags change, so the caller has to show it again.
  setWindowFlags(frameless ? kFramelessOnTopFlags : kFramedFlags);
}

void Sharewindow_Mainwindow::videoResizeEvent(QSize size, bool force) {
  if (force || size != context_->frameSize) {
    context_->frameSize = size;
    placeAndLayOut(false);
  }
}

void Sharewindow_Mainwindow::sl_setSharePointerMode(int mode, int type, int color, int scale) {
  video_->setSharePointerMode(mode, type, color, scale);
}

void Sharewindow_Mainwindow::sl_updateAnnotationText(QString text) {
  if (video_->scene() != nullptr) video_->scene()->UpdateText(text);
}

void Sharewindow_Mainwindow::sl_changeVideoMode() {
  if (context_->videoMode == Sharewindow_VideoMode_None) return;
  context_->videoMode =
      context_->videoMode == Sharewindow_VideoMode_Fit ? Sharewindow_VideoMode_Actual : Sharewindow_VideoMode_Fit;
  scroll_->updateVideoMode();
  button_->setState(context_->videoMode == Sharewindow_VideoMode_Actual ? 1 : 0);
  // Forced, because the capture mode differs between the two modes even when the area keeps its
  // size.
  placeAndLayOut(true);
}

void Sharewindow_Mainwindow::sl_setVideoMode(Sharewindow_VideoMode_t mode, bool update) {
  if (mode == context_->videoMode) return;
  context_->videoMode = mode;
  scroll_->updateVideoMode();
  button_->setState(mode == Sharewindow_VideoMode_Fit ? 0 : 1);
  // Without update only the mode, the scroll bars and the button change; the window keeps its size
  // until the next layout.
  if (update) {
    placeAndLayOut(true);
  }
}

void Sharewindow_Mainwindow::sl_setTopMost() { MacStayOnTop(this); }
void Sharewindow_Mainwindow::sl_setNotTopMost() { MacStayNotOnTop(this); }
void Sharewindow_Mainwindow::sl_bringBackOnTop() { MacSetWindowOnTop(this); }

void Sharewindow_Mainwindow::sl_save(int UniqId, QString FileName) {
  LogWrite("REPORT_OXGUI : Sharewindow_Mainwindow::sl_save :videodisplay:%p UniqId:%d pendinguniqid:%d\n",
           static_cast<void *>(video_), UniqId, pendingSaveId_);
  // One snapshot at a time: a request made while another is pending is dropped. The picture
  // arrives later in sl_updateFrame with status 5, 6 or 7, which saves it and frees the slot.
  if (pendingSaveId_ != kNoSave || video_ == nullptr) return;
  pendingSaveId_ = UniqId;
  savePath_ = FileName;
  LogWrite("REPORT_OXGUI :  Sharewindow_Mainwindow::sl_save : filename:%s\n", FileName.toUtf8().constData());
  if (Sharewindow_Services().saveFrame) Sharewindow_Services().saveFrame(context_->shareHandle);
}

void Sharewindow_Mainwindow::sl_controlRAC(int startnotstop) {
  // Only asks for the change. racStatus itself moves when sl_statusRAC reports the outcome.
  if (startnotstop == context_->racStatus) return;
  if (Sharewindow_Services().requestRAC) Sharewindow_Services().requestRAC(startnotstop);
}

void Sharewindow_Mainwindow::sl_statusRAC(int status) {
  // Stored first, because updateMouseCursorState, called at the end of the next line's method,
  // reads it to choose the cursor and to let the mouse through.
  context_->racStatus = status;
  video_->UpdateSharePointerModeWithRAC(status);
}

void Sharewindow_Mainwindow::LoadRemoteAvatar(int index) {
  if (video_->scene() != nullptr) video_->scene()->LoadRemoteAvatar(index);
}
