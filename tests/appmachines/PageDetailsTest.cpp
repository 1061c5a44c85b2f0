// What the page tells about itself and its user reaches the engine's connection record and
// our own avatar: the page's commands through the real LuclSM, then the bridge's connection
// set-up and a call machine made by the page.
#include "media/OxMediaCamera.h"  // before Qt's headers, which take the word "slots"
#include "CallTestSupport.h"
#include "../control/LuclSMTestSupport.h"
#include "app/VudaBridge.h"
#include "vuda/internal/vuda_params.h"

namespace {

// Records the names the own avatar (-1) is built with.
class AvatarGui : public calltest::FakeGui {
 public:
  bool hasOwnAvatar() override { return false; }
  void buildAvatar(int index, const unsigned char *, int, const char *name, uint8_t, uint8_t, uint8_t) override {
    if (index != -1) return;
    std::lock_guard<std::mutex> g(mutex_);
    names_.push_back(name != nullptr ? name : "(none)");
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> g(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

class PageDetails : public lucltest::LuclSMFixture {
 protected:
  void SetUp() override {
    GlobalParams_Clear();
    VUDA_ParamsResetForTest();
    SetCallGui(&gui_);
    SetCallMedia(&media_);
    services_.createCallSM = callSM_Create;
    LuclSMFixture::SetUp();
  }
  void TearDown() override {
    LuclSMFixture::TearDown();
    // The call machine the page made (the recording one was unregistered).
    if (SM *made = OxboEngine_getSMPtr(SM_ID_CALLSM)) delete made;
    OxboEngine_RegisterSM(SM_ID_CALLSM, nullptr);
    SetCallGui(nullptr);
    SetCallMedia(nullptr);
    VUDA_ParamsResetForTest();
    GlobalParams_Clear();
  }
  AvatarGui gui_;
  calltest::FakeMedia media_;
};

TEST_F(PageDetails, ReachTheConnectionRecordAndTheOwnAvatar) {
  ToNotConnected();
  Command("<set version='7.1.0'/>");
  Command("<set urlreferer='https://care.example/visit/42?key=s3cret#top'/>");
  Command("<set ua='Mozilla/5.0 (X11; Linux x86_64) Test/1.0'/>");
  Command("<connect hap='k1' jwt='a.b.c'/>");
  PostMsg(MSG_MONITOR_CONNECTED);
  ASSERT_EQ(Next(), "<readyforauthentication/>");
  Command("<set displayname='Ann Lee'/>");
  ASSERT_EQ(Next(), "<set displayname='Ann Lee'/>");
  Drain();

  // The next connection set-up (ConnectSM's, on this same engine thread in the program).
  vuda_initconnection();
  EXPECT_STREQ(VudaParams.jsDetails[0], "7.1.0");
  EXPECT_STREQ(VudaParams.jsDetails[1], "Mozilla/5.0 (X11; Linux x86_64) Test/1.0");
  EXPECT_STREQ(VudaParams.bundleId, "https://care.example/visit/42");

  // A call machine the page makes names our avatar.
  OxboEngine_RegisterSM(SM_ID_CALLSM, nullptr);
  Command("<videopreview/>");
  Drain();
  ASSERT_NE(OxboEngine_getSMPtr(SM_ID_CALLSM), nullptr);
  EXPECT_EQ(gui_.Names(), std::vector<std::string>{"Ann Lee"});
}

}  // namespace
