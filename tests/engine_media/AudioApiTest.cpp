// The engine's audio calls between the application's frames and the media record: what
// leaves (read back with libsrtp and a separate libopus decoder), when nothing may leave,
// the 10 ms halves, what the receive path plays, the taps, and the audio settings.
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <vector>

#include "MediaFixture.h"
#include "platform/AudioSynthetic.h"
#include "vuda/codec/audio_service.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_audio_api.h"
#include "vuda/internal/vuda_records.h"

using namespace mt;

namespace {

using Pcm = std::vector<int16_t>;

Pcm Tone(int index, double hz, int n = 960) {
  Pcm pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    pcm[static_cast<size_t>(i)] = int16_t(12000 * std::sin(2 * M_PI * hz * double(index * n + i) / 48000));
  return pcm;
}

double Hz(const std::vector<float> &s, size_t window = 4800) {
  return platform::SyntheticAudioSink::DominantFrequency(s.data() + s.size() - window, window, 48000);
}

std::vector<Pcm> g_outTap, g_inTap;
void OutTap(const int16_t *f) { g_outTap.emplace_back(f, f + 960); }
void InTap(const int16_t *f) { g_inTap.emplace_back(f, f + 960); }
int g_deadParty;

class AudioApi : public MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    g_outTap.clear();
    g_inTap.clear();
    g_deadParty = 0;
    g_SMParam.audioSuspendedForMove = 0;
    g_SMParam.call.flags = 0;
    g_MUCLS.audioFramesSent = 0;
    AudioEngine_Attach();
    AudioServiceRoutes r = AU_DefaultRoutes();
    r.postDeadParty = [] { g_deadParty++; };
    AU_SetRoutes(r);
    // The receive path's audio targets, as the engine installs them on its own record.
    media->targets.audio = NETMedia_Default()->targets.audio;
    media->targets.signOfLife = NETMedia_Default()->targets.signOfLife;
    VUDA_SetAudioTapCallbacks(OutTap, InTap);
  }
  void TearDown() override {
    VUDA_SetAudioTapCallbacks(nullptr, nullptr);
    AU_Close();
    AU_SetRoutes(AU_DefaultRoutes());
    g_SMParam.call.flags = 0;
    MediaFixture::TearDown();
  }
  void start() {
    ASSERT_EQ(AU_SetupCodec(48000, 1, 20), 0);
    ASSERT_EQ(AU_Start(), 0);
  }
  // Our audio packets on the wire, opened as the peer reads them.
  std::vector<Bytes> SentAudio() {
    std::vector<Bytes> out;
    for (const Sent &s : Out())
      if (s.bytes.size() > 12 && (s.bytes[1] & 0x7F) == 111) out.push_back(Open(s.bytes));
    return out;
  }
};

