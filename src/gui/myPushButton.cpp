/*
 * Draws a button from pictures chosen by logical state and by mouse and enabled condition, and
 * reports clicks together with that state. setMaxState creates the slots, load fills them, and
 * setState picks the one to show; until then state is -1 and nothing is painted. load and setState
 * also record the normal picture's size, which paintEvent combines with the insets to cut and
 * stretch the picture.
 */
#include "gui/myPushButton.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/LogStore.h"

myPushButton::myPushButton(QWidget *parent) : QPushButton(parent) {
  // event() depends on this attribute: it makes Qt send the HoverEnter and HoverLeave that set and
  // clear hovered.
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
}

myPushButton::~myPushButton() = default;

int myPushButton::setMaxState(int n) {
  if (n < 0) n = 0;
  normalPixmaps.clear();
  pressedPixmaps.clear();
  highlightedPixmaps.clear();
  disabledPixmaps.clear();
  for (int i = 0; i < n; ++i) {
    normalPixmaps.append(nullptr);
    pressedPixmaps.append(nullptr);
    highlightedPixmaps.append(nullptr);
    disabledPixmaps.append(nullptr);
    toolTips.append(QString());
  }
  maxState = n;
  return n;
}

bool myPushButton::load(int s, QPixmap *normal, QPixmap *pressed, QPixmap *highlighted, QPixmap *disabled) {
  if (s < 0 || s >= maxState) return false;
  if (normal != nullptr) normalPixmaps[s] = normal;
  if (pressed != nullptr) pressedPixmaps[s] = pressed;
  if (highlighted != nullptr) highlightedPixmaps[s] = highlighted;
  if (disabled != nullptr) disabledPixmaps[s] = disabled;
  if (s == 0 && normal != nullptr) {
    pixmapWidth = normal->width();
    pixmapHeight = normal->height();
    setFixedSize(normal->size());
    setMinimumSize(normal->size());
  }
  // A load that passes the range check clears the insets, so setResizeRatio has to come after the
  // last load.
  insetLeft = insetRight = insetTop = insetBottom = 0;
  // False here does not mean nothing happened: the non-null pictures are already stored.
  if (normal != nullptr && pressed != nullptr && highlighted != nullptr && disabled != nullptr) return true;
  LogWriteText("WARNING_OXGUI : myPushButton::load::failed\n");
  return false;
}

bool myPushButton::load(QPixmap *normal, QPixmap *pressed, QPixmap *highlighted, QPixmap *disabled) {
  return load(0, normal, pressed, highlighted, disabled);
}

bool myPushButton::setState(int s) {
  // A negative s passes: it clears the tooltip and makes paintEvent draw nothing.
  if (s >= maxState) return false;
  state = s;
  QPixmap *normal = s >= 0 ? normalPixmaps[s] : nullptr;
  if (normal != nullptr) {
    setFixedSize(normal->size());
    pixmapWidth = normal->width();
    pixmapHeight = normal->height();
  }
  setToolTip(s >= 0 && s < toolTips.size() ? toolTips[s] : QString());
  updateGeometry();
  update();
  return true;
}

// Only stores the text; the widget's own tooltip takes it at the next setState for that state.
void myPushButton::setToolTips(int s, QString text) {
  if (s >= 0 && s < toolTips.size()) toolTips[s] = text;
}

void myPushButton::setToolTips(QString text) {
  for (int s = 0; s < maxState && s < toolTips.size(); ++s) toolTips[s] = text;
}

void myPushButton::setResizeRatio(int left, int right, int top, int bottom) {
  insetLeft = left;
  insetRight = right;
  insetTop = top;
  insetBottom = bottom;
}

bool myPushButton::event(QEvent *e) {
  if (e->type() == QEvent::HoverEnter) {
    hovered = 1;
    emit si_focusIn();
  } else if (e->type() == QEvent::HoverLeave) {
    hovered = 0;
    emit si_focusOut();
  }
  return QPushButton::event(e);
}

