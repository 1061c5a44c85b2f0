// Before any Qt header: the video block has a member named like Qt's "slots" keyword.
#include "media/OxMediaVideo.h"

#include "gui/Callwindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "GuiTestSupport.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "gui/AnnotationLayer.h"
#include "gui/AnnotationStamps.h"
#include "gui/AnnotationText.h"
#include "gui/CallwindowVideo.h"
#include "gui/VideoInformation.h"
#include "gui/SharewindowSelection.h"
#include "gui/oxGui.h"

namespace {

bool ExplicitlyHidden(const QWidget *w) { return w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide); }
// Gives the runtime class rather than the pointer's static type, and a readable word for null so
// that a comparison fails instead of crashing.
std::string ClassOf(const QObject *o) { return o ? o->metaObject()->className() : "none"; }

// ---- pure rules ---------------------------------------------------------------------------------

TEST(CallwindowRules, WideHeightAfterAUserResize) {
  // With a floor tile, the change is added to the tile's short side. Growing from 320 to 400 gives
  // 180 + 80 * 180 / 320 = 225; shrinking to 310 gives 180 - 5 = 175, where scaling 310 directly
  // would give 174. The unchanged row keeps 181 instead of recomputing 180. In the square row the
  // result is 200 + 50, so the stored 100 plays no part. Without a tile, the smaller side of the
  // new size is taken.
  struct Case {
    const char *name;
    int wide;
    QSize from, to, floor;
    int want;
  } cases[] = {
      {"landscape tile, height only", 180, {320, 180}, {320, 200}, {320, 180}, 200},
      {"landscape tile, width grows", 180, {320, 180}, {400, 180}, {320, 180}, 225},
      {"landscape tile, width shrinks (truncates toward zero)", 180, {320, 180}, {310, 180}, {320, 180}, 175},
      {"landscape tile, unchanged", 181, {320, 180}, {320, 180}, {320, 180}, 181},
      {"portrait tile, width", 180, {180, 320}, {200, 320}, {180, 320}, 200},
      {"portrait tile, height only", 180, {180, 320}, {180, 400}, {180, 320}, 225},
      {"square tile counts as portrait", 100, {200, 200}, {250, 200}, {200, 200}, 250},
      {"no floor tile", 360, {320, 180}, {80, 60}, QSize(), 90},
      {"no floor tile, the smaller side", 360, {320, 180}, {500, 300}, QSize(), 300},
      {"a tile without area is no tile", 360, {320, 180}, {320, 200}, {0, 0}, 200},
      {"never below 90", 100, {320, 180}, {320, 50}, {320, 180}, 90},
      {"exactly 90", 100, {320, 180}, {320, 90}, {320, 180}, 90},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Callwindow_WideHeightAfterResize(c.wide, c.from, c.to, c.floor), c.want);
  }
}

TEST(CallwindowRules, SelectionWindowGoesRightBelowLeftAboveOrCentred) {
  const QRect screen(0, 0, 1920, 1080);
  // Right of the call window starts at 100 + 320 + 10 = 430. A width of 1479 ends at 1909, and
  // with another 10 stays below 1920; 1480 reaches 1920 and is refused. The left place is 1500 -
  // 430 - 20 = 1050 and the one above is 800 - 300 - 40 = 460, so the gaps differ by side. In the
  // "above" row the left side has the width, but 800 + 300 passes the bottom at 1080.
  struct Case {
    const char *name;
    QRect avail, call;
    QSize sel;
    QPoint want;
  } cases[] = {
      {"right", screen, {100, 100, 320, 180}, {400, 300}, {430, 100}},
      {"right, one short of the limit", screen, {100, 100, 320, 180}, {1479, 300}, {430, 100}},
      {"right limit reached: below", screen, {100, 100, 320, 180}, {1480, 300}, {100, 290}},
      {"below", screen, {1500, 100, 320, 180}, {400, 300}, {1500, 290}},
      {"left", screen, {1500, 100, 400, 180}, {430, 300}, {1050, 100}},
      {"above", screen, {1500, 800, 400, 250}, {400, 300}, {1500, 460}},
      {"centred", screen, {100, 100, 320, 180}, {1900, 1000}, {10, 40}},
      {"centred on a second screen", {1920, 0, 1280, 1024}, {2000, 100, 1100, 800}, {1000, 900}, {2060, 62}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Callwindow_SelectionPosition(c.avail, c.call, c.sel), c.want);
  }
}

