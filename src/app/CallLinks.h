// What the call state machine and the page's call and settings commands reach outside the
// application core: the user interface (GuiLink) and the engine with the call's media
// (CallMediaLink).
//
// Both are narrow interfaces of our own. The program installs the real ones at start-up
// (the GUI manager fills GuiLink; CallMediaLink forwards to the engine API and the engine
// bridge's wrappers); tests install fakes that record. Calls come from the engine thread
// (and, for the file manager and the window icon, from LuclSM's download thread), so an
// implementation that touches widgets queues the work to the GUI thread.
// Install both before the message engine starts and remove them after it stopped.
#pragma once

#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariant>
#include <cstdint>

class QObject;
class callSM;

// Kinds of call-window data; the numbering is the window side's and never moves.
enum class CallWindowInfo : int {
  SessionState = 0,          // int flags, int 0
  ParticipantAdd = 1,        // int index (-2 self view), int kind (1 video tile)
  ParticipantRemove = 2,     // int index, or its decimal text
  ParticipantName = 3,       // int index, text
  ParticipantAvatar = 4,     // int index
  ParticipantSpeaker = 5,    // int index, point, size; (-1,-1) hides the tile
  ParticipantMainSpeaker = 6,
  PipEnable = 7,             // -2, point, size
  PipOnOff = 8,              // int on
  ConfParticipant = 9,       // text index, text name, talking, webrtc, mute, deaf, own
  CallPointerMode = 10,      // mode, type, colour, size
  ShareSelection = 11,       // int count, 64-bit address of the entries (ownership passes)
  SharePointerMode = 12,     // mode, type, colour, size
  AnnotationText = 13,       // text
  ShareAnnotationText = 14,  // text
  ShareSave = 15,            // int id, text path
  ShareRaise = 16,           // int
  ShareControlRAC = 17,      // int on
  ShareStatusRAC = 18,       // int status
  VideoSave = 19,            // int id, text path
  RefreshBrowserLock = 20,   // int 0
};

class GuiLink {
 public:
  virtual ~GuiLink() = default;

  // Call window life. initWindow builds the window of `call`; the window posts
  // MSG_OXGUI_INIT_WINDOW_OK (its pointer) to machine 1 once built and
  // MSG_OXGUI_CLOSE_WINDOW_OK once destroyed after closeWindow.
  virtual void initWindow(callSM *call) = 0;
  virtual void displayWindow(QObject *window) = 0;
  virtual void hideWindow(QObject *window) = 0;
  virtual void closeWindow(QObject *window) = 0;
  // The call's data reaches the window's receiver, then its share viewer's.
  virtual void connectReceivers(callSM *call, QObject *window) = 0;
  virtual void setDataContext(callSM *call, CallWindowInfo kind, const QList<QVariant> &values) = 0;

  // Geometry of tile `position` (-2 self view, 0 main, 1-4 speakers) for the call's flags;
  // a negative component means no such tile.
  virtual QPoint videoPos(const callSM &call, int position) = 0;
  virtual QSize videoSize(const callSM &call, int position) = 0;
  // The geometry follows the screen that `window` is on.
  virtual void followWindowScreen(QObject *window) = 0;

  // Avatars: index -1 is the own one; `bytes` may be null (no picture), `name` too.
  virtual bool hasOwnAvatar() = 0;
  virtual void buildAvatar(int index, const unsigned char *bytes, int length, const char *name, uint8_t red,
                           uint8_t green, uint8_t blue) = 0;

  // Settings and window commands of the page.
  virtual void displayDummyWindow() = 0;
  virtual void openAudioTest(int withDialog) = 0;
  virtual void closeAudioTest() = 0;
  virtual QPoint callWindowDefaultPosition() = 0;
  virtual int computeWideHeight(int browserHeight) = 0;
  // Shows `path` in the file manager.
  virtual void showInFileManager(const QString &path) = 0;
  // New window icon (heap bytes, ownership passes; null clears it). The old icon is freed
  // on the GUI thread, which is the one drawing with it.
  virtual void replaceWindowIcon(unsigned char *bytes, int length) = 0;
};

// Participant word of the conference-server controls and the recording start record.
class CallMediaLink {
 public:
  virtual ~CallMediaLink() = default;

  // Engine API.
  virtual int callControl(int code, int callIndex, int flags) = 0;
  virtual int confControl(int opcode, int participant) = 0;
  virtual int changeMultiplex(int value, int a, int b) = 0;
  virtual int setMirrorMode(int on) = 0;
  virtual int switchHost(int participant) = 0;
  virtual int startRecording(const char *url, int recordingSpec) = 0;
  virtual int recordingBookmark(const char *name) = 0;
  virtual int avatarSend(const char *name, uint32_t colour, const unsigned char *jpeg, int length) = 0;
  virtual int shareRACSend(int kind, int participant, int value) = 0;

  // Engine bridge wrappers over the call's media records.
  virtual void videoUpdateCallBack(int callId, QObject *window) = 0;
  virtual void setVideoSize(int count, const int *indexes, const int *mainFlags, const uint32_t *widths,
                            const uint32_t *heights) = 0;
  virtual int videoChangeProfile(int profile) = 0;
  virtual int checkAutoPortraitProfile() = 0;
  virtual void pauseSendVideo(int pause) = 0;
  virtual void setVideoNtoN(int flag) = 0;
  virtual void controlFlash(int on) = 0;
  virtual void audioMute(int mute) = 0;
  virtual void startVideoPreview() = 0;
  // Ends the preview; posts CALLSTATUS_ENDED to machine 1 like the end of a call.
  virtual void stopVideoPreview() = 0;
  virtual int shareSendStart(uint64_t window) = 0;
  virtual int isSharingFullScreen() = 0;
  // Takes the heap picture.
  virtual int shareStartFromPic(unsigned char *picture, int length) = 0;
  virtual int shareStopFromPic() = 0;
  virtual int requestRACStartStop(int start) = 0;
  virtual int racParticipantListChange(int participant, int joined) = 0;

  // Media and share modules.
  virtual int localRecordStart(const char *token) = 0;
  virtual void localRecordStop() = 0;
  // Windows (flag 1 also lists screens) whose title matches `pattern`; `entries` null only
  // counts. Entries are kShareWinSize bytes: an 8-byte window number, then the title.
  virtual int shareVisibleWindows(void *entries, const char *pattern, int max, int flag) = 0;
  virtual void shareStartExternalProcess() = 0;
};

// Bytes of one shareable-window entry of the share module.
constexpr int kShareWinSize = 79000;

// The links in force. Without an installed GUI the headless one serves: a call "window"
// that reports itself ready and closed at once and has no tiles, so calls run without a
// display. Without an installed media link the program's serves: the engine API and the
// engine bridge's wrappers. Null restores the default.
GuiLink &CallGui();
CallMediaLink &CallMedia();
void SetCallGui(GuiLink *gui);
void SetCallMedia(CallMediaLink *media);