void myPushButton::mousePressEvent(QMouseEvent *e) {
  QAbstractButton::mousePressEvent(e);
  // Set after the base handler, which decides acceptance itself; an ignored press goes on to the
  // parent widget.
  e->setAccepted(mouseOpacity);
}

void myPushButton::mouseReleaseEvent(QMouseEvent *e) {
  if (e->button() == Qt::RightButton)
    emit si_rightclick(state);
  else if (e->button() == Qt::LeftButton)
    emit si_leftclick(state);
  QAbstractButton::mouseReleaseEvent(e);
  e->setAccepted(mouseOpacity);
}

// The base handler is not called, so the second press does not put the button down; its release
// still emits si_leftclick or si_rightclick.
void myPushButton::mouseDoubleClickEvent(QMouseEvent *e) {
  emit si_doubleClicked();
  e->setAccepted(mouseOpacity);
}

std::array<myPushButton::Slice, 9> myPushButton::nineSlices(int w, int h, int W, int H, int L, int R, int T, int B) {
  // Corners keep their size, edges stretch along one axis, the centre along both.
  const int sx[3] = {0, L, w - R}, sw[3] = {L, w - L - R, R};
  const int sy[3] = {0, T, h - B}, sh[3] = {T, h - T - B, B};
  // For w = 30, W = 100 and L = R = 10, the source columns are 10, 10, 10 wide and the target
  // columns 10, 80, 10, starting at 0, 10 and 90.
  const int tx[3] = {0, L, W - R}, tw[3] = {L, W - L - R, R};
  const int ty[3] = {0, T, H - B}, th[3] = {T, H - T - B, B};
  std::array<Slice, 9> slices;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col)
      slices[static_cast<size_t>(row * 3 + col)] = {QRect(sx[col], sy[row], sw[col], sh[row]),
                                                    QRect(tx[col], ty[row], tw[col], th[row])};
  return slices;
}

void myPushButton::paintEvent(QPaintEvent *) {
  if (state < 0) {
    LogWriteText("WARNING_OXGUI : myPushButton::paintEvent::failed\n");
    return;
  }
  QPixmap *picture;
  if (!isEnabled()) {
    // value() yields null for an index outside the list, so such a state ends in a log line and an
    // empty button.
    picture = disabledPixmaps.value(state);
    if (picture == nullptr) LogWrite("WARNING_OXGUI : myPushButton::paintEvent::failed: _PixDisabled %d NULL\n", state);
  } else if (isDown()) {
    picture = pressedPixmaps.value(state);
    if (picture == nullptr) LogWrite("WARNING_OXGUI : myPushButton::paintEvent::failed: _PixPressed %d NULL\n", state);
  } else if (hovered) {
    picture = highlightedPixmaps.value(state);
    if (picture == nullptr)
      LogWrite("WARNING_OXGUI : myPushButton::paintEvent::failed: _PixHighlighted %d NULL\n", state);
  } else {
    picture = normalPixmaps.value(state);
    if (picture == nullptr) LogWrite("WARNING_OXGUI : myPushButton::paintEvent::_PixNormal: _PixNormal %d NULL\n", state);
  }
  if (picture == nullptr) return;

  QPainter painter(this);
  // The cuts use the normal picture's size even when another picture is drawn, so the pictures of
  // a state need equal sizes.
  for (const Slice &slice :
       nineSlices(pixmapWidth, pixmapHeight, width(), height(), insetLeft, insetRight, insetTop, insetBottom)) {
    // With all insets 0 only the centre slice has an area, and it stretches the whole picture over
    // the button.
    if (slice.source.width() <= 0 || slice.source.height() <= 0 || slice.target.width() <= 0 ||
        slice.target.height() <= 0)
      continue;
    painter.drawPixmap(slice.target, *picture, slice.source);
  }
}
