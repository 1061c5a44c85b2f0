#include "app/OxboEngine.h"

#include "app/CoreDump.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "app/ExitCode.h"
#include "app/LogStore.h"
#include "app/SM.h"
#include "platform/Semaphore.h"
#include "platform/Thread.h"

namespace {

struct MessageSlot {
  int32_t destination;
  int32_t message;
  // Handlers read records of any type in place, so every slot's payload is aligned for them.
  alignas(16) unsigned char payload[OXBO_MAX_PAYLOAD];
  int32_t length;  // as the sender passed it, 0-8448
};

struct Ring {
  MessageSlot slots[OXBO_MQ_SLOTS];
  // The ring's critical section: held only to test fullness, fill a slot and move an
  // index, never while a handler runs.
  std::mutex lock;
  int32_t in = 0;
  int32_t out = 0;

  bool empty() const { return in == out; }
  bool full() const { return in == (out + OXBO_MQ_SLOTS - 1) % OXBO_MQ_SLOTS; }
};

// The rings and counts of one engine run (OxboMQ, OxboSMMQ and their semaphores). Shared
// between the engine thread and every poster that is inside a post: a thread that posts
// late (while or after the engine closes) keeps the rings alive until it leaves, and is
// refused instead of writing into freed memory.
struct Queues {
  Ring stdRing;
  Ring smRing;
  platform::Semaphore global{0};                 // one count per waiting message
  platform::Semaphore stdSpace{OXBO_MQ_SLOTS};   // free-space count of the standard ring
  std::atomic<bool> running{true};               // the engine thread keeps going
  std::atomic<bool> accepting{true};             // posts are taken; cleared by the close
};

using AlarmFn = void (*)();

struct Engine {
  std::mutex lifeLock;  // serialises Init and Close
  std::mutex queuesLock;
  std::shared_ptr<Queues> queues;  // guarded by queuesLock; null while no engine runs
  std::thread thread;              // "GSM"
  std::atomic<SM *> machines[SM_COUNT] = {};

  std::mutex watchdogLock;  // serialises watchdog start and close
  platform::Semaphore watchdogTimer{0};
  std::thread watchdogThread;
  std::atomic<bool> watchdogRunning{false};
  std::atomic<int> watchdogState{0};  // periods since the last reset
  std::atomic<bool> watchdogEnable{true};
  std::atomic<int> watchdogThreshold{3};
  std::atomic<int> watchdogPeriodMs{5000};
  std::atomic<AlarmFn> alarmAction{nullptr};
  std::atomic<AlarmFn> dumpHook{nullptr};
};

// Never destroyed: the watchdog's alarm exits the process from its own thread while the
// engine thread may still be inside a handler, so nothing here may run a destructor at exit.
Engine &E() {
  static Engine *engine = new Engine();
  return *engine;
}

std::shared_ptr<Queues> CurrentQueues() {
  Engine &e = E();
  std::lock_guard<std::mutex> g(e.queuesLock);
  return e.queues;
}

bool ValidLength(int length) { return length >= 0 && length <= OXBO_MAX_PAYLOAD; }
bool ValidId(int id) { return id >= 0 && id < SM_COUNT; }

// One post. `wake` is the close's own message, which must pass after posts are refused.
int Post(Queues &q, bool toSmRing, int dest, int message, const void *payload, int length, bool wake = false) {
  Ring &r = toSmRing ? q.smRing : q.stdRing;
  if (!toSmRing) q.stdSpace.wait();
  bool closed = false;
  bool full = false;
  int32_t in = 0;
  int32_t out = 0;
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (!wake && !q.accepting.load()) {
      closed = true;
    } else if (r.full()) {
      full = true;
    } else {
      MessageSlot &s = r.slots[r.in];
      s.destination = dest;
      s.message = message;
      s.length = length;
      if (payload && length != 0) std::memcpy(s.payload, payload, static_cast<size_t>(length));
      r.in = (r.in + 1) % OXBO_MQ_SLOTS;
      in = r.in;
      out = r.out;
    }
  }
  if (closed || full) {
    if (full)
      LogWriteText(toSmRing ? "ERROR_OXAN : Oxbo_SendMessageSM : Message fifo full\n"
                            : "ERROR_OXAN : Oxbo_SendMessage : Message fifo full\n");
    // Give the free-space count back so it keeps matching the ring (and so the next
    // waiting poster wakes up even after the engine thread has stopped).
    if (!toSmRing) q.stdSpace.signal();
    return -1;
  }
  q.global.signal();
  if (toSmRing)
    LogWrite("INFO_OXAN : Oxbo_SendMessageSM Dest:%d, Mess:%d (in:%d,out:%d): exit\n", dest, message, in, out);
  else
    LogWrite("INFO_OXAN : Oxbo_SendMessage Dest:%d, Mess:%d (in:%d,out:%d)\n", dest, message, in, out);
  return 0;
}

