/*
 * Draws and moves the objects of an annotation scene: stamps, pointer marks, text callouts, drawn
 * lines and the dashed frame round a selected item. Stamps, pointers and callouts are SVG text
 * that useFrame turns into a renderer, while a line is a painter path built from stored points.
 * The SVG items keep an integer anchor and work out their Qt position from it; a line keeps its
 * path and shifts only its Qt position. In a drag, the press gives the scene an undo record, moves
 * shift the item, and the release sends the new position through the scene and calls SetHLB. The
 * frame passes its own mouse events on to the item it surrounds and copies that item's placement
 * after each move.
 */
#include "gui/AnnotationItems.h"

#include <QFont>
#include <QFontMetrics>
#include <QGraphicsSceneMouseEvent>
#include <QPainterPath>
#include <QPen>
#include <QSvgRenderer>
#include <QTimer>
#include <cmath>

#include "app/GlobalParams.h"
#include "gui/AnnotationLayer.h"
#include "gui/AnnotationStamps.h"

// std::lround rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
int AnnotationRound(double v) { return static_cast<int>(std::lround(v)); }

namespace {

// The mask drops the top eight bits and the zero padding keeps six digits, so 0xFF becomes
// "0000ff", which is valid after a '#' in SVG.
QString Hex6(uint32_t c) { return QStringLiteral("%1").arg(c & 0xFFFFFFu, 6, 16, QLatin1Char('0')); }

QPoint Rounded(QPointF p) { return QPoint(AnnotationRound(p.x()), AnnotationRound(p.y())); }

// Own items do nothing while the scene draws over them (desktop annotation, not pointing).
bool Gated(const AnnotationScene *s) { return GlobalParams.dtAnnotationMode != 0 && s != nullptr && s->mode != 1; }

// Works in one pass over the input, so the '&' of an inserted reference is not escaped again:
// "a<b" becomes "a&#60;b". Callout words need this, because a bare '<' or '&' would break the SVG
// they are put into.
QString XmlEscaped(const QString &s) {
  QString out;
  out.reserve(s.size());
  for (const QChar c : s) {
    switch (c.unicode()) {
      case '&': out += QStringLiteral("&#38;"); break;
      case '<': out += QStringLiteral("&#60;"); break;
      case '>': out += QStringLiteral("&#62;"); break;
      case '\'': out += QStringLiteral("&#39;"); break;
      case '"': out += QStringLiteral("&#34;"); break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// ---- stamps

SvgAnnotationItem::SvgAnnotationItem(int id) : itemId(id) {}

// The renderer and the step timer are created with this item as their QObject parent, so they go
// with it and need no code here.
SvgAnnotationItem::~SvgAnnotationItem() = default;

// Null while the item is in no scene, or in one of another class; the mouse handlers test for that
// before using it.
AnnotationScene *SvgAnnotationItem::annotationScene() const { return qobject_cast<AnnotationScene *>(scene()); }

// The new renderer is installed before the old one is deleted, so the item is never left pointing
// at a freed one. The new frame may have another size and the position is not corrected here:
// callers place the item themselves.
void SvgAnnotationItem::useFrame(const QByteArray &svg) {
  QSvgRenderer *old = renderer;
  renderer = new QSvgRenderer(svg, this);
  setSharedRenderer(renderer);
  delete old;
}

// Loads a stamp and colours all its frames up front, so that a step only has to swap pictures. An
// index outside the table, or an entry without frames or text, leaves the item as it was. The item
// is not positioned here; that takes placeAt or the next animation step.
void SvgAnnotationItem::setSvg(int index, uint32_t c) {
  const std::shared_ptr<const StampTable> table = Annotation_Stamps();
  if (index < 0 || index >= kStampCount) return;
  const StampEntry &entry = (*table)[static_cast<size_t>(index)];
  if (entry.frames <= 0 || entry.text[0].empty()) return;
  stampIndex = index;
  currentFrame = 0;
  frameCount = entry.frames;
  colour = c;
  anchorPercentX = entry.anchorX;
  anchorPercentY = entry.anchorY;
  for (int k = 0; k < frameCount; ++k)
    frames[static_cast<size_t>(k)] = QByteArray::fromStdString(Annotation_Colourise(entry.text[static_cast<size_t>(k)], c));
  useFrame(frames[0]);
  // The timer of an earlier stamp has to go first, or it would keep stepping the new one at the
  // old pace.
  delete stepTimer;
  stepTimer = nullptr;
  if (frameCount > 1) {
    // A step of 0 fires at every pass of the event loop.
    stepTimer = new QTimer(this);
    connect(stepTimer, &QTimer::timeout, this, &SvgAnnotationItem::sl_updateStep);
    stepTimer->start(entry.stepMs);
  }
}

// Steps round the frames, with three of them 0, 1, 2, 0. The origin is worked out again each time
// because it depends on the size of the frame now shown.
void SvgAnnotationItem::sl_updateStep() {
  if (frameCount <= 0) return;
  currentFrame = (currentFrame + 1) % frameCount;
  useFrame(frames[static_cast<size_t>(currentFrame)]);
  placeOrigin();
}

// Puts the stamp's anchor point, given as percentages of its size, on the scene point held in
// anchor. A 40 by 60 picture with percentages 50 and 100 has its origin at (20, 60), so an anchor
// of (100, 100) gives the position (80, 40). The same point is the transform origin, so rotating
// and scaling leave the anchor where it is.
void SvgAnnotationItem::placeOrigin() {
  const QRectF r = boundingRect();
  const QPointF origin(anchorPercentX * r.width() / 100.0, anchorPercentY * r.height() / 100.0);
  setTransformOriginPoint(origin);
  setPos(QPointF(anchor) - origin);
}

void SvgAnnotationItem::placeAt(QPoint p) {
  anchor = p;
  placeOrigin();
}

// Colours the frames again from the table's text, not from the frames already coloured. A single
// frame is shown at once; an animated stamp takes the new colour at its next step. Without a stamp
// only the colour value is stored.
void SvgAnnotationItem::UpdateColor(uint32_t c) {
  colour = c;
  if (stampIndex < 0) return;
  const std::shared_ptr<const StampTable> table = Annotation_Stamps();
  const StampEntry &entry = (*table)[static_cast<size_t>(stampIndex)];
  const int n = std::min(frameCount, entry.frames);
  for (int k = 0; k < n; ++k)
    frames[static_cast<size_t>(k)] = QByteArray::fromStdString(Annotation_Colourise(entry.text[static_cast<size_t>(k)], c));
  if (frameCount == 1) useFrame(frames[0]);
}

// Turns and scales the stamp about its anchor while the pointer is dragged to p. The width is that
// of the untransformed picture, so the scale does not build on the one set by the previous move.
void SvgAnnotationItem::RotateResize(QPointF p) {
  const double d = std::hypot(anchor.x() - p.x(), anchor.y() - p.y());
  const double w = boundingRect().width();
  if (w <= 0) return;
  if (firstDrag == 1) {
    // Nothing changes until the pointer is more than half a width from the anchor; that move only
    // sets the base values. With a width of 100 and a first distance of 51, baseDistance is 1, so
    // a later distance of 101 gives scale 1.
    if (d > 0.5 * w) {
      firstDrag = 0;
      baseAngle = -1.570796;
      baseDistance = d - 0.5 * w;
    }
    return;
  }
  // The arguments are x then y, so a pointer straight to the right of the anchor gives minus a
  // quarter turn, equal to baseAngle, and the rotation is 0. Straight below gives -270 degrees,
  // the same as 90.
  const double a = std::atan2(anchor.x() - p.x(), anchor.y() - p.y());
  setRotation((baseAngle - a) * 180 / 3.14159);
  setScale(std::fabs(d - baseDistance) / w);
}

// The hit area is the ellipse inside the bounding box, so a press in a corner goes to whatever
// lies beneath.
QPainterPath SvgAnnotationItem::shape() const {
  QPainterPath path;
  path.addEllipse(boundingRect());
  return path;
}

bool SvgAnnotationItem::gated() const {
  return Gated(annotationScene());
}

void SvgAnnotationItem::mousePressEvent(QGraphicsSceneMouseEvent *event) {
  if (gated()) {
    event->ignore();
    return;
  }
  QGraphicsSvgItem::mousePressEvent(event);
  // Only a drag of an own (movable) item is undone; a press Qt passed on draws anew.
  if (!event->isAccepted()) return;
  if (AnnotationScene *s = annotationScene()) {
    UndoAction_t u;
    u.type = 8;
    u.itemId = itemId;
    // The anchor still has its value from before the drag here; the move handler changes it.
    u.previousPosition = anchor;
    u.previousThousandths[0] = s->thousandthX(anchor.x(), false);
    u.previousThousandths[1] = s->thousandthY(anchor.y(), false);
    s->setUndo(&u);
  }
}

void SvgAnnotationItem::mouseMoveEvent(QGraphicsSceneMouseEvent *event) {
  if (gated()) {
    event->ignore();
    return;
  }
  QGraphicsSvgItem::mouseMoveEvent(event);
  const QPoint now = Rounded(event->scenePos());
  // Qt's own move is replaced by one counted in whole pixels on the anchor. Subtracting rounded
  // positions, rather than rounding the difference, keeps errors from adding up: 10.4, 10.6, 10.8
  // round to 10, 11, 11 and give steps of 1 and 0.
  anchor += now - Rounded(event->lastScenePos());
  placeOrigin();
  if (AnnotationScene *s = annotationScene()) s->MoveLocalPointer(now);
}

void SvgAnnotationItem::mouseReleaseEvent(QGraphicsSceneMouseEvent *event) {
  if (gated()) {
    event->ignore();
    return;
  }
  QGraphicsSvgItem::mouseReleaseEvent(event);
  AnnotationScene *s = annotationScene();
  // Only the release of the left button reports a new position.
  if (s == nullptr || event->button() != Qt::LeftButton) return;
  annotations_t r{};
  r.itemId = static_cast<uint16_t>(itemId);
  r.flags = ANNOTATION_POSITION;
  r.x = s->thousandthX(anchor.x(), false);
  r.y = s->thousandthY(anchor.y(), false);
  s->Send(r);
  s->SetHLB(this);
}

// ---- pointers

SvgPointerItem::SvgPointerItem(int stamp, uint32_t c) : SvgAnnotationItem(0) {
  setZValue(0);
  colour = c;
  if (stamp > 0) {
    setSvg(stamp, c);
    return;
  }
  // Without a stamp number above 0 the pointer is two rings, the outer one in the complementary
  // colour so that the pair stands out: ff0000 gets 00ffff. Both are centred on (15, 15), hence
  // the anchor at 50 percent.
  const QString svg =
      QStringLiteral("<?xml version='1.0' encoding='iso-8859-1'?><svg><circle cx='15' cy='15' r='10' "
                     "fill='transparent' stroke='#%1' stroke-width='2'/><circle cx='15' cy='15' r='12' "
                     "fill='transparent' stroke='#%2' stroke-width='3'/></svg>")
          .arg(Hex6(c), Hex6(c ^ 0xFFFFFFu));
  anchorPercentX = anchorPercentY = 50;
  useFrame(svg.toLatin1());
}

SvgPointerItem::~SvgPointerItem() = default;

// ---- text callouts

TextAnnotationItem::TextAnnotationItem(int id, int, QPoint at, uint32_t c, uint32_t contrast, unsigned size,
                                       const QString &words)
    : SvgAnnotationItem(id) {
  colour = c;
  contrastColour = contrast;
  textSize = static_cast<int>(size);
  // Both points must be set before UpdateText, which ends by drawing the callout from them.
  anchor = at;
  boxCentre = at;
  UpdateText(words, size);
}

TextAnnotationItem::~TextAnnotationItem() = default;

void TextAnnotationItem::UpdateText(const QString &words, unsigned size) {
  text = words;
  // Peers send any size; the font stays within what Qt draws.
  textSize = static_cast<int>(std::min(size, 1000u));
  QFont font = QFont();
  // Must stay equal to the font-size written in UpdateSVG, or the measured widths would not fit
  // the drawn text. Size 2 gives 15 pixels.
  font.setPixelSize(textSize * 4 + 7);
  const QFontMetrics metrics(font);
  lines = QStringList{QString()};
  const QStringList words_ = text.split(QLatin1Char(' '));
  for (const QString &word : words_) {
    const QString candidate = lines.last() + word + QLatin1Char(' ');
    // The box is 200 wide and the text starts 10 in from its left edge, so the limit of 186 leaves
    // a small margin on the right.
    if (metrics.horizontalAdvance(candidate) < 186) {
      lines.last() = candidate;
    } else {
      if (lines.size() >= 32) break;  // the word that would open line 33 and all after it
      lines.append(word + QLatin1Char(' '));
    }
  }
  lineCount = lines.size();
  UpdateSVG(boxCentre);
}

// Redraws the whole callout with the box centred on p: a dot at the anchor, a line from box to
// dot, then the box over the line's end, then the text. Three lines at size 2 give a height of 3 *
// 20 + 20 = 80.
void TextAnnotationItem::UpdateSVG(QPoint p) {
  const int n = std::max(1, lineCount);
  const int h = n * (textSize * 2 + 16) + 20;
  const int bx = p.x() - 100;
  const int by = p.y() - h / 2;
  boxCentre = p;
  // The top left corner of box and dot together becomes the item's position, and everything drawn
  // is relative to it. With the anchor at (50, 50), p at (200, 100) and a height of 80, the origin
  // is (42, 42), the dot sits at (8, 8) and the box at (58, 18).
  origin = QPoint(std::min(bx, anchor.x() - 8), std::min(by, anchor.y() - 8));
  const int ox = origin.x(), oy = origin.y();
  QString s = QStringLiteral("<?xml version='1.0' encoding='iso-8859-1'?><svg><circle cx='%1' cy='%2' r='8' fill='#%3'/>")
                  .arg(anchor.x() - ox)
                  .arg(anchor.y() - oy)
                  .arg(Hex6(colour));
  s += QStringLiteral("<line x1='%1' y1='%2' x2='%3' y2='%4' stroke='#%5' stroke-width='5'/>")
           .arg(p.x() - ox)
           .arg(p.y() - oy)
           .arg(anchor.x() - ox)
           .arg(anchor.y() - oy)
           .arg(Hex6(colour));
  s += QStringLiteral("<rect x='%1' y='%2' width='%3' height='%4' rx='4' fill='#%5'/>")
           .arg(bx - ox)
           .arg(by - oy)
           .arg(200)
           .arg(h)
           .arg(Hex6(colour));
  for (int i = 0; i < lines.size(); ++i) {
    // The words are filled in last, so a "%1" typed by a user is not taken for a placeholder.
    s += QStringLiteral("<text x='%1' y='%2' font-size='%3' style='fill:#%4'>%5</text>")
             .arg(bx + 10 - ox)
             .arg(by + 20 + i * (textSize * 2 + 16) - oy)
             .arg(textSize * 4 + 7)
             .arg(Hex6(contrastColour))
             .arg(XmlEscaped(lines[i]));
  }
  s += QStringLiteral("</svg>");
  svg = s.toLatin1();  // characters outside Latin-1 become '?'
  useFrame(svg);
  setPos(origin);
}

void TextAnnotationItem::UpdateColor(uint32_t c) {
  colour = c;
  contrastColour = Annotation_Contrast(c);
  UpdateSVG(boxCentre);
}

// Shifts dot and box together. Their offsets from the origin do not change, so the SVG stays valid
// and is not drawn again.
void TextAnnotationItem::move(QPoint p) {
  const QPoint d = p - anchor;
  origin += d;
  boxCentre += d;
  anchor = p;
  setPos(origin);
}

// Only the box can be grabbed, not the dot or the connecting line. The height formula repeats the
// one in UpdateSVG and has to change with it.
QPainterPath TextAnnotationItem::shape() const {
  const int n = std::max(1, lineCount);
  const int h = n * (textSize * 2 + 16) + 20;
  QPainterPath path;
  path.addRect(QRectF(boxCentre.x() - 100 - origin.x(), boxCentre.y() - h / 2 - origin.y(), 200, h));
  return path;
}

void TextAnnotationItem::mouseMoveEvent(QGraphicsSceneMouseEvent *event) {
  // Calls the Qt class directly, because SvgAnnotationItem's handler would shift the anchor too
  // and then place the item by anchor percentages, which a callout does not use.
  QGraphicsSvgItem::mouseMoveEvent(event);
  const QPoint now = Rounded(event->scenePos());
  const QPoint d = now - Rounded(event->lastScenePos());
  origin += d;
  anchor += d;
  boxCentre += d;
  setPos(origin);
  if (AnnotationScene *s = annotationScene()) s->MoveLocalPointer(now);
}

// ---- lines

LineAnnotationItem::LineAnnotationItem(int id, QPoint first, uint32_t c) : itemId(id), colour(c) {
  points[0] = first;
  // The path is in scene coordinates as long as the item's position is (0, 0); move counts its
  // shifts from this point.
  moveReference = first;
  setPenColour();
  QPainterPath path;
  path.moveTo(first);
  setPath(path);
}

// The fader is created without a parent, so the line has to delete it. That also stops the timer,
// whose slot uses the line.
LineAnnotationItem::~LineAnnotationItem() { delete fader; }

AnnotationScene *LineAnnotationItem::annotationScene() const { return qobject_cast<AnnotationScene *>(scene()); }

void LineAnnotationItem::setPenColour() {
  QPen pen(QColor::fromRgb(colour & 0xFFFFFFu), 5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
  setPen(pen);
}

void LineAnnotationItem::UpdateColor(uint32_t c) {
  colour = c;
  setPenColour();
}

// Builds the path as a chain of cubic curves, three points to each. Each curve ends halfway
// between its second control point and the first control point of the next, in place of the stored
// point there, so the three lie in line and the joint is smooth.
void LineAnnotationItem::rebuild(int smooth) {
  QPainterPath path;
  path.moveTo(points[0]);
  int k = 0;
  // A curve reads up to index 3k + 4, so more than four points must remain. With 8 points the
  // curves use points 1, 2 and 4, then 4, 5 and 7; points 3 and 6 are replaced by midpoints.
  while (pointCount - 3 * k > 4) {
    const QPoint &a = points[static_cast<size_t>(3 * k + 2)];
    const QPoint &b = points[static_cast<size_t>(3 * k + 4)];
    const QPoint mid(AnnotationRound((a.x() + b.x()) / 2.0), AnnotationRound((a.y() + b.y()) / 2.0));
    path.cubicTo(points[static_cast<size_t>(3 * k + 1)], a, mid);
    ++k;
  }
  // The points left after the last full curve are bridged by a straight line to the newest one.
  // With smooth at 0 that tail stays undrawn until more points complete a curve.
  if (smooth != 0 && 3 * k < pointCount - 1) path.lineTo(points[static_cast<size_t>(pointCount - 1)]);
  setPath(path);
}

// Points beyond kMaxPoints are dropped. Nothing is drawn before the third point, and from then on
// each point rebuilds the whole path.
void LineAnnotationItem::newpoint(QPoint p, int smooth) {
  if (pointCount >= kMaxPoints) return;
  points[static_cast<size_t>(pointCount++)] = p;
  if (pointCount >= 3) rebuild(smooth);
}

// Makes the line a straight one from its first point to p, replacing any other points. Four points
// are too few for a curve in rebuild, so a smooth rebuild would give the same straight line.
void LineAnnotationItem::movepoint(QPoint p) {
  pointCount = 4;
  points[1] = points[2] = points[3] = p;
  QPainterPath path;
  path.moveTo(points[0]);
  path.lineTo(p);
  setPath(path);
}

// Here p is where the reference point should go, not an offset. With a first point of (10, 10),
// moving to (30, 15) sets the position to (20, 5), and then (40, 15) makes it (30, 5).
void LineAnnotationItem::move(QPoint p) {
  setPos(pos() + QPointF(p - moveReference));
  moveReference = p;
}

void LineAnnotationItem::startFadeOut(int remote) {
  // A fade that is still running is set back to 200 instead of getting a second timer, and keeps
  // its remote value.
  if (fader != nullptr)
    fader->counter = 200;
  else
    fader = new LineAnnotationFader(this, remote);
}

void LineAnnotationItem::mousePressEvent(QGraphicsSceneMouseEvent *event) {
  AnnotationScene *s = annotationScene();
  if (Gated(s)) {
    event->ignore();
    return;
  }
  QGraphicsPathItem::mousePressEvent(event);
  if (s == nullptr || !event->isAccepted()) return;
  UndoAction_t u;
  u.type = 8;
  u.itemId = itemId;
  // For a line this is the item's shift from where it was drawn, while the thousandths describe
  // its first point.
  u.previousPosition = Rounded(pos());
  const QPointF first = firstPointNow();
  u.previousThousandths[0] = s->thousandthX(first.x(), true);
  u.previousThousandths[1] = s->thousandthY(first.y(), true);
  s->setUndo(&u);
}

void LineAnnotationItem::mouseMoveEvent(QGraphicsSceneMouseEvent *event) {
  AnnotationScene *s = annotationScene();
  if (Gated(s)) {
    event->ignore();
    return;
  }
  QGraphicsPathItem::mouseMoveEvent(event);
  if (s != nullptr) s->MoveLocalPointer(Rounded(event->scenePos()));
}

void LineAnnotationItem::mouseReleaseEvent(QGraphicsSceneMouseEvent *event) {
  AnnotationScene *s = annotationScene();
  if (Gated(s)) {
    event->ignore();
    return;
  }
  QGraphicsPathItem::mouseReleaseEvent(event);
  if (s == nullptr || event->button() != Qt::LeftButton) return;
  // Later moves of the item are counted from where this drag left it.
  moveReference = Rounded(firstPointNow());
  annotations_t r{};
  r.itemId = static_cast<uint16_t>(itemId);
  r.flags = ANNOTATION_POSITION;
  r.x = s->thousandthX(firstPointNow().x(), true);
  r.y = s->thousandthY(firstPointNow().y(), true);
  s->Send(r);
  s->SetHLB(this);
}

// ---- fading

LineAnnotationFader::LineAnnotationFader(LineAnnotationItem *l, int r) : line(l), remote(r) {
  timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &LineAnnotationFader::sl_updateOpacity);
  timer->start(100);
}

LineAnnotationFader::~LineAnnotationFader() {
  if (timer != nullptr) timer->stop();
  delete timer;
}

// Each tick, 100 ms apart, takes 20 off the counter. From 200, the first five ticks leave the line
// alone, the next four set the opacity to 0.8, 0.6, 0.4 and 0.2, and the tenth ends the fade,
// after about a second.
void LineAnnotationFader::sl_updateOpacity() {
  const int n = counter;
  counter -= 20;
  if (n > 119) return;
  if (n > 20) {
    line->setOpacity((n - 20) / 100.0);
    return;
  }
  if (timer != nullptr) {
    timer->stop();
    timer->deleteLater();  // we are inside its signal
    // Null keeps the destructor from deleting a timer that is already due for deletion.
    timer = nullptr;
  }
  auto *s = qobject_cast<AnnotationScene *>(line->scene());
  // With remote set the fade does not take the line out of the scene.
  if (remote != 0 || s == nullptr) return;
  const int id = line->itemId;
  // The line stays in its deleted slot (undo can bring it back); only the scene lets go.
  s->RemoveObject(id, 0);
}

// ---- selection frame

HighLightBox::HighLightBox(QGraphicsItem *target, int k, int id) : item(target), kind(k), itemId(id) {
  // The frame has the item's unscaled size, since FollowItem copies the scale. White dashes over a
  // black outline show on light and dark backgrounds.
  const QRectF r = item->boundingRect();
  const int w = static_cast<int>(r.width()), h = static_cast<int>(r.height());
  svg = QStringLiteral("<?xml version='1.0' encoding='iso-8859-1'?><svg><rect x='0' y='0' rx='10' ry='10' "
                       "width='%1' height='%2' style='fill:none;stroke:black;stroke-width:5;'/><rect x='0' y='0' "
                       "rx='10' ry='10' width='%3' height='%4' style='fill:none;stroke:white;stroke-width:5;"
                       "stroke-dasharray:5,5'/></svg>")
            .arg(w)
            .arg(h)
            .arg(w)
            .arg(h)
            .toLatin1();
  renderer = new QSvgRenderer(svg, this);
  setSharedRenderer(renderer);
  setFlag(QGraphicsItem::ItemIsMovable, true);
  FollowItem();
}

HighLightBox::~HighLightBox() = default;

void HighLightBox::FollowItem() {
  setTransformOriginPoint(item->transformOriginPoint());
  setScale(item->scale());
  setRotation(item->rotation());
  // The frame's picture starts at (0, 0), but a line's bounding box starts wherever its points
  // lie, so that corner is added.
  setPos(item->pos() + item->boundingRect().topLeft());
}

void HighLightBox::mousePressEvent(QGraphicsSceneMouseEvent *event) {
  // The cast is unchecked: kind must match the real class of the item, which the frame does not
  // own and which must outlive it.
  if (kind == kAnnotationLine || kind == kAnnotationStraightLine)
    static_cast<LineAnnotationItem *>(item)->boxPress(event);
  else
    static_cast<SvgAnnotationItem *>(item)->boxPress(event);
}

void HighLightBox::mouseMoveEvent(QGraphicsSceneMouseEvent *event) {
  if (kind == kAnnotationLine || kind == kAnnotationStraightLine)
    static_cast<LineAnnotationItem *>(item)->boxMove(event);
  else
    static_cast<SvgAnnotationItem *>(item)->boxMove(event);
  // The item has just moved itself, so the frame copies its placement instead of working out a
  // move of its own.
  FollowItem();
}

void HighLightBox::mouseReleaseEvent(QGraphicsSceneMouseEvent *event) {
  if (kind == kAnnotationLine || kind == kAnnotationStraightLine)
    static_cast<LineAnnotationItem *>(item)->boxRelease(event);
  else
    static_cast<SvgAnnotationItem *>(item)->boxRelease(event);
}
