// A hang leaves evidence: when a scripted peer or a test process stops moving, the stacks of
// every thread of what hangs are printed before it is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "CallHarness.h"

// Named frames the stacks must show (C names: no demangling needed to find them).
extern "C" {
[[gnu::noinline]] void HangEvidenceCalleeWaits() {
  for (;;) pause();
}
[[gnu::noinline]] void HangEvidenceTestWaits() {
  for (;;) pause();
}
[[gnu::noinline]] void HangEvidenceChildWaits() {
  for (;;) pause();
}
}

namespace {

// The callee's engine hangs after the hang-up, where a call's end once hung.
void CalleeHangsAtTearDown(callharness::Side side) {
  if (side == callharness::Side::Callee) HangEvidenceCalleeWaits();
}
const bool kHangingCallee =
    callharness::RegisterScenario("HangingCallee", callharness::Scenario{nullptr, nullptr, CalleeHangsAtTearDown});

TEST(HangEvidence, ACalleeThatDoesNotEndIsShownThenKilled) {
  callharness::CallOptions o;
  o.holdMs = 200;
  o.calleeExitDeadline = std::chrono::milliseconds(3000);
  testing::internal::CaptureStderr();
  const callharness::CallResult r = callharness::RunCall("HangingCallee", o);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.mediaUp) << r.failure;
  EXPECT_EQ(r.failure, "callee did not exit");
  EXPECT_NE(err.find("the callee did not exit after the hang-up"), std::string::npos) << err;
  EXPECT_NE(err.find("HangEvidenceCalleeWaits"), std::string::npos) << err;
}

// Run as a child by the next test with a short time-out: hangs with a process of its own.
TEST(HangEvidence, DISABLED_Probe) {
  if (fork() == 0) HangEvidenceChildWaits();
  HangEvidenceTestWaits();
}

TEST(HangEvidence, ATestStillRunningNearItsTimeOutShowsItselfAndWhatItStarted) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    setenv("PLV_TEST_TIMEOUT", "4", 1);
    execl(self.c_str(), self.c_str(), "--gtest_filter=HangEvidence.DISABLED_Probe", "--gtest_also_run_disabled_tests",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 124) << text;
  EXPECT_NE(text.find("HANG: test process"), std::string::npos) << text;
  EXPECT_NE(text.find("HangEvidenceTestWaits"), std::string::npos) << text;
  EXPECT_NE(text.find("HangEvidenceChildWaits"), std::string::npos) << text;
  EXPECT_NE(text.find("killed 1 process(es)"), std::string::npos) << text;
}

}  // namespace
