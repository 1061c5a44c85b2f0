// The engine's own frames and texts to the peer, read off the SCTP packets that leave the
// call's channel: the remote stop request, share capabilities, video restart requests,
// network events of the video and audio services, and call-window annotations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SctpPair.h"
#include "app/GlobalParams.h"
#include "gui/AnnotationText.h"
#include "media/OxMediaVideo.h"
#include "vuda/codec/audio_service.h"
#include "vuda/codec/share_service.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/sm_callparams.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_audio_api.h"

namespace {

class SenderTest : public SctpPairTest {
 protected:
  void SetUp() override {
    SctpPairTest::SetUp();
    g_SMParam.call = {};
    g_SMParam.shareRequest = 0;
    a.capture = b.capture = &captured;
  }
  void TearDown() override {
    g_SMParam.call = {};
    g_SMParam.shareRequest = 0;
    SctpPairTest::TearDown();
  }
  void ConnectQuiet() {
    Connect();
    Deliver();
    captured.clear();
    Clear();
  }
  // What the call's channel sent since the last look.
  std::vector<WireMessage> Sent() {
    Deliver();
    auto out = MessagesFrom(captured, a.index);
    captured.clear();
    return out;
  }
  static WireMessage Frame(Bytes bytes) { return {OXSCTP_PPID_BINARY, std::move(bytes)}; }
};

// Share start while the peer shares asks it to stop and remembers the request for later.
TEST_F(SenderTest, ShareStartWhileReceivingAsksThePeerToStop) {
  g_SMParam.call.shareState = SHARESTATE_RECEIVING;
  g_SMParam.shareRequest = 0x05;
  EXPECT_EQ(VUDA_CallControl(0x4C00, 1, 0x0D), -1);  // the channel is not up: nothing left
  EXPECT_EQ(g_SMParam.shareRequest, 0x05);
  ConnectQuiet();
  struct {
    const char *name;
    int shareState;
    int result;
    int request;  // share request byte afterwards
    std::vector<WireMessage> sent;
  } cases[] = {
      {"receiving", SHARESTATE_RECEIVING, 0, 0x8D, {Frame({'#', 0x20, 's'})}},
      {"already sending", SHARESTATE_SENDING, -1, 0x05, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_SMParam.call.shareState = c.shareState;
    g_SMParam.shareRequest = 0x05;
    EXPECT_EQ(VUDA_CallControl(0x4C00, 1, 0x0D), c.result);
    EXPECT_EQ(g_SMParam.shareRequest, c.request);
    EXPECT_EQ(Sent(), c.sent);
  }
  ASSERT_TRUE(RunUntil([&] { return !Of(b.ch, COMMAND, VUDA_SHAREREMOTESTOP).empty(); }, 200));
}

// Starting to send a share tells the peer our share-control byte; receiving one tells nothing.
TEST_F(SenderTest, ShareStartSendsCapabilitiesOnlyWhenSending) {
  ConnectQuiet();
  SHARE_Init();  // a start the share service refuses reports nothing
  struct {
    uint8_t direction;
    uint8_t ownIndex;
    int request;
    std::vector<WireMessage> sent;
  } cases[] = {
      {1, 0, 0x0D, {Frame({'#', 0x00, 'P', 0x0D})}},
      {2, 3, 0x8C, {Frame({'#', 0x30, 'P', 0x8C})}},
      {0, 3, 0x0D, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.direction));
    g_SMParam.call.ownIndex = c.ownIndex;
    g_SMParam.shareRequest = c.request;
    CommandSlot slot{};
    slot.body[0] = c.direction;
    EXPECT_EQ(SMSDK_sharestart(&g_SMParam, &slot), 0);
    EXPECT_EQ(Sent(), c.sent);
  }
  SHARE_Close();
  auto caps = Of(b.ch, SHARE, SHARE_REMOTECAPS);
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].value1, 0x0D);
}

// Key-frame requests of a WebRTC call: from the third one that actually leaves, each also
// asks the peer to restart its video. Requests closer than 700 ms do not leave.
TEST_F(SenderTest, ThirdAndLaterKeyFrameRequestsAskForAVideoRestart) {
  ConnectQuiet();
  const Bytes restart{'#', 0x00, 'K'};
  struct {
    const char *name;
    uint8_t webrtc;
    uint32_t spacingMs;
    int requests;
    size_t restarts;
  } cases[] = {
      {"two", 1, 700, 2, 0},          {"three", 1, 700, 3, 1},          {"five", 1, 700, 5, 3},
      {"not WebRTC", 0, 700, 5, 0},   {"too close", 1, 300, 8, 1},      {"long outage", 1, 700, 300, 298},
  };
  VID_SetHooks(nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(VID_Init(), 0);  // a fresh count
    g_SMParam.call.webrtcPeer = c.webrtc;
    std::vector<WireMessage> sent;
    for (int i = 0; i < c.requests; ++i) {
      VID_RequestKF();
      EngineClock_AdvanceMs(c.spacingMs);
      for (auto &m : Sent()) sent.push_back(std::move(m));
    }
    EXPECT_EQ(sent.size(), c.restarts);
    for (const auto &m : sent) EXPECT_EQ(m, Frame(restart));
  }
  VID_Close();
}

