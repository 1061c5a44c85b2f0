// A call's video on one machine: the synthetic camera, the video module's send and play
// threads, and the engine's video service whose sender hands every encoded frame straight
// back to its own receive side. What the play thread draws is read back like the call
// window would: the pattern's stamp (frame counter, capture time) and its likeness to the
// pattern that was sent. Shared by the thread tests and the latency benchmark.
#pragma once

#include <libyuv.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "app/GlobalParams.h"
#include "media/OxMedia.h"
#include "media/OxMediaCamera.h"
#include "media/OxMediaVideo.h"
#include "platform/Camera.h"
#include "vuda/codec/video_codec.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/rtp_media.h"

namespace vloop {

// One remote picture as the window saw it.
struct Seen {
  uint32_t frameCounter;
  int64_t ageUs;  // capture to display
  double psnr;    // green channel against the expected picture; -1 when not measured
  int64_t shownUs;  // when it was drawn (camera clock)
};

// The encoded frames go back to our own decoder (main stream only).
inline int LoopSend(uint8_t *chain, int, uint8_t passive, int) {
  if (passive) return 0;
  CompressedFrameSlot *slot = VID_GetNextAvailableSlot(1, 0);
  if (slot == nullptr) return 0;
  slot->length = 0;
  FragmentChain_Walk(chain, 0, [&](const uint8_t *p, int l) { VID_HandleRTPPayload(p, l, slot); });
  slot->marker = 0xC0;
  slot->participant = 0;
  VID_PostCompressedFrame(1, 0);
  return 0;
}
inline void LoopEstimate(int *bps, uint8_t *loss) {
  *bps = 1500000;
  *loss = 0;
}
inline void LoopFir() { VID_GenerateKF(0); }

// Reads what the video module hands to the window: the remote picture's stamp, age and
// likeness to the pattern sent, and how many preview pictures came. Give Display as the
// block's display callback and the watcher as its context.
class PatternWatcher {
 public:
  PatternWatcher(int profile, int psnrEvery) : profile_(profile), psnrEvery_(psnrEvery) {}

  // The window's side, done at once on the play or send thread: read, then mark drawn.
  static int Display(void *context, OxMediaVideoParams_t *block, int index, void *) {
    auto *self = static_cast<PatternWatcher *>(context);
    if (index == -1) {
      ++self->ended_;
      return 0;
    }
    int idx = index == -2 ? -2 : 0, w = 0, h = 0;
    uint8_t *pixels = nullptr;
    OxMediaVideo_GetFrameStatus(block, &idx, &pixels, &w, &h);
    if (pixels == nullptr) return 0;
    if (index == -2) {
      ++self->local_;
    } else {
      self->remote(pixels, w, h);
    }
    OxMediaVideo_ClearFrameStatus(block, pixels);
    return 0;
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }
  size_t seenCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_.size();
  }
  int localPictures() const { return local_.load(); }
  int unreadable() const { return unreadable_.load(); }
  int ended() const { return ended_.load(); }

 private:
  // The send profile's window of the camera picture, which the remote picture shows.
  platform::CameraPatternView view() const {
    const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[profile_];
    const OxMediaVideoHWProfile_t &hw = OxMediaVideoHWProfiles[p.hwProfile];
    OxMediaVideoCameraWindow win;
    OxMediaVideo_CameraWindow(hw.width, hw.height, p.width, p.height, p.crop, &win);
    int x = 0, y = 0;
    OxMediaVideo_CameraWindowRect(hw.width, win, &x, &y);
    return {hw.width, hw.height, x, y, win.convWidth, win.convHeight};
  }

  void remote(const uint8_t *argb, int w, int h) {
    const int64_t now = platform::CameraClockUs();
    platform::CameraPatternStamp stamp;
    // Green of ARGB (bytes B, G, R, A) follows luma closely enough for the black and
    // white cells.
    if (!platform::ReadCameraPatternStamp(argb + 1, 4, w * 4, w, h, view(), &stamp)) {
      ++unreadable_;
      return;
    }
    double psnr = -1;
    if (psnrEvery_ > 0 && stamp.frameCounter % uint32_t(psnrEvery_) == 0)
      psnr = psnrAgainstPattern(argb, w, h, stamp);
    std::lock_guard<std::mutex> g(mutex_);
    seen_.push_back({stamp.frameCounter, platform::CameraPatternAgeUs(stamp, now), psnr, now});
  }

  // The picture the far end should show for this stamp: the pattern through the send
  // path's crop and scale, then the display conversion, without the codec.
  double psnrAgainstPattern(const uint8_t *argb, int w, int h, const platform::CameraPatternStamp &s) {
    const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[profile_];
    const OxMediaVideoHWProfile_t &hw = OxMediaVideoHWProfiles[p.hwProfile];
    if (w != p.width || h != p.height) return -1;
    std::vector<uint8_t> yuy2(size_t(hw.width) * hw.height * 2), work(OXMEDIA_VIDEO_WORKBUF_BYTES),
        send(OXMEDIA_VIDEO_SEND_BYTES), want(size_t(w) * h * 4);
    platform::DrawCameraPattern(yuy2.data(), hw.width, hw.height, hw.width * 2, s);
    if (!OxMediaVideo_CameraToSend(yuy2.data(), hw.width, hw.height, w, h, p.crop, work.data(), send.data()))
      return -1;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    libyuv::I420ToARGB(send.data(), w, send.data() + size_t(w) * h, cw,
                       send.data() + size_t(w) * h + size_t(cw) * ch, cw, want.data(), w * 4, w, h);
    double se = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      const double d = double(argb[i * 4 + 1]) - double(want[i * 4 + 1]);
      se += d * d;
    }
    const double mse = se / (double(w) * h);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  }

  int profile_, psnrEvery_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::atomic<int> local_{0}, unreadable_{0}, ended_{0};
};

