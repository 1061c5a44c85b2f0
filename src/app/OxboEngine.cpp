#include "app/OxboEngine.h"

#include "app/CoreDump.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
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

// One ring entry: what the message is, and its payload. The parts live in two arrays: the
// engine thread learns what each message is from a dense array of small headers and touches
// a payload only when there is one (a slot's payload lies on pages of its own).
struct MessageHeader {
  int32_t destination;
  int32_t message;
  int32_t length;  // as the sender passed it, 0-8448
  int32_t unused;
};
struct MessagePayload {
  // Aligned so a handler may read its record in place (records hold pointers and 64-bit
  // fields).
  alignas(16) unsigned char bytes[OXBO_MAX_PAYLOAD];
};

struct Ring {
  MessageHeader headers[OXBO_MQ_SLOTS];
  MessagePayload payloads[OXBO_MQ_SLOTS];
  // Posters of this ring take turns here (the ring's critical section): they test for
  // room, fill the slot and move the in-index under it. The engine thread never takes it.
  std::mutex postLock;
  // Written by posters (under postLock) and by the engine thread, each on its own line.
  alignas(64) std::atomic<int32_t> in{0};
  int32_t outSeen = 0;  // posters' last look at out (under postLock): saves a shared read
  alignas(64) std::atomic<int32_t> out{0};
  int32_t inSeen = 0;  // the engine thread's last look at in

  bool empty() const { return in.load() == out.load(); }
  // At most 1023 messages wait. For the standard ring this is also its free-space count:
  // the count is the room itself, given back only when a served slot is free again, so a
  // poster it lets in always finds room.
  bool full() const { return in.load() == (out.load() + OXBO_MQ_SLOTS - 1) % OXBO_MQ_SLOTS; }

  // The same tests from each side's cached view; the shared index is read again only when
  // the cached one says full (poster) or empty (engine thread).
  bool fullForPoster() {
    const int32_t next = (in.load(std::memory_order_relaxed) + 1) % OXBO_MQ_SLOTS;
    if (next != outSeen) return false;
    outSeen = out.load();
    return next == outSeen;
  }
  bool emptyForEngine() {
    const int32_t o = out.load(std::memory_order_relaxed);
    if (o != inSeen) return false;
    inSeen = in.load();
    return o == inSeen;
  }
};

// The rings and counts of one engine run (OxboMQ, OxboSMMQ and their counts). Shared
// between the engine thread and every poster that is inside a post: a thread that posts
// late (while or after the engine closes) keeps the rings alive until it leaves, and is
// refused instead of writing into freed memory.
//
// The engine thread reads the indexes without a lock and sleeps only when both rings are
// empty; a poster wakes it only then (the flag and the indexes are sequentially consistent,
// so either the poster sees the flag or the engine sees the message). A standard poster
// that finds the ring full waits for space the same way.
struct Queues {
  Ring stdRing;
  Ring smRing;
  std::mutex wakeLock;
  std::condition_variable engineCv;  // the engine thread waits here for a message
  std::atomic<bool> engineWaiting{false};
  std::mutex spaceLock;
  std::condition_variable spaceCv;  // standard posters wait here for room
  std::atomic<int> spaceWaiters{0};
  std::atomic<bool> running{true};    // the engine thread keeps going
  std::atomic<bool> accepting{true};  // posts are taken; cleared by the close (under both postLocks)
};

constexpr int kSpinsBeforeSleep = 256;

// True on the engine thread: its own posts must never wait for the space it frees.
thread_local bool t_OnEngineThread = false;
// This thread's flag that ends its waits for room (OxboEngine_SetWaitAbortFlag).
thread_local const std::atomic<int> *t_WaitAbort = nullptr;

bool WaitAborted() { return t_WaitAbort != nullptr && t_WaitAbort->load() != 0; }

using AlarmFn = void (*)();

