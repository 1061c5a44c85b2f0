// The engine interface's data-channel calls: texts, pictures, avatars, share control frames
// and conference-control texts, written on the caller's thread. Each returns 0 on success
// and -1 on failure unless noted.
#pragma once

#include <cstdint>

#include "vuda/codec/video_service.h"

// A text of 1 to 1536 bytes that does not start with '#'; refused without SRTP.
int VUDA_SendInbandDCMessage(const char *text, int length);
// A picture (I420, `format` 4) as a picture stream: JPEG for a WebRTC peer or in JPEG mode,
// VP8 otherwise. Refused while media is down or a stream is still being sent.
int VUDA_DCShareSend(const uint8_t *picture, int width, int height, int stride, int format, int nibble);
int VUDA_DCShareSendRawJPEG(const uint8_t *jpeg, int length, int nibble);
// A received VP8 picture decoded, or null (also while media is down).
DecodedFrame *VUDA_DCShareDecode(const uint8_t *picture, int length);
int VUDA_DCShareSetDecodeFromJPEG();
// With SRTP and media up: the share-stop frame; the send result, else 0.
int VUDA_DCShareSendStop(int nibble);
// Name (at most 127 bytes of it), colour 0xRRGGBB, picture of at most 32768 bytes. 0 while
// media is down; -1 while a picture stream is being sent.
int VUDA_DCAvatarSend(const char *name, uint32_t colour, const uint8_t *image, int length);
// While media is up: the remote-control frame; the send result, else 0.
int VUDA_ShareRACSend(int kind, int x, int y);
// For a WebRTC peer while media is up: the video restart request; the send result, else 0.
int VUDA_RequestVideoRestart();
// In a conference only.
int VUDA_MVSTranslate(int on);
int VUDA_MVSSetTranslatorParams(const char *token);

// The audio service's picture pacer: one piece as a binary message (0, or the errno of the
// failure), and the end of a stream for the application.
int DataChannel_PacerSend(const uint8_t *data, int length);
void DataChannel_PostPictureComplete();
