/*
 * Lets the user pick a window or display to share, and shows a banner while sharing. The selection
 * window builds a grid that reads the entries once through the installed list services and makes a
 * button for each, sorted by title. A double click carries the window number and full title to the
 * selection window, which names the banner, posts the start message and closes; closing without a
 * choice posts the stop message instead. Closing also deletes the window and its grid, which then
 * hands the list back for release.
 */
#include "gui/SharewindowSelection.h"

#include <QCloseEvent>
#include <QCursor>
#include <QFont>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <algorithm>
#include <cstring>

#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "gui/Sharewindow.h"
#include "gui/oxGui.h"

// One shared instance, created on first use. The read function must be set before a grid is
// constructed, since the grid reads in its constructor; release is looked up when the grid is
// destroyed.
SharewindowListServices &Sharewindow_ListServices() {
  static SharewindowListServices services;
  return services;
}

namespace {

void SetWindowColour(QWidget *widget, QColor colour) {
  QPalette pal = widget->palette();
  pal.setColor(QPalette::All, QPalette::Window, colour);
  widget->setPalette(pal);
  widget->setAutoFillBackground(true);
}

void SetWhiteText(QLabel *label) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::All, QPalette::Text, Qt::white);
  pal.setColor(QPalette::All, QPalette::WindowText, Qt::white);
  label->setPalette(pal);
}

}  // namespace

// ---- thumbnail item ------------------------------------------------------------------------

SharewindowSelectionItem::SharewindowSelectionItem(const SharewindowEntry &entry, QWidget *parent)
    : myPushButton(parent),
      normal_(QStringLiteral(":/callwindow/Buttons/ShareItem_NoBackground_Standard_Normal.png")),
      highlighted_(QStringLiteral(":/callwindow/Buttons/ShareItem_NoBackground_Standard_Highlighted.png")),
      pressed_(QStringLiteral(":/callwindow/Buttons/ShareItem_NoBackground_Standard_Pressed.png")),
      disabled_(QStringLiteral(":/callwindow/Buttons/ShareItem_NoBackground_Standard_Disabled.png")),
      fullTitle_(entry.title),
      windowNumber_(entry.windowNumber) {
  setMaxState(1);  // the button holds no state until given one: no frame, no tooltip
  load(&normal_, &pressed_, &highlighted_, &disabled_);
  setToolTips(QStringLiteral("Double-click to share"));
  setState(0);
  setResizeRatio(5, 5, 5, 5);

  snapshot_ = new QLabel(this);
  icon_ = new QLabel(this);
  const QImage &shot = entry.snapshot;
  if (!shot.isNull() && shot.width() > 31 && shot.height() > 31) {
    const QPixmap picture = QPixmap::fromImage(shot.convertToFormat(QImage::Format_RGB32));
    snapshot_->setPixmap(picture);
    // Centres the unscaled picture in a 176 x 106 box whose corner is at (16, 12): 160 x 90 lands
    // at (24, 20).
    snapshot_->setGeometry((176 - shot.width()) / 2 + 16, (106 - shot.height()) / 2 + 12, shot.width(), shot.height());
    if (!entry.icon.isNull()) {
      icon_->setPixmap(QPixmap::fromImage(entry.icon));
      icon_->setGeometry(16, 86, 32, 32);
    }
  } else if (!entry.icon.isNull()) {
    snapshot_->setPixmap(QPixmap::fromImage(entry.icon));
    // The position is fixed for a 32 x 32 icon in the same box: (176 - 32) / 2 + 16 = 88 and (106
    // - 32) / 2 + 12 = 49.
    snapshot_->setGeometry(88, 49, entry.icon.width(), entry.icon.height());
  }

  title_ = new QLabel(this);
  title_->setText(entry.title.size() > 20 ? entry.title.left(20) + QStringLiteral(" ...") : entry.title);
  title_->setAlignment(Qt::AlignCenter);
  title_->setGeometry(4, 127, 200, 15);
  SetWhiteText(title_);
  QFont font(QStringLiteral("arial"));
  font.setPixelSize(14);
  font.setWeight(QFont::Normal);
  title_->setFont(font);

  setFixedSize(210, 150);
  connect(this, &myPushButton::si_doubleClicked, this, &SharewindowSelectionItem::sl_selected);
}

SharewindowSelectionItem::~SharewindowSelectionItem() = default;

void SharewindowSelectionItem::sl_selected() {
  // The pointer is only a carrier for the window number; the selection window casts it back, and
  // it must not be dereferenced.
  emit si_selected(reinterpret_cast<void *>(static_cast<quintptr>(windowNumber_)), fullTitle_);
}

// ---- grid ----------------------------------------------------------------------------------

SharewindowSelectionWidget::SharewindowSelectionWidget(SharewindowSelection *selection, int count, quint64 list)
    : QWidget(selection), list_(list), count_(std::max(count, 0)), selection_(selection) {
  const SharewindowListServices &services = Sharewindow_ListServices();
  if (list_ != 0 && services.read) entries_ = services.read(count_, list_);
  // The count passed in is only a request to the reader. Taking the size actually returned keeps
  // sl_reload's indexes inside entries_, and gives 0 when nothing was read.
  count_ = int(entries_.size());
}

