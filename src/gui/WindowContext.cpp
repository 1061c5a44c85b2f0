/*
 * Carries call data to the windows in one signal shape. Each setDataContext overload packs its
 * arguments, in parameter order, into a list of variants and emits si_setDataContext;
 * sl_setDataContext then hands the kind and the list to the master window and its descendants. Two
 * calls must come first: connectReceiver, since a signal without a connection reaches nobody, and
 * registerMasterWindow, since a receiver without a master logs the kind and drops the datum.
 */
#include "gui/WindowContext.h"

#include <QPointer>

#include "app/LogStore.h"

WindowContextEmitter::WindowContextEmitter() : QObject(nullptr) {
  qRegisterMetaType<WindowInfoType_t>("WindowInfoType_t");
  qRegisterMetaType<QList<QVariant>>("QList<QVariant>");
}

void WindowContextEmitter::connectReceiver(WindowContextReceiver *receiver) {
  if (receiver == nullptr) return;
  // Each call adds another connection, so connecting the same receiver twice would deliver each
  // datum twice.
  connect(this, &WindowContextEmitter::si_setDataContext, receiver,
          &WindowContextReceiver::sl_setDataContext, Qt::AutoConnection);
}

void WindowContextEmitter::setDataContext(WindowInfoType_t type, long long value) {
  emit si_setDataContext(type, QList<QVariant>{QVariant(qlonglong(value))});
}
void WindowContextEmitter::setDataContext(WindowInfoType_t type, int value) {
  emit si_setDataContext(type, QList<QVariant>{value});
}
void WindowContextEmitter::setDataContext(WindowInfoType_t type, int a, int b) {
  emit si_setDataContext(type, QList<QVariant>{a, b});
}
void WindowContextEmitter::setDataContext(WindowInfoType_t type, int a, int b, int c, int d) {
  emit si_setDataContext(type, QList<QVariant>{a, b, c, d});
}
void WindowContextEmitter::setDataContext(WindowInfoType_t type, int a, void *pointer) {
  // The pointer travels as an integer at position 1, so the datum neither owns nor keeps alive
  // what it points to.
  emit si_setDataContext(
      type, QList<QVariant>{a, QVariant(qlonglong(reinterpret_cast<quintptr>(pointer)))});
}
void WindowContextEmitter::setDataContext(WindowInfoType_t type, QString text) {
  emit si_setDataContext(type, QList<QVariant>{text});
}
void WindowContextEmitter::setDataContext(WindowInfoType_t type, int a, QString text) {
  emit si_setDataContext(type, QList<QVariant>{a, text});
}
void WindowContextEmitter::setDataContext(WindowInfoType_t type, int a, QPoint position,
                                          QSize size) {
  emit si_setDataContext(type, QList<QVariant>{a, position, size});
}
void WindowContextEmitter::setDataContext(WindowInfoType_t type, QString a, QString b, bool f0,
                                          bool f1, bool f2, bool f3, bool f4) {
  emit si_setDataContext(type, QList<QVariant>{a, b, f0, f1, f2, f3, f4});
}
void WindowContextEmitter::setDataContext(WindowInfoType_t type, QList<QVariant> values) {
  emit si_setDataContext(type, values);
}

WindowContextReceiver::WindowContextReceiver() : QObject(nullptr) {}

void WindowContextReceiver::registerMasterWindow(QObject *window) { master_ = window; }

void WindowContextReceiver::sl_setDataContext(WindowInfoType_t type, QList<QVariant> values) {
  if (master_ == nullptr) {
    LogWrite("ERROR_OXGUI : WindowContextReceiver::sl_setDataContext NULL : %d\n", int(type));
    return;
  }
  // A master that does not implement the interface is skipped, yet its descendants still get the
  // datum.
  if (auto *w = qobject_cast<WindowContextInterface *>(master_)) w->setDataContext(type, values);
  // Taken after the master's turn: tiles it created or deleted just now are counted or left out.
  const QList<QObject *> found = master_->findChildren<QObject *>();
  // Guarded: a window acting on the datum may delete others further down the list.
  QList<QPointer<QObject>> descendants;
  descendants.reserve(found.size());
  for (QObject *d : found) descendants.append(d);
  for (const QPointer<QObject> &d : descendants) {
    // If tiles A and B were found and A deletes B while handling the datum, B's guard reads null
    // here and B is passed over.
    if (d.isNull()) continue;
    if (auto *w = qobject_cast<WindowContextInterface *>(d.data())) w->setDataContext(type, values);
  }
}
