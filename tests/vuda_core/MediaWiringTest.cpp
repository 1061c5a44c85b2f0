// The services the media start joins: what the bandwidth manager sets aside for a
// data-channel picture stream leaves the call video's send pacing, and comes back when the
// stream ends.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "EngineFixture.h"
#include "vuda/codec/audio_service.h"
#include "vuda/codec/bwmanager.h"
#include "vuda/codec/video_service.h"

namespace {

constexpr int kTargetBps = 500000;

// Every picture becomes three fragments of 900 bytes.
int FInit(int) { return 0; }
int FParam(int, int, int, int) { return 0; }
int FChange(int) { return 0; }
int FEncode(const VideoPicture *, uint8_t *buf, int cap, int, uint8_t *, int *secLen, int ext) {
  if (secLen) *secLen = 0;
  FragmentChainWriter w(buf, cap, ext);
  for (int i = 0; i < 3; ++i) std::memset(w.Add(900), i, 900);
  return w.End();
}
int FHeader(const uint8_t *, int len, int *key) {
  *key = 0;
  return len > 0 ? 0 : -1;
}
int FHandle(const uint8_t *, int, uint8_t *, int) { return -1; }
int FDecode(int, const uint8_t *, int, VideoPicture *pic, int) {
  pic->y = nullptr;
  return 0;
}
void FClose() {}
const VideoCodecOps kFake = {FInit, FParam, FChange, FEncode, FHeader, FHandle, FDecode, FClose};

std::mutex g_sendsLock;
std::vector<int> g_pacings;
int RecordSend(uint8_t *, int, uint8_t, int pacingMs) {
  std::lock_guard<std::mutex> g(g_sendsLock);
  g_pacings.push_back(pacingMs);
  return 0;
}
size_t Sends() {
  std::lock_guard<std::mutex> g(g_sendsLock);
  return g_pacings.size();
}
void Estimate(int *bps, uint8_t *loss) {
  *bps = kTargetBps;
  *loss = 0;
}

class MediaWiring : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_pacings.clear();
    BWMGR_Init();
    VideoHooks h{};
    h.send = RecordSend;
    h.estimate = Estimate;
    h.setCurrentVideoBW = BWMGR_SetCurrentVideoBW;
    VID_SetHooks(&h);
  }
  void TearDown() override {
    VID_Stop(3);
    VID_SetHooks(nullptr);
    AU_Stop();
    EngineTest::TearDown();
  }
  // The pacing the encoder gave one more picture.
  int PacingOfNextPicture() {
    const size_t before = Sends();
    const std::vector<uint8_t> pic(64 * 48 * 3 / 2, 0x80);
    static int t = 0;
    t += 40;
    EXPECT_EQ(VID_Encode(pic.data(), t, 64, 48, 64, 0, kVidFormatI420), 0);
    EXPECT_TRUE(WaitUntil([&] { return Sends() > before; }));
    std::lock_guard<std::mutex> g(g_sendsLock);
    return g_pacings.empty() ? -1 : g_pacings.back();
  }
};

TEST_F(MediaWiring, PictureStreamBandwidthLeavesTheVideoPacing) {
  StartEngine();
  ASSERT_EQ(VID_SetupCodecOps(0, &kFake), 0);
  ASSERT_EQ(VID_Start(VIDMODE_SEND, 0), 0);
  // 2700 bytes in 3 packets: (900 x 8000 + 8000) / rate, in ms.
  EXPECT_EQ(PacingOfNextPicture(), 7208000 / kTargetBps);  // the whole target: 14 ms
  ASSERT_EQ(BWMGR_GetCurrentVideoBW(), kTargetBps);

  // A picture stream gets half of the video bandwidth.
  std::vector<uint8_t> stream(16, 0);  // header room, then a picture of 0 bytes
  ASSERT_EQ(AU_SetDataChannelStream(stream.data(), 0x01, 0), 0);
  EXPECT_EQ(PacingOfNextPicture(), 7208000 / (kTargetBps / 2));  // 28 ms

  // The audio frames carry the stream; its end gives the bandwidth back.
  ASSERT_EQ(AU_SetupCodec(48000, 1, 20), 0);
  ASSERT_EQ(AU_Start(), 0);
  const std::vector<int16_t> pcm(960, 0);
  uint8_t out[1500];
  int len = 0;
  for (int i = 0; i < 5 && AU_GetDataChannelStream() != nullptr; ++i) ASSERT_EQ(AU_Encode(pcm.data(), out, sizeof out, &len), 0);
  ASSERT_EQ(AU_GetDataChannelStream(), nullptr);
  EXPECT_EQ(PacingOfNextPicture(), 7208000 / kTargetBps);
}

}  // namespace
