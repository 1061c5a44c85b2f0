// The graphics items of the annotation layer: stamps, SVG pointers, text callouts, free-hand
// and straight lines with their fader, and the selection frame. GUI thread only.
//
// Coordinates are scene units (the picture's longer side is 640); colours are 0xRRGGBB.
// Items the local user owns can be dragged: they report their new position to the peers
// themselves and select themselves; the scene does the rest.
#pragma once

#include <QByteArray>
#include <QGraphicsPathItem>
#include <QGraphicsSvgItem>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>

class QSvgRenderer;
class QTimer;
class AnnotationScene;

// Half away from zero, as positions and midpoints are rounded everywhere here.
int AnnotationRound(double v);

class SvgAnnotationItem : public QGraphicsSvgItem {
  Q_OBJECT

 public:
  explicit SvgAnnotationItem(int id);
  ~SvgAnnotationItem() override;

  // Loads stamp `index` of the stamp table in `colour`; an empty or unknown entry leaves the
  // item as it was.
  void setSvg(int index, uint32_t colour);
  virtual void UpdateColor(uint32_t colour);
  // While a new stamp is dragged out: rotate and scale around the anchor towards `p`.
  void RotateResize(QPointF p);
  // Puts the stamp's anchor on `p` (transform origin from the stamp's anchor percentages).
  void placeAt(QPoint p);
  void placeOrigin();
  QPainterPath shape() const override;

  int itemId = 0;
  int stampIndex = -1;
  uint32_t colour = 0;
  int frameCount = 0;
  int currentFrame = 0;
  std::array<QByteArray, 16> frames;
  QSvgRenderer *renderer = nullptr;
  QPoint anchor;
  QPoint boxCentre;
  double baseAngle = 0;
  double baseDistance = 0;
  uint8_t firstDrag = 1;
  QTimer *stepTimer = nullptr;
  int anchorPercentX = 50, anchorPercentY = 50;

  // The selection frame hands its mouse events here.
  void boxPress(QGraphicsSceneMouseEvent *e) { mousePressEvent(e); }
  void boxMove(QGraphicsSceneMouseEvent *e) { mouseMoveEvent(e); }
  void boxRelease(QGraphicsSceneMouseEvent *e) { mouseReleaseEvent(e); }

 public slots:
  void sl_updateStep();

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent *event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;
  void useFrame(const QByteArray &svg);
  // Own items do nothing while the scene draws over them.
  bool gated() const;
  AnnotationScene *annotationScene() const;
};

class SvgPointerItem : public SvgAnnotationItem {
  Q_OBJECT

 public:
  SvgPointerItem(int stampIndex, uint32_t colour);
  ~SvgPointerItem() override;
};

class TextAnnotationItem : public SvgAnnotationItem {
  Q_OBJECT

 public:
  TextAnnotationItem(int id, int reserved, QPoint anchor, uint32_t colour, uint32_t contrast, unsigned textSize,
                     const QString &text);
  ~TextAnnotationItem() override;

  void UpdateText(const QString &text, unsigned textSize);
  void UpdateSVG(QPoint centre);
  void UpdateColor(uint32_t colour) override;
  void move(QPoint p);
  QPainterPath shape() const override;

  uint32_t contrastColour = 0;
  int textSize = 0;
  QPoint origin;
  int lineCount = 0;
  QString text;
  QStringList lines;
  // The SVG last rendered (tests read it).
  QByteArray svg;

 protected:
  void mouseMoveEvent(QGraphicsSceneMouseEvent *event) override;
};

class LineAnnotationItem;

class LineAnnotationFader : public QObject {
  Q_OBJECT

 public:
  LineAnnotationFader(LineAnnotationItem *line, int remote);
  ~LineAnnotationFader() override;

  LineAnnotationItem *line;
  int counter = 200;
  int remote;
  QTimer *timer = nullptr;

 public slots:
  void sl_updateOpacity();
};

class LineAnnotationItem : public QGraphicsPathItem {
 public:
  static constexpr int kMaxPoints = 256;

  LineAnnotationItem(int id, QPoint first, uint32_t colour);
  ~LineAnnotationItem() override;

  void newpoint(QPoint p, int smooth);
  void movepoint(QPoint p);
  void move(QPoint p);
  void UpdateColor(uint32_t colour);
  void startFadeOut(int remote);
  // Where the first point is drawn now (offset plus first point).
  QPointF firstPointNow() const { return pos() + QPointF(points[0]); }

  int itemId;
  uint32_t colour;
  std::array<QPoint, kMaxPoints> points;
  QPoint moveReference;
  int pointCount = 1;
  LineAnnotationFader *fader = nullptr;

  void boxPress(QGraphicsSceneMouseEvent *e) { mousePressEvent(e); }
  void boxMove(QGraphicsSceneMouseEvent *e) { mouseMoveEvent(e); }
  void boxRelease(QGraphicsSceneMouseEvent *e) { mouseReleaseEvent(e); }

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent *event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;

 private:
  void rebuild(int smooth);
  void setPenColour();
  AnnotationScene *annotationScene() const;
};

class HighLightBox : public QGraphicsSvgItem {
  Q_OBJECT

 public:
  HighLightBox(QGraphicsItem *item, int kind, int id);
  ~HighLightBox() override;
  void FollowItem();

  QGraphicsItem *item;
  int kind;
  int itemId;
  QByteArray svg;
  QSvgRenderer *renderer = nullptr;

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent *event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;
};
