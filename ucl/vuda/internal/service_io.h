// Small helpers shared by the service-command handlers: a bounded reader over a slot body,
// descrambling into fresh texts, and the call-flag and network-error hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vuda/internal/state_machine.h"

// A cursor that cannot overrun: a read past the end returns 0 / NULL and clears `ok`, which
// stays cleared. Callers test `ok` once after reading a whole header.
struct SvcReader {
  const uint8_t *p;
  size_t len;
  size_t at;
  bool ok;

  const uint8_t *take(size_t n) {
    if (!ok || n > len - at) {
      ok = false;
      return nullptr;
    }
    const uint8_t *q = p + at;
    at += n;
    return q;
  }
  uint8_t u8() {
    const uint8_t *q = take(1);
    return q ? q[0] : 0;
  }
  uint16_t u16() {
    const uint8_t *q = take(2);
    return q ? static_cast<uint16_t>(q[0] | q[1] << 8) : 0;
  }
  uint32_t u32() {
    const uint8_t *q = take(4);
    return q ? static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 | static_cast<uint32_t>(q[2]) << 16 |
                   static_cast<uint32_t>(q[3]) << 24
             : 0;
  }
};

inline uint32_t SvcU32(const uint8_t *q) {
  return static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 | static_cast<uint32_t>(q[2]) << 16 |
         static_cast<uint32_t>(q[3]) << 24;
}

// Longest id or text a handler keeps: the writers send at most 128 bytes of an id.
constexpr int kSvcTextKeep = 128;

// Descrambles n bytes into a fresh NUL-ended text of at most 128 characters (the rest of a
// longer field is dropped). NULL when it cannot be allocated.
char *SvcText(const SMParam *sm, const uint8_t *scrambled, size_t n);
// Descrambles n bytes into a fresh block (n + `extra` bytes, the extra ones zero). NULL when n
// and extra are 0 or the block cannot be allocated.
uint8_t *SvcBlock(const SMParam *sm, const uint8_t *scrambled, size_t n, size_t extra);

// Posts an RPDC event in `slot` to the RPDC callback thread; -1 when refused (text and data
// are then freed).
int SvcPostRPDC(CommandSlot *slot, int code, int value, int status, int param, char *text, int len, void *data);

// Call flags under the call lock.
uint32_t SvcCallFlags(SMParam *sm);
void SvcSetCallFlags(SMParam *sm, uint32_t flags);

// Reports a network error through the writers' transport (network_service.h).
int SvcPostNetworkError(uint32_t source);

// Reads the heap pointer the network thread stored at `at` (NULL when the command fit).
inline void *SvcHeapPtr(const CommandSlot *slot, size_t at) { return CmdSlot_GetPtr(slot, at); }

// Agent-queue request pending (keep-alive at 250 ms while one is).
void SvcSetACDPending(int on);
