/*
 * Carries a call's pictures both ways between the camera, the engine and the GUI. On the send side
 * the camera callback parks each picture in one of two slots and wakes the send thread, which
 * converts, optionally processes, previews and encodes it. On the play side a second thread takes
 * decoded pictures from the engine, scales them and fills display buffers that the GUI polls and
 * clears. Each display pair shares one atomic state byte. Init must run first and Close last;
 * camera pictures are refused until OxMediaVideo_UnlockEncode opens the gate.
 */
#include "media/OxMediaVideo.h"

#include <libyuv.h>

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "gui/AnnotationText.h"
#include "media/OxMedia.h"
#include "media/OxMediaCamera.h"
#include "media/OxMediaEffects.h"
#include "vuda/internal/datachannel_api.h"
#include "vuda/internal/vuda_video_api.h"

OxMediaVideoHWProfile_t OxMediaVideoHWProfiles[OXMEDIA_VIDEO_HW_PROFILES] = {
    {640, 480, 0, 0},
    {1280, 720, 0, 0},
};

// Each row is width, height, index into the capture table, crop flag. The last row is a portrait
// picture cut out of the 1280x720 capture.
OxMediaVideoProfile_t OxMediaVideoProfiles[OXMEDIA_VIDEO_PROFILES] = {
    {320, 180, 0, 1}, {640, 360, 0, 1}, {854, 480, 1, 0}, {1280, 720, 1, 0}, {360, 640, 1, 0},
};

// The one block the GUI side may ask about; the frame status calls compare their handle with it
// before touching any buffer.
std::atomic<OxMediaVideoParams_t *> RegisteredVideoParams{nullptr};
// The GUI thread reads the display buffers' places and sizes while the call's close clears
// them: one buffer's pointer and size must come from the same side of the clear.
namespace {
std::mutex DisplaysLock;
}  // namespace

// Undoes what the camera callback learned from real pictures: it may have overwritten a capture
// height and the crop flags. Crop returns to 1 for the profiles fed by 640x480.
void OxMediaVideo_ResetProfiles() {
  OxMediaVideoHWProfiles[0].width = 640;
  OxMediaVideoHWProfiles[0].height = 480;
  OxMediaVideoHWProfiles[1].width = 1280;
  OxMediaVideoHWProfiles[1].height = 720;
  for (auto &hw : OxMediaVideoHWProfiles) hw.available = 0;
  for (auto &p : OxMediaVideoProfiles) p.crop = p.hwProfile == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// FrameBufferState

const int frametofill[16] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
const int nextframestatus[16] = {3, 0, 0, 13, 0, 0, 0, 7, 0, 0, 0, 0, 7, 13, 0, 0};
// State 4 (B waiting, A being written) draws B: with A read as free while written, the
// only picture to show is B's.
const int frametodisplay[16] = {-1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0};

// The state byte holds two bits per buffer, bits 0-1 for buffer 0 and bits 2-3 for buffer 1: 0 is
// free, 3 the newest picture, 1 an older one still waiting. Marking one buffer newest demotes the
// other. Example: state 3 with buffer 1 filled becomes 15, then 13, so buffer 0 is now the older.
uint8_t OxMediaVideo_FrameBufferMarkNewest(uint8_t state, int buffer) {
  const int self = buffer == 0 ? 0 : 2, other = buffer == 0 ? 2 : 0;
  uint8_t next = uint8_t(state | (3 << self));
  if (((state >> other) & 3) == 3) next = uint8_t((next & ~(3 << other)) | (1 << other));
  return next;
}

// Picks the buffer to write and marks it free while it is written, so that no reader is sent to
// it. With both filled the newer one is overwritten and the older, which the display table picks,
// stays intact: state 13 gives buffer 1 and leaves 1, state 7 gives buffer 0 and leaves 4. Each
// claim must be followed by a commit.
int OxMediaVideo_FrameBufferClaim(std::atomic<uint8_t> *state) {
  uint8_t s = state->load();
  int buffer;
  uint8_t claimed;
  do {
    buffer = frametofill[s & 15];
    claimed = uint8_t(s & ~(3 << (buffer * 2)));
  } while (!state->compare_exchange_weak(s, claimed));
  // A failed exchange reloads s and the loop chooses again, so the buffer returned matches the
  // state that was really replaced.
  return buffer;
}

// Publishes a claimed buffer once its pixels and sizes are written. The new state is worked out
// afresh after each failed exchange, so a clear by the reader in the meantime is not undone.
void OxMediaVideo_FrameBufferCommit(std::atomic<uint8_t> *state, int buffer) {
  uint8_t s = state->load();
  while (!state->compare_exchange_weak(s, OxMediaVideo_FrameBufferMarkNewest(s, buffer))) {
  }
}

void OxMediaVideo_FrameBufferClear(std::atomic<uint8_t> *state, int buffer) {
  // The mask keeps the other buffer's two bits: 0xC for buffer 0, 0x3 for buffer 1.
  state->fetch_and(buffer == 0 ? uint8_t(0xC) : uint8_t(0x3));
}

// ---------------------------------------------------------------------------------------

int OxMediaVideo_RegisterVideoParams(OxMediaVideoParams_t *block) {
  RegisteredVideoParams = block;
  return 0;
}

// Drops the registration only if it is still this block's, so a late call for an old block cannot
// remove a newer one; that case returns -1. The exchange writes to its first argument on failure,
// hence the local copy.
int OxMediaVideo_UnregisterVideoParams(OxMediaVideoParams_t *block) {
  OxMediaVideoParams_t *expected = block;
  return RegisteredVideoParams.compare_exchange_strong(expected, nullptr) ? 0 : -1;
}

// Tells whether a send profile can be used: a camera must be selected and the capture size behind
// the profile available. The two outputs may be null and are written only on success.
int OxMediaVideo_CheckProfile(int index, int *width, int *height) {
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_CheckProfile\n");
  if (index < 0 || index >= OXMEDIA_VIDEO_PROFILES) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_CheckProfile: bad profile !\n");
    return -1;
  }
  if (OxMediaVideo_SelectedCam.load() < 0) return -1;
  const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[index];
  if (OxMediaVideoHWProfiles[p.hwProfile].available) {
    if (width) *width = p.width;
    if (height) *height = p.height;
    LogWrite("REPORT_OXMEDIA : OxMediaVideo_CheckProfile: profile %d available [%d x %d]\n",
             index, p.width, p.height);
    return 0;
  }
  LogWrite("ERROR_OXMEDIA : OxMediaVideo_CheckProfile: profile %d not available !\n", index);
  return -1;
}

