// A call window on a real X display (Xvfb): the call state machine's data from an engine
// thread, two synthetic pictures from a media thread through the display callback, then
// what the X server shows and what a snapshot writes.
//
// Before any Qt header: the video block has a member named like Qt's "slots" keyword.
#include "media/OxMediaVideo.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <atomic>
#include <thread>
#include <vector>

#include "GuiTestSupport.h"
#include "app/GlobalParams.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "gui/Callwindow.h"
#include "gui/CallwindowVideo.h"
#include "gui/VideoInformation.h"
#include "gui/oxGui.h"

namespace {

constexpr int kFlags = 0x4306;  // wide, two-party, video both ways
constexpr int kParties = 2;
constexpr QRgb kRemoteLeft = 0xFFD02020;
constexpr QRgb kRemoteRight = 0xFF20C040;
constexpr QRgb kLocal = 0xFF2040E0;

bool Near(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) <= 8 && std::abs(qGreen(a) - qGreen(b)) <= 8 && std::abs(qBlue(a) - qBlue(b)) <= 8;
}

class CallwindowOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QGuiApplication::platformName() == "xcb") << "needs an X display (run under xvfb-run)";
    GlobalParams_Clear();
    GlobalParams.wideHeight = 360;
    GlobalParams.defaultWindowPosition[0] = GlobalParams.defaultWindowPosition[1] = -1;
    ASSERT_TRUE(pictures.isValid());
    gui = std::make_unique<oxGui>();
    CallwindowTiles_Services().picturesFolder = [this] { return pictures.path(); };
    CallwindowPos = QPoint(40, 40);
    gui->sl_OxGui_InitWindow(&emitter);
    window = gui->callwindow();
    ASSERT_NE(window, nullptr);
    emitter.connectReceiver(window->receiver());
  }
  void TearDown() override {
    OxMediaVideo_UnregisterVideoParams(&block);
    if (gui && gui->callwindow()) gui->sl_OxGui_CloseWindow(gui->callwindow());
    WaitFor([&] { return gui->callwindow() == nullptr; });
    gui.reset();
    GlobalParams_Clear();
  }

  // What the call state machine sends for a layout, from its own thread.
  void layout(bool selfView) {
    std::thread engine([&] {
      emitter.setDataContext(WindowInfoType_SessionState, kFlags, 0);
      emitter.setDataContext(WindowInfoType_ParticipantAdd, -2, 1);
      emitter.setDataContext(WindowInfoType_ParticipantAdd, 0, 1);
      // Each geometry lowers its tile: the self view first, so the main tile goes under it.
      const QPoint p = selfView ? VideoInformation::VideoPos(kFlags, kParties, -2) : QPoint(-1, -1);
      const QSize s = selfView ? VideoInformation::VideoSize(kFlags, kParties, -2) : QSize(-1, -1);
      emitter.setDataContext(WindowInfoType_PipEnable, -2, p, s);
      emitter.setDataContext(WindowInfoType_ParticipantMainSpeaker, 0, VideoInformation::VideoPos(kFlags, kParties, 0),
                             VideoInformation::VideoSize(kFlags, kParties, 0));
    });
    engine.join();
    ASSERT_TRUE(WaitFor([&] {
      CallwindowAbstractVideo *main = window->getVideo(0);
      return main != nullptr && main->isVisibleTo(window) && window->getVideo(-2) != nullptr;
    }));
  }

  // The two pictures, from a media thread, through the display callback.
  void deliver() {
    const QSize main = VideoInformation::VideoSize(kFlags, kParties, 0);
    remote.resize(size_t(main.width()) * main.height());
    for (int y = 0; y < main.height(); ++y)
      for (int x = 0; x < main.width(); ++x)
        remote[size_t(y) * main.width() + x] = x < main.width() / 2 ? kRemoteLeft : kRemoteRight;
    const QSize self = VideoInformation::VideoSize(kFlags, kParties, -2);
    local.assign(size_t(self.width()) * self.height(), kLocal);
    block.remoteDisplay[0] = {reinterpret_cast<uint8_t *>(remote.data()), main.width(), main.height(), 256};
    block.localDisplay[0] = {reinterpret_cast<uint8_t *>(local.data()), self.width(), self.height(), 0};
    OxMediaVideo_RegisterVideoParams(&block);
    // The display callback as the call registers it with the media layer.
    block.displayCallback = Callwindow::VideoDisplayCallback;
    block.displayContext = window;
    std::thread media([&] {
      OxMediaVideo_FrameBufferCommit(&block.remoteStatus, OxMediaVideo_FrameBufferClaim(&block.remoteStatus));
      block.displayCallback(block.displayContext, &block, 0, nullptr);
      OxMediaVideo_FrameBufferCommit(&block.localStatus, OxMediaVideo_FrameBufferClaim(&block.localStatus));
      block.displayCallback(block.displayContext, &block, -2, nullptr);
    });
    media.join();
    ASSERT_TRUE(WaitFor([&] { return block.remoteStatus.load() == 0 && block.localStatus.load() == 0; }));
  }

  // The window as the X server has it, once `check` holds for it.
  QImage grabWhen(const std::function<bool(const QImage &)> &check) {
    QImage shot;
    WaitFor([&] {
      window->repaint();
      shot = window->screen()->grabWindow(window->winId()).toImage();
      return !shot.isNull() && check(shot);
    });
    return shot;
  }

  QTemporaryDir pictures;
  std::unique_ptr<oxGui> gui;
  WindowContextEmitter emitter;
  Callwindow *window = nullptr;
  OxMediaVideoParams_t block{};
  std::vector<uint32_t> remote, local;
};

