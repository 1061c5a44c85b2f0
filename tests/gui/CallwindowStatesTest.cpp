/*
 * Checks how a session state code changes the call window's size, background, tiles, frame and
 * position. The fixture clears the shared GlobalParams and VideoInformation around each test,
 * since the window both reads and writes such globals. A test sets its globals, builds the window
 * with make(), sends a state through setDataContext and compares the result. Settings that count
 * at construction, such as the browser lock, must be in place before make().
 */
#include "gui/CallwindowStates.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QResizeEvent>
#include <QTimer>
#include <QScreen>

#include "GuiTestSupport.h"
#include "app/GlobalParams.h"
#include "gui/Callwindow.h"
#include "gui/CallwindowVideo.h"
#include "gui/VideoInformation.h"

namespace {

// A widget that was never shown also reports isHidden(), and show() sets the attribute as well, so
// only both together mean that somebody called hide() on it.
bool ExplicitlyHidden(const QWidget *w) { return w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide); }

class CallwindowStatesTest : public ::testing::Test {
 protected:
  // Both position entries at -1 mean unset, so a state leaves the window where it is unless a test
  // sets both.
  void SetUp() override {
    GlobalParams_Clear();
    GlobalParams.wideHeight = 360;
    GlobalParams.defaultWindowPosition[0] = GlobalParams.defaultWindowPosition[1] = -1;
    VideoInformation::ResetForTest();
  }
  void TearDown() override {
    // Deleting null does nothing, so a test may delete its window early as long as it also resets
    // the pointer.
    delete window;
    GlobalParams_Clear();
    VideoInformation::ResetForTest();
  }
  Callwindow *make() {
    // The old pointer is overwritten without a delete, so a loop has to delete its window before
    // calling this again.
    window = new Callwindow(nullptr, nullptr);
    return window;
  }
  Callwindow *window = nullptr;
};

