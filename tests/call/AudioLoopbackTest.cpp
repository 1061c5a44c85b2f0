// One process's whole audio path in a loop over UDP in real time (AudioLoopback.h): the
// tone reaches the speaker soon after media start, mute silences it and unmute brings it
// back, and loss with jitter on the link leaves the tone recognisable.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AudioLoopback.h"

namespace {

using namespace std::chrono_literals;
using audioloop::AudioLoopback;

TEST(AudioLoopback, ToneArrivesThenMuteSilencesAndUnmuteResumes) {
  AudioLoopback loop;
  std::string error;
  ASSERT_TRUE(loop.Start({}, &error)) << error;
  loop.backend().setSource(platform::SyntheticAudioSource::Tone(440, 0.5));
  EXPECT_GE(loop.WaitForTone(440, 1000ms), 0) << "no 440 Hz at the speaker within a second of media start";

  vuda_AudioMute(1);
  EXPECT_GE(loop.WaitForQuiet(1000ms), 0) << "the tone went on while muted";
  vuda_AudioMute(0);
  EXPECT_GE(loop.WaitForTone(440, 1000ms), 0) << "no tone after unmute";
  loop.Stop();
}

TEST(AudioLoopback, ToneSurvivesLossAndJitter) {
  localservice::Impairment imp;
  imp.lossPercent = 10;
  imp.delayMs = 40;
  imp.jitterMs = 40;
  AudioLoopback loop;
  std::string error;
  ASSERT_TRUE(loop.Start(imp, &error)) << error;
  loop.backend().setSource(platform::SyntheticAudioSource::Tone(880, 0.5));
  EXPECT_GE(loop.WaitForTone(880, 1000ms), 0) << "no 880 Hz at the speaker within a second of media start";
  // Still the tone a second later, with the losses concealed or recovered: in most tenths of
  // the next second (one look is a single 100 ms window, which a burst of losses on a loaded
  // machine may empty now and then).
  std::this_thread::sleep_for(1000ms);
  int held = 0;
  for (int tenth = 0; tenth < 10; ++tenth) {
    const auto next = std::chrono::steady_clock::now() + 100ms;
    held += loop.WaitForTone(880, 100ms) >= 0;
    std::this_thread::sleep_until(next);
  }
  EXPECT_GE(held, 6) << "the tone held in " << held << " of 10 tenths";
  localservice::ImpairStats s = loop.linkStats();
  EXPECT_GT(s.lost, 0u) << "the link lost nothing: the case shows nothing";
  loop.Stop();
}

}  // namespace
