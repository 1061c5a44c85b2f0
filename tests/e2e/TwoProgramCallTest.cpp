// End to end: a call between two programs, each in a bundle of its own and driven only by its
// page, through the local service (media over its UDP relay). Each scenario runs in its own
// process and network namespace; the call itself is held for a few seconds.
//
// What each page can see of the media: "get levels" answers the received and sent audio
// levels and a luma sum of the last decoded picture. Each program's synthetic microphone
// plays a tone of amplitude 0.5 (RMS about 11585 in 16-bit units), its synthetic camera
// moving colour bars, so a received level near that RMS means the far tone arrives and a
// luma sum that keeps changing means the far pictures keep arriving.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DumpRead.h"
#include "PageDriver.h"
#include "TestService.h"
#include "ProgramScene.h"
#include "WindowGrab.h"
#include "localservice/Impair.h"
#include "localservice/Jwt.h"
#include "localservice/Recording.h"
#include "localservice/Service.h"

// Last: Xlib's macros (Status, Success, None ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pagedriver::PageDriver;

namespace {

constexpr auto kWait = 20s;
const char *const kUid[2] = {"ann", "bob"};
const int kToneHz[2] = {440, 1000};
constexpr int kToneLevel = 11585;  // RMS of a half-scale sine
// Luma PSNR of a main tile's middle against the pattern of its stamp's frame, through VP8,
// the display's colour conversion and scaling: 32-34 dB; a frame or two off: 20 at most.
constexpr double kPatternPsnrFloor = 26.0;

struct Levels {
  int received = -1, sent = -1, luma = -1;
};

class TwoProgramCall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::EnterOwnNetwork()) GTEST_SKIP() << "needs its own network namespace (root)";
    work_ = e2e::FreshWorkFolder("plv-e2e-call-");
    std::string why;
    screen_ = e2e::ProgramsDrawOnTheTestDisplay(&why);
    ASSERT_TRUE(why.empty()) << why;
    setenv("XDG_RUNTIME_DIR", work_.c_str(), 1);
    // The synthetic microphone, speakers and camera, whatever devices this machine has.
    setenv("PLV_DEVICES", "synthetic", 1);
    std::string error;
    service_ = testservice::Start(testservice::ProgramConfig(work_ / "service", "e2e-secret"), &error);
    ASSERT_TRUE(service_) << error;
    service_->SetRelayOn(true);
  }
  void TearDown() override {
    pagedriver::CloseAll(pages_, 2);
    if (service_) service_->Stop();
    if (!work_.empty()) fs::remove_all(work_);
  }

  fs::path Program(int i) const { return work_ / kUid[i] / "plenvoxmac.app/Contents/MacOS/plenvoxmac"; }
  // What program `i` wrote to its standard error (the bundle's log), from the first race
  // report on when there is one; at most 30000 characters.
  std::string StandardError(int i) const {
    std::ifstream in(work_ / kUid[i] / "plenvoxmac.app/Contents/Resources/Starter.log", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t report = all.find("WARNING: ThreadSanitizer");
    return all.substr(report == std::string::npos ? 0 : report, 30000);
  }

  // Starts program `i` with its tone and waits until it is registered.
  void Register(int i) {
    const fs::path program = pagedriver::InstallInBundle(PLV_PROGRAM, work_ / kUid[i] / "plenvoxmac.app");
    setenv("PLV_SYNTHETIC_TONE_HZ", std::to_string(kToneHz[i]).c_str(), 1);
    pages_[i] = PageDriver::Spawn({program.string()}, pagedriver::Framing::FourByte);
    unsetenv("PLV_SYNTHETIC_TONE_HZ");
    ASSERT_TRUE(pages_[i]);
    ASSERT_FALSE(Expect(i, "readyforconnection").empty());
    if (!settings_.empty()) Send(i, settings_);
    Send(i, "<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>");
    ASSERT_FALSE(Expect(i, "readyforauthentication").empty());
    Send(i, "<registeruserjwt jwt=\"" + testservice::PageToken("e2e-secret", kUid[i]) + "\"/>");
    ASSERT_FALSE(Expect(i, "<verifieduser>ok</verifieduser>").empty());
    // Test mode: the page hears "videoreceived" once pictures arrive.
    Send(i, "<set testmode='1'/>");
  }

  // ann asks for a call to bob; both pages hear of it ("createdcall") and keep its id.
  void CreateCall() {
    Send(0, "<createcall uid='bob' type='phone' displayname='Bob'/>");
    const std::string out = Expect(0, "<createdcall direction='out' id='[0-9]+' displayname='Bob'/>");
    const std::string in = Expect(1, "<createdcall direction='in' id='[0-9]+' displayname='ann'/>");
    ASSERT_FALSE(out.empty() || in.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("id='([0-9]+)'")));
    id_[0] = m[1];
    ASSERT_TRUE(std::regex_search(in, m, std::regex("id='([0-9]+)'")));
    id_[1] = m[1];
  }

  // ann calls bob, both pages start the call, both see it active with its data channel.
  // `beforeCall`: what ann's page sends once both are registered, before the call.
  void StartCall(const std::string &beforeCall = "") {
    ASSERT_NO_FATAL_FAILURE(Register(0));
    ASSERT_NO_FATAL_FAILURE(Register(1));
    if (!beforeCall.empty()) Send(0, beforeCall);
    ASSERT_NO_FATAL_FAILURE(CreateCall());
    // The caller's page starts the call it created, the callee's page accepts it.
    Control(0, "<call>start</call>");
    Control(1, "<call>start</call>");
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(Expect(i, "<statuscall id='" + id_[i] + "'><call>active</call>").empty());
      ASSERT_FALSE(Expect(i, "<datachannel status='ok'/>").empty());
    }
  }

  void Send(int i, const std::string &command) { ASSERT_TRUE(pages_[i]->SendCommand(command)) << command; }
  // Program `i` writes its log store out on its page's request; the dump read back.
  bool DumpOf(int i, dumpread::Dump *dump, std::string *error) {
    const fs::path conf = work_ / kUid[i] / "plenvoxmac.app/Contents/Resources/Conf";
    // A dump's name holds the minute: an earlier one goes first, so the one read is new.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(conf, ec))
      if (e.path().filename().string().rfind("CoreDump2", 0) == 0) fs::remove(e.path(), ec);
    if (!pages_[i]->SendCommand("<coredump/>")) return false;
    *error = "no dump";
    const auto dumpedBy = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < dumpedBy) {
      for (const auto &e : fs::directory_iterator(conf, ec)) {
        if (e.path().filename().string().rfind("CoreDump2", 0) != 0) continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), {});
        if (dumpread::ReadDump(raw, *dump, *error)) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void Control(int i, const std::string &body) {
    Send(i, "<controlcall id='" + id_[i] + "'>" + body + "</controlcall>");
  }

  // The first status of page `i` matching `pattern` that no earlier Expect took, waiting up
  // to `wait` for it; "" (and a failure) when none came.
  std::string Expect(int i, const std::string &pattern, std::chrono::milliseconds wait = kWait) {
    std::string got = Take(i, pattern, wait);
    EXPECT_FALSE(got.empty()) << kUid[i] << " never saw " << pattern << " (" << pages_[i]->LastError()
                              << "); it saw:\n"
                              << History(i);
    return got;
  }
  std::string Take(int i, const std::string &pattern, std::chrono::milliseconds wait) {
    const std::regex re(pattern);
    for (size_t k = 0; k < history_[i].size(); ++k) {
      if (!used_[i][k] && std::regex_search(history_[i][k], re)) {
        used_[i][k] = true;
        return history_[i][k];
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      auto status = pages_[i]->ReadStatus(left);
      if (!status) return "";
      history_[i].push_back(*status);
      const bool match = std::regex_search(*status, re);
      used_[i].push_back(match);
      if (match) return *status;
    }
  }
  // Whether a status matching `pattern` came (taken or not).
  bool Saw(int i, const std::string &pattern) const {
    for (const auto &s : history_[i])
      if (std::regex_search(s, std::regex(pattern))) return true;
    return false;
  }
  std::string History(int i) const {
    std::string all;
    for (const auto &s : history_[i]) all += "  " + s.substr(0, 200) + "\n";
    return all;
  }

  Levels GetLevels(int i) {
    Send(i, "<get type='levels'/>");
    const std::string answer = Take(i, "<set levels='", 5s);
    std::smatch m;
    Levels l;
    if (std::regex_search(answer, m, std::regex("levels='([0-9]+),([0-9]+),([0-9]+)'"))) {
      l.received = std::stoi(m[1]);
      l.sent = std::stoi(m[2]);
      l.luma = std::stoi(m[3]);
    }
    return l;
  }
  // Polls page `i`'s levels every 100 ms until `ok` holds for them; the last ones seen.
  bool WaitLevels(int i, const std::function<bool(const Levels &)> &ok, std::chrono::milliseconds wait,
                  Levels *last = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Levels l;
    do {
      l = GetLevels(i);
      if (last) *last = l;
      if (ok(l)) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // The far tone arrives at page `i`.
  bool HearsTone(int i, std::chrono::milliseconds wait = 5s) {
    Levels l;
    const bool ok = WaitLevels(i, [](const Levels &v) { return std::abs(v.received - kToneLevel) < 1500; }, wait, &l);
    EXPECT_TRUE(ok) << kUid[i] << " hears level " << l.received << ", the far tone has " << kToneLevel;
    return ok;
  }
  // The far pictures keep arriving at page `i`: the luma sum of the last picture changes.
  bool SeesPicturesMove(int i, std::chrono::milliseconds wait = 5s) {
    std::set<int> lumas;
    const bool ok = WaitLevels(i, [&](const Levels &v) {
      if (v.luma > 0) lumas.insert(v.luma);
      return lumas.size() >= 3;
    }, wait);
    EXPECT_TRUE(ok) << kUid[i] << " saw " << lumas.size() << " distinct pictures";
    return ok;
  }

  // The process running program `i`'s copy.
  pid_t ProgramPid(int i) const {
    for (const auto &e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == Program(i)) return static_cast<pid_t>(std::stoi(e.path().filename().string()));
    }
    return -1;
  }
  uint64_t RegisteredConnection(const std::string &uid) const {
    for (const auto &c : service_->Connections())
      if (c.user == uid) return c.id;
    return 0;
  }

  // On an X server: a grab of program `i`'s call window whose main tile (the whole window
  // in a two-party call, a self view perhaps in a corner) shows the camera pattern; waits
  // for the window and a readable picture. Saved as "<test>-<uid>.png" in the test's output folder when `save`.
  struct TileGrab {
    wingrab::Picture picture;
    wingrab::PatternMatch match;
  };
  bool GrabMainTile(int i, TileGrab *out, bool save = false) {
    const pid_t pid = ProgramPid(i);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool found = false;
    do {
      const unsigned long window = pid > 0 ? screen_->WindowOf(pid) : 0;
      if (window != 0 && screen_->Grab(window, &out->picture)) {
        const wingrab::Rect tile{0, 0, out->picture.width, out->picture.height};
        found = wingrab::FindCameraPattern(out->picture, tile, &out->match);
      }
      if (!found) std::this_thread::sleep_for(100ms);
    } while (!found && std::chrono::steady_clock::now() < deadline);
    if (save && !out->picture.pixels.empty()) {
      const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
      const fs::path file = fs::current_path() / (std::string(info->name()) + "-" + kUid[i] + ".png");
      std::string error;
      if (wingrab::SavePng(out->picture, file.string(), &error))
        std::printf("%s's call window: %s\n", kUid[i], file.c_str());
      else
        ADD_FAILURE() << error;
    }
    EXPECT_TRUE(found) << kUid[i] << "'s call window " << (out->picture.pixels.empty() ? "never showed" : "shows no camera pattern");
    return found;
  }

  // With program `i`'s own camera stopped, its main tile keeps moving: the pattern there is
  // the far camera's, not its own.
  void MainTileFollowsFarCamera(int i) {
    TileGrab first, second;
    if (!GrabMainTile(i, &first)) return;
    // A loaded machine may stall the far program for a while: wait for the next picture.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      std::this_thread::sleep_for(100ms);
      if (!GrabMainTile(i, &second)) return;
    } while (second.match.stamp.frameCounter == first.match.stamp.frameCounter &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(first.match.stamp.frameCounter, second.match.stamp.frameCounter)
        << kUid[i] << "'s main tile stands still while only " << kUid[i] << "'s own camera is stopped";
    EXPECT_GT(second.match.psnr, kPatternPsnrFloor);
  }

  fs::path work_;
  std::string settings_;  // a "set" each page sends before it connects
  std::unique_ptr<wingrab::Screen> screen_;
  std::unique_ptr<localservice::LocalService> service_;
  std::unique_ptr<PageDriver> pages_[2];
  std::string id_[2];
  std::vector<std::string> history_[2];
  std::vector<bool> used_[2];
};

TEST_F(TwoProgramCall, CallMediaControlsAndHangUp) {
  ASSERT_NO_FATAL_FAILURE(StartCall());
  for (int i = 0; i < 2; ++i) {
    Expect(i, "<videoreceived/>");
    HearsTone(i);
    SeesPicturesMove(i);
  }
  // Each call window shows a whole camera picture: the luma matches the pattern drawn anew
  // from the frame counter its stamp carries.
  TileGrab live[2];
  for (int i = 0; screen_ && i < 2; ++i) {
    if (GrabMainTile(i, &live[i], true)) {
      EXPECT_GT(live[i].match.psnr, kPatternPsnrFloor) << kUid[i] << "'s main tile is not the pattern it stamps";
    }
  }

  // Muted, ann sends silence; unmuted, her tone again.
  Control(0, "<sound>mute</sound>");
  Expect(0, "<sound>mute</sound>");
  Levels l;
  EXPECT_TRUE(WaitLevels(1, [](const Levels &v) { return v.received < 500; }, 5s, &l))
      << "bob still hears level " << l.received << " from muted ann";
  Control(0, "<sound>unmute</sound>");
  Expect(0, "<sound>unmute</sound>");
  HearsTone(1);

  // ann's camera stopped: bob's last picture stays; started again: pictures move again.
  Control(0, "<video_local>stop</video_local>");
  Expect(0, "<video_local>stop</video_local>");
  // The pictures already under way arrive; then the last one stays.
  int frozen = GetLevels(1).luma;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(700ms);
    const int now = GetLevels(1).luma;
    if (now == frozen) break;
    frozen = now;
  }
  if (screen_) MainTileFollowsFarCamera(0);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(GetLevels(1).luma, frozen) << "bob still gets pictures from ann's stopped camera";
  SeesPicturesMove(0);  // bob's camera runs on
  Control(0, "<video_local>start</video_local>");
  Expect(0, "<video_local>start</video_local>");
  SeesPicturesMove(1);
  if (screen_) {
    Control(1, "<video_local>stop</video_local>");
    Expect(1, "<video_local>stop</video_local>");
    std::this_thread::sleep_for(700ms);
    MainTileFollowsFarCamera(1);
  }

  Control(0, "<call>stop</call>");
  Expect(0, "<call>terminated</call><reason>localHangup</reason>");
  Expect(1, "<call>terminated</call><reason>remoteHangup</reason>");
}

