// Evidence of a hang: every thread's stack of a process, printed on standard error before a
// test or the page driver kills what did not end in time. Uses eu-stack (elfutils), or gdb in
// batch mode when eu-stack is missing; attaching needs ptrace rights over the process (root,
// or the process's parent with the default ptrace scope).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pagedriver {

// Prints the stacks of every thread of `pid` on standard error, under a line naming `pid`
// and `why`. Waits at most `seconds` for the debugger. False when no debugger could run.
bool PrintStacks(pid_t pid, const std::string &why, int seconds = 30);

// `root` and every process below it (children, their children...), `root` first.
std::vector<pid_t> ProcessTree(pid_t root);

}  // namespace pagedriver
