/*
 * Checks the window layout arithmetic by setting the global parameters, calling the static
 * VideoInformation functions and comparing exact pixel results. Flags and participant count select
 * a layout; the remote picture's size, the portrait and keep-z settings and a locked page area
 * then change its sizes and places. Lambdas stand in for the browser window and the call, so those
 * cases need no real window. VideoInformation keeps a screen, readers and a last polled position
 * between calls, so the fixture resets them around each test, and the order of calls within a test
 * matters.
 */
#include "gui/VideoInformation.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cstdlib>
#include <vector>

#include "../app/EngineTestSupport.h"
#include "app/GlobalParams.h"
#include "platform/WindowHelpers.h"

namespace {

// The inputs of one layout case. The tables fill it with designated initialisers, which must
// follow the declaration order, so moving a field breaks the cases that name it.
struct Params {
  // Zero means no browser lock; the page area below matters once this is set.
  uint64_t locked = 0;
  int areaW = 0, areaH = 0;
  // The peer's picture size. Left at zero it is unknown, and the layout falls back to landscape
  // unless portrait is set.
  int Sw = 0, Sh = 0;
  int keepZ = 0, portrait = 0;
  // The same 360 that the unlocked cases expect to find unchanged afterwards.
  int wideHeight = 360;
};

// Clears first, so a case inherits no global value from the one before. It does not touch what
// VideoInformation itself remembers: a screen set earlier stays in force until ResetForTest.
void Apply(const Params &p) {
  GlobalParams_Clear();
  GlobalParams.lockedWindowId = p.locked;
  GlobalParams.lockedWindowRect[2] = p.areaW;
  GlobalParams.lockedWindowRect[3] = p.areaH;
  GlobalParams.remoteFrameSize[0] = p.Sw;
  GlobalParams.remoteFrameSize[1] = p.Sh;
  GlobalParams.keepZOrder = p.keepZ;
  GlobalParams.portraitMode = p.portrait;
  GlobalParams.wideHeight = p.wideHeight;
}

// Gives each test a VideoInformation without screen or readers; a test installs what it needs.
class VideoInformationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VideoInformation::ResetForTest();
    VideoInformation::windowBoundsReader = nullptr;
    VideoInformation::callLayoutReader = nullptr;
  }
  // The readers must go before the next test: the lambda in BrowserLock refers to that test's
  // locals, which no longer exist once its body has returned.
  void TearDown() override {
    VideoInformation::ResetForTest();
    VideoInformation::windowBoundsReader = nullptr;
    VideoInformation::callLayoutReader = nullptr;
    GlobalParams_Clear();
  }
};

// One row for computeWindowSize: the state code and parameters going in, the three sizes coming
// out. Rows are filled by position, so the field order counts.
struct SizeCase {
  const char *name;
  Params p;
  int code;
  QSize call, main, part;
  // The function can write the global height as well as read it: a lock on 800 x 600 turns the
  // stored 360 into 450, which is 800 * 9 / 16.
  int wideHeightAfter;
};