TEST(CallwindowRules, SharingIndicatorIsCentredAtTheTop) {
  EXPECT_EQ(Callwindow_IndicatorPosition(QRect(0, 0, 1920, 1040), 200), QPoint(860, 23));
  // Odd sizes are halved with truncation, to 640 and 100, and the screen's own left edge is added:
  // x = 2460.
  EXPECT_EQ(Callwindow_IndicatorPosition(QRect(1920, 0, 1281, 1000), 201), QPoint(1920 + 640 - 100, 23));
}

// ---- the window ---------------------------------------------------------------------------------

// Share windows that record what the call window asks of them.
struct ShareLog {
  // Kept in call order, so a test can compare the whole sequence and also notice an extra call.
  std::vector<std::string> calls;
  QWidget *indicator = nullptr;
  QWidget *selection = nullptr;
  // A negative x makes sharedCoordinates() report that there are none.
  QPoint sharedTopLeft{-1, -1};
};
// The factories are lambdas without captures, so the recorder finds its log through this pointer.
// It must be set before a window is created and stay set until that window is gone, because the
// recorder's destructor writes to it too.
ShareLog *g_share = nullptr;

class RecordingShareWindows : public CallwindowShareWindows {
 public:
  RecordingShareWindows() {
    g_share->indicator = new QWidget(nullptr, Qt::Tool);
    // The width of 200 is the one the indicator test passes to Callwindow_IndicatorPosition.
    g_share->indicator->resize(200, 30);
  }
  ~RecordingShareWindows() override {
    // The indicator belongs to the recorder and is reset to null in the log, so no test can reach
    // a deleted widget through it.
    delete g_share->indicator;
    g_share->indicator = nullptr;
    g_share->calls.push_back("closed");
  }
  void add(const std::string &s) { g_share->calls.push_back(s); }
  void loadRemoteAvatar(int i) override { add("avatar " + std::to_string(i)); }
  void setSharePointerMode(int a, int b, int c, int d) override {
    add("pointer " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d));
  }
  void updateAnnotationText(QString t) override { add("text " + t.toStdString()); }
  void save(int id, QString p) override { add("save " + std::to_string(id) + " " + p.toStdString()); }
  void bringBackOnTop() override { add("raise"); }
  void controlRAC(int on) override { add("control " + std::to_string(on)); }
  void statusRAC(int s) override { add("status " + std::to_string(s)); }
  QWidget *createSelection(QWidget *indicator, int count, quint64 list) override {
    // The list handle is logged in decimal, and the suffix appears only if the caller passed this
    // recorder's own indicator.
    add("selection " + std::to_string(count) + " " + std::to_string(list) + (indicator == g_share->indicator ? " with indicator" : ""));
    g_share->selection = new QWidget(nullptr, Qt::Tool);
    // The recorder never deletes the selection window; closing it does.
    g_share->selection->setAttribute(Qt::WA_DeleteOnClose);
    g_share->selection->resize(300, 200);
    return g_share->selection;
  }
  QWidget *indicator() override { return g_share->indicator; }
  void createDesktopPointer(int i) override { add("desktop pointer " + std::to_string(i)); }
  void cleanUpDesktopPointers() override { add("desktop pointers cleaned"); }
  bool sharedCoordinates(QPoint *p) override {
    if (g_share->sharedTopLeft.x() < 0) return false;
    *p = g_share->sharedTopLeft;
    return true;
  }
};

class CallwindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParams_Clear();
    GlobalParams.wideHeight = 360;
    GlobalParams.defaultWindowPosition[0] = GlobalParams.defaultWindowPosition[1] = -1;
    LogStoreResetForTest();
    // The log and the factory have to be in place before the window is built in the last step.
    g_share = &share;
    Callwindow_SetShareWindowsFactory([] { return std::make_unique<RecordingShareWindows>(); });
    window = new Callwindow(nullptr, nullptr);
  }
  void TearDown() override {
    // Goes first, because destroying the window destroys the recorder, which still writes through
    // g_share.
    delete window;
    Callwindow_SetShareWindowsFactory(nullptr);
    g_share = nullptr;
    OxMediaVideo_UnregisterVideoParams(&block);
    GlobalParams_Clear();
  }
  // Enters at the receiver's slot, so the window and then its tiles get the datum, as in a real
  // dispatch.
  void send(WindowInfoType_t type, QList<QVariant> values) { window->receiver()->sl_setDataContext(type, values); }

  // A picture of one colour in display buffer `b` of the remote or local side.
  void offer(bool remote, int index, QRgb colour, int w, int h) {
    // The pixels live in the fixture because the display buffer only points at them and is read
    // after this helper returns.
    std::vector<uint32_t> &px = remote ? remotePixels : localPixels;
    px.assign(size_t(w) * h, colour);
    VideoDisplayBuffer &d = remote ? block.remoteDisplay[0] : block.localDisplay[0];
    d.pixels = reinterpret_cast<uint8_t *>(px.data());
    d.width = w;
    d.height = h;
    d.index = index;
    // The block has to be registered before a frame is offered; TearDown unregisters it before the
    // fixture's memory goes away.
    OxMediaVideo_RegisterVideoParams(&block);
    auto &status = remote ? block.remoteStatus : block.localStatus;
    const int b = OxMediaVideo_FrameBufferClaim(&status);
    // Only buffer 0 was filled, so any other claim would publish an empty picture. A status left
    // over from an earlier frame has to be cleared first. A failure here ends this helper, not the
    // calling test.
    ASSERT_EQ(b, 0);
    OxMediaVideo_FrameBufferCommit(&status, b);
  }

  ShareLog share;
  Callwindow *window = nullptr;
  OxMediaVideoParams_t block{};
  std::vector<uint32_t> remotePixels, localPixels;
};

