// The engine bridge: the application's side of the engine API. ConnectSM initialises and
// closes the engine through it; the engine's three callback threads report through
// EventCB, CallCB and RPDCCB, which only log, copy what they keep and post messages.
#pragma once

// Engine initialisation with the application's callbacks; 0 or the engine's refusal.
int vuda_init();
// Fresh connection record for the engine (registration token, start-up details).
int vuda_initconnection();
// Closes the engine's media, then the engine.
int vuda_close();

// The call's audio record: reset when a call is created, opened and closed by AudioCB.
struct OxMediaAudioParams_t;
extern OxMediaAudioParams_t CallAudioParams;

// Callbacks (engine threads). Data blocks belong to the engine and are read only within
// the lengths given with them.
int EventCB(int code, int first, int second, void *data);
int CallCB(int code, int callIndex, int value, void *data);
int RPDCCB(int code, int first, int second, int third, char *text, int length, void *data);

// Media callback (the engine's state-machine thread): frame length, rate, open, close of
// the call's audio. Returns 0.
int AudioCB(int code, int param);
// The audio engine's frames go to the engine's audio calls and come from them (vuda_init).
void vuda_SetAudioRoutes();
// The capture path sends silence while `mute` is non-zero.
void vuda_AudioMute(int mute);

// The remote-avatar record posted to callSM: name cut to 127 characters, then the index.
struct RemoteAvatar_t {
  char name[128];
  unsigned char index;
};
static_assert(sizeof(RemoteAvatar_t) == 129);
