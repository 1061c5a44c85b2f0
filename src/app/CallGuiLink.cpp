// The media headers name a field "slots", which Qt's keyword macro would rewrite.
#include "app/VudaBridgeVideo.h"

#include "app/CallGuiLink.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <cstdlib>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/callSM.h"
#include "gui/Callwindow.h"
#include "gui/VideoInformation.h"
#include "gui/WindowContext.h"
#include "gui/oxGui.h"
#include "media/OxShare.h"
#include "platform/WindowHelpers.h"

CallGuiLink::CallGuiLink(oxGui *gui) : QObject(nullptr), gui_(gui) {
  // Queued even when the caller is the GUI thread: a widget is never built or destroyed
  // inside the call machine's own call.
  connect(this, &CallGuiLink::si_initWindow, gui_, &oxGui::sl_OxGui_InitWindow, Qt::QueuedConnection);
  connect(this, &CallGuiLink::si_displayWindow, gui_, &oxGui::sl_OxGui_DisplayWindow, Qt::QueuedConnection);
  connect(this, &CallGuiLink::si_hideWindow, gui_, &oxGui::sl_OxGui_HideWindow, Qt::QueuedConnection);
  connect(this, &CallGuiLink::si_closeWindow, gui_, &oxGui::sl_OxGui_CloseWindow, Qt::QueuedConnection);
}

CallGuiLink::~CallGuiLink() {
  std::lock_guard<std::mutex> lock(lock_);
  calls_.clear();
}

void CallGuiLink::initWindow(callSM *call) {
  void *emitter = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A machine at the address of a finished one starts afresh.
    CallEntry &entry = calls_[call];
    entry.emitter = std::make_unique<WindowContextEmitter>();
    entry.window = nullptr;
    emitter = entry.emitter.get();
  }
  emit si_initWindow(emitter);
}

void CallGuiLink::displayWindow(QObject *window) { emit si_displayWindow(window); }

void CallGuiLink::hideWindow(QObject *window) { emit si_hideWindow(window); }

void CallGuiLink::closeWindow(QObject *window) {
  // No picture may be queued to the window once its deletion is.
  vuda_VideoDetachWindow(window);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The window's own call, and a call whose window arrived only to be closed (never
    // connected); one call machine exists at a time.
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second.window == window || it->second.window == nullptr)
        it = calls_.erase(it);
      else
        ++it;
    }
  }
  emit si_closeWindow(window);
}

void CallGuiLink::connectReceivers(callSM *call, QObject *window) {
  // The window was built and announced by the GUI thread and is closed only by this call
  // machine: it is alive here. The connections are automatic, so queued to its thread.
  auto *callwindow = qobject_cast<Callwindow *>(window);
  std::lock_guard<std::mutex> lock(lock_);
  auto it = calls_.find(call);
  if (it == calls_.end() || callwindow == nullptr) {
    LogWriteText("ERROR_OXGUI : CallGuiLink : connectReceivers : no emitter or no call window\n");
    return;
  }
  it->second.window = window;
  it->second.emitter->connectReceiver(callwindow->receiver());
  if (CallwindowShareWindows *share = callwindow->shareWindows())
    if (WindowContextReceiver *viewer = share->viewerReceiver()) it->second.emitter->connectReceiver(viewer);
}

void CallGuiLink::setDataContext(callSM *call, CallWindowInfo kind, const QList<QVariant> &values) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = calls_.find(call);
  if (it == calls_.end()) return;
  it->second.emitter->setDataContext(static_cast<WindowInfoType_t>(kind), values);
}

QPoint CallGuiLink::videoPos(const callSM &call, int position) {
  return VideoInformation::VideoPos(const_cast<callSM *>(&call), position);
}

QSize CallGuiLink::videoSize(const callSM &call, int position) {
  return VideoInformation::VideoSize(const_cast<callSM *>(&call), position);
}

void CallGuiLink::followWindowScreen(QObject *window) {
  QMetaObject::invokeMethod(
      gui_,
      [window] {
        auto *widget = qobject_cast<QWidget *>(oxGui::checkValidWindowPointer(window));
        if (widget == nullptr) return;
        QScreen *screen = widget->windowHandle() != nullptr ? widget->windowHandle()->screen() : nullptr;
        if (screen == nullptr) screen = QGuiApplication::screenAt(widget->geometry().center());
        if (screen != nullptr) VideoInformation::SetScreen(screen);
      },
      Qt::QueuedConnection);
}

bool CallGuiLink::hasOwnAvatar() { return ownAvatar_.load(std::memory_order_acquire); }

void CallGuiLink::buildAvatar(int index, const unsigned char *bytes, int length, const char *name, uint8_t red,
                              uint8_t green, uint8_t blue) {
  if (index == -1) ownAvatar_.store(true, std::memory_order_release);
  gui_->buildAvatar(index, const_cast<unsigned char *>(bytes), length > 0 ? unsigned(length) : 0u,
                    const_cast<char *>(name), red, green, blue);
}

void CallGuiLink::displayDummyWindow() { gui_->displayDummyMBWindow(); }

void CallGuiLink::openAudioTest(int withDialog) { gui_->OpenAudioTest(withDialog); }

void CallGuiLink::closeAudioTest() { gui_->CloseAudioTest(); }

QPoint CallGuiLink::callWindowDefaultPosition() { return CallwindowPos; }

int CallGuiLink::computeWideHeight(int browserHeight) { return VideoInformation::computeWideHeight(browserHeight); }

void CallGuiLink::showInFileManager(const QString &path) {
  QMetaObject::invokeMethod(gui_, [path] { MacOpenFinder(path.toUtf8().constData()); }, Qt::QueuedConnection);
}

void CallGuiLink::replaceWindowIcon(unsigned char *bytes, int length) {
  // The GUI thread draws with the icon: it is swapped and the old one freed there.
  const bool queued = QMetaObject::invokeMethod(
      gui_,
      [bytes, length] {
        std::free(GlobalParams.windowIcon);
        GlobalParams.windowIcon = bytes;
        GlobalParams.windowIconLength = bytes != nullptr ? length : 0;
      },
      Qt::QueuedConnection);
  if (!queued) std::free(bytes);
}

int CallGuiLink::emitterCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return int(calls_.size());
}

void CallGuiLink_InstallLayoutReader() {
  VideoInformation::callLayoutReader = [](callSM *call, int &flags, int &participants) {
    if (call == nullptr) return false;
    flags = int(call->sessionFlags);
    participants = call->participantCount;
    return true;
  };
}

void CallGuiLink_InstallScreenGeometry() {
  // Until the first call window hands over its own screen, the geometry (the wide height of
  // a "callwindowposition", the first window's place) comes from the screen at the origin.
  VideoInformation::SetScreen(QGuiApplication::screenAt(QPoint(0, 0)));
  VideoInformation::windowBoundsReader = [](unsigned windowNumber, VideoInformationBounds &bounds) {
    OxShareRect r{};
    if (OxShareUtil_GetWindowSize(windowNumber, &r) != 0) return false;
    bounds = {r.x, r.y, r.width, r.height};
    return true;
  };
}
