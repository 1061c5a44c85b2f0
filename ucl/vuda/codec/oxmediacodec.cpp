#include "vuda/codec/oxmediacodec.h"

#include <opus.h>

#include <algorithm>
#include <mutex>

#include "app/LogStore.h"

namespace {

// Encoder state: capture thread and OpusInit/OpusClose.
std::mutex g_encLock;
OpusEncoder *g_encoder;     // g_encLock
int opusFrameLen;           // g_encLock; packet limit in bytes

// Decoder state: output thread and OpusInit/OpusClose.
std::mutex g_decLock;
OpusDecoder *g_decoder;     // g_decLock
int g_decFrameSamples;      // g_decLock; sample rate / 50
#if PLV_HAVE_OPUS_DRED
OpusDREDDecoder *g_dredDecoder;  // g_decLock
OpusDRED *g_dred;                // g_decLock
int g_dredOngoing;               // g_decLock; samples of redundancy still usable
#endif

// Both locks held.
void DestroyLocked() {
  if (g_encoder) opus_encoder_destroy(g_encoder);
  g_encoder = nullptr;
  opusFrameLen = 0;
  if (g_decoder) opus_decoder_destroy(g_decoder);
  g_decoder = nullptr;
  g_decFrameSamples = 0;
#if PLV_HAVE_OPUS_DRED
  if (g_dred) opus_dred_free(g_dred);
  g_dred = nullptr;
  if (g_dredDecoder) opus_dred_decoder_destroy(g_dredDecoder);
  g_dredDecoder = nullptr;
  g_dredOngoing = 0;
#endif
}

// Decoder lock held.
int Conceal(int16_t *pcm) { return opus_decode(g_decoder, nullptr, 0, pcm, g_decFrameSamples, 0); }

}  // namespace

