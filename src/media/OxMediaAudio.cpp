// The audio engine: one graph from the audio backend between the chosen devices and the
// real-time engine's audio calls.
#include <speex/speex_resampler.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaAudioInternal.h"
#include "platform/AudioIO.h"
#include "platform/DisplaySleep.h"

using platform::AudioBufferList;
using platform::AudioBus;
using platform::AudioFormat;
using platform::AudioNode;

// Set to the record by OxMediaAudio_Init once the graph is built, and by OxMediaAudio_DummyInit
// without a graph; null again after OxMediaAudio_Close has torn a graph down. A non-null value
// therefore does not prove that devices are open.
std::atomic<OxMediaAudioParams_t *> AudioDeviceActive{nullptr};
// True from just before the capture block is attached until the start attempt has returned,
// whether or not it succeeded.
std::atomic<bool> g_isStarting{false};
// Claimed with a compare-exchange by OxMediaAudio_Restart and OxMediaAudio_FullRestart, so the two
// exclude each other: the later caller gets -1 at once instead of queueing behind the lock for a
// second rebuild.
std::atomic<bool> g_isRestarting{false};

// From the device part: the selected ids read and resolved under its lock.
void OxMediaAudioDevices_SelectedIds(int *play, int *cap);
void OxMediaAudioDevices_ResolveForInit(int *play, int *cap);
void OxMediaAudioDevices_ResetForTest();

