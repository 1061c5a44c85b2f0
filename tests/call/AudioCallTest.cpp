// Two engines in a call through the local service, each with the synthetic audio devices
// opened by the bridge's audio callback: the caller's microphone plays 440 Hz, the callee's
// 880 Hz, and each speaker must hear the other's tone soon after its audio started. The
// caller mutes itself for a while in one case; the relay loses and delays packets in another.
//
// Each party's process samples its own speaker every 20 ms and reports, through the
// harness's probe, when its audio started, when it first heard the far tone and every change
// between hearing and not hearing it (steady-clock milliseconds, one clock for both
// processes on this machine).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CallHarness.h"
#include "ToneWindow.h"
#include "app/VudaBridge.h"
#include "media/OxMedia.h"
#include "media/OxMediaAudio.h"
#include "platform/AudioSynthetic.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using namespace std::chrono_literals;
using callharness::Side;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Under the thread sanitizer every thread runs several times slower and real-time audio
// falls behind now and then: its runs check the same behaviour with looser times.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlow = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSlow = 3;
#else
constexpr int kSlow = 1;
#endif
#else
constexpr int kSlow = 1;
#endif
constexpr double kHeardShare = kSlow > 1 ? 0.5 : 0.8;

double OwnHz(Side side) { return side == Side::Caller ? 440 : 880; }
double FarHz(Side side) { return side == Side::Caller ? 880 : 440; }

// One party's speaker, watched by a thread of the test.
struct Ear {
  std::shared_ptr<platform::SyntheticAudioBackend> backend;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> audioStartMs{-1};
  bool muteScript = false;  // caller: mute once the call and the far tone are under way, unmute 1.5 s later
  std::mutex mutex;
  double farHz = 0;
  int64_t firstHeardMs = -1;
  std::vector<std::pair<int64_t, bool>> changes;  // (time, the far tone is heard)
  // Stretches in which this process got no time to run (two looks meant 20 ms apart that came
  // far apart), with the time the audio needs to flow again after them.
  std::vector<std::pair<int64_t, int64_t>> stalls;
  int64_t muteMs = -1, unmuteMs = -1;
  // Mute runs: the callee writes this file once it has heard the caller's tone (its time in
  // it), and the caller mutes only a second after that: the two processes hear each other at
  // different times on a loaded machine.
  std::string calleeHeardFile;
  // Latency runs: the caller starts its tone `onsets` times, the callee notes each arrival.
  int onsets = 0;
  bool plays = false;  // the caller of a latency run
  std::vector<int64_t> toneOnMs;  // caller: when its microphone started each tone
  std::vector<int64_t> heardOnMs;  // callee: when each tone's first sample reached its speaker
};
Ear *g_ear;
// Where a mute run's callee notes its first hearing (set by the test, inherited by the callee).
constexpr const char *kCalleeHeardEnv = "PLV_TEST_CALLEE_HEARD_FILE";

constexpr size_t kWindow = 4800;  // 100 ms
// Looks 20 ms apart that are this far apart mean the process was not run; the jitter buffer and
// the ear's window need a while after it before the tone is whole again.
constexpr int64_t kStallMs = 100;
constexpr int64_t kAfterStallMs = 300;

// The far tone is heard when the last 100 ms hold it. The ear looks every 20 ms in both
// processes; a whole spectrum of the window each time (some 10^7 steps) would take most of a
// loaded 2-core machine's CPU from the audio it listens to, and stalls in it would go unseen.
bool HearsFarTone(Ear &ear) {
  platform::SyntheticAudioSink &sink = ear.backend->sink();
  const size_t n = sink.recorded();
  if (n < kWindow) return false;
  const std::vector<float> fresh = sink.samplesFrom(n - kWindow);
  return callharness::HoldsTone(fresh.data() + (fresh.size() - kWindow), kWindow, ear.farHz, sink.rate());
}

// Caller of a latency run: 1 s to settle, then per onset 300 ms of tone and 400 ms of silence.
void PlayOnsets(Ear &ear) {
  while (!ear.stop.load() && ear.audioStartMs.load() < 0) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(1000ms);
  for (int k = 0; k < ear.onsets && !ear.stop.load(); ++k) {
    ear.backend->setSource(platform::SyntheticAudioSource::Tone(440, 0.5));
    {
      std::lock_guard<std::mutex> g(ear.mutex);
      ear.toneOnMs.push_back(NowMs());
    }
    std::this_thread::sleep_for(300ms);
    ear.backend->setSource(platform::SyntheticAudioSource::Silence());
    std::this_thread::sleep_for(400ms);
  }
}

