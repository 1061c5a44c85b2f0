// A peer's avatar pictures on their real path: the data channel's receive path posts them to
// the engine's event thread, the engine bridge hands them to the GUI manager, which decodes
// them there. Pictures that are cheap to send and dear to decode must not hold up the events
// behind them, and a good picture still reaches the peer's tile.
#include <gtest/gtest.h>

#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "GuiTestSupport.h"
#include "ManyScansJpeg.h"
#include "TestJpeg.h"
#include "app/AppLinks.h"
#include "app/CallGuiLink.h"
#include "app/CallLinks.h"
#include "app/MessageTypes.h"
#include "app/VudaBridge.h"
#include "gui/CallwindowVideo.h"
#include "gui/WindowContextInterface.h"
#include "gui/oxGui.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/command_pool.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_records.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_statusAt{0};  // when the connection status reached the application
std::atomic<int> g_avatarsDelivered{0};
// An event that keeps the event thread busy until the test lets it go.
constexpr int kBusy = 0x7FF0;
std::atomic<bool> g_busy{false}, g_letGo{false};

int64_t Now() { return Clock::now().time_since_epoch().count(); }

// The application's event callback: the bridge's, with the connection status timed here.
int TimedEventCB(int code, int first, int second, void *data) {
  if (code == CONNECTION_STATUS) {
    g_statusAt = Now();
    return 0;
  }
  if (code == kBusy) {
    g_busy = true;
    while (!g_letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  if (code == INBAND_AVATAR_AVAILABLE) ++g_avatarsDelivered;
  return EventCB(code, first, second, data);
}
int NoCall(int, int, int, void *) { return 0; }

// The call machine is not running: its posts are counted and dropped.
class CountingLinks : public AppLinks {
 public:
  int post(int, int message, const void *, int) override {
    if (message == MSG_REMOTE_AVATAR) ++avatarsNamed;
    return 0;
  }
  int postSM(int, int, const void *, int) override { return 0; }
  std::atomic<int> avatarsNamed{0};
};

std::vector<uint8_t> AvatarFrame(int sender, const std::vector<unsigned char> &picture) {
  const uint8_t head[] = {'#', uint8_t(sender << 4), 'A', 0x20, 0x40, 0x60, 3, 'A', 'n', 'n'};
  std::vector<uint8_t> f(sizeof head + picture.size());
  std::copy(std::begin(head), std::end(head), f.begin());
  std::copy(picture.begin(), picture.end(), f.begin() + long(sizeof head));
  return f;
}

class PeerAvatarFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    VUDA_ResetForTest();
    SetLinks(&links_);
    SetCallGui(&link_);
    oxsctp_set_hooks(nullptr);  // the engine's own posting, to its event thread
    oxsctp_reset_channel(&channel_);
    channel_.state = OXSCTP_OPEN;
    ASSERT_EQ(VUDA_Init(nullptr, TimedEventCB, nullptr, NoCall, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    g_letGo = true;
    VUDA_Destroy();
    oxsctp_reset_channel(&channel_);
    VUDA_ResetForTest();
    SetCallGui(nullptr);
    SetLinks(nullptr);
    WaitFor([] { return false; }, 50);  // the avatars' queued hand-offs to the GUI thread
  }
  void Receive(const std::vector<uint8_t> &frame) {
    oxsctp_handle_message(&channel_, frame.data(), frame.size(), OXSCTP_PPID_BINARY, 1);
  }
  void PostEvent(int code, int value) {
    CommandSlot *slot = SM_GetNextAvailableCmd();
    CmdSlot_SetEvent(slot, code, value, 0, nullptr);
    EXPECT_EQ(CB_Post(VUDA_GetEventCB(), slot), 0);
  }
  // How long an event posted now waits behind what the event thread has queued.
  std::chrono::milliseconds StatusDelay() {
    g_statusAt = 0;
    const int64_t posted = Now();
    PostEvent(CONNECTION_STATUS, STATUS_CONNECTION_OK);
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (g_statusAt == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(g_statusAt - posted));
  }

  CountingLinks links_;
  oxGui gui_;
  CallGuiLink link_{&gui_};
  SctpChannel channel_{};
};

// Ten pictures of 2,719 scans at 1024 x 1024 (32 KB each; 1.4 s of decoding each when
// decoded), from one participant or from ten. While the event thread is busy, a participant's
// newer picture replaces its waiting one: the ten hold one engine slot per participant and
// one decode each. And the connection status behind ten of them arriving at once still comes
// within half a second; none of them counts as an avatar.
TEST_F(PeerAvatarFlood, ExpensivePicturesDoNotHoldUpTheEventsBehindThem) {
  const std::vector<unsigned char> picture = ManyScansJpeg(1024, 1024, 2719);
  ASSERT_LE(picture.size(), size_t(OXSCTP_AVATAR_PICTURE_MAX));  // an avatar the channel takes
  struct Case {
    const char *name;
    int senders;  // the pictures come from participants 0, 1, ... in turn
  } cases[] = {{"one participant", 1}, {"ten participants", 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int idle = CmdPool_InUse();
    g_busy = g_letGo = false;
    g_avatarsDelivered = 0;
    PostEvent(kBusy, 0);
    ASSERT_TRUE(WaitFor([] { return g_busy.load(); }));
    for (int i = 0; i < 10; ++i) Receive(AvatarFrame(i % c.senders, picture));
    EXPECT_EQ(CmdPool_InUse(), idle + 1 + c.senders);
    g_letGo = true;
    EXPECT_TRUE(WaitFor([&] { return CmdPool_InUse() == idle; }, 60000));
    EXPECT_EQ(g_avatarsDelivered, c.senders);

    for (int i = 0; i < 10; ++i) Receive(AvatarFrame(i % c.senders, picture));
    const auto delay = StatusDelay();
    std::printf("[ figures  ] %s: connection status %lld ms after ten pictures\n", c.name,
                static_cast<long long>(delay.count()));
    EXPECT_LT(delay, std::chrono::milliseconds(500 * kInstrumentedSlowdown));
    WaitFor([] { return false; }, 20);
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(gui_.avatarChangeCount(i), 0) << i;
}

// After such pictures, a good one from the same participant shows in that participant's tile.
TEST_F(PeerAvatarFlood, AGoodPictureStillShowsInThePeersTile) {
  const QColor colour(230, 120, 30);
  QWidget parent;
  parent.resize(640, 360);
  CallwindowNoVideoTitled tile(2, &parent);
  tile.setGeometry(0, 0, 320, 180);
  const std::vector<unsigned char> expensive = ManyScansJpeg(1024, 1024, 2719);
  for (int i = 0; i < 10; ++i) Receive(AvatarFrame(2, expensive));
  // Progressive, as browsers and phones often write them.
  Receive(AvatarFrame(2, Jpeg(96, 96, 2, 2, colour, nullptr, true)));
  ASSERT_TRUE(WaitFor([&] { return gui_.avatarChangeCount(2) == 1; }, 30000));
  tile.setDataContext(WindowInfoType_ParticipantAvatar, {2});
  const QImage shown = tile.avatarLabel()->pixmap(Qt::ReturnByValue).toImage();
  ASSERT_FALSE(shown.isNull());
  const QColor centre = shown.pixelColor(shown.width() / 2, shown.height() / 2);
  EXPECT_NEAR(centre.red(), colour.red(), 8);
  EXPECT_NEAR(centre.green(), colour.green(), 8);
  EXPECT_NEAR(centre.blue(), colour.blue(), 8);
  EXPECT_TRUE(WaitFor([&] { return links_.avatarsNamed > 0; }, 2000)) << "the call machine hears the name";
}

}  // namespace
