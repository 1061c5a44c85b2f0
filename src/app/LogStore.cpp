/*
 * Keeps log lines in fixed in-memory tables. A writer draws a line number from the shared counter,
 * which fixes its slot, puts the text there under that slot's flag and, still holding it, copies
 * the line to the call table if it lies in the call's window. Readers take the same flags. The
 * order is log slot first, call slot second; taking them the other way round could deadlock.
 */
#include "app/LogStore.h"

#include <cstdio>
#include <cstring>

char g_LogTab[kLogTabLines][kLogLineSize];
std::atomic<uint64_t> g_LogInd{0};
char g_CallTab[kCallTabLines][kLogLineSize];
std::atomic<uint64_t> LogCall{0};

namespace {

// One busy flag per slot. Writers almost never meet (only lines n and n + 4096 share a
// slot), so this is an uncontended exchange in practice.
std::atomic<bool> g_SlotBusy[kLogTabLines];
std::atomic<bool> g_CallSlotBusy[kCallTabLines];

class SlotGuard {
 public:
  // The inner loop only reads, so waiters do not fight over the flag's cache line. Acquire pairs
  // with the destructor's release and makes the previous holder's text visible.
  explicit SlotGuard(std::atomic<bool> &flag) : flag_(flag) {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) {
      }
    }
  }
  ~SlotGuard() { flag_.store(false, std::memory_order_release); }
  SlotGuard(const SlotGuard &) = delete;
  SlotGuard &operator=(const SlotGuard &) = delete;

 private:
  std::atomic<bool> &flag_;
};

void CopyToCall(uint64_t n, const char *line, size_t len) {
  uint64_t start = LogCall.load(std::memory_order_relaxed);
  if (start == 0) return;
  uint64_t off = n - start;  // unsigned: lines before the start give huge offsets
  if (off >= static_cast<uint64_t>(kCallTabLines)) return;
  SlotGuard g(g_CallSlotBusy[off]);
  std::memcpy(g_CallTab[off], line, len + 1);
}

}  // namespace

void LogWriteV(const char *fmt, va_list ap) {
  uint64_t n = g_LogInd.fetch_add(1, std::memory_order_relaxed);
  unsigned slot = LogSlotOf(n);
  char *line = g_LogTab[slot];
  SlotGuard g(g_SlotBusy[slot]);
  int printed = std::vsnprintf(line, kLogLineSize, fmt, ap);
  size_t len;
  // A format error leaves an empty line; its number stays used.
  if (printed < 0) {
    line[0] = '\0';
    len = 0;
  } else if (printed >= kLogLineSize) {
    // vsnprintf kept 383 characters and the zero at 383; the newline replaces the last character
    // kept.
    line[kLogLineSize - 2] = '\n';
    len = kLogLineSize - 1;
  } else {
    len = static_cast<size_t>(printed);
  }
  CopyToCall(n, line, len);
}

void LogWrite(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogWriteV(fmt, ap);
  va_end(ap);
}

void LogWriteText(const char *text) { LogWriteLine(text, std::strlen(text)); }

void LogWriteLine(const char *text, size_t len) {
  uint64_t n = g_LogInd.fetch_add(1, std::memory_order_relaxed);
  unsigned slot = LogSlotOf(n);
  char *line = g_LogTab[slot];
  SlotGuard g(g_SlotBusy[slot]);
  if (len >= static_cast<size_t>(kLogLineSize)) {
    std::memcpy(line, text, kLogLineSize - 2);
    line[kLogLineSize - 2] = '\n';
    line[kLogLineSize - 1] = '\0';
    len = kLogLineSize - 1;
  } else {
    // The caller's text may lack a NUL, but CopyToCall copies len + 1 bytes, so the zero must be
    // added here.
    std::memcpy(line, text, len);
    line[len] = '\0';
  }
  CopyToCall(n, line, len);
}

void LogReadSlot(unsigned slot, char *out) {
  slot %= kLogTabLines;
  SlotGuard g(g_SlotBusy[slot]);
  std::memcpy(out, g_LogTab[slot], kLogLineSize);
}

void LogReadCallSlot(unsigned slot, char *out) {
  slot %= kCallTabLines;
  SlotGuard g(g_CallSlotBusy[slot]);
  std::memcpy(out, g_CallTab[slot], kLogLineSize);
}

void LogStoreResetForTest() {
  for (unsigned i = 0; i < kLogTabLines; ++i) {
    SlotGuard g(g_SlotBusy[i]);
    std::memset(g_LogTab[i], 0, kLogLineSize);
  }
  for (unsigned i = 0; i < kCallTabLines; ++i) {
    SlotGuard g(g_CallSlotBusy[i]);
    std::memset(g_CallTab[i], 0, kLogLineSize);
  }
  LogCall.store(0);
  g_LogInd.store(0);
}