SharewindowSelectionWidget::~SharewindowSelectionWidget() {
  if (list_ != 0 && Sharewindow_ListServices().release) Sharewindow_ListServices().release(list_);
}

// Rebuilds the buttons from the entries read by the constructor; the list itself is not read
// again. Without a list only the grid closes, not the selection window around it.
void SharewindowSelectionWidget::sl_reload() {
  for (QWidget *item : items_) {
    item->disconnect();
    delete item;
  }
  items_.clear();
  order_.clear();
  if (list_ == 0) {
    close();
    return;
  }
  LogWrite("REPORT_OXGUI : SharewindowSelectionWidget::loadAllVisibleWindowData : %d windows, %p\n", count_,
           reinterpret_cast<void *>(static_cast<quintptr>(list_)));
  for (int i = 0; i < count_; ++i) {
    const SharewindowEntry &entry = entries_[size_t(i)];
    // Displays first; equal keys come out newest-inserted first, which is reverse list order.
    const QString key =
        entry.title.startsWith(QLatin1String("Desktop")) ? QString(QChar(0x02)) : entry.title.toLower();
    // The index travels with the sort key, so items_ can stay in list order. Entries Mail, Desktop
    // 1, Desktop 2 come out as Desktop 2, Desktop 1, Mail.
    order_.insert(key, i);
    auto *item = new SharewindowSelectionItem(entry, this);
    connect(item, &SharewindowSelectionItem::si_selected, selection_, &SharewindowSelection::sl_selected);
    items_.append(item);
  }
  int k = 0;
  for (auto it = order_.cbegin(); it != order_.cend(); ++it, ++k) {
    QWidget *item = items_[it.value()];
    // Three columns with a pitch of 211 x 151 for buttons of 210 x 150, leaving one pixel between
    // them: k = 4 is column 1, row 1, at (215, 155).
    item->move(4 + 211 * (k % 3), 4 + 151 * (k / 3));
    item->show();
  }
  // Four entries give 150 * 1 + 158 = 308, enough for the second row, which ends at 4 + 151 + 150
  // = 305.
  resize(638, 150 * (count_ / 3) + 158);
}

// ---- scroll bar ----------------------------------------------------------------------------

ShareWindow_ScrollBar::ShareWindow_ScrollBar(QWidget *parent)
    : QScrollBar(Qt::Vertical, parent), pixmap_(QStringLiteral(":/callwindow/Icons/Conf-Lift_4_1_4.png")) {
  setStyleSheet(QStringLiteral(
      "\tQScrollBar::handle:vertical {min-height: 9px; min-width: 11px;}\tQScrollBar:vertical {border: 0; "
      "border-radius: 0px;width: 11;}\t"));
}

ShareWindow_ScrollBar::~ShareWindow_ScrollBar() = default;

// Maps the scroll range to pixels. With height 350, values 0 to 340, a page of 340 and value 170,
// the range is 680 and the track 340, so the handle runs from 85 to 254. The 10 pixels taken off
// the track leave room for the 5 pixel shift of the drawn parts. A zero range leaves empty
// rectangles.
void ShareWindow_ScrollBar::computeGeometry() {
  const int range = maximum() - minimum() + pageStep();
  int start = 0, end = -1, w = -1;
  if (range != 0) {
    const int track = height() - 10;
    start = track * value() / range;
    end = start + track * pageStep() / range - 1;
    w = width() - 5;
  }
  handle = QRect(QPoint(0, start), QPoint(w, end));
  const int n = end + 1 - start;
  // Below 10 pixels there is no middle part and the caps share the length: with n = 7 each cap
  // gets 3 rows and the odd one is dropped.
  if (n < 10) {
    topCap = QRect(QPoint(0, start), QPoint(w, start + n / 2 - 1));
    middle = QRect();
    bottomCap = QRect(QPoint(0, start + n / 2), QPoint(w, start + 2 * (n / 2) - 1));
  } else {
    // Drawn 5 pixels below the handle rectangle: for 85 to 254 the caps cover 90 to 93 and 256 to
    // 259, the middle 94 to 255.
    topCap = QRect(QPoint(2, start + 5), QPoint(w + 2, start + 8));
    middle = QRect(QPoint(2, start + 9), QPoint(w + 2, end + 1));
    bottomCap = QRect(QPoint(2, end + 2), QPoint(w + 2, end + 5));
  }
}

