// Audio service: the application's 20 ms PCM frames to Opus packets and back.
//
// Sending (capture thread): AU_Encode / AU_EncodeStereo, one packet per frame.
// Receiving (network thread): AU_PostCompressedFrame stores packets in the audio reorder
// buffer; AU_RTPPktReceived is the sign of life of every accepted packet.
// Playback (output thread): AU_GetNextDecodedFrame, one frame per tick, decoded, recovered
// (in-band FEC, deep redundancy where the opus library has it) or concealed as the reorder
// buffer answers, with dead-party detection and the received level.
//
// AU_Start/AU_Stop/AU_Close wait for a frame being encoded, decoded or stored to finish
// before they reset or close what it uses.
#pragma once

#include <cstdint>

#include "vuda/internal/audioreorder.h"

// What the service reports to its neighbours. Null fields: not reported. The video
// service, the bandwidth statistics and the state machine set them when they start.
struct AudioServiceRoutes {
  void (*postNetworkEvent)(int event);  // 384 audio lost, 128 audio back
  void (*postDeadParty)();              // state-machine command VUDA_DEADPARTY
  void (*updateCpuStats)();             // every 500 frames
  // The picture pacer's neighbours: the bandwidth manager starts a stream (its answer is
  // the pacing value) and stops it; a piece goes out as one binary data-channel message
  // (0, or the errno of the failure: EAGAIN retries the piece at the next step); the
  // event callback hears INBAND_PICTURE_COMPLETE.
  int (*dcAllocate)();
  void (*dcRelease)();
  int (*sendDataChannel)(const uint8_t *data, int length);
  void (*postPictureComplete)();
};
void AU_SetRoutes(const AudioServiceRoutes &routes);
// The routes at start-up: the dead-party command goes to the state machine, picture pieces
// to the call's data channel and the end of a picture to the event callback; the others are
// not reported.
AudioServiceRoutes AU_DefaultRoutes();

constexpr int AU_EVENT_AUDIO_LOST = 384;
constexpr int AU_EVENT_AUDIO_BACK = 128;

struct AudioStatistics {
  uint32_t decodedFrames;
  uint32_t framesWithoutAudio;
  uint32_t frameCounter;
  float rxLevel;  // RMS of the 16-bit samples, smoothed
  float txLevel;
};

int AU_Init();
// 0; -1 (settings kept) for a rate the codec does not take (8000, 12000, 16000, 24000, 48000).
int AU_SetupCodec(int sampleRate, int fec, int dredDuration);
int AU_Start();
// -1 when not running.
int AU_Stop();
// As AU_Stop, 0 when not running.
int AU_Close();
int AU_SetDeadPartyThreshold(int seconds);
int AU_SetCallCenterMode(int mode);
int AU_GetCallCenterMode(void);

// One frame (sample rate / 50 samples) into `out` (at most `capacity` bytes); the packet
// length in *outLength. -1 when not running or the frame cannot be encoded.
int AU_Encode(const int16_t *pcm, uint8_t *out, int capacity, int *outLength);
// Left and right frames, interleaved and encoded (at most 962 samples each).
int AU_EncodeStereo(const int16_t *left, const int16_t *right, uint8_t *out, int capacity,
                    int *outLength);
int AU_PostCompressedFrame(const uint8_t *payload, int length, uint16_t seq);
void AU_RTPPktReceived();
// One frame of sample rate / 50 samples. -1 when not running.
int AU_GetNextDecodedFrame(int16_t *pcm);

// Picture stream over the data channel, paced by the encoded audio frames: a run of
// entries [3 bytes of room][32-bit host-order length L][L bytes] ended by L = 0, in the
// caller's buffer, which stays valid (and is written: piece headers) until the stream ends.
// Pieces of at most 2498 bytes behind 3 header bytes ('#', `header`, the letter 'F'/'J' or,
// for an entry's last piece, 'f'/'j'). Returns 0.
int AU_SetDataChannelStream(uint8_t *stream, uint8_t header, int jpeg);
// The bandwidth manager's new pacing value: one piece every `pacing` encoded frames.
void AU_DCPacerUpdate(int pacing);
// The stream being sent, or null.
uint8_t *AU_GetDataChannelStream();

// Statistics and state for the engine's statistics and tests.
AudioStatistics AU_GetStatistics();
int AU_IsRunning();
// Samples per frame of the running codec (sample rate / 50); 0 when not running.
int AU_FrameLength();