// On an X server, the mouse on ann's tile (XTest) draws a stamp and a line; both appear on
// bob's tile at the same places of the picture. Annotations travel as in-band texts only when
// the far program announced that it takes them: both pages set that capability (0x200; 0x400,
// the peer edits annotations, goes with it) and each sees the other's word.
namespace xinput {

struct Display_ {
  ::Display *d = XOpenDisplay(nullptr);
  ~Display_() {
    if (d != nullptr) XCloseDisplay(d);
  }
};

// Root coordinates and size of a top-level window.
bool Geometry(::Display *d, unsigned long window, wingrab::Rect *out) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window, &a)) return false;
  Window child = 0;
  int x = 0, y = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  *out = {x, y, a.width, a.height};
  return true;
}

void MoveTo(::Display *d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
}

void Button(::Display *d, bool down) {
  XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
  XFlush(d);
}

}  // namespace xinput

// Pixels of exactly `colour` inside `area` (fractions of the picture).
int CountColour(const wingrab::Picture &p, uint32_t colour, double x0, double y0, double x1, double y1) {
  int n = 0;
  for (int y = int(y0 * p.height); y < int(y1 * p.height) && y < p.height; ++y)
    for (int x = int(x0 * p.width); x < int(x1 * p.width) && x < p.width; ++x)
      n += (p.at(x, y) & 0xFFFFFF) == colour;
  return n;
}

