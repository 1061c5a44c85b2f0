// The synthetic audio backend ("synthetic"), always present: a capture device that plays a
// tone or a WAV file, a playback device that records what it is given and measures its level
// and dominant frequency, and a scripted device list. Time is a clock: advance() delivers
// as many device frames to the running graph as that much time holds (tests call it), or
// startClock() calls it from a thread of its own ("AudioSynth") at the pace of the steady
// clock (demo and end-to-end runs).
//
// What a real platform decides is scripted here: the formats of the graph with and without
// voice processing, voice-processing switches that fail, a graph that does not start, and
// configuration changes that stop it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioDevices.h"
#include "platform/AudioIO.h"

namespace platform {

// A tone, a WAV file's samples (looped), or silence.
class SyntheticAudioSource {
 public:
  static SyntheticAudioSource Silence();
  // `amplitude` is a fraction of full scale.
  static SyntheticAudioSource Tone(double hz, double amplitude = 0.5);
  // 16-bit PCM or 32-bit float WAV, 1 to 8 channels (mixed down), 8 to 192 kHz. false with
  // a reason in `error` for anything else, a truncated file or one without samples.
  static bool FromWavBytes(const uint8_t *bytes, size_t length, SyntheticAudioSource *out,
                           std::string *error);
  static bool FromWavFile(const std::string &path, SyntheticAudioSource *out, std::string *error);

  // The next sample for a device running at `deviceRate`.
  float next(double deviceRate);
  double wavRate() const { return wavRate_; }
  const std::vector<float> &wavSamples() const { return wav_; }

 private:
  enum class Kind { Silence, Tone, Wav } kind_ = Kind::Silence;
  double hz_ = 0;
  double amplitude_ = 0;
  double phase_ = 0;  // tone: radians; WAV: position in file samples
  std::vector<float> wav_;
  double wavRate_ = 0;
};

// What the playback device was given (its first channel), with measurements.
class SyntheticAudioSink {
 public:
  explicit SyntheticAudioSink(size_t capacitySamples = 48000 * 30) : capacity_(capacitySamples) {}
  void append(const float *samples, size_t count, double rate);
  void clear();
  // Samples recorded since the last clear (the first ones are kept once full).
  size_t recorded() const;
  std::vector<float> samples() const;
  // The samples from index `first` on (none when there are not that many).
  std::vector<float> samplesFrom(size_t first) const;
  double rate() const;
  // RMS over the last `window` samples in 16-bit units (full scale 32767); 0 when empty.
  double level(size_t window = 4800) const;
  // The strongest frequency of the last `window` samples (Hz, within a few Hz); 0 when the
  // window is silent or shorter than 64 samples.
  double dominantFrequency(size_t window = 4800) const;

  // The measurements on any sample run (the tests use them on frames too).
  static double Level(const float *samples, size_t count);
  static double DominantFrequency(const float *samples, size_t count, double rate);

 private:
  mutable std::mutex mutex_;
  size_t capacity_;
  std::vector<float> samples_;
  double rate_ = 0;
};

// One scripted device. Statuses other than 0 make that query fail.
struct SyntheticDevice {
  int id = 0;
  std::string name;
  std::string uid;
  int aliveStatus = 0;
  uint32_t alive = 1;
  int transportStatus = 0;
  uint32_t transport = 0;
  int streamsStatus = 0;
  std::vector<AudioStreamInfo> streams;
  int nameStatus = 0;
  int uidStatus = 0;
  AudioDeviceRates rates{0, 48000, 0, 48000, 0, 512};
  int configStatus = 0;
  std::vector<uint32_t> inputBuffers;   // channels per buffer, input scope
  std::vector<uint32_t> outputBuffers;  // channels per buffer, output scope

  static SyntheticDevice Playback(int id, const std::string &name, uint32_t channels = 2);
  static SyntheticDevice Capture(int id, const std::string &name, uint32_t channels = 1);
};

class SyntheticAudioDevices final : public AudioDeviceProvider {
 public:
  SyntheticAudioDevices();
  // Replaces the list; listeners are not told (call notifyListChanged).
  void setDevices(std::vector<SyntheticDevice> devices);
  void setDefaults(int output, int input);
  // Makes the size query (first) or the id query (second) of the list fail.
  void failList(int countStatus, int idsStatus);
  // Tells every listener, on the calling thread.
  void notifyListChanged();

