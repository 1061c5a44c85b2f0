// Audio devices and the audio engine.
//
// Devices: two lists (playback, capture) built from the audio backend's hardware, one
// chosen device of each kind (the page's choice while its device is listed, else the
// system's default), and a new enumeration 1 s after the last of a burst of device-list
// notices.
//
// Engine: 20 ms frames of 16-bit mono PCM at 48000 Hz between the chosen devices and the
// real-time engine. The capture block mixes the device's samples down to mono, converts
// them to 16 bits, resamples them to 48000 Hz and hands every 960-sample frame to the
// engine; the render block asks the engine for the next frame and resamples it to the
// playback device's rate. The graph is rebuilt half a second after a configuration change
// stopped it, and moved to other devices when the selection changes while audio is open.
//
// Threads: Init/Close on their caller's thread (the engine's state-machine thread for a
// call, the GUI thread for the audio test); enumerations, debounce, throttled restarts and
// selection changes on the module's serial queue thread ("OxMediaAudioQ"); the blocks on
// the backend's real-time threads. Restarts stop the graph before they touch what the
// blocks use.
#pragma once

#include <cstdint>

#include "control/LuclDeviceLists.h"
#include "media/OxMedia.h"

// ---- devices -------------------------------------------------------------------------------

extern OxMediaAudio_Devices_t OxMediaAudio_PlayDevices;
extern OxMediaAudio_Devices_t OxMediaAudio_CapDevices;
// The chosen devices: descriptions (empty = none) and ids (-1 = the system's own choice).
extern char SelectedPlayDeviceDesc[256];
extern char SelectedCapDeviceDesc[256];
extern int SelectedPlayDeviceID;
extern int SelectedCapDeviceID;

// 0, or -1 when the enumeration lock cannot be set up. Installs the device-list listener.
int OxMediaAudio_InitAudioDetection();
// 1 when a list changed, 0 when none did, -1 when the device list cannot be read.
int OxMediaAudio_TestAudioDevices();
void OxMediaAudio_AudioDeviceSelect();
// 0; -1 when either pointer is null. `index`: the chosen entry, or -1.
int OxMediaAudio_GetPlaybackDevices(OxMediaAudio_Devices_t **list, int *index);
int OxMediaAudio_GetCaptureDevices(OxMediaAudio_Devices_t **list, int *index);
// The page's choice (null = none). Returns 0.
int OxMediaAudio_SetDevice(const char *playback, const char *capture);
// What a device-list notice runs: one enumeration 1 s after the last notice of a burst.
void OxMedia_TestAudioDeviceDebounce();

// ---- engine --------------------------------------------------------------------------------

// Where frames go and come from: the real-time engine's audio calls, registered by the
// engine bridge. sendFrame takes one 960-sample frame; getNextFrame fills one and returns 0,
// or non-zero (frame untouched) when the engine's audio is not running. Null fields: frames
// are dropped / silence is played.
struct OxMediaAudio_EngineRoutes {
  int (*sendFrame)(int16_t *frame);
  int (*getNextFrame)(int16_t *frame);
};
void OxMediaAudio_SetEngineRoutes(const OxMediaAudio_EngineRoutes &routes);

// 0; -1 for a null record.
int OxMediaAudio_Init(OxMediaAudioParams_t *params);
int OxMediaAudio_Close(OxMediaAudioParams_t *params);
int OxMediaAudio_Reset(OxMediaAudioParams_t *params);
int OxMediaAudio_DummyInit(OxMediaAudioParams_t *params);
// 0, or -1 when a restart runs already.
int OxMediaAudio_Restart();
int OxMediaAudio_FullRestart();
// One OxMediaAudio_Restart half a second later, unless one is pending already.
void OxMedia_RestartAudioThrottle();
