// The call machine's user interface over the GUI manager: the real GuiLink of the program.
//
// Built on the Qt main thread together with the GUI manager, installed with SetCallGui.
// The call machine calls it on the engine thread: everything that touches a widget crosses
// to the GUI thread as a queued call, and nothing here waits for the GUI thread. Each call
// machine gets its own data-context emitter (made when its window is asked for, dropped
// when that window is closed); the media threads reach the window through the engine
// bridge, which is told before the window goes.
#pragma once

#include <QObject>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "app/CallLinks.h"

class oxGui;
class WindowContextEmitter;

class CallGuiLink : public QObject, public GuiLink {
  Q_OBJECT

 public:
  // `gui` outlives the link; both live on the GUI thread.
  explicit CallGuiLink(oxGui *gui);
  ~CallGuiLink() override;

  void initWindow(callSM *call) override;
  void displayWindow(QObject *window) override;
  void hideWindow(QObject *window) override;
  void closeWindow(QObject *window) override;
  void connectReceivers(callSM *call, QObject *window) override;
  void setDataContext(callSM *call, CallWindowInfo kind, const QList<QVariant> &values) override;

  QPoint videoPos(const callSM &call, int position) override;
  QSize videoSize(const callSM &call, int position) override;
  void followWindowScreen(QObject *window) override;

  bool hasOwnAvatar() override;
  void buildAvatar(int index, const unsigned char *bytes, int length, const char *name, uint8_t red,
                   uint8_t green, uint8_t blue) override;

  void displayDummyWindow() override;
  void openAudioTest(int withDialog) override;
  void closeAudioTest() override;
  QPoint callWindowDefaultPosition() override;
  int computeWideHeight(int browserHeight) override;
  void showInFileManager(const QString &path) override;
  void replaceWindowIcon(unsigned char *bytes, int length) override;

  // Emitters held for calls whose window was asked for and not yet closed.
  int emitterCount() const;

 signals:
  void si_initWindow(void *emitter);
  void si_displayWindow(QObject *window);
  void si_hideWindow(QObject *window);
  void si_closeWindow(QObject *window);

 private:
  struct CallEntry {
    std::unique_ptr<WindowContextEmitter> emitter;
    QObject *window = nullptr;
  };

  oxGui *gui_;
  mutable std::mutex lock_;
  std::map<callSM *, CallEntry> calls_;
  std::atomic<bool> ownAvatar_{false};
};

// The call window's layout reads the call machine's flags and participant count.
void CallGuiLink_InstallLayoutReader();
// Start-up, once the Qt application exists: the window geometry takes the screen at (0, 0)
// and reads the locked browser window's bounds from the shareable-window list.
void CallGuiLink_InstallScreenGeometry();
