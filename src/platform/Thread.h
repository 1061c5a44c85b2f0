// Thread start helpers: every thread of the process carries a name (visible in top,
// gdb and crash reports). Linux limits names to 15 characters; longer ones are cut.
#pragma once

#include <pthread.h>

#include <thread>
#include <utility>

namespace platform {

// Names the calling thread.
void SetCurrentThreadName(const char *name);

// From platform/FatalSignal.h: every thread started here gets its own signal stack, so a
// stack overflow on it still reaches the crash handler.
bool EnsureAltStackForThisThread();

// Starts a std::thread that names itself before running `fn`.
template <typename Fn>
std::thread StartNamedThread(const char *name, Fn &&fn) {
  return std::thread([name, f = std::forward<Fn>(fn)]() mutable {
    SetCurrentThreadName(name);
    EnsureAltStackForThisThread();
    f();
  });
}

// C-style form for the engine modules: 0 on success, -1 when the thread cannot start.
int StartNamedPthread(pthread_t *thread, const char *name, void *(*entry)(void *), void *arg);

}  // namespace platform
