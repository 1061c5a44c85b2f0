// The capture block (mix-down, conversion, resampling, framing) beside speexdsp resampling
// alone, and the Opus wrapper beside libopus alone, per 20 ms of audio.
#include <benchmark/benchmark.h>
#include <opus.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <memory>
#include <vector>

#include "media/OxMediaAudio.h"
#include "media/OxMediaAudioInternal.h"
#include "platform/AudioSynthetic.h"
#include "vuda/codec/oxmediacodec.h"

namespace {

// Times a capture path and an Opus round trip, each paired with the bare library doing similar
// work, so the difference within a pair shows the cost around the library. One iteration of each
// benchmark covers 20 ms: two blocks of 441 frames at 44.1 kHz, or one frame of 960 samples at 48
// kHz. Inputs and codec state are set up before the timed loop and released after it. The capture
// benchmark routes its finished frames here, where they are discarded.
int DropFrame(int16_t *) { return 0; }

// 20 ms of a 44.1 kHz stereo microphone, in two callbacks of 441 frames.
void BM_CaptureBlock(benchmark::State &state) {
  auto backend = std::make_shared<platform::SyntheticAudioBackend>();
  platform::SyntheticAudioScript script;
  script.captureRate = 44100;
  script.captureChannels = 2;
  backend->setScript(script);
  platform::AudioBackends::add(backend);
  OxMediaAudio_SetEngineRoutes({DropFrame, nullptr});
  OxMediaAudioParams_t params{};
  OxMediaAudio_Init(&params);
  std::vector<float> samples(441 * 2);
  // The index runs across interleaved samples, so left and right hold neighbouring points of one
  // sine.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(float(i) * 0.03f);
  // The size is in bytes: 882 floats of 4 bytes make 3528. The buffer only points into samples,
  // which must outlive the loop.
  platform::AudioBuffer buffer{2, uint32_t(samples.size() * 4), samples.data()};
  platform::AudioBufferList list{1, &buffer};
  for (auto _ : state) {
    OxMediaAudio_CaptureBlock(441, list);
    OxMediaAudio_CaptureBlock(441, list);
  }
  OxMediaAudio_Close(&params);
}
BENCHMARK(BM_CaptureBlock);

void BM_SpeexResampleOnly(benchmark::State &state) {
  int err;
  SpeexResamplerState *rs = speex_resampler_init(1, 44100, 48000, 5, &err);
  std::vector<int16_t> in(441), out(4096);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(9000 * std::sin(double(i) * 0.03));
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      // Both lengths are in-out: the call overwrites them with samples consumed and written, so
      // they are reset each pass. 441 samples in give about 480 out, far below 4096.
      spx_uint32_t inLen = 441, outLen = 4096;
      speex_resampler_process_int(rs, 0, in.data(), &inLen, out.data(), &outLen);
      benchmark::DoNotOptimize(out.data());
    }
  }
  speex_resampler_destroy(rs);
}
BENCHMARK(BM_SpeexResampleOnly);

std::vector<int16_t> Tone() {
  std::vector<int16_t> pcm(960);
  // 440 Hz over 960 samples is 8.8 cycles, so replaying the buffer jumps in phase at each frame
  // edge.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(9000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
  return pcm;
}

void BM_OpusWrapperEncodeDecode(benchmark::State &state) {
  OpusInit(48000, 1, 20, 0);
  auto pcm = Tone();
  std::vector<uint8_t> packet(960);
  std::vector<int16_t> out(960);
  for (auto _ : state) {
    int len = OpusEncode(pcm.data(), 960, packet.data(), int(packet.size()));
    benchmark::DoNotOptimize(OpusDecode(packet.data(), len, out.data(), 0));
  }
  OpusClose();
}
BENCHMARK(BM_OpusWrapperEncodeDecode);

void BM_OpusLibraryEncodeDecode(benchmark::State &state) {
  int err;
  OpusEncoder *enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(48000));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  // The encoder spends bits on in-band FEC only when the expected loss is above zero.
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
  OpusDecoder *dec = opus_decoder_create(48000, 1, &err);
  auto pcm = Tone();
  std::vector<uint8_t> packet(960);
  std::vector<int16_t> out(960);
  for (auto _ : state) {
    int len = opus_encode(enc, pcm.data(), 960, packet.data(), 960);
    benchmark::DoNotOptimize(opus_decode(dec, packet.data(), len, out.data(), 960, 0));
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_OpusLibraryEncodeDecode);

}  // namespace

BENCHMARK_MAIN();
