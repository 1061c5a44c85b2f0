// The audio devices and engine over the PulseAudio backend and a server of the test's own:
// the device lists keep the devices that read as real and refuse the virtual ones, a call's
// frames play into the chosen sink and the pipe source's tone reaches the engine in 20 ms
// frames, and devices that go and come are noticed, re-listed and followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "../platform/PulseServer.h"
#include "AudioTestSupport.h"
#include "platform/AudioPulse.h"

namespace {

using namespace std::chrono_literals;
using audiotest::AudioFixture;
using audiotest::CountLogLines;
using audiotest::MessageRecorder;
using platform::SyntheticAudioSink;

std::vector<std::string> Names(const OxMediaAudio_Devices_t &list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.count; ++i) out.push_back(list.entries[i].description);
  return out;
}

// One server and one backend for the whole suite: the program has one server connection,
// and two of libpulse's main loops in one process share its internal free lists, which a
// thread checker cannot follow. Each test leaves the devices as it found them.
class PulseMedia : public AudioFixture {
 protected:
  static void SetUpTestSuite() {
    server_ = new pulsetest::Server;
    if (!server_->start(&skip_)) return;
    if (server_->load({"module-null-sink", "sink_name=plv_speakers",
                       "sink_properties='device.description=\"Test Speakers\" device.class=sound "
                       "device.bus=usb device.form_factor=speaker'"}) < 0 ||
        server_->load({"module-null-sink", "sink_name=plv_virtual", "sink_properties=device.description=Virtual"}) < 0 ||
        !loadMicrophone()) {
      skip_ = "the test devices cannot be loaded";
      return;
    }
    std::string error;
    pulse_ = platform::OpenPulseAudioBackend(server_->address().c_str(), 5000ms, &error);
    if (!pulse_) skip_ = "no connection: " + error;
  }
  static void TearDownTestSuite() {
    pulse_.reset();
    platform::AudioBackends::shutdown();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    AudioFixture::SetUp();
    if (!skip_.empty()) GTEST_SKIP() << "no PulseAudio server for the test: " << skip_;
    ASSERT_EQ(server_->run({"pactl", "set-default-sink", "plv_speakers"}), 0);
    ASSERT_EQ(server_->run({"pactl", "set-default-source", "plv_mic"}), 0);
    platform::AudioBackends::add(pulse_);
    ASSERT_TRUE(platform::AudioBackends::select("pulseaudio"));
    ASSERT_EQ(OxboEngineInit(&gsm_), 0);
    OxboEngine_RegisterSM(SM_ID_LUCLSM, &lucl_);
    gsm_.drain(SM_ID_GSM);
    ASSERT_EQ(OxMediaAudio_InitAudioDetection(), 0);
  }
  void TearDown() override {
    stopWriter();
    if (params_.initialised) OxMediaAudio_Close(&params_);
    OxboEngineClose();
    AudioFixture::TearDown();
    platform::AudioBackends::select("synthetic");
  }

  static bool loadMicrophone() {
    microphone_ = server_->loadMicrophone();
    return microphone_ >= 0;
  }

  void startWriter(double hz) { writer_.start(server_->microphoneFifo(), hz); }
  void stopWriter() { writer_.stop(); }

