// The synthetic desktop, the recording injector and the backend registry.
#include <gtest/gtest.h>

#include <thread>

#include "platform/ScreenCapture.h"

namespace platform {
namespace {

// The layer stays at its default, which ScriptedWindowsMoveShrinkAndVanish expects to read back as
// 0.
ScreenWindowInfo Window(uint64_t number, ScreenRect bounds) {
  ScreenWindowInfo w;
  w.number = number;
  w.name = "window " + std::to_string(number);
  w.owner = "owner";
  w.bounds = bounds;
  return w;
}

// Every pixel of a picture is the window's pattern at its point (scale pixels a point).
void ExpectWindowPattern(const ScreenImage &image, uint64_t window, int scale) {
  // Samples every 7th row and 5th column. Integer division maps pixels to points: at scale 2,
  // pixel (5,7) belongs to point (2,3). An empty picture passes without a check, so callers
  // compare the size as well.
  for (int y = 0; y < image.height; y += 7)
    for (int x = 0; x < image.width; x += 5)
      ASSERT_EQ(image.argb(x, y), SyntheticWindowPixel(window, x / scale, y / scale)) << x << "," << y;
}

TEST(SyntheticDesktop, PicturesMatchTheBoundsAtEitherScale) {
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    SyntheticDesktop desktop;
    desktop.setDisplay(64, 48, scale);
    // Bounds are in points: 30 by 12 must give a picture of 30x12 pixels at scale 1 and 60x24 at
    // scale 2.
    desktop.setWindows({Window(7, {10, 20, 30, 12})});

    ScreenRect display;
    ASSERT_TRUE(desktop.mainDisplayBounds(&display));
    EXPECT_EQ(display, (ScreenRect{0, 0, 64, 48}));
    ScreenImage image;
    ASSERT_TRUE(desktop.captureDisplay(&image));
    EXPECT_EQ(image.width, 64 * scale);
    EXPECT_EQ(image.height, 48 * scale);
    // Only a lower bound at four bytes a pixel, so rows may carry padding.
    EXPECT_GE(image.stride, image.width * 4);
    // The first pixel of the last point: (126,94) at scale 2 is point (63,47).
    EXPECT_EQ(image.argb(63 * scale, 47 * scale), SyntheticDesktopPixel(63, 47));

    ASSERT_TRUE(desktop.captureWindow(7, &image));
    EXPECT_EQ(image.width, 30 * scale);
    EXPECT_EQ(image.height, 12 * scale);
    ExpectWindowPattern(image, 7, scale);
  }
}

// Toggling the scale on a live desktop: every picture follows the scale of its moment.
TEST(SyntheticDesktop, ScaleTogglesBetweenPictures) {
  SyntheticDesktop desktop;
  desktop.setDisplay(40, 30, 1);
  desktop.setWindows({Window(9, {0, 0, 20, 10})});
  // The sequence goes up, down and up again, so a scale remembered from an earlier picture would
  // show in the size or the pattern.
  for (int scale : {1, 2, 1, 2}) {
    SCOPED_TRACE(scale);
    // The windows are not set again: a new display scale must apply to those already there.
    desktop.setDisplay(40, 30, scale);
    ScreenImage image;
    ASSERT_TRUE(desktop.captureWindow(9, &image));
    ExpectWindowPattern(image, 9, scale);
    EXPECT_EQ(image.height, 10 * scale);
    ASSERT_TRUE(desktop.captureDisplay(&image));
    EXPECT_EQ(image.width, 40 * scale);
    // The last pixel of the top row, 39 * 2 + 1 = 79 at scale 2, still belongs to point 39.
    EXPECT_EQ(image.argb(39 * scale + scale - 1, 0), SyntheticDesktopPixel(39, 0));
  }
}

TEST(SyntheticDesktop, PatternsTellWindowsAndNeighboursApart) {
  EXPECT_NE(SyntheticWindowPixel(1, 0, 0), SyntheticWindowPixel(2, 0, 0));
  EXPECT_NE(SyntheticWindowPixel(1, 0, 0), SyntheticWindowPixel(1, 1, 0));
  EXPECT_NE(SyntheticWindowPixel(1, 0, 0), SyntheticWindowPixel(1, 0, 1));
  // Swapped coordinates must give another colour, so a picture with x and y exchanged cannot
  // match.
  EXPECT_NE(SyntheticDesktopPixel(3, 4), SyntheticDesktopPixel(4, 3));
  // The top byte is alpha: the desktop is opaque.
  EXPECT_EQ(SyntheticDesktopPixel(3, 4) >> 24, 0xFFu);
}

// Steps change a window just before its n-th capture: the bounds read before that capture
// are stale, as when a real window changes between the two calls.
TEST(SyntheticDesktop, ScriptedWindowsMoveShrinkAndVanish) {
  SyntheticDesktop desktop;
  desktop.setWindows({Window(1, {0, 0, 100, 80}), Window(2, {5, 5, 40, 40})});
  // Captures are counted per window, from 1. Window 1 takes its new bounds just before its second
  // capture and is gone before its third; window 2 has no steps.
  desktop.addSteps({{.window = 1, .beforeCapture = 2, .bounds = {50, 60, 90, 70}},
                    {.window = 1, .beforeCapture = 3, .vanish = true, .bounds = {}}});

  ScreenRect bounds;
  // Starts at -1 so that the 0 below proves the call wrote it.
  int layer = -1;
  ScreenImage image;
  ASSERT_TRUE(desktop.windowBounds(1, &bounds, &layer));
  EXPECT_EQ(layer, 0);
  ASSERT_TRUE(desktop.captureWindow(1, &image));
  EXPECT_EQ(image.width, 100);

  // The step waits for the capture, not for this query, so the old width of 100 is still reported.
  // The capture that follows then returns a picture of 90x70.
  ASSERT_TRUE(desktop.windowBounds(1, &bounds, nullptr));
  EXPECT_EQ(bounds.width, 100);
  ASSERT_TRUE(desktop.captureWindow(1, &image));
  EXPECT_EQ(image.width, 90);
  EXPECT_EQ(image.height, 70);
  ASSERT_TRUE(desktop.windowBounds(1, &bounds, nullptr));
  EXPECT_EQ(bounds, (ScreenRect{50, 60, 90, 70}));

  // The third capture triggers the vanishing and fails. It still counts, which is why captures(1)
  // is 3 below.
  EXPECT_FALSE(desktop.captureWindow(1, &image));
  EXPECT_FALSE(desktop.windowBounds(1, &bounds, nullptr));
  std::vector<ScreenWindowInfo> list;
  ASSERT_TRUE(desktop.windows(&list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].number, 2u);
  EXPECT_EQ(desktop.captures(1), 3);
  EXPECT_EQ(desktop.captures(2), 0);
}

// Sizes a hostile or broken program can give its window.
TEST(SyntheticDesktop, EmptyAndOversizedWindows) {
  struct Case {
    const char *name;
    ScreenRect bounds;
    int scale;
    bool captured;
  };
  // A window without area is captured as an empty picture, while one that is too large fails. The
  // limit applies to pixels after scaling: 8192 by 4097 points is about 33.6 million, but at 2x it
  // becomes 16384 by 8194, about 134 million. The bounds are floating point, so 1e12 must be
  // refused before it is turned into an int.
  const Case cases[] = {
      {"zero", {10, 10, 0, 0}, 1, true},
      {"negative", {10, 10, -5, -1}, 1, true},
      {"one row past the pixel limit", {0, 0, 8192, 8193}, 1, false},
      {"within the limit in points, past it at 2x", {0, 0, 8192, 4097}, 2, false},
      {"beyond any int", {0, 0, 1e12, 1e12}, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticDesktop desktop;
    desktop.setDisplay(100, 100, c.scale);
    desktop.setWindows({Window(3, c.bounds)});
    ScreenImage image;
    ASSERT_EQ(desktop.captureWindow(3, &image), c.captured);
    if (!c.captured) continue;
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.height, 0);
    EXPECT_TRUE(image.pixels.empty());
    // Reading outside a picture gives 0 instead of touching the empty pixel buffer.
    EXPECT_EQ(image.argb(0, 0), 0u);
  }
  SyntheticDesktop desktop;
  desktop.setDisplay(8192, 4097, 2);
  ScreenImage image;
  // The display obeys the same limit as a window: 16384 by 8194 pixels is too many.
  EXPECT_FALSE(desktop.captureDisplay(&image));
}

TEST(SyntheticDesktop, DisplayFailureAndUnsetMouse) {
  SyntheticDesktop desktop;
  double x = 0, y = 0;
  // Until a location is set the call fails; it does not report (0,0).
  EXPECT_FALSE(desktop.mouseLocation(&x, &y));
  desktop.setMouseLocation(12.5, 1000);
  ASSERT_TRUE(desktop.mouseLocation(&x, &y));
  EXPECT_EQ(x, 12.5);
  EXPECT_EQ(y, 1000);

  desktop.setDisplayFailure(true);
  ScreenRect bounds;
  ScreenImage image;
  // Failure shows as -1 here and as false from the two calls below.
  EXPECT_EQ(desktop.displayCount(), -1);
  EXPECT_FALSE(desktop.mainDisplayBounds(&bounds));
  EXPECT_FALSE(desktop.captureDisplay(&image));
  desktop.setDisplayFailure(false);
  EXPECT_EQ(desktop.displayCount(), 1);
}

// Window names and owners come from other programs: any bytes, any length.
TEST(ScreenWindowText, MakesAnyBytesShortValidUtf8) {
  const std::string max(kScreenWindowTextMax, 'x');
  struct Case {
    const char *name;
    std::string in;
    bool latin1;
    std::string out;
  };
  // Each byte that cannot be decoded becomes one U+FFFD, written EF BF BD, so the three bytes of a
  // surrogate give three of them. Each control character becomes one space, so CR LF gives two.
  // Literals such as "\x80" "b" are split because a hex escape would otherwise take the b as
  // another digit, and the NUL case passes its length because the plain constructor would stop at
  // the NUL.
  const Case cases[] = {
      {"plain", "Editor - notes.txt", false, "Editor - notes.txt"},
      {"two to four bytes", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", false, "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80"},
      {"bad lead and lone continuation", "a\xFF\x80" "b", false, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"cut short at the end", "a\xE2\x9C", false, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"controls become spaces", "a\tb\r\nc\x7F", false, "a b  c "},
      {"ends at NUL", std::string("ab\0cd", 5), false, "ab"},
      {"latin-1", "Caf\xE9 \xFF", true, "Caf\xC3\xA9 \xC3\xBF"},
      {"exactly the limit", max, false, max},
      {"one past the limit", max + "y", false, max},
      // A two-byte character that would end one byte past the limit is left out whole.
      {"no split character", std::string(kScreenWindowTextMax - 1, 'x') + "\xC3\xA9", false,
       std::string(kScreenWindowTextMax - 1, 'x')},
      {"latin-1 no split", std::string(kScreenWindowTextMax - 1, 'x') + "\xE9", true,
       std::string(kScreenWindowTextMax - 1, 'x')},
      {"empty", "", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScreenWindowText(c.in, c.latin1), c.out);
  }
}

TEST(RecordingInjector, KeepsTheStreamInOrderAcrossThreads) {
  RecordingInjector injector;
  std::thread other([&] {
    injector.mouseMove(10, 20);
    injector.mouseButton(MouseButton::Left, true, 10, 20);
    injector.wheel(-1);
    injector.key(30, true, kKeyModifierShift);
    injector.character(U'é', false);
  });
  // Blocks until all five events are recorded, however late the other thread starts.
  ASSERT_TRUE(injector.waitForEvents(5, std::chrono::seconds(10)));
  other.join();
  std::vector<std::string> texts;
  for (const auto &e : injector.events()) texts.push_back(ToString(e));
  // The strings pin down the order as well as the values: Shift prints as mods 1, and a character
  // prints as its code point.
  EXPECT_EQ(texts, (std::vector<std::string>{"move 10,20", "left down 10,20", "wheel -1", "key 30 down mods 1",
                                             "char U+00E9 up"}));
  injector.clear();
  EXPECT_TRUE(injector.events().empty());
  // Events from before clear() must not count, so this wait has to time out.
  EXPECT_FALSE(injector.waitForEvents(1, std::chrono::milliseconds(1)));
}

TEST(ScreenBackends, SyntheticByDefaultAndReplaceable) {
  EXPECT_STREQ(ScreenBackends::screen()->name(), "synthetic");
  // The default screen and window list must be one object, so that pictures and bounds describe
  // the same desktop. If the window list were of another type, the cast would give null and the
  // comparison would fail.
  EXPECT_EQ(static_cast<void *>(ScreenBackends::screen().get()),
            static_cast<void *>(dynamic_cast<SyntheticDesktop *>(ScreenBackends::windows().get())));
  auto fresh = ScreenBackends::useSynthetic();
  EXPECT_EQ(ScreenBackends::screen().get(), fresh.desktop.get());
  EXPECT_EQ(ScreenBackends::injector().get(), fresh.injector.get());
  auto other = std::make_shared<RecordingInjector>();
  // A null argument leaves that backend as it was: only the injector changes, and the screen is
  // still the fresh desktop.
  ScreenBackends::set(nullptr, nullptr, other);
  EXPECT_EQ(ScreenBackends::injector().get(), other.get());
  EXPECT_EQ(ScreenBackends::screen().get(), fresh.desktop.get());
}

}  // namespace
}  // namespace platform
