#include "app/OxboEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "app/ExitCode.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/SM.h"
#include "platform/Semaphore.h"

using enginetest::CountLogLines;
using enginetest::HasLogLine;
using enginetest::WaitFor;

namespace {

// Test payloads carry their own length in the first 4 bytes and a pattern after it, so a
// handler can tell whether it got the bytes of its own message, whole.
void FillPayload(unsigned char *p, int length) {
  if (length < 4) return;
  std::memcpy(p, &length, 4);
  for (int i = 4; i < length; ++i) p[i] = static_cast<unsigned char>(i * 31 + length);
}

struct Seen {
  int id;
  int msg;
  int length;   // -1: null payload pointer; else the length found in the payload
  bool intact;  // the pattern matches over that length
  int times = 1;

  bool operator==(const Seen &o) const { return id == o.id && msg == o.msg && length == o.length && intact == o.intact; }
};

std::ostream &operator<<(std::ostream &os, const Seen &s) {
  return os << "{id " << s.id << ", msg " << s.msg << ", length " << s.length << ", intact " << s.intact << "}";
}

class Recorder {
 public:
  void add(int id, int msg, const void *payload) {
    Seen s{id, msg, -1, false};
    if (payload) {
      const auto *p = static_cast<const unsigned char *>(payload);
      std::memcpy(&s.length, p, 4);
      s.intact = s.length >= 4 && s.length <= OXBO_MAX_PAYLOAD;
      for (int i = 4; s.intact && i < s.length; ++i) s.intact = p[i] == static_cast<unsigned char>(i * 31 + s.length);
    }
    std::lock_guard<std::mutex> g(mutex_);
    seen_.push_back(s);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_.size();
  }

  // When set, the handler of MSG_SM_INIT holds the engine thread until release().
  bool holdInit = false;
  platform::Semaphore entered;
  platform::Semaphore released;

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

class RecorderSM : public SM {
 public:
  RecorderSM(int id, Recorder &rec) : SM(0), id_(id), rec_(rec) {}
  int message(int msg, void *payload) override {
    if (msg == MSG_ENGINE_WATCHDOG) return 0;  // ticks come on their own clock
    rec_.add(id_, msg, payload);
    if (msg == MSG_SM_INIT && rec_.holdInit) {
      rec_.entered.signal();
      rec_.released.wait();
    }
    return 0;
  }

