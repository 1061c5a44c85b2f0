/*
 * Runs audio graphs without hardware and plays the part of the devices behind them. Each pump step
 * in advance() draws capture samples from the source, hands them to the running graph's capture
 * block, then has its render block fill a buffer whose first channel goes to the sink. Steps come
 * from direct calls or from the clock thread that start() launches when the auto clock is on.
 * Nested locks are taken in the order lifeMutex_, pumpMutex_, then mutex_ or blockMutex_; both
 * blocks are called with pumpMutex_ held. The device list answers from settable data and status
 * codes, and a process-wide registry hands out backends by name.
 */
#include "platform/AudioSynthetic.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/Thread.h"

namespace platform {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Assembled byte by byte, so it works at any alignment and on any host byte order; the casts come
// before the shifts so that a high top byte does not shift into a sign bit.
uint32_t ReadLE32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t ReadLE16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// ---- source ------------------------------------------------------------------------------

SyntheticAudioSource SyntheticAudioSource::Silence() { return SyntheticAudioSource(); }

SyntheticAudioSource SyntheticAudioSource::Tone(double hz, double amplitude) {
  SyntheticAudioSource s;
  s.kind_ = Kind::Tone;
  s.hz_ = hz;
  s.amplitude_ = amplitude;
  return s;
}

// RIFF layout: "RIFF" size "WAVE", then chunks of [4-byte id][32-bit LE size][size bytes,
// padded to even]. "fmt ": format tag (1 PCM, 3 float), channels, rate, byte rate, block
// align, bits. "data": the interleaved samples.
bool SyntheticAudioSource::FromWavBytes(const uint8_t *bytes, size_t length,
                                        SyntheticAudioSource *out, std::string *error) {
  // `error` may be null, in which case the caller learns just that parsing failed.
  auto fail = [error](const char *why) {
    if (error) *error = why;
    return false;
  };
  // The length test comes first so that both compares stay inside the buffer. The RIFF size in
  // bytes 4 to 7 is not looked at; the real length rules.
  if (!bytes || length < 12 || std::memcmp(bytes, "RIFF", 4) != 0 ||
      std::memcmp(bytes + 8, "WAVE", 4) != 0)
    return fail("not a RIFF WAVE file");
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  bool haveFormat = false;
  const uint8_t *data = nullptr;
  size_t dataBytes = 0;
  size_t pos = 12;
  // pos never exceeds length here, because the loop is left below as soon as it would; otherwise
  // this unsigned subtraction would wrap to a huge value.
  while (length - pos >= 8) {
    const uint8_t *chunk = bytes + pos;
    size_t size = ReadLE32(chunk + 4);
    size_t avail = length - pos - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // 16 payload bytes are the least that cover the fields read below, the last being bits at
      // payload offset 14. A longer format chunk is accepted and its tail skipped.
      if (size < 16 || size > avail) return fail("truncated format chunk");
      tag = ReadLE16(chunk + 8);
      channels = ReadLE16(chunk + 10);
      rate = ReadLE32(chunk + 12);
      bits = ReadLE16(chunk + 22);
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // Writers that stream leave the size open: take what the file holds.
      data = chunk + 8;
      // A size of 0xffffffff is cut to the bytes that are left, while a size of 0 ends in "no
      // samples" below.
      dataBytes = std::min(size, avail);
      // The walk ends at the first data chunk, so a format chunk placed after it is not seen and
      // the file is refused for having none.
      break;
    }
    // Tested before pos moves, so a huge size cannot overflow the sum in the next step.
    if (size > avail) return fail("chunk runs past the end of the file");
    // An odd size is followed by a pad byte: a chunk of 5 bytes takes 8 + 5 + 1 = 14. If the last
    // chunk lacks its pad, pos lands one past the end, which the next test catches.
    pos += 8 + size + (size & 1);
    if (pos > length) break;
  }
  if (!haveFormat) return fail("no format chunk");
  if (!data) return fail("no data chunk");
  // This check and the channel check must stay ahead of the division below: together they make
  // frameBytes at least 2.
  if (!((tag == 1 && bits == 16) || (tag == 3 && bits == 32)))
    return fail("only 16-bit PCM and 32-bit float samples are played");
  if (channels < 1 || channels > 8) return fail("1 to 8 channels are played");
  if (rate < 8000 || rate > 192000) return fail("sample rate outside 8000..192000 Hz");
  size_t frameBytes = size_t(channels) * (bits / 8);
  // Rounds down, so a partial last frame is dropped: 10 bytes of 16-bit stereo are 2 frames of 4
  // bytes, and 2 bytes go unused.
  size_t frames = dataBytes / frameBytes;
  if (frames == 0) return fail("no samples");
  // Built in a local and moved to *out at the end, so a refused file leaves the caller's source as
  // it was.
  SyntheticAudioSource s;
  s.kind_ = Kind::Wav;
  s.wavRate_ = rate;
  s.wav_.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    const uint8_t *p = data + f * frameBytes;
    float sum = 0;
    for (unsigned c = 0; c < channels; ++c) {
      if (tag == 1) {
        // The int16_t cast restores the sign; -32768 becomes -1.0 and 32767 just under 1.0.
        sum += float(int16_t(ReadLE16(p + 2 * c))) / 32768.0f;
      } else {
        uint32_t u = ReadLE32(p + 4 * c);
        float v;
        std::memcpy(&v, &u, 4);
        // A NaN or infinity counts as silence, since one such value would spoil the whole frame's
        // sum.
        sum += std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
      }
    }
    // The mean of the channels rather than their sum, so the mono result stays within -1..1
    // however many there are.
    s.wav_[f] = sum / float(channels);
  }
  *out = std::move(s);
  return true;
}

