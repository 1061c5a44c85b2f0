// The PulseAudio backend against a server of the test's own: null sinks and a pipe source
// that carry the properties real devices have, a virtual sink that must be refused, a tone
// played into a sink and recorded from its monitor by parec, a tone written into the pipe
// source and captured, and a device unloaded under a running graph.
#include "platform/AudioPulse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "PulseServer.h"
#include "platform/AudioSynthetic.h"

namespace {

using namespace std::chrono_literals;
using platform::AudioBufferList;
using platform::AudioBus;
using platform::PulseDeviceTraits;
using platform::SyntheticAudioSink;

constexpr double kPi = 3.14159265358979323846;

// The id of the device with that server name, -1 when it is not listed.
int IdOf(platform::AudioDeviceProvider &hw, const std::string &uid) {
  std::vector<int> ids;
  if (hw.deviceIds(&ids) != 0) return -1;
  for (int id : ids) {
    std::string u;
    if (hw.uid(id, &u) == 0 && u == uid) return id;
  }
  return -1;
}

TEST(PulseDeviceMapping, PropertiesGiveTransportAndTerminal) {
  struct Case {
    const char *name;
    PulseDeviceTraits traits;
    uint32_t transport, terminal;
  };
  const Case cases[] = {
      {"usb microphone", {false, false, "sound", "usb", "microphone"}, platform::kAudioTransportUsb,
       platform::kAudioTerminalMicrophone},
      {"built-in speaker", {true, false, "sound", "pci", "internal"}, platform::kAudioTransportBuiltIn,
       platform::kAudioTerminalSpeaker},
      {"built-in microphone", {false, false, "sound", "pci", "internal"}, platform::kAudioTransportBuiltIn,
       platform::kAudioTerminalMicrophone},
      {"pci card, no form factor", {true, false, "sound", "pci", ""}, platform::kAudioTransportPci, 0},
      {"bluetooth headset input", {false, false, "sound", "bluetooth", "headset"},
       platform::kAudioTransportBluetooth, platform::kAudioTerminalHeadsetMic},
      {"bluetooth headset output", {true, false, "sound", "bluetooth", "headset"},
       platform::kAudioTransportBluetooth, platform::kAudioTerminalHeadphones},
      {"webcam microphone", {false, false, "sound", "usb", "webcam"}, platform::kAudioTransportUsb,
       platform::kAudioTerminalMicrophone},
      {"firewire interface", {false, false, "sound", "firewire", ""}, platform::kAudioTransportFireWire, 0},
      {"bus without class", {true, false, "", "usb", "speaker"}, platform::kAudioTransportUsb,
       platform::kAudioTerminalSpeaker},
      {"class sound, unknown bus", {true, false, "sound", "", ""}, 0, 0},
      // Refused as virtual.
      {"null sink", {true, false, "abstract", "", ""}, platform::kAudioTransportVirtual, 0},
      {"echo-cancel source", {false, false, "filter", "", ""}, platform::kAudioTransportVirtual, 0},
      {"filter over a usb device", {true, false, "filter", "usb", "speaker"}, platform::kAudioTransportVirtual,
       platform::kAudioTerminalSpeaker},
      {"monitor of a real sink", {false, true, "monitor", "pci", "internal"}, platform::kAudioTransportVirtual,
       platform::kAudioTerminalMicrophone},
      {"monitor without class", {false, true, "", "usb", ""}, platform::kAudioTransportVirtual, 0},
      {"no class, no bus", {false, false, "", "", "microphone"}, platform::kAudioTransportVirtual,
       platform::kAudioTerminalMicrophone},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::PulseTransportType(c.traits), c.transport);
    EXPECT_EQ(platform::PulseTerminalType(c.traits), c.terminal);
  }
}

class PulseBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!server_.start(&why)) GTEST_SKIP() << "no PulseAudio server for the test: " << why;
    speakers_ = server_.load({"module-null-sink", "sink_name=plv_speakers", "rate=44100",
                              "sink_properties='device.description=\"Test Speakers\" device.class=sound "
                              "device.bus=pci device.form_factor=internal'"});
    virtual_ = server_.load({"module-null-sink", "sink_name=plv_virtual",
                             "sink_properties=device.description=Virtual"});
    ASSERT_GE(speakers_, 0);
    ASSERT_GE(virtual_, 0);
    ASSERT_TRUE(loadMicrophone());
    std::string error;
    backend_ = platform::OpenPulseAudioBackend(server_.address().c_str(), 5000ms, &error);
    ASSERT_NE(backend_, nullptr) << error;
  }
  void TearDown() override {
    stopWriter();
    backend_.reset();
    server_.stop();
  }

  bool loadMicrophone() {
    microphone_ = server_.loadMicrophone();
    return microphone_ >= 0;
  }

  int idOf(const std::string &uid) { return IdOf(backend_->devices(), uid); }

  void startWriter(double hz) { writer_.start(server_.microphoneFifo(), hz); }
  void stopWriter() { writer_.stop(); }

  template <typename Pred>
  static bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10000ms) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  pulsetest::Server server_;
  std::shared_ptr<platform::AudioBackend> backend_;
  int speakers_ = -1, virtual_ = -1, microphone_ = -1;
  pulsetest::ToneWriter writer_;
};

// Collects what the capture block gets and the largest block either side saw.
struct Meter {
  SyntheticAudioSink sink;
  std::atomic<uint32_t> largestCapture{0}, largestRender{0}, captures{0};
  void attach(platform::AudioIO &io, double renderHz) {
    io.attachCapture([this](uint32_t frames, const AudioBufferList &list) {
      largestCapture = std::max(largestCapture.load(), frames);
      ++captures;
      sink.append(list.buffers[0].data, frames, 48000);
    });
    io.attachRender(io.format(AudioBus::PlayIn), [this, renderHz, phase = 0.0](bool *silence, uint32_t frames,
                                                                              AudioBufferList &list) mutable {
      largestRender = std::max(largestRender.load(), frames);
      for (uint32_t i = 0; i < frames; ++i) {
        list.buffers[0].data[i] = renderHz > 0 ? float(0.5 * std::sin(phase)) : 0.0f;
        phase += 2 * kPi * renderHz / 48000;
      }
      *silence = false;
    });
  }
};

TEST_F(PulseBackendTest, ListsDevicesWithTheirKinds) {
  auto &hw = backend_->devices();
  uint32_t count = 0;
  ASSERT_EQ(hw.deviceCount(&count), 0);
  std::vector<int> ids;
  ASSERT_EQ(hw.deviceIds(&ids), 0);
  EXPECT_EQ(ids.size(), count);

  struct Expect {
    const char *uid, *name;
    uint32_t transport, direction, terminal, channels;
  };
  const Expect expected[] = {
      {"plv_speakers", "Test Speakers", platform::kAudioTransportBuiltIn, 0, platform::kAudioTerminalSpeaker, 2},
      {"plv_mic", "Test Microphone", platform::kAudioTransportUsb, 1, platform::kAudioTerminalMicrophone, 1},
      {"plv_virtual", "Virtual", platform::kAudioTransportVirtual, 0, 0, 2},
      {"plv_speakers.monitor", nullptr, platform::kAudioTransportVirtual, 1, 0, 2},
      {"plv_virtual.monitor", nullptr, platform::kAudioTransportVirtual, 1, 0, 2},
  };
  for (const Expect &e : expected) {
    SCOPED_TRACE(e.uid);
    const int id = idOf(e.uid);
    ASSERT_NE(id, -1);
    std::string name;
    ASSERT_EQ(hw.name(id, &name), 0);
    if (e.name) {
      EXPECT_EQ(name, e.name);
    }
    uint32_t alive = 0, transport = 1;
    EXPECT_EQ(hw.isAlive(id, &alive), 0);
    EXPECT_EQ(alive, 1u);
    EXPECT_EQ(hw.transportType(id, &transport), 0);
    EXPECT_EQ(transport, e.transport);
    std::vector<platform::AudioStreamInfo> streams;
    ASSERT_EQ(hw.streams(id, &streams), 0);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].direction, e.direction);
    EXPECT_EQ(streams[0].terminalType, e.terminal);
    // The stream configuration of the device's own scope carries its channels; the other
    // scope has no buffer.
    uint32_t bytes = 0;
    std::vector<uint32_t> buffers;
    const auto own = e.direction == 0 ? platform::AudioScope::Output : platform::AudioScope::Input;
    const auto other = e.direction == 0 ? platform::AudioScope::Input : platform::AudioScope::Output;
    ASSERT_EQ(hw.streamConfiguration(id, own, &bytes, &buffers), 0);
    EXPECT_EQ(bytes, platform::AudioBufferListBytes(1));
    EXPECT_EQ(buffers, std::vector<uint32_t>{e.channels});
    ASSERT_EQ(hw.streamConfiguration(id, other, &bytes, &buffers), 0);
    EXPECT_LT(bytes, platform::AudioBufferListBytes(1));
  }
  EXPECT_EQ(hw.rates(idOf("plv_speakers")).nominalRate, 44100);
  EXPECT_EQ(hw.rates(idOf("plv_mic")).actualRate, 48000);

  // Unknown ids fail every query.
  uint32_t alive = 0;
  std::string text;
  EXPECT_NE(hw.isAlive(999999, &alive), 0);
  EXPECT_NE(hw.name(999999, &text), 0);
  EXPECT_NE(hw.rates(999999).nominalStatus, 0);

  // The defaults are devices of the list; choosing one makes it the default.
  ASSERT_EQ(server_.run({"pactl", "set-default-sink", "plv_speakers"}), 0);
  ASSERT_EQ(server_.run({"pactl", "set-default-source", "plv_mic"}), 0);
  EXPECT_EQ(hw.defaultOutputDevice(), idOf("plv_speakers"));
  EXPECT_EQ(hw.defaultInputDevice(), idOf("plv_mic"));
}

