// The call machine on the real GUI link: the message engine with a fake media link, the GUI
// manager and the call window offscreen. The test's thread is the GUI thread.
#include <QApplication>
#include <QWidget>

#include "../appmachines/CallTestSupport.h"
#include "GuiTestSupport.h"
#include "app/CallGuiLink.h"
#include "gui/Callwindow.h"
#include "gui/VideoInformation.h"
#include "gui/oxGui.h"

namespace {

int CallWindowsAlive() {
  int n = 0;
  for (QWidget *w : QApplication::allWidgets())
    if (qobject_cast<Callwindow *>(w) != nullptr) ++n;
  return n;
}

class CallGuiLinkTest : public calltest::CallFixture {
 public:
  void SetUp() override {
    CallFixture::SetUp();
    manager_ = new oxGui;
    link_ = new CallGuiLink(manager_);
    SetCallGui(link_);
    CallGuiLink_InstallLayoutReader();
  }
  void TearDown() override {
    CallFixture::TearDown();
    VideoInformation::callLayoutReader = nullptr;
    delete link_;
    delete manager_;
    WaitFor([] { return CallWindowsAlive() == 0; });
  }
  // The GUI thread runs its queued work until `done`, the engine's chains settling between.
  bool Pump(const std::function<bool()> &done) {
    for (int round = 0; round < 200 && !done(); ++round) {
      WaitFor(done, 20);
      Settle();
    }
    return done();
  }

  oxGui *manager_ = nullptr;
  CallGuiLink *link_ = nullptr;
};

TEST_F(CallGuiLinkTest, ShortCallBuildsShowsFillsAndClosesTheWindow) {
  callSM *sm = NewCall();
  Start(1, 0);
  ASSERT_TRUE(Pump([&] { return manager_->callwindow() != nullptr; }));
  Callwindow *window = manager_->callwindow();
  Settle();
  EXPECT_EQ(static_cast<QObject *>(window), sm->callWindowObject);
  EXPECT_EQ(link_->emitterCount(), 1);

  Status(CALLSTATUS_ACTIVE);
  EXPECT_TRUE(Pump([&] { return window->isVisible(); }));
  // The layout reads the machine's flags: an active call has a main tile and the data
  // context carried it to the window.
  EXPECT_GT(link_->videoSize(*sm, 0).width(), 0);
  EXPECT_TRUE(Pump([&] { return window->getVideo(0) != nullptr; }));

  Status(CALLSTATUS_ENDED, lucl_Reason_RemoteHangup);
  EXPECT_TRUE(Pump([&] { return manager_->callwindow() == nullptr; }));
  Settle();
  EXPECT_EQ(sm->state, ST_CALLSM_ENDED);
  EXPECT_EQ(CallWindowsAlive(), 0);
  EXPECT_EQ(link_->emitterCount(), 0);
}

TEST_F(CallGuiLinkTest, CallEndedBeforeItsWindowArrivedClosesTheWindowWhenItDoes) {
  callSM *sm = NewCall();
  Start(1, 0);
  // The window is still queued to the GUI thread when the call ends.
  Status(CALLSTATUS_ENDED, lucl_Reason_RemoteHangup);
  EXPECT_EQ(sm->state, ST_CALLSM_CLOSING);
  // Built, then closed as soon as the machine hears of it.
  EXPECT_TRUE(Pump([&] { return manager_->callwindow() != nullptr; }));
  EXPECT_TRUE(Pump([&] { return manager_->callwindow() == nullptr; }));
  Settle();
  EXPECT_EQ(sm->state, ST_CALLSM_ENDED);
  EXPECT_EQ(CallWindowsAlive(), 0);
  EXPECT_EQ(link_->emitterCount(), 0);
}

TEST_F(CallGuiLinkTest, WithoutALayoutReaderNoTileHasGeometry) {
  callSM *sm = NewCall();
  VideoInformation::callLayoutReader = nullptr;
  EXPECT_LT(link_->videoSize(*sm, 0).width(), 0);
  CallGuiLink_InstallLayoutReader();
  sm->sessionFlags = 0x2006;  // an active two-party call
  sm->participantCount = 0;
  EXPECT_GT(link_->videoSize(*sm, 0).width(), 0);
}

}  // namespace