namespace {

// Bytes of the I420 picture the send path converts at capture width W (strides W, W/2).
size_t WorkBytes(int W, int rows) {
  // Chroma sizes round up, so odd sizes are covered. For 1280 by 720 this is 921600 + 2 * 640 *
  // 360 = 1382400 bytes.
  return size_t(W) * size_t(rows) + 2 * size_t((W + 1) / 2) * size_t((rows + 1) / 2);
}

// The crop flag a capture size gets: close to 4:3.
int CropFlagFor(int width, int height) { return height > 0 && 2 * width / height == 2 ? 1 : 0; }

}  // namespace

// Takes one picture from the camera layer. A picture is either given back here with releaseframe
// or parked in a slot, and then the send side must give it back. False is returned only for a
// capture failure, signalled by null data; a dropped picture still returns true.
bool OxMediaVideo_cb(uint8_t *data, void *cameraPtr, void *pixelBuffer, int pixelFormat,
                     int width, int height) {
  auto *camera = static_cast<OxMediaVideo_CameraParams_s *>(cameraPtr);
  if (data == nullptr) {
    LogWriteText(
        "ERROR_OXMEDIA : OxMediaVideo_cb: Capture failure in callback! Did you disconnect "
        "camera?\n");
    Oxbo_SendMessage(SM_ID_CALLSM, MSG_OXGUI_VIDEO_STOP, nullptr, 0);
    if (camera != nullptr) {
      camera->users = 0;
      // With capturing at 0 the send thread only logs its silence time-out and does not try to
      // restart the capture.
      camera->capturing = 0;
    }
    return false;
  }
  if (camera == nullptr) {
    releaseframe(pixelBuffer);
    return true;
  }
  // Init and Close attach and detach the block under this same semaphore, so the block and its
  // frameReady stay valid until the signal below.
  camera->semaphore.wait();
  OxMediaVideoParams_t *block = camera->videoParams;
  if (block == nullptr || block->acceptFrames == 0) {
    releaseframe(pixelBuffer);
    camera->semaphore.signal();
    return true;
  }
  int profile = block->profile;
  if (profile < 0 || profile >= OXMEDIA_VIDEO_PROFILES) profile = 0;
  const int hw = OxMediaVideoProfiles[profile].hwProfile;
  OxMediaVideoHWProfile_t &cap = OxMediaVideoHWProfiles[hw];
  // The send path reads the picture at the capture profile's width, rows 2W bytes apart:
  // a picture of another width, or one whose converted part would not fit the work
  // buffer, is given back unused.
  bool usable = width == cap.width && height > 0;
  if (usable && height != cap.height) {
    // The flag is an integer division: 640x480 gives 1280 / 480 = 2 and is cropped, 1280x720 gives
    // 2560 / 720 = 3 and is not. With the flag only 3/4 of the rows are converted, so only those
    // have to fit the work buffer.
    const int crop = CropFlagFor(width, height);
    if (WorkBytes(width, crop ? 3 * height / 4 : height) > OXMEDIA_VIDEO_WORKBUF_BYTES) {
      usable = false;
    } else {
      LogWrite("ERROR_OXMEDIA : OxMediaVideo_cb: hsrc:%d hcap:%d, profile:%d\n",
               cap.height.load(), height, profile);
      LogWrite("ERROR_OXMEDIA : OxMediaVideo_cb: hwmode:%d W:%d, H:%d\n", hw, cap.width.load(),
               cap.height.load());
      // The real height is adopted for the capture profile, so later pictures of the same height
      // skip this branch. Every send profile fed by this capture size gets the matching crop flag.
      cap.height = height;
      for (auto &p : OxMediaVideoProfiles)
        if (p.hwProfile == hw) p.crop = crop;
    }
  }
  if (!usable) {
    releaseframe(pixelBuffer);
    camera->semaphore.signal();
    return true;
  }
  // The two slots are filled in turn. The index moves on only when a picture was stored, so after
  // a drop the next picture tries the same slot again.
  const uint8_t n = block->nextSlot;
  VideoCaptureSlot &slot = block->slots[n & 1];
  if (slot.pixelBuffer.load() != nullptr) {
    releaseframe(pixelBuffer);  // the send thread still has the previous one: dropped
  } else {
    slot.data = data;
    // The running number lets the send pass find the older of two waiting pictures.
    slot.sequence = block->frameCounter.load();
    slot.pixelFormat = pixelFormat;
    slot.width = cap.width;
    slot.height = height;
    // A non-null pixelBuffer is what marks the slot as filled, so it is stored after the fields
    // the send thread will read.
    slot.pixelBuffer = pixelBuffer;
    block->nextSlot = uint8_t(1 - (n & 1));
    ++block->frameCounter;
    if (block->frameReady != nullptr) block->frameReady->signal();
  }
  camera->semaphore.signal();
  return true;
}

// ---------------------------------------------------------------------------------------
// Pixel rules