TEST_F(PulseBackendTest, PlaysAToneIntoTheChosenSink) {
  auto io = backend_->createIO();
  std::string error;
  ASSERT_TRUE(io->setPlaybackDevice(idOf("plv_speakers"), &error)) << error;
  for (AudioBus bus : {AudioBus::CaptureIn, AudioBus::CaptureOut, AudioBus::PlayIn}) {
    const platform::AudioFormat f = io->format(bus);
    EXPECT_TRUE(f.valid);
    EXPECT_EQ(f.sampleRate, 48000);
    EXPECT_EQ(f.channels, 1u);
  }
  Meter meter;
  meter.attach(*io, 1000);
  ASSERT_TRUE(io->start(&error)) << error;
  EXPECT_TRUE(io->isRunning());

  // parec records the sink's monitor: an oracle outside the backend.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t parec = server_.spawn({"parec", "--device=plv_speakers.monitor", "--format=float32le",
                                     "--rate=48000", "--channels=1", "--raw", "--latency-msec=20"},
                                    fds[1]);
  close(fds[1]);
  ASSERT_GT(parec, 0);
  SyntheticAudioSink recorded;
  std::vector<float> chunk(4800);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (recorded.recorded() < 48000 && std::chrono::steady_clock::now() < until) {
    const ssize_t n = read(fds[0], chunk.data(), chunk.size() * sizeof(float));
    if (n <= 0) break;
    recorded.append(chunk.data(), size_t(n) / sizeof(float), 48000);
  }
  kill(parec, SIGTERM);
  waitpid(parec, nullptr, 0);
  close(fds[0]);
  io->stop();
  EXPECT_FALSE(io->isRunning());

  ASSERT_GE(recorded.recorded(), 48000u);
  EXPECT_NEAR(recorded.dominantFrequency(9600), 1000, 10);
  EXPECT_GT(recorded.level(9600), 5000);
  // The engine is asked for at most one 20 ms frame at a time.
  EXPECT_GT(meter.largestRender.load(), 0u);
  EXPECT_LE(meter.largestRender.load(), 960u);
}

TEST_F(PulseBackendTest, CapturesAToneFromThePipeSource) {
  auto io = backend_->createIO();
  ASSERT_EQ(io->setCaptureDevice(idOf("plv_mic")), 0);
  EXPECT_NE(io->setCaptureDevice(idOf("plv_speakers")), 0) << "a sink is no capture device";
  ASSERT_EQ(io->setCaptureDevice(idOf("plv_mic")), 0);
  Meter meter;
  meter.attach(*io, 0);
  std::string error;
  ASSERT_TRUE(io->start(&error)) << error;
  startWriter(700);
  EXPECT_TRUE(WaitFor([&] { return meter.sink.recorded() >= 48000 && meter.sink.level(9600) > 5000; }))
      << "captured " << meter.sink.recorded() << " samples, level " << meter.sink.level(9600);
  io->stop();
  stopWriter();
  EXPECT_NEAR(meter.sink.dominantFrequency(9600), 700, 10);
  EXPECT_GT(meter.largestCapture.load(), 0u);
  EXPECT_LE(meter.largestCapture.load(), 960u);
}