namespace {

constexpr uint32_t kFrame = 960;          // 20 ms at 48000 Hz
constexpr uint32_t kFrameBytes = kFrame * 2;
// Bounds three things: the mono buffer on the capture block's stack, the resampler output taken
// per capture callback, and the piece size in which the render block serves a request.
constexpr uint32_t kMaxCaptureFrames = 4096;
// Room for the worst case on both sides. Capture starts a callback with at most 960 samples left
// over and adds at most 4096. Render adds a frame only while it holds fewer than 4096 samples, and
// a frame adds at most 3840, so it stays below 7936.
constexpr uint32_t kSyncSamples = 16384;
// Holds 68 whole frames of 1920 bytes (130560 bytes, 1.36 s). The last 512 bytes stay unused,
// because both offsets return to 0 when a whole frame no longer fits.
constexpr int kLoopBytes = 131072;
constexpr int kResamplerQuality = 5;

// Graph building, closing and restarts; taken after the device lock when both are needed.
std::mutex g_engineMutex;
// Kept for as long as the engine it created; avaudioengine_close resets the engine first, then
// this.
std::shared_ptr<platform::AudioBackend> g_backend;  // g_engineMutex
// Non-null means a graph exists: OxMediaAudio_Init then refuses another record, and the restarts
// rebuild only in that case.
std::unique_ptr<platform::AudioIO> engine;           // g_engineMutex
// The record the blocks serve; set before the graph starts, cleared after it stopped.
std::atomic<OxMediaAudioParams_t *> engineParams{nullptr};
AudioFormat outputFormat;  // g_engineMutex
// Playback at a device rate other than 48000 Hz; set before the graph starts.
SpeexResamplerState *g_playResampler;
// Set when a throttled restart is scheduled and cleared after it ran, so a burst of configuration
// notices leads to one rebuild.
std::atomic<bool> g_isRestartPending{false};

// Receives one frame of 960 mono samples at 48000 Hz; its return value is ignored. Without a route
// the captured frames are dropped.
std::atomic<int (*)(int16_t *)> g_sendFrame{nullptr};
// Fills one frame of 960 samples and returns 0; on any other result, or without a route, silence
// is played.
std::atomic<int (*)(int16_t *)> g_getNextFrame{nullptr};

// Capture block only.
int16_t inputSyncBuffer[kSyncSamples];
// Samples waiting at the front of inputSyncBuffer, already at 48000 Hz. Other code resets it only
// while the graph is stopped, since the capture block changes it without a lock.
uint32_t inputSyncLen;
int loopin;
// Render block only.
float outputSyncBuffer[kSyncSamples];
// Samples waiting at the front of outputSyncBuffer, counted at the device's rate and not at 48000
// Hz.
uint32_t outputSyncLen;
int loopout;
// Written by the capture block, read by the render block in the audio test; a frame may be
// read while it is written (an audible glitch at worst, never out of bounds).
uint8_t loopbuffer[kLoopBytes];

// The mute flag changes on the caller's thread of the call's mute while the blocks run.
uint8_t MuteOf(OxMediaAudioParams_t *params) {
  // Relaxed order is enough: the flag stands alone and publishes no other data, so a change simply
  // takes effect at a following frame.
  return std::atomic_ref<uint8_t>(params->mute).load(std::memory_order_relaxed);
}

void dumpAudioFormat(const AudioFormat &f) {
  if (!f.valid) {
    LogWriteText("ERROR_OXMEDIA : Audio Format Details: <nil>\n");
    return;
  }
  LogWriteText("INFO_OXMEDIA : Audio Format Details:\n");
  LogWrite("INFO_OXMEDIA : Common Format: %lu\n", f.commonFormat);
  LogWrite("INFO_OXMEDIA : Sample Rate: %.2f Hz\n", f.sampleRate);
  LogWrite("INFO_OXMEDIA : Channels: %u\n", f.channels);
  LogWrite("INFO_OXMEDIA : Interleaved: %d\n", f.interleaved ? 1 : 0);
}

// Needs an existing engine. A failure is logged and returned, never fatal; the caller decides
// whether to fall back to plain audio.
bool setVoiceProcessingEnabledForNode(AudioNode node, bool enable, const char *name) {
  std::string error;
  if (engine->setVoiceProcessing(node, enable, &error)) {
    LogWrite("REPORT_OXMEDIA : avaudioengine_start : voice processing %s on %s\n", enable ? "enabled" : "disabled",
             name);
    return true;
  }
  LogWrite("ERROR_OXMEDIA : avaudioengine_start : failed to set voice processing %s on %s : %s\n",
           enable ? "on" : "off", name, error.empty() ? "unknown error" : error.c_str());
  return false;
}

// Call only while the graph is stopped, because the blocks use both resamplers without a lock. It
// reaches the capture resampler through engineParams, so it must run before that pointer is
// cleared.
void DestroyResamplers() {
  OxMediaAudioParams_t *params = engineParams.load();
  if (params && params->resampler) {
    speex_resampler_destroy(params->resampler);
    params->resampler = nullptr;
  }
  if (g_playResampler) {
    speex_resampler_destroy(g_playResampler);
    g_playResampler = nullptr;
  }
}

void OnConfigurationChanged();

// g_engineMutex held.
void avaudioengine_init(OxMediaAudioParams_t *params) {
  // Taken anew at each init, so OxMediaAudio_FullRestart picks up whichever backend is current,
  // while OxMediaAudio_Restart keeps the existing one.
  g_backend = platform::AudioBackends::current();
  engine = g_backend->createIO();
  inputSyncLen = outputSyncLen = 0;
  engineParams.store(params);
  engine->setConfigurationObserver(OnConfigurationChanged);
}

// g_engineMutex held.
void avaudioengine_start(int playid, int capid) {
  OxMediaAudioParams_t *params = engineParams.load();
  LogWrite("REPORT_OXMEDIA : avaudioengine_start : playid:%d capid:%d\n", playid, capid);
  LogWrite("REPORT_OXMEDIA : avaudioengine_start : AudioSampleFreq:%d AudioFrameLength:%d testmode:%d mute:%d\n",
           params ? int(params->sampleRate) : -1, params ? int(params->frameLength) : -1,
           params ? params->audioTest : -1, params ? int(MuteOf(params)) : -1);
  g_isStarting.store(true);
  engine->attachCapture(OxMediaAudio_CaptureBlock);

  // 1 forces voice processing off and 2 asks for it without the plausibility check below. Any
  // other value is auto: it is tried, then dropped again if the resulting formats do not suit the
  // devices.
  int mode = GlobalParams.voiceProcessingMode;
  LogWrite("REPORT_OXMEDIA : avaudioengine_start : requested voice processing mode %s (%d)\n",
           mode == 1 ? "off" : mode == 2 ? "on" : "auto", mode);
  bool voice = false;
  if (mode == 1) {
    setVoiceProcessingEnabledForNode(AudioNode::Input, false, "input node");
  } else if (setVoiceProcessingEnabledForNode(AudioNode::Input, true, "input node")) {
    voice = true;
  } else {
    setVoiceProcessingEnabledForNode(AudioNode::Input, false, "input node");
  }

  // An id of -1 means no device was resolved, so the graph's own choice is left alone. A device
  // that cannot be set is logged and the start goes on.
  if (capid != -1) {
    int status = engine->setCaptureDevice(capid);
    if (status != 0)
      LogWrite("ERROR_OXMEDIA :  Cannot AudioUnitSetProperty kAudioOutputUnitProperty_CurrentDevice capid %x\n",
               unsigned(status));
    else
      LogWrite("REPORT_OXMEDIA : avaudioengine_start : capture device selection applied for device id:%d\n", capid);
  }

  // Voice processing is kept only when both nodes accept it. If the output node refuses, it is
  // switched off on the input node too, so the two ends never run in different modes.
  if (voice) {
    if (!setVoiceProcessingEnabledForNode(AudioNode::Output, true, "output node")) {
      LogWriteText("WARNING_OXMEDIA : avaudioengine_start : disabling voice processing because enabling it did not complete successfully on both nodes\n");
      setVoiceProcessingEnabledForNode(AudioNode::Input, false, "input node");
      setVoiceProcessingEnabledForNode(AudioNode::Output, false, "output node");
      voice = false;
    }
  } else {
    setVoiceProcessingEnabledForNode(AudioNode::Output, false, "output node");
  }

  if (playid != -1) {
    std::string error;
    if (!engine->setPlaybackDevice(playid, &error))
      LogWrite("ERROR_OXMEDIA :  Cannot set playback device to %d\n", playid);
  }

  // Read only now, because both voice processing and the device selection can change the formats;
  // the resamplers below are built from these rates.
  AudioFormat captureIn = engine->format(AudioBus::CaptureIn);
  AudioFormat captureOut = engine->format(AudioBus::CaptureOut);
  AudioFormat playIn = engine->format(AudioBus::PlayIn);

  // Auto mode only: checks that the formats could really come from the chosen devices. A
  // one-channel microphone reported as two capture channels fails (1 < 2), as does a capture
  // format of three or more channels on any device. A physical count of 0 means unknown and skips
  // that comparison.
  if (mode != 1 && mode != 2 && voice) {
    bool fails = false;
    if (!captureOut.valid || !playIn.valid) {
      LogWriteText("ERROR_OXMEDIA : avaudioengine_start : voice processing produced a nil format\n");
      fails = true;
    } else {
      unsigned physicalIn = getDeviceChannelCount(capid, platform::AudioScope::Input);
      unsigned physicalOut = getDeviceChannelCount(playid, platform::AudioScope::Output);
      if (captureOut.channels >= 3) {
        LogWrite("ERROR_OXMEDIA : avaudioengine_start : suspicious voice processing capture format with %u channels\n",
                 captureOut.channels);
        fails = true;
      } else if (physicalIn != 0 && physicalIn < captureOut.channels) {
        LogWrite("ERROR_OXMEDIA : avaudioengine_start : suspicious voice processing capture format channels:%u physical_input_channels:%u\n",
                 captureOut.channels, physicalIn);
        fails = true;
      } else if (physicalOut != 0 && physicalOut < playIn.channels) {
        LogWrite("ERROR_OXMEDIA : avaudioengine_start : suspicious voice processing playback format channels:%u physical_output_channels:%u\n",
                 playIn.channels, physicalOut);
        fails = true;
      }
    }
    if (fails) {
      LogWriteText("REPORT_OXMEDIA : avaudioengine_start : disabling voice processing automatically because the engine format looks suspicious for the selected devices\n");
      setVoiceProcessingEnabledForNode(AudioNode::Input, false, "input node");
      setVoiceProcessingEnabledForNode(AudioNode::Output, false, "output node");
      // Switching voice processing off can change rates and channel counts, so the earlier copies
      // must not be used for the resamplers.
      captureIn = engine->format(AudioBus::CaptureIn);
      captureOut = engine->format(AudioBus::CaptureOut);
      playIn = engine->format(AudioBus::PlayIn);
      voice = false;
    }
  }

  LogWrite("REPORT_OXMEDIA : avaudioengine_start : effective voice processing mode %s\n",
           voice ? "enabled" : "disabled");
  LogWriteText("REPORT_OXMEDIA : avaudioengine_start : engine.inputNode input bus 0 format\n");
  dumpAudioFormat(captureIn);
  LogWriteText("REPORT_OXMEDIA : avaudioengine_start : engine.inputNode output bus 0 format\n");
  dumpAudioFormat(captureOut);
  LogWriteText("REPORT_OXMEDIA : avaudioengine_start : engine.outputNode input bus 0 format\n");
  dumpAudioFormat(playIn);

  // Diagnostic only; the capture path follows the output side of the input node, whose rate feeds
  // the resampler below.
  if (captureIn.valid && captureOut.valid &&
      (captureIn.sampleRate != captureOut.sampleRate || captureIn.channels != captureOut.channels))
    LogWrite("ERROR_OXMEDIA : avaudioengine_start : input bus/output bus format mismatch on engine.inputNode input_sr:%.2f output_sr:%.2f input_ch:%u output_ch:%u\n",
             captureIn.sampleRate, captureOut.sampleRate, captureIn.channels, captureOut.channels);
  if (playIn.valid && playIn.sampleRate != 48000)
    LogWrite("ERROR_OXMEDIA : avaudioengine_start : playback device sample rate is %.2f Hz but source path still produces 48000 Hz audio\n",
             playIn.sampleRate);

  outputFormat = playIn;
  // The frames are 48000 Hz: a device at another rate gets them resampled, else they would
  // play at the wrong speed and pitch.
  if (playIn.valid && playIn.sampleRate != 48000) {
    int err = 0;
    // One channel, since the engine's frames are mono; the render block copies the result to every
    // device channel. At 44100 Hz a frame of 960 samples becomes about 882.
    g_playResampler = speex_resampler_init(1, 48000, spx_uint32_t(playIn.sampleRate), kResamplerQuality, &err);
    LogWrite("REPORT_OXMEDIA : avaudioengine_start : speex_resampler_init in_rate:48000.00 out_rate:%.2f err:%d\n",
             playIn.sampleRate, err);
  }
  // Attached after the playback resampler exists, as the block reads that pointer without a lock
  // once the graph runs.
  engine->attachRender(outputFormat, OxMediaAudio_RenderBlock);

  int err = 0;
  double inRate = captureOut.valid ? captureOut.sampleRate : 0;
  // speexdsp refuses a rate of 0; a failed creation leaves the capture path without frames
  // rather than with a null resampler.
  SpeexResamplerState *resampler =
      speex_resampler_init(1, spx_uint32_t(inRate), 48000, kResamplerQuality, &err);
  // Makes the log line below show a failure whenever there is no resampler, even if the library
  // left the error code at 0.
  if (!resampler && err == 0) err = RESAMPLER_ERR_ALLOC_FAILED;
  if (params) {
    // The record holds the resampler from here on; DestroyResamplers frees it at the next restart
    // or close.
    params->resampler = resampler;
  } else if (resampler) {
    speex_resampler_destroy(resampler);
  }
  LogWrite("REPORT_OXMEDIA : avaudioengine_start : speex_resampler_init in_rate:%.2f out_rate:48000.00 err:%d\n",
           inRate, err);

  std::string error;
  // A graph that does not start is logged and kept, so a later configuration notice can find it
  // not running and ask for a restart, and OxMediaAudio_Close still has to tear it down.
  if (!engine->start(&error))
    LogWrite("ERROR_OXMEDIA : avaudioengine_start : Could not start AVAudioEngine : %s\n", error.c_str());
  LogWrite("REPORT_OXMEDIA : engine status : %d\n", engine->isRunning() ? 1 : 0);
  g_isStarting.store(false);
}

// g_engineMutex held: the graph stops, so neither block runs afterwards.
void avaudioengine_stop() {
  // Without a graph there is nothing to stop; OxMediaAudio_ResetForTest relies on this.
  if (!engine) return;
  engine->stop();
  engine->detach();
}

// g_engineMutex held.
void avaudioengine_close() {
  if (engine) {
    // The observer goes first, so that no configuration notice is delivered for an engine that is
    // being destroyed.
    engine->setConfigurationObserver(nullptr);
    engine.reset();
  }
  g_backend.reset();
  outputFormat = AudioFormat{};
  // Must come before engineParams is cleared, or the capture resampler in the record could no
  // longer be found and would leak.
  DestroyResamplers();
  engineParams.store(nullptr);
}

void OnConfigurationChanged() {
  // A rebuild holds the lock and is under way: nothing to look at or to restart.
  std::unique_lock<std::mutex> lock(g_engineMutex, std::try_to_lock);
  if (!lock.owns_lock() || !engine) {
    LogWrite("REPORT_OXMEDIA : Audio config changed Running:%d inputNode:%p outputNode:%p\n", 0,
             static_cast<void *>(nullptr), static_cast<void *>(nullptr));
    return;
  }
  bool running = engine->isRunning();
  LogWrite("REPORT_OXMEDIA : Audio config changed Running:%d inputNode:%p outputNode:%p\n", running ? 1 : 0,
           static_cast<void *>(engine.get()), static_cast<void *>(engine.get()));
  LogWriteText("REPORT_OXMEDIA : Audio config changed format of engine.inputNode input bus 0\n");
  dumpAudioFormat(engine->format(AudioBus::CaptureIn));
  LogWriteText("REPORT_OXMEDIA : Audio config changed format of engine.inputNode output bus 0\n");
  dumpAudioFormat(engine->format(AudioBus::CaptureOut));
  LogWriteText("REPORT_OXMEDIA : Audio config changed format of engine.outputNode input bus 0\n");
  dumpAudioFormat(engine->format(AudioBus::PlayIn));
  // Released before the restart is requested, so the engine lock is not held while calling into
  // the queue.
  lock.unlock();
  // A graph that still runs has survived the change and is left alone; only a stopped one is
  // rebuilt.
  if (!running) OxMedia_RestartAudioThrottle();
}

// Render block: one more 48000 Hz frame into outputSyncBuffer, at the device's rate.
void AddOutputFrame(OxMediaAudioParams_t *params) {
  int16_t frame[kFrame];
  if (params && params->audioTest) {
    // Same wrap rule as the capture side: after frame 68 the offset is 130560, another 1920 bytes
    // would pass the end, and reading continues at 0.
    if (loopout + int(kFrameBytes) > kLoopBytes) loopout = 0;
    std::memcpy(frame, loopbuffer + loopout, kFrameBytes);
    loopout += kFrameBytes;
  } else {
    auto get = g_getNextFrame.load();
    // A missing frame is replaced by silence, so each call still adds samples and the render loop
    // waiting for them can end.
    if (!get || get(frame) != 0) std::memset(frame, 0, sizeof frame);
  }
  if (g_playResampler) {
    // At most 960 x 192000 / 48000 samples come out of one frame.
    int16_t out[4 * kFrame];
    // outLen goes in as the room available and comes back as the samples written. The caller holds
    // fewer than 4096 samples here, so the limit in effect is the size of out, 3840.
    spx_uint32_t inLen = kFrame, outLen = std::min<uint32_t>(4 * kFrame, kSyncSamples - outputSyncLen);
    speex_resampler_process_int(g_playResampler, 0, frame, &inLen, out, &outLen);
    for (spx_uint32_t i = 0; i < outLen; ++i) outputSyncBuffer[outputSyncLen + i] = float(out[i]) / 32767.0f;
    outputSyncLen += outLen;
    return;
  }
  // The device already runs at 48000 Hz, or no resampler exists: the samples are only converted to
  // float, with the same factor of 32767 that the capture side multiplies by.
  for (uint32_t i = 0; i < kFrame; ++i) outputSyncBuffer[outputSyncLen + i] = float(frame[i]) / 32767.0f;
  outputSyncLen += kFrame;
}

}  // namespace

