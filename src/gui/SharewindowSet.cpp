// The call window's share windows: the viewer and the banner live as long as the call
// window; the selection window and the desktop pointers come and go with the share.
#include <QPointer>

#include "gui/CallwindowShareWindows.h"
#include "gui/Sharewindow.h"
#include "gui/SharewindowDesktopPointer.h"
#include "gui/SharewindowSelection.h"

namespace {

// Holds the viewer and the banner through QPointers, which turn null if a window is deleted
// elsewhere; every call forwarded to the viewer tests the pointer first and is dropped in silence
// when it is null.
class SharewindowShareWindows : public CallwindowShareWindows {
 public:
  SharewindowShareWindows() : viewer_(new Sharewindow_Mainwindow), indicator_(new SharewindowIndicator(nullptr)) {
    viewer_->hide();
    indicator_->hide();
  }
  ~SharewindowShareWindows() override {
    // At once rather than on close: the share threads find no viewer from here on.
    delete viewer_.data();
    // Deleting null does nothing, so a window that has already gone needs no test here.
    delete indicator_.data();
  }

  void loadRemoteAvatar(int index) override {
    if (viewer_) viewer_->LoadRemoteAvatar(index);
  }
  void setSharePointerMode(int mode, int parameter, int colour, int scale) override {
    if (viewer_) viewer_->sl_setSharePointerMode(mode, parameter, colour, scale);
  }
  void updateAnnotationText(QString text) override {
    if (viewer_) viewer_->sl_updateAnnotationText(text);
  }
  void save(int id, QString path) override {
    if (viewer_) viewer_->sl_save(id, path);
  }
  void bringBackOnTop() override {
    if (viewer_) viewer_->sl_bringBackOnTop();
  }
  void controlRAC(int on) override {
    if (viewer_) viewer_->sl_controlRAC(on);
  }
  void statusRAC(int status) override {
    if (viewer_) viewer_->sl_statusRAC(status);
  }
  void updateLockedSizeAndPos(int x, int y) override {
    if (viewer_) viewer_->updateLockedSizeAndPos(x, y);
  }
  QWidget *viewerWindow() override { return viewer_.data(); }
  WindowContextReceiver *viewerReceiver() override { return viewer_ ? viewer_->receiver() : nullptr; }

  // The window has no parent and deletes itself on close, so the caller must not use a plain
  // pointer past that. The list goes with it and is released by its grid. An indicator of another
  // type casts to null, and the choice then sets no banner title.
  QWidget *createSelection(QWidget *indicator, int count, quint64 list) override {
    return new SharewindowSelection(nullptr, qobject_cast<SharewindowIndicator *>(indicator), count,
                                    reinterpret_cast<void *>(static_cast<quintptr>(list)));
  }
  QWidget *indicator() override { return indicator_.data(); }

  void createDesktopPointer(int index) override { Sharewindow_DesktopPointer::st_createInstance(index); }
  void cleanUpDesktopPointers() override { Sharewindow_DesktopPointer::st_cleanUp(); }

  bool sharedCoordinates(QPoint *topLeft) override {
    int x = 0, y = 0;
    // A missing service or a failed read returns false before topLeft is written, so the caller's
    // point stays as it was.
    if (!Sharewindow_Services().sharedCoordinates || !Sharewindow_Services().sharedCoordinates(&x, &y)) return false;
    *topLeft = QPoint(x, y);
    return true;
  }

 private:
  QPointer<Sharewindow_Mainwindow> viewer_;
  QPointer<SharewindowIndicator> indicator_;
};

}  // namespace

void Sharewindow_InstallShareWindows() {
  // The windows are built when the factory runs, one new set per call, not at installation.
  Callwindow_SetShareWindowsFactory([] { return std::make_unique<SharewindowShareWindows>(); });
}
