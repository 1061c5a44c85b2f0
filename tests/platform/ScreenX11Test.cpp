// The X11 desktop backends on an X server of their own (xvfb-run) with a reparenting window
// manager the test starts: the window list against the windows the test opens, window and
// display pictures against what it drew (and against the end-to-end grab helper), XTest
// input as a test window receives it, and windows that vanish under the backend.
// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>

#include "WindowGrab.h"
#include "platform/KeyboardLayout.h"
#include "platform/ScreenX11.h"

// Passed to each spawned program so that it inherits our variables; the window manager finds the X
// server through DISPLAY.
extern char **environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `done` every 10 ms and asks once more after the deadline, so a condition that came true
// during the last sleep still counts. `done` runs many times and may have side effects, such as
// draining the event queue, so it must cope with being repeated.
bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The colour a capture must report for a drawn pixel. Open() stores only the low 24 bits, and the
// backend reports pixels as opaque, so the alpha byte is set here.
uint32_t Drawn(uint64_t seed, int x, int y) { return SyntheticWindowPixel(seed, x, y) | 0xFF000000u; }

// What a test needs in order to check a picture later: the window, the seed of its pattern and the
// size of its client area.
struct TestWindow {
  Window id = None;
  uint64_t seed = 0;
  int width = 0, height = 0;
};

