// The share selection grid, the sharing banner and the desktop pointers (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <thread>
#include <vector>

#include "GuiTestSupport.h"
#include "app/GlobalParams.h"
#include "app/MessageTypes.h"
#include "gui/Sharewindow.h"
#include "gui/SharewindowDesktopPointer.h"
#include "gui/SharewindowSelection.h"

namespace {

// One message sent to the call machine. The number stays 0 unless the payload is exactly eight
// bytes long, so a message without a window number reads as 0.
struct Posted {
  int message;
  quint64 number;
};

// A share module's window list: the entries live in the test; the grid only reads them.
class SelectionTest : public ::testing::Test {
 protected:
  // Replaces the process-wide service hooks with ones that record into this fixture. They capture
  // `this`, so TearDown has to clear them before the fixture goes.
  void SetUp() override {
    Sharewindow_ListServices().read = [](int count, quint64 list) {
      auto *entries = reinterpret_cast<std::vector<SharewindowEntry> *>(static_cast<quintptr>(list));
      // Copies no more than the list holds: a count of 3 over a list of one entry gives one entry.
      return std::vector<SharewindowEntry>(entries->begin(), entries->begin() + std::min<int>(count, int(entries->size())));
    };
    // Only notes the handle and frees nothing, so one test can open several grids on the same
    // list.
    Sharewindow_ListServices().release = [this](quint64 list) { released.push_back(list); };
    Sharewindow_Services().postToCallSM = [this](int message, const void *payload, int length, bool) {
      Posted p{message, 0};
      if (payload != nullptr && length == int(sizeof p.number)) std::memcpy(&p.number, payload, sizeof p.number);
      posted.push_back(p);
    };
  }
  void TearDown() override {
    Sharewindow_ListServices() = {};
    Sharewindow_Services().postToCallSM = nullptr;
  }
  // An invalid `shot` leaves the snapshot a null image; the default of 176 x 88 is as wide as the
  // thumbnail's picture area but lower, which makes the vertical centring visible.
  static SharewindowEntry Entry(quint64 number, const char *title, QSize shot = QSize(176, 88)) {
    SharewindowEntry e;
    e.windowNumber = number;
    e.title = QString::fromUtf8(title);
    if (shot.isValid()) {
      e.snapshot = QImage(shot, QImage::Format_RGB32);
      e.snapshot.fill(0xFF336699);
    }
    e.icon = QImage(32, 32, QImage::Format_ARGB32);
    e.icon.fill(0xFFFFAA00);
    return e;
  }
  // The list handle is the address of the vector object, not of its elements, so it stays the same
  // when a test assigns new entries.
  quint64 address() { return quint64(reinterpret_cast<quintptr>(&entries)); }
  // The titles in grid order (by position: rows, then columns).
  static std::vector<std::pair<QPoint, QString>> Layout(SharewindowSelection *selection) {
    std::vector<std::pair<QPoint, QString>> out;
    for (QWidget *w : selection->grid()->items())
      out.emplace_back(w->pos(), static_cast<SharewindowSelectionItem *>(w)->titleLabel()->text());
    // Sorted by position because items() keeps the order of the window list, whatever place each
    // item has in the grid.
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) {
      return a.first.y() != b.first.y() ? a.first.y() < b.first.y() : a.first.x() < b.first.x();
    });
    return out;
  }

  std::vector<SharewindowEntry> entries;
  std::vector<quint64> released;
  std::vector<Posted> posted;
};

TEST_F(SelectionTest, GridPutsDisplaysFirstThenTitlesInThreeColumns) {
  entries = {Entry(11, "Editor - Notes"), Entry(0, "Desktop"), Entry(12, "Browser - Start"),
             Entry(13, "a terminal with a long title")};
  auto *selection = new SharewindowSelection(nullptr, nullptr, int(entries.size()), reinterpret_cast<void *>(address()));
  EXPECT_EQ(selection->windowTitle(), QStringLiteral("Sharing"));
  EXPECT_EQ(selection->grid()->size(), QSize(638, 308));
  const auto layout = Layout(selection);
  ASSERT_EQ(layout.size(), 4u);
  // Items are 210 x 150 and stand one pixel apart: columns start at 4, 215 and 426, rows at 4 and
  // 155. By title alone "Desktop" would come third, after "Browser - Start"; as a display it
  // leads.
  const std::vector<std::pair<QPoint, QString>> want = {
      {QPoint(4, 4), QStringLiteral("Desktop")},
      {QPoint(215, 4), QStringLiteral("a terminal with a lo ...")},  // 20 characters and " ..."
      {QPoint(426, 4), QStringLiteral("Browser - Start")},
      {QPoint(4, 155), QStringLiteral("Editor - Notes")},
  };
  // "a terminal" sorts before "browser" (lower-case keys).
  EXPECT_EQ(layout, want);
  delete selection;
  // Deleting the grid hands the list back exactly once, with the handle it was given.
  EXPECT_EQ(released, std::vector<quint64>{address()});
}

