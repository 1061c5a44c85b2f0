// A Qt widget's native window on a real X display with openbox (which reparents each client
// into its frame): the share's window functions name the top-level window that holds it by
// the number the shareable-window list uses.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "media/OxShare.h"
#include "platform/ScreenCapture.h"
#include "platform/ScreenX11.h"

namespace {

class ShareWindowsOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs an X display (run under xvfb-run)";
    std::string error;
    ASSERT_TRUE(platform::UseX11Desktop(&error)) << error;
  }
  void TearDown() override { platform::ScreenBackends::useSynthetic(); }

  static bool Listed(uint64_t window) {
    std::vector<OxShare_Win_t> list(64);
    const int n = OxShare_GetVisibleWindows(list.data(), nullptr, int(list.size()), 0);
    for (int i = 0; i < n; ++i)
      if (list[size_t(i)].window == window) return true;
    return false;
  }
};

TEST_F(ShareWindowsOnX, ANativeViewGivesItsTopLevelWindowsListedNumber) {
  // The window manager starts beside the program: a window mapped before it runs may stay
  // unmanaged, so a fresh one is tried until one is framed.
  std::unique_ptr<QWidget> top;
  QWidget *inner = nullptr;
  QWidget *child = nullptr;
  bool framed = false;
  for (int attempt = 0; attempt < 15 && !framed; ++attempt) {
    top = std::make_unique<QWidget>();
    top->setWindowTitle("holder");
    top->resize(300, 200);
    auto *layout = new QVBoxLayout(top.get());
    inner = new QWidget;
    layout->addWidget(inner);
    child = new QWidget(inner);
    child->resize(50, 50);
    child->setAttribute(Qt::WA_NativeWindow);  // its own X window, inside the top level's
    top->show();
    framed = WaitFor([&] { return top->frameGeometry() != top->geometry(); }, 1000);
  }
  ASSERT_TRUE(framed) << "no reparenting window manager";
  const uint64_t topNumber = uint64_t(top->winId());
  ASSERT_TRUE(WaitFor([&] { return Listed(topNumber); })) << "the top-level window is not in the shareable list";

  const uint64_t childView = uint64_t(child->winId());
  ASSERT_NE(childView, topNumber);
  struct Case {
    const char *name;
    uint64_t view, window;
  } cases[] = {
      {"a native child widget", childView, topNumber},
      {"the top-level window itself", topNumber, topNumber},
      {"no window of this display", 0x1FFFFFFEu, OXSHARE_NO_WINDOW},
      {"no view", 0, OXSHARE_NO_WINDOW},
      {"larger than any X window id", uint64_t(1) << 40 | childView, OXSHARE_NO_WINDOW},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OxShare_NativeWindowInfoForSingleWindow(c.view), c.window);
  }
  // The number is one the share takes.
  std::vector<uint8_t> pixels(176 * 106 * 4);
  int w = 0, h = 0;
  EXPECT_EQ(OxShareSnapshot(OxShare_NativeWindowInfoForSingleWindow(childView), pixels.data(), &w, &h), 0);
  // A hidden window is no longer listed, so nothing holds its child.
  top->hide();
  EXPECT_TRUE(WaitFor([&] { return !Listed(topNumber); }));
  EXPECT_EQ(OxShare_NativeWindowInfoForSingleWindow(childView), OXSHARE_NO_WINDOW);
}

}  // namespace
