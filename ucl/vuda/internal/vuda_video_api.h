// The engine interface's video calls that the video service answers: decoded pictures,
// encoding overrides and the VP8 encoder's settings. Bad arguments are refused with -1 and
// a log line, and nothing is changed.
#pragma once

#include "vuda/codec/video_service.h"

int VUDA_VideoGetNextFrame(DecodedFrame *frame, unsigned waitMs);
int VUDA_VideoClearDecodedFrame(DecodedFrame *frame);
// fps 0..30 (0: no override), bit rate 0..1,000,000, profile 0..2 (2 halves the picture).
int VUDA_VideoOverrideEncodingParameters(int fps, int bitrate, int profile);
int VUDA_VideoOverrideEncodingParametersAdvanced(int fps, int bitrate, int width, int height);
// VP8 encoder: cpu usage -16..16, threads 0..8, noise sensitivity (0 off, else on).
int VUDA_VideoSetEncodingParameters(int cpu, unsigned threads, int noise);
// Bit-rate divider of the passive stream, 1..8.
int VUDA_VideoSetPassiveStreamDivider(int divider);
