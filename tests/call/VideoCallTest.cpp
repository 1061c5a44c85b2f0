// Two engines with their media layers in a call through the local service, each with the
// synthetic camera: the service starts video both ways, the bridge's video callback starts
// each side's camera, send and play threads, and each play thread draws the other side's
// pattern (its frame counter advancing, close to the pattern sent). With a rate cap on the
// media path, the sender's estimate and video send rate follow the cap and the pictures'
// capture-to-play delay comes back down after each change. One engine alone runs its mirror
// test against the service's conference server and gets its own picture and tone back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../media/VideoThreadLoop.h"
#include "../vuda_core/EngineFixture.h"
#include "CallHarness.h"
#include "ForgedConference.h"
#include "ToneWindow.h"
#include "app/LogStore.h"
#include "app/VudaBridge.h"
#include "app/VudaBridgeVideo.h"
#include "localservice/ConfServer.h"
#include "platform/AudioSynthetic.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/mediastats.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using namespace std::chrono_literals;

platform::SyntheticCamera *g_camera = nullptr;
vloop::PatternWatcher *g_watcher = nullptr;
int g_sendProfile = 1;  // 640x360 from the 640x480 camera
uint32_t g_detailSeed = 0;  // non-zero: the camera's high-detail pattern

// Each engine's process: the frame-buffer pool, the synthetic camera chosen, the call's
// video records fresh (as a new call makes them) with the window's reader, and the video
// callback handed to the engine.
void PrepareVideo() {
  GlobalParams.maxFrameSize[0] = 1280;
  GlobalParams.maxFrameSize[1] = 720;
  GlobalParams.localVideoProfile = g_sendProfile;
  if (OxMediaFBPool == nullptr) OxMedia_Init(0);
  g_camera = new platform::SyntheticCamera();
  if (g_detailSeed != 0) {
    platform::SyntheticCameraScript script;
    script.detailSeed = g_detailSeed;
    g_camera->setScript(script);
  }
  OxMediaVideo_SetCameraBackend(g_camera);
  OxMediaVideo_ResetProfiles();
  OxMediaVideo_InitVideoDetection();
  OxMediaVideo_TestWebcam();
  vuda_VideoCallCreated();
  // Every picture against the pattern; one in ten at 1280x720, where it costs more.
  g_watcher = new vloop::PatternWatcher(g_sendProfile, g_sendProfile == 1 ? 1 : 10);
  CallVideoParams.displayCallback = &vloop::PatternWatcher::Display;
  CallVideoParams.displayContext = g_watcher;
  CallVideoParams.targetWidth[256] = 640;
  CallVideoParams.targetHeight[256] = 360;
}

void SetUpVideo(callharness::Side) {
  PrepareVideo();
  VUDA_InitMedia(NoMedia, VideoCB, NoMedia, CountAttach);
}

// The call's end as the bridge sees it: the video module closes and the camera stops.
void TearDownVideo(callharness::Side) {
  vuda_VideoCallEnded();
  OxMediaVideo_SetCameraBackend(nullptr);
  g_sendProfile = 1;  // the next call in this process starts from the plain set-up
  g_detailSeed = 0;
}

constexpr int kEnoughPictures = 8;
constexpr unsigned kEnoughCounterSpan = 30;  // a second of the far camera's pictures

// "pictures first last psnrMeasured psnrMin unreadable previews atHoldEnd"
// A loaded machine can stall a process for most of the hold: once it is over, the far
// camera's pictures are waited for (with a deadline) rather than counted in a fixed window.
// atHoldEnd is the count when the hold ended, when the relay's counters were read.
std::string Pictures(callharness::Side) {
  const size_t atHoldEnd = g_watcher->seenCount();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::vector<vloop::Seen> seen = g_watcher->seen();
    if (seen.size() >= size_t(kEnoughPictures) &&
        seen.back().frameCounter - seen.front().frameCounter >= kEnoughCounterSpan)
      break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<vloop::Seen> seen = g_watcher->seen();
  int measured = 0;
  double worst = 99;
  for (const vloop::Seen &s : seen)
    if (s.psnr >= 0) {
      ++measured;
      worst = std::min(worst, s.psnr);
    }
  std::ostringstream o;
  o << seen.size() << ' ' << (seen.empty() ? 0 : seen.front().frameCounter) << ' '
    << (seen.empty() ? 0 : seen.back().frameCounter) << ' ' << measured << ' ' << worst << ' '
    << g_watcher->unreadable() << ' ' << g_watcher->localPictures() << ' ' << atHoldEnd;
  return o.str();
}