// The suite shares one window manager, one test connection and one pair of backends, while each
// test opens and destroys its own windows. The backends are opened by display name, apart from
// display_. Requests made on display_ therefore need an XSync before the backends can be relied on
// to see their effect, and whatever the window manager does in answer has to be waited for.
class X11Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves display_ null, which SetUp() turns into a skip of each test.
    if (std::getenv("DISPLAY") == nullptr) return;
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // The window manager runs as our child, so the hang report and the tear-down reach it.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    char name[] = "openbox", option[] = "--sm-disable";
    char *argv[] = {name, option, nullptr};
    ASSERT_EQ(posix_spawnp(&wm_, "openbox", &files, nullptr, argv, environ), 0) << "openbox is not installed";
    posix_spawn_file_actions_destroy(&files);
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    // A window manager that follows the EWMH convention sets this root property to one window id,
    // so a count of 1 means that it has announced itself.
    ASSERT_TRUE(WaitFor([&] {
      Atom type;
      int format;
      unsigned long count = 0, after;
      unsigned char *data = nullptr;
      XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data);
      if (data != nullptr) XFree(data);
      return count == 1;
    })) << "the window manager did not start";
    // It announces itself before it manages what maps: a probe window tells when it does.
    const Atom clients = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    // Looks for the probe in the client list that the window manager keeps on the root. Xlib
    // returns items of format 32 as unsigned long, whatever the size of that type, hence the cast.
    auto managed = [&](Window probe) {
      Atom type;
      int format;
      unsigned long count = 0, after;
      unsigned char *data = nullptr;
      XGetWindowProperty(display_, DefaultRootWindow(display_), clients, 0, 1024, False, XA_WINDOW, &type, &format,
                         &count, &after, &data);
      bool found = false;
      for (unsigned long i = 0; data != nullptr && i < count; ++i)
        found = found || reinterpret_cast<unsigned long *>(data)[i] == probe;
      if (data != nullptr) XFree(data);
      return found;
    };
    bool ready = false;
    // Each attempt maps a new probe and allows it one second, so a probe that was mapped too early
    // to be noticed costs one attempt and not the whole suite. The probe is destroyed either way,
    // to stay out of the tests' lists.
    for (int attempt = 0; attempt < 10 && !ready; ++attempt) {
      const Window probe = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(display_, probe);
      XSync(display_, False);
      ready = WaitFor([&] { return managed(probe); }, std::chrono::seconds(1));
      XDestroyWindow(display_, probe);
      XSync(display_, False);
    }
    ASSERT_TRUE(ready) << "the window manager does not manage windows";
    std::string error;
    // Opened only now, with the window manager known to be at work. A null name means the display
    // from DISPLAY.
    screen_ = OpenX11Screen(nullptr, &error);
    ASSERT_NE(screen_, nullptr) << error;
    injector_ = OpenX11Injector(nullptr, &error);
    ASSERT_NE(injector_, nullptr) << error;
  }

  static void TearDownTestSuite() {
    // The backends close first, while the server and the window manager still run. After an early
    // return from the set-up the pointers are null and wm_ is 0, so nothing here acts.
    injector_.reset();
    screen_.reset();
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      // Collects the child's exit status, so that no zombie is left and the window manager is gone
      // before the connection closes.
      waitpid(wm_, nullptr, 0);
    }
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  void SetUp() override {
    if (display_ == nullptr) GTEST_SKIP() << "no DISPLAY (runs under xvfb-run)";
  }

  void TearDown() override {
    // Destroying a window twice is an X error, so a test that destroys one itself must also take
    // it out of windows_.
    for (const auto &w : windows_) XDestroyWindow(display_, w.id);
    XSync(display_, False);
  }

  // The screen source also implements WindowList; the cast gives null if it does not.
  WindowList *list() { return dynamic_cast<WindowList *>(screen_.get()); }

  std::vector<ScreenWindowInfo> Listed() {
    std::vector<ScreenWindowInfo> all;
    EXPECT_TRUE(list()->windows(&all));
    return all;
  }

  bool IsListed(Window w) {
    for (const auto &info : Listed())
      if (info.number == w) return true;
    return false;
  }

  // A window whose background is the pattern of `seed`: the server paints it by itself
  // whenever the window shows, covered or not.
  TestWindow Open(int x, int y, int width, int height, uint64_t seed, const char *utf8Name = nullptr,
                  const std::string *latin1Name = nullptr, const char *wmClass = "PlvTest",
                  std::function<void(Window)> before = nullptr) {
    // The pattern goes from a client-side image into a pixmap, which becomes the window's
    // background. The server can then repaint the window without the test handling Expose events.
    const Window root = DefaultRootWindow(display_);
    TestWindow t{XCreateSimpleWindow(display_, root, x, y, unsigned(width), unsigned(height), 0, 0, 0), seed, width,
                 height};
    // Created without data, because the row size is known only afterwards: Xlib works out
    // bytes_per_line from the width and the 32-bit padding.
    XImage *image = XCreateImage(display_, DefaultVisual(display_, 0), unsigned(DefaultDepth(display_, 0)), ZPixmap,
                                 0, nullptr, unsigned(width), unsigned(height), 32, 0);
    // Must come from malloc, because XDestroyImage frees the data together with the image.
    image->data = static_cast<char *>(std::malloc(size_t(image->bytes_per_line) * size_t(height)));
    for (int py = 0; py < height; ++py)
      for (int px = 0; px < width; ++px) XPutPixel(image, px, py, SyntheticWindowPixel(seed, px, py) & 0xFFFFFF);
    const Pixmap background = XCreatePixmap(display_, t.id, unsigned(width), unsigned(height),
                                            unsigned(DefaultDepth(display_, 0)));
    XPutImage(display_, background, DefaultGC(display_, 0), image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(display_, t.id, background);
    // The server keeps the contents for as long as the window uses them as background, so the id
    // can be released at once.
    XFreePixmap(display_, background);
    XSizeHints hints{};
    // Static gravity: the client area itself goes where asked, the frame around it.
    hints.flags = USPosition | USSize | PWinGravity;
    hints.x = x, hints.y = y, hints.width = width, hints.height = height;
    hints.win_gravity = StaticGravity;
    XSetWMNormalHints(display_, t.id, &hints);
    // A null class leaves the property unset, which is how a test gets a window without an owner.
    if (wmClass != nullptr) {
      // XClassHint takes pointers to writable characters, hence the local copies.
      std::string instance = "plvtest";
      std::string cls = wmClass;
      XClassHint classHint{instance.data(), cls.data()};
      XSetClassHint(display_, t.id, &classHint);
    }
    if (utf8Name != nullptr) {
      XChangeProperty(display_, t.id, XInternAtom(display_, "_NET_WM_NAME", False),
                      XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(utf8Name), int(std::strlen(utf8Name)));
    }
    // The older WM_NAME property with type STRING, which means Latin-1. _NET_WM_NAME above carries
    // UTF-8.
    if (latin1Name != nullptr) {
      XChangeProperty(display_, t.id, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(latin1Name->data()), int(latin1Name->size()));
    }
    XSelectInput(display_, t.id, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
    // Runs before the window is mapped, so the window manager finds the type, state or name
    // already set when it first looks at the window.
    if (before) before(t.id);
    XMapRaised(display_, t.id);
    XSync(display_, False);
    // Recorded before the wait, whose failure does not end the test, so that TearDown() destroys
    // the window in either case.
    windows_.push_back(t);
    ScreenRect debugBounds;
    // Mapping goes through the window manager, so the XSync above is not enough. The window counts
    // as open once the backend lists it and reports the width that was asked for.
    EXPECT_TRUE(WaitFor([&] {
      ScreenRect bounds;
      return IsListed(t.id) && screen_->windowBounds(t.id, &bounds, nullptr) && bounds.width == width;
    })) << "window " << t.id << " never showed: listed " << IsListed(t.id) << " bounds "
         << screen_->windowBounds(t.id, &debugBounds, nullptr) << " " << debugBounds.x << "," << debugBounds.y << " "
         << debugBounds.width << "x" << debugBounds.height;
    return t;
  }

  // The window comes to the front (as a click on it would do) and takes the keyboard.
  void Activate(Window w) {
    // Asks through the EWMH message and does not raise the window directly. The request goes to
    // the root with the two substructure masks, which is where a window manager listens for it.
    // The effect comes later, so callers wait for the new order or the focus.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the window manager obeys at once
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(display_, False);
  }

  // The picture against the pattern of `seed`, every pixel; the first mismatch.
  static ::testing::AssertionResult MatchesPattern(const ScreenImage &image, uint64_t seed, int width, int height) {
    // The size is compared first, which keeps the pixel reads below inside the picture.
    if (image.width != width || image.height != height)
      return ::testing::AssertionFailure() << "size " << image.width << "x" << image.height;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (image.argb(x, y) != Drawn(seed, x, y))
          return ::testing::AssertionFailure() << "pixel " << x << "," << y << std::hex << " is " << image.argb(x, y)
                                               << " not " << Drawn(seed, x, y);
    return ::testing::AssertionSuccess();
  }

  static Display *display_;
  static pid_t wm_;
  static std::shared_ptr<ScreenSource> screen_;
  static std::shared_ptr<InputInjector> injector_;
  std::vector<TestWindow> windows_;
};

Display *X11Desktop::display_ = nullptr;
pid_t X11Desktop::wm_ = 0;
std::shared_ptr<ScreenSource> X11Desktop::screen_;
std::shared_ptr<InputInjector> X11Desktop::injector_;

TEST_F(X11Desktop, ListsTheOpenedWindowsFrontFirstWithNamesAndOwners) {
  const std::string latin1 = "Caf\xE9 au lait";
  const TestWindow a = Open(40, 60, 200, 120, 1, "Fen\xC3\xAAtre \xE2\x9C\x93 A");
  const TestWindow b = Open(100, 90, 160, 100, 2, nullptr, &latin1, "Other");
  // Neither a name nor a class: both must come out as empty strings.
  const TestWindow c = Open(300, 200, 120, 80, 3, nullptr, nullptr, nullptr);

  // Keeps only the three windows of this test, in the order of the backend's list.
  auto order = [&] {
    std::vector<Window> ours;
    for (const auto &info : Listed())
      if (info.number == a.id || info.number == b.id || info.number == c.id) ours.push_back(Window(info.number));
    return ours;
  };
  // Each window was raised as it was mapped, so the last one opened is in front.
  EXPECT_EQ(order(), (std::vector<Window>{c.id, b.id, a.id}));
  Activate(a.id);
  // Only `a` moves; c and b keep their order behind it.
  EXPECT_TRUE(WaitFor([&] { return order() == std::vector<Window>{a.id, c.id, b.id}; }));

  // An older program's name in compound text.
  const TestWindow d = Open(400, 300, 60, 60, 4, nullptr, nullptr, "PlvTest", [&](Window id) {
    // German and Greek letters together, which Latin-1 cannot hold, so the property has to be real
    // compound text. The check of the encoding below makes sure of that.
    char text[] = "Gr\xC3\xBC\xC3\x9F \xCE\xB1\xCE\xB2";
    char *list[] = {text};
    XTextProperty property{};
    ASSERT_EQ(Xutf8TextListToTextProperty(display_, list, 1, XCompoundTextStyle, &property), Success);
    ASSERT_EQ(property.encoding, XInternAtom(display_, "COMPOUND_TEXT", False));
    XSetWMName(display_, id, &property);
    // Xlib allocated the value and leaves it to the caller to free. XSetWMName has already sent
    // it.
    XFree(property.value);
  });
  for (const auto &info : Listed()) {
    SCOPED_TRACE(info.number);
    if (info.number == d.id) {
      EXPECT_EQ(info.name, "Gr\xC3\xBC\xC3\x9F \xCE\xB1\xCE\xB2");
    } else if (info.number == a.id) {
      EXPECT_EQ(info.name, "Fen\xC3\xAAtre \xE2\x9C\x93 A");
      EXPECT_EQ(info.owner, "PlvTest");
      EXPECT_EQ(info.layer, 0);
      // The client area where it was asked for, the window manager's frame left out.
      EXPECT_EQ(info.bounds, (ScreenRect{40, 60, 200, 120}));
    } else if (info.number == b.id) {
      // The Latin-1 byte E9 comes back as the UTF-8 pair C3 A9.
      EXPECT_EQ(info.name, "Caf\xC3\xA9 au lait");
      EXPECT_EQ(info.owner, "Other");
    } else if (info.number == c.id) {
      EXPECT_EQ(info.name, "");
      EXPECT_EQ(info.owner, "");
    }
  }
}

TEST_F(X11Desktop, KeptAboveWindowsAreNotLayerZeroAndDocksAreLeftOut) {
  const Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
  const Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
  const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
  // Format 32 data is passed as an array of long-sized items. An Atom has that size, so the
  // address of one serves as an array of one.
  const TestWindow top = Open(10, 10, 50, 50, 4, "above", nullptr, "PlvTest", [&](Window w) {
    XChangeProperty(display_, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char *>(&above),
                    1);
  });
  // Made by hand and not with Open(), which waits for the window to be listed and would time out
  // for a dock.
  const Window dockWindow = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 30, 30, 0, 0, 0);
  XChangeProperty(display_, dockWindow, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char *>(&dock),
                  1);
  XMapWindow(display_, dockWindow);
  // Entered only so that TearDown() destroys it; the seed of 0 is not used.
  windows_.push_back({dockWindow, 0, 30, 30});
  XSync(display_, False);

  int layer = -1;
  ScreenRect bounds;
  ASSERT_TRUE(screen_->windowBounds(top.id, &bounds, &layer));
  EXPECT_NE(layer, 0);
  // The dock shows but is no shareable window.
  ASSERT_TRUE(WaitFor([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, dockWindow, &a) && a.map_state == IsViewable;
  }));
  // The wait above has shown that the dock is mapped, so it is not missing from the list merely
  // because it is hidden.
  EXPECT_FALSE(IsListed(dockWindow));
  EXPECT_FALSE(screen_->windowBounds(dockWindow, &bounds, &layer));
}

