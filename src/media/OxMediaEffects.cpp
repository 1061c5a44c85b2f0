/*
 * Keeps one effects pipeline and applies it to the pictures being sent. SetVBMode and
 * LoadVBPicture load the kit on first use, then change the pipeline under the lock; ProcessVB
 * takes the same lock to run a block's work picture through it and copy the result back. VBMode
 * and PictureProcessing record what is on, and EffectsOn reads them without the lock to decide
 * whether a picture needs the kit. The background picture and the mode may arrive in either order:
 * replacement starts once both are there.
 */
#include "media/OxMediaEffects.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "media/OxMediaJPEG.h"
#include "media/OxMediaVideo.h"
#include "platform/EffectsKit.h"
#include "platform/Semaphore.h"

namespace {

// Two halves of OXMEDIA_VB_DECODE_BYTES: 2 x 1382400 = 2764800. The NV12 background fills the
// first, the decoder's planes the second, so converting from one to the other never overlaps.
constexpr size_t kVbPicBytes = 2764800;  // NV12 background, then the decoder's output

tsvb::IFrameFactory *framefactory = nullptr;
tsvb::IPipeline *pipeline = nullptr;
platform::Semaphore *TSVB_CriticalSection = nullptr;
// Set once the kit is fully loaded: the send thread reads it without the lock.
std::atomic<bool> g_loaded{false};
// Both flags are written under the lock but are atomic because OxMediaVideo_EffectsOn reads them
// without it.
std::atomic<int> VBMode{0};
std::atomic<uint8_t> PictureProcessing{0};
tsvb::IReplacementController *controller = nullptr;
uint8_t *vbpic = nullptr;  // never freed: the kit may still refer to the frame over it
tsvb::IFrame *vbpicframe = nullptr;

// Holds the kit lock for a scope, so every early return gives it back. The semaphore exists only
// after a successful load, and a holder must not call another method that takes the lock: it would
// wait for itself.
class KitLock {
 public:
  KitLock() { TSVB_CriticalSection->wait(); }
  ~KitLock() { TSVB_CriticalSection->signal(); }
};

// Clearing the pointer makes a second call harmless, which the mode changes rely on: they call
// this whether or not replacement was on.
void ReleaseController() {
  if (controller != nullptr) controller->release();
  controller = nullptr;
}

// Replacement on with the background frame. The kit's code, 0 when done.
int EnableReplacement() {
  tsvb::IReplacementController *c = nullptr;
  const int r = pipeline->enableReplaceBackground(&c);
  if (r != 0) {
    // A controller handed out along with an error code is still a reference to give back.
    if (c != nullptr) c->release();
    return r;
  }
  controller = c;
  if (controller != nullptr) controller->setBackground(vbpicframe);
  return 0;
}

// The background step of a mode change; false when the kit refused the effect.
bool ApplyBackground(int mode) {
  int r = 0;
  switch (mode) {
    case 0:
      pipeline->disableBlurBackground();
      pipeline->disableReplaceBackground();
      pipeline->disableDenoiseBackground();
      ReleaseController();
      return true;
    case 1:
      pipeline->disableReplaceBackground();
      pipeline->disableDenoiseBackground();
      ReleaseController();
      r = pipeline->enableBlurBackground(GlobalParams.effectLevels.blurPower);
      if (r != 0) LogWrite("ERROR_OXMEDIA : OxMediaVideo_SetVBMode : error enableBlurBackground : %d\n", r);
      return r == 0;
    case 2:
      // Returning true lets SetVBMode record mode 2, and the next LoadVBPicture that succeeds then
      // turns replacement on.
      if (vbpicframe == nullptr) {
        LogWriteText("INFO_OXMEDIA : OxMediaVideo_SetVBMode : error no frame loaded yet\n");
        return true;
      }
      pipeline->disableBlurBackground();
      pipeline->disableDenoiseBackground();
      ReleaseController();
      r = EnableReplacement();
      if (r != 0) LogWrite("ERROR_OXMEDIA : OxMediaVideo_SetVBMode : error enableReplaceBackground : %d\n", r);
      return r == 0;
    // Modes 3 and 4 come here, since SetVBMode has already refused anything outside 0 to 4. They
    // differ only in the face flag.
    default:
      pipeline->disableReplaceBackground();
      pipeline->disableBlurBackground();
      ReleaseController();
      r = pipeline->enableDenoiseBackground();
      if (r != 0) {
        LogWrite("ERROR_OXMEDIA : OxMediaVideo_SetVBMode : error enableDenoiseBackground : %d\n", r);
        return false;
      }
      // Level 0 leaves the kit's own denoise power in place; it does not switch denoise off.
      if (GlobalParams.effectLevels.denoise != 0) pipeline->setDenoisePower(GlobalParams.effectLevels.denoise);
      pipeline->setDenoiseFace(mode == 4);
      return true;
  }
}

// One picture effect: on with its level when the level is not 0, else off.
template <class Enable, class Set, class Disable>
bool ApplyEffect(float level, const char *name, Enable enable, Set set, Disable disable) {
  // PictureProcessing is raised only after the kit accepted the effect, so a refused one does not
  // by itself send pictures through the pipeline.
  if (level == 0) {
    disable();
    return true;
  }
  const int r = enable();
  if (r != 0) {
    LogWrite("ERROR_OXMEDIA : OxMediaVideo_SetVBMode : error %s : %d\n", name, r);
    return false;
  }
  set(level);
  PictureProcessing = 1;
  return true;
}

}  // namespace

