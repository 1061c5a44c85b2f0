// Two engines in a call: the caller (alice, this process) shares its synthetic desktop
// through the bridge's share callback and the share module.
// - Frames: the callee's (bob's) receive record, fed by the bridge, reports the first
//   frame (status 1) and then the next (status 4) at the desktop's size.
// - Control: bob asks for control (kind 8) and sends input with VUDA_ShareRACSend. Alice's
//   consent dialog is answered through the GUI, on this process's main thread; only an
//   allowed request lets bob's input reach alice's recording injector.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "../vuda_core/EngineFixture.h"
#include "CallHarness.h"
#include "app/GlobalParams.h"
#include "app/VudaBridge.h"
#include "gui/ShareConsentDialog.h"
#include "media/OxShare.h"
#include "platform/ScreenCapture.h"
#include "vuda/internal/datachannel_api.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using namespace std::chrono_literals;

// ---- bob: the viewer ----

std::atomic<bool> g_viewing{false}, g_granted{false};
std::thread g_control;

void Control() {
  std::this_thread::sleep_for(500ms);
  VUDA_ShareRACSend(8, 0, 0);
  for (int i = 0; i < 30 && g_viewing && !g_granted; ++i) std::this_thread::sleep_for(100ms);
  if (!g_viewing) return;
  // Input goes out whether or not control was granted: the sharer must drop it unless it was.
  const int commands[][3] = {{0, 500, 500}, {11, 500, 500}, {0, 250, 500}, {13, 65416, 0}, {6, 0, 0x0241}, {7, 0, 0x0241}};
  for (const auto &c : commands) VUDA_ShareRACSend(c[0], c[1], c[2]);
}

int ViewerShareCB(int code, int param) {
  if (code == SHARE_START && param == RECV && !g_viewing.exchange(true)) g_control = std::thread(Control);
  if (VUDA_IsShareRAC(code) && (code & 0xFF) == 24) g_granted = true;
  return 0;
}

// ---- alice: the sharer, through the bridge ----

void SetUp(callharness::Side side) {
  if (side == callharness::Side::Callee) {
    VUDA_InitMedia(NoMedia, NoMedia, ViewerShareCB, CountAttach);
    return;
  }
  GlobalParams.shareFps[0] = 5;
  GlobalParams.shareFps[1] = 15;
  platform::ScreenBackends::useSynthetic();
  Bridge_SetShareOps(&Bridge_OxShareOps());
  ShareHandle = OxShare_InitShare();
  ShareConsent_Install();
  VUDA_InitMedia(NoMedia, NoMedia, ShareCB, CountAttach);
}

void TearDown(callharness::Side side) {
  if (side == callharness::Side::Callee) {
    g_viewing = false;
    if (g_control.joinable()) g_control.join();
    return;
  }
  OxShare_StopShare(ShareHandle);
  OxShare_CloseShare(ShareHandle);
  ShareHandle = 15;
  OxShare_SetConsentAsker(nullptr);
}

// Alice: the injected events, ";"-separated. Bob: "granted" or "refused".
std::string Probe(callharness::Side side) {
  if (side == callharness::Side::Callee) return g_granted ? "granted" : "refused";
  std::string out;
  const auto recorder = std::dynamic_pointer_cast<platform::RecordingInjector>(platform::ScreenBackends::injector());
  if (recorder != nullptr)
    for (const platform::InputEvent &e : recorder->events()) out += platform::ToString(e) + ";";
  return out;
}

const bool kScenario = callharness::RegisterScenario("ShareControl", callharness::Scenario{SetUp, Probe, TearDown});

// ---- Frames: bob receives through the bridge into his share record ----

void SetUpFrames(callharness::Side side) {
  if (side == callharness::Side::Caller) return SetUp(side);
  static uint8_t *pool = static_cast<uint8_t *>(std::malloc(OXSHARE_POOL_BYTES));
  OxShare_SetFBPool(pool);
  Bridge_SetShareOps(&Bridge_OxShareOps());
  ShareHandle = OxShare_InitShare();
  OxShare_SetUpdateCallBack(ShareHandle, [](int) {});
  VUDA_InitMedia(NoMedia, NoMedia, ShareCB, CountAttach);
}

void TearDownFrames(callharness::Side side) {
  OxShare_SetUpdateCallBack(ShareHandle, nullptr);
  OxShare_StopShare(ShareHandle);
  OxShare_CloseShare(ShareHandle);
  ShareHandle = 15;
  if (side == callharness::Side::Caller) OxShare_SetConsentAsker(nullptr);
}