// The blocks load these pointers for each frame, so a change takes effect at the next frame
// without a restart. A null field removes that route.
void OxMediaAudio_SetEngineRoutes(const OxMediaAudio_EngineRoutes &routes) {
  g_sendFrame.store(routes.sendFrame);
  g_getNextFrame.store(routes.getNextFrame);
}

// Adds up the channels of all the device's streams: two buffers of 2 channels give 4. Returns 0
// for id -1, for a failed query and for a result too small to hold one buffer, which
// avaudioengine_start reads as "unknown".
unsigned getDeviceChannelCount(int id, platform::AudioScope scope) {
  if (id == -1) return 0;
  auto backend = platform::AudioBackends::current();
  uint32_t bytes = 0;
  std::vector<uint32_t> buffers;
  if (backend->devices().streamConfiguration(id, scope, &bytes, &buffers) != 0 ||
      bytes < platform::AudioBufferListBytes(1))
    return 0;
  unsigned total = 0;
  for (uint32_t c : buffers) total += c;
  return total;
}

// ---- blocks --------------------------------------------------------------------------------

void OxMediaAudio_CaptureBlock(uint32_t n, const AudioBufferList &list) {
  if (list.count == 0 || !list.buffers) {
    LogWriteText("ERROR_OXMEDIA : capture callback : empty input buffer list received\n");
    return;
  }
  // An oversized callback is dropped whole, because the mono buffer below has exactly this many
  // places.
  if (n > kMaxCaptureFrames) {
    LogWrite("ERROR_OXMEDIA : capture callback : frameCount:%u exceeds local frame buffer capacity:%u\n", n,
             kMaxCaptureFrames);
    return;
  }
  int16_t mono[kMaxCaptureFrames];
  uint32_t m = 0;
  // Clamping comes before scaling so that a loud sample cannot overflow 16 bits: a mean of 1.2
  // becomes 32767, -1.0 becomes -32767 and 0.5 becomes 16384.
  auto toInt16 = [](float mean) { return int16_t(lroundf(std::clamp(mean, -1.0f, 1.0f) * 32767.0f)); };
  if (list.count == 1) {
    // One buffer of interleaved channels.
    const platform::AudioBuffer &b = list.buffers[0];
    if (b.data && b.channels > 0) {
      uint64_t frameBytes = 4ull * b.channels;
      // The frame count is limited by what the buffer really holds: 4096 bytes of stereo float are
      // 512 frames, even if n says more.
      m = uint32_t(std::min<uint64_t>(n, b.bytes / frameBytes));
      for (uint32_t i = 0; i < m; ++i) {
        float sum = 0;
        for (uint32_t c = 0; c < b.channels; ++c) sum += b.data[uint64_t(i) * b.channels + c];
        mono[i] = toInt16(sum / float(b.channels));
      }
    }
  } else {
    // One buffer per channel: the first 32 that carry samples.
    const float *taken[32];
    uint32_t count = 0;
    uint64_t frames = UINT64_MAX;
    for (uint32_t k = 0; k < list.count && k < 32; ++k) {
      const platform::AudioBuffer &b = list.buffers[k];
      // Empty buffers are left out of both the sum and the divisor, so a channel without data does
      // not lower the volume of the others.
      if (!b.data || b.channels == 0) continue;
      taken[count++] = b.data;
      // The shortest buffer decides, since the downmix reads the same index from every channel
      // taken.
      frames = std::min<uint64_t>(frames, b.bytes / 4);
    }
    // With no usable buffer, frames still has its huge start value; count 0 must give 0 here,
    // which also keeps the division below from running.
    m = count ? uint32_t(std::min<uint64_t>(n, frames)) : 0;
    for (uint32_t i = 0; i < m; ++i) {
      float sum = 0;
      for (uint32_t k = 0; k < count; ++k) sum += taken[k][i];
      mono[i] = toInt16(sum / float(count));
    }
  }
  if (m == 0) {
    LogWriteText("ERROR_OXMEDIA : capture callback : no audio samples available after downmix\n");
    return;
  }
  OxMediaAudioParams_t *params = engineParams.load();
  if (!params || !params->resampler) return;  // no usable graph state: nothing to send

  spx_uint32_t inLen = m;
  // Room offered to the resampler, which replaces it with the number of samples written. At most
  // 960 samples are left from the previous callback, so the limit in effect is 4096.
  spx_uint32_t outLen = std::min<uint32_t>(kMaxCaptureFrames, kSyncSamples - inputSyncLen);
  speex_resampler_process_int(params->resampler, 0, mono, &inLen, inputSyncBuffer + inputSyncLen, &outLen);
  inputSyncLen += outLen;

  // Cuts whole frames off the front. The comparison is strict, so exactly 960 samples wait for the
  // next callback; 2000 samples give two frames and leave 80.
  while (inputSyncLen > kFrame) {
    int16_t *frame = inputSyncBuffer;
    // Muting clears the frame instead of skipping it, so frames keep going out at the normal pace.
    // In the audio test it also brings the meter down and loops back silence.
    if (MuteOf(params)) std::memset(frame, 0, kFrameBytes);
    if (params->audioTest) {
      float sum = 0;
      for (uint32_t i = 0; i < kFrame; ++i) sum += float(frame[i]) * float(frame[i]);
      // Moves the level a fifth of the way towards the frame's root mean square divided by 250. A
      // steady value of 2500 has the target 10, so from 0 the level goes to 2, then 3.6, and
      // approaches 10.
      params->testLevel = params->testLevel + 0.2f * (std::sqrt(sum / float(kFrame)) / 250.0f - params->testLevel);
      // Wraps at the same offset as the reader in AddOutputFrame, so both step through the same 68
      // frame positions.
      if (kLoopBytes - loopin < int(kFrameBytes)) loopin = 0;
      std::memcpy(loopbuffer + loopin, frame, kFrameBytes);
      loopin += kFrameBytes;
    } else if (auto send = g_sendFrame.load()) {
      // The pointer leads into inputSyncBuffer, whose contents move as soon as this returns, so
      // the route has to finish with the samples or copy them during the call.
      send(frame);
    }
    // Source and destination overlap when more than one frame remains, hence memmove and not
    // memcpy.
    std::memmove(inputSyncBuffer, inputSyncBuffer + kFrame, (inputSyncLen - kFrame) * sizeof(int16_t));
    inputSyncLen -= kFrame;
  }
}

