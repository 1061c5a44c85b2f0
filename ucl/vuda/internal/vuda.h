// The engine API: one flat interface, callable from any application thread. The engine
// serves one connection and at most one call and keeps its state in static records, so no
// function takes a handle. Functions return 0 on success and -1 on failure unless noted.
#pragma once

#include <cstdint>

// Application callbacks.
// Event and Call: (code, value 1, value 2, data). The data block belongs to the engine and
// is freed as soon as the callback returns: copy what you keep.
typedef int (*VUDA_EventCB_t)(int code, int value1, int value2, void *data);
// RPDC: (code, value, status, parameter, text, data length, data); text and data are freed
// when the callback returns.
typedef int (*VUDA_RPDCCB_t)(int code, int value, int status, int param, char *text, int len,
                             void *data);
// Audio, video and share: (code, parameter), called directly on the engine thread that
// produces the event.
typedef int (*VUDA_MediaCB_t)(int code, int param);
// Called with 1 when an engine thread starts and 0 when it ends (may be NULL).
typedef void (*VUDA_AttachCB_t)(int attach);
// Server-list fetch: mode 1 = give the list held, -1 = drop it and fetch again. Returns 0
// with a heap copy of the XML text in *text (the engine frees it), or a negative value.
typedef int (*VUDA_GetHAPCB_t)(char **text, int mode);

struct VudaCBContext;

constexpr uint32_t VUDA_VERSION = 0x6FCEA33;

// Starts the Event, Call and RPDC callback threads. -1 when already initialised.
int VUDA_Init(VUDA_AttachCB_t eventAttach, VUDA_EventCB_t eventCB, VUDA_AttachCB_t callAttach,
              VUDA_EventCB_t callCB, VUDA_AttachCB_t rpdcAttach, VUDA_RPDCCB_t rpdcCB,
              VUDA_GetHAPCB_t getHAP);
// Stores the media callbacks and starts the engine's media side and state-machine thread.
// -1 when already initialised.
int VUDA_InitMedia(VUDA_MediaCB_t audioCB, VUDA_MediaCB_t videoCB, VUDA_MediaCB_t shareCB,
                   VUDA_AttachCB_t smAttach);
// Stops the media side. -1 without VUDA_InitMedia.
int VUDA_CloseMedia();
// Stops the state-machine thread, then the callback threads. -1 without VUDA_Init.
int VUDA_Destroy();

VudaCBContext *VUDA_GetEventCB();
VudaCBContext *VUDA_GetCallCB();
VudaCBContext *VUDA_GetRPDCCB();
VUDA_MediaCB_t VUDA_GetAudioCB();
VUDA_MediaCB_t VUDA_GetVideoCB();
VUDA_MediaCB_t VUDA_GetShareCB();
VUDA_AttachCB_t VUDA_GetInitMediaCB();
uint32_t VUDA_GetVersion();

// ---- service commands: meeting points, roster, presence, state, messages, agent queue,
// emergency contacts, chat (vuda_service_api.cpp). Answers come through the Event callback
// (MP_CONFIG, MP_CONTROL, MP_LIST) and the RPDC callback (the others). Each returns 0 (also
// when the connection is down and nothing was sent), or -1 for arguments that cannot be sent
// or a failed write, which is also reported as a network error so the engine reconnects.
int VUDA_MeetingPointGet(const char *id);
int VUDA_MeetingPointConfigure(const char *id, int a, int b);
// Action 32 turns broadcast mode on and sends action 0; 0 and 16 turn it off; 18 keeps the id
// as the one-to-one meeting id.
int VUDA_MeetingPointControl(const char *id, int action, const char *text);
int VUDA_RosterAdd(int count, const char *const *ids);
int VUDA_RosterRemove(int count, const char *const *ids);
int VUDA_RosterClear();
int VUDA_PresenceSet(int presence);
int VUDA_PresenceGet(int count, const char *const *ids);
int VUDA_PresenceWholeRoster();
int VUDA_StateSet(const char *text);
int VUDA_StateGet(const char *id);
// Data of 1 to 4096 bytes.
int VUDA_SendDCMessageMulti(int count, const char *const *ids, int code, const void *data, int size);
int VUDA_SendDCMessageMPI(const char *mpi, int code, const void *data, int size);
int VUDA_SendDCAck(const char *id, int code, int byte);
int VUDA_ACDSetPresence(uint64_t presence);
int VUDA_ACDSetPriority(int priority);
// mode 0 (one user) makes the request pending until cancelled; mode 1 asks for the list.
int VUDA_ACDGetUser(uint64_t first, uint64_t second, int mode);
int VUDA_ACDGetWaitingList();
int VUDA_ACDCancelWait();
int VUDA_ACDAccept(const char *id);
int VUDA_ACDDecline(const char *id);
int VUDA_EmergencyContact(const char *text, int kind);
int VUDA_Chat_GetAllMyChatRooms();
int VUDA_Chat_GetChatRoomForMID(const char *id);
int VUDA_Chat_GetChatRooms(const char *const *ids, int count);
int VUDA_Chat_SendChat(const char *room, const void *data, int size);
int VUDA_Chat_UpdateTS(const char *room, uint32_t stamp);
int VUDA_Chat_UpdateMetadata(const char *room, const void *data, int size);
int VUDA_Chat_GetHistory(const char *room, int first, int second);
// ---- session and calls ----
// VUDA_RegisterJWT, VUDA_ResetConnectionLogs and VUDA_RegisterForTest: sm_identity.h.

