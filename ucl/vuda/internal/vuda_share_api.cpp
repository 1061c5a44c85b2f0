/*
 * Checks the arguments of the share calls and hands them to the share service, whose result is
 * returned unchanged. Outgoing pictures pass only while media is up; received ones are fetched
 * into the caller's record and cleared through a separate call.
 */
#include "vuda/internal/vuda_share_api.h"

#include "app/LogStore.h"
#include "vuda/internal/network.h"

namespace {

// Replaces the wait the caller passes, which is ignored.
constexpr unsigned kViewerWaitMs = 2000;

// Accepts -1 even when it lies below lo: with the range 1 to 60, -1 and 1 pass while 0 and 61
// fail.
bool InRange(int v, int lo, int hi) { return v == -1 || (v >= lo && v <= hi); }

}  // namespace

int VUDA_ShareSendFrame(const uint8_t *pixels, int width, int height, int stride, int format) {
  // Tested before the pointer, so a null picture gives 0 while media is down and -1 only once it
  // is up.
  if (NET_GetShowtimeMediaStatus() == 0) return 0;
  if (pixels == nullptr) return -1;
  return SHARE_Encode(pixels, width, height, stride, format);
}

int VUDA_ShareGetNextFrame(DecodedFrame *frame, unsigned) {
  if (!frame) return -1;
  return SHARE_GetNextDecodedFrame(frame, kViewerWaitMs);
}

int VUDA_ShareClearDecodedFrame(DecodedFrame *frame) {
  if (!frame) return -1;
  return SHARE_ClearDecodedFrame(frame);
}

int VUDA_SetShareEncoderParameters(int set, const ShareEncoderParams *v) {
  // The page supplies these: a divisor of 0 or a frame rate of 0 would reach the bit-rate
  // rule and the encoder's time base.
  if (v == nullptr || (set != 0 && set != 1) || !InRange(v->pixelsPerKbps, 1, 1000000) ||
      !InRange(v->frameRate, 1, 60) || !InRange(v->mode, 0, 3) || !InRange(v->overshoot, 0, 1000)) {
    LogWrite("E/VUDA_VUDA : VUDA_SetShareEncoderParameters : bad parameters (set %d)\n", set);
    return -1;
  }
  return SHARE_SetEncoderParameters(set, v);
}

int VUDA_SetEncoderParametersSet(int set) {
  if (set != 0 && set != 1) {
    LogWrite("E/VUDA_VUDA : VUDA_SetEncoderParametersSet : bad set %d\n", set);
    return -1;
  }
  return SHARE_SetEncoderParametersSet(set);
}

int VUDA_DCShareDecodeStop() { return SHARE_Stop(); }

int VUDA_GetIOSScreenCastParameters(ShareScreenCastParams *params) { return SHARE_GetIOSScreenCastParameters(params); }