// Pulls as many 960-sample frames as a request needs and keeps the rest. At 48000 Hz a request for
// 512 samples takes one frame and leaves 448; the next one takes another frame and leaves 896.
// Each channel of each buffer gets the same mono signal.
void OxMediaAudio_RenderBlock(bool *silence, uint32_t n, AudioBufferList &list) {
  OxMediaAudioParams_t *params = engineParams.load();
  // In pieces, so that any request fits the sync buffer.
  for (uint32_t done = 0; done < n;) {
    // A request for 10000 samples is served as 4096, 4096 and 1808.
    uint32_t piece = std::min<uint32_t>(n - done, kMaxCaptureFrames);
    while (outputSyncLen < piece) AddOutputFrame(params);
    for (uint32_t k = 0; k < list.count; ++k) {
      platform::AudioBuffer &b = list.buffers[k];
      if (!b.data || b.channels == 0) continue;
      // Counts the frames that fit in this buffer over the whole request, not just in this piece,
      // because i below runs over the whole request too.
      uint64_t frames = std::min<uint64_t>(n, b.bytes / (4ull * b.channels));
      // The index i is a position in the device buffer, while the sync buffer restarts at 0 for
      // each piece: in the second piece, device frame 4096 takes sample 0.
      for (uint64_t i = done; i < frames && i < done + piece; ++i)
        for (uint32_t c = 0; c < b.channels; ++c) b.data[i * b.channels + c] = outputSyncBuffer[i - done];
    }
    std::memmove(outputSyncBuffer, outputSyncBuffer + piece, (outputSyncLen - piece) * sizeof(float));
    outputSyncLen -= piece;
    done += piece;
  }
  // Reported as not silent even if only zeros were written, so the buffers are always to be played
  // as filled.
  if (silence) *silence = false;
}