struct Engine {
  std::mutex lifeLock;  // serialises Init and Close
  // The rings of the running engine; null while none runs. A poster counts itself in before
  // it reads the pointer, and the close frees the rings only once it has cleared the pointer
  // and no poster is left inside (both sequentially consistent): a late post is refused and
  // never touches freed memory. The count sits on a line of its own, away from the engine.
  std::atomic<Queues *> live{nullptr};
  alignas(64) std::atomic<int> postersInside{0};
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


bool ValidLength(int length) { return length >= 0 && length <= OXBO_MAX_PAYLOAD; }
bool ValidId(int id) { return id >= 0 && id < SM_COUNT; }

// The engine's per-message lines, formatted by hand: they are written twice per message,
// and a general printf costs more than the whole post.
class Line {
 public:
  template <size_t N>
  Line &operator<<(const char (&text)[N]) {
    std::memcpy(buf_ + n_, text, N - 1);
    n_ += N - 1;
    return *this;
  }
  Line &operator<<(const char *text) {
    size_t len = strnlen(text, 64);
    std::memcpy(buf_ + n_, text, len);
    n_ += len;
    return *this;
  }
  Line &operator<<(int v) {
    auto r = std::to_chars(buf_ + n_, buf_ + n_ + 12, v);
    n_ = static_cast<size_t>(r.ptr - buf_);
    return *this;
  }
  void Write() const { LogWriteLine(buf_, n_); }

