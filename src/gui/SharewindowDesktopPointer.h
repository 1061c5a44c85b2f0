// While the user shares the screen: one small frameless window per watching peer (up to
// 16) that shows a pointer arrow and the peer's avatar where that peer points on the shared
// screen. Positions come from the share threads; everything else runs on the GUI thread.
#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>

class Sharewindow_DesktopPointer : public QWidget {
  Q_OBJECT

 public:
  Sharewindow_DesktopPointer(int index, int avatarVersion);
  ~Sharewindow_DesktopPointer() override;

  static constexpr int kPointers = 16;
  // GUI thread: the window for a peer whose avatar arrived (replaced when the avatar changed).
  static void st_createInstance(int index);
  // GUI thread: every window goes.
  static void st_cleanUp();
  // Any thread: a peer's pointer at global screen point (x, y); (-1, -1) hides it.
  static void st_updateReceiverPointer(int x, int y, int index);
  // Tests: the shared move counter starts again at 0.
  static void st_resetMoveCounter();
  // The window of a peer; null: none.
  static Sharewindow_DesktopPointer *pointer(int index);

  void updateReceiverPointer(int x, int y);
  int avatarVersion() const { return avatarVersion_; }

  // The avatar picture and its change count of a participant (0-15); unset: none, 0.
  static std::function<QImage(int index)> avatar;
  static std::function<int(int index)> avatarChangeCount;

 signals:
  void si_updateReceiverPointer(int X, int Y);

 public slots:
  void sl_updateReceiverPointer(int x, int y);

 private:
  QLabel *pointer_;
  QLabel *avatar_;
  int avatarVersion_;
};