int SendMessage(bool toSmRing, int dest, int message, const void *payload, int length) {
  // A negative length is refused like an oversized one (it would be copied as a huge size).
  if (!ValidLength(length)) {
    LogWrite("ERROR_OXAN : Oxbo_SendMessage : Message too big (%d bytes)\n", length);
    return -1;
  }
  // The id indexes the registry and the name table: never let it reach the engine thread.
  if (!ValidId(dest)) return -1;
  std::shared_ptr<Queues> q = CurrentQueues();
  if (!q || !q->accepting.load()) return -1;
  return Post(*q, toSmRing, dest, message, payload, length);
}

void EngineThread(std::shared_ptr<Queues> queues) {
  Queues &q = *queues;
  Engine &e = E();
  // Seeds the process's generator once; every later rand() (device id, random
  // identifiers) draws from it.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  LogWriteText("INFO_OXAN : Starting GSM\n");
  OxboEngineWatchDogStart();

  while (q.running.load()) {
    q.global.wait();

    Ring *r = nullptr;
    int32_t index = 0;
    {
      std::lock_guard<std::mutex> g(q.smRing.lock);
      if (!q.smRing.empty()) {
        r = &q.smRing;
        index = q.smRing.out;
      }
    }
    if (!r) {
      {
        std::lock_guard<std::mutex> g(q.stdRing.lock);
        if (q.stdRing.empty()) continue;  // every wake has a message; be safe anyway
        r = &q.stdRing;
        index = q.stdRing.out;
      }
      // The space is given back before the handler runs; the slot itself is reused only
      // once the out-index moves, after the handler.
      q.stdSpace.signal();
    }

    const MessageSlot &s = r->slots[index];
    LogWrite(r == &q.smRing ? "INFO_OXAN : Received SM Message #%d [%d] to %s\n"
                            : "INFO_OXAN : Received Message #%d [%d] to %s\n",
             index, s.message, SMStr[s.destination]);
    // Closing: this message is neither handled nor removed.
    if (!q.running.load()) break;

    if (SM *m = e.machines[s.destination].load())
      m->message(s.message, s.length != 0 ? const_cast<unsigned char *>(s.payload) : nullptr);

    std::lock_guard<std::mutex> g(r->lock);
    r->out = (r->out + 1) % OXBO_MQ_SLOTS;
  }
}

void DefaultAlarmAction() {
  if (AlarmFn hook = E().dumpHook.load())
    hook();
  else
    CoreDumpHandler(0, nullptr, nullptr);
  std::exit(TriskCloseError.load());
}

void WatchDogThread() {
  Engine &e = E();
  while (e.watchdogRunning.load()) {
    // Whole seconds only: a signalled timer ends the period early and counts like a
    // time-out.
    e.watchdogTimer.timedWait(std::chrono::seconds(e.watchdogPeriodMs.load() / 1000));

    int count;
    if (e.watchdogEnable.load()) {
      count = e.watchdogState.fetch_add(1) + 1;
    } else {
      e.watchdogState.store(0);
      count = 0;
    }
    LogWrite("INFO_OXAN : boEngineWatchDog : %d\n", count);

    // While not closing, a watchdog exit asks for a restart, unless an update is staged:
    // a compare-and-swap, so a 34 stored meanwhile by another thread survives.
    SM *gsm = e.machines[SM_ID_GSM].load();
    if (!gsm || !gsm->closing.load()) TriskCloseErrorSetUnless(kExitCodeRestart, kExitCodeUpdate);

    Oxbo_SendMessage(SM_ID_GSM, MSG_ENGINE_WATCHDOG, nullptr, 0);

    if (count >= e.watchdogThreshold.load() && e.watchdogRunning.load()) {
      LogWriteText("ERROR_OXAN : \n\n\n\tboEngineWatchDog : ALARM !!!\n\n\n");
      AlarmFn action = e.alarmAction.load();
      (action ? action : DefaultAlarmAction)();
    }
  }
  LogWriteText("INFO_OXAN : Leaving boEngineWatchDog\n");
}

}  // namespace

