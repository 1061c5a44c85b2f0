/*
 * Drives the GUI manager and its free functions directly and compares tables, pixels, counts and
 * widget state with expected values. Key tables, log store, window position and audio test
 * parameters are globals that outlive a test's manager object, so tests rebuild or reset those
 * they depend on. Avatar tests build JPEG data in memory, draw it and read back single pixels,
 * while failures are recognised by a flag, a white disc and a log line. Calls made on the GUI
 * thread can be checked straight away, but work queued from another thread, or a deferred
 * deletion, needs events to run before its result shows.
 */
#include "gui/oxGui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QProgressDialog>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "GuiTestSupport.h"
#include "ManyScansJpeg.h"
#include "TestJpeg.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "gui/Callwindow.h"

namespace {

// ---- key tables ---------------------------------------------------------------------------------

TEST(KeyTables, UsLayoutLettersDigitsAndFixedKeys) {
  // Nothing is called on this object. The tables read below are globals, and this test relies on
  // them being filled once a manager exists.
  oxGui gui;
  struct Pair {
    const char *name;
    int mac, pc;
  } mac2pc[] = {
      {"A", 0x00, 0x41}, {"S", 0x01, 0x53}, {"Z", 0x06, 0x5A}, {"Q", 0x0C, 0x51}, {"1", 0x12, 0x31},
      {"0", 0x1D, 0x30}, {"9", 0x19, 0x39}, {"M", 0x2E, 0x4D}, {"N", 0x2D, 0x4E}, {"Return", 0x24, 0x0D},
      {"keypad Enter", 0x4C, 0x0D}, {"Tab", 0x30, 0x09}, {"Escape", 0x35, 0x1B}, {"F1", 0x7A, 0x70},
      {"F12", 0x6F, 0x7B}, {"Up", 0x7E, 0x26}, {"Forward Delete", 0x75, 0x2E},
      // No entry: space bar, Home, End, the section key (not a letter or digit key), Command.
      {"space", 0x31, 0}, {"Home", 0x73, 0}, {"End", 0x77, 0}, {"section", 0x0A, 0}, {"Command", 0x37, 0},
  };
  for (const Pair &p : mac2pc) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(VKMAC2PCLUT[p.mac], p.pc);
  }
  // Return (0x24) and keypad Enter (0x4C) share the code 0x0D, and the inverse table can hold one
  // of them: the higher key code stays. Zero is ambiguous in this direction, since it is the key
  // code of A as well as the mark for no entry.
  struct Back {
    int pc, mac;
  } pc2mac[] = {{0x41, 0x00}, {0x30, 0x1D}, {0x0D, 0x4C}, {0x25, 0x7B}, {0x20, 0}, {0x10, 0}, {0xFF, 0}};
  for (const Back &b : pc2mac) {
    SCOPED_TRACE(b.pc);
    EXPECT_EQ(VKPC2MACLUT[b.pc], b.mac);
  }
}

TEST(KeyTables, WithoutLayoutOnlyTheFixedPairsAndTheirInverse) {
  // The tables keep what an earlier test built, so they are rebuilt without a layout first.
  // Otherwise letters and digits would add to the count of 25.
  oxGui_BuildKeyTables(nullptr);
  int entries = 0;
  for (int m = 0; m < 256; ++m) entries += VKMAC2PCLUT[m] != 0;
  EXPECT_EQ(entries, 25);
  EXPECT_EQ(VKMAC2PCLUT[0x00], 0);
  EXPECT_EQ(VKPC2MACLUT[0x41], 0);
  EXPECT_EQ(VKPC2MACLUT[0x0D], 0x4C);
  // A layout typing only non-ASCII or control characters adds nothing either; letters are
  // made upper case; a dead key state travels from key to key.
  oxGui_BuildKeyTables([](uint16_t key, uint32_t *dead) -> uint16_t {
    // The builder has to hand the same state variable to successive calls, starting from zero and
    // asking for key codes 0, 1, 2, 3 in order, or key 3 would not see a 4.
    ++*dead;
    if (key == 0) return 0xE9;        // é
    if (key == 1) return 0x1F;        // a control character
    if (key == 2) return 'd';
    if (key == 3) return uint16_t(*dead);  // the fourth key: the state has counted 4
    // The remaining keys all give one character, so many key codes compete for a single slot of
    // the inverse table. That 46 wins below shows that no higher key code ends up with this
    // character.
    return 0x7F;
  });
  EXPECT_EQ(VKMAC2PCLUT[0], 0);
  EXPECT_EQ(VKMAC2PCLUT[1], 0);
  EXPECT_EQ(VKMAC2PCLUT[2], 'D');
  EXPECT_EQ(VKMAC2PCLUT[3], 0);  // 4 is a control character
  EXPECT_EQ(VKMAC2PCLUT[46], 0x7F);
  EXPECT_EQ(VKPC2MACLUT[0x7F], 46);  // the last key code wins
  // Drops the made-up layout from the global tables, so that a later test does not inherit it.
  oxGui_BuildKeyTables(nullptr);
}

