// Before the user shares: the "Sharing" window, a grid of thumbnails of the shareable
// windows and displays; a double click on one starts its share. While the user shares: the
// "SHARING IN PROGRESS" banner with the shared window's title, on top and draggable.
// GUI thread only; choices reach the call state machine as posted messages.
#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QMultiMap>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "gui/myPushButton.h"

class SharewindowIndicator;
class SharewindowSelection;

// One shareable window or display as the grid shows it.
struct SharewindowEntry {
  quint64 windowNumber = 0;
  QString title;
  QImage snapshot;  // 32-bit RGB; null or 31 x 31 and below: the icon stands in
  QImage icon;      // 32 x 32 ARGB
};

// How the grid reads the share module's list (count entries at `list`) and frees it. Unset:
// an empty grid; the list is then left to its maker.
struct SharewindowListServices {
  std::function<std::vector<SharewindowEntry>(int count, quint64 list)> read;
  std::function<void(quint64 list)> release;
};
SharewindowListServices &Sharewindow_ListServices();

class SharewindowSelectionItem : public myPushButton {
  Q_OBJECT

 public:
  SharewindowSelectionItem(const SharewindowEntry &entry, QWidget *parent);
  ~SharewindowSelectionItem() override;

  QLabel *snapshotLabel() const { return snapshot_; }
  QLabel *titleLabel() const { return title_; }
  QLabel *iconLabel() const { return icon_; }

 signals:
  void si_selected(void *handle, QString title);

 public slots:
  void sl_selected();

 private:
  QPixmap normal_, highlighted_, pressed_, disabled_;
  QLabel *snapshot_;
  QLabel *title_;
  QLabel *icon_;
  QString fullTitle_;
  quint64 windowNumber_;
};

class SharewindowSelectionWidget : public QWidget {
  Q_OBJECT

 public:
  SharewindowSelectionWidget(SharewindowSelection *selection, int count, quint64 list);
  ~SharewindowSelectionWidget() override;

  const QList<QWidget *> &items() const { return items_; }

 public slots:
  void sl_reload();

 private:
  quint64 list_;
  std::vector<SharewindowEntry> entries_;
  int count_;
  SharewindowSelection *selection_;
  QMultiMap<QString, int> order_;
  QList<QWidget *> items_;
};

class ShareWindow_ScrollBar : public QScrollBar {
  Q_OBJECT

 public:
  explicit ShareWindow_ScrollBar(QWidget *parent);
  ~ShareWindow_ScrollBar() override;

  float opacity = 0;
  QColor background;
  // Handle and the targets of its top cap, middle and bottom cap (inclusive corners).
  QRect handle, topCap, middle, bottomCap;
  void computeGeometry();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void sliderChange(SliderChange change) override;

 private:
  QPixmap pixmap_;
};

class SharewindowSelection : public QScrollArea {
  Q_OBJECT

 public:
  SharewindowSelection(QWidget *parent, SharewindowIndicator *indicator, int count, void *list);
  ~SharewindowSelection() override;

  SharewindowSelectionWidget *grid() const { return grid_; }

 public slots:
  void sl_selected(void *handle, QString title);

 protected:
  void closeEvent(QCloseEvent *event) override;

 private:
  SharewindowSelectionWidget *grid_;
  SharewindowIndicator *indicator_;
  int selected_ = 0;
};

class SharewindowIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit SharewindowIndicator(QWidget *parent);
  ~SharewindowIndicator() override;

  void setTitle(QString title);
  QLabel *titleLabel() const { return title_; }

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

 private:
  QLabel *heading_;
  QLabel *title_;
  uint8_t dragging_ = 0;
  QPoint pressPoint_;
  QPoint pressPos_;
};
