// The effects-kit bridge against the fake kit: which kit calls each mode change, picture and
// camera frame makes, in which order, and what happens when the kit refuses.
// Each case runs in its own process: the kit stays loaded for the life of one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "media/OxMediaEffects.h"
#include "media/OxMediaVideo.h"
#include "platform/EffectsKit.h"

namespace {

using Calls = std::vector<std::string>;

// The fake kit's own controls, from the library the bridge loads.
struct FakeKit {
  // The pointers stay null when the library can't be opened, so nothing here may be called before
  // the check of takeCalls in SetUp.
  const char *(*takeCalls)() = nullptr;
  void (*fail)(const char *, int) = nullptr;
  int (*live)() = nullptr;
  int (*doubleReleases)() = nullptr;
  const uint8_t *(*lastWrapped)(size_t *) = nullptr;

  FakeKit() {
    // A library that is already loaded under this path is not loaded a second time by dlopen, so
    // these controls act on the same state the bridge's calls reach. The handle is never closed.
    void *h = dlopen(PLV_FAKE_KIT, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return;
    takeCalls = reinterpret_cast<const char *(*)()>(dlsym(h, "fakekit_TakeCalls"));
    fail = reinterpret_cast<void (*)(const char *, int)>(dlsym(h, "fakekit_Fail"));
    live = reinterpret_cast<int (*)()>(dlsym(h, "fakekit_Live"));
    doubleReleases = reinterpret_cast<int (*)()>(dlsym(h, "fakekit_DoubleReleases"));
    lastWrapped = reinterpret_cast<const uint8_t *(*)(size_t *)>(dlsym(h, "fakekit_LastWrapped"));
  }
  // Splits the kit's record into one entry per line; an empty record gives an empty list. The
  // expectations count on each take starting where the last one ended, so a test also takes, and
  // drops, calls it does not want to compare.
  Calls Take() const {
    Calls out;
    std::istringstream in(takeCalls());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Matches only the start of a line, so an expected text can stop before a part that varies, such
// as a loader's own error message. It searches the whole table, so a line from an earlier step of
// the same test counts too.
bool LogHas(const std::string &start) {
  char buf[kLogLineSize];
  for (unsigned slot = 0; slot < static_cast<unsigned>(kLogTabLines); ++slot) {
    LogReadSlot(slot, buf);
    // strnlen bounds the read at the slot size, in case a line fills its slot without a
    // terminator.
    if (std::string(buf, strnlen(buf, kLogLineSize)).compare(0, start.size(), start) == 0) return true;
  }
  return false;
}

// The kit calls of one successful load, in order. The configuration and the SDK factory are given
// back before the load ends; the frame factory and the pipeline are not, which is why the tests
// later find 2 live objects.
const Calls kLoad = {"createSDKFactory", "createFrameFactory", "createPipeline", "getDefaultConfiguration",
                     "getBackend",       "release configuration", "release sdkFactory"};
// What a mode change does for the three picture effects when their levels are 0: each is turned
// off explicitly, not skipped.
const Calls kNoPictureEffects = {"disableBeautification", "disableColorCorrection", "disableSmartZoom"};

// The first list is taken by value, so joining onto kLoad leaves the constant as it was.
Calls Join(Calls a, const Calls &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A JPEG of w x h with the given chroma subsampling: luma and chroma ramps.
std::vector<uint8_t> Jpeg(int w, int h, int samp) {
  tjhandle tj = tjInitCompress();
  // Plane sizes round up for odd pictures: a width of 33 at 4:2:0 gives chroma rows of 17 samples.
  const int cw = tjPlaneWidth(1, w, samp), ch = tjPlaneHeight(1, h, samp);
  // TurboJPEG reads whole blocks past the planes' visible size: room for them.
  const int ys = (w + 31) & ~15, cs = (cw + 31) & ~15;
  // The stride is the width rounded up to 16 plus 16 more: 33 gives 64, and 64 gives 80. The 16
  // extra rows do the same downwards.
  std::vector<uint8_t> y(size_t(ys) * (h + 16)), u(size_t(cs) * (ch + 16)), v(u.size());
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[size_t(r) * ys + c] = uint8_t(16 + (c * 7 + r * 3) % 200);
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) {
      // U changes only from row to row and V only from column to column, so swapped planes or a
      // wrong row or column step show up in the comparison.
      u[size_t(r) * cs + c] = uint8_t(40 + (r * 23) % 170);
      v[size_t(r) * cs + c] = uint8_t(60 + (c * 19) % 150);
    }
  const unsigned char *planes[3] = {y.data(), u.data(), v.data()};
  int strides[3] = {ys, cs, cs};
  unsigned char *out = nullptr;
  unsigned long size = 0;
  // With out null and size 0 TurboJPEG allocates the result itself, so it must go back through
  // tjFree. Quality 100 keeps the loss small. This is EXPECT because a fatal assertion can't be
  // used in a function that returns a value.
  EXPECT_EQ(tjCompressFromYUVPlanes(tj, planes, w, strides, h, samp, &out, &size, 100, 0), 0) << tjGetErrorStr2(tj);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// TurboJPEG's own reading of the picture: visible samples of each plane.
struct Planes {
  // Packed without padding: a row of y is the picture width long, a row of u or v is cw long.
  std::vector<uint8_t> y, u, v;
  int cw = 0, ch = 0;
};
Planes Oracle(const std::vector<uint8_t> &jpeg, int w, int h, int samp) {
  tjhandle tj = tjInitDecompress();
  Planes p;
  p.cw = tjPlaneWidth(1, w, samp);
  p.ch = tjPlaneHeight(1, h, samp);
  const int ys = (w + 31) & ~15, cs = (p.cw + 31) & ~15;
  std::vector<uint8_t> y(size_t(ys) * (h + 16)), u(size_t(cs) * (p.ch + 16)), v(u.size());
  unsigned char *planes[3] = {y.data(), u.data(), v.data()};
  int strides[3] = {ys, cs, cs};
  EXPECT_EQ(tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, w, strides, h, TJFLAG_FASTDCT), 0);
  tjDestroy(tj);
  // Copies only the visible samples of each row, dropping the padding the decoder needed.
  for (int r = 0; r < h; ++r) p.y.insert(p.y.end(), &y[size_t(r) * ys], &y[size_t(r) * ys] + w);
  for (int r = 0; r < p.ch; ++r) {
    p.u.insert(p.u.end(), &u[size_t(r) * cs], &u[size_t(r) * cs] + p.cw);
    p.v.insert(p.v.end(), &v[size_t(r) * cs], &v[size_t(r) * cs] + p.cw);
  }
  return p;
}

class EffectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The levels are, in order: blur, beautification, colour correction, denoise power, smart zoom
    // and segmentation preset. The tests change them through this global, which the bridge reads
    // at a mode change.
    GlobalParams.effectLevels = EffectLevels{0.5f, 0, 0, 0, 0, 0};
    // Must come before the first call that loads the kit, since the bridge then takes the library
    // from this path.
    platform::EffectsKit_SetPathForTest(PLV_FAKE_KIT);
    // A fatal failure here keeps the test body from running with null control pointers.
    ASSERT_NE(kit.takeCalls, nullptr) << "fake kit not found at " << PLV_FAKE_KIT;
  }
  // A send block with a 64 x 48 NV12 work picture.
  void MakeBlock(uint8_t fill) {
    // 64 x 48 needs 3072 bytes of luma and 1536 of interleaved chroma, 4608 together. The block
    // only points into this vector, so work must outlive its use.
    work.assign(64 * 48 * 3 / 2, fill);
    std::memset(static_cast<void *>(&block), 0, sizeof block);
    block.sendWidth = 64;
    block.sendHeight = 48;
    block.workBuffer = work.data();
  }
  FakeKit kit;
  std::vector<uint8_t> work;
  // Holds no defined content until a test clears it, through MakeBlock or by itself.
  OxMediaVideoParams_t block;
};

// Mode changes one after the other, each with the kit calls it must make.
TEST_F(EffectsTest, ModeChangesMakeTheirKitCalls) {
  // One row of the table. The steps share one kit and one bridge, so each starts in the mode the
  // step before left behind; moving or removing a row changes the calls expected of the next.
  struct Step {
    const char *name;
    int mode;
    EffectLevels levels;
    const char *failOp;  // made to fail with code 7 for this step
    Calls calls;
    // The mode afterwards depends on what was refused: a refused background effect leaves 0, a
    // refused picture effect leaves the new mode, and a mode out of range leaves the old one.
    int result, modeAfter;
  };
  const EffectLevels base{0.5f, 0, 0, 0, 0, 0};
  // The other background effects are turned off before the wanted one is turned on, and the first
  // refusal ends the sequence: with beautification refused, colour correction is not even tried.
  // Mode -1 touches only the picture effects. Preset level 2 reaches the kit as preset 1, and
  // level 0 makes no configuration call. A missing configuration is not an error: the result stays
  // 0.
  const Step steps[] = {
      {"blur loads the kit", 1, base, nullptr,
       Join(Join(kLoad, {"disableReplaceBackground", "disableDenoiseBackground", "enableBlurBackground 0.50"}),
            kNoPictureEffects),
       0, 1},
      {"none", 0, base, nullptr,
       Join({"disableBlurBackground", "disableReplaceBackground", "disableDenoiseBackground"}, kNoPictureEffects), 0,
       0},
      {"denoise with power", 3, {0.5f, 0, 0, 0.25f, 0, 0}, nullptr,
       Join({"disableReplaceBackground", "disableBlurBackground", "enableDenoiseBackground", "setDenoisePower 0.25",
             "setDenoiseFace 0"},
            kNoPictureEffects),
       0, 3},
      {"denoise with face, power 0", 4, base, nullptr,
       Join({"disableReplaceBackground", "disableBlurBackground", "enableDenoiseBackground", "setDenoiseFace 1"},
            kNoPictureEffects),
       0, 4},
      {"replacement before a picture", 2, base, nullptr, kNoPictureEffects, 0, 2},
      {"keep the mode, new levels", -1, {0.5f, 0.3f, 0.4f, 0, 0.6f, 2}, nullptr,
       {"enableBeautification", "setBeautificationLevel 0.30", "enableColorCorrection",
        "setColorCorrectionPower 0.40", "enableSmartZoom", "setSmartZoomLevel 0.60", "getConfiguration",
        "setSegmentationPreset 1", "setConfiguration", "release configuration"},
       0, 2},
      {"mode out of range", 5, base, nullptr, {}, -1, 2},
      {"mode below -1", -2, base, nullptr, {}, -1, 2},
      {"blur refused", 1, base, "enableBlurBackground",
       {"disableReplaceBackground", "disableDenoiseBackground", "enableBlurBackground 0.50"}, -1, 0},
      {"denoise refused", 3, base, "enableDenoiseBackground",
       {"disableReplaceBackground", "disableBlurBackground", "enableDenoiseBackground"}, -1, 0},
      {"beautification refused", 1, {0.5f, 0.2f, 0.4f, 0, 0, 0}, "enableBeautification",
       {"disableReplaceBackground", "disableDenoiseBackground", "enableBlurBackground 0.50",
        "enableBeautification"},
       -1, 1},
      {"colour correction refused", 0, {0.5f, 0, 0.4f, 0, 0.1f, 0}, "enableColorCorrection",
       {"disableBlurBackground", "disableReplaceBackground", "disableDenoiseBackground", "disableBeautification",
        "enableColorCorrection"},
       -1, 0},
      {"smart zoom refused", 0, {0.5f, 0, 0, 0, 0.1f, 0}, "enableSmartZoom",
       {"disableBlurBackground", "disableReplaceBackground", "disableDenoiseBackground", "disableBeautification",
        "disableColorCorrection", "enableSmartZoom"},
       -1, 0},
      {"no configuration to preset", 0, {0.5f, 0, 0, 0, 0, 3}, "getConfiguration",
       Join(Join({"disableBlurBackground", "disableReplaceBackground", "disableDenoiseBackground"},
                 kNoPictureEffects),
            {"getConfiguration"}),
       0, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    GlobalParams.effectLevels = s.levels;
    if (s.failOp) kit.fail(s.failOp, 7);
    EXPECT_EQ(OxMediaVideo_SetVBMode(s.mode), s.result);
    // The refusal is lifted at once, or it would carry over into the following steps.
    if (s.failOp) kit.fail(s.failOp, 0);
    EXPECT_EQ(kit.Take(), s.calls);
    EXPECT_EQ(OxMediaVideo_GetVBModeForTest(), s.modeAfter);
  }
  // The trailing 7 is the code given to the fake kit, so this also shows that the kit's own code
  // reaches the log.
  EXPECT_TRUE(LogHas("ERROR_OXMEDIA : OxMediaVideo_SetVBMode : error enableBlurBackground : 7"));
  // Mode 2 without a picture succeeds and only leaves this line; replacement starts when a picture
  // arrives.
  EXPECT_TRUE(LogHas("INFO_OXMEDIA : OxMediaVideo_SetVBMode : error no frame loaded yet"));
  EXPECT_EQ(kit.doubleReleases(), 0);
  EXPECT_EQ(kit.live(), 2);  // the frame factory and the pipeline
}

// Mode 2 first, then pictures: replacement goes on with the first, and each new picture
// replaces the frame and the controller.
TEST_F(EffectsTest, BackgroundPicturesUnderReplacement) {
  const auto jpeg = Jpeg(64, 48, TJSAMP_420);
  ASSERT_EQ(OxMediaVideo_SetVBMode(2), 0);
  // Drops the calls of the load, so the next comparison sees the picture's calls alone.
  kit.Take();
  ASSERT_EQ(OxMediaVideo_LoadVBPicture(jpeg.data(), int(jpeg.size())), 0);
  EXPECT_EQ(kit.Take(), (Calls{"disableReplaceBackground", "createFrameNV12 64 64 64x48 wrap contiguous",
                               "enableReplaceBackground", "setBackground 64x48"}));
  ASSERT_EQ(OxMediaVideo_LoadVBPicture(jpeg.data(), int(jpeg.size())), 0);
  // The old frame goes first, then replacement is turned off and its controller given back, and
  // only then is the new frame made.
  EXPECT_EQ(kit.Take(), (Calls{"release frame", "disableReplaceBackground", "release controller",
                               "createFrameNV12 64 64 64x48 wrap contiguous", "enableReplaceBackground",
                               "setBackground 64x48"}));
  // Blur, then back to replacement with the picture kept.
  ASSERT_EQ(OxMediaVideo_SetVBMode(1), 0);
  // Leaving replacement gives back the controller but not the frame. That is what lets the change
  // back to mode 2 below set the background without loading the picture again.
  EXPECT_EQ(kit.Take(), Join({"disableReplaceBackground", "disableDenoiseBackground", "release controller",
                              "enableBlurBackground 0.50"},
                             kNoPictureEffects));
  ASSERT_EQ(OxMediaVideo_SetVBMode(2), 0);
  EXPECT_EQ(kit.Take(), Join({"disableBlurBackground", "disableDenoiseBackground", "enableReplaceBackground",
                              "setBackground 64x48"},
                             kNoPictureEffects));
  // A refused replacement under a new picture: the controller is not kept.
  kit.fail("enableReplaceBackground", 9);
  EXPECT_EQ(OxMediaVideo_LoadVBPicture(jpeg.data(), int(jpeg.size())), -1);
  kit.fail("enableReplaceBackground", 0);
  EXPECT_TRUE(LogHas("ERROR_OXMEDIA : OxMediaVideo_LoadVBPicture : error enableReplaceBackground : 9"));
  kit.Take();
  EXPECT_EQ(kit.doubleReleases(), 0);
  // The new frame stays although replacement was refused; a controller left behind would raise the
  // count.
  EXPECT_EQ(kit.live(), 3);  // frame factory, pipeline, background frame
}

// Pictures outside replacement, their NV12 repacking and the size limit.
TEST_F(EffectsTest, BackgroundPictureRepackAndLimits) {
  struct Case {
    const char *name;
    int w, h, samp;
  };
  // No mode is set in this test, so the first picture also loads the kit. The sizes cover odd
  // widths, the three subsamplings and a picture too low for any chroma row.
  for (const Case &c : {Case{"odd width 4:2:0", 33, 18, TJSAMP_420}, Case{"odd width 4:2:2", 33, 16, TJSAMP_422},
                        Case{"4:4:4", 32, 16, TJSAMP_444}, Case{"one row", 20, 1, TJSAMP_420}}) {
    SCOPED_TRACE(c.name);
    const auto jpeg = Jpeg(c.w, c.h, c.samp);
    ASSERT_EQ(OxMediaVideo_LoadVBPicture(jpeg.data(), int(jpeg.size())), 0);
    // NV12 rows need whole U and V pairs, so an odd width is rounded up: 33 gives 34, while 20
    // stays 20.
    const unsigned w2 = unsigned(c.w + 1) & ~1u;
    kit.Take();
    size_t n = 0;
    const uint8_t *nv12 = kit.lastWrapped(&n);
    // For 33 x 18 this is 34 * 18 + 34 * 9 = 918 bytes. One row of 20 gives 20 bytes and no
    // chroma, since 1 / 2 is 0. The size is asserted before the loops read through the pointer.
    ASSERT_EQ(n, size_t(w2) * c.h + size_t(w2) * (c.h / 2));
    const Planes o = Oracle(jpeg, c.w, c.h, c.samp);
    // How many luma columns and rows share one chroma sample in the JPEG: 2 and 2 for 4:2:0, 2 and
    // 1 for 4:2:2, 1 and 1 for 4:4:4.
    const unsigned hf = c.samp == TJSAMP_444 ? 1 : 2, vf = c.samp == TJSAMP_420 ? 2 : 1;
    int worst = 0;
    for (int r = 0; r < c.h; ++r)
      for (int x = 0; x < c.w; ++x) worst = std::max(worst, std::abs(nv12[size_t(r) * w2 + x] - o.y[size_t(r) * c.w + x]));
    const uint8_t *uv = nv12 + size_t(w2) * c.h;
    for (int i = 0; i < c.h / 2; ++i) {
      // NV12 has half the chroma rows. 4:2:0 already matches; otherwise every second row is taken,
      // not averaged: output row 3 comes from row 6.
      const int src = vf == 2 ? i : 2 * i;
      for (int k = 0; k < (c.w + 1) / 2; ++k) {
        // The same choice across: at 4:4:4 the fifth pair, k = 4, comes from column 8.
        const int col = hf == 2 ? k : 2 * k;
        // U lies on the even bytes of a chroma row and V on the odd ones.
        worst = std::max(worst, std::abs(uv[size_t(i) * w2 + 2 * k] - o.u[size_t(src) * o.cw + col]));
        worst = std::max(worst, std::abs(uv[size_t(i) * w2 + 2 * k + 1] - o.v[size_t(src) * o.cw + col]));
      }
    }
    // A difference of 2 is allowed because JPEG decoders may round their transforms differently.
    EXPECT_LE(worst, 2);
  }
  // The decoder's area holds 1280 x 720 at 4:2:0 and not one column block more.
  const auto fits = Jpeg(1280, 720, TJSAMP_420), over = Jpeg(1281, 720, TJSAMP_420);
  // At 4:2:0 the picture is coded in 16 x 16 blocks: 1280 columns are 80 blocks, and 1281 already
  // need 81.
  EXPECT_EQ(OxMediaVideo_LoadVBPicture(fits.data(), int(fits.size())), 0);
  EXPECT_EQ(kit.Take(), (Calls{"release frame", "createFrameNV12 1280 1280 1280x720 wrap contiguous"}));
  EXPECT_EQ(OxMediaVideo_LoadVBPicture(over.data(), int(over.size())), -1);
  // The old frame is given back before the new picture is accepted, so a refused picture leaves no
  // background at all.
  EXPECT_EQ(kit.Take(), (Calls{"release frame"}));
  // Opens with the JPEG start marker but has nothing valid after it.
  const uint8_t junk[] = {0xFF, 0xD8, 0x00, 0x01};
  EXPECT_EQ(OxMediaVideo_LoadVBPicture(junk, sizeof junk), -1);
  EXPECT_EQ(OxMediaVideo_LoadVBPicture(nullptr, 0), -1);
  EXPECT_TRUE(LogHas("ERROR_OXMEDIA : OxMediaVideo_LoadVBPicture : error loading picture"));
  // Mode 2 after a refused picture waits for the next one.
  kit.Take();
  EXPECT_EQ(OxMediaVideo_SetVBMode(2), 0);
  EXPECT_EQ(kit.Take(), kNoPictureEffects);
  EXPECT_EQ(kit.doubleReleases(), 0);
}

// Camera pictures: through the kit only while an effect is on, changed in place.
TEST_F(EffectsTest, ProcessOnlyWithEffects) {
  MakeBlock(100);
  EXPECT_EQ(OxMediaVideo_ProcessVB(&block), -1);  // kit not loaded
  ASSERT_EQ(OxMediaVideo_SetVBMode(0), 0);
  kit.Take();
  EXPECT_FALSE(OxMediaVideo_EffectsOn());
  EXPECT_EQ(OxMediaVideo_ProcessVB(&block), -1);
  EXPECT_EQ(kit.Take(), Calls{});
  // The refused picture is untouched: its luma still holds the fill value.
  EXPECT_EQ(work[0], 100);

  struct Case {
    const char *name;
    int mode;
    EffectLevels levels;
    const char *failOp;
    int result;
    // Luma expected afterwards: 155 when processed, as the fake kit turns 100 into 255 - 100, and
    // 100 when the pass fails and the picture must stay as it was.
    uint8_t luma;
    Calls calls;
  };
  // Two frames are given back, the wrapped input and the one that came out of processing, and the
  // locked data goes before both.
  const Calls processed = {"createFrameNV12 64 64 64x48 wrap contiguous", "process", "lock 1", "release lockedData",
                           "release frame", "release frame"};
  // Each failure gives back exactly what had been obtained by then: nothing when wrapping fails,
  // one frame when processing fails, two when locking fails.
  const Case cases[] = {
      {"blur", 1, {0.5f, 0, 0, 0, 0, 0}, nullptr, 0, 155, processed},
      {"beautification alone", 0, {0.5f, 0.2f, 0, 0, 0, 0}, nullptr, 0, 155, processed},
      {"process fails", 1, {0.5f, 0, 0, 0, 0, 0}, "process", -1, 100,
       {"createFrameNV12 64 64 64x48 wrap contiguous", "process", "release frame"}},
      {"lock fails", 1, {0.5f, 0, 0, 0, 0, 0}, "lock", -1, 100,
       {"createFrameNV12 64 64 64x48 wrap contiguous", "process", "lock 1", "release frame", "release frame"}},
      {"wrap fails", 1, {0.5f, 0, 0, 0, 0, 0}, "createFrameNV12", -1, 100,
       {"createFrameNV12 64 64 64x48 wrap contiguous"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GlobalParams.effectLevels = c.levels;
    ASSERT_EQ(OxMediaVideo_SetVBMode(c.mode), 0);
    kit.Take();
    // Filled anew each time, since a successful case leaves inverted luma behind.
    MakeBlock(100);
    // Set only after the mode change, so that the refusal strikes the picture pass alone.
    if (c.failOp) kit.fail(c.failOp, 1);
    EXPECT_EQ(OxMediaVideo_ProcessVB(&block), c.result);
    if (c.failOp) kit.fail(c.failOp, 0);
    EXPECT_EQ(kit.Take(), c.calls);
    EXPECT_EQ(work[0], c.luma);
    // The last luma byte, 3071; with the first byte it shows that the result covers the plane from
    // end to end.
    EXPECT_EQ(work[64 * 48 - 1], c.luma);
    EXPECT_EQ(work[64 * 48], 100);  // chroma as it was
  }
  // A refused mode change clears the picture effects' flag: in mode 0 pictures bypass the
  // kit again although beautification is still on in it.
  GlobalParams.effectLevels = EffectLevels{0.5f, 0.2f, 0, 0, 0, 0};
  ASSERT_EQ(OxMediaVideo_SetVBMode(0), 0);
  // Beautification alone is enough to send pictures through the kit, without any background mode.
  EXPECT_TRUE(OxMediaVideo_EffectsOn());
  EXPECT_EQ(OxMediaVideo_SetVBMode(9), -1);
  EXPECT_FALSE(OxMediaVideo_EffectsOn());
  kit.Take();
  EXPECT_EQ(OxMediaVideo_ProcessVB(&block), -1);
  EXPECT_EQ(kit.Take(), Calls{});
  EXPECT_EQ(kit.doubleReleases(), 0);
  EXPECT_EQ(kit.live(), 2);
}

// Loading: each missing part fails with its line, and the next call tries again.
TEST_F(EffectsTest, LoadFailuresAndRetry) {
  struct Case {
    const char *name;
    std::string path;
    const char *failOp;
    const char *line;
  };
  // The cases fail one stage later each time: opening the library, finding its entry, then the
  // factory, the frame factory and the pipeline. Their log lines all differ, so the line of an
  // earlier case can't satisfy a later one.
  const Case cases[] = {
      {"no library", "/nonexistent/libtsvb.dylib", nullptr,
       "ERROR_OXMEDIA : OxMediaVideo_LoadTSVB : error loading library (/nonexistent/libtsvb.dylib"},
      {"no entry", "libz.so.1", nullptr, "ERROR_OXMEDIA : OxMediaVideo_LoadTSVB : error loading _createSDKFactory"},
      {"no factory", PLV_FAKE_KIT, "createSDKFactory", "ERROR_OXMEDIA : OxMediaVideo_LoadTSVB : error creating TSVBFactory"},
      {"no frame factory", PLV_FAKE_KIT, "createFrameFactory",
       "ERROR_OXMEDIA : OxMediaVideo_LoadTSVB : error creating framefactory"},
      {"no pipeline", PLV_FAKE_KIT, "createPipeline", "ERROR_OXMEDIA : OxMediaVideo_LoadTSVB : error creating pipeline"},
  };
  MakeBlock(100);
  // A valid picture, so the -1 below comes from the kit that did not load and not from the
  // decoder.
  const auto jpeg = Jpeg(16, 16, TJSAMP_420);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new path takes effect because a failed load is not remembered; the next call starts over.
    platform::EffectsKit_SetPathForTest(c.path);
    if (c.failOp) kit.fail(c.failOp, 1);
    EXPECT_EQ(OxMediaVideo_SetVBMode(1), -1);
    EXPECT_EQ(OxMediaVideo_LoadVBPicture(jpeg.data(), int(jpeg.size())), -1);
    EXPECT_EQ(OxMediaVideo_ProcessVB(&block), -1);
    if (c.failOp) kit.fail(c.failOp, 0);
    EXPECT_TRUE(LogHas(c.line));
    EXPECT_FALSE(OxMediaVideo_EffectsOn());
  }
  // A kit without a default configuration loads; nothing is logged for its backend.
  platform::EffectsKit_SetPathForTest(PLV_FAKE_KIT);
  kit.Take();
  kit.fail("getDefaultConfiguration", 1);
  EXPECT_EQ(OxMediaVideo_SetVBMode(1), 0);
  EXPECT_TRUE(LogHas("INFO_OXMEDIA : OxMediaVideo_LoadTSVB : success"));
  // No earlier load in this test got past the pipeline, so the line can't be left over from one.
  EXPECT_FALSE(LogHas("INFO_OXMEDIA : OxMediaVideo_LoadTSVB : pipeline default configuration"));
  EXPECT_EQ(kit.doubleReleases(), 0);
}

// The camera send pass with the kit: what the encoder and the preview are given. The fake kit
// inverts luma, so a processed picture differs from the camera's in every luma byte.
struct SendPassCase {
  const char *name;
  int mode;            // background mode set before the passes
  float beautification;
  bool preview;
  bool readyOnFresh;   // the encoder takes the fresh picture (else only the paused one)
  bool processed;      // what both passes must send
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const SendPassCase &c, std::ostream *os) { *os << c.name; }

class EffectsSendPassTest : public EffectsTest, public ::testing::WithParamInterface<SendPassCase> {};

// Stands in for the encoder. The functions are static because the bridge takes plain function
// pointers and hands the object back as ctx.
struct Encoder {
  bool ready = true;
  std::vector<std::vector<uint8_t>> sent;
  // Any value but 0 means that the encoder can take a picture; 0 means busy.
  static uint32_t Ready(void *ctx) { return static_cast<Encoder *>(ctx)->ready ? 99 : 0; }
  static void Send(void *ctx, const uint8_t *i420, uint32_t, int w, int h) {
    // The size of an I420 picture, with chroma rounded up for odd sizes: 5 x 3 gives 15 + 2 * 3 *
    // 2 = 27 bytes.
    const size_t n = size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2);
    // Copied, because the buffer belongs to the caller and the test compares it after the pass.
    static_cast<Encoder *>(ctx)->sent.emplace_back(i420, i420 + n);
  }
};

// A 640 x 480 YUY2 camera picture whose bytes vary with position and seed.
std::vector<uint8_t> CameraPicture(int seed) {
  std::vector<uint8_t> p(size_t(640) * 480 * 2);
  // Values run from 16 to 235. A row is 1280 bytes, so i / 1280 is the row number and shifts the
  // pattern by 3 per row. One seed more moves each value by 41 modulo 220, so pictures 1 and 2
  // differ in every byte.
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(16 + (i * 7 + i / 1280 * 3 + size_t(seed) * 41) % 220);
  return p;
}

// A fresh pass, then a paused one over another camera picture: the kit runs on the fresh
// picture only, and the paused pass repeats the last processed picture.
TEST_P(EffectsSendPassTest, EncoderAndPreviewGetTheProcessedPicture) {
  const SendPassCase &c = GetParam();
  OxMediaVideo_ResetProfiles();
  GlobalParams.maxFrameSize[0] = 640;
  GlobalParams.maxFrameSize[1] = 480;
  GlobalParams.effectLevels = EffectLevels{0.5f, c.beautification, 0, 0, 0, 0};
  ASSERT_EQ(OxMediaVideo_SetVBMode(c.mode), 0);
  ASSERT_EQ(OxMediaVideo_EffectsOn(), c.processed);
  kit.Take();

  constexpr int kProfile = 1, kPw = 208, kPh = 117;
  const int w = OxMediaVideoProfiles[kProfile].width, h = OxMediaVideoProfiles[kProfile].height;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> send(OXMEDIA_VIDEO_SEND_BYTES), workBuf(OXMEDIA_VIDEO_WORKBUF_BYTES),
      preview(OXMEDIA_VIDEO_PREVIEW_BYTES), local[2];
  std::memset(static_cast<void *>(&block), 0, sizeof block);
  block.mode = 1;
  block.profile = kProfile;
  block.sendWidth = w;
  block.sendHeight = h;
  block.sendBuffer = send.data();
  block.workBuffer = workBuf.data();
  block.previewBuffer = preview.data();
  // A preview size of 0 by 0 means no preview; the local display must then keep a width of 0.
  block.previewWidth = c.preview ? kPw : 0;
  block.previewHeight = c.preview ? kPh : 0;
  for (int i = 0; i < 2; ++i) {
    local[i].assign(size_t(640) * 480 * 4, 0);
    block.localDisplay[i].pixels = local[i].data();
  }
  int pixelBuffer = 0;  // a handle the default camera layer does not know: giving it back is a no-op
  // Puts a picture into slot 0 as the camera would. The handle has to be set for each pass,
  // because the pass takes it out and leaves null.
  auto offer = [&](const std::vector<uint8_t> &picture, uint32_t sequence) {
    block.slots[0].data = picture.data();
    block.slots[0].width = 640;
    block.slots[0].height = 480;
    block.slots[0].sequence = sequence;
    block.slots[0].pixelBuffer = &pixelBuffer;
    block.slots[1].sequence = 0xFFFFFFFFu;
  };

  // What the encoder must get: the camera picture at send size, luma inverted when processed.
  const std::vector<uint8_t> fresh = CameraPicture(1), later = CameraPicture(2);
  std::vector<uint8_t> scratch(OXMEDIA_VIDEO_WORKBUF_BYTES), want(size_t(w) * h + 2 * size_t(cw) * ch);
  // The expected picture goes through the bridge's own camera conversion, so the comparison is
  // about what happens to it afterwards.
  ASSERT_TRUE(OxMediaVideo_CameraToSend(fresh.data(), 640, 480, w, h, OxMediaVideoProfiles[kProfile].crop,
                                        scratch.data(), want.data()));
  // Kept before the inversion, to tell a processed picture from the camera's later on.
  const std::vector<uint8_t> camera = want;
  if (c.processed)
    for (size_t i = 0; i < size_t(w) * h; ++i) want[i] = uint8_t(255 - want[i]);
  // ... and the preview: that picture as NV12, to ARGB, bilinear to the preview size.
  std::vector<uint8_t> nv12(want.size()), argb(size_t(w) * h * 4), wantPreview(size_t(kPw) * kPh * 4);
  std::memcpy(nv12.data(), want.data(), size_t(w) * h);
  // In want the U plane follows the luma and the V plane follows U, cw * ch bytes further on; the
  // preview path needs them interleaved.
  libyuv::MergeUVPlane(want.data() + size_t(w) * h, cw, want.data() + size_t(w) * h + size_t(cw) * ch, cw,
                       nv12.data() + size_t(w) * h, cw * 2, cw, ch);
  libyuv::NV12ToARGB(nv12.data(), w, nv12.data() + size_t(w) * h, cw * 2, argb.data(), w * 4, w, h);
  // Converted first and scaled second. The preview is compared byte for byte, so this order and
  // the bilinear filter must match the bridge's.
  libyuv::ARGBScale(argb.data(), w * 4, w, h, wantPreview.data(), kPw * 4, kPw, kPh, libyuv::kFilterBilinear);

  // Empties the kit's record as it counts, so it can be asked only once per pass.
  auto processCalls = [&] {
    const Calls calls = kit.Take();
    return std::count(calls.begin(), calls.end(), std::string("process"));
  };
  // Compares just the common length, which is why the sizes are asserted equal before it is used.
  auto differing = [](const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
  };
  Encoder encoder;
  const OxMediaVideoEncoder enc{Encoder::Ready, Encoder::Send, &encoder};
  std::vector<std::vector<uint8_t>> previews;
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused pass" : "fresh pass");
    block.paused = paused ? 1 : 0;
    // On the paused pass the encoder is always ready. When it was busy before, this shows that the
    // fresh picture was processed and kept although nobody took it.
    encoder.ready = paused || c.readyOnFresh;
    // The paused pass is offered a different picture, so sending or showing that one would fail
    // the comparisons with the fresh one.
    offer(paused ? later : fresh, paused ? 1 : 0);
    // Cleared before each pass, so a preview left from the fresh pass can't pass for one drawn
    // while paused.
    std::fill(local[0].begin(), local[0].end(), 0);
    std::fill(local[1].begin(), local[1].end(), 0);
    ASSERT_TRUE(OxMediaVideo_SendPass(&block, &enc));
    EXPECT_EQ(block.slots[0].pixelBuffer.load(), nullptr);
    EXPECT_EQ(processCalls(), c.processed && !paused ? 1 : 0);
    if (encoder.ready) {
      ASSERT_FALSE(encoder.sent.empty());
      ASSERT_EQ(encoder.sent.back().size(), want.size());
      EXPECT_EQ(differing(encoder.sent.back(), want), 0u);
      if (c.processed) {
        // Exact because no byte equals its own inversion: 255 is odd, so v and 255 - v always
        // differ. Chroma must be unchanged, or the count would exceed the luma size.
        EXPECT_EQ(differing(encoder.sent.back(), camera), size_t(w) * h);  // every luma byte
      }
    }
    if (c.preview) {
      ASSERT_EQ(block.localDisplay[0].width, kPw);
      EXPECT_EQ(std::memcmp(local[0].data(), wantPreview.data(), wantPreview.size()), 0);
    } else {
      EXPECT_EQ(block.localDisplay[0].width, 0);
    }
  }
  // One send for each pass in which the encoder was ready.
  EXPECT_EQ(encoder.sent.size(), c.readyOnFresh ? 2u : 1u);
  EXPECT_EQ(kit.doubleReleases(), 0);
}

// The last column is true where the mode is 1 or beautification is above 0; the test checks it
// against EffectsOn before any pass.
const SendPassCase kSendPassCases[] = {
    {"BlurWithoutPreview", 1, 0, false, true, true},
    {"BlurWithPreview", 1, 0, true, true, true},
    {"BlurEncoderBusyOnTheFreshPicture", 1, 0, false, false, true},
    {"BlurWithPreviewEncoderBusyOnTheFreshPicture", 1, 0, true, false, true},
    {"BeautificationAloneWithoutPreview", 0, 0.3f, false, true, true},
    {"OffWithoutPreview", 0, 0, false, true, false},
    {"OffWithPreview", 0, 0, true, true, false},
    {"OffEncoderBusyOnTheFreshPicture", 0, 0, false, false, false},
};
// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, EffectsSendPassTest, ::testing::ValuesIn(kSendPassCases),
                         [](const ::testing::TestParamInfo<SendPassCase> &info) { return info.param.name; });

}  // namespace
