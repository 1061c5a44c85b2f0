/*
 * Checks audio device detection against scripted synthetic devices: which list a device lands in,
 * which one is selected, what is logged and which messages are posted. A test sets the devices,
 * then either enumerates directly or sends a change notice and moves the manual clock on by the
 * one-second delay. The lists, the selection and GlobalParams are globals, so the results of one
 * enumeration are the starting point of the next within a test. Most tests run with the engine
 * started and two recorders as its state machines; the last one lets media start-up do the work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaAudioInternal.h"

namespace {

using namespace std::chrono_literals;
using audiotest::AudioFixture;
using audiotest::CountLogLines;
using audiotest::HasLogLine;
using audiotest::MessageRecorder;
using platform::AudioStreamInfo;
using platform::SyntheticDevice;

// Logged when a delayed device test runs. The debounce test counts these lines to learn when that
// happened, so the text must match the log exactly, newline included.
constexpr const char *kExecuting = "INFO_OXMEDIA : OxMedia_TestAudioDeviceDebounce : Executing test audio device.\n";

// Before the first enumeration the count is -1, so the loop does not run and nothing is listed.
bool Listed(const OxMediaAudio_Devices_t &list, int id) {
  for (int i = 0; i < list.count; ++i)
    if (list.entries[i].id == id) return true;
  return false;
}

// The fields are the status of reading the direction, the direction (1 for input, 0 for output),
// the status of reading the terminal type, and the terminal type. A status other than 0 makes that
// read fail.
AudioStreamInfo In(uint32_t terminal) { return AudioStreamInfo{0, 1, 0, terminal}; }
AudioStreamInfo Out() { return AudioStreamInfo{0, 0, 0, 0}; }

class AudioDevices : public AudioFixture {
 protected:
  // The engine and both recorders come before device detection, so the messages of a device test
  // have somewhere to go. Detection set-up does not enumerate by itself: the lists keep their
  // initial filling until a test asks for an enumeration.
  void SetUp() override {
    AudioFixture::SetUp();
    ASSERT_EQ(OxboEngineInit(&gsm_), 0);
    OxboEngine_RegisterSM(SM_ID_LUCLSM, &lucl_);
    gsm_.drain(SM_ID_GSM);  // its start message
    ASSERT_EQ(OxMediaAudio_InitAudioDetection(), 0);
  }
  // The engine was given the addresses of gsm_ and lucl_, so it is closed here, while those
  // members still exist.
  void TearDown() override {
    OxboEngineClose();
    AudioFixture::TearDown();
  }
  // A default of -1 means the system has no default device of that kind. Tests that want detection
  // to react call notifyListChanged themselves afterwards.
  void setDevices(std::vector<SyntheticDevice> devices, int defaultOut, int defaultIn) {
    backend_->syntheticDevices().setDevices(std::move(devices));
    backend_->syntheticDevices().setDefaults(defaultOut, defaultIn);
  }
  int count(std::vector<int> msgs, int msg) { return int(std::count(msgs.begin(), msgs.end(), msg)); }
  // Draining empties the recorder, so the count covers the messages since the previous drain. A
  // test that skips a drain sees the earlier messages in its next count.
  int deviceUpdates() { return count(lucl_.drain(SM_ID_LUCLSM), MSG_OXMEDIAAUDIO_DEVICEUPDATE); }
  int deviceChanges() { return count(gsm_.drain(SM_ID_GSM), MSG_OXMEDIAAUDIO_DEVICECHANGED); }

  MessageRecorder gsm_, lucl_;
};

struct ClassifyCase {
  const char *name;
  SyntheticDevice device;
  int kind;  // 1 playback, 0 capture, -1 left out
  // Null where no log line is checked. Otherwise the whole line has to be equal, so a missing or
  // extra newline at its end counts as a difference.
  const char *line;
};

// Works on its own copy and returns it, so a table row can alter a stock device in place. The
// lambdas must not capture anything, or they would not convert to the plain function pointer.
SyntheticDevice With(SyntheticDevice d, void (*change)(SyntheticDevice &)) {
  change(d);
  return d;
}

TEST_F(AudioDevices, Classification) {
  // One output stream makes a device playback even beside an input, and so does a stream whose
  // direction cannot be read. Terminals 256 and 272 count as voice processing and do not make a
  // device an input, while 273 does. An unreadable name or UID leaves the device out; unreadable
  // rates or stream configuration are logged and the device stays listed.
  const ClassifyCase cases[] = {
      {"speaker", SyntheticDevice::Playback(10, "Speaker"), 1,
       "REPORT_OXMEDIA : check_card_capability : device is output\n"},
      {"microphone", SyntheticDevice::Capture(10, "Mic"), 0, "REPORT_OXMEDIA : check_card_capability : device is input\n"},
      {"headset with input and output streams: playback only",
       With(SyntheticDevice::Capture(10, "Headset"), [](SyntheticDevice &d) { d.streams = {In(0x402), Out()}; }), 1,
       nullptr},
      {"output stream whose direction cannot be read",
       With(SyntheticDevice::Capture(10, "Odd"), [](SyntheticDevice &d) { d.streams = {In(0x201), {7, 0, 0, 0}}; }), 1,
       nullptr},
      {"aggregate", With(SyntheticDevice::Playback(10, "Agg"), [](SyntheticDevice &d) { d.transport = 0x67727570; }), -1,
       "REPORT_OXMEDIA : check_card_capability : discarding aggregate transport\n"},
      {"virtual", With(SyntheticDevice::Capture(10, "Virt"), [](SyntheticDevice &d) { d.transport = 0x76697274; }), -1,
       "REPORT_OXMEDIA : check_card_capability : discarding virtual transport\n"},
      {"not running", With(SyntheticDevice::Playback(10, "Dead"), [](SyntheticDevice &d) { d.alive = 0; }), -1,
       "ERROR_OXMEDIA : check_card_capability : device not running\n"},
      {"alive unreadable", With(SyntheticDevice::Playback(10, "X"), [](SyntheticDevice &d) { d.aliveStatus = 5; }), -1,
       "ERROR_OXMEDIA : check_card_capability : get kAudioDevicePropertyDeviceIsAlive error 5"},
      {"voice-processing inputs only (256 and 272)",
       With(SyntheticDevice::Capture(10, "VP"), [](SyntheticDevice &d) { d.streams = {In(256), In(272)}; }), -1,
       "ERROR_OXMEDIA : check_card_capability : device is neither output nor input\n"},
      {"terminal 273 is a defined input",
       With(SyntheticDevice::Capture(10, "T273"), [](SyntheticDevice &d) { d.streams = {In(273), In(256)}; }), 0,
       "REPORT_OXMEDIA : isInputDevice : numDefinedInputs: 1, numUndefinedInputs: 0, numOutputs: 0 numVoiceProcessingInputs: 1\n"},
      {"undefined input, no output",
       With(SyntheticDevice::Capture(10, "Undef"), [](SyntheticDevice &d) { d.streams = {In(0)}; }), 0, nullptr},
      {"terminal unreadable counts as undefined",
       With(SyntheticDevice::Capture(10, "NoTerm"), [](SyntheticDevice &d) { d.streams = {{0, 1, 9, 0x201}}; }), 0,
       "REPORT_OXMEDIA : isInputDevice : numDefinedInputs: 0, numUndefinedInputs: 1, numOutputs: 0 numVoiceProcessingInputs: 0\n"},
      {"input stream of another direction value",
       With(SyntheticDevice::Capture(10, "Dir2"), [](SyntheticDevice &d) { d.streams = {{0, 2, 0, 0x201}}; }), -1,
       nullptr},
      {"no streams", With(SyntheticDevice::Capture(10, "None"), [](SyntheticDevice &d) { d.streams = {}; }), -1, nullptr},
      {"name unreadable", With(SyntheticDevice::Playback(10, "N"), [](SyntheticDevice &d) { d.nameStatus = 3; }), -1,
       "ERROR_OXMEDIA : check_card_capability : get kAudioDevicePropertyDeviceName error 3"},
      {"uid unreadable", With(SyntheticDevice::Capture(10, "U"), [](SyntheticDevice &d) { d.uidStatus = 4; }), -1,
       "ERROR_OXMEDIA : check_card_capability : get kAudioDevicePropertyDeviceUID error 4"},
      {"rates unreadable: still listed",
       With(SyntheticDevice::Playback(10, "R"), [](SyntheticDevice &d) { d.rates = {1, 0, 1, 0, 1, 0}; }), 1,
       "REPORT_OXMEDIA : logDeviceAudioProperties : device:10 name:R is_input:0 streams:1 nominal_rate:ERR:0.00 actual_rate:ERR:0.00 buffer_frame_size:0\n"},
      {"stream configuration unreadable: still listed",
       With(SyntheticDevice::Capture(10, "C"), [](SyntheticDevice &d) { d.configStatus = 6; }), 0,
       "ERROR_OXMEDIA : dumpDeviceStreamConfiguration : device 10 scope input get size failed status:6 size:0\n"},
  };
  for (const ClassifyCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a line logged for an earlier row could satisfy the check of a later one.
    LogStoreResetForTest();
    // A device of the other kind keeps the lists from being empty.
    setDevices({c.device, SyntheticDevice::Playback(1, "Other speaker"), SyntheticDevice::Capture(2, "Other mic")}, 1,
               2);
    // Accepts 0 as well as 1: two rows in a row that leave device 10 out, such as aggregate and
    // virtual, give the same lists, and an unchanged list returns 0. A failed enumeration returns
    // -1.
    ASSERT_GE(OxMediaAudio_TestAudioDevices(), 0);
    // Both lists are checked for each row, so a kind of -1 demands absence from both, and a
    // headset must not turn up as a capture device too.
    EXPECT_EQ(Listed(OxMediaAudio_PlayDevices, 10), c.kind == 1);
    EXPECT_EQ(Listed(OxMediaAudio_CapDevices, 10), c.kind == 0);
    if (c.line) {
      EXPECT_TRUE(HasLogLine(c.line)) << c.line;
    }
  }
}

TEST_F(AudioDevices, ListsHoldThirtyTwoAndCutLongNames) {
  std::vector<SyntheticDevice> devices;
  // The ids run from 100 to 132, one more than the list holds, so the device with id 132 is the
  // one dropped.
  for (int i = 0; i < 33; ++i) devices.push_back(SyntheticDevice::Playback(100 + i, "Speaker " + std::to_string(i)));
  devices.push_back(SyntheticDevice::Capture(2, std::string(300, 'm')));
  setDevices(devices, 100, 2);
  EXPECT_EQ(OxMediaAudio_TestAudioDevices(), 1);
  EXPECT_EQ(OxMediaAudio_PlayDevices.count, 32);
  EXPECT_FALSE(Listed(OxMediaAudio_PlayDevices, 132));
  EXPECT_EQ(std::string(OxMediaAudio_CapDevices.entries[0].description), std::string(255, 'm'));
  // The chosen capture device is found by its cut name.
  OxMediaAudio_Devices_t *list;
  int index;
  ASSERT_EQ(OxMediaAudio_GetCaptureDevices(&list, &index), 0);
  EXPECT_EQ(index, 0);
}

TEST_F(AudioDevices, FirstEnumerationSelectionAndAvailability) {
  OxMediaAudio_Devices_t *list = nullptr;
  // Starts at a value the call should not give back, so the -1 below proves that index was
  // written.
  int index = 5;
  // Before the first enumeration: the 0xFF filling.
  ASSERT_EQ(OxMediaAudio_GetPlaybackDevices(&list, &index), 0);
  EXPECT_EQ(list->count, -1);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(OxMediaAudio_GetPlaybackDevices(nullptr, &index), -1);
  EXPECT_EQ(OxMediaAudio_GetCaptureDevices(&list, nullptr), -1);

  // The default output is the second speaker, so taking the first entry of the list would fail the
  // checks on HDMI and on index 1.
  setDevices({SyntheticDevice::Playback(1, "Speaker"), SyntheticDevice::Playback(3, "HDMI"),
              SyntheticDevice::Capture(2, "Mic")},
             3, 2);
  EXPECT_EQ(OxMediaAudio_TestAudioDevices(), 1);  // always a change
  EXPECT_STREQ(SelectedPlayDeviceDesc, "HDMI");    // the system's default
  EXPECT_EQ(SelectedPlayDeviceID, 3);
  EXPECT_STREQ(SelectedCapDeviceDesc, "Mic");
  EXPECT_EQ(GlobalParams.audioDevicesAvailable, 1);
  EXPECT_EQ(deviceUpdates(), 0);  // both kinds before (the filling) and after
  ASSERT_EQ(OxMediaAudio_GetPlaybackDevices(&list, &index), 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(OxMediaAudio_TestAudioDevices(), 0);  // nothing changed

  // The last capture device goes: no audio; it comes back: audio again. Both are reported.
  setDevices({SyntheticDevice::Playback(1, "Speaker"), SyntheticDevice::Playback(3, "HDMI")}, 3, -1);
  EXPECT_EQ(OxMediaAudio_TestAudioDevices(), 1);
  EXPECT_EQ(GlobalParams.audioDevicesAvailable, 0);
  // Speakers are still plugged in, but without a capture device there is no usable audio, and the
  // playback choice is cleared as well.
  EXPECT_STREQ(SelectedPlayDeviceDesc, "");
  EXPECT_TRUE(HasLogLine("REPORT_OXMEDIA : OxMediaAudio_TestAudioDevices: no audio device !\n"));
  // An update is posted when availability flips. The earlier check drained the recorder, so this 1
  // belongs to the loss of the microphone and the next one to its return.
  EXPECT_EQ(deviceUpdates(), 1);
  setDevices({SyntheticDevice::Playback(1, "Speaker"), SyntheticDevice::Capture(4, "USB mic")}, 1, 4);
  EXPECT_EQ(OxMediaAudio_TestAudioDevices(), 1);
  EXPECT_EQ(GlobalParams.audioDevicesAvailable, 1);
  EXPECT_STREQ(SelectedCapDeviceDesc, "USB mic");
  EXPECT_EQ(deviceUpdates(), 1);
}

TEST_F(AudioDevices, UnreadableListLeavesThemEmpty) {
  for (int phase = 0; phase < 2; ++phase) {
    SCOPED_TRACE(phase == 0 ? "size query fails" : "id query fails");
    // The first argument is the status of the size query, the second that of the id query; two
    // zeros make the list readable again.
    backend_->syntheticDevices().failList(0, 0);
    ASSERT_EQ(OxMediaAudio_TestAudioDevices(), 1);  // from the filling, then from empty lists
    // Enumeration writes 0 or 1 here, so a 7 that survives shows that a failed one left the value
    // alone.
    GlobalParams.audioDevicesAvailable = 7;
    backend_->syntheticDevices().failList(phase == 0 ? 11 : 0, phase == 1 ? 12 : 0);
    EXPECT_EQ(OxMediaAudio_TestAudioDevices(), -1);
    // A failed read empties the lists instead of keeping the devices found a moment before.
    EXPECT_EQ(OxMediaAudio_PlayDevices.count, 0);
    EXPECT_EQ(OxMediaAudio_CapDevices.count, 0);
    EXPECT_EQ(GlobalParams.audioDevicesAvailable, 7);  // untouched
  }
  // The log is not reset between the phases, so both lines can be looked up here. They differ in
  // the spacing before the colon as well as in the status.
  EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : OxMediaAudio_TestAudioDevices: get kAudioHardwarePropertyDevices error 11"));
  EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : OxMediaAudio_TestAudioDevices : get kAudioHardwarePropertyDevices error 12"));
}

struct DebounceCase {
  const char *name;
  std::vector<int> noticesAtMs;
  int startingAtMs;                  // a notice at this time arrives while the engine starts (-1: none)
  std::vector<int> enumerationsAtMs;  // when the delayed tests run
};

// A notice puts the delayed test off until one second after itself. With notices at 0, 200 and
// 1500 ms, the one at 200 moves the first test to 1200, and the one at 1500 starts a new wait that
// ends at 2500.
TEST_F(AudioDevices, DebouncedDeviceNotices) {
  const DebounceCase cases[] = {
      {"one notice: one test 1 s later", {0}, -1, {1000}},
      {"a burst: one test 1 s after its last notice", {0, 300, 600, 900}, -1, {1900}},
      {"two bursts", {0, 200, 1500}, -1, {1200, 2500}},
      {"exactly 1 s apart: two tests", {0, 1000}, -1, {1000, 2000}},
      {"a notice while the engine starts is dropped", {0, 500}, 500, {1000}},
  };
  for (const DebounceCase &c : cases) {
    SCOPED_TRACE(c.name);
    LogStoreResetForTest();
    // Drops a delayed test still waiting from the previous row, which would otherwise run during
    // this one and be counted.
    OxMediaAudio_Queue().clear();
    int t = 0;
    std::vector<int> seen;
    int executed = 0;
    // Moves the clock by single milliseconds, so the time noted for a run is exact; one large step
    // would show that a test had run but not when.
    auto stepTo = [&](int until) {
      while (t < until) {
        advanceQueue(1ms);
        ++t;
        int now = CountLogLines(kExecuting);
        if (now > executed) {
          seen.push_back(t);
          executed = now;
        }
      }
    };
    for (int at : c.noticesAtMs) {
      // The clock reaches the notice's time before the notice is sent. That is why notices at 0
      // and 1000 give two tests: the first one runs on the step to 1000, before the second notice
      // can put it off.
      stepTo(at);
      // The flag is up just for the chosen notice. That notice neither starts a test nor delays
      // the waiting one, so with notices at 0 and 500 the run stays at 1000.
      g_isStarting.store(at == c.startingAtMs);
      backend_->syntheticDevices().notifyListChanged();
      g_isStarting.store(false);
    }
    // Runs well past the one-second delay after the last notice, so a surplus test would show up
    // in seen.
    stepTo(t + 3000);
    EXPECT_EQ(seen, c.enumerationsAtMs);
    if (c.startingAtMs >= 0) {
      EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : OxMedia_TestAudioDeviceDebounce : starting or restarting ongoing\n"));
    }
  }
}

TEST_F(AudioDevices, DelayedTestReportsChangesAndFailures) {
  ASSERT_EQ(OxMediaAudio_TestAudioDevices(), 1);
  // Throws away what the first enumeration posted, so the first step counts from zero.
  deviceChanges();
  struct Step {
    const char *name;
    std::vector<SyntheticDevice> devices;
    int failIds;
    int changed;  // MSG_OXMEDIAAUDIO_DEVICECHANGED posts
  };
  // The first step names the devices the synthetic backend starts with, so the lists match and
  // nothing is posted. A list that cannot be read counts as a change and is reported like a new
  // device.
  const Step steps[] = {
      {"nothing changed", {SyntheticDevice::Playback(1, "Synthetic Speaker"), SyntheticDevice::Capture(2, "Synthetic Microphone")}, 0, 0},
      {"a device came", {SyntheticDevice::Playback(1, "Synthetic Speaker"), SyntheticDevice::Capture(2, "Synthetic Microphone"),
                         SyntheticDevice::Capture(5, "USB mic")}, 0, 1},
      {"the list cannot be read", {}, 9, 1},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    backend_->syntheticDevices().setDevices(s.devices);
    backend_->syntheticDevices().failList(0, s.failIds);
    backend_->syntheticDevices().notifyListChanged();
    // Exactly the debounce delay, which is enough for the waiting test to run on this thread's
    // call.
    advanceQueue(1s);
    EXPECT_EQ(deviceChanges(), s.changed);
  }
}

TEST_F(AudioDevices, PagesChoiceFollowsThePluggedDevice) {
  auto both = std::vector<SyntheticDevice>{SyntheticDevice::Playback(1, "Speaker"), SyntheticDevice::Capture(2, "Mic"),
                                           SyntheticDevice::Capture(7, "USB mic")};
  auto without = std::vector<SyntheticDevice>{SyntheticDevice::Playback(1, "Speaker"), SyntheticDevice::Capture(2, "Mic")};
  setDevices(both, 1, 2);
  ASSERT_EQ(OxMediaAudio_TestAudioDevices(), 1);
  OxMediaAudioParams_t params{};
  ASSERT_EQ(OxMediaAudio_Init(&params), 0);
  // Opening the audio made the first graph. From here graphsCreated serves as a count of restarts:
  // it must go up by one when the device in use changes and stay put otherwise.
  EXPECT_EQ(backend_->observed().captureDevice, 2);

  // The page picks the USB microphone: the open audio moves to it.
  EXPECT_EQ(OxMediaAudio_SetDevice("Speaker", "USB mic"), 0);
  EXPECT_STREQ(SelectedCapDeviceDesc, "USB mic");
  EXPECT_EQ(backend_->observed().graphsCreated, 2);
  EXPECT_EQ(backend_->observed().captureDevice, 7);
  // The same choice again changes nothing.
  EXPECT_EQ(OxMediaAudio_SetDevice("Speaker", "USB mic"), 0);
  EXPECT_EQ(backend_->observed().graphsCreated, 2);

  // Unplugged: back to the default, and the audio follows; plugged in again: back to it.
  setDevices(without, 1, 2);
  backend_->syntheticDevices().notifyListChanged();
  advanceQueue(1s);
  EXPECT_STREQ(SelectedCapDeviceDesc, "Mic");
  EXPECT_EQ(backend_->observed().captureDevice, 2);
  EXPECT_EQ(backend_->observed().graphsCreated, 3);
  setDevices(both, 1, 2);
  backend_->syntheticDevices().notifyListChanged();
  advanceQueue(1s);
  EXPECT_STREQ(SelectedCapDeviceDesc, "USB mic");
  EXPECT_EQ(backend_->observed().captureDevice, 7);
  EXPECT_EQ(backend_->observed().graphsCreated, 4);

  // A description in no list clears the choice of its kind without a selection.
  EXPECT_EQ(OxMediaAudio_SetDevice("Speaker", "Gone"), 0);
  EXPECT_STREQ(SelectedCapDeviceDesc, "USB mic");
  EXPECT_EQ(backend_->observed().graphsCreated, 4);
  OxMediaAudio_AudioDeviceSelect();  // the next selection takes the default
  EXPECT_STREQ(SelectedCapDeviceDesc, "Mic");
  EXPECT_EQ(backend_->observed().graphsCreated, 5);
  EXPECT_EQ(OxMediaAudio_Close(&params), 0);

  // With the audio closed a change of choice restarts nothing.
  EXPECT_EQ(OxMediaAudio_SetDevice("Speaker", "USB mic"), 0);
  EXPECT_EQ(backend_->observed().graphsCreated, 5);
  // Opening resolves the chosen device's id.
  ASSERT_EQ(OxMediaAudio_Init(&params), 0);
  EXPECT_EQ(backend_->observed().captureDevice, 7);
  EXPECT_TRUE(HasLogLine("REPORT_OXMEDIA : OxMediaAudio_Init : selected capid :7\n"));
  EXPECT_EQ(OxMediaAudio_Close(&params), 0);
}

}  // namespace

namespace {

// Media start-up sets device detection up and runs the first enumeration.
TEST_F(AudioFixture, MediaStartUpEnumeratesTheDevices) {
  GlobalParams.maxFrameSize[0] = 64;
  GlobalParams.maxFrameSize[1] = 64;
  ASSERT_EQ(OxMedia_Init(0), 0);
  // The test does not enumerate by itself, so a count of 1 in place of the initial -1 shows that
  // start-up did it. The synthetic backend begins with one speaker and one microphone.
  EXPECT_EQ(OxMediaAudio_PlayDevices.count, 1);
  EXPECT_EQ(OxMediaAudio_CapDevices.count, 1);
  EXPECT_STREQ(SelectedCapDeviceDesc, "Synthetic Microphone");
  EXPECT_EQ(GlobalParams.audioDevicesAvailable, 1);
  EXPECT_TRUE(HasLogLine("REPORT_OXMEDIA : Audio configuration change detection set up successfully\n"));
  // The cameras too: the synthetic one is always there and chosen.
  EXPECT_EQ(GlobalParams.cameraCount, 1);
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMediaVideo_TestWebcam\n"));
  OxMedia_Deinit();
}

}  // namespace