// In the codes, 0x2000 gives the thumbnail and 0x4000 the wide layout, 0x0400 makes it a
// conference, and 0x0100 lets the remote picture's proportions count.
TEST_F(VideoInformationTest, WindowSizesPerStateCode) {
  // Equals the -7 the outputs start with, so a two-party row proves that the participant size was
  // not written at all, not merely set to zero.
  const QSize untouched(-7, -7);
  // A conference is as wide as main picture, a gap of 2 and participant tile: 640 + 2 + 160 = 802,
  // or 360 + 2 + 160 = 522 in portrait. Locked sizes are rounded down through the stored height,
  // so they can miss the area by a pixel: portrait in 800 x 600 stores 600 * 9 / 16 = 337, and 337
  // * 16 / 9 gives 599, not 600.
  const SizeCase cases[] = {
      {"thumbnail two-party, landscape source", {.Sw = 1280, .Sh = 720}, 0x2306, {320, 180}, {320, 180}, untouched, 360},
      {"thumbnail two-party, portrait source", {.Sw = 720, .Sh = 1280}, 0x2306, {180, 320}, {180, 320}, untouched, 360},
      {"two-party without the remote video bit ignores the source", {.Sw = 720, .Sh = 1280}, 0x2206, {320, 180},
       {320, 180}, untouched, 360},
      {"thumbnail two-party, portrait mode", {.portrait = 1}, 0x2000, {180, 320}, {180, 320}, untouched, 360},
      {"keep-z-order hides the source", {.Sw = 720, .Sh = 1280, .keepZ = 1}, 0x2306, {320, 180}, {320, 180}, untouched,
       360},
      {"wide conference, no source", {.wideHeight = 360}, 0x4506, {802, 360}, {640, 360}, {160, 90}, 360},
      {"wide conference, landscape source", {.Sw = 1280, .Sh = 720, .wideHeight = 360}, 0x4506, {802, 360}, {640, 360},
       {160, 90}, 360},
      {"wide conference, portrait source", {.Sw = 720, .Sh = 1280, .wideHeight = 360}, 0x4506, {522, 640}, {360, 640},
       {160, 90}, 360},
      {"wide conference, portrait mode", {.portrait = 1, .wideHeight = 360}, 0x4406, {522, 640}, {360, 640}, {160, 90},
       360},
      // Without a width the source is unknown rather than a division by zero.
      {"source of zero width", {.Sw = 0, .Sh = 720}, 0x2306, {320, 180}, {320, 180}, untouched, 360},
      {"locked two-party without video, 800 x 600", {.locked = 7, .areaW = 800, .areaH = 600}, 0x2000, {800, 450},
       {800, 450}, untouched, 450},
      {"locked two-party, wide area", {.locked = 7, .areaW = 1600, .areaH = 500}, 0x2000, {888, 500}, {888, 500},
       untouched, 500},
      {"locked conference, no source, 1000 x 1000", {.locked = 7, .areaW = 1000, .areaH = 1000}, 0x2400, {999, 449},
       {798, 449}, {199, 112}, 449},
      {"locked portrait two-party", {.locked = 7, .areaW = 800, .areaH = 600, .portrait = 1}, 0x2000, {337, 599},
       {337, 599}, untouched, 337},
      // A page area without a size keeps the stored height instead of an infinite quotient.
      {"locked with an empty area", {.locked = 7, .wideHeight = 270}, 0x2000, {480, 270}, {480, 270}, untouched, 270},
  };
  for (const SizeCase &c : cases) {
    SCOPED_TRACE(c.name);
    Apply(c.p);
    int cw = -7, ch = -7, mw = -7, mh = -7, pw = -7, ph = -7;
    VideoInformation::computeWindowSize(c.code, cw, ch, mw, mh, pw, ph);
    EXPECT_EQ(QSize(cw, ch), c.call);
    EXPECT_EQ(QSize(mw, mh), c.main);
    EXPECT_EQ(QSize(pw, ph), c.part);
    EXPECT_EQ(GlobalParams.wideHeight, c.wideHeightAfter);
  }
  Apply({.Sw = 1280, .Sh = 720});
  // The log line prints the participant size even though a two-party layout leaves it alone, so
  // these two need a starting value; the expected (0,0) is that value.
  int cw, ch, mw, mh, pw = 0, ph = 0;
  VideoInformation::computeWindowSize(0x2306, cw, ch, mw, mh, pw, ph);
  EXPECT_TRUE(enginetest::HasLogLine(
      "INFO_OXSM : VideoInformation::computeWindowSize:call:(320,180), main:(320,180), participant:(0,0)\n"));
}

// One row for VideoPos and VideoSize, which are asked with the same flags, count and position.
struct TileCase {
  const char *name;
  Params p;
  int flags;
  int participants;
  // -2 is the self view, 0 the main or remote picture, and 1 upwards the small conference tiles;
  // -1 is none of these.
  int pos;
  QPoint at;
  QSize size;
};

