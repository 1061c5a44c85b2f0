// Window data context: call data from the call state machine (engine thread) to the call
// window and its tiles (GUI thread); the kinds and the interface are in
// WindowContextInterface.h. A datum is a kind and an ordered list of values; it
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

#include "gui/WindowContextInterface.h"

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