TEST_F(AudioApi, FramesLeaveAsOpusInProtectedRtp) {
  start();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(VUDA_AudioSendFrame(Tone(i, 440).data()), 0);
  std::vector<Bytes> pkts = SentAudio();
  ASSERT_EQ(pkts.size(), 50u);
  int err = 0;
  OpusDecoder *dec = opus_decoder_create(48000, 1, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> heard;
  for (size_t k = 0; k < pkts.size(); ++k) {
    const Bytes &p = pkts[k];
    EXPECT_EQ(Get16(p.data() + 2), uint16_t(k));  // the engine's audio sequence counter
    EXPECT_EQ(Get32(p.data() + 8), kAudioOut);
    EXPECT_EQ(Get32(p.data() + 4) - Get32(pkts[0].data() + 4), 960u * k);
    int16_t pcm[960];
    ASSERT_EQ(opus_decode(dec, p.data() + 12, int(p.size() - 12), pcm, 960, 0), 960);
    for (int16_t s : pcm) heard.push_back(float(s) / 32767.0f);
  }
  opus_decoder_destroy(dec);
  EXPECT_NEAR(Hz(heard), 440, 5);
  EXPECT_EQ(g_outTap.size(), 50u);
  EXPECT_EQ(g_outTap[7], Tone(7, 440));
}

struct GateCase {
  const char *name;
  int showtime, join, suspended, running;
};

TEST_F(AudioApi, NothingLeavesOutsideFlowingMediaButTheTapHearsEveryFrame) {
  const GateCase cases[] = {
      {"media not flowing", 0, 0, 0, 1},
      {"meeting-point join pending", 1, 1, 0, 1},
      {"moving to the conference server", 1, 0, 1, 1},
      {"audio service stopped", 1, 0, 0, 0},
      {"flowing", 1, 0, 0, 1},
  };
  for (const GateCase &c : cases) {
    SCOPED_TRACE(c.name);
    Out().clear();
    g_outTap.clear();
    g_net[0].showtime = c.showtime;
    g_net[0].join = c.join;
    g_SMParam.audioSuspendedForMove = c.suspended;
    if (c.running) start();
    EXPECT_EQ(VUDA_AudioSendFrame(Tone(0, 440).data()), 0);
    const bool flows = c.showtime && !c.join && !c.suspended && c.running;
    EXPECT_EQ(SentAudio().size(), flows ? 1u : 0u);
    EXPECT_EQ(g_outTap.size(), 1u);
    AU_Close();
  }
  g_SMParam.audioSuspendedForMove = 0;
  EXPECT_EQ(VUDA_AudioSendFrame(nullptr), -1);
}

TEST_F(AudioApi, HalfFramesArePairedIntoOneFrame) {
  start();
  Pcm whole = Tone(3, 440);
  Pcm first(whole.begin(), whole.begin() + 480), second(whole.begin() + 480, whole.end());
  EXPECT_EQ(VUDA_AudioSendFrame2(first.data()), 0);
  EXPECT_TRUE(SentAudio().empty());
  EXPECT_TRUE(g_outTap.empty());
  EXPECT_EQ(VUDA_AudioSendFrame2(second.data()), 0);
  EXPECT_EQ(SentAudio().size(), 1u);
  ASSERT_EQ(g_outTap.size(), 1u);
  EXPECT_EQ(g_outTap[0], whole);
  // Stereo: the same pairing through the stereo encoder (the tap hears the left side).
  AU_Close();
  AU_SetCallCenterMode(1);
  start();
  Out().clear();
  Pcm right = Tone(3, 880);
  Pcm r1(right.begin(), right.begin() + 480), r2(right.begin() + 480, right.end());
  EXPECT_EQ(VUDA_AudioSendFrameStereo(first.data(), r1.data()), 0);
  EXPECT_TRUE(SentAudio().empty());
  EXPECT_EQ(VUDA_AudioSendFrameStereo(second.data(), r2.data()), 0);
  EXPECT_EQ(SentAudio().size(), 1u);
  EXPECT_EQ(g_outTap.back(), whole);
  EXPECT_EQ(VUDA_AudioSendFrameStereo(first.data(), nullptr), -1);
  AU_SetCallCenterMode(0);
}

// Peer packets through the receive path into the service, played by the output calls.
class AudioApiReceive : public AudioApi {
 protected:
  OpusEncoder *enc = nullptr;
  uint16_t seq = 100;
  void SetUp() override {
    AudioApi::SetUp();
    int err = 0;
    enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    ASSERT_EQ(err, OPUS_OK);
  }
  void TearDown() override {
    opus_encoder_destroy(enc);
    AudioApi::TearDown();
  }
  void receive(int index, double hz) {
    uint8_t opus[1500];
    int len = opus_encode(enc, Tone(index, hz).data(), 960, opus, sizeof opus);
    ASSERT_GT(len, 0);
    Deliver(Seal(RtpPacket(seq++, uint32_t(index) * 960, kAudioIn, 111, Bytes(opus, opus + len)), false));
  }
};

TEST_F(AudioApiReceive, PeerTonePlaysAndTheIncomingTapHearsIt) {
  Pcm untouched(960, 0x1234), frame = untouched;
  EXPECT_EQ(VUDA_AudioGetNextFrame(frame.data()), -1);
  EXPECT_EQ(frame, untouched);
  EXPECT_TRUE(g_inTap.empty());
  start();
  std::vector<float> played;
  for (int i = 0; i < 40; ++i) {
    receive(i, 880);
    ASSERT_EQ(VUDA_AudioGetNextFrame(frame.data()), 0);
    for (int16_t s : frame) played.push_back(float(s) / 32767.0f);
  }
  EXPECT_NEAR(Hz(played), 880, 5);
  ASSERT_EQ(g_inTap.size(), 40u);
  EXPECT_EQ(g_inTap.back(), frame);
  EXPECT_EQ(VUDA_AudioGetNextFrame(nullptr), -1);
}

TEST_F(AudioApiReceive, HalvesComeFromOneDecodePerTwoCalls) {
  start();
  for (int i = 0; i < 10; ++i) receive(i, 880);
  Pcm a(480), b(480);
  const uint32_t before = AU_GetStatistics().decodedFrames;
  ASSERT_EQ(VUDA_AudioGetNextFrame2(a.data()), 0);
  EXPECT_EQ(AU_GetStatistics().decodedFrames, before + 1);
  ASSERT_EQ(g_inTap.size(), 1u);
  ASSERT_EQ(VUDA_AudioGetNextFrame2(b.data()), 0);
  EXPECT_EQ(AU_GetStatistics().decodedFrames, before + 1);
  EXPECT_EQ(g_inTap.size(), 1u);
  Pcm joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(joined, g_inTap[0]);
  AU_Stop();
  EXPECT_EQ(VUDA_AudioGetNextFrame2(a.data()), -1);
}

// A peer that talked and then went silent: its last packets stay below the play depth and
// are concealed as missing, and it is still reported dead after the timeout.
TEST_F(AudioApiReceive, PeerThatStopsIsReportedDead) {
  start();
  VUDA_SetDeadPartyTimeout(2);  // 100 frames: the first report after 149 without audio
  Pcm frame(960);
  for (int i = 0; i < 20; ++i) {
    receive(i, 880);
    ASSERT_EQ(VUDA_AudioGetNextFrame(frame.data()), 0);
  }
  // The packets still waiting play out first (at most the three of the play depth).
  int ticks = 0;
  while (g_deadParty == 0 && ticks < 1000) {
    ASSERT_EQ(VUDA_AudioGetNextFrame(frame.data()), 0);
    ++ticks;
  }
  EXPECT_GE(ticks, 149);
  EXPECT_LE(ticks, 152);
  // A packet again: the watch starts over.
  receive(20, 880);
  for (int i = 0; i < 100; ++i) VUDA_AudioGetNextFrame(frame.data());
  EXPECT_EQ(g_deadParty, 1);
  VUDA_SetDeadPartyTimeout(0);
}

// The application's frames stay 48 kHz at every call rate: what leaves is the tone at the
// call's rate, and what the peer sends at that rate plays as the tone at 48 kHz.
TEST_F(AudioApiReceive, CallRatesBelow48kHz) {
  for (int rate : {24000, 16000, 8000}) {
    SCOPED_TRACE(rate);
    AU_Close();
    Out().clear();
    ASSERT_EQ(AU_SetupCodec(rate, 1, 20), 0);
    ASSERT_EQ(AU_Start(), 0);
    int err = 0;
    OpusDecoder *dec = opus_decoder_create(rate, 1, &err);
    OpusEncoder *peer = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
    ASSERT_EQ(err, OPUS_OK);
    const int n = rate / 50;
    std::vector<float> sent, played;
    Pcm frame(960);
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(VUDA_AudioSendFrame(Tone(i, 440).data()), 0);
      // The peer's 880 Hz at the call's rate.
      Pcm low(static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) low[size_t(k)] = int16_t(12000 * std::sin(2 * M_PI * 880 * double(i * n + k) / rate));
      uint8_t opus[1500];
      int len = opus_encode(peer, low.data(), n, opus, sizeof opus);
      ASSERT_GT(len, 0);
      Deliver(Seal(RtpPacket(seq++, uint32_t(i) * 960, kAudioIn, 111, Bytes(opus, opus + len)), false));
      ASSERT_EQ(VUDA_AudioGetNextFrame(frame.data()), 0);
      for (int16_t v : frame) played.push_back(float(v) / 32767.0f);
    }
    for (const Bytes &p : SentAudio()) {
      std::vector<int16_t> pcm(static_cast<size_t>(n));
      ASSERT_EQ(opus_decode(dec, p.data() + 12, int(p.size() - 12), pcm.data(), n, 0), n);
      for (int16_t v : pcm) sent.push_back(float(v) / 32767.0f);
    }
    opus_decoder_destroy(dec);
    opus_encoder_destroy(peer);
    ASSERT_GE(sent.size(), size_t(rate / 10));
    EXPECT_NEAR(platform::SyntheticAudioSink::DominantFrequency(sent.data() + sent.size() - rate / 10, size_t(rate / 10), rate),
                440, 8);
    EXPECT_NEAR(Hz(played), 880, 8);
  }
}