bool SyntheticAudioSource::FromWavFile(const std::string &path, SyntheticAudioSource *out,
                                       std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  // The inner parentheses keep this from being read as a function declaration. An empty file
  // yields an empty vector, which the parser refuses by its length.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return FromWavBytes(bytes.data(), bytes.size(), out, error);
}

// Produces one mono sample and moves on by 1 / deviceRate seconds, so deviceRate must not be zero.
// phase_ has two units: radians for a tone, a fractional sample position for a WAV.
float SyntheticAudioSource::next(double deviceRate) {
  switch (kind_) {
    case Kind::Silence:
      return 0;
    case Kind::Tone: {
      float v = float(amplitude_ * std::sin(phase_));
      phase_ += kTwoPi * hz_ / deviceRate;
      // Keeps the phase small so that precision does not fade in long runs. One subtraction is
      // enough while hz_ does not exceed deviceRate; 440 Hz at 48000 adds about 0.0576 radians a
      // sample.
      if (phase_ >= kTwoPi) phase_ -= kTwoPi;
      return v;
    }
    case Kind::Wav: {
      // Linear interpolation between the file's samples, looping.
      size_t n = wav_.size();
      size_t i = size_t(phase_);
      double frac = phase_ - double(i);
      // Both indexes wrap, so the last sample blends into the first when the file loops.
      float v = float(wav_[i % n] * (1 - frac) + wav_[(i + 1) % n] * frac);
      // A 24000 Hz file on a 48000 Hz device moves 0.5 per call, so every second result lies
      // halfway between two file samples.
      phase_ += wavRate_ / deviceRate;
      if (phase_ >= double(n)) phase_ -= double(n);
      return v;
    }
  }
  return 0;
}

// ---- sink --------------------------------------------------------------------------------

void SyntheticAudioSink::append(const float *samples, size_t count, double rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  rate_ = rate;
  // The inner min keeps the subtraction from wrapping. The sink keeps the earliest samples and
  // drops what no longer fits: with a capacity of 10 and 8 held, a block of 5 adds 2.
  size_t room = capacity_ - std::min(capacity_, samples_.size());
  samples_.insert(samples_.end(), samples, samples + std::min(room, count));
}

// Keeps rate_, so rate() still gives the rate of the last append.
void SyntheticAudioSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.clear();
}

size_t SyntheticAudioSink::recorded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

std::vector<float> SyntheticAudioSink::samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

// Given an earlier recorded() as `first`, returns what was added since; a position at or past the
// end gives an empty vector.
std::vector<float> SyntheticAudioSink::samplesFrom(size_t first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (first >= samples_.size()) return {};
  return std::vector<float>(samples_.begin() + std::ptrdiff_t(first), samples_.end());
}