TEST_F(SelectionTest, EqualTitlesComeInReverseListOrderAndTinySnapshotsShowTheIcon) {
  // "same" and "Same" have equal lower-case keys, so only their order in the list can separate
  // them. The third entry's snapshot of 31 x 31 is too small to be shown.
  entries = {Entry(1, "same"), Entry(2, "Same"), Entry(3, "tiny", QSize(31, 31))};
  auto *selection = new SharewindowSelection(nullptr, nullptr, 3, reinterpret_cast<void *>(address()));
  const auto &items = selection->grid()->items();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[1]->pos(), QPoint(4, 4));    // list entry 2 first
  EXPECT_EQ(items[0]->pos(), QPoint(215, 4));
  auto *tiny = static_cast<SharewindowSelectionItem *>(items[2]);
  // The 32 x 32 icon takes the snapshot's place, centred in the same area: 16 + (176 - 32) / 2 =
  // 88 and 12 + (106 - 32) / 2 = 49.
  EXPECT_EQ(tiny->snapshotLabel()->geometry(), QRect(88, 49, 32, 32));
  // The corner icon stays empty here, since the icon already stands in for the picture.
  EXPECT_TRUE(tiny->iconLabel()->pixmap(Qt::ReturnByValue).isNull());
  auto *big = static_cast<SharewindowSelectionItem *>(items[0]);
  EXPECT_EQ(big->titleLabel()->palette().color(QPalette::WindowText), QColor(Qt::white));
  EXPECT_EQ(big->snapshotLabel()->geometry(), QRect(16, 21, 176, 88));  // centred in 176 x 106 at (16, 12)
  // The icon sits in the lower left corner of the picture area: 86 + 32 = 118, which is also 12 +
  // 106.
  EXPECT_EQ(big->iconLabel()->geometry(), QRect(16, 86, 32, 32));
  delete selection;
}

// Each thumbnail is a one-state button: it paints its frame and tells how to share.
TEST_F(SelectionTest, ThumbnailsPaintTheirFrameAndCarryTheirTooltip) {
  entries = {Entry(1, "Editor"), Entry(0, "Desktop")};
  auto *selection = new SharewindowSelection(nullptr, nullptr, 2, reinterpret_cast<void *>(address()));
  // The log store may hold lines from earlier tests, so the count is compared with its value
  // before painting instead of with zero.
  const int failedBefore = LogCount("myPushButton::paintEvent::failed");
  ASSERT_EQ(selection->grid()->items().size(), 2);
  for (QWidget *w : selection->grid()->items()) {
    auto *item = static_cast<SharewindowSelectionItem *>(w);
    EXPECT_EQ(item->toolTip(), QStringLiteral("Double-click to share"));
    EXPECT_EQ(item->size(), QSize(210, 150));
    // grab() renders the widget into a pixmap, which runs paintEvent although the grid was never
    // shown.
    item->grab();  // paints it
  }
  EXPECT_EQ(LogCount("myPushButton::paintEvent::failed"), failedBefore);
  delete selection;
}

