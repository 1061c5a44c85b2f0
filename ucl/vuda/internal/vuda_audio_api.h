// The engine interface's audio calls: 20 ms PCM frames in and out of the audio service, the
// taps that see them, the audio settings and the call's levels.
//
// Frames are 960 signed 16-bit mono samples at 48000 Hz, whatever the call's rate: at a lower
// one they are brought to it and back. The send calls run on the
// application's capture thread, the get calls on its output thread; each keeps the half
// frame of its 10 ms variant to itself.
#pragma once

#include <cstdint>

// One frame of 960 samples; runs on the thread of the send or get call that produced it.
typedef void (*VUDA_AudioTapCB_t)(const int16_t *frame);

// While the call's media flow and the call is not moving to the conference server: encodes
// and sends the frame with the next audio sequence number. Then, sent or not, the outgoing
// tap. Returns 0 (-1 for a null frame).
int VUDA_AudioSendFrame(const int16_t *frame);
// 480-sample halves: the first is kept, the second completes the frame, which goes out as
// with VUDA_AudioSendFrame.
int VUDA_AudioSendFrame2(const int16_t *half);
// Left and right 480-sample halves, paired the same way and sent through the stereo encoder.
int VUDA_AudioSendFrameStereo(const int16_t *left, const int16_t *right);
// The next frame (decoded, recovered, concealed, or silence when nothing arrived), then the
// incoming tap: 0. -1 with the buffer untouched while the audio service does not run.
int VUDA_AudioGetNextFrame(int16_t *frame);
// The next 480-sample half; a frame is decoded on every second call (the incoming tap sees
// it whole). -1 when decoding fails.
int VUDA_AudioGetNextFrame2(int16_t *half);
int VUDA_AudioSetEncodingParameters();
// Null removes a tap; a change applies from the next frame on.
int VUDA_SetAudioTapCallbacks(VUDA_AudioTapCB_t outgoing, VUDA_AudioTapCB_t incoming);
// The rate of the next audio start: one that the codec takes (8000, 12000, 16000, 24000,
// 48000 Hz), or 0 for the default; -1 (nothing stored) for others.
int VUDA_AudioSetSamplingRate(int rate);
// Stereo (call-centre) mode from the next audio start on.
int VUDA_SetCallCenterMode(int mode);
// During a call: the rounded received and sent audio levels and the luma sum of the last
// decoded picture, 0. -1 without a call or for a null pointer.
int VUDA_GetAudioVideoLevels(int *rxLevel, int *txLevel, int *luma);
// While media is up: the local and remote network quality (each the audio and the video
// figure added, 0..10), 0. -1 with nothing written without media or for a null pointer.
int VUDA_GetNetworkQualityIndicator(int *local, int *remote);

// The audio service joins the engine (VUDA_InitMedia): its record, its neighbours (network
// events through the video service, the processor statistics, the bandwidth manager), and the
// receive path's audio targets on the process's media record.
void AudioEngine_Attach();
// Tests and a new media start: the 10 ms halves and the sequence counter start over.
void AudioEngine_ResetFrames();
