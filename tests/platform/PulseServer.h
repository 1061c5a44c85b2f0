// A PulseAudio server of the test's own: Debian's pulseaudio on a socket in a private
// runtime folder (its own XDG_RUNTIME_DIR and HOME), no default configuration, anonymous
// access. Devices are added and removed with pactl; parec records a monitor. As root
// (CI) the server only warns, so no system mode is needed. A pipe source stands in for a
// microphone; ToneWriter feeds it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace pulsetest {

namespace fs = std::filesystem;

class Server {
 public:
  // The address is known before the server runs, and stays across a restart.
  Server()
      : dir_(fs::temp_directory_path() / ("plv-pulse-" + std::to_string(getpid()))),
        socket_((dir_ / "native").string()) {}
  ~Server() { stop(); }

  // false with the reason when the server cannot start here.
  bool start(std::string *why) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    const std::string log = (dir_ / "server.log").string();
    std::vector<std::string> argv = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
        "--disable-shm=yes", "--log-target=file:" + log, "--log-level=info",
        "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"};
    pid_ = spawn(argv, -1);
    if (pid_ <= 0) return fail(why, "pulseaudio cannot be run (is the pulseaudio package installed?)");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         std::chrono::steady_clock::now() < until;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return fail(why, "pulseaudio exited at start; see " + log);
      }
      if (fs::exists(socket_) && run({"pactl", "info"}) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail(why, "pulseaudio did not answer within 15 s; see " + log);
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!gone) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    fs::remove_all(dir_);
  }

  // The server dies at once (as a crash would), leaving its socket file behind.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string address() const { return "unix:" + socket_; }
  fs::path dir() const { return dir_; }

  // pactl load-module; the module's index, or -1.
  int load(const std::vector<std::string> &moduleAndArgs) {
    std::vector<std::string> argv = {"pactl", "load-module"};
    argv.insert(argv.end(), moduleAndArgs.begin(), moduleAndArgs.end());
    std::string out;
    if (run(argv, &out) != 0) return -1;
    return std::atoi(out.c_str());
  }
  // A pipe source that reads as a USB microphone (mono float at 48 kHz, fed through
  // microphoneFifo()); its module index, or -1.
  int loadMicrophone() {
    return load({"module-pipe-source", "source_name=plv_mic", "file=" + microphoneFifo(), "format=float32le",
                 "rate=48000", "channels=1",
                 "source_properties='device.description=\"Test Microphone\" device.class=sound "
                 "device.bus=usb device.form_factor=microphone'"});
  }
  std::string microphoneFifo() const { return (dir_ / "mic.fifo").string(); }

  bool unload(int module) { return run({"pactl", "unload-module", std::to_string(module)}) == 0; }

  // Runs a client program against this server; its exit status, its output in `out`.
  int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = spawn(argv, fds[1]);
    close(fds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
      if (out) out->append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts a client program whose standard output is `outFd` (-1: /dev/null).
  pid_t spawn(const std::vector<std::string> &argv, int outFd) {
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string(),
                                    "PULSE_SERVER=" + address(), "LANG=C"};
    if (const char *path = getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char *> args, envp;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0)
      posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

 private:
  static bool fail(std::string *why, const std::string &text) {
    if (why) *why = text;
    return false;
  }
  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Writes a tone into a pipe source's FIFO at the pace of real time, from a thread, until
// stopped (or destroyed).
class ToneWriter {
 public:
  ~ToneWriter() { stop(); }

  void start(const std::string &fifo, double hz) {
    stop();
    writing_ = true;
    thread_ = std::thread([this, fifo, hz] {
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      constexpr double kPi = 3.14159265358979323846;
      float block[480];
      double phase = 0;
      auto next = std::chrono::steady_clock::now();
      while (writing_) {
        for (float &v : block) {
          v = float(0.5 * std::sin(phase));
          phase += 2 * kPi * hz / 48000;
        }
        // A full pipe (nobody reads) drops the block: the tone goes on regardless.
        if (write(fd, block, sizeof block) < 0 && errno != EAGAIN) break;
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
      close(fd);
    });
  }
  void stop() {
    writing_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> writing_{false};
  std::thread thread_;
};

}  // namespace pulsetest
