// The three callback threads (Event, Call, RPDC). Engine threads hand an event to one of
// them in a CommandSlot; the thread calls the application's function, frees the event's heap
// blocks and releases the slot, so a slow application never holds up the engine.
#pragma once

#include <pthread.h>

#include <atomic>

#include "vuda/internal/command_pool.h"
#include "vuda/internal/vuda.h"

namespace platform {
class Semaphore;
}

enum { CB_KIND_EVENT = 0, CB_KIND_CALL = 1, CB_KIND_RPDC = 2 };
constexpr int kCbRingSize = 1024;

struct VudaCBContext {
  int kind;
  pthread_t thread;
  std::atomic<int> running;  // 1 from CB_Init until CB_Close; posts are refused at 0
  bool started;              // the thread exists and must be joined
  VUDA_AttachCB_t attach;
  VUDA_EventCB_t eventCB;  // Event and Call
  VUDA_RPDCCB_t rpdcCB;    // RPDC
  CommandSlot *ring[kCbRingSize];
  platform::Semaphore *sem;  // one signal per posted slot
  // Guards ring, writeIndex, readIndex, sem and the running check of a post. Lives for the
  // whole process: never cleared with the rest of the context.
  pthread_mutex_t ringLock;
  int writeIndex;
  int readIndex;
};

#define VUDA_CBCONTEXT_INITIALIZER {0, {}, {0}, false, nullptr, nullptr, nullptr, {}, nullptr, PTHREAD_MUTEX_INITIALIZER, 0, 0}

// Clears the context (keeping its lock), starts CBThread. -1 on a NULL context or when the
// thread cannot start.
int CB_Init(int kind, VUDA_AttachCB_t attach, VUDA_EventCB_t eventCB, VUDA_RPDCCB_t rpdcCB,
            VudaCBContext *ctx);
// Hands a slot to the thread (sets CMD_CALLBACK). A post to a context that is not running is
// refused: its heap blocks are freed, the slot is released and -1 returned.
int CB_Post(VudaCBContext *ctx, CommandSlot *slot);
// Posts an Event/Call record that stands for the newest state of one thing (a participant's
// avatar): when a record with the same code and second value still waits in the ring (not
// yet taken by the thread), it takes the new first value and data in its place, keeping its
// turn, and its older data is freed; otherwise a slot is taken and posted. So a sender that
// repeats itself holds at most one waiting record and one slot. 0, or -1 as CB_Post.
int CB_PostLatest(VudaCBContext *ctx, int code, int value1, int value2, void *data);
// Stops and joins the thread. It finishes the event it is serving; events still queued are
// not delivered, but their blocks are freed and their slots released.
void CB_Close(VudaCBContext *ctx);
// Calls the attach hook for a foreign thread (kinds 0-2); -1 for other kinds.
int CB_InitAndroid(VudaCBContext *ctx, int attach);
