// One audio graph between a capture device and a playback device: the capture side hands
// blocks of float samples to a capture block, the playback side asks a render block for
// them. The graph is stopped, rebuilt and started again by its owner; while it is stopped
// neither block runs. Voice processing (echo cancellation and noise suppression of the
// platform) is a switch per side that may fail.
//
// Backends are chosen by name (AudioBackends); the synthetic one is always there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/AudioDevices.h"

namespace platform {

// Float samples, full scale +-1. A buffer holds `channels` interleaved channels.
struct AudioBuffer {
  uint32_t channels = 0;
  uint32_t bytes = 0;
  float *data = nullptr;
};

struct AudioBufferList {
  uint32_t count = 0;
  AudioBuffer *buffers = nullptr;
};

// A format that is missing (the platform gave none) has valid == false.
struct AudioFormat {
  bool valid = false;
  double sampleRate = 0;
  uint32_t channels = 0;
  bool interleaved = true;
  unsigned long commonFormat = 1;  // 1 = 32-bit float
};

enum class AudioNode { Input, Output };
// The three formats the graph is built from: the capture device's side of the input node
// (CaptureIn), what the input node delivers (CaptureOut), what the output node takes (PlayIn).
enum class AudioBus { CaptureIn, CaptureOut, PlayIn };

class AudioIO {
 public:
  // Real-time callbacks: they must not block or allocate.
  using CaptureBlock = std::function<void(uint32_t frames, const AudioBufferList &list)>;
  using RenderBlock = std::function<void(bool *silence, uint32_t frames, AudioBufferList &list)>;
  // Runs on the backend's thread after the graph's configuration changed.
  using ConfigurationChanged = std::function<void()>;

  virtual ~AudioIO() = default;

  // false with a description in `error` when the switch did not take.
  virtual bool setVoiceProcessing(AudioNode node, bool enable, std::string *error) = 0;
  // Device choice; 0, or the status of the refusal.
  virtual int setCaptureDevice(int id) = 0;
  virtual bool setPlaybackDevice(int id, std::string *error) = 0;
  virtual AudioFormat format(AudioBus bus) = 0;

  virtual void attachCapture(CaptureBlock block) = 0;
  // The render block is fed `format`'s frames.
  virtual void attachRender(const AudioFormat &format, RenderBlock block) = 0;
  virtual void detach() = 0;

  virtual bool start(std::string *error) = 0;
  // Returns once no block runs any more.
  virtual void stop() = 0;
  virtual bool isRunning() = 0;

  virtual void setConfigurationObserver(ConfigurationChanged observer) = 0;
};

// A source of audio hardware: its device lists and new graphs over them.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual const char *name() const = 0;
  virtual AudioDeviceProvider &devices() = 0;
  virtual std::unique_ptr<AudioIO> createIO() = 0;
};

// A machine without a sound server: no device in the lists, and a graph that never starts
// (a call goes on without audio, as on a machine with no device plugged in).
class NoAudioBackend final : public AudioBackend {
 public:
  NoAudioBackend();
  ~NoAudioBackend() override;
  const char *name() const override { return "none"; }
  AudioDeviceProvider &devices() override;
  std::unique_ptr<AudioIO> createIO() override;

 private:
  std::unique_ptr<AudioDeviceProvider> devices_;
};

// The registered backends. "synthetic" is registered from the start; others register at
// start-up when they work. Current() is the one chosen by name, else the first registered.
namespace AudioBackends {
// Takes ownership; a second backend of the same name replaces the first.
void add(std::shared_ptr<AudioBackend> backend);
// false when no backend has that name (the choice stays).
bool select(const std::string &name);
std::shared_ptr<AudioBackend> current();
std::vector<std::string> names();
// Drops every backend but the synthetic one, which becomes the choice, so that the threads
// of the others end before the process does. Only once no graph of theirs is open.
void shutdown();
}  // namespace AudioBackends

}  // namespace platform
