#include "platform/GuiPlatform.h"

#include <X11/Xlib.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

bool Unset(const char *value) { return value == nullptr || value[0] == '\0'; }

// Qt reads QT_QPA_PLATFORM as a ';' list of platforms tried in turn, each "name:options",
// the name in any case. True when every named platform is xcb, which needs the X display
// (a list that names none is taken as unset).
bool OnlyXcb(std::string_view list) {
  while (!list.empty()) {
    const size_t end = list.find(';');
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    entry = entry.substr(0, entry.find(':'));
    if (entry.empty()) continue;
    if (entry.size() != 3 || std::tolower(static_cast<unsigned char>(entry[0])) != 'x' ||
        std::tolower(static_cast<unsigned char>(entry[1])) != 'c' ||
        std::tolower(static_cast<unsigned char>(entry[2])) != 'b')
      return false;
  }
  return true;
}

// The display's name as the line shows it: printable ASCII, bounded, so the line stays one.
std::string Shown(const char *display) {
  std::string out;
  for (const char *p = display; *p != '\0' && out.size() < 64; ++p)
    out += (*p >= 0x20 && *p < 0x7f) ? *p : '?';
  return out;
}

constexpr const char *kWhatToSet =
    "set DISPLAY to an X display that runs (Xwayland's under Wayland), or QT_QPA_PLATFORM to "
    "another Qt platform (offscreen: the program runs without windows)";

}  // namespace

GuiPlatformCheck CheckGuiPlatform(const char *qpa, const char *display, const char *wayland,
                                  const std::function<bool(const char *display)> &xAnswers) {
  GuiPlatformCheck check;
  if (!Unset(qpa) && !OnlyXcb(qpa)) return check;
  // Left to itself Qt runs on xcb, and the program's sharing and remote control are X11's:
  // under Wayland the display is Xwayland's. Qt's Wayland platform is the user's to name.
  if (!Unset(display) && xAnswers(display)) return check;
  check.usable = false;
  if (!Unset(display))
    check.missing = "the X display \"" + Shown(display) + "\" does not answer or refuses the connection";
  else if (!Unset(wayland))
    check.missing = "DISPLAY is not set (a Wayland session without Xwayland)";
  else
    check.missing = "DISPLAY is not set";
  if (!Unset(qpa)) check.missing += " and QT_QPA_PLATFORM names xcb";
  check.missing += std::string("; ") + kWhatToSet;
  return check;
}

GuiPlatformCheck CheckGuiPlatform() {
  // Only the variables Qt itself reads to choose and open its platform; the program reads
  // none of its own for this.
  return CheckGuiPlatform(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                          [](const char *name) {
                            // The connection Qt's xcb platform would make (the same
                            // DISPLAY and XAUTHORITY), opened and closed at once.
                            XInitThreads();  // Qt's connection and ours share the process
                            Display *d = XOpenDisplay(name);
                            if (d == nullptr) return false;
                            XCloseDisplay(d);
                            return true;
                          });
}

}  // namespace platform