TEST_F(CallwindowTest, AddingTilesKeepsReplacesOrCreatesByKind) {
  // Kind 1 makes a video tile and the other kinds used here a tile without video. A tile is kept
  // if its kind of class still fits, except at negative indexes, where the class is the same for
  // both kinds and the self view is rebuilt regardless.
  struct Step {
    int index, kind;
    const char *cls;
    bool same;    // the tile already held stays
    bool hidden;  // the new tile starts hidden
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"video twice", {{0, 1, "CallwindowVideoTitled", false, false}, {0, 1, "CallwindowVideoTitled", true, false}}},
      {"video then no video",
       {{0, 1, "CallwindowVideoTitled", false, false}, {0, 0, "CallwindowNoVideoTitled", false, true}}},
      {"no video, any other kind keeps it",
       {{3, 0, "CallwindowNoVideoTitled", false, false}, {3, 5, "CallwindowNoVideoTitled", true, false}}},
      {"no video then video",
       {{255, 2, "CallwindowNoVideoTitled", false, false}, {255, 1, "CallwindowVideoTitled", false, true}}},
      {"self view is rebuilt each time",
       {{-2, 0, "CallwindowVideoButtonTitled", false, false}, {-2, 1, "CallwindowVideoButtonTitled", false, true}}},
      {"other negative index", {{-1, 1, "CallwindowVideoButtonTitled", false, false}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QPointer<CallwindowAbstractVideo> before;  // null once the tile it held was deleted
    bool first = true;
    for (const Step &s : c.steps) {
      CallwindowAbstractVideo *tile = window->addVideo(s.index, s.kind);
      ASSERT_NE(tile, nullptr);
      EXPECT_EQ(ClassOf(tile), s.cls);
      EXPECT_EQ(window->getVideo(s.index), tile);
      EXPECT_EQ(tile->parentWidget(), window);
      if (!first) {
        // Comparing addresses alone could mislead, since a new tile may be allocated where the
        // deleted one was; the null check on the QPointer rules that out.
        EXPECT_EQ(!before.isNull() && tile == before, s.same);
      }
      first = false;
      // A tile that was kept has no new starting state. A replacement starts hidden, while the
      // first tile in a slot does not.
      if (!s.same) {
        EXPECT_EQ(ExplicitlyHidden(tile), s.hidden);
      }
      before = tile;
    }
    // The window is shared by all rows, so its slots are emptied here. The children are gone at
    // once, without waiting for the event loop.
    window->removeAllVideo();
    EXPECT_EQ(window->findChildren<CallwindowAbstractVideo *>().size(), 0);
  }
}

TEST_F(CallwindowTest, FloorIndexStandsForTheMainParticipant) {
  send(WindowInfoType_ParticipantMainSpeaker, {3, QPoint(0, 0), QSize(320, 180)});
  EXPECT_EQ(window->indexFloor(), 3);
  // Index 256 resolves to the current floor, here 3, so both numbers reach the same slot.
  CallwindowAbstractVideo *tile = window->addVideo(256, 1);
  EXPECT_EQ(window->getVideo(3), tile);
  EXPECT_EQ(window->getVideo(256), tile);
  window->removeVideo(256);
  EXPECT_EQ(window->getVideo(3), nullptr);
  window->removeVideo(256);  // an empty slot stays empty
  // No slot outside -2..256.
  EXPECT_EQ(window->addVideo(257, 1), nullptr);
  EXPECT_EQ(window->addVideo(-3, 1), nullptr);
  EXPECT_EQ(window->getVideo(1000), nullptr);
  window->removeVideo(-100);
}

// The page's stored annotation scene fills the call's main picture when its tile is made;
// other tiles start empty.
TEST_F(CallwindowTest, StoredAnnotationSceneFillsTheMainTile) {
  // One stamp record of participant 1: id 4, the built-in ellipse at the middle.
  const unsigned char snapshot[] = {20, 0, 0, 0,  4, 0, 0, 0, 3, 1, 0, 0, 0xFF, 0,  0xF4, 1, 0xF4, 1,
                                    100, 0, 1, 0, 0, 0};
  Annotation_StoreScene(snapshot, int(sizeof snapshot));
  // Created while the scene is stored as well, so its emptiness comes from its index and not from
  // the timing.
  auto *other = qobject_cast<CallwindowVideo *>(window->addVideo(2, 1));
  auto *main = qobject_cast<CallwindowVideo *>(window->addVideo(256, 1));
  // Cleared before the assertions, which may leave the test early, so that no later test inherits
  // the scene. The tiles have already taken what they need.
  Annotation_StoreScene(nullptr, 0);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(main->annotationScene()->remoteSlot(1, 4)->kind, kAnnotationStamp);
  EXPECT_TRUE(other->annotationScene()->items().isEmpty());
}

TEST_F(CallwindowTest, DataContextDrivesTheWindowThenTheTiles) {
  send(WindowInfoType_ParticipantAdd, {0, 1});
  send(WindowInfoType_ParticipantAdd, {2, 0});
  ASSERT_NE(window->getVideo(2), nullptr);
  EXPECT_EQ(ClassOf(window->getVideo(0)), "CallwindowVideoTitled");
  // The tile created while the window handled the add got the same datum and ignored it.
  send(WindowInfoType_ParticipantRemove, {QStringLiteral("2")});
  EXPECT_EQ(window->getVideo(2), nullptr);
  send(WindowInfoType_ConfParticipant, {QStringLiteral("17"), QStringLiteral("Host"), false, false, false, false, false});
  EXPECT_EQ(window->hostPid(), 17);
  send(WindowInfoType_ParticipantSpeaker, {0, QPoint(4, 5), QSize(64, 36)});
  EXPECT_EQ(window->getVideo(0)->geometry(), QRect(4, 5, 64, 36));
  // A list shorter than its kind reads the rest as 0.
  send(WindowInfoType_ParticipantAdd, {});
  // Index and kind both read as 0, so the video tile at 0 is replaced by one without video.
  EXPECT_EQ(ClassOf(window->getVideo(0)), "CallwindowNoVideoTitled");
}

TEST_F(CallwindowTest, NewTilesGoUnderTheirSiblingsUnlessTheOrderIsKept) {
  for (int keep : {0, 1}) {
    SCOPED_TRACE(keep);
    window->removeAllVideo();
    GlobalParams.keepZOrder = keep;
    send(WindowInfoType_ParticipantAdd, {0, 1});
    send(WindowInfoType_ParticipantAdd, {1, 1});
    const QObjectList &order = window->children();  // bottom first
    const int i0 = order.indexOf(window->getVideo(0)), i1 = order.indexOf(window->getVideo(1));
    // Without keepZOrder the newer tile is lowered and comes first in the list; with it, creation
    // order stands.
    EXPECT_EQ(i1 < i0, keep == 0);
  }
}

TEST_F(CallwindowTest, ShareDataGoToTheShareWindows) {
  send(WindowInfoType_ParticipantAvatar, {4});
  send(WindowInfoType_SharePointerMode, {1, 2, 0x00FF00, 3});
  send(WindowInfoType_ShareAnnotationText, {QStringLiteral("@30D")});
  send(WindowInfoType_ShareSave, {-2, QStringLiteral("a/b")});
  send(WindowInfoType_ShareRaise, {1});
  send(WindowInfoType_ShareControlRAC, {1});
  send(WindowInfoType_ShareStatusRAC, {2});
  // The cast makes a kind outside the handled ones; it must leave no entry in the log.
  send(WindowInfoType_t(21), {1});  // unknown kinds are ignored
  // One avatar datum causes two calls, the desktop pointer before the avatar. The colour 0x00FF00
  // appears as 65280.
  EXPECT_EQ(share.calls, (std::vector<std::string>{"desktop pointer 4", "avatar 4", "pointer 1 2 65280 3",
                                                   "text @30D", "save -2 a/b", "raise", "control 1", "status 2"}));
}

TEST_F(CallwindowTest, SharingBitShowsTheIndicatorOnceAndItsEndCleansUp) {
  const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  // The shared area's corner decides which screen the indicator goes to, here the primary one.
  share.sharedTopLeft = avail.topLeft();
  send(WindowInfoType_SessionState, {0x4002106, 0});
  ASSERT_TRUE(share.indicator->isVisible());
  EXPECT_EQ(share.indicator->pos(), Callwindow_IndicatorPosition(avail, 200));
  // Moved to a place the window would not choose, so that a second placement would show.
  share.indicator->move(5, 5);
  send(WindowInfoType_SessionState, {0x4002106, 0});
  EXPECT_EQ(share.indicator->pos(), QPoint(5, 5));  // a visible indicator is not moved
  EXPECT_TRUE(share.calls.empty());
  send(WindowInfoType_SessionState, {0x2106, 0});
  EXPECT_FALSE(share.indicator->isVisible());
  // The cleanup belongs to the end of sharing: two states with the bit set made no call, and the
  // first one without it made exactly this one.
  EXPECT_EQ(share.calls, std::vector<std::string>{"desktop pointers cleaned"});
}

TEST_F(CallwindowTest, SelectionWindowOpensOnceAndClosesOnCountZero) {
  // The list handed over while a selection is open is not kept: it goes back at once.
  static std::vector<quint64> released;
  released.clear();
  Sharewindow_ListServices().release = [](quint64 list) { released.push_back(list); };
  send(WindowInfoType_ShareSelection, {2, qlonglong(0x1234)});
  ASSERT_NE(window->selectionWindow(), nullptr);
  QWidget *sel = window->selectionWindow();
  EXPECT_TRUE(sel->isVisible());
  send(WindowInfoType_ShareSelection, {3, qlonglong(0x5678)});
  EXPECT_EQ(window->selectionWindow(), sel);
  // Only the first list, 0x1234 = 4660, reached createSelection.
  EXPECT_EQ(share.calls, std::vector<std::string>{"selection 2 4660 with indicator"});
  EXPECT_EQ(released, std::vector<quint64>{0x5678});
  // The hook is global and has to be taken out again before other tests use the list services.
  Sharewindow_ListServices() = {};
  send(WindowInfoType_ShareSelection, {0, qlonglong(0)});
  // A window that deletes itself on close goes away through the event loop, so the pointer turns
  // null only later.
  ASSERT_TRUE(WaitFor([&] { return window->selectionWindow() == nullptr; }));
  send(WindowInfoType_ShareSelection, {0, qlonglong(0)});  // nothing open: nothing to close
}

TEST_F(CallwindowTest, TheUserCannotCloseTheWindow) {
  window->show();
  // close() returns false when the close event was refused; the events are then processed to catch
  // a delayed hide.
  EXPECT_FALSE(window->close());
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->isVisible());
}

