// LuclSM: the state machine (id 2) that carries out the page's commands and turns the
// system's events into statuses for the page.
//
// It runs only on the message engine's thread. Commands arrive as MSG_LUCL_GETCMD records
// from the channel's reader thread, statuses as MSG_LUCL_SENDSTATUS records from every part
// that reports to the page; the connection life events come from gSM and ConnectSM. It
// answers the page only through websocketSendStatus.
//
//   ST_LUCL_INIT --0--> ST_LUCL_DISABLED --99--> ST_LUCL_NOTCONNECTED --connect-->
//   ST_LUCL_CONNECTED <--87/91/96 / 83,97,98--> ST_LUCL_ACTIVE;  any --10--> ended (-1)
#pragma once

#include <QHash>
#include <QObject>
#include <QPoint>
#include <QString>
#include <cstdint>
#include <deque>
#include <string>

#include "app/SM.h"
#include "control/LuclBlob.h"
#include "control/LuclRecord.h"
#include "control/LuclSMCall.h"

enum luclState_t {
  ST_LUCL_ENDED = -1,  // asked gSM to remove it
  ST_LUCL_INIT = 0,
  ST_LUCL_DISABLED = 1,
  ST_LUCL_NOTCONNECTED = 2,
  ST_LUCL_CONNECTED = 3,
  ST_LUCL_ACTIVE = 4,
};

// The client's own version, compared with the page's plugin version.
constexpr const char kLuclClientVersion[] = "9.6.4436";
// Error codes of the "error" status.
constexpr int kLuclErrorConnectWhileActive = 1;
constexpr int kLuclErrorNotConnected = 4;
constexpr int kLuclErrorRefused = 5;
constexpr int kLuclErrorConnecting = 6;
constexpr int kLuclErrorConnectionLost = 7;
constexpr int kLuclCodeInvalidToken = 29;
// The media text put on the clipboard is cut to this many bytes.
constexpr int kLuclMediaTextMax = 131072;

// Operations of other modules that LuclSM calls. Start-up fills them in before gSM creates
// LuclSM; an operation left null is skipped (tests leave out what they do not watch).
struct LuclSM_Services {
  std::string picturesFolder;  // the user's first Pictures location, without the final "/"
  std::string confFolder;      // the resources' Conf folder (media log files), with the final "/"
  void (*loadAnnotationResources)(const unsigned char *bytes, int length) = nullptr;
  // Keeps the page's annotation scene for the call window (bytes only read during the call).
  void (*storeAnnotationScene)(const unsigned char *bytes, int length) = nullptr;
  int (*loadVBPicture)(const unsigned char *bytes, int length) = nullptr;
  // Video effects: background mode 0-4, or -1 to re-apply the one in force with new levels.
  int (*setVBMode)(int mode) = nullptr;
  // index -1 = own avatar; name may be null.
  void (*buildAvatar)(int index, const unsigned char *bytes, int length, const char *name, uint8_t red,
                      uint8_t green, uint8_t blue) = nullptr;
  void (*openFinder)(const char *path) = nullptr;
  // Creates the call state machine (which registers itself as machine 1) in `state`; without
  // it the incoming-call message goes to whichever machine holds id 1.
  SM *(*createCallSM)(int state) = nullptr;
  // Owner of the slot sl_Oxgui_SetCallwindowDefaultPosition(QPoint); null: not connected.
  QObject *guiManager = nullptr;
  // Clears the media debug packet counters ("set" testmode 0).
  void (*resetDebugPacketCount)() = nullptr;
  // Fetches a picture with `header` as extra header line (may be empty): 0 and malloc'ed
  // bytes, or non-zero. Runs on LuclSM's download thread, never on the engine thread.
  int (*fetch)(const LuclUrl &url, const char *header, unsigned char **data, unsigned *size) = nullptr;
  // Ends the fetch in progress at once and refuses later ones: the program is closing and
  // a server that never answers must not hold the close.
  void (*cancelFetches)() = nullptr;
  // The camera picture's crop for the call ("controlcall" collimator).
  void (*setVideoCollimator)(float area, float ratio) = nullptr;
  // Devices: the lists stay their owners'; an index is -1 when nothing is selected.
  int (*getPlaybackDevices)(OxMediaAudio_Devices_t **list, int *index) = nullptr;
  int (*getCaptureDevices)(OxMediaAudio_Devices_t **list, int *index) = nullptr;
  int (*getCameras)(OxMediaVideo_Devices_t **list, int *index) = nullptr;
  int (*setAudioDevices)(const char *playback, const char *capture) = nullptr;
  int (*setCamera)(const char *uniqueId) = nullptr;
  int (*writePreferences)() = nullptr;
  // The running share capture takes the frame rate in force ("screenshareparams").
  int (*shareUpdateFps)() = nullptr;
  // The browser window whose title matches `pattern` (0: none), and the call window's
  // offsets in it for the page height h: 1 when they changed ("setlockonwindow").
  uint64_t (*getBrowserHandle)(const char *pattern) = nullptr;
  int (*computeBrowserOffsets)(int height) = nullptr;
  // Answers the page's "get" processwindowtitle with its own status.
  void (*getExternalProcessTitle)() = nullptr;
};
void LuclSM_SetServices(const LuclSM_Services &services);
const LuclSM_Services &LuclSM_GetServices();

// Incoming-call record of MSG_GSM_CALL_IN.
struct luclCallIn_t {
  char remote[128];
  int32_t callId;
  unsigned char reserved[260];
  char displayname[128];
};
static_assert(sizeof(luclCallIn_t) == 520);

class LuclSM : public QObject, public SM {
  Q_OBJECT

