// A call the server held across a warm boot keeps its media path: over UDP with a peer that
// knows restarts, the ICE agent restarts on the new address (its network-change counter
// grows, so the peer drops its old pairs); without that, a changed address ends the call.
#include <gtest/gtest.h>

#include <cstring>

#include "../session/FakeNet.h"
#include "../session/SessionFixture.h"
#include "../vuda_core/EngineFixture.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/state_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

class WarmBootIceTest : public SessionEngineTest {
 protected:
  VUDA_GetHAPCB_t ServerList() const override {
    return [](char **text, int) -> int {
      if (text) *text = strdup("<hap></hap>");
      return 0;
    };
  }
  // Registered, in an active incoming call with SRTP on, then a warm boot answered 0x26.
  void HeldCallAfterWarmBoot(uint32_t remoteCaps) {
    Bytes hello = {0x04, 0x03, 0x02, 0x01, 0xAA};
    for (int i = 0; i < 32; i++) hello.push_back(uint8_t(0x80 + i));
    for (int i = 0; i < 26; i++) hello.push_back(uint8_t('A' + i));
    Post(VUDA_REGISTERJWT);
    Post(0x0F41, hello);
    Bytes created = {7, 0xFF, 0xFF, 127, 0, 0, 2, 0x1F, 0x90};
    for (int i = 0; i < 16; ++i) created.push_back(uint8_t(i));
    for (int i = 0; i < 4; ++i) created.push_back(uint8_t(remoteCaps >> (8 * i)));
    for (char c : std::string("bob")) created.push_back(uint8_t(c));
    created.push_back(0);
    Post(0x0311, created);
    ASSERT_EQ(oxce_is_active(), 1) << "the callee set its call up";
    Post(0x0303, {7, 3});
    g_SMParam.call.srtpOn = 1;  // the state-machine thread waits for the next command
    ASSERT_EQ(VUDA_ForceNetworkError(), 0);
    Drain();
    Post(0x0F05, {0x26});
    ASSERT_TRUE(WaitUntil([] { return CmdPool_InUse() == 0; }));
  }
};

TEST_F(WarmBootIceTest, PeerThatKnowsRestartsGetsAnIceRestart) {
  HeldCallAfterWarmBoot(0x100);
  EXPECT_EQ(LogCount(mark_, "I/SM_VUDA : Warmboot : Force ice restart"), 1);
  EXPECT_EQ(oxce.networkChange, 1) << "later checks carry the new counter";
  EXPECT_EQ(oxce.iceState, ICE_STATE_CHECKING);
  EXPECT_EQ(LogCount(mark_, "I/NETWORK_VUDA : NET_SendCommandCallControl 64 255 255\n"), 0) << "the call goes on";
}

TEST_F(WarmBootIceTest, OtherPeersLoseTheCallWhenTheAddressChanged) {
  HeldCallAfterWarmBoot(0);
  EXPECT_EQ(LogCount(mark_, "I/SM_VUDA : Warmboot : local IP has changed: cancelling current call"), 1);
  EXPECT_EQ(oxce.networkChange, 0);
  EXPECT_EQ(LogCount(mark_, "I/NETWORK_VUDA : NET_SendCommandCallControl 64 255 255\n"), 1)
      << "call control 64 cancels the held call";
}

}  // namespace