bool OxMediaVideo_CameraWindow(int W, int H, int w, int h, int crop,
                               OxMediaVideoCameraWindow *out) {
  *out = OxMediaVideoCameraWindow{};
  // The size limit keeps the products below small; zero or negative sizes would otherwise end in
  // divisions by zero or empty windows.
  if (W <= 0 || H <= 0 || w <= 0 || h <= 0 || W > 8192 || H > 8192) return false;
  const size_t rowBytes = size_t(W) * 2;
  // With the crop flag only the centred 3/4 of the height is used (H/8 rows skipped).
  const int top = crop ? H / 8 : 0;
  // For a 640x480 capture with the crop flag, 60 rows are skipped and 360 kept, which turns 4:3
  // into 16:9.
  const int rows = crop ? 3 * H / 4 : H;
  if (w > h) {
    out->srcOffset = size_t(top) * rowBytes;
    out->convWidth = W;
    out->convHeight = rows;
  } else {
    // Portrait: a centred band as wide as the send picture's shape allows, on a 2-pixel
    // boundary; with the crop flag, inside the kept rows too.
    const long band = long(w) * rows / h;
    if (band < 2 || band > W) return false;
    // The left margin is (W - band) / 2 pixels of 2 bytes each, hence W - band bytes. Rounding
    // down to 4 bytes keeps the start on a whole YUY2 group, which holds two pixels and their
    // shared chroma. Example: 360x640 from 1280x720 gives band 405, offset 875 rounded to 872
    // (pixel 436) and width 404.
    out->srcOffset = size_t(top) * rowBytes + (size_t(W - band) & ~size_t(3));
    out->convWidth = int(band & ~1L);
    out->convHeight = rows;
  }
  // The whole width W counts even for a narrow band, because the work buffer's rows are W apart. A
  // crop of a one-row picture leaves no rows and fails here.
  return out->convHeight > 0 && WorkBytes(W, out->convHeight) <= OXMEDIA_VIDEO_WORKBUF_BYTES;
}

// Turns the byte offset back into a pixel position: 872 at width 1280 is x = 436, y = 0.
void OxMediaVideo_CameraWindowRect(int W, const OxMediaVideoCameraWindow &win, int *x, int *y) {
  const size_t rowBytes = size_t(W) * 2;
  *y = int(win.srcOffset / rowBytes);
  *x = int((win.srcOffset % rowBytes) / 2);
}

// Converts the camera window to I420 and brings it to the send size. The result is packed without
// gaps: Y of w by h, then U and V of rounded-up half sizes. False means nothing was written to
// either buffer.
bool OxMediaVideo_CameraToSend(const uint8_t *yuy2, int W, int H, int w, int h, int crop,
                               uint8_t *work, uint8_t *send) {
  OxMediaVideoCameraWindow win;
  if (!OxMediaVideo_CameraWindow(W, H, w, h, crop, &win)) return false;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // The send size is checked here against its buffer; the window call above has only bounded the
  // work buffer.
  if (size_t(w) * h + 2 * size_t(cw) * ch > OXMEDIA_VIDEO_SEND_BYTES) return false;
  const int uvStride = (W + 1) / 2;
  uint8_t *wy = work;
  uint8_t *wu = wy + size_t(W) * win.convHeight;
  uint8_t *wv = wu + size_t(uvStride) * ((win.convHeight + 1) / 2);
  uint8_t *sy = send;
  uint8_t *su = sy + size_t(w) * h;
  uint8_t *sv = su + size_t(cw) * ch;
  if (win.convWidth == w && win.convHeight == h) {
    // The box filter at the same size copies: convert straight into the send buffer.
    libyuv::YUY2ToI420(yuy2 + win.srcOffset, W * 2, sy, w, su, cw, sv, cw, w, h);
    return true;
  }
  // Conversion comes first, at camera size with rows W apart, because the scaler takes I420
  // planes. 320x180 from a cropped 640x480 passes through a 640x360 work picture.
  libyuv::YUY2ToI420(yuy2 + win.srcOffset, W * 2, wy, W, wu, uvStride, wv, uvStride,
                     win.convWidth, win.convHeight);
  libyuv::I420Scale(wy, W, wu, uvStride, wv, uvStride, win.convWidth, win.convHeight, sy, w, su,
                    cw, sv, cw, w, h, libyuv::kFilterBox);
  return true;
}

// Largest size with the picture's proportions that fits the target, centred in it. 1280x720 into
// 320x240: the full height would need width 426, too wide, so it becomes 320x180 at x = 0, y = 30.
// An extremely narrow or flat picture can come out with a zero side, which callers must check.
OxMediaVideoFit OxMediaVideo_Fit(unsigned width, unsigned height, unsigned tw, unsigned th) {
  OxMediaVideoFit f{0, 0, 0, 0};
  if (width == 0 || height == 0) return f;
  // The 64-bit product cannot overflow for 32-bit sizes.
  uint64_t fw = uint64_t(width) * th / height, fh = th;
  if (fw > tw) {
    fh = uint64_t(tw) * height / width;
    fw = tw;
  }
  f.fw = unsigned(fw);
  f.fh = unsigned(fh);
  f.x = (tw - f.fw) / 2;
  f.y = (th - f.fh) / 2;
  return f;
}

// ---------------------------------------------------------------------------------------
// Send side

namespace {

// Bytes of one display buffer (the largest frame, ARGB).
size_t DisplayBytes() {
  const int w = GlobalParams.maxFrameSize[0], h = GlobalParams.maxFrameSize[1];
  return w > 0 && h > 0 ? size_t(w) * size_t(h) * 4 : 0;
}

}  // namespace

