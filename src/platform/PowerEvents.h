// Sleep and wake of the machine, as notices delivered to one handler.
//
// A source delivers its notices on a thread of its own, one at a time, in the order the
// system gives them. Sleep is allowed to go ahead when the handler returns (the source does
// the acknowledging), so a handler only notes the notice and posts what it must.
//
// Sources: TestPowerEventSource (tests and the demo inject notices) and, where the build
// has D-Bus, the system's login manager (MakeSystemPowerEventSource), which stays silent
// on a machine without one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

// Numbered as the power notifications of the platform the monitor's log lines were
// designed around ("messageType %08lx").
enum class PowerNotice : uint32_t {
  CanSleep = 0xE0000270,      // may the system sleep? (always allowed)
  WillSleep = 0xE0000280,     // the system is going to sleep
  HasPoweredOn = 0xE0000300,  // the system woke up
};

class PowerEventSource {
 public:
  // `argument` identifies the notice for the log; 0 where the system gives none.
  using Handler = std::function<void(PowerNotice notice, uintptr_t argument)>;

  virtual ~PowerEventSource() = default;
  // Starts delivering to `handler`. false when the source cannot register with the system
  // (it then delivers nothing) or was started already.
  virtual bool start(Handler handler) = 0;
  // Stops delivering: no handler call runs or starts once it returns. Safe to repeat.
  virtual void stop() = 0;
};

// Notices injected by tests, delivered on the source's own thread ("PowerTest").
class TestPowerEventSource final : public PowerEventSource {
 public:
  TestPowerEventSource() = default;
  ~TestPowerEventSource() override;
  TestPowerEventSource(const TestPowerEventSource &) = delete;
  TestPowerEventSource &operator=(const TestPowerEventSource &) = delete;

  // Makes the next start() fail, as a system without power notifications would.
  void failRegistration() { failRegistration_ = true; }

  bool start(Handler handler) override;
  void stop() override;
  // Delivers one notice and returns once the handler has run. false when not running.
  bool deliver(PowerNotice notice, uintptr_t argument = 0);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cond_;
  Handler handler_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  bool pending_ = false;
  PowerNotice notice_ = PowerNotice::CanSleep;
  uintptr_t argument_ = 0;
  uint64_t delivered_ = 0;
  bool failRegistration_ = false;
};

// The system's source; null when this build has none.
std::unique_ptr<PowerEventSource> MakeSystemPowerEventSource();

}  // namespace platform
