// The call media parameter handlers on a running engine over the fake network: stream
// descriptors from the call and RTX parameters, SRTP sessions from the DTLS key blocks (and
// only once), data channel ready once, the peer's fingerprint after the end of candidates,
// full restart, and the media callbacks of the start and stop commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "../session/SessionFixture.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/network.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/oxce_engine.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/srtp_session.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex g_mediaMu;
std::vector<std::pair<int, int>> g_media;  // (code, param) of the audio, video and share callbacks

int RecordMedia(int code, int param) {
  std::lock_guard<std::mutex> l(g_mediaMu);
  g_media.emplace_back(code, param);
  return 0;
}

std::vector<std::pair<int, int>> TakeMedia() {
  std::lock_guard<std::mutex> l(g_mediaMu);
  return std::exchange(g_media, {});
}

void Le32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// 0x0141 body: flag, SSRCs ain aou vin vou sin sou, payload types, CNAME at 88, length at 104,
// REMB sender at 105.
Bytes CallParams(uint8_t webrtc, const char *cname, uint8_t cnameLen) {
  Bytes b(109, 0);
  b[0] = webrtc;
  const uint32_t ssrcs[6] = {0x11111111, 0x22222222, 0x33333333, 5, 0x55555555, 0x66666666};
  for (int i = 0; i < 6; ++i) Le32(b, 1 + 4 * i, ssrcs[i]);
  b[25] = 111;
  b[26] = 96;
  b[27] = 97;
  std::memcpy(b.data() + 88, cname, std::min<size_t>(std::strlen(cname), 16));
  b[104] = cnameLen;
  Le32(b, 105, 0x77777777);
  return b;
}

Bytes KeyBlocks(uint8_t remoteFill, uint8_t localFill) {
  Bytes b(90, 0);
  std::memset(b.data() + 30, remoteFill, 30);
  std::memset(b.data() + 60, localFill, 30);
  return b;
}

class CallParamsTest : public SessionEngineTest {
 protected:
  void SetUp() override {
    SessionEngineTest::SetUp();
    TakeMedia();
    g_MUCLS.audioCB = RecordMedia;
    g_MUCLS.videoCB = RecordMedia;
    g_MUCLS.shareCB = RecordMedia;
    // The media record outlives the engine: each test starts without SRTP.
    NET_SetSrtpOn(0);
    for (int i = 0; i < SD_COUNT; ++i) NET_SetStreamKeys(i, nullptr, 0, 0);
  }
  StreamDescriptor &Sd(int i) { return NETMedia_Default()->streams[i]; }
  SrtpSession *Session(int i) {
    SrtpSession *s = SrtpSlot_Acquire(&Sd(i).srtp);
    SrtpSession_Unref(s);  // the slot keeps its own reference
    return s;
  }
  int CallStatuses(int value) {
    int n = 0;
    for (const RecordedEvent &e : g_recorder.events()) n += e.code == CALL_STATUS && e.v2 == value;
    return n;
  }
  // A call in progress: the media handlers act only for one.
  void InCall() {
    SM_LockCall();
    g_SMParam.call.flags = CALLFLAG_EXISTS | CALLFLAG_ACTIVE;
    SM_UnlockCall();
  }
  // Waits until the call callback thread has delivered every status posted before: it
  // delivers in order, so a marker of our own comes after them.
  void SettleCallThread() {
    static int marker = 0x7E00;
    const int m = ++marker;
    CommandSlot *slot = SM_GetNextAvailableCmd();
    CmdSlot_SetEvent(slot, CALL_STATUS, -1, m, nullptr);
    ASSERT_EQ(CB_Post(&g_MUCLS.call, slot), 0);
    ASSERT_TRUE(WaitUntil([&] { return CallStatuses(m) == 1; }));
  }
};