TEST_F(X11Desktop, WindowPicturesMatchWhatWasDrawnEvenWhenCovered) {
  const TestWindow under = Open(50, 50, 240, 160, 11, "under");
  // Covers columns 120 to 289 and rows 100 to 209 of the screen within `under`. A plain copy from
  // the screen would show the pattern of seed 12 there.
  const TestWindow over = Open(120, 100, 200, 150, 12, "over");  // covers part of `under`
  ScreenRect display;
  ASSERT_TRUE(screen_->mainDisplayBounds(&display));
  // Asked for at 50 pixels from the right edge, so 70 of its 120 columns would lie beyond the
  // screen. They must be in the picture all the same.
  const TestWindow outside = Open(int(display.width) - 50, 300, 120, 90, 13, "partly off the screen");
  for (const TestWindow &w : {under, over, outside}) {
    SCOPED_TRACE(w.seed);
    ScreenImage image;
    ASSERT_TRUE(screen_->captureWindow(w.id, &image));
    EXPECT_TRUE(MatchesPattern(image, w.seed, w.width, w.height));
  }

  // The grab helper reads the frame's own pixmap; the client area sits in it where the
  // window manager put it. It redirects windows too, so it opens only after the captures
  // above, which must stand on the source's own redirection.
  std::string error;
  const auto grab = wingrab::Screen::Open(&error);
  ASSERT_NE(grab, nullptr) << error;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  ASSERT_TRUE(XQueryTree(display_, under.id, &root, &parent, &children, &count));
  if (children != nullptr) XFree(children);
  // Climbs from the client window to the ancestor directly below the root, which is the frame.
  // Without a reparenting window manager the loop does not run and the client is its own frame.
  // Each query allocates a list of children that has to be freed.
  Window frame = under.id;
  while (parent != DefaultRootWindow(display_)) {
    frame = parent;
    ASSERT_TRUE(XQueryTree(display_, frame, &root, &parent, &children, &count));
    if (children != nullptr) XFree(children);
  }
  int dx = 0, dy = 0;
  Window child;
  // The offset of the client area inside the frame, that is, the width of the border and the
  // height of the title bar. It shifts the coordinates into the grabbed picture below.
  XTranslateCoordinates(display_, under.id, frame, 0, 0, &dx, &dy, &child);
  wingrab::Picture grabbed;
  ASSERT_TRUE(grab->Grab(frame, &grabbed));
  ScreenImage image;
  ASSERT_TRUE(screen_->captureWindow(under.id, &image));
  // Compares every third pixel each way, without the alpha byte that only the capture carries.
  for (int y = 0; y < under.height; y += 3)
    for (int x = 0; x < under.width; x += 3)
      ASSERT_EQ(image.argb(x, y) & 0xFFFFFF, grabbed.at(dx + x, dy + y)) << x << "," << y;

  // The display shows the front window's client area at its bounds.
  ScreenRect bounds;
  // Uses the bounds that the backend reports, so a wrong origin shows as a shifted pattern.
  ASSERT_TRUE(screen_->windowBounds(over.id, &bounds, nullptr));
  ScreenImage desktop;
  ASSERT_TRUE(screen_->captureDisplay(&desktop));
  EXPECT_EQ(desktop.width, int(display.width));
  EXPECT_EQ(desktop.height, int(display.height));
  for (int y = 0; y < over.height; y += 7)
    for (int x = 0; x < over.width; x += 7)
      ASSERT_EQ(desktop.argb(int(bounds.x) + x, int(bounds.y) + y), Drawn(over.seed, x, y)) << x << "," << y;
}