TEST_F(TwoProgramCall, StampAndLineDrawnOnOneTileAppearOnTheOther) {
  if (getenv("PLV_E2E_DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (the run under xvfb-run)";
  settings_ = "<set overridecaps='1536'/>";
  ASSERT_NO_FATAL_FAILURE(StartCall());
  for (int i = 0; i < 2; ++i) {
    const std::string caps = Expect(i, "remotecaps='[0-9]+'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(caps, m, std::regex("remotecaps='([0-9]+)'")));
    EXPECT_EQ(std::stoi(m[1]) & 0x600, 0x600) << kUid[i] << " was told " << caps;
    Expect(i, "<videoreceived/>");
  }
  TileGrab shown[2];
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(GrabMainTile(i, &shown[i]));
  // Colours no decoded camera picture holds exactly in many pixels.
  constexpr uint32_t kStampColour = 0xE01BC7, kLineColour = 0x17D35A;
  for (const uint32_t c : {kStampColour, kLineColour})
    ASSERT_LT(CountColour(shown[1].picture, c, 0, 0, 1, 1), 5) << std::hex << c;

  xinput::Display_ x;
  ASSERT_NE(x.d, nullptr);
  const unsigned long annWindow = screen_->WindowOf(ProgramPid(0));
  ASSERT_NE(annWindow, 0u);
  // The two call windows open at the same place: ann's goes on top to take the mouse.
  XRaiseWindow(x.d, annWindow);
  XSync(x.d, False);
  wingrab::Rect ann;
  ASSERT_TRUE(xinput::Geometry(x.d, annWindow, &ann));
  auto at = [&](double fx, double fy) { return std::pair<int, int>(ann.x + int(fx * ann.width), ann.y + int(fy * ann.height)); };
  auto moveTo = [&](double fx, double fy) {
    const auto [px, py] = at(fx, fy);
    xinput::MoveTo(x.d, px, py);
    std::this_thread::sleep_for(60ms);  // pointer and line points go out at most every 41 ms
  };

  // The built-in ellipse stamp, clicked at 30 % / 35 % of ann's picture.
  Control(0, "<callpointer mode='drop'><type>1</type><color>e01bc7</color></callpointer>");
  std::this_thread::sleep_for(300ms);
  moveTo(0.28, 0.33);
  moveTo(0.30, 0.35);
  xinput::Button(x.d, true);
  std::this_thread::sleep_for(60ms);
  xinput::Button(x.d, false);
  // A free-hand line from 20 % / 70 % to 50 % / 75 %.
  Control(0, "<callpointer mode='draw'><color>17d35a</color></callpointer>");
  std::this_thread::sleep_for(300ms);
  moveTo(0.20, 0.70);
  xinput::Button(x.d, true);
  for (int k = 1; k <= 10; ++k) moveTo(0.20 + 0.03 * k, 0.70 + 0.005 * k);

  // Both show up on bob's tile, each where it was drawn on ann's. A peer's line fades once
  // its points stop coming: ann's pen keeps going on the spot while bob's tile is read.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int stamp = 0, line = 0, stampElsewhere = 0;
  wingrab::Picture bob;
  const unsigned long bobWindow = screen_->WindowOf(ProgramPid(1));
  ASSERT_NE(bobWindow, 0u);
  int wiggle = 0;
  do {
    moveTo(0.50, 0.75 + 0.002 * (++wiggle % 2));
    if (!screen_->Grab(bobWindow, &bob)) continue;
    stamp = CountColour(bob, kStampColour, 0.15, 0.2, 0.45, 0.5);
    stampElsewhere = CountColour(bob, kStampColour, 0.55, 0, 1, 1);
    line = CountColour(bob, kLineColour, 0.15, 0.6, 0.55, 0.85);
  } while ((stamp < 40 || line < 40) && std::chrono::steady_clock::now() < deadline);
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string error;
  wingrab::SavePng(bob, (fs::current_path() / (std::string(info->name()) + "-bob.png")).string(), &error);
  EXPECT_GE(stamp, 40) << "the stamp did not reach bob's tile";
  EXPECT_GE(line, 40) << "the line did not reach bob's tile";
  EXPECT_LT(stampElsewhere, 5);
  xinput::Button(x.d, false);

  Control(0, "<call>stop</call>");
  Expect(0, "<call>terminated</call><reason>localHangup</reason>");
}

namespace xwin {

// A top-level window of the test's own, painted by the X server from a background pixmap
// (no event loop needed): four solid quadrants.
constexpr uint32_t kQuadrants[4] = {0xD02020, 0x20B040, 0x2040D0, 0xE0C020};
constexpr int kPatternW = 400, kPatternH = 300;

bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16})
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) >= tolerance) return false;
  return true;
}

uint32_t QuadrantColour(int x, int y, int w, int h) { return kQuadrants[(x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0)]; }

