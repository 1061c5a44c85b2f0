// The display kept awake while the audio is open, against what a desktop answers: a stand-in
// screen-saver service on a private session bus the test starts, and the X server the test
// runs on (xvfb-run), whose own screen saver is set to come on after one second of idleness.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>

#include "AudioTestSupport.h"
#include "PrivateBus.h"
#include "platform/DisplaySleep.h"

// After Qt's headers: the X headers define macros that Qt's use.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

class FakeScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

 public:
  std::map<uint, QString> held;  // cookie: "application|reason"

 public slots:
  uint Inhibit(const QString &application, const QString &reason) {
    held[next_] = application + "|" + reason;
    return next_++;
  }
  void UnInhibit(uint cookie) { held.erase(cookie); }

 private:
  uint next_ = 1;
};

namespace {

using namespace audiotest;
using privatebus::PumpUntil;

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");

QCoreApplication &App() {
  static int argc = 1;
  static char name[] = "plv_oxmediaaudio_display_test";
  static char *argv[] = {name, nullptr};
  static auto *app = new QCoreApplication(argc, argv);
  return *app;
}

// One private session bus for the whole program: the bus library keeps the session bus's
// address from its first use, as it would for a real session.
struct SessionBus : ::testing::Environment {
  void SetUp() override {
    if (!privatebus::Installed()) return;
    App();
    address = daemon.Start();
    if (!address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override { daemon.Stop(); }
  privatebus::Daemon daemon;
  std::string address;
};
SessionBus &g_bus = *static_cast<SessionBus *>(::testing::AddGlobalTestEnvironment(new SessionBus));

class DisplayAwake : public AudioFixture {
 protected:
  void SetUp() override {
    App();
    AudioFixture::SetUp();
    if (!privatebus::Installed()) GTEST_SKIP() << "no dbus-daemon";
    const char *display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "needs an X server (run under xvfb-run)";
    display_ = display;
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);

    ASSERT_FALSE(g_bus.address.empty()) << "no session bus";

    service_ = QDBusConnection::connectToBus(QString::fromStdString(g_bus.address), "stand-in-screensaver");
    ASSERT_TRUE(service_.isConnected());
    ASSERT_TRUE(service_.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &fake_,
                                        QDBusConnection::ExportAllSlots));
    platform::DisplaySleep::set(platform::MakeSystemDisplaySleep());
  }
  void TearDown() override {
    platform::DisplaySleep::set(nullptr);
    AudioFixture::TearDown();
    if (service_.isConnected()) QDBusConnection::disconnectFromBus("stand-in-screensaver");
    if (x_ != nullptr) XCloseDisplay(x_);
    if (!display_.empty()) setenv("DISPLAY", display_.c_str(), 1);
  }

  // The audio opens and closes on a thread of its own, as on the engine's: the stand-in is
  // served here meanwhile.
  int OnAudioThread(int (*call)(OxMediaAudioParams_t *)) {
    auto done = std::async(std::launch::async, [&] { return call(&params_); });
    EXPECT_TRUE(PumpUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return done.get();
  }

  // The X server's saver, set to come on after one second: whether it comes on (within a
  // generous deadline), or stays off for two seconds. (Setting the time-out arms its timer
  // again: after a suspension that began while the saver was on, the reset alone does not.)
  bool SaverCameOnWithin(std::chrono::milliseconds limit) {
    XSetScreenSaver(x_, 1, 0, DefaultBlanking, DefaultExposures);
    XForceScreenSaver(x_, ScreenSaverReset);
    XSync(x_, False);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      XScreenSaverInfo *info = XScreenSaverAllocInfo();
      XScreenSaverQueryInfo(x_, DefaultRootWindow(x_), info);
      const int state = info->state;
      XFree(info);
      if (state == ScreenSaverOn) return true;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return false;
  }
  bool SaverComesOn() { return SaverCameOnWithin(std::chrono::seconds(10)); }
  bool SaverStaysOff() { return !SaverCameOnWithin(std::chrono::seconds(2)); }

  std::vector<QString> Held() {
    std::vector<QString> out;
    for (const auto &h : fake_.held) out.push_back(h.second);
    return out;
  }

  FakeScreenSaver fake_;
  QDBusConnection service_{QStringLiteral("none")};
  OxMediaAudioParams_t params_{};
  Display *x_ = nullptr;
  std::string display_;
};

const std::string kFailed = "REPORT_OXMEDIA : OxMediaAudio_Init couldn't prevent sleeping\n";

// Held from the audio's start to its close by whatever is there; with nothing there the call
// goes on and says so.
TEST_F(DisplayAwake, HeldFromAudioStartToCloseByWhatTheDesktopOffers) {
  struct Row {
    const char *name;
    bool service, display;
  } rows[] = {
      {"screen-saver service and X server", true, true},
      {"X server alone", false, true},
      {"screen-saver service alone", true, false},
      {"neither", false, false},
  };
  const std::vector<QString> ours = {QStringLiteral("plenvoxmac|Plenvox ongoing session")};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.service) {
      ASSERT_TRUE(service_.registerService(kService));
    } else {
      service_.unregisterService(kService);
    }
    if (row.display) {
      setenv("DISPLAY", display_.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    platform::DisplaySleep::set(platform::MakeSystemDisplaySleep());
    LogStoreResetForTest();

    ASSERT_EQ(OnAudioThread(OxMediaAudio_Init), 0);
    EXPECT_EQ(params_.initialised, 1);
    EXPECT_EQ(HasLogLine(kFailed), !row.service && !row.display);
    EXPECT_EQ(Held(), row.service ? ours : std::vector<QString>{});
    EXPECT_TRUE(row.display ? SaverStaysOff() : SaverComesOn());

    ASSERT_EQ(OnAudioThread(OxMediaAudio_Close), 0);
    EXPECT_TRUE(PumpUntil([&] { return fake_.held.empty(); }));
    EXPECT_TRUE(SaverComesOn());
  }
}

// The program's end (start-up's backend let go) releases a hold the close never came for.
TEST_F(DisplayAwake, EndOfTheProgramReleasesIt) {
  ASSERT_TRUE(service_.registerService(kService));
  ASSERT_EQ(OnAudioThread(OxMediaAudio_Init), 0);
  ASSERT_EQ(fake_.held.size(), 1u);
  ASSERT_TRUE(SaverStaysOff());
  platform::DisplaySleep::set(nullptr);
  EXPECT_TRUE(PumpUntil([&] { return fake_.held.empty(); }));
  EXPECT_TRUE(SaverComesOn());
  EXPECT_EQ(OnAudioThread(OxMediaAudio_Close), 0);
}

}  // namespace

#include "OxMediaAudioDisplayTest.moc"