  int deviceCount(uint32_t *count) override;
  int deviceIds(std::vector<int> *ids) override;
  int isAlive(int id, uint32_t *alive) override;
  int transportType(int id, uint32_t *type) override;
  int streams(int id, std::vector<AudioStreamInfo> *streams) override;
  int name(int id, std::string *name) override;
  int uid(int id, std::string *uid) override;
  AudioDeviceRates rates(int id) override;
  int streamConfiguration(int id, AudioScope scope, uint32_t *bytes,
                          std::vector<uint32_t> *channelsPerBuffer) override;
  int defaultOutputDevice() override;
  int defaultInputDevice() override;
  int addListChangedListener(ListChanged onChange) override;

 private:
  const SyntheticDevice *find(int id) const;

  std::mutex mutex_;
  std::vector<SyntheticDevice> devices_;
  int defaultOutput_ = -1;
  int defaultInput_ = -1;
  int countStatus_ = 0;
  int idsStatus_ = 0;
  std::vector<ListChanged> listeners_;
};

// How the synthetic graph behaves. Changes apply to graphs created afterwards and to the
// formats a graph reads next.
struct SyntheticAudioScript {
  double captureRate = 48000;
  uint32_t captureChannels = 1;
  // false: the capture block receives one buffer per channel.
  bool captureInterleaved = true;
  double playRate = 48000;
  uint32_t playChannels = 1;
  // With voice processing on, the input node delivers / the output node takes this many
  // channels (0 = the device's own count); missing: the platform gives no format.
  uint32_t voiceCaptureChannels = 0;
  uint32_t voicePlayChannels = 0;
  bool voiceFormatMissing = false;
  bool failVoiceInput = false;   // switching voice processing on fails on the input node
  bool failVoiceOutput = false;  // ... on the output node
  int failCaptureDevice = 0;     // status of a refused capture-device choice
  bool failPlaybackDevice = false;
  bool failStart = false;
  uint32_t chunkFrames = 0;  // frames per block; 0 = 10 ms of the device's rate
};

class SyntheticAudioIO;

class SyntheticAudioBackend final : public AudioBackend {
 public:
  SyntheticAudioBackend();
  ~SyntheticAudioBackend() override;

  const char *name() const override { return "synthetic"; }
  AudioDeviceProvider &devices() override { return devices_; }
  SyntheticAudioDevices &syntheticDevices() { return devices_; }
  std::unique_ptr<AudioIO> createIO() override;

  void setScript(const SyntheticAudioScript &script);
  SyntheticAudioScript script();
  void setSource(SyntheticAudioSource source);
  SyntheticAudioSink &sink() { return sink_; }

  // Delivers `elapsed` worth of frames to the running graph: capture and render in blocks,
  // capture first. Nothing when no graph runs.
  void advance(std::chrono::microseconds elapsed);
  // The platform reports a configuration change; `stopsGraph` stops the running graph
  // first. The observer of the latest graph hears it, on the calling thread.
  void postConfigurationChange(bool stopsGraph);
  // The clock thread; stopClock joins it (also done by the destructor).
  void startClock();
  void stopClock();
  // With the automatic clock, the first graph that starts starts the clock thread (the
  // registered backend works so for the program and the demo; tests keep the manual clock).
  void setAutoClock(bool on);

  // What the running graph was told (for the tests).
  struct Observed {
    int graphsCreated = 0;
    int starts = 0;
    int captureDevice = -1;
    int playbackDevice = -1;
    bool voiceInput = false;
    bool voiceOutput = false;
  };
  Observed observed();

 private:
  friend class SyntheticAudioIO;
  void pump(SyntheticAudioIO *io, std::chrono::microseconds elapsed);

  SyntheticAudioDevices devices_;
  SyntheticAudioSink sink_;
  std::mutex mutex_;  // script, source, observed, running and latest graph
  SyntheticAudioScript script_;
  SyntheticAudioSource source_;
  Observed observed_;
  SyntheticAudioIO *running_ = nullptr;
  SyntheticAudioIO *latest_ = nullptr;
  std::mutex pumpMutex_;  // held while blocks run; stop() waits on it
  std::mutex lifeMutex_;  // held while a configuration change is told; graphs die under it
  bool autoClock_ = false;  // mutex_
  double captureCarry_ = 0;
  double renderCarry_ = 0;
  std::thread clock_;
  std::mutex clockMutex_;
  bool clockStop_ = false;
  std::condition_variable clockCond_;
};

}  // namespace platform
