// Whether Qt will find a window system platform. Without one Qt ends the process with an
// abort, which would pass for a crash; start-up asks here first and ends the program with
// a plain line instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct GuiPlatformCheck {
  bool usable = true;
  // When not usable: what is missing and what to set, one line without its end.
  std::string missing;
  // The X display named on the command line (`-display`), empty when none: the desktop to
  // share is the one Qt shows its windows on.
  std::string commandLineDisplay;
  // The check's own connection to the X display, when it opened one. Its owner keeps it
  // until Qt has connected: an X server whose only client leaves resets, and a connection
  // made during the reset fails.
  std::shared_ptr<void> xConnection;
};

// What Qt reads from the program's command line to choose its platform and X display:
// `-platform name[:options]` and, for xcb, `-display name` (either also with two dashes),
// each with its value in the next argument; the last one given wins. Null when not given.
struct QtCommandLine {
  const char *platform = nullptr;
  const char *display = nullptr;
};
QtCommandLine ReadQtCommandLine(int argc, const char *const *argv);

// How long the check waits for the X display to answer: a stopped server accepts the
// connection and never answers, and a display whose connection attempts are dropped keeps
// connecting for minutes.
constexpr std::chrono::milliseconds kXDisplayAnswerBound{5000};

// The decision from the variables Qt itself reads (null when unset, and an empty value
// counts as unset, as for Qt): `qpa` QT_QPA_PLATFORM, `display` DISPLAY, `wayland`
// WAYLAND_DISPLAY. A QT_QPA_PLATFORM that names any platform other than xcb is the user's
// choice and Qt reports on it; otherwise Qt needs an X display (Xwayland under Wayland),
// which `xAnswers` opens.
GuiPlatformCheck CheckGuiPlatform(const char *qpa, const char *display, const char *wayland,
                                  const std::function<bool(const char *display)> &xAnswers);
// The same with Qt's command-line options, which Qt prefers to the variables (an empty
// `-display` counts as not given, as for Qt).
GuiPlatformCheck CheckGuiPlatform(const QtCommandLine &options, const char *qpa, const char *display,
                                  const char *wayland, const std::function<bool(const char *display)> &xAnswers);

// The same from the program's command line and environment, opening the X display for real
// and waiting at most `bound` for its answer; the connection is kept in `xConnection`.
GuiPlatformCheck CheckGuiPlatform(int argc, const char *const *argv,
                                  std::chrono::milliseconds bound = kXDisplayAnswerBound);

}  // namespace platform
