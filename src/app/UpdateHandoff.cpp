#include "app/UpdateHandoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

bool WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies through a temporary file beside the target and renames it over the target, so a
// failed copy never leaves a half-written Updater behind.
bool CopyOver(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  const std::string temp = to + ".partial";
  unlink(temp.c_str());
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  close(in);
  if (fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  if (ok && rename(temp.c_str(), to.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// Decimal text of a non-negative number without the allocator (used in the child).
size_t FormatInt(char *out, int value) {
  char digits[16];
  size_t n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

}  // namespace

bool UpdateHandoff_Run(const char *rootDirectory, const char *resourcesDirectory, int *status) {
  const std::string target = std::string(rootDirectory) + "/Contents/MacOS/Updater";
  const std::string staged = std::string(resourcesDirectory) + "/temp/upgrade/Updater";
  const std::string contents = std::string(resourcesDirectory) + "/temp/Contents";

  if (!CopyOver(staged, target)) {
    printf("Failed copy Updater");
    fflush(stdout);
    return false;
  }
  unlink(staged.c_str());
  if (chmod(target.c_str(), 0755) != 0) printf("chmod error : %d\n", errno);
  fflush(stdout);

  // Everything the child needs is built before fork: between fork and exec it only calls
  // async-signal-safe functions.
  char *const argv[] = {const_cast<char *>(target.c_str()), const_cast<char *>(contents.c_str()),
                        const_cast<char *>(rootDirectory), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    execv(target.c_str(), argv);
    int error = errno;
    char line[48] = "EXECV Error : ";
    size_t n = 14;
    n += FormatInt(line + n, error);
    line[n++] = '\n';
    (void)!write(STDOUT_FILENO, line, n);
    // Not 0: a program that never ran must not look like an updater that succeeded.
    _exit(127);
  }
  if (pid < 0) {
    printf("fork Error : %d\n", errno);
    fflush(stdout);
    return false;
  }
  int wstatus = 0;
  pid_t w;
  do {
    w = waitpid(pid, &wstatus, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    printf("waitpid Error : %d\n", errno);
    fflush(stdout);
    *status = -1;
    return true;
  }
  // The process status is one byte: the raw wait word would lose the exit status (exit 3
  // is 0x300), so it is decoded the way shells report it.
  if (WIFEXITED(wstatus))
    *status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    *status = 128 + WTERMSIG(wstatus);
  else
    *status = -1;
  return true;
}
