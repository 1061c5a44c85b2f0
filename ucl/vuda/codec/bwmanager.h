// Bandwidth manager: shares the video bandwidth between the video encoder, a picture
// streamed over the data channel and the screen share. It tells the video service how much
// to set aside and paces the data-channel picture stream (one piece every `pacing` audio
// frames).
//
// Called without a lock from the audio thread (data-channel stream), the share send thread
// and the video threads: every value is an atomic word.
#pragma once

// Pacing values: 0 = no data-channel stream; otherwise a piece every 1..5 audio frames.
constexpr int BWMGR_PACING_MAX = 5;

// Told the new pacing value when the video bandwidth changes it.
typedef void (*BWMGR_PacingCB_t)(int pacing);
// Where the reservation goes (the video service's bandwidth allocation); null: nowhere.
typedef void (*BWMGR_AllocateFn_t)(int bps);
void BWMGR_SetAllocator(BWMGR_AllocateFn_t allocate);

// Zeroes the video bandwidth, the pacing value and the share request.
void BWMGR_Init(void);
// Starts (on = 1) or stops a data-channel stream; returns the pacing value.
int BWMGR_DCAllocate(int on, BWMGR_PacingCB_t callback);
// Reserves bandwidth for the share (bit/s, 0 = stop).
void BWMGR_ShareAllocate(int bps);
// Records the encoder's current bandwidth (bit/s, 0 = unknown) and re-shares it.
void BWMGR_SetCurrentVideoBW(int bps);

// The current values (tests and diagnostics).
int BWMGR_GetPacing(void);
int BWMGR_GetCurrentVideoBW(void);
