// The audio backend of a machine without a sound server: empty device lists and a graph
// that refuses to start.
#include "platform/AudioIO.h"

namespace platform {

namespace {

// Non-zero, so callers take it as a failed query whatever id they pass.
constexpr int kNoSuchDevice = 0x21646576;  // '!dev'
constexpr const char *kNoDevice = "no audio device";

// Listing succeeds with an empty result, while a query about a single device fails: having no
// devices is a valid answer, not an error.
class NoDevices final : public AudioDeviceProvider {
 public:
  int deviceCount(uint32_t *count) override {
    *count = 0;
    return 0;
  }
  int deviceIds(std::vector<int> *ids) override {
    // The caller's vector may still hold ids from an earlier read; emptying it keeps it in step
    // with the count of 0.
    ids->clear();
    return 0;
  }
  // The out parameter stays unwritten here and in the next four queries, so the status must be
  // checked first.
  int isAlive(int, uint32_t *) override { return kNoSuchDevice; }
  int transportType(int, uint32_t *) override { return kNoSuchDevice; }
  int streams(int, std::vector<AudioStreamInfo> *) override { return kNoSuchDevice; }
  int name(int, std::string *) override { return kNoSuchDevice; }
  int uid(int, std::string *) override { return kNoSuchDevice; }
  AudioDeviceRates rates(int) override {
    // Statuses and values alternate, so nominal rate, actual rate and buffer size each read as
    // unreadable.
    return AudioDeviceRates{kNoSuchDevice, 0, kNoSuchDevice, 0, kNoSuchDevice, 0};
  }
  int streamConfiguration(int, AudioScope, uint32_t *bytes, std::vector<uint32_t> *channelsPerBuffer) override {
    *bytes = 0;
    // Both outputs are reset despite the error; 0 bytes is below the 24 a usable configuration
    // needs.
    channelsPerBuffer->clear();
    return kNoSuchDevice;
  }
  int defaultOutputDevice() override { return -1; }
  int defaultInputDevice() override { return -1; }
  // The list never changes.
  int addListChangedListener(ListChanged) override { return 0; }
};

class NoAudioIO final : public AudioIO {
 public:
  bool setVoiceProcessing(AudioNode, bool, std::string *error) override {
    if (error != nullptr) *error = kNoDevice;
    return false;
  }
  // Refuses every id, -1 included.
  int setCaptureDevice(int) override { return kNoSuchDevice; }
  bool setPlaybackDevice(int, std::string *error) override {
    if (error != nullptr) *error = kNoDevice;
    return false;
  }
  // A default AudioFormat has valid == false, and its rate and channels are 0.
  AudioFormat format(AudioBus) override { return AudioFormat{}; }
  // The block is dropped on return and never called.
  void attachCapture(CaptureBlock) override {}
  void attachRender(const AudioFormat &, RenderBlock) override {}
  void detach() override {}
  bool start(std::string *error) override {
    if (error != nullptr) *error = kNoDevice;
    return false;
  }
  // No block ever runs, so the promise made by stop holds at once.
  void stop() override {}
  bool isRunning() override { return false; }
  void setConfigurationObserver(ConfigurationChanged) override {}
};

}  // namespace

NoAudioBackend::NoAudioBackend() : devices_(std::make_unique<NoDevices>()) {}
NoAudioBackend::~NoAudioBackend() = default;
// The reference is good only while this backend lives; graphs from createIO keep no tie to it.
AudioDeviceProvider &NoAudioBackend::devices() { return *devices_; }
std::unique_ptr<AudioIO> NoAudioBackend::createIO() { return std::make_unique<NoAudioIO>(); }

}  // namespace platform