// Handles at most one waiting camera picture and returns false if there was none. The caller holds
// the encode lock, since the block's buffers and sizes are used throughout. A null encoder, or one
// without readyToEncode, leaves just the preview.
bool OxMediaVideo_SendPass(OxMediaVideoParams_t *block, const OxMediaVideoEncoder *encoder) {
  // The older picture first; an emptied slot (sequence 0xFFFFFFFF) loses to a filled one.
  VideoCaptureSlot &slot =
      block->slots[0].sequence.load() > block->slots[1].sequence.load() ? block->slots[1]
                                                                          : block->slots[0];
  void *pixelBuffer = slot.pixelBuffer.load();
  if (pixelBuffer == nullptr) return false;
  // The order matters: clearing pixelBuffer reopens the slot to the camera callback, so the
  // sequence must be reset before that, or it could overwrite a new picture's number.
  auto giveBack = [&] {
    slot.sequence = 0xFFFFFFFFu;
    slot.pixelBuffer = nullptr;
    releaseframe(pixelBuffer);
  };
  // Bit 0 of the mode means sending. Without it the picture is still returned, so the slots do not
  // fill up.
  if ((block->mode & 1) == 0) {
    giveBack();
    return true;
  }
  int profile = block->profile;
  if (profile < 0 || profile >= OXMEDIA_VIDEO_PROFILES) profile = 0;
  const int w = block->sendWidth, h = block->sendHeight;
  // A picture that cannot be converted (its size left the buffers' bounds) is given back
  // unused rather than read past its end.
  if (block->paused == 0 &&
      !OxMediaVideo_CameraToSend(slot.data, slot.width, slot.height, w, h,
                                 OxMediaVideoProfiles[profile].crop, block->workBuffer,
                                 block->sendBuffer)) {
    giveBack();
    return true;
  }
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Both buffers are laid out at the send size from here on. The work buffer's camera-size picture
  // is no longer needed once the send buffer is filled, so its space is reused for NV12.
  uint8_t *sy = block->sendBuffer, *su = sy + size_t(w) * h, *sv = su + size_t(cw) * ch;
  uint8_t *wy = block->workBuffer, *wuv = wy + size_t(w) * h;

  // Preview at the size the call side asked for, within the display buffers.
  int pw = 0, ph = 0;
  OxMediaVideo_CameraParams_s *camera = block->camera;
  if (camera != nullptr) camera->semaphore.wait();
  // The mark shares the field with the size, which sits in the low 16 bits. It is consumed here,
  // under the camera semaphore that also guards the attaching in Init.
  if ((block->previewWidth & OXMEDIA_PREVIEW_MARK) || (block->previewHeight & OXMEDIA_PREVIEW_MARK)) {
    block->previewWidth = block->previewWidth & 0xFFFF;
    block->previewHeight = block->previewHeight & 0xFFFF;
  }
  pw = block->previewWidth & 0xFFFF;
  ph = block->previewHeight & 0xFFFF;
  if (camera != nullptr) camera->semaphore.signal();
  // The preview is skipped unless the scaled picture fits a display buffer and the ARGB picture at
  // send size fits the preview buffer.
  const bool preview = pw > 0 && ph > 0 && size_t(pw) * size_t(ph) * 4 <= DisplayBytes() &&
                       size_t(w) * h * 4 <= OXMEDIA_VIDEO_PREVIEW_BYTES && block->previewBuffer != nullptr;

  // NV12 in the work buffer: the form the effects work on and the preview reads; made only
  // for one of them. Effects run on fresh camera pictures only: a paused pass repeats the
  // last picture, which must not go through the kit again.
  const bool effects = OxMediaVideo_EffectsOn() && block->paused == 0;
  const bool nv12 = preview || effects;
  if (nv12) {
    std::memcpy(wy, sy, size_t(w) * h);
    libyuv::MergeUVPlane(su, cw, sv, cw, wuv, cw * 2, cw, ch);
    // The processed picture goes back into the send buffer at once, whether or not the
    // encoder wants this one: paused passes resend the send buffer and must find it there.
    if (effects && OxMediaVideo_ProcessVB(block) == 0) {
      std::memcpy(sy, wy, size_t(w) * h);
      libyuv::SplitUVPlane(wuv, cw * 2, su, cw, sv, cw, cw, ch);
    }
  }
  if (preview) {
    // Two steps: colour conversion at send size into the preview buffer, then scaling straight
    // into the claimed display buffer.
    libyuv::NV12ToARGB(wy, w, wuv, cw * 2, block->previewBuffer, w * 4, w, h);
    const int k = OxMediaVideo_FrameBufferClaim(&block->localStatus);
    VideoDisplayBuffer &out = block->localDisplay[k];
    libyuv::ARGBScale(block->previewBuffer, w * 4, w, h, out.pixels, pw * 4, pw, ph,
                      libyuv::kFilterBilinear);
    out.width = pw;
    out.height = ph;
    // Committed after the sizes are stored, because the GUI may read the buffer as soon as the
    // state shows it.
    OxMediaVideo_FrameBufferCommit(&block->localStatus, k);
    if (block->displayCallback != nullptr) {
      // The -2 stands for the own preview, the same index that OxMediaVideo_GetFrameStatus takes
      // for it.
      block->displayCallback(block->displayContext, block, -2, nullptr);
    } else {
      const int shown = frametodisplay[block->localStatus.load() & 15];
      if (shown >= 0) OxMediaVideo_FrameBufferClear(&block->localStatus, shown);
    }
  }

  if (encoder != nullptr && encoder->readyToEncode != nullptr) {
    // The send buffer already holds the picture to send (the NV12 form, when made, is
    // either the same bytes or was copied back after the effects).
    if (const uint32_t ts = encoder->readyToEncode(encoder->context)) {
      // A zero time stamp means the encoder does not want a picture now, and this one is simply
      // not sent.
      encoder->sendFrame(encoder->context, block->sendBuffer, ts, w, h);
    }
  }
  // The slot stays taken for the whole pass, so a callback that comes round to it meanwhile drops
  // its picture.
  giveBack();
  return true;
}

// ---------------------------------------------------------------------------------------
// Play side

namespace {

// Index of the main picture and also the highest stream index accepted, so the target size arrays
// are indexed from 0 to 256.
constexpr int kMainStream = 256;


void PostVideoReceived() {
  static msg_Lucl_t status;  // large; only the play thread posts it
  std::memset(&status, 0, sizeof status);
  status.type = lucl_VideoReceived;
  status.uniqId = -1;
  Oxbo_SendMessage(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, &status, sizeof status);
}

// Drawn without a GUI: the buffer just filled is taken at once, so the producer never
// waits for a consumer that does not exist.
void ClearShown(std::atomic<uint8_t> *state) {
  const int shown = frametodisplay[state->load() & 15];
  if (shown >= 0) OxMediaVideo_FrameBufferClear(state, shown);
}

}  // namespace

// Called when receiving is off and no picture comes. Zeroing the last source size makes the next
// picture count as a size change, so its size is announced again; the picture counter restarts
// too.
void OxMediaVideo_PlayQuiet(OxMediaVideoParams_t *block) {
  tracercvdpktokvideo = 0;
  block->lastSourceWidth = 0;
  block->lastSourceHeight = 0;
  GlobalParams_Store(GlobalParams.remoteFrameSize[0], 0);
  GlobalParams_Store(GlobalParams.remoteFrameSize[1], 0);
}