// ---- avatars ------------------------------------------------------------------------------------

TEST(Avatar, InitialsAndTextColour) {
  // The first character counts even when it is a space, and the second initial is the character
  // after the next space. "anne " has nothing there and gives one letter, "a b c" stops at two,
  // and a null or empty name gives G.
  struct Name {
    const char *name;
    const char *want;
  } names[] = {{"jean dupont", "JD"}, {"marie", "M"}, {"anne ", "A"}, {nullptr, "G"}, {"", "G"},
               {" lead", " L"},      {"a b c", "AB"}, {"\xe9mile zola", "\xe9Z"}  /* toupper of the C locale: ASCII only */};
  for (const Name &n : names) {
    SCOPED_TRACE(n.want);
    // The initials are compared byte for character as Latin-1, so the byte 0xE9 must come through
    // as one unchanged character.
    EXPECT_EQ(oxGui_AvatarInitials(n.name), QString::fromLatin1(n.want));
  }
  // The switch lies just above middle grey: 128, 128, 128 still gets light text (240), and one
  // more step of red gets dark text (16). The last two rows pass components above 255, which must
  // give an answer too.
  struct Colour {
    unsigned r, g, b;
    int grey;
  } colours[] = {{255, 255, 255, 16}, {128, 128, 128, 240}, {129, 128, 128, 16}, {0, 0, 0, 240},
                 {256, 0, 0, 240},    {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 16}};
  for (const Colour &c : colours) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(oxGui_AvatarTextGrey(c.r, c.g, c.b), c.grey);
  }
}

// Counts fully opaque pixels with each channel within the tolerance. Half-transparent rim pixels
// and the blended edges of letters drop out unless their colour is that close.
int CountNear(const QImage &img, QColor want, int tolerance) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.alpha() == 255 && std::abs(c.red() - want.red()) <= tolerance &&
          std::abs(c.green() - want.green()) <= tolerance && std::abs(c.blue() - want.blue()) <= tolerance)
        ++n;
    }
  return n;
}

TEST(Avatar, NamedAvatarIsARoundDiscWithInitials) {
  struct Case {
    unsigned r, g, b;
    QColor fill, text;
  } cases[] = {
      {200, 30, 30, QColor(200, 30, 30), QColor(240, 240, 240)},
      {255, 255, 255, QColor(255, 255, 255), QColor(16, 16, 16)},
      {300, 10, 10, QColor(0, 0, 0), QColor(240, 240, 240)},  // out of range: the default colour
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.r);
    // Starts as true, so the check below also proves that a successful drawing clears the flag.
    bool failed = true;
    QImage a = oxGui_DrawAvatar(nullptr, 0, "jean dupont", c.r, c.g, c.b, &failed).convertToFormat(QImage::Format_ARGB32);
    EXPECT_FALSE(failed);
    ASSERT_EQ(a.size(), QSize(128, 128));
    EXPECT_EQ(qAlpha(a.pixel(0, 0)), 0);  // outside the disc
    EXPECT_EQ(qAlpha(a.pixel(127, 127)), 0);
    // The disc has a radius of 64 around the middle. This point is 60 away from the centre and so
    // inside, while the corners are about 90 away.
    EXPECT_EQ(a.pixelColor(64, 4), c.fill);  // inside the disc, above the text
    EXPECT_EQ(a.pixelColor(4, 64), c.fill);
    // Counting pixels of the text colour, rather than looking for them at fixed places, keeps the
    // check independent of the font that draws the letters.
    EXPECT_GT(CountNear(a, c.text, 2), 100);  // the initials
  }
}