// An inset sits in the bottom right corner of the main picture: 320 - 56 = 264 and 180 - 31 = 149.
// A portrait one swaps its sides, giving 289 and 124 on the same main picture.
TEST_F(VideoInformationTest, TilePositionsAndSizes) {
  // Thumbnail, no source: main 320 x 180, s = 56, s9 = 31; the conference window is
  // 402 wide with 80 x 45 participant tiles.
  const QPoint none(-1, -1);
  // Place and size are decided separately: a tile can have no place and still report the main
  // size, or have a place and no size, so both are compared in every row.
  const QSize noSize(-1, -1);
  // A conference of N shows N - 2 small tiles, stacked and centred beside the main picture at x =
  // 320 + 2. For N = 5 the three tiles start at (180 - 3 * 45) / 2 = 22 and follow every 45
  // pixels: 22, 67, 112. With N = 6 the four tiles fill the height exactly and start at 0.
  const TileCase cases[] = {
      {"two-party, both videos: main", {}, 0x2300, 2, 0, {0, 0}, {320, 180}},
      {"two-party, both videos: self inset", {}, 0x2300, 2, -2, {264, 149}, {56, 31}},
      {"two-party, both videos, portrait self inset", {.portrait = 1}, 0x2300, 2, -2, {149, 264}, {31, 56}},
      {"two-party alone: self view fills", {}, 0x2300, 1, -2, {0, 0}, {320, 180}},
      {"two-party, keep-z: self view is the main", {.keepZ = 1}, 0x2300, 2, -2, {0, 0}, {320, 180}},
      {"two-party, keep-z: remote inset", {.Sw = 720, .Sh = 1280, .keepZ = 1}, 0x2300, 2, 0, {289, 124}, {31, 56}},
      {"two-party, keep-z, alone: remote fills", {.keepZ = 1}, 0x2300, 1, 0, {0, 0}, {320, 180}},
      {"two-party, own video only: self view", {}, 0x2200, 2, -2, {0, 0}, {320, 180}},
      {"two-party, own video only: no remote tile, main size", {}, 0x2200, 2, 0, none, {320, 180}},
      {"two-party, remote video only", {}, 0x2100, 2, 0, {0, 0}, {320, 180}},
      {"two-party, no video: self view has no place", {}, 0x2000, 2, -2, none, {320, 180}},
      {"two-party, unknown position", {}, 0x2300, 2, -1, none, noSize},
      {"conference main with video", {}, 0x2500, 4, 0, {0, 0}, {320, 180}},
      {"conference main without video", {}, 0x2400, 4, 0, {0, 0}, noSize},
      {"conference self inset over video", {}, 0x2700, 4, -2, {264, 149}, {56, 31}},
      {"conference self view without remote video", {}, 0x2600, 4, -2, {0, 0}, {320, 180}},
      {"conference self view without own video", {}, 0x2500, 4, -2, none, noSize},
      {"conference keep-z: self view", {.keepZ = 1}, 0x2700, 4, -2, {0, 0}, {320, 180}},
      {"conference keep-z: self view without remote video", {.keepZ = 1}, 0x2600, 4, -2, {0, 0}, noSize},
      {"conference keep-z: remote inset", {.keepZ = 1}, 0x2700, 4, 0, {264, 149}, {56, 31}},
      {"conference N = 2: no small tiles", {}, 0x2500, 2, 1, none, noSize},
      {"conference N = 3: one centred tile", {}, 0x2500, 3, 1, {322, 67}, {80, 45}},
      {"conference N = 4, second tile", {}, 0x2500, 4, 2, {322, 90}, {80, 45}},
      {"conference N = 5, first tile", {}, 0x2500, 5, 1, {322, 22}, {80, 45}},
      {"conference N = 5, second tile", {}, 0x2500, 5, 2, {322, 67}, {80, 45}},
      {"conference N = 5, third tile", {}, 0x2500, 5, 3, {322, 112}, {80, 45}},
      {"conference N = 6, first tile", {}, 0x2500, 6, 1, {322, 0}, {80, 45}},
  };
  for (const TileCase &c : cases) {
    SCOPED_TRACE(c.name);
    Apply(c.p);
    EXPECT_EQ(VideoInformation::VideoPos(c.flags, c.participants, c.pos), c.at);
    EXPECT_EQ(VideoInformation::VideoSize(c.flags, c.participants, c.pos), c.size);
  }
}