// Scales one decoded picture into a free display buffer. Refused and Shown let the caller return
// the picture to the engine; Kept means it was not used and must be offered again.
OxMediaVideoPlayResult OxMediaVideo_PlayPicture(OxMediaVideoParams_t *block,
                                                const OxMediaVideoPicture &pic) {
  if (pic.y == nullptr || pic.u == nullptr || pic.v == nullptr || pic.yStride < pic.width ||
      pic.uStride < (pic.width + 1) / 2 || pic.vStride < (pic.width + 1) / 2)
    return OxMediaVideoPlayResult::Refused;
  if (++tracercvdpktokvideo == 5 && GlobalParams.testMode != 0) PostVideoReceived();
  const uint8_t status = block->remoteStatus;
  // Bits 0 and 2 are set in both the newest and the older state, so this is true when both buffers
  // wait for the GUI. Unlike the preview, a waiting remote picture is therefore not overwritten,
  // and the claim below finds a free buffer.
  if ((status & 1) && (status & 4)) {
    LogWrite("REPORT_OXMEDIA : Frame buffer full !! discarding : index :%d ,oriwh[%d-%d]\n",
             pic.index, pic.width, pic.height);
    return OxMediaVideoPlayResult::Kept;
  }
  // The peer chooses the picture size and the stream index: bound both before use.
  if (pic.index < 0 || pic.index > kMainStream || pic.width <= 0 || pic.height <= 0 ||
      size_t(pic.width) * size_t(pic.height) * 4 > OXMEDIA_VIDEO_DECODE_BYTES ||
      block->decodeBuffer == nullptr)
    return OxMediaVideoPlayResult::Refused;
  // The box each stream is drawn into; a stream without a target size is refused below.
  const int tw = block->targetWidth[pic.index], th = block->targetHeight[pic.index];
  LogWrite("REPORT_OXMEDIA : Decoding frame: index :%d ,oriwh[%d-%d] tw:%d, th:%d mainspkr:%d\n",
           pic.index, pic.width, pic.height, tw, th, pic.index == kMainStream);
  if (tw <= 0 || th <= 0 || size_t(tw) * size_t(th) * 4 > DisplayBytes())
    return OxMediaVideoPlayResult::Refused;
  const OxMediaVideoFit fit = OxMediaVideo_Fit(unsigned(pic.width), unsigned(pic.height),
                                               unsigned(tw), unsigned(th));
  // In multi-stream mode all streams but the main one are tiles. Tiles keep their own index and do
  // not report a size change.
  const bool tile = block->multiStream != 0 && pic.index != kMainStream;
  const int drawH = int(fit.fh & ~1u);
  if (fit.fw == 0 || drawH == 0) return OxMediaVideoPlayResult::Refused;
  // Runs only when the source or the fitted size changed. The sizes are stored before the message
  // goes out, so its receiver can read the new values.
  if (!tile && (unsigned(pic.width) != unsigned(block->lastSourceWidth) ||
                unsigned(pic.height) != unsigned(block->lastSourceHeight) ||
                fit.fw != unsigned(block->lastFitWidth) || fit.fh != unsigned(block->lastFitHeight))) {
    GlobalParams_Store(GlobalParams.displayedFrameSize[0], int(fit.fw));
    GlobalParams_Store(GlobalParams.displayedFrameSize[1], int(fit.fh));
    GlobalParams_Store(GlobalParams.remoteFrameSize[0], pic.width);
    GlobalParams_Store(GlobalParams.remoteFrameSize[1], pic.height);
    Oxbo_SendMessage(SM_ID_CALLSM, MSG_OXMEDIAVIDEO_DISPLAYEDFRAMESIZE, nullptr, 0);
    block->lastFitWidth = int(fit.fw);
    block->lastFitHeight = int(fit.fh);
    block->lastSourceWidth = pic.width;
    block->lastSourceHeight = pic.height;
  }
  const int k = OxMediaVideo_FrameBufferClaim(&block->remoteStatus);
  VideoDisplayBuffer &out = block->remoteDisplay[k];
  // The picture covers only the fitted area; clearing the target first keeps an earlier picture
  // from showing in the borders.
  std::memset(out.pixels, 0, size_t(tw) * size_t(th) * 4);
  const int rows = tile ? pic.height : pic.height & ~1;
  libyuv::I420ToARGB(pic.y, pic.yStride, pic.u, pic.uStride, pic.v, pic.vStride,
                     block->decodeBuffer, pic.width * 4, pic.width, rows);
  // Start of the fitted area in the target. For 1280x720 in 320x240 it is 30 rows of 320 pixels of
  // 4 bytes, 38400 bytes in.
  uint8_t *dst = out.pixels + size_t(fit.y) * size_t(tw) * 4 + size_t(fit.x) * 4;
  libyuv::ARGBScale(block->decodeBuffer, pic.width * 4, pic.width, rows, dst, tw * 4,
                    int(fit.fw), drawH, libyuv::kFilterBox);
  // Outside multi-stream mode the picture is labelled as the main one whatever stream it came
  // from.
  out.index = tile ? pic.index : kMainStream;
  out.width = tw;
  out.height = th;
  OxMediaVideo_FrameBufferCommit(&block->remoteStatus, k);
  if (block->displayCallback != nullptr) {
    block->displayCallback(block->displayContext, block, 0, nullptr);
  } else {
    LogWrite("WARNING_OXMEDIA : no UPDATEDISPLAY registered (index  :%d)\n", pic.index);
    ClearShown(&block->remoteStatus);
  }
  return OxMediaVideoPlayResult::Shown;
}

