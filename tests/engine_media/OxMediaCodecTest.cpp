#include "vuda/codec/oxmediacodec.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/AudioSynthetic.h"

namespace {

using platform::SyntheticAudioSink;

std::vector<int16_t> ToneFrame(int rate, int frame, int index, double hz, int channels = 1) {
  std::vector<int16_t> pcm(size_t(frame) * channels);
  for (int i = 0; i < frame; ++i) {
    double t = double(index * frame + i) / rate;
    for (int c = 0; c < channels; ++c) pcm[size_t(i) * channels + c] = int16_t(12000 * std::sin(2 * M_PI * hz * t));
  }
  return pcm;
}

class OpusWrapper : public ::testing::Test {
 protected:
  void TearDown() override { OpusClose(); }
};

TEST_F(OpusWrapper, FrameSizesPerConfiguration) {
  struct Case {
    const char *name;
    int rate, stereo;
    int limit, samples;
  };
  const Case cases[] = {
      {"48 kHz mono: 48 kbit/s", 48000, 0, 960, 960},
      {"16 kHz mono: 24 kbit/s", 16000, 0, 480, 320},
      {"48 kHz stereo: 64 kbit/s", 48000, 1, 1280, 960},
      {"24 kHz mono: 48 kbit/s", 24000, 0, 960, 480},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(OpusInit(c.rate, 1, 20, c.stereo), 0);
    EXPECT_EQ(OpusFrameLimit(), c.limit);
    EXPECT_EQ(OpusFrameSamples(), c.samples);
    // Decoding and concealing always give the callers' frame.
    std::vector<int16_t> out(size_t(c.samples) + 64, 0x7777);
    EXPECT_EQ(OpusDecode(nullptr, 0, out.data(), 0), c.samples);
    EXPECT_EQ(out[size_t(c.samples)], 0x7777);
    OpusClose();
  }
  EXPECT_EQ(OpusInit(44100, 1, 20, 0), 1);  // no such Opus rate
  EXPECT_EQ(OpusFrameLimit(), 0);
}

// The mono encoder is libopus as the calls use it: VoIP, voice, complexity 10, in-band FEC
// with 20 % expected loss when asked for. A libopus encoder set up so by hand gives the
// same bytes for the same frames.
TEST_F(OpusWrapper, MonoEncoderMatchesLibopusSetUpByHand) {
  struct Case {
    int rate, fec, bitrate;
  } cases[] = {{48000, 1, 48000}, {48000, 0, 48000}, {16000, 1, 24000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, FEC " << c.fec);
    ASSERT_EQ(OpusInit(c.rate, c.fec, 0, 0), 0);
    int err = 0;
    OpusEncoder *ref = opus_encoder_create(c.rate, 1, OPUS_APPLICATION_VOIP, &err);
    ASSERT_EQ(err, OPUS_OK);
    opus_encoder_ctl(ref, OPUS_SET_BITRATE(c.bitrate));
    opus_encoder_ctl(ref, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(ref, OPUS_SET_COMPLEXITY(10));
    if (c.fec) {
      opus_encoder_ctl(ref, OPUS_SET_INBAND_FEC(1));
      opus_encoder_ctl(ref, OPUS_SET_PACKET_LOSS_PERC(20));
    }
    const int frame = c.rate / 50;
    for (int n = 0; n < 30; ++n) {
      // A voice-like mix, so that the encoder's mode choices (and the FEC share) show.
      std::vector<int16_t> pcm = ToneFrame(c.rate, frame, n, 180 + 20 * (n % 5));
      const std::vector<int16_t> hi = ToneFrame(c.rate, frame, n, 1230);
      for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(pcm[i] / 2 + hi[i] / 4);
      std::vector<uint8_t> ours(1500), theirs(1500);
      const int a = OpusEncode(pcm.data(), frame, ours.data(), int(ours.size()));
      const int b = opus_encode(ref, pcm.data(), frame, theirs.data(), OpusFrameLimit());
      ASSERT_GT(a, 0);
      ASSERT_EQ(a, b) << "frame " << n;
      ours.resize(size_t(a));
      theirs.resize(size_t(b));
      ASSERT_EQ(ours, theirs) << "frame " << n;
    }
    opus_encoder_destroy(ref);
    OpusClose();
  }
}

// One tick of the output thread as the jitter buffer answers it: 0 play packet n, 1 nothing,
// 2 conceal, k + 2 recover frame n from packet n + k.
struct Tick {
  int answer;
};

TEST_F(OpusWrapper, EncodeDecodeLoopWithScriptedJitterAnswers) {
  for (int rate : {48000, 16000}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(OpusInit(rate, 1, 20, 0), 0);
    const int frame = rate / 50;
    const int frames = 60;
    std::vector<std::vector<uint8_t>> packets;
    for (int n = 0; n < frames + 2; ++n) {
      std::vector<uint8_t> out(1500);
      int len = OpusEncode(ToneFrame(rate, frame, n, 440).data(), frame, out.data(), int(out.size()));
      ASSERT_GT(len, 0);
      ASSERT_LE(len, OpusFrameLimit());
      out.resize(size_t(len));
      packets.push_back(out);
    }
    std::vector<float> played;
    std::vector<double> recoveredLevels;
    int previous = 0;
    for (int n = 0; n < frames; ++n) {
      // Every 7th packet is lost and recovered from the next one, every 11th concealed,
      // every 13th recovered from two ahead (deep redundancy, or concealment without it).
      int answer = n % 7 == 3 ? 3 : n % 11 == 5 ? 2 : n % 13 == 6 ? 4 : 0;
      std::vector<int16_t> pcm(size_t(frame), 0x5555);
      int got;
      if (answer == 0) {
        got = OpusDecode(packets[n].data(), int(packets[n].size()), pcm.data(), 0);
      } else if (answer == 2) {
        got = OpusDecode(nullptr, 0, pcm.data(), 0);
      } else {
        int k = answer - 2;
        got = OpusDecode(packets[n + k].data(), int(packets[n + k].size()), pcm.data(), k);
      }
      ASSERT_EQ(got, frame) << "tick " << n << " answer " << answer;
      std::vector<float> f(pcm.begin(), pcm.end());
      for (auto &v : f) v /= 32767.0f;
      // (After another loss the decoder's concealment has faded already.)
      if (answer == 3 && previous == 0 && n > 10) recoveredLevels.push_back(SyntheticAudioSink::Level(f.data(), f.size()));
      played.insert(played.end(), f.begin(), f.end());
      previous = answer;
    }
    // Past the encoder's start-up the tone is what comes out, losses included.
    const size_t skip = size_t(frame) * 10;
    const size_t window = size_t(rate / 10);
    EXPECT_NEAR(SyntheticAudioSink::DominantFrequency(played.data() + played.size() - window, window, rate), 440, 5);
    EXPECT_GT(SyntheticAudioSink::Level(played.data() + skip, played.size() - skip), 4000);
    // Forward error correction brings the lost frame back, not silence.
    for (double level : recoveredLevels) EXPECT_GT(level, 3000) << rate;
    OpusClose();
  }
}

TEST_F(OpusWrapper, StereoEncodesInterleavedPairs) {
  ASSERT_EQ(OpusInit(48000, 0, 0, 1), 0);
  std::vector<uint8_t> out(4000);
  auto pcm = ToneFrame(48000, 960, 0, 440, 2);
  int len = OpusEncode(pcm.data(), 960, out.data(), int(out.size()));
  EXPECT_GT(len, 0);
  EXPECT_LE(len, 1280);
  std::vector<int16_t> mono(960);
  EXPECT_EQ(OpusDecode(out.data(), len, mono.data(), 0), 960);  // the decoder is mono
}

TEST_F(OpusWrapper, RefusesWhenClosedOrGivenBadArguments) {
  std::vector<int16_t> pcm(960);
  std::vector<uint8_t> out(960);
  EXPECT_EQ(OpusEncode(pcm.data(), 960, out.data(), 960), -1);
  EXPECT_EQ(OpusDecode(nullptr, 0, pcm.data(), 0), -1);
  ASSERT_EQ(OpusInit(48000, 1, 20, 0), 0);
  struct Case {
    const char *name;
    const uint8_t *packet;
    int length;
    int16_t *pcm;
    int mode;
  };
  const uint8_t packet[3] = {0xF8, 0xFF, 0xFE};
  const Case decodes[] = {
      {"no output", packet, 3, nullptr, 0},
      {"negative mode", packet, 3, pcm.data(), -1},
      {"packet of length 0", packet, 0, pcm.data(), 0},
      {"negative length", packet, -5, pcm.data(), 1},
  };
  for (const Case &c : decodes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpusDecode(c.packet, c.length, c.pcm, c.mode), -1);
  }
  EXPECT_EQ(OpusEncode(nullptr, 960, out.data(), 960), -1);
  EXPECT_EQ(OpusEncode(pcm.data(), 960, nullptr, 960), -1);
  EXPECT_EQ(OpusEncode(pcm.data(), 960, out.data(), 0), -1);
  EXPECT_LT(OpusEncode(pcm.data(), 333, out.data(), 960), 0);  // no valid frame size
  // A garbage packet is the decoder's error, not a crash.
  const uint8_t junk[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_LT(OpusDecode(junk, 5, pcm.data(), 0), 0);
  // A small output buffer caps the packet.
  auto tone = ToneFrame(48000, 960, 0, 440);
  int len = OpusEncode(tone.data(), 960, out.data(), 20);
  EXPECT_GT(len, 0);
  EXPECT_LE(len, 20);
  OpusClose();
  EXPECT_EQ(OpusEncode(tone.data(), 960, out.data(), 960), -1);
  EXPECT_EQ(OpusFrameSamples(), 0);
}

TEST_F(OpusWrapper, DeepRedundancyWithoutTheLibraryConceals) {
  ASSERT_EQ(OpusInit(48000, 1, 20, 0), 0);
  if (OpusHasDred()) GTEST_SKIP() << "this opus decodes deep redundancy";
  std::vector<uint8_t> out(960);
  auto tone = ToneFrame(48000, 960, 0, 440);
  int len = OpusEncode(tone.data(), 960, out.data(), 960);
  ASSERT_GT(len, 0);
  std::vector<int16_t> pcm(960);
  for (int k = 2; k <= 5; ++k) EXPECT_EQ(OpusDecode(out.data(), len, pcm.data(), k), 960);
}

// The capture and output threads keep coding while the codecs are closed and opened again:
// a call either codes with a live codec or is refused, never touches a destroyed one.
TEST_F(OpusWrapper, CloseNeverDestroysACodecInUse) {
  ASSERT_EQ(OpusInit(48000, 1, 20, 0), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> encoded{0}, decoded{0};
  std::thread capture([&] {
    auto tone = ToneFrame(48000, 960, 0, 440);
    std::vector<uint8_t> out(960);
    while (!stop.load()) {
      int len = OpusEncode(tone.data(), 960, out.data(), 960);
      EXPECT_TRUE(len > 0 || len == -1) << len;
      if (len > 0) encoded++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread output([&] {
    std::vector<int16_t> pcm(960);
    while (!stop.load()) {
      int got = OpusDecode(nullptr, 0, pcm.data(), 0);
      EXPECT_TRUE(got == 960 || got == 320 || got == -1) << got;
      if (got > 0) decoded++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 20; ++i) {
    OpusClose();
    std::this_thread::yield();
    ASSERT_EQ(OpusInit(i % 2 ? 16000 : 48000, 1, 20, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  capture.join();
  output.join();
  EXPECT_GT(encoded.load(), 0);
  EXPECT_GT(decoded.load(), 0);
}

}  // namespace