int OxboEngineInit(SM *gsm) {
  LogWriteText("INFO_OXAN : Entering OxboEngineInit\n");
  Engine &e = E();
  std::lock_guard<std::mutex> life(e.lifeLock);
  if (e.thread.joinable()) return -1;  // an engine runs already

  for (auto &m : e.machines) m.store(nullptr);
  OxboEngine_RegisterSM(SM_ID_GSM, gsm);

  std::shared_ptr<Queues> q;
  try {
    q = std::make_shared<Queues>();  // value-initialised: rings zeroed, indexes 0
  } catch (const std::bad_alloc &) {
    LogWriteText("ERROR_OXAN : OxboEngineInit : CreateSemaphore error : OxboSemaphoreGlobalMQ\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(e.queuesLock);
    e.queues = q;
  }
  try {
    e.thread = platform::StartNamedThread("GSM", [q] { EngineThread(q); });
  } catch (const std::system_error &) {
    std::lock_guard<std::mutex> g(e.queuesLock);
    e.queues.reset();
    return -1;
  }

  Oxbo_SendMessage(SM_ID_GSM, MSG_SM_INIT, nullptr, 0);
  LogWriteText("INFO_OXAN : Leaving OxboEngineInit\n");
  return 0;
}

int OxboEngineClose() {
  LogWriteText("INFO_OXAN : Entering OxboEngineClose\n");
  Engine &e = E();
  std::lock_guard<std::mutex> life(e.lifeLock);
  if (std::shared_ptr<Queues> q = CurrentQueues()) {
    // `running` before `accepting`: once a post is refused, the engine thread is sure to
    // leave at its next message.
    q->running.store(false);
    q->accepting.store(false);
    e.watchdogState.store(0);
    // Wakes the engine thread, which leaves its loop without handling anything.
    Post(*q, false, SM_ID_GSM, MSG_SM_INIT, nullptr, 0, /*wake=*/true);
    if (e.thread.joinable()) e.thread.join();
    OxboEngineWatchDogClose();
    // Posters still inside a post hold their own reference; the rings go with the last.
    std::lock_guard<std::mutex> g(e.queuesLock);
    e.queues.reset();
  }
  LogWriteText("INFO_OXAN : Leaving OxboEngineClose\n");
  return 0;
}

int Oxbo_SendMessage(int dest, int message, const void *payload, int length) {
  return SendMessage(false, dest, message, payload, length);
}

int Oxbo_SendMessageSM(int dest, boMessageType_t message, const void *payload, int length) {
  return SendMessage(true, dest, message, payload, length);
}

void OxboEngine_RegisterSM(uint8_t id, SM *sm) {
  if (id >= SM_COUNT) return;
  E().machines[id].store(sm);
}

SM *OxboEngine_getSMPtr(uint8_t id) {
  if (id >= SM_COUNT) return nullptr;
  return E().machines[id].load();
}

int OxboEngineWatchDogStart() {
  LogWriteText("INFO_OXAN : Entering OxboEngineWatchDogStart\n");
  Engine &e = E();
  std::lock_guard<std::mutex> g(e.watchdogLock);
  if (!e.watchdogThread.joinable()) {
    while (e.watchdogTimer.tryWait()) {
    }  // the timer starts at 0
    e.watchdogRunning.store(true);
    e.watchdogState.store(0);
    e.watchdogEnable.store(true);
    e.watchdogThreshold.store(3);
    e.watchdogPeriodMs.store(5000);
    e.watchdogThread = platform::StartNamedThread("EngineWatchdog", WatchDogThread);
  }
  LogWriteText("INFO_OXAN : Leaving OxboEngineWatchDogStart\n");
  return 0;
}

int OxboEngineWatchDogClose() {
  LogWriteText("INFO_OXAN : Entering OxboEngineWatchDogClose\n");
  Engine &e = E();
  std::lock_guard<std::mutex> g(e.watchdogLock);
  e.watchdogRunning.store(false);
  e.watchdogTimer.signal();
  if (e.watchdogThread.joinable()) e.watchdogThread.join();
  LogWriteText("INFO_OXAN : Leaving OxboEngineWatchDogClose\n");
  return 0;
}

void OxboEngineWatchDogReset() { E().watchdogState.store(0); }
void OxboEngineWatchDogEnable() { E().watchdogEnable.store(true); }
void OxboEngineWatchDogDisable() { E().watchdogEnable.store(false); }

int boEngineWatchDogSpeed(int periodMs, int threshold) {
  Engine &e = E();
  e.watchdogPeriodMs.store(periodMs);
  e.watchdogThreshold.store(threshold);
  e.watchdogTimer.signal();
  return 0;
}

void OxboEngine_SetWatchdogAlarmAction(void (*action)()) { E().alarmAction.store(action); }
void OxboEngine_SetWatchdogDumpHook(void (*hook)()) { E().dumpHook.store(hook); }