TEST_F(CallwindowTest, FramesGoToTheTileOfTheirIndexAndTheBufferIsGivenBack) {
  send(WindowInfoType_ParticipantAdd, {0, 1});
  send(WindowInfoType_ParticipantAdd, {-2, 1});
  auto *floor = qobject_cast<CallwindowVideo *>(window->getVideo(0));
  auto *self = qobject_cast<CallwindowVideo *>(window->getVideo(-2));
  ASSERT_TRUE(floor && self);

  // The picture carries index 256, the main participant, and is expected in tile 0, the floor of a
  // window that was told no other.
  offer(true, 256, 0xFF102030, 8, 6);
  // The thread is joined before the next check, so an empty picture shows that the work waits for
  // the GUI thread and not that the thread was slow.
  std::thread media([&] { Callwindow::UpdateVideoDisplay(window, &block, 0, nullptr); });
  media.join();
  EXPECT_TRUE(floor->picture().isNull());  // queued: nothing on the media thread
  ASSERT_TRUE(WaitFor([&] { return !floor->picture().isNull(); }));
  EXPECT_EQ(floor->picture().size(), QSize(8, 6));
  EXPECT_EQ(floor->picture().pixel(7, 5), 0xFF102030u);
  EXPECT_EQ(block.remoteStatus.load(), 0);  // given back
  // Same size, so the vector overwrites its memory in place; a tile that only pointed there would
  // turn white.
  remotePixels.assign(remotePixels.size(), 0xFFFFFFFF);
  EXPECT_EQ(floor->picture().pixel(0, 0), 0xFF102030u);  // the tile kept its own copy

  offer(false, 0, 0xFF405060, 4, 4);
  // The flag -2 selects the local picture and the self view, whatever index the buffer carries.
  window->sl_updatePixmap(&block, -2);
  EXPECT_EQ(self->picture().pixel(1, 1), 0xFF405060u);
  EXPECT_EQ(block.localStatus.load(), 0);

  // The end of video does not even look.
  offer(true, 256, 0xFF000000, 8, 6);
  window->sl_updatePixmap(&block, -1);
  // Still occupied: with the flag -1 the frame is neither shown nor given back.
  EXPECT_NE(block.remoteStatus.load(), 0);
  EXPECT_EQ(floor->picture().pixel(0, 0), 0xFF102030u);
}

