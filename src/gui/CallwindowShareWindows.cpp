/*
 * Supplies the fallback behaviour of the share-window interface and the one place where a
 * replacement can be plugged in. Creation asks the installed factory first and falls back to the
 * base class, so the caller gets a usable object either way. Here the plain getters return null
 * silently, while the request methods also write a log line.
 */
#include "gui/CallwindowShareWindows.h"

#include "app/LogStore.h"

namespace {

void NotAvailable(const char *what) {
  LogWrite("REPORT_OXGUI : Callwindow : share windows not available : %s\n", what);
}

// A function-local static is built on first use, so installing a factory does not depend on the
// order in which files initialise their statics.
CallwindowShareWindowsFactory &Factory() {
  static CallwindowShareWindowsFactory factory;
  return factory;
}

}  // namespace

CallwindowShareWindows::~CallwindowShareWindows() = default;

void CallwindowShareWindows::loadRemoteAvatar(int) { NotAvailable("LoadRemoteAvatar"); }
void CallwindowShareWindows::setSharePointerMode(int, int, int, int) { NotAvailable("sl_setSharePointerMode"); }
void CallwindowShareWindows::updateAnnotationText(QString) { NotAvailable("sl_updateAnnotationText"); }
void CallwindowShareWindows::save(int, QString) { NotAvailable("sl_save"); }
void CallwindowShareWindows::bringBackOnTop() { NotAvailable("sl_bringBackOnTop"); }
void CallwindowShareWindows::controlRAC(int) { NotAvailable("sl_controlRAC"); }
void CallwindowShareWindows::statusRAC(int) { NotAvailable("sl_statusRAC"); }
void CallwindowShareWindows::updateLockedSizeAndPos(int, int) { NotAvailable("updateLockedSizeAndPos"); }
QWidget *CallwindowShareWindows::viewerWindow() { return nullptr; }
WindowContextReceiver *CallwindowShareWindows::viewerReceiver() { return nullptr; }
QWidget *CallwindowShareWindows::createSelection(QWidget *, int, quint64) {
  NotAvailable("SharewindowSelection");
  return nullptr;
}
QWidget *CallwindowShareWindows::indicator() { return nullptr; }
void CallwindowShareWindows::createDesktopPointer(int) { NotAvailable("st_createInstance"); }
void CallwindowShareWindows::cleanUpDesktopPointers() { NotAvailable("st_cleanUp"); }
// The point stays unwritten on false, so test the result before reading it.
bool CallwindowShareWindows::sharedCoordinates(QPoint *) {
  NotAvailable("vuda_getSharedCoordinates");
  return false;
}

// Affects later creations only; a set already handed out stays as it is.
void Callwindow_SetShareWindowsFactory(CallwindowShareWindowsFactory factory) {
  Factory() = std::move(factory);
}

std::unique_ptr<CallwindowShareWindows> Callwindow_CreateShareWindows() {
  if (Factory()) {
    // A factory that returns null is treated like no factory.
    if (auto windows = Factory()()) return windows;
  }
  return std::make_unique<CallwindowShareWindows>();
}
