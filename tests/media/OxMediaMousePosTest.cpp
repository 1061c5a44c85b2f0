// The mouse position of the camera layer's plain entries, on an X server of its own
// (xvfb-run): the pointer moved with XTest reads back in global coordinates with the origin
// at the bottom left; a machine without a display reads 0, 0.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "media/OxMediaCamera.h"
#include "platform/ScreenCapture.h"
#include "platform/ScreenX11.h"

// Last: Xlib's macros (Status, None ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

TEST(MousePosition, WithoutADisplayIsTheOrigin) {
  auto none = std::make_shared<platform::NoDesktop>();
  platform::ScreenBackends::set(none, none, none);
  int x = 7, y = 7;
  EXPECT_EQ(OxMedia_GetMousePos(&x, &y), 0);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(OxMedia_GetMousePos(nullptr, nullptr), 0);
  platform::ScreenBackends::useSynthetic();
}

TEST(MousePosition, FollowsThePointerMovedWithXTest) {
  ::Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no DISPLAY (runs under xvfb-run)";
  int event = 0, error = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(d, &event, &error, &major, &minor));
  std::string why;
  ASSERT_TRUE(platform::UseX11Desktop(&why)) << why;
  const int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
  struct Case {
    const char *name;
    int x, y;  // X's root coordinates, origin at the top left
  };
  const Case cases[] = {
      {"top left corner", 0, 0},
      {"bottom left corner", 0, height - 1},
      {"bottom right corner", width - 1, height - 1},
      {"inside", 321, 123},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XTestFakeMotionEvent(d, -1, c.x, c.y, CurrentTime);
    XSync(d, False);
    int x = -1, y = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (OxMedia_GetMousePos(&x, &y) == 0 && (x != c.x || y != height - c.y) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, height - c.y);
  }
  platform::ScreenBackends::useSynthetic();
  XCloseDisplay(d);
}

}  // namespace
