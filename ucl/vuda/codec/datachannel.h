// Pictures over the data channel: one picture becomes a picture stream for the audio
// service's pacer (five VP8 passes of a fresh encoder at a small constant bit rate, or one
// JPEG), and received VP8 pictures are decoded for the application.
//
// Stream: entries [3 bytes of room for the piece header][32-bit host-order length L][L bytes],
// ended by an entry whose length is 0. It lives in this module's own buffer, so a screen
// share never writes into a stream being sent; the callers refuse a new stream while the
// pacer still sends one.
#pragma once

#include <cstdint>

#include "vuda/codec/video_service.h"

constexpr uint32_t DATACHANNEL_STREAM_MAX = 2097152;  // encoded bytes of a stream, headers included
constexpr int DATACHANNEL_ENTRY_HEADER = 7;

// Decode modes.
enum { DATACHANNEL_DECODE_NONE = 0, DATACHANNEL_DECODE_JPEG = 1, DATACHANNEL_DECODE_VP8 = 2 };

// Only kVidFormatI420 is accepted. The stream, or null.
uint8_t *DATACHANNEL_SendFrame(const uint8_t *picture, int width, int height, int stride, int format);
// The application's JPEG hook encodes the picture.
uint8_t *DATACHANNEL_SendFrameJPEG(const uint8_t *picture, int width, int height, int stride, int format);
// A JPEG the application already has (1 to 2,097,152 bytes).
uint8_t *DATACHANNEL_SendFrameJPEGRaw(const uint8_t *jpeg, int size);
// The decoded picture (valid until the next decode or reset), or null.
DecodedFrame *DATACHANNEL_DecodeFrame(const uint8_t *data, int size);
void DATACHANNEL_SetDecodeFromJPEG();
// The share service's reset: decoder released, decode mode 0.
void DATACHANNEL_ResetDecoder();
int DATACHANNEL_DecodeMode();

// Target of the VP8 passes in kbit/s: sqrt(width x height) / 4, rounded, plus 48.
int DATACHANNEL_Vp8TargetKbps(int width, int height);
