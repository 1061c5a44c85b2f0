// The engine interface's share calls that the share service answers: pictures to share,
// received pictures for the viewer, the share encoder's parameter sets, and the end of a
// share received over the data channel. Bad arguments are refused with -1 and a log line,
// and nothing is changed.
#pragma once

#include "vuda/codec/share_service.h"

// While media is up, one captured picture (32-bit ARGB, `stride` bytes a row; format 16:
// a double-density source of 2 x width by 2 x height) to the share encoder; else 0.
int VUDA_ShareSendFrame(const uint8_t *pixels, int width, int height, int stride, int format);
// The next received picture, waiting up to 2000 ms (the second argument is not used).
int VUDA_ShareGetNextFrame(DecodedFrame *frame, unsigned waitMs);
int VUDA_ShareClearDecodedFrame(DecodedFrame *frame);
// Set 0 or 1; each value -1 (unchanged) or: pixels per kbit/s 1..1,000,000, frame rate
// 1..60, mode 0..3, overshoot 0..1000 %.
int VUDA_SetShareEncoderParameters(int set, const ShareEncoderParams *values);
int VUDA_SetEncoderParametersSet(int set);
int VUDA_DCShareDecodeStop();
// Switches the share service to a screen cast made outside the engine and gives its
// participant index; 0, -1 without a share service or for a null record.
int VUDA_GetIOSScreenCastParameters(ShareScreenCastParams *params);
