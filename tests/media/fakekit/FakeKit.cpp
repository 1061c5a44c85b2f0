// A stand-in for the video-effects kit: the same entry and interfaces, every call written
// to a list the tests read, effects that change pixels visibly (processing inverts luma),
// and switches that make chosen operations fail.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/EffectsKit.h"

namespace {

// Guards the globals below, as calls into the kit and the tests' reads may come from different
// threads. It is not recursive: code that holds it must not use Call() or Fail() or construct a
// Counted object, since each of these takes it again and would deadlock.
std::mutex g_mu;
std::string g_calls;
std::map<std::string, int> g_fail;  // operation -> code (null for object results)
int g_live = 0;                     // objects handed out and not yet released
int g_doubleReleases = 0;
// Released objects stay here, so that a second release is seen rather than a crash.
std::vector<void *> *g_released = new std::vector<void *>;  // never destroyed

// Writes one line per call, in the order in which the calls get the lock, so a test can compare a
// whole sequence as text.
void Call(const std::string &text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_calls += text + "\n";
}

// Zero means that the operation is to succeed. Reading a switch does not use it up: the operation
// goes on failing until fakekit_Fail clears it with code 0. The callers log before they ask, so a
// failed attempt is in the list too.
int Fail(const char *op) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_fail.find(op);
  return it == g_fail.end() ? 0 : it->second;
}

// Two fixed decimals give each level a predictable text: 0.5 becomes "0.50" and 0.333 becomes
// "0.33".
std::string F(float v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", double(v));
  return b;
}

// Base of every object: counts what is alive and notices a second release.
struct Counted {
  bool released = false;
  Counted() {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_live;
  }
  // `self`: the whole object (the release of the most derived class passes `this`).
  void Drop(const char *what, void *self) {
    // Logged before the lock is taken, because Call() takes g_mu itself. A repeated release is
    // logged as well.
    Call(std::string("release ") + what);
    std::lock_guard<std::mutex> lock(g_mu);
    if (released) {
      ++g_doubleReleases;
      return;
    }
    // Nothing is deleted, so the flag can still be read on a later release. One object released
    // twice takes g_live from 1 to 0 and then g_doubleReleases from 0 to 1; g_live does not drop
    // again.
    released = true;
    --g_live;
    g_released->push_back(self);
  }
};

// Points at the planes of the frame without copying them, so a write through it changes the frame.
// Releasing it leaves the frame alive.
struct Locked : tsvb::ILockedFrameData, Counted {
  uint8_t *planes[2];
  Locked(uint8_t *y, uint8_t *uv) : planes{y, uv} {}
  void release() override { Drop("lockedData", this); }
  int unused1() override { return 0; }
  // Plane 0 is Y and plane 1 the interleaved UV; other indexes, negative ones included, give null
  // instead of reading outside the array.
  void *dataPointer(int plane) override { return plane == 0 || plane == 1 ? planes[plane] : nullptr; }
};

struct Frame : tsvb::IFrame, Counted {
  // Both point into the caller's memory for a wrapped frame, which must then stay valid while the
  // frame is used, or into `own` for a processed one.
  uint8_t *y, *uv;
  unsigned w, h;
  std::vector<uint8_t> own;  // processed frames own their planes
  void release() override { Drop("frame", this); }
  unsigned width() override { return w; }
  unsigned height() override { return h; }
  int frameFormat() override { return 1; }
  // Each successful lock hands out a new object that needs its own release. The access value is
  // only logged.
  tsvb::ILockedFrameData *lock(int access) override {
    Call("lock " + std::to_string(access));
    if (Fail("lock")) return nullptr;
    return new Locked(y, uv);
  }
};

Frame *g_lastWrapped = nullptr;
// Holds bytes, not pointers, because the caller may reuse its buffer before the test looks.
std::vector<uint8_t> g_lastWrappedCopy;