TEST_F(X11Desktop, HostileNamesComeOutBoundedAndValid) {
  struct Case {
    const char *what;
    std::string name;
    std::string expected;  // empty: only bounded and valid
  };
  // Longer than the text limit by far, yet within the 262140 bytes that a core X request can hold.
  const std::string longName(200000, 'x');
  // In the first case FF, the C3 that no continuation follows, and both bytes of the cut-off E2 82
  // each give one U+FFFD, four in all. The NUL case gives its length, 6 + 1 + 5 = 12, so that the
  // bytes after the NUL reach the property.
  const Case cases[] = {
      {"malformed UTF-8", "a\xFF\xC3(b\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"control characters", "line\nbreak\ttab", "line break tab"},
      {"embedded NUL", std::string("before\0after", 12), "before"},
      {"huge", longName, std::string(kScreenWindowTextMax, 'x')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The name is set here with an explicit length, because the utf8Name parameter of Open() goes
    // through strlen and would end at an embedded NUL.
    const TestWindow w = Open(20, 20, 40, 40, 21, nullptr, nullptr, "PlvTest", [&](Window id) {
      XChangeProperty(display_, id, XInternAtom(display_, "_NET_WM_NAME", False),
                      XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(c.name.data()), int(c.name.size()));
    });
    for (const auto &info : Listed())
      if (info.number == w.id) {
        EXPECT_EQ(info.name, c.expected);
      }
  }
}

TEST_F(X11Desktop, VanishedAndForeignWindowsFailWithoutEndingTheProcess) {
  const TestWindow w = Open(30, 30, 80, 60, 31, "gone soon");
  // Shows that the backend knew the window, so the failures below come from its destruction.
  ASSERT_TRUE(IsListed(w.id));
  XDestroyWindow(display_, w.id);
  XSync(display_, False);
  // The only window is already destroyed, and TearDown() must not destroy it again.
  windows_.clear();
  ScreenRect bounds;
  ScreenImage image;
  // Asking about a destroyed window can raise an X error, and Xlib's default handler ends the
  // process on one. The backend has to turn it into a plain false.
  EXPECT_FALSE(screen_->windowBounds(w.id, &bounds, nullptr));
  EXPECT_FALSE(screen_->captureWindow(w.id, &image));
  // Numbers that name no client: the root, a window of no client list, nothing at all.
  const Window loose = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
  XSync(display_, False);
  // 1 << 40 does not fit the 32 bits of an X id: cut down to them it would be 0, and it must be
  // refused like the others. `loose` exists but is not mapped, so the window manager has no reason
  // to list it.
  for (uint64_t number : {uint64_t(DefaultRootWindow(display_)), uint64_t(loose), uint64_t(0x7FFFFFF0),
                          uint64_t(0), uint64_t(1) << 40}) {
    SCOPED_TRACE(number);
    EXPECT_FALSE(screen_->windowBounds(number, &bounds, nullptr));
    EXPECT_FALSE(screen_->captureWindow(number, &image));
  }
  XDestroyWindow(display_, loose);
  // Still working.
  EXPECT_TRUE(screen_->mainDisplayBounds(&bounds));
}

TEST_F(X11Desktop, TheSmallestWindowIsCapturedWhole) {
  // Open() checks that the reported width is 1, so the window manager has not widened the window.
  const TestWindow w = Open(5, 5, 1, 1, 41, "tiny");
  ScreenImage image;
  ASSERT_TRUE(screen_->captureWindow(w.id, &image));
  EXPECT_TRUE(MatchesPattern(image, w.seed, 1, 1));
}

TEST_F(X11Desktop, XTestMovesThePointerAndTypesIntoAWindow) {
  const TestWindow w = Open(200, 150, 300, 200, 51, "input");
  Activate(w.id);
  // Keys go to the window that has the focus; sent any earlier they could land elsewhere.
  ASSERT_TRUE(WaitFor([&] {
    Window focus;
    int revert;
    XGetInputFocus(display_, &focus, &revert);
    return focus == w.id;
  }));

  ScreenRect display;
  ASSERT_TRUE(screen_->mainDisplayBounds(&display));
  // mouseMove counts y down from the top, while mouseLocation counts up from the bottom. On a
  // display 768 rows high, 210 would be read back as 558.
  injector_->mouseMove(250, 210);
  double mx = 0, my = 0;
  EXPECT_TRUE(WaitFor([&] { return screen_->mouseLocation(&mx, &my) && mx == 250 && my == display.height - 210; }))
      << mx << "," << my;

  // Screen coordinates: with the client area at (200,150), the window receives the click at
  // (60,70), as the expected texts below say.
  injector_->mouseButton(MouseButton::Right, true, 260, 220);
  injector_->mouseButton(MouseButton::Right, false, 260, 220);
  // X has no wheel events, only buttons: each step down is a click of button 5 and each step up a
  // click of button 4. So -2 gives two pairs of 5, and 1 gives one pair of 4.
  injector_->wheel(-2);
  injector_->wheel(1);
  injector_->key(KEY_A, true, kKeyModifierShift);
  injector_->key(KEY_A, false, kKeyModifierShift);
  injector_->character(U'b', true);
  injector_->character(U'b', false);
  injector_->character(U'?', true);  // a shifted character
  injector_->character(U'?', false);
  injector_->character(U'\u263A', true);  // on no key: a spare one lends itself
  injector_->character(U'\u263A', false);
  // The named key codes are Linux input codes, not X key codes; the injector has to translate
  // them.
  injector_->key(KEY_ENTER, true, kKeyModifierControl);
  injector_->key(KEY_ENTER, false, kKeyModifierControl);
  // Values no key or wheel has: nothing happens.
  for (int code : {0, -1, 248, INT_MAX, INT_MIN}) injector_->key(code, true, 0);
  injector_->wheel(0);
  injector_->character(U'\0', true);
  // A surrogate, and the first value past U+10FFFF: neither is a character, so neither may reach
  // the window.
  injector_->character(char32_t(0xD800), true);
  injector_->character(char32_t(0x110000), true);

  // The window manager holds clicks until it has seen them (click to focus), so buttons and
  // keys are compared apart; the modifiers held around keys are left out.
  std::vector<std::string> buttons, keys;
  // Only presses carry a position. The three wheel clicks arrive where the right click left the
  // pointer.
  const std::vector<std::string> expectedButtons = {"3 down 60,70", "3 up", "5 down 60,70", "5 up",
                                                    "5 down 60,70", "5 up", "4 down 60,70", "4 up"};
  const std::vector<std::string> expectedKeys = {"A", "b", "question", "U263A", "Return ctrl"};
  // The result is not checked, because the comparisons after it show what is missing or too much.
  // The vectors live outside the lambda, so what arrives is collected over several rounds.
  WaitFor([&] {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      // Typing U+263A changes the key map for a while. Xlib caches the map, and without this
      // refresh the key press would be looked up in the old one.
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        std::string text = std::to_string(e.xbutton.button) + (e.type == ButtonPress ? " down" : " up");
        if (e.type == ButtonPress) text += " " + std::to_string(e.xbutton.x) + "," + std::to_string(e.xbutton.y);
        buttons.push_back(text);
      } else if (e.type == KeyPress) {
        char chars[8] = {};
        KeySym keysym = NoSymbol;
        XLookupString(&e.xkey, chars, sizeof chars - 1, &keysym, nullptr);
        // Shift and Control send key presses of their own. They are dropped, and Control is noted
        // on the key it is held with.
        if (IsModifierKey(keysym)) continue;
        const char *name = XKeysymToString(keysym);
        std::string text = name != nullptr ? name : "?";
        if (e.xkey.state & ControlMask) text += " ctrl";
        keys.push_back(text);
      }
    }
    // Clicks can arrive later than the keys that were sent after them, so both lists have to be
    // full.
    return buttons.size() >= expectedButtons.size() && keys.size() >= expectedKeys.size();
  });
  EXPECT_EQ(buttons, expectedButtons);
  EXPECT_EQ(keys, expectedKeys);
  // The modifiers went up again with their keys.
  char keymap[32];
  // One bit for each of 256 key codes: code 50, for example, is bit 2 of byte 6. A bit still set
  // means that the injector left the modifier pressed.
  XQueryKeymap(display_, keymap);
  for (KeySym modifier : {XK_Shift_L, XK_Control_L}) {
    const KeyCode code = XKeysymToKeycode(display_, modifier);
    EXPECT_EQ(keymap[code / 8] & (1 << (code % 8)), 0) << XKeysymToString(modifier);
  }
}

