// The window geometry as start-up sets it, on a real X display with openbox: the screen at
// the origin, and the locked browser window read (and followed) through the window list.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <memory>
#include <string>

#include "GuiTestSupport.h"
#include "app/CallGuiLink.h"
#include "app/GlobalParams.h"
#include "gui/VideoInformation.h"
#include "media/OxShare.h"
#include "platform/ScreenCapture.h"
#include "platform/ScreenX11.h"

namespace {

class StartupGeometryOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs an X display (run under xvfb-run)";
    std::string error;
    ASSERT_TRUE(platform::UseX11Desktop(&error)) << error;
    GlobalParams_Clear();
    VideoInformation::ResetForTest();
  }
  void TearDown() override {
    GlobalParams.lockedWindowId = 0;
    VideoInformation::windowBoundsReader = nullptr;
    VideoInformation::ResetForTest();
    platform::ScreenBackends::useSynthetic();
  }
  static bool Bounds(uint64_t window, OxShareRect &r) { return OxShareUtil_GetWindowSize(window, &r) == 0; }
};

// Before any call window: a wide window's height is a share of this screen, not the
// stored default.
TEST_F(StartupGeometryOnX, TheScreenAtTheOriginSizesTheGeometry) {
  GlobalParams.wideHeight = 360;
  CallGuiLink_InstallScreenGeometry();
  QScreen *origin = QGuiApplication::screenAt(QPoint(0, 0));
  ASSERT_NE(origin, nullptr);
  EXPECT_EQ(VideoInformation::Screen(), origin);
  const QRect area = origin->availableGeometry();
  EXPECT_EQ(VideoInformation::computeWideHeight(50), area.height() / 2);
  EXPECT_EQ(VideoInformation::computeXOffset(400, 50), (area.width() - 400) / 2);
}

// The page locks the call window on a browser window: its offsets come from that window's
// bounds, and the poll follows the window when the user moves it.
TEST_F(StartupGeometryOnX, TheLockedBrowserWindowIsReadAndFollowed) {
  CallGuiLink_InstallScreenGeometry();
  // A fresh window is tried until the window manager framed it (it starts beside us).
  std::unique_ptr<QWidget> browser;
  bool framed = false;
  for (int attempt = 0; attempt < 15 && !framed; ++attempt) {
    browser = std::make_unique<QWidget>();
    browser->setWindowTitle("browser");
    browser->setGeometry(200, 150, 800, 600);
    browser->show();
    framed = WaitFor([&] { return browser->frameGeometry() != browser->geometry(); }, 1000);
  }
  ASSERT_TRUE(framed) << "no reparenting window manager";
  const uint64_t number = uint64_t(browser->winId());
  OxShareRect at{};
  ASSERT_TRUE(WaitFor([&] { return Bounds(number, at) && at.height == 600; })) << "the window is not listed";

  GlobalParams.lockedWindowId = number;
  EXPECT_EQ(VideoInformation::computeBrowserOffsets(450), 1);
  EXPECT_EQ(GlobalParams.lockOffset[1], 150);
  int x = -1, y = -1;
  EXPECT_EQ(VideoInformation::pollBrowserRect(x, y), 1);
  EXPECT_EQ(x, int(at.x));
  EXPECT_EQ(y, int(at.y) + 150);
  EXPECT_EQ(VideoInformation::pollBrowserRect(x, y), 0);  // it has not moved

  browser->move(browser->pos() + QPoint(120, 70));
  OxShareRect moved{};
  ASSERT_TRUE(WaitFor([&] { return Bounds(number, moved) && moved.x != at.x && moved.y != at.y; }));
  EXPECT_EQ(VideoInformation::pollBrowserRect(x, y), 1);
  EXPECT_EQ(x, int(moved.x));
  EXPECT_EQ(y, int(moved.y) + 150);
  EXPECT_EQ(moved.x - at.x, 120);
  EXPECT_EQ(moved.y - at.y, 70);

  // A window that is gone cannot be read: no offsets, and the poll leaves x and y alone.
  browser.reset();
  ASSERT_TRUE(WaitFor([&] { return !Bounds(number, moved); }));
  EXPECT_EQ(VideoInformation::computeBrowserOffsets(450), -1);
  EXPECT_EQ(VideoInformation::pollBrowserRect(x, y), 0);
}

}  // namespace