  int count(std::vector<int> msgs, int msg) { return int(std::count(msgs.begin(), msgs.end(), msg)); }
  // Runs the module's queue until a device-list notice has led to an enumeration that
  // found a change.
  bool awaitListChange() {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      advanceQueue(1s);
      if (count(gsm_.drain(SM_ID_GSM), MSG_OXMEDIAAUDIO_DEVICECHANGED) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The tone the speakers play (0: none), from a second that parec records of their monitor.
  double HeardOnTheSpeakers() {
    SyntheticAudioSink heard;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    const pid_t parec = server_->spawn({"parec", "--device=plv_speakers.monitor", "--format=float32le",
                                        "--rate=48000", "--channels=1", "--raw", "--latency-msec=20"},
                                       fds[1]);
    close(fds[1]);
    std::vector<float> chunk(4800);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         parec > 0 && heard.recorded() < 48000 && std::chrono::steady_clock::now() < until;) {
      const ssize_t n = read(fds[0], chunk.data(), chunk.size() * sizeof(float));
      if (n <= 0) break;
      heard.append(chunk.data(), size_t(n) / sizeof(float), 48000);
    }
    if (parec > 0) {
      kill(parec, SIGTERM);
      waitpid(parec, nullptr, 0);
    }
    close(fds[0]);
    return heard.recorded() < 48000 ? 0 : heard.dominantFrequency(9600);
  }
  // The last ten frames sent once `more` frames beyond those already sent have gone (the
  // engine's queue advanced meanwhile, for the restarts it holds); empty when they did not.
  std::vector<float> SentFrames(size_t more) {
    const size_t target = sentCount() + more;
    std::vector<float> sent;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard<std::mutex> lock(frames_.mutex);
        if (frames_.sent.size() >= target) {
          for (size_t k = frames_.sent.size() - 10; k < frames_.sent.size(); ++k) {
            if (frames_.sent[k].size() != 960u) return {};
            for (int16_t s : frames_.sent[k]) sent.push_back(float(s) / 32767.0f);
          }
          return sent;
        }
      }
      advanceQueue(1s);
      std::this_thread::sleep_for(20ms);
    }
    return sent;
  }

  // The suite's server started again after its death, with the same devices.
  void StartTheServerAgain() {
    std::string why;
    ASSERT_TRUE(server_->start(&why)) << why;
    ASSERT_GE(server_->load({"module-null-sink", "sink_name=plv_speakers",
                             "sink_properties='device.description=\"Test Speakers\" device.class=sound "
                             "device.bus=usb device.form_factor=speaker'"}),
              0);
    ASSERT_GE(
        server_->load({"module-null-sink", "sink_name=plv_virtual", "sink_properties=device.description=Virtual"}), 0);
    ASSERT_TRUE(loadMicrophone());
    ASSERT_EQ(server_->run({"pactl", "set-default-sink", "plv_speakers"}), 0);
    ASSERT_EQ(server_->run({"pactl", "set-default-source", "plv_mic"}), 0);
  }

  static inline pulsetest::Server *server_ = nullptr;
  static inline std::shared_ptr<platform::AudioBackend> pulse_;
  static inline std::string skip_;
  static inline int microphone_ = -1;
  MessageRecorder gsm_, lucl_;
  OxMediaAudioParams_t params_{};
  pulsetest::ToneWriter writer_;
};

TEST_F(PulseMedia, ListsKeepRealDevicesAndRefuseVirtualOnes) {
  ASSERT_EQ(OxMediaAudio_TestAudioDevices(), 1);
  OxMediaAudio_Devices_t *play = nullptr, *cap = nullptr;
  int playIndex = -1, capIndex = -1;
  ASSERT_EQ(OxMediaAudio_GetPlaybackDevices(&play, &playIndex), 0);
  ASSERT_EQ(OxMediaAudio_GetCaptureDevices(&cap, &capIndex), 0);
  EXPECT_EQ(Names(*play), std::vector<std::string>{"Test Speakers"});
  EXPECT_EQ(Names(*cap), std::vector<std::string>{"Test Microphone"});
  EXPECT_EQ(playIndex, 0);
  EXPECT_EQ(capIndex, 0);
  EXPECT_EQ(GlobalParams.audioDevicesAvailable, 1);
  // The null sink of its own kind and the two monitors.
  EXPECT_EQ(CountLogLines("REPORT_OXMEDIA : check_card_capability : discarding virtual transport\n"), 3);
  EXPECT_EQ(OxMediaAudio_TestAudioDevices(), 0) << "the same devices again";
}

TEST_F(PulseMedia, ACallsAudioGoesThroughTheServer) {
  ASSERT_EQ(OxMediaAudio_TestAudioDevices(), 1);
  {
    std::lock_guard<std::mutex> lock(frames_.mutex);
    frames_.toneHz = 1000;
  }
  ASSERT_EQ(OxMediaAudio_Init(&params_), 0);
  startWriter(700);
  // The far end's 1000 Hz, played into the speakers, recorded from their monitor by parec.
  EXPECT_NEAR(HeardOnTheSpeakers(), 1000, 10);
  // The microphone's 700 Hz reaches the engine in frames of 960 samples.
  const std::vector<float> sent = SentFrames(50);
  ASSERT_EQ(sent.size(), 9600u);
  EXPECT_NEAR(SyntheticAudioSink::DominantFrequency(sent.data(), sent.size(), 48000), 700, 10);
  EXPECT_GT(SyntheticAudioSink::Level(sent.data(), sent.size()), 5000);
}

