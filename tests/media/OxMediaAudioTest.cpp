/*
 * Exercises an audio engine's capture and render callbacks, its choice of voice processing and its
 * open, close and restart rules against a synthetic backend. A test either hands crafted buffer
 * lists straight to the callbacks or moves the backend's clock on with advance(), so audio flows
 * when the test says so. Captured samples end up as 960-sample frames at 48 kHz in frames_.sent,
 * and playback pulls its frames from the engine, counted in frames_.gets. Scripts and modes that
 * shape the graph are set before open(). Tests that open in a loop close at the end of each round,
 * because Init on an open record builds nothing new.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaAudioInternal.h"

namespace {

using namespace std::chrono_literals;
using audiotest::AudioFixture;
using audiotest::CountLogLines;
using audiotest::HasLogLine;
using platform::AudioBuffer;
using platform::AudioBufferList;
using platform::SyntheticAudioScript;
using platform::SyntheticAudioSink;
using platform::SyntheticAudioSource;

// Divides by 32767, so a full-scale sample of 32767 becomes 1.0 and -32767 becomes -1.0. The
// render tests expect the same scale in the device's buffers.
std::vector<float> FloatFrame(const std::vector<int16_t> &f) {
  std::vector<float> out(f.begin(), f.end());
  for (auto &v : out) v /= 32767.0f;
  return out;
}

class AudioEngine : public AudioFixture {
 protected:
  // A failed ASSERT returns from this helper alone, so the calling test runs on and its later
  // checks fail too. When several checks fail together, look at the first one.
  void open() {
    ASSERT_EQ(OxMediaAudio_Init(&params_), 0);
    ASSERT_EQ(params_.initialised, 1);
  }
  // Zeroed for each test, since gtest builds a new fixture object every time; initialised
  // therefore starts at 0.
  OxMediaAudioParams_t params_{};
};

// ---- capture block ------------------------------------------------------------------------

// A crafted buffer list: each buffer has a channel count, a frame count and a value; channel
// c of every frame holds value + 0.2 c (data null when `hasData` is false).
struct BufferSpec {
  uint32_t channels;
  uint32_t frames;
  float value;
  bool hasData = true;
};

struct CaptureCase {
  const char *name;
  // The frame count handed to the callback. It is separate from the frames in the buffers, so that
  // a case can make the two disagree.
  uint32_t n;
  std::vector<BufferSpec> buffers;
  // A frame is 960 samples and goes out once more than 960 are waiting: 4096 samples give 4 frames
  // with 256 left over, and 1000 give 1 with 40 left over.
  size_t framesSent;
  int lastValue;           // the steady value of the last frame sent (the resampler settles)
  const char *errorLine;   // logged instead, or null
};

// Expected values are the channel mean times 32767. Two channels at 0.2 and 0.4 give 0.3, so 9830;
// five channels from -0.6 to 0.2 give -0.2, so -6553. Means outside -1 to 1 stop at 32767 and
// -32767. A buffer without data is left out of the mean altogether: 0.1 and 0.5 give 0.3, where
// counting the missing one as silence would give 0.2.
TEST_F(AudioEngine, CaptureBlockMixesDownConvertsAndCutsFrames) {
  // If the 33rd buffer were counted, the mean would be 1/33 and the steady value about 993, far
  // outside the tolerance of 2 around 0.
  std::vector<BufferSpec> thirtyThree(32, BufferSpec{1, 4096, 0.0f});
  thirtyThree.push_back(BufferSpec{1, 4096, 1.0f});  // 33rd: not looked at
  const CaptureCase cases[] = {
      {"one interleaved buffer of two channels: their mean", 4096, {{2, 4096, 0.2f}}, 4, 9830, nullptr},
      {"one interleaved buffer of five channels", 4096, {{5, 4096, -0.6f}}, 4, -6553, nullptr},
      {"mono buffer", 4096, {{1, 4096, -0.25f}}, 4, -8192, nullptr},
      {"three buffers, one without data: mean of the other two", 4096,
       {{1, 4096, 0.1f}, {1, 4096, 0.9f, false}, {1, 4096, 0.5f}}, 4, 9830, nullptr},
      {"beyond full scale: clamped", 4096, {{2, 4096, 1.7f}}, 4, 32767, nullptr},
      {"below full scale: clamped", 4096, {{1, 4096, -3.0f}}, 4, -32767, nullptr},
      {"buffer smaller than n: its frames only", 4096, {{1, 1000, 0.5f}}, 1, 16384, nullptr},
      {"several buffers: the smallest rules", 4096, {{1, 3000, 0.5f}, {1, 1000, 0.5f}}, 1, 16384, nullptr},
      {"only the first 32 buffers", 4096, thirtyThree, 4, 0, nullptr},
      {"4097 frames: dropped", 4097, {{1, 4097, 0.5f}}, 0, 0,
       "ERROR_OXMEDIA : capture callback : frameCount:4097 exceeds local frame buffer capacity:4096\n"},
      {"no buffers", 512, {}, 0, 0, "ERROR_OXMEDIA : capture callback : empty input buffer list received\n"},
      {"buffer without data", 512, {{1, 512, 0.5f, false}}, 0, 0,
       "ERROR_OXMEDIA : capture callback : no audio samples available after downmix\n"},
      {"buffer of no channels", 512, {{0, 512, 0.5f}}, 0, 0,
       "ERROR_OXMEDIA : capture callback : no audio samples available after downmix\n"},
      {"less than one frame of bytes", 512, {{2, 0, 0.5f}}, 0, 0,
       "ERROR_OXMEDIA : capture callback : no audio samples available after downmix\n"},
  };
  // Each case opens and closes the audio so that leftover samples do not carry over. A 4096-sample
  // case leaves 256 behind; after three of those, 768 would be waiting and the fourth case would
  // send 5 frames instead of 4.
  for (const CaptureCase &c : cases) {
    SCOPED_TRACE(c.name);
    LogStoreResetForTest();
    open();
    frames_.sent.clear();
    // The outer vector may reallocate while the buffers are added, but that moves the inner
    // vectors and keeps their heap blocks, so the data pointers already stored in `buffers` stay
    // valid.
    std::vector<std::vector<float>> storage;
    std::vector<AudioBuffer> buffers;
    for (const BufferSpec &b : c.buffers) {
      // The extra element gives a case with no channels or no frames a real, non-null data
      // pointer, so it is the size that gets such a buffer refused and not a missing pointer.
      storage.emplace_back(size_t(b.channels) * b.frames + 1, b.value);
      for (size_t i = 0; b.channels > 1 && i + 1 < storage.back().size(); ++i)
        storage.back()[i] = b.value + 0.2f * float(i % b.channels);
      // A channel count of 0 still needs bytes to show that they are not what is read.
      uint32_t bytes = b.channels ? b.channels * b.frames * 4 : b.frames * 4;
      // Two channels of float need 8 bytes a frame. With 4 bytes the buffer is not empty, yet it
      // holds no whole frame.
      if (b.channels == 2 && b.frames == 0) bytes = 4;  // under one frame of two channels
      buffers.push_back(AudioBuffer{b.channels, bytes, b.hasData ? storage.back().data() : nullptr});
    }
    // Built after the last push_back, because the list points into the vector's storage.
    AudioBufferList list{uint32_t(buffers.size()), buffers.data()};
    OxMediaAudio_CaptureBlock(c.n, list);
    // Fatal on purpose: back() on an empty vector further down would be undefined.
    ASSERT_EQ(frames_.sent.size(), c.framesSent);
    if (c.framesSent) {
      // The first frames still carry the resampler's run-in, so the last one is checked, in its
      // middle and at its end. The tolerance of 2 leaves room for rounding and filter ripple.
      const auto &last = frames_.sent.back();
      EXPECT_NEAR(last[959], c.lastValue, 2);
      EXPECT_NEAR(last[480], c.lastValue, 2);
    }
    if (c.errorLine) {
      EXPECT_TRUE(HasLogLine(c.errorLine));
    }
    OxMediaAudio_Close(&params_);
  }
}

// Pins the threshold at more than 960 waiting samples, not 960 or more. The buffer has room for
// 4096 frames throughout, so the count passed in decides how many are taken.
TEST_F(AudioEngine, CaptureBlockKeepsExactlyOneFrameWaiting) {
  open();
  std::vector<float> samples(4096, 0.1f);
  AudioBuffer b{1, 4096 * 4, samples.data()};
  AudioBufferList list{1, &b};
  struct Step {
    uint32_t n;
    size_t sentAfter;
  };
  // 960 waiting: nothing goes until one more sample arrives; 961 waiting: one goes.
  const Step steps[] = {{960, 0}, {1, 1}, {959, 1}, {1, 2}, {1, 2}, {1920, 4}, {958, 4}, {1, 5}};
  // Waiting samples after each step: 960, 1, 960, 1, 2, 2, 960, 1. The step of 1920 makes 1922,
  // which sends two frames and leaves 2, so one call must be able to send several frames.
  for (const Step &s : steps) {
    OxMediaAudio_CaptureBlock(s.n, list);
    EXPECT_EQ(sentCount(), s.sentAfter) << "after " << s.n;
  }
}

// Covers a rate just below 48 kHz, one far below and one above, with interleaved and separate
// channel buffers.
TEST_F(AudioEngine, CaptureResamplesTheDeviceRateTo48k) {
  struct Case {
    double rate;
    uint32_t channels;
    bool interleaved;
  };
  for (const Case &c : {Case{44100, 2, true}, Case{16000, 1, true}, Case{96000, 3, false}}) {
    SCOPED_TRACE(c.rate);
    SyntheticAudioScript s;
    s.captureRate = c.rate;
    s.captureChannels = c.channels;
    s.captureInterleaved = c.interleaved;
    // Mode 1 is voice processing off, so the graph uses the script's plain capture format, which
    // is the one set here, and not the separate voice format.
    GlobalParams.voiceProcessingMode = 1;
    backend_->setScript(s);
    backend_->setSource(SyntheticAudioSource::Tone(440, 0.3));
    open();
    frames_.sent.clear();
    backend_->advance(1s);
    // 50 frames a second whatever the device's rate (the resampler's delay may hold one back).
    EXPECT_GE(sentCount(), 49u);
    // Exactly 48000 samples would send 49 frames, since the fiftieth waits for one more sample;
    // hence a range and not a fixed count.
    EXPECT_LE(sentCount(), 50u);
    auto last = FloatFrame(frames_.sent.back());
    // Without resampling, 44100 Hz samples read as 48000 Hz would show the tone at 479 Hz, and
    // 16000 Hz samples at 1320 Hz. The tolerance is wide because one frame is just 20 ms of
    // signal.
    EXPECT_NEAR(SyntheticAudioSink::DominantFrequency(last.data(), last.size(), 48000), 440, 10);
    OxMediaAudio_Close(&params_);
  }
}

TEST_F(AudioEngine, MuteSendsSilenceEveryTwentyMilliseconds) {
  backend_->setSource(SyntheticAudioSource::Tone(440, 0.3));
  open();
  backend_->advance(1s);
  ASSERT_GE(sentCount(), 49u);
  EXPECT_GT(SyntheticAudioSink::Level(FloatFrame(frames_.sent.back()).data(), 960), 1000);
  params_.mute = 1;
  // Drops the audible frames sent before the mute; the loop below would fail on them.
  frames_.sent.clear();
  backend_->advance(1s);
  // One second at 20 ms a frame is exactly 50. Mute keeps the stream of frames going with zeros in
  // it instead of stopping it.
  EXPECT_EQ(sentCount(), 50u);
  for (const auto &f : frames_.sent)
    for (int16_t v : f) ASSERT_EQ(v, 0);
  // Unmuting takes effect on the running graph, with no restart between.
  params_.mute = 0;
  frames_.sent.clear();
  backend_->advance(1s);
  EXPECT_GT(SyntheticAudioSink::Level(FloatFrame(frames_.sent.back()).data(), 960), 1000);
}

TEST_F(AudioEngine, AudioTestLoopsTheMicrophoneBackAndMeasuresIt) {
  backend_->setSource(SyntheticAudioSource::Tone(660, 0.5));
  // Set before open(), so the loopback is in force from the first captured block.
  params_.audioTest = 1;
  open();
  backend_->advance(2s);
  EXPECT_EQ(sentCount(), 0u);  // nothing reaches the engine
  EXPECT_NEAR(backend_->sink().dominantFrequency(), 660, 3);
  // RMS of a half-scale tone is 11585: the meter settles at 11585 / 250.
  EXPECT_NEAR(params_.testLevel, 11585.0 / 250, 1.0);
  // While the loopback runs, playback takes its samples from the microphone path and asks the
  // engine for nothing.
  EXPECT_EQ(frames_.gets, 0);
  // Mute silences the loop and drives the meter towards 0.
  params_.mute = 1;
  // The meter falls gradually from about 46.3, so it gets two seconds to drop below 0.1.
  backend_->advance(2s);
  EXPECT_LT(params_.testLevel, 0.1);
  EXPECT_LT(backend_->sink().level(), 1.0);
}

// ---- render block -------------------------------------------------------------------------

struct RenderCase {
  const char *name;
  uint32_t n;
  std::vector<BufferSpec> buffers;  // frames = room in the buffer; value = what it held
  bool engineRunning;
  // The request rounded up to whole 960-sample frames: 480 needs 1, 1000 needs 2, and 20000 needs
  // 21, because 20 frames give 19200.
  int gets;                          // frames asked of the engine
  // Can be less than the request, when a buffer is short or has no data. Frames are still pulled
  // for the full request: 1000 asked with room for 300 takes 2.
  std::vector<uint32_t> written;     // per buffer, the frames filled
};

TEST_F(AudioEngine, RenderBlockFillsEveryChannelOfEveryBuffer) {
  const RenderCase cases[] = {
      {"mono, half a frame", 480, {{1, 480, 9.0f}}, true, 1, {480}},
      {"stereo interleaved: the same sample in both", 960, {{2, 960, 9.0f}}, true, 1, {960}},
      {"two mono buffers", 1000, {{1, 1000, 9.0f}, {1, 1000, 9.0f}}, true, 2, {1000, 1000}},
      {"buffer smaller than the request: its frames only", 1000, {{1, 300, 9.0f}}, true, 2, {300}},
      {"buffer without data skipped", 100, {{1, 100, 9.0f, false}, {1, 100, 9.0f}}, true, 1, {0, 100}},
      {"engine audio stopped: silence", 960, {{1, 960, 9.0f}}, false, 0, {960}},
      {"request above the sync buffer", 20000, {{1, 20000, 9.0f}}, true, 21, {20000}},
  };
  for (const RenderCase &c : cases) {
    SCOPED_TRACE(c.name);
    open();
    // Cleared after open() in each round, so the count covers this one render call.
    frames_.gets = 0;
    frames_.running = c.engineRunning;
    std::vector<std::vector<float>> storage;
    std::vector<AudioBuffer> buffers;
    for (const BufferSpec &b : c.buffers) {
      // The 8 spare floats hold the old value. They catch a write past the end, and they keep the
      // read just behind the filled part inside the vector.
      storage.emplace_back(size_t(b.channels) * b.frames + 8, b.value);
      buffers.push_back(AudioBuffer{b.channels, b.channels * b.frames * 4, b.hasData ? storage.back().data() : nullptr});
    }
    AudioBufferList list{uint32_t(buffers.size()), buffers.data()};
    // Starts as true so that the check below proves the block wrote to it. It must come back false
    // even when the engine is stopped, because the block fills the buffer with zeros itself.
    bool silence = true;
    OxMediaAudio_RenderBlock(&silence, c.n, list);
    EXPECT_FALSE(silence);
    EXPECT_EQ(frames_.gets, c.gets);
    for (size_t k = 0; k < c.buffers.size(); ++k) {
      const auto &b = c.buffers[k];
      const auto &data = storage[k];
      for (uint32_t i = 0; i < c.written[k]; ++i) {
        // Frame g (from 1) sample s holds g * 10 + s % 7; silence when the engine refused.
        uint32_t g = i / 960 + 1, s = i % 960;
        // Sample 965 is frame 2, sample 5, so it must be 25 / 32767. The part that changes with
        // each sample exposes a shift of a single position, and the tens expose a skipped or
        // repeated frame.
        float want = c.engineRunning ? float(g * 10 + s % 7) / 32767.0f : 0.0f;
        for (uint32_t ch = 0; ch < b.channels; ++ch)
          ASSERT_FLOAT_EQ(data[size_t(i) * b.channels + ch], want) << "frame " << i << " channel " << ch;
      }
      // Past what was filled the buffer holds what it held.
      EXPECT_EQ(data[size_t(c.written[k]) * b.channels], 9.0f);
    }
    OxMediaAudio_Close(&params_);
  }
}

// A frame pulled from the engine is used up before the next is asked for; the half that a call
// does not need waits for the next call.
TEST_F(AudioEngine, RenderBlockContinuesAcrossCalls) {
  open();
  std::vector<float> out(480);
  AudioBuffer b{1, 480 * 4, out.data()};
  AudioBufferList list{1, &b};
  bool silence;
  OxMediaAudio_RenderBlock(&silence, 480, list);
  OxMediaAudio_RenderBlock(&silence, 480, list);  // second half of frame 1
  EXPECT_EQ(frames_.gets, 1);
  // Sample 480 of frame 1 is 10 + 480 % 7 = 14. Starting the frame over would give 10.
  EXPECT_FLOAT_EQ(out[0], float(10 + 480 % 7) / 32767.0f);
  OxMediaAudio_RenderBlock(&silence, 480, list);
  EXPECT_EQ(frames_.gets, 2);
}

// The engine's frames stay at 48000 Hz whatever the device runs at, so the render path has to
// convert them.
TEST_F(AudioEngine, PlaybackAtAnotherRateIsResampled) {
  for (double rate : {44100.0, 16000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    LogStoreResetForTest();
    SyntheticAudioScript s;
    s.playRate = rate;
    s.playChannels = 2;
    backend_->setScript(s);
    // recorded() is compared with one second's worth of this rate, so the sound of the round
    // before must go.
    backend_->sink().clear();
    frames_.toneHz = 1000;
    frames_.gets = 0;
    open();
    backend_->advance(1s);
    char line[200];
    std::snprintf(line, sizeof line,
                  "ERROR_OXMEDIA : avaudioengine_start : playback device sample rate is %.2f Hz but source path still produces 48000 Hz audio\n",
                  rate);
    EXPECT_TRUE(HasLogLine(line));
    // Counted in frames, not samples: with two channels the number is still the device's rate.
    EXPECT_EQ(backend_->sink().recorded(), size_t(rate));
    // Unresampled, 48000 Hz frames at 44100 Hz would sound at 919 Hz and run 9 % slow.
    EXPECT_NEAR(backend_->sink().dominantFrequency(size_t(rate / 10)), 1000, 10);
    // A second of sound uses 48000 source samples, or 50 frames. Pulling at the device's rate
    // would take about 17 frames at 16000 Hz and 100 at 96000 Hz.
    EXPECT_NEAR(double(frames_.gets), 50, 2);
    OxMediaAudio_Close(&params_);
  }
}

// ---- voice processing --------------------------------------------------------------------

struct VoiceCase {
  const char *name;
  int mode;
  SyntheticAudioScript script;
  uint32_t speakerChannels, micChannels;  // what the chosen devices report
  bool effective;
  const char *line;  // one line the start logs, or null
};

// Four counts of one type, with the plain and voice value of each direction side by side; the
// compiler will not notice two that are swapped.
SyntheticAudioScript Script(uint32_t captureCh, uint32_t voiceCaptureCh, uint32_t playCh, uint32_t voicePlayCh) {
  SyntheticAudioScript s;
  s.captureChannels = captureCh;
  s.voiceCaptureChannels = voiceCaptureCh;
  s.playChannels = playCh;
  s.voicePlayChannels = voicePlayCh;
  return s;
}

// Mode 0 is auto, 1 off and 2 on. Auto gives up voice processing when the format it yields looks
// wrong, measured against the channels the chosen devices report. On accepts such a format, but
// cannot override a node that refuses.
TEST_F(AudioEngine, VoiceProcessingDecision) {
  SyntheticAudioScript inputFails = Script(1, 1, 2, 2), outputFails = Script(1, 1, 2, 2), missing = Script(1, 1, 2, 2);
  inputFails.failVoiceInput = true;
  outputFails.failVoiceOutput = true;
  missing.voiceFormatMissing = true;
  const VoiceCase cases[] = {
      {"auto, sound formats: on", 0, Script(1, 1, 2, 2), 2, 1, true, nullptr},
      {"unknown mode counts as auto", 7, Script(1, 1, 2, 2), 2, 1, true,
       "REPORT_OXMEDIA : avaudioengine_start : requested voice processing mode auto (7)\n"},
      {"off", 1, Script(1, 1, 2, 2), 2, 1, false,
       "REPORT_OXMEDIA : avaudioengine_start : requested voice processing mode off (1)\n"},
      {"on keeps a 4-channel capture format", 2, Script(1, 4, 2, 2), 2, 1, true, nullptr},
      {"auto with a 4-channel capture format: off", 0, Script(1, 4, 2, 2), 2, 1, false,
       "ERROR_OXMEDIA : avaudioengine_start : suspicious voice processing capture format with 4 channels\n"},
      {"auto with more capture channels than the microphone: off", 0, Script(1, 2, 2, 2), 2, 1, false,
       "ERROR_OXMEDIA : avaudioengine_start : suspicious voice processing capture format channels:2 physical_input_channels:1\n"},
      {"auto with more playback channels than the speaker: off", 0, Script(1, 1, 2, 2), 1, 1, false,
       "ERROR_OXMEDIA : avaudioengine_start : suspicious voice processing playback format channels:2 physical_output_channels:1\n"},
      {"auto, platform gives no format: off", 0, missing, 2, 1, false,
       "ERROR_OXMEDIA : avaudioengine_start : voice processing produced a nil format\n"},
      {"input node refuses: off on both", 0, inputFails, 2, 1, false,
       "ERROR_OXMEDIA : avaudioengine_start : failed to set voice processing on on input node : voice processing unavailable\n"},
      {"output node refuses: off on both", 2, outputFails, 2, 1, false,
       "WARNING_OXMEDIA : avaudioengine_start : disabling voice processing because enabling it did not complete successfully on both nodes\n"},
  };
  for (const VoiceCase &c : cases) {
    SCOPED_TRACE(c.name);
    OxMediaAudio_ResetForTest();
    LogStoreResetForTest();
    GlobalParams.voiceProcessingMode = c.mode;
    backend_->setScript(c.script);
    backend_->syntheticDevices().setDevices({platform::SyntheticDevice::Playback(1, "Speaker", c.speakerChannels),
                                             platform::SyntheticDevice::Capture(2, "Microphone", c.micChannels)});
    ASSERT_EQ(OxMediaAudio_InitAudioDetection(), 0);
    // Expected to report a change in each case, although neighbouring cases often have the same
    // two devices, so the loop relies on detection starting over each time.
    ASSERT_EQ(OxMediaAudio_TestAudioDevices(), 1);  // chooses the defaults: ids 1 and 2
    open();
    auto seen = backend_->observed();
    EXPECT_EQ(seen.voiceInput, c.effective);
    // Input and output must agree. When one node refuses, the other has to be switched back off.
    EXPECT_EQ(seen.voiceOutput, c.effective);
    EXPECT_EQ(seen.captureDevice, 2);
    EXPECT_EQ(seen.playbackDevice, 1);
    EXPECT_TRUE(HasLogLine(std::string("REPORT_OXMEDIA : avaudioengine_start : effective voice processing mode ") +
                           (c.effective ? "enabled" : "disabled") + "\n"));
    if (c.line) {
      EXPECT_TRUE(HasLogLine(c.line)) << c.line;
    }
    OxMediaAudio_Close(&params_);
  }
}

// ---- open, close, restarts ----------------------------------------------------------------

TEST_F(AudioEngine, OpenAndCloseRules) {
  EXPECT_EQ(OxMediaAudio_Init(nullptr), -1);
  EXPECT_EQ(OxMediaAudio_Close(nullptr), -1);
  EXPECT_EQ(OxMediaAudio_Reset(nullptr), -1);
  EXPECT_EQ(OxMediaAudio_DummyInit(nullptr), -1);
  EXPECT_EQ(OxMediaAudio_Close(&params_), 0);
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMediaAudio not initialized\n"));

  // From here one record is open. Opening it again succeeds without building a graph, while
  // opening another record fails.
  open();
  EXPECT_EQ(OxMediaAudio_Init(&params_), 0);
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMediaAudio already initialized\n"));
  EXPECT_EQ(backend_->observed().graphsCreated, 1);
  // A second record while the first one's audio is open is refused, not built over it.
  OxMediaAudioParams_t other{};
  EXPECT_EQ(OxMediaAudio_Init(&other), -1);
  EXPECT_EQ(other.initialised, 0);
  EXPECT_EQ(backend_->observed().graphsCreated, 1);
  // The refused Init must leave the open record's resampler alone, as the running capture path
  // still uses it.
  EXPECT_NE(params_.resampler, nullptr);

  EXPECT_EQ(OxMediaAudio_Reset(&params_), 0);
  EXPECT_EQ(params_.initialised, 0);
  EXPECT_EQ(params_.resampler, nullptr);
  EXPECT_TRUE(HasLogLine("REPORT_OXMEDIA : OxMediaAudio_Close done\n"));
  backend_->advance(1s);
  // The clock did not move while the audio was open, so a frame here could only come from a graph
  // that outlived the close.
  EXPECT_EQ(sentCount(), 0u);

  EXPECT_EQ(OxMediaAudio_DummyInit(&other), 0);
  EXPECT_TRUE(HasLogLine("REPORT_OXMEDIA : OxMediaAudio_DummyInit done\n"));
  EXPECT_EQ(other.initialised, 0);
}

// Init reports success although the graph failed to start. The record has to count as open, or the
// later restart would have nothing to act on.
TEST_F(AudioEngine, GraphThatDoesNotStartStillCountsAsOpen) {
  SyntheticAudioScript s;
  s.failStart = true;
  backend_->setScript(s);
  open();
  EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : avaudioengine_start : Could not start AVAudioEngine : the graph cannot start\n"));
  EXPECT_TRUE(HasLogLine("REPORT_OXMEDIA : engine status : 0\n"));
  // A later restart brings it back.
  s.failStart = false;
  backend_->setScript(s);
  EXPECT_EQ(OxMediaAudio_Restart(), 0);
  backend_->advance(1s);
  EXPECT_GE(sentCount(), 49u);
}

// The first notice starts a fixed wait of 500 ms; the notices at 100 and 200 ms are dropped and do
// not extend it. The steps 100 + 100 + 299 stop at 499 ms with no restart yet, and one more
// millisecond brings it. Counting from the last notice would put it at 700 ms.
TEST_F(AudioEngine, ConfigurationChangesWithinHalfASecondGiveOneRestart) {
  open();
  ASSERT_EQ(backend_->observed().starts, 1);
  backend_->postConfigurationChange(true);
  advanceQueue(100ms);
  backend_->postConfigurationChange(true);
  advanceQueue(100ms);
  backend_->postConfigurationChange(true);
  advanceQueue(299ms);
  EXPECT_EQ(backend_->observed().starts, 1);
  advanceQueue(1ms);  // 0.5 s after the first notice
  EXPECT_EQ(backend_->observed().starts, 2);
  EXPECT_EQ(backend_->observed().graphsCreated, 1);  // same graph object, rebuilt
  EXPECT_EQ(CountLogLines("INFO_OXMEDIA : OxMedia_RestartAudioThrottle : Ignoring request; a restart is already pending.\n"), 2);
  // Shows that the two dropped notices did not queue restarts of their own.
  advanceQueue(2s);
  EXPECT_EQ(backend_->observed().starts, 2);
  frames_.sent.clear();
  backend_->advance(1s);
  EXPECT_GE(sentCount(), 49u);  // running again
  // The next burst gives the next restart.
  backend_->postConfigurationChange(true);
  advanceQueue(500ms);
  EXPECT_EQ(backend_->observed().starts, 3);
}

TEST_F(AudioEngine, ChangeThatLeavesTheGraphRunningIsOnlyLogged) {
  open();
  backend_->postConfigurationChange(false);
  // Well past the 500 ms wait, so a restart that had been scheduled would show in the count.
  advanceQueue(2s);
  EXPECT_EQ(backend_->observed().starts, 1);
  EXPECT_TRUE(HasLogLine("REPORT_OXMEDIA : Audio config changed format of engine.outputNode input bus 0\n"));
}

// Closing does not cancel a restart that is already queued. It still runs, finds nothing open, and
// must neither start nor rebuild a graph.
TEST_F(AudioEngine, ThrottledRestartAfterCloseDoesNothing) {
  open();
  backend_->postConfigurationChange(true);
  ASSERT_EQ(OxMediaAudio_Close(&params_), 0);
  advanceQueue(1s);
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMedia_RestartAudioThrottle : Executing restart.\n"));
  EXPECT_EQ(backend_->observed().starts, 1);
  EXPECT_EQ(backend_->observed().graphsCreated, 1);
  backend_->advance(1s);
  EXPECT_EQ(sentCount(), 0u);
}

TEST_F(AudioEngine, RestartWhileRestartingIsRefused) {
  open();
  // Plays the part of a restart in progress on another thread. It has to be cleared again below,
  // or the FullRestart that should succeed would be refused as well.
  g_isRestarting.store(true);
  EXPECT_EQ(OxMediaAudio_Restart(), -1);
  EXPECT_EQ(OxMediaAudio_FullRestart(), -1);
  EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : OxMediaAudio_Restart : restarting ongoing\n"));
  EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : OxMediaAudio_FullRestart : restarting ongoing\n"));
  g_isRestarting.store(false);
  EXPECT_EQ(OxMediaAudio_FullRestart(), 0);
  EXPECT_EQ(backend_->observed().graphsCreated, 2);  // a new graph object
  EXPECT_EQ(params_.initialised, 1);
}

// Restarts come from the queue thread and the engine's thread at once while audio flows:
// one at a time runs, the others are refused, and the graph ends up running.
TEST_F(AudioEngine, RestartsFromTwoThreadsWhileAudioFlows) {
  backend_->setSource(SyntheticAudioSource::Tone(440, 0.3));
  open();
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, refused{0};
  // Captures locals by reference, so these must outlive both threads; the joins below see to that.
  auto restarter = [&](int (*restart)()) {
    while (!stop.load()) {
      (restart() == 0 ? done : refused)++;
      std::this_thread::yield();
    }
  };
  std::thread a(restarter, OxMediaAudio_Restart);
  std::thread b(restarter, OxMediaAudio_FullRestart);
  std::thread clock([&] {
    while (!stop.load()) {
      backend_->advance(5ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Ends after 40 successful restarts or about half a second, whichever comes first, so a slow
  // machine cannot hang here.
  for (int i = 0; i < 100 && done.load() < 40; ++i) std::this_thread::sleep_for(5ms);
  // No fatal check may stand between starting the threads and joining them: an early return would
  // destroy a joinable std::thread, which ends the process.
  stop = true;
  a.join();
  b.join();
  clock.join();
  // How many restarts succeed depends on scheduling, so one is enough.
  EXPECT_GT(done.load(), 0);
  frames_.sent.clear();
  backend_->advance(1s);
  EXPECT_GE(sentCount(), 49u);
}

}  // namespace

namespace {

// The platform gives no capture format: no resampler can be made, and the capture path
// sends nothing rather than using a null one.
TEST_F(AudioEngine, CapturePathWithoutAResamplerSendsNothing) {
  SyntheticAudioScript s;
  s.voiceFormatMissing = true;
  backend_->setScript(s);
  // In auto mode a missing voice format would make the graph fall back to the plain one, and a
  // resampler would exist after all.
  GlobalParams.voiceProcessingMode = 2;  // keeps voice processing whatever the formats
  backend_->setSource(SyntheticAudioSource::Tone(440, 0.3));
  open();
  EXPECT_EQ(params_.resampler, nullptr);
  EXPECT_TRUE(HasLogLine("REPORT_OXMEDIA : avaudioengine_start : speex_resampler_init in_rate:0.00 out_rate:48000.00 err:3\n"));
  std::vector<float> samples(4096, 0.5f);
  AudioBuffer b{1, 4096 * 4, samples.data()};
  AudioBufferList list{1, &b};
  // Calls the capture path directly with samples that would otherwise give four frames; the
  // advance that follows covers the path through the graph.
  OxMediaAudio_CaptureBlock(4096, list);
  backend_->advance(1s);
  EXPECT_EQ(sentCount(), 0u);
  // Rendering still works.
  EXPECT_GT(frames_.gets, 0);
}

}  // namespace