// ---- open, close, restart --------------------------------------------------------------------

int OxMediaAudio_Init(OxMediaAudioParams_t *params) {
  LogWriteText("INFO_OXMEDIA : OxMediaAudio_Init\n");
  int playid = -1, capid = -1;
  // Resets both ids to -1 and resolves them from the chosen descriptions.
  OxMediaAudioDevices_ResolveForInit(params ? &playid : nullptr, params ? &capid : nullptr);
  if (!params) return -1;
  // A repeated call for an open record succeeds without touching the running graph.
  if (params->initialised) {
    LogWriteText("INFO_OXMEDIA : OxMediaAudio already initialized\n");
    return 0;
  }
  LogWrite("REPORT_OXMEDIA : OxMediaAudio_Init : requested AudioSampleFreq:%d AudioFrameLength:%d Mute:%d testmode:%d\n",
           int(params->sampleRate), int(params->frameLength), int(MuteOf(params)), params->audioTest);
  // Taken after the device ids were resolved, which keeps the order of device lock first, engine
  // lock second.
  std::lock_guard<std::mutex> lock(g_engineMutex);
  if (engine) {
    // One graph at a time: a second record would rebuild it over the first one's state.
    LogWriteText("ERROR_OXMEDIA : OxMediaAudio_Init : audio already open for another record\n");
    return -1;
  }
  avaudioengine_init(params);
  avaudioengine_start(playid, capid);
  // A call without input for a long time must not blank or lock the screen.
  if (!platform::DisplaySleep::current()->hold("Plenvox ongoing session"))
    LogWriteText("REPORT_OXMEDIA : OxMediaAudio_Init couldn't prevent sleeping\n");
  AudioDeviceActive.store(params);
  params->initialised = 1;
  LogWriteText("REPORT_OXMEDIA : OxMediaAudio_Init done\n");
  return 0;
}