// A failed load can be tried again: a frame factory or pipeline created by an earlier attempt is
// kept, and only what is still null is created. The SDK factory is needed just for this and is
// released on each path that obtained it.
int OxMediaVideo_LoadTSVB() {
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_LoadTSVB\n");
  createSDKFactory_t entry = nullptr;
  std::string error;
  if (platform::EffectsKit_Open(platform::EffectsKit_Path(), &entry, &error) == nullptr) {
    LogWrite("ERROR_OXMEDIA : OxMediaVideo_LoadTSVB : error loading library (%s)\n", error.c_str());
    return -1;
  }
  if (entry == nullptr) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_LoadTSVB : error loading _createSDKFactory\n");
    return -1;
  }
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_LoadTSVB 2\n");
  tsvb::ISDKFactory *factory = entry();
  if (factory == nullptr) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_LoadTSVB : error creating TSVBFactory\n");
    return -1;
  }
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_LoadTSVB 3\n");
  if (framefactory == nullptr) framefactory = factory->createFrameFactory();
  if (framefactory == nullptr) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_LoadTSVB : error creating framefactory\n");
    factory->release();
    return -1;
  }
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_LoadTSVB 4\n");
  if (pipeline == nullptr) pipeline = factory->createPipeline();
  if (pipeline == nullptr) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_LoadTSVB : error creating pipeline\n");
    factory->release();
    return -1;
  }
  // A kit without a default configuration still works; there is only no backend to log.
  if (tsvb::IPipelineConfiguration *config = pipeline->getDefaultConfiguration()) {
    LogWrite("INFO_OXMEDIA : OxMediaVideo_LoadTSVB : pipeline default configuration : %d\n", config->getBackend());
    config->release();
  }
  factory->release();
  // The semaphore must exist before g_loaded turns true, because a thread that sees the flag goes
  // straight on to lock it.
  if (TSVB_CriticalSection == nullptr) TSVB_CriticalSection = new platform::Semaphore(1);
  g_loaded = true;
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_LoadTSVB : success\n");
  return 0;
}

