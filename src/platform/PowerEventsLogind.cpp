// Sleep and wake from the login manager on the system bus: its PrepareForSleep(true) signal
// comes before the machine sleeps, PrepareForSleep(false) after it woke. We hold a "delay"
// sleep inhibitor while awake and let go of it once the handler has seen the sleep notice,
// which is how the login manager learns that we are ready (the acknowledgement).
//
// Everything runs on the source's own thread with its own event loop and its own bus
// connection. Where there is no system bus, no login manager or no Qt application object,
// start() fails without a word.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QObject>

#include <future>
#include <memory>

#include "platform/PowerEvents.h"
#include "platform/Thread.h"

namespace platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

class LogindReceiver : public QObject {
  Q_OBJECT

 public:
  LogindReceiver(const QDBusConnection &bus, PowerEventSource::Handler handler)
      : bus_(bus), handler_(std::move(handler)) {}

  // Asks for a delay inhibitor; the answer arrives on this thread's loop.
  void takeInhibitor() {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("plenvoxmac") << QStringLiteral("Close the connection before sleep")
         << QStringLiteral("delay");
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
      QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
      // A sleep notice that came first has no inhibitor to release: drop a late one.
      if (reply.isValid() && !asleep_) inhibitor_ = reply.value();
      w->deleteLater();
    });
  }

 public slots:
  void prepareForSleep(bool sleeping) {
    if (sleeping) {
      asleep_ = true;
      handler_(PowerNotice::WillSleep, 0);
      inhibitor_ = QDBusUnixFileDescriptor();  // closing our copy lets the sleep go on
    } else {
      asleep_ = false;
      handler_(PowerNotice::HasPoweredOn, 0);
      takeInhibitor();
    }
  }

 private:
  QDBusConnection bus_;
  PowerEventSource::Handler handler_;
  QDBusUnixFileDescriptor inhibitor_;
  bool asleep_ = false;
};

class LogindPowerEventSource final : public PowerEventSource {
 public:
  ~LogindPowerEventSource() override { stop(); }

  bool start(Handler handler) override {
    if (thread_.joinable() || !handler || !QCoreApplication::instance()) return false;
    std::promise<bool> registered;
    std::future<bool> result = registered.get_future();
    thread_ = StartNamedThread("PowerEvents", [this, h = std::move(handler), &registered]() mutable {
      run(std::move(h), registered);
    });
    if (result.get()) return true;
    thread_.join();
    return false;
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (loop_) QMetaObject::invokeMethod(loop_, "quit", Qt::QueuedConnection);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(Handler handler, std::promise<bool> &registered) {
    const QString name = QStringLiteral("plv-power-%1").arg(reinterpret_cast<quintptr>(this));
    {
      QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
      QDBusConnectionInterface *daemon = bus.isConnected() ? bus.interface() : nullptr;
      bool ok = daemon && daemon->isServiceRegistered(kService).value();
      QEventLoop loop;
      auto receiver = std::make_unique<LogindReceiver>(bus, std::move(handler));
      ok = ok && bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), receiver.get(),
                             SLOT(prepareForSleep(bool)));
      if (ok) {
        receiver->takeInhibitor();
        std::lock_guard<std::mutex> lock(mutex_);
        loop_ = &loop;
      }
      registered.set_value(ok);  // `registered` is gone after this
      if (ok) {
        loop.exec();
        std::lock_guard<std::mutex> lock(mutex_);
        loop_ = nullptr;
      }
      receiver.reset();
    }
    QDBusConnection::disconnectFromBus(name);
  }

  std::thread thread_;
  std::mutex mutex_;
  QEventLoop *loop_ = nullptr;  // guarded by mutex_
};

}  // namespace

std::unique_ptr<PowerEventSource> MakeSystemPowerEventSource() {
  return std::make_unique<LogindPowerEventSource>();
}

}  // namespace platform

#include "PowerEventsLogind.moc"