// The layout's Linux key codes reach the X server as its key codes: every key types what the
// layout says it types (named keys by their key symbol).
TEST_F(X11Desktop, EveryLayoutKeyTypesItsCharacter) {
  const TestWindow w = Open(200, 150, 100, 100, 71, "layout");
  Activate(w.id);
  // As above, typing has to wait until the window has the focus.
  ASSERT_TRUE(WaitFor([&] {
    Window focus;
    int revert;
    XGetInputFocus(display_, &focus, &revert);
    return focus == w.id;
  }));
  struct Named {
    int linuxCode;
    const char *keysym;
  };
  const Named named[] = {{KEY_ENTER, "Return"}, {KEY_TAB, "Tab"}, {KEY_BACKSPACE, "BackSpace"},
                         {KEY_ESC, "Escape"},  {KEY_F5, "F5"},   {KEY_INSERT, "Insert"}};
  std::vector<std::string> expected;
  int count = 0;
  const KeyboardLayoutKey *keys = KeyboardLayout_Keys(&count);
  for (int i = 0; i < count; ++i) {
    // Keys without a character have no text to compare; the named list covers some of those.
    if (keys[i].character == 0) continue;
    injector_->key(keys[i].linuxCode, true, 0);
    injector_->key(keys[i].linuxCode, false, 0);
    // Added in the order of typing, so the final comparison also catches swapped or lost keys.
    expected.push_back(std::string(1, keys[i].character));
  }
  for (const Named &n : named) {
    injector_->key(n.linuxCode, true, 0);
    injector_->key(n.linuxCode, false, 0);
    expected.push_back(n.keysym);
  }
  std::vector<std::string> typed;
  WaitFor([&] {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type != KeyPress) continue;
      char chars[8] = {};
      KeySym keysym = NoSymbol;
      // XLookupString does not terminate the text. The buffer is zeroed and one byte is held back,
      // so it can be read as a string.
      const int n = XLookupString(&e.xkey, chars, sizeof chars - 1, &keysym, nullptr);
      const char *name = XKeysymToString(keysym);
      // Printable keys are noted by character and the rest by key symbol. Enter yields the control
      // character 0x0D, which is below 0x20, so it becomes "Return". Modifiers are not filtered
      // out here: nothing asked for one, so a stray one makes the comparison fail.
      typed.push_back(n == 1 && chars[0] >= 0x20 ? std::string(chars) : std::string(name != nullptr ? name : "?"));
    }
    return typed.size() >= expected.size();
  });
  EXPECT_EQ(typed, expected);
}

