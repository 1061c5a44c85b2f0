/*
 * Starts pthreads that name themselves and set up their signal stack before running the caller's
 * function. StartNamedPthread hands a heap-allocated Start to Trampoline, which copies and frees
 * it on the new thread.
 */
#include "Thread.h"

#include <cstring>
#include <new>

namespace platform {

void SetCurrentThreadName(const char *name) {
  char cut[16];
  std::strncpy(cut, name ? name : "", sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

namespace {
struct Start {
  // Kept as a pointer, not a copy: the text must stay valid until the new thread has read it.
  const char *name;
  void *(*entry)(void *);
  void *arg;
};

void *Trampoline(void *p) {
  Start s = *static_cast<Start *>(p);
  delete static_cast<Start *>(p);
  SetCurrentThreadName(s.name);
  EnsureAltStackForThisThread();
  return s.entry(s.arg);
}
}  // namespace

int StartNamedPthread(pthread_t *thread, const char *name, void *(*entry)(void *), void *arg) {
  auto *s = new (std::nothrow) Start{name, entry, arg};
  if (!s) return -1;
  if (pthread_create(thread, nullptr, Trampoline, s) != 0) {
    delete s;
    return -1;
  }
  return 0;
}

}  // namespace platform