// Orderly disconnection (close command, no reconnection) / abrupt one (TCP dropped, the
// next not-connected tick warm-boots). Both post to the state-machine thread.
int VUDA_Disconnect();
int VUDA_BrutalDisconnect();
// Connected: starts a ping check whose outcome comes as STATUS_CONNECTION_OK or
// STATUS_CONNECTION_NOK (at once when the ping cannot be written); returns 0. Not connected:
// -1; when a registration ran before and the engine has stopped retrying, a new one starts
// (still -1: the check itself could not be made).
int VUDA_checkCloudConnection();
int VUDA_ForceNetworkError();
// Keep-alive budget during calls: ms / 250 pings; 0 (under 250 ms) turns them off. A reload
// of 1 and a negative time-out give 2, the shortest budget that works.
int VUDA_SetCallTimeoutMs(int ms);
// Simulated loss on sent audio: loss %, burst %, burst minimum and maximum (packets), each
// 0..100 with minimum <= maximum; -1 (settings kept) otherwise. All 0 switches it off.
int VUDA_SetAudioPktLossParams(int loss, int burst, int burstMin, int burstMax);
int VUDA_SetWarmbootTimeout(int value);
int VUDA_setCapabilities(int bits);
int VUDA_SetDisplayName(const char *name);
int VUDA_SwapFathers();
// Size below 27: -1; else the 26-character session id and NUL.
int VUDA_GetSID(char *buf, int size);
int VUDA_GetUID(char *buf, int size);

// Signalling connection settings, applied at the next connection: proxy host and port (a
// null host removes the proxy; -1 when it does not resolve or a connection is up), the port
// every server is tested on first (0 none), TLS (1) or plain (0) framing.
int VUDA_SetProxy(const char *host, int port);
int VUDA_SetAlternatePort(int port);
int VUDA_SetSSLMode(int mode);

// The last server selection: round trip (microseconds), how media travel ("udp" or "tcp")
// and the selected server's host name.
struct VudaStats {
  int rttUs;
  char mode[8];
  char host[256];
};
int VUDA_GetStats(VudaStats *stats);

// Call types CALLTYPE_* (vuda_codes.h) and the target.
int VUDA_CallCreate(int type, const char *id);
// Call control codes 0x4100 ... (see vuda_session_api.cpp).
int VUDA_CallControl(int code, int b, int c);

// ---- conference server (vuda_session_api.cpp) ----
// Each sends one conference-server packet with the call's next conference sequence number.
// -1 when no pending slot is free or the write failed (both also reported as a network
// error so the engine reconnects), or when a text does not fit a packet (254 bytes of
// payload; nothing sent, no network error).
// Recording start: only the conference host, with recording allowed by the token. A "jwt://"
// url goes as three data-channel texts instead.
int VUDA_StartRecording(const char *url, int mode);
int VUDA_RecordingBookmark(const char *name);
// A conference control opcode with one value byte (-1: no value byte).
int VUDA_ConfControl(int opcode, int value);
// Multiplex description: flags and two layer bytes. Refused (-1) when both bits of 0x03 or of 0x0C
// are set, or when 0x30 has a bit set and either both are set or layer2 is below layer1.
int VUDA_ChangeMultiplex(int flags, int layer1, int layer2);
int VUDA_SetMirrorMode(int mode);
int VUDA_SwitchHost(int participant);

void VUDA_LogInCoredump(const char *text);

// ---- settings (vuda_settings_api.cpp); each returns 0 ----
// Core-platform number (also given by the token; sent in server probes).
int VUDA_setCorePlatform(int corePlatform);
// Fast mode: reconnect to the last selected server without a new selection. Reset also
// forgets that server.
int VUDA_setFastMode(int on);
int VUDA_resetFastMode();
int VUDA_SetLogLevel(int level);
int VUDA_GetLogLevel();
int VUDA_SetGetLocalIPCB(void *unused);  // does nothing
// JPEG encoder for pictures sent on the data channel: (picture, width, height, stride,
// output) -> encoded size, or 0 / negative when refused.
typedef int (*VUDA_JPEGEncodeCB_t)(const uint8_t *picture, int width, int height, int stride, uint8_t *out);
int VUDA_SetJPEGEncodeCB(VUDA_JPEGEncodeCB_t encode);
// Shown in the version banner of the next VUDA_Init: major << 24 | minor << 16 | build.
int VUDA_setVersionOverride(int major, int minor, int build);
// Detail texts of the media-log header, 128 characters each (NULL: empty).
int VUDA_setStartupDetails(const char *os, const char *model, const char *version);
int VUDA_setJSDetails(const char *first, const char *second);
int VUDA_setPeripheralDetails(const char *capture, const char *playback, const char *camera);
int VUDA_setNetworkDetails(const char *first, const char *second);
int VUDA_setMyLanguage(const char *language);  // 15 characters
int VUDA_SetHAPOverride(const char *text);     // 384 characters
int VUDA_SetBundleID(const char *text);        // 384 characters
// Local host candidates / the own relay: 0 disables them.
int VUDA_EnableLocalICE(int on);
int VUDA_EnableROREZAVU(int on);
int VUDA_SetDeadPartyTimeout(int seconds);