// An X server of the test's own, without a window manager; killed with the object.
struct OwnServer {
  // 0 means that there is no server to kill.
  pid_t pid = 0;
  // Stays empty when the server did not start, which the tests check first.
  std::string display;
  OwnServer() {
    int pipeFds[2];
    // Plain pipe(), without close-on-exec, because the child must inherit the write end under the
    // number that it is given on the command line.
    if (pipe(pipeFds) != 0) return;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&files, pipeFds[0]);
    std::string fd = std::to_string(pipeFds[1]);
    char name[] = "Xvfb", displayFd[] = "-displayfd", screenOption[] = "-screen", zero[] = "0",
         size[] = "320x240x24";
    // With -displayfd the server picks a free display number itself and writes it to the
    // descriptor, followed by a newline. Reading that line also serves as the wait for its start.
    char *argv[] = {name, displayFd, fd.data(), screenOption, zero, size, nullptr};
    const int spawned = posix_spawnp(&pid, "Xvfb", &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    // Has to happen before the read. While we hold a write end ourselves, a server that dies early
    // would not produce an end of file, and the loop below would block for good.
    close(pipeFds[1]);
    std::string number;
    char c;
    while (spawned == 0 && read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipeFds[0]);
    // After a failed spawn the value of pid is unspecified, and kill() must not act on it.
    if (spawned != 0) pid = 0;
    if (!number.empty()) display = ":" + number;
  }
  // Returns only when the process has ended, so its connections are closed by then. Resetting pid
  // makes the later call from the destructor do nothing.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
  ~OwnServer() { kill(); }
};

