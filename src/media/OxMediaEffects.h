// Bridge to the video-effects kit: background blur, replacement by a picture, denoise (with
// or without the face) and the picture effects (beautification, colour correction, smart
// zoom) applied in place to the send pass's NV12 picture.
//
// The kit is loaded on the first mode change or background picture and kept for the life
// of the process, with one frame factory and one pipeline; every call into it after the
// load holds one lock. Levels come from GlobalParams.effectLevels.
#pragma once

#include <cstdint>

struct OxMediaVideoParams_t;

// 0, or -1 when the kit cannot be loaded.
int OxMediaVideo_LoadTSVB();
// Background mode 0 none, 1 blur, 2 replacement, 3 denoise, 4 denoise with face, -1 the
// one in force; then the levels. 0, or -1 (no kit, mode out of range, an effect refused).
int OxMediaVideo_SetVBMode(int mode);
// Makes a JPEG the replacement background. 0 or -1.
int OxMediaVideo_LoadVBPicture(const unsigned char *jpeg, int length);
// Runs the block's NV12 work picture (sendWidth x sendHeight) through the kit in place.
// 0 when processed, -1 when nothing was done.
int OxMediaVideo_ProcessVB(OxMediaVideoParams_t *block);
// True while pictures go through the kit (a background mode or a picture effect is on):
// the send pass must then produce the NV12 form.
bool OxMediaVideo_EffectsOn();

// Largest decoded background picture (planar, as the JPEG decoder lays it out).
constexpr unsigned OXMEDIA_VB_DECODE_BYTES = 1382400;

// Tests: the background mode in force.
int OxMediaVideo_GetVBModeForTest();
