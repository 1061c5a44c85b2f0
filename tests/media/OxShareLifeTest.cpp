// A record closed at the call's end while other threads are inside its entry points: the
// close must only unregister it, the last user frees it. Run under ASan and TSan.
#include <atomic>
#include <thread>

#include "OxShareTestSupport.h"
#include "gui/AnnotationText.h"

using namespace sharetest;

namespace {

class ShareLifetimeTest : public ShareFixture {};

// One thread keeps calling the entry points the engine, call machine and viewer reach (an
// in-band picture piece, a peer pointer, control commands, the viewer's query, a snapshot,
// now and then a receive share started and stopped); another closes the record and makes
// a new one in the same slot, again and again.
TEST_F(ShareLifetimeTest, CloseWhileEntryPointsRunOnAnotherThread) {
  constexpr int kCycles = 2000;
  const int h = handle_;
  std::atomic<bool> done{false};
  int closes = 0;

  std::thread user([&] {
    const uint8_t piece[] = {0};  // does not decode: the record is touched, nothing rendered
    annotations_t pointer{};
    pointer.source = 2;
    pointer.x = 400;
    pointer.y = 600;
    pointer.flags = 0x08;
    for (unsigned i = 0; !done; ++i) {
      switch (i % 8) {
        case 0:
          OxShare_StartShareFromDC(h, piece, sizeof piece);
          break;
        case 1:
          OxShare_UpdateReceiverPtr(h, &pointer);
          break;
        case 2:
          OxShare_IncomingRACcmd(h, 24, 1, 1, 0);  // a grant, mirrored by an idle record
          OxShare_IncomingRACcmd(h, 6, 1, 'a', 0);
          break;
        case 3:
          OxShare_GetFrameStatus(h, nullptr, nullptr, nullptr, nullptr, nullptr);
          break;
        case 4:
          OxShare_SaveFrame(h);
          OxShare_SetCaptureMode(h, 0, 640, 480);
          break;
        case 5:
          OxShare_RequestRACStartStop(h, 1);
          OxShare_GetSharerParams(h, nullptr);
          break;
        case 6:
          OxShare_ClearFrameStatus(h, Pool());
          OxShare_SetUpdateCallBack(h, nullptr);
          break;
        case 7:
          // A start lands on a fresh record now and then (one already closed refuses it); while
          // it runs the close is refused, so the stop still finds it.
          if (i % 512 == 7) {
            bool running = false;
            while (!done && !running) running = OxShare_StartShare(h, 0) == 0;
            if (running) {
              EXPECT_EQ(OxShare_CloseShare(h), -1);
              EXPECT_EQ(OxShare_StopShare(h), 0);
            }
          }
          break;
      }
    }
  });

  while (closes < kCycles) {
    if (OxShare_CloseShare(h) != 0) {
      std::this_thread::yield();
      continue;
    }
    closes++;
    ASSERT_EQ(OxShare_InitShare(), h);
  }
  done = true;
  user.join();

  // The slot holds the last record made, idle and usable.
  EXPECT_EQ(OxShare_GetFrameStatus(h, nullptr, nullptr, nullptr, nullptr, nullptr), SHARE_FRAME_STOPPED);
  EXPECT_EQ(OxShare_StartShare(h, 0), 0);
  EXPECT_EQ(OxShare_CloseShare(h), -1);
  EXPECT_EQ(OxShare_StopShare(h), 0);
}

// An in-band picture stops the live share before it takes the buffers; a live share started
// again in between (here by the viewer's callback during that stop) keeps running and stays
// stoppable instead of being marked stopped with its thread never joined.
TEST_F(ShareLifetimeTest, PictureStartLeavesALiveShareStartedDuringItsStop) {
  static bool restarted;
  restarted = false;
  ASSERT_EQ(OxShare_StartShare(handle_, 0), 0);
  ASSERT_EQ(OxShare_SetUpdateCallBack(handle_,
                                      [](int handle) {
                                        if (restarted) return;
                                        restarted = true;
                                        OxShare_GetFrameStatus(handle, nullptr, nullptr, nullptr, nullptr, nullptr);
                                        OxShare_StartShare(handle, 0);
                                      }),
            0);
  Engine().dcPicture = {16, 16, std::vector<uint8_t>(16 * 16 * 3 / 2, 0x80)};
  const uint8_t piece[] = {1};
  EXPECT_EQ(OxShare_StartShareFromDC(handle_, piece, sizeof piece), -1);
  EXPECT_TRUE(restarted);
  EXPECT_EQ(OxShare_CloseShare(handle_), -1);
  ASSERT_EQ(OxShare_SetUpdateCallBack(handle_, nullptr), 0);
  EXPECT_EQ(OxShare_StopShare(handle_), 0);
  EXPECT_EQ(OxShare_StartShare(handle_, 0), 0);
  EXPECT_EQ(OxShare_StopShare(handle_), 0);
  Engine().dcPicture = {};
}

}  // namespace
