// The engine interface's video calls: the bounds of each argument, exactly at each limit
// and one past it, with the refusal's log line; accepted calls reach the video service.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <string>

#include "VideoTestUtil.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/vuda_video_api.h"

namespace {

struct ApiCase {
  const char *name;
  std::function<int()> call;
  bool accepted;
  const char *refusal;  // log line when refused
};

const char *kOverride = "E/VUDA_VUDA : VUDA_VideoOverrideEncodingParameters : bad parameters\n";
const char *kEncoding = "E/VUDA_VUDA : VUDA_VideoSetVideoEncodingParameters : bad parameters\n";
const char *kDivider = "E/VUDA_VUDA : VUDA_VideoSetPassiveStreamDivider : bad parameter\n";

TEST(VideoApi, ArgumentBoundsTable) {
  ASSERT_EQ(VID_Init(), 0);
  const ApiCase cases[] = {
      {"override at every limit", [] { return VUDA_VideoOverrideEncodingParameters(30, 1000000, 2); }, true, nullptr},
      {"override all zero", [] { return VUDA_VideoOverrideEncodingParameters(0, 0, 0); }, true, nullptr},
      {"override 31 fps", [] { return VUDA_VideoOverrideEncodingParameters(31, 500000, 1); }, false, kOverride},
      {"override 1000001 bps", [] { return VUDA_VideoOverrideEncodingParameters(15, 1000001, 1); }, false, kOverride},
      {"override profile 3", [] { return VUDA_VideoOverrideEncodingParameters(15, 500000, 3); }, false, kOverride},
      {"override negative fps", [] { return VUDA_VideoOverrideEncodingParameters(-1, 500000, 1); }, false, kOverride},
      {"override negative bps", [] { return VUDA_VideoOverrideEncodingParameters(15, INT_MIN, 1); }, false, kOverride},
      {"override negative profile", [] { return VUDA_VideoOverrideEncodingParameters(15, 500000, -1); }, false, kOverride},
      {"encoding at the low limits", [] { return VUDA_VideoSetEncodingParameters(-16, 0, 0); }, true, nullptr},
      {"encoding at the high limits", [] { return VUDA_VideoSetEncodingParameters(16, 8, 1); }, true, nullptr},
      {"encoding cpu -17", [] { return VUDA_VideoSetEncodingParameters(-17, 2, 0); }, false, kEncoding},
      {"encoding cpu 17", [] { return VUDA_VideoSetEncodingParameters(17, 2, 0); }, false, kEncoding},
      {"encoding 9 threads", [] { return VUDA_VideoSetEncodingParameters(4, 9, 0); }, false, kEncoding},
      {"encoding huge threads", [] { return VUDA_VideoSetEncodingParameters(4, UINT_MAX, 0); }, false, kEncoding},
      {"divider 1", [] { return VUDA_VideoSetPassiveStreamDivider(1); }, true, nullptr},
      {"divider 8", [] { return VUDA_VideoSetPassiveStreamDivider(8); }, true, nullptr},
      {"divider 0", [] { return VUDA_VideoSetPassiveStreamDivider(0); }, false, kDivider},
      {"divider 9", [] { return VUDA_VideoSetPassiveStreamDivider(9); }, false, kDivider},
      {"divider negative", [] { return VUDA_VideoSetPassiveStreamDivider(-8); }, false, kDivider},
  };
  for (const ApiCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t mark = vt::LogMark();
    EXPECT_EQ(c.call(), c.accepted ? 0 : -1);
    if (c.refusal) EXPECT_TRUE(vt::LogHas(mark, c.refusal));
    else EXPECT_FALSE(vt::LogHas(mark, "bad parameter"));
  }
  // Restore the encoder defaults for the other tests of this process.
  VUDA_VideoSetEncodingParameters(4, 2, 0);
  VID_Close();
}

TEST(VideoApi, ForwardsToTheService) {
  // Without a video service the override and the frame calls fail in the service, not in
  // the argument check.
  uint64_t mark = vt::LogMark();
  EXPECT_EQ(VUDA_VideoOverrideEncodingParameters(15, 300000, 1), -1);
  EXPECT_FALSE(vt::LogHas(mark, "bad parameters"));
  DecodedFrame f{};
  EXPECT_EQ(VUDA_VideoGetNextFrame(nullptr, 0), -1);
  EXPECT_EQ(VUDA_VideoClearDecodedFrame(nullptr), -1);
  ASSERT_EQ(VID_Init(), 0);
  EXPECT_EQ(VUDA_VideoOverrideEncodingParameters(15, 300000, 1), 0);
  EXPECT_EQ(VUDA_VideoGetNextFrame(&f, 0), -1);  // the service is not started
  VID_Close();
  mark = vt::LogMark();
  EXPECT_EQ(VUDA_VideoOverrideEncodingParametersAdvanced(15, 300000, 640, 360), -1);
  EXPECT_TRUE(vt::LogHas(mark, "E/VUDA_VUDA : VUDA_VideoOverrideEncodingParametersAdvanced : deprecated\n"));
}

int DropSend(uint8_t *, int, uint8_t, int) { return 0; }
std::atomic<int> g_mediaUp{0};

TEST(VideoApi, PicturesReachTheServiceOnlyWhileItSendsAndMediaIsUp) {
  VideoHooks h{};
  h.send = DropSend;
  VID_SetHooks(&h);
  auto media = std::make_unique<NetMedia>();
  NETMedia_Init(media.get());
  media->io.mediaShowtime = [] { return g_mediaUp.load(); };
  NETMedia_Select(media.get());
  ASSERT_EQ(VID_Init(), 0);
  ASSERT_EQ(VID_SetupCodec(0), 0);
  vt::Bytes pic = vt::MakePicture(640, 360, 1);
  // A format the service refuses shows whether the picture got that far.
  constexpr int kBadFormat = 5;
  struct Step {
    const char *name;
    int startMode;  // VID_Start before the step (0: none)
    int mediaUp;
    bool ready;     // a time stamp from the pacing
    int badFormat;  // result for a picture the service would refuse
  } steps[] = {
      {"service not sending", 0, 1, false, 0},
      {"receiving only", 2, 1, false, 0},
      {"sending, media down", 1, 0, false, 0},
      {"sending, media up", 0, 1, true, -1},
      {"sending, media down again", 0, 0, false, 0},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    if (st.startMode) {
      ASSERT_EQ(VID_Start(st.startMode, 0), 0);
    }
    g_mediaUp = st.mediaUp;
    EXPECT_EQ(VUDA_VideoReadyToEncode() != 0, st.ready);
    EXPECT_EQ(VUDA_VideoSendFrameNow(pic.data(), 33, 640, 360, 640, 0, kBadFormat), st.badFormat);
    EXPECT_EQ(VUDA_VideoSendFrameNow(pic.data(), 33, 640, 360, 640, 0, kVidFormatI420), 0);
    EXPECT_EQ(VUDA_VideoSendFrameNow(nullptr, 33, 640, 360, 640, 0, kVidFormatI420), -1);
  }
  EXPECT_EQ(VUDA_VideoSendFrame(pic.data(), 640, 360, 640, 0, kVidFormatI420), 0);
  VID_Stop(3);
  VID_Close();
  VID_SetHooks(nullptr);
  NETMedia_Select(nullptr);
  NETMedia_Release(media.get());
}

}  // namespace