int OpusInit(int sampleRate, int fec, int dredDuration, int stereo) {
  std::scoped_lock lock(g_encLock, g_decLock);
  DestroyLocked();
  int err = OPUS_OK;
  int channels = stereo ? 2 : 1;
  g_encoder = opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_VOIP, &err);
  if (!g_encoder || err != OPUS_OK) {
    LogWrite("E/AUDIO_VUDA : OpusInit : ERROR ENCODER CREATE :%d\n", err);
    DestroyLocked();
    return 1;
  }
  int bitrate = stereo ? 64000 : (sampleRate == 16000 ? 24000 : 48000);
  opus_encoder_ctl(g_encoder, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(g_encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  if (stereo) {
    opus_encoder_ctl(g_encoder, OPUS_SET_FORCE_CHANNELS(2));
    opus_encoder_ctl(g_encoder, OPUS_SET_VBR(1));
    opus_encoder_ctl(g_encoder, OPUS_SET_PREDICTION_DISABLED(1));
    opus_encoder_ctl(g_encoder, OPUS_SET_COMPLEXITY(5));
    opus_encoder_ctl(g_encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
  } else {
    opus_encoder_ctl(g_encoder, OPUS_SET_COMPLEXITY(10));
    if (fec) {
      opus_encoder_ctl(g_encoder, OPUS_SET_INBAND_FEC(1));
      opus_encoder_ctl(g_encoder, OPUS_SET_PACKET_LOSS_PERC(20));
    }
#if PLV_HAVE_OPUS_DRED
    if (dredDuration != 0) {
      LogWrite("I/AUDIO_VUDA : OpusInit : DredDuration :%d\n", 2 * dredDuration);
      opus_encoder_ctl(g_encoder, OPUS_SET_DRED_DURATION(2 * dredDuration));
    }
#else
    (void)dredDuration;
#endif
  }

  g_decoder = opus_decoder_create(sampleRate, 1, &err);
  if (!g_decoder || err != OPUS_OK) {
    LogWrite("E/AUDIO_VUDA : OpusInit : ERROR DECODER CREATE :%d\n", err);
    DestroyLocked();
    return 1;
  }
  // Opus before 1.5 has no decoder complexity and refuses the request; that is harmless.
  opus_decoder_ctl(g_decoder, OPUS_SET_COMPLEXITY(6));
#if PLV_HAVE_OPUS_DRED
  g_dredDecoder = opus_dred_decoder_create(&err);
  if (!g_dredDecoder || err != OPUS_OK) {
    LogWrite("E/AUDIO_VUDA : OpusInit : ERROR DRED DECODER CREATE :%d\n", err);
    DestroyLocked();
    return 1;
  }
  g_dred = opus_dred_alloc(&err);
  if (!g_dred || err != OPUS_OK) {
    LogWrite("E/AUDIO_VUDA : OpusInit : ERROR DRED ALLOC :%d\n", err);
    DestroyLocked();
    return 1;
  }
  g_dredOngoing = 0;
#endif
  // Bit rate / 50, as the integer arithmetic of the original computes it.
  opusFrameLen = int((int64_t(bitrate / 2) * 5243) >> 17);
  // Decode and conceal exactly the callers' 20 ms frame: a size derived from the bit rate
  // would not fit their buffers at 16 kHz and is no valid frame size in stereo mode.
  g_decFrameSamples = sampleRate / 50;
  LogWrite("I/AUDIO_VUDA : OpusInit : SUCCESS (%s, %d Hz, %d bps)\n", stereo ? "stereo" : "mono", sampleRate,
           bitrate);
  return 0;
}

int OpusEncode(const int16_t *pcm, int frameLen, uint8_t *out, int outCapacity) {
  std::lock_guard<std::mutex> lock(g_encLock);
  if (!g_encoder || !pcm || !out || frameLen <= 0 || outCapacity <= 0) return -1;
  return opus_encode(g_encoder, pcm, frameLen, out, std::min(opusFrameLen, outCapacity));
}

int OpusDecode(const uint8_t *packet, int length, int16_t *pcm, int mode) {
  std::lock_guard<std::mutex> lock(g_decLock);
  if (!g_decoder || !pcm || mode < 0 || (packet && length <= 0)) return -1;
  if (mode == 0) {
#if PLV_HAVE_OPUS_DRED
    g_dredOngoing = 0;
#endif
    if (!packet) return Conceal(pcm);
    return opus_decode(g_decoder, packet, length, pcm, g_decFrameSamples, 0);
  }
  if (!packet) return Conceal(pcm);
  if (mode == 1) {
#if PLV_HAVE_OPUS_LBRR
    if (opus_packet_has_lbrr(packet, length) > 0) {
#if PLV_HAVE_OPUS_DRED
      g_dredOngoing = 0;
#endif
      return opus_decode(g_decoder, packet, length, pcm, g_decFrameSamples, 1);
    }
#if PLV_HAVE_OPUS_DRED
    if (g_dredOngoing > 0)
      return opus_decoder_dred_decode(g_decoder, g_dred, g_decFrameSamples, pcm, g_decFrameSamples);
#endif
    return Conceal(pcm);
#else
    // Without the packet query the decoder itself falls back to concealment when the
    // packet carries no forward error correction data.
    return opus_decode(g_decoder, packet, length, pcm, g_decFrameSamples, 1);
#endif
  }
#if PLV_HAVE_OPUS_DRED
  const int offset48k = mode * 960;
  if (g_dredOngoing <= 0) {
    int dredEnd = 0;
    int parsed = opus_dred_parse(g_dredDecoder, g_dred, packet, length, offset48k, 48000, &dredEnd, 0);
    if (parsed < 1) return Conceal(pcm);
    g_dredOngoing = parsed;
  }
  return opus_decoder_dred_decode(g_decoder, g_dred, mode * g_decFrameSamples, pcm, g_decFrameSamples);
#else
  return Conceal(pcm);
#endif
}

void OpusClose() {
  std::scoped_lock lock(g_encLock, g_decLock);
  DestroyLocked();
}

int OpusFrameLimit() {
  std::lock_guard<std::mutex> lock(g_encLock);
  return opusFrameLen;
}

int OpusFrameSamples() {
  std::lock_guard<std::mutex> lock(g_decLock);
  return g_decFrameSamples;
}

int OpusHasDred() { return PLV_HAVE_OPUS_DRED ? 1 : 0; }
