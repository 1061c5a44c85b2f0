// What every multi-program scenario sets up before its programs start: a network namespace
// of its own (its own loopback and port 443), a private work folder, and where the programs
// draw their windows.
#pragma once

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "WindowGrab.h"

namespace e2e {

// False when this process cannot have a network namespace of its own (not root).
inline bool EnterOwnNetwork() { return unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0; }

// An empty folder only this user can read, named after the scenario and this process.
inline std::filesystem::path FreshWorkFolder(const std::string &prefix) {
  namespace fs = std::filesystem;
  const fs::path work = fs::temp_directory_path() / (prefix + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  fs::permissions(work, fs::perms::owner_all);
  return work;
}

// PLV_E2E_DISPLAY (the run under xvfb-run): the programs draw on DISPLAY's X server, where
// the returned screen reads their pictures; otherwise they draw off screen and the result is
// null with `error` empty. Raster painting only: the machine's GL libraries must not change
// a result. Sets the environment the programs inherit, so call it before starting them.
inline std::unique_ptr<wingrab::Screen> ProgramsDrawOnTheTestDisplay(std::string *error) {
  const bool onX = std::getenv("PLV_E2E_DISPLAY") != nullptr;
  setenv("QT_QPA_PLATFORM", onX ? "xcb" : "offscreen", 1);
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  error->clear();
  if (!onX) return nullptr;
  std::unique_ptr<wingrab::Screen> screen = wingrab::Screen::Open(error);
  if (screen == nullptr && error->empty()) *error = "no X display to read the programs' windows from";
  return screen;
}

}  // namespace e2e