// Gives the GUI the buffer to draw. On entry an index of -2 asks for the own preview, any other
// value for the remote picture, whose stream index is then written back. The result is always 0,
// so callers must test the pixel pointer. The buffer stays occupied until it is passed to
// OxMediaVideo_ClearFrameStatus.
int OxMediaVideo_GetFrameStatus(void *handle, int *index, uint8_t **pixels, int *width,
                                int *height) {
  OxMediaVideoParams_t *block = RegisteredVideoParams.load();
  *pixels = nullptr;
  std::lock_guard<std::mutex> g(DisplaysLock);
  if (handle == nullptr || handle != block) {
    *width = *height = *index = 0;
    return 0;
  }
  if (*index == -2) {
    const uint8_t s = block->localStatus;
    *width = *height = 0;
    // While paused no preview is offered, even if a buffer is filled.
    if (s == 0 || block->paused != 0) return 0;
    const int d = frametodisplay[s & 15];
    if (d < 0) return 0;
    *pixels = block->localDisplay[d].pixels;
    *width = block->localDisplay[d].width;
    *height = block->localDisplay[d].height;
    return 0;
  }
  const uint8_t s = block->remoteStatus;
  const int d = s == 0 ? -1 : frametodisplay[s & 15];
  if (d < 0) {
    *width = *height = *index = 0;
    return 0;
  }
  *pixels = block->remoteDisplay[d].pixels;
  *width = block->remoteDisplay[d].width;
  *height = block->remoteDisplay[d].height;
  *index = block->remoteDisplay[d].index;
  return 0;
}