TEST_F(AudioApi, LevelsOnlyDuringACall) {
  int rx = -5, tx = -5, luma = -5;
  EXPECT_EQ(VUDA_GetAudioVideoLevels(&rx, &tx, &luma), -1);
  EXPECT_EQ(rx, -5);
  start();
  for (int i = 0; i < 30; ++i) VUDA_AudioSendFrame(Tone(i, 440).data());
  g_SMParam.call.flags = 1;
  ASSERT_EQ(VUDA_GetAudioVideoLevels(&rx, &tx, &luma), 0);
  EXPECT_NEAR(tx, 12000 / std::sqrt(2.0), 300);
  EXPECT_EQ(rx, 0);
  EXPECT_EQ(luma, 0);  // no video service
  EXPECT_EQ(VUDA_GetAudioVideoLevels(&rx, nullptr, &luma), -1);
}

TEST_F(AudioApi, NetworkQualityOnlyWhileMediaIsUp) {
  struct Case {
    const char *name;
    int showtime;
    bool nullRemote;
    int result;
  } cases[] = {
      {"media up", 1, false, 0},
      {"no media: refused, nothing written", 0, false, -1},
      {"null pointer", 1, true, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_net[0].showtime = c.showtime;
    int local = -5, remote = -5;
    EXPECT_EQ(VUDA_GetNetworkQualityIndicator(&local, c.nullRemote ? nullptr : &remote), c.result);
    if (c.result == 0) {
      int l = -1, r = -1;
      ASSERT_EQ(NET_GetNetworkQualityIndicator(&l, &r), 0);
      EXPECT_EQ(local, l);
      EXPECT_EQ(remote, r);
      EXPECT_GE(local, 0);
      EXPECT_LE(local, 10);
    } else {
      EXPECT_EQ(local, -5);
      EXPECT_EQ(remote, -5);
    }
  }
}

TEST_F(AudioApi, SamplingRateOnlyWhatTheCodecTakes) {
  const struct {
    int rate, result;
  } cases[] = {{48000, 0}, {16000, 0}, {8000, 0}, {0, 0}, {44100, -1}, {96000, -1}, {-48000, -1}, {47999, -1}};
  for (auto c : cases) {
    SCOPED_TRACE(c.rate);
    g_SMParam.audioSamplingRate = 12345;
    EXPECT_EQ(VUDA_AudioSetSamplingRate(c.rate), c.result);
    EXPECT_EQ(g_SMParam.audioSamplingRate, c.result == 0 ? c.rate : 12345);
  }
  // The service refuses the same rates itself: a 96 kHz frame would overrun the callers'.
  EXPECT_EQ(AU_SetupCodec(96000, 1, 20), -1);
  EXPECT_EQ(AU_SetupCodec(44100, 1, 20), -1);
}

TEST_F(AudioApi, DeadPartyTimeoutReachesTheService) {
  start();
  VUDA_SetDeadPartyTimeout(2);  // 100 frames: the first report after 149 without audio
  Pcm frame(960);
  for (int i = 1; i <= 149; ++i) {
    ASSERT_EQ(VUDA_AudioGetNextFrame(frame.data()), 0);
    EXPECT_EQ(g_deadParty, i < 149 ? 0 : 1) << i;
  }
  VUDA_SetDeadPartyTimeout(0);
  for (int i = 0; i < 100; ++i) VUDA_AudioGetNextFrame(frame.data());
  EXPECT_EQ(g_deadParty, 1);
  // A timeout too large to count in frames is off, not a wrapped small one.
  VUDA_SetDeadPartyTimeout(INT32_MAX);
  for (int i = 0; i < 100; ++i) VUDA_AudioGetNextFrame(frame.data());
  EXPECT_EQ(g_deadParty, 1);
}

}  // namespace
