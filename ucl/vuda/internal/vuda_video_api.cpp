/*
 * Gates the video calls before they reach the video service or the VP8 encoder. A picture goes out
 * only if the service is in send mode and the call's media is up; the pacing then supplies the
 * time stamp that travels with it. Encoder settings are range-checked first, so a refused call
 * changes nothing.
 */
#include "vuda/internal/vuda_video_api.h"

#include "app/LogStore.h"
#include "vuda/codec/vp8_codec.h"
#include "vuda/internal/rtp_media.h"

namespace {

// While the call's media is down (tunnel lost, ICE restart) nothing could leave: pictures are
// neither taken in nor encoded.
bool MediaUp() {
  // A hook that is not set counts as media down.
  NetMedia *m = NETMedia_Current();
  return m->io.mediaShowtime && m->io.mediaShowtime();
}

}  // namespace

int VUDA_VideoReadyToEncode() {
  if ((VID_GetMode() & VIDMODE_SEND) == 0 || !MediaUp()) return 0;
  return VID_ReadyToEncode();
}

int VUDA_VideoSendFrameNow(const uint8_t *data, int timeStamp, int width, int height, int stride,
                           int rotation, int format) {
  if (data == nullptr) return -1;
  // Checked again although the readiness call did so, because a caller may come here directly or
  // after the mode or media has changed. The null test above comes first, so a null picture gives
  // -1 even when nothing is being sent.
  if ((VID_GetMode() & VIDMODE_SEND) == 0 || !MediaUp()) return 0;
  return VID_Encode(data, timeStamp, width, height, stride, rotation, format);
}

int VUDA_VideoSendFrame(const uint8_t *data, int width, int height, int stride, int rotation,
                        int format) {
  // The result serves as both answer and stamp: 0 means skip, so 0 is never passed on from here as
  // a time stamp.
  const int timeStamp = VUDA_VideoReadyToEncode();
  if (timeStamp == 0) return 0;
  return VUDA_VideoSendFrameNow(data, timeStamp, width, height, stride, rotation, format);
}

int VUDA_VideoGetNextFrame(DecodedFrame *frame, unsigned waitMs) {
  if (!frame) return -1;
  return VID_GetNextDecodedFrame(frame, waitMs);
}

int VUDA_VideoClearDecodedFrame(DecodedFrame *frame) {
  if (!frame) return -1;
  return VID_ClearDecodedFrame(frame);
}

int VUDA_VideoOverrideEncodingParameters(int fps, int bitrate, int profile) {
  // Negative values would reach the encoder as a rate or a scale: refused like too large ones.
  if (fps < 0 || fps > 30 || bitrate < 0 || bitrate > 1000000 || profile < 0 || profile > 2) {
    LogWriteText("E/VUDA_VUDA : VUDA_VideoOverrideEncodingParameters : bad parameters\n");
    return -1;
  }
  return VID_OverrideEncodingParameters(fps, bitrate, profile);
}

int VUDA_VideoOverrideEncodingParametersAdvanced(int, int, int, int) {
  LogWriteText("E/VUDA_VUDA : VUDA_VideoOverrideEncodingParametersAdvanced : deprecated\n");
  return -1;
}

int VUDA_VideoSetEncodingParameters(int cpu, unsigned threads, int noise) {
  // threads is unsigned, so the upper bound alone is enough: a negative number converted by the
  // caller becomes huge and is refused. noise is passed on as given.
  if (cpu < -16 || cpu > 16 || threads > 8) {
    LogWriteText("E/VUDA_VUDA : VUDA_VideoSetVideoEncodingParameters : bad parameters\n");
    return -1;
  }
  return Vp8SetEncodingParameters(cpu, static_cast<int>(threads), noise);
}

int VUDA_VideoSetPassiveStreamDivider(int divider) {
  if (divider < 1 || divider > 8) {
    LogWriteText("E/VUDA_VUDA : VUDA_VideoSetPassiveStreamDivider : bad parameter\n");
    return -1;
  }
  return Vp8SetPassiveStreamDivider(divider);
}
