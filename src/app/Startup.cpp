#include "app/Startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QStringList>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "app/CoreDump.h"
#include "app/ExitCode.h"
#include "app/LogStore.h"
#include "app/OxboEngine.h"
#include "platform/BundlePaths.h"
#include "platform/FatalSignal.h"

char RootDirectory[kStartupPathSize];
char CRootDirectory[kStartupPathSize];
char ResourcesDirectory[kStartupPathSize];
char ResourcesDirectoryConf[kStartupPathSize];
FILE *stdoutfile = nullptr;
FILE *redirectedstdout = nullptr;
std::atomic<int> DoNotRestart{0};
oxGui *QtManager = nullptr;

namespace {

void CopyPath(char (&dst)[kStartupPathSize], const std::string &src) {
  // BundlePaths refuses paths that do not fit, so this never cuts a real path.
  size_t n = src.size() < kStartupPathSize - 1 ? src.size() : kStartupPathSize - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

void WriteAll(int fd, const char *text, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= size_t(w);
  }
}

// Standard error is "Starter.log" once Startup_KeepStdout ran; before, it may be the page's
// channel, so nothing is written there.
bool g_starterLogReady = false;
// The standard error the program was started with, kept through start-up when it is not the
// page's channel (-1 otherwise, and once start-up is through).
int g_originalStderr = -1;

// A page's channel may be standard error too (started with 2>&1): only a terminal, or a file
// other than standard output, is kept.
bool OriginalStderrApartFromThePage() {
  struct stat err{}, out{};
  if (fstat(STDERR_FILENO, &err) != 0) return false;
  if (isatty(STDERR_FILENO)) return true;
  if (fstat(STDOUT_FILENO, &out) != 0) return true;
  return err.st_dev != out.st_dev || err.st_ino != out.st_ino;
}

// Crash hooks: async-signal context.
void CrashWriteDump(int, const siginfo_t *info, void *) { CoreDumpHandler(kCoreDumpCrashReportCode, info, nullptr); }

// The watchdog's alarm: the dump, and one line in "Starter.log" naming it.
void WatchdogAlarmDump() {
  CoreDumpHandler(0, nullptr, nullptr);
  if (!g_starterLogReady) return;
  const std::string name = CoreDump_LastDumpName();
  fprintf(stderr, "ERROR_OXMAIN : watchdog alarm : exit code %d, dump %s\n", TriskCloseErrorGet(),
          name.empty() ? "not written" : name.c_str());
  fflush(stderr);
}
bool CrashCloseStarted() { return DoNotRestart.load() == 1; }
void CrashOrderlyEnd() {
  static const char line[] = "REPORT_OXMAIN : application done : 0\n";
  LogWriteText(line);
  WriteAll(STDOUT_FILENO, line, sizeof line - 1);
}

}  // namespace

void Startup_Directories() {
  platform::BundleDirectories dirs = platform::LocateBundle();
  switch (dirs.status) {
    case platform::BundleStatus::Found:
      break;
    case platform::BundleStatus::NoBundle:
      LogWriteText("ERROR_OXMAIN : main : can't find bundle\n");
      break;
    case platform::BundleStatus::NoPath:
    case platform::BundleStatus::TooLong:
      LogWriteText("ERROR_OXMAIN : testwriteinbundle : can't CFURLGetFileSystemRepresentation \n");
      break;
  }
  // Without a bundle every file the program writes goes to a folder of the user's own:
  // empty directory globals would put them at the file-system root or wherever the program
  // was started.
  if (dirs.status != platform::BundleStatus::Found) dirs = platform::UserStateDirectories();
  if (dirs.status != platform::BundleStatus::Found) return;
  CopyPath(RootDirectory, dirs.root);
  CopyPath(CRootDirectory, dirs.root);
  CopyPath(ResourcesDirectory, dirs.resources);
  platform::EnsureConfDirectory(dirs);
  CopyPath(ResourcesDirectoryConf, dirs.conf);
  CoreDump_SetConfDirectory(ResourcesDirectoryConf);
}

void Startup_KeepStdout() {
  if (OriginalStderrApartFromThePage()) g_originalStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // No folder at all: the log goes nowhere rather than to "/Starter.log".
  std::string log = ResourcesDirectory[0] ? std::string(ResourcesDirectory) + "/Starter.log" : std::string();
  platform::StandardStreams streams = platform::KeepStdoutAndRedirect(log);
  stdoutfile = streams.kept;
  redirectedstdout = stdout;
  g_starterLogReady = true;
}

int Startup_EndWithoutDisplay(const std::string &missing) {
  const std::string line = "ERROR_OXMAIN : no display : " + missing + "\n";
  fputs(line.c_str(), stderr);
  fflush(stderr);
  if (g_originalStderr >= 0) {
    signal(SIGPIPE, SIG_IGN);  // a reader that went away must not turn this into a signal
    WriteAll(g_originalStderr, line.data(), line.size());
  }
  Startup_ReleaseOriginalStderr();
  Startup_LogDone(kExitCodeNoDisplay);
  return kExitCodeNoDisplay;
}

void Startup_ReleaseOriginalStderr() {
  if (g_originalStderr >= 0) close(g_originalStderr);
  g_originalStderr = -1;
}

void Startup_InstallCrashHandler() {
  platform::FatalSignalHooks hooks;
  hooks.writeDump = CrashWriteDump;
  hooks.closeStarted = CrashCloseStarted;
  hooks.orderlyEnd = CrashOrderlyEnd;
  CoreDump_PrepareCrashPath();
  if (g_starterLogReady) CoreDump_SetCrashNotice(STDERR_FILENO);
  OxboEngine_SetWatchdogDumpHook(WatchdogAlarmDump);
  if (platform::InstallFatalSignalHandler(hooks) != 0)
    fprintf(stderr, "enabling the crash reporter failed: %s\n", strerror(errno));
}

void Startup_LogShown(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n >= int(sizeof line)) line[sizeof line - 2] = '\n';  // a cut line still ends
  LogWriteText(line);
  // Standard output is "Starter.log" from here on; before, it is the page's channel.
  if (!g_starterLogReady) return;
  fputs(line, stdout);
  fflush(stdout);
}

void Startup_LogDone(int code) { Startup_LogShown("REPORT_OXMAIN : application done : %d\n", code); }

namespace {
ApplicationInterface *g_appInterface = nullptr;
}

ApplicationInterface::ApplicationInterface() : pictures_{} {}
ApplicationInterface::~ApplicationInterface() = default;
ApplicationInterface *ApplicationInterface::getInstance() { return g_appInterface; }
ApplicationInterface *ApplicationInterface::newInstance() { return nullptr; }

ApplicationInterfaceDriver::ApplicationInterfaceDriver() {
  LogWriteText("INFO_OXLUCL : ApplicationInterfaceDriver::ApplicationInterfaceDriver\n");
  const QStringList folders = QStandardPaths::standardLocations(QStandardPaths::PicturesLocation);
  if (!folders.isEmpty()) {
    const std::u32string text = folders.first().toStdU32String();
    const size_t n = text.size() < 1024 ? text.size() : 1024;
    std::memcpy(pictures_, text.data(), n * sizeof(char32_t));
    pictures_[n] = 0;
  }
}

ApplicationInterfaceDriver::~ApplicationInterfaceDriver() {
  LogWriteText("INFO_OXLUCL : ApplicationInterfaceDriver::~ApplicationInterfaceDriver\n");
}

ApplicationInterface *ApplicationInterfaceDriver::newInstance() {
  if (!g_appInterface) g_appInterface = new ApplicationInterfaceDriver();
  return g_appInterface;
}
