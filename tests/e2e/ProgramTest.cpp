// End to end: the program in a bundle of its own, driven only through the page driver,
// each scenario in its own network namespace (its own loopback and port 443).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>

#include "DumpRead.h"
#include "PageDriver.h"
#include "TestService.h"
#include "localservice/Service.h"
#include "localservice/Update.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pagedriver::PageDriver;

namespace {

// Sets the variable to `value`, or unsets it where `value` is null.
void SetOrUnset(const char *name, const char *value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// Ends the server the test started, and waits for it, when the scope ends.
struct StopServer {
  pid_t pid;
  ~StopServer() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// X display "127.0.0.1:n" (TCP port 6000 + n on the scenario's own loopback) that never
// answers. `dropping`: its queue is full, so the kernel drops further connection attempts
// (a display behind a firewall that drops them); otherwise the kernel accepts a connection
// and nothing answers it (a stopped X server).
struct SilentTcpDisplay {
  int listener = -1, filler = -1;
  std::string name;
  SilentTcpDisplay(int n, bool dropping) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(6000 + n));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, dropping ? 0 : 8) != 0)
      return;
    if (dropping) {  // the one connection a queue of 0 holds
      filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    }
    name = "127.0.0.1:" + std::to_string(n);
  }
  ~SilentTcpDisplay() {
    if (filler >= 0) close(filler);
    if (listener >= 0) close(listener);
  }
};

class ProgramScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
      GTEST_SKIP() << "needs its own network namespace (root)";
    work_ = fs::temp_directory_path() / ("plv-e2e-" + std::to_string(getpid()));
    fs::remove_all(work_);
    bundle_ = work_ / "plenvoxmac.app";
    program_ = pagedriver::InstallInBundle(PLV_PROGRAM, bundle_);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", work_.c_str(), 1);
    // The synthetic microphone, speakers and camera, whatever devices this machine has.
    setenv("PLV_DEVICES", "synthetic", 1);
  }
  void TearDown() override {
    page_.reset();
    if (service_) service_->Stop();
    if (!work_.empty()) fs::remove_all(work_);
  }

  void StartService() {
    localservice::ServiceConfig cfg;
    cfg.certFolder = work_ / "service";
    fs::create_directories(cfg.certFolder);
    cfg.httpsPort = 443;
    cfg.jwtSecret = "e2e-secret";
    std::string error;
    service_ = testservice::Start(cfg, &error);
    ASSERT_TRUE(service_) << error;
  }

  void Start(const std::vector<std::string> &args = {}) {
    std::vector<std::string> argv = {program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    page_ = PageDriver::Spawn(argv, pagedriver::Framing::FourByte);
    ASSERT_TRUE(page_);
    ASSERT_TRUE(page_->WaitForStatus(std::regex("readyforconnection"), 10s)) << page_->LastError();
  }

  static std::string Token(const std::string &secret) {
    return testservice::PageToken(secret, "e2e-user");
  }

  fs::path Conf() const { return bundle_ / "Contents/Resources/Conf"; }
  std::string StarterLog() const {
    std::ifstream f(bundle_ / "Contents/Resources/Starter.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  int DumpCount(const std::string &prefix) const {
    int n = 0;
    if (fs::exists(Conf()))
      for (const auto &e : fs::directory_iterator(Conf()))
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // The program's process: the one whose executable is this scenario's copy.
  pid_t ProgramPid() const {
    for (const auto &e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == program_) return static_cast<pid_t>(std::stoi(e.path().filename().string()));
    }
    return -1;
  }

  fs::path work_, bundle_, program_;
  std::unique_ptr<localservice::LocalService> service_;
  std::unique_ptr<PageDriver> page_;
};

TEST_F(ProgramScenario, EndOfInputEndsWith66Quickly) {
  Start();
  const auto t0 = std::chrono::steady_clock::now();
  page_->CloseInput();
  EXPECT_EQ(page_->WaitExit(10s), 66);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(fs::is_directory(Conf()));
  EXPECT_NE(StarterLog().find("REPORT_OXMAIN : application done : 66"), std::string::npos);
  EXPECT_EQ(DumpCount("AutomaticCoreDump"), 0);
}

// Started where Qt finds no window system (a browser without X, a service account): the
// program ends at once with its own code and one line saying what to set, in Starter.log and
// on the standard error it was given unless that is the page's channel; no crash, no dump,
// nothing on the page's channel, not even the refusal an X server sends (the X library
// writes it to standard error). Qt's own options on the command line count as Qt counts
// them, and a display that never answers is given up within seconds. Where Qt finds its
// platform, the program answers the page.
TEST_F(ProgramScenario, WithoutADisplayEndsWith69AndOneLine) {
  // Display numbers nothing serves here (this namespace has no abstract X sockets).
  auto served = [](int n) {
    return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock");
  };
  int silent = 90;
  while (served(silent)) ++silent;
  int refusing = silent + 1;
  while (served(refusing)) ++refusing;
  const std::string silentDisplay = ":" + std::to_string(silent), refusingDisplay = ":" + std::to_string(refusing);
  // An X server that wants a cookie this program does not have.
  const fs::path cookie = work_ / "xauth";
  ASSERT_EQ(std::system(("xauth -q -f " + cookie.string() + " add " + refusingDisplay +
                         " . 0123456789abcdef0123456789abcdef")
                            .c_str()),
            0);
  const std::string xvfb = "/usr/bin/Xvfb", authFile = cookie.string();
  const char *xvfbArgv[] = {xvfb.c_str(), refusingDisplay.c_str(), "-auth", authFile.c_str(), "-nolisten", "tcp",
                            nullptr};
  pid_t server = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&server, xvfb.c_str(), &quiet, nullptr, const_cast<char **>(xvfbArgv), environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  const StopServer stopServer{server};
  const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(refusing);
  for (auto until = std::chrono::steady_clock::now() + 10s; !fs::exists(socket) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(socket)) << "Xvfb did not start";

  // Displays that never answer: the check gives up after its bound (5 s).
  const SilentTcpDisplay stopped(100, false), dropping(101, true);
  ASSERT_FALSE(stopped.name.empty());
  ASSERT_FALSE(dropping.name.empty());

  struct Case {
    const char *name;
    const char *display;   // null: unset
    bool stderrIsThePage;  // started with 2>&1
    std::string line;
    std::vector<std::string> args = {};  // Qt's own options on the command line
    std::chrono::milliseconds within = 3s;
    const char *qpa = nullptr;  // QT_QPA_PLATFORM, null: unset
  };
  const std::string what = "ERROR_OXMAIN : no display : ";
  const Case cases[] = {
      {"no DISPLAY, no QT_QPA_PLATFORM", nullptr, false, what + "DISPLAY is not set; set DISPLAY"},
      {"a display that does not answer", silentDisplay.c_str(), false,
       what + "the X display \"" + silentDisplay + "\" does not answer or refuses the connection; set DISPLAY"},
      {"standard error is the page's channel", nullptr, true, what + "DISPLAY is not set; set"},
      {"a display that refuses, standard error the page's channel", refusingDisplay.c_str(), true,
       what + "the X display \"" + refusingDisplay + "\" does not answer or refuses the connection; set"},
      {"-display names a display that does not answer, DISPLAY unset", nullptr, false,
       what + "the X display \"" + silentDisplay + "\" does not answer or refuses the connection; set DISPLAY",
       {"-display", silentDisplay}},
      {"-platform xcb over QT_QPA_PLATFORM=offscreen, no display", nullptr, false,
       what + "DISPLAY is not set and -platform names xcb; set DISPLAY", {"-platform", "xcb"}, 3s, "offscreen"},
      {"a stopped X server", stopped.name.c_str(), false,
       what + "the X display \"" + stopped.name + "\" does not answer or refuses the connection; set DISPLAY", {},
       8s},
      {"a display whose connection attempts are dropped, named by -display", nullptr, false,
       what + "the X display \"" + dropping.name + "\" does not answer or refuses the connection; set DISPLAY",
       {"-display", dropping.name}, 8s},
  };
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("WAYLAND_DISPLAY");
  setenv("XAUTHORITY", "/dev/null", 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetOrUnset("DISPLAY", c.display);
    SetOrUnset("QT_QPA_PLATFORM", c.qpa);
    fs::remove(bundle_ / "Contents/Resources/Starter.log");
    const fs::path errFile = work_ / "stderr.txt";
    int toProgram[2], fromProgram[2];
    ASSERT_EQ(pipe2(toProgram, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromProgram, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toProgram[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromProgram[1], 1);
    if (c.stderrIsThePage)
      posix_spawn_file_actions_adddup2(&actions, fromProgram[1], 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string path = program_.string();
    std::vector<char *> argv = {const_cast<char *>(path.c_str())};
    for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(toProgram[0]);
    close(fromProgram[1]);
    // Everything the page would read, until the program's end closes the channel.
    std::string page;
    for (;;) {
      pollfd p{fromProgram[0], POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      const ssize_t n = read(fromProgram[0], buf, sizeof buf);
      if (n <= 0) break;
      page.append(buf, size_t(n));
    }
    // Its output closes a moment before it can be reaped.
    int status = 0;
    pid_t ended = 0;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         (ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end";
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    close(toProgram[1]);
    close(fromProgram[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 69);
    EXPECT_LT(took, c.within);
    EXPECT_EQ(page, "") << "the page's channel carries answers only";
    const std::string log = StarterLog();
    // The line stands on a line of its own (a server's refusal may come before it).
    const size_t at = log.find(c.line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_TRUE(at == 0 || log[at - 1] == '\n') << log;
    const std::string line = log.substr(at, log.find('\n', at) + 1 - at);
    EXPECT_NE(line.find("QT_QPA_PLATFORM to another Qt platform (offscreen"), std::string::npos) << line;
    EXPECT_NE(log.find("\nREPORT_OXMAIN : application done : 69\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("crash"), std::string::npos) << log;
    EXPECT_EQ(DumpCount("AutomaticCoreDump"), 0);
    if (!c.stderrIsThePage) {
      std::ifstream in(errFile);
      const std::string err((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(err, line) << "the same one line on the standard error";
    }
  }
  // Where Qt finds its platform, the program runs: QT_QPA_PLATFORM=offscreen, or Qt's own
  // options on the command line, which Qt prefers to its variables.
  struct Runs {
    const char *name;
    const char *qpa;  // null: unset
    std::vector<std::string> args;
  } runs[] = {
      {"QT_QPA_PLATFORM=offscreen", "offscreen", {}},
      {"-platform offscreen", nullptr, {"-platform", "offscreen"}},
      {"-platform offscreen over QT_QPA_PLATFORM=xcb", "xcb", {"-platform", "offscreen"}},
      {"-display naming an X server that answers, DISPLAY unset", nullptr, {"-display", refusingDisplay}},
  };
  unsetenv("DISPLAY");
  setenv("XAUTHORITY", authFile.c_str(), 1);  // the server's cookie, for the last row
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  for (const Runs &r : runs) {
    SCOPED_TRACE(r.name);
    SetOrUnset("QT_QPA_PLATFORM", r.qpa);
    Start(r.args);
    page_->CloseInput();
    EXPECT_EQ(page_->WaitExit(10s), 66);
    page_.reset();
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The program as the only client of an X server that resets when its last client leaves (no
// -noreset): no moment of the start-up leaves the server without a client, so the desktop
// connection is never made while the server resets (which ended it, "no X11 desktop", and
// left sharing off for the whole run). The server's audit trail shows every connection.
TEST_F(ProgramScenario, AsTheOnlyClientOfAnXServerItKeepsItsDesktop) {
  // The server picks a free display and names it once it accepts connections (a connection
  // of the test's own to see whether it is up would be a second client).
  int named[2];
  ASSERT_EQ(pipe2(named, O_CLOEXEC), 0);
  const std::string xvfb = "/usr/bin/Xvfb";
  const fs::path audit = work_ / "xvfb-audit.txt";
  const char *xvfbArgv[] = {xvfb.c_str(), "-displayfd", "3", "-audit", "4", "-nolisten", "tcp", nullptr};
  posix_spawn_file_actions_t out;
  posix_spawn_file_actions_init(&out);
  posix_spawn_file_actions_addopen(&out, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&out, 2, audit.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&out, named[1], 3);
  pid_t server = -1;
  ASSERT_EQ(posix_spawn(&server, xvfb.c_str(), &out, nullptr, const_cast<char **>(xvfbArgv), environ), 0);
  posix_spawn_file_actions_destroy(&out);
  close(named[1]);
  const StopServer stopServer{server};
  std::string number;
  for (;;) {
    pollfd p{named[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 10000) <= 0 || read(named[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(named[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string display = ":" + number;

  unsetenv("QT_QPA_PLATFORM");
  unsetenv("PLV_DEVICES");  // the desktop from X11
  unsetenv("PULSE_SERVER");
  setenv("DISPLAY", display.c_str(), 1);
  setenv("XAUTHORITY", "/dev/null", 1);
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  Start();
  // The server's clients, connection by connection, until the program is up.
  auto clientsOverTime = [&] {
    std::ifstream in(audit);
    std::vector<int> counts;
    int clients = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" connected from ") != std::string::npos) counts.push_back(++clients);
      if (line.find(" disconnected") != std::string::npos) counts.push_back(--clients);
    }
    return counts;
  };
  std::vector<int> counts;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       (counts = clientsOverTime()).size() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  std::string shown;
  for (int c : counts) shown += std::to_string(c) + " ";
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), 0) << "clients after each change: " << shown;
  page_->CloseInput();
  EXPECT_EQ(page_->WaitExit(10s), 66);
  const std::string log = StarterLog();
  EXPECT_EQ(log.find("no X11 desktop"), std::string::npos) << log;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("PLV_DEVICES", "synthetic", 1);
  unsetenv("DISPLAY");
  unsetenv("XAUTHORITY");
}

TEST_F(ProgramScenario, CloseDriverEndsWith66) {
  Start();
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  EXPECT_EQ(page_->WaitExit(10s), 66);
}

// A close the page asks for ends with 66 whenever it comes. Right at spawn it meets the
// watchdog's first tick, which start-up wakes: those rows run many times, several programs
// at once (each from a bundle of its own).
TEST_F(ProgramScenario, PageCloseEndsWith66AtSpawnAndLater) {
  struct Close {
    const char *name;
    std::function<bool(PageDriver &)> send;
  } closes[] = {
      {"end of input", [](PageDriver &p) { return p.CloseInput(), true; }},
      {"zero-length frame", [](PageDriver &p) { return p.SendBytes(std::string(4, '\0')); }},
      {"closedriver", [](PageDriver &p) { return p.SendCommand("<closedriver/>"); }},
  };
  constexpr int kLanes = 4;
  constexpr int kRunsAtSpawn = 8;
  std::vector<fs::path> programs{program_};
  for (int i = 1; i < kLanes; ++i)
    programs.push_back(pagedriver::InstallInBundle(PLV_PROGRAM, work_ / ("lane" + std::to_string(i)) / "plenvoxmac.app"));
  for (const Close &c : closes) {
    for (const bool atSpawn : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (atSpawn ? " at spawn" : " after readyforconnection"));
      const int runs = atSpawn ? kRunsAtSpawn : 1;
      for (int first = 0; first < runs; first += kLanes) {
        std::vector<std::unique_ptr<PageDriver>> pages;
        for (int i = 0; i < kLanes && first + i < runs; ++i) {
          pages.push_back(PageDriver::Spawn({programs[i].string()}, pagedriver::Framing::FourByte));
          ASSERT_TRUE(pages.back());
          if (!atSpawn) {
            ASSERT_TRUE(pages.back()->WaitForStatus(std::regex("readyforconnection"), 10s)) << pages.back()->LastError();
          }
          ASSERT_TRUE(c.send(*pages.back()));
        }
        for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i]->WaitExit(10s), 66) << "run " << first + int(i);
      }
    }
  }
}

TEST_F(ProgramScenario, FatalSignalWritesTheAutomaticDumpAndEndsWith255) {
  Start();
  const pid_t pid = ProgramPid();
  ASSERT_GT(pid, 0);
  // The page's token is held in memory: the dump must not carry it.
  const std::string token = Token("e2e-secret");
  ASSERT_TRUE(page_->SendCommand("<registeruserjwt jwt=\"" + token + "\"/>"));
  std::this_thread::sleep_for(200ms);  // the command is taken before the crash (not asserted on)
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  EXPECT_EQ(page_->WaitExit(10s), 255);
  ASSERT_EQ(DumpCount("AutomaticCoreDump"), 1);

  // Read back as support reads it.
  fs::path file;
  for (const auto &e : fs::directory_iterator(Conf()))
    if (e.path().filename().string().rfind("AutomaticCoreDump", 0) == 0) file = e.path();
  std::ifstream in(file, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  dumpread::Dump dump;
  std::string error;
  ASSERT_TRUE(dumpread::ReadDump(raw, dump, error)) << error;
  // Sent by kill(): the sender, not an "address".
  EXPECT_NE(dump.header.find("Exception Core dump : signal : 11, code 0, sent by pid " + std::to_string(getpid()) +
                             "\n"),
            std::string::npos)
      << dump.header;
  EXPECT_EQ(dump.header.find("@ 0x"), std::string::npos);
  EXPECT_TRUE(std::regex_search(dump.header, std::regex("\nThread : [^\n]+\n"))) << dump.header;
  EXPECT_TRUE(std::regex_search(dump.header, std::regex("\nBuild id : [0-9a-f]{40}\n"))) << dump.header;
  EXPECT_TRUE(std::regex_search(dump.header, std::regex("Backtrace :\n(.*plenvoxmac.*\\[0x[0-9a-f]+\\]\n)+")))
      << dump.header;
  EXPECT_EQ(raw.find(token), std::string::npos);
  EXPECT_EQ(dump.body.find(token), std::string::npos);
  EXPECT_TRUE(std::regex_search(StarterLog(), std::regex("ERROR_OXMAIN : crash : signal 11 in thread [^,]+, dump " +
                                                          file.filename().string() + "\n")))
      << StarterLog();
}

// A program that is not in a bundle goes on, and everything it writes lands in the user's
// own state folder: nothing at the file-system root, nothing where it was started.
TEST_F(ProgramScenario, OutsideABundleWritesOnlyToTheUsersFolder) {
  const fs::path loose = work_ / "loose/plenvoxmac";
  fs::create_directories(loose.parent_path());
  fs::copy_file(PLV_PROGRAM, loose);
  const fs::path cwd = work_ / "started-here";
  fs::create_directories(cwd);
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path resources = fs::path(pw->pw_dir) / ".local/state/plenvoxmac/Contents/Resources";
  // What the root held before: a stray file there from an older run is not this run's.
  auto stamp = [](const fs::path &p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    return ec ? std::string("absent") : std::to_string(t.time_since_epoch().count());
  };
  const std::string rootLog = stamp("/Starter.log"), rootContents = stamp("/Contents");
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  page_ = PageDriver::Spawn({loose.string()}, pagedriver::Framing::FourByte);
  fs::current_path(before);
  ASSERT_TRUE(page_);
  ASSERT_TRUE(page_->WaitForStatus(std::regex("readyforconnection"), 10s)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<coredump/>"));
  page_->CloseInput();
  EXPECT_EQ(page_->WaitExit(10s), 66);

  EXPECT_EQ(stamp("/Starter.log"), rootLog);
  EXPECT_EQ(stamp("/Contents"), rootContents);
  EXPECT_TRUE(fs::is_empty(cwd));
  std::ifstream in(resources / "Starter.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("REPORT_OXMAIN : application done : 66"), std::string::npos) << log;
  bool dumped = false;
  for (const auto &e : fs::directory_iterator(resources / "Conf"))
    dumped = dumped || e.path().filename().string().rfind("CoreDump2", 0) == 0;
  EXPECT_TRUE(dumped) << "the page's dump goes to the user's folder too";
}

TEST_F(ProgramScenario, FatalSignalDuringTheCloseEndsWith0WithoutDump) {
  Start();
  const pid_t pid = ProgramPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  // The close takes about two watchdog periods (1 s each); the signal lands inside it.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  EXPECT_EQ(page_->WaitExit(10s), 0);
  EXPECT_EQ(DumpCount("AutomaticCoreDump"), 0);
  EXPECT_NE(StarterLog().find("REPORT_OXMAIN : application done : 0"), std::string::npos);
}

// The demo's session: statuses in their order through the version answer, then closedriver
// ends with 66.
TEST_F(ProgramScenario, WholeSession) {
  StartService();
  Start();
  ASSERT_TRUE(page_->SendCommand("<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>"));
  std::vector<std::string> seen;
  ASSERT_TRUE(page_->WaitForStatus(std::regex("readyforauthentication"), 15s, &seen)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<registeruserjwt jwt=\"" + Token("e2e-secret") + "\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<verifieduser>ok</verifieduser>"), 15s, &seen)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<get type=\"version\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<set version="), 15s, &seen)) << page_->LastError();
  // Each expected status appears after the one before it (others may come in between).
  const char *order[] = {"connectevent id='1'", "connectevent id='2'", "readyforauthentication",
                         "<verifieduser>ok</verifieduser>", "<set version='9.6.4436'/>"};
  size_t at = 0;
  for (const char *expected : order) {
    while (at < seen.size() && seen[at].find(expected) == std::string::npos) ++at;
    ASSERT_LT(at, seen.size()) << "missing or out of order: " << expected;
    ++at;
  }
  // The selection's figures reach the page: how media travel and the selected server.
  bool realtime = false, selected = false;
  for (const auto &s : seen) {
    realtime = realtime || std::regex_search(s, std::regex("<set realtime='(udp|tcp)'/>"));
    selected = selected || std::regex_search(s, std::regex("<selectedrtp rtt='[0-9]+ms' url='localhost'/>"));
  }
  EXPECT_TRUE(realtime);
  EXPECT_TRUE(selected);
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  EXPECT_EQ(page_->WaitExit(10s), 66);
}

// A normal run (no PLV_DEVICES) on a machine without a sound server or a display: the page is
// shown no audio device, none of the synthetic stand-ins either.
TEST_F(ProgramScenario, WithoutASoundServerThePageIsShownNoAudioDevice) {
  unsetenv("PLV_DEVICES");
  unsetenv("DISPLAY");
  unsetenv("PULSE_SERVER");  // XDG_RUNTIME_DIR is the scenario's own folder: no server there
  StartService();
  Start();
  ASSERT_TRUE(page_->SendCommand("<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("readyforauthentication"), 15s)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<registeruserjwt jwt=\"" + Token("e2e-secret") + "\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<verifieduser>ok</verifieduser>"), 15s)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<getperipherals/>"));
  const auto listed = page_->WaitForStatus(std::regex("<peripherals"), 15s);
  ASSERT_TRUE(listed) << page_->LastError();
  EXPECT_EQ(listed->find("Synthetic"), std::string::npos) << *listed;
  EXPECT_TRUE(std::regex_search(*listed, std::regex("<audioplay[^>]*/>|<audioplay[^>]*></audioplay>"))) << *listed;
  EXPECT_TRUE(std::regex_search(*listed, std::regex("<audiocap[^>]*/>|<audiocap[^>]*></audiocap>"))) << *listed;
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  EXPECT_EQ(page_->WaitExit(10s), 66);
  // Where a user looks: the backends' state, not only in the dumps' log.
  const std::string log = StarterLog();
  EXPECT_NE(log.find("WARNING_OXMAIN : no X11 desktop (cannot open display (unset)): no display to share\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("WARNING_OXMAIN : no PulseAudio server yet \\([^)\n]+\\): no audio devices until one answers\n")))
      << log;
}

TEST_F(ProgramScenario, RefusedTokenGivesVerifiedUserKo) {
  StartService();
  Start();
  ASSERT_TRUE(page_->SendCommand("<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("readyforauthentication"), 15s)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<registeruserjwt jwt=\"" + Token("another-secret") + "\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<verifieduser[^>]*>ko"), 15s)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  EXPECT_EQ(page_->WaitExit(10s), 66);
}

// A page of another plugin version starts an update from the service's update site; once it
// is staged the close hands over to the staged updater (a stand-in that records its
// arguments), whose status is the program's.
TEST_F(ProgramScenario, UpdateIsStagedAndHandedOverAtExit) {
  StartService();
  localservice::UpdateSiteConfig site;
  site.folder = (work_ / "release").string();
  site.prefix = "update/e2e/";
  fs::create_directories(work_ / "release/upgrade");
  fs::create_directories(work_ / "release/Contents/MacOS");
  fs::copy_file(PLV_STANDIN_UPDATER, work_ / "release/upgrade/Updater");
  std::ofstream(work_ / "release/Contents/MacOS/plenvoxmac") << "next version";
  auto served = localservice::UpdateSite::ServeOn(*service_, site);
  const fs::path record = work_ / "updater-args.txt";
  setenv("PLV_STANDIN_RECORD", record.c_str(), 1);
  setenv("PLV_STANDIN_STATUS", "7", 1);

  Start();
  ASSERT_TRUE(page_->SendCommand("<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("readyforauthentication"), 15s)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<registeruserjwt jwt=\"" + Token("e2e-secret") +
                                 "\" plugin=\"1.0.0\" updater=\"update/e2e/\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<startupdating"), 15s)) << page_->LastError();
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<updating"), 30s)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  EXPECT_EQ(page_->WaitExit(20s), 7);
  unsetenv("PLV_STANDIN_RECORD");
  unsetenv("PLV_STANDIN_STATUS");

  std::ifstream f(record);
  const std::string args(std::istreambuf_iterator<char>(f), {});
  EXPECT_EQ(args, (bundle_ / "Contents/MacOS/Updater").string() + "\n" +
                      (bundle_ / "Contents/Resources/").string() + "/temp/Contents\n" + bundle_.string() + "\n");
  std::ifstream staged(bundle_ / "Contents/Resources/temp/Contents/MacOS/plenvoxmac");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "next version");
  EXPECT_FALSE(fs::exists(bundle_ / "Contents/Resources/temp/upgrade/Updater")) << "the staged copy is moved";
}

// The page repeats its update request while a download hangs, then closes the driver: the
// program answers and ends at once instead of waiting for the transfer.
TEST_F(ProgramScenario, CloseDuringAHangingUpdateDownloadEndsQuickly) {
  StartService();
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    void Release() {
      std::lock_guard<std::mutex> l(m);
      released = true;
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  // Released before the service stops, however the test ends.
  std::unique_ptr<Hold, std::function<void(Hold *)>> release(hold.get(), [](Hold *h) { h->Release(); });
  const std::string held = "update/slow/upgrade/Updater.gz";
  service_->AddHttpHandler([hold, held](const std::string &path, localservice::HttpAnswer *) {
    if (path != held) return false;
    std::unique_lock<std::mutex> l(hold->m);
    hold->cv.wait(l, [&] { return hold->released; });
    return false;
  });
  localservice::UpdateSiteConfig site;
  site.folder = (work_ / "release").string();
  site.prefix = "update/slow/";
  fs::create_directories(work_ / "release/upgrade");
  std::ofstream(work_ / "release/upgrade/Updater") << "#!/bin/sh\nexit 0\n";
  auto served = localservice::UpdateSite::ServeOn(*service_, site);

  Start();
  ASSERT_TRUE(page_->SendCommand("<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("readyforauthentication"), 15s)) << page_->LastError();
  const std::string update = "<registeruserjwt jwt=\"" + Token("e2e-secret") + "\" plugin=\"1.0.0\" updater=\"update/slow/\"/>";
  ASSERT_TRUE(page_->SendCommand(update));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<startupdating"), 15s)) << page_->LastError();
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!localservice::FetchCount(service_->GetTranscript(), held) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(localservice::FetchCount(service_->GetTranscript(), held), 1);

  ASSERT_TRUE(page_->SendCommand(update));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<startupdating"), 5s)) << page_->LastError();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  EXPECT_EQ(page_->WaitExit(10s), 66);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

// Registered through the local service; the statuses seen so far are in `seen`.
#define REGISTER_SESSION(seen)                                                                                    \
  do {                                                                                                            \
    ASSERT_TRUE(page_->SendCommand("<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>"));             \
    ASSERT_TRUE(page_->WaitForStatus(std::regex("readyforauthentication"), 15s, &seen)) << page_->LastError();   \
    ASSERT_TRUE(page_->SendCommand("<registeruserjwt jwt=\"" + Token("e2e-secret") + "\"/>"));                  \
    ASSERT_TRUE(page_->WaitForStatus(std::regex("<verifieduser>ok</verifieduser>"), 15s, &seen))                 \
        << page_->LastError();                                                                                    \
  } while (0)

// The service resets the registered connection: the page hears of the lost connection, then
// the client registers again on its own.
TEST_F(ProgramScenario, DroppedConnectionGivesConnectionLostThenReconnects) {
  StartService();
  Start();
  std::vector<std::string> seen;
  REGISTER_SESSION(seen);
  uint64_t registered = 0;
  for (const auto &c : service_->Connections())
    if (!c.user.empty()) registered = c.id;
  ASSERT_NE(registered, 0u);
  ASSERT_TRUE(page_->WaitForStatus(std::regex("User authenticated"), 15s, &seen)) << page_->LastError();
  seen.clear();
  ASSERT_TRUE(service_->Drop(registered));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<status><connection>ko</connection></status>"), 15s, &seen))
      << page_->LastError();
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<verifieduser>ok</verifieduser>"), 30s, &seen)) << page_->LastError();
  bool again = false;
  for (const auto &c : service_->Connections()) again = again || (!c.user.empty() && c.id != registered);
  EXPECT_TRUE(again) << "registered again on a new connection";
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  EXPECT_EQ(page_->WaitExit(10s), 66);
}

// A page may hand its token over with "connect" already (it then also decides the core
// platform that the server probes carry: -1 without a claim, so "PRO-") and again with
// "registeruserjwt": the server selection and the registration work either way.
TEST_F(ProgramScenario, ConnectWithOrWithoutTokenRegisters) {
  struct Case {
    const char *name;
    bool tokenOnConnect;
  } cases[] = {{"token with registeruserjwt only", false}, {"token on connect too", true}};
  StartService();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    std::vector<std::string> seen;
    const std::string jwt = c.tokenOnConnect ? " jwt=\"" + Token("e2e-secret") + "\"" : "";
    ASSERT_TRUE(page_->SendCommand("<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"" + jwt + "/>"));
    ASSERT_TRUE(page_->WaitForStatus(std::regex("readyforauthentication"), 15s, &seen)) << page_->LastError();
    ASSERT_TRUE(page_->SendCommand("<registeruserjwt jwt=\"" + Token("e2e-secret") + "\"/>"));
    const bool ok = page_->WaitForStatus(std::regex("<verifieduser>ok</verifieduser>"), 20s, &seen).has_value();
    std::string statuses;
    for (const auto &st : seen) statuses += st + "\n";
    ASSERT_TRUE(ok) << page_->LastError() << "\n" << statuses;
    ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
    EXPECT_EQ(page_->WaitExit(10s), 66);
  }
}

// Hostile frames against the real program. Each row starts a session of its own; a row that
// keeps the session open must leave it answering the next command as usual.
TEST_F(ProgramScenario, HostileFrames) {
  auto frameHead = [](int32_t n) { return std::string(reinterpret_cast<const char *>(&n), 4); };
  auto padded = [](size_t size) {  // a poll element of exactly `size` bytes
    const std::string open = "<poll>", close = "</poll>";
    return open + std::string(size - open.size() - close.size(), ' ') + close;
  };
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  for (int i = 0; i < 2000; ++i) deep += "</a>";
  struct Case {
    const char *name;
    std::string bytes;
    const char *answer;  // regex of the answer; null: none
    bool sessionEnds;    // the program ends with 66 (after the page closes, if it must)
    bool closeInput;     // the page closes its end after the bytes
  } cases[] = {
      {"negative length", frameHead(-1) + frameHead(7) + "<poll/>", nullptr, true, false},
      {"0x7FFFFFFF announced, body never comes", frameHead(0x7FFFFFFF) + "<poll/>", nullptr, true, true},
      {"16 MiB body", frameHead(16 << 20) + std::string(16 << 20, 'x'), "^<error>5</error>$", false, false},
      {"16383 bytes", frameHead(16383) + padded(16383), "^<error>4</error>$", false, false},
      {"16384 bytes", frameHead(16384) + padded(16384), "^<error>5</error>$", false, false},
      {"entities", frameHead(42) + "<poll a='&amp;&lt;&#233;&#x1F600;&quot;'/>", "^<error>4</error>$", false, false},
      {"reference to no character", frameHead(16) + "<poll a='&#0;'/>", "^<error>5</error>$", false, false},
      {"invalid UTF-8", frameHead(14) + "<poll a='\xC3\x28'/>", "^<error>5</error>$", false, false},
      {"deep nesting", frameHead(static_cast<int32_t>(deep.size() + 13)) + "<poll>" + deep + "</poll>",
       "^<error>[45]</error>$", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    ASSERT_TRUE(page_->SendBytes(c.bytes));
    if (c.closeInput) page_->CloseInput();
    if (c.answer != nullptr) {
      auto answer = page_->ReadStatus(10s);
      ASSERT_TRUE(answer) << page_->LastError();
      EXPECT_TRUE(std::regex_search(*answer, std::regex(c.answer))) << *answer;
    }
    if (c.sessionEnds) {
      EXPECT_EQ(page_->WaitExit(10s), 66);
      EXPECT_FALSE(page_->ReadStatus(100ms)) << "no answer to a frame that ends the session";
      continue;
    }
    ASSERT_TRUE(page_->SendCommand("<poll/>"));
    auto next = page_->ReadStatus(10s);
    ASSERT_TRUE(next) << page_->LastError();
    EXPECT_EQ(*next, "<error>4</error>");
    ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
    EXPECT_EQ(page_->WaitExit(10s), 66);
  }
}

// Picture downloads of the page ("seticon", "loadurl", "saveurl") wait on a server that takes
// the connection and never answers; the close ends them and the program ends at once with
// the page's status, nothing left running.
TEST_F(ProgramScenario, CloseDuringHangingDownloadsEndsQuicklyWith66) {
  StartService();
  Start();
  std::vector<std::string> seen;
  REGISTER_SESSION(seen);
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 8), 0);  // connections complete in the backlog, never accepted
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&addr), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/p.jpg";
  ASSERT_TRUE(page_->SendCommand("<seticon><url>" + url + "</url></seticon>"));
  ASSERT_TRUE(page_->SendCommand("<controlcall id='1'><share_remote>loadurl<url>" + url +
                                 "</url></share_remote></controlcall>"));
  ASSERT_TRUE(page_->SendCommand("<controlcall id='1'><share_remote>saveurl<url>" + url +
                                 "</url><filename>x</filename></share_remote></controlcall>"));
  ASSERT_TRUE(page_->SendCommand("<get type='version'/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<set version="), 10s)) << page_->LastError();
  std::this_thread::sleep_for(300ms);  // the first fetch is under way (not asserted on)
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  EXPECT_EQ(page_->WaitExit(10s), 66);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  close(silent);
  EXPECT_EQ(StarterLog().find("terminate called"), std::string::npos) << StarterLog();
}

TEST_F(ProgramScenario, ResetEndsWith50) {
  StartService();
  Start();
  std::vector<std::string> seen;
  REGISTER_SESSION(seen);
  ASSERT_TRUE(page_->SendCommand("<reset/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<reset"), 10s)) << page_->LastError();
  EXPECT_EQ(page_->WaitExit(10s), 50);
}

TEST_F(ProgramScenario, UnansweredServerListReportsTheProxyPath) {
  Start();  // no service: nothing listens on 443
  ASSERT_TRUE(page_->SendCommand("<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>"));
  std::vector<std::string> seen;
  ASSERT_TRUE(page_->WaitForStatus(std::regex("connectevent id='6'"), 10s, &seen)) << page_->LastError();
  page_->CloseInput();
  EXPECT_EQ(page_->WaitExit(10s), 66);
}

// A server list that cannot be fetched is tried again every 5 s with no end. Starter.log names
// the cause once, when it first appears, not once a try.
TEST_F(ProgramScenario, UnfetchableServerListNamesItsCauseOnceInStarterLog) {
  StartService();
  const std::string trusted = getenv("SSL_CERT_FILE");
  struct Case {
    const char *name;
    const char *key;
    bool trustTheService;
    const char *cause;
  } cases[] = {
      {"a key the service does not know", "nosuchkey", true, "/v4/nosuchkey (HTTP status 404): retrying"},
      {"the service's CA not trusted", "local", false, "/v4/local (certificate check: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SSL_CERT_FILE", c.trustTheService ? trusted.c_str() : (work_ / "no-ca.pem").c_str(), 1);
    Start();
    ASSERT_TRUE(page_->SendCommand(std::string("<connect hap=\"") + c.key + "\" port=\"0\" ssl=\"1\" core=\"0\"/>"));
    // The first try and the one 5 s later.
    for (int attempt = 1; attempt <= 2; ++attempt)
      ASSERT_TRUE(page_->WaitForStatus(std::regex("connectevent id='6'"), 15s)) << attempt << page_->LastError();
    page_->CloseInput();
    EXPECT_EQ(page_->WaitExit(10s), 66);
    const std::string log = StarterLog();
    int lines = 0;
    for (size_t at = 0; (at = log.find("WARNING_OXMONITOR : no server list from https://", at)) != std::string::npos; ++at)
      if (log.compare(log.find("/v4/", at), strlen(c.cause), c.cause) == 0) ++lines;
    EXPECT_EQ(lines, 1) << log;
  }
  setenv("SSL_CERT_FILE", trusted.c_str(), 1);
}

// Silence is found only by the keep-alive (8 s period, several unanswered ticks): this case
// takes about 45 s, mostly waiting.
TEST_F(ProgramScenario, SilentServiceGivesConnectionLostThenReconnects) {
  StartService();
  Start();
  std::vector<std::string> seen;
  REGISTER_SESSION(seen);
  ASSERT_TRUE(page_->WaitForStatus(std::regex("User authenticated"), 15s, &seen)) << page_->LastError();
  service_->SetAllKnobs({.silent = true});
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<status><connection>ko</connection></status>"), 90s, &seen))
      << page_->LastError();
  service_->SetAllKnobs({});
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<verifieduser>ok</verifieduser>"), 60s, &seen)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  EXPECT_EQ(page_->WaitExit(10s), 66);
}

}  // namespace

namespace {

// A video preview is running when the page closes the client: the preview ends like a call
// (its machine and window go) and the close completes without a watchdog dump.
TEST_F(ProgramScenario, CloseDuringAPreviewEndsWith66WithoutDump) {
  StartService();
  Start();
  ASSERT_TRUE(page_->SendCommand("<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("readyforauthentication"), 15s)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<registeruserjwt jwt=\"" + Token("e2e-secret") + "\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<verifieduser>ok</verifieduser>"), 15s)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<videopreview/>"));
  // A second request ends the preview, a third may start another: either way the close
  // below must find every machine ending.
  ASSERT_TRUE(page_->SendCommand("<videopreview/>"));
  ASSERT_TRUE(page_->SendCommand("<videopreview/>"));
  ASSERT_TRUE(page_->SendCommand("<get type=\"version\"/>"));
  ASSERT_TRUE(page_->WaitForStatus(std::regex("<set version="), 15s)) << page_->LastError();
  ASSERT_TRUE(page_->SendCommand("<closedriver/>"));
  EXPECT_EQ(page_->WaitExit(10s), 66);
  EXPECT_EQ(DumpCount("AutomaticCoreDump"), 0);
}

}  // namespace
