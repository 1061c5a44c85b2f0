#include <cstdlib>
#include <cstring>
#include <thread>

#include "EngineFixture.h"
#include "vuda/internal/callback_threads.h"

namespace {

char *HeapText(const char *s) {
  char *p = static_cast<char *>(std::malloc(std::strlen(s) + 1));
  std::strcpy(p, s);
  return p;
}

// A callback gate: the callback announces it entered, then waits until the test opens it.
std::atomic<int> g_entered{0};
std::atomic<bool> g_open{false};

int GatedEvent(int code, int v1, int v2, void *data) {
  g_entered++;
  while (!g_open.load()) std::this_thread::yield();
  return RecordEvent(code, v1, v2, data);
}

class CallbackThreadsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_entered = 0;
    g_open = false;
  }
  void TearDown() override {
    g_open = true;
    EngineTest::TearDown();
  }
  void StartGated() {
    ASSERT_EQ(VUDA_Init(nullptr, GatedEvent, nullptr, GatedEvent, nullptr, RecordRPDC, nullptr), 0);
    ASSERT_EQ(VUDA_InitMedia(NoMedia, NoMedia, NoMedia, nullptr), 0);
  }
};

TEST_F(CallbackThreadsTest, EventsReachTheirThreadWithTheirArguments) {
  StartEngine();
  struct Case {
    const char *name;
    VudaCBContext *(*context)();
    const char *thread;
  };
  const Case cases[] = {
      {"event", VUDA_GetEventCB, "VUDA_CBEvent"},
      {"call", VUDA_GetCallCB, "VUDA_CBCall"},
      {"rpdc", VUDA_GetRPDCCB, "VUDA_CBRPDC"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_recorder.clear();
    CommandSlot *slot = SM_GetNextAvailableCmd();
    if (c.context() == VUDA_GetRPDCCB()) {
      char *data = static_cast<char *>(std::malloc(3));
      std::memcpy(data, "a\0b", 3);
      CmdSlot_SetRPDC(slot, 0x2060, 4, 5, 6, HeapText("contact"), 3, data);
    } else {
      CmdSlot_SetEvent(slot, 0x7100, 4, 5, HeapText("peer"));
    }
    ASSERT_EQ(CB_Post(c.context(), slot), 0);
    ASSERT_TRUE(WaitUntil([] { return g_recorder.size() == 1; }));
    RecordedEvent e = g_recorder.events()[0];
    EXPECT_EQ(e.thread, c.thread);
    EXPECT_EQ(e.v1, 4);
    EXPECT_EQ(e.v2, 5);
    if (c.context() == VUDA_GetRPDCCB()) {
      EXPECT_EQ(e.code, 0x2060);
      EXPECT_EQ(e.v3, 6);
      EXPECT_EQ(e.text, "contact");
      EXPECT_EQ(e.data, std::string("a\0b", 3));
      EXPECT_EQ(LogCount(mark_, "I/SM_VUDA : CBRPDC :  2060\n"), 1);
    } else {
      EXPECT_EQ(e.code, 0x7100);
      EXPECT_EQ(e.text, "peer");
    }
    // The thread gives the slot back once the callback has returned.
    EXPECT_TRUE(WaitUntil([] { return CmdPool_InUse() == 0; }));
  }
  EXPECT_EQ(LogCount(mark_, "I/SM_VUDA : CBEvent :  7100\n"), 1);
  EXPECT_EQ(LogCount(mark_, "I/SM_VUDA : CBCall :  7100\n"), 1);
}

TEST_F(CallbackThreadsTest, SlotIsHeldUntilTheCallbackReturns) {
  StartGated();
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetEvent(slot, 0x1100, 0x1110, 0, nullptr);
  ASSERT_EQ(CB_Post(VUDA_GetEventCB(), slot), 0);
  ASSERT_TRUE(WaitUntil([] { return g_entered.load() == 1; }));
  EXPECT_EQ(CmdPool_Flags(slot), CMD_TAKEN | CMD_CALLBACK);
  g_open = true;
  EXPECT_TRUE(WaitUntil([&] { return CmdPool_Flags(slot) == 0; }));
}

// A sender that repeats itself (a peer's avatars, one participant each): its newest record
// takes the place of the one still waiting, in that one's turn, and frees its older data; the
// record the thread already holds is not touched, and other participants' records and other
// events keep theirs. So it never holds more than one waiting slot.
TEST_F(CallbackThreadsTest, NewestRecordOfASenderReplacesItsWaitingOne) {
  // Only the Event thread is gated, and no state machine runs to post events of its own.
  ASSERT_EQ(VUDA_Init(nullptr, GatedEvent, nullptr, RecordEvent, nullptr, RecordRPDC, nullptr), 0);
  VudaCBContext *ctx = VUDA_GetEventCB();
  const int idle = CmdPool_InUse();
  ASSERT_EQ(CB_PostLatest(ctx, 0x202D, 5, 3, HeapText("held")), 0);
  ASSERT_TRUE(WaitUntil([] { return g_entered.load() == 1; }));
  for (const char *older : {"a", "bb", "ccc"}) ASSERT_EQ(CB_PostLatest(ctx, 0x202D, 1, 3, HeapText(older)), 0);
  CommandSlot *status = SM_GetNextAvailableCmd();
  CmdSlot_SetEvent(status, 0x1100, 7, 3, HeapText("status"));
  ASSERT_EQ(CB_Post(ctx, status), 0);
  ASSERT_EQ(CB_PostLatest(ctx, 0x202D, 2, 4, HeapText("other participant")), 0);
  ASSERT_EQ(CB_PostLatest(ctx, 0x202D, 6, 3, HeapText("newest")), 0);
  EXPECT_EQ(CmdPool_InUse(), idle + 4);  // held, 3's waiting one, the status, 4's
  g_open = true;
  ASSERT_TRUE(WaitUntil([] { return g_recorder.size() == 4; }));
  const std::vector<RecordedEvent> got = g_recorder.events();
  struct Want {
    int code, v1, v2;
    const char *text;
  } want[] = {{0x202D, 5, 3, "held"}, {0x202D, 6, 3, "newest"}, {0x1100, 7, 3, "status"},
              {0x202D, 2, 4, "other participant"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].code, want[i].code);
    EXPECT_EQ(got[i].v1, want[i].v1);
    EXPECT_EQ(got[i].v2, want[i].v2);
    EXPECT_EQ(got[i].text, want[i].text);  // the replaced texts were freed (LSan)
  }
  EXPECT_TRUE(WaitUntil([&] { return CmdPool_InUse() == idle; }));

  // Once the thread is closed, such a post is refused and frees its data.
  CB_Close(ctx);
  EXPECT_EQ(CB_PostLatest(ctx, 0x202D, 1, 3, HeapText("late")), -1);
  EXPECT_EQ(CmdPool_InUse(), idle);
}