// Acts only on a record that OxMediaAudio_Init opened. One that was refused, or is already closed,
// returns 0 and leaves another record's graph running.
int OxMediaAudio_Close(OxMediaAudioParams_t *params) {
  LogWriteText("INFO_OXMEDIA : OxMediaAudio_Close\n");
  if (!params) return -1;
  std::lock_guard<std::mutex> lock(g_engineMutex);
  if (params->initialised) {
    // Stopping first guarantees that neither block is still using the resamplers and engineParams
    // that the close step destroys and clears.
    avaudioengine_stop();
    avaudioengine_close();
    platform::DisplaySleep::current()->release();
    params->initialised = 0;
    AudioDeviceActive.store(nullptr);
    LogWriteText("REPORT_OXMEDIA : OxMediaAudio_Close done\n");
  } else {
    LogWriteText("INFO_OXMEDIA : OxMediaAudio not initialized\n");
  }
  return 0;
}

// Only closes; the record needs a new OxMediaAudio_Init before audio runs again.
int OxMediaAudio_Reset(OxMediaAudioParams_t *params) { return OxMediaAudio_Close(params); }

// Makes the record the active one without opening devices, building a graph or changing its
// initialised field.
int OxMediaAudio_DummyInit(OxMediaAudioParams_t *params) {
  if (!params) return -1;
  AudioDeviceActive.store(params);
  if (params->initialised)
    LogWriteText("INFO_OXMEDIA : OxMediaAudio already initialized\n");
  else
    LogWriteText("REPORT_OXMEDIA : OxMediaAudio_DummyInit done\n");
  return 0;
}

