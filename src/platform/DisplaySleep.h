// Keeping the display from blanking, dimming or locking while the audio of a call is open.
//
// The system backend asks what a Linux desktop answers: the screen-saver service on the
// session bus (org.freedesktop.ScreenSaver Inhibit / UnInhibit) and the X server's own
// screen saver and power saving (the MIT-SCREEN-SAVER suspend, which a bare X server obeys).
// Either one taking it is enough. Both are also let go when this process's connections close,
// so a crash leaves nothing held.
//
// Backends: SyntheticDisplaySleep (the default: tests and the demo) and the system's
// (MakeSystemDisplaySleep), which start-up installs.
#pragma once

#include <memory>
#include <string>

namespace platform {

class DisplaySleepBackend {
 public:
  virtual ~DisplaySleepBackend() = default;
  // Takes the hold; true when something keeps the display awake. Taking it again while held
  // does nothing more.
  virtual bool hold(const std::string &reason) = 0;
  // Lets the display sleep again; nothing when not held.
  virtual void release() = 0;
};

// Tests and the demo: always takes it, and nothing changes on the machine.
class SyntheticDisplaySleep final : public DisplaySleepBackend {
 public:
  bool hold(const std::string &) override { return true; }
  void release() override {}
};

// The session bus's screen-saver service and the X server (`display`, or DISPLAY when empty:
// the one Qt's windows are on); the bus is asked only where a Qt application object exists.
// A destroyed backend lets go of what it held.
std::unique_ptr<DisplaySleepBackend> MakeSystemDisplaySleep(const std::string &display = {});

namespace DisplaySleep {
// The backend in use; null puts back a fresh synthetic one (the old one is released).
void set(std::shared_ptr<DisplaySleepBackend> backend);
std::shared_ptr<DisplaySleepBackend> current();
}  // namespace DisplaySleep

}  // namespace platform