// Not locked, no known source: thumbnail base 180, wide base = wideHeight (360).
TEST_F(CallwindowStatesTest, StateCodesSelectTheirLayoutOrNothing) {
  struct Case {
    int code;
    bool applied;
    QSize size;  // when applied
  } cases[] = {
      {0x2006, true, {320, 180}},  {0x2106, true, {320, 180}},  {0x2206, true, {320, 180}},
      {0x2306, true, {320, 180}},  {0x4006, true, {640, 360}},  {0x4106, true, {640, 360}},
      {0x4206, true, {640, 360}},  {0x4306, true, {640, 360}},  {0x2506, true, {402, 180}},
      {0x2606, true, {402, 180}},  {0x2706, true, {402, 180}},  {0x4506, true, {802, 360}},
      {0x4606, true, {802, 360}},  {0x4706, true, {802, 360}},
      {0x12306, true, {320, 180}},      // only the low 16 bits count
      {0x4002306, true, {320, 180}},    // the sharing bit is no part of the code
      {0x2406, false, {}},  {0x2000, false, {}},  {0x2107, false, {}},  {0x6106, false, {}},
      {0x0106, false, {}},  {0, false, {}},       {-1, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(QString::number(c.code, 16).toStdString());
    make();
    // No row expects 111 x 77, so finding it afterwards shows that the code selected no layout at
    // all.
    window->resize(111, 77);
    QPalette before = window->palette();
    CallwindowAbstractVideo *tile = window->addVideo(0, 1);
    // Shown explicitly first, so an applied state has to hide the tile itself for the check below
    // to pass.
    tile->show();
    window->setDataContext(WindowInfoType_SessionState, {c.code, 0});
    if (c.applied) {
      EXPECT_EQ(window->size(), c.size);
      EXPECT_EQ(window->palette().color(QPalette::Active, QPalette::Window), QColor(62, 62, 62));
      EXPECT_EQ(window->palette().color(QPalette::Inactive, QPalette::Window), QColor(62, 62, 62));
      EXPECT_TRUE(ExplicitlyHidden(tile));
    } else {
      EXPECT_EQ(window->size(), QSize(111, 77));
      EXPECT_EQ(window->palette(), before);
      EXPECT_FALSE(ExplicitlyHidden(tile));
    }
    delete window;
    window = nullptr;
  }
}

TEST_F(CallwindowStatesTest, EveryTileIsHiddenUntilItsNextGeometry) {
  make();
  CallwindowAbstractVideo *tiles[] = {window->addVideo(-2, 1), window->addVideo(0, 1), window->addVideo(1, 0)};
  for (auto *t : tiles) t->show();
  // One state hides tiles of different kinds and also the self view at index -2.
  window->setDataContext(WindowInfoType_SessionState, {0x2706, 0});
  for (auto *t : tiles) EXPECT_TRUE(ExplicitlyHidden(t));
  // The tiles take their geometry after the window, through the same dispatch.
  window->receiver()->sl_setDataContext(WindowInfoType_ParticipantSpeaker, {1, QPoint(10, 20), QSize(80, 45)});
  EXPECT_FALSE(ExplicitlyHidden(tiles[2]));
  EXPECT_EQ(tiles[2]->geometry(), QRect(10, 20, 80, 45));
  EXPECT_TRUE(ExplicitlyHidden(tiles[0]));
  EXPECT_TRUE(ExplicitlyHidden(tiles[1]));
}

TEST_F(CallwindowStatesTest, StatesAreSharedByTheirCodesAndBuiltInOrder) {
  make();
  CallwindowStateEngine *engine = window->stateEngine();
  // Equal pointers mean one state object serves several codes: 0x2006 and 0x2306 share one, while
  // 0x2106 and 0x4106 differ.
  EXPECT_EQ(engine->state(0x2006), engine->state(0x2306));
  EXPECT_EQ(engine->state(0x4706), engine->state(0x4506));
  EXPECT_NE(engine->state(0x2106), engine->state(0x4106));
  EXPECT_EQ(engine->state(0x2406), nullptr);
  const auto &elements = engine->state(0x2506)->elements();
  // Has to stop the test on failure, because the entries are indexed next and their order is part
  // of the check.
  ASSERT_EQ(elements.size(), 3);
  auto *defaults = dynamic_cast<CallwindowStateDefaultAttributes *>(elements[0]);
  ASSERT_NE(defaults, nullptr);
  // Asked for as 0x2506, the shared object still reports 0x2706, the code it was built for.
  EXPECT_EQ(defaults->builtFor(), 0x2706);
  EXPECT_NE(dynamic_cast<CallwindowBackgroundElements *>(elements[1]), nullptr);
  EXPECT_NE(dynamic_cast<CallwindowStateHideAllElements *>(elements[2]), nullptr);
}

TEST_F(CallwindowStatesTest, AStateResizeIsNotAUserResize) {
  make();
  GlobalParams.wideHeight = 360;
  window->setDataContext(WindowInfoType_SessionState, {0x2106, 0});
  // The flag is set for the resize the state made; it is cleared by the first resize event
  // (offscreen, a hidden window gets it now).
  QResizeEvent stateResize(QSize(320, 180), QSize(111, 77));
  // Set by hand so that the event sent next counts as the state's own. Taken as a user's, 320 x
  // 180 without a floor tile would store the smaller side, 180, instead of leaving 360.
  window->setProgrammaticResize(1);
  QApplication::sendEvent(window, &stateResize);
  EXPECT_EQ(GlobalParams.wideHeight, 360);
  EXPECT_EQ(window->programmaticResize(), 0);
  // Shown, the window system confirms the size the state asked for: still not the user's.
  window->show();
  ASSERT_TRUE(WaitFor([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }));
  EXPECT_EQ(window->size(), QSize(320, 180));
  EXPECT_EQ(GlobalParams.wideHeight, 360);
  // The smaller side is 60, which is raised to the minimum of 90.
  ASSERT_TRUE(UserResize(window, QSize(80, 60)));
  EXPECT_EQ(GlobalParams.wideHeight, 90);
}

TEST_F(CallwindowStatesTest, LockedWindowIsCentredInThePageAreaAndLosesItsFrame) {
  GlobalParams.lockedWindowId = 77;
  GlobalParams.lockedWindowRect[0] = 100;
  GlobalParams.lockedWindowRect[1] = 50;
  GlobalParams.lockedWindowRect[2] = 800;
  GlobalParams.lockedWindowRect[3] = 600;
  // Built after the lock values are set, because the missing frame and the running poll are
  // checked before any datum arrives.
  make();
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  ASSERT_NE(window->lockPollTimer(), nullptr);
  EXPECT_EQ(window->lockPollTimer()->interval(), 100);
  // Two-party without video in an 800 x 600 area: natural 1280 x 720, base 450.
  window->setDataContext(WindowInfoType_SessionState, {0x2006, 0});
  // The full width of 800 gives 800 * 720 / 1280 = 450, which fits into the 600 available.
  EXPECT_EQ(GlobalParams.wideHeight, 450);
  EXPECT_EQ(window->size(), QSize(800, 450));
  // The width fills the area, so x stays 100; y is 50 + 75 = 125.
  EXPECT_EQ(window->pos(), QPoint(100, 50 + (600 - 450) / 2));
  EXPECT_EQ(GlobalParams.lockedWindowSize[0], 800);
  EXPECT_EQ(GlobalParams.lockedWindowSize[1], 450);

  // Leaving the lock: the title bar comes back, without a maximize button; the poll stops.
  GlobalParams.lockedWindowId = 0;
  window->setDataContext(WindowInfoType_RefreshBrowserLock, {0});
  EXPECT_EQ(window->lockPollTimer(), nullptr);
  // Qt hides a widget when its window flags change, so it must be visible beforehand for the last
  // check to mean anything.
  window->show();
  window->setDataContext(WindowInfoType_SessionState, {0x2106, 0});
  const Qt::WindowFlags f = window->windowFlags();
  EXPECT_FALSE(f & Qt::FramelessWindowHint);
  EXPECT_TRUE(f & Qt::WindowTitleHint);
  EXPECT_TRUE(f & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(f & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window->isVisible());  // shown again after the flag change
}

TEST_F(CallwindowStatesTest, DefaultPositionPlacesTheWindowUnlessEitherValueIsUnset) {
  VideoInformation::SetScreen(QGuiApplication::primaryScreen());
  const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  // The values are percentages of the space left over beside the window, so 0 is a real position
  // and only -1 is unset. With 1920 x 1040 available, 50 and 50 give (1920 - 320) / 2 = 800 and
  // (1040 - 180) / 2 = 430.
  struct Case {
    int px, py;
    bool moves;
  } cases[] = {{-1, 50, false}, {50, -1, false}, {50, 50, true}, {0, 100, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.px * 1000 + c.py);
    make();
    window->move(33, 44);
    GlobalParams.defaultWindowPosition[0] = c.px;
    GlobalParams.defaultWindowPosition[1] = c.py;
    GlobalParams.repositionOnce = 1;
    window->setDataContext(WindowInfoType_SessionState, {0x2106, 0});
    if (c.moves) {
      EXPECT_EQ(window->pos(), QPoint((avail.width() - 320) * c.px / 100, (avail.height() - 180) * c.py / 100));
      EXPECT_EQ(GlobalParams.repositionOnce, 0);
    } else {
      EXPECT_EQ(window->pos(), QPoint(33, 44));
      // The request is used up only by a placement, so it stays pending while a value is unset.
      EXPECT_EQ(GlobalParams.repositionOnce, 1);
    }
    delete window;
    window = nullptr;
  }
}

}  // namespace
