// The engine bridge: the application's side of the engine API. ConnectSM initialises and
// closes the engine through it; the engine's three callback threads report through
// EventCB, CallCB and RPDCCB, which only log, copy what they keep and post messages.
#pragma once

#include <cstdint>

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

// Media callback of the screen share (engine threads): share start and stop, the peer's
// share capabilities, the sharer's participant index, remote-control input.
int ShareCB(int code, int parameter);

// The share module as the share callback drives it. An entry left null is skipped (a stop
// then counts as done at once); the share module fills the table when it is linked in.
struct BridgeShareOps {
  int (*startShare)(int handle, int direction);
  int (*stopShare)(int handle);  // 2: the stop of a shown data-channel picture is reported later
  int (*incomingRACcmd)(int handle, int kind, int sender, int x, int y);
  int (*getSharerParams)(int handle, void **params);
  // The call's record (created with the call, stopped and closed when it ends) and the
  // pictures that arrive on the data channel.
  int (*initShare)();
  int (*closeShare)(int handle);
  int (*startFromDC)(int handle, const uint8_t *frame, int length);
  int (*startFromPicture)(int handle, const uint8_t *jpeg, int length, int own);
  // Participants of the call, for who may annotate a share.
  void (*setCallParticipants)(int count);
};
// The share module's own table (installed at start-up by the media modules' set-up).
const BridgeShareOps &Bridge_OxShareOps();
void Bridge_SetShareOps(const BridgeShareOps *ops);
// The call's share session (15 when none), and the one share that runs.
extern int ShareHandle;
extern uint8_t ShareOngoing;
extern int32_t ShareDirection;  // 1 this side sends, 0 it receives
extern int32_t SharerPid;       // participant index of the sharer, -1 none