double SyntheticAudioSink::rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

// Measures the newest `window` samples, or all of them when fewer are held; an empty recording
// gives 0.
double SyntheticAudioSink::level(size_t window) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = std::min(window, samples_.size());
  return Level(samples_.data() + samples_.size() - n, n);
}

// Works under the lock, so an append from the pump waits for it. The cost grows with the square of
// the window: 4800 samples take 2400 bins times 4800 steps.
double SyntheticAudioSink::dominantFrequency(size_t window) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = std::min(window, samples_.size());
  return DominantFrequency(samples_.data() + samples_.size() - n, n, rate_);
}

// Root mean square on the 16-bit scale: a full-scale sine gives about 0.7071 * 32767 = 23170.
double SyntheticAudioSink::Level(const float *samples, size_t count) {
  if (count == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(count)) * 32767.0;
}

// Goertzel power at every DFT bin up to half the rate, then a parabola through the peak
// and its neighbours for a finer estimate than one bin.
double SyntheticAudioSink::DominantFrequency(const float *samples, size_t count, double rate) {
  // 0 means no answer: too few samples, no rate, or a signal below one 16-bit step RMS, where the
  // strongest bin would be noise.
  if (count < 64 || rate <= 0 || Level(samples, count) < 1.0) return 0;
  size_t bins = count / 2;
  std::vector<double> power(bins + 1, 0);
  // Bin 0 is left at zero so that a constant offset in the signal cannot win as the peak.
  for (size_t k = 1; k <= bins; ++k) {
    double w = kTwoPi * double(k) / double(count);
    double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
      double s0 = samples[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // The squared magnitude of bin k, taken from the last two states alone, so no complex
    // arithmetic is needed.
    power[k] = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  }
  size_t peak = 1;
  for (size_t k = 2; k <= bins; ++k)
    if (power[k] > power[peak]) peak = k;
  double offset = 0;
  // The fit needs a computed bin on both sides: bin 0 was skipped and there is none above `bins`.
  // At either edge the plain bin centre is returned.
  if (peak > 1 && peak < bins) {
    double a = std::sqrt(power[peak - 1]), b = std::sqrt(power[peak]), c = std::sqrt(power[peak + 1]);
    double denom = a - 2 * b + c;
    // As b is the largest of the three, the shift stays within half a bin; a = 1, b = 2, c = 1.5
    // gives 0.5 * -0.5 / -1.5 = 0.167.
    if (denom != 0) offset = 0.5 * (a - c) / denom;
  }
  // A bin is rate / count wide: with 4800 samples at 48000 Hz that is 10 Hz, so peak 10 with
  // offset 0.167 reads as 101.67 Hz.
  return (double(peak) + offset) * rate / double(count);
}

// ---- device list -------------------------------------------------------------------------

SyntheticDevice SyntheticDevice::Playback(int id, const std::string &name, uint32_t channels) {
  SyntheticDevice d;
  d.id = id;
  d.name = name;
  d.uid = "synthetic-out-" + std::to_string(id);
  d.streams = {AudioStreamInfo{0, 0, 0, 0}};
  d.outputBuffers = {channels};
  return d;
}

SyntheticDevice SyntheticDevice::Capture(int id, const std::string &name, uint32_t channels) {
  SyntheticDevice d;
  d.id = id;
  d.name = name;
  d.uid = "synthetic-in-" + std::to_string(id);
  d.streams = {AudioStreamInfo{0, 1, 0, 0x201}};  // a microphone
  d.inputBuffers = {channels};
  return d;
}

SyntheticAudioDevices::SyntheticAudioDevices() {
  devices_ = {SyntheticDevice::Playback(1, "Synthetic Speaker"),
              SyntheticDevice::Capture(2, "Synthetic Microphone")};
  defaultOutput_ = 1;
  defaultInput_ = 2;
}

// Replaces the list without telling listeners or touching the defaults; call setDefaults() and
// notifyListChanged() as well when those should follow.
void SyntheticAudioDevices::setDevices(std::vector<SyntheticDevice> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = std::move(devices);
}

void SyntheticAudioDevices::setDefaults(int output, int input) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultOutput_ = output;
  defaultInput_ = input;
}

