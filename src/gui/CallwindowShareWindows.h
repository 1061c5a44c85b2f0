// The screen-sharing windows a call window owns (share viewer, selection window, sharing
// indicator, desktop pointers) and what it asks of the running screen share. They come with
// the share module; until it installs its factory, the default set does nothing and logs
// each request, so the call window works without them.
#pragma once

#include <QPoint>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>

class QWidget;
class WindowContextReceiver;

class CallwindowShareWindows {
 public:
  virtual ~CallwindowShareWindows();

  // Share viewer (created hidden with the call window, closed with it).
  virtual void loadRemoteAvatar(int index);
  virtual void setSharePointerMode(int mode, int parameter, int colour, int scale);
  virtual void updateAnnotationText(QString text);
  virtual void save(int id, QString path);
  virtual void bringBackOnTop();
  virtual void controlRAC(int on);
  virtual void statusRAC(int status);
  virtual void updateLockedSizeAndPos(int x, int y);
  virtual QWidget *viewerWindow();                // null: none
  virtual WindowContextReceiver *viewerReceiver();  // null: none

  // Selection window: a new top-level window (no parent) over `count` entries at `list`;
  // null when none can be made.
  virtual QWidget *createSelection(QWidget *indicator, int count, quint64 list);
  // Sharing indicator (created hidden with the call window); null: none.
  virtual QWidget *indicator();

  // Desktop pointer windows of the participants.
  virtual void createDesktopPointer(int index);
  virtual void cleanUpDesktopPointers();

  // Top-left corner of the shared screen area; false when no share gives one.
  virtual bool sharedCoordinates(QPoint *topLeft);
};

using CallwindowShareWindowsFactory = std::function<std::unique_ptr<CallwindowShareWindows>()>;
// Installed by the share module; an empty factory restores the default set.
void Callwindow_SetShareWindowsFactory(CallwindowShareWindowsFactory factory);
std::unique_ptr<CallwindowShareWindows> Callwindow_CreateShareWindows();
