// The engine interface's video calls that the video service answers: pictures to encode,
// decoded pictures, encoding overrides and the VP8 encoder's settings. Bad arguments are refused with -1 and
// a log line, and nothing is changed.
#pragma once

#include "vuda/codec/video_service.h"

// Sending: pictures are taken only while the video service sends and the call's media is up.
// 0 while either is not, or when pacing skips this picture; else the time stamp (ms) to
// pass with the picture.
int VUDA_VideoReadyToEncode();
// Encodes `data` (format 4 = I420, `stride` bytes a luma row) at once while the service
// sends and media is up; 0 also when nothing was sent, -1 on a picture the service refuses.
int VUDA_VideoSendFrameNow(const uint8_t *data, int timeStamp, int width, int height, int stride,
                           int rotation, int format);
// The same after asking the pacing: nothing when it skips the picture.
int VUDA_VideoSendFrame(const uint8_t *data, int width, int height, int stride, int rotation,
                        int format);
int VUDA_VideoGetNextFrame(DecodedFrame *frame, unsigned waitMs);
int VUDA_VideoClearDecodedFrame(DecodedFrame *frame);
// fps 0..30 (0: no override), bit rate 0..1,000,000, profile 0..2 (2 halves the picture).
int VUDA_VideoOverrideEncodingParameters(int fps, int bitrate, int profile);
int VUDA_VideoOverrideEncodingParametersAdvanced(int fps, int bitrate, int width, int height);
// VP8 encoder: cpu usage -16..16, threads 0..8, noise sensitivity (0 off, else on).
int VUDA_VideoSetEncodingParameters(int cpu, unsigned threads, int noise);
// Bit-rate divider of the passive stream, 1..8.
int VUDA_VideoSetPassiveStreamDivider(int divider);