 public:
  // Registers as machine 2 and runs its first transition at once (starts the channel).
  explicit LuclSM(int state);
  ~LuclSM() override;

  // Returns 0. For 100 and 101 the payload is a msg_Lucl_t, for 102 a msg_SaveDataToJS_t.
  int message(int message, void *payload) override;

  // Compresses the memory dump and sends it to `uniqId` as a blob of kind 3 (first part).
  void startcoredumpjs(int uniqId);

  // The page connection that sent the accepted "connect"; -1 when none.
  int _ConnectedUniqId;
  // Display name of the last "createcall" that the engine accepted.
  QString callDisplayName;
  // Call kind of the last relayed "createdcall".
  int callKind;
  // A "createcall" the engine took whose call has not been reported yet.
  bool outgoingAsked = false;
  // The call machine that the awaited "createcall" made; null when it made none.
  SM *askedMachine = nullptr;
  // Id of the call the page was told of with "createdcall", until it ends; -1 without one.
  int pageCallId = -1;
  // The call machine whose end the page was told of ("terminated"): it still closes its
  // window before it goes. A "createcall" that comes meanwhile waits for it to go.
  SM *endingMachine = nullptr;
  bool createCallWaiting = false;
  msg_Lucl_t waitingCreateCall{};
  // Runs the "createcall" that waited for the ended call's machine (gSM calls it once that
  // machine is unregistered).
  void callMachineGone();
  QHash<QString, msg_PictureSave_t *> blobTable;
  // Ids of the blobs to the page that wait for their later parts, oldest first.
  std::deque<QString> blobsToPage;
  // 1 when the last accepted registration token was not of the internal user type.
  int externalUser;

 signals:
  void si_setCallwindowDefaultPosition(QPoint position);

 private:
  // One handler per state; false when the state does not handle the message.
  bool OnInit(int message);
  bool OnDisabled(int message);
  bool OnNotActive(int message, void *payload);  // ST_LUCL_NOTCONNECTED and ST_LUCL_CONNECTED
  bool OnActive(int message, void *payload);
  void CommandNotActive(msg_Lucl_t *cmd);
  void CommandActive(msg_Lucl_t *cmd);

  void Connect(msg_Lucl_t *cmd);
  void RegisterUserJWT(msg_Lucl_t *cmd);
  void RelayActive(msg_Lucl_t *status);
  void RelayCreatedCall(msg_Lucl_t *status);
  void RelayStatusCall(msg_Lucl_t *status);
  void SendAudioStatus();
  void Undefined(int message);

  // Diagnostic commands (11 to 15, 17).
  void Diagnostic(msg_Lucl_t *cmd);
  void CoredumpMedia();

  // Blobs.
  void BlobFromPage(msg_Lucl_t *cmd);
  void BlobComplete(msg_PictureSave_t *blob, int commandUniqId);
  void SaveDataToJS(void *payload);
  void StartBlobToPage(msg_PictureSave_t *blob, int firstPartUniqId);
  void GetBlobPart(msg_Lucl_t *cmd);
  void SendBlobPart(msg_PictureSave_t *blob, int part, int uniqId);
  void SaveCompleteNotice(int subtype);

  // Call commands (22, 24, 27, 93; LuclSMCall.cpp), settings and window commands (4, 20, 73,
  // ...; LuclSettings.cpp) and service commands (16, 28, ...; LuclService.cpp).
  void CallCommand(msg_Lucl_t *cmd);
  void CreateCall(msg_Lucl_t *cmd);
  void ControlCall(msg_Lucl_t *cmd);
  void ConferenceCommand(const lucl_ControlCall_t &c);
  void Download(msg_Lucl_t *cmd);
  void Peripherals(int uniqId);
  void ScreenShareParams(msg_Lucl_t *cmd);
  void SetLockOnWindow(msg_Lucl_t *cmd);
  void SetPeripherals(msg_Lucl_t *cmd);
  void SetIcon(msg_Lucl_t *cmd);
  void CallWindowPosition(msg_Lucl_t *cmd);
  void SettingsCommand(msg_Lucl_t *cmd);
  void ServiceCommand(msg_Lucl_t *cmd);
  // "set" and "get" of attributes (LuclSettings.cpp).
  void SetAttribute(msg_Lucl_t *cmd);
  void GetAttribute(msg_Lucl_t *cmd);
};

// Voice processing of the audio engine from the page's text: "auto" or empty 0, "off" 1,
// "on" 2, a decimal 0 to 2 as is, anything else 0. Read when the audio starts.
void LuclSM_SetAudioVoiceProcessingMode(const char *text);

// Helpers shared by LuclSM's parts.
// Sends an "error" status with `code` to `uniqId`.
void LuclSM_SendError(int code, int uniqId);
// Frees the heap blocks a command or status carries when it is not handed on.
void LuclSM_ReleaseCommand(msg_Lucl_t *cmd);
// The call machine has been unregistered: a "createcall" that waited for it runs now.
// Only on the message engine's thread.
void LuclSM_CallMachineGone();
void LuclSM_ReleaseStatus(msg_Lucl_t *status);
// Saves a "name|base64" text below `picturesFolder`; the full path of the written file, or
// an empty text when nothing was written. `refused` (when given) tells whether the name was
// refused for leading outside the folder.
std::string LuclSM_SaveFromBlob(const char *text, const std::string &picturesFolder, bool *refused = nullptr);
// gzip (one deflate call, 512 KiB output at most) of `length` bytes; false with the zlib
// result and message when it did not fit or failed. `what` names the command in the log.
bool LuclSM_Gzip(const char *what, const unsigned char *in, size_t length, std::string &out);