// Callee of a latency run: every 2 ms the speaker's new samples; a sample above a tenth of
// the tone's amplitude after 100 ms of quiet is an arrival. The synthetic devices work in
// 10 ms blocks, so each time is good to about that.
void HearOnsets(Ear &ear) {
  size_t next = 0, quiet = 0;
  while (!ear.stop.load()) {
    std::this_thread::sleep_for(2ms);
    const std::vector<float> fresh = ear.backend->sink().samplesFrom(next);
    const int64_t now = NowMs();
    for (float v : fresh) {
      if (std::fabs(v) > 0.05f) {
        if (quiet >= 4800) {
          std::lock_guard<std::mutex> g(ear.mutex);
          ear.heardOnMs.push_back(now);
        }
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    next += fresh.size();
  }
}

// Caller of a mute run: how long the callee has been hearing its tone (-1: not yet).
int64_t CalleeHeardFor(const Ear &ear, int64_t now) {
  std::ifstream in(ear.calleeHeardFile);
  int64_t since = -1;
  if (!(in >> since)) return -1;
  return now - since;
}

void Listen(Ear &ear) {
  if (ear.onsets > 0) return ear.plays ? PlayOnsets(ear) : HearOnsets(ear);
  bool heard = false;
  // From one look to the next, so that a stall anywhere in the loop counts.
  int64_t before = NowMs();
  while (!ear.stop.load()) {
    std::this_thread::sleep_for(20ms);
    const int64_t start = ear.audioStartMs.load();
    const int64_t now = NowMs();
    const int64_t last = std::exchange(before, now);
    if (start < 0) continue;
    if (now - last > kStallMs) {
      std::lock_guard<std::mutex> g(ear.mutex);
      ear.stalls.emplace_back(last, now + kAfterStallMs);
    }
    if (ear.muteScript) {
      // Muted 1.5 s into the call, once the far tone has been heard here for a second: on a
      // loaded machine the first tone can take most of a second to arrive.
      if (ear.muteMs < 0 && now - start >= 1500 && ear.firstHeardMs >= 0 && now - ear.firstHeardMs >= 1000 &&
          CalleeHeardFor(ear, now) >= 1000) {
        vuda_AudioMute(1);
        std::lock_guard<std::mutex> g(ear.mutex);
        ear.muteMs = NowMs();
      } else if (ear.muteMs >= 0 && ear.unmuteMs < 0 && now - ear.muteMs >= 1500) {
        vuda_AudioMute(0);
        std::lock_guard<std::mutex> g(ear.mutex);
        ear.unmuteMs = NowMs();
      }
    }
    const bool h = HearsFarTone(ear);
    if (h != heard) {
      std::lock_guard<std::mutex> g(ear.mutex);
      ear.changes.emplace_back(now, h);
      if (h && ear.firstHeardMs < 0) {
        ear.firstHeardMs = now;
        if (!ear.muteScript && !ear.calleeHeardFile.empty()) {
          std::ofstream(ear.calleeHeardFile + ".part") << now;
          std::rename((ear.calleeHeardFile + ".part").c_str(), ear.calleeHeardFile.c_str());
        }
      }
      heard = h;
    }
  }
}

// The engine's audio callback, noting when the audio starts.
int WatchedAudioCB(int code, int param) {
  if (code == AUDIO_START && g_ear) g_ear->audioStartMs.store(NowMs());
  return AudioCB(code, param);
}

void SetUpAudio(Side side, bool muteScript, int onsets = 0) {
  g_ear = new Ear;
  g_ear->farHz = FarHz(side);
  g_ear->muteScript = muteScript && side == Side::Caller;
  if (muteScript) {
    const char *file = std::getenv(kCalleeHeardEnv);
    g_ear->calleeHeardFile = file != nullptr ? file : "";
  }
  g_ear->onsets = onsets;
  g_ear->plays = onsets > 0 && side == Side::Caller;
  g_ear->backend = std::make_shared<platform::SyntheticAudioBackend>();
  g_ear->backend->syntheticDevices().setDevices(
      {platform::SyntheticDevice::Playback(1, "Speaker"), platform::SyntheticDevice::Capture(2, "Microphone")});
  g_ear->backend->syntheticDevices().setDefaults(1, 2);
  g_ear->backend->setSource(onsets ? platform::SyntheticAudioSource::Silence()
                                   : platform::SyntheticAudioSource::Tone(OwnHz(side), 0.5));
  g_ear->backend->setAutoClock(true);  // real time from the first graph on
  platform::AudioBackends::add(g_ear->backend);
  platform::AudioBackends::select("synthetic");
  vuda_SetAudioRoutes();
  VUDA_InitMedia(WatchedAudioCB, nullptr, nullptr, nullptr);
  g_ear->thread = std::thread(Listen, std::ref(*g_ear));
}
void SetUpTones(Side side) { SetUpAudio(side, false); }
void SetUpMute(Side side) { SetUpAudio(side, true); }
template <int N>
void SetUpOnsets(Side side) {
  SetUpAudio(side, false, N);
}

// "start first mute unmute end | t:0/1 t:0/1 ..."
std::string Report(Side) {
  std::lock_guard<std::mutex> g(g_ear->mutex);
  std::ostringstream o;
  o << g_ear->audioStartMs.load() << ' ' << g_ear->firstHeardMs << ' ' << g_ear->muteMs << ' ' << g_ear->unmuteMs
    << ' ' << NowMs() << " |";
  for (auto &[t, h] : g_ear->changes) o << ' ' << t << ':' << (h ? 1 : 0);
  for (auto &[from, to] : g_ear->stalls) o << ' ' << from << '-' << to;
  return o.str();
}

// The onset times: the caller's tone starts, or the callee's arrivals.
std::string ReportOnsets(Side side) {
  std::lock_guard<std::mutex> g(g_ear->mutex);
  std::ostringstream o;
  for (int64_t t : side == Side::Caller ? g_ear->toneOnMs : g_ear->heardOnMs) o << t << ' ';
  return o.str();
}

void TearDownAudio(Side) {
  g_ear->stop.store(true);
  g_ear->thread.join();
  AudioCB(AUDIO_STOP, 0);  // the call's end closed it already, or closes nothing
  g_ear->backend->stopClock();
}

const bool kRegistered =
    callharness::RegisterScenario("AudioTones", {SetUpTones, Report, TearDownAudio}) &&
    callharness::RegisterScenario("AudioMute", {SetUpMute, Report, TearDownAudio}) &&
    callharness::RegisterScenario("AudioOnsets3", {SetUpOnsets<3>, ReportOnsets, TearDownAudio}) &&
    callharness::RegisterScenario("AudioOnsets20", {SetUpOnsets<20>, ReportOnsets, TearDownAudio});

struct Heard {
  int64_t start = -1, first = -1, mute = -1, unmute = -1, end = -1;
  std::vector<std::pair<int64_t, bool>> changes;
  // Stretches in which either process stalled (see Ear::stalls): not counted in shares.
  std::vector<std::pair<int64_t, int64_t>> stalls;
  bool stalled(int64_t t) const {
    for (auto &[from, to] : stalls)
      if (t >= from && t < to) return true;
    return false;
  }
  // Milliseconds of [from, to) in which neither process stalled.
  int64_t runningMs(int64_t from, int64_t to) const {
    int64_t n = 0;
    for (int64_t t = from; t < to; ++t) n += !stalled(t);
    return n;
  }
  // Whether the far tone was heard at time t.
  bool at(int64_t t) const {
    bool h = false;
    for (auto &[when, state] : changes)
      if (when <= t) h = state;
    return h;
  }
  // The share of [from, to), stalls left out, during which the far tone was heard.
  double heardShare(int64_t from, int64_t to) const {
    if (to <= from) return 0;
    int64_t heardMs = 0;
    bool h = at(from);
    int64_t since = from;
    for (auto &[when, state] : changes) {
      if (when <= from || when >= to) continue;
      if (h) heardMs += runningMs(since, when);
      h = state;
      since = when;
    }
    if (h) heardMs += runningMs(since, to);
    const int64_t running = runningMs(from, to);
    return running > 0 ? double(heardMs) / double(running) : 1.0;
  }
  // The first time at or after t at which the state is `state`; -1 when never.
  int64_t firstAfter(int64_t t, bool state) const {
    if (at(t) == state) return t;
    for (auto &[when, s] : changes)
      if (when > t && s == state) return when;
    return -1;
  }
};

Heard Parse(const std::string &probe) {
  Heard h;
  std::istringstream in(probe);
  std::string bar;
  in >> h.start >> h.first >> h.mute >> h.unmute >> h.end >> bar;
  std::string item;
  while (in >> item) {
    auto colon = item.find(':');
    if (colon == std::string::npos) {
      const auto dash = item.find('-');
      if (dash != std::string::npos)
        h.stalls.emplace_back(std::stoll(item.substr(0, dash)), std::stoll(item.substr(dash + 1)));
      continue;
    }
    h.changes.emplace_back(std::stoll(item.substr(0, colon)), item.substr(colon + 1) == "1");
  }
  return h;
}

// Both parties' records: one side's stall silences what the other hears too.
void ShareStalls(Heard &a, Heard &b) {
  const auto own = a.stalls;
  a.stalls.insert(a.stalls.end(), b.stalls.begin(), b.stalls.end());
  b.stalls.insert(b.stalls.end(), own.begin(), own.end());
}

std::string Context(const callharness::CallResult &r) {
  return r.failure + "\ncaller: " + r.caller.probe + "\ncallee: " + r.callee.probe + "\ncaller log:\n" + r.callerLog +
         "\ncallee log:\n" + r.calleeLog;
}

// Each side heard the far tone within a second of its own audio start, and for most of the
// rest of the call (a machine shared with other work may drop a few frames now and then).
void ExpectTonesBothWays(const callharness::CallResult &r) {
  for (const auto *side : {&r.caller, &r.callee}) {
    SCOPED_TRACE(side == &r.caller ? "caller hears 880 Hz" : "callee hears 440 Hz");
    Heard h = Parse(side->probe);
    Heard far = Parse((side == &r.caller ? r.callee : r.caller).probe);
    ShareStalls(h, far);
    ASSERT_GE(h.start, 0) << "the audio never started\n" << Context(r);
    ASSERT_GE(far.start, 0) << "the far audio never started\n" << Context(r);
    ASSERT_GE(h.first, 0) << "the far tone was never heard\n" << Context(r);
    // The far tone can be heard only once both ends' audio runs: a loaded machine may start
    // one process's audio well after the other's, or stall either of them meanwhile.
    EXPECT_LE(h.runningMs(std::max(h.start, far.start), h.first), 1000 * kSlow) << Context(r);
    EXPECT_GE(h.heardShare(h.first, h.end), kHeardShare) << "the far tone came and went\n" << Context(r);
  }
}

TEST(AudioCall, TonesBothWays) {
  callharness::CallOptions o;
  o.holdMs = 2000;
  const callharness::CallResult r = callharness::RunCall("AudioTones", o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  ExpectTonesBothWays(r);
}

TEST(AudioCall, MuteStopsTheToneAndUnmuteResumesIt) {
  const std::string heardFile = "/tmp/plv-audio-mute-" + std::to_string(getpid());
  std::remove(heardFile.c_str());
  ASSERT_EQ(setenv(kCalleeHeardEnv, heardFile.c_str(), 1), 0);
  callharness::CallOptions o;
  // Time for both ends to hear each other, a second of tone, 1.5 s muted and the tone's
  // return; the mute waits for the callee, who may hear late on a loaded machine.
  o.holdMs = 7000;
  const callharness::CallResult r = callharness::RunCall("AudioMute", o);
  unsetenv(kCalleeHeardEnv);
  std::remove(heardFile.c_str());
  ASSERT_TRUE(r.mediaUp) << Context(r);
  Heard caller = Parse(r.caller.probe), callee = Parse(r.callee.probe);
  ShareStalls(caller, callee);
  ASSERT_GE(caller.mute, 0) << Context(r);
  ASSERT_GE(caller.unmute, 0) << Context(r);
  // The callee heard 440 Hz before the mute (for most of the second before it: a loaded
  // machine may drop a frame at any moment, the mute's included), lost it within a second of
  // it (the jitter buffer and the 100 ms the ear measures over still hold tone), and had it
  // back within a second of the unmute.
  ASSERT_GE(callee.first, 0) << Context(r);
  ASSERT_LT(callee.first, caller.mute) << "the tone was first heard after the mute\n" << Context(r);
  EXPECT_GE(callee.heardShare(std::max(callee.first, caller.mute - 1000), caller.mute), kHeardShare) << Context(r);
  const int64_t silent = callee.firstAfter(caller.mute, false);
  ASSERT_GE(silent, 0) << "the tone went on while muted\n" << Context(r);
  EXPECT_LE(callee.runningMs(caller.mute, silent), 1000 * kSlow);
  EXPECT_LT(silent, caller.unmute);
  const int64_t back = callee.firstAfter(caller.unmute, true);
  ASSERT_GE(back, 0) << "no tone after unmute\n" << Context(r);
  EXPECT_LE(callee.runningMs(caller.unmute, back), 1000 * kSlow);
  // Muted, the callee hears nothing of the caller once that has passed.
  EXPECT_LE(callee.heardShare(caller.mute + 1000, caller.unmute), kSlow > 1 ? 0.3 : 0.1) << Context(r);
  // The callee did not mute: the caller heard 880 Hz for most of the call.
  ASSERT_GE(caller.first, 0) << Context(r);
  EXPECT_GE(caller.heardShare(caller.first, caller.end), kHeardShare) << Context(r);
}

TEST(AudioCall, TonesSurviveLossAndJitterOnTheRelay) {
  callharness::CallOptions o;
  o.holdMs = 2000;
  localservice::Impairment imp;
  imp.lossPercent = 10;
  imp.delayMs = 40;
  imp.jitterMs = 40;
  o.impairments.push_back({localservice::MediaPath::Relay, "*", imp});
  const callharness::CallResult r = callharness::RunCall("AudioTones", o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  ExpectTonesBothWays(r);
}

std::vector<int64_t> Times(const std::string &text) {
  std::vector<int64_t> out;
  std::istringstream in(text);
  for (int64_t t; in >> t;) out.push_back(t);
  return out;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t rank = size_t(std::ceil(p / 100.0 * double(v.size())));  // nearest rank
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// Mouth to ear between the two engines: each tone the caller starts, matched with the
// callee's first arrival within 700 ms of it. Prints each onset, the median and the 95th
// percentile.
void MouthToEar(int onsets) {
  callharness::CallOptions o;
  o.holdMs = 1000 + onsets * 700 + 500;
  const callharness::CallResult r = callharness::RunCall("AudioOnsets" + std::to_string(onsets), o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  const std::vector<int64_t> on = Times(r.caller.probe), heard = Times(r.callee.probe);
  ASSERT_EQ(on.size(), size_t(onsets)) << Context(r);
  std::vector<double> ms;
  for (size_t k = 0; k < on.size(); ++k) {
    auto it = std::find_if(heard.begin(), heard.end(), [&](int64_t t) { return t >= on[k] && t < on[k] + 700; });
    if (it == heard.end()) {
      std::printf("onset %2zu: not heard\n", k + 1);
      continue;
    }
    ms.push_back(double(*it - on[k]));
    std::printf("onset %2zu: %4.0f ms\n", k + 1, ms.back());
  }
  ASSERT_EQ(ms.size(), on.size()) << "onsets lost\n" << Context(r);
  std::printf("mouth-to-ear between two engines through the local service's relay: p50 %.0f ms, p95 %.0f ms "
              "(%d onsets)\n", Percentile(ms, 50), Percentile(ms, 95), onsets);
  EXPECT_LT(Percentile(ms, 95), 500 * kSlow);
}

// A short run under ctest; the full 20 onsets:
//   plv_audio_call_test --gtest_also_run_disabled_tests --gtest_filter=AudioCallLatency.DISABLED_TwentyOnsets
TEST(AudioCallLatency, ThreeOnsets) { MouthToEar(3); }
TEST(AudioCallLatency, DISABLED_TwentyOnsets) { MouthToEar(20); }

}  // namespace