class Loop {
 public:
  struct Options {
    int profile = 1;
    int framesPerSecond = 30;
    int targetWidth = 640, targetHeight = 360;
    int psnrEvery = 0;  // measure every n-th picture (0: never)
  };

  // Everything up to the engine; video itself starts with start().
  explicit Loop(const Options &o) : opt_(o), watcher_(o.profile, o.psnrEvery) {
    GlobalParams.maxFrameSize[0] = 1280;
    GlobalParams.maxFrameSize[1] = 720;
    if (OxMediaFBPool == nullptr) OxMedia_Init(0);
    platform::SyntheticCameraScript script;
    script.framesPerSecond = o.framesPerSecond;
    camera_.setScript(script);
    OxMediaVideo_SetCameraBackend(&camera_);
    OxMediaVideo_ResetProfiles();
    OxMediaVideo_InitVideoDetection();
    OxMediaVideo_TestWebcam();  // detects and selects the synthetic camera
    // The engine takes pictures only while the call's media is up: here it always is.
    NETMedia_Init(media_.get());
    media_->io.mediaShowtime = [] { return 1; };
    NETMedia_Select(media_.get());
    VideoHooks h{};
    h.send = LoopSend;
    h.requestFir = LoopFir;
    h.estimate = LoopEstimate;
    VID_SetHooks(&h);
    VID_Init();
    VID_SetupCodec(0);
    VID_Start(3, 0);
    record_ = std::make_unique<OxMediaVideo_CameraParams_s>();
    block_ = std::make_unique<OxMediaVideoParams_t>();
    block_->previewWidth = 208 | OXMEDIA_PREVIEW_MARK;
    block_->previewHeight = 117 | OXMEDIA_PREVIEW_MARK;
    block_->camera = record_.get();
    record_->sendProfile = o.profile;
  }

  ~Loop() {
    stop();
    VID_Stop(3);
    VID_Close();
    VID_SetHooks(nullptr);
    OxMediaVideo_SetCameraBackend(nullptr);
    NETMedia_Select(nullptr);
    NETMedia_Release(media_.get());
  }

  // The call side's order when the engine starts video in both directions.
  bool start() {
    OxMediaVideoParams_t *b = block_.get();
    if (OxMediaVideo_StartCapture(record_.get(), opt_.profile) != 0) return false;
    cameraRuns_ = true;
    if (OxMediaVideo_CheckProfile(opt_.profile, &b->sendWidth, &b->sendHeight) != 0) return false;
    b->displayCallback = &PatternWatcher::Display;
    b->displayContext = &watcher_;
    if (OxMediaVideo_Init(b, record_.get()) != 0) return false;
    initialised_ = true;
    OxMediaVideo_ChangeProfile(record_.get(), opt_.profile, 0);
    OxMediaVideo_RegisterVideoParams(b);
    OxMediaVideo_LockDecode(1);
    b->targetWidth[256] = opt_.targetWidth;
    b->targetHeight[256] = opt_.targetHeight;
    b->mode |= 2;
    OxMediaVideo_UnlockDecode(1);
    OxMediaVideo_LockEncode(b);
    b->mode |= 1;
    OxMediaVideo_UnlockEncode(b);
    return true;
  }

  void stop() {
    OxMediaVideoParams_t *b = block_.get();
    if (initialised_) {
      OxMediaVideo_LockEncode(b);
      b->mode &= ~1;
      OxMediaVideo_UnlockEncode(b);
      OxMediaVideo_LockDecode(1);
      b->mode &= ~2;
      OxMediaVideo_UnlockDecode(1);
      OxMediaVideo_Close(b, record_.get());
      OxMediaVideo_UnregisterVideoParams(b);
      initialised_ = false;
    }
    if (cameraRuns_) OxMediaVideo_StopCapture(record_.get());
    cameraRuns_ = false;
  }

  std::vector<Seen> seen() { return watcher_.seen(); }
  size_t seenCount() { return watcher_.seenCount(); }
  int localPictures() const { return watcher_.localPictures(); }
  int unreadable() const { return watcher_.unreadable(); }
  int ended() const { return watcher_.ended(); }

  OxMediaVideoParams_t *block() { return block_.get(); }
  OxMediaVideo_CameraParams_s *record() { return record_.get(); }
  platform::SyntheticCamera &camera() { return camera_; }

 private:
  Options opt_;
  std::unique_ptr<NetMedia> media_ = std::make_unique<NetMedia>();
  platform::SyntheticCamera camera_;
  std::unique_ptr<OxMediaVideo_CameraParams_s> record_;
  std::unique_ptr<OxMediaVideoParams_t> block_;
  bool cameraRuns_ = false, initialised_ = false;
  PatternWatcher watcher_;
};

}  // namespace vloop