// Rebuilds the graph inside the existing engine object with the devices selected now. The record,
// the observer and the display-sleep hold stay as they are, so users of the record need not open
// it again.
int OxMediaAudio_Restart() {
  LogWriteText("REPORT_OXMEDIA : OxMediaAudio_Restart\n");
  bool idle = false;
  if (!g_isRestarting.compare_exchange_strong(idle, true)) {
    LogWriteText("ERROR_OXMEDIA : OxMediaAudio_Restart : restarting ongoing\n");
    return -1;
  }
  int playid, capid;
  // Read before the engine lock is taken, because this call uses the device lock, which comes
  // first in the lock order.
  OxMediaAudioDevices_SelectedIds(&playid, &capid);
  {
    std::lock_guard<std::mutex> lock(g_engineMutex);
    // Closed meanwhile (a throttled restart that came due late): nothing to rebuild.
    if (engine) {
      avaudioengine_stop();
      outputFormat = AudioFormat{};
      DestroyResamplers();
      // Leftover playback samples have the old device's rate and would sound wrong after a switch.
      // Clearing the counts is possible here because the blocks are stopped.
      inputSyncLen = outputSyncLen = 0;
      avaudioengine_start(playid, capid);
    }
  }
  g_isRestarting.store(false);
  return 0;
}