TEST_F(SelectionTest, ChoiceSendsTheWindowOnceAndClosingWithoutOneSendsStopOnce) {
  // The second number needs more than 32 bits, so a payload cut to 32 bits anywhere on the way
  // would fail the comparison.
  entries = {Entry(0, "Desktop"), Entry(0x1234567890ULL, "Browser - Start")};
  SharewindowIndicator indicator(nullptr);
  {
    // The grid deletes itself after closing; the QPointer turns null then, which is what the wait
    // below looks for.
    QPointer<SharewindowSelection> selection =
        new SharewindowSelection(nullptr, &indicator, 2, reinterpret_cast<void *>(address()));
    selection->show();
    // Index 1 is the browser window in list order, although the display comes first on screen too.
    auto *item = selection->grid()->items()[1];
    QTest::mouseDClick(item, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return selection.isNull(); }));
    // A choice also closes the grid, and that close must not add a stop message after the start.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, MSG_OXGUI_START_OXSHARE);
    EXPECT_EQ(posted[0].number, 0x1234567890ULL);
    EXPECT_EQ(indicator.titleLabel()->text(), QStringLiteral("Browser - Start"));
  }
  posted.clear();
  {
    QPointer<SharewindowSelection> selection =
        new SharewindowSelection(nullptr, &indicator, 2, reinterpret_cast<void *>(address()));
    selection->show();
    selection->close();
    // No events have run since the first close, so the object is still there to receive this one;
    // it must not send a second stop.
    selection->close();
    ASSERT_TRUE(WaitFor([&] { return selection.isNull(); }));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, MSG_OXGUI_SELECT_STOP_OXSHARE);
  }
}

TEST_F(SelectionTest, NoListClosesTheGridAndAnEmptyOneShowsNothing) {
  // A null list wins over the count: three entries are announced, yet no item is made.
  auto *none = new SharewindowSelection(nullptr, nullptr, 3, nullptr);
  EXPECT_TRUE(none->grid()->items().isEmpty());
  EXPECT_FALSE(none->grid()->isVisible());
  delete none;
  entries.clear();
  auto *empty = new SharewindowSelection(nullptr, nullptr, 0, reinterpret_cast<void *>(address()));
  EXPECT_TRUE(empty->grid()->items().isEmpty());
  // With no items the grid keeps its full width of 638 and a height of 158, against 308 for two
  // rows.
  EXPECT_EQ(empty->grid()->size(), QSize(638, 158));
  delete empty;
}

TEST(SharewindowIndicatorTest, DragKeepsItUnderTheCursorAndCloseIsRefused) {
  SharewindowIndicator indicator(nullptr);
  EXPECT_EQ(indicator.size(), QSize(300, 40));
  indicator.move(100, 100);
  indicator.show();
  ASSERT_TRUE(WaitFor([&] { return indicator.isVisible(); }));
  QTest::mousePress(&indicator, Qt::LeftButton, {}, QPoint(10, 10));
  // Built by hand to state both the held left button and the global position. The cursor is at
  // (160, 130) on the screen; less the grip point (10, 10) the window belongs at (150, 120).
  QMouseEvent move(QEvent::MouseMove, QPointF(60, 30), QPointF(indicator.mapToGlobal(QPoint(60, 30))), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&indicator, &move);
  EXPECT_EQ(indicator.pos(), QPoint(150, 120));
  QTest::mouseRelease(&indicator, Qt::LeftButton, {}, QPoint(60, 30));
  indicator.close();
  EXPECT_TRUE(indicator.isVisible());
  // 400 characters cannot fit a bar 300 pixels wide, so the label has to hold a shortened text.
  indicator.setTitle(QStringLiteral("x").repeated(400));
  EXPECT_LT(indicator.titleLabel()->text().size(), 400);
}

// ---- desktop pointers

class DesktopPointerTest : public ::testing::Test {
 protected:
  // The move counter and the avatar hook are static and outlive a test. Without the reset, which
  // moves are shown would depend on the tests that ran before.
  void SetUp() override {
    GlobalParams.shareOverlayOff = 0;
    Sharewindow_DesktopPointer::avatarChangeCount = [this](int) { return avatarCount; };
    Sharewindow_DesktopPointer::st_resetMoveCounter();
  }
  void TearDown() override {
    Sharewindow_DesktopPointer::st_cleanUp();
    Sharewindow_DesktopPointer::avatarChangeCount = nullptr;
    GlobalParams.shareOverlayOff = 0;
  }
  // A position from a share thread, then the GUI thread's turn.
  static void FromShareThread(int x, int y, int index) {
    // The call from another thread only queues the position. Joining first makes sure it is in the
    // queue when processEvents runs, so the window has its new state on return.
    std::thread share([=] { Sharewindow_DesktopPointer::st_updateReceiverPointer(x, y, index); });
    share.join();
    QCoreApplication::processEvents();
  }
  // The avatar version that the hook reports for every participant; raising it stands for a new
  // picture.
  int avatarCount = 1;
};