void ShareWindow_ScrollBar::paintEvent(QPaintEvent *event) {
  QPainter painter(this);
  // Opacity fades the background alone; it goes back to 1 before the handle is drawn. The base
  // paintEvent is not called, so the style draws no handle or arrows of its own.
  painter.setOpacity(opacity);
  painter.fillRect(event->rect(), background);
  painter.setOpacity(1.0);
  if (pixmap_.isNull()) return;
  painter.drawPixmap(topCap, pixmap_, QRect(0, 0, pixmap_.width(), 4));
  if (middle.isValid()) painter.drawPixmap(middle, pixmap_, QRect(0, 4, pixmap_.width(), 1));
  painter.drawPixmap(bottomCap, pixmap_, QRect(0, 5, pixmap_.width(), 4));
}

void ShareWindow_ScrollBar::resizeEvent(QResizeEvent *event) {
  QScrollBar::resizeEvent(event);
  computeGeometry();
}

void ShareWindow_ScrollBar::sliderChange(SliderChange change) {
  QScrollBar::sliderChange(change);
  computeGeometry();
  update();
}

// ---- selection window ----------------------------------------------------------------------

SharewindowSelection::SharewindowSelection(QWidget *parent, SharewindowIndicator *indicator, int count, void *list)
    : QScrollArea(parent), indicator_(indicator) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Sharing"));
  SetWindowColour(this, QColor(153, 153, 153));
  grid_ = new SharewindowSelectionWidget(this, count, quint64(reinterpret_cast<quintptr>(list)));
  setWidget(grid_);
  grid_->sl_reload();
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto *bar = new ShareWindow_ScrollBar(this);
  bar->opacity = 1.0f;
  bar->background = QColor(153, 153, 153);
  setVerticalScrollBar(bar);
  setFixedWidth(656);
  setMinimumHeight(158);
  resize(656, 350);
}

SharewindowSelection::~SharewindowSelection() = default;

void SharewindowSelection::sl_selected(void *handle, QString title) {
  if (indicator_ != nullptr) indicator_->setTitle(title);
  // Set before close(), or closeEvent would take this for a cancelled choice and post the stop
  // message too. The window's deletion is deferred to the event loop, so the button whose signal
  // is running here survives the call.
  selected_ = 1;
  const quint64 number = quint64(reinterpret_cast<quintptr>(handle));
  Sharewindow_PostToCallSM(MSG_OXGUI_START_OXSHARE, &number, int(sizeof number), false);
  close();
}

void SharewindowSelection::closeEvent(QCloseEvent *event) {
  if (!selected_) {
    // Once: a second close of a closing window reports nothing more.
    selected_ = 1;
    Sharewindow_PostToCallSM(MSG_OXGUI_SELECT_STOP_OXSHARE, nullptr, 0, false);
  }
  QScrollArea::closeEvent(event);
}

// ---- indicator -----------------------------------------------------------------------------

SharewindowIndicator::SharewindowIndicator(QWidget *parent) : QWidget(parent) {
  // Has no effect while closeEvent ignores each close, so the banner is deleted by its owner, not
  // by closing.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(Qt::WindowFlags(0x40800));
  setCursor(Qt::OpenHandCursor);
  SetWindowColour(this, QColor(0, 116, 188));
  QFont bold(QStringLiteral("Arial"));
  bold.setPixelSize(12);
  bold.setBold(true);
  bold.setStyleStrategy(QFont::PreferAntialias);
  heading_ = new QLabel(QStringLiteral("SHARING IN PROGRESS\n"), this);
  heading_->setFont(bold);
  heading_->setAlignment(Qt::AlignHCenter);
  heading_->setGeometry(0, 4, 300, 16);
  SetWhiteText(heading_);
  QFont normal(QStringLiteral("Arial"));
  normal.setPixelSize(12);
  normal.setStyleStrategy(QFont::PreferAntialias);
  title_ = new QLabel(this);
  title_->setFont(normal);
  title_->setAlignment(Qt::AlignHCenter);
  title_->setGeometry(0, 20, 300, 16);
  SetWhiteText(title_);
  setFixedSize(300, 40);
}

SharewindowIndicator::~SharewindowIndicator() = default;

void SharewindowIndicator::setTitle(QString title) {
  title_->setText(oxGui::truncateString(title, title_->font(), title_->width() - 6));
}

void SharewindowIndicator::mousePressEvent(QMouseEvent *event) {
  if (dragging_) return;
  setCursor(Qt::ClosedHandCursor);
  dragging_ = 1;
  pressPoint_ = event->globalPos();
  pressPos_ = pos();
}

void SharewindowIndicator::mouseMoveEvent(QMouseEvent *event) {
  if (!dragging_) return;
  // Measured from the press, in global coordinates, since local ones shift as the banner moves.
  // Pressed at (500, 300) with the banner at (400, 290), a pointer at (520, 310) moves it to (420,
  // 300).
  move(pressPos_ + (event->globalPos() - pressPoint_));
}

void SharewindowIndicator::mouseReleaseEvent(QMouseEvent *) {
  dragging_ = 0;
  setCursor(Qt::OpenHandCursor);
}

// The banner stays while the share runs; the call window hides it when the share ends.
void SharewindowIndicator::closeEvent(QCloseEvent *event) { event->ignore(); }
