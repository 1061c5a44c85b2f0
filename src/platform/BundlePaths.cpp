/*
 * Finds the directories the program reads and writes, either from its own path or below the user's
 * home, and moves standard output away from its original target. The bundle functions hand back a
 * status with three paths built on one root; the paths are filled in only when the status is
 * Found, and EnsureConfDirectory accepts nothing else. Keeping the path arithmetic apart from the
 * system calls lets it run on made-up paths.
 */
#include "platform/BundlePaths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace platform {

namespace {
constexpr std::string_view kProgramDir = "/Contents/MacOS/";
}

BundleDirectories BundleOfExecutable(std::string_view exe) {
  BundleDirectories d;
  if (exe.empty() || exe.front() != '/') {
    d.status = BundleStatus::NoPath;
    return d;
  }
  const size_t slash = exe.rfind('/');
  const std::string_view dir = exe.substr(0, slash + 1);  // ends with "/"
  // A path ending in "/" names no program, and the length test keeps the subtraction below from
  // wrapping. "/opt/app/Contents/MacOS/prog" passes and leaves the root "/opt/app".
  if (slash + 1 == exe.size() || dir.size() < kProgramDir.size() ||
      dir.substr(dir.size() - kProgramDir.size()) != kProgramDir) {
    d.status = BundleStatus::NoBundle;
    return d;
  }
  d.root = std::string(dir.substr(0, dir.size() - kProgramDir.size()));
  if (d.root.empty()) {  // no directory above Contents/
    d = BundleDirectories{};
    d.status = BundleStatus::NoBundle;
    return d;
  }
  d.resources = d.root + "/Contents/Resources/";
  d.conf = d.resources + "Conf/";
  // size() leaves out the terminator, so 1023 characters is the longest path that still fits.
  if (d.conf.size() >= kBundlePathMax) {
    d = BundleDirectories{};
    d.status = BundleStatus::TooLong;
    return d;
  }
  d.status = BundleStatus::Found;
  return d;
}

BundleDirectories LocateBundle() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts silently, so a result that fills the buffer counts as
  // unreadable (the default status, NoPath).
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return BundleDirectories{};
  return BundleOfExecutable(std::string_view(buf.data(), static_cast<size_t>(n)));
}

namespace {
// Creates every missing folder of `path` (absolute), private to the user.
bool MakeFolders(const std::string &path) {
  // Each pass creates one longer prefix, and the pass without a further "/" takes the whole path:
  // "/a/b" makes "/a", then "/a/b".
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string partial = path.substr(0, pos);
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st;
  // EEXIST is also reported for a plain file, so only this check proves that a folder is there.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

BundleDirectories UserStateDirectoriesIn(const std::string &home) {
  BundleDirectories d;
  if (home.empty() || home.front() != '/') return d;
  std::string root = home;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  root += "/.local/state/plenvoxmac";
  d.root = root;
  d.resources = root + "/Contents/Resources/";
  d.conf = d.resources + "Conf/";
  // The length is tested first, so a refused path leaves no folders behind. Conf/ itself is left
  // to EnsureConfDirectory.
  if (d.conf.size() >= kBundlePathMax || !MakeFolders(d.resources)) return BundleDirectories{};
  d.status = BundleStatus::Found;
  return d;
}

BundleDirectories UserStateDirectories() {
  // The password database, not the environment: the program reads no environment variable.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *found = nullptr;
  // A user without an entry gives 0 with `found` null. The strings of `pw` lie in `buf`, which
  // must outlive their use.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
    return BundleDirectories{};
  return UserStateDirectoriesIn(found->pw_dir);
}

int EnsureConfDirectory(const BundleDirectories &dirs) {
  if (dirs.status != BundleStatus::Found) return ENOENT;
  if (mkdir(dirs.conf.c_str(), 0755) == 0) return 0;
  // Saved at once because stat may overwrite errno. A plain file of that name returns EEXIST.
  const int err = errno;
  struct stat st;
  if (err == EEXIST && stat(dirs.conf.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

StandardStreams KeepStdoutAndRedirect(const std::string &logPath) {
  StandardStreams s;
  // Text still buffered must leave through the old descriptors before they are replaced.
  std::fflush(stdout);
  std::fflush(stderr);
  // The lower bound 3 keeps the duplicate out of the standard descriptor numbers.
  const int keptFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (keptFd >= 0) {
    s.kept = fdopen(keptFd, "wb");
    if (!s.kept) close(keptFd);
  }
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  s.logOpened = logFd >= 0;
  if (logFd < 0) logFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (logFd >= 0) {
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    close(logFd);
  }
  // Unbuffered: the log is current however the process ends (it gets few lines).
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return s;
}

}  // namespace platform