// A server that goes away ends the connections, not the process: Xlib's default would exit.
TEST(X11DesktopOwnServer, ServerGoneMakesEveryCallFail) {
  OwnServer server;
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
  std::string error;
  auto screen = OpenX11Screen(server.display.c_str(), &error);
  ASSERT_NE(screen, nullptr) << error;
  auto injector = OpenX11Injector(server.display.c_str(), &error);
  ASSERT_NE(injector, nullptr) << error;
  ScreenRect bounds;
  ASSERT_TRUE(screen->mainDisplayBounds(&bounds));
  // The screen size that OwnServer passes to Xvfb.
  EXPECT_EQ(bounds, (ScreenRect{0, 0, 320, 240}));

  // Both backends still hold open connections, which now break under them.
  server.kill();
  ScreenImage image;
  double x, y;
  std::vector<ScreenWindowInfo> list;
  EXPECT_FALSE(screen->mainDisplayBounds(&bounds));
  EXPECT_FALSE(screen->captureDisplay(&image));
  EXPECT_FALSE(screen->mouseLocation(&x, &y));
  EXPECT_FALSE(dynamic_cast<WindowList *>(screen.get())->windows(&list));
  EXPECT_EQ(screen->displayCount(), -1);
  // These return nothing, so the check is that the process survives them. The same goes for
  // destroying both backends on a dead connection.
  injector->mouseMove(1, 1);
  injector->key(KEY_A, true, 0);
  injector.reset();
  screen.reset();
  // With the server gone a new connection fails too, and the error must name the display that was
  // tried.
  EXPECT_EQ(OpenX11Screen(server.display.c_str(), &error), nullptr);
  EXPECT_NE(error.find(server.display), std::string::npos) << error;
}