 private:
  char buf_[256];
  size_t n_ = 0;
};

void LogFull(bool toSmRing) {
  LogWriteText(toSmRing ? "ERROR_OXAN : Oxbo_SendMessageSM : Message fifo full\n"
                        : "ERROR_OXAN : Oxbo_SendMessage : Message fifo full\n");
}

void WaitForSpace(Queues &q) {
  std::unique_lock<std::mutex> g(q.spaceLock);
  q.spaceWaiters.fetch_add(1);
  while (q.stdRing.full() && q.accepting.load() && !WaitAborted()) {
    // The abort flag has no notice of its own: look at it now and then.
    if (t_WaitAbort != nullptr)
      q.spaceCv.wait_for(g, std::chrono::milliseconds(20));
    else
      q.spaceCv.wait(g);
  }
  q.spaceWaiters.fetch_sub(1);
}

int Post(Queues &q, bool toSmRing, int dest, int message, const void *payload, int length) {
  Ring &r = toSmRing ? q.smRing : q.stdRing;
  int32_t in = 0;
  int32_t out = 0;
  {
    std::unique_lock<std::mutex> g(r.postLock);
    // A full standard ring makes a poster wait for room; the engine thread cannot wait for
    // room only it can free, and the state-machine ring never waits: both are refused.
    while (!toSmRing && !t_OnEngineThread && r.fullForPoster() && q.accepting.load()) {
      if (WaitAborted()) return -1;
      g.unlock();
      WaitForSpace(q);
      g.lock();
    }
    if (!q.accepting.load()) return -1;
    if (r.fullForPoster()) {
      g.unlock();
      LogFull(toSmRing);
      return -1;
    }
    const int32_t at = r.in.load(std::memory_order_relaxed);
    MessageHeader &h = r.headers[at];
    h.destination = dest;
    h.message = message;
    h.length = length;
    if (payload && length != 0) std::memcpy(r.payloads[at].bytes, payload, static_cast<size_t>(length));
    in = (at + 1) % OXBO_MQ_SLOTS;
    r.in.store(in);
    out = r.out.load(std::memory_order_relaxed);
  }
  if (q.engineWaiting.load()) {
    // Taking the lock once makes sure the engine is inside its wait (or has not yet tested
    // the rings) before the notice.
    { std::lock_guard<std::mutex> w(q.wakeLock); }
    q.engineCv.notify_one();
  }
  Line line;
  if (toSmRing)
    line << "INFO_OXAN : Oxbo_SendMessageSM Dest:" << dest << ", Mess:" << message << " (in:" << in
         << ",out:" << out << "): exit\n";
  else
    line << "INFO_OXAN : Oxbo_SendMessage Dest:" << dest << ", Mess:" << message << " (in:" << in << ",out:" << out
         << ")\n";
  line.Write();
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
  Engine &e = E();
  e.postersInside.fetch_add(1);
  Queues *q = e.live.load();
  const int rc = q != nullptr ? Post(*q, toSmRing, dest, message, payload, length) : -1;
  e.postersInside.fetch_sub(1);
  return rc;
}

void EngineThread(Queues *queues) {
  Queues &q = *queues;
  Engine &e = E();
  t_OnEngineThread = true;
  // Seeds the process's generator once; every later rand() (device id, random
  // identifiers) draws from it.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  LogWriteText("INFO_OXAN : Starting GSM\n");
  OxboEngineWatchDogStart();

  while (q.running.load()) {
    // The state-machine ring first; a message is served in place and its slot freed (which
    // gives the standard ring's space back) only after its handler returned.
    Ring *r = !q.smRing.emptyForEngine() ? &q.smRing : !q.stdRing.emptyForEngine() ? &q.stdRing : nullptr;
    if (r == nullptr) {
      // Messages come in bursts: look again for a few microseconds before sleeping, so a
      // burst costs the posters no wake-up each.
      bool arrived = false;
      for (int spin = 0; spin < kSpinsBeforeSleep && !arrived; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        arrived = !q.smRing.emptyForEngine() || !q.stdRing.emptyForEngine();
      }
      if (arrived) continue;
      std::unique_lock<std::mutex> w(q.wakeLock);
      q.engineWaiting.store(true);
      while (q.running.load() && q.smRing.empty() && q.stdRing.empty()) q.engineCv.wait(w);
      q.engineWaiting.store(false);
      continue;
    }
    const int32_t index = r->out.load(std::memory_order_relaxed);
    const MessageHeader &s = r->headers[index];
    Line line;
    line << (r == &q.smRing ? "INFO_OXAN : Received SM Message #" : "INFO_OXAN : Received Message #") << index
         << " [" << s.message << "] to " << SMStr[s.destination] << "\n";
    line.Write();
    // Closing: this message is neither handled nor removed.
    if (!q.running.load()) break;
    if (SM *m = e.machines[s.destination].load())
      m->message(s.message, s.length != 0 ? r->payloads[index].bytes : nullptr);

    r->out.store((index + 1) % OXBO_MQ_SLOTS);
    if (r == &q.stdRing && q.spaceWaiters.load() > 0) {
      { std::lock_guard<std::mutex> w(q.spaceLock); }
      q.spaceCv.notify_all();
    }
  }
  t_OnEngineThread = false;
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
    {
      std::lock_guard<std::mutex> code(TriskCloseLock);
      SM *gsm = e.machines[SM_ID_GSM].load();
      if (!gsm || !gsm->closing.load()) TriskCloseErrorSetUnless(kExitCodeRestart, kExitCodeUpdate);
    }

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

  Queues *q = new (std::nothrow) Queues();  // value-initialised: rings zeroed, indexes 0
  if (q == nullptr) {
    LogWriteText("ERROR_OXAN : OxboEngineInit : CreateSemaphore error : OxboSemaphoreGlobalMQ\n");
    return -1;
  }
  e.live.store(q);
  try {
    e.thread = platform::StartNamedThread("GSM", [q] { EngineThread(q); });
  } catch (const std::system_error &) {
    e.live.store(nullptr);
    while (e.postersInside.load() != 0) std::this_thread::yield();
    delete q;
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
  if (Queues *q = e.live.load()) {
    {
      // Messages still waiting are dropped; the message being handled, if any, finishes.
      std::lock_guard<std::mutex> a(q->stdRing.postLock);
      std::lock_guard<std::mutex> b(q->smRing.postLock);
      q->running.store(false);
      q->accepting.store(false);
    }
    { std::lock_guard<std::mutex> w(q->wakeLock); }
    q->engineCv.notify_all();
    { std::lock_guard<std::mutex> w(q->spaceLock); }
    q->spaceCv.notify_all();  // posters waiting for room are refused
    e.watchdogState.store(0);
    if (e.thread.joinable()) e.thread.join();
    OxboEngineWatchDogClose();
    // Posters still inside a post are refused now (a poster waiting for room was woken
    // above); the rings go once the last has left.
    e.live.store(nullptr);
    while (e.postersInside.load() != 0) std::this_thread::yield();
    delete q;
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

void OxboEngine_SetWaitAbortFlag(const std::atomic<int> *flag) { t_WaitAbort = flag; }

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

bool OxboEngine_OnEngineThread() { return t_OnEngineThread; }