struct FrameFactory : tsvb::IFrameFactory, Counted {
  void release() override { Drop("frameFactory", this); }
  tsvb::IFrame *unused1() override { return nullptr; }
  tsvb::IFrame *createFrameNV12(void *y, unsigned yStride, void *uv, unsigned uvStride, unsigned width,
                                unsigned height, bool copy) override {
    // For a 640x480 frame with strides of 640 and UV directly behind Y (at offset 307200), the
    // line reads "createFrameNV12 640 640 640x480 wrap contiguous" when `copy` is false.
    Call("createFrameNV12 " + std::to_string(yStride) + " " + std::to_string(uvStride) + " " + std::to_string(width) +
         "x" + std::to_string(height) + (copy ? " copy" : " wrap") +
         (static_cast<uint8_t *>(uv) == static_cast<uint8_t *>(y) + size_t(yStride) * height ? " contiguous" : ""));
    if (Fail("createFrameNV12")) return nullptr;
    // Constructed before the lock below, since the constructor of Counted locks g_mu too.
    auto *f = new Frame;
    f->y = static_cast<uint8_t *>(y);
    f->uv = static_cast<uint8_t *>(uv);
    f->w = width;
    f->h = height;
    std::lock_guard<std::mutex> lock(g_mu);
    g_lastWrapped = f;
    // Takes width * height bytes of Y and then half as many of UV: 8 + 4 = 12 for a 4x2 frame.
    g_lastWrappedCopy.assign(f->y, f->y + size_t(width) * height);
    g_lastWrappedCopy.insert(g_lastWrappedCopy.end(), f->uv, f->uv + size_t(width) * (height / 2));
    return f;
  }
};

struct Configuration : tsvb::IPipelineConfiguration, Counted {
  void release() override { Drop("configuration", this); }
  int unused1() override { return 0; }
  int getBackend() override {
    Call("getBackend");
    return 3;
  }
  void setSegmentationPreset(int preset) override { Call("setSegmentationPreset " + std::to_string(preset)); }
};

struct Controller : tsvb::IReplacementController, Counted {
  void release() override { Drop("controller", this); }
  // Null is a valid argument and gets its own text. The cast holds only for frames made by this
  // kit, whose one IFrame type is Frame.
  void setBackground(tsvb::IFrame *frame) override {
    auto *f = static_cast<Frame *>(frame);
    Call(f != nullptr ? "setBackground " + std::to_string(f->w) + "x" + std::to_string(f->h) : "setBackground null");
  }
};

struct Pipeline : tsvb::IPipeline, Counted {
  void release() override { Drop("pipeline", this); }
  // Only logs: the configuration is neither kept nor released, so it stays the caller's to
  // release. No failure switch is consulted here.
  int setConfiguration(tsvb::IPipelineConfiguration *) override {
    Call("setConfiguration");
    return 0;
  }
  // Returns a new object on each call, not a shared one, so each needs its own release. Settings
  // made on it are logged and not stored.
  tsvb::IPipelineConfiguration *getConfiguration() override {
    Call("getConfiguration");
    return Fail("getConfiguration") ? nullptr : new Configuration;
  }
  tsvb::IPipelineConfiguration *getDefaultConfiguration() override {
    Call("getDefaultConfiguration");
    return Fail("getDefaultConfiguration") ? nullptr : new Configuration;
  }
  int enableBlurBackground(float power) override {
    Call("enableBlurBackground " + F(power));
    return Fail("enableBlurBackground");
  }
  // The disable calls do not check that the effect was on; whether the order is right is for the
  // test to judge from the list.
  void disableBlurBackground() override { Call("disableBlurBackground"); }
  float unused6() override { return 0; }
  int enableReplaceBackground(tsvb::IReplacementController **controller) override {
    Call("enableReplaceBackground");
    // On failure the chosen code is returned and *controller is left untouched. On success the
    // caller owns a new controller.
    if (int r = Fail("enableReplaceBackground")) return r;
    *controller = new Controller;
    return 0;
  }
  void disableReplaceBackground() override { Call("disableReplaceBackground"); }
  int unused9() override { return 0; }
  int enableBeautification() override {
    Call("enableBeautification");
    return Fail("enableBeautification");
  }
  void disableBeautification() override { Call("disableBeautification"); }
  void setBeautificationLevel(float level) override { Call("setBeautificationLevel " + F(level)); }
  float unused13() override { return 0; }
  int enableDenoiseBackground() override {
    Call("enableDenoiseBackground");
    return Fail("enableDenoiseBackground");
  }
  void disableDenoiseBackground() override { Call("disableDenoiseBackground"); }
  void setDenoisePower(float power) override { Call("setDenoisePower " + F(power)); }
  float unused17() override { return 0; }
  void setDenoiseFace(bool on) override { Call(std::string("setDenoiseFace ") + (on ? "1" : "0")); }
  bool unused19() override { return false; }
  int unused20() override { return 0; }
  int enableSmartZoom() override {
    Call("enableSmartZoom");
    return Fail("enableSmartZoom");
  }
  void disableSmartZoom() override { Call("disableSmartZoom"); }
  void setSmartZoomLevel(float level) override { Call("setSmartZoomLevel " + F(level)); }
  float unused24() override { return 0; }
  int enableColorCorrection() override {
    Call("enableColorCorrection");
    return Fail("enableColorCorrection");
  }
  int unused26() override { return 0; }
  int unused27() override { return 0; }
  void disableColorCorrection() override { Call("disableColorCorrection"); }
  void setColorCorrectionPower(float power) override { Call("setColorCorrectionPower " + F(power)); }
  // Returns a new frame that the caller must release; the input is only read and stays the
  // caller's. When switched to fail, the error is 5 whatever code was set, and the result is null.
  tsvb::IFrame *process(tsvb::IFrame *input, int *error) override {
    Call("process");
    auto *in = static_cast<Frame *>(input);
    if (Fail("process")) {
      *error = 5;
      return nullptr;
    }
    // A visible change: luma inverted; chroma kept.
    auto *out = new Frame;
    out->w = in->w;
    out->h = in->h;
    // NV12 has half as many chroma bytes as luma bytes: a 4x2 frame has ys = 8, 12 bytes in all,
    // with UV starting at offset 8. A luma of 16 comes out as 239.
    const size_t ys = size_t(in->w) * in->h;
    out->own.resize(ys + ys / 2);
    for (size_t i = 0; i < ys; ++i) out->own[i] = uint8_t(255 - in->y[i]);
    std::memcpy(out->own.data() + ys, in->uv, ys / 2);
    // Taken after the resize, which may move the storage; `own` must not be resized from here on.
    out->y = out->own.data();
    out->uv = out->own.data() + ys;
    *error = 0;
    return out;
  }
};