TEST_F(PulseMedia, DevicesThatGoAndComeAreFollowed) {
  ASSERT_EQ(OxMediaAudio_TestAudioDevices(), 1);
  lucl_.drain(SM_ID_LUCLSM);
  ASSERT_EQ(OxMediaAudio_Init(&params_), 0);

  // The microphone is unplugged: no capture device is left (monitors do not count).
  ASSERT_TRUE(server_->unload(microphone_));
  ASSERT_TRUE(awaitListChange());
  OxMediaAudio_Devices_t *cap = nullptr;
  int capIndex = 0;
  ASSERT_EQ(OxMediaAudio_GetCaptureDevices(&cap, &capIndex), 0);
  EXPECT_EQ(cap->count, 0);
  EXPECT_EQ(GlobalParams.audioDevicesAvailable, 0);
  EXPECT_EQ(count(lucl_.drain(SM_ID_LUCLSM), MSG_OXMEDIAAUDIO_DEVICEUPDATE), 1);

  // Plugged in again: listed and chosen again, and the open audio takes it.
  ASSERT_TRUE(loadMicrophone());
  ASSERT_EQ(server_->run({"pactl", "set-default-source", "plv_mic"}), 0);
  ASSERT_TRUE(awaitListChange());
  ASSERT_EQ(OxMediaAudio_GetCaptureDevices(&cap, &capIndex), 0);
  EXPECT_EQ(Names(*cap), std::vector<std::string>{"Test Microphone"});
  EXPECT_STREQ(SelectedCapDeviceDesc, "Test Microphone");
  EXPECT_EQ(GlobalParams.audioDevicesAvailable, 1);
  EXPECT_EQ(count(lucl_.drain(SM_ID_LUCLSM), MSG_OXMEDIAAUDIO_DEVICEUPDATE), 1);
  startWriter(700);
  bool heard = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !heard && std::chrono::steady_clock::now() < until;) {
    advanceQueue(1s);  // a restart the server's changes asked for
    {
      std::lock_guard<std::mutex> lock(frames_.mutex);
      if (frames_.sent.size() >= 5) {
        const auto &last = frames_.sent.back();
        std::vector<float> f(last.begin(), last.end());
        heard = SyntheticAudioSink::Level(f.data(), f.size()) > 5000;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(heard) << "the microphone that came back is not heard";
}

// The sound server is killed in the middle of a call and started again: the devices are
// gone meanwhile (the page hears it), then listed again, and the audio engine's restart
// takes them up: the far end is heard and the microphone sent again.
TEST_F(PulseMedia, AudioFlowsAgainAfterTheServerRestarts) {
  ASSERT_EQ(OxMediaAudio_TestAudioDevices(), 1);
  lucl_.drain(SM_ID_LUCLSM);
  {
    std::lock_guard<std::mutex> lock(frames_.mutex);
    frames_.toneHz = 1000;
  }
  ASSERT_EQ(OxMediaAudio_Init(&params_), 0);
  startWriter(700);
  ASSERT_NEAR(HeardOnTheSpeakers(), 1000, 10);

  stopWriter();  // a pipe without its reader would end the test
  server_->kill();
  ASSERT_TRUE(awaitListChange()) << "the server's end changed no list";
  OxMediaAudio_Devices_t *play = nullptr, *cap = nullptr;
  int playIndex = 0, capIndex = 0;
  ASSERT_EQ(OxMediaAudio_GetPlaybackDevices(&play, &playIndex), 0);
  ASSERT_EQ(OxMediaAudio_GetCaptureDevices(&cap, &capIndex), 0);
  EXPECT_EQ(play->count, 0);
  EXPECT_EQ(cap->count, 0);
  EXPECT_EQ(GlobalParams.audioDevicesAvailable, 0);
  EXPECT_EQ(count(lucl_.drain(SM_ID_LUCLSM), MSG_OXMEDIAAUDIO_DEVICEUPDATE), 1);

  ASSERT_NO_FATAL_FAILURE(StartTheServerAgain());
  ASSERT_TRUE(awaitListChange()) << "the server's return changed no list";
  ASSERT_EQ(OxMediaAudio_GetPlaybackDevices(&play, &playIndex), 0);
  ASSERT_EQ(OxMediaAudio_GetCaptureDevices(&cap, &capIndex), 0);
  EXPECT_EQ(Names(*play), std::vector<std::string>{"Test Speakers"});
  EXPECT_EQ(Names(*cap), std::vector<std::string>{"Test Microphone"});
  EXPECT_EQ(GlobalParams.audioDevicesAvailable, 1);
  EXPECT_EQ(count(lucl_.drain(SM_ID_LUCLSM), MSG_OXMEDIAAUDIO_DEVICEUPDATE), 1);

  startWriter(700);
  const std::vector<float> sent = SentFrames(50);
  ASSERT_EQ(sent.size(), 9600u) << "no frames sent after the server came back";
  EXPECT_NEAR(SyntheticAudioSink::DominantFrequency(sent.data(), sent.size(), 48000), 700, 10);
  EXPECT_GT(SyntheticAudioSink::Level(sent.data(), sent.size()), 5000) << "the microphone is not heard again";
  EXPECT_NEAR(HeardOnTheSpeakers(), 1000, 10) << "the far end is not played again";
}

// A quick restart: the server is back, with the same devices, before the lists are read
// again, so no list changes; the graph the death stopped is restarted all the same.
TEST_F(PulseMedia, AudioFlowsAgainAfterAQuickServerRestart) {
  ASSERT_EQ(OxMediaAudio_TestAudioDevices(), 1);
  ASSERT_EQ(OxMediaAudio_Init(&params_), 0);
  startWriter(700);
  const std::vector<float> before = SentFrames(10);
  ASSERT_EQ(before.size(), 9600u);
  ASSERT_GT(SyntheticAudioSink::Level(before.data(), before.size()), 5000);

  const int stopped = CountLogLines("INFO_OXMEDIA : OxMedia_RestartAudioThrottle : Starting throttle : 0\n");
  const int noticed = CountLogLines("REPORT_OXMEDIA : Audio hardware configuration changed\n");
  const char *failed = "ERROR_OXMEDIA : avaudioengine_start : Could not start AVAudioEngine : the sound server is "
                       "not available\n";
  const int failures = CountLogLines(failed);
  gsm_.drain(SM_ID_GSM);
  stopWriter();  // a pipe without its reader would end the test
  server_->kill();
  // The graph's end and the lists' notice are both in; the restart they ask for comes due
  // (and fails) before the lists are read again.
  bool both = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !both && std::chrono::steady_clock::now() < until;) {
    both = CountLogLines("INFO_OXMEDIA : OxMedia_RestartAudioThrottle : Starting throttle : 0\n") > stopped &&
           CountLogLines("REPORT_OXMEDIA : Audio hardware configuration changed\n") > noticed;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(both) << "the server's death was not noticed";
  advanceQueue(700ms);
  EXPECT_GT(CountLogLines(failed), failures);

  ASSERT_NO_FATAL_FAILURE(StartTheServerAgain());
  // The backend is back on the server before the module's queue moves on.
  uint32_t devices = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       devices == 0 && std::chrono::steady_clock::now() < until;) {
    if (pulse_->devices().deviceCount(&devices) != 0) devices = 0;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(devices, 0u) << "the backend did not reconnect";
  startWriter(700);
  const std::vector<float> sent = SentFrames(50);
  ASSERT_EQ(sent.size(), 9600u) << "no frames sent after the server came back";
  EXPECT_NEAR(SyntheticAudioSink::DominantFrequency(sent.data(), sent.size(), 48000), 700, 10);
  EXPECT_GT(SyntheticAudioSink::Level(sent.data(), sent.size()), 5000) << "the microphone is not heard again";
  EXPECT_EQ(count(gsm_.drain(SM_ID_GSM), MSG_OXMEDIAAUDIO_DEVICECHANGED), 0)
      << "the lists were read while the server was away";
}

}  // namespace
