// The share viewer on a real X display (Xvfb 1440x900 with openbox, which frames windows):
// a fake share source hands it frames; what is checked is where the window goes (Qt's
// client geometry), how it follows the user's resizing and the browser lock, and what it
// sends to the sharer under remote control.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "GuiTestSupport.h"
#include "app/GlobalParams.h"
#include "app/MessageTypes.h"
#include "gui/AnnotationLayer.h"
#include "gui/Sharewindow.h"
#include "gui/myPushButton.h"
#include "gui/oxGui.h"
#include "vuda/internal/engine_clock.h"

namespace {

using Sent = std::tuple<int, int, int>;  // kind, x, y

// The share module's side: one frame status at a time, and a record of what the viewer asks.
struct FakeShare {
  SharewindowFrame next;
  std::vector<uint32_t> pixels;
  int queries = 0;
  int cleared = 0;
  std::vector<unsigned char *> clearedPixels;
  std::vector<unsigned char *> freed;
  std::vector<QSize> captureSizes;
  std::vector<Sent> sent;
  std::vector<int> racRequests;
  std::vector<annotations_t> annotations;
  std::vector<std::pair<int, int>> posted;  // message, int payload

  void install() {
    SharewindowServices &s = Sharewindow_Services();
    s.getFrameStatus = [this](void *, SharewindowFrame *frame) {
      ++queries;
      *frame = next;
      next = SharewindowFrame();
      return true;
    };
    s.clearFrameStatus = [this](void *, unsigned char *drawn) {
      ++cleared;
      clearedPixels.push_back(drawn);
    };
    s.setCaptureMode = [this](void *, int, int w, int h) { captureSizes.emplace_back(w, h); };
    s.freeSnapshot = [this](unsigned char *p) { freed.push_back(p); };
    s.racSend = [this](int kind, int x, int y) {
      sent.emplace_back(kind, x, y);
      return 0;
    };
    s.requestRAC = [this](int start) {
      racRequests.push_back(start);
      return 0;
    };
    s.sendAnnotation = [this](annotations_t *record) { annotations.push_back(*record); };
    s.postToCallSM = [this](int message, const void *payload, int length, bool) {
      int value = 0;
      if (payload != nullptr && length == int(sizeof value)) std::memcpy(&value, payload, sizeof value);
      posted.emplace_back(message, value);
    };
  }
};

class SharewindowOnX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs an X display (run under xvfb-run)";
    // The window manager starts beside the program: a window mapped before it runs may stay
    // unmanaged, so a fresh one is tried until one is framed.
    bool framed = false;
    for (int attempt = 0; attempt < 15 && !framed; ++attempt) {
      QWidget probe;
      probe.resize(100, 100);
      probe.show();
      framed = WaitFor([&] { return probe.frameGeometry() != probe.geometry(); }, 1000);
    }
    ASSERT_TRUE(framed) << "no decorating window manager";
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1440, 900));
  }

  void SetUp() override {
    GlobalParams_Clear();
    GlobalParams.shareRemoteCaps = 3;  // pointers and drawings
    GlobalParams.wideHeight = 360;
    gui = std::make_unique<oxGui>();  // the key-code tables
    share.install();
    viewer = new Sharewindow_Mainwindow;
    viewer->hide();
  }
  void TearDown() override {
    delete viewer.data();
    Sharewindow_Services() = {};
    gui.reset();
    EngineClock_UseSystem();
    GlobalParams_Clear();
  }

  // One frame-update signal with `status`; the source and the drawn picture have the same size.
  void deliver(int status, QSize size) {
    share.pixels.assign(size_t(size.width()) * size_t(size.height()), 0xFF204060u);
    share.next.status = status;
    share.next.sourceWidth = size.width();
    share.next.sourceHeight = size.height();
    share.next.pixels = reinterpret_cast<unsigned char *>(share.pixels.data());
    share.next.width = size.width();
    share.next.height = size.height();
    const int before = share.cleared;
    std::thread shareThread([] { Sharewindow_Mainwindow::st_updateFrame(reinterpret_cast<void *>(7)); });
    shareThread.join();
    ASSERT_TRUE(WaitFor([&] { return share.cleared > before; }));
  }
  // The window's frame top-left and client size, once the window system agrees.
  bool placedAt(QPoint pos, QSize size, int ms = 5000) {
    return WaitFor([&] { return viewer->isVisible() && viewer->pos() == pos && viewer->geometry().size() == size; },
                   ms);
  }
  bool settled() {
    return WaitFor([&] { return !viewer->findChild<QTimer *>()->isActive(); });
  }

  std::unique_ptr<oxGui> gui;
  FakeShare share;
  QPointer<Sharewindow_Mainwindow> viewer;
};