unsigned long OpenPatternWindow(::Display *d, const char *title) {
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const Pixmap pixmap = XCreatePixmap(d, root, kPatternW, kPatternH, unsigned(DefaultDepth(d, screen)));
  const GC gc = XCreateGC(d, pixmap, 0, nullptr);
  for (int q = 0; q < 4; ++q) {
    XSetForeground(d, gc, kQuadrants[q]);
    XFillRectangle(d, pixmap, gc, (q & 1) * kPatternW / 2, (q >> 1) * kPatternH / 2, kPatternW / 2, kPatternH / 2);
  }
  XFreeGC(d, gc);
  XSetWindowAttributes a{};
  a.background_pixmap = pixmap;
  const Window w = XCreateWindow(d, root, 60, 500, kPatternW, kPatternH, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixmap, &a);
  XStoreName(d, w, title);
  // An owner (WM_CLASS): windows without one are not offered for sharing.
  XClassHint hint{const_cast<char *>("pattern"), const_cast<char *>("PatternTest")};
  XSetClassHint(d, w, &hint);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(title), int(std::strlen(title)));
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

// The viewable windows of process `pid` (by _NET_WM_PID), with their root geometry.
std::vector<std::pair<unsigned long, wingrab::Rect>> WindowsOf(::Display *d, int pid) {
  std::vector<std::pair<unsigned long, wingrab::Rect>> out;
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  std::function<void(Window)> walk = [&](Window parent) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, parent, &root, &up, &children, &n)) return;
    for (unsigned k = 0; k < n; ++k) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char *data = nullptr;
      XWindowAttributes a;
      if (XGetWindowProperty(d, children[k], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
              0 &&
          data != nullptr && count == 1 && int(*reinterpret_cast<unsigned long *>(data)) == pid &&
          XGetWindowAttributes(d, children[k], &a) && a.map_state == IsViewable) {
        wingrab::Rect r;
        if (xinput::Geometry(d, children[k], &r)) out.emplace_back(children[k], r);
      }
      if (data != nullptr) XFree(data);
      walk(children[k]);
    }
    if (children != nullptr) XFree(children);
  };
  walk(DefaultRootWindow(d));
  return out;
}

std::string NameOf(::Display *d, unsigned long w) {
  char *name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name != nullptr) out = name;
  if (name != nullptr) XFree(name);
  return out;
}

// A client window's pixels: a window manager's frame holds it, and only top-level windows
// (the frames) have pixels of their own to read; the client's part is cut out of its frame's.
bool GrabClient(::Display *d, wingrab::Screen &screen, unsigned long w, wingrab::Picture *out) {
  Window top = w, root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  while (XQueryTree(d, top, &root, &parent, &children, &n)) {
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  wingrab::Picture frame;
  wingrab::Rect client{}, outer{};
  if (!screen.Grab(top, &frame) || !xinput::Geometry(d, w, &client) || !xinput::Geometry(d, top, &outer)) return false;
  const int ox = client.x - outer.x, oy = client.y - outer.y;
  if (ox < 0 || oy < 0 || ox + client.width > frame.width || oy + client.height > frame.height) return false;
  out->width = client.width;
  out->height = client.height;
  out->stride = client.width;
  out->pixels.resize(size_t(client.width) * size_t(client.height));
  for (int y = 0; y < client.height; ++y)
    for (int x = 0; x < client.width; ++x) out->pixels[size_t(y) * size_t(client.width) + size_t(x)] = frame.at(ox + x, oy + y);
  return true;
}

void DoubleClick(::Display *d, int x, int y) {
  xinput::MoveTo(d, x, y);
  std::this_thread::sleep_for(100ms);
  for (int k = 0; k < 2; ++k) {
    xinput::Button(d, true);
    std::this_thread::sleep_for(30ms);
    xinput::Button(d, false);
    std::this_thread::sleep_for(30ms);
  }
}

}  // namespace xwin