TEST_F(VideoInformationTest, NoPositionWithoutSizeBitsOrCall) {
  Apply({});
  // These flags carry video and conference bits but neither 0x2000 nor 0x4000, so there is no main
  // size to place anything in.
  for (int flags : {0x0300, 0x0700, 0x0100})
    for (int pos : {-2, 0, 1, 2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << std::hex << flags << " pos " << pos);
      EXPECT_EQ(VideoInformation::VideoPos(flags, 5, pos), QPoint(-1, -1));
    }

  // The overloads taking a call answer a null one with the same -1 markers as a tile without a
  // place.
  EXPECT_EQ(VideoInformation::VideoPos(static_cast<callSM *>(nullptr), 0), QPoint(-1, -1));
  EXPECT_EQ(VideoInformation::VideoSize(static_cast<callSM *>(nullptr), 0), QSize(-1, -1));
  // A made-up address: the reader below just compares the pointer, so no call object has to be
  // built.
  auto *call = reinterpret_cast<callSM *>(0x1000);
  EXPECT_EQ(VideoInformation::VideoPos(call, 0), QPoint(-1, -1));  // no reader: no layout
  // Supplies the flags and count that the table test passes directly, hence the same inset at
  // (264, 149). Returning false would mean that the call has no layout.
  VideoInformation::callLayoutReader = [call](callSM *c, int &flags, int &count) {
    if (c != call) return false;
    flags = 0x2300;
    count = 2;
    return true;
  };
  EXPECT_EQ(VideoInformation::VideoPos(call, -2), QPoint(264, 149));
  EXPECT_EQ(VideoInformation::VideoSize(call, -2), QSize(56, 31));
}

// The steps build on each other: the offsets computed first are added by the later polls, and each
// poll compares with the position remembered from the one before.
TEST_F(VideoInformationTest, BrowserLock) {
  Apply({});
  VideoInformationBounds window{100, 50, 1200, 900};
  bool readable = true;
  std::vector<unsigned> asked;
  // Holds the locals by reference, so assigning window or readable changes what the next call
  // sees, and records the number it was asked for.
  VideoInformation::windowBoundsReader = [&](unsigned number, VideoInformationBounds &b) {
    asked.push_back(number);
    if (!readable) return false;
    b = window;
    return true;
  };
  int x = -5, y = -5;

  // Not locked: nothing read, nothing moved.
  EXPECT_EQ(VideoInformation::computeBrowserOffsets(800), -1);
  EXPECT_EQ(VideoInformation::pollBrowserRect(x, y), 0);
  // Without a lock the functions return before consulting the reader.
  EXPECT_TRUE(asked.empty());

  // The window number is the low half of the locked id.
  GlobalParams.lockedWindowId = 0x500000000ull | 77;
  EXPECT_EQ(VideoInformation::computeBrowserOffsets(800), 1);
  EXPECT_EQ(asked.back(), 77u);
  // The call window is aligned to the bottom of the browser window: 900 high less the 800 asked
  // for leaves 100.
  EXPECT_EQ(GlobalParams.lockOffset[1], 100);
  EXPECT_EQ(GlobalParams.lockOffsetBase, 100);
  // 1 reports a changed offset; the same height and bounds give 100 again, hence 0.
  EXPECT_EQ(VideoInformation::computeBrowserOffsets(800), 0);

  struct Step {
    const char *name;
    VideoInformationBounds bounds;
    bool readable;
    int refresh;
    int result;
    QPoint at;
  };
  // The polled y is the window's top plus the offset of 100, so 50 becomes 150. Fractions are
  // dropped: 130.7 gives 130. A resize alone moves nothing, because the poll keeps the stored
  // offset even though the height fell from 900 to 700.
  const Step steps[] = {
      {"first poll: the window moved from nowhere", {100, 50, 1200, 900}, true, 0, 1, {100, 150}},
      {"same place", {100, 50, 1200, 900}, true, 0, 0, {100, 150}},
      {"resized only", {100, 50, 1000, 700}, true, 0, 0, {100, 150}},
      {"moved", {130.7, 60.2, 1000, 700}, true, 0, 1, {130, 160}},
      {"refresh asked", {130.7, 60.2, 1000, 700}, true, 1, 1, {130, 160}},
      {"unreadable: position kept", {0, 0, 0, 0}, false, 0, 0, {130, 160}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    window = s.bounds;
    readable = s.readable;
    // A set flag makes the poll report 1 although the window stayed where it was.
    GlobalParams.lockedWindowState.changed = s.refresh;
    EXPECT_EQ(VideoInformation::pollBrowserRect(x, y), s.result);
    EXPECT_EQ(QPoint(x, y), s.at);
    // A successful read must consume the refresh request, or the next poll would report a move
    // again.
    if (s.readable) {
      EXPECT_EQ(GlobalParams.lockedWindowState.changed, 0);
    }
  }
  readable = false;
  // Failure is -1 here, distinct from the 0 of an unchanged offset, and a failed read leaves the
  // caller's coordinates as they were.
  EXPECT_EQ(VideoInformation::computeBrowserOffsets(800), -1);
  VideoInformation::getBrowserRect(x, y);
  EXPECT_EQ(QPoint(x, y), QPoint(130, 160));
}

TEST_F(VideoInformationTest, LockedShareWindowSizes) {
  struct Case {
    const char *name;
    int width, height;
    QSize expected;
  };
  // The picture is fitted into 800 x 600 by its tighter side. 1920 x 1080 is wider than 4:3, so
  // the width rules: 800 * 1080 / 1920 = 450. 1000 x 900 is narrower, so the height rules: 600 *
  // 1000 / 900 = 666, rounded down. A height of zero gives an empty size and still counts as
  // success.
  const Case cases[] = {
      {"landscape wider than the area", 1920, 1080, {800, 450}},
      {"landscape narrower than the area", 1000, 900, {666, 600}},
      {"portrait", 600, 800, {450, 600}},
      {"square", 500, 500, {600, 600}},
      {"no height", 500, 0, {0, 0}},
  };
  Apply({});
  int w = 1, h = 1;
  // Without a lock there is no area to fit into, which is reported as -1.
  EXPECT_EQ(VideoInformation::computeLockedShareWindowSize(1920, 1080, w, h), -1);
  Apply({.locked = 9, .areaW = 800, .areaH = 600});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VideoInformation::computeLockedShareWindowSize(c.width, c.height, w, h), 0);
    EXPECT_EQ(QSize(w, h), c.expected);
  }
}

