// The hand-off at exit code 34: the staged updater is put in place and started with the
// staged contents folder and the bundle root; its status becomes the process status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/UpdateHandoff.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A bundle in a fresh temporary folder: root/Contents/{MacOS,Resources/temp/upgrade}.
class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/plv-handoff-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    resources = root / "Contents" / "Resources";
    fs::create_directories(root / "Contents" / "MacOS");
    fs::create_directories(resources / "temp" / "upgrade");
    target = root / "Contents" / "MacOS" / "Updater";
    staged = resources / "temp" / "upgrade" / "Updater";
    record = root / "args.txt";
    setenv("PLV_STANDIN_RECORD", record.c_str(), 1);
    unsetenv("PLV_STANDIN_STATUS");
    unsetenv("PLV_STANDIN_SIGNAL");
  }
  void TearDown() override {
    unsetenv("PLV_STANDIN_RECORD");
    fs::remove_all(root);
  }
  // Stages the stand-in without its execute bits: the hand-off must set them.
  void StageStandin() {
    fs::copy_file(PLV_STANDIN_UPDATER, staged);
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write);
  }
  bool Run(int *status) {
    // Start-up passes the resources folder with its final slash.
    return UpdateHandoff_Run(root.c_str(), (resources.string() + "/").c_str(), status);
  }

  fs::path root, resources, target, staged, record;
};

TEST_F(HandoffTest, StartsStagedUpdaterAndReturnsItsStatus) {
  struct Case {
    const char *name;
    const char *statusEnv;
    const char *signalEnv;
    int expected;
  };
  const Case cases[] = {
      {"success", "0", nullptr, 0},
      {"exit status 3 (the raw wait word would be 0x300)", "3", nullptr, 3},
      {"exit status 200", "200", nullptr, 200},
      {"ended by SIGTERM", nullptr, "15", 128 + 15},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    fs::remove(record);
    StageStandin();
    if (c.statusEnv) setenv("PLV_STANDIN_STATUS", c.statusEnv, 1); else unsetenv("PLV_STANDIN_STATUS");
    if (c.signalEnv) setenv("PLV_STANDIN_SIGNAL", c.signalEnv, 1); else unsetenv("PLV_STANDIN_SIGNAL");
    int status = -99;
    ASSERT_TRUE(Run(&status));
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(ReadText(record), target.string() + "\n" + resources.string() + "//temp/Contents\n" +
                                    root.string() + "\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(staged)) << "the staged copy is removed once in place";
  }
}

TEST_F(HandoffTest, ReplacesAnOlderUpdater) {
  {
    std::ofstream old(target);
    old << "old updater";
  }
  StageStandin();
  int status = -99;
  ASSERT_TRUE(Run(&status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fs::file_size(target), fs::file_size(PLV_STANDIN_UPDATER));
  EXPECT_FALSE(fs::exists(target.string() + ".partial"));
}

TEST_F(HandoffTest, MissingStagedUpdaterIsNotAHandOff) {
  {
    std::ofstream old(target);
    old << "old updater";
  }
  testing::internal::CaptureStdout();
  int status = -99;
  bool started = Run(&status);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(started);
  EXPECT_EQ(status, -99);
  EXPECT_NE(out.find("Failed copy Updater"), std::string::npos);
  EXPECT_EQ(ReadText(target), "old updater") << "a failed copy leaves the installed updater as it was";
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(HandoffTest, StagedFileThatCannotRunIsAFailureNotSuccess) {
  {
    std::ofstream bad(staged);
    bad << "this is not a program\n";
  }
  testing::internal::CaptureStdout();
  int status = -99;
  bool started = Run(&status);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(started);
  EXPECT_EQ(status, 127);
  EXPECT_NE(out.find("EXECV Error : 8\n"), std::string::npos) << out;  // ENOEXEC
}

}  // namespace