// An X server of the test's own (a free display number, waited for by its socket), so a
// program's windows stay off the other program's screen.
struct OwnXServer {
  pid_t pid = -1;
  ::Display *d = nullptr;
  std::string name;
  bool Start() {
    int number = 90 + getpid() % 50;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
    name = ":" + std::to_string(number);
    pid = fork();
    if (pid == 0) {
      execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1440x900x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    for (int k = 0; pid > 0 && k < 100 && d == nullptr; ++k) {
      std::this_thread::sleep_for(100ms);
      d = XOpenDisplay(name.c_str());
    }
    return d != nullptr;
  }
  ~OwnXServer() {
    if (d != nullptr) XCloseDisplay(d);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Sharing a window of the test's own from ann to bob, chosen in ann's selection grid.
class TwoProgramShare : public TwoProgramCall {
 protected:
  void TearDown() override {
    if (x_.d != nullptr && shared_ != 0) {
      XDestroyWindow(x_.d, shared_);
      XSync(x_.d, False);
    }
    TwoProgramCall::TearDown();
  }
  // ann's page asks for the selection; the test's window is double-clicked in ann's grid by
  // its thumbnail; bob's viewer opens at the window's size and shows its pixels.
  void ShareWindowToBob() {
    if (getenv("PLV_E2E_DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (the run under xvfb-run)";
    xinput::Display_ &x = x_;
    ASSERT_NE(x.d, nullptr);
    shared_ = xwin::OpenPatternWindow(x.d, "shared pattern");
    // The programs list and capture this X server's windows (the synthetic desktop otherwise).
    unsetenv("PLV_DEVICES");
    ASSERT_NO_FATAL_FAILURE(StartCall());

    Control(0, "<share_local>start</share_local>");
    // ann's selection window "Sharing"; the item to choose is the one whose thumbnail shows
    // the window's red and yellow quadrants.
    int clickX = -1, clickY = -1;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (clickX < 0 && std::chrono::steady_clock::now() < deadline) {
      for (const auto &[w, r] : xwin::WindowsOf(x.d, ProgramPid(0))) {
        wingrab::Picture grid;
        if (xwin::NameOf(x.d, w) != "Sharing" || !xwin::GrabClient(x.d, *screen_, w, &grid)) continue;
        long sx = 0, sy = 0, n = 0;
        bool yellow = false;
        for (int y = 0; y < grid.height; ++y)
          for (int x0 = 0; x0 < grid.width; ++x0) {
            const uint32_t c = grid.at(x0, y);
            if (xwin::Near(c, xwin::kQuadrants[0], 16)) sx += x0, sy += y, ++n;
            yellow = yellow || xwin::Near(c, xwin::kQuadrants[3], 16);
          }
        {
          std::string error;
          wingrab::SavePng(grid, (fs::current_path() / "WindowChosenInTheGrid-ann-selection.png").string(), &error);
        }
        if (n > 100 && yellow) {
          clickX = r.x + int(sx / n);
          clickY = r.y + int(sy / n);
        }
      }
      if (clickX < 0) std::this_thread::sleep_for(200ms);
    }
    if (clickX < 0) {
      std::string seen;
      for (const auto &[w, r] : xwin::WindowsOf(x.d, ProgramPid(0)))
        seen += " '" + xwin::NameOf(x.d, w) + "' " + std::to_string(r.width) + "x" + std::to_string(r.height);
      FAIL() << "no thumbnail of the window in ann's selection; ann's windows:" << seen;
    }
    xwin::DoubleClick(x.d, clickX, clickY);
    Expect(0, "<share_local>start</share_local>");
    Expect(1, "<share_remote>start</share_remote>");

    // bob's viewer: one of bob's windows at the shared window's size, showing its quadrants.
    wingrab::Picture shown;
    unsigned long viewer = 0;
    int matching = 0;
    const auto shownBy = std::chrono::steady_clock::now() + 15s;
    do {
      for (const auto &[w, r] : xwin::WindowsOf(x.d, ProgramPid(1))) {
        if (r.width != xwin::kPatternW || r.height != xwin::kPatternH || !xwin::GrabClient(x.d, *screen_, w, &shown))
          continue;
        matching = 0;
        // Away from the top-left corner, where the fit button lies over the picture.
        for (int qy : {1, 3})
          for (int qx : {1, 3}) {
            const int px = qx * shown.width / 4, py = qy * shown.height / 4 + 10;
            // Through VP8 and back: near, not exact.
            matching += xwin::Near(shown.at(px, py), xwin::QuadrantColour(px, py, shown.width, shown.height), 40);
          }
        if (matching == 4) {
          viewer = w;
          break;
        }
      }
      if (matching < 4) std::this_thread::sleep_for(200ms);
    } while (matching < 4 && std::chrono::steady_clock::now() < shownBy);
    if (!shown.pixels.empty()) {
      std::string error;
      wingrab::SavePng(shown, (fs::current_path() / "WindowChosenInTheGrid-bob-viewer.png").string(), &error);
    }
    ASSERT_EQ(matching, 4) << "bob's viewer does not show the shared window";
    ASSERT_NE(viewer, 0u);
    viewer_ = viewer;
  }

  // ann calls bob, whose program draws on `bob`'s X server, and shares her whole display;
  // bob's viewer shows it fitted into his screen. With `grab`, a grabber of bob's windows.
  void ShareDisplayToBobOn(OwnXServer &bob, wingrab::Rect *viewer, std::unique_ptr<wingrab::Screen> *grab = nullptr) {
    unsetenv("PLV_DEVICES");
    ASSERT_NO_FATAL_FAILURE(Register(0));
    const std::string annDisplay = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
    setenv("DISPLAY", bob.name.c_str(), 1);
    std::string why;
    // Opened before bob's program maps its windows.
    if (grab != nullptr) *grab = wingrab::Screen::Open(&why);
    Register(1);
    setenv("DISPLAY", annDisplay.c_str(), 1);
    ASSERT_FALSE(HasFatalFailure());
    if (grab != nullptr) {
      ASSERT_TRUE(*grab) << why;
    }
    ASSERT_NO_FATAL_FAILURE(CreateCall());
    Control(0, "<call>start</call>");
    Control(1, "<call>start</call>");
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(Expect(i, "<statuscall id='" + id_[i] + "'><call>active</call>").empty());

    Control(0, "<share_local>start<appid>0</appid></share_local>");
    Expect(1, "<share_remote>start</share_remote>");
    // bob's viewer: ann's 1440 x 900 display fitted into (1440 - 120) x (900 - 120): 1248 x 780.
    const auto shownBy = std::chrono::steady_clock::now() + 15s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < shownBy) {
      for (const auto &[w, r] : xwin::WindowsOf(bob.d, ProgramPid(1)))
        if (r.width == 1248 && r.height == 780) *viewer = r, shown = true;
      if (!shown) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(shown) << "bob's viewer never showed ann's display";
  }

  xinput::Display_ x_;
  unsigned long shared_ = 0;
  unsigned long viewer_ = 0;
};

TEST_F(TwoProgramShare, WindowChosenInTheGridShowsInTheOtherViewer) {
  ASSERT_NO_FATAL_FAILURE(ShareWindowToBob());
  if (IsSkipped()) return;
  Control(0, "<share_local>stop</share_local>");
  Expect(1, "<share_remote>stop</share_remote>");
}

// ann shares her whole display; bob, on an X server of his own, asks for control, ann allows
// it in her dialog, and bob's mouse over his viewer then moves ann's pointer to the same
// place of her display.
TEST_F(TwoProgramShare, RemoteControlGrantedMovesTheSharersPointerWithTheViewersMouse) {
  if (getenv("PLV_E2E_DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (the run under xvfb-run)";
  ASSERT_NE(x_.d, nullptr);
  OwnXServer bob;
  ASSERT_TRUE(bob.Start()) << "no X server of bob's own";
  ::Display *bobX = bob.d;
  wingrab::Rect viewer{};
  ASSERT_NO_FATAL_FAILURE(ShareDisplayToBobOn(bob, &viewer));

  Control(1, "<share_remote>startrac</share_remote>");
  wingrab::Rect consent{};
  bool asked = false;
  const auto askedBy = std::chrono::steady_clock::now() + 10s;
  while (!asked && std::chrono::steady_clock::now() < askedBy) {
    for (const auto &[w, r] : xwin::WindowsOf(x_.d, ProgramPid(0)))
      if (xwin::NameOf(x_.d, w) == "Remote control") consent = r, asked = true;
    if (!asked) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(asked) << "ann was never asked for consent";
  std::this_thread::sleep_for(300ms);
  // "Allow" is the right-most button at the bottom.
  xinput::MoveTo(x_.d, consent.x + consent.width - 50, consent.y + consent.height - 24);
  std::this_thread::sleep_for(100ms);
  xinput::Button(x_.d, true);
  std::this_thread::sleep_for(50ms);
  xinput::Button(x_.d, false);
  Expect(1, "<share_remote>startrac</share_remote>");

  // 30 % across and 60 % down bob's picture is the same place of ann's display.
  const int px = viewer.x + viewer.width * 3 / 10, py = viewer.y + viewer.height * 6 / 10;
  const int qx = 300 * 1440 / 1000, qy = 600 * 900 / 1000;
  bool moved = false;
  int rootX = 0, rootY = 0;
  const auto controlBy = std::chrono::steady_clock::now() + 10s;
  for (int k = 0; !moved && std::chrono::steady_clock::now() < controlBy; ++k) {
    xinput::MoveTo(bobX, px + (k % 2), py);
    std::this_thread::sleep_for(150ms);
    Window r = 0, c = 0;
    int wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(x_.d, DefaultRootWindow(x_.d), &r, &c, &rootX, &rootY, &wx, &wy, &mask);
    moved = std::abs(rootX - qx) <= 3 && std::abs(rootY - qy) <= 3;
  }
  EXPECT_TRUE(moved) << "ann's pointer is at " << rootX << "," << rootY << "; bob's mouse points at " << qx << ","
                     << qy;

  // bob types a sentence into his viewer (his pointer is over it, so it has the keys): the
  // keys reach ann's program, and neither program's log holds a typed character or key code.
  const std::string sentence = "Quiet zebra 49 jumps";
  // bob's X server has no window manager: the viewer is given the keyboard directly, and a
  // click on the picture (a click on ann's bare screen) puts it on the picture.
  for (const auto &[w, r] : xwin::WindowsOf(bobX, ProgramPid(1)))
    if (r.width == viewer.width && r.height == viewer.height) XSetInputFocus(bobX, Window(w), RevertToParent, CurrentTime);
  XSync(bobX, False);
  xinput::Button(bobX, true);
  std::this_thread::sleep_for(50ms);
  xinput::Button(bobX, false);
  std::this_thread::sleep_for(200ms);
  for (const char c : sentence) {
    const bool upper = c >= 'A' && c <= 'Z';
    const KeySym sym = c == ' ' ? XK_space : XStringToKeysym(std::string(1, char(upper ? c - 'A' + 'a' : c)).c_str());
    const KeyCode key = XKeysymToKeycode(bobX, sym);
    ASSERT_NE(key, 0) << c;
    const KeyCode shift = XKeysymToKeycode(bobX, XK_Shift_L);
    if (upper) XTestFakeKeyEvent(bobX, shift, True, CurrentTime);
    XTestFakeKeyEvent(bobX, key, True, CurrentTime);
    XTestFakeKeyEvent(bobX, key, False, CurrentTime);
    if (upper) XTestFakeKeyEvent(bobX, shift, False, CurrentTime);
    XFlush(bobX);
    std::this_thread::sleep_for(20ms);
  }
  const std::regex keyLine("ShareCB : cmd:0x[0-9a-f]*940[67], param:(-?[0-9]+)");
  dumpread::Dump dumps[2];
  int keyLines = 0;
  const auto typedBy = std::chrono::steady_clock::now() + 10s;
  do {
    std::string error;
    ASSERT_TRUE(DumpOf(0, &dumps[0], &error)) << error;
    keyLines = int(std::distance(std::sregex_iterator(dumps[0].body.begin(), dumps[0].body.end(), keyLine),
                                 std::sregex_iterator()));
  } while (keyLines < 2 * int(sentence.size()) && std::chrono::steady_clock::now() < typedBy);
  EXPECT_GE(keyLines, 2 * int(sentence.size())) << "the typed keys never reached ann's program";
  std::string error;
  ASSERT_TRUE(DumpOf(1, &dumps[1], &error)) << error;
  for (int i = 0; i < 2; ++i) {
    const std::string &text = dumps[i].body;
    SCOPED_TRACE(kUid[i]);
    for (std::sregex_iterator m(text.begin(), text.end(), keyLine), end; m != end; ++m)
      EXPECT_EQ(uint32_t(std::stol((*m)[1])) & 0x00FFFFFFu, 0u) << m->str();
    // Not the sentence, nor a word of it, nor a character as the key line wrote it.
    for (const std::string &word : {sentence, std::string("zebra"), std::string("jumps")})
      EXPECT_EQ(text.find(word), std::string::npos) << word;
    for (const char c : sentence) {
      EXPECT_EQ(text.find("unicode :" + std::to_string(int(c))), std::string::npos) << c;
      char hex[16];
      std::snprintf(hex, sizeof hex, "unicode :%x", unsigned(c));
      EXPECT_EQ(text.find(hex), std::string::npos) << c;
    }
  }
  Control(0, "<share_local>stop</share_local>");
  Expect(1, "<share_remote>stop</share_remote>");
}

// ann shares her whole display with bob, whose program runs on an X server of its own. bob's
// share record reports the first frame (1), which shows his viewer, then next frames (4),
// which redraw it: a change of ann's screen shows in the viewer, and bob's own dump has the
// record read again after the first frame laid the viewer out.
TEST_F(TwoProgramShare, SharedDisplayReportsTheFirstFrameThenNextOnes) {
  if (getenv("PLV_E2E_DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (the run under xvfb-run)";
  ASSERT_NE(x_.d, nullptr);
  // ann's bare screen in a flat colour, changed once bob's viewer shows it.
  constexpr uint32_t kBefore = 0x3070A0, kAfter = 0xC05030;
  const Window annRoot = DefaultRootWindow(x_.d);
  auto paintRoot = [&](uint32_t colour) {
    XSetWindowBackground(x_.d, annRoot, colour);
    XClearWindow(x_.d, annRoot);
    XSync(x_.d, False);
  };
  paintRoot(kBefore);

  OwnXServer bob;
  ASSERT_TRUE(bob.Start()) << "no X server of bob's own";
  std::unique_ptr<wingrab::Screen> bobScreen;
  wingrab::Rect viewer{};
  ASSERT_NO_FATAL_FAILURE(ShareDisplayToBobOn(bob, &viewer, &bobScreen));

  // A place of ann's screen that none of her windows nor her pointer covers.
  std::vector<wingrab::Rect> covered;
  for (const auto &[w, r] : xwin::WindowsOf(x_.d, ProgramPid(0))) covered.push_back(r);
  {
    Window r = 0, c = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(x_.d, annRoot, &r, &c, &px, &py, &wx, &wy, &mask);
    covered.push_back({px, py, 32, 32});
  }
  int bareX = -1, bareY = -1;
  for (int gy = 9; gy >= 1 && bareX < 0; --gy)
    for (int gx = 9; gx >= 1 && bareX < 0; --gx) {
      const int x = gx * 1440 / 10, y = gy * 900 / 10;
      bool free = true;
      // Margins for the window manager's frames and the picture's blur.
      for (const auto &r : covered)
        free = free && !(x > r.x - 60 && x < r.x + r.width + 60 && y > r.y - 60 && y < r.y + r.height + 60);
      if (free) bareX = x, bareY = y;
    }
  ASSERT_GE(bareX, 0) << "ann's windows cover her whole screen";
  const int vx = bareX * viewer.width / 1440, vy = bareY * viewer.height / 900;

  // bob's viewer at that place, until it shows `colour` (through VP8 and back: near). Looked
  // up at each grab: the viewer may take a new window once it is shown.
  uint32_t seen = 0;
  auto viewerShows = [&](uint32_t colour) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      for (const auto &[w, r] : xwin::WindowsOf(bob.d, ProgramPid(1))) {
        wingrab::Picture picture;
        if (r.width != viewer.width || r.height != viewer.height || !xwin::GrabClient(bob.d, *bobScreen, w, &picture) ||
            vx >= picture.width || vy >= picture.height)
          continue;
        seen = picture.at(vx, vy) & 0xFFFFFF;
        if (xwin::Near(seen, colour, 40)) return true;
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  };
  EXPECT_TRUE(viewerShows(kBefore)) << "bob's viewer shows " << std::hex << seen << " at ann's bare screen";
  paintRoot(kAfter);
  EXPECT_TRUE(viewerShows(kAfter)) << "bob's viewer still shows " << std::hex << seen
                                   << " after ann's screen changed: no next frame drawn";

  // bob's program writes its log store out on his page's request.
  dumpread::Dump dump;
  std::string error;
  ASSERT_TRUE(DumpOf(1, &dump, &error)) << error;
  // The run's log, without the call's copy after it.
  const std::string log = dump.body.substr(0, dump.body.find("******END OF COREDUMP*******"));
  // The first frame came at ann's display size; the viewer read the record and laid itself
  // out for the first frame (1). A next frame (4) is drawn without a new layout: later reads
  // follow one another with no layout between them.
  EXPECT_NE(log.find("MSG_OXSHARE_FRAMEOK 1440, 900\n"), std::string::npos) << log;
  const std::string read = "INFO_OXSHARE : OxShare_GetFrameStatus, pendingclose:0 frompiccomplete:0\n";
  const std::string layout = "REPORT_OXGUI : Sharewindow_Mainwindow::computeMoveAndResize";
  const size_t first = log.find(read);
  ASSERT_NE(first, std::string::npos) << log;
  const size_t laidOut = log.find(layout, first);
  ASSERT_NE(laidOut, std::string::npos) << log.substr(first);
  bool drawnAlone = false;
  for (size_t at = log.find(read, laidOut), next; at != std::string::npos && !drawnAlone; at = next) {
    next = log.find(read, at + read.size());
    drawnAlone = next != std::string::npos && log.substr(at, next - at).find(layout) == std::string::npos;
  }
  EXPECT_TRUE(drawnAlone) << "every frame after the first laid bob's viewer out again:\n" << log.substr(first);

  Control(0, "<share_local>stop</share_local>");
  Expect(1, "<share_remote>stop</share_remote>");
}

// bob's pointer over his viewer shows on ann's screen as her desktop pointer for bob, at the
// same place of her window.
TEST_F(TwoProgramShare, ViewerPointerShowsOnTheSharersScreen) {
  ASSERT_NO_FATAL_FAILURE(ShareWindowToBob());
  if (IsSkipped()) return;
  xinput::Display_ &x = x_;
  wingrab::Rect seen{}, source{};
  ASSERT_TRUE(xinput::Geometry(x.d, viewer_, &seen));
  ASSERT_TRUE(xinput::Geometry(x.d, shared_, &source));
  // A point of bob's picture and where it lies on ann's window (thousandths of the area).
  const int px = seen.x + seen.width / 2, py = seen.y + seen.height * 6 / 10;
  const int qx = source.x + 500 * source.width / 1000, qy = source.y + 600 * source.height / 1000;
  // bob's pointer over the picture shows on ann's screen: a window of ann's (the desktop
  // pointer) whose top-left is at that place.
  bool pointerShown = false;
  const auto pointerBy = std::chrono::steady_clock::now() + 10s;
  for (int k = 0; !pointerShown && std::chrono::steady_clock::now() < pointerBy; ++k) {
    xinput::MoveTo(x.d, px + (k % 2), py);
    std::this_thread::sleep_for(100ms);
    for (const auto &[w, r] : xwin::WindowsOf(x.d, ProgramPid(0)))
      pointerShown = pointerShown || (std::abs(r.x - qx) <= 4 && std::abs(r.y - qy) <= 4);
  }
  EXPECT_TRUE(pointerShown) << "ann does not see bob's pointer near " << qx << "," << qy;

  Control(0, "<share_local>stop</share_local>");
  Expect(1, "<share_remote>stop</share_remote>");
}

// ann's page shares her whole desktop; both pages hear the share start, and both its end.
TEST_F(TwoProgramCall, OneSharesItsDesktopAndTheOtherReceivesIt) {
  ASSERT_NO_FATAL_FAILURE(StartCall());
  Control(0, "<share_local>start<appid>0</appid></share_local>");
  Expect(0, "<share_local>start</share_local>");
  Expect(1, "<share_remote>start</share_remote>");
  Control(0, "<share_local>stop</share_local>");
  Expect(0, "<share_local>stop</share_local>");
  Expect(1, "<share_remote>stop</share_remote>");
}

// A normal run (no PLV_DEVICES) on machines without a display or a sound server: ann's page
// asks to share her desktop; there is none, so the share start fails (her page hears no
// start) and no picture, no test pattern standing in for her screen, reaches bob.
TEST_F(TwoProgramCall, WithoutADisplayNoDesktopIsShared) {
  if (getenv("PLV_E2E_DISPLAY") != nullptr) GTEST_SKIP() << "the run without an X server";
  unsetenv("PLV_DEVICES");
  unsetenv("DISPLAY");
  ASSERT_NO_FATAL_FAILURE(StartCall());
  Control(0, "<share_local>start<appid>0</appid></share_local>");
  Expect(1, "<share_remote>start</share_remote>");
  dumpread::Dump dump;
  std::string error;
  bool failed = false;
  for (const auto by = std::chrono::steady_clock::now() + 10s; !failed && std::chrono::steady_clock::now() < by;) {
    ASSERT_TRUE(DumpOf(0, &dump, &error)) << error;
    failed = dump.body.find("ERROR_OXSHARE : OxShare_StartShare: CGGetActiveDisplayList 2 : error :-1") !=
             std::string::npos;
  }
  EXPECT_TRUE(failed) << "ann's share started without a display";
  ASSERT_TRUE(DumpOf(1, &dump, &error)) << error;
  EXPECT_EQ(dump.body.find("MSG_OXSHARE_FRAMEOK"), std::string::npos) << "bob was shown a desktop";
  EXPECT_TRUE(Take(0, "<share_local>start</share_local>", 0ms).empty()) << "ann's page heard a share start";
  Control(0, "<share_local>stop</share_local>");
  Expect(1, "<share_remote>stop</share_remote>");
}

// The page records the call to the service's recording site and shares the desktop for a
// while; recording and share end, the call hangs up and both programs close as a page closes
// them. The race detector's scene in CI (a report there fails it): every media thread of a
// call runs and stops in it.
TEST_F(TwoProgramCall, RecordedCallWithAShareEndsAndClosesCleanly) {
  const std::string claims = R"({"sub":"ann","url":"https://localhost:)" +
                             std::to_string(service_->HttpsPort()) + R"(/rec","rid":"call-1"})";
  const std::string token = "eyJhbGciOiJIUzI1NiJ9." +
                            localservice::Base64UrlEncode(reinterpret_cast<const uint8_t *>(claims.data()),
                                                          claims.size()) +
                            ".c2lnbmF0dXJl";
  localservice::RecordingSiteConfig siteConfig;
  siteConfig.token = token;
  const auto site = localservice::RecordingSite::ServeOn(*service_, siteConfig);
  ASSERT_NO_FATAL_FAILURE(StartCall());
  HearsTone(1);
  Send(0, "<controlcall id='" + id_[0] + "' jwt='" + token + "'><localrecord>start</localrecord></controlcall>");
  Expect(0, "<localrecord>start</localrecord>");
  Control(0, "<share_local>start<appid>0</appid></share_local>");
  Expect(0, "<share_local>start</share_local>");
  Expect(1, "<share_remote>start</share_remote>");
  HearsTone(0);
  Control(0, "<share_local>stop</share_local>");
  Expect(0, "<share_local>stop</share_local>");
  Expect(1, "<share_remote>stop</share_remote>");
  Control(0, "<localrecord>stop</localrecord>");
  // The last part of the recording reaches the site once the recording stops.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool last = false;
  while (!last && std::chrono::steady_clock::now() < deadline) {
    for (const auto &chunk : site->Received()) last = last || chunk.name == "call-1.last.terminated";
    if (!last) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(last) << "the recording's last part never reached the site";
  Control(0, "<call>stop</call>");
  Expect(0, "<call>terminated</call><reason>localHangup</reason>");
  Expect(1, "<call>terminated</call><reason>remoteHangup</reason>");
  // A page that closes the program hears it end with 66; under the race detector a report
  // ends it with that detector's own code instead.
  for (int i = 0; i < 2; ++i) {
    Send(i, "<closedriver/>");
    EXPECT_EQ(pages_[i]->WaitExit(20s), 66) << kUid[i] << "'s standard error (its bundle's Starter.log):\n"
                                            << StandardError(i);
    pages_[i].reset();
  }
}

// A picture of one colour as JPEG (4:2:0, as a page's camera snapshot would be).
std::string SolidJpeg(int width, int height, uint32_t rgb) {
  std::vector<uint8_t> pixels(size_t(width) * height * 3);
  for (size_t k = 0; k < pixels.size(); k += 3) {
    pixels[k] = uint8_t(rgb >> 16);
    pixels[k + 1] = uint8_t(rgb >> 8);
    pixels[k + 2] = uint8_t(rgb);
  }
  tjhandle tj = tjInitCompress();
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
  std::string out = rc == 0 ? std::string(reinterpret_cast<char *>(jpeg), size) : std::string();
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

std::string Base64(const std::string &bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

// Pixels within 16 of `rgb` in every channel, anywhere in the picture.
int CountNear(const wingrab::Picture &p, uint32_t rgb) {
  int n = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const uint32_t v = p.at(x, y);
      bool near = true;
      for (int shift : {16, 8, 0}) near = near && std::abs(int((v >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) <= 16;
      n += near;
    }
  return n;
}

// ann's page gives her avatar picture before the call; it reaches bob over the data channel.
// Once both cameras stop, bob's window is his tile of ann, and its avatar is her picture: its
// colour fills the avatar's disc (none of it while camera pictures were shown).
TEST_F(TwoProgramCall, PagesAvatarPictureShowsInThePeersTile) {
  if (getenv("PLV_E2E_DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (the run under xvfb-run)";
  // A colour that neither camera pattern, nor a default avatar, nor the window's own pictures hold.
  constexpr uint32_t kAvatarColour = 0xF08020;
  const std::string jpeg = SolidJpeg(96, 96, kAvatarColour);
  ASSERT_FALSE(jpeg.empty());
  ASSERT_NO_FATAL_FAILURE(
      StartCall("<blob type='avatar' total='1' current='1' id='avatar1'>" + Base64(jpeg) + "</blob>"));
  TileGrab video;
  ASSERT_TRUE(GrabMainTile(1, &video));
  EXPECT_LT(CountNear(video.picture, kAvatarColour), 50) << "bob's tile shows the colour before ann's avatar";

  // With his own camera on, bob's window would show his own pictures.
  Control(0, "<video_local>stop</video_local>");
  Expect(1, "<video_remote>stop</video_remote>");
  Control(1, "<video_local>stop</video_local>");
  Expect(1, "<video_local>stop</video_local>");
  const pid_t bob = ProgramPid(1);
  wingrab::Picture shown;
  int near = 0;
  for (const auto by = std::chrono::steady_clock::now() + 10s; near < 2000 && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(100ms);
    const unsigned long window = screen_->WindowOf(bob);
    if (window != 0 && screen_->Grab(window, &shown)) near = CountNear(shown, kAvatarColour);
  }
  // The disc is a good part of the tile: thousands of pixels at the least window size.
  EXPECT_GE(near, 2000) << "bob's tile of ann shows " << near << " pixels of her avatar's colour";
  if (!shown.pixels.empty()) {
    const fs::path file = fs::current_path() / "PagesAvatarPictureShowsInThePeersTile-bob.png";
    std::string error;
    if (wingrab::SavePng(shown, file.string(), &error)) std::printf("bob's call window: %s\n", file.c_str());
  }
  Control(0, "<call>stop</call>");
  Expect(1, "<call>terminated</call><reason>remoteHangup</reason>");
}

// The caller's page starts and hangs up the call with an id it got wrong: the program still
// runs the call it created (whatever id the page wrote), the page hears of it under its real
// id, the hang-up ends it on both sides, and the next call is answered and connects.
TEST_F(TwoProgramCall, WrongCallIdFromThePageLeavesNoCallBehind) {
  ASSERT_NO_FATAL_FAILURE(Register(0));
  ASSERT_NO_FATAL_FAILURE(Register(1));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "call started with a wrong id" : "the next call");
    ASSERT_NO_FATAL_FAILURE(CreateCall());
    const std::string pageId = round == 0 ? std::to_string(std::stoi(id_[0]) + 60) : id_[0];
    Send(0, "<controlcall id='" + pageId + "'><call>start</call></controlcall>");
    Control(1, "<call>start</call>");
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(Expect(i, "<statuscall id='" + id_[i] + "'><call>active</call>").empty());
      ASSERT_FALSE(Expect(i, "<datachannel status='ok'/>").empty());
    }
    HearsTone(1);
    Send(0, "<controlcall id='" + pageId + "'><call>stop</call></controlcall>");
    Expect(0, "<statuscall id='" + id_[0] + "'><call>terminated</call><reason>localHangup</reason>");
    Expect(1, "<statuscall id='" + id_[1] + "'><call>terminated</call><reason>remoteHangup</reason>");
    if (round == 0) {
      EXPECT_FALSE(Saw(0, "id='" + pageId + "'><call>")) << History(0);
    }
  }
}

TEST_F(TwoProgramCall, LossAndJitterOnTheRelayKeepTheCallUp) {
  localservice::Impairment bad;
  bad.lossPercent = 10;
  bad.delayMs = 40;
  bad.jitterMs = 40;
  service_->SetImpairment(localservice::MediaPath::Relay, "*", bad);
  ASSERT_NO_FATAL_FAILURE(StartCall());
  for (int i = 0; i < 2; ++i) {
    Expect(i, "<videoreceived/>");
    HearsTone(i, 8s);
    SeesPicturesMove(i, 8s);
  }
  std::this_thread::sleep_for(2s);
  for (int i = 0; i < 2; ++i) {
    SeesPicturesMove(i);
    EXPECT_FALSE(Saw(i, "terminated")) << History(i);
  }
  EXPECT_GT(service_->GetImpairStats(localservice::MediaPath::Relay, "*").lost, 0u);
  Control(1, "<call>stop</call>");
  Expect(1, "<call>terminated</call><reason>localHangup</reason>");
  Expect(0, "<call>terminated</call><reason>remoteHangup</reason>");
}

// The service resets ann's signalling connection during the call (keeping the call): ann
// connects again and the call goes on.
TEST_F(TwoProgramCall, DroppedSignallingConnectionKeepsTheCall) {
  service_->SetSessionKnobs({.holdCalls = true});
  ASSERT_NO_FATAL_FAILURE(StartCall());
  HearsTone(1);
  const uint64_t first = RegisteredConnection("ann");
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(service_->Drop(first));
  Expect(0, "<status><connection>ko</connection></status>");
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline &&
         (RegisteredConnection("ann") == 0 || RegisteredConnection("ann") == first))
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(RegisteredConnection("ann"), first) << "ann never registered again\n" << History(0);
  for (int i = 0; i < 2; ++i) {
    HearsTone(i);
    SeesPicturesMove(i);
    EXPECT_FALSE(Saw(i, "terminated")) << History(i);
  }
  Control(0, "<call>stop</call>");
  Expect(0, "<call>terminated</call><reason>localHangup</reason>");
  Expect(1, "<call>terminated</call><reason>remoteHangup</reason>");
}

// bob's program dies during the call; the service keeps the call, so ann learns of the end
// from the silence of bob's media.
TEST_F(TwoProgramCall, FarProgramKilledEndsTheCallAsDeadParty) {
  service_->SetSessionKnobs({.holdCalls = true});
  ASSERT_NO_FATAL_FAILURE(StartCall());
  Send(0, "<set deadparty='2'/>");
  HearsTone(0);
  const pid_t bob = ProgramPid(1);
  ASSERT_GT(bob, 0);
  ASSERT_EQ(kill(bob, SIGKILL), 0);
  EXPECT_NE(pages_[1]->WaitExit(10s), 0);
  pages_[1].reset();
  Expect(0, "<call>terminated</call><reason>networkError</reason>");
}

}  // namespace
