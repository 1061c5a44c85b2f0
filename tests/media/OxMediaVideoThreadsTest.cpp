// The send and play threads against the engine's video service on a loopback: the camera's
// pattern reaches the play thread's display buffers; the locks, the silence restart and
// the play thread's idle passes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "VideoThreadLoop.h"
#include "app/LogStore.h"
#include "media/OxMedia.h"

namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool LogHasSince(uint64_t mark, const std::string &text) {
  char line[kLogLineSize];
  for (uint64_t n = mark, end = g_LogInd.load(); n < end; ++n) {
    LogReadSlot(LogSlotOf(n), line);
    if (text == line) return true;
  }
  return false;
}

// CPU time a thread has used.
std::chrono::microseconds ThreadCpu(std::thread &t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

class VideoThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    LogStoreResetForTest();
    GlobalParams_Clear();
  }
  void TearDown() override { OxMediaVideo_SetSilenceWaitMs(0); }
};

TEST_F(VideoThreads, CameraPatternReachesThePlayThread) {
  struct Case {
    const char *name;
    int profile, tw, th;
  } cases[] = {
      {"640x360 band of 640x480", 1, 640, 360},
      {"portrait band of 1280x720", 4, 360, 640},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vloop::Loop::Options o;
    o.profile = c.profile;
    o.targetWidth = c.tw;
    o.targetHeight = c.th;
    o.psnrEvery = 4;
    vloop::Loop loop(o);
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(WaitFor([&] { return loop.seenCount() >= 24; }, 20s)) << loop.seenCount();
    loop.stop();
    const std::vector<vloop::Seen> seen = loop.seen();
    uint32_t last = 0;
    std::vector<double> psnr;
    for (size_t i = 0; i < seen.size(); ++i) {
      if (i > 0) {
        EXPECT_GT(seen[i].frameCounter, last) << "picture " << i;
      }
      last = seen[i].frameCounter;
      EXPECT_GE(seen[i].ageUs, 0);
      if (seen[i].psnr >= 0) psnr.push_back(seen[i].psnr);
    }
    EXPECT_GE(seen.back().frameCounter - seen.front().frameCounter, 20u);
    // A wrong crop, scale or conversion keeps every picture near a neighbouring frame's
    // likeness (its bars are 4 pixels apart: 14-16 dB). The encoder of a starved machine
    // falls back to its fastest settings for a stretch and blurs those bars as much, so
    // single pictures are not held to the floor.
    ASSERT_GE(psnr.size(), 3u);
    std::sort(psnr.begin(), psnr.end());
    EXPECT_GE(psnr.back(), 35.0);
    EXPECT_GE(psnr[psnr.size() / 2], 25.0) << "lowest " << psnr.front();
    EXPECT_EQ(loop.unreadable(), 0);
    EXPECT_GT(loop.localPictures(), 0);
    EXPECT_EQ(loop.ended(), 2);  // the play thread as it stops, then the close
  }
}