// Frees the buffer the GUI has finished drawing, found by its pixel pointer among the four. A
// pointer that matches none changes nothing, as after a close.
int OxMediaVideo_ClearFrameStatus(void *handle, const uint8_t *pixels) {
  OxMediaVideoParams_t *block = RegisteredVideoParams.load();
  if (handle == nullptr || handle != block || pixels == nullptr) return 0;
  std::lock_guard<std::mutex> g(DisplaysLock);
  for (int b = 0; b < 2; ++b) {
    if (pixels == block->remoteDisplay[b].pixels) OxMediaVideo_FrameBufferClear(&block->remoteStatus, b);
    else if (pixels == block->localDisplay[b].pixels) OxMediaVideo_FrameBufferClear(&block->localStatus, b);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Threads

platform::Semaphore *OxMediaVideoEncodeMutex = nullptr;
// Held by the play thread except while it waits for the next picture, so whoever takes it knows no
// picture is being drawn. Like the encode semaphore it exists only between Init and Close.
platform::Semaphore *OxMediaVideoDecodeMutex = nullptr;

namespace {

std::atomic<int> g_silenceWaitMs{4000};

uint32_t EngineReadyToEncode(void *) { return uint32_t(VUDA_VideoReadyToEncode()); }
void EngineSendFrame(void *, const uint8_t *i420, uint32_t timeStamp, int width, int height) {
  VUDA_VideoSendFrameNow(i420, int(timeStamp), width, height, width, 0, kVidFormatI420);
}
// Binds the send pass to the engine; the pass itself knows just these two functions.
const OxMediaVideoEncoder kEngineEncoder{EngineReadyToEncode, EngineSendFrame, nullptr};

// Body of the send thread: waits for a camera picture, serves restart requests, deals with a
// silent camera and runs one pass per wake-up.
void SendStream(OxMediaVideoParams_t *block) {
  pthread_setname_np(pthread_self(), "oxvideo-send");
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_SendStream: starting Send stream thread\n\n\n");
  while (block->active) {
    // The wait runs without the encode lock, so the call side's LockEncode never waits
    // for a silent camera.
    if ((block->mode & 1) == 0)
      LogWriteText("WARNING_OXMEDIA : OxMediaVideo_SendStream:waiting for first frame\n");
    const bool timedOut =
        block->frameReady->timedWait(std::chrono::milliseconds(g_silenceWaitMs.load())) ==
        platform::Semaphore::WaitResult::TimedOut;
    // Close signals frameReady just to end the wait, so the flag is tested again before anything
    // is touched.
    if (!block->active) break;
    const bool sending = (block->mode & 1) != 0;
    // Camera restarts also run without the encode lock; the camera record serialises
    // them against the call side's own capture calls.
    if (block->restartRequest && sending) {
      // Served after a time-out as well as after a signal. The request is cleared last, once
      // capture and profile are set up again. A wake-up that came without a picture then goes on
      // to a pass that finds no slot filled and returns.
      LogWriteText("REPORT_OXMEDIA : OxMediaVideo_SendStream: restarting video chain\n");
      const int profile = block->profile;
      OxMediaVideo_RestartCapture(block->camera, profile);
      block->previewWidth |= OXMEDIA_PREVIEW_MARK;
      OxMediaVideo_ChangeProfile(block->camera, profile, 1);
      block->restartRequest = 0;
    }
    if (timedOut) {
      if (sending) {
        if (block->camera != nullptr && block->camera->capturing) {
          LogWriteText("ERROR_OXMEDIA : OxMediaVideo_SendStream:timeout. Restarting capture\n");
          // A restart keeps the record's user count (a preview and the call may share
          // the camera): a stop and a start would skip the restart and count one more.
          OxMediaVideo_RestartCapture(block->camera, block->profile);
        } else {
          LogWriteText(
              "ERROR_OXMEDIA : OxMediaVideo_SendStream:timeout, certainly due to a capture "
              "error\n");
        }
      }
      // No picture arrived, so there is nothing for a pass to do.
      continue;
    }
    OxMediaVideoEncodeMutex->wait();
    OxMediaVideo_SendPass(block, &kEngineEncoder);
    OxMediaVideoEncodeMutex->signal();
  }
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_SendStream: Send stream thread stopped\n");
}

// Body of the play thread. The decode lock is held whenever the loop condition is tested and while
// a picture is handled, and released for the wait in between, so LockDecode does not have to wait
// for the network.
void PlayStream(OxMediaVideoParams_t *block) {
  pthread_setname_np(pthread_self(), "oxvideo-play");
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_PlayStream: Decoding thread started\n\n");
  tracercvdpktokvideo = 0;
  DecodedFrame decoded{};
  OxMediaVideoDecodeMutex->wait();
  while (block->active) {
    OxMediaVideoDecodeMutex->signal();
    // The waits are kept short because nothing wakes this thread: Close clears the active flag and
    // joins it.
    const int rc = VUDA_VideoGetNextFrame(&decoded, 50);
    // Without running decoding the engine answers at once: wait as a quiet pass would.
    if (rc == -1 || rc == -2 || rc == -4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    OxMediaVideoDecodeMutex->wait();
    // Bit 1 of the mode means receiving. With it off, a picture still held goes back and the size
    // memory is reset; with it on, the same result falls through to the next line and is merely
    // skipped.
    if (rc == -3 && (block->mode & 2) == 0) {
      if (decoded.y != nullptr) VUDA_VideoClearDecodedFrame(&decoded);
      decoded = DecodedFrame{};
      OxMediaVideo_PlayQuiet(block);
      continue;
    }
    if (rc != 0 || decoded.y == nullptr) continue;
    const OxMediaVideoPicture picture{decoded.y,       decoded.u,      decoded.v,
                                      decoded.yStride, decoded.uStride, decoded.vStride,
                                      decoded.width,   decoded.height, decoded.stream};
    // Shown or refused, the engine gets its picture back; kept, it offers it again.
    if (OxMediaVideo_PlayPicture(block, picture) != OxMediaVideoPlayResult::Kept) {
      VUDA_VideoClearDecodedFrame(&decoded);
      decoded = DecodedFrame{};
    }
  }
  // Tells the display, with index -1, that no more pictures follow. The decode lock is still held
  // here.
  if (block->displayCallback != nullptr)
    block->displayCallback(block->displayContext, block, -1, nullptr);
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_PlayStream: Decoding thread stopped\n");
  OxMediaVideoDecodeMutex->signal();
}

// Forgets the buffers, whose memory belongs to the pool and is not freed here. Pointers and states
// change under the lock that the GUI's status calls take.
void ClearDisplays(OxMediaVideoParams_t *block) {
  std::lock_guard<std::mutex> g(DisplaysLock);
  for (VideoDisplayBuffer *d : {&block->localDisplay[0], &block->localDisplay[1],
                                &block->remoteDisplay[0], &block->remoteDisplay[1]})
    *d = VideoDisplayBuffer{};
  block->localStatus = 0;
  block->remoteStatus = 0;
}

// Allowed only after both threads are joined and the camera is detached, because each of them uses
// these semaphores.
void DestroySemaphores(OxMediaVideoParams_t *block) {
  delete OxMediaVideoEncodeMutex;
  OxMediaVideoEncodeMutex = nullptr;
  delete OxMediaVideoDecodeMutex;
  OxMediaVideoDecodeMutex = nullptr;
  delete block->frameReady;
  block->frameReady = nullptr;
}

// Camera pictures still in the hand-off slots go back to the camera layer.
void EmptySlots(OxMediaVideoParams_t *block) {
  for (VideoCaptureSlot &slot : block->slots) {
    // The exchange takes the pointer out of the slot in one step, so a picture is released once
    // only.
    if (void *pb = slot.pixelBuffer.exchange(nullptr)) releaseframe(pb);
    slot.sequence = 0xFFFFFFFFu;
  }
}

}  // namespace

// Sets how long the send thread waits for a camera picture before it treats the camera as silent;
// zero or less restores 4000 ms.
void OxMediaVideo_SetSilenceWaitMs(int ms) { g_silenceWaitMs = ms > 0 ? ms : 4000; }

// Lays out the buffers, attaches the camera and starts both threads. Returns -1 if the block is
// already running, the pool is missing or too small, or a thread cannot be started. The pool and
// the maximum frame size must be set beforehand.
int OxMediaVideo_Init(OxMediaVideoParams_t *block, OxMediaVideo_CameraParams_s *camera) {
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_Init\n");
  if (block == nullptr || camera == nullptr || block->active || block->sendThread.joinable() ||
      block->playThread.joinable())
    return -1;
  // The pictures live in the pool: four display buffers of the largest frame, then the
  // send, work, preview and decode buffers.
  const size_t display = DisplayBytes();
  if (OxMediaFBPool == nullptr || display == 0 ||
      OxMedia_VideoPartSize() < 4 * display + OXMEDIA_VIDEO_WORK_BYTES) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_Init : no frame-buffer pool\n");
    return -1;
  }
  OxMediaVideoEncodeMutex = new platform::Semaphore(1);
  OxMediaVideoDecodeMutex = new platform::Semaphore(1);
  block->frameReady = new platform::Semaphore(0);
  uint8_t *p = OxMediaFBPool;
  for (VideoDisplayBuffer *d : {&block->remoteDisplay[0], &block->remoteDisplay[1],
                                &block->localDisplay[0], &block->localDisplay[1]}) {
    *d = VideoDisplayBuffer{p, 0, 0, 0};
    p += display;
  }
  block->sendBuffer = p;
  // Each statement steps over the buffer before it. With a largest frame of 1280x720 a display
  // buffer takes 3686400 bytes, so the send buffer starts at 14745600 and the work buffer follows
  // it.
  block->workBuffer = p += OXMEDIA_VIDEO_SEND_BYTES;
  block->previewBuffer = p += OXMEDIA_VIDEO_WORKBUF_BYTES;
  block->decodeBuffer = p += OXMEDIA_VIDEO_PREVIEW_BYTES;
  block->localStatus = 0;
  block->remoteStatus = 0;
  // The camera callback gives pictures back until OxMediaVideo_UnlockEncode sets this flag.
  block->acceptFrames = 0;
  block->lastSourceWidth = block->lastSourceHeight = 0;
  for (VideoCaptureSlot &slot : block->slots) {
    slot.data = nullptr;
    slot.pixelBuffer = nullptr;
    slot.sequence = 0;
    slot.pixelFormat = slot.width = slot.height = 0;
  }
  block->nextSlot = 0;
  for (int i = 0; i <= 4; ++i) {
    block->targetWidth[i] = 320;
    block->targetHeight[i] = 180;
  }
  int profile = camera->sendProfile;
  if (profile < 0 || profile >= OXMEDIA_VIDEO_PROFILES) profile = 0;
  block->profile = profile;
  block->sendWidth = OxMediaVideoProfiles[profile].width;
  block->sendHeight = OxMediaVideoProfiles[profile].height;
  block->camera = camera;
  camera->semaphore.wait();
  block->previewWidth = block->previewWidth & 0xFFFF;
  block->previewHeight = block->previewHeight & 0xFFFF;
  // From here the callback can reach the block, so its slots, semaphores and buffers had to be
  // ready first.
  camera->videoParams = block;
  camera->semaphore.signal();
  // Set before the threads start, since both loops test it at once and would end.
  block->active = 1;
  try {
    block->sendThread = std::thread(SendStream, block);
    block->playThread = std::thread(PlayStream, block);
  } catch (const std::system_error &) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_Init : error in thread creation\n");
    // The first thread may already run when the second fails. The camera is detached first, then
    // the flag and the signal end the send thread, and the shared objects go only after the joins.
    camera->semaphore.wait();
    camera->videoParams = nullptr;
    camera->semaphore.signal();
    block->active = 0;
    block->frameReady->signal();
    if (block->sendThread.joinable()) block->sendThread.join();
    if (block->playThread.joinable()) block->playThread.join();
    EmptySlots(block);
    ClearDisplays(block);
    DestroySemaphores(block);
    return -1;
  }
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_Init done\n");
  return 0;
}

// Stops both threads and returns every picture. The caller must hold neither the encode nor the
// decode lock: the threads may need them to finish, and the joins would wait for ever.
int OxMediaVideo_Close(OxMediaVideoParams_t *block, OxMediaVideo_CameraParams_s *camera) {
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_Close\n");
  if (block == nullptr) return 0;
  if (camera == nullptr) camera = block->camera;
  if (camera != nullptr) {
    camera->semaphore.wait();
    // Detaches only its own block, so a camera already attached to another one keeps working.
    // After this no callback can fill a slot.
    if (camera->videoParams == block) camera->videoParams = nullptr;
    camera->semaphore.signal();
  }
  // Read before the joins. A second close, or one without an Init, stops at the early return
  // below, where the semaphores may be null.
  const bool wasRunning = block->sendThread.joinable() || block->playThread.joinable();
  block->active = 0;
  if (block->playThread.joinable()) block->playThread.join();
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_Close : Join video rcv thread\n");
  // Wakes the send thread, which could otherwise sleep through the full silence wait.
  if (block->frameReady != nullptr) block->frameReady->signal();
  if (block->sendThread.joinable()) block->sendThread.join();
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_Close : Join video send thread\n");
  if (!wasRunning) return 0;
  // The camera keeps running after this: pictures held here would be lost to it.
  EmptySlots(block);
  // The null block says that the buffers are going away; it is sent before their pointers are
  // cleared.
  if (block->displayCallback != nullptr)
    block->displayCallback(block->displayContext, nullptr, -1, nullptr);
  ClearDisplays(block);
  block->acceptFrames = 0;
  DestroySemaphores(block);
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_Close done.\n");
  return 0;
}

// Waits for a running send pass to end, then keeps both new passes and new camera pictures out
// until OxMediaVideo_UnlockEncode. The semaphore counts to one, so a second lock by the same
// thread blocks. Without an Init only the flag is set.
int OxMediaVideo_LockEncode(OxMediaVideoParams_t *block) {
  if (OxMediaVideoEncodeMutex != nullptr) OxMediaVideoEncodeMutex->wait();
  if (block != nullptr) block->acceptFrames = 0;
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_LockEncode\n");
  return 0;
}

int OxMediaVideo_UnlockEncode(OxMediaVideoParams_t *block) {
  if (block != nullptr) block->acceptFrames = 1;
  // A restart asked for while sending was off (a profile change) is served as sending
  // resumes: until it runs the camera's pictures are refused, so none would wake the send
  // thread before its silence time-out.
  if (block != nullptr && block->restartRequest && (block->mode & 1) && block->frameReady != nullptr)
    block->frameReady->signal();
  // Released last, so a woken send thread starts its pass only after the flag and a pending
  // restart are dealt with.
  if (OxMediaVideoEncodeMutex != nullptr) OxMediaVideoEncodeMutex->signal();
  LogWriteText("REPORT_OXMEDIA : OxMediaVideo_UnlockEncode\n");
  return 0;
}

// Holds the play thread off before its next picture, for instance while target sizes change. The
// argument only switches the log line; each lock needs one unlock.
int OxMediaVideo_LockDecode(int verbose) {
  if (OxMediaVideoDecodeMutex != nullptr) OxMediaVideoDecodeMutex->wait();
  if (verbose) LogWriteText("REPORT_OXMEDIA : OxMediaVideo_LockDecode\n");
  return 0;
}

int OxMediaVideo_UnlockDecode(int verbose) {
  if (OxMediaVideoDecodeMutex != nullptr) OxMediaVideoDecodeMutex->signal();
  if (verbose) LogWriteText("REPORT_OXMEDIA : OxMediaVideo_UnlockDecode\n");
  return 0;
}

// Sends an annotation as text over the engine's in-band data channel. The caller's structure is
// changed: its source becomes the own participant index. With annotations switched off, or with
// nothing to encode, the result is 0 and nothing is sent; -1 means a null argument or a failed
// send.
int OxMediaVideo_SendAnnotations(annotations_t *annotation) {
  if (annotation == nullptr) return -1;
  if ((GlobalParams.annotationFlags & 0x02) == 0) return 0;
  annotation->source = static_cast<uint8_t>(GlobalParams.ownParticipantIndex);
  char text[ANNOTATION_TEXT_BUFFER];
  const int length = annotation_encode(annotation, text, sizeof text);
  // A failed encoding may leave the buffer unset, and the log line below prints it as a string.
  if (length <= 0) text[0] = '\0';
  LogWrite("REPORT_OXMEDIA : OxMediaVideo_SendAnnotations : sending %s\n", text);
  if (length <= 0) return 0;
  return VUDA_SendInbandDCMessage(text, length) == 0 ? 0 : -1;
}
