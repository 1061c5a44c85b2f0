/*
 * Gathers evidence about hung processes on Linux. PrintStacks runs an installed stack tool against
 * a pid as a child process with a time limit and sends its output to standard error. ProcessTree
 * reads /proc to find a process and its descendants, so that a caller can dump each of them.
 */
#include "StackDump.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace pagedriver {

namespace {

// Falls back to the usual system directories when PATH is unset, and skips empty entries.
bool OnPath(const char *tool) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs `argv` with its standard output on our standard error; kills it after `seconds`.
bool RunToStderr(const std::vector<std::string> &argv, int seconds) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // Puts our buffered text ahead of the tool's output, and leaves nothing in the buffers for fork
  // to duplicate.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    dup2(2, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      std::fprintf(stderr, "(%s gave no answer within %d s)\n", args[0], seconds);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 127 is the status the child reports above when execvp fails, so it means the tool did not run.
  return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

}  // namespace

bool PrintStacks(pid_t pid, const std::string &why, int seconds) {
  std::string name;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, name);
  std::fprintf(stderr, "==== stacks of process %d (%s): %s ====\n", int(pid), name.c_str(), why.c_str());
  const std::string p = std::to_string(pid);
  bool ok = false;
  // eu-stack comes first; gdb is tried when it is absent or its run fails.
  if (OnPath("eu-stack")) ok = RunToStderr({"eu-stack", "-i", "-p", p}, seconds);
  if (!ok && OnPath("gdb"))
    ok = RunToStderr({"gdb", "-batch", "-nx", "-p", p, "-ex", "set pagination off", "-ex", "thread apply all bt"},
                     seconds);
  if (!ok) std::fprintf(stderr, "(no stacks: neither eu-stack nor gdb could attach)\n");
  std::fprintf(stderr, "==== end of stacks of process %d ====\n", int(pid));
  std::fflush(stderr);
  return ok;
}

// Maps each parent to its children in one pass over /proc, then walks down from root. The result
// starts with root, even if that process has gone, and lists parents before their children.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR *proc = opendir("/proc")) {
    while (const dirent *e = readdir(proc)) {
      char *end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Skips entries that are not processes, such as "self".
      if (end == e->d_name || *end != '\0') continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      // For "42 (a) b) S 7" the text after the last parenthesis is " S 7", which gives parent 7.
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      long ppid = 0;
      if (rest >> state >> ppid) children.emplace(pid_t(ppid), pid_t(pid));
    }
    closedir(proc);
  }
  std::vector<pid_t> tree{root};
  // The vector grows while it is walked, so the loop uses an index: push_back may invalidate
  // iterators.
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

}  // namespace pagedriver
