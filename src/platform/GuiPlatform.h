// Whether Qt will find a window system platform. Without one Qt ends the process with an
// abort, which would pass for a crash; start-up asks here first and ends the program with
// a plain line instead.
#pragma once

#include <functional>
#include <string>

namespace platform {

struct GuiPlatformCheck {
  bool usable = true;
  // When not usable: what is missing and what to set, one line without its end.
  std::string missing;
};

// The decision from the variables Qt itself reads (null when unset, and an empty value
// counts as unset, as for Qt): `qpa` QT_QPA_PLATFORM, `display` DISPLAY, `wayland`
// WAYLAND_DISPLAY. A QT_QPA_PLATFORM that names any platform other than xcb is the user's
// choice and Qt reports on it; otherwise Qt needs an X display (Xwayland under Wayland),
// which `xAnswers` opens.
GuiPlatformCheck CheckGuiPlatform(const char *qpa, const char *display, const char *wayland,
                                  const std::function<bool(const char *display)> &xAnswers);

// The same from the process environment, opening the X display for real (and closing it).
GuiPlatformCheck CheckGuiPlatform();

}  // namespace platform