TEST_F(CallwindowTest, FrameForAMissingTileIsLoggedAndStillGivenBack) {
  offer(true, 9, 0xFF102030, 8, 6);
  window->sl_updatePixmap(&block, 0);
  EXPECT_TRUE(LogHas("WARNING_OXGUI : CallwindowGui::sl_updatePixmap PID:9 don't exist"));
  // The buffer must be released even when nobody can show the picture, or it would stay occupied
  // for the sender.
  EXPECT_EQ(block.remoteStatus.load(), 0);
}

TEST_F(CallwindowTest, FirstFrameRuleShowsTheWindowWhenItsModeSaysSo) {
  send(WindowInfoType_ParticipantAdd, {0, 1});
  // Mode 1 shows the window on the first call, 2 waits for a flag other than 0, and 4 waits for
  // flag 0. Mode 6 is both: flag 0 leaves 2 and flag -2 leaves 4, and the window appears only when
  // nothing is left. Flag -1 changes nothing, and neither do modes 0 and 3. Whether a buffer is
  // ready does not matter.
  struct Case {
    int mode;
    int flag;
    bool buffer;
    int modeAfter;
    bool shown;
  } cases[] = {
      {1, 0, false, 0, true},  {1, -2, true, 0, true},   {2, 0, true, 2, false},  {2, -2, false, 0, true},
      {2, 5, false, 0, true},  {4, -2, false, 4, false}, {4, 0, true, 0, true},   {6, 0, true, 2, false},
      {6, -2, false, 4, false}, {3, 0, true, 3, false},  {0, 0, true, 0, false},  {1, -1, true, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.flag) + (c.buffer ? " buffer" : ""));
    window->hide();
    // The last row may have left a frame pending, and offer() needs both sides free to claim
    // buffer 0 again.
    OxMediaVideo_UnregisterVideoParams(&block);
    block.remoteStatus = 0;
    block.localStatus = 0;
    if (c.buffer) offer(c.flag == 0, 256, 0xFF000000, 4, 4);
    GlobalParams.firstFrameMode = c.mode;
    window->sl_updatePixmap(&block, c.flag);
    EXPECT_EQ(GlobalParams.firstFrameMode, c.modeAfter);
    EXPECT_EQ(window->isVisible(), c.shown);
  }
}

TEST_F(CallwindowTest, ModeSixWaitsForARemoteThenALocalPicture) {
  GlobalParams.firstFrameMode = 6;
  // No picture was offered at all; the call itself counts, so 6 loses its 4 and becomes 2.
  window->sl_updatePixmap(&block, 0);
  EXPECT_EQ(GlobalParams.firstFrameMode, 2);
  EXPECT_FALSE(window->isVisible());
  window->sl_updatePixmap(&block, -2);
  EXPECT_EQ(GlobalParams.firstFrameMode, 0);
  EXPECT_TRUE(window->isVisible());
}

