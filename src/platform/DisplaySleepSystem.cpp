// The system's display-awake hold: the session bus's screen-saver service and the X server's
// own saver. Calls come from the engine's thread (a call's audio) or the GUI thread (the
// audio test): the bus call waits a bounded time, the let-go does not wait at all.
#if PLV_HAVE_QTDBUS
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#endif

// After Qt's headers: the X headers define macros (None, Bool, Status) that Qt's use.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/DisplaySleep.h"

namespace platform {

namespace {

#if PLV_HAVE_QTDBUS
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");
// A desktop answers at once; one that does not must not hold up the start of a call.
constexpr int kBusWaitMs = 1000;
#endif

std::atomic<unsigned> g_instances{0};

class SystemDisplaySleep final : public DisplaySleepBackend {
 public:
  explicit SystemDisplaySleep(std::string display) : id_(g_instances++), display_(std::move(display)) {}
  ~SystemDisplaySleep() override {
    release();
#if PLV_HAVE_QTDBUS
    if (busOpened_) QDBusConnection::disconnectFromBus(busName());
#endif
  }

  bool hold(const std::string &reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_) return true;
    const bool bus = holdOnBus(reason);
    const bool x = holdOnX();
    held_ = bus || x;
    return held_;
  }

  void release() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_) return;
    held_ = false;
#if PLV_HAVE_QTDBUS
    if (haveCookie_) {
      haveCookie_ = false;
      QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnInhibit"));
      call << cookie_;
      QDBusConnection(busName()).send(call);
    }
#endif
    if (x_ != nullptr) {
      // Seen by the server before this returns (the close alone would end it too).
      XScreenSaverSuspend(x_, False);
      XSync(x_, False);
      XCloseDisplay(x_);
      x_ = nullptr;
    }
  }

 private:
#if PLV_HAVE_QTDBUS
  QString busName() const { return QStringLiteral("plv-display-awake-%1").arg(id_); }
#endif

  bool holdOnBus(const std::string &reason) {
#if PLV_HAVE_QTDBUS
    if (QCoreApplication::instance() == nullptr) return false;
    if (!busOpened_) {
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, busName());
      busOpened_ = true;
    }
    QDBusConnection bus(busName());
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("plenvoxmac") << QString::fromStdString(reason);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kBusWaitMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return false;
    bool ok = false;
    cookie_ = reply.arguments().at(0).toUInt(&ok);
    haveCookie_ = ok;
    return ok;
#else
    (void)reason;
    return false;
#endif
  }

  // The suspension lasts as long as this connection, which is ours alone.
  bool holdOnX() {
    Display *x = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    if (x == nullptr) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XScreenSaverQueryExtension(x, &event, &error) || !XScreenSaverQueryVersion(x, &major, &minor) ||
        (major < 1 || (major == 1 && minor < 1))) {
      XCloseDisplay(x);
      return false;
    }
    XScreenSaverSuspend(x, True);
    XSync(x, False);
    x_ = x;
    return true;
  }

  const unsigned id_;
  const std::string display_;  // empty: DISPLAY
  std::mutex mutex_;
  bool held_ = false;
  Display *x_ = nullptr;
#if PLV_HAVE_QTDBUS
  bool busOpened_ = false;
  bool haveCookie_ = false;
  uint cookie_ = 0;
#endif
};

}  // namespace

std::unique_ptr<DisplaySleepBackend> MakeSystemDisplaySleep(const std::string &display) {
  return std::make_unique<SystemDisplaySleep>(display);
}

}  // namespace platform
