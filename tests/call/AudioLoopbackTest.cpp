// One process's whole audio path in a loop over UDP in real time (AudioLoopback.h): the
// tone reaches the speaker soon after media start, mute silences it and unmute brings it
// back, and loss with jitter on the link leaves the tone recognisable.
#include <gtest/gtest.h>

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
  // Still the tone a second later, with the losses concealed or recovered.
  std::this_thread::sleep_for(1000ms);
  EXPECT_GE(loop.WaitForTone(880, 200ms), 0);
  localservice::ImpairStats s = loop.linkStats();
  EXPECT_GT(s.lost, 0u) << "the link lost nothing: the case shows nothing";
  loop.Stop();
}

}  // namespace