TEST_F(SharewindowOnX, FirstFramePlacesTheViewerAtTheRightEdgeCentredBelowTheBand) {
  const struct {
    int status;
    QSize source;
    QRect window;  // frame top-left, client size
    QSize picture;  // the area the picture is shown in, centred
  } cases[] = {
      // Scaled into (1440 - 120) x (900 - 120) keeping the ratio; right edge 10 inside.
      {1, {1920, 1080}, {110, 89, 1320, 743}, {1320, 743}},
      // The minimum 120 x 40 keeps the ratio; the picture keeps its own size.
      {1, {100, 20}, {1230, 440, 200, 40}, {100, 20}},
      {1, {60, 60}, {1310, 400, 120, 120}, {60, 60}},
      // A picture loaded here opens at half its size.
      {2, {1600, 1200}, {630, 160, 800, 600}, {800, 600}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source.width());
    deliver(c.status, c.source);
    EXPECT_TRUE(placedAt(c.window.topLeft(), c.window.size()))
        << viewer->pos().x() << "," << viewer->pos().y() << " " << viewer->width() << "x" << viewer->height();
    EXPECT_EQ(viewer->context()->videoMode, Sharewindow_VideoMode_Fit);
    EXPECT_EQ(viewer->scrollArea()->geometry(),
              QRect(QPoint((c.window.width() - c.picture.width()) / 2, (c.window.height() - c.picture.height()) / 2),
                    c.picture));
    ASSERT_FALSE(share.captureSizes.empty());
    EXPECT_EQ(share.captureSizes.back(), c.picture);
    deliver(3, {0, 0});
    EXPECT_TRUE(WaitFor([&] { return !viewer->isVisible(); }));
    EXPECT_EQ(viewer->context()->videoMode, Sharewindow_VideoMode_None);
    EXPECT_EQ(viewer->button()->getState(), 1);
  }
}

TEST_F(SharewindowOnX, OwnResizesAreNotTheUsersAndTheUsersSizeSurvivesFrameChanges) {
  deliver(1, {1920, 1080});
  ASSERT_TRUE(placedAt({110, 89}, {1320, 743}));
  ASSERT_TRUE(settled());
  EXPECT_EQ(viewer->context()->userResized, 0);
  // Its own placement taken for the user's would keep 1320 x 743 as the box.
  deliver(4, {100, 20});
  ASSERT_TRUE(placedAt({110, 89}, {200, 40})) << viewer->width() << "x" << viewer->height();
  deliver(4, {1920, 1080});
  ASSERT_TRUE(placedAt({110, 89}, {1320, 743}))
      << viewer->x() << "," << viewer->y() << " " << viewer->width() << "x" << viewer->height();
  ASSERT_TRUE(settled());

  // The user drags the right edge: the height follows the frame's ratio.
  viewer->windowHandle()->resize(QSize(800, 743));
  ASSERT_TRUE(WaitFor([&] { return viewer->geometry().size() == QSize(800, 450); }))
      << viewer->width() << "x" << viewer->height();
  ASSERT_TRUE(settled());
  EXPECT_EQ(viewer->context()->userResized, 1);
  EXPECT_EQ(viewer->context()->userRect.size(), QSize(800, 450));
  // Later frames fit the user's box, where the window is.
  deliver(4, {1000, 1000});
  EXPECT_TRUE(placedAt({110, 89}, {450, 450})) << viewer->width() << "x" << viewer->height();
  // Actual size keeps the user's size too (within the frame's).
  viewer->sl_changeVideoMode();
  EXPECT_EQ(viewer->button()->getState(), 1);
  EXPECT_TRUE(placedAt({110, 89}, {800, 450})) << viewer->width() << "x" << viewer->height();
}

