// The call machine's life: outgoing and incoming calls, previews and their end in every
// state, through the real message engine with fake GUI and media.
#include <functional>

#include "CallTestSupport.h"

namespace {

using calltest::CallFixture;

// Adds nothing to the shared fixture but gives these tests a suite name and the scenario steps a
// type to act on. The steps play the page, the window and the engine in a chosen order, and the
// tests check what the machine made of it.
class CallScenarioTest : public CallFixture {};

// The steps start on a machine just created and must bring it to its end themselves, because the
// loop checks for an ended machine right after them.
struct Scenario {
  const char *name;
  std::function<void(CallScenarioTest &)> steps;
  std::vector<std::string> engine;    // callControl and preview calls, in order
  std::vector<std::string> statuses;  // call and sound statuses, in order
};

// Keeps the call commands and both preview lines, start and stop, which is why the second search
// is not tied to the start of the line. Muting, video sizes and callbacks are left out of the
// scenarios.
bool Shown(const std::string &line) {
  return line.rfind("callControl", 0) == 0 || line.find("VideoPreview") != std::string::npos;
}

// Whatever order the page, the window and the engine act in, the machine must end in
// ST_CALLSM_ENDED, be unregistered from the engine and leave no window. That includes a window
// which arrives after the call is already over.
TEST_F(CallScenarioTest, EveryScenarioEndsWithTheMachineGoneAndNoWindowLeft) {
  const Scenario scenarios[] = {
      {"outgoing with video and a camera",
       [](CallScenarioTest &t) {
         // The first argument asks for video: 1 leads to 4100, and 0 to 41f0 in later scenarios.
         // The second is the mute setting, which the page sees again as sound/mute or sound/unmute
         // once the call is active.
         t.Start(1, 0);
         t.WindowReady();
         t.Status(CALLSTATUS_ACTIVE);
         t.Call(MSG_OXGUI_CALL_HANG_UP);
         t.Status(CALLSTATUS_LOCALENDED);
       },
       {"callControl 4100 5 255", "callControl 4200 5 255"},
       {"call/active", "sound/unmute", "call/terminated reason 0"}},
      {"outgoing without a camera starts without video",
       [](CallScenarioTest &t) {
         // Set after the loop's own reset to 1. Video is asked for below, but with no camera the
         // call goes out as 41f0.
         GlobalParams.cameraCount = 0;
         t.Start(1, 1);
         t.WindowReady();
         t.Status(CALLSTATUS_ACTIVE);
         t.Status(CALLSTATUS_ENDED, lucl_Reason_RemoteHangup);
       },
       {"callControl 41f0 5 255"},
       {"call/active", "sound/mute", "call/terminated reason 1"}},
      {"incoming accepted before the window: answered once, when the window is ready",
       [](CallScenarioTest &t) {
         t.CallIn(7);
         // The call to answer is the one that rang, so the engine is given 7 and the 99 passed
         // here is not used.
         t.Start(1, 0, 99);
         t.Settle();
         // The acceptance is remembered in this state until the window is ready. Without the
         // Settle before it, the state could be read too early.
         EXPECT_EQ(t.CallState(t.gsm_.call), ST_CALLSM_CALL_IN_AUTOANSWER);
         t.WindowReady();
         t.Status(CALLSTATUS_ACTIVE);
         t.Status(CALLSTATUS_ENDED, lucl_Reason_RemoteHangup);
       },
       {"callControl 4100 7 255"},
       {"call/active", "sound/unmute", "call/terminated reason 1"}},
      {"incoming accepted after the window",
       [](CallScenarioTest &t) {
         t.CallIn(7);
         t.WindowReady();
         t.Settle();
         // A ready window alone must not answer the call. Reading the lines here also empties the
         // record, so the expected list covers just what follows the page's acceptance.
         for (const std::string &line : t.media_.Take()) EXPECT_FALSE(Shown(line)) << line;
         t.Start(0, 0, 99);
         t.Status(CALLSTATUS_ACTIVE);
         t.Status(CALLSTATUS_LOCALENDED);
       },
       {"callControl 41f0 7 255"},
       {"call/active", "sound/unmute", "call/terminated reason 0"}},
      {"auto-answer",
       [](CallScenarioTest &t) {
         // No Start follows: the window becoming ready is enough to answer, and the answer is
         // without video (41f0). The call never becomes active, so the page hears of its end
         // alone.
         t.CallIn(3, MSG_GSM_CALL_IN_AUTOANSWER);
         t.WindowReady();
         t.Status(CALLSTATUS_LOCALENDED_DEADPARTY);
       },
       {"callControl 41f0 3 255"},
       {"call/terminated reason 2"}},
      {"preview ended by the page",
       [](CallScenarioTest &t) {
         t.Call(MSG_OXGUI_VIDEOPREVIEW);
         t.WindowReady();
         // The same message works as a switch: sent during a preview, it ends it.
         t.Call(MSG_OXGUI_VIDEOPREVIEW);
       },
       {"startVideoPreview", "stopVideoPreview"},
       {}},
      {"preview ended by a hang-up",
       [](CallScenarioTest &t) {
         t.Call(MSG_OXGUI_VIDEOPREVIEW);
         t.WindowReady();
         t.Call(MSG_OXGUI_CALL_HANG_UP);
       },
       {"startVideoPreview", "stopVideoPreview"},
       {}},
      {"a call start during a preview answers no call (a call from outside is refused)",
       [](CallScenarioTest &t) {
         t.Call(MSG_OXGUI_VIDEOPREVIEW);
         t.WindowReady();
         t.Start(1, 0, 4);
         t.Call(MSG_OXGUI_CALL_HANG_UP);
       },
       {"startVideoPreview", "stopVideoPreview"},
       {}},
      {"shutdown during a preview",
       [](CallScenarioTest &t) {
         t.Call(MSG_OXGUI_VIDEOPREVIEW);
         t.WindowReady();
         t.Call(MSG_OXGUI_CLOSE_REQUEST);
       },
       {"startVideoPreview", "stopVideoPreview"},
       {}},
      {"shutdown during a preview whose window is not there yet",
       [](CallScenarioTest &t) {
         t.Call(MSG_OXGUI_VIDEOPREVIEW);
         t.Call(MSG_OXGUI_CLOSE_REQUEST);
         // A repeated close must change nothing. The machine stays in the closing state until the
         // window has arrived, and one stop is expected with no start before it.
         t.Call(MSG_OXGUI_CLOSE_REQUEST);
         t.Settle();
         EXPECT_EQ(t.CallState(t.gsm_.call), ST_CALLSM_CLOSING);
         t.WindowReady();
       },
       {"stopVideoPreview"},
       {}},
      {"preview stopped while its window was on the way: the window is not given a preview",
       [](CallScenarioTest &t) {
         // In the other preview scenarios the end follows without help; here it is held back and
         // sent by the test after the window has arrived, so the window meets a preview that is
         // stopping but not yet over.
         t.media_.previewEndLater = true;
         t.Call(MSG_OXGUI_VIDEOPREVIEW);
         t.Call(MSG_OXGUI_CLOSE_REQUEST);
         t.WindowReady();
         t.Status(CALLSTATUS_ENDED);
       },
       {"stopVideoPreview"},
       {}},
      {"outgoing call hung up before the page started it: the hang-up names the reported call",
       [](CallScenarioTest &t) {
         // The page has not started the call, so the id comes with the hang-up: the engine is
         // given 6 and not the usual 5. With no id at all, as in a later scenario, it is given
         // 255.
         const int32_t reported = 6;
         t.Call(MSG_OXGUI_CALL_HANG_UP, &reported, sizeof reported);
         t.Status(CALLSTATUS_LOCALENDED);
       },
       {"callControl 4200 6 255"},
       {"call/terminated reason 0"}},
      {"end before anything was asked",
       [](CallScenarioTest &t) { t.Status(CALLSTATUS_ENDED, lucl_Reason_Busy); },
       {},
       {"call/terminated reason 3"}},
      {"end while the outgoing call's window is being built",
       [](CallScenarioTest &t) {
         t.Start(1, 0);
         t.Status(CALLSTATUS_ENDED, lucl_Reason_Rejected);
         t.Settle();
         // The call is over and there is no window yet. The one that turns up next must be
         // discarded, as the loop again demands zero live windows, and the engine must not be
         // asked to start the call.
         EXPECT_EQ(t.gui_.LiveWindows(), 0u);
         t.WindowReady();
       },
       {},
       {"call/terminated reason 8"}},
      {"end while the incoming call's window is being built",
       [](CallScenarioTest &t) {
         t.CallIn(4);
         t.Status(CALLSTATUS_ENDED, lucl_Reason_Canceled);
         t.WindowReady();
       },
       {},
       {"call/terminated reason 9"}},
      {"end after the page accepted, before the window",
       [](CallScenarioTest &t) {
         t.CallIn(4);
         // The acceptance was still waiting for the window when the call ended, so the late window
         // must not trigger an answer: no 4100 is expected.
         t.Start(1, 0);
         t.Status(CALLSTATUS_ENDED, lucl_Reason_Canceled);
         t.WindowReady();
       },
       {},
       {"call/terminated reason 9"}},
      {"end of a ringing incoming call with its window",
       [](CallScenarioTest &t) {
         t.CallIn(4);
         t.WindowReady();
         t.Status(CALLSTATUS_ENDED, lucl_Reason_Canceled);
       },
       {},
       {"call/terminated reason 9"}},
      {"hang-up before the call id is known",
       [](CallScenarioTest &t) {
         t.Call(MSG_OXGUI_CALL_HANG_UP);
         t.Status(CALLSTATUS_LOCALENDED);
       },
       {"callControl 4200 255 255"},
       {"call/terminated reason 0"}},
      {"a second end status is not reported twice",
       [](CallScenarioTest &t) {
         t.Start(0, 0);
         t.WindowReady();
         t.Status(CALLSTATUS_ENDED, lucl_Reason_RemoteHangup);
         // The first end decides the reason. Reporting this one too would add a second line with
         // reason 0 after the 1.
         t.Status(CALLSTATUS_LOCALENDED);
       },
       {"callControl 41f0 5 255"},
       {"call/terminated reason 1"}},
  };
  for (const Scenario &s : scenarios) {
    SCOPED_TRACE(s.name);
    // A scenario may have set this to 0, and the value is global, so it is restored before each
    // machine is created.
    GlobalParams.cameraCount = 1;
    callSM *sm = NewCall();
    ASSERT_NE(sm, nullptr);
    gui_.Take();
    media_.Take();
    s.steps(*this);
    Settle();
    std::vector<std::string> engine;
    for (const std::string &line : media_.Take())
      if (Shown(line)) engine.push_back(line);
    EXPECT_EQ(engine, s.engine);
    EXPECT_EQ(StatusLines(), s.statuses);
    // The ended machine is no longer registered but its object still exists, so its state is read
    // before the reap message is posted below.
    EXPECT_EQ(sm->state, ST_CALLSM_ENDED);
    EXPECT_EQ(OxboEngine_getSMPtr(SM_ID_CALLSM), nullptr);
    EXPECT_EQ(gui_.LiveWindows(), 0u);
    Post(SM_ID_GSM, calltest::kReap);
    Settle();
  }
}

TEST_F(CallScenarioTest, ActiveCallShowsTheWindowAndRegistersFrameCallbacksOnlyThen) {
  callSM *sm = NewCall();
  Start(1, 0);
  QObject *w = WindowReady();
  Settle();
  const std::string name = calltest::FakeGui::Name(w);
  std::vector<std::string> gui = gui_.Take();
  // The first layout of the window already shows it (no video yet, none needed).
  EXPECT_EQ(gui, (std::vector<std::string>{"initWindow", "connect " + name, "display " + name}));
  // The window is up but the call is not active yet, so frames must not be routed to it.
  for (const std::string &line : media_.Take()) EXPECT_EQ(line.find("videoUpdateCallBack"), std::string::npos);

  Status(CALLSTATUS_ACTIVE);
  Settle();
  EXPECT_EQ(gui_.Take(), std::vector<std::string>{"display " + name});
  // The mask leaves bits 8 to 11 out of the comparison; of the rest, exactly bits 1, 2 and 13 must
  // be set.
  EXPECT_EQ(sm->sessionFlags & 0xF0FF, 0x2006u);
  std::vector<std::string> media = media_.Take();
  EXPECT_NE(std::find(media.begin(), media.end(), "videoUpdateCallBack 5 " + name), media.end());

  // A second active status registers again and reports again, without showing again.
  StatusLines();
  Status(CALLSTATUS_ACTIVE);
  Settle();
  EXPECT_TRUE(gui_.Take().empty());
  EXPECT_EQ(StatusLines(), (std::vector<std::string>{"call/active", "sound/unmute"}));

  // The data channel is reported once, with one avatar.
  Status(CALLSTATUS_ACTIVE_WEBRTC);
  // Two different statuses announce the data channel. The second must neither repeat the report
  // nor send another avatar.
  Status(CALLSTATUS_ACTIVE_DRIVER);
  Settle();
  EXPECT_EQ(StatusLines(), std::vector<std::string>{"datachannel/undefined"});
  media = media_.Take();
  EXPECT_EQ(std::count(media.begin(), media.end(), "avatarSend"), 1);
  Status(CALLSTATUS_ENDED);
}

// A finished machine stays allocated until it is reaped or the next one is created. This test
// takes the second way and posts no reap in between.
TEST_F(CallScenarioTest, SecondMachineReplacesAFinishedOneAndDeletesIt) {
  callSM *first = NewCall();
  Status(CALLSTATUS_ENDED);
  Settle();
  // Has to be read before the next machine is created, since that deletes this one and leaves the
  // pointer dangling.
  EXPECT_EQ(first->state, ST_CALLSM_ENDED);
  EXPECT_EQ(gsm_.Kills(), 1);
  // Creating the next machine deletes the finished one (ASan sees a leak otherwise).
  callSM *second = NewCall();
  EXPECT_EQ(OxboEngine_getSMPtr(SM_ID_CALLSM), second);
  Status(CALLSTATUS_ENDED);
}

}  // namespace