// Without a window manager the root's mapped children are the windows; menus and tooltips
// (override-redirect) are not.
TEST(X11DesktopOwnServer, WithoutAWindowManagerTheRootsChildrenAreListed) {
  OwnServer server;
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
  // The test's own connection, which owns the windows; the backend opens another to the same
  // server.
  Display *d = XOpenDisplay(server.display.c_str());
  ASSERT_NE(d, nullptr);
  std::string error;
  auto screen = OpenX11Screen(server.display.c_str(), &error);
  ASSERT_NE(screen, nullptr) << error;
  const Window root = DefaultRootWindow(d);
  const Window back = XCreateSimpleWindow(d, root, 10, 20, 50, 40, 0, 0, 0x00FF00);
  // A new window is placed on top of its siblings, so this one lies above `back`. Mapping does not
  // change that order.
  const Window front = XCreateSimpleWindow(d, root, 100, 30, 60, 30, 0, 0, 0x0000FF);
  // Left unmapped below, so it must be neither listed nor captured.
  const Window hidden = XCreateSimpleWindow(d, root, 0, 0, 20, 20, 0, 0, 0);
  XSetWindowAttributes menu{};
  menu.override_redirect = True;
  const Window popup = XCreateWindow(d, root, 5, 5, 30, 30, 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect, &menu);
  for (Window w : {back, front, popup}) XMapWindow(d, w);
  // The backend asks over another connection, so the server must have handled the mapping requests
  // first.
  XSync(d, False);

  std::vector<ScreenWindowInfo> list;
  ASSERT_TRUE(dynamic_cast<WindowList *>(screen.get())->windows(&list));
  std::vector<uint64_t> numbers;
  for (const auto &info : list) numbers.push_back(info.number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{front, back}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].bounds, (ScreenRect{10, 20, 50, 40}));
  ScreenImage image;
  ASSERT_TRUE(screen->captureWindow(front, &image));
  EXPECT_EQ(image.width, 60);
  // The window was given no drawing, only the background 0x0000FF; the capture adds the opaque
  // alpha byte. The two corners also show that the whole area was read.
  EXPECT_EQ(image.argb(0, 0), 0xFF0000FFu);
  EXPECT_EQ(image.argb(59, 29), 0xFF0000FFu);
  // What the list leaves out cannot be captured by its number either, be it an override-redirect
  // window or an unmapped one.
  EXPECT_FALSE(screen->captureWindow(popup, &image));
  EXPECT_FALSE(screen->captureWindow(hidden, &image));
  // Both connections close while the server still runs: `server` was declared first and is
  // destroyed last.
  screen.reset();
  XCloseDisplay(d);
}

// The capture, pointer, GUI and state-machine threads share one source.
TEST_F(X11Desktop, ThreadsShareOneSource) {
  const TestWindow w = Open(60, 60, 64, 48, 61, "shared");
  // Only ever set to true, and read after the threads have joined, so one failed call among the
  // 160 is enough to fail the test.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        ScreenImage image;
        ScreenRect bounds;
        double x, y;
        std::vector<ScreenWindowInfo> all;
        bool ok = true;
        // Each thread repeats a different call, so four kinds of request meet on the one source.
        // Results mixed up between threads would show as a failed call, a wrong width or an empty
        // list.
        switch (t) {
          case 0: ok = screen_->captureWindow(w.id, &image) && image.width == 64; break;
          case 1: ok = screen_->mouseLocation(&x, &y); break;
          case 2: ok = list()->windows(&all) && !all.empty(); break;
          default: ok = screen_->windowBounds(w.id, &bounds, nullptr); break;
        }
        if (!ok) failed = true;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace platform