int OxMediaVideo_SetVBMode(int mode) {
  // Loading comes before KitLock, as the lock itself is created by the load.
  if (!g_loaded && OxMediaVideo_LoadTSVB() != 0) return -1;
  KitLock lock;
  // Passing -1 keeps the background mode and applies the current levels again.
  if (mode == -1) mode = VBMode;
  // Cleared first, then raised again by each effect with a level other than 0. With mode 0 and all
  // three levels at 0 it stays clear, and EffectsOn turns false.
  PictureProcessing = 0;
  if (mode < 0 || mode > 4) return -1;
  if (!ApplyBackground(mode)) {
    // The steps before the refusal switched the other background effects off: the mode in
    // force is none, whatever it was.
    VBMode = 0;
    return -1;
  }
  // Recorded before the picture effects, so when one of them is refused the call returns -1 with
  // the new background mode still in force.
  VBMode = mode;
  const EffectLevels &l = GlobalParams.effectLevels;
  if (!ApplyEffect(l.beautification, "enableBeautification", [] { return pipeline->enableBeautification(); },
                   [](float v) { pipeline->setBeautificationLevel(v); }, [] { pipeline->disableBeautification(); }))
    return -1;
  if (!ApplyEffect(l.colourCorrection, "enableColorCorrection", [] { return pipeline->enableColorCorrection(); },
                   [](float v) { pipeline->setColorCorrectionPower(v); }, [] { pipeline->disableColorCorrection(); }))
    return -1;
  if (!ApplyEffect(l.smartZoom, "enableSmartZoom", [] { return pipeline->enableSmartZoom(); },
                   [](float v) { pipeline->setSmartZoomLevel(v); }, [] { pipeline->disableSmartZoom(); }))
    return -1;
  // Preset 0 means leave the configuration alone, so the kit's numbers are shifted by one: 1
  // selects its preset 0.
  if (l.segmentationPreset != 0) {
    if (tsvb::IPipelineConfiguration *config = pipeline->getConfiguration()) {
      config->setSegmentationPreset(l.segmentationPreset - 1);
      pipeline->setConfiguration(config);
      config->release();
    }
  }
  return 0;
}

int OxMediaVideo_LoadVBPicture(const unsigned char *jpeg, int length) {
  if (!g_loaded && OxMediaVideo_LoadTSVB() != 0) return -1;
  KitLock lock;
  // The old background is dropped before anything can fail. After a failure there is no background
  // frame, but VBMode stays 2, so the next good picture brings replacement back.
  if (vbpicframe != nullptr) vbpicframe->release();
  vbpicframe = nullptr;
  if (VBMode == 2) {
    pipeline->disableReplaceBackground();
    ReleaseController();
  }
  if (vbpic == nullptr) vbpic = static_cast<uint8_t *>(std::malloc(kVbPicBytes));
  if (vbpic == nullptr || jpeg == nullptr || length <= 0) return -1;
  // The decoder refuses a picture whose planes do not fit its area, before decoding it.
  OxMediaJPEGDec_t *dec = nullptr;
  // Planes the decoder writes here belong to vbpic, not to the decoder, so they outlive
  // OxMediaVideo_CloseJPEG. The size and layout live in the decoder and are copied out before it
  // closes.
  uint8_t *planes = vbpic + OXMEDIA_VB_DECODE_BYTES;
  if (OxMediaVideo_InitJPEG(&dec, planes, OXMEDIA_VB_DECODE_BYTES, 0) != 0) return -1;
  const bool decoded = OxMediaVideo_DecodeJPEG(dec, jpeg, unsigned(length)) != nullptr;
  unsigned W = 0, H = 0, hf = 0, vf = 0;
  OxMediaJPEGLayout layout{};
  if (decoded) {
    OxMediaVideo_GetLastDecodedSize(dec, &W, &H, &hf, &vf);
    layout = OxMediaVideo_GetLastLayout(dec);
  }
  OxMediaVideo_CloseJPEG(dec);
  // NV12 chroma comes in pairs, so the width is made even: 641 becomes 642. A 1280 x 720 picture
  // needs 1280 * 720 * 3 / 2 = 1382400 bytes, exactly the limit.
  const unsigned W2 = (W + 1) & ~1u;
  if (!decoded || W == 0 || H == 0 || size_t(W2) * H * 3 / 2 > OXMEDIA_VB_DECODE_BYTES) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_LoadVBPicture : error loading picture\n");
    return -1;
  }
  // NV12 at the start of vbpic, W2 wide: an odd width gains the decoder's padding column.
  const uint8_t *py = planes, *pu = py + size_t(layout.yStride) * layout.yRows,
                *pv = pu + size_t(layout.cStride) * layout.cRows;
  // Reading W2 bytes stays within a source row, whose stride is the width rounded up to 16.
  for (unsigned r = 0; r < H; ++r) std::memcpy(vbpic + size_t(r) * W2, py + size_t(r) * layout.yStride, W2);
  if (H > 1) {
    uint8_t *uv = vbpic + size_t(W2) * H;
    // NV12 wants chroma halved both ways. A direction the JPEG already halved is read sample by
    // sample; a full-size one takes every second sample. For 4:2:2 (hf 2, vf 1), output row 3
    // reads source row 6 and pair 3 reads sample 3.
    const unsigned step = hf == 2 ? 1 : 2, rowStep = vf == 2 ? 1 : 2;
    for (unsigned i = 0; i < H / 2; ++i) {
      const unsigned src = i * rowStep;
      const uint8_t *u = pu + size_t(src) * layout.cStride, *v = pv + size_t(src) * layout.cStride;
      uint8_t *out = uv + size_t(i) * W2;
      for (unsigned k = 0; k < (W + 1) / 2; ++k) {
        out[2 * k] = u[k * step];
        out[2 * k + 1] = v[k * step];
      }
    }
  }
  vbpicframe = framefactory->createFrameNV12(vbpic, W2, vbpic + size_t(W2) * H, W2, W2, H, false);
  if (vbpicframe == nullptr) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_LoadVBPicture : error loading picture\n");
    return -1;
  }
  if (VBMode == 2) {
    const int r = EnableReplacement();
    if (r != 0) {
      LogWrite("ERROR_OXMEDIA : OxMediaVideo_LoadVBPicture : error enableReplaceBackground : %d\n", r);
      return -1;
    }
  }
  return 0;
}

