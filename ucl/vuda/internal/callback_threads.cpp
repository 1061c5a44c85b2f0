/*
 * Each context is a ring of CommandSlot pointers guarded by ringLock, with a semaphore that wakes
 * its one consumer thread. CB_Post and CB_PostLatest fill the ring at writeIndex; CBThread takes
 * from readIndex, delivers without the lock, then releases the slot to the pool. CB_Init must
 * succeed before posts are accepted, and CB_Close stops the thread before it empties the ring.
 * Where locks nest, the order is latestLock, ringLock, then the pool mutex.
 */
#include "vuda/internal/callback_threads.h"

#include <cstdlib>

#include "app/LogStore.h"
#include "platform/Semaphore.h"
#include "platform/Thread.h"

namespace {

const char *ThreadName(int kind) {
  switch (kind) {
    case CB_KIND_EVENT: return "VUDA_CBEvent";
    case CB_KIND_CALL: return "VUDA_CBCall";
    case CB_KIND_RPDC: return "VUDA_CBRPDC";
    default: return "VUDA_CB";
  }
}

bool KnownKind(int kind) { return kind >= CB_KIND_EVENT && kind <= CB_KIND_RPDC; }

// The event's heap blocks belong to the callback thread once posted.
void FreeBlocks(int kind, CommandSlot *slot) {
  // The offsets depend on the record layout, so `kind` must be the one the slot was filled for.
  // The blocks must come from malloc; a null pointer is fine.
  if (kind == CB_KIND_EVENT || kind == CB_KIND_CALL) {
    std::free(CmdSlot_GetPtr(slot, CB_OFF_PTR));
  } else if (kind == CB_KIND_RPDC) {
    std::free(CmdSlot_GetPtr(slot, RPDC_OFF_DATA));
    std::free(CmdSlot_GetPtr(slot, RPDC_OFF_TEXT));
  }
}

// The pointers are only lent to the application: they are freed as soon as its function returns,
// so it must copy what it wants to keep. They are freed even when no function is set.
void Deliver(VudaCBContext *ctx, CommandSlot *slot) {
  switch (ctx->kind) {
    case CB_KIND_EVENT:
    case CB_KIND_CALL: {
      int code = CmdSlot_GetI32(slot, CB_OFF_CODE);
      LogWrite(ctx->kind == CB_KIND_EVENT ? "I/SM_VUDA : CBEvent :  %x\n" : "I/SM_VUDA : CBCall :  %x\n",
               static_cast<unsigned>(code));
      if (ctx->eventCB)
        ctx->eventCB(code, CmdSlot_GetI32(slot, CB_OFF_V1), CmdSlot_GetI32(slot, CB_OFF_V2),
                     CmdSlot_GetPtr(slot, CB_OFF_PTR));
      FreeBlocks(ctx->kind, slot);
      break;
    }
    case CB_KIND_RPDC: {
      int code = CmdSlot_GetI32(slot, RPDC_OFF_CODE);
      LogWrite("I/SM_VUDA : CBRPDC :  %x\n", static_cast<unsigned>(code));
      if (ctx->rpdcCB)
        ctx->rpdcCB(code, CmdSlot_GetI32(slot, RPDC_OFF_VALUE), CmdSlot_GetI32(slot, RPDC_OFF_STATUS),
                    CmdSlot_GetI32(slot, RPDC_OFF_PARAM),
                    static_cast<char *>(CmdSlot_GetPtr(slot, RPDC_OFF_TEXT)),
                    CmdSlot_GetI32(slot, RPDC_OFF_LEN), CmdSlot_GetPtr(slot, RPDC_OFF_DATA));
      FreeBlocks(ctx->kind, slot);
      break;
    }
    default:
      LogWrite("I/SM_VUDA : Unknown Callback :  %x\n", static_cast<unsigned>(ctx->kind));
      break;
  }
}

void *CBThread(void *arg) {
  auto *ctx = static_cast<VudaCBContext *>(arg);
  // The hook runs on this thread, with 1 before the first delivery and 0 after the last.
  if (KnownKind(ctx->kind) && ctx->attach) ctx->attach(1);
  for (;;) {
    ctx->sem->wait();
    if (!ctx->running.load(std::memory_order_acquire)) break;
    pthread_mutex_lock(&ctx->ringLock);
    if (ctx->readIndex == ctx->writeIndex) {  // spurious wake
      pthread_mutex_unlock(&ctx->ringLock);
      continue;
    }
    CommandSlot *slot = ctx->ring[ctx->readIndex];
    // Taken: no longer waiting, so no newer record is merged into it (CB_PostLatest).
    ctx->ring[ctx->readIndex] = nullptr;
    pthread_mutex_unlock(&ctx->ringLock);

    Deliver(ctx, slot);  // no engine lock held: the callback may call any VUDA_ function
    // If CMD_QUEUED is still set, the slot stays in use until that bit is cleared too. The slot
    // must not be touched after this call, since a taker may already be refilling it.
    SM_CheckUnlockCmdPool(slot, CMD_CALLBACK | CMD_TAKEN);

    pthread_mutex_lock(&ctx->ringLock);
    ctx->ring[ctx->readIndex] = nullptr;
    // The index moves only after delivery, so during the callback the ring still starts with a
    // null entry, which CB_PostLatest has to skip.
    ctx->readIndex = (ctx->readIndex + 1) % kCbRingSize;
    pthread_mutex_unlock(&ctx->ringLock);
    if (!ctx->running.load(std::memory_order_acquire)) break;
  }
  if (KnownKind(ctx->kind) && ctx->attach) ctx->attach(0);
  return nullptr;
}

}  // namespace