TEST_F(CallParamsTest, CallParametersFillTheDescriptors) {
  g_SMParam.call.remoteCaps = 0x105;
  Post(0x0141, CallParams(1, "cname-of-sixteen", 16));
  // SSRC 5 (bytes 05 00 00 00): passive layer 6, retransmission 7.
  EXPECT_EQ(Sd(SD_VIDEO_OUT).ssrc, 5u);
  EXPECT_EQ(Sd(SD_VIDEO_OUT).ssrc2, 6u);
  EXPECT_EQ(Sd(SD_VIDEO_OUT).ssrc3, 7u);
  EXPECT_EQ(Sd(SD_VIDEO_IN).ssrc2, 0x33333334u);
  EXPECT_EQ(Sd(SD_SHARE_OUT).ssrc3, 0x66666668u);
  EXPECT_EQ(Sd(SD_AUDIO_IN).lastRemoteSsrc, 0x11111111u);
  EXPECT_EQ(Sd(SD_AUDIO_OUT).payloadType, 111);
  EXPECT_EQ(Sd(SD_VIDEO_IN).payloadType, 96);
  EXPECT_EQ(Sd(SD_SHARE_OUT).payloadType, 97);
  EXPECT_EQ(Sd(SD_DC_OUT).ssrc, 0u);
  EXPECT_EQ(NETMedia_Default()->rembSenderSsrc, 0x77777777u);
  EXPECT_EQ(NETMedia_Default()->webrtcCall, 1);
  EXPECT_STREQ(NETMedia_Default()->cname[MEDIUM_VIDEO_RTX], "cname-of-sixteen");
}

