// The user interface as the call machine and LuclSM see it, and the headless stand-in used
// when no GUI is installed.
#include "app/CallLinks.h"

#include <QObject>
#include <atomic>
#include <cstdlib>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"

namespace {

// Without a display: the "window" is a token that is ready and closed at once and has no
// tiles, so the call runs and ends exactly as with a window.
class HeadlessGui : public GuiLink {
 public:
  void initWindow(callSM *) override {
    QObject *window = Token();
    Oxbo_SendMessage(SM_ID_CALLSM, MSG_OXGUI_INIT_WINDOW_OK, &window, sizeof window);
  }
  void displayWindow(QObject *) override {}
  void hideWindow(QObject *) override {}
  void closeWindow(QObject *) override { Oxbo_SendMessage(SM_ID_CALLSM, MSG_OXGUI_CLOSE_WINDOW_OK, nullptr, 0); }
  void connectReceivers(callSM *, QObject *) override {}
  void setDataContext(callSM *, CallWindowInfo, const QList<QVariant> &) override {}
  QPoint videoPos(const callSM &, int) override { return {-1, -1}; }
  QSize videoSize(const callSM &, int) override { return {-1, -1}; }
  void followWindowScreen(QObject *) override {}
  bool hasOwnAvatar() override { return true; }
  void buildAvatar(int, const unsigned char *, int, const char *, uint8_t, uint8_t, uint8_t) override {}
  void displayDummyWindow() override {}
  void openAudioTest(int) override {}
  void closeAudioTest() override {}
  QPoint callWindowDefaultPosition() override {
    return {GlobalParams.defaultWindowPosition[0], GlobalParams.defaultWindowPosition[1]};
  }
  int computeWideHeight(int) override { return 0; }
  void showInFileManager(const QString &) override {}
  // Nothing draws the icon here, so it is swapped at once.
  void replaceWindowIcon(unsigned char *bytes, int length) override {
    std::free(GlobalParams.windowIcon);
    GlobalParams.windowIcon = bytes;
    GlobalParams.windowIconLength = bytes != nullptr ? length : 0;
  }

 private:
  static QObject *Token() {
    static QObject token;
    return &token;
  }
};

HeadlessGui g_Headless;
std::atomic<GuiLink *> g_Gui{nullptr};

}  // namespace

GuiLink &CallGui() {
  GuiLink *gui = g_Gui.load(std::memory_order_acquire);
  return gui != nullptr ? *gui : g_Headless;
}

void SetCallGui(GuiLink *gui) { g_Gui.store(gui, std::memory_order_release); }