// A nonzero status makes deviceCount() or deviceIds() return it and leave its output alone; 0 lets
// it answer again. With two values the count can succeed and the ids then fail.
void SyntheticAudioDevices::failList(int countStatus, int idsStatus) {
  std::lock_guard<std::mutex> lock(mutex_);
  countStatus_ = countStatus;
  idsStatus_ = idsStatus;
}

void SyntheticAudioDevices::notifyListChanged() {
  std::vector<ListChanged> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners = listeners_;
  }
  // Called on copies with the lock released, because a listener that queries the list takes the
  // same mutex. One added during the round is first heard in the next.
  for (auto &l : listeners) l();
}

// The caller holds mutex_ and uses the pointer only while it does, since setDevices() replaces the
// vector it points into.
const SyntheticDevice *SyntheticAudioDevices::find(int id) const {
  for (const auto &d : devices_)
    if (d.id == id) return &d;
  return nullptr;
}

constexpr int kNoSuchDevice = 0x21646576;  // '!dev'

int SyntheticAudioDevices::deviceCount(uint32_t *count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (countStatus_) return countStatus_;
  *count = uint32_t(devices_.size());
  return 0;
}

int SyntheticAudioDevices::deviceIds(std::vector<int> *ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idsStatus_) return idsStatus_;
  ids->clear();
  for (const auto &d : devices_) ids->push_back(d.id);
  return 0;
}

// The per-device queries share this order: an unknown id first, then the device's own status, then
// the value. The output is written only on success.
int SyntheticAudioDevices::isAlive(int id, uint32_t *alive) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SyntheticDevice *d = find(id);
  if (!d) return kNoSuchDevice;
  if (d->aliveStatus) return d->aliveStatus;
  *alive = d->alive;
  return 0;
}

int SyntheticAudioDevices::transportType(int id, uint32_t *type) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SyntheticDevice *d = find(id);
  if (!d) return kNoSuchDevice;
  if (d->transportStatus) return d->transportStatus;
  *type = d->transport;
  return 0;
}

int SyntheticAudioDevices::streams(int id, std::vector<AudioStreamInfo> *streams) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SyntheticDevice *d = find(id);
  if (!d) return kNoSuchDevice;
  if (d->streamsStatus) return d->streamsStatus;
  *streams = d->streams;
  return 0;
}

int SyntheticAudioDevices::name(int id, std::string *name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SyntheticDevice *d = find(id);
  if (!d) return kNoSuchDevice;
  if (d->nameStatus) return d->nameStatus;
  *name = d->name;
  return 0;
}

int SyntheticAudioDevices::uid(int id, std::string *uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SyntheticDevice *d = find(id);
  if (!d) return kNoSuchDevice;
  if (d->uidStatus) return d->uidStatus;
  *uid = d->uid;
  return 0;
}

AudioDeviceRates SyntheticAudioDevices::rates(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SyntheticDevice *d = find(id);
  // Each of the three rates carries its own status, so an unknown device has to be marked in all
  // of them.
  if (!d) return AudioDeviceRates{kNoSuchDevice, 0, kNoSuchDevice, 0, kNoSuchDevice, 0};
  return d->rates;
}

int SyntheticAudioDevices::streamConfiguration(int id, AudioScope scope, uint32_t *bytes,
                                               std::vector<uint32_t> *channelsPerBuffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SyntheticDevice *d = find(id);
  if (!d) return kNoSuchDevice;
  if (d->configStatus) return d->configStatus;
  *channelsPerBuffer = scope == AudioScope::Input ? d->inputBuffers : d->outputBuffers;
  *bytes = AudioBufferListBytes(uint32_t(channelsPerBuffer->size()));
  return 0;
}

int SyntheticAudioDevices::defaultOutputDevice() {
  std::lock_guard<std::mutex> lock(mutex_);
  return defaultOutput_;
}

int SyntheticAudioDevices::defaultInputDevice() {
  std::lock_guard<std::mutex> lock(mutex_);
  return defaultInput_;
}

