// The kinds of call data the window data context carries from the call state machine to
// the call window and its tiles, and the interface every window that takes such data
// implements. The emitter and receiver that move a datum across threads live with the
// call window; this header holds only what the tiles need as well.
#pragma once

#include <QList>
#include <QMetaType>
#include <QVariant>

enum WindowInfoType_t {
  WindowInfoType_SessionState = 0,           // int call flags, int 0
  WindowInfoType_ParticipantAdd = 1,         // int index (-2 self view), int kind (1 video)
  WindowInfoType_ParticipantRemove = 2,      // int index, or the index as decimal text
  WindowInfoType_ParticipantName = 3,        // int index, text
  WindowInfoType_ParticipantAvatar = 4,      // int index
  WindowInfoType_ParticipantSpeaker = 5,     // int index, point, size; (-1, -1) hides
  WindowInfoType_ParticipantMainSpeaker = 6, // the same for the floor participant
  WindowInfoType_PipEnable = 7,              // the same for the self view
  WindowInfoType_PipOnOff = 8,               // int: self view painting on (non-zero) or off
  WindowInfoType_ConfParticipant = 9,
  WindowInfoType_CallPointerMode = 10,
  WindowInfoType_ShareSelection = 11,
  WindowInfoType_SharePointerMode = 12,
  WindowInfoType_AnnotationText = 13,
  WindowInfoType_ShareAnnotationText = 14,
  WindowInfoType_ShareSave = 15,
  WindowInfoType_ShareRaise = 16,
  WindowInfoType_ShareControlRAC = 17,
  WindowInfoType_ShareStatusRAC = 18,
  WindowInfoType_VideoSave = 19,             // int id, text path
  WindowInfoType_RefreshBrowserLock = 20,
};
Q_DECLARE_METATYPE(WindowInfoType_t)

// A window that takes data-context data. Implementing classes also name the interface in
// their meta-object (Q_INTERFACES), so the receiver finds them with qt_metacast.
class WindowContextInterface {
 public:
  virtual ~WindowContextInterface() = default;
  virtual void setDataContext(WindowInfoType_t, QList<QVariant>) {}
};
#define WindowContextInterface_iid "WindowContextInterface"
Q_DECLARE_INTERFACE(WindowContextInterface, WindowContextInterface_iid)
