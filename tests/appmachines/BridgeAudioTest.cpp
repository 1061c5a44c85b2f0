// The bridge's audio callback and mute over the synthetic audio backend: the call's audio
// record takes the engine's frame length and rate, opens and closes the devices, sends
// silence while muted, and a new call never inherits an open graph.
#include <gtest/gtest.h>

#include <cstring>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "FakeLinks.h"
#include "app/LogStore.h"
#include "app/VudaBridge.h"
#include "media/OxMedia.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaAudioInternal.h"
#include "platform/AudioSynthetic.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_lock;
std::vector<double> g_sentLevels;  // RMS of each frame handed to the engine

int RecordFrame(int16_t *frame) {
  double sum = 0;
  for (int i = 0; i < 960; ++i) sum += double(frame[i]) * frame[i];
  std::lock_guard<std::mutex> g(g_lock);
  g_sentLevels.push_back(std::sqrt(sum / 960));
  return 0;
}
int Silence(int16_t *) { return -1; }

class BridgeAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    OxMediaAudio_ResetForTest();
    backend_ = std::make_shared<platform::SyntheticAudioBackend>();
    backend_->syntheticDevices().setDevices(
        {platform::SyntheticDevice::Playback(1, "Speaker"), platform::SyntheticDevice::Capture(2, "Mic")});
    backend_->syntheticDevices().setDefaults(1, 2);
    backend_->setSource(platform::SyntheticAudioSource::Tone(440));
    platform::AudioBackends::add(backend_);
    ASSERT_TRUE(platform::AudioBackends::select("synthetic"));
    OxMediaAudio_Queue().useManualClock();
    OxMediaAudio_SetEngineRoutes({RecordFrame, Silence});
    CallAudioParams = OxMediaAudioParams_t{};
    g_sentLevels.clear();
  }
  void TearDown() override {
    AudioCB(AUDIO_STOP, 0);
    OxMediaAudio_ResetForTest();
  }
  // Levels of the frames sent during `ms` of audio.
  std::vector<double> run(std::chrono::milliseconds ms) {
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_sentLevels.clear();
    }
    backend_->advance(ms);
    std::lock_guard<std::mutex> g(g_lock);
    return g_sentLevels;
  }
  std::shared_ptr<platform::SyntheticAudioBackend> backend_;
  apptest::FakeLinks links_;
};

TEST_F(BridgeAudio, CodesFillTheRecordThenOpenAndClose) {
  EXPECT_EQ(AudioCB(AUDIO_FRAMELEN, 960), 0);
  EXPECT_EQ(AudioCB(AUDIO_FREQ, 48000), 0);
  EXPECT_EQ(CallAudioParams.frameLength, 960u);
  EXPECT_EQ(CallAudioParams.sampleRate, 48000u);
  EXPECT_EQ(AudioCB(VIDEO_START, 3), 0);  // not an audio code: nothing opens
  EXPECT_EQ(CallAudioParams.initialised, 0);
  EXPECT_TRUE(run(100ms).empty());

  EXPECT_EQ(AudioCB(AUDIO_START, 0), 0);
  EXPECT_EQ(CallAudioParams.initialised, 1);
  std::vector<double> sent = run(200ms);
  ASSERT_GE(sent.size(), 9u);
  EXPECT_GT(sent.back(), 5000);

  EXPECT_EQ(AudioCB(AUDIO_STOP, 0), 0);
  EXPECT_EQ(CallAudioParams.initialised, 0);
  EXPECT_TRUE(run(100ms).empty());
  // The devices open again for the next start.
  EXPECT_EQ(AudioCB(AUDIO_START, 0), 0);
  EXPECT_GE(run(100ms).size(), 4u);
}

TEST_F(BridgeAudio, MuteSendsSilenceAndUnmuteResumes) {
  AudioCB(AUDIO_START, 0);
  EXPECT_GT(run(100ms).back(), 5000);
  vuda_AudioMute(1);
  for (double level : run(100ms)) EXPECT_EQ(level, 0);
  vuda_AudioMute(0);
  EXPECT_GT(run(100ms).back(), 5000);
}

TEST_F(BridgeAudio, ANewCallClosesAudioLeftOpen) {
  AudioCB(AUDIO_START, 0);
  vuda_AudioMute(1);
  ASSERT_EQ(CallAudioParams.initialised, 1);
  // The engine's event data, packed: the 16-bit call type, a pointer to the kind text.
  const uint16_t type = CALLTYPE_DIRECT;
  const char *kind = "peer";
  unsigned char data[sizeof type + sizeof kind];
  std::memcpy(data, &type, sizeof type);
  std::memcpy(data + sizeof type, &kind, sizeof kind);
  CallCB(CALL_CREATED, 3, CALLTYPE_DIRECT, data);
  // The page hears of the call under the kind text, not the record's bytes.
  bool announced = false;
  for (const apptest::Posted &p : links_.queue) {
    if (p.message != MSG_LUCL_SENDSTATUS || p.payload.size() != sizeof(msg_Lucl_t)) continue;
    msg_Lucl_t rec;
    std::memcpy(&rec, p.payload.data(), sizeof rec);
    if (rec.type != lucl_CreatedCall) continue;
    announced = true;
    EXPECT_STREQ(rec.body.createdcall.remote, "peer");
    EXPECT_STREQ(rec.body.createdcall.displayname, "peer");
    EXPECT_EQ(rec.body.createdcall.callId, 3);
  }
  EXPECT_TRUE(announced);
  EXPECT_EQ(CallAudioParams.initialised, 0);
  EXPECT_EQ(CallAudioParams.mute, 0);
  EXPECT_TRUE(run(100ms).empty());
  // The new call's start is not refused as a second graph.
  AudioCB(AUDIO_START, 0);
  EXPECT_EQ(CallAudioParams.initialised, 1);
  EXPECT_GT(run(100ms).back(), 5000);
}

}  // namespace