TEST_F(VideoThreads, SilentCameraIsRestartedWithoutHoldingTheEncodeLock) {
  OxMediaVideo_SetSilenceWaitMs(1500);
  vloop::Loop loop(vloop::Loop::Options{});
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(WaitFor([&] { return loop.seenCount() >= 10; }, 10s));
  // A preview shares the camera: the restart must keep both users.
  ASSERT_EQ(OxMediaVideo_StartCapture(loop.record(), 1), 0);
  ASSERT_EQ(loop.record()->users, 2);
  platform::SyntheticCameraScript silent;
  silent.sendNothing = true;  // the running session stops delivering, without an error
  loop.camera().setScript(silent);

  // While the send thread waits for a picture that does not come, the call side's lock
  // is granted at once, long before the wait ends.
  const uint64_t mark = g_LogInd.load();
  std::this_thread::sleep_for(100ms);
  OxMediaVideo_LockEncode(loop.block());
  EXPECT_FALSE(LogHasSince(mark, "ERROR_OXMEDIA : OxMediaVideo_SendStream:timeout. Restarting capture\n"));
  OxMediaVideo_UnlockEncode(loop.block());

  ASSERT_TRUE(WaitFor(
      [&] { return LogHasSince(mark, "ERROR_OXMEDIA : OxMediaVideo_SendStream:timeout. Restarting capture\n"); },
      10s));
  // Pictures again: the restart brought the camera back with its users. A new session
  // counts its pictures from 0 again, so it shows that the camera was reopened.
  const uint32_t lastBefore = loop.seen().back().frameCounter;
  loop.camera().setScript(platform::SyntheticCameraScript{});
  const size_t before = loop.seenCount();
  ASSERT_TRUE(WaitFor([&] { return loop.seenCount() >= before + 3; }, 15s));
  EXPECT_LT(loop.seen()[before].frameCounter, lastBefore);
  EXPECT_EQ(loop.record()->users, 2);
  EXPECT_EQ(loop.record()->capturing, 1);
  OxMediaVideo_StopCapture(loop.record());  // the preview's user
}

TEST_F(VideoThreads, PlayThreadIdlesWhileTheEngineDoesNotDecode) {
  vloop::Loop loop(vloop::Loop::Options{});
  VID_Stop(3);  // the engine answers every wait at once
  ASSERT_TRUE(loop.start());
  std::thread &play = loop.block()->playThread;
  const auto before = ThreadCpu(play);
  std::this_thread::sleep_for(500ms);
  // A thread asking in a loop would use the whole half second.
  EXPECT_LT(ThreadCpu(play) - before, 100ms);
}

TEST_F(VideoThreads, PicturesThatCannotBeShownGoBackToTheEngine) {
  vloop::Loop::Options o;
  o.targetWidth = 0;  // no main picture wanted: every picture is refused
  vloop::Loop loop(o);
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(WaitFor([&] { return tracercvdpktokvideo.load() >= 10; }, 10s));
  // Refused pictures are handed back, so the engine's buffers are free between pictures.
  EXPECT_TRUE(WaitFor([&] { return VID_GetFrameBufferState() == 0; }, 3s));
  EXPECT_EQ(loop.seenCount(), 0u);
  OxMediaVideo_LockDecode(1);
  loop.block()->targetWidth[256] = 640;
  loop.block()->targetHeight[256] = 360;
  OxMediaVideo_UnlockDecode(1);
  EXPECT_TRUE(WaitFor([&] { return loop.seenCount() >= 3; }, 10s));
}

TEST_F(VideoThreads, InitAndCloseEdges) {
  vloop::Loop loop(vloop::Loop::Options{});
  OxMediaVideoParams_t *b = loop.block();
  // Without the pool nothing starts and nothing is left behind.
  OxMedia_Deinit();
  EXPECT_EQ(OxMediaVideo_Init(b, loop.record()), -1);
  EXPECT_FALSE(b->sendThread.joinable());
  EXPECT_EQ(loop.record()->videoParams, nullptr);
  EXPECT_EQ(OxMediaVideoEncodeMutex, nullptr);
  ASSERT_EQ(OxMedia_Init(0), 0);
  // A second start of a running block is refused; closing twice is harmless.
  ASSERT_TRUE(loop.start());
  EXPECT_EQ(OxMediaVideo_Init(b, loop.record()), -1);
  EXPECT_EQ(OxMediaVideo_Close(b, loop.record()), 0);
  EXPECT_EQ(OxMediaVideo_Close(b, loop.record()), 0);
  EXPECT_EQ(loop.record()->videoParams, nullptr);
  EXPECT_FALSE(b->playThread.joinable());
  // The call side's brackets without a running module only log.
  EXPECT_EQ(OxMediaVideo_LockEncode(b), 0);
  EXPECT_EQ(OxMediaVideo_UnlockEncode(b), 0);
}

}  // namespace
