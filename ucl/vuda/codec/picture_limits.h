// The largest picture a peer may make our decoders build. A VP8 key frame or an H.264
// sequence parameter set names the size the decoder allocates for; a 61-byte key frame can
// ask for 16383 x 16383 (close to a gigabyte of frame buffers). Every decoder that a peer
// feeds reads the size first and refuses pictures above this bound.
//
// The bound is an area: 36,864 macroblocks of 16 x 16 pixels, that is 4096 x 2304,
// 3840 x 2160 (a share's largest capture area) or any other shape of that area, such as a
// wide share cut to fit. It is also the largest frame of H.264 levels 5.1 and 5.2.
#pragma once

#include <cstdint>

constexpr int kMaxPeerPictureMacroblocks = 36864;

// True when a width x height picture (rounded up to whole macroblocks) is within the bound.
bool PictureSizeAllowed(int64_t width, int64_t height);

// VP8 (RFC 6386, 9.1): true with the size when `data` is a key frame whose header can be
// read (frame tag, start code 9D 01 2A, 14-bit width and height); false for inter frames
// and for anything shorter than a key frame's header.
bool Vp8KeyFrameSize(const uint8_t *data, int length, int *width, int *height);

// H.264 (ITU-T H.264, 7.3.2.1.1): the coded size in pixels (macroblocks x 16, frame
// height for field coding) of a sequence parameter set NAL unit, header byte first,
// emulation-prevention bytes still in. False when it cannot be read to the size.
bool H264SpsSize(const uint8_t *nal, int length, int64_t *width, int64_t *height);

// An Annex-B access unit (start-code separated NAL units): false when one of its sequence
// parameter sets is unreadable or names a picture above the bound (its size, or 0 x 0 when
// unreadable, through the out arguments).
bool H264AccessUnitSizeAllowed(const uint8_t *data, int length, int64_t *width, int64_t *height);