TEST_F(CallwindowOnX, GrabShowsTheRemotePictureInTheMainTileAndTheSelfViewWhereTheStateSays) {
  layout(true);
  gui->sl_OxGui_DisplayWindow(window);
  ASSERT_TRUE(WaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
  deliver();

  const QRect main(VideoInformation::VideoPos(kFlags, kParties, 0), VideoInformation::VideoSize(kFlags, kParties, 0));
  const QRect self(VideoInformation::VideoPos(kFlags, kParties, -2), VideoInformation::VideoSize(kFlags, kParties, -2));
  ASSERT_EQ(window->size(), main.size());
  ASSERT_TRUE(main.contains(self));
  const QPoint left(main.left() + main.width() / 4, main.center().y());
  const QPoint right(main.left() + main.width() * 3 / 4, main.top() + 10);
  const QImage shot = grabWhen([&](const QImage &img) {
    return Near(img.pixel(left), kRemoteLeft) && Near(img.pixel(self.center()), kLocal);
  });
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(Near(shot.pixel(left), kRemoteLeft));
  EXPECT_TRUE(Near(shot.pixel(right), kRemoteRight));
  EXPECT_TRUE(Near(shot.pixel(self.center()), kLocal));
  EXPECT_TRUE(Near(shot.pixel(self.topLeft() + QPoint(1, 1)), kLocal));
  EXPECT_TRUE(Near(shot.pixel(self.topLeft() - QPoint(2, 2)), kRemoteRight));  // just outside the inset

  // A layout without the self view: the remote picture shows where the inset was.
  layout(false);
  deliver();
  const QImage without = grabWhen([&](const QImage &img) { return Near(img.pixel(self.center()), kRemoteRight); });
  EXPECT_TRUE(Near(without.pixel(self.center()), kRemoteRight));
  EXPECT_TRUE(Near(without.pixel(left), kRemoteLeft));
}

TEST_F(CallwindowOnX, SnapshotWritesAJpegBelowPicturesOfTheTileSize) {
  layout(true);
  gui->sl_OxGui_DisplayWindow(window);
  deliver();
  const QSize tile = window->getVideo(0)->size();
  ASSERT_EQ(tile, VideoInformation::VideoSize(kFlags, kParties, 0));
  std::thread engine([&] {
    emitter.setDataContext(WindowInfoType_VideoSave, -2, QStringLiteral("calls/shot"));
    emitter.setDataContext(WindowInfoType_VideoSave, -2, QStringLiteral("calls/shot"));
  });
  engine.join();
  const QString first = pictures.filePath(QStringLiteral("calls/shot.jpg"));
  const QString second = pictures.filePath(QStringLiteral("calls/shot-2.jpg"));
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(first) && QFile::exists(second); }));
  for (const QString &path : {first, second}) {
    SCOPED_TRACE(path.toStdString());
    QImage jpeg(path, "JPEG");
    ASSERT_FALSE(jpeg.isNull());
    EXPECT_EQ(jpeg.size(), tile);
    EXPECT_TRUE(Near(jpeg.pixel(tile.width() / 4, tile.height() / 2), kRemoteLeft));
    EXPECT_TRUE(Near(jpeg.pixel(tile.width() * 3 / 4, 10), kRemoteRight));
  }
  // Nothing was written outside the Pictures folder.
  EXPECT_EQ(QDir(pictures.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"calls"});
}

// Counts the "wide" requests (message 42) the window sends to the call machine.
class WideCounter : public SM {
 public:
  WideCounter() : SM(0) {}
  int message(int msg, void *) override {
    if (msg == MSG_OXGUI_SIZEWIDE) ++wide;
    if (msg == kMarker) ++markers;
    return 0;
  }
  static constexpr int kMarker = MSG_ENGINE_WATCHDOG + 1000;
  std::atomic<int> wide{0};
  std::atomic<int> markers{0};
};

// The window manager and the X server resize a new window as it is shown; only the user's
// resize may ask the call for its wide layout. Each step's X events come in order, so once
// the user's resize arrived, those of the showing were served before it.
TEST_F(CallwindowOnX, NewWindowStaysThumbUntilTheUserResizesIt) {
  WideCounter call, gsm;
  ASSERT_EQ(OxboEngineInit(&gsm), 0);
  OxboEngine_RegisterSM(SM_ID_CALLSM, &call);
  const auto served = [&] {  // everything posted so far has reached the machine
    const int before = call.markers.load();
    Oxbo_SendMessage(SM_ID_CALLSM, WideCounter::kMarker, nullptr, 0);
    return WaitFor([&] { return call.markers.load() > before; });
  };
  std::thread engine([&] { emitter.setDataContext(WindowInfoType_SessionState, 0x2306, 0); });
  engine.join();
  ASSERT_TRUE(WaitFor([&] { return window->size() == QSize(320, 180); }));
  gui->sl_OxGui_DisplayWindow(window);
  ASSERT_TRUE(WaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
  // The same size again from the call (a refreshed state) is not a resize either.
  engine = std::thread([&] { emitter.setDataContext(WindowInfoType_SessionState, 0x2306, 0); });
  engine.join();
  ASSERT_TRUE(served());
  EXPECT_EQ(call.wide.load(), 0) << "a window nobody resized asked for the wide layout";
  EXPECT_EQ(window->size(), QSize(320, 180));

  ASSERT_TRUE(UserResize(window, QSize(400, 240)));
  ASSERT_TRUE(served());
  EXPECT_EQ(call.wide.load(), 1);

  OxboEngineClose();
  OxboEngine_RegisterSM(SM_ID_CALLSM, nullptr);
}

}  // namespace
