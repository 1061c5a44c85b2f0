/*
 * Checks the window level helpers, the foreground check and the file reveal call by reading back
 * levels, flags and recorded paths. The foreground check and the reveal call get their outside
 * world through global hooks in the platform namespace, which the tests replace with lambdas or a
 * synthetic desktop. Those hooks outlive a test, so each test that sets one clears or restores it
 * before its locals go away.
 */
#include "platform/WindowHelpers.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <string>
#include <vector>

#include "platform/ScreenCapture.h"

namespace {

TEST(WindowHelpers, LevelsBecomeStayOnTopFlags) {
  QWidget window;
  QWidget child(&window);
  // Shown first because Qt hides a widget when its window flags change, and the visibility checks
  // below only mean something for a window that was visible.
  window.show();
  struct Step {
    const char *name;
    void (*call)(QWidget *);
    int level;
    bool onTop;
  };
  const Step steps[] = {
      {"stay on top", MacStayOnTop, 25, true},
      {"stay not on top", MacStayNotOnTop, 0, false},
      {"super top", MacSetWindowOnSuperTop, 101, true},
      {"to the front, then normal", MacSetWindowOnTop, 0, false},
  };
  // The steps share one window, so each starts from the level and flag the previous one left. This
  // is how the switch back from on top is covered.
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    s.call(&child);  // a child acts on its window
    EXPECT_EQ(platform::WindowLevel(&window), s.level);
    EXPECT_EQ(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint), s.onTop);
    EXPECT_TRUE(window.isVisible());  // a flag change does not leave the window hidden
  }
  MacSetMiniaturizable(&window);
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_TRUE(window.isVisible());
  MacHideAppIcon();
  EXPECT_EQ(platform::AppIconPolicy(), 2);
  MacShowAppIcon();
  EXPECT_EQ(platform::AppIconPolicy(), 0);
  MacStayOnTop(nullptr);  // no window: nothing
}

// The first window of layer 0 in the list decides. With {25, 5}, {3, 6}, {0, 42} and state 0, the
// first two are skipped and 42 matches, so the result is 1 and the level becomes 3. The level
// moves only when the result differs from the state passed in, otherwise it stays at 9. An
// unreadable list returns the state as it came.
TEST(WindowHelpers, ForegroundCheck) {
  struct Case {
    const char *name;
    bool readable;
    std::vector<platform::ScreenWindow> windows;
    int state;
    int result;
    int level;  // the window's level afterwards (it starts at 9)
  };
  const Case cases[] = {
      {"browser in front, not yet above it", true, {{0, 42}, {0, 7}}, 0, 1, 3},
      {"browser in front, already above", true, {{0, 42}}, 1, 1, 9},
      {"panels of other layers do not count", true, {{25, 5}, {3, 6}, {0, 42}}, 0, 1, 3},
      {"another application in front, was above", true, {{0, 7}, {0, 42}}, 1, 0, 0},
      {"another application in front, was not above", true, {{0, 7}, {0, 42}}, 0, 0, 9},
      {"no normal window on screen", true, {{25, 5}}, 1, 0, 0},
      {"list unreadable: state kept", false, {}, 1, 1, 9},
      {"list unreadable: state kept (0)", false, {}, 0, 0, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    platform::SetWindowLevel(&window, 9);
    // The lambda holds c by reference, which is fine while the loop turn lasts. The hook is
    // replaced in each turn and cleared after the loop.
    platform::screenWindowLister = [&c](std::vector<platform::ScreenWindow> &out) {
      out = c.windows;
      return c.readable;
    };
    EXPECT_EQ(checkForegroundWindow(&window, c.state, 42), c.result);
    EXPECT_EQ(platform::WindowLevel(&window), c.level);
  }
  platform::screenWindowLister = nullptr;
  QWidget window;
  EXPECT_EQ(checkForegroundWindow(&window, 1, 42), 1);  // no lister at all
}

// The program's lister reads the desktop backend: front to back, layers kept.
TEST(WindowHelpers, ForegroundCheckReadsTheDesktopBackend) {
  auto synthetic = platform::ScreenBackends::useSynthetic();
  platform::ScreenWindowInfo panel, browser;
  panel.number = 5, panel.layer = 3;
  // The browser keeps the default layer, which the check counts as the normal one, while the panel
  // in front of it has layer 3 and is skipped.
  browser.number = 42;
  synthetic.desktop->setWindows({panel, browser});
  platform::screenWindowLister = platform::ReadScreenWindows;
  QWidget window;
  EXPECT_EQ(checkForegroundWindow(&window, 0, 42), 1);
  platform::ScreenWindowInfo other;
  other.number = 7;
  // Now window 7 is the first normal one, so the state falls from 1 to 0.
  synthetic.desktop->setWindows({panel, other, browser});
  EXPECT_EQ(checkForegroundWindow(&window, 1, 42), 0);
  platform::screenWindowLister = nullptr;
}

TEST(WindowHelpers, RevealGoesToTheFileRevealer) {
  std::vector<std::string> shown;
  // Saved and put back because the replacement refers to the local vector shown.
  auto saved = platform::fileRevealer;
  platform::fileRevealer = [&](const std::string &path) { shown.push_back(path); };
  MacOpenFinder("/home/u/Pictures/Video1.jpg");
  // A null path must not reach the revealer, so the list below still holds one entry.
  MacOpenFinder(nullptr);
  platform::fileRevealer = saved;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "/home/u/Pictures/Video1.jpg");
}

}  // namespace
