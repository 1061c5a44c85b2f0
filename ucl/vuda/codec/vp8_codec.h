// VP8 behind the video codec table: one main encoder, in the conference configuration a
// second encoder for the quarter-size passive stream, and five decoders (0 main, 1-4 the
// passive streams of conference participants). Payloads carry the RFC 7741 descriptor.
//
// The encoders are stamped with engine time (the smoothed interval between pictures, in
// microseconds), not with the picture count, so their rate control budgets the seconds that
// really pass whatever frame rate Vp8Param was given; they may drop a picture when detail
// would otherwise carry them over their target.
//
// The decoders ask for post-processing and error concealment; a libvpx built without
// error concealment refuses that flag, and the decoders then run with post-processing only.
#pragma once

#include <cstdint>

#include "vuda/codec/video_codec.h"

struct vpx_codec_enc_cfg;
// The encoder settings Vp8Init starts from (picture size 0, timebase in microseconds; the
// thread count is decided per encoder), for a caller that runs libvpx itself with the same
// rate control.
void Vp8RateSettings(vpx_codec_enc_cfg *cfg, int configuration);

int Vp8Init(int configuration);
int Vp8Param(int width, int height, int fps, int bitrate);
int Vp8ChangeConfiguration(int configuration);
int Vp8Encode(const VideoPicture *picture, uint8_t *buffer, int capacity, int keyFrameFlags,
              uint8_t *secondary, int *secondaryLen, int extLen);
int Vp8GetHeaderLen(const uint8_t *payload, int length, int *keyFrame);
int Vp8HandleRTPPayload(const uint8_t *payload, int length, uint8_t *dst, int capacity);
int Vp8Decode(int decoder, const uint8_t *data, int length, VideoPicture *picture, int restart);
void Vp8Close();

int Vp8SetEncodingParameters(int cpu, int threads, int noise);
// Threads of the open main (stream 0) or passive (1) encoder; -1 when it is not open.
int Vp8EncoderThreadCount(int stream);
int Vp8SetPassiveStreamDivider(int divider);
int Vp8SetPostProcessor(int flag);

// Own participant index written into passive-stream packet headers.
void Vp8SetOwnParticipantIndex(uint8_t index);
// The main encoder's speed setting for a picture size: two steps slower (better) for
// pictures not square and at most 352 pixels on their longer side.
int Vp8SpeedForSize(int width, int height);
// 1 when the decoders run with error concealment (libvpx accepted the flag).
int Vp8HasErrorConcealment();

// The packetisers behind Vp8Encode; the caller checked that the records fit.
// Main stream: 5-byte descriptor (X, N when droppable, S on the first packet; picture id =
// frameCount mod 32768 with the M bit; Y on key frames; key index = keyFrameCount mod 32).
void Vp8PacketiseFrame(const uint8_t *frame, int n, bool key, bool droppable, int frameCount, int keyFrameCount,
                       FragmentChainWriter &chain);
// Passive stream: 0xC1, own index, 0x80 on every packet but the last.
void Vp8PacketisePassive(const uint8_t *frame, int n, uint8_t ownIndex, FragmentChainWriter &chain);
// Largest packet of a frame of `frameBytes`: the frame is spread evenly over
// frameBytes / 1350 + 1 packets.
int Vp8PacketBytes(int frameBytes);

extern const VideoCodecOps kVp8CodecOps;