// Network events of the video service go to the peer with our participant index.
TEST_F(SenderTest, VideoNetworkEventsReachThePeer) {
  ConnectQuiet();
  ASSERT_EQ(VID_Init(), 0);
  VID_SetHooks(nullptr);
  struct {
    uint8_t ownIndex;
    int value;
    Bytes frame;
  } cases[] = {
      {0, 0x110, {'#', 0x00, 'N', 0x10, 0x01}},
      {2, 0x050, {'#', 0x20, 'N', 0x50, 0x00}},
      {15, 0x100, {'#', 0xF0, 'N', 0x00, 0x01}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    Clear();
    g_SMParam.call.ownIndex = c.ownIndex;
    VID_PostNetworkEvent(c.value);
    EXPECT_EQ(Sent(), std::vector<WireMessage>{Frame(c.frame)});
    ASSERT_TRUE(RunUntil([&] { return !Of(b.ch, CALL, CALL_REMOTE_NETWORK_EVENTS).empty(); }, 200));
    EXPECT_EQ(Of(b.ch, CALL, CALL_REMOTE_NETWORK_EVENTS)[0].value2, c.ownIndex << 16 | c.value);
  }
  VID_Close();
}

// The audio service reports lost audio after 49 silent frames and its return when packets
// come again, both through the video service's network event.
TEST_F(SenderTest, AudioLostAndBackReachThePeer) {
  ConnectQuiet();
  ASSERT_EQ(VID_Init(), 0);
  VID_SetHooks(nullptr);
  AudioEngine_Attach();
  ASSERT_EQ(AU_SetupCodec(48000, 1, 20), 0);
  ASSERT_EQ(AU_Start(), 0);
  int16_t pcm[4 * 960];
  for (int i = 0; i < 48; ++i) AU_GetNextDecodedFrame(pcm);
  EXPECT_TRUE(Sent().empty());
  AU_GetNextDecodedFrame(pcm);
  EXPECT_EQ(Sent(), std::vector<WireMessage>{Frame({'#', 0x00, 'N', 0x80, 0x01})});
  for (int i = 0; i < 60; ++i) AU_GetNextDecodedFrame(pcm);
  EXPECT_TRUE(Sent().empty());  // once per outage
  AU_RTPPktReceived();
  EXPECT_EQ(Sent(), std::vector<WireMessage>{Frame({'#', 0x00, 'N', 0x80, 0x00})});
  AU_Stop();
  AU_Close();
  VID_Close();
}

// Annotations drawn on the call window go as in-band texts, only to a peer that takes them.
TEST_F(SenderTest, CallWindowAnnotationsGoAsTexts) {
  ConnectQuiet();
  struct {
    const char *name;
    uint8_t annotationFlags;
    int srtp;
    int result;
    const char *text;  // null: nothing sent
  } cases[] = {
      {"peer takes them", 0x02, 1, 0, "@20P512_300"},
      {"peer does not", 0x05, 1, 0, nullptr},
      {"no SRTP", 0x02, 0, -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GlobalParams.annotationFlags = c.annotationFlags;
    GlobalParams.ownParticipantIndex = 2;
    g_SMParam.call.srtpOn = c.srtp;
    annotations_t rec{};
    rec.source = ANNOTATION_SOURCE_OWN;
    rec.flags = ANNOTATION_POSITION;
    rec.x = 512;
    rec.y = 300;
    EXPECT_EQ(OxMediaVideo_SendAnnotations(&rec), c.result);
    std::vector<WireMessage> want;
    if (c.text) want.push_back({OXSCTP_PPID_STRING, Bytes(c.text, c.text + std::strlen(c.text))});
    EXPECT_EQ(Sent(), want);
  }
  EXPECT_EQ(OxMediaVideo_SendAnnotations(nullptr), -1);
  GlobalParams.annotationFlags = 0;
  GlobalParams.ownParticipantIndex = 0;
}

}  // namespace