const bool kVideoScenario =
    callharness::RegisterScenario("Video", callharness::Scenario{SetUpVideo, Pictures, TearDownVideo});

struct PictureSummary {
  int pictures = 0;
  unsigned first = 0, last = 0;
  int measured = 0;
  double worstPsnr = 0;
  int unreadable = 0, previews = 0;
  int atHoldEnd = 0;
};

PictureSummary ParsePictures(const std::string &text) {
  PictureSummary s;
  std::istringstream in(text);
  in >> s.pictures >> s.first >> s.last >> s.measured >> s.worstPsnr >> s.unreadable >> s.previews >> s.atHoldEnd;
  return s;
}

std::string Context(const callharness::CallResult &r) {
  return r.failure + "\ncaller log:\n" + r.callerLog + "\ncallee log:\n" + r.calleeLog;
}

void ExpectEachSideSeesTheOther(bool relay) {
  callharness::CallOptions o;
  // 5 s: two of these calls at once on two loaded cores showed as few as 7 pictures in 3 s.
  o.holdMs = 5000;
  o.relayOn = relay;
  // Through the relay, a cap far above any call's rate only counts what the relay passes on
  // to each side: the pictures must come that way, not straight from peer to peer (taken at
  // the hold's end, just before the pictures are counted).
  localservice::Impairment counted;
  counted.rateBps = 100'000'000;
  localservice::ImpairStats toCallee{}, toCaller{};
  if (relay) {
    o.impairments = {{localservice::MediaPath::Relay, "bob", counted},
                     {localservice::MediaPath::Relay, "alice", counted}};
    o.onMediaUp = [&, holdMs = o.holdMs](localservice::LocalService &service) {
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      toCallee = service.GetImpairStats(localservice::MediaPath::Relay, "bob");
      toCaller = service.GetImpairStats(localservice::MediaPath::Relay, "alice");
    };
    o.holdMs = 0;
  }
  const callharness::CallResult r = callharness::RunCall("Video", o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  std::printf("caller saw: %s\ncallee saw: %s\n", r.caller.probe.c_str(), r.callee.probe.c_str());
  if (relay) {
    std::printf("through the relay: %llu packets to the callee, %llu to the caller\n",
                (unsigned long long)toCallee.passed, (unsigned long long)toCaller.passed);
  }
  for (const callharness::SideResult *side : {&r.caller, &r.callee}) {
    SCOPED_TRACE(side == &r.caller ? "caller" : "callee");
    SCOPED_TRACE(side->probe);
    const PictureSummary s = ParsePictures(side->probe);
    // The engine's receive path may drop pictures on a loaded machine (key frames after a
    // loss); what counts is that the far camera's pictures keep coming.
    EXPECT_GE(s.pictures, kEnoughPictures);
    EXPECT_GE(s.last - s.first, kEnoughCounterSpan);  // the far camera's counter advances
    EXPECT_EQ(s.measured, s.pictures);
    EXPECT_GE(s.worstPsnr, 25.0);
    EXPECT_EQ(s.unreadable, 0);
    EXPECT_GT(s.previews, 0);  // the own camera reached the preview too
    // Every picture shown came in one packet at least, and through the relay all of them
    // pass it (without them, only its checks and the data channel do).
    if (relay) {
      EXPECT_GE((side == &r.caller ? toCaller : toCallee).passed, uint64_t(s.atHoldEnd))
          << "the far side's media went around the relay";
    }
  }
  EXPECT_TRUE(r.calleeExitedCleanly);
}

TEST(VideoCall, EachSideShowsTheOthersCamera) { ExpectEachSideSeesTheOther(false); }

// Through the service's UDP relay.
TEST(VideoCall, EachSideShowsTheOthersCameraThroughTheRelay) { ExpectEachSideSeesTheOther(true); }

// The callee after the caller sent it forged conference-server commands: "moving" when the
// far camera's counter still advances by a second's pictures, then how many log lines show a
// command taken, how many its refusal, and whether the call is still up.
std::string PictureAfterForgery(callharness::Side) {
  auto last = [] {
    const std::vector<vloop::Seen> seen = g_watcher->seen();
    return seen.empty() ? 0u : seen.back().frameCounter;
  };
  const unsigned from = last();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (last() < from + kEnoughCounterSpan && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  int taken = 0, refused = 0;
  const uint64_t n = g_LogInd.load();
  for (uint64_t i = n > 20000 ? n - 20000 : 0; i < n; ++i) {
    char line[kLogLineSize];
    LogReadSlot(LogSlotOf(i), line);
    const std::string l(line);
    taken += l.find("NET_HandleMVSStatus") != std::string::npos || l.find("SMMVS_") != std::string::npos;
    refused += l.find(forged::kRefusedLine) != std::string::npos;
  }
  std::ostringstream o;
  o << (last() >= from + kEnoughCounterSpan ? "moving" : "frozen") << " taken " << taken << " refused " << (refused > 0)
    << " call " << (SM_CallFlags() != 0 ? "up" : "down");
  return o.str();
}

const bool kForgeryScenario = callharness::RegisterScenario(
    "VideoAfterForgery", callharness::Scenario{SetUpVideo, PictureAfterForgery, TearDownVideo});

// Plain datagrams in the conference server's command range from the far side of a two-party
// call, beside its real media: none is taken, the picture keeps moving, the call stays up.
// With `createType` the caller sends its own call-create of that type: a caller's choice of
// type never makes the callee take it for a server.
void ExpectForgeryIgnored(bool relay, uint16_t createType = 0) {
  callharness::CallOptions o;
  o.relayOn = relay;
  o.holdMs = 1000;
  o.rawCreateType = createType;
  o.onMediaUp = [](localservice::LocalService &) {
    for (int round = 0; round < 2; ++round)
      for (const auto &f : forged::ConferenceCommands()) {
        oxce_send_to_chosen_pair(f.data(), static_cast<int>(f.size()), 0, 0, nullptr, 0);
        std::this_thread::sleep_for(5ms);  // paced: a burst would delay the tunnel's media
      }
  };
  const callharness::CallResult r = callharness::RunCall("VideoAfterForgery", o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  EXPECT_EQ(r.callee.probe, "moving taken 0 refused 1 call up");
  EXPECT_TRUE(r.calleeExitedCleanly);
}

TEST(VideoCall, ForgedConferenceCommandsThroughTheTunnelLeaveThePictureMoving) { ExpectForgeryIgnored(false); }
TEST(VideoCall, ForgedConferenceCommandsThroughTheRelayLeaveThePictureMoving) { ExpectForgeryIgnored(true); }
// The caller asks for a conference-number type (0xFFFC) itself: the callee still hears of a
// plain call (the other types and the user ids: the service's and the engine's tables).
TEST(VideoCall, ForgedConferenceCommandsOfACallerAskingAConferenceTypeAreRefused) {
  ExpectForgeryIgnored(true, CALLTYPE_DIRECT);
}

// A caller's own create naming the mirror test and the callee: the service runs it as the
// caller's mirror test, and the callee never hears of a call.
TEST(VideoCall, MirrorTestCreatedTowardsAUserNeverReachesIt) {
  callharness::CallOptions o;
  o.rawCreateType = CALLTYPE_MIRRORTEST;
  o.calleeGetsCall = false;
  o.holdMs = 1000;
  const callharness::CallResult r = callharness::RunCall("VideoAfterForgery", o);
  EXPECT_EQ(r.failure, "");
  EXPECT_FALSE(r.callee.called);
  EXPECT_TRUE(r.calleeExitedCleanly);
}

// ---------------------------------------------------------------------------------------
// Mirror test

// The engine's own mirror test against the service's conference server, with the synthetic
// camera and the synthetic microphone playing 440 Hz: the server takes the hello's
// acknowledgement and the multiplex description with the mirror flag, and sends back the
// caller's own pictures and tone.
constexpr double kMirrorHz = 440;
std::shared_ptr<platform::SyntheticAudioBackend> g_audio;

void SetUpMirror(callharness::Side) {
  PrepareVideo();
  g_audio = std::make_shared<platform::SyntheticAudioBackend>();
  g_audio->syntheticDevices().setDevices(
      {platform::SyntheticDevice::Playback(1, "Speaker"), platform::SyntheticDevice::Capture(2, "Microphone")});
  g_audio->syntheticDevices().setDefaults(1, 2);
  g_audio->setSource(platform::SyntheticAudioSource::Tone(kMirrorHz, 0.5));
  g_audio->setAutoClock(true);
  platform::AudioBackends::add(g_audio);
  platform::AudioBackends::select("synthetic");
  vuda_SetAudioRoutes();
  VUDA_InitMedia(AudioCB, VideoCB, NoMedia, CountAttach);
}

void TearDownMirror(callharness::Side side) {
  TearDownVideo(side);
  AudioCB(AUDIO_STOP, 0);  // the call's end closed it already, or closes nothing
  g_audio->stopClock();
}

// Of the speaker's 100 ms windows in its last second, how many hold mostly the own tone
// (HoldsTone at 440 Hz), once one does (10 s at most).
int OwnToneWindows() {
  constexpr size_t kWindow = 4800;
  platform::SyntheticAudioSink &sink = g_audio->sink();
  auto holds = [&](const float *w) { return callharness::HoldsTone(w, kWindow, kMirrorHz, sink.rate()); };
  auto last = [&](size_t windows) {
    const size_t n = sink.recorded();
    return n < windows * kWindow ? std::vector<float>() : sink.samplesFrom(n - windows * kWindow);
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::vector<float> one = last(1);
    if ((!one.empty() && holds(one.data() + one.size() - kWindow)) || std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(1s);
  const std::vector<float> second = last(10);
  int held = 0;
  for (size_t i = 0; second.size() >= 10 * kWindow && i < 10; ++i)
    held += holds(second.data() + second.size() - 10 * kWindow + i * kWindow);
  return held;
}

// The Pictures report, then the tone windows.
std::string MirrorReport(callharness::Side side) {
  const std::string pictures = Pictures(side);
  return pictures + ' ' + std::to_string(OwnToneWindows());
}

const bool kMirrorScenario =
    callharness::RegisterScenario("Mirror", callharness::Scenario{SetUpMirror, MirrorReport, TearDownMirror});

TEST(VideoCall, MirrorTestBringsTheOwnPictureAndToneBack) {
  callharness::CallOptions o;
  o.mirrorTest = true;
  o.holdMs = 1000;
  localservice::ConfLegInfo leg;
  localservice::conf::RoomStats stats;
  o.onMediaUp = [&](localservice::LocalService &service) {
    // The hello, its acknowledgement and the multiplex description follow DTLS at once.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto legs = service.Conference()->Legs();
      if (legs.size() == 1) leg = legs[0];
      if (leg.described && service.Conference()->RoomState(leg.room, nullptr, nullptr, &stats) && stats.acks > 0) break;
      std::this_thread::sleep_for(20ms);
    }
  };
  const callharness::CallResult r = callharness::RunCall("Mirror", o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  std::printf("the mirror test brought back: %s\n", r.caller.probe.c_str());
  EXPECT_TRUE(leg.mirror);
  EXPECT_TRUE(leg.joined);
  EXPECT_EQ(leg.index, 0);
  EXPECT_TRUE(leg.described);
  EXPECT_TRUE(leg.describedMirror) << "the multiplex description lacks the mirror flag";
  EXPECT_GT(stats.acks, 0u) << "the hello was not acknowledged";
  const PictureSummary s = ParsePictures(r.caller.probe);
  EXPECT_GE(s.pictures, kEnoughPictures);
  EXPECT_GE(s.last - s.first, kEnoughCounterSpan);  // the own camera's counter advances
  EXPECT_EQ(s.measured, s.pictures);
  EXPECT_GE(s.worstPsnr, 25.0);
  EXPECT_EQ(s.unreadable, 0);
  int toneWindows = 0;
  std::istringstream(r.caller.probe.substr(r.caller.probe.rfind(' ') + 1)) >> toneWindows;
  EXPECT_GE(toneWindows, 8) << "the own tone did not come back";
}

// ---------------------------------------------------------------------------------------
// Key frames asked for at every picture

int64_t g_requestsEndedUs = 0;  // camera clock, in the caller's process

// The caller's pictures of the far camera per second, each second named by its start
// relative to the end of the caller's requests: "-22:n -21:n ... 3:n".
std::string PicturesPerSecond(callharness::Side side) {
  if (side == callharness::Side::Callee) return "";
  std::map<int64_t, int> perSecond;
  for (const vloop::Seen &s : g_watcher->seen()) {
    const int64_t d = s.shownUs - g_requestsEndedUs;
    ++perSecond[d >= 0 ? d / 1000000 : -((-d + 999999) / 1000000)];
  }
  std::ostringstream o;
  for (const auto &[second, n] : perSecond) o << second << ':' << n << ' ';
  return o.str();
}

// 640x360 of detail no encoder can predict: key frames as large as a real camera's.
void SetUpVideoDetail(callharness::Side side) {
  g_detailSeed = side == callharness::Side::Caller ? 1 : 2;
  SetUpVideo(side);
}

const bool kKeyFrameStormScenario = callharness::RegisterScenario(
    "VideoKeyFrameStorm", callharness::Scenario{SetUpVideoDetail, PicturesPerSecond, TearDownVideo});

// A peer on a poor link: the caller reports a 64 kbit/s REMB and asks for a key frame 30
// times a second for 20 s (as a decoder that keeps losing pictures does), then stops. Every
// key frame costs the callee's encoder several pictures' share of the target; the debt of 20 s
// of them used to keep its video off for many seconds after the requests stopped. Now the
// callee's pictures reach the caller again within 2 s: in each of the seconds from the
// second one after the end on, the caller shows some.
TEST(VideoCall, VideoComesBackWithinTwoSecondsOfAStormOfKeyFrameRequestsAtALowRate) {
  callharness::CallOptions o;
  o.holdMs = 4000;  // the seconds after the requests
  o.onMediaUp = [](localservice::LocalService &) {
    std::this_thread::sleep_for(2s);  // pictures flow first
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (auto next = std::chrono::steady_clock::now(); next < end; next += 33ms) {
      NET_send_remb(64000);
      NET_SendVideoFIR(0);
      std::this_thread::sleep_until(next + 33ms);
    }
    g_requestsEndedUs = platform::CameraClockUs();
  };
  const callharness::CallResult r = callharness::RunCall("VideoKeyFrameStorm", o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  std::printf("the caller's pictures per second, from the end of the requests: %s\n", r.caller.probe.c_str());
  std::map<int64_t, int> perSecond;
  std::istringstream in(r.caller.probe);
  for (std::string item; in >> item;) {
    const size_t colon = item.find(':');
    perSecond[std::stoll(item.substr(0, colon))] = std::stoi(item.substr(colon + 1));
  }
  for (int64_t second = 1; second <= 3; ++second) {
    EXPECT_GE(perSecond[second], 3) << "second " << second << " after the requests";
  }
  EXPECT_TRUE(r.calleeExitedCleanly);
}

// ---------------------------------------------------------------------------------------
// Rate cap

// The pictures' capture-to-play delay over time, for the receiving end: "shownMs ageMs"
// lines on the camera clock (the steady clock, the same in both processes).
std::string Delays(callharness::Side side) {
  if (side == callharness::Side::Caller) return Pictures(side);
  std::ostringstream o;
  o << Pictures(side) << '\n';
  for (const vloop::Seen &s : g_watcher->seen()) o << s.shownUs / 1000 << ' ' << s.ageUs / 1000 << '\n';
  return o.str();
}

// 1280x720 of detail no encoder can predict: the encoder spends its whole target, so every
// cap under the estimate limits what is sent.
void SetUpVideoHd(callharness::Side side) {
  g_sendProfile = 3;
  g_detailSeed = side == callharness::Side::Caller ? 1 : 2;
  SetUpVideo(side);
}

const bool kRateScenarios[] = {
    callharness::RegisterScenario("VideoRate", callharness::Scenario{SetUpVideoHd, Delays, TearDownVideo}),
    callharness::RegisterScenario("VideoRateSd", callharness::Scenario{SetUpVideo, Delays, TearDownVideo}),
};

struct Sample {
  int64_t atMs;  // camera clock
  int estimate, target,
      sent;  // bit/s: the sender's estimate, video target, video send rate
  localservice::ImpairStats capped;  // the caller's packets at the cap so far
};

// The cap's queueing delay in ms: the mean wait of the packets let through between two samples
// (-1 when none passed).
double QueuedMs(const Sample &from, const Sample &to) {
  const uint64_t passed = to.capped.passed - from.capped.passed;
  return passed == 0 ? -1 : double(to.capped.queuedUs - from.capped.queuedUs) / double(passed) / 1000.0;
}

struct Phase {
  int capBps;  // 0: no cap
  int ms;
  std::vector<Sample> samples;
  // Under a cap below the estimate: the send rate is under the cap from this far into the
  // phase (the estimate from 1.5 s).
  int sentByMs = 1500;
  int64_t fromMs = 0, toMs = 0;
  localservice::ImpairStats capped{};  // the caller's packets at the cap, at the phase's end
  // The phase shows nothing unless the previous one ended sending at least this much (a
  // machine too loaded to encode at the target sends less than any cap).
  int needSentBps = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A call whose caller sends through a rate cap changed phase by phase (the callee's own path
// stays free, so its reports and REMBs come back at once). Prints each phase's figures and
// checks them against the rate control's constants:
// - the receiver's first REMB follows 5 s of video, so the first phase runs past it and
//   ends with the estimate moved off its 384 kbit/s start;
// - every REMB is clamped to 1,024,000 bit/s at the sender: the estimate never passes it;
// - a cap under what is sent is an over-use: a REMB of 0.85 x the incoming rate goes out at
//   once, so the estimate is under the cap (10 % slack) by 1.5 s into the phase; the video
//   target follows the estimate at its next evaluation (every 2 s), and the send rate (a
//   1 s window) one second after that: `sentByMs`;
// - a cap raised over what is sent leaves the rate control increasing, by 8 % a second at
//   most (at least half that pace is checked), also no further than 1.5 x the incoming rate
//   + 10 kbit/s;
// - the cap's queue carries the caller's packets (else the cap limits nothing);
// - in every capped phase's last second the cap's queueing delay is back under 100 ms (with
//   `checkDelay`; the pictures' capture-to-play delay is printed beside it: it also holds the
//   encoding, the decoding and each picture's own time through the link, ~40 ms for a
//   720p picture at 300 kbit/s).
void RunRatePhases(const char *scenario, bool relay, bool checkDelay, std::vector<Phase> &phases) {
  const localservice::MediaPath path = relay ? localservice::MediaPath::Relay : localservice::MediaPath::Tunnel;
  callharness::CallOptions o;
  o.holdMs = 0;
  o.relayOn = relay;
  o.onMediaUp = [&](localservice::LocalService &service) {
    for (Phase &p : phases) {
      localservice::Impairment cap;
      cap.rateBps = uint64_t(p.capBps);
      service.SetImpairment(path, "bob", cap);
      p.fromMs = platform::CameraClockUs() / 1000;
      while (platform::CameraClockUs() / 1000 < p.fromMs + p.ms) {
        std::this_thread::sleep_for(250ms);
        Sample s{platform::CameraClockUs() / 1000, 0, VID_GetTargetBitrate(), 0, service.GetImpairStats(path, "bob")};
        uint8_t loss = 0;
        uint64_t value = 0;
        NET_BWEGetCurrentEstimate(&s.estimate, &loss, &value);
        if (const BWS_Counter *c = NET_GetBWSCounter(BWS_VIDEO_OUT)) s.sent = BWS_Rate(c, CurrentTimeMs());
        p.samples.push_back(s);
      }
      p.toMs = platform::CameraClockUs() / 1000;
      p.capped = service.GetImpairStats(path, "bob");
    }
  };
  const callharness::CallResult r = callharness::RunCall(scenario, o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  std::istringstream in(r.callee.probe);
  std::string first;
  std::getline(in, first);
  std::vector<std::pair<int64_t, int>> delays;
  for (int64_t at; in >> at;) {
    int age = 0;
    in >> age;
    delays.emplace_back(at, age);
  }
  for (size_t i = 0; i < phases.size(); ++i) {
    const Phase &p = phases[i];
    SCOPED_TRACE("cap " + std::to_string(p.capBps));
    ASSERT_FALSE(p.samples.empty());
    if (i > 0 && phases[i - 1].samples.back().sent < p.needSentBps)
      GTEST_SKIP() << "the caller sent " << phases[i - 1].samples.back().sent / 1000 << " kbit/s before the "
                   << p.capBps / 1000 << " kbit/s cap: too loaded to encode at its target";
    // Each second: the sender's figures at its end, the cap's queueing delay over it and the
    // pictures' capture-to-play delay (p50) over it.
    std::string series;
    for (size_t k = 3; k < p.samples.size(); k += 4) {
      const Sample &s = p.samples[k], &from = p.samples[k - 3];
      std::vector<double> played;
      for (const auto &[at, age] : delays)
        if (at >= s.atMs - 1000 && at < s.atMs) played.push_back(age);
      char line[160];
      std::snprintf(line, sizeof line, "  %4.1f s: estimate %d target %d sent %d; queued %.0f ms, played after %.0f ms\n",
                    (s.atMs - p.fromMs) / 1000.0, s.estimate / 1000, s.target / 1000, s.sent / 1000,
                    QueuedMs(from, s), Median(played));
      series += line;
    }
    std::vector<double> last;
    for (const auto &[at, age] : delays)
      if (at >= p.toMs - 1000 && at < p.toMs) last.push_back(age);
    // The last second's samples: the first taken a second before the phase's end.
    const Sample &lastFrom = p.samples[p.samples.size() >= 5 ? p.samples.size() - 5 : 0];
    const double queued = QueuedMs(lastFrom, p.samples.back());
    std::printf(
        "cap %d kbit/s (%s):\n%s  over the last second: queued %.0f ms, played after %.0f ms (p50 of %zu "
        "pictures); at the cap so far: %llu packets offered, %llu passed, %llu over the queue\n",
        p.capBps / 1000, relay ? "relay" : "tunnel", series.c_str(), queued, Median(last), last.size(),
        (unsigned long long)p.capped.offered, (unsigned long long)p.capped.passed,
        (unsigned long long)p.capped.overflow);
    const Sample &start = p.samples.front(), &end = p.samples.back();
    if (i == 0) {
      EXPECT_NE(end.estimate, 384000) << "no REMB taken";
    }
    if (p.capBps != 0) {
      EXPECT_GT(p.capped.offered, i == 0 ? 0u : phases[i - 1].capped.offered) << "nothing at the cap";
    }
    for (const Sample &s : p.samples) EXPECT_LE(s.estimate, 1024000);
    const int before = i == 0 ? 384000 : phases[i - 1].samples.back().estimate;
    // A cap put on or lowered is held to from here on, also where a starved encoder on a
    // loaded machine kept the estimate under it already; only a raised cap leaves room to grow.
    const bool lowered = i > 0 && (phases[i - 1].capBps == 0 || p.capBps < phases[i - 1].capBps);
    if (p.capBps != 0 && (p.capBps < before || lowered)) {
      for (const Sample &s : p.samples) {
        if (s.atMs < p.fromMs + 1500) continue;
        EXPECT_LE(s.estimate, p.capBps * 11 / 10) << s.atMs - p.fromMs << " ms";
        // The send rate is counted over a window that a late encoder on a loaded machine can
        // stretch with one larger picture; the estimate above is the exact bound.
        if (s.atMs >= p.fromMs + p.sentByMs) {
          EXPECT_LE(s.sent, p.capBps * 5 / 4) << s.atMs - p.fromMs << " ms";
        }
      }
    } else if (i > 0) {
      // 1.08 a second over the phase, less a second for the first update and the sampling;
      // never past 1.5 x the incoming rate + 10 kbit/s, which a starved encoder on a loaded
      // machine keeps low (the lowest send rate once the phase's first second has passed).
      const double seconds = (end.atMs - start.atMs) / 1000.0 - 1.0;
      int lowestSent = end.sent;
      for (const Sample &s : p.samples)
        if (s.atMs >= p.fromMs + 1000) lowestSent = std::min(lowestSent, s.sent);
      const double ceiling = std::max<double>(start.estimate, 1.5 * lowestSent + 10000);
      EXPECT_GE(end.estimate, std::min(ceiling, start.estimate * std::min(1.5, 1.0 + 0.04 * seconds)))
          << "lowest send rate " << lowestSent;
    }
    if (!checkDelay) continue;
    // At 300 kbit/s a 720p picture of this detail takes ~40 ms of the link alone, and a loaded
    // machine encodes fewer: a few a second is enough to show the video kept flowing.
    EXPECT_GE(last.size(), 3u) << "pictures kept coming";
    if (p.capBps != 0) {
      EXPECT_GE(queued, 0) << "packets kept passing the cap";
      EXPECT_LT(queued, 100.0) << "the cap's queue drained";
    }
  }
  EXPECT_TRUE(r.calleeExitedCleanly);
}

// The caps of the rate test: 500 kbit/s, then 2 Mbit/s, then 300 kbit/s, from a 1280x720
// camera of unpredictable detail. The lengths follow the constants above: 8 s to get past the
// first REMB (5 s) and one target evaluation; 6 s at 2 Mbit/s, where the estimate climbs by
// at most 8 % a second from about 500 kbit/s and so never reaches the cap (nor, before 9 s,
// the 1,024,000 ceiling); 30 s at 300 kbit/s: the send rate is under the cap by 4.5 s
// (estimate by 1.5 s, the target's 2 s evaluation, the 1 s window), but until the target
// follows, more than the cap goes in and the cap's queue fills (64 KiB: 1.7 s at 300
// kbit/s). It then drains only by what the decrease leaves between the cap and what is sent:
// the estimate is 0.85 x the incoming video rate and audio shares the link, so about 35
// kbit/s, some 110 ms of queue a second: 16 s for a full queue, with room to spare. About
// 50 s each: run with --gtest_also_run_disabled_tests.
std::vector<Phase> ThreeCaps() {
  return {{500000, 8000, {}, 4500}, {2000000, 6000, {}, 4500}, {300000, 30000, {}, 4500}};
}

TEST(VideoCallRate, DISABLED_EstimateAndSendRateFollowTheCapThroughTheRelay) {
  std::vector<Phase> phases = ThreeCaps();
  RunRatePhases("VideoRate", true, true, phases);
}

TEST(VideoCallRate, DISABLED_EstimateAndSendRateFollowTheCapThroughTheTunnel) {
  std::vector<Phase> phases = ThreeCaps();
  RunRatePhases("VideoRate", false, true, phases);
}

// The short form for every run: the estimate leaves its start once the first REMB is in, then a
// cap well under the sent rate brings the estimate and the send rate down. The delay is only
// printed: on a loaded machine encoding and decoding alone take it past 100 ms.
TEST(VideoCallRate, CapUnderTheSentRateBringsEstimateAndRateDown) {
  // The send rate is checked once the target's next evaluation (every 2 s) and the rate's 1 s
  // window have both passed after the estimate came down.
  std::vector<Phase> phases = {{0, 6000, {}}, {100000, 5000, {}, 4500}};
  phases[1].needSentBps = 150000;
  RunRatePhases("VideoRateSd", false, false, phases);
}

}  // namespace
