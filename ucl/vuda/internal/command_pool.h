// The engine's unit of work and the pool it comes from.
//
// Every piece of work for the state-machine thread, and every event for a callback thread,
// travels in a CommandSlot: an interface call, the network thread or a media thread takes a
// slot, fills it and posts it; the state-machine thread dispatches it and may pass the same
// slot on to a callback thread; whichever of the two finishes last frees it.
//
// Layout (515 bytes, packed; fields in host byte order):
//
//    0       2                                                     514
//   +-------+------------------------------------------------------+---+
//   | word  | body (512): command body, internal-command arguments, | f |
//   |       | or callback arguments                                 |   |
//   +-------+------------------------------------------------------+---+
//
//   f = flags: 0x01 taken, 0x02 queued for the state-machine thread, 0x04 held by a
//   callback thread. Flags are read and written only under the pool mutex.
//
// Callback arguments in the body (body offsets; pointers are 8 bytes):
//   Event / Call: code 0, value 1 at 4, value 2 at 8, pointer at 12
//   RPDC:         code 0, value at 4, status at 8, parameter at 12, text pointer at 16,
//                 data length at 24, data pointer at 28
//
// Slots sit back to back, so most multi-byte fields are unaligned: read and write them only
// through the accessors below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr int kCmdBodySize = 512;
constexpr int kCmdPoolSlots = 512;     // the ring every producer takes from
constexpr int kCmdPoolReserved = 16;   // kept for the state-machine thread's own posts
constexpr int kCmdPoolTotal = kCmdPoolSlots + kCmdPoolReserved;

constexpr uint8_t CMD_TAKEN = 0x01;
constexpr uint8_t CMD_QUEUED = 0x02;
constexpr uint8_t CMD_CALLBACK = 0x04;

struct __attribute__((packed)) CommandSlot {
  uint8_t word[2];
  uint8_t body[kCmdBodySize];
  uint8_t flags;
};
static_assert(sizeof(CommandSlot) == 515, "CommandSlot is a packed 515-byte record");

// Body offsets of the callback arguments.
constexpr size_t CB_OFF_CODE = 0;
constexpr size_t CB_OFF_V1 = 4;
constexpr size_t CB_OFF_V2 = 8;
constexpr size_t CB_OFF_PTR = 12;
constexpr size_t RPDC_OFF_CODE = 0;
constexpr size_t RPDC_OFF_VALUE = 4;
constexpr size_t RPDC_OFF_STATUS = 8;
constexpr size_t RPDC_OFF_PARAM = 12;
constexpr size_t RPDC_OFF_TEXT = 16;
constexpr size_t RPDC_OFF_LEN = 24;
constexpr size_t RPDC_OFF_DATA = 28;

// ---- accessors (memcpy: no unaligned loads or stores) ----

inline uint16_t CmdSlot_Word(const CommandSlot *s) {
  uint16_t w;
  std::memcpy(&w, s->word, sizeof w);
  return w;
}
inline void CmdSlot_SetWord(CommandSlot *s, uint16_t w) { std::memcpy(s->word, &w, sizeof w); }

inline uint32_t CmdSlot_GetU32(const CommandSlot *s, size_t off) {
  uint32_t v;
  std::memcpy(&v, s->body + off, sizeof v);
  return v;
}
inline void CmdSlot_SetU32(CommandSlot *s, size_t off, uint32_t v) {
  std::memcpy(s->body + off, &v, sizeof v);
}
inline int32_t CmdSlot_GetI32(const CommandSlot *s, size_t off) {
  return static_cast<int32_t>(CmdSlot_GetU32(s, off));
}
inline void CmdSlot_SetI32(CommandSlot *s, size_t off, int32_t v) {
  CmdSlot_SetU32(s, off, static_cast<uint32_t>(v));
}
inline void *CmdSlot_GetPtr(const CommandSlot *s, size_t off) {
  void *p;
  std::memcpy(&p, s->body + off, sizeof p);
  return p;
}
inline void CmdSlot_SetPtr(CommandSlot *s, size_t off, const void *p) {
  std::memcpy(s->body + off, &p, sizeof p);
}

// Writes an Event/Call callback record into the body.
inline void CmdSlot_SetEvent(CommandSlot *s, int code, int v1, int v2, void *ptr) {
  CmdSlot_SetI32(s, CB_OFF_CODE, code);
  CmdSlot_SetI32(s, CB_OFF_V1, v1);
  CmdSlot_SetI32(s, CB_OFF_V2, v2);
  CmdSlot_SetPtr(s, CB_OFF_PTR, ptr);
}

// Writes an RPDC callback record into the body.
inline void CmdSlot_SetRPDC(CommandSlot *s, int code, int value, int status, int param,
                            char *text, int len, void *data) {
  CmdSlot_SetI32(s, RPDC_OFF_CODE, code);
  CmdSlot_SetI32(s, RPDC_OFF_VALUE, value);
  CmdSlot_SetI32(s, RPDC_OFF_STATUS, status);
  CmdSlot_SetI32(s, RPDC_OFF_PARAM, param);
  CmdSlot_SetPtr(s, RPDC_OFF_TEXT, text);
  CmdSlot_SetI32(s, RPDC_OFF_LEN, len);
  CmdSlot_SetPtr(s, RPDC_OFF_DATA, data);
}

// ---- pool ----

// Takes the next slot in ring order (the first after a reset is slot 1) and marks it taken.
// Blocks while that one slot is still in use, even when others are free: each taker gets
// its own index because the counter moves before any waiting.
// On the state-machine thread the slot comes from a small reserve instead, so a handler
// that reports an event never waits for a slot queued behind itself.
CommandSlot *SM_GetNextAvailableCmd();

// The same take for a thread whose owner may join it: gives up (null) instead of waiting
// once `run` reads 0. The ring index it was given stays unused for that turn. The owner
// stores 0 in `run`, then calls CmdPool_WakeTakers, then joins.
CommandSlot *SM_GetNextAvailableCmdWhile(const std::atomic<int> *run);
void CmdPool_WakeTakers();

// Releases `bits` of a slot (used by the callback threads with CMD_CALLBACK: clears it and
// CMD_TAKEN). Wakes takers when no flag is left.
void SM_CheckUnlockCmdPool(CommandSlot *slot, uint8_t bits);

// Internal to the engine: set flags under the pool mutex.
void CmdPool_SetFlags(CommandSlot *slot, uint8_t bits);

// The calling thread takes from the reserve from now on (the state-machine thread).
void CmdPool_UseReserveOnThisThread(bool on);

// Inspection for tests and diagnostics.
int CmdPool_IndexOf(const CommandSlot *slot);  // -1 when not a pool slot
CommandSlot *CmdPool_Slot(int index);
uint8_t CmdPool_Flags(const CommandSlot *slot);
int CmdPool_InUse();  // slots with any flag set
uint64_t CmdPool_WaitCount();  // how often a taker has gone to sleep on a busy slot

// Clears every slot and the ring counter. Only when no engine thread runs (tests).
void CmdPool_ResetForTest();
