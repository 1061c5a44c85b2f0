// The client's picture button: drawn entirely from pictures, with any number of logical
// states, four pictures per state (normal, pressed, highlighted, disabled), a tooltip per
// state and nine-slice stretching so that one picture fills a larger button. GUI thread.
#pragma once

#include <QList>
#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <array>

class myPushButton : public QPushButton {
  Q_OBJECT

 public:
  explicit myPushButton(QWidget *parent = nullptr);
  ~myPushButton() override;

  int setMaxState(int n);
  // The pictures belong to the caller and must outlive the button; a null one is not stored.
  bool load(int state, QPixmap *normal, QPixmap *pressed, QPixmap *highlighted, QPixmap *disabled);
  bool load(QPixmap *normal, QPixmap *pressed, QPixmap *highlighted, QPixmap *disabled);
  bool setState(int s);
  int getState() const { return state; }
  void setToolTips(int s, QString text);
  void setToolTips(QString text);
  void setResizeRatio(int left, int right, int top, int bottom);
  void setMouseOpacity(bool on) { mouseOpacity = on; }

  // The nine (source, target) rectangle pairs for a picture of w x h drawn on W x H with
  // the insets: top row left to right, then the middle row, then the bottom row.
  struct Slice {
    QRect source;
    QRect target;
  };
  static std::array<Slice, 9> nineSlices(int w, int h, int W, int H, int left, int right, int top, int bottom);

 signals:
  void si_leftclick(int State);
  void si_rightclick(int State);
  void si_doubleClicked();
  void si_focusIn();
  void si_focusOut();

 protected:
  bool event(QEvent *e) override;
  void mousePressEvent(QMouseEvent *e) override;
  void mouseReleaseEvent(QMouseEvent *e) override;
  void mouseDoubleClickEvent(QMouseEvent *e) override;
  void paintEvent(QPaintEvent *e) override;

 private:
  int state = -1;
  int maxState = 0;
  bool mouseOpacity = false;
  QList<QPixmap *> normalPixmaps;
  QList<QPixmap *> pressedPixmaps;
  QList<QPixmap *> highlightedPixmaps;
  QList<QPixmap *> disabledPixmaps;
  QList<QString> toolTips;
  int hovered = 0;
  int pixmapWidth = 0;
  int pixmapHeight = 0;
  int insetLeft = 0;
  int insetRight = 0;
  int insetTop = 0;
  int insetBottom = 0;
};
