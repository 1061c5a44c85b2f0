// Where the program's bundle is. The build lays the program out as
//
//   <root>/Contents/MacOS/plenvoxmac     the program (found through /proc/self/exe)
//   <root>/Contents/Resources/           resources, "Starter.log"
//   <root>/Contents/Resources/Conf/      dumps and media logs (created when missing)
//
// and every path the client uses below Contents/ is taken from here.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// The directory globals hold at most this many bytes, terminator included. A bundle whose
// paths would not fit is refused rather than cut (a cut path names another directory).
constexpr size_t kBundlePathMax = 1024;

enum class BundleStatus {
  Found,
  NoBundle,  // the program does not sit in <root>/Contents/MacOS/
  NoPath,    // the program's own path cannot be read
  TooLong,   // the Conf/ path would not fit in kBundlePathMax bytes
};

struct BundleDirectories {
  BundleStatus status = BundleStatus::NoPath;
  std::string root;       // no trailing "/"
  std::string resources;  // root + "/Contents/Resources/"
  std::string conf;       // resources + "Conf/"
};

// The bundle of a program at `executablePath` (absolute). Pure: touches no file.
BundleDirectories BundleOfExecutable(std::string_view executablePath);

// The bundle of the running program, from /proc/self/exe.
BundleDirectories LocateBundle();

// The stand-in for a bundle when the program does not sit in one: a folder of the user's
// own, "<home>/.local/state/plenvoxmac" (home from the password database), laid out like a
// bundle root, so that nothing the program writes lands elsewhere. Its Contents/Resources/
// folders are created (private to the user); status Found, or NoPath when there is no home
// or a folder cannot be made.
BundleDirectories UserStateDirectories();
// The same below a given home directory (tests).
BundleDirectories UserStateDirectoriesIn(const std::string &home);

// Creates `dirs.conf` when it does not exist. 0, or the errno of the failure.
int EnsureConfDirectory(const BundleDirectories &dirs);

// Standard output is the page's channel: keep a duplicate of it for the control channel and
// send standard output and standard error to `logPath` (emptied), so nothing else ever
// writes into the channel. When the log cannot be opened they go to /dev/null instead.
struct StandardStreams {
  FILE *kept = nullptr;  // the original standard output, for the control channel only
  bool logOpened = false;
};
StandardStreams KeepStdoutAndRedirect(const std::string &logPath);

}  // namespace platform