// Goes further than OxMediaAudio_Restart: the engine object and the backend are replaced as well,
// and the observer is registered again.
int OxMediaAudio_FullRestart() {
  LogWriteText("REPORT_OXMEDIA : OxMediaAudio_FullRestart\n");
  bool idle = false;
  if (!g_isRestarting.compare_exchange_strong(idle, true)) {
    LogWriteText("ERROR_OXMEDIA : OxMediaAudio_FullRestart : restarting ongoing\n");
    return -1;
  }
  int playid, capid;
  OxMediaAudioDevices_SelectedIds(&playid, &capid);
  {
    std::lock_guard<std::mutex> lock(g_engineMutex);
    if (engine) {
      // Saved first, because avaudioengine_close clears engineParams and the new engine must serve
      // the same record.
      OxMediaAudioParams_t *params = engineParams.load();
      avaudioengine_stop();
      avaudioengine_close();
      avaudioengine_init(params);
      avaudioengine_start(playid, capid);
    }
  }
  g_isRestarting.store(false);
  return 0;
}

// Turns a burst of requests into one restart. The first schedules it 500 ms ahead; requests
// handled 100 or 400 ms later find it pending and are dropped. Returns at once, so it can be
// called from a configuration notice.
void OxMedia_RestartAudioThrottle() {
  OxMediaAudioQueue &queue = OxMediaAudio_Queue();
  LogWrite("INFO_OXMEDIA : OxMedia_RestartAudioThrottle : Starting throttle : %d\n", g_isRestartPending.load() ? 1 : 0);
  // The pending flag is tested and set in a queue task with no delay, not on the caller's thread.
  queue.post(std::chrono::milliseconds(0), [] {
    if (g_isRestartPending.load()) {
      LogWriteText("INFO_OXMEDIA : OxMedia_RestartAudioThrottle : Ignoring request; a restart is already pending.\n");
      return;
    }
    g_isRestartPending.store(true);
    OxMediaAudio_Queue().post(std::chrono::milliseconds(500), [] {
      LogWriteText("INFO_OXMEDIA : OxMedia_RestartAudioThrottle : Executing restart.\n");
      OxMediaAudio_Restart();
      LogWrite("INFO_OXMEDIA : OxMedia_RestartAudioThrottle : Resetting throttle : %d\n",
               g_isRestartPending.load() ? 1 : 0);
      // Cleared after the restart returned, whatever its result, so a restart that was refused or
      // found no graph does not block later requests.
      g_isRestartPending.store(false);
    });
  });
}

OxMediaAudioQueue &OxMediaAudio_Queue() {
  // Lives for the process: device notices may arrive until it ends.
  static OxMediaAudioQueue *queue = new OxMediaAudioQueue("OxMediaAudioQ");
  return *queue;
}

void OxMediaAudio_ResetForTest() {
  {
    // Held only for the teardown and released before the queue is cleared, so the two are not
    // nested.
    std::lock_guard<std::mutex> lock(g_engineMutex);
    avaudioengine_stop();
    avaudioengine_close();
  }
  platform::DisplaySleep::current()->release();
  OxMediaAudio_Queue().clear();
  AudioDeviceActive.store(nullptr);
  g_isStarting.store(false);
  g_isRestarting.store(false);
  g_isRestartPending.store(false);
  g_sendFrame.store(nullptr);
  g_getNextFrame.store(nullptr);
  // The block state outlives a graph, so it is cleared by hand; otherwise the next test would
  // begin with samples and loop offsets of the previous one.
  inputSyncLen = outputSyncLen = 0;
  loopin = loopout = 0;
  std::memset(loopbuffer, 0, sizeof loopbuffer);
  OxMediaAudioDevices_ResetForTest();
}
