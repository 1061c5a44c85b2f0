#include "platform/GuiPlatform.h"

#include <X11/Xlib.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Thread.h"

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

// Opens the X display as Qt's xcb platform would (the same name and XAUTHORITY), on a
// thread of its own, waited for at most `bound`. A late answer is closed by that thread,
// which the process does not wait for: it only ends the program with the refusal.
std::shared_ptr<void> OpenXDisplay(const char *name, std::chrono::milliseconds bound) {
  struct Attempt {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    bool abandoned = false;
    Display *display = nullptr;
  };
  XInitThreads();  // Qt's connection and ours share the process
  auto attempt = std::make_shared<Attempt>();
  std::thread opener = StartNamedThread("XDisplayCheck", [attempt, name = std::string(name)] {
    Display *d = XOpenDisplay(name.c_str());
    std::unique_lock<std::mutex> hold(attempt->lock);
    if (attempt->abandoned) {
      hold.unlock();
      if (d != nullptr) XCloseDisplay(d);
      return;
    }
    attempt->display = d;
    attempt->done = true;
    attempt->answered.notify_all();
  });
  std::unique_lock<std::mutex> hold(attempt->lock);
  if (!attempt->answered.wait_for(hold, bound, [&] { return attempt->done; })) {
    attempt->abandoned = true;
    hold.unlock();
    opener.detach();
    return nullptr;
  }
  hold.unlock();
  opener.join();
  if (attempt->display == nullptr) return nullptr;
  return std::shared_ptr<void>(attempt->display, [](void *d) { XCloseDisplay(static_cast<Display *>(d)); });
}

}  // namespace

QtCommandLine ReadQtCommandLine(int argc, const char *const *argv) {
  QtCommandLine options;
  // Qt's GUI module takes its options first, each with the argument after it; what it leaves
  // goes to the xcb platform, which takes `-display` (and its own) the same way.
  std::vector<const char *> left;
  auto is = [](const char *arg, const char *name) {
    if (arg[0] == '-' && arg[1] == '-') ++arg;
    return std::strcmp(arg, name) == 0;
  };
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg == nullptr) continue;
    if (arg[0] != '-') {
      left.push_back(arg);
      continue;
    }
    if (is(arg, "-platform")) {
      if (++i < argc) options.platform = argv[i];
    } else if (is(arg, "-platformpluginpath") || is(arg, "-platformtheme") || is(arg, "-qwindowgeometry") ||
               is(arg, "-qwindowtitle") || is(arg, "-qwindowicon") || is(arg, "-geometry") || is(arg, "-title") ||
               is(arg, "-icon")) {
      ++i;
    } else {
      left.push_back(arg);
    }
  }
  const int count = int(left.size());
  for (int i = 0; i < count; ++i) {
    if (is(left[size_t(i)], "-display") && i < count - 1)
      options.display = left[size_t(++i)];
    else if ((is(left[size_t(i)], "-name") || is(left[size_t(i)], "-visual")) && i < count - 1)
      ++i;
  }
  return options;
}

GuiPlatformCheck CheckGuiPlatform(const char *qpa, const char *display, const char *wayland,
                                  const std::function<bool(const char *display)> &xAnswers) {
  return CheckGuiPlatform(QtCommandLine{}, qpa, display, wayland, xAnswers);
}

GuiPlatformCheck CheckGuiPlatform(const QtCommandLine &options, const char *qpa, const char *display,
                                  const char *wayland, const std::function<bool(const char *display)> &xAnswers) {
  GuiPlatformCheck check;
  if (!Unset(options.display)) check.commandLineDisplay = options.display;
  // Qt takes `-platform` as it is, even empty (no platform of that name: Qt reports it).
  if (options.platform != nullptr ? options.platform[0] == '\0' || !OnlyXcb(options.platform)
                                  : !Unset(qpa) && !OnlyXcb(qpa))
    return check;
  // Left to itself Qt runs on xcb, and the program's sharing and remote control are X11's:
  // under Wayland the display is Xwayland's. Qt's Wayland platform is the user's to name.
  const char *x = !Unset(options.display) ? options.display : display;
  if (!Unset(x) && xAnswers(x)) return check;
  check.usable = false;
  if (!Unset(x))
    check.missing = "the X display \"" + Shown(x) + "\" does not answer or refuses the connection";
  else if (!Unset(wayland))
    check.missing = "DISPLAY is not set (a Wayland session without Xwayland)";
  else
    check.missing = "DISPLAY is not set";
  if (options.platform != nullptr)
    check.missing += " and -platform names xcb";
  else if (!Unset(qpa))
    check.missing += " and QT_QPA_PLATFORM names xcb";
  check.missing += std::string("; ") + kWhatToSet;
  return check;
}

GuiPlatformCheck CheckGuiPlatform(int argc, const char *const *argv, std::chrono::milliseconds bound) {
  // Only what Qt itself reads to choose and open its platform; the program reads none of its
  // own for this.
  std::shared_ptr<void> connection;
  GuiPlatformCheck check =
      CheckGuiPlatform(ReadQtCommandLine(argc, argv), std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                       std::getenv("WAYLAND_DISPLAY"), [&](const char *name) {
                         connection = OpenXDisplay(name, bound);
                         return connection != nullptr;
                       });
  check.xConnection = std::move(connection);
  return check;
}

}  // namespace platform
