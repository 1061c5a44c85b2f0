/*
 * Drives the synthetic audio backend through its public interface and measures what arrives in its
 * sink. Most graph tests follow one path: a script and source are set on the backend, createIO
 * gives a graph, Loopback joins its capture side to its render side, and after start the test
 * moves time on and reads the sink. Time moves either by advance, which makes sample counts exact,
 * or by the clock thread, where tests poll under a deadline. WAV bytes are built in memory to
 * exercise the parser. The last two tests change the process-wide backend registry, so what they
 * add or select outlives the statement that did it.
 */
#include "platform/AudioSynthetic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::AudioBufferList;
using platform::AudioBus;
using platform::AudioNode;
using platform::SyntheticAudioBackend;
using platform::SyntheticAudioScript;
using platform::SyntheticAudioSink;
using platform::SyntheticAudioSource;

// Wires capture straight to render through a queue of mono samples (first channel).
struct Loopback {
  std::mutex mutex;
  std::deque<float> fifo;
  // Both blocks keep a pointer to this object, so it must stay alive while the graph can still
  // call them. They share one lock, which keeps the queue consistent even if capture and render
  // run on different threads.
  void attach(platform::AudioIO &io) {
    io.attachCapture([this](uint32_t frames, const AudioBufferList &list) {
      std::lock_guard<std::mutex> lock(mutex);
      const auto &b = list.buffers[0];
      // Steps by the buffer's channel count to take the first channel: with 2 interleaved channels
      // it reads data[0], data[2], data[4]. With one channel per buffer the step is 1 and the
      // other buffers are ignored.
      for (uint32_t i = 0; i < frames; ++i) fifo.push_back(b.data[size_t(i) * b.channels]);
    });
    // The play format is read once, here, so a test sets its script before it calls attach.
    io.attachRender(io.format(AudioBus::PlayIn), [this](bool *silence, uint32_t frames, AudioBufferList &list) {
      std::lock_guard<std::mutex> lock(mutex);
      auto &b = list.buffers[0];
      for (uint32_t i = 0; i < frames; ++i) {
        float v = 0;
        // An empty queue yields zeros rather than a short block, so the sink's count depends on
        // the clock alone and not on how much was captured.
        if (!fifo.empty()) {
          v = fifo.front();
          fifo.pop_front();
        }
        for (uint32_t c = 0; c < b.channels; ++c) b.data[size_t(i) * b.channels + c] = v;
      }
      *silence = false;
    });
  }
};

