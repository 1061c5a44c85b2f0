// plv_window_grab: saves the call window of running programs as PNG files (the demo under
// Xvfb). Started before the programs, so that their windows are redirected off screen from
// the start and each can be grabbed whole though they open at the same place.
//
//   plv_window_grab [--after FILE]... FOLDER NAME=PROGRAM...
//
// Waits (up to 120 s) until every FILE exists, then for each NAME finds the process running
// PROGRAM (its executable's path), waits up to 10 s for its window to show the camera
// pattern, and writes FOLDER/NAME-call-window.png, printing the path.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "WindowGrab.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

pid_t ProcessRunning(const fs::path &program) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc", ec)) {
    std::error_code linkError;
    const fs::path exe = fs::read_symlink(e.path() / "exe", linkError);
    if (!linkError && exe == program) return pid_t(std::stoi(e.path().filename().string()));
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> after;
  int i = 1;
  for (; i + 1 < argc && std::strcmp(argv[i], "--after") == 0; i += 2) after.emplace_back(argv[i + 1]);
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: %s [--after FILE]... FOLDER NAME=PROGRAM...\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[i++];
  std::vector<std::pair<std::string, fs::path>> wanted;
  for (; i < argc; ++i) {
    const char *eq = std::strchr(argv[i], '=');
    const char *slash = std::strchr(argv[i], '/');
    if (eq == nullptr || eq == argv[i] || (slash != nullptr && slash < eq)) {
      std::fprintf(stderr, "not NAME=PROGRAM: %s\n", argv[i]);
      return 2;
    }
    wanted.emplace_back(std::string(argv[i], size_t(eq - argv[i])), fs::path(eq + 1));
  }
  std::string error;
  auto screen = wingrab::Screen::Open(&error);
  if (!screen) {
    std::fprintf(stderr, "plv_window_grab: %s\n", error.c_str());
    return 1;
  }
  const auto waitUntil = std::chrono::steady_clock::now() + 120s;
  for (const auto &file : after) {
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() > waitUntil) {
        std::fprintf(stderr, "plv_window_grab: %s never appeared\n", file.c_str());
        return 1;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  int status = 0;
  for (const auto &[name, program] : wanted) {
    wingrab::Picture picture;
    bool pattern = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      const pid_t pid = ProcessRunning(program);
      const unsigned long window = pid > 0 ? screen->WindowOf(pid) : 0;
      if (window != 0 && screen->Grab(window, &picture)) {
        wingrab::PatternMatch match;
        pattern = wingrab::FindCameraPattern(picture, {0, 0, picture.width, picture.height}, &match);
      }
      if (!pattern) std::this_thread::sleep_for(100ms);
    } while (!pattern && std::chrono::steady_clock::now() < deadline);
    if (picture.pixels.empty()) {
      std::fprintf(stderr, "plv_window_grab: no window of %s\n", name.c_str());
      status = 1;
      continue;
    }
    const fs::path file = folder / (name + "-call-window.png");
    if (!wingrab::SavePng(picture, file.string(), &error)) {
      std::fprintf(stderr, "plv_window_grab: %s\n", error.c_str());
      status = 1;
      continue;
    }
    std::printf("%s's call window%s: %s\n", name.c_str(), pattern ? "" : " (no camera picture in it)", file.c_str());
  }
  return status;
}
