// The login-manager source against a private bus daemon standing in for the system bus,
// with a fake login manager that hands out inhibitors as pipe ends (the read end sees EOF
// once every copy of the inhibitor is closed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "PrivateBus.h"
#include "platform/PowerEvents.h"

using platform::PowerNotice;
using privatebus::PumpUntil;

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

QCoreApplication &App() {
  static int argc = 1;
  static char name[] = "plv_powerlogind_test";
  static char *argv[] = {name, nullptr};
  static auto *app = new QCoreApplication(argc, argv);
  return *app;
}

bool AtEof(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char c;
  return read(fd, &c, 1) == 0;
}

}  // namespace

class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  ~FakeLogind() override {
    for (int fd : readEnds) close(fd);
  }
  std::vector<int> readEnds;  // one per inhibitor handed out
  std::vector<QString> modes;

 public slots:
  QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &, const QString &, const QString &mode) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    readEnds.push_back(p[0]);
    modes.push_back(what + "/" + mode);
    QDBusUnixFileDescriptor fd(p[1]);  // keeps a copy of its own
    close(p[1]);
    return fd;
  }
};

namespace {

class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    if (!privatebus::Installed()) GTEST_SKIP() << "no dbus-daemon";
    address_ = bus_.Start();
    ASSERT_FALSE(address_.empty()) << "the bus daemon did not start or does not listen";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override { bus_.Stop(); }

  // The fake login manager on its own connection, served by this thread.
  QDBusConnection ownLogind(FakeLogind *fake) {
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address_), "fake-logind");
    EXPECT_TRUE(bus.isConnected());
    EXPECT_TRUE(bus.registerObject(kPath, fake, QDBusConnection::ExportAllSlots));
    EXPECT_TRUE(bus.registerService(kService));
    return bus;
  }

  privatebus::Daemon bus_;
  std::string address_;
};

struct Seen {
  std::mutex mutex;
  std::vector<PowerNotice> notices;
  size_t size() {
    std::lock_guard<std::mutex> g(mutex);
    return notices.size();
  }
};

TEST_F(LogindTest, SleepAndWake) {
  FakeLogind fake;
  QDBusConnection fakeBus = ownLogind(&fake);

  Seen seen;
  auto source = platform::MakeSystemPowerEventSource();
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(source->start([&](PowerNotice n, uintptr_t) {
    std::lock_guard<std::mutex> g(seen.mutex);
    seen.notices.push_back(n);
  }));
  ASSERT_TRUE(PumpUntil([&] { return fake.readEnds.size() == 1; }));
  EXPECT_EQ(fake.modes[0], "sleep/delay");
  EXPECT_FALSE(AtEof(fake.readEnds[0]));  // held while awake

  QDBusMessage sleep = QDBusMessage::createSignal(kPath, kManager, "PrepareForSleep");
  sleep << true;
  ASSERT_TRUE(fakeBus.send(sleep));
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 1; }));
  // Released once the handler has seen the notice: the sleep may go on.
  EXPECT_TRUE(PumpUntil([&] { return AtEof(fake.readEnds[0]); }));

  QDBusMessage wake = QDBusMessage::createSignal(kPath, kManager, "PrepareForSleep");
  wake << false;
  ASSERT_TRUE(fakeBus.send(wake));
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 2 && fake.readEnds.size() == 2; }));
  {
    std::lock_guard<std::mutex> g(seen.mutex);
    EXPECT_EQ(seen.notices, (std::vector<PowerNotice>{PowerNotice::WillSleep, PowerNotice::HasPoweredOn}));
  }

  source->stop();
  // Stopping closes our connection, and with it the inhibitor taken at wake.
  EXPECT_TRUE(PumpUntil([&] { return AtEof(fake.readEnds[1]); }));
  QDBusConnection::disconnectFromBus("fake-logind");
}

TEST_F(LogindTest, SilentWithoutLoginManager) {
  auto source = platform::MakeSystemPowerEventSource();
  ASSERT_NE(source, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(source->start([](PowerNotice, uintptr_t) {}));
  source->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LogindNoBus, SilentWithoutSystemBus) {
  App();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/plv-no-bus", 1);
  auto source = platform::MakeSystemPowerEventSource();
  ASSERT_NE(source, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(source->start([](PowerNotice, uintptr_t) {}));
  source->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

#include "PowerEventsLogindTest.moc"