// The state-machine thread hands its slot on to the Call thread; whichever of the two
// finishes last frees it.
enum class Order { StateMachineFirst, CallbackFirst };
std::atomic<Order> g_order{Order::StateMachineFirst};

int HandOnToCall(SMParam *, CommandSlot *slot) {
  CmdSlot_SetEvent(slot, 0x7100, 1, 0x71C0, HeapText("gone"));
  CB_Post(VUDA_GetCallCB(), slot);
  if (g_order == Order::CallbackFirst) {
    g_open = true;
    // Return only after the callback thread released its part.
    while (CmdPool_Flags(slot) != CMD_QUEUED) std::this_thread::yield();
  }
  return 0;
}

TEST_F(CallbackThreadsTest, HandedOnSlotIsFreedByTheLastHolder) {
  struct Case {
    const char *name;
    Order order;
  };
  const Case cases[] = {{"state-machine thread first", Order::StateMachineFirst},
                        {"callback thread first", Order::CallbackFirst}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_order = c.order;
    g_open = false;
    g_entered = 0;
    SM_SetDispatchForTest(HandOnToCall);
    StartGated();
    CommandSlot *slot = SM_GetNextAvailableCmd();
    CmdSlot_SetWord(slot, 0x0260);
    ASSERT_EQ(SM_PostCmd(slot), 0);
    if (c.order == Order::StateMachineFirst) {
      ASSERT_TRUE(WaitUntil([&] { return CmdPool_Flags(slot) == CMD_CALLBACK; }));
      g_open = true;
    }
    EXPECT_TRUE(WaitUntil([&] { return CmdPool_Flags(slot) == 0; }));
    ASSERT_TRUE(WaitUntil([] { return g_recorder.size() == 1; }));
    EXPECT_EQ(g_recorder.events()[0].text, "gone");
    ASSERT_EQ(VUDA_CloseMedia(), 0);
    ASSERT_EQ(VUDA_Destroy(), 0);
    g_recorder.clear();
  }
}