int SyntheticAudioDevices::addListChangedListener(ListChanged onChange) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.push_back(std::move(onChange));
  return 0;
}

// ---- graph -------------------------------------------------------------------------------

class SyntheticAudioIO final : public AudioIO {
 public:
  // Keeps a plain pointer, so the backend must outlive every graph it created.
  explicit SyntheticAudioIO(SyntheticAudioBackend *backend) : backend_(backend) {}
  // lifeMutex_ makes destruction wait for a configuration observer in progress, and stop() for a
  // running block. A graph therefore must not be destroyed from inside its own observer or blocks.
  ~SyntheticAudioIO() override {
    std::lock_guard<std::mutex> life(backend_->lifeMutex_);
    stop();
    std::lock_guard<std::mutex> lock(backend_->mutex_);
    // A newer graph may have taken the slot, and must then keep it.
    if (backend_->latest_ == this) backend_->latest_ = nullptr;
  }

  bool setVoiceProcessing(AudioNode node, bool enable, std::string *error) override {
    std::lock_guard<std::mutex> lock(backend_->mutex_);
    const auto &s = backend_->script_;
    // Only switching on can fail. A failure changes neither the graph's flag nor the observed one,
    // so the formats stay as they were.
    bool fails = enable && (node == AudioNode::Input ? s.failVoiceInput : s.failVoiceOutput);
    if (fails) {
      if (error) *error = "voice processing unavailable";
      return false;
    }
    (node == AudioNode::Input ? voiceInput_ : voiceOutput_) = enable;
    (node == AudioNode::Input ? backend_->observed_.voiceInput : backend_->observed_.voiceOutput) =
        enable;
    return true;
  }

  int setCaptureDevice(int id) override {
    std::lock_guard<std::mutex> lock(backend_->mutex_);
    if (backend_->script_.failCaptureDevice) return backend_->script_.failCaptureDevice;
    backend_->observed_.captureDevice = id;
    return 0;
  }

  bool setPlaybackDevice(int id, std::string *error) override {
    std::lock_guard<std::mutex> lock(backend_->mutex_);
    if (backend_->script_.failPlaybackDevice) {
      if (error) *error = "no such device";
      return false;
    }
    backend_->observed_.playbackDevice = id;
    return true;
  }

  AudioFormat format(AudioBus bus) override {
    std::lock_guard<std::mutex> lock(backend_->mutex_);
    return formatLocked(bus);
  }

  // backend_->mutex_ held.
  AudioFormat formatLocked(AudioBus bus) const {
    const auto &s = backend_->script_;
    AudioFormat f;
    f.valid = true;
    // PlayIn is interleaved whatever the script says, matching the single render buffer that
    // deliver() passes.
    f.interleaved = s.captureInterleaved || bus == AudioBus::PlayIn;
    switch (bus) {
      case AudioBus::CaptureIn:
        f.sampleRate = s.captureRate;
        f.channels = s.captureChannels;
        break;
      case AudioBus::CaptureOut:
        if (voiceInput_ && s.voiceFormatMissing) return AudioFormat{};
        f.sampleRate = s.captureRate;
        // A voice channel count of 0 means no change. With captureChannels 1 and
        // voiceCaptureChannels 3, CaptureOut reports 3 while voice input is on and CaptureIn still
        // 1.
        f.channels = voiceInput_ && s.voiceCaptureChannels ? s.voiceCaptureChannels : s.captureChannels;
        break;
      case AudioBus::PlayIn:
        if (voiceOutput_ && s.voiceFormatMissing) return AudioFormat{};
        f.sampleRate = s.playRate;
        f.channels = voiceOutput_ && s.voicePlayChannels ? s.voicePlayChannels : s.playChannels;
        break;
    }
    return f;
  }

  void attachCapture(CaptureBlock block) override {
    std::lock_guard<std::mutex> lock(blockMutex_);
    capture_ = std::move(block);
  }
  void attachRender(const AudioFormat &format, RenderBlock block) override {
    std::lock_guard<std::mutex> lock(blockMutex_);
    renderFormat_ = format;
    render_ = std::move(block);
  }
  // Taking pumpMutex_ first waits out a running step, so once this returns neither block is in use
  // and what they refer to can go. It must not be called from inside a block, which runs with that
  // mutex held.
  void detach() override {
    std::lock_guard<std::mutex> pump(backend_->pumpMutex_);
    std::lock_guard<std::mutex> lock(blockMutex_);
    capture_ = nullptr;
    render_ = nullptr;
  }

