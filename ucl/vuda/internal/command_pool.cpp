#include "vuda/internal/command_pool.h"

#include <cstring>

#include <pthread.h>

namespace {

CommandSlot g_slots[kCmdPoolTotal];
uint32_t g_counter = 0;  // guarded by g_poolMutex
pthread_mutex_t g_poolMutex = PTHREAD_MUTEX_INITIALIZER;  // cmdpoolmutex
// cmdpoolcond. Takers wait for one particular slot each, so releases broadcast: a single
// signal could wake a taker waiting for another slot and leave the right one asleep.
pthread_cond_t g_poolCond = PTHREAD_COND_INITIALIZER;
thread_local bool t_useReserve = false;
uint64_t g_waits = 0;  // times a taker went to sleep (guarded by g_poolMutex)

void WaitForRelease() {
  g_waits++;
  pthread_cond_wait(&g_poolCond, &g_poolMutex);
}

// `run` null: waits as long as it takes.
CommandSlot *TakeFromRing(const std::atomic<int> *run) {
  g_counter++;
  CommandSlot *s = &g_slots[g_counter % kCmdPoolSlots];
  while (s->flags != 0) {
    // Read under the pool mutex, which the waker takes after clearing it: no lost wake-up.
    if (run && run->load(std::memory_order_acquire) == 0) return nullptr;
    WaitForRelease();
  }
  s->flags = CMD_TAKEN;
  return s;
}

CommandSlot *TakeFromReserve() {
  for (;;) {
    for (int i = kCmdPoolSlots; i < kCmdPoolTotal; i++) {
      if (g_slots[i].flags == 0) {
        g_slots[i].flags = CMD_TAKEN;
        return &g_slots[i];
      }
    }
    // Every reserved slot is out with a callback thread, which hands each one back as
    // soon as its callback returns.
    WaitForRelease();
  }
}

}  // namespace

CommandSlot *SM_GetNextAvailableCmd() {
  pthread_mutex_lock(&g_poolMutex);
  CommandSlot *s = t_useReserve ? TakeFromReserve() : TakeFromRing(nullptr);
  pthread_mutex_unlock(&g_poolMutex);
  // A received record fills only the front of the body: the rest reads as zeros, so a text
  // field of a short record ends inside that record instead of in an earlier command's bytes.
  std::memset(s->word, 0, sizeof s->word + sizeof s->body);
  return s;
}

CommandSlot *SM_GetNextAvailableCmdWhile(const std::atomic<int> *run) {
  pthread_mutex_lock(&g_poolMutex);
  CommandSlot *s = TakeFromRing(run);
  pthread_mutex_unlock(&g_poolMutex);
  if (s) std::memset(s->word, 0, sizeof s->word + sizeof s->body);
  return s;
}

void CmdPool_WakeTakers() {
  pthread_mutex_lock(&g_poolMutex);
  pthread_cond_broadcast(&g_poolCond);
  pthread_mutex_unlock(&g_poolMutex);
}

void SM_CheckUnlockCmdPool(CommandSlot *slot, uint8_t bits) {
  if (!slot) return;
  pthread_mutex_lock(&g_poolMutex);
  slot->flags &= static_cast<uint8_t>(~bits);
  if (slot->flags == 0) pthread_cond_broadcast(&g_poolCond);
  pthread_mutex_unlock(&g_poolMutex);
}

void CmdPool_SetFlags(CommandSlot *slot, uint8_t bits) {
  pthread_mutex_lock(&g_poolMutex);
  slot->flags |= bits;
  pthread_mutex_unlock(&g_poolMutex);
}

void CmdPool_UseReserveOnThisThread(bool on) { t_useReserve = on; }

int CmdPool_IndexOf(const CommandSlot *slot) {
  if (slot < g_slots || slot >= g_slots + kCmdPoolTotal) return -1;
  return static_cast<int>(slot - g_slots);
}

CommandSlot *CmdPool_Slot(int index) {
  if (index < 0 || index >= kCmdPoolTotal) return nullptr;
  return &g_slots[index];
}

uint8_t CmdPool_Flags(const CommandSlot *slot) {
  pthread_mutex_lock(&g_poolMutex);
  uint8_t f = slot->flags;
  pthread_mutex_unlock(&g_poolMutex);
  return f;
}

int CmdPool_InUse() {
  int n = 0;
  pthread_mutex_lock(&g_poolMutex);
  for (const CommandSlot &s : g_slots) n += s.flags != 0;
  pthread_mutex_unlock(&g_poolMutex);
  return n;
}

uint64_t CmdPool_WaitCount() {
  pthread_mutex_lock(&g_poolMutex);
  uint64_t n = g_waits;
  pthread_mutex_unlock(&g_poolMutex);
  return n;
}

void CmdPool_ResetForTest() {
  pthread_mutex_lock(&g_poolMutex);
  g_waits = 0;
  for (CommandSlot &s : g_slots) s.flags = 0;
  g_counter = 0;
  pthread_cond_broadcast(&g_poolCond);
  pthread_mutex_unlock(&g_poolMutex);
}