TEST_F(PulseBackendTest, SurvivesItsDeviceBeingUnloaded) {
  auto &hw = backend_->devices();
  std::atomic<int> listChanges{0}, configChanges{0};
  ASSERT_EQ(hw.addListChangedListener([&] { ++listChanges; }), 0);
  const int mic = idOf("plv_mic");
  ASSERT_NE(mic, -1);

  auto io = backend_->createIO();
  io->setConfigurationObserver([&] { ++configChanges; });
  ASSERT_EQ(io->setCaptureDevice(mic), 0);
  Meter meter;
  meter.attach(*io, 0);
  std::string error;
  ASSERT_TRUE(io->start(&error)) << error;
  startWriter(700);
  ASSERT_TRUE(WaitFor([&] { return meter.sink.level(4800) > 5000; }));
  stopWriter();

  // The server moves the stream to another source: the graph runs on and says so.
  ASSERT_TRUE(server_.unload(microphone_));
  EXPECT_TRUE(WaitFor([&] { return configChanges > 0; })) << "the graph did not report the move";
  EXPECT_TRUE(WaitFor([&] { return listChanges > 0; }));
  EXPECT_EQ(idOf("plv_mic"), -1);
  uint32_t alive = 0;
  EXPECT_NE(hw.isAlive(mic, &alive), 0);
  EXPECT_TRUE(io->isRunning());
  const uint32_t moved = meter.captures;
  EXPECT_TRUE(WaitFor([&] { return meter.captures > moved + 10; }));

  // With no device left to move to, the server ends the streams: the graph stops and says
  // so, and cannot start again until a device is back.
  const int changes = configChanges;
  ASSERT_TRUE(server_.unload(speakers_));
  ASSERT_TRUE(server_.unload(virtual_));
  EXPECT_TRUE(WaitFor([&] { return configChanges > changes && !io->isRunning(); }))
      << "the graph did not report the loss";
  io->stop();
  EXPECT_NE(io->setCaptureDevice(mic), 0);
  EXPECT_FALSE(io->start(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(io->isRunning());

  // The owner's restart once devices are back: the vanished choice is refused, the
  // server's default serves; the device that comes back has its old id.
  speakers_ = server_.load({"module-null-sink", "sink_name=plv_speakers"});
  ASSERT_GE(speakers_, 0);
  ASSERT_TRUE(loadMicrophone());
  EXPECT_EQ(idOf("plv_mic"), mic);
  ASSERT_EQ(io->setCaptureDevice(-1), 0);
  const uint32_t before = meter.captures;
  ASSERT_TRUE(io->start(&error)) << error;
  startWriter(700);
  EXPECT_TRUE(WaitFor([&] { return meter.captures > before + 10; }));
  stopWriter();
  io->stop();
  io.reset();
  // A notice that comes after the graph is gone reaches nobody.
  ASSERT_TRUE(server_.unload(microphone_));
  EXPECT_TRUE(WaitFor([&] { return idOf("plv_mic") == -1; }));
}

// The program may start before the server answers, and the server may die and come back:
// the lists are empty while none answers, listeners hear every change, the devices come
// back with their old ids, and the graph the death stopped is told to start again. The
// server's state is told in its order (the program's log lines).
TEST(PulseBackend, FollowsAServerThatComesLaterDiesAndComesBack) {
  pulsetest::Server server;
  std::string error;
  std::mutex eventsMutex;
  std::string events;  // N not yet, G gone, A answers
  auto eventsSoFar = [&] {
    std::lock_guard<std::mutex> lock(eventsMutex);
    return events;
  };
  std::string whyNotYet;
  const auto opened = std::chrono::steady_clock::now();
  auto backend = platform::OpenPulseAudioBackend(
      server.address().c_str(), 500ms, &error, [&](platform::PulseServerEvent event, const std::string &why) {
        std::lock_guard<std::mutex> lock(eventsMutex);
        using E = platform::PulseServerEvent;
        events += event == E::NotYet ? 'N' : event == E::Gone ? 'G' : 'A';
        if (event == E::NotYet) whyNotYet = why;
      });
  ASSERT_NE(backend, nullptr);
  EXPECT_FALSE(error.empty()) << "no server answered";
  const std::string openError = error;
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 5s);
  auto &hw = backend->devices();
  uint32_t count = 1;
  EXPECT_EQ(hw.deviceCount(&count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(hw.defaultInputDevice(), -1);
  std::atomic<int> listChanges{0}, configChanges{0};
  ASSERT_EQ(hw.addListChangedListener([&] { ++listChanges; }), 0);
  auto io = backend->createIO();
  io->setConfigurationObserver([&] { ++configChanges; });
  EXPECT_FALSE(io->start(&error)) << "no server to play to";

  auto idOf = [&](const std::string &uid) { return IdOf(hw, uid); };
  auto waitFor = [](auto pred) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  };
  pulsetest::ToneWriter writer;
  Meter meter;
  meter.attach(*io, 0);
  // Starts the server with a microphone and speakers; true once the graph captures its tone.
  auto serveAndCapture = [&](int *mic) {
    std::string why;
    if (!server.start(&why)) {
      ADD_FAILURE() << why;
      return false;
    }
    EXPECT_GE(server.loadMicrophone(), 0);
    EXPECT_GE(server.load({"module-null-sink", "sink_name=plv_speakers"}), 0);
    EXPECT_EQ(server.run({"pactl", "set-default-source", "plv_mic"}), 0);
    EXPECT_TRUE(waitFor([&] { return idOf("plv_mic") != -1; })) << "the devices of the server are not listed";
    *mic = idOf("plv_mic");
    std::string startError;
    if (io->setCaptureDevice(*mic) != 0 || !io->start(&startError)) {
      ADD_FAILURE() << "the graph does not start: " << startError;
      return false;
    }
    writer.start(server.microphoneFifo(), 700);
    const uint32_t before = meter.captures;
    return waitFor([&] { return meter.captures > before + 10 && meter.sink.level(4800) > 5000; });
  };

  // A server answers after the start.
  int first = -1;
  ASSERT_TRUE(serveAndCapture(&first)) << "nothing captured from the server that came later";
  EXPECT_GT(listChanges, 0);
  EXPECT_EQ(eventsSoFar(), "NA");
  {
    std::lock_guard<std::mutex> lock(eventsMutex);
    EXPECT_EQ(whyNotYet, openError);
  }

  // It dies in the middle of the capture: devices gone, the listeners told, the graph
  // stopped and its owner told.
  const int listed = listChanges, configured = configChanges;
  writer.stop();  // a pipe without its reader would end the test
  server.kill();
  EXPECT_TRUE(waitFor([&] { return listChanges > listed; })) << "the loss was not heard";
  EXPECT_EQ(eventsSoFar(), "NAG");
  EXPECT_TRUE(waitFor([&] { return configChanges > configured && !io->isRunning(); }));
  EXPECT_EQ(hw.deviceCount(&count), 0);
  EXPECT_EQ(count, 0u);
  uint32_t alive = 0;
  EXPECT_NE(hw.isAlive(first, &alive), 0);
  EXPECT_FALSE(io->start(&error)) << "the ended graph passes for started";
  EXPECT_FALSE(io->isRunning());

  // It comes back: the owner hears of it and starts the graph again on the same device.
  const int before = configChanges;
  int second = -1;
  ASSERT_TRUE(serveAndCapture(&second)) << "nothing captured once the server came back";
  EXPECT_EQ(second, first) << "a device keeps its id";
  EXPECT_EQ(eventsSoFar(), "NAGA");
  EXPECT_TRUE(waitFor([&] { return configChanges > before; })) << "the graph was not told";
  EXPECT_NEAR(meter.sink.dominantFrequency(9600), 700, 10);
  writer.stop();
  io->stop();
  io.reset();
  backend.reset();
  server.stop();
}

}  // namespace
