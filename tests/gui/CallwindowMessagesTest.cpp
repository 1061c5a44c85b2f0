// What the call window and the GUI manager post to the state machines, through a running
// message engine with recording machines.
#include <gtest/gtest.h>

#include <QApplication>
#include <QResizeEvent>
#include <cstring>
#include <mutex>
#include <vector>

#include "GuiTestSupport.h"
#include "app/GlobalParams.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "gui/Callwindow.h"
#include "gui/oxGui.h"

namespace {

struct Seen {
  int message;
  void *address;  // message 9: the window
  int type, level, uniqId;  // message 101: the status
};

// message() runs when the engine delivers, while the tests read from their own thread, so both
// sides take the mutex around `seen`.
class Recorder : public SM {
 public:
  Recorder() : SM(0) {}
  int message(int msg, void *payload) override {
    // These two come from the engine's own running and not from the window, and would upset the
    // exact message lists the tests compare.
    if (msg == MSG_SM_INIT || msg == MSG_ENGINE_WATCHDOG) return 0;
    Seen s{msg, nullptr, 0, 0, 0};
    // The payload holds the bytes of a pointer to the window, not the window itself, so what is
    // copied out is the address.
    if (msg == MSG_OXGUI_INIT_WINDOW_OK && payload != nullptr) std::memcpy(&s.address, payload, sizeof s.address);
    if (msg == MSG_LUCL_SENDSTATUS && payload != nullptr) {
      const auto *status = static_cast<const msg_Lucl_t *>(payload);
      s.type = status->type;
      s.level = status->body.audiotest.level;
      s.uniqId = status->uniqId;
    }
    std::lock_guard<std::mutex> g(mutex);
    seen.push_back(s);
    return 0;
  }
  std::vector<Seen> take() {
    std::lock_guard<std::mutex> g(mutex);
    auto out = seen;
    seen.clear();
    return out;
  }
  // Goes through take(), so asking for the message numbers also empties the recorder.
  std::vector<int> messages() {
    std::vector<int> out;
    for (const Seen &s : take()) out.push_back(s.message);
    return out;
  }
  // Waits until the engine has served everything posted so far (a marker to ourselves).
  void drain() {
    // Once this marker is the newest entry, what was posted to the call machine before it has been
    // recorded. It goes to SM_ID_CALLSM whichever recorder is asked, so drain() works on `call`
    // and not on `lucl`.
    Oxbo_SendMessage(SM_ID_CALLSM, MSG_ENGINE_WATCHDOG + 1000, nullptr, 0);
    WaitFor([&] {
      std::lock_guard<std::mutex> g(mutex);
      return !seen.empty() && seen.back().message == MSG_ENGINE_WATCHDOG + 1000;
    });
    // Taken only after WaitFor has returned: its condition locks the same mutex, which is not
    // recursive. If the wait ran out, the marker is not there and nothing is removed.
    std::lock_guard<std::mutex> g(mutex);
    if (!seen.empty() && seen.back().message == MSG_ENGINE_WATCHDOG + 1000) seen.pop_back();
  }
  std::mutex mutex;
  std::vector<Seen> seen;
};

class CallwindowMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(OxboEngineInit(&gsm), 0);  // starts with an empty registry
    OxboEngine_RegisterSM(SM_ID_CALLSM, &call);
    OxboEngine_RegisterSM(SM_ID_LUCLSM, &lucl);
  }
  static void TearDownTestSuite() {
    OxboEngineClose();
    OxboEngine_RegisterSM(SM_ID_CALLSM, nullptr);
    OxboEngine_RegisterSM(SM_ID_LUCLSM, nullptr);
  }
  void SetUp() override {
    GlobalParams_Clear();
    GlobalParams.wideHeight = 360;
    GlobalParams.defaultWindowPosition[0] = GlobalParams.defaultWindowPosition[1] = -1;
    // Draining comes first, so that late messages from an earlier test have arrived before take()
    // throws them away.
    call.drain();
    call.take();
    lucl.take();
  }
  void TearDown() override { GlobalParams_Clear(); }

  static inline Recorder call, lucl;
  static inline Recorder gsm;
};

TEST_F(CallwindowMessages, WindowReportsItsLifeResizesAndLockToTheCall) {
  GlobalParams.holdFlag = 1;
  auto *window = new Callwindow(nullptr, nullptr);
  EXPECT_EQ(GlobalParams.holdFlag, 0);
  call.drain();
  std::vector<Seen> seen = call.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, MSG_OXGUI_INIT_WINDOW_OK);
  EXPECT_EQ(seen[0].address, static_cast<void *>(window));

  // The steps share one window and depend on their order. Only a change of the lock is reported:
  // the second RefreshBrowserLock() with lockedWindowId still 3 posts nothing, and the one after
  // it returns to 0 posts again. Deleting the window has to be last.
  struct Step {
    const char *name;
    std::function<void()> act;
    std::vector<int> want;
  } steps[] = {
      {"user resize", [&] { ASSERT_TRUE(UserResize(window, QSize(400, 300))); }, {MSG_OXGUI_SIZEWIDE}},
      // Qt's own resize events (a resize() of the program, the one sent when the window is
      // shown) are not the user's, flag or no flag.
      {"resize event of Qt's own",
       [&] {
         QResizeEvent e(QSize(420, 310), QSize(400, 300));
         QApplication::sendEvent(window, &e);
       },
       {}},
      {"resize made by a state",
       [&] {
         window->setProgrammaticResize(1);
         QResizeEvent e(QSize(640, 360), QSize(400, 300));
         QApplication::sendEvent(window, &e);
       },
       {}},
      {"lock starts", [&] { GlobalParams.lockedWindowId = 3; window->RefreshBrowserLock(); }, {MSG_OXGUI_REFRESH_STATE}},
      {"lock still on", [&] { window->RefreshBrowserLock(); }, {}},
      {"lock ends", [&] { GlobalParams.lockedWindowId = 0; window->RefreshBrowserLock(); }, {MSG_OXGUI_REFRESH_STATE}},
      {"window deleted", [&] { delete window; }, {MSG_OXGUI_CLOSE_WINDOW_OK}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    // Without this wait an unwanted message could still be queued, and the steps that expect an
    // empty list would pass too early.
    call.drain();
    EXPECT_EQ(call.messages(), s.want);
  }
}

TEST_F(CallwindowMessages, AudioTestWithoutDialogSendsTheLevelToThePage) {
  oxGui gui;
  gui.sl_openAudioTest(0);
  AudioTestParams.testLevel = 7.5f;
  gui.sl_updatevumeter();
  gui.CloseAudioTest();
  call.drain();
  // The drain above covers the call machine's recorder, so the arrival at the other one is waited
  // for separately.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(lucl.mutex);
    return !lucl.seen.empty();
  }));
  std::vector<Seen> seen = lucl.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, MSG_LUCL_SENDSTATUS);
  EXPECT_EQ(seen[0].type, int(lucl_AudioTest));
  // 7.5 arrives as 8: the level is rounded, where cutting it to an integer would give 7.
  EXPECT_EQ(seen[0].level, 8);
  EXPECT_EQ(seen[0].uniqId, -1);
}

}  // namespace