// The objects it creates are independent of it: releasing the factory does not release them, and
// each stays counted until its own release.
struct SDKFactory : tsvb::ISDKFactory, Counted {
  void release() override { Drop("sdkFactory", this); }
  tsvb::IFrameFactory *createFrameFactory() override {
    Call("createFrameFactory");
    return Fail("createFrameFactory") ? nullptr : new FrameFactory;
  }
  tsvb::IPipeline *createPipeline() override {
    Call("createPipeline");
    return Fail("createPipeline") ? nullptr : new Pipeline;
  }
};

}  // namespace

extern "C" {

// C linkage and default visibility keep the entry findable under its plain name when the library
// is loaded at run time.
__attribute__((visibility("default"))) tsvb::ISDKFactory *createSDKFactory() {
  Call("createSDKFactory");
  return Fail("createSDKFactory") ? nullptr : new SDKFactory;
}

// Test controls.
__attribute__((visibility("default"))) const char *fakekit_TakeCalls() {
  // Static, so that the returned text outlives the call. It holds until the next call, which
  // overwrites it; a caller that needs it longer must copy it.
  static std::string taken;
  std::lock_guard<std::mutex> lock(g_mu);
  taken = g_calls;
  g_calls.clear();
  return taken.c_str();
}
// Code 0 removes the switch; another value makes the operation fail. Operations that return an
// object then give null, those that return an int give the code itself.
__attribute__((visibility("default"))) void fakekit_Fail(const char *op, int code) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (code == 0)
    g_fail.erase(op);
  else
    g_fail[op] = code;
}
// Zero means that each object handed out has been released at least once; repeated releases show
// only in the other counter.
__attribute__((visibility("default"))) int fakekit_Live() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_live;
}
__attribute__((visibility("default"))) int fakekit_DoubleReleases() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_doubleReleases;
}
// The NV12 bytes of the last wrapped frame as they were when it was made (Y then UV).
__attribute__((visibility("default"))) const uint8_t *fakekit_LastWrapped(size_t *bytes) {
  // The lock covers only this call. The returned pointer is good until the next frame is wrapped,
  // which refills the vector; before the first one the size is 0.
  std::lock_guard<std::mutex> lock(g_mu);
  *bytes = g_lastWrappedCopy.size();
  return g_lastWrappedCopy.data();
}
}
