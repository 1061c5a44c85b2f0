// Process start-up and shutdown: the bundle's directories, the kept standard output, the
// process globals that other modules read, the crash hooks and the updater hand-off.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

constexpr size_t kStartupPathSize = 1024;

extern char RootDirectory[kStartupPathSize];
extern char CRootDirectory[kStartupPathSize];
extern char ResourcesDirectory[kStartupPathSize];
extern char ResourcesDirectoryConf[kStartupPathSize];
// The original standard output, kept for the control channel alone.
extern FILE *stdoutfile;
// "Starter.log": standard output and standard error once start-up redirected them.
extern FILE *redirectedstdout;
// 1 once gSM started the close of the client; the crash path reads it.
extern std::atomic<int> DoNotRestart;

class oxGui;
extern oxGui *QtManager;

// Steps 1-3 of start-up: directory globals from the bundle, Conf/ created, standard output
// kept and both standard streams sent to "Starter.log". When the program is not in a bundle
// (logged as before) the globals name a folder of the user's own instead
// (platform::UserStateDirectories), so nothing is written outside it.
// Startup_KeepStdout also keeps a duplicate of the standard error the program was started
// with, unless that is the page's channel, until Startup_ReleaseOriginalStderr.
void Startup_Directories();
void Startup_KeepStdout();
void Startup_ReleaseOriginalStderr();

// When Qt would find no window system (platform::CheckGuiPlatform, after Startup_KeepStdout):
// one "ERROR_OXMAIN : no display : <missing>" line to "Starter.log" and to the standard error
// the program was started with (unless that is the page's channel), then the closing line.
// Returns the exit code (kExitCodeNoDisplay); nothing else has started, so main returns it
// at once.
int Startup_EndWithoutDisplay(const std::string &missing);

// Installs the fatal-signal handler: before the close started a crash writes the
// automatic dump and ends with 255; after it, the closing line and status 0, no dump. Also
// the watchdog's dump hook. Once Startup_KeepStdout ran, a crash and a watchdog alarm each
// leave one line in "Starter.log" naming their dump.
void Startup_InstallCrashHandler();

// A line (up to 511 bytes) into the log store and, once Startup_KeepStdout ran, into
// "Starter.log", where a user looks: the closing line, the device backends' state.
void Startup_LogShown(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The closing line ("REPORT_OXMAIN : application done : %d") into the log store and
// "Starter.log".
void Startup_LogDone(int code);

// The user's pictures folder for snapshot paths (UTF-8; at most 1024 units were kept).
class ApplicationInterface {
 public:
  virtual ~ApplicationInterface();
  static ApplicationInterface *getInstance();
  static ApplicationInterface *newInstance();  // of the abstract class: null
  const char32_t *picturesFolder() const { return pictures_; }

 protected:
  ApplicationInterface();
  char32_t pictures_[1025];
};

class ApplicationInterfaceDriver : public ApplicationInterface {
 public:
  static ApplicationInterface *newInstance();
  ~ApplicationInterfaceDriver() override;

 private:
  ApplicationInterfaceDriver();
};