  bool start(std::string *error) override {
    bool autoClock;
    {
      std::lock_guard<std::mutex> lock(backend_->mutex_);
      if (backend_->script_.failStart) {
        if (error) *error = "the graph cannot start";
        return false;
      }
      running_ = true;
      // One slot, so the graph started last is the one that advance() pumps.
      backend_->running_ = this;
      backend_->observed_.starts++;
      autoClock = backend_->autoClock_;
    }
    // Done after mutex_ is released, so that mutex_ and clockMutex_ are not held together.
    if (autoClock) backend_->startClock();
    return true;
  }

  void stop() override {
    // Waits for a block that runs now; none starts afterwards.
    std::lock_guard<std::mutex> pump(backend_->pumpMutex_);
    std::lock_guard<std::mutex> lock(backend_->mutex_);
    running_ = false;
    if (backend_->running_ == this) backend_->running_ = nullptr;
  }

  bool isRunning() override {
    std::lock_guard<std::mutex> lock(backend_->mutex_);
    return running_;
  }

  void setConfigurationObserver(ConfigurationChanged observer) override {
    std::lock_guard<std::mutex> lock(blockMutex_);
    observer_ = std::move(observer);
  }

  // Returns a copy so that the observer runs without blockMutex_ and may itself set another.
  ConfigurationChanged observer() {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return observer_;
  }

  // Under backend_->pumpMutex_: one block of capture, then one of render.
  void deliver(uint32_t captureFrames, uint32_t renderFrames, const SyntheticAudioScript &s,
               SyntheticAudioSource &source) {
    CaptureBlock capture;
    RenderBlock render;
    AudioFormat renderFormat;
    {
      // The blocks are copied and then called without blockMutex_, so one may attach a
      // replacement, which takes effect with the next chunk.
      std::lock_guard<std::mutex> lock(blockMutex_);
      capture = capture_;
      render = render_;
      renderFormat = renderFormat_;
    }
    if (capture && captureFrames) {
      AudioFormat out;
      {
        std::lock_guard<std::mutex> lock(backend_->mutex_);
        // Read anew for each chunk, so switching voice processing changes the channel count from
        // the next one on.
        out = formatLocked(AudioBus::CaptureOut);
      }
      uint32_t channels = std::max<uint32_t>(out.channels, 1);
      std::vector<float> mono(captureFrames);
      // The source moves once per frame, not per channel: all channels carry the same signal.
      // Without a capture block it does not move at all.
      for (auto &v : mono) v = source.next(s.captureRate);
      std::vector<float> data(size_t(captureFrames) * channels);
      std::vector<AudioBuffer> buffers;
      if (s.captureInterleaved) {
        for (uint32_t f = 0; f < captureFrames; ++f)
          for (uint32_t c = 0; c < channels; ++c) data[f * channels + c] = mono[f];
        buffers.push_back(AudioBuffer{channels, uint32_t(data.size() * 4), data.data()});
      } else {
        for (uint32_t c = 0; c < channels; ++c) {
          // Planar layout, one channel after another: with 480 frames, channel 1 starts at sample
          // 480.
          std::copy(mono.begin(), mono.end(), data.begin() + size_t(c) * captureFrames);
          buffers.push_back(AudioBuffer{1, captureFrames * 4, data.data() + size_t(c) * captureFrames});
        }
      }
      // The list points into local vectors, so a capture block must copy whatever it wants to keep
      // past the call.
      AudioBufferList list{uint32_t(buffers.size()), buffers.data()};
      capture(captureFrames, list);
    }
    if (render && renderFrames) {
      uint32_t channels = std::max<uint32_t>(renderFormat.channels, 1);
      // Zeroed first, so a render block that writes nothing is recorded as silence.
      std::vector<float> data(size_t(renderFrames) * channels, 0.0f);
      AudioBuffer buffer{channels, uint32_t(data.size() * 4), data.data()};
      AudioBufferList list{1, &buffer};
      bool silence = false;
      render(&silence, renderFrames, list);
      std::vector<float> first(renderFrames);
      for (uint32_t f = 0; f < renderFrames; ++f) first[f] = data[size_t(f) * channels];
      backend_->sink_.append(first.data(), first.size(), renderFormat.sampleRate);
    }
  }

