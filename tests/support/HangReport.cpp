// Linked into every test program: a test process still running shortly before its ctest
// time-out prints every thread's stack of itself and of every process it started, kills
// those and ends with exit code 124, so a hang seen once in CI leaves evidence instead of a
// bare "Timeout". plv_test passes the time-out in PLV_TEST_TIMEOUT (seconds); without it
// nothing is armed. The variable is removed once read, so the programs a test starts (the
// call harness re-executes the test binary) are covered by the test's own watch only.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "StackDump.h"

namespace {

void Report(std::chrono::milliseconds after) {
  std::fflush(stdout);
  std::fprintf(stderr, "\n==== HANG: test process %d still running %.1f s after it started, near its time-out ====\n",
               int(getpid()), double(after.count()) / 1000.0);
  const std::vector<pid_t> tree = pagedriver::ProcessTree(getpid());
  for (pid_t pid : tree)
    pagedriver::PrintStacks(pid, pid == getpid() ? "the test process" : "started by the test", 20);
  for (size_t i = 1; i < tree.size(); ++i) kill(tree[i], SIGKILL);
  std::fprintf(stderr, "==== HANG: killed %zu process(es) started by the test; ending the test ====\n",
               tree.size() - 1);
  std::fflush(stderr);
  std::_Exit(124);
}

struct HangWatch {
  HangWatch() {
    const char *value = std::getenv("PLV_TEST_TIMEOUT");
    if (value == nullptr) return;
    const double timeout = std::atof(value);
    unsetenv("PLV_TEST_TIMEOUT");
    if (timeout <= 0) return;
    // Time for the debugger on a few processes before ctest's own kill.
    const double margin = timeout >= 60 ? 15 : timeout / 4;
    const auto after = std::chrono::milliseconds(static_cast<long long>((timeout - margin) * 1000));
    std::thread([after] {
      std::this_thread::sleep_for(after);
      Report(after);
    }).detach();
  }
};

const HangWatch g_hangWatch;

}  // namespace