TEST_F(CallbackThreadsTest, CloseDeliversNoQueuedEventButFreesThem) {
  StartGated();
  VudaCBContext *ctx = VUDA_GetCallCB();
  for (int i = 0; i < 4; i++) {
    CommandSlot *slot = SM_GetNextAvailableCmd();
    CmdSlot_SetEvent(slot, 0x7100, i, 0, HeapText("queued"));
    ASSERT_EQ(CB_Post(ctx, slot), 0);
  }
  ASSERT_TRUE(WaitUntil([] { return g_entered.load() == 1; }));
  std::thread closer([&] { CB_Close(ctx); });
  ASSERT_TRUE(WaitUntil([&] { return ctx->running.load() == 0; }));
  g_open = true;
  closer.join();
  EXPECT_EQ(g_recorder.size(), 1u);  // the one being served
  EXPECT_EQ(CmdPool_InUse(), 0);     // the three queued slots came back (texts freed: LSan)

  // Posting to the closed thread is refused and gives the slot and its block back.
  CommandSlot *late = SM_GetNextAvailableCmd();
  CmdSlot_SetEvent(late, 0x7100, 9, 0, HeapText("late"));
  EXPECT_EQ(CB_Post(ctx, late), -1);
  EXPECT_EQ(CmdPool_Flags(late), 0);
}

// Eight producers feed the state-machine queue; the dispatcher passes every other slot on
// to one of the three callback threads. Every command and event arrives, and the pool ends
// empty.
std::atomic<int> g_dispatched{0};

int SpreadToCallbacks(SMParam *, CommandSlot *slot) {
  g_dispatched++;
  uint32_t n = CmdSlot_GetU32(slot, 0);
  if (n % 2 == 0) return 0;
  switch ((n / 2) % 3) {
    case 0: CmdSlot_SetEvent(slot, 0x1100, static_cast<int>(n), 0, nullptr); CB_Post(VUDA_GetEventCB(), slot); break;
    case 1: CmdSlot_SetEvent(slot, 0x7100, static_cast<int>(n), 0, HeapText("c")); CB_Post(VUDA_GetCallCB(), slot); break;
    default: CmdSlot_SetRPDC(slot, 0x2050, static_cast<int>(n), 0, 0, HeapText("r"), 0, nullptr); CB_Post(VUDA_GetRPDCCB(), slot); break;
  }
  // Events the thread itself starts take fresh slots (from its reserve).
  if (n % 64 == 1) {
    CommandSlot *own = SM_GetNextAvailableCmd();
    CmdSlot_SetEvent(own, 0x1100, -1, 0, nullptr);
    CB_Post(VUDA_GetEventCB(), own);
  }
  return 0;
}

TEST_F(CallbackThreadsTest, EightProducersStress) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 1500;
  constexpr int kTotal = kProducers * kPerProducer;
  g_dispatched = 0;
  SM_SetDispatchForTest(SpreadToCallbacks);
  StartEngine();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([p] {
      for (int i = 0; i < kPerProducer; i++) {
        CommandSlot *slot = SM_GetNextAvailableCmd();
        CmdSlot_SetWord(slot, 0x0303);
        CmdSlot_SetU32(slot, 0, static_cast<uint32_t>(p * kPerProducer + i));
        EXPECT_EQ(SM_PostCmd(slot), 0);
      }
    });
  }
  for (std::thread &t : producers) t.join();
  int ownEvents = 0;
  for (int n = 0; n < kTotal; n++) ownEvents += (n % 64 == 1);
  const size_t expectedEvents = kTotal / 2 + ownEvents;
  ASSERT_TRUE(WaitUntil([] { return g_dispatched.load() == kTotal; }, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitUntil([&] { return g_recorder.size() == expectedEvents; }, std::chrono::seconds(60)));
  EXPECT_TRUE(WaitUntil([] { return CmdPool_InUse() == 0; }));
}

}  // namespace