int OxMediaVideo_ProcessVB(OxMediaVideoParams_t *block) {
  // Tested before locking: while effects are off the send pass never waits, and EffectsOn being
  // true means the semaphore exists.
  if (!OxMediaVideo_EffectsOn() || block == nullptr) return -1;
  const int w = block->sendWidth, h = block->sendHeight;
  if (w <= 0 || h <= 0 || block->workBuffer == nullptr) return -1;
  KitLock lock;
  // The work picture is packed NV12: at 640 x 480 the luma takes 307200 bytes, and the interleaved
  // chroma follows with 153600.
  uint8_t *y = block->workBuffer, *uv = y + size_t(w) * h;
  tsvb::IFrame *in = framefactory->createFrameNV12(y, unsigned(w), uv, unsigned(w), unsigned(w), unsigned(h), false);
  if (in == nullptr) return -1;
  int error = 0;
  int result = -1;
  tsvb::IFrame *out = pipeline->process(in, &error);
  if (out == nullptr) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_ProcessVB : error process\n");
  } else if (tsvb::ILockedFrameData *data = out->lock(1)) {
    const void *oy = data->dataPointer(0), *ouv = data->dataPointer(1);
    // Copied back only with both planes in hand, so 0 means luma and chroma were both replaced.
    if (oy != nullptr && ouv != nullptr) {
      std::memcpy(y, oy, size_t(w) * h);
      std::memcpy(uv, ouv, size_t(w) * h / 2);
      result = 0;
    }
    data->release();
  } else {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_ProcessVB : error lockedData\n");
  }
  if (out != nullptr) out->release();
  in->release();
  return result;
}

// Tells whether a mode or effect is set, not whether the kit has all it needs: mode 2 without a
// picture counts as on.
bool OxMediaVideo_EffectsOn() { return g_loaded && (VBMode != 0 || PictureProcessing != 0); }

int OxMediaVideo_GetVBModeForTest() { return VBMode; }