 private:
  SyntheticAudioBackend *backend_;
  bool voiceInput_ = false;   // backend_->mutex_
  bool voiceOutput_ = false;  // backend_->mutex_
  bool running_ = false;      // backend_->mutex_
  // Guards the two blocks, the render format and the observer.
  std::mutex blockMutex_;
  CaptureBlock capture_;
  RenderBlock render_;
  AudioFormat renderFormat_;
  ConfigurationChanged observer_;
};

SyntheticAudioBackend::SyntheticAudioBackend() = default;

// Joins the clock thread before the members it uses are destroyed.
SyntheticAudioBackend::~SyntheticAudioBackend() { stopClock(); }

std::unique_ptr<AudioIO> SyntheticAudioBackend::createIO() {
  auto io = std::make_unique<SyntheticAudioIO>(this);
  std::lock_guard<std::mutex> lock(mutex_);
  // The newest graph becomes the target of postConfigurationChange(), but it is not pumped until
  // start().
  latest_ = io.get();
  observed_.graphsCreated++;
  observed_.voiceInput = observed_.voiceOutput = false;
  return io;
}

// Format queries see the new script at once, while a step in progress keeps the copy it took for
// rates and chunk sizes.
void SyntheticAudioBackend::setScript(const SyntheticAudioScript &script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

SyntheticAudioScript SyntheticAudioBackend::script() {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

void SyntheticAudioBackend::setSource(SyntheticAudioSource source) {
  // deliver() draws from source_ under pumpMutex_ alone, so this lock is what keeps the swap out
  // of a running step.
  std::lock_guard<std::mutex> pump(pumpMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = std::move(source);
}

SyntheticAudioBackend::Observed SyntheticAudioBackend::observed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return observed_;
}

void SyntheticAudioBackend::advance(std::chrono::microseconds elapsed) {
  std::lock_guard<std::mutex> pump(pumpMutex_);
  SyntheticAudioIO *io;
  SyntheticAudioScript s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    io = running_;
    s = script_;
  }
  // Leaves before the carries are touched, so time that passes with no running graph is not made
  // up later.
  if (!io) return;
  // Carries keep the fraction of a frame that one step leaves over.
  double seconds = double(elapsed.count()) / 1e6;
  // 1 ms at 44100 Hz is 44.1 frames: 44 are delivered and 0.1 stays for the next step, so short
  // steps do not lose time.
  captureCarry_ += seconds * s.captureRate;
  renderCarry_ += seconds * s.playRate;
  uint64_t capture = uint64_t(captureCarry_), render = uint64_t(renderCarry_);
  captureCarry_ -= double(capture);
  renderCarry_ -= double(render);
  // Without chunkFrames a chunk is 10 ms, 480 frames at 48000 Hz. The rates must then be at least
  // 100, so that a chunk holds a frame and the loop below makes progress.
  uint32_t chunkCapture = s.chunkFrames ? s.chunkFrames : uint32_t(s.captureRate / 100);
  uint32_t chunkRender = s.chunkFrames ? s.chunkFrames : uint32_t(s.playRate / 100);
  while (capture || render) {
    uint32_t c = uint32_t(std::min<uint64_t>(capture, chunkCapture));
    uint32_t r = uint32_t(std::min<uint64_t>(render, chunkRender));
    // The pointer stays good without mutex_, because the graph's destructor has to get pumpMutex_
    // through stop(). When one direction runs out first it gets 0 frames and is skipped: 1200 and
    // 600 frames in chunks of 480 go as 480/480, 480/120, 240/0.
    io->deliver(c, r, s, source_);
    capture -= c;
    render -= r;
  }
}

// Read by the next start(); it neither launches nor ends a clock by itself.
void SyntheticAudioBackend::setAutoClock(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoClock_ = on;
}

void SyntheticAudioBackend::postConfigurationChange(bool stopsGraph) {
  // The graph cannot be destroyed while it is being told.
  std::lock_guard<std::mutex> life(lifeMutex_);
  SyntheticAudioIO *io;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    io = latest_;
  }
  if (!io) return;
  // Stopped before the observer is told, so that it finds the graph not running and can start it
  // again.
  if (stopsGraph) io->stop();
  AudioIO::ConfigurationChanged observer = io->observer();
  if (observer) observer();
}