// Builds a WAV image with a 44-byte header: 12 bytes of RIFF and WAVE, 24 of format chunk, 8 of
// data chunk header, then the data. Nothing is validated, so callers can ask for headers a parser
// must refuse. claimedData puts a false length in the data chunk; its default UINT32_MAX means the
// real size.
std::vector<uint8_t> Wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                         const std::vector<uint8_t> &data, uint32_t claimedData = UINT32_MAX) {
  auto le32 = [](std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
  };
  auto le16 = [](std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
  };
  std::vector<uint8_t> w = {'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own 8 leading bytes, hence 44 - 8 = 36 plus the data. It follows
  // the real data even when claimedData differs.
  le32(w, uint32_t(36 + data.size()));
  for (char c : std::string("WAVEfmt ")) w.push_back(uint8_t(c));
  le32(w, 16);
  le16(w, tag);
  le16(w, channels);
  le32(w, rate);
  le32(w, rate * channels * bits / 8);
  le16(w, uint16_t(channels * bits / 8));
  le16(w, bits);
  for (char c : std::string("data")) w.push_back(uint8_t(c));
  le32(w, claimedData == UINT32_MAX ? uint32_t(data.size()) : claimedData);
  w.insert(w.end(), data.begin(), data.end());
  return w;
}

// Makes little-endian 16-bit samples of a sine with peak 12000, the same value in each channel, so
// averaging the channels gives the tone back unchanged.
std::vector<uint8_t> Pcm16Tone(double hz, uint32_t rate, size_t frames, uint16_t channels) {
  std::vector<uint8_t> d;
  for (size_t i = 0; i < frames; ++i) {
    int16_t v = int16_t(std::lround(12000 * std::sin(2 * M_PI * hz * double(i) / rate)));
    for (uint16_t c = 0; c < channels; ++c) {
      d.push_back(uint8_t(v));
      // Shifting the unsigned form gives the high byte of a negative sample without relying on
      // signed shifts: -2 is 0xFFFE and is stored as FE FF.
      d.push_back(uint8_t(uint16_t(v) >> 8));
    }
  }
  return d;
}

TEST(SyntheticAudio, ToneReachesTheSinkAtEachDeviceRate) {
  struct Case {
    const char *name;
    double hz;
    double captureRate, playRate;
    uint32_t channels;
    bool interleaved;
  };
  const Case cases[] = {
      {"440 Hz at 48 kHz mono", 440, 48000, 48000, 1, true},
      {"880 Hz at 44.1 kHz stereo interleaved", 880, 44100, 44100, 2, true},
      {"1 kHz at 16 kHz, 3 buffers", 1000, 16000, 16000, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticAudioBackend backend;
    SyntheticAudioScript s;
    s.captureRate = c.captureRate;
    s.playRate = c.playRate;
    s.captureChannels = c.channels;
    s.playChannels = c.channels;
    s.captureInterleaved = c.interleaved;
    backend.setScript(s);
    backend.setSource(SyntheticAudioSource::Tone(c.hz, 0.5));
    auto io = backend.createIO();
    Loopback loop;
    loop.attach(*io);
    ASSERT_TRUE(io->start(nullptr));
    backend.advance(500ms);
    // Half a second of device time gives exactly 24000, 22050 and 8000 frames in the three cases.
    EXPECT_EQ(backend.sink().recorded(), size_t(c.playRate / 2));
    EXPECT_NEAR(backend.sink().dominantFrequency(size_t(c.playRate / 10)), c.hz, 3.0);
    // The level is an RMS on the 16-bit scale: a sine of amplitude 0.5 gives 0.5 * 32767 / 1.414,
    // about 11585.
    EXPECT_NEAR(backend.sink().level(size_t(c.playRate / 10)), 0.5 * 32767 / std::sqrt(2.0), 200);
    io->stop();
    backend.advance(100ms);  // a stopped graph gets nothing
    EXPECT_EQ(backend.sink().recorded(), size_t(c.playRate / 2));
  }
}

TEST(SyntheticAudio, ClockCarriesFractionsOfAFrame) {
  SyntheticAudioBackend backend;
  SyntheticAudioScript s;
  s.playRate = 44100;
  backend.setScript(s);
  auto io = backend.createIO();
  Loopback loop;
  loop.attach(*io);
  ASSERT_TRUE(io->start(nullptr));
  // Each step is worth 44.1441 frames. Dropping the fraction each time would end at 44000, so the
  // 144 extra frames show that it is carried.
  for (int i = 0; i < 1000; ++i) backend.advance(std::chrono::microseconds(1001));
  // 1.001 s at 44100 Hz: 44144.1 frames, the fraction kept for the next step.
  EXPECT_EQ(backend.sink().recorded(), 44144u);
}

TEST(SyntheticAudio, WavFiles) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    bool ok;
    size_t samples;
  };
  // Two stereo frames, (0.5, -0.5) and (2.0, 0.0), stored as the bit patterns of the floats. The
  // second frame holds the sample that has to be clamped.
  std::vector<uint8_t> floatData;
  for (float v : {0.5f, -0.5f, 2.0f, 0.0f}) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) floatData.push_back(uint8_t(u >> (8 * i)));
  }
  auto good = Wav(1, 1, 8000, 16, Pcm16Tone(1000, 8000, 800, 1));
  // 30 bytes end 10 bytes into the 16-byte format body, while 36 bytes hold the whole format chunk
  // and stop just before the data chunk.
  std::vector<uint8_t> truncatedFmt(good.begin(), good.begin() + 30);
  std::vector<uint8_t> noData(good.begin(), good.begin() + 36);
  // The expected count is in frames, since channels are mixed to one: 100 stereo frames give 100
  // samples. The refused layouts with 9 channels and 24 bits carry one complete frame (18 and 3
  // bytes), so lack of data is not what gets them refused. The checks after the loop use cases[2]
  // by position, so a new case must not be inserted before it.
  const Case cases[] = {
      {"16-bit mono", good, true, 800},
      {"16-bit stereo", Wav(1, 2, 48000, 16, Pcm16Tone(440, 48000, 100, 2)), true, 100},
      {"float stereo, out-of-range sample clamped", Wav(3, 2, 48000, 32, floatData), true, 2},
      {"data size past the end: what is there", Wav(1, 1, 8000, 16, Pcm16Tone(1000, 8000, 10, 1), 1000000), true, 10},
      {"odd trailing byte ignored", Wav(1, 1, 8000, 16, {1, 0, 2}), true, 1},
      {"24-bit refused", Wav(1, 1, 8000, 24, {0, 0, 0}), false, 0},
      {"no channels", Wav(1, 0, 8000, 16, {0, 0}), false, 0},
      {"9 channels", Wav(1, 9, 8000, 16, std::vector<uint8_t>(18)), false, 0},
      {"rate 0", Wav(1, 1, 0, 16, {0, 0}), false, 0},
      {"no samples", Wav(1, 1, 8000, 16, {}), false, 0},
      {"truncated format chunk", truncatedFmt, false, 0},
      {"no data chunk", noData, false, 0},
      {"not RIFF", std::vector<uint8_t>(64, 'x'), false, 0},
      {"empty", {}, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticAudioSource src;
    std::string error;
    EXPECT_EQ(SyntheticAudioSource::FromWavBytes(c.bytes.data(), c.bytes.size(), &src, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(src.wavSamples().size(), c.samples);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  SyntheticAudioSource src;
  ASSERT_TRUE(SyntheticAudioSource::FromWavBytes(cases[2].bytes.data(), cases[2].bytes.size(), &src, nullptr));
  EXPECT_FLOAT_EQ(src.wavSamples()[0], 0.0f);  // (0.5 - 0.5) / 2
  EXPECT_FLOAT_EQ(src.wavSamples()[1], 0.5f);  // (1 clamped + 0) / 2
}

// The file holds 800 samples at 8 per cycle, exactly 100 cycles, so the loop joins without a phase
// jump that would disturb the measured frequency. One second of play goes round it ten times.
TEST(SyntheticAudio, WavFilePlaysLoopedAtTheDeviceRate) {
  // 0.1 s of 1 kHz at 8 kHz, looped, played by a 48 kHz device.
  auto bytes = Wav(1, 1, 8000, 16, Pcm16Tone(1000, 8000, 800, 1));
  std::string path = ::testing::TempDir() + "synthetic_tone.wav";
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  SyntheticAudioSource src;
  std::string error;
  ASSERT_TRUE(SyntheticAudioSource::FromWavFile(path, &src, &error)) << error;
  EXPECT_FALSE(SyntheticAudioSource::FromWavFile(path + ".missing", &src, &error));
  // Loaded again so that the playback below does not depend on what the failed load left in src.
  ASSERT_TRUE(SyntheticAudioSource::FromWavFile(path, &src, &error));
  // The file is deleted before anything plays, so the source has to hold its samples in memory.
  std::remove(path.c_str());

  SyntheticAudioBackend backend;
  backend.setSource(src);
  auto io = backend.createIO();
  Loopback loop;
  loop.attach(*io);
  ASSERT_TRUE(io->start(nullptr));
  backend.advance(1s);
  EXPECT_NEAR(backend.sink().dominantFrequency(), 1000, 3);
}

TEST(SyntheticAudio, MeasurementsOfSilenceAndShortRuns) {
  std::vector<float> silence(4800, 0.0f), shortRun(63, 0.5f);
  EXPECT_EQ(SyntheticAudioSink::DominantFrequency(silence.data(), silence.size(), 48000), 0);
  // A run of 63 samples is too short to be measured and gives 0, the same answer as silence.
  EXPECT_EQ(SyntheticAudioSink::DominantFrequency(shortRun.data(), shortRun.size(), 48000), 0);
  EXPECT_EQ(SyntheticAudioSink::Level(nullptr, 0), 0);
  std::vector<float> full(100, 1.0f);
  // A constant 1.0 has an RMS of 1.0, which pins full scale to 32767.
  EXPECT_NEAR(SyntheticAudioSink::Level(full.data(), full.size()), 32767, 0.01);
}

TEST(SyntheticAudio, ScriptedVoiceProcessingFormatsAndFailures) {
  SyntheticAudioBackend backend;
  SyntheticAudioScript s;
  s.captureChannels = 2;
  s.voiceCaptureChannels = 5;
  s.failVoiceOutput = true;
  s.failCaptureDevice = 0x77686f3f;
  backend.setScript(s);
  auto io = backend.createIO();
  std::string error;
  EXPECT_EQ(io->format(AudioBus::CaptureOut).channels, 2u);
  EXPECT_TRUE(io->setVoiceProcessing(AudioNode::Input, true, &error));
  // Voice processing changes only the output side of the capture node: CaptureOut goes from 2
  // channels to the scripted 5 while CaptureIn keeps the device's 2.
  EXPECT_EQ(io->format(AudioBus::CaptureOut).channels, 5u);
  EXPECT_EQ(io->format(AudioBus::CaptureIn).channels, 2u);
  EXPECT_FALSE(io->setVoiceProcessing(AudioNode::Output, true, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(io->setVoiceProcessing(AudioNode::Output, false, &error));  // off always works
  // The scripted status must come back to the caller unchanged, not as a general failure.
  EXPECT_EQ(io->setCaptureDevice(7), 0x77686f3f);
  s.voiceFormatMissing = true;
  s.failStart = true;
  // The graph already exists, so this also checks that it follows a script set later. Voice
  // processing is still on for the input, which is why the missing voice format shows at
  // CaptureOut.
  backend.setScript(s);
  EXPECT_FALSE(io->format(AudioBus::CaptureOut).valid);
  EXPECT_FALSE(io->start(&error));
  EXPECT_FALSE(io->isRunning());
}

TEST(SyntheticAudio, ConfigurationChangeStopsTheGraphAndTellsTheObserver) {
  SyntheticAudioBackend backend;
  auto io = backend.createIO();
  int heard = 0;
  bool runningWhenHeard = true;
  // The observer calls back into the graph, so the notice must arrive when isRunning can be asked
  // and already has its new answer. It uses io by reference and must not run once io is reset.
  io->setConfigurationObserver([&] {
    ++heard;
    runningWhenHeard = io->isRunning();
  });
  ASSERT_TRUE(io->start(nullptr));
  // The argument says whether the change also stops the graph. The count is checked right after
  // the call, so the observer has to be told before postConfigurationChange returns.
  backend.postConfigurationChange(false);
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(runningWhenHeard);
  backend.postConfigurationChange(true);
  EXPECT_EQ(heard, 2);
  EXPECT_FALSE(runningWhenHeard);
  io.reset();
  backend.postConfigurationChange(true);  // no graph: nobody to tell
  EXPECT_EQ(heard, 2);
}

TEST(SyntheticAudio, ClockThreadDrivesTheGraphUntilStopped) {
  SyntheticAudioBackend backend;
  backend.setSource(SyntheticAudioSource::Tone(440));
  auto io = backend.createIO();
  Loopback loop;
  loop.attach(*io);
  ASSERT_TRUE(io->start(nullptr));
  backend.startClock();
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The deadline only bounds a failing run; normally the loop ends once the clock thread has
  // delivered 4800 samples, 0.1 s at 48 kHz.
  while (backend.sink().recorded() < 4800 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  backend.stopClock();
  // Read after stopClock, so a block still under way is counted. Any growth during the sleep below
  // would mean the thread outlived the stop.
  size_t after = backend.sink().recorded();
  EXPECT_GE(after, 4800u);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(backend.sink().recorded(), after);
}

TEST(SyntheticAudio, AutomaticClockStartsWithTheFirstGraph) {
  SyntheticAudioBackend backend;
  backend.setAutoClock(true);
  auto io = backend.createIO();
  Loopback loop;
  loop.attach(*io);
  backend.advance(100ms);  // nothing runs yet
  EXPECT_EQ(backend.sink().recorded(), 0u);
  ASSERT_TRUE(io->start(nullptr));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (backend.sink().recorded() < 960 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_GE(backend.sink().recorded(), 960u);
  // Locals are destroyed in reverse order, so without this reset loop would go before io while the
  // clock thread could still call its blocks.
  io.reset();  // the graph goes first; the backend joins its clock
}

TEST(SyntheticAudio, BackendsAreChosenByName) {
  auto names = platform::AudioBackends::names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "synthetic");
  // A failed select must leave the current backend as it was, which the next line checks.
  EXPECT_FALSE(platform::AudioBackends::select("no-such-backend"));
  EXPECT_STREQ(platform::AudioBackends::current()->name(), "synthetic");
  auto mine = std::make_shared<SyntheticAudioBackend>();
  platform::AudioBackends::add(mine);  // same name: replaces
  EXPECT_EQ(platform::AudioBackends::names().size(), names.size());
  // Selected again after the replacement, so that current() is compared with the new object and
  // not with the earlier one of the same name.
  EXPECT_TRUE(platform::AudioBackends::select("synthetic"));
  EXPECT_EQ(platform::AudioBackends::current().get(), mine.get());
  // The default synthetic devices: one speaker, one microphone, both defaults.
  std::vector<int> ids;
  ASSERT_EQ(mine->devices().deviceIds(&ids), 0);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(mine->devices().defaultOutputDevice(), 1);
  EXPECT_EQ(mine->devices().defaultInputDevice(), 2);
}

// A backend of another name, chosen, then dropped at shutdown with its threads.
class NamedBackend final : public platform::AudioBackend {
 public:
  const char *name() const override { return "other"; }
  // Devices and graphs come from the inner synthetic backend; only the name differs, which is
  // enough for the registry to hold it as a separate entry.
  platform::AudioDeviceProvider &devices() override { return inner_.devices(); }
  std::unique_ptr<platform::AudioIO> createIO() override { return inner_.createIO(); }

 private:
  SyntheticAudioBackend inner_;
};

TEST(SyntheticAudio, ShutdownLeavesTheSyntheticBackendOnly) {
  auto other = std::make_shared<NamedBackend>();
  std::weak_ptr<NamedBackend> watch = other;
  platform::AudioBackends::add(other);
  // Drops the test's own reference, so watch expires only when the registry has let go of both its
  // entry and the current selection.
  other.reset();
  ASSERT_TRUE(platform::AudioBackends::select("other"));
  EXPECT_STREQ(platform::AudioBackends::current()->name(), "other");
  platform::AudioBackends::shutdown();
  EXPECT_TRUE(watch.expired());
  EXPECT_STREQ(platform::AudioBackends::current()->name(), "synthetic");
  EXPECT_EQ(platform::AudioBackends::names(), std::vector<std::string>{"synthetic"});
  EXPECT_FALSE(platform::AudioBackends::select("other"));
}

}  // namespace