TEST_F(CallwindowTest, RemoteAnnotationIsDeepCopiedAndFreedOnTheGuiThread) {
  send(WindowInfoType_ParticipantAdd, {0, 1});
  for (bool withTarget : {true, false}) {
    SCOPED_TRACE(withTarget);
    // Without tiles the queued copy finds no receiver, and it still has to be freed.
    if (!withTarget) window->removeAllVideo();
    annotations_t rec{};
    rec.source = 2;
    rec.flags = ANNOTATION_TEXT;
    rec.text = strdup("hello");
    std::thread media([&] { Callwindow::UpdateVideoDisplay(window, &block, -1, &rec); });
    media.join();
    // The media thread's record and its text are gone before the GUI thread looks.
    std::memset(rec.text, 'x', 5);
    std::free(rec.text);
    rec.text = nullptr;
    // The copy is handled only here; the second pass picks up anything still queued after the
    // first.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  // Without a window nothing is emitted and nothing copied.
  annotations_t rec{};
  EXPECT_EQ(Callwindow::UpdateVideoDisplay(nullptr, &block, 0, &rec), 0);
}

TEST_F(CallwindowTest, SubtitlesGoToTheVisibleFloorElseTheVisibleSelfView) {
  // One minute keeps the lines of earlier rows from expiring while later rows count.
  GlobalParams.subtitleParams.displayTimeMs = 60000;
  GlobalParams.subtitleParams.areaPercent = 50;
  window->resize(320, 180);
  // A child counts as visible only if its window is shown, so without this no tile would qualify.
  window->show();
  send(WindowInfoType_ParticipantAdd, {0, 1});
  send(WindowInfoType_ParticipantAdd, {-2, 1});
  auto *floor = qobject_cast<CallwindowVideo *>(window->getVideo(0));
  auto *self = qobject_cast<CallwindowVideo *>(window->getVideo(-2));
  floor->setGeometry(0, 0, 320, 180);
  self->setGeometry(200, 100, 120, 80);
  struct Case {
    bool floorVisible, selfVisible;
    int floorLines, selfLines;
  } cases[] = {{true, true, 1, 0}, {false, true, 0, 1}, {false, false, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.floorVisible) + std::to_string(c.selfVisible));
    floor->setVisible(c.floorVisible);
    self->setVisible(c.selfVisible);
    // Lines from earlier rows stay in the lists, so only the growth is compared.
    const int f0 = floor->subtitleList().size(), s0 = self->subtitleList().size();
    Callwindow::UpdateVideoSubtitles(window, const_cast<char *>("hi <b>"), const_cast<char *>("Ann"), 0);
    QCoreApplication::processEvents();
    // One subtitle adds two entries to the list, so a growth of 2 counts as 1.
    EXPECT_EQ((floor->subtitleList().size() - f0) / 2, c.floorLines);
    EXPECT_EQ((self->subtitleList().size() - s0) / 2, c.selfLines);
  }
}

TEST_F(CallwindowTest, SnapshotWithoutAVideoFloorTileWritesNothing) {
  // The floor slot is filled, but with a tile of the kind without video, which the snapshot cannot
  // use.
  send(WindowInfoType_ParticipantAdd, {0, 0});
  send(WindowInfoType_VideoSave, {-2, QStringLiteral("calls/shot")});
  EXPECT_TRUE(LogHas("ERROR_OXGUI : CallwindowVideo::st_save CallwindowVideo is null"));
}

TEST_F(CallwindowTest, PointerModeGoesToTheVideoFloorElseTheSelfView) {
  send(WindowInfoType_ParticipantAdd, {-2, 1});
  send(WindowInfoType_ParticipantAdd, {0, 1});
  auto *floor = qobject_cast<CallwindowVideo *>(window->getVideo(0));
  auto *self = qobject_cast<CallwindowVideo *>(window->getVideo(-2));
  // Switched on beforehand, so that the null scene below proves that the pointer mode took it
  // away.
  self->enableAnnotations();
  send(WindowInfoType_CallPointerMode, {3, 0, 0xFF0000, 2});
  EXPECT_NE(floor->annotationScene(), nullptr);
  EXPECT_EQ(self->annotationScene(), nullptr);  // the self view's annotations are switched off
  // This deletes the tile behind the floor pointer, which must not be used from here on.
  send(WindowInfoType_ParticipantAdd, {0, 0});  // the floor sends no video now
  send(WindowInfoType_CallPointerMode, {3, 0, 0xFF0000, 2});
  EXPECT_NE(self->annotationScene(), nullptr);
}