TEST_F(DesktopPointerTest, OfEveryFourMovesTheFirstTwoAreShown) {
  Sharewindow_DesktopPointer::st_createInstance(3);
  Sharewindow_DesktopPointer *window = Sharewindow_DesktopPointer::pointer(3);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->isVisible());
  const struct {
    QPoint to;
    // Moves 3 and 4 are dropped, so the window stays at (20, 20); move 5 starts the next group of
    // four and is shown again.
    QPoint shownAt;
  } moves[] = {{{10, 10}, {10, 10}}, {{20, 20}, {20, 20}}, {{30, 30}, {20, 20}},
               {{40, 40}, {20, 20}}, {{50, 50}, {50, 50}}, {{60, 60}, {60, 60}}};
  int n = 0;
  for (const auto &m : moves) {
    SCOPED_TRACE(++n);
    FromShareThread(m.to.x(), m.to.y(), 3);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->pos(), m.shownAt);
  }
  FromShareThread(-1, -1, 3);  // hidden whatever the counter
  EXPECT_FALSE(window->isVisible());
  // A dropped move does not bring a hidden window back either.
  FromShareThread(70, 70, 3);  // 7th: dropped
  EXPECT_FALSE(window->isVisible());
}

TEST_F(DesktopPointerTest, IndicesOutsideTheTableAndOverlayOffAreIgnored) {
  // The table takes indices 0 to 15: 16 is the first one past its end, and 15 below is the last
  // that gets a window.
  for (int index : {16, 17, -1, 1000}) {
    Sharewindow_DesktopPointer::st_createInstance(index);
    EXPECT_EQ(Sharewindow_DesktopPointer::pointer(index), nullptr);
    FromShareThread(5, 5, index);
  }
  Sharewindow_DesktopPointer::st_createInstance(15);
  ASSERT_NE(Sharewindow_DesktopPointer::pointer(15), nullptr);
  // Switching the overlay off leaves the existing window in place; positions are ignored until the
  // flag is cleared, and the next one shows it.
  GlobalParams.shareOverlayOff = 1;
  FromShareThread(5, 5, 15);
  EXPECT_FALSE(Sharewindow_DesktopPointer::pointer(15)->isVisible());
  GlobalParams.shareOverlayOff = 0;
  FromShareThread(5, 5, 15);
  EXPECT_TRUE(Sharewindow_DesktopPointer::pointer(15)->isVisible());
}

TEST_F(DesktopPointerTest, ANewAvatarReplacesTheWindowTheSameOneKeepsIt) {
  Sharewindow_DesktopPointer::st_createInstance(0);
  // A QPointer, so that the test can tell a window that was deleted from one that was merely
  // replaced in the table.
  QPointer<Sharewindow_DesktopPointer> first = Sharewindow_DesktopPointer::pointer(0);
  Sharewindow_DesktopPointer::st_createInstance(0);
  EXPECT_EQ(Sharewindow_DesktopPointer::pointer(0), first.data());
  avatarCount = 2;
  Sharewindow_DesktopPointer::st_createInstance(0);
  // The old window is gone on return, without a turn of the event loop.
  EXPECT_TRUE(first.isNull());
  ASSERT_NE(Sharewindow_DesktopPointer::pointer(0), nullptr);
  EXPECT_EQ(Sharewindow_DesktopPointer::pointer(0)->avatarVersion(), 2);
  EXPECT_FALSE(Sharewindow_DesktopPointer::pointer(0)->isVisible());
  // A position still queued for a window that went meanwhile reaches nobody.
  std::thread share([] { Sharewindow_DesktopPointer::st_updateReceiverPointer(9, 9, 0); });
  share.join();
  // The order matters: the position is already queued when the window is removed, and only then do
  // events run. Delivery has to cope with the missing window and must not create one.
  Sharewindow_DesktopPointer::st_cleanUp();
  QCoreApplication::processEvents();
  EXPECT_EQ(Sharewindow_DesktopPointer::pointer(0), nullptr);
}

}  // namespace
