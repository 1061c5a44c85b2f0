// Window data context: call data from the call state machine (engine thread) to the call
// window and its tiles (GUI thread). A datum is a kind and an ordered list of values; it
// crosses threads as one queued signal, and on the GUI thread the receiver hands it to its
// master window first, then to every descendant that implements WindowContextInterface.
//
// Values are read back with QList::value(i): a missing element is an invalid variant, so
// it reads as 0, an empty text, a null point or size.
#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariant>

enum WindowInfoType_t {
  WindowInfoType_SessionState = 0,           // int flags, int 0
  WindowInfoType_ParticipantAdd = 1,         // int index (-2 self view), int kind (1 video)
  WindowInfoType_ParticipantRemove = 2,      // int index, or its decimal text
  WindowInfoType_ParticipantName = 3,        // int index, text
  WindowInfoType_ParticipantAvatar = 4,      // int index
  WindowInfoType_ParticipantSpeaker = 5,     // int index, point, size; (-1,-1) hides
  WindowInfoType_ParticipantMainSpeaker = 6, // the same for the floor participant
  WindowInfoType_PipEnable = 7,              // the same for the self view
  WindowInfoType_PipOnOff = 8,               // int on
  WindowInfoType_ConfParticipant = 9,        // text id, text name, 5 booleans
  WindowInfoType_CallPointerMode = 10,       // int mode, parameter, colour, size
  WindowInfoType_ShareSelection = 11,        // int count, 64-bit list address
  WindowInfoType_SharePointerMode = 12,      // int mode, parameter, colour, scale
  WindowInfoType_AnnotationText = 13,        // text
  WindowInfoType_ShareAnnotationText = 14,   // text
  WindowInfoType_ShareSave = 15,             // int id, text path
  WindowInfoType_ShareRaise = 16,            // int
  WindowInfoType_ShareControlRAC = 17,       // int on
  WindowInfoType_ShareStatusRAC = 18,        // int status
  WindowInfoType_VideoSave = 19,             // int id, text path
  WindowInfoType_RefreshBrowserLock = 20,    // int 0
};
Q_DECLARE_METATYPE(WindowInfoType_t)
Q_DECLARE_TYPEINFO(WindowInfoType_t, Q_MOVABLE_TYPE);

// Implemented by every window class that takes data. Such a class also names the interface
// in its meta-object (Q_INTERFACES), so qt_metacast("WindowContextInterface") finds it.
class WindowContextInterface {
 public:
  virtual ~WindowContextInterface() = default;
  virtual void setDataContext(WindowInfoType_t type, QList<QVariant> values);
};
#define WindowContextInterface_iid "WindowContextInterface"
Q_DECLARE_INTERFACE(WindowContextInterface, WindowContextInterface_iid)

class WindowContextReceiver;

// The sender's side, owned by the call state machine.
class WindowContextEmitter : public QObject {
  Q_OBJECT

 public:
  // Registers WindowInfoType_t and QList<QVariant> so queued connections can copy them.
  WindowContextEmitter();

  // Automatic connection: queued when the receiver lives on another thread.
  void connectReceiver(WindowContextReceiver *receiver);

  void setDataContext(WindowInfoType_t type, long long value);
  void setDataContext(WindowInfoType_t type, int value);
  void setDataContext(WindowInfoType_t type, int a, int b);
  void setDataContext(WindowInfoType_t type, int a, int b, int c, int d);
  void setDataContext(WindowInfoType_t type, int a, void *pointer);
  void setDataContext(WindowInfoType_t type, QString text);
  void setDataContext(WindowInfoType_t type, int a, QString text);
  void setDataContext(WindowInfoType_t type, int a, QPoint position, QSize size);
  void setDataContext(WindowInfoType_t type, QString a, QString b, bool f0, bool f1, bool f2,
                      bool f3, bool f4);
  void setDataContext(WindowInfoType_t type, QList<QVariant> values);

 signals:
  void si_setDataContext(WindowInfoType_t type, QList<QVariant> values);
};

// The receiving side, owned by a window (its master).
class WindowContextReceiver : public QObject {
  Q_OBJECT

 public:
  WindowContextReceiver();
  void registerMasterWindow(QObject *window);
  QObject *masterWindow() const { return master_; }

 public slots:
  void sl_setDataContext(WindowInfoType_t type, QList<QVariant> values);

 private:
  QObject *master_ = nullptr;
};