TEST_F(CallwindowTest, BrowserLockPollStartsAndStopsWithTheLock) {
  EXPECT_EQ(window->lockPollTimer(), nullptr);
  // The window was built without a lock, so the timer has to come from the refresh and not from
  // the constructor.
  GlobalParams.lockedWindowId = 5;
  send(WindowInfoType_RefreshBrowserLock, {0});
  ASSERT_NE(window->lockPollTimer(), nullptr);
  QTimer *timer = window->lockPollTimer();
  send(WindowInfoType_RefreshBrowserLock, {0});
  EXPECT_EQ(window->lockPollTimer(), timer);  // already polling
  GlobalParams.lockedWindowId = 0;
  send(WindowInfoType_RefreshBrowserLock, {0});
  EXPECT_EQ(window->lockPollTimer(), nullptr);
}

TEST_F(CallwindowTest, BrowserLockPollFollowsTheBrowserWindow) {
  VideoInformation::ResetForTest();
  VideoInformationBounds browser{200, 100, 1000, 800};
  // The reader captures browser by reference, so each row moves the browser just by assigning to
  // it. The reader must be removed before this variable goes out of scope.
  VideoInformation::windowBoundsReader = [&](unsigned, VideoInformationBounds &b) {
    b = browser;
    return true;
  };
  GlobalParams.lockedWindowId = 9;
  GlobalParams.lockedWindowRect[0] = 10;
  GlobalParams.lockedWindowRect[1] = 20;
  GlobalParams.lockedWindowRect[2] = 800;
  GlobalParams.lockedWindowRect[3] = 601;
  GlobalParams.lockedWindowSize[0] = 320;
  GlobalParams.lockedWindowSize[1] = 180;
  struct Case {
    const char *name;
    // The rows build on each other, since the poll compares with the browser position it saw last.
    // Centring 320 x 180 in 800 x 601 adds 240 and 421 / 2 = 210, so the first row expects (450,
    // 330). The third expects (200, 290), which shows that a browser partly off the screen is
    // followed too.
    VideoInformationBounds bounds;
    int lockMode;
    QPoint want;  // (-1, -1): stays where it is
    std::vector<std::string> share;
  } cases[] = {
      {"first poll: centred in the page area", {200, 100, 1000, 800}, 0, {200 + 10 + 240, 100 + 20 + 210}, {}},
      {"browser did not move", {200, 100, 1000, 800}, 0, {-1, -1}, {}},
      {"browser moved, the share viewer follows in mode 3", {-50, 60, 1000, 800}, 3, {-50 + 10 + 240, 60 + 20 + 210},
       {"locked -50 60"}},
  };
  class LockShare : public RecordingShareWindows {
    void updateLockedSizeAndPos(int x, int y) override {
      g_share->calls.push_back("locked " + std::to_string(x) + " " + std::to_string(y));
    }
  };
  // The old window has to go before the new one exists, because both recorders would use the same
  // indicator entry in the log.
  delete window;
  Callwindow_SetShareWindowsFactory([] { return std::make_unique<LockShare>(); });
  window = new Callwindow(nullptr, nullptr);
  ASSERT_NE(window->lockPollTimer(), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Also drops the entries that the deletion of the fixture's first window left behind.
    share.calls.clear();
    browser = c.bounds;
    GlobalParams.lockMode = c.lockMode;
    // Puts the window out of place on purpose: if the browser has not moved, the poll leaves it
    // there.
    window->move(3, 4);
    // Called directly, so the test does not depend on the timer's interval.
    window->sl_lockWindowPoll();
    EXPECT_EQ(window->pos(), c.want.x() == -1 ? QPoint(3, 4) : c.want);
    EXPECT_EQ(share.calls, c.share);
  }
  VideoInformation::windowBoundsReader = nullptr;
  VideoInformation::ResetForTest();
}

TEST_F(CallwindowTest, MovesAreRememberedForTheNextWindow) {
  window->move(123, 45);
  window->show();
  // The second position is the one waited for, so a value recorded only when the window was first
  // shown would not pass.
  window->move(140, 60);
  ASSERT_TRUE(WaitFor([] { return CallwindowPos == QPoint(140, 60); }));
}

TEST_F(CallwindowTest, DestructionClosesTheShareWindows) {
  delete window;
  window = nullptr;
  // The desktop pointers are cleaned up while the share windows still exist; their own destructor
  // comes last.
  EXPECT_EQ(share.calls, (std::vector<std::string>{"desktop pointers cleaned", "closed"}));
}

}  // namespace
