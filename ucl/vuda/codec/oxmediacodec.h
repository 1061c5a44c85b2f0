// The process's one Opus encoder and decoder (and, where the opus library has it, the deep
// redundancy decoder) with the call's settings.
//
// The encoder serves the audio capture thread, the decoder the audio output thread; each has
// its own lock, and OpusClose takes both, so a codec is never destroyed while a thread is
// inside OpusEncode or OpusDecode. After OpusClose both calls return -1 until the next
// OpusInit.
//
// Frames are 20 ms: sample rate / 50 samples per channel. Deep redundancy (DRED) is used
// only when the opus library was built with it (detected when the project is configured);
// without it every DRED path conceals the loss instead, and the encoder skips the setting.
#pragma once

#include <cstdint>

// Creates and configures the codecs (replacing any that are open). 0, or 1 when a codec
// cannot be created (nothing stays open then).
int OpusInit(int sampleRate, int fec, int dredDuration, int stereo);
// Encodes one frame of `frameLen` samples per channel (interleaved in stereo mode) into at
// most min(OpusFrameLimit(), outCapacity) bytes. The packet length, or a negative opus
// error; -1 when no encoder is open.
int OpusEncode(const int16_t *pcm, int frameLen, uint8_t *out, int outCapacity);
// One frame of sample rate / 50 mono samples into `pcm`:
//   mode 0: decode `packet` (null: conceal the loss);
//   mode 1: the frame before `packet`, from its in-band forward error correction data, or
//           concealed when it carries none;
//   mode k >= 2: the frame k frames before `packet`, from its deep redundancy, or concealed.
// The number of samples, or a negative opus error; -1 when no decoder is open or the
// arguments are invalid.
int OpusDecode(const uint8_t *packet, int length, int16_t *pcm, int mode);
void OpusClose();

// Bit rate / 50: the encoder's packet size limit in bytes (960 at 48 kbit/s). 0 when closed.
int OpusFrameLimit();
// Samples per channel of one frame (sample rate / 50). 0 when closed.
int OpusFrameSamples();
// 1 when this build decodes deep redundancy.
int OpusHasDred();