// Bob, as the viewer queries: the first two frame statuses with their source size
// ("1 1920x1080 4 1920x1080"), waiting up to 5 s for each.
std::string ProbeFrames(callharness::Side side) {
  if (side == callharness::Side::Caller) return "";
  std::string out;
  for (int n = 0; n < 2; ++n) {
    int status = 0, sw = 0, sh = 0, w = 0, h = 0;
    uint8_t *pixels = nullptr;
    for (int i = 0; i < 500 && status == 0; ++i) {
      status = OxShare_GetFrameStatus(ShareHandle, &sw, &sh, &pixels, &w, &h);
      if (status == 0) std::this_thread::sleep_for(10ms);
    }
    out += (out.empty() ? "" : " ") + std::to_string(status) + " " + std::to_string(sw) + "x" + std::to_string(sh);
    OxShare_ClearFrameStatus(ShareHandle, pixels);
  }
  return out;
}

const bool kFrames =
    callharness::RegisterScenario("ShareFrames", callharness::Scenario{SetUpFrames, ProbeFrames, TearDownFrames});

TEST(ShareControlCall, ReceiveRecordReportsFirstThenNextFrame) {
  callharness::CallOptions o;
  o.relayOn = true;
  o.holdMs = 2000;
  o.onMediaUp = [](localservice::LocalService &) { VUDA_CallControl(0x4C00, g_SMParam.call.callId, 0); };
  const callharness::CallResult r = callharness::RunCall("ShareFrames", o);
  ASSERT_TRUE(r.mediaUp) << r.failure;
  EXPECT_EQ(r.callee.probe, "1 1920x1080 4 1920x1080");
  EXPECT_TRUE(r.calleeExitedCleanly);
}

enum class Answer { Allow, Deny, Never };

// Runs the call on a thread of its own while this (main) thread runs the GUI and answers
// each consent dialog as told.
callharness::CallResult RunWithConsent(Answer answer, int *dialogs) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "plv_share_control_call_test";
  char *argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ShareConsent_SetTimeout(1500ms);
  callharness::CallOptions o;
  o.relayOn = true;
  o.holdMs = 7000;
  o.onMediaUp = [](localservice::LocalService &) { VUDA_CallControl(0x4C00, g_SMParam.call.callId, 0); };
  std::atomic<bool> done{false};
  callharness::CallResult result;
  std::thread call([&] {
    result = callharness::RunCall("ShareControl", o);
    done = true;
  });
  QWidget *seen = nullptr;
  while (!done) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QWidget *dialog = ShareConsent_OpenDialog();
    if (dialog == nullptr || dialog == seen || !dialog->isVisible()) continue;
    seen = dialog;
    ++*dialogs;
    if (answer == Answer::Allow) dialog->findChild<QAbstractButton *>("allow")->click();
    if (answer == Answer::Deny) dialog->findChild<QAbstractButton *>("deny")->click();
  }
  call.join();
  return result;
}

TEST(ShareControlCall, AllowedControlReachesTheSharersInjector) {
  int dialogs = 0;
  const callharness::CallResult r = RunWithConsent(Answer::Allow, &dialogs);
  ASSERT_TRUE(r.mediaUp) << r.failure;
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(r.callee.probe, "granted");
  // 1920 x 1080 synthetic display: thousandths to points; -120 is one line back; y 0x0241
  // is Shift + A.
  EXPECT_EQ(r.caller.probe,
            "move 960,540;left down 960,540;left up 480,540;wheel -1;key 30 down mods 1;key 30 up mods 1;");
  EXPECT_TRUE(r.calleeExitedCleanly);
}

TEST(ShareControlCall, DeniedControlInjectsNothing) {
  int dialogs = 0;
  const callharness::CallResult r = RunWithConsent(Answer::Deny, &dialogs);
  ASSERT_TRUE(r.mediaUp) << r.failure;
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(r.callee.probe, "refused");
  EXPECT_EQ(r.caller.probe, "");
}

TEST(ShareControlCall, UnansweredControlInjectsNothing) {
  int dialogs = 0;
  const callharness::CallResult r = RunWithConsent(Answer::Never, &dialogs);
  ASSERT_TRUE(r.mediaUp) << r.failure;
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(r.callee.probe, "refused");
  EXPECT_EQ(r.caller.probe, "");
}

}  // namespace