void SyntheticAudioBackend::startClock() {
  std::lock_guard<std::mutex> lock(clockMutex_);
  // One thread serves all graphs and keeps ticking after stop(); a later start() finds it here.
  if (clock_.joinable()) return;
  clockStop_ = false;
  clock_ = StartNamedThread("AudioSynth", [this] {
    auto last = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(clockMutex_);
    while (!clockStop_) {
      // An early wake does no harm, as the step uses the time measured and not the nominal 10 ms.
      clockCond_.wait_for(lock, std::chrono::milliseconds(10));
      if (clockStop_) break;
      auto now = std::chrono::steady_clock::now();
      // Released during the step so that stopClock() can set its flag meanwhile; the loop
      // condition then sees it even though the notify found nobody waiting.
      lock.unlock();
      advance(std::chrono::duration_cast<std::chrono::microseconds>(now - last));
      lock.lock();
      last = now;
    }
  });
}

void SyntheticAudioBackend::stopClock() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    clockStop_ = true;
    clockCond_.notify_all();
    t = std::move(clock_);
  }
  // Joined outside the lock, because the thread needs clockMutex_ to leave its wait and finish.
  if (t.joinable()) t.join();
}

// ---- registry ----------------------------------------------------------------------------

namespace {
// The order of `backends` matters: the first, the synthetic one, is what current() falls back to
// when `chosen` matches no name.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<AudioBackend>> backends;
  std::string chosen;
};
// Built on first use, with the synthetic backend in it.
Registry &TheRegistry() {
  // Built once even if several threads arrive together, and never deleted, so it stays usable
  // while the process exits.
  static Registry *registry = [] {
    auto *r = new Registry;
    auto synthetic = std::make_shared<SyntheticAudioBackend>();
    synthetic->setAutoClock(true);
    r->backends.push_back(std::move(synthetic));
    return r;
  }();
  return *registry;
}
}  // namespace

namespace AudioBackends {

void add(std::shared_ptr<AudioBackend> backend) {
  if (!backend) return;
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto &b : r.backends) {
    if (std::string(b->name()) == backend->name()) {
      // A backend of the same name is replaced in its place, so the order and the choice by name
      // both hold.
      b = std::move(backend);
      return;
    }
  }
  r.backends.push_back(std::move(backend));
}

// An unknown name returns false and leaves the earlier choice in force.
bool select(const std::string &name) {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto &b : r.backends) {
    if (name == b->name()) {
      r.chosen = name;
      return true;
    }
  }
  return false;
}

std::shared_ptr<AudioBackend> current() {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto &b : r.backends)
    if (r.chosen == b->name()) return b;
  // The list cannot be empty: it starts with the synthetic backend, and shutdown() keeps the entry
  // of that name.
  return r.backends.front();
}

std::vector<std::string> names() {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> out;
  for (auto &b : r.backends) out.push_back(b->name());
  return out;
}

void shutdown() {
  Registry &r = TheRegistry();
  std::vector<std::shared_ptr<AudioBackend>> dropped;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // These copies keep the backends alive through the erase, which would otherwise run
    // destructors under the lock. One still held by a caller lives on until that caller lets go.
    for (auto &b : r.backends)
      if (std::string(b->name()) != "synthetic") dropped.push_back(b);
    r.backends.erase(std::remove_if(r.backends.begin(), r.backends.end(),
                                    [](const auto &b) { return std::string(b->name()) != "synthetic"; }),
                     r.backends.end());
    r.chosen = "synthetic";
  }
  // Destroyed outside the lock: their threads may be asking for the current backend.
  dropped.clear();
}

}  // namespace AudioBackends

}  // namespace platform
