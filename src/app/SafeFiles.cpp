/*
 * Walks down a folder path one descriptor at a time, then creates and fills a file relative to the
 * last one. OpenFolders yields the folder descriptor, CreateNew turns it into a file descriptor,
 * and WriteAndClose consumes that one, whatever the outcome.
 */
#include "app/SafeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace safefiles {

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

void Fd::reset(int next) {
  if (fd >= 0) ::close(fd);
  fd = next;
}

FolderResult OpenFolders(Fd &fd, const std::string &base, const std::vector<std::string> &steps) {
  fd.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return FolderResult::Failed;
  for (const std::string &step : steps) {
    // EEXIST also covers a plain file or a link of that name; the steps below reject both.
    if (::mkdirat(fd.fd, step.c_str(), 0755) != 0 && errno != EEXIST) return FolderResult::Failed;
    struct stat st;
    // With O_DIRECTORY, openat may report a link as ENOTDIR rather than ELOOP, so links are looked
    // for first. O_NOFOLLOW still stops one put there in between.
    if (::fstatat(fd.fd, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return FolderResult::Refused;
    const int next = ::openat(fd.fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno == ELOOP ? FolderResult::Refused : FolderResult::Failed;
    fd.reset(next);
  }
  return FolderResult::Ok;
}

int CreateNew(int dirFd, const char *name) {
  return ::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool WriteAndClose(int dirFd, const char *name, int fd, const char *data, size_t size) {
  bool ok = true;
  while (size > 0) {
    const ssize_t k = ::write(fd, data, size);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      ok = false;
      break;
    }
    data += k;
    size -= static_cast<size_t>(k);
  }
  // Close can report a late write error, so it counts as a failure too.
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlinkat(dirFd, name, 0);
  return ok;
}

}  // namespace safefiles