TEST_F(SharewindowOnX, ActualSizeOfALargeFrameTakesTheScreenLessTheMargin) {
  deliver(1, {1920, 1080});
  ASSERT_TRUE(placedAt({110, 89}, {1320, 743}));
  viewer->sl_changeVideoMode();
  EXPECT_EQ(viewer->context()->videoMode, Sharewindow_VideoMode_Actual);
  EXPECT_TRUE(placedAt({110, 89}, {1320, 780})) << viewer->width() << "x" << viewer->height();
  // The picture pans within the area, its top-left between (area - picture) and -1.
  Sharewindow_VideoScrollArea *area = viewer->scrollArea();
  area->moveVideo(QPoint(5000, 5000));
  const QSize room = area->viewport()->size() - viewer->video()->size();
  EXPECT_EQ(viewer->video()->pos(), QPoint(room.width(), room.height()));
  area->moveVideo(QPoint(-5000, -5000));
  EXPECT_EQ(viewer->video()->pos(), QPoint(-1, -1));
}

TEST_F(SharewindowOnX, LockModesKeepItHiddenOrCentreItInTheBrowser) {
  // 2: laid out, but the page shows the picture elsewhere.
  GlobalParams.lockMode = 2;
  deliver(1, {1920, 1080});
  EXPECT_TRUE(WaitFor([&] { return viewer->geometry().size() == QSize(1320, 743); }));
  EXPECT_FALSE(viewer->isVisible());

  // 3 with a browser lock: frameless, on top, centred in the lock area at the locked size;
  // the call window hides and comes back at the stop.
  deliver(3, {0, 0});
  GlobalParams.lockMode = 3;
  GlobalParams.lockedWindowId = 0x400001;
  GlobalParams.showCallWindow = 1;
  const int32_t area[4] = {100, 50, 800, 600};
  std::memcpy(GlobalParams.lockedWindowRect, area, sizeof area);
  GlobalParams.lockOffset[0] = 20;
  GlobalParams.lockOffset[1] = 30;
  share.posted.clear();
  deliver(1, {1920, 1080});
  EXPECT_TRUE(placedAt({120, 155}, {800, 450})) << viewer->x() << "," << viewer->y() << " " << viewer->width();
  EXPECT_TRUE(viewer->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(viewer->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(GlobalParams.lockedWindowSize[0], 800);
  EXPECT_EQ(GlobalParams.lockedWindowSize[1], 450);
  EXPECT_EQ(share.posted, (std::vector<std::pair<int, int>>{{MSG_OXGUI_SHOWHIDECALLWINDOW, 0}}));
  // The browser moved.
  viewer->updateLockedSizeAndPos(200, 100);
  EXPECT_TRUE(placedAt({300, 225}, {800, 450}));
  deliver(3, {0, 0});
  EXPECT_FALSE(viewer->isVisible());
  EXPECT_EQ(share.posted.back(), std::make_pair(int(MSG_OXGUI_SHOWHIDECALLWINDOW), 1));

  // 3 without a browser: at the call window's place, wideHeight high.
  GlobalParams.lockedWindowId = 0;
  CallwindowPos = QPoint(40, 40);
  deliver(1, {1920, 1080});
  EXPECT_TRUE(placedAt({40, 40}, {640, 360})) << viewer->x() << "," << viewer->y() << " " << viewer->width();
  EXPECT_FALSE(viewer->windowFlags() & Qt::FramelessWindowHint);
}

TEST_F(SharewindowOnX, PeerAnnotationsAreCopiedAndAFrameSizeChangeClearsThem) {
  deliver(1, {640, 360});
  ASSERT_TRUE(placedAt({790, 280}, {640, 360}));
  AnnotationScene *scene = viewer->video()->scene();
  ASSERT_NE(scene, nullptr);
  // A peer's text item; the caller frees its record and text at once.
  {
    annotations_t record{};
    record.source = 2;
    record.itemId = 5;
    record.flags = ANNOTATION_TEXT | ANNOTATION_POSITION | ANNOTATION_COLOUR;
    record.x = record.y = record.boxX = record.boxY = 500;
    record.text = strdup("look here");
    record.scale = 2;
    record.colour = 0xFF0000;
    std::thread control([&] { Sharewindow_Mainwindow::st_updateDrawingPainter(&record); });
    control.join();
    std::memset(record.text, 'X', std::strlen(record.text));
    std::free(record.text);
  }
  ASSERT_TRUE(WaitFor([&] { return !scene->items().isEmpty(); }));
  // Dropped while the page turned the overlay off.
  GlobalParams.shareOverlayOff = 1;
  annotations_t ignored{};
  ignored.source = 3;
  ignored.itemId = 6;
  ignored.flags = ANNOTATION_TEXT | ANNOTATION_POSITION;
  Sharewindow_Mainwindow::st_updateDrawingPainter(&ignored);
  GlobalParams.shareOverlayOff = 0;

  share.annotations.clear();
  deliver(4, {800, 600});
  EXPECT_TRUE(WaitFor([&] { return scene->items().isEmpty(); }));
  ASSERT_EQ(share.annotations.size(), 1u);
  EXPECT_EQ(share.annotations[0].itemId, ANNOTATION_ITEM_ALL);
  EXPECT_EQ(share.annotations[0].flags, ANNOTATION_DELETE);
  // The same size again clears nothing more.
  deliver(4, {800, 600});
  EXPECT_EQ(share.annotations.size(), 1u);
}

TEST_F(SharewindowOnX, SnapshotStatusesFreeTheSharersCopy) {
  deliver(1, {320, 200});
  // 6 without a pending snapshot: the copy is freed all the same, and only once.
  deliver(6, {320, 200});
  ASSERT_EQ(share.freed.size(), 1u);
  EXPECT_EQ(share.freed[0], reinterpret_cast<unsigned char *>(share.pixels.data()));
  EXPECT_EQ(share.clearedPixels.back(), nullptr);
  // A second request while one is pending is ignored.
  int saves = 0;
  Sharewindow_Services().saveFrame = [&](void *) { ++saves; };
  viewer->sl_save(4, QStringLiteral("x"));
  viewer->sl_save(5, QStringLiteral("y"));
  EXPECT_EQ(saves, 1);
}

// Remote-control input: positions in thousandths of the picture, moves at most one per
// 41 ms of the engine's clock, wheel notches, and keys as PC key codes.
TEST_F(SharewindowOnX, RemoteControlSendsTheMouseWheelAndKeys) {
  deliver(1, {1000, 500});
  ASSERT_TRUE(placedAt({430, 210}, {1000, 500}));
  Sharewindow_Video *picture = viewer->video();
  ASSERT_EQ(picture->size(), QSize(1000, 500));

  auto mouse = [&](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, at, picture->mapToGlobal(at.toPoint()), button, held, Qt::NoModifier);
    QApplication::sendEvent(picture, &e);
    return e.isAccepted();
  };
  auto key = [&](QEvent::Type type, int qtKey, Qt::KeyboardModifiers mods, quint32 scanCode, const QString &text) {
    QKeyEvent e(type, qtKey, mods, scanCode, 0, 0, text);
    QApplication::sendEvent(picture, &e);
  };

  // Without control nothing goes out.
  mouse(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_TRUE(share.sent.empty());

  viewer->sl_controlRAC(1);
  EngineClock_SetMs(100000);
  viewer->sl_statusRAC(1);
  viewer->sl_controlRAC(1);  // already in control: nothing asked
  EXPECT_EQ(share.racRequests, std::vector<int>{1});
  EXPECT_EQ(picture->cursor().shape(), Qt::ArrowCursor);

  EXPECT_TRUE(mouse(QEvent::MouseButtonPress, {250.4, 100.6}, Qt::LeftButton, Qt::LeftButton));
  EngineClock_SetMs(100040);
  EXPECT_TRUE(mouse(QEvent::MouseMove, {300, 300}, Qt::NoButton, Qt::LeftButton));  // 40 ms: dropped
  EngineClock_SetMs(100041);
  mouse(QEvent::MouseMove, {500, 250}, Qt::NoButton, Qt::LeftButton);
  EngineClock_SetMs(100082);
  mouse(QEvent::MouseMove, {999, 499}, Qt::NoButton, Qt::LeftButton | Qt::RightButton);  // both: as buttons
  EngineClock_SetMs(100123);
  mouse(QEvent::MouseMove, {0, 0}, Qt::NoButton, Qt::RightButton);
  mouse(QEvent::MouseButtonRelease, {0, 0}, Qt::RightButton, Qt::NoButton);
  EngineClock_SetMs(100124);
  mouse(QEvent::MouseMove, {1, 1}, Qt::NoButton, Qt::NoButton);  // 1 ms after the last sent move
  {
    QWheelEvent back(QPointF(10, 10), QPointF(picture->mapToGlobal(QPoint(10, 10))), QPoint(), QPoint(0, -120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(picture, &back);
  }

  key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, KEY_A + 8, QStringLiteral("a"));
  key(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, KEY_A + 8, QStringLiteral("a"));
  key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, KEY_ENTER + 8, QStringLiteral("\r"));
  key(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, KEY_ENTER + 8, QStringLiteral("\r"));
  // A modifier key's own event reports its bit as it is after the event (QKeyEvent flips it).
  key(QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier, 37, QString());
  key(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, KEY_A + 8, QStringLiteral("\x01"));
  // A press of another special key releases the pending one first.
  key(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, KEY_C + 8, QStringLiteral("\x03"));
  key(QEvent::KeyRelease, Qt::Key_C, Qt::ControlModifier, KEY_C + 8, QStringLiteral("\x03"));
  key(QEvent::KeyRelease, Qt::Key_A, Qt::ControlModifier, KEY_A + 8, QStringLiteral("\x01"));
  key(QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier, 37, QString());
  // "+" is special, but the tables give the "=" key no code: nothing goes out.
  key(QEvent::KeyPress, Qt::Key_Plus, Qt::ShiftModifier, KEY_EQUAL + 8, QStringLiteral("+"));
  key(QEvent::KeyRelease, Qt::Key_Plus, Qt::ShiftModifier, KEY_EQUAL + 8, QStringLiteral("+"));
  // Codes outside the tables (a keysym, or none) give no key code rather than a read past them.
  key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, 0xff0d, QStringLiteral("\r"));
  key(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, 0xff0d, QStringLiteral("b"));
  key(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, 0, QStringLiteral("b"));

  const std::vector<Sent> want = {
      {11, 250, 202},  // (250, 101) of 1000 x 500
      {11, 500, 500},
      {11, 999, 998},
      {12, 0, 0},
      {0, 0, 0},  // the buttons after the release
      {13, -120, 0},
      {6, 'a', 0x41},
      {7, 'a', 0x41},
      {6, 0, 0x0D},
      {7, 0, 0x0D},
      {6, 0, 0x400 | 17},
      {6, 0, 0x400 | 0x41},
      {7, 0, 0x400 | 0x41},
      {6, 0, 0x400 | 0x43},
      {7, 0, 0x400 | 0x43},
      {7, 0, 0x400 | 0x41},
      {7, 0, 17},
      {6, 'b', 0},
      {6, 'b', 0},
  };
  EXPECT_EQ(share.sent, want);

  // Control ends: annotations come back, the input stays here.
  share.sent.clear();
  viewer->sl_statusRAC(0);
  mouse(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
  key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, KEY_A + 8, QStringLiteral("a"));
  EXPECT_TRUE(share.sent.empty());
}

}  // namespace