 private:
  int id_;
  Recorder &rec_;
};

enum class Phase {
  Running,  // engine free: every post is handled as it comes
  Held,     // engine thread held inside a handler while the posts wait
  Closing,  // posts wait, then the close starts before the held handler returns
  Closed,   // posts after the close returned
};
enum Ring { STD, SMR };

struct Post {
  Ring ring;
  int dest;
  int msg;
  int length;
  bool withPayload;
  int times;
  int rc;
};

struct EngineCase {
  const char *name;
  Phase phase;
  std::vector<Post> posts;
  std::vector<Seen> seen;  // after MSG_SM_INIT, in order
  std::vector<std::string> logLines;
};

const EngineCase kEngineCases[] = {
    {"8448 bytes accepted, 8449 and negative refused",
     Phase::Running,
     {{STD, 0, 12, 8448, true, 1, 0},
      {STD, 0, 13, 8449, true, 1, -1},
      {SMR, 0, 14, -1, true, 1, -1},
      {STD, 0, 15, 8448, true, 1, 0}},
     {{0, 12, 8448, true}, {0, 15, 8448, true}},
     {"ERROR_OXAN : Oxbo_SendMessage : Message too big (8449 bytes)\n",
      "ERROR_OXAN : Oxbo_SendMessage : Message too big (-1 bytes)\n"}},
    {"state-machine ring takes 1023 then refuses",
     Phase::Held,
     {{SMR, 0, 20, 8, true, 1023, 0}, {SMR, 0, 21, 0, false, 1, -1}},
     {{0, 20, 8, true, 1023}},
     {"ERROR_OXAN : Oxbo_SendMessageSM : Message fifo full\n"}},
    {"state-machine ring served before the standard ring",
     Phase::Held,
     {{STD, 0, 40, 0, false, 1, 0},
      {STD, 2, 41, 0, false, 1, 0},
      {SMR, 2, 42, 0, false, 1, 0},
      {SMR, 0, 43, 0, false, 1, 0}},
     {{2, 42, -1, false}, {0, 43, -1, false}, {0, 40, -1, false}, {2, 41, -1, false}},
     {"INFO_OXAN : Received SM Message #0 [42] to LUCLSM\n", "INFO_OXAN : Received Message #2 [41] to LUCLSM\n"}},
    {"waiting messages keep their own payloads",
     Phase::Held,
     {{STD, 0, 30, 100, true, 1, 0}, {STD, 0, 31, 50, true, 1, 0}, {SMR, 0, 32, 8448, true, 1, 0}},
     {{0, 32, 8448, true}, {0, 30, 100, true}, {0, 31, 50, true}},
     {}},
    {"length 0 gives a null payload, a length without data the slot's area",
     Phase::Running,
     {{STD, 0, 50, 0, true, 1, 0}, {STD, 0, 51, 16, false, 1, 0}},
     {{0, 50, -1, false}, {0, 51, 0, false}},
     {}},
    {"message to an id without a machine is dropped",
     Phase::Running,
     {{STD, 1, 8, 0, false, 1, 0}, {SMR, 3, 10, 0, false, 1, 0}, {STD, 0, 52, 0, false, 1, 0}},
     {{0, 52, -1, false}},
     {"INFO_OXAN : Received Message #1 [8] to CALLSM\n", "INFO_OXAN : Received SM Message #0 [10] to CONNECTSM\n"}},
    {"ids outside 0-3 refused",
     Phase::Running,
     {{STD, 4, 8, 0, false, 1, -1}, {SMR, -1, 10, 0, false, 1, -1}, {STD, 0, 53, 0, false, 1, 0}},
     {{0, 53, -1, false}},
     {}},
    {"nothing handled once the close started",
     Phase::Closing,
     {{STD, 0, 60, 8, true, 1, 0}, {SMR, 2, 61, 0, false, 1, 0}},
     {},
     {"INFO_OXAN : Leaving OxboEngineClose\n"}},
    {"posts after the close refused",
     Phase::Closed,
     {{STD, 0, 70, 8, true, 1, -1}, {SMR, 0, 71, 0, false, 1, -1}},
     {},
     {}},
};

std::vector<Seen> Expand(const std::vector<Seen> &in) {
  std::vector<Seen> out;
  for (const auto &s : in)
    for (int i = 0; i < s.times; ++i) out.push_back(s);
  return out;
}

class OxboEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { LogStoreResetForTest(); }
  void TearDown() override {
    OxboEngineClose();  // harmless when already closed
    TriskCloseErrorSet(kExitCodeInitial);
  }
};

TEST_F(OxboEngineTest, PostAndDispatchTable) {
  static unsigned char payload[OXBO_MAX_PAYLOAD + 16];
  for (const auto &c : kEngineCases) {
    SCOPED_TRACE(c.name);
    LogStoreResetForTest();
    Recorder rec;
    rec.holdInit = c.phase == Phase::Held || c.phase == Phase::Closing;
    RecorderSM gsm(SM_ID_GSM, rec);
    RecorderSM lucl(SM_ID_LUCLSM, rec);
    ASSERT_EQ(OxboEngineInit(&gsm), 0);
    OxboEngine_RegisterSM(SM_ID_LUCLSM, &lucl);
    if (rec.holdInit) {
      ASSERT_EQ(rec.entered.timedWait(std::chrono::seconds(20)), platform::Semaphore::WaitResult::Signalled);
    } else {
      ASSERT_TRUE(WaitFor([&] { return rec.count() >= 1; }));
    }
    if (c.phase == Phase::Closed) OxboEngineClose();

    for (const auto &p : c.posts) {
      for (int i = 0; i < p.times; ++i) {
        const void *data = nullptr;
        if (p.withPayload) {
          FillPayload(payload, p.length);
          data = payload;
        }
        const int rc = p.ring == STD ? Oxbo_SendMessage(p.dest, p.msg, data, p.length)
                                     : Oxbo_SendMessageSM(p.dest, static_cast<boMessageType_t>(p.msg), data, p.length);
        ASSERT_EQ(rc, p.rc) << "message " << p.msg << " post " << i;
      }
    }

    if (c.phase == Phase::Closing) {
      std::thread closer([] { OxboEngineClose(); });
      // Posts that still get in before the close refuses them are never handled.
      ASSERT_TRUE(WaitFor([] { return Oxbo_SendMessage(SM_ID_GSM, 62, nullptr, 0) == -1; }));
      EXPECT_EQ(Oxbo_SendMessageSM(SM_ID_GSM, MSG_OXGUI_SIZEWIDE, nullptr, 0), -1);
      rec.released.signal();
      closer.join();
    } else if (c.phase != Phase::Closed) {
      if (rec.holdInit) rec.released.signal();
      const size_t want = Expand(c.seen).size() + 1;
      EXPECT_TRUE(WaitFor([&] { return rec.count() >= want; }));
      OxboEngineClose();
    }

    std::vector<Seen> seen = rec.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (Seen{0, MSG_SM_INIT, -1, false}));
    seen.erase(seen.begin());
    EXPECT_EQ(seen, Expand(c.seen));
    for (const auto &line : c.logLines) EXPECT_TRUE(HasLogLine(line)) << line;
  }
}

