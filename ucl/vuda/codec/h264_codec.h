// H.264 behind the video codec table: one openh264 encoder and one decoder (decoder 0; no
// passive stream). Encoded NAL units leave as RFC 6184 payloads (single NAL unit, STAP-A,
// FU-A) and received payloads are rebuilt into an Annex B byte stream.
#pragma once

#include <cstdint>

#include "vuda/codec/video_codec.h"

int H264Init(int configuration);
int H264Param(int width, int height, int fps, int bitrate);
int H264ChangeConfiguration(int configuration);
int H264Encode(const VideoPicture *picture, uint8_t *buffer, int capacity, int keyFrameFlags,
               uint8_t *secondary, int *secondaryLen, int extLen);
int H264GetHeaderLen(const uint8_t *payload, int length, int *keyFrame);
int H264HandleRTPPayload(const uint8_t *payload, int length, uint8_t *dst, int capacity);
int H264Decode(int decoder, const uint8_t *data, int length, VideoPicture *picture, int restart);
void H264Close();

// Packetises one encoded layer (NAL units with their start codes, in order) into `chain`.
// False when a record does not fit: the frame is then dropped.
struct H264Nal {
  const uint8_t *data;  // starting with 00 00 01 or 00 00 00 01
  int length;           // including the start code
};
bool H264PacketiseLayer(const H264Nal *nals, int count, FragmentChainWriter &chain, int capacity);

extern const VideoCodecOps kH264CodecOps;
