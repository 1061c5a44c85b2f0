// Fatal-signal handling: a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) on any
// thread ends the process in one of two ways:
//
//   close of the client not started   the dump writer writes the automatic dump, then the
//                                     process ends with status 255
//   close started (closeStarted true) no dump: orderlyEnd writes the closing line, standard
//                                     output and error are flushed, status 0
//
// The handler runs on an alternate stack, so a stack overflow still reaches it. Each thread
// needs its own: the installing thread gets one, threads started through platform/Thread.h
// get one, other threads call EnsureAltStackForThisThread.
//
// Only the first crashing thread goes on; a crash on another thread meanwhile waits for the
// end, and a crash inside the hooks themselves ends the process with 255 at once. The hooks
// run inside a signal handler: they must not take locks that the crashed code may hold.
#pragma once

#include <csignal>

namespace platform {

constexpr int kFatalSignalExitStatus = 255;

struct FatalSignalHooks {
  // Writes the automatic dump. Null: no dump. If it returns, the process ends with 255.
  void (*writeDump)(int signal, const siginfo_t *info, void *context) = nullptr;
  // Whether the close of the client has started. Null: never.
  bool (*closeStarted)() = nullptr;
  // Writes the closing line of an orderly end. Null: nothing.
  void (*orderlyEnd)() = nullptr;
};

// Installs the handler for the fatal signals (replacing the hooks of an earlier call) and
// gives the calling thread its alternate stack. 0, or -1 when a handler could not be set.
int InstallFatalSignalHandler(const FatalSignalHooks &hooks);

// Gives the calling thread an alternate signal stack, freed when the thread ends. Returns
// false when none could be set up (the thread then crashes without one).
bool EnsureAltStackForThisThread();

}  // namespace platform