TEST_F(VideoInformationTest, ScreenPercentages) {
  Apply({.wideHeight = 333});
  // With no screen set, a percentage has nothing to refer to: the stored height is returned
  // whatever the percentage, and the offsets are 0.
  EXPECT_EQ(VideoInformation::computeWideHeight(50), 333);
  EXPECT_EQ(VideoInformation::computeXOffset(100, 50), 0);
  EXPECT_EQ(VideoInformation::computeYOffset(100, 50), 0);

  QScreen *screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  VideoInformation::SetScreen(screen);
  const QRect area = screen->availableGeometry();
  EXPECT_EQ(VideoInformation::computeWideHeight(50), area.height() / 2);
  // The percentage applies to the space left beside the window, not to the screen: 50 centres it,
  // and 100, as in the next check, puts it against the far edge.
  EXPECT_EQ(VideoInformation::computeXOffset(100, 50), (area.width() - 100) / 2);
  EXPECT_EQ(VideoInformation::computeYOffset(100, 100), area.height() - 100);
}

// The page sets the height ("set" wideheight, callwindowposition, the locked area) and the
// peer the picture's proportions: neither may make a window larger than the screen's free
// area, and what fits stays as it was.
TEST_F(VideoInformationTest, WindowNeverOutgrowsTheScreen) {
  struct Case {
    const char *name;
    Params p;
    int code;
  };
  const Case cases[] = {
      {"thumbnail stays as it is", {.Sw = 1280, .Sh = 720}, 0x2306},
      {"wide at the largest height a page can set", {.wideHeight = 16384}, 0x4306},
      {"wide portrait at the largest height", {.portrait = 1, .wideHeight = 16384}, 0x4000},
      {"wide conference at the largest height", {.Sw = 1280, .Sh = 720, .wideHeight = 16384}, 0x4506},
      {"wide conference, portrait source", {.Sw = 720, .Sh = 1280, .wideHeight = 16384}, 0x4506},
      {"thumbnail of a needle-thin peer picture", {.Sw = 16, .Sh = 4096}, 0x2306},
      {"thumbnail of a flat peer picture", {.Sw = 4096, .Sh = 16}, 0x2306},
      {"locked on a page area larger than the screen", {.locked = 7, .areaW = 30000, .areaH = 20000}, 0x2000},
      {"locked conference on a huge area", {.locked = 7, .areaW = 30000, .areaH = 20000}, 0x2400},
  };
  QScreen *screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect area = screen->availableGeometry();
  // The 320 x 180 thumbnail has to fit for its case to show that a fitting window is left alone.
  ASSERT_GT(area.height(), 180);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // What the layout asks for without a screen to fit...
    VideoInformation::ResetForTest();
    // The reset just before drops the screen set by the previous case; otherwise this reference
    // layout would already be shrunk.
    Apply(c.p);
    int cw = 0, ch = 0, mw = 0, mh = 0, pw = 0, ph = 0;
    VideoInformation::computeWindowSize(c.code, cw, ch, mw, mh, pw, ph);
    // ...and what it gets on the screen.
    Apply(c.p);
    // The parameters are applied a second time because a locked layout overwrites wideHeight, and
    // the second run must start from the same input as the first.
    VideoInformation::SetScreen(screen);
    int w = 0, h = 0, mainW = 0, mainH = 0, partW = 0, partH = 0;
    VideoInformation::computeWindowSize(c.code, w, h, mainW, mainH, partW, partH);
    EXPECT_LE(w, area.width());
    EXPECT_LE(h, area.height());
    EXPECT_LE(mainW, w);
    EXPECT_LE(mainH, h);
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
    // A layout that already fits must come back identical, main picture and tile included.
    if (cw <= area.width() && ch <= area.height()) {
      EXPECT_EQ(QSize(w, h), QSize(cw, ch));
      EXPECT_EQ(QSize(mainW, mainH), QSize(mw, mh));
      EXPECT_EQ(QSize(partW, partH), QSize(pw, ph));
      continue;
    }
    // Shrunk to touch the screen's edge, in the layout's proportions.
    EXPECT_TRUE(w == area.width() || h == area.height()) << w << "x" << h;
    // Same proportions up to the rounding of one pixel: |w/h - cw/ch| * h * ch at most cw + ch.
    EXPECT_LE(std::llabs(static_cast<long long>(w) * ch - static_cast<long long>(h) * cw), cw + ch);
    // The main picture is compared with its own unshrunk size, since the window's ratio in a
    // conference also contains the gap and the tile.
    EXPECT_LE(std::llabs(static_cast<long long>(mainW) * mh - static_cast<long long>(mainH) * mw), mw + mh);
    // A two-party layout leaves the tile at its initial 0 x 0, which passes here too.
    EXPECT_LE(partW, w);
    EXPECT_LE(partH, h);
  }
}

TEST_F(VideoInformationTest, ForegroundCheckFollowsTheBrowserWindow) {
  QWidget window;
  std::vector<platform::ScreenWindow> onScreen;
  // Replaces the system's window list with onScreen, which the tests order from front to back.
  platform::screenWindowLister = [&](std::vector<platform::ScreenWindow> &out) {
    out = onScreen;
    return true;
  };
  GlobalParams_Clear();
  // As with the bounds reader, the low half of the id, 42, is what has to match the listed window.
  GlobalParams.lockedWindowId = 0x100000000ull | 42;
  onScreen = {{25, 9}, {0, 42}, {0, 7}};  // a floating panel above the browser does not count
  EXPECT_EQ(checkForegroundWindow(&window, 0), 1);
  EXPECT_EQ(platform::WindowLevel(&window), 3);
  // The fixture does not reset this hook, and the lambda refers to a local vector, so it has to be
  // removed before the test returns.
  platform::screenWindowLister = nullptr;
  GlobalParams_Clear();
}

}  // namespace
