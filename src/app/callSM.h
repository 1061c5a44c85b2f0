// callSM: the state machine of one call or video preview (machine id 1).
//
// It lives from the moment the page creates or accepts a call, or asks for a preview, until
// the call window of that call is destroyed. It asks the user interface for the window,
// starts and ends the call through the engine, registers the window's frame callbacks once
// the call is active and reports the call's progress to the page as "statuscall" statuses.
// Engine thread only; everyone else posts to it.
//
//   1 INIT --7--> 2 CALL_OUT --9--> 5 ACTIVE
//   1 INIT --1--> 3 CALL_IN --7--> 4 AUTOANSWER --9--> 5 (answered)
//               3 CALL_IN --9--> 5 --7--> answered
//   1 INIT --109--> 10 PREVIEW --9--> 5
//   any --103 ended--> 9 CLOSING --11--> -1 (asked gSM to unregister it)
//
// A window asked for but not yet built when the call ends is waited for in state 9 and
// closed when it arrives, so no window outlives its machine. A finished machine is deleted
// by callSM_DeleteFinished: when the next call machine is created and at shutdown after the
// engine thread stopped, never inside its own handler.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

#include "app/CallLinks.h"
#include "app/CallSession.h"
#include "app/SM.h"

struct msg_Lucl_t;

enum callSMState_t {
  ST_CALLSM_ENDED = -1,
  ST_CALLSM_INIT = 1,
  ST_CALLSM_INIT_CALL_OUT = 2,
  ST_CALLSM_CALL_IN = 3,
  ST_CALLSM_CALL_IN_AUTOANSWER = 4,
  ST_CALLSM_ACTIVE_CALL = 5,
  ST_CALLSM_CLOSING = 9,
  ST_CALLSM_INIT_VIDEOPREVIEW = 10,
};

// Call-start record of MSG_OXGUI_CALL_START (from "controlcall" start).
struct callStart_t {
  char target[128];
  int32_t callId;
  int32_t video;
  int32_t noAudio;
  int32_t callType;
};
static_assert(sizeof(callStart_t) == 144);

// Snapshot request of MSG_OXGUI_SAVE_VIDEO and MSG_OXGUI_SAVE_OXSHARE.
struct callSnapshot_t {
  int32_t target;  // >= 0 page connection, -1 save and show, -3 save only
  char path[256];
  unsigned char unused[20];
};
static_assert(sizeof(callSnapshot_t) == 280);

// Remote-control request of MSG_CONTROL_RAC.
struct callRAC_t {
  char uid[128];
  uint8_t start;
};
static_assert(sizeof(callRAC_t) == 129);

// Picture share of MSG_OXGUI_START_OXSHARE_FROMURL: heap bytes that pass to the machine.
struct callPictureShare_t {
  unsigned char *bytes;
  int32_t length;
  int32_t unused;
};
static_assert(sizeof(callPictureShare_t) == 16);

// Server recording start of MSG_OXGUI_RECORD_START.
struct callRecordStart_t {
  int32_t recordingSpec;
  char url[2048];
};
static_assert(sizeof(callRecordStart_t) == 2052);

class callSM : public QObject, public SM {
 public:
  // Registers itself as machine 1 and resets the per-call settings.
  explicit callSM(int state);
  ~callSM() override;

  int message(int message, void *payload) override;

  void updateSessionState();
  void updateConfcallState();

  uint32_t sessionFlags;
  int32_t participantCount;
  QObject *callWindowObject;
  int32_t muted;
  int32_t videoRequested;
  int32_t dataChannelReported;
  int32_t videoCount;
  int32_t ownIndex;
  int32_t floorList[kConfFloorSize];
  int32_t lockedSpeaker;
  ConfParticipant *participants[kConfMaxParticipants];
  QString remoteName;
  int32_t callId;
  uint8_t conference;
  uint8_t incoming;
  uint8_t preview;
  char sipCallId[256];
  uint8_t racPending;
  // A window was asked for and has not arrived yet.
  uint8_t windowRequested;
  // The window arrived after the call ended and is being closed.
  uint8_t closeOnArrival;
  // The end of the preview was asked for (once is enough).
  uint8_t previewStopping;

 private:
  bool anyStateBefore(int message, void *payload);
  bool stateMessage(int message, void *payload);
  bool activeMessage(int message, void *payload);
  void anyStateAfter(int message, void *payload);

  void askWindow();
  void windowReady(void *payload);
  void startOrAnswer(const callStart_t *start);
  void endOfCall(const void *payload);
  void callStatus(const void *payload);
  void mediaEvent(int message, int value);
  void conferenceEvent(const ConferenceEvent *event);
  void participantList(const ConferenceEvent *event);
  void participantChange(const ConferenceEvent *event);
  void conferenceControl(int message, const void *payload);
  void finish();

  void push(CallWindowInfo kind, const QList<QVariant> &values);
  void sendStatus(int node, int value, int detail = 0, const char *text = nullptr, int pid = -1);
  // A "statuscall" status about this call: all zero but for its node and value.
  void newStatus(msg_Lucl_t &rec, int node, int value = 0) const;
  // Hands a status to LuclSM; false when it was not queued (what it points to is still ours).
  static bool postStatus(msg_Lucl_t &rec);
  void applyMute();
  bool ownHasVideo() const;
  bool otherHasVideo() const;
};

// Deletes the machine that finished (state -1), if any. Engine thread, outside any handler
// of that machine; or any thread once the engine thread stopped.
void callSM_DeleteFinished();
// Creates a call machine in `state` (it registers itself as machine 1), after deleting a
// finished one. LuclSM's service for incoming calls and previews.
SM *callSM_Create(int state);

// Path of a snapshot request cleaned for the window, in place: '"' '*' ':' '<' '>' '?' '|'
// become '_', '\' becomes '/', leading '/' are skipped. Null when the path would leave the
// Pictures folder (a "." or ".." step).
const char *callSM_CleanPath(char *path);
