#include "platform/FatalSignal.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// The dump writer streams the log store through small buffers; this leaves it ample room.
constexpr size_t kAltStackSize = 128 * 1024;

std::atomic<void (*)(int, const siginfo_t *, void *)> g_writeDump{nullptr};
std::atomic<bool (*)()> g_closeStarted{nullptr};
std::atomic<void (*)()> g_orderlyEnd{nullptr};
std::atomic<long> g_handlingThread{0};

// Flushes a stream unless another thread holds it (it may have crashed holding it).
void FlushIfFree(FILE *f) {
  if (ftrylockfile(f) != 0) return;
  fflush_unlocked(f);
  funlockfile(f);
}

void OnFatalSignal(int signal, siginfo_t *info, void *context) {
  const long self = syscall(SYS_gettid);
  long expected = 0;
  if (!g_handlingThread.compare_exchange_strong(expected, self)) {
    if (expected == self) _exit(kFatalSignalExitStatus);  // crashed inside the hooks
    for (;;) pause();  // the first crash ends the process
  }
  auto closeStarted = g_closeStarted.load();
  if (closeStarted && closeStarted()) {
    if (auto orderlyEnd = g_orderlyEnd.load()) orderlyEnd();
    FlushIfFree(stdout);
    FlushIfFree(stderr);
    _exit(0);
  }
  if (auto writeDump = g_writeDump.load()) writeDump(signal, info, context);
  _exit(kFatalSignalExitStatus);
}

class AltStack {
 public:
  bool ready() const { return mem_ != nullptr; }

  AltStack() {
    void *mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(mem, kAltStackSize);
      return;
    }
    mem_ = mem;
  }
  ~AltStack() {
    if (!mem_) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(mem_, kAltStackSize);
  }
  AltStack(const AltStack &) = delete;
  AltStack &operator=(const AltStack &) = delete;

 private:
  void *mem_ = nullptr;
};

}  // namespace

bool EnsureAltStackForThisThread() {
  // Already on a stack of our own or of someone else's (a sanitizer's): keep it.
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp) return true;
  thread_local AltStack stack;
  return stack.ready();
}

int InstallFatalSignalHandler(const FatalSignalHooks &hooks) {
  g_writeDump.store(hooks.writeDump);
  g_closeStarted.store(hooks.closeStarted);
  g_orderlyEnd.store(hooks.orderlyEnd);
  EnsureAltStackForThisThread();

  struct sigaction sa{};
  sa.sa_sigaction = OnFatalSignal;
  // SA_NODEFER: a fault inside the hooks re-enters and ends with 255 instead of the kernel
  // killing the process with the signal.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  int result = 0;
  for (int sig : kFatalSignals)
    if (sigaction(sig, &sa, nullptr) != 0) result = -1;
  return result;
}

}  // namespace platform