TEST_F(CallParamsTest, HeaderExtensionsFollowRemoteCapsAndTheWebrtcFlag) {
  struct Case {
    const char *name;
    uint32_t caps;
    uint8_t webrtc;
    uint8_t videoIn, videoOut, shareIn, shareOut;
    int videoExtLen;
  } cases[] = {
      {"caps 0x105, WebRTC", 0x105, 1, 5, 0x52, 5, 0x52, 8},
      {"caps 0x105, no WebRTC: share without", 0x105, 0, 5, 0x52, 0, 0, 8},
      {"caps 0: no extension at all", 0, 1, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_SMParam.call.remoteCaps = c.caps;
    Post(0x0141, CallParams(c.webrtc, "x", 1));
    EXPECT_EQ(Sd(SD_VIDEO_IN).extWord, c.videoIn);
    EXPECT_EQ(Sd(SD_VIDEO_OUT).extWord, c.videoOut);
    EXPECT_EQ(Sd(SD_SHARE_IN).extWord, c.shareIn);
    EXPECT_EQ(Sd(SD_SHARE_OUT).extWord, c.shareOut);
    EXPECT_EQ(NET_VideoExtensionLen(), c.videoExtLen);
  }
}

// The length byte comes from the service: a value past the 16-byte field reads no further.
TEST_F(CallParamsTest, CnameLengthIsClampedToTheField) {
  struct Case {
    uint8_t length;
    const char *expect;
  } cases[] = {{0, ""}, {3, "abc"}, {16, "abcdefghijklmnop"}, {17, "abcdefghijklmnop"}, {255, "abcdefghijklmnop"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    Bytes b = CallParams(1, "abcdefghijklmnop", c.length);
    b[104 + 0] = c.length;
    Post(0x0141, b);
    for (int m = MEDIUM_AUDIO; m <= MEDIUM_VIDEO_RTX; ++m) EXPECT_STREQ(NETMedia_Default()->cname[m], c.expect);
  }
}

TEST_F(CallParamsTest, RtxParametersCompleteTheDescriptors) {
  Post(0x0141, CallParams(1, "x", 1));
  const int threshold = NETMedia_Default()->nrkfThreshold;
  Bytes rtx(9, 0);
  Le32(rtx, 4, 0x0BADCAFE);
  rtx[8] = 98;
  Post(0x0142, rtx);  // no video RTX SSRC: the key-frame threshold stays
  EXPECT_EQ(NETMedia_Default()->nrkfThreshold, threshold);
  Le32(rtx, 0, 0x12345678);
  Post(0x0142, rtx);
  EXPECT_EQ(Sd(SD_VIDEO_IN).ssrc3, 0x12345678u);
  EXPECT_EQ(Sd(SD_SHARE_IN).ssrc3, 0x0BADCAFEu);
  EXPECT_EQ(Sd(SD_VIDEO_OUT).rtxPayloadType, 98);
  EXPECT_EQ(Sd(SD_SHARE_OUT).rtxPayloadType, 98);
  EXPECT_EQ(Sd(SD_VIDEO_OUT).ssrc3, 7u);  // our own retransmission SSRC stays
  EXPECT_EQ(NETMedia_Default()->nrkfThreshold, 32);
}

// The first key block unprotects what the peer sends, the second protects ours: a packet
// protected by our audio session opens with a session the peer makes from that block.
TEST_F(CallParamsTest, SrtpSessionsComeFromTheKeyBlocksOnce) {
  InCall();
  Post(0x0141, CallParams(1, "x", 1));
  Post(0x3008, KeyBlocks(0xAA, 0xBB));
  ASSERT_EQ(std::atomic_ref<int>(NETMedia_Default()->srtpOn).load(), 1);
  EXPECT_EQ(fakenet::g.mediaFlowing, 1);
  for (int i = 0; i < SD_COUNT; ++i) EXPECT_NE(Session(i), nullptr) << i;
  for (int i : {SD_VIDEO_IN, SD_SHARE_IN, SD_DC_IN}) EXPECT_EQ(Session(i), Session(SD_AUDIO_IN)) << i;
  EXPECT_NE(Session(SD_AUDIO_OUT), Session(SD_VIDEO_OUT));

  const Bytes ours(30, 0xBB), theirs(30, 0xAA);
  auto roundTrip = [](SrtpSession *sender, SrtpSession *receiver) {
    uint8_t pkt[12 + 20 + kSrtpTrailerRoom] = {0x80, 111, 0, 1, 0, 0, 0, 1, 0x22, 0x22, 0x22, 0x22};
    int len = 32;
    if (SrtpSession_Protect(sender, pkt, &len) != 0) return false;
    return SrtpSession_Unprotect(receiver, pkt, &len) == 0 && len == 32;
  };
  SrtpSession *peerIn = SrtpSession_Create(ours.data(), 30, SRTP_PROFILE_AES128_CM_SHA1_80, 0);
  SrtpSession *peerOut = SrtpSession_Create(theirs.data(), 30, SRTP_PROFILE_AES128_CM_SHA1_80, 1);
  EXPECT_TRUE(roundTrip(Session(SD_AUDIO_OUT), peerIn));
  EXPECT_TRUE(roundTrip(peerOut, Session(SD_AUDIO_IN)));
  SrtpSession_Unref(peerIn);
  SrtpSession_Unref(peerOut);

  // A second hand-over during the call changes nothing.
  SrtpSession *before[SD_COUNT];
  for (int i = 0; i < SD_COUNT; ++i) before[i] = Session(i);
  Post(0x3008, KeyBlocks(0x01, 0x02));
  for (int i = 0; i < SD_COUNT; ++i) EXPECT_EQ(Session(i), before[i]) << i;
}

// Once per call: a full restart opens a new data channel, not a new call.
TEST_F(CallParamsTest, DataChannelReadyPostsOnce) {
  struct Case {
    uint8_t webrtc;
    int status;
  } cases[] = {{1, CALLSTATUS_ACTIVE_WEBRTC}, {0, CALLSTATUS_ACTIVE_DRIVER}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    g_recorder.clear();
    g_SMParam.call.dcReady = 0;
    InCall();
    Post(0x0141, CallParams(c.webrtc, "x", 1));
    Post(VUDA_DATACHANNELREADY);
    Post(0x0321, Bytes(74, 0));
    Post(VUDA_DATACHANNELREADY);
    SettleCallThread();
    EXPECT_EQ(CallStatuses(c.status), 1);
  }
}

// The end of a call takes its media state with it: every SRTP session and key block, SRTP
// off, the key-frame threshold back to 0 and no media destination (a tunnelled call's
// leaves the signalling socket to Nagle and later disconnections to a showtime request).
// Also when a set-up failed part way and left sessions without switching SRTP on.
TEST_F(CallParamsTest, CallEndTakesItsKeysThresholdAndDestination) {
  struct Case {
    const char *name;
    bool srtpOn;
  } cases[] = {{"SRTP on", true}, {"sessions left by a set-up that failed", false}};
  sockaddr_storage relay{};
  auto *in = reinterpret_cast<sockaddr_in *>(&relay);
  in->sin_family = AF_INET;
  in->sin_port = htons(443);
  in->sin_addr.s_addr = htonl(0x7F000001);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SM_LockCall();
    g_SMParam.call.flags = CALLFLAG_EXISTS | CALLFLAG_ACTIVE;
    SM_UnlockCall();
    Post(0x0141, CallParams(1, "x", 1));
    if (c.srtpOn) {
      Post(0x3008, KeyBlocks(0xAA, 0xBB));
      ASSERT_EQ(std::atomic_ref<int>(NETMedia_Default()->srtpOn).load(), 1);
    } else {
      const Bytes key(30, 0xCC);
      ASSERT_EQ(NET_SetStreamKeys(SD_AUDIO_IN, key.data(), 30, SRTP_PROFILE_AES128_CM_SHA1_80), 0);
    }
    std::memset(oxce.localKeys, 0xBB, sizeof oxce.localKeys);  // as DTLS exported them
    std::memset(oxce.remoteKeys, 0xAA, sizeof oxce.remoteKeys);
    Bytes rtx(9, 0);
    Le32(rtx, 0, 0x12345678);
    Post(0x0142, rtx);
    ASSERT_EQ(NETMedia_Default()->nrkfThreshold, 32);
    NET_SetMediaDestination(MEDIADEST_TUNNEL, &relay, nullptr);

    Post(0x0303, {0, 4, 1});  // the service ends the call
    ASSERT_EQ(g_SMParam.call.flags, 0u);
    EXPECT_EQ(std::atomic_ref<int>(NETMedia_Default()->srtpOn).load(), 0);
    for (int i = 0; i < SD_COUNT; ++i) EXPECT_EQ(Session(i), nullptr) << i;
    EXPECT_EQ(oxce.localKeys[0] | oxce.localKeys[29] | oxce.remoteKeys[0] | oxce.remoteKeys[29], 0);
    EXPECT_EQ(NETMedia_Default()->nrkfThreshold, 0);
    EXPECT_EQ(NET_GetMediaDestination(), MEDIADEST_UDP);
    sockaddr_storage left{};
    EXPECT_EQ(NET_GetMediaAddress(&left), 0);
  }
}

// The key blocks and the data channel's readiness come from the network thread: handed over
// as the call ends, they are handled after its reset. They belong to no call then, and the
// next call gets its own keys and its own ACTIVE status.
TEST_F(CallParamsTest, MediaReadinessHandedOverAsTheCallEndsStaysWithIt) {
  InCall();
  Post(0x0141, CallParams(1, "x", 1));
  Post(0x0303, {0, 4, 1});  // the service ends the call before the handshake's end is handled
  Post(0x3008, KeyBlocks(0xAA, 0xBB));
  Post(VUDA_DATACHANNELREADY);
  EXPECT_EQ(std::atomic_ref<int>(NETMedia_Default()->srtpOn).load(), 0);
  EXPECT_EQ(g_SMParam.call.srtpOn, 0);
  for (int i = 0; i < SD_COUNT; ++i) EXPECT_EQ(Session(i), nullptr) << i;
  SettleCallThread();
  EXPECT_EQ(CallStatuses(CALLSTATUS_ACTIVE_WEBRTC) + CallStatuses(CALLSTATUS_ACTIVE_DRIVER), 0);

  // The next call: its own keys protect, its data channel is announced.
  InCall();
  Post(0x0141, CallParams(1, "x", 1));
  Post(0x3008, KeyBlocks(0x01, 0x02));
  Post(VUDA_DATACHANNELREADY);
  ASSERT_NE(Session(SD_AUDIO_OUT), nullptr);
  const Bytes ours(30, 0x02);
  SrtpSession *peerIn = SrtpSession_Create(ours.data(), 30, SRTP_PROFILE_AES128_CM_SHA1_80, 0);
  uint8_t pkt[12 + 20 + kSrtpTrailerRoom] = {0x80, 111, 0, 1, 0, 0, 0, 1, 0x22, 0x22, 0x22, 0x22};
  int len = 32;
  ASSERT_EQ(SrtpSession_Protect(Session(SD_AUDIO_OUT), pkt, &len), 0);
  EXPECT_EQ(SrtpSession_Unprotect(peerIn, pkt, &len), 0) << "protected with the ended call's keys";
  SrtpSession_Unref(peerIn);
  SettleCallThread();
  EXPECT_EQ(CallStatuses(CALLSTATUS_ACTIVE_WEBRTC), 1);
}

// The engine's exit frees the ICE agent's DTLS context with its certificate and key; the
// next start initialises the agent afresh: a cleared record and a certificate of its own.
TEST_F(CallParamsTest, EngineExitEndsTheIceAgentAndTheNextStartMakesItAgain) {
  ASSERT_EQ(oxce_init(), 0);  // as at the first server selection
  const std::string first = OXCE_LocalFingerprint();
  ASSERT_FALSE(first.empty());
  oxce.remoteNetworkChange = 3;  // left by a call of this life
  ASSERT_EQ(VUDA_CloseMedia(), 0);
  ASSERT_EQ(VUDA_Destroy(), 0);
  EXPECT_EQ(LogCount(mark_, "I/VUDA_VUDA : oxce_deinit\n"), 1);

  const uint64_t mark = LogMark();
  ASSERT_EQ(oxce_init(), 0);
  EXPECT_EQ(LogCount(mark, "I/VUDA_VUDA : oxce_init\n"), 1);
  EXPECT_EQ(oxce.remoteNetworkChange, 0);
  EXPECT_FALSE(std::string(OXCE_LocalFingerprint()).empty());
  EXPECT_NE(OXCE_LocalFingerprint(), first);
  oxce_deinit();
}

// A fingerprint after the 73 specified bytes binds the peer; a shorter record is accepted
// with a log line; a text that is no fingerprint is refused (nothing matches it then).
TEST_F(CallParamsTest, EndOfCandidatesTakesThePeersFingerprint) {
  const char *kNone = "I/SM_VUDA : SMSDK_iceendofcandidate: no remote DTLS fingerprint";
  const char *kBad = "E/SM_VUDA : SMSDK_iceendofcandidate: unreadable remote DTLS fingerprint";
  std::string good;
  for (int i = 0; i < 32; ++i) good += std::string(i ? ":" : "") + "A0";
  struct Case {
    const char *name;
    std::string fingerprint;
    int none, bad;
  } cases[] = {
      {"short record", "", 1, 0},
      {"fingerprint", good, 0, 0},
      {"garbage", "not a fingerprint", 0, 1},
      {"one pair short", good.substr(0, 92), 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t mark = LogMark();
    Bytes b(73, 0);
    b[1] = 1;
    if (!c.fingerprint.empty()) {
      b.resize(73 + 160, 0);
      std::memcpy(b.data() + 73, c.fingerprint.data(), c.fingerprint.size());
    }
    Post(0x030B, b);
    EXPECT_EQ(LogCount(mark, kNone), c.none);
    EXPECT_EQ(LogCount(mark, kBad), c.bad);
  }
}

TEST_F(CallParamsTest, FullRestartOnlyForWebrtcCallsAndItEmptiesTheDescriptors) {
  InCall();
  const char *kRefused = "E/SM_VUDA : SMSDK_fullrestart not allowed for non WebRTC calls";
  Post(0x0141, CallParams(0, "x", 1));
  Post(0x3008, KeyBlocks(0xAA, 0xBB));
  uint64_t mark = LogMark();
  Post(0x0321, Bytes(74, 0));
  EXPECT_EQ(LogCount(mark, kRefused), 1);
  EXPECT_NE(Session(SD_AUDIO_OUT), nullptr);

  Post(0x0141, CallParams(1, "x", 1));
  mark = LogMark();
  Post(0x0321, Bytes(74, 0));
  EXPECT_EQ(LogCount(mark, kRefused), 0);
  EXPECT_EQ(std::atomic_ref<int>(NETMedia_Default()->srtpOn).load(), 0);
  EXPECT_EQ(g_SMParam.call.srtpOn, 0);
  for (int i = 0; i < SD_COUNT; ++i) {
    EXPECT_EQ(Session(i), nullptr) << i;
    EXPECT_EQ(Sd(i).ssrc, 0u) << i;
  }
  // SRTP comes back with the next keys.
  Post(0x3008, KeyBlocks(0x03, 0x04));
  EXPECT_NE(Session(SD_AUDIO_OUT), nullptr);
}

// Moving the call into the conference server: the call control always, the peer's "JOIN"
// acknowledgement only when the peer did not ask for the move itself through our API.
// The new connection of a full restart still checks the peer's certificate against the
// fingerprint it announced for this call.
TEST_F(CallParamsTest, FullRestartKeepsThePeerBoundToItsFingerprint) {
  ASSERT_EQ(oxce_init(), 0);  // the DTLS context, as at the first server selection
  std::string good;
  for (int i = 0; i < 32; ++i) good += std::string(i ? ":" : "") + "5A";
  Bytes end(73 + 160, 0);
  end[1] = 1;
  std::memcpy(end.data() + 73, good.data(), good.size());
  Post(0x030B, end);
  EXPECT_EQ(OXCE_DtlsRemoteFingerprintBound(), 1);
  Post(0x0141, CallParams(1, "x", 1));
  const uint64_t mark = LogMark();
  Post(0x0321, Bytes(74, 0));
  EXPECT_EQ(LogCount(mark, "I/VUDA_VUDA : oxce_dtls_create_cnx: Entering.\n"), 1);
  EXPECT_EQ(OXCE_DtlsRemoteFingerprintBound(), 1);
  EXPECT_EQ(OXCE_DtlsState(), 0);
  oxce_deinit();
}

TEST_F(CallParamsTest, JoinConferenceServerTellsThePeerUnlessAskedThroughTheApi) {
  struct Case {
    const char *name;
    int askedThroughApi;
    bool writesFail;
    size_t writes;
    int joined;
  } cases[] = {
      {"peer told", 0, false, 2, 1},
      {"asked through the API", 1, false, 1, 0},
      {"call control not sent", 0, true, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_recorder.clear();
    {
      std::lock_guard<std::mutex> l(fakenet::g.mu);
      fakenet::g.connected = 1;
      fakenet::g.writesFail = c.writesFail;
      fakenet::g.writes.clear();
    }
    g_SMParam.confJoinRequested = c.askedThroughApi;
    g_SMParam.call.callId = 7;
    std::strcpy(g_SMParam.call.peerId, "bob");
    Post(VUDA_JOINMVS);
    Drain();  // the network error's own command
    // The status travels on the call callback thread.
    if (c.joined) {
      ASSERT_TRUE(WaitUntil([&] { return CallStatuses(CALLSTATUS_JOINMVS) >= c.joined; }));
    }
    std::lock_guard<std::mutex> l(fakenet::g.mu);
    EXPECT_EQ(fakenet::g.writes.size(), c.writes);
    EXPECT_EQ(CallStatuses(CALLSTATUS_JOINMVS), c.joined);
    // A reported network error leaves the connection: the fake network drops it.
    EXPECT_EQ(fakenet::g.connected == 1, !c.writesFail);
  }
}

// An ICE restart takes the peer's new credentials and candidate and leaves the controlling
// role to the peer; a WebRTC call starts again from no remote candidates, another keeps the
// peer's relay.
TEST_F(CallParamsTest, IceRestartReplacesTheRemoteSide) {
  struct Case {
    const char *name;
    uint8_t webrtc;
    int remoteCandidates;
  } cases[] = {{"WebRTC", 1, 1}, {"not WebRTC: the relay stays", 0, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Post(0x0141, CallParams(c.webrtc, "x", 1));
    oxce_reset_for_test();
    oxce.controlling = 1;
    IceCandidate relay{};
    relay.type = ICE_CAND_RELAY;
    relay.priority = ICE_PRIORITY_RELAY;
    auto *in = reinterpret_cast<sockaddr_in *>(&relay.signalled);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0x0A000002);
    in->sin_port = htons(4000);
    relay.sending = relay.signalled;
    ASSERT_GE(oxce_add_remote_candidate(&relay), 0);
    Bytes b(74, 0);
    Le32(b, 0, htonl(0x0A000009));
    b[4] = 0x13;
    b[5] = 0x88;  // port 5000
    Le32(b, 6, ICE_PRIORITY_HOST);
    std::memcpy(b.data() + 10, "newufrag", 8);
    std::memcpy(b.data() + 42, "newpassword", 11);
    Post(0x0320, b);
    EXPECT_STREQ(oxce.remoteUfrag, "newufrag");
    EXPECT_STREQ(oxce.remotePwd, "newpassword");
    EXPECT_EQ(oxce.controlling, 0);
    int n = 0;
    bool added = false;
    for (const IceCandidate &r : oxce.remote) {
      if (r.priority == 0) continue;
      ++n;
      const auto *a = reinterpret_cast<const sockaddr_in *>(&r.signalled);
      added = added || (a->sin_addr.s_addr == htonl(0x0A000009) && a->sin_port == htons(5000));
    }
    EXPECT_EQ(n, c.remoteCandidates);
    EXPECT_TRUE(added);
  }
  oxce_reset_for_test();
}

// Records read from the service: the call parameters go through, an engine-internal word
// (here forged SRTP keys, which would make the real ones a repeat that changes nothing) is
// dropped.
Bytes g_stream;
size_t g_at = 0;
int StreamRead(void *buf, int size, int) {
  if (g_stream.size() - g_at < size_t(size)) return -1;
  std::memcpy(buf, g_stream.data() + g_at, size_t(size));
  g_at += size_t(size);
  return size;
}

TEST_F(CallParamsTest, ServiceCannotPostEngineInternalCommands) {
  auto record = [](uint16_t word, const Bytes &fields) {
    Bytes r = {0, 0, 0, uint8_t(word), uint8_t(word >> 8)};  // length, kind 0 (command)
    r.insert(r.end(), fields.begin(), fields.end());
    r[1] = uint8_t(r.size() - 2);
    return r;
  };
  g_stream = record(0x0141, CallParams(1, "x", 1));
  const Bytes forged = record(VUDA_CALLPARAMETERSSRTP, KeyBlocks(0x11, 0x22));
  g_stream.insert(g_stream.end(), forged.begin(), forged.end());
  g_at = 0;
  NET_ResetForTest(1, CONSTATE_CONNECTED);
  NET_SetRecordSourceForTest(StreamRead, 1);
  while (g_at < g_stream.size()) NET_ReadRecord();
  NET_SetRecordSourceForTest(nullptr, 1);
  NET_ResetForTest(0, 0);
  Drain();
  EXPECT_EQ(Sd(SD_VIDEO_OUT).ssrc, 5u);
  EXPECT_EQ(std::atomic_ref<int>(NETMedia_Default()->srtpOn).load(), 0);
  EXPECT_EQ(Session(SD_AUDIO_OUT), nullptr);
}

TEST_F(CallParamsTest, StartAndStopReachTheMediaCallbacks) {
  using P = std::vector<std::pair<int, int>>;
  struct Case {
    const char *name;
    uint16_t word;
    Bytes body;
    P expect;
  } cases[] = {
      {"audio start, no rate set: 48 kHz", 0x0100, {0}, P{{AUDIO_FRAMELEN, 960}, {AUDIO_FREQ, 48000}, {AUDIO_START, 0}}},
      {"audio stop", 0x0101, {}, P{{AUDIO_STOP, 0}}},
      {"video start, none", 0x0110, {0}, P{{VIDEO_START, 0}}},
      {"video start, send", 0x0110, {1}, P{{VIDEO_START, SEND}}},
      {"video start, receive", 0x0110, {2}, P{{VIDEO_START, RECV}}},
      {"video start, both", 0x0110, {3}, P{{VIDEO_START, BOTH}}},
      {"video stop, service not running: nothing reported", 0x0111, {3}, P{}},
      {"video profile", 0x0114, {2}, P{{VIDEO_PROFILE, 2}}},
      {"share start, receive", 0x0150, {0}, P{{SHARE_START, RECV}}},
      {"share start, send", 0x0150, {1}, P{{SHARE_START, SEND}}},
      {"share stop, send", 0x0151, {1}, P{{SHARE_STOP, SEND}}},
      {"share stop, receive", 0x0151, {0}, P{{SHARE_STOP, RECV}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Post(c.word, c.body);
    EXPECT_EQ(TakeMedia(), c.expect);
    // A share start lets the receive path drop the previous share's SRTP streams.
    EXPECT_EQ(NETMedia_Default()->shareRemoveStreams.exchange(0), c.word == 0x0150 ? 1 : 0);
  }
  g_SMParam.audioSamplingRate = 16000;
  Post(0x0100, {0});
  EXPECT_EQ(TakeMedia(), (P{{AUDIO_FRAMELEN, 320}, {AUDIO_FREQ, 16000}, {AUDIO_START, 0}}));
  Post(0x0101);
}

}  // namespace