// The slot of the message being handled stays taken until its handler returns, so 1022
// more fit. A poster of another thread then waits for room and gets in once the handler
// returns: nothing it posts is lost.
TEST_F(OxboEngineTest, FullStandardRingMakesOtherThreadsWait) {
  Recorder rec;
  rec.holdInit = true;
  RecorderSM gsm(SM_ID_GSM, rec);
  ASSERT_EQ(OxboEngineInit(&gsm), 0);
  ASSERT_EQ(rec.entered.timedWait(std::chrono::seconds(20)), platform::Semaphore::WaitResult::Signalled);
  for (int i = 0; i < OXBO_MQ_SLOTS - 2; ++i) ASSERT_EQ(Oxbo_SendMessage(SM_ID_GSM, 22, nullptr, 0), 0) << i;
  std::atomic<int> rc{1};
  std::thread late([&] { rc = Oxbo_SendMessage(SM_ID_GSM, 23, nullptr, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rc.load(), 1);  // still waiting for room
  rec.released.signal();
  late.join();
  EXPECT_EQ(rc.load(), 0);
  ASSERT_TRUE(WaitFor([&] { return rec.count() >= OXBO_MQ_SLOTS; }));
  EXPECT_EQ(rec.seen().back(), (Seen{0, 23, -1, false}));
  EXPECT_FALSE(HasLogLine("ERROR_OXAN : Oxbo_SendMessage : Message fifo full\n"));
  OxboEngineClose();  // before the machine goes
}

// A poster whose stopper may be the engine thread itself names a flag that ends its wait.
TEST_F(OxboEngineTest, WaitForRoomEndsWithTheAbortFlag) {
  Recorder rec;
  rec.holdInit = true;
  RecorderSM gsm(SM_ID_GSM, rec);
  ASSERT_EQ(OxboEngineInit(&gsm), 0);
  ASSERT_EQ(rec.entered.timedWait(std::chrono::seconds(20)), platform::Semaphore::WaitResult::Signalled);
  for (int i = 0; i < OXBO_MQ_SLOTS - 2; ++i) ASSERT_EQ(Oxbo_SendMessage(SM_ID_GSM, 22, nullptr, 0), 0) << i;
  std::atomic<int> abort{0};
  std::atomic<int> rc{1};
  std::thread poster([&] {
    OxboEngine_SetWaitAbortFlag(&abort);
    rc = Oxbo_SendMessage(SM_ID_GSM, 23, nullptr, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rc.load(), 1);
  abort.store(1);
  poster.join();  // ends although the engine thread is still held
  EXPECT_EQ(rc.load(), -1);
  rec.released.signal();
  OxboEngineClose();  // before the machine goes
}

// The engine thread cannot wait for room only it frees: its own post to a full standard
// ring is refused.
TEST_F(OxboEngineTest, EngineThreadPostToFullStandardRingIsRefused) {
  struct SelfPoster : SM {
    SelfPoster() : SM(0) {}
    int message(int msg, void *) override {
      if (msg == MSG_SM_INIT)
        for (int i = 0; i < OXBO_MQ_SLOTS; ++i) results.push_back(Oxbo_SendMessage(SM_ID_GSM, 24, nullptr, 0));
      if (msg == 24) handled.fetch_add(1);
      return 0;
    }
    std::vector<int> results;
    std::atomic<int> handled{0};
  } gsm;
  ASSERT_EQ(OxboEngineInit(&gsm), 0);
  ASSERT_TRUE(WaitFor([&] { return gsm.handled.load() == OXBO_MQ_SLOTS - 2; }));
  OxboEngineClose();
  ASSERT_EQ(gsm.results.size(), static_cast<size_t>(OXBO_MQ_SLOTS));
  EXPECT_EQ(std::count(gsm.results.begin(), gsm.results.end(), 0), OXBO_MQ_SLOTS - 2);
  EXPECT_EQ(gsm.results.back(), -1);
  EXPECT_TRUE(HasLogLine("ERROR_OXAN : Oxbo_SendMessage : Message fifo full\n"));
}

TEST_F(OxboEngineTest, PostsBeforeInitRefused) {
  EXPECT_EQ(Oxbo_SendMessage(SM_ID_GSM, MSG_ENGINE_WATCHDOG, nullptr, 0), -1);
  EXPECT_EQ(Oxbo_SendMessageSM(SM_ID_GSM, MSG_ENGINE_WATCHDOG, nullptr, 0), -1);
}

TEST_F(OxboEngineTest, RegistryAndInitMessage) {
  Recorder rec;
  RecorderSM gsm(SM_ID_GSM, rec);
  RecorderSM call(SM_ID_CALLSM, rec);
  OxboEngine_RegisterSM(SM_ID_CALLSM, &call);
  ASSERT_EQ(OxboEngineInit(&gsm), 0);
  EXPECT_EQ(OxboEngineInit(&gsm), -1);  // one engine at a time
  EXPECT_EQ(OxboEngine_getSMPtr(SM_ID_GSM), &gsm);
  EXPECT_EQ(OxboEngine_getSMPtr(SM_ID_CALLSM), nullptr);  // init starts from an empty registry
  OxboEngine_RegisterSM(SM_ID_CALLSM, &call);
  EXPECT_EQ(OxboEngine_getSMPtr(SM_ID_CALLSM), &call);
  OxboEngine_RegisterSM(SM_ID_CALLSM, nullptr);
  EXPECT_EQ(OxboEngine_getSMPtr(SM_ID_CALLSM), nullptr);
  OxboEngine_RegisterSM(4, &call);
  EXPECT_EQ(OxboEngine_getSMPtr(4), nullptr);
  ASSERT_TRUE(WaitFor([&] { return rec.count() >= 1; }));
  EXPECT_EQ(OxboEngineClose(), 0);
  EXPECT_EQ(rec.seen().front(), (Seen{0, MSG_SM_INIT, -1, false}));
  EXPECT_TRUE(HasLogLine("INFO_OXAN : Received Message #0 [0] to GSM\n"));
}

// Several threads post on both rings while other threads read the registry: every accepted
// message is handled exactly once, and each sender's messages in the order it posted them.
TEST_F(OxboEngineTest, ManyPostersEveryMessageOnceInSenderOrder) {
  constexpr int kSenders = 6;
  constexpr int kPerSender = 3000;

  struct CheckingSM : SM {
    CheckingSM() : SM(0) {}
    int message(int msg, void *payload) override {
      if (msg != MSG_OXGUI_PIPONOFF) return 0;
      int v[2];
      std::memcpy(v, payload, sizeof v);
      if (v[0] < 0 || v[0] >= kSenders || v[1] != next[v[0]]) {
        ++outOfOrder;
      } else {
        ++next[v[0]];
      }
      handled.fetch_add(1);
      return 0;
    }
    int next[kSenders] = {};  // engine thread only
    int outOfOrder = 0;       // engine thread only
    std::atomic<int> handled{0};
  } gsm;

  ASSERT_EQ(OxboEngineInit(&gsm), 0);
  std::atomic<bool> stopReaders{false};
  std::thread reader([&] {
    while (!stopReaders.load()) (void)OxboEngine_getSMPtr(SM_ID_CALLSM);
  });
  std::vector<std::thread> senders;
  std::atomic<int> refusedWhileFull{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, &refusedWhileFull] {
      for (int i = 0; i < kPerSender; ++i) {
        const int v[2] = {s, i};
        // A full ring refuses; the sender tries the same message again.
        while ((s % 2 ? Oxbo_SendMessageSM(SM_ID_GSM, MSG_OXGUI_PIPONOFF, v, sizeof v)
                      : Oxbo_SendMessage(SM_ID_GSM, MSG_OXGUI_PIPONOFF, v, sizeof v)) != 0) {
          refusedWhileFull.fetch_add(1);
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto &t : senders) t.join();
  EXPECT_TRUE(WaitFor([&] { return gsm.handled.load() == kSenders * kPerSender; }, std::chrono::seconds(60)));
  OxboEngineClose();  // joins the engine thread: its counters are safe to read now
  stopReaders.store(true);
  reader.join();

  EXPECT_EQ(gsm.handled.load(), kSenders * kPerSender);
  EXPECT_EQ(gsm.outOfOrder, 0);
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(gsm.next[s], kPerSender) << "sender " << s;
}

// Threads that keep posting while the engine closes and after it closed never touch freed
// rings (ASan/TSan) and are refused from the moment the close returned.
TEST_F(OxboEngineTest, LatePostersDuringCloseAreRefused) {
  constexpr int kSenders = 4;
  struct CountingSM : SM {
    CountingSM() : SM(0) {}
    int message(int msg, void *payload) override {
      if (msg != MSG_OXGUI_PIPONOFF) return 0;
      int v[2];
      std::memcpy(v, payload, sizeof v);
      if (v[1] <= last[v[0]]) ++outOfOrder;
      last[v[0]] = v[1];
      handled.fetch_add(1);
      return 0;
    }
    int last[kSenders] = {-1, -1, -1, -1};
    int outOfOrder = 0;
    std::atomic<int> handled{0};
  } gsm;

  ASSERT_EQ(OxboEngineInit(&gsm), 0);
  std::atomic<bool> closeReturned{false};
  std::atomic<int> acceptedAfterClose{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, &closeReturned, &acceptedAfterClose] {
      int afterClose = 0;
      for (int i = 0; afterClose < 200; ++i) {
        const bool closed = closeReturned.load();
        const int v[2] = {s, i};
        const int rc = s % 2 ? Oxbo_SendMessageSM(SM_ID_GSM, MSG_OXGUI_PIPONOFF, v, sizeof v)
                             : Oxbo_SendMessage(SM_ID_GSM, MSG_OXGUI_PIPONOFF, v, sizeof v);
        if (closed) {
          ++afterClose;
          if (rc != -1) acceptedAfterClose.fetch_add(1);
        }
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return gsm.handled.load() > 500; }));
  OxboEngineClose();
  closeReturned.store(true);
  for (auto &t : senders) t.join();
  EXPECT_EQ(acceptedAfterClose.load(), 0);
  EXPECT_EQ(gsm.outOfOrder, 0);
}

// The watchdog's "restart unless an update is staged" races with the thread that stages the
// update: the staged 34 must survive however the two interleave.
TEST(ExitCodeTest, StagedUpdateNeverOverwritten) {
  for (int round = 0; round < 200; ++round) {
    TriskCloseErrorSet(kExitCodeInitial);
    std::atomic<bool> go{false};
    std::thread watchdog([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 200; ++i) TriskCloseErrorSetUnless(kExitCodeRestart, kExitCodeUpdate);
    });
    go.store(true);
    TriskCloseErrorSet(kExitCodeUpdate);
    watchdog.join();
    ASSERT_EQ(TriskCloseErrorGet(), kExitCodeUpdate) << "round " << round;
  }
  TriskCloseErrorSet(kExitCodeInitial);
}

TEST(ExitCodeTest, SetUnlessTable) {
  struct Case {
    int before, code, keep, after;
    bool stored;
  } cases[] = {
      {66, 50, 34, 50, true},
      {50, 50, 34, 50, true},
      {34, 50, 34, 34, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.before);
    TriskCloseErrorSet(c.before);
    EXPECT_EQ(TriskCloseErrorSetUnless(c.code, c.keep), c.stored);
    EXPECT_EQ(TriskCloseErrorGet(), c.after);
  }
  TriskCloseErrorSet(kExitCodeInitial);
}

TEST(MessageTypesTest, NamesAndMachineNames) {
  struct Case {
    int value;
    const char *name;
  } cases[] = {
      {MSG_SM_INIT, "MSG_SM_INIT"},
      {MSG_ENGINE_WATCHDOG, "MSG_ENGINE_WATCHDOG"},
      {76, "MSG_UNUSED_76"},
      {114, "MSG_OXGUI_LOCALRECORD_STOP"},
      {115, "?"},
      {-1, "?"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(boMessageTypeName(c.value), c.name);
  }
  EXPECT_EQ(MSG_ENGINE_WATCHDOG, 71);
  EXPECT_EQ(MSG_LUCL_GETCMD, 100);
  EXPECT_STREQ(SMStr[SM_ID_CONNECTSM], "CONNECTSM");
}

}  // namespace