int CB_Init(int kind, VUDA_AttachCB_t attach, VUDA_EventCB_t eventCB, VUDA_RPDCCB_t rpdcCB,
            VudaCBContext *ctx) {
  if (!ctx) return -1;
  pthread_mutex_lock(&ctx->ringLock);
  ctx->kind = kind;
  ctx->thread = pthread_t{};
  ctx->started = false;
  ctx->attach = attach;
  ctx->eventCB = eventCB;
  ctx->rpdcCB = rpdcCB;
  for (CommandSlot *&e : ctx->ring) e = nullptr;
  ctx->writeIndex = 0;
  ctx->readIndex = 0;
  ctx->sem = new platform::Semaphore(0);
  // Set before the thread starts, because CBThread leaves its loop when it reads 0.
  ctx->running.store(1, std::memory_order_release);
  pthread_mutex_unlock(&ctx->ringLock);

  if (platform::StartNamedPthread(&ctx->thread, ThreadName(kind), CBThread, ctx) != 0) {
    pthread_mutex_lock(&ctx->ringLock);
    ctx->running.store(0, std::memory_order_release);
    delete ctx->sem;
    ctx->sem = nullptr;
    pthread_mutex_unlock(&ctx->ringLock);
    return -1;
  }
  ctx->started = true;
  return 0;
}

int CB_Post(VudaCBContext *ctx, CommandSlot *slot) {
  pthread_mutex_lock(&ctx->ringLock);
  if (!ctx->running.load(std::memory_order_acquire) || !ctx->sem) {
    pthread_mutex_unlock(&ctx->ringLock);
    // Nobody will deliver it: free what the poster handed over and give the slot back
    // (a slot that also came through the state-machine queue is freed when that thread
    // releases its part).
    FreeBlocks(ctx->kind, slot);
    SM_CheckUnlockCmdPool(slot, CMD_CALLBACK | CMD_TAKEN);
    return -1;
  }
  // Set under ringLock, before the thread can see the slot. Set later, it could land after the
  // release and leave the slot marked in use for good.
  CmdPool_SetFlags(slot, CMD_CALLBACK);
  ctx->ring[ctx->writeIndex] = slot;
  // Wraps from 1023 to 0. There is no full check: the pool has only 528 slots, so the ring cannot
  // fill while each slot is queued once.
  ctx->writeIndex = (ctx->writeIndex + 1) % kCbRingSize;
  ctx->sem->signal();
  pthread_mutex_unlock(&ctx->ringLock);
  return 0;
}

int CB_PostLatest(VudaCBContext *ctx, int code, int value1, int value2, void *data) {
  // One such post at a time, so two posts of the same kind cannot both miss each other and
  // queue two records.
  static pthread_mutex_t latestLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&latestLock);
  pthread_mutex_lock(&ctx->ringLock);
  if (ctx->running.load(std::memory_order_acquire) && ctx->sem) {
    for (int i = ctx->readIndex; i != ctx->writeIndex; i = (i + 1) % kCbRingSize) {
      CommandSlot *queued = ctx->ring[i];
      // With (code, 5, 7) waiting, a post of (code, 6, 7) turns it into value 6, while (code, 6,
      // 8) gets a slot of its own.
      if (queued == nullptr || CmdSlot_GetI32(queued, CB_OFF_CODE) != code ||
          CmdSlot_GetI32(queued, CB_OFF_V2) != value2)
        continue;
      void *older = CmdSlot_GetPtr(queued, CB_OFF_PTR);
      CmdSlot_SetI32(queued, CB_OFF_V1, value1);
      CmdSlot_SetPtr(queued, CB_OFF_PTR, data);
      pthread_mutex_unlock(&ctx->ringLock);
      pthread_mutex_unlock(&latestLock);
      std::free(older);
      return 0;
    }
  }
  // Taking a slot may block until one is released, and the callback thread needs ringLock to go on
  // releasing them.
  pthread_mutex_unlock(&ctx->ringLock);
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetEvent(slot, code, value1, value2, data);
  const int posted = CB_Post(ctx, slot);
  pthread_mutex_unlock(&latestLock);
  return posted;
}

void CB_Close(VudaCBContext *ctx) {
  if (!ctx) return;
  pthread_mutex_lock(&ctx->ringLock);
  bool wasRunning = ctx->running.exchange(0, std::memory_order_acq_rel) != 0;
  // Wakes a thread asleep on an empty ring so that it sees `running` at 0.
  if (ctx->sem) ctx->sem->signal();
  pthread_mutex_unlock(&ctx->ringLock);
  // Never started or already closed: there is nothing to join or empty.
  if (!wasRunning && !ctx->started) return;

  if (ctx->started) {
    pthread_join(ctx->thread, nullptr);
    ctx->started = false;
  }
  // The thread is gone; what is left in the ring will never be delivered.
  pthread_mutex_lock(&ctx->ringLock);
  while (ctx->readIndex != ctx->writeIndex) {
    CommandSlot *slot = ctx->ring[ctx->readIndex];
    ctx->ring[ctx->readIndex] = nullptr;
    ctx->readIndex = (ctx->readIndex + 1) % kCbRingSize;
    if (slot) {
      FreeBlocks(ctx->kind, slot);
      SM_CheckUnlockCmdPool(slot, CMD_CALLBACK | CMD_TAKEN);
    }
  }
  // Deleted only after the join, as the thread waits on it without the lock. Later posts find null
  // under ringLock and are refused.
  delete ctx->sem;
  ctx->sem = nullptr;
  pthread_mutex_unlock(&ctx->ringLock);
}

int CB_InitAndroid(VudaCBContext *ctx, int attach) {
  if (!ctx || !KnownKind(ctx->kind)) return -1;
  // Runs on the caller's own thread and passes `attach` through unchanged; without a hook the
  // result is still 0.
  if (ctx->attach) ctx->attach(attach);
  return 0;
}
