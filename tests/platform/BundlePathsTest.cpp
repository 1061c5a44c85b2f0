/*
 * Checks how a bundle's directories are worked out from an executable's path, how its Conf
 * directory is made, and how standard output is split from the log. The path cases are
 * table-driven and need no files, while the directory and stream cases work in a TempDir that goes
 * away with its scope. The stream case forks, because the redirect changes the whole process: the
 * child writes, and the parent judges its exit status and the files it left.
 */
#include "platform/BundlePaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using platform::BundleStatus;

namespace {

// A file that cannot be opened reads as an empty string, so a missing channel or log shows up as a
// mismatch in the comparison.
std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/plv_bundle_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

TEST(BundlePaths, OfExecutable) {
  struct Case {
    const char *name;
    std::string exe;
    BundleStatus status;
    const char *root;
  };
  // One character more than the limit before anything is appended.
  const std::string longRoot = "/" + std::string(platform::kBundlePathMax, 'r');
  // The longest root whose Conf/ path still fits, terminator included.
  const std::string fitRoot = "/" + std::string(platform::kBundlePathMax - 1 - 1 - 25, 'f');
  // The 25 in fitRoot is the length of "/Contents/Resources/Conf/". The root has kBundlePathMax -
  // 26 characters, so conf comes to kBundlePathMax - 1, which leaves one for the terminator. The
  // table stores fitRoot.c_str(), so fitRoot must outlive it unchanged.
  const Case cases[] = {
      {"program in a bundle", "/opt/plenvoxmac.app/Contents/MacOS/plenvoxmac", BundleStatus::Found,
       "/opt/plenvoxmac.app"},
      {"any program name", "/b/x.app/Contents/MacOS/Updater", BundleStatus::Found, "/b/x.app"},
      {"blank in the path", "/home/a b/p.app/Contents/MacOS/plenvoxmac", BundleStatus::Found, "/home/a b/p.app"},
      {"not inside Contents/MacOS", "/usr/bin/plenvoxmac", BundleStatus::NoBundle, ""},
      {"MacOS without Contents", "/x/MacOS/plenvoxmac", BundleStatus::NoBundle, ""},
      {"Contents/MacOS deeper inside", "/x/Contents/MacOS/bin/plenvoxmac", BundleStatus::NoBundle, ""},
      {"nothing above Contents", "/Contents/MacOS/plenvoxmac", BundleStatus::NoBundle, ""},
      {"a directory, no program", "/x/Contents/MacOS/", BundleStatus::NoBundle, ""},
      {"relative path", "x/Contents/MacOS/plenvoxmac", BundleStatus::NoPath, ""},
      {"empty path", "", BundleStatus::NoPath, ""},
      {"Conf path too long", longRoot + "/Contents/MacOS/p", BundleStatus::TooLong, ""},
      {"Conf path just fits", fitRoot + "/Contents/MacOS/p", BundleStatus::Found, fitRoot.c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const platform::BundleDirectories d = platform::BundleOfExecutable(c.exe);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.root, c.root);
    if (c.status == BundleStatus::Found) {
      EXPECT_EQ(d.resources, std::string(c.root) + "/Contents/Resources/");
      EXPECT_EQ(d.conf, std::string(c.root) + "/Contents/Resources/Conf/");
      EXPECT_LT(d.conf.size(), platform::kBundlePathMax);
    } else {
      EXPECT_TRUE(d.resources.empty());
      EXPECT_TRUE(d.conf.empty());
    }
  }
}

TEST(BundlePaths, RunningTestProgramIsNoBundle) {
  // The test binary lives in the build tree, not in Contents/MacOS/.
  EXPECT_EQ(platform::LocateBundle().status, BundleStatus::NoBundle);
}

TEST(BundlePaths, ConfDirectory) {
  TempDir tmp;
  const fs::path resources = tmp.path() / "p.app/Contents/Resources";
  fs::create_directories(resources);
  // Neither the MacOS directory nor the program exists here: the text of the path has to be
  // enough.
  auto dirs = platform::BundleOfExecutable((tmp.path() / "p.app/Contents/MacOS/plenvoxmac").string());
  ASSERT_EQ(dirs.status, BundleStatus::Found);

  EXPECT_EQ(platform::EnsureConfDirectory(dirs), 0);
  EXPECT_TRUE(fs::is_directory(resources / "Conf"));
  std::ofstream(resources / "Conf/keep.log") << "x";
  EXPECT_EQ(platform::EnsureConfDirectory(dirs), 0);  // already there: left as it is
  EXPECT_TRUE(fs::exists(resources / "Conf/keep.log"));

  fs::remove_all(resources / "Conf");
  std::ofstream(resources / "Conf") << "not a directory";
  EXPECT_EQ(platform::EnsureConfDirectory(dirs), EEXIST);

  // Only the last level is made: with Resources gone the call fails instead of building the whole
  // chain.
  fs::remove_all(tmp.path() / "p.app/Contents/Resources");
  EXPECT_EQ(platform::EnsureConfDirectory(dirs), ENOENT);

  EXPECT_EQ(platform::EnsureConfDirectory(platform::BundleOfExecutable("/usr/bin/x")), ENOENT);
}

// Runs KeepStdoutAndRedirect in a child whose standard output is `channel`; the child
// writes one line through each stream. Returns the child's exit status.
int RunRedirectChild(const fs::path &channel, const fs::path &log) {
  // The child leaves through _exit, so the test program's exit handlers do not run a second time.
  // Its codes tell the failures apart: 10 for no channel, 11 for no kept stream, 1 for a log that
  // did not open.
  const pid_t pid = fork();
  if (pid == 0) {
    FILE *ch = std::freopen(channel.c_str(), "w", stdout);
    if (!ch) _exit(10);
    // The channel is a file, so this line may still sit in stdout's buffer at the redirect. It has
    // to be flushed to the channel first, or it would turn up in the log.
    std::printf("before\n");
    platform::StandardStreams s = platform::KeepStdoutAndRedirect(log.string());
    if (!s.kept) _exit(11);
    std::fputs("page\n", s.kept);
    std::fflush(s.kept);
    std::printf("to the log\n");
    std::fprintf(stderr, "error line\n");
    std::fflush(stdout);
    _exit(s.logOpened ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardStreams, OnlyTheKeptStreamReachesTheChannel) {
  struct Case {
    const char *name;
    bool logWritable;
  };
  const Case cases[] = {{"log opened", true}, {"log cannot be created", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path channel = tmp.path() / "channel";
    const fs::path log = c.logWritable ? tmp.path() / "Starter.log" : tmp.path() / "missing/Starter.log";
    if (c.logWritable) std::ofstream(log) << "old run\n";

    EXPECT_EQ(RunRedirectChild(channel, log), c.logWritable ? 0 : 1);
    // The same text is expected when the log cannot be created: ordinary output must stay off the
    // channel even then.
    EXPECT_EQ(ReadFile(channel), "before\npage\n");
    if (c.logWritable) {
      // The child flushes stdout only after writing to stderr, so a fully buffered stdout would
      // put these two lines the other way round.
      EXPECT_EQ(ReadFile(log), "to the log\nerror line\n");  // emptied first
    }
  }
}

}  // namespace
