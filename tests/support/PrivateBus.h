// A bus daemon of the test's own (dbus-daemon at a unix path in a temporary folder), and the
// wait that serves this thread's Qt events meanwhile: stand-in services on that bus answer
// from the test's thread. The caller points the session or system bus variable at it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char **environ;

namespace privatebus {

// Serves this thread's events until `done`; false when the deadline passes first.
template <typename Pred>
bool PumpUntil(Pred done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline constexpr char kDaemonPath[] = "/usr/bin/dbus-daemon";

// Whether this machine has the daemon.
inline bool Installed() { return access(kDaemonPath, X_OK) == 0; }

class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;
  ~Daemon() { Stop(); }

  // Starts the daemon (its own complaints are not ours: standard error to /dev/null) and
  // waits, serving this thread's events, until it listens. Its address, or "" when it did
  // not start or does not listen.
  std::string Start() {
    char tmpl[] = "/tmp/plv_bus_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return {};
    dir_ = tmpl;
    const std::string address = "unix:path=" + dir_ + "/bus";
    std::string addressArg = "--address=" + address;
    char *argv[] = {const_cast<char *>("dbus-daemon"), const_cast<char *>("--session"),
                    const_cast<char *>("--nofork"), const_cast<char *>("--nopidfile"), addressArg.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, kDaemonPath, &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      pid_ = 0;
      return {};
    }
    if (!PumpUntil([&] { return std::filesystem::exists(dir_ + "/bus"); })) return {};
    return address;
  }

  // Ends the daemon and removes its folder.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

}  // namespace privatebus