TEST(Avatar, PictureFillsTheDiscWhenItsLayoutConverts) {
  const QColor colour(40, 160, 90);
  // The factors hs and vs are the horizontal and vertical chroma subsampling. The size bound is on
  // the product of the sides: 640 x 640 is 409,600 pixels and passes, 640 x 641 is 410,240 and is
  // refused.
  struct Case {
    const char *name;
    int w, h, hs, vs;
    bool used;
    const char *log;
  } cases[] = {
      {"4:2:0", 64, 48, 2, 2, true, nullptr},
      {"4:2:2", 48, 64, 2, 1, true, nullptr},
      {"4:4:4", 33, 17, 1, 1, true, nullptr},
      {"4:4:0", 64, 48, 1, 2, false, "ERROR_OXGUI : buildAvatar, jpeg pixel format not supported : uvx:1 uvy:2"},
      {"exactly the work buffer (409,600 pixels)", 640, 640, 2, 2, true, nullptr},
      {"one row more", 640, 641, 2, 2, false, "ERROR_OXGUI : buildAvatar, jpeg too large"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each row, so that a line logged by an earlier picture cannot satisfy this one.
    LogStoreResetForTest();
    std::vector<unsigned char> jpeg = Jpeg(c.w, c.h, c.hs, c.vs, colour);
    bool failed = false;
    // A name and pure red are passed along with the picture. A green centre therefore proves that
    // the picture was drawn, and a white one that a refused picture does not fall back to the disc
    // with initials.
    QImage a = oxGui_DrawAvatar(jpeg.data(), unsigned(jpeg.size()), "x y", 255, 0, 0, &failed)
                   .convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(failed, !c.used);
    EXPECT_EQ(qAlpha(a.pixel(0, 0)), 0);
    const QColor centre = a.pixelColor(64, 64);
    if (c.used) {
      // JPEG compression and the colour conversion are lossy, so the channels may be off by a few
      // steps.
      EXPECT_NEAR(centre.red(), colour.red(), 6);
      EXPECT_NEAR(centre.green(), colour.green(), 6);
      EXPECT_NEAR(centre.blue(), colour.blue(), 6);
      EXPECT_NEAR(a.pixelColor(3, 64).green(), colour.green(), 6);  // the picture covers the disc
    } else {
      EXPECT_EQ(centre, QColor(255, 255, 255));  // the bare mask
      EXPECT_TRUE(LogHas(c.log));
    }
  }
}

// A peer chooses the picture, and it is decoded on the engine's event thread: its size is read
// from the header before anything is decoded, and its scans may walk the picture's blocks
// only so often (32 passes over the largest picture, 4:4:4: 614,400 blocks). Pictures made of
// thousands of 12-byte scans stop there. Measured in the thread's CPU time, so that a busy
// machine does not decide.
TEST(Avatar, PeerPicturesCostBoundedWork) {
  const QColor colour(40, 160, 90);
  // A 640 x 640 picture has 80 x 80 = 6,400 blocks per component, so 96 scans of one component
  // make 614,400, exactly the bound, and the 97th exceeds it. The strip has 409,599 pixels and
  // passes the size check, but rounds up to 2 x 5,689 = 11,378 blocks, so its 54th scan already
  // exceeds the bound.
  struct Case {
    const char *name;
    std::vector<unsigned char> jpeg;
    bool used;
    const char *log;
  } cases[] = {
      {"2,719 scans at 1024 x 1024: too large, seen in the header", ManyScansJpeg(1024, 1024, 2719), false,
       "ERROR_OXGUI : buildAvatar, jpeg too large : 1024x1024"},
      {"2,719 scans at 640 x 640", ManyScansJpeg(640, 640, 2719), false, "blocks walked"},
      {"2,719 scans on a strip of 9 x 45,511 (the most blocks for the pixels)", ManyScansJpeg(9, 45511, 2719), false,
       "blocks walked"},
      {"scans that walk exactly the bound (96 at 640 x 640)", ManyScansJpeg(640, 640, 96), true, nullptr},
      {"one scan more", ManyScansJpeg(640, 640, 97), false,
       "ERROR_OXMEDIA : OxMediaVideo_DecodeJPEG error : scan 97: more than 614400 blocks walked"},
      {"an encoder's progressive picture at the size bound, 4:4:4", Jpeg(640, 640, 1, 1, colour, nullptr, true), true,
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogStoreResetForTest();
    bool failed = false;
    timespec t0{}, t1{};
    // The pictures were made when the table was built, so their cost stays out of the measurement.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    QImage a = oxGui_DrawAvatar(c.jpeg.data(), unsigned(c.jpeg.size()), nullptr, 0, 0, 0, &failed)
                   .convertToFormat(QImage::Format_ARGB32);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    // The nanosecond part may be negative when a second boundary is crossed, and the sum still
    // holds: from 1.9 s to 2.1 s it is 1000 - 800 = 200 ms.
    const double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    std::printf("[ figures  ] %s: %zu bytes, %.1f ms\n", c.name, c.jpeg.size(), ms);
    EXPECT_EQ(failed, !c.used);
    if (c.used) {
      EXPECT_NE(a.pixelColor(64, 64), QColor(255, 255, 255));  // a picture, not the bare mask
    } else {
      // The time limit applies to refused pictures. The cost of accepted ones is printed but not
      // checked.
      EXPECT_LT(ms, 50.0 * kInstrumentedSlowdown);
      EXPECT_EQ(a.pixelColor(64, 64), QColor(255, 255, 255));
      EXPECT_TRUE(LogHas(c.log));
    }
  }
}

TEST(Avatar, WidePictureShowsItsCentreSquare) {
  // Red, green, blue thirds of a long strip: only the centre of the middle third shows.
  struct Case {
    // The centre square of the 384 x 128 strip covers columns 128 to 255, exactly the green third.
    // In the 60,000 x 6 strip it is just 6 columns wide, around column 30,000, and has to be
    // enlarged to fill the avatar.
    const char *name;
    int w, h, factor;
  } cases[] = {{"3:1", 384, 128, 1}, {"a long thin strip", 60000, 6, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> jpeg = Jpeg(c.w, c.h, c.factor, c.factor, Qt::black, [&](int x) {
      return x < c.w / 3 ? QColor(220, 20, 20) : x < 2 * c.w / 3 ? QColor(20, 200, 20) : QColor(20, 20, 220);
    });
    bool failed = true;
    QImage a = oxGui_DrawAvatar(jpeg.data(), unsigned(jpeg.size()), nullptr, 0, 0, 0, &failed)
                   .convertToFormat(QImage::Format_ARGB32);
    EXPECT_FALSE(failed);
    // The outer two points lie near the left and right rim. If the whole strip were squeezed into
    // the avatar, they would show red and blue.
    for (QPoint p : {QPoint(3, 64), QPoint(64, 64), QPoint(124, 64)}) {
      SCOPED_TRACE(p.x());
      EXPECT_GT(a.pixelColor(p).green(), 150);
      EXPECT_LT(a.pixelColor(p).red(), 60);
    }
  }
}

TEST(Avatar, DamagedPicturesLeaveTheBareMask) {
  std::vector<unsigned char> jpeg = Jpeg(64, 48, 2, 2, Qt::blue);
  struct Case {
    const char *name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"not a JPEG", {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}},
      {"header only", std::vector<unsigned char>(jpeg.begin(), jpeg.begin() + 20)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as false, so the call itself has to report the failure. It still returns an image of
    // full size that can be shown.
    bool failed = false;
    QImage a = oxGui_DrawAvatar(c.bytes.data(), unsigned(c.bytes.size()), nullptr, 0, 0, 0, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(a.size(), QSize(128, 128));
  }
}

TEST(Avatar, BuildsCountPerParticipantAndArriveOnTheGuiThread) {
  oxGui gui;
  EXPECT_TRUE(gui.avatarPixmap(3).isNull());
  gui.buildAvatar(3, nullptr, 0, const_cast<char *>("ann"), 10, 20, 30);
  gui.buildAvatar(3, nullptr, 0, nullptr, 160, 160, 160);
  // Both builds ran on the GUI thread, so they count at once, without any events being run in
  // between.
  EXPECT_EQ(gui.avatarChangeCount(3), 2);
  EXPECT_FALSE(gui.avatarPixmap(3).isNull());
  EXPECT_EQ(gui.avatarImage(3).pixelColor(4, 64), QColor(160, 160, 160));

  // The own avatar and indices without a slot move no count.
  gui.buildAvatar(-1, nullptr, 0, const_cast<char *>("me"), 1, 2, 3);
  gui.buildAvatar(16, nullptr, 0, nullptr, 1, 2, 3);
  gui.buildAvatar(-2, nullptr, 0, nullptr, 1, 2, 3);
  EXPECT_FALSE(gui.avatarPixmap(-1).isNull());
  // Participants 0 and 15 were not built. A count there would mean that -1 or 16 had landed in a
  // neighbouring slot.
  for (int i : {-2, -1, 0, 15, 16}) EXPECT_EQ(gui.avatarChangeCount(i), 0) << i;

  // A picture that cannot be used leaves the mask and moves no count.
  unsigned char junk[] = {1, 2, 3};
  gui.buildAvatar(5, junk, sizeof junk, nullptr, 0, 0, 0);
  EXPECT_EQ(gui.avatarChangeCount(5), 0);
  EXPECT_FALSE(gui.avatarPixmap(5).isNull());

  // From the engine's threads: queued to the GUI thread.
  std::thread engine([&] { gui.buildAvatar(7, nullptr, 0, const_cast<char *>("bo"), 0, 0, 200); });
  // The thread has finished before the count is read, so the zero below shows that the build is
  // waiting in the queue and has not been done on the engine's thread.
  engine.join();
  EXPECT_EQ(gui.avatarChangeCount(7), 0);
  ASSERT_TRUE(WaitFor([&] { return gui.avatarChangeCount(7) == 1; }));
  EXPECT_EQ(gui.avatarImage(7).pixelColor(4, 64), QColor(0, 0, 200));
}

// ---- windows ------------------------------------------------------------------------------------

class GuiManagerTest : public ::testing::Test {
 protected:
  // Runs after the fixture has constructed its manager, so whatever the constructor put into the
  // cleared globals is gone when a test starts.
  void SetUp() override {
    GlobalParams_Clear();
    LogStoreResetForTest();
    CallwindowPos = QPoint(210, 120);
  }
  // The manager is still alive here and is destroyed afterwards, so its destructor has to cope
  // with cleared globals.
  void TearDown() override { GlobalParams_Clear(); }
  oxGui gui;
};

TEST_F(GuiManagerTest, CallWindowLifecycle) {
  WindowContextEmitter emitter;
  gui.sl_OxGui_InitWindow(&emitter);
  Callwindow *w = gui.callwindow();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->pos(), QPoint(210, 120));
  gui.sl_OxGui_DisplayWindow(w);
  EXPECT_TRUE(w->isVisible());
  gui.sl_Oxgui_SetCallwindowDefaultPosition(QPoint(300, 200));
  // The global changes at once, while the window may follow later, which is why its position is
  // waited for.
  EXPECT_EQ(CallwindowPos, QPoint(300, 200));
  ASSERT_TRUE(WaitFor([&] { return w->pos() == QPoint(300, 200); }));
  gui.sl_OxGui_HideWindow(w);
  EXPECT_FALSE(w->isVisible());
  gui.sl_OxGui_CloseWindow(w);
  // Closing is not immediate: the manager forgets its window once events have run.
  ASSERT_TRUE(WaitFor([&] { return gui.callwindow() == nullptr; }));
  EXPECT_TRUE(LogHas("REPORT_OXGUI : oxGui : sl_OxGui_CloseWindow 0x"));

  // Requests that arrive after the window is gone only log.
  struct Late {
    void (oxGui::*slot)(QObject *);
    const char *line;
  } late[] = {
      {&oxGui::sl_OxGui_DisplayWindow, "ERROR_OXGUI :  oxGui : sl_OxGui_DisplayWindow : GuiPointer NULL"},
      {&oxGui::sl_OxGui_HideWindow, "ERROR_OXGUI :  oxGui : sl_OxGui_HideWindow : GuiPointer NULL"},
      {&oxGui::sl_OxGui_CloseWindow, "ERROR_OXGUI :  oxGui : sl_OxGui_CloseWindow : GuiPointer NULL"},
  };
  // The pointer still holds the address of the window that has gone. The slots have to recognise
  // this without reading through it.
  for (const Late &l : late) {
    SCOPED_TRACE(l.line);
    (gui.*l.slot)(w);
    EXPECT_TRUE(LogHas(l.line));
  }
  QObject notAWidget;
  gui.sl_OxGui_HideWindow(&notAWidget);
  // One line comes from the loop above and one from the object that is no widget, which is treated
  // like a missing window.
  EXPECT_EQ(LogCount("ERROR_OXGUI :  oxGui : sl_OxGui_HideWindow : GuiPointer NULL"), 2);
}

TEST_F(GuiManagerTest, ANewCallWindowReplacesTheOneKept) {
  gui.sl_OxGui_InitWindow(nullptr);
  Callwindow *first = gui.callwindow();
  gui.sl_OxGui_InitWindow(nullptr);
  Callwindow *second = gui.callwindow();
  // Both windows exist at this point, so different addresses prove that a second one was made. The
  // replaced window is not deleted by the manager and is left to the test.
  EXPECT_NE(first, second);
  delete first;  // the end of the replaced window does not forget the kept one
  EXPECT_EQ(gui.callwindow(), second);
  // Deleting the window from outside, without the close slot, must clear the manager's pointer
  // too.
  delete second;
  EXPECT_EQ(gui.callwindow(), nullptr);
}

TEST_F(GuiManagerTest, DummyWindowLeavesNoWidget) {
  // Widgets of other tests may still exist, so the count is compared with its earlier value and
  // not with zero.
  const int before = QApplication::allWidgets().size();
  gui.displayDummyMBWindow();
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::allWidgets().size(), before);
}

TEST_F(GuiManagerTest, TruncateElidesOnTheRight) {
  QFont font(QStringLiteral("Arial"), 12);
  const QString text = QStringLiteral("A rather long participant name");
  EXPECT_EQ(oxGui::truncateString(text, font, 10000), text);
  const QString cut = oxGui::truncateString(text, font, 60);
  EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
  // The width includes the ellipsis and is measured with the same font, so the check holds even if
  // another font stands in for Arial.
  EXPECT_LE(QFontMetrics(font).horizontalAdvance(cut), 60);
}

TEST_F(GuiManagerTest, AudioTestWithDialogShowsTheLevel) {
  gui.OpenAudioTest(1);
  QProgressDialog *d = gui.audioTestDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Audio Test"));
  EXPECT_TRUE(d->labelText().startsWith(QStringLiteral("Playback:")));
  EXPECT_TRUE(d->labelText().contains(QStringLiteral("\nRecording:")));
  EXPECT_EQ(d->maximum(), 100);
  EXPECT_TRUE(gui.audioTestRunning());
  EXPECT_EQ(AudioTestParams.frameLength, 320u);
  EXPECT_EQ(AudioTestParams.sampleRate, 16000u);
  EXPECT_EQ(AudioTestParams.audioTest, 1);
  EXPECT_EQ(AudioTestParams.initialised, 1);
  // The level travels through the global: the dialog shows it when the update slot runs, rounded
  // to the nearest whole number, so 42.6 becomes 43 and not 42.
  AudioTestParams.testLevel = 42.6f;
  gui.sl_updatevumeter();
  EXPECT_EQ(d->value(), 43);
  // Closed from the control state machine's thread: the GUI thread does the work.
  std::thread control([&] { gui.CloseAudioTest(); });
  control.join();
  ASSERT_TRUE(WaitFor([&] { return !gui.audioTestRunning() && gui.audioTestDialog() == nullptr; }));
  EXPECT_EQ(AudioTestParams.initialised, 0);
}

TEST_F(GuiManagerTest, AudioTestOpenedAgainKeepsRunningWithTheNewDialog) {
  // Covers a dialog replaced by another, a dialog dropped for a test without one, and a dialog
  // added to a running test.
  for (int show : {1, 1, 0, 1}) {
    SCOPED_TRACE(show);
    gui.sl_openAudioTest(show);
    QCoreApplication::processEvents();
    // Processing events does not by itself deliver deferred deletions here, so they are sent
    // explicitly. The end of a replaced dialog then happens before the checks and must not stop
    // the test that goes on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gui.audioTestRunning());
    EXPECT_EQ(AudioTestParams.initialised, 1);
    EXPECT_EQ(gui.audioTestDialog() != nullptr, show != 0);
    if (show != 0) {
      AudioTestParams.testLevel = 12.0f;
      gui.sl_updatevumeter();
      EXPECT_EQ(gui.audioTestDialog()->value(), 12);
    }
  }
  gui.CloseAudioTest();
  ASSERT_TRUE(WaitFor([&] { return !gui.audioTestRunning(); }));
  EXPECT_EQ(AudioTestParams.initialised, 0);
}

TEST_F(GuiManagerTest, AudioTestWithoutDialogEndsDirectly) {
  gui.sl_openAudioTest(0);
  EXPECT_EQ(gui.audioTestDialog(), nullptr);
  EXPECT_TRUE(gui.audioTestRunning());
  gui.sl_updatevumeter();  // to the page: no engine runs here, the post is refused
  gui.CloseAudioTest();
  // Checked without waiting: with no dialog to close, the test has ended by the time the call
  // returns.
  EXPECT_FALSE(gui.audioTestRunning());
  EXPECT_EQ(AudioTestParams.initialised, 0);
}

}  // namespace
