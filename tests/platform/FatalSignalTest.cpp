// Each case crashes a child process (a GoogleTest death test) and checks how it ended.
#include "platform/FatalSignal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Thread.h"

namespace fs = std::filesystem;

namespace {

// Paths the child's hooks write to; set before each death test, inherited by the child.
char g_dumpPath[256];
char g_logPath[256];

void WriteDumpMarker(int signal, const siginfo_t *, void *) {
  const int fd = open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char text[32];
  const int n = std::snprintf(text, sizeof text, "dump %d\n", signal);
  if (fd >= 0) {
    (void)!write(fd, text, static_cast<size_t>(n));
    close(fd);
  }
}
void Segfault();
void CrashingDumpWriter(int, const siginfo_t *, void *) { Segfault(); }
bool CloseStarted() { return true; }
bool CloseNotStarted() { return false; }
void WriteClosingLine() { std::printf("REPORT_OXMAIN : application done : 0\n"); }

// Sends the child's standard output to the log file, fully buffered, as "Starter.log" is.
void RedirectStdout() {
  if (!std::freopen(g_logPath, "w", stdout)) std::abort();
  std::setvbuf(stdout, nullptr, _IOFBF, 4096);
  std::printf("started\n");
}

// A write to a page without access (address 0 is not a reliable fault everywhere).
[[gnu::noinline]] void Segfault() {
  void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int *>(page) = 42;
}

[[gnu::noinline]] int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == -1) return 0;  // never: the stack runs out first
  return Recurse(depth + 1) + frame[0];
}

std::string ReadFile(const char *p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FatalSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child is a fork of this process: it sees the paths set here.
    GTEST_FLAG_SET(death_test_style, "fast");
    char tmpl[] = "/tmp/plv_fatal_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::snprintf(g_dumpPath, sizeof g_dumpPath, "%s/dump", dir_.c_str());
    std::snprintf(g_logPath, sizeof g_logPath, "%s/Starter.log", dir_.c_str());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(FatalSignalTest, CrashWritesTheDumpAndEndsWith255) {
  struct Case {
    const char *name;
    void (*crash)();
    int signal;
  };
  const Case cases[] = {
      {"segmentation fault", Segfault, SIGSEGV},
      {"abort", [] { std::abort(); }, SIGABRT},
      {"bus error raised", [] { raise(SIGBUS); }, SIGBUS},
      {"stack overflow on a named thread",
       [] {
         std::thread t = platform::StartNamedThread("Overflow", [] { Recurse(0); });
         t.join();
       },
       SIGSEGV},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(g_dumpPath);
    EXPECT_EXIT(
        {
          platform::FatalSignalHooks hooks;
          hooks.writeDump = WriteDumpMarker;
          hooks.closeStarted = CloseNotStarted;
          hooks.orderlyEnd = WriteClosingLine;
          platform::InstallFatalSignalHandler(hooks);
          c.crash();
        },
        ::testing::ExitedWithCode(platform::kFatalSignalExitStatus), "");
    EXPECT_EQ(ReadFile(g_dumpPath), "dump " + std::to_string(c.signal) + "\n");
  }
}

TEST_F(FatalSignalTest, CrashDuringTheCloseEndsWith0WithoutADump) {
  EXPECT_EXIT(
      {
        RedirectStdout();
        platform::FatalSignalHooks hooks;
        hooks.writeDump = WriteDumpMarker;
        hooks.closeStarted = CloseStarted;
        hooks.orderlyEnd = WriteClosingLine;
        platform::InstallFatalSignalHandler(hooks);
        std::thread t = platform::StartNamedThread("Closing", [] { Segfault(); });
        t.join();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(g_dumpPath));
  // The buffered lines were flushed before the end.
  EXPECT_EQ(ReadFile(g_logPath), "started\nREPORT_OXMAIN : application done : 0\n");
}

TEST_F(FatalSignalTest, CrashInsideTheDumpWriterStillEndsWith255) {
  EXPECT_EXIT(
      {
        platform::FatalSignalHooks hooks;
        hooks.writeDump = CrashingDumpWriter;
        platform::InstallFatalSignalHandler(hooks);
        Segfault();
      },
      ::testing::ExitedWithCode(platform::kFatalSignalExitStatus), "");
}

TEST_F(FatalSignalTest, WithoutHooksACrashEndsWith255) {
  EXPECT_EXIT(
      {
        platform::InstallFatalSignalHandler({});
        Segfault();
      },
      ::testing::ExitedWithCode(platform::kFatalSignalExitStatus), "");
}

}  // namespace
